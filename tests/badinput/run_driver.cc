// Runs the update run of the real main window offscreen on an installation a test
// made, optionally under a file-size limit (a disk that fills), and prints every box
// the window showed, one a line: "<title> | <text>".
//   badinput_run_driver ROOT [LIMIT_BYTES]
// ROOT holds config/ (the settings, drive K: mapped to ROOT) and program/ (the price
// list). Every question is answered Yes, every message OK, every Retry Cancel.

#include <sys/resource.h>

#include <QAction>
#include <QApplication>
#include <QPushButton>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/main_window.h"
#include "platform/dialogs.h"
#include "platform/event_pump.h"
#include "platform/windows.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: badinput_run_driver ROOT [LIMIT_BYTES]\n");
        return 2;
    }
    const std::string root = argv[1];
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(root + "/config"));
    QApplication app(argc, argv);
    kx::LoadedWindows::instance().quitWhenEmpty = false;

    kx::ScriptedDialogs dialogs;
    kx::SteppedEventPump pump;
    kx::setDialogsForTesting(&dialogs);
    kx::setEventPumpForTesting(&pump);
    dialogs.onShow = [&](const kx::ScriptedDialogs::Shown& box) {
        switch (box.message.buttons) {
            case kx::Buttons::YesNo:
            case kx::Buttons::YesNoCancel:
                dialogs.answer(kx::Answer::Yes);
                break;
            case kx::Buttons::RetryCancel:
                dialogs.answer(kx::Answer::Cancel);
                break;
            default:
                dialogs.answer(kx::Answer::Ok);
        }
    };

    kx::MainWindow window{QString()};
    window.ProgramFolder = QString::fromStdString(root + "/program/");
    window.load();

    if (argc > 2) {
        // Writes past the limit fail with EFBIG instead of ending the process.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlim_t limit = std::strtoull(argv[2], nullptr, 10);
        const rlimit fileSize{limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &fileSize) != 0) {
            std::perror("setrlimit");
            return 2;
        }
    }
    window.findChild<QPushButton*>("cmdStart")->click();

    for (const auto& box : dialogs.shown) {
        const QString line = box.message.title + " | " + box.message.text;
        std::printf("%s\n", line.toUtf8().constData());
    }
    kx::setDialogsForTesting(nullptr);
    kx::setEventPumpForTesting(nullptr);
    return 0;
}
