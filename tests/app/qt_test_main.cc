// GoogleTest with a QApplication on the offscreen platform, and nothing of the user's
// own settings or data within reach.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

#include "platform/windows.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    kx::LoadedWindows::instance().quitWhenEmpty = false;
    return RUN_ALL_TESTS();
}
