#pragma once
// costupdater --batch: the update run without a window, for a script or cron job that
// updates many stores at night. The same settings, inventory and run as the window's
// Start; no confirmations, no message boxes, no display. Progress and failures go to
// standard error, the summary of the run to standard output, and the exit status says
// how it ended.

#include <QString>
#include <cstdint>

namespace kx {

// The exit statuses of a batch run.
inline constexpr int kBatchCompleted = 0;   // every record was written (or previewed)
inline constexpr int kBatchIncomplete = 1;  // cut short, a write failed, no report or summary
inline constexpr int kBatchUsage = 2;       // a command line that does not fit, a report refused
inline constexpr int kBatchCannotOpen = 3;  // the settings, inventory or price list cannot be read
inline constexpr int kBatchStopped = 4;     // the guards stopped the run before it wrote anything

struct BatchOptions {
    bool retail = false;           // --retail: resale price and MSRP from the list
    std::int16_t storeLimit = -1;  // --store N; -1 every store
    // --price-list and --report as commandLinePath gives them (a suite path or an absolute
    // local one; --report - stays "-", standard output). No price list: kPriceListName
    // beside the program, as the window finds it; no report: the run's report goes to the
    // data folder's Reports folder.
    QString priceList;
    QString reportFile;
    QString layout;              // --layout NAME: the list's layout (price_list_place.h)
    bool dryRun = false;         // --dry-run: a preview, nothing written into the inventory
    bool acceptFlagged = false;  // --accept-flagged: flagged changes do not stop the run
    QString dataFolder;          // DATA_FOLDER as the suite names it; empty: the setting Path
};

// A path named on the command line, as the suite's programs take one: a drive, a server
// share or "/" path stays as given; any other is meant from the current folder.
QString commandLinePath(const QString& given);

// Reads the words of `argv` (argv[0] the program; "--batch" among the rest) into
// `options`: --retail, --store N (0 to 32767), --price-list FILE, --layout NAME (a plain
// name, isLayoutName), --dry-run,
// --accept-flagged, --report FILE and at most one DATA_FOLDER. False with `usageError` saying what
// did not fit: an unknown option, a value missing or not of its form, an option given twice, or a
// second data folder. "--option=value" stands for "--option value". --help, -h and --version
// are the caller's, answered before.
bool parseBatchArgs(int argc, const char* const* argv, BatchOptions& options, QString* usageError);

// A command line that does not fit, told in the event log as a run that did not start
// (the caller says it on standard error).
void logUsageError(const QString& usageError);

// Gives a standard stream that was closed when the program started (0, 1 or 2) a
// stand-in that fails every write, so that no file the program opens takes its number
// and receives what was meant for it. First thing, before anything opens a file.
void protectStandardStreams();

// Runs the batch on a QCoreApplication the caller made: the report's target checked
// (reportTargetRefusal; a refusal is kBatchUsage before anything is read), settings as
// the window reads them (DATA_FOLDER in place of Path; a settings file that exists but
// cannot be read is kBatchCannotOpen), the inventory opened as the window opens it, the
// price list found (priceListPlace; a missing one is kBatchCannotOpen, its folder said).
// Then the guards' check (checkPriceList, guardStops: kBatchStopped with nothing written
// when they stop it) and runPriceList on the very list checked; or, with dryRun,
// previewPriceList, which ends kBatchStopped where the run would stop. SIGINT, SIGTERM
// and SIGHUP ask the run to stop at its next record; SIGPIPE is ignored. The summary goes
// to standard output, or to standard error when the report goes to standard output;
// standard output is closed at the end, and a summary that could not be written makes
// kBatchIncomplete of kBatchCompleted. Every end writes one event-log entry (run_events.h).
// Returns one of the statuses above.
int runBatch(const BatchOptions& options);

}  // namespace kx
