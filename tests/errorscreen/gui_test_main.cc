// GoogleTest on the real widgets, without a display.

#include <gtest/gtest.h>

#include <QApplication>

#include "engine/engine_start.h"

int main(int argc, char** argv) {
    kx::startEngine();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
