#pragma once
// A run as the window and the batch run both make it: the price list read whole and
// still, the update run with its change journal, and the report of the run written
// from the journal. A preview is the same run writing nothing. No widgets here.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <string>

#include "app/change_list.h"
#include "app/price_list.h"
#include "app/update_run.h"

namespace kx {

class ChangeList;
class VAccess;

// What the run is asked to do, from the window's state or the batch run's options.
struct RunRequest {
    std::string priceList;  // a local path
    QString dataFolder;     // as the suite names it ("C:\Kestrix\Data\"), for the journal
    std::int16_t storeLimit = -1;
    bool markupMode = false;
    int lockWaitMs = 10000;
    int commitIntervalMs = 0;  // UpdateRun::setCommitInterval; 0: every price record
    SettleTimes settle;
    double changePercent = 50;  // a preview flags a cost or price moving by more; 0: none
    // The SHA-256 the price list must have (empty: any): an unattended run reads the very
    // list its guards looked at, or nothing.
    QByteArray priceListSha256;
};

// Settings of section "POS" that the run reads: how long it waits for the inventory's
// lock ("LockWaitSeconds", 10 s unless set) and how long a fresh price list must stand
// ("PriceListSettleSeconds", 1 s).
int runLockWaitMs();
// How long the run's writes are gathered before a commit ("CommitMilliseconds", 5 ms
// unless set; 0 commits after every price record, at most 1000).
int runCommitIntervalMs();
inline constexpr int kDefaultCommitIntervalMs = 5;
// How long a round trip to a server holding the inventory may wait for its answer
// ("ServerReplySeconds", server_reply.h's default unless set; at most an hour).
int serverReplyMs();
SettleTimes priceListSettleTimes();
// The guards of a run, settings of section "POS": a cost or price that moves by more
// than "GuardChangePercent" of its old value is flagged (50 unless set; 0 flags no such
// move); an unattended run stops at a list whose lines could not be read for more than
// "GuardUnreadPercent" of them (10 unless set; 100 lets every list through). A value that
// is not a number from 0 to 100 (or to 1000 for a change) is the default.
double guardChangePercent();
double guardUnreadPercent();
inline constexpr double kDefaultGuardChangePercent = 50;
inline constexpr double kDefaultGuardUnreadPercent = 10;
// How many days a data folder's Reports keep a run's report ("KeepReportsDays", 90
// unless set; 0 keeps every report).
int keepReportsDays();
inline constexpr int kDefaultKeepReportsDays = 90;
inline constexpr const char* kDefaultDictionaryFolder = "C:\\Kestrix\\";
inline constexpr const char* kDefaultDataFolder = "C:\\Kestrix\\Data\\";

// Where a run finds its price list: the one named on the command line (--price-list),
// else the setting "PriceList" of section "COSTUPDATER" (a suite path, as the data folder
// is, or a local one), else kPriceListName in `besideFolder` (the program's folder; empty:
// the current folder).
struct PriceListPlace {
    QString path;          // for the path layer
    QString source;        // how it was chosen, in words: "beside the program", ...
    QString name() const;  // the file's name, without its folder
};
PriceListPlace priceListPlace(const QString& named, const QString& besideFolder);
// Whether nothing at all stands at `path` (a suite or local path), not even a folder or a
// link: the list is missing, not unreadable.
bool priceListMissing(const QString& path);
// The local folder that holds `path`, ending with "/": where the list was looked for.
QString lookedInFolder(const QString& path);

// The settings' view of the installation: dictionary folder ("DDFPath"), data folder
// ("Path"), markup mode ("Busname").
struct InstallationSettings {
    QString dictionaryFolder;
    QString dataFolder;
    bool markupMode = false;
};
InstallationSettings installationSettings();

struct RunSummary {
    RunOutcome outcome;
    std::int64_t journalRun = 0;  // 0 when nothing was journalled (a preview, no table)
    std::int64_t leftAlone = 0;   // an undo's records changed since the run, left as they are
    // The undo was refused, nothing written: the run is still going, or its journal is
    // damaged (outcome.writeError says which).
    bool undoRefused = false;
    QString reportPath;             // the report written (empty when none)
    QString reportError;            // why the report could not be written (empty when it was)
    FlagCounts flagged;             // the records whose changes are flagged (not an undo's)
    QByteArray priceListSha256;     // of the list the run or preview read (empty when none)
    QStringList reportsNotRemoved;  // reports past KeepReportsDays that could not go, and why
    QString endError;  // why the run's end was not recorded in the journal (empty when it was)
};

// Runs the price list into the inventory: the run's row in the journal, the run, its
// end in the journal, then the report (into `reportFile`, "-" for standard output, or
// when empty the data folder's Reports/CostUpdate-YYYYMMDD-HHMMSS.csv), as a ReportFile
// writes it. A report that cannot be written changes nothing else: reportError says why;
// an end that could not be recorded, endError.
RunSummary runPriceList(VAccess& inventory, RunHost& host, const RunRequest& request,
                        const QString& reportFile = QString());

// The same rules, writing nothing: every change the run would make, the unmatched
// styles and unread lines go into `into` (with its counts), read in one snapshot of
// the inventory. The summary's flagged counts are those of `into`.
RunSummary previewPriceList(VAccess& inventory, RunHost& host, const RunRequest& request,
                            ChangeList& into);
// The same pass keeping no rows: what the run would do, counted (the outcome's counts
// and the flagged records), for the guards of an unattended run.
RunSummary checkPriceList(VAccess& inventory, RunHost& host, const RunRequest& request);

// A journalled run's rows (as the report writes them) into a change list, with its
// counts. False with `why` when the journal cannot be read.
bool loadJournalRun(VAccess& inventory, std::int64_t run, ChangeList& into, QString* why);
// The report of a journalled run, written to `path` ("-": standard output), its folder
// made when missing. False with `why`; nothing is then at `path` that was not before.
// `flagged`, when given, gets the run's flagged records (read whenever the journal is).
bool writeRunReport(VAccess& inventory, std::int64_t run, const QString& path, QString* why,
                    FlagCounts* flagged = nullptr);
// The flagged records of a journalled run, with no report written. False with `why`.
bool countFlaggedChanges(VAccess& inventory, std::int64_t run, FlagCounts& flagged, QString* why);
// The journal's last run of the inventory (an update or an undo), 0 when none.
std::int64_t lastJournalRun(VAccess& inventory);

// Undo of a journalled run, a run of its own with its report (as runPriceList): every
// record still as the run left it gets its bytes from before the run back; records
// changed since are left alone. With `into`, the rows (the run's new value back to its
// old one, and the records left alone) go there. With `dryRun` nothing is written: a
// confirmation's preview. outcome.updateCount counts records restored. The report goes
// to `reportFile`, or when empty to the Reports folder of `dataFolder`.
RunSummary undoJournalRun(VAccess& inventory, RunHost& host, std::int64_t run, bool dryRun,
                          ChangeList* into, const QString& dataFolder,
                          const QString& reportFile = QString());

// One line about a journalled run, for the heading of the window that shows it:
// "Update 12 of 22 Dec 2026 09:14:03: CVOCT2021COST.CSV, retail prices, store 2;
// completed." Empty when the journal has no such run.
QString describeRun(VAccess& inventory, std::int64_t run);

// The folder of a data folder's reports, a local path: Reports in the data folder, or on
// this machine for a data folder on a server.
QString reportsFolder(const QString& dataFolder);
// The default report path of a run that started at `started` (local time).
QString defaultReportPath(const QString& dataFolder, const QDateTime& started);

}  // namespace kx
