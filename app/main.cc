// costupdater: the Kestrix wholesale price updater.

#include <QApplication>
#include <QCoreApplication>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/batch_run.h"
#include "app/main_window.h"
#include "app/price_layout.h"
#include "app/run_settings.h"
#include "engine/engine_start.h"
#include "engine/server_reply.h"
#include "errorscreen/error_screen_adapter.h"
#include "eventlog/set_aside_notice.h"
#include "platform/dialogs.h"
#include "platform/environment.h"
#include "platform/paths.h"

namespace {

// Printed whole by --help on standard output, and by usageError() on standard error after the
// reason. The options and exit statuses are written out by hand, so a change to the parsing or to
// a returned status has to be made here as well.
constexpr const char* kUsage =
    "usage: costupdater [--store-folder] [--price-list FILE] [--layout NAME] [DATA-FOLDER]\n"
    "       costupdater --batch [--retail] [--store N] [--store-folder] [--price-list FILE]\n"
    "                   [--layout NAME] [--dry-run] [--accept-flagged] [--report FILE]\n"
    "                   [DATA-FOLDER]\n"
    "Writes the supplier's new costs from the price list CVOCT2021COST.CSV into the\n"
    "store's inventory records (the window \"Update Wholesale Prices\").\n"
    "\n"
    "  DATA-FOLDER        the data folder to update, a suite path ending with \"\\\"\n"
    "                     (costupdater 'D:\\Store2\\Data\\'); instead of the setting Path\n"
    "                     of section [POS] in ~/.config/Kestrix/POS.ini\n"
    "  --price-list FILE  the price list to read instead of the setting PriceList of\n"
    "                     section [COSTUPDATER], or CVOCT2021COST.CSV beside the program\n"
    "  --layout NAME      read the list by the layout pricelists/NAME.toml in the\n"
    "                     dictionary folder instead of the setting PriceListLayout of\n"
    "                     section [COSTUPDATER], or the supplier's own layout (kxutil\n"
    "                     sniff LIST proposes one); a list that does not fit its layout\n"
    "                     is refused with nothing written\n"
    "  --store-folder     work in the store's folder, the dictionary folder (setting\n"
    "                     DDFPath, C:\\Kestrix\\ by default), as the suite installed there\n"
    "                     does: the price list is looked for there, and BTERROR.LOG and\n"
    "                     POSNOTES.BTR are written there (the installed program's menu\n"
    "                     entry starts it so)\n"
    "  --help, -h         this text\n"
    "  --version          the program's version\n"
    "\n"
    "--batch runs the update without a window, without questions and without a\n"
    "display, for scripts and cron jobs; progress and failures go to standard error,\n"
    "a summary of the run to standard output, one entry to the event log.\n"
    "  --retail           also set Resale Price and MSRP to the list's retail price\n"
    "                     (the window's \"Update Retail Price\")\n"
    "  --store N          only the records of store N (0 to 32767)\n"
    "  --dry-run          write nothing: print the counts of what the run would change\n"
    "                     and, with --report, write its rows there as CSV\n"
    "  --accept-flagged   write flagged changes too (a price of 0 or below the new cost,\n"
    "                     a change beyond GuardChangePercent), which stop the run else\n"
    "  --report FILE      the run's report (CSV) there instead of the data folder's\n"
    "                     Reports/CostUpdate-YYYYMMDD-HHMMSS.csv; \"-\" is standard\n"
    "                     output, the summary then on standard error. It replaces only\n"
    "                     an earlier report: the inventory or any other file, a link,\n"
    "                     a device, a FIFO or a folder is refused before the run\n"
    "  Before it writes, the run checks the list: flagged changes, a list that matches\n"
    "  no style, or one whose lines could not be read for more than GuardUnreadPercent\n"
    "  stop it with nothing written (exit status 4).\n"
    "  SIGINT, SIGTERM and SIGHUP stop the run at its next record, with its report.\n"
    "  Exit status: 0 every record written; 1 the run was cut short (a signal, a lock\n"
    "  held too long), a write failed, the report or the summary was not written, or a\n"
    "  journal set aside beside the inventory waits for a decision (kxutil kept); 2 a\n"
    "  command line that does not fit, or a report refused; 3 the settings, the inventory\n"
    "  or the price list cannot be opened or read; 4 the guards stopped the run before it\n"
    "  wrote anything (--dry-run: they would).\n";

// Used twice in main(): the exact word is taken out of the arguments, and the form with "=value"
// is refused.
constexpr std::string_view kStoreFolderFlag = "--store-folder";

// The store's folder, where an installation of the suite keeps the price list,
// BTERROR.LOG and POSNOTES.BTR beside its programs: the dictionary folder. It becomes
// the program's folder and the current folder. Empty when done, else what stood in
// the way.
QString enterStoreFolder() {
    const QString suite = kx::installationSettings().dictionaryFolder;
    const std::string local = kx::localPath(suite);
    // Both cases are refused before anything changes: a path with no local counterpart, and one
    // that lies on a server, which cannot become this process's current folder.
    if (local.empty() || kx::isServerLocation(local)) {
        return QStringLiteral("the store folder %1 (setting DDFPath) is no folder on this machine")
            .arg(suite);
    }
    if (!kx::setCurrentFolder(QString::fromStdString(local))) {
        return QStringLiteral("the store folder %1 (%2) cannot be entered: %3")
            .arg(suite, QString::fromStdString(local),
                 QString::fromLocal8Bit(std::strerror(errno)));
    }
    // Taken from the folder just entered rather than from the setting, so that the program's
    // folder and the current folder are the same. After a failure above neither has been changed.
    kx::setProgramFolder(kx::currentFolder());
    return {};
}

// The run without a window: no QApplication, so no display is needed.
int batchMain(int argc, char** argv, bool inStoreFolder) {
    kx::BatchOptions options;
    QString error;
    // Parsed before QCoreApplication is built, which may take options of its own out of argv, and
    // before the store's folder is entered. A mistake gets one line pointing to --help rather than
    // the whole usage text.
    if (!kx::parseBatchArgs(argc, argv, options, &error)) {
        std::fprintf(stderr, "costupdater: %s (costupdater --help)\n", qPrintable(error));
        kx::logUsageError(error);
        return kx::kBatchUsage;
    }
    kx::protectStandardStreams();
    QCoreApplication app(argc, argv);
    kx::setServerReplyWait(kx::serverReplyMs());
    // Entered before the run starts, so that what runBatch() looks for or writes in the program's
    // folder is found in the store's. There is nobody to show a box to here, so a failure goes to
    // standard error and the exit status.
    if (inStoreFolder) {
        if (const QString why = enterStoreFolder(); !why.isEmpty()) {
            std::fprintf(stderr, "costupdater: %s\n", qPrintable(why));
            return kx::kBatchCannotOpen;
        }
    }
    return kx::runBatch(options);
}

// Qt's platform plugin ends the program (an abort, exit 134) when no display can be
// opened. Before the window exists its fatal message is caught and told in one line,
// and what Qt warned on the way is kept back until it is known to matter.
class DisplayWatch {
public:
    DisplayWatch() { previous_ = qInstallMessageHandler(&DisplayWatch::handle); }
    // Reached only when the display did open. The earlier handler is put back first, then the
    // warnings held so far are printed, so none is lost.
    ~DisplayWatch() {
        qInstallMessageHandler(previous_);
        for (const auto& [type, text] : held_) std::fprintf(stderr, "%s\n", qPrintable(text));
    }
    DisplayWatch(const DisplayWatch&) = delete;
    DisplayWatch& operator=(const DisplayWatch&) = delete;

private:
    // Qt calls this for each message while the watch stands. Anything short of fatal is stored and
    // the program goes on; a fatal message never returns from here, since Qt would abort right
    // after it.
    static void handle(QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type != QtFatalMsg) {
            held_.emplace_back(type, text);
            return;
        }
        // Qt's warning names the display it tried; its fatal message only the plugin.
        QString why = text.section(u'\n', 0, 0).trimmed();
        // The first line of the fatal message is only the fallback. Any held warning that mentions
        // a display replaces it, and with several of them the last one is told.
        for (const auto& [held, warning] : held_) {
            if (warning.contains(QLatin1String("display"), Qt::CaseInsensitive)) {
                why = warning.trimmed();
            }
        }
        std::fprintf(stderr, "costupdater: no display can be opened: %s\n", qPrintable(why));
        std::fflush(stderr);
        // Ends the process at once with status 1, ahead of Qt's abort. No destructors or exit
        // handlers run, so the other held warnings are not printed, and the stream is flushed by
        // hand just above.
        std::_Exit(1);
    }

    // Static because a Qt message handler is a plain function with no object to reach. That allows
    // one watch at a time: a second would store handle() itself as the previous handler.
    static inline QtMessageHandler previous_ = nullptr;
    static inline std::vector<std::pair<QtMsgType, QString>> held_;
};

// Gives back the exit status, so that main() can print the reason and leave in a single return
// statement.
int usageError(const std::string& why) {
    std::fprintf(stderr, "costupdater: %s\n%s", why.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    kx::startEngine();
    // --store-folder is taken out here for both ways of running.
    bool inStoreFolder = false;
    // Holds the pointers main() was given, not copies of the text. The program's name stays first,
    // as the loops below, which start at 1, expect.
    std::vector<char*> words{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == kStoreFolderFlag)
            inStoreFolder = true;
        else
            words.push_back(argv[i]);
    }
    // Counted before the closing null pointer is added, so argc leaves it out. For "costupdater
    // --store-folder DATA" two words remain: argc is 2 and argv[2] is null.
    argc = static_cast<int>(words.size());
    words.push_back(nullptr);
    // Taken after the last push_back, which may move the storage. From here words must neither
    // change nor go away, because the application object goes on using this argc and argv.
    argv = words.data();

    // Answered before any window (or application) exists, wherever they stand.
    bool batch = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--version") {
            std::fputs("costupdater " KX_VERSION "\n", stdout);
            return 0;
        }
        if (word == "--help" || word == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // Only noted, and the loop goes on, so that "--batch --help" still prints the usage and
        // starts no run.
        if (word == "--batch") batch = true;
    }
    // Placed before the two ways of running part, so it holds for the batch run and for the
    // window.
    kx::installSetAsideNotice();
    if (batch) return batchMain(argc, argv, inStoreFolder);

    // The other words are the data folder, joined as they were given; none of them may
    // look like an option, so that a mistyped one is never taken for a folder.
    std::vector<const char*> rest{argv[0]};
    // Both stay empty when the option is not given, and are handed to the window as they are.
    QString priceList;
    QString layout;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        // Without a "=" find() gives npos and the name is the whole word, which is how a joined
        // value is told from a separate one below. For "--layout=acme" the name is "--layout".
        const std::string_view name = word.substr(0, word.find('='));
        if (name == "--price-list" || name == "--layout") {
            const char* what = name == "--layout" ? " needs a NAME" : " needs a FILE";
            // A value after "=" is the value whatever it begins with.
            const bool joined = word != name;
            // A separate value must exist and must not begin with "-", so "--price-list --layout
            // x" is refused instead of reading a file called "--layout".
            if (!joined && (i + 1 == argc || argv[i + 1][0] == '-')) {
                return usageError(std::string(name) + what);
            }
            // In "--layout=acme" the "=" is at 8, so the value starts at 9. A separate value is
            // stepped over by ++i, or the next turn would take it for part of the data folder.
            const char* value = joined ? argv[i] + word.find('=') + 1 : argv[++i];
            // Catches "--layout=" as well as an empty argument of its own.
            if (*value == '\0') return usageError(std::string(name) + what);
            if (name == "--price-list") {
                // Taken while the current folder is still the one the command was given in;
                // enterStoreFolder() may change it further down.
                priceList = kx::commandLinePath(QString::fromLocal8Bit(value));
            } else if (kx::isLayoutName(value)) {
                layout = QString::fromLatin1(value);
            } else {
                return usageError(
                    "--layout needs a plain name of letters, digits, \"-\" and "
                    "\"_\", not \"" +
                    std::string(value) + "\"");
            }
            continue;
        }
        if (word.starts_with('-')) {
            // The bare forms of these flags were dealt with earlier, so only one with a value
            // attached gets here: "--batch=yes" is told that it takes no value, not that it is
            // unknown.
            if (name != word && (name == kStoreFolderFlag || name == "--help" ||
                                 name == "--version" || name == "--batch")) {
                return usageError(std::string(name) + " takes no value");
            }
            return usageError("unknown option " + std::string(word));
        }
        rest.push_back(argv[i]);
    }
    // Taken before Qt removes the options it knows from the arguments.
    const QString commandLine = kx::commandLineText(static_cast<int>(rest.size()), rest.data());
    // Where no platform is named and no display is set, Qt has nothing to open.
    if (!kx::environment().displayNamed) {
        std::fputs(
            "costupdater: no display (DISPLAY and WAYLAND_DISPLAY are not set); "
            "costupdater --batch runs without one\n",
            stderr);
        return 1;
    }
    // An optional, so that the watch can be ended by hand: it has to cover the construction of
    // QApplication and nothing after it.
    std::optional<DisplayWatch> watch{std::in_place};
    QApplication app(argc, argv);
    // The display is open. The held warnings are printed now, and later messages, fatal ones
    // included, go to the handler that stood before.
    watch.reset();
    kx::setServerReplyWait(kx::serverReplyMs());
    // Done only once QApplication exists, since the failure is shown in a message box as well as
    // on standard error.
    if (inStoreFolder) {
        if (const QString why = enterStoreFolder(); !why.isEmpty()) {
            std::fprintf(stderr, "costupdater: %s\n", qPrintable(why));
            kx::dialogs().messageBox(
                {QStringLiteral("The store's folder cannot be used: ") + why + u'.',
                 QStringLiteral("Update Wholesale Prices"), kx::Buttons::Ok, kx::Icon::Critical,
                 kx::Answer::Ok});
            return 1;
        }
    }
    // Registered by address, so it has to live as long as anything may use it. Declared before the
    // window, it is there when the window loads and is destroyed after it.
    kx::BtrieveErrorScreen errorScreen;
    kx::setErrorScreen(&errorScreen);
    kx::MainWindow window(commandLine);
    // Both fields are set before load(), so that the command line's choices are in place when the
    // window loads.
    window.PriceListFile = priceList;
    window.PriceLayoutName = layout;
    window.load();
    return app.exec();
}
