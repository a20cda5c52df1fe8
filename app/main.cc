// costupdater: the Kestrix wholesale price updater.

#include <QApplication>
#include <QDir>
#include <QRegularExpression>
#include <cstdio>
#include <string_view>
#include <vector>

#include "app/main_window.h"
#include "errorscreen/error_screen_adapter.h"

namespace {

constexpr const char* kUsage =
    "usage: costupdater [--price-list FILE] [DATA-FOLDER]\n"
    "Writes the supplier's new costs from the price list CVOCT2021COST.CSV into the\n"
    "store's inventory records (the window \"Update Wholesale Prices\").\n"
    "\n"
    "  DATA-FOLDER        the data folder to update, a suite path ending with \"\\\"\n"
    "                     (costupdater 'D:\\Store2\\Data\\'); instead of the setting Path\n"
    "                     of section [POS] in ~/.config/Kestrix/POS.ini\n"
    "  --price-list FILE  the price list to read instead of CVOCT2021COST.CSV beside\n"
    "                     the program\n"
    "  --help             this text\n"
    "  --version          the program's version\n";

// A relative price list is meant from the folder the program was started in (the run
// looks from the program's folder); suite paths with a drive or a server stay as given.
QString givenPath(const char* arg) {
    const QString path = QString::fromLocal8Bit(arg);
    static const QRegularExpression kSuitePath(QStringLiteral(R"(^([A-Za-z]:|\\\\|/))"));
    if (kSuitePath.match(path).hasMatch()) return path;
    return QDir::currentPath() + u'/' + path;
}

}  // namespace

int main(int argc, char** argv) {
    // Answered before any window (or QApplication) exists; every other word stays part of
    // the data folder, as it always was.
    std::vector<const char*> rest{argv[0]};
    QString priceList;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--version") {
            std::fputs("costupdater " KX_VERSION "\n", stdout);
            return 0;
        }
        if (word == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (word == "--price-list") {
            if (i + 1 == argc) {
                std::fputs("costupdater: --price-list needs a FILE (costupdater --help)\n", stderr);
                return 2;
            }
            priceList = givenPath(argv[++i]);
            continue;
        }
        rest.push_back(argv[i]);
    }
    // Taken before Qt removes the options it knows from the arguments.
    const QString commandLine = kx::commandLineText(static_cast<int>(rest.size()), rest.data());
    QApplication app(argc, argv);
    kx::BtrieveErrorScreen errorScreen;
    kx::setErrorScreen(&errorScreen);
    kx::MainWindow window(commandLine);
    window.PriceListFile = priceList;
    window.load();
    return app.exec();
}
