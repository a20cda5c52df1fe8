// Runs the update run of the real main window offscreen on an installation a test
// made, optionally under a file-size limit (a disk that fills) or with a folder
// mounted read-only, and prints what the window did, one thing a line:
//   box | <icon> | <title> | <text>       each box shown, in order (CR and LF as \r, \n)
//   window | open | idle                  or "window | open | running", "window | closed"
//   skip | <reason>                       (exit 77) the read-only mount cannot be made
//
//   badinput_run_driver ROOT [--size-limit BYTES] [--read-only-folder PATH]
//
// ROOT holds config/ (the settings, drive K: mapped to ROOT) and program/ (the price
// list). Every question is answered Yes, every message OK, every Retry Cancel. The
// read-only mount is made in a mount namespace of the driver's own, so it ends with
// the driver whatever becomes of it.

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "app/main_window.h"
#include "engine/engine_start.h"
#include "errorscreen/error_screen_adapter.h"
#include "platform/dialogs.h"
#include "platform/event_pump.h"
#include "platform/windows.h"

namespace {

constexpr int kSkipped = 77;

const char* iconName(kx::Icon icon) {
    switch (icon) {
        case kx::Icon::Critical:
            return "critical";
        case kx::Icon::Information:
            return "information";
        case kx::Icon::Warning:
            return "warning";
        case kx::Icon::Question:
            return "question";
        case kx::Icon::None:
            break;
    }
    return "none";
}

// The folder bind-mounted read-only on itself; the reason when that cannot be done.
std::optional<std::string> mountReadOnly(const std::string& folder) {
    const auto failed = [](const char* what) {
        return std::string(what) + ": " + std::strerror(errno);
    };
    // Before any thread exists: a process with threads cannot leave the namespace
    // it shares with them.
    if (::unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
    // Private first, so that the mounts below never reach the namespace we came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return failed("making / private");
    }
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return failed("mount --bind");
    }
    if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        return failed("mount -o remount,ro,bind");
    }
    return std::nullopt;
}

QString oneLine(QString text) {
    return text.replace(u'\r', QStringLiteral("\\r")).replace(u'\n', QStringLiteral("\\n"));
}

}  // namespace

int main(int argc, char** argv) {
    kx::startEngine();
    if (argc < 2 || argc % 2 != 0) {
        std::fprintf(stderr,
                     "usage: badinput_run_driver ROOT [--size-limit BYTES] "
                     "[--read-only-folder PATH]\n");
        return 2;
    }
    const std::string root = argv[1];
    std::optional<rlim_t> sizeLimit;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--size-limit") {
            sizeLimit = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (option == "--read-only-folder") {
            if (const auto why = mountReadOnly(argv[i + 1])) {
                std::printf("skip | %s\n", why->c_str());
                return kSkipped;
            }
        } else {
            std::fprintf(stderr, "badinput_run_driver: unknown option %s\n", option.c_str());
            return 2;
        }
    }

    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(root + "/config"));
    QApplication app(argc, argv);
    kx::LoadedWindows::instance().quitWhenEmpty = false;

    kx::ScriptedDialogs dialogs;
    kx::SteppedEventPump pump;
    kx::ScopedService useDialogs(kx::dialogsService(), dialogs);
    kx::ScopedService usePump(kx::eventPumpService(), pump);
    kx::BtrieveErrorScreen errorScreen;
    kx::setErrorScreen(&errorScreen);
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

    if (sizeLimit) {
        // Writes past the limit fail with EFBIG instead of ending the process.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit fileSize{*sizeLimit, *sizeLimit};
        if (setrlimit(RLIMIT_FSIZE, &fileSize) != 0) {
            std::perror("setrlimit");
            return 2;
        }
    }
    window.findChild<QPushButton*>("cmdStart")->click();

    for (const auto& box : dialogs.shown) {
        const QString line = QStringLiteral("box | ") + iconName(box.message.icon) + " | " +
                             box.message.title + " | " + oneLine(box.message.text);
        std::printf("%s\n", line.toUtf8().constData());
    }
    // Idle: ready for another Start, as before one was clicked.
    const auto* explanation = window.findChild<QLabel*>("lblExplanation");
    const bool idle = !window.RunInProgress && explanation && explanation->isVisible() &&
                      window.windowTitle() != QStringLiteral("Working");
    std::printf("window | %s\n", !window.isVisible() ? "closed"
                                 : idle              ? "open | idle"
                                                     : "open | running");
    std::fflush(stdout);
    if (window.isVisible()) window.close();
    kx::setErrorScreen(nullptr);
    return 0;
}
