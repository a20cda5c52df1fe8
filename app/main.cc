// costupdater: the Kestrix wholesale price updater.

#include <QApplication>

#include "app/main_window.h"
#include "errorscreen/error_screen_adapter.h"

int main(int argc, char** argv) {
    // Taken before Qt removes the options it knows from the arguments.
    const QString commandLine = kx::commandLineText(argc, argv);
    QApplication app(argc, argv);
    kx::BtrieveErrorScreen errorScreen;
    kx::setErrorScreen(&errorScreen);
    kx::MainWindow window(commandLine);
    window.load();
    return app.exec();
}
