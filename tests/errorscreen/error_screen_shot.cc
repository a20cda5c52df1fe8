// Saves a picture of the error screen as the status handler fills it for a locked
// inventory record of the demo installation: error_screen_shot <file.png>

#include <QApplication>
#include <QLineEdit>
#include <QPixmap>
#include <cstdio>

#include "engine/engine_start.h"
#include "errorscreen/btrieve_error.h"
#include "platform/windows.h"

int main(int argc, char** argv) {
    kx::startEngine();
    if (argc != 2) {
        std::fprintf(stderr, "usage: error_screen_shot <file.png>\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    kx::LoadedWindows::instance().quitWhenEmpty = false;
    kx::BtrieveError screen;
    screen.setpPath(QStringLiteral("C:\\Kestrix\\Data\\"));
    screen.setpDDFPathLocation(QStringLiteral("C:\\KESTRIX"));
    screen.txtOp->setText(QStringLiteral("0"));
    screen.txtStatus->setText(QStringLiteral("84"));
    screen.txtFile->setText(QStringLiteral("C:\\Kestrix\\Data\\inventory.btr"));
    screen.show();
    QApplication::processEvents();
    if (!screen.grab().save(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "error_screen_shot: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
