// GoogleTest on the real widgets in a virtual X display of the test program's own
// (Xvfb), for the tests where the X server's own key events are the point: the
// display lives as long as the test program and dies with it.

#include <gtest/gtest.h>

#include <QApplication>
#include <QStandardPaths>
#include <cstdio>
#include <optional>
#include <string>

#include "engine/engine_start.h"
#include "tests/support/child_process.h"

namespace {

// Starts Xvfb on a free display number and points DISPLAY at it.
std::optional<kx::test::ChildProcess> startDisplay(std::string& error) {
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty()) {
        error = "no Xvfb on the PATH (the package xvfb)";
        return std::nullopt;
    }
    // -displayfd: the server picks a free number and writes it once it takes clients.
    std::optional<kx::test::ChildProcess> server =
        kx::test::ChildProcess::start({xvfb.toStdString(), "-displayfd", "1", "-screen", "0",
                                       "1024x768x24", "-nolisten", "tcp", "-noreset"},
                                      error);
    if (!server) return std::nullopt;
    std::string number;
    if (!server->readLine(number, kx::test::kChildWait) || number.empty()) {
        error = "Xvfb named no display";
        return std::nullopt;
    }
    qputenv("DISPLAY", QByteArray::fromStdString(":" + number));
    return server;
}

}  // namespace

int main(int argc, char** argv) {
    kx::startEngine();
    ::testing::InitGoogleTest(&argc, argv);
    std::string error;
    const bool listing = ::testing::GTEST_FLAG(list_tests);
    const std::optional<kx::test::ChildProcess> display =
        listing ? std::nullopt : startDisplay(error);
    if (!listing) {
        if (!display) {
            std::fprintf(stderr, "no virtual display: %s\n", error.c_str());
            return 1;
        }
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
