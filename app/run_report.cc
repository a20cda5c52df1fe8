#include "app/run_report.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <array>
#include <filesystem>
#include <future>
#include <vector>

#include "app/change_rows.h"
#include "app/report_file.h"
#include "app/run_details.h"
#include "app/run_settings.h"
#include "engine/dictionary.h"
#include "engine/run_journal.h"
#include "engine/server_location.h"
#include "platform/paths.h"
#include "recordmgr/vaccess.h"

namespace kx {
namespace {

// Changes copied out of the journal, whose rows are made on another thread. The copies
// keep their buffers from batch to batch.
struct ChangeBatch {
    struct Change {
        std::int64_t reference = 0;
        Bytes before, after;
    };
    std::vector<Change> changes;
    std::size_t size = 0;

    void add(const JournalChange& c) {
        if (size == changes.size()) changes.emplace_back();
        Change& to = changes[size++];
        to.reference = c.reference;
        to.before.assign(c.before.begin(), c.before.end());
        to.after.assign(c.after.begin(), c.after.end());
    }
};
constexpr std::size_t kChangeBatch = 4096;

bool journalUnreadable(Status s, QString* why) {
    if (why) *why = QStringLiteral("the journal cannot be read (status %1)").arg(s);
    return false;
}

// A reason already given stands.
bool rowsNotKept(QString* why) {
    if (why && why->isEmpty()) *why = QStringLiteral("the rows could not be kept");
    return false;
}

// The rows of the run's changes into `sink`, in the journal's order, and the flagged
// records among them; false with `why` when the journal cannot be read or the sink
// refused a row (the changes after it are not read). Reading the journal and making the
// rows take about as long as each other, so a batch's rows are made on a second thread
// while the next batch is read: the report takes half the time. The sink is only ever
// used by one thread at a time.
bool forEachChangeRows(RecordFile& file, std::int64_t run, const TableDef& table, RowSink& sink,
                       FlagCounts& flagged, QString* why) {
    FieldRows fields(table, guardChangePercent());
    std::array<ChangeBatch, 2> batches;
    int filling = 0;
    bool written = true;
    std::future<bool> made;  // the rows of the batch handed on
    const auto waitForRows = [&] {
        if (made.valid()) written = made.get() && written;
    };
    const auto handOn = [&] {
        waitForRows();
        ChangeBatch& batch = batches[filling];
        if (written && batch.size > 0) {
            made = std::async(std::launch::async, [&fields, &sink, &batch] {
                bool ok = true;
                for (std::size_t i = 0; i < batch.size && ok; ++i) {
                    const ChangeBatch::Change& c = batch.changes[i];
                    fields.rows(c.reference, c.before, c.after,
                                [&](const ChangeRow& row) { ok = sink.add(row) && ok; });
                }
                return ok;
            });
        }
        filling = 1 - filling;
        batches[filling].size = 0;
    };
    const Status s = ForEachChange(file, run, false, [&](const JournalChange& c) {
        batches[filling].add(c);
        if (batches[filling].size == kChangeBatch) handOn();
        return written;
    });
    if (s == status::Success) handOn();
    waitForRows();
    flagged = fields.flagged();
    if (s != status::Success) return journalUnreadable(s, why);
    return written || rowsNotKept(why);
}

// A journalled run's rows: its changes, then its notes. Fills `counts` from what the
// journal says of the run.
bool journalRows(VAccess& inventory, std::int64_t run, RowSink& sink, ChangeCounts& counts,
                 QString* why) {
    const TableDef* table = inventory.tableDef();
    if (!table) {
        if (why) *why = QStringLiteral("the inventory is not open");
        return false;
    }
    RecordFile& file = inventory.recordFile();
    JournalRun info;
    if (Status s = ReadRun(file, run, info); s != status::Success) {
        if (s != status::KeyNotFound) return journalUnreadable(s, why);
        if (why) *why = QStringLiteral("the journal has no run %1").arg(run);
        return false;
    }
    const auto details = parseDetails(info.details);
    counts = {};
    counts.recordsToChange = info.changes;
    counts.recordsUnchanged = detailNumber(details, "unchanged");
    counts.stylesMatched = detailNumber(details, "styles_matched");
    counts.recordsLeftAlone = detailNumber(details, "left_alone");
    if (!forEachChangeRows(file, run, *table, sink, counts.flagged, why)) return false;
    bool written = true;
    const Status s = ForEachNote(file, run, [&](const JournalNoteRow& n) {
        const bool unmatched = n.kind == "unmatched";
        if (unmatched) {
            ++counts.stylesUnmatched;
        } else {
            ++counts.linesUnread;
            if (counts.unreadLines.size() < 1000) counts.unreadLines.push_back(n.line);
        }
        const QString text = QString::fromStdString(n.text);
        written = sink.add(unmatched ? unmatchedEntry(n.line, text) : unreadEntry(n.line, text)) &&
                  written;
        return written;
    });
    if (s != status::Success) return journalUnreadable(s, why);
    return written || rowsNotKept(why);
}

}  // namespace

bool loadJournalRun(VAccess& inventory, std::int64_t run, ChangeList& into, QString* why) {
    ListSink sink(into);
    ChangeCounts counts;
    const bool ok = journalRows(inventory, run, sink, counts, why) && into.finish(why);
    into.setCounts(counts);
    return ok;
}

bool writeRunReport(VAccess& inventory, std::int64_t run, const QString& path, QString* why,
                    FlagCounts* flagged) {
    if (!isStandardOutput(path)) {
        const QString folder = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(folder)) {
            if (why) *why = QStringLiteral("the folder %1 cannot be made").arg(folder);
            return false;
        }
    }
    CsvWriter csv;
    if (!csv.open(path, why)) return false;
    CsvSink sink(csv);
    ChangeCounts counts;
    // Rows that could not all be read leave no report: the writer drops its file, and
    // half a report never passes for a whole one.
    if (!journalRows(inventory, run, sink, counts, why)) return false;
    if (flagged) *flagged = counts.flagged;
    return csv.close(why);
}

bool countFlaggedChanges(VAccess& inventory, std::int64_t run, FlagCounts& flagged, QString* why) {
    DropSink sink;
    ChangeCounts counts;
    if (!journalRows(inventory, run, sink, counts, why)) return false;
    flagged = counts.flagged;
    return true;
}

QString reportsFolder(const QString& dataFolder) {
    QString folder = dataFolder;
    if (!folder.endsWith(u'\\') && !folder.endsWith(u'/')) folder += u'\\';
    QString local = QString::fromStdString(localPath(folder + QStringLiteral("Reports")));
    if (isServerLocation(local.toStdString())) {
        // A data folder on a database server has no files beside its records: the
        // reports stay on this machine, in the suite's data folder, in a folder named
        // after the inventory's server, database and name, so that the reports of a
        // chain's stores stay apart.
        QString base = qEnvironmentVariable("XDG_DATA_HOME");
        if (base.isEmpty() || QDir::isRelativePath(base)) {
            base = QDir::homePath() + QStringLiteral("/.local/share");
        }
        local = base + QStringLiteral("/kestrix/Reports/") +
                QString::fromStdString(
                    serverFileFolderName(localPath(folder + QStringLiteral("inventory.btr"))));
    }
    return local;
}

QString defaultReportPath(const QString& dataFolder, const QDateTime& started) {
    const QString local = reportsFolder(dataFolder);
    const QString stem = local + QStringLiteral("/CostUpdate-") +
                         started.toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // Two runs within a second keep both reports.
    QString path = stem + QStringLiteral(".csv");
    // Whatever has a name is taken, a link that leads nowhere too.
    const auto taken = [](const QString& p) {
        return std::filesystem::exists(
            std::filesystem::symlink_status(QFile::encodeName(p).toStdString()));
    };
    for (int n = 2; taken(path); ++n) path = stem + QStringLiteral("-%1.csv").arg(n);
    return path;
}

}  // namespace kx
