// Saves a picture of Preview Changes on the installation in the current folder (the
// demo's), as an operator sees it after choosing it from the File menu:
// changes_window_shot <file.png> [data folder]

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <cstdio>

#include "app/changes_window.h"
#include "app/main_window.h"
#include "engine/engine_start.h"
#include "errorscreen/error_screen_adapter.h"
#include "platform/windows.h"

int main(int argc, char** argv) {
    kx::startEngine();
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: changes_window_shot <file.png> [data folder]\n");
        return 2;
    }
    QApplication app(argc, argv);
    kx::LoadedWindows::instance().quitWhenEmpty = false;
    kx::BtrieveErrorScreen errorScreen;
    kx::setErrorScreen(&errorScreen);
    kx::MainWindow window(argc == 3 ? QString::fromLocal8Bit(argv[2]) : QString());
    window.ProgramFolder = QDir::currentPath() + u'/';
    window.load();
    bool saved = false, shown = false;
    kx::ScopedService shoot(kx::ChangesWindow::hookService(), [&](kx::ChangesWindow& changes) {
        shown = true;
        changes.resize(1080, 560);
        // As it opens: the flagged rows first.
        QApplication::processEvents();
        saved = changes.grab().save(QString::fromLocal8Bit(argv[1]));
        changes.reject();
    });
    auto* preview = window.findChild<QAction*>(QStringLiteral("mnuPreviewChanges"));
    if (preview) preview->trigger();
    if (!shown) {
        std::fprintf(stderr, "changes_window_shot: the preview did not open\n");
        return 1;
    }
    if (!saved) {
        std::fprintf(stderr, "changes_window_shot: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
