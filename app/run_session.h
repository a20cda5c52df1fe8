#pragma once
// A run as the window and the batch run both make it: the price list read whole and
// still, the update run with its change journal, and the report of the run written
// from the journal (run_report.h). A preview is the same run writing nothing; an undo
// is a run of its own. Each call answers with a RunSummary, whose outcome says how the
// run ended and what failed. No widgets here.

#include <QByteArray>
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
    PriceLayout layout;     // how it is read; the specified layout unless one is named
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

// Undo of a journalled run, a run of its own with its report (as runPriceList): every
// record still as the run left it gets its bytes from before the run back; records
// changed since are left alone. With `into`, the rows (the run's new value back to its
// old one, and the records left alone) go there. With `dryRun` nothing is written: a
// confirmation's preview. outcome.updateCount counts records restored. The report goes
// to `reportFile`, or when empty to the Reports folder of `dataFolder`.
RunSummary undoJournalRun(VAccess& inventory, RunHost& host, std::int64_t run, bool dryRun,
                          ChangeList* into, const QString& dataFolder,
                          const QString& reportFile = QString());

}  // namespace kx
