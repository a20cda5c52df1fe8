// Saves a picture of the main window as an operator first sees it:
// main_window_shot <file.png> [data folder]

#include <QApplication>
#include <QPixmap>
#include <cstdio>

#include "app/main_window.h"
#include "engine/engine_start.h"
#include "errorscreen/error_screen_adapter.h"
#include "platform/windows.h"

int main(int argc, char** argv) {
    kx::startEngine();
    // argc counts the program itself, so 2 is the picture alone and 3 adds the data folder.
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: main_window_shot <file.png> [data folder]\n");
        return 2;
    }
    QApplication app(argc, argv);
    kx::LoadedWindows::instance().quitWhenEmpty = false;
    // Declared before the window, so it outlives it: locals are destroyed in reverse order.
    kx::BtrieveErrorScreen errorScreen;
    kx::setErrorScreen(&errorScreen);
    kx::MainWindow window(argc == 3 ? QString::fromLocal8Bit(argv[2]) : QString());
    window.load();
    // No app.exec() runs here, so events still queued after load() are handled now, before the
    // picture is taken.
    QApplication::processEvents();
    if (!window.grab().save(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "main_window_shot: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
