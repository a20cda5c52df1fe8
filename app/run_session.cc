#include "app/run_session.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <chrono>
#include <memory>

#include "app/change_list.h"
#include "app/change_rows.h"
#include "app/preview_log.h"
#include "app/report_file.h"
#include "app/run_details.h"
#include "app/run_report.h"
#include "app/run_settings.h"
#include "engine/dictionary.h"
#include "engine/run_journal.h"
#include "engine/server_location.h"
#include "engine/server_reply.h"
#include "platform/codepage.h"
#include "platform/event_pump.h"
#include "recordmgr/vaccess.h"

namespace kx {
namespace {

constexpr int kUndoGroup = 64;  // records restored a commit

constexpr const char* kChangedSinceChecked = "the file changed after it was checked";

const char* outcomeWord(RunOutcome::End end) {
    switch (end) {
        case RunOutcome::End::Completed:
            return "completed";
        case RunOutcome::End::Cancelled:
            return "cancelled";
        case RunOutcome::End::ReadFailed:
        case RunOutcome::End::WriteFailed:
            break;
    }
    return "failed";
}

std::string countDetails(const RunOutcome& o) {
    std::string d = detail("updated", o.updateCount) +
                    (o.inDoubt > 0 ? detail("in_doubt", o.inDoubt) : std::string()) +
                    detail("changed", o.changed) + detail("unchanged", o.unchanged) +
                    detail("styles_matched", o.stylesMatched) +
                    detail("styles_unmatched", o.stylesUnmatched) +
                    detail("lines_unread", o.linesUnread);
    if (o.end == RunOutcome::End::ReadFailed) {
        d +=
            detail("failure", QStringLiteral("price list: ") + QString::fromStdString(o.readError));
    } else if (o.end == RunOutcome::End::WriteFailed) {
        d +=
            detail("failure", QStringLiteral("status %1: %2").arg(o.writeStatus).arg(o.writeError));
    }
    return d;
}

// Notes of the real run go into the journal, in the run's group.
class JournalLog : public RunLog {
public:
    explicit JournalLog(RecordFile& file) : file_(file) {}
    std::int16_t unmatched(std::int64_t line, const std::string& style) override {
        return file_.JournalNote(line, "unmatched", style);
    }
    std::int16_t unread(std::int64_t line, const std::string& why) override {
        return file_.JournalNote(line, "unread", why);
    }

private:
    RecordFile& file_;
};

std::string priceListDetails(const RunRequest& request, const FileSource& file,
                             const QByteArray& digest, bool retail) {
    const QString path = QString::fromStdString(request.priceList);
    return detail("price_list", QFileInfo(path).fileName()) + detail("price_list_path", path) +
           detail("price_list_size", file.size()) +
           detail("price_list_sha256", QString::fromLatin1(digest.toHex())) +
           detail("retail", retail ? 1 : 0) + detail("store_limit", request.storeLimit) +
           detail("markup_mode", request.markupMode ? 1 : 0) +
           detail("data_folder", request.dataFolder) +
           detail("program", QStringLiteral("costupdater " KX_VERSION));
}

// BeginRun waits for the lock as the run's Get Equal does, asking the host. False when
// the run does not begin, the summary's outcome saying why: the operator gave up on the
// lock, or the journal could not be written.
bool beginJournalRun(VAccess& inventory, RunHost& host, const std::string& details, int lockWaitMs,
                     RunSummary& summary) {
    RecordFile& file = inventory.recordFile();
    const int wait = file.lockWait();
    file.setLockWait(lockWaitMs);
    Status s;
    bool repeated = false;
    bool gaveUp = false;
    while ((s = file.BeginRun("update", 0, details, summary.journalRun)) == status::RecordInUse) {
        repeated = true;
        const auto answer = host.tableLocked(Operation::GetEqual);
        if (answer == RunHost::LockAnswer::GiveUp || host.cancelRequested()) {
            gaveUp = true;
            break;
        }
        file.setLockWait(answer == RunHost::LockAnswer::RetryAtOnce ? wait : lockWaitMs);
    }
    file.setLockWait(wait);
    if (s == status::Success && repeated) host.tableUnlocked(Operation::GetEqual);
    RunOutcome& outcome = summary.outcome;
    if (gaveUp) {
        outcome.end = RunOutcome::End::Cancelled;
        return false;
    }
    if (s != status::Success) {
        outcome.end = RunOutcome::End::WriteFailed;
        outcome.writeStatus = s;
        outcome.writeError = QString::fromStdString(file.lastError());
        return false;
    }
    return true;
}

// The run's report, and its flagged records from the rows the report was written from
// (or counted alone when it could not be).
void reportTo(VAccess& inventory, RunSummary& summary, const QString& reportFile,
              const QString& dataFolder, const QDateTime& started) {
    const QString path = reportFile.isEmpty() ? defaultReportPath(dataFolder, started) : reportFile;
    QString why;
    bool counted = false;
    if (writeRunReport(inventory, summary.journalRun, path, &why, &summary.flagged)) {
        summary.reportPath = path;
        counted = true;
    } else {
        // A failure on standard output names it itself.
        summary.reportError =
            isStandardOutput(path) ? why : QStringLiteral("%1: %2").arg(path, why);
    }
    if (!counted) {
        QString ignored;  // the report's failure says what is wrong with the journal
        (void)countFlaggedChanges(inventory, summary.journalRun, summary.flagged, &ignored);
    }
    // The data folder's reports past their time go with this run, wherever its own went.
    if (const int days = keepReportsDays(); days > 0) {
        removeReportsBefore(reportsFolder(dataFolder), QDateTime::currentDateTime().addDays(-days),
                            &summary.reportsNotRemoved);
    }
}

// The price list of `request`, read through and found still, its SHA-256 in `summary`;
// none, with the summary's outcome a failed read, when it cannot be read.
std::unique_ptr<FileSource> openPriceList(const RunRequest& request, RunSummary& summary) {
    std::string why;
    QCryptographicHash sha(QCryptographicHash::Sha256);
    auto file = FileSource::openStill(
        request.priceList, why, request.settle, [&sha](const char* data, std::size_t size) {
            sha.addData(QByteArrayView(data, static_cast<qsizetype>(size)));
        });
    if (!file) {
        summary.outcome.end = RunOutcome::End::ReadFailed;
        summary.outcome.readError = why;
        return file;
    }
    summary.priceListSha256 = sha.result();
    return file;
}

// The preview's pass: the same rules writing nothing, every change the run would make,
// the unmatched styles and unread lines into `sink`, read in one snapshot of the
// inventory; `counts` and the summary's flagged records filled from it. `kept` false when
// the sink refused a row.
RunSummary previewInto(VAccess& inventory, RunHost& host, const RunRequest& request, RowSink& sink,
                       ChangeCounts& counts, bool& kept) {
    RunSummary summary;
    RunOutcome& outcome = summary.outcome;
    const auto file = openPriceList(request, summary);
    if (!file) return summary;
    PreviewLog log(inventory.tableDef(), request.changePercent, sink, counts);
    // One snapshot: the preview shows one state of the file, whatever terminals sell.
    const bool snapshot =
        inventory.isOpen() && inventory.recordFile().BeginSnapshot() == status::Success;
    PriceListReader prices(*file);
    UpdateRun run(inventory, host, request.storeLimit, request.markupMode, request.lockWaitMs, &log,
                  true);
    outcome = run.apply(prices, file->size());
    if (snapshot) (void)inventory.recordFile().EndSnapshot();
    kept = log.finish();
    counts.recordsToChange = outcome.changed;
    counts.recordsUnchanged = outcome.unchanged;
    counts.stylesMatched = outcome.stylesMatched;
    counts.stylesUnmatched = outcome.stylesUnmatched;
    counts.linesUnread = outcome.linesUnread;
    summary.flagged = counts.flagged;
    return summary;
}

}  // namespace

RunSummary runPriceList(VAccess& inventory, RunHost& host, const RunRequest& request,
                        const QString& reportFile) {
    RunSummary summary;
    RunOutcome& outcome = summary.outcome;
    const QDateTime started = QDateTime::currentDateTime();
    // Read through and found still first, so that a list still being copied in writes
    // nothing; the run's own pass fails at its end if the list changed anyway.
    const auto file = openPriceList(request, summary);
    if (!file) return summary;
    if (!request.priceListSha256.isEmpty() && summary.priceListSha256 != request.priceListSha256) {
        outcome.end = RunOutcome::End::ReadFailed;
        outcome.readError = kChangedSinceChecked;
        return summary;
    }
    // A table that did not open finds no records, and there is nothing to journal.
    std::unique_ptr<JournalLog> log;
    if (inventory.isOpen()) {
        if (!beginJournalRun(inventory, host,
                             priceListDetails(request, *file, summary.priceListSha256,
                                              host.retailPriceChecked()),
                             request.lockWaitMs, summary)) {
            return summary;
        }
        log = std::make_unique<JournalLog>(inventory.recordFile());
    }
    PriceListReader prices(*file);
    UpdateRun run(inventory, host, request.storeLimit, request.markupMode, request.lockWaitMs,
                  log.get());
    run.setCommitInterval(std::chrono::milliseconds(request.commitIntervalMs));
    outcome = run.apply(prices, file->size());
    if (summary.journalRun == 0) return summary;
    // The report is written from the changes, which are in the journal whatever became
    // of the run's end (a full disk, a server gone, which is told on its own).
    if (Status s = inventory.recordFile().EndRun(outcomeWord(outcome.end), countDetails(outcome));
        s != status::Success) {
        summary.endError = QString::fromStdString(inventory.recordFile().lastError());
    }
    reportTo(inventory, summary, reportFile, request.dataFolder, started);
    return summary;
}

RunSummary previewPriceList(VAccess& inventory, RunHost& host, const RunRequest& request,
                            ChangeList& into) {
    ListSink sink(into);
    ChangeCounts counts;
    bool kept = true;
    RunSummary summary = previewInto(inventory, host, request, sink, counts, kept);
    QString why;
    if (!into.finish(&why) || !kept) {
        summary.outcome.end = RunOutcome::End::WriteFailed;
        summary.outcome.writeError = QStringLiteral("the preview's rows could not be kept: ") + why;
    }
    into.setCounts(counts);
    return summary;
}

RunSummary checkPriceList(VAccess& inventory, RunHost& host, const RunRequest& request) {
    DropSink sink;
    ChangeCounts counts;
    bool kept = true;
    return previewInto(inventory, host, request, sink, counts, kept);
}

RunSummary undoJournalRun(VAccess& inventory, RunHost& host, std::int64_t run, bool dryRun,
                          ChangeList* into, const QString& dataFolder, const QString& reportFile) {
    RunSummary summary;
    RunOutcome& outcome = summary.outcome;
    const TableDef* table = inventory.tableDef();
    if (!table) {
        outcome.end = RunOutcome::End::WriteFailed;
        outcome.writeStatus = status::NotOpen;
        outcome.writeError = QStringLiteral("the inventory is not open");
        return summary;
    }
    RecordFile& file = inventory.recordFile();
    const QDateTime started = QDateTime::currentDateTime();
    FieldRows fields(*table, guardChangePercent());
    ChangeCounts counts;
    bool kept = true;
    UndoHandlers handlers;
    handlers.restored = [&](const JournalChange& c, ByteView) {
        ++counts.recordsToChange;
        if (into) {
            fields.rows(c.reference, c.after, c.before,
                        [&](const ChangeRow& row) { kept = into->add(row) && kept; });
        }
    };
    handlers.leftAlone = [&](const JournalChange& c, ByteView now) {
        ++counts.recordsLeftAlone;
        if (!into) return;
        ChangeEntry e;
        e.kind = EntryKind::LeftAlone;
        e.line = c.reference;
        fields.describe(now.empty() ? ByteView(c.after) : now, e);
        e.note = now.empty() ? QStringLiteral("no longer in the inventory: left alone")
                             : QStringLiteral("changed since the run: left alone");
        kept = into->add(e) && kept;
    };
    std::int32_t restoredSoFar = 0;
    handlers.progress = [&](std::int64_t done, std::int64_t total) {
        restoredSoFar = static_cast<std::int32_t>(counts.recordsToChange);
        if (total > 0) host.progressed(static_cast<double>(done) / total, restoredSoFar);
        eventPump().yield();
        return !host.cancelRequested();
    };
    const int wait = file.lockWait();
    file.setLockWait(runLockWaitMs());
    UndoResult result;
    const std::string details =
        detail("undoes", run) + detail("program", QStringLiteral("costupdater " KX_VERSION));
    const Status s = UndoRun(file, run, details, dryRun, handlers, result, kUndoGroup);
    file.setLockWait(wait);
    summary.journalRun = result.undoRun;
    outcome.updateCount = static_cast<std::int32_t>(result.restored);
    outcome.changed = result.restored;
    summary.leftAlone = result.leftAlone;
    if (s != status::Success) {
        outcome.end = RunOutcome::End::WriteFailed;
        outcome.writeStatus = s;
        outcome.writeError = QString::fromStdString(result.why);
        summary.undoRefused = result.refused;
    } else if (result.cancelled) {
        outcome.end = RunOutcome::End::Cancelled;
    }
    if (into) {
        QString why;
        kept = into->finish(&why) && kept;
        into->setCounts(counts);
        if (!kept && outcome.end == RunOutcome::End::Completed && dryRun) {
            outcome.end = RunOutcome::End::WriteFailed;
            outcome.writeError = QStringLiteral("the rows could not be kept: ") + why;
        }
    }
    if (!dryRun && summary.journalRun != 0) {
        reportTo(inventory, summary, reportFile, dataFolder, started);
    }
    return summary;
}

}  // namespace kx
