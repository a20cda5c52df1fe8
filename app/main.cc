// costupdater: the Kestrix wholesale price updater.

#include <QApplication>
#include <QCoreApplication>
#include <cstdio>
#include <string_view>
#include <vector>

#include "app/batch_run.h"
#include "app/main_window.h"
#include "app/run_session.h"
#include "engine/server_reply.h"
#include "errorscreen/error_screen_adapter.h"

namespace {

constexpr const char* kUsage =
    "usage: costupdater [--price-list FILE] [DATA-FOLDER]\n"
    "       costupdater --batch [--retail] [--store N] [--price-list FILE] [--dry-run]\n"
    "                   [--report FILE] [DATA-FOLDER]\n"
    "Writes the supplier's new costs from the price list CVOCT2021COST.CSV into the\n"
    "store's inventory records (the window \"Update Wholesale Prices\").\n"
    "\n"
    "  DATA-FOLDER        the data folder to update, a suite path ending with \"\\\"\n"
    "                     (costupdater 'D:\\Store2\\Data\\'); instead of the setting Path\n"
    "                     of section [POS] in ~/.config/Kestrix/POS.ini\n"
    "  --price-list FILE  the price list to read instead of CVOCT2021COST.CSV beside\n"
    "                     the program\n"
    "  --help             this text\n"
    "  --version          the program's version\n"
    "\n"
    "--batch runs the update without a window, without questions and without a\n"
    "display, for scripts and cron jobs; progress and failures go to standard error,\n"
    "a summary of the run to standard output.\n"
    "  --retail           also set Resale Price and MSRP to the list's retail price\n"
    "                     (the window's \"Update Retail Price\")\n"
    "  --store N          only the records of store N (0 to 32767)\n"
    "  --dry-run          write nothing: print the counts of what the run would change\n"
    "                     and, with --report, write its rows there as CSV\n"
    "  --report FILE      the run's report (CSV) there instead of the data folder's\n"
    "                     Reports/CostUpdate-YYYYMMDD-HHMMSS.csv; \"-\" is standard\n"
    "                     output, the summary then on standard error. It replaces only\n"
    "                     an earlier report: the inventory or any other file, a link,\n"
    "                     a device, a FIFO or a folder is refused before the run\n"
    "  SIGINT, SIGTERM and SIGHUP stop the run at its next record, with its report.\n"
    "  Exit status: 0 every record written; 1 the run was cut short (a signal, a lock\n"
    "  held too long), a write failed, or the report or the summary was not written;\n"
    "  2 a command line that does not fit, or a report refused; 3 the inventory or the\n"
    "  price list cannot be opened or read.\n";

// The run without a window: no QApplication, so no display is needed.
int batchMain(int argc, char** argv) {
    kx::BatchOptions options;
    QString error;
    if (!kx::parseBatchArgs(argc, argv, options, &error)) {
        std::fprintf(stderr, "costupdater: %s (costupdater --help)\n", qPrintable(error));
        return kx::kBatchUsage;
    }
    kx::protectStandardStreams();
    QCoreApplication app(argc, argv);
    kx::setServerReplyWait(kx::serverReplyMs());
    return kx::runBatch(options);
}

}  // namespace

int main(int argc, char** argv) {
    // Answered before any window (or application) exists, wherever they stand.
    bool batch = false;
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
        if (word == "--batch") batch = true;
    }
    if (batch) return batchMain(argc, argv);

    // Every other word stays part of the data folder, as it always was.
    std::vector<const char*> rest{argv[0]};
    QString priceList;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--price-list") {
            if (i + 1 == argc) {
                std::fputs("costupdater: --price-list needs a FILE (costupdater --help)\n", stderr);
                return 2;
            }
            priceList = kx::commandLinePath(QString::fromLocal8Bit(argv[++i]));
            continue;
        }
        rest.push_back(argv[i]);
    }
    // Taken before Qt removes the options it knows from the arguments.
    const QString commandLine = kx::commandLineText(static_cast<int>(rest.size()), rest.data());
    QApplication app(argc, argv);
    kx::setServerReplyWait(kx::serverReplyMs());
    kx::BtrieveErrorScreen errorScreen;
    kx::setErrorScreen(&errorScreen);
    kx::MainWindow window(commandLine);
    window.PriceListFile = priceList;
    window.load();
    return app.exec();
}
