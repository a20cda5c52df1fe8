// GoogleTest with a QApplication on the offscreen platform, and nothing of the user's
// own settings or data within reach.

#include <gtest/gtest.h>

#include <QApplication>

#include "engine/engine_start.h"
#include "platform/windows.h"
#include "tests/support/temp_folder.h"

int main(int argc, char** argv) {
    kx::startEngine();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    const kx::test::TempFolder home;
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home.file("config")));
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(home.file("data")));
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    kx::LoadedWindows::instance().quitWhenEmpty = false;
    return RUN_ALL_TESTS();
}
