#include "app/run_session.h"

#include <sys/stat.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string_view>

#include "app/change_list.h"
#include "app/report_file.h"
#include "engine/dictionary.h"
#include "engine/field.h"
#include "engine/run_journal.h"
#include "engine/server_location.h"
#include "engine/server_reply.h"
#include "platform/codepage.h"
#include "platform/event_pump.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "recordmgr/vaccess.h"

namespace kx {
namespace {

constexpr int kDefaultRunLockWaitSeconds = 10;
constexpr std::int16_t kOperationGetEqual = 5;  // the record manager's code
constexpr std::int16_t kRecordInUse = 84;
constexpr int kUndoGroup = 64;  // records restored a commit

QString posSetting(const QString& key, const QString& fallback) {
    return settings().read(QStringLiteral("POS"), QStringLiteral("POS"), key, fallback);
}

// A value of a "name=value" line: a line break in it would start another line.
std::string detailValue(const QString& value) {
    std::string text = value.toStdString();
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

std::string detail(const char* name, const QString& value) {
    return std::string(name) + "=" + detailValue(value) + "\n";
}

std::string detail(const char* name, std::int64_t value) {
    return std::string(name) + "=" + std::to_string(value) + "\n";
}

// The run's details as the journal keeps them, name by name.
std::map<std::string, std::string> parseDetails(const std::string& details) {
    std::map<std::string, std::string> out;
    std::size_t at = 0;
    while (at < details.size()) {
        std::size_t end = details.find('\n', at);
        if (end == std::string::npos) end = details.size();
        const std::string line = details.substr(at, end - at);
        if (const auto eq = line.find('='); eq != std::string::npos) {
            out[line.substr(0, eq)] = line.substr(eq + 1);
        }
        at = end + 1;
    }
    return out;
}

std::int64_t detailNumber(const std::map<std::string, std::string>& details, const char* name) {
    const auto it = details.find(name);
    if (it == details.end()) return 0;
    return QString::fromStdString(it->second).toLongLong();
}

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

// The rows of one record's change: a row for every field whose bytes differ, its cost
// and price changes flagged where they want a look. Their texts are formatted into
// buffers kept from record to record, so that a run's millions of rows cost next to no
// allocations. Counts the flagged records as it goes.
class FieldRows {
public:
    // `changePercent`: a cost or price moving by more than this share of its old value
    // is flagged; 0 flags no such move.
    FieldRows(const TableDef& table, double changePercent)
        : table_(table),
          item_(table.findField("Item Number")),
          store_(table.findField("Store Number")),
          style_(table.findField("Style")),
          cost_(table.findField("Replacement Cost")),
          changePercent_(changePercent) {
        for (const FieldDef& f : table.fields) {
            Money money = Money::None;
            if (f.name == "Resale Price" || f.name == "MSRP") money = Money::Price;
            if (f.name == "Replacement Cost" || f.name == "Current Cost") money = Money::Cost;
            // As a QString would carry it: a name that is not UTF-8 gets U+FFFD.
            columns_.push_back({QString::fromStdString(f.name).toStdString(), money});
        }
        flagged_.changePercent = changePercent;
        beyondText_ = ", more than " + QString::number(changePercent, 'g', 6).toStdString() + "%";
    }

    // Hands `each` a row for every field whose bytes differ; the row's texts hold until
    // `each` returns.
    template <typename Each>
    void rows(std::int64_t line, ByteView before, ByteView after, Each&& each) {
        const CodePage& cp = CodePage::system();
        ChangeRow row;
        row.line = line;
        row.item = text(item_, after, cp, itemText_);
        row.store = text(store_, after, cp, storeText_);
        row.style = text(style_, after, cp, styleText_);
        costRead_ = false;
        Flags record;
        for (std::size_t i = 0; i < table_.fields.size(); ++i) {
            const FieldDef& f = table_.fields[i];
            const auto at = static_cast<std::size_t>(f.offset);
            const auto size = static_cast<std::size_t>(f.size);
            if (at + size > before.size() || at + size > after.size() ||
                sameBytes(before.data() + at, after.data() + at, size)) {
                continue;
            }
            row.field = columns_[i].name;
            row.oldValue = text(&f, before, cp, oldText_);
            row.newValue = text(&f, after, cp, newText_);
            row.note = {};
            row.flag = {};
            row.warning = false;
            if (columns_[i].money != Money::None) {
                const Flags flags = flag(row, columns_[i].money, after, cp);
                record.zeroPrice |= flags.zeroPrice;
                record.belowCost |= flags.belowCost;
                record.bigChange |= flags.bigChange;
            }
            each(row);
        }
        if (record.zeroPrice || record.belowCost || record.bigChange) ++flagged_.records;
        if (record.zeroPrice) ++flagged_.zeroPrice;
        if (record.belowCost) ++flagged_.belowCost;
        if (record.bigChange) ++flagged_.bigChange;
    }

    // The records flagged by rows() so far.
    const FlagCounts& flagged() const { return flagged_; }

    // The record's item, store and style, for a row about the record as a whole.
    void describe(ByteView record, ChangeEntry& e) const {
        const CodePage& cp = CodePage::system();
        const auto text = [&](const FieldDef* f) {
            return f ? QString::fromStdString(readField(*f, record, cp)) : QString();
        };
        e.item = text(item_);
        e.store = text(store_);
        e.style = text(style_);
    }

private:
    enum class Money { None, Cost, Price };
    struct Column {
        std::string name;  // as the rows show it
        Money money;       // a cost or a price: its change may be flagged
    };
    struct Flags {
        bool zeroPrice = false, belowCost = false, bigChange = false;
    };

    // Most fields are a few bytes: compared here, a word at a time, not by a call each.
    static bool sameBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t size) {
        for (; size >= 8; a += 8, b += 8, size -= 8) {
            std::uint64_t x, y;
            std::memcpy(&x, a, 8);
            std::memcpy(&y, b, 8);
            if (x != y) return false;
        }
        for (; size > 0; ++a, ++b, --size) {
            if (*a != *b) return false;
        }
        return true;
    }

    static std::string_view text(const FieldDef* f, ByteView record, const CodePage& cp,
                                 std::string& into) {
        into.clear();
        if (f) appendField(*f, record, cp, into);
        return into;
    }

    // A price that becomes 0 or less than the record's new cost, and a cost or price that
    // moves by more than the set share, get the row's flags and their words in its note.
    // A price set to 0 is flagged as that alone: it is always a move of the whole price.
    Flags flag(ChangeRow& row, Money money, ByteView after, const CodePage& cp) {
        Flags flags;
        const auto value = number(row.newValue);
        if (!value) return flags;
        flagText_.clear();
        noteText_.clear();
        const auto add = [this](std::string_view flag, std::string_view words) {
            if (!flagText_.empty()) flagText_ += ' ';
            flagText_ += flag;
            if (!noteText_.empty()) noteText_ += "; ";
            noteText_ += words;
        };
        if (money == Money::Price && *value == 0) {
            flags.zeroPrice = true;
            add(kFlagZeroPrice, "the new price is 0");
        } else {
            if (money == Money::Price && cost_) {
                if (!costRead_) text(cost_, after, cp, costText_);
                costRead_ = true;
                const auto cost = number(costText_);
                if (cost && *value < *cost) {
                    flags.belowCost = true;
                    wordsText_.assign("the new price is below the new cost (")
                        .append(costText_)
                        .append(")");
                    add(kFlagBelowCost, wordsText_);
                }
            }
            const auto old = number(row.oldValue);
            // A move from 0 has no share: the current cost is set where it is still 0.
            if (changePercent_ > 0 && old && *old != 0 &&
                std::fabs(*value - *old) * 100 > changePercent_ * std::fabs(*old)) {
                flags.bigChange = true;
                appendPercent(wordsText_.assign("a change of "),
                              (*value - *old) / std::fabs(*old) * 100);
                wordsText_.append(beyondText_);
                add(kFlagBigChange, wordsText_);
            }
        }
        if (flagText_.empty()) return flags;
        row.warning = true;
        row.flag = flagText_;
        row.note = noteText_;
        return flags;
    }

    // "+400%", "-62%"; to a tenth where the whole number would hide that it is beyond the
    // set share ("+50.4%" beyond 50).
    // Millions of rows may be flagged: formatted into the buffer, no QString.
    void appendPercent(std::string& into, double share) const {
        const bool whole = std::fabs(std::round(share)) > changePercent_;
        char text[48];
        const int n = std::snprintf(text, sizeof text, whole ? "%+.0f%%" : "%+.1f%%", share);
        if (n > 0)
            into.append(text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text));
    }

    // A field's text as a number (the engine writes them plain: "-12.50", "0"); none
    // for any other text. Millions of rows go through here, so no locale and no QString.
    static std::optional<double> number(std::string_view text) {
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
        double v = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (error != std::errc() || end != text.data() + text.size() || text.empty()) return {};
        return v;
    }

    const TableDef& table_;
    const FieldDef* item_;
    const FieldDef* store_;
    const FieldDef* style_;
    const FieldDef* cost_;
    const double changePercent_;
    std::vector<Column> columns_;  // in the order of table_.fields
    bool costRead_ = false;        // the record's new cost read into costText_
    FlagCounts flagged_;
    std::string beyondText_;  // ", more than 50%"
    std::string itemText_, storeText_, styleText_, oldText_, newText_, costText_, flagText_,
        noteText_, wordsText_;
};

ChangeEntry noteEntry(EntryKind kind, std::int64_t line, const QString& style,
                      const QString& note) {
    ChangeEntry e;
    e.kind = kind;
    e.line = line;
    e.style = style;
    e.note = note;
    return e;
}

const QString kUnmatchedNote = QStringLiteral("no inventory record has this style");
constexpr const char* kChangedSinceChecked = "the file changed after it was checked";

// Where a run's rows go: a list shown in the window, or a CSV file.
class RowSink {
public:
    virtual ~RowSink() = default;
    virtual bool add(const ChangeEntry& e) = 0;
    virtual bool add(const ChangeRow& row) = 0;
};

class ListSink : public RowSink {
public:
    explicit ListSink(ChangeList& list) : list_(list) {}
    bool add(const ChangeEntry& e) override { return list_.add(e); }
    bool add(const ChangeRow& row) override { return list_.add(row); }

private:
    ChangeList& list_;
};

class CsvSink : public RowSink {
public:
    explicit CsvSink(CsvWriter& csv) : csv_(csv) {}
    bool add(const ChangeEntry& e) override { return csv_.write(e); }
    bool add(const ChangeRow& row) override { return csv_.write(row); }

private:
    CsvWriter& csv_;
};

// Rows only counted: a check keeps none.
class DropSink : public RowSink {
public:
    bool add(const ChangeEntry&) override { return true; }
    bool add(const ChangeRow&) override { return true; }
};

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

// The rows of the run's changes into `sink`, in the journal's order; `written` false when
// the sink refused one (the changes after it are not read). Reading the journal and
// making the rows take about as long as each other, so a batch's rows are made on a
// second thread while the next batch is read: the report takes half the time. The sink
// is only ever used by one thread at a time.
Status forEachChangeRows(RecordFile& file, std::int64_t run, const TableDef& table, RowSink& sink,
                         bool& written, FlagCounts& flagged) {
    FieldRows fields(table, guardChangePercent());
    std::array<ChangeBatch, 2> batches;
    int filling = 0;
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
    return s;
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
        if (why) {
            *why = s == status::KeyNotFound
                       ? QStringLiteral("the journal has no run %1").arg(run)
                       : QStringLiteral("the journal cannot be read (status %1)").arg(s);
        }
        return false;
    }
    const auto details = parseDetails(info.details);
    counts = {};
    counts.recordsToChange = info.changes;
    counts.recordsUnchanged = detailNumber(details, "unchanged");
    counts.stylesMatched = detailNumber(details, "styles_matched");
    counts.recordsLeftAlone = detailNumber(details, "left_alone");
    bool written = true;
    Status s = forEachChangeRows(file, run, *table, sink, written, counts.flagged);
    if (s == status::Success && written) {
        s = ForEachNote(file, run, [&](const JournalNoteRow& n) {
            const bool unmatched = n.kind == "unmatched";
            if (unmatched) {
                ++counts.stylesUnmatched;
            } else {
                ++counts.linesUnread;
                if (counts.unreadLines.size() < 1000) counts.unreadLines.push_back(n.line);
            }
            const QString text = QString::fromStdString(n.text);
            written =
                sink.add(unmatched ? noteEntry(EntryKind::Unmatched, n.line, text, kUnmatchedNote)
                                   : noteEntry(EntryKind::Unread, n.line, QString(), text)) &&
                written;
            return written;
        });
    }
    if (s != status::Success) {
        if (why) *why = QStringLiteral("the journal cannot be read (status %1)").arg(s);
        return false;
    }
    if (!written && why && why->isEmpty()) *why = QStringLiteral("the rows could not be kept");
    return written;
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

// A preview's rows go into its sink. Making the rows and keeping them takes about as
// long as the dry run's reads, so a batch of the run's records has its rows made and
// kept on a second thread while the run reads the next: the preview takes little longer
// than the run alone. The rows keep the run's order; the sink is only ever used by one
// thread at a time, and by none once finish() returns.
class PreviewLog : public RunLog {
public:
    PreviewLog(const TableDef* table, double changePercent, RowSink& sink, ChangeCounts& counts)
        : sink_(sink), counts_(counts) {
        if (table) fields_.emplace(*table, changePercent);
    }
    ~PreviewLog() override {
        if (made_.valid()) made_.wait();  // the batch refers to this; what it threw is dropped
    }
    PreviewLog(const PreviewLog&) = delete;
    PreviewLog& operator=(const PreviewLog&) = delete;

    void change(std::int64_t line, const QByteArray& before, const QByteArray& after) override {
        if (!fields_ || !ok_) return;
        Batch& batch = batches_[filling_];
        if (batch.size == batch.records.size()) batch.records.emplace_back();
        Batch::Record& to = batch.records[batch.size++];
        to.line = line;
        to.before.assign(before.constData(), before.constData() + before.size());
        to.after.assign(after.constData(), after.constData() + after.size());
        if (batch.size == kBatchRecords) handOn();
    }
    std::int16_t unmatched(std::int64_t line, const std::string& style) override {
        note(noteEntry(EntryKind::Unmatched, line, QString::fromStdString(style), kUnmatchedNote));
        return 0;
    }
    std::int16_t unread(std::int64_t line, const std::string& why) override {
        if (counts_.unreadLines.size() < kUnreadLinesKept) counts_.unreadLines.push_back(line);
        note(noteEntry(EntryKind::Unread, line, QString(), QString::fromStdString(why)));
        return 0;
    }
    // Keeps the rows not yet kept and counts the flagged records; false when the sink
    // refused a row.
    bool finish() {
        handOn();
        waitForRows();
        if (fields_) counts_.flagged = fields_->flagged();
        return ok_;
    }

private:
    // The run's records and notes in the order the run told them: each note goes before
    // the record numbered `before`. Handed on at kBatchRecords of either.
    struct Batch {
        struct Record {
            std::int64_t line = 0;
            std::vector<char> before, after;
        };
        struct Note {
            std::size_t before = 0;
            ChangeEntry entry;
        };
        std::vector<Record> records;  // the first `size` used; their buffers kept
        std::size_t size = 0;
        std::vector<Note> notes;
    };
    static constexpr std::size_t kBatchRecords = 4096;

    void note(ChangeEntry e) {
        if (!ok_) return;
        Batch& batch = batches_[filling_];
        batch.notes.push_back({batch.size, std::move(e)});
        if (batch.notes.size() == kBatchRecords) handOn();
    }

    void waitForRows() {
        if (made_.valid()) ok_ = made_.get() && ok_;
    }

    void handOn() {
        waitForRows();
        Batch& batch = batches_[filling_];
        if (ok_ && (batch.size > 0 || !batch.notes.empty())) {
            made_ = std::async(std::launch::async, [this, &batch] { return keep(batch); });
        }
        filling_ = 1 - filling_;
        batches_[filling_].size = 0;
        batches_[filling_].notes.clear();
    }

    bool keep(const Batch& batch) {
        const auto view = [](const std::vector<char>& a) {
            return ByteView(reinterpret_cast<const std::uint8_t*>(a.data()), a.size());
        };
        bool ok = true;
        auto note = batch.notes.begin();
        for (std::size_t i = 0; i < batch.size && ok; ++i) {
            for (; note != batch.notes.end() && note->before == i && ok; ++note) {
                ok = sink_.add(note->entry);
            }
            const Batch::Record& r = batch.records[i];
            fields_->rows(r.line, view(r.before), view(r.after),
                          [&](const ChangeRow& row) { ok = sink_.add(row) && ok; });
        }
        for (; note != batch.notes.end() && ok; ++note) ok = sink_.add(note->entry);
        return ok;
    }

    std::optional<FieldRows> fields_;  // none without a table: no rows to show
    RowSink& sink_;
    ChangeCounts& counts_;
    bool ok_ = true;  // false once the list refused a row; no more are handed on
    std::array<Batch, 2> batches_;
    int filling_ = 0;
    std::future<bool> made_;  // the rows of the batch handed on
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

// BeginRun waits for the lock as the run's Get Equal does, asking the host.
Status beginJournalRun(VAccess& inventory, RunHost& host, const std::string& kind,
                       std::int64_t undoes, const std::string& details, int lockWaitMs,
                       std::int64_t& run, bool& gaveUp) {
    RecordFile& file = inventory.recordFile();
    const int wait = file.lockWait();
    file.setLockWait(lockWaitMs);
    gaveUp = false;
    Status s;
    bool repeated = false;
    while ((s = file.BeginRun(kind, undoes, details, run)) == kRecordInUse) {
        repeated = true;
        const auto answer = host.tableLocked(kOperationGetEqual);
        if (answer == RunHost::LockAnswer::GiveUp || host.cancelRequested()) {
            gaveUp = true;
            break;
        }
        file.setLockWait(answer == RunHost::LockAnswer::RetryAtOnce ? wait : lockWaitMs);
    }
    file.setLockWait(wait);
    if (s == status::Success && repeated) host.tableUnlocked(kOperationGetEqual);
    return s;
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

int runLockWaitMs() {
    const QString text =
        posSetting(QStringLiteral("LockWaitSeconds"), QString::number(kDefaultRunLockWaitSeconds));
    bool ok = false;
    const double seconds = text.trimmed().toDouble(&ok);
    // An hour at most; a value that is not a number of seconds is the default.
    if (!ok || !(seconds >= 0) || seconds > 3600) return kDefaultRunLockWaitSeconds * 1000;
    return static_cast<int>(seconds * 1000);
}

int runCommitIntervalMs() {
    const QString text = posSetting(QStringLiteral("CommitMilliseconds"), QString());
    bool ok = false;
    const int ms = text.trimmed().toInt(&ok);
    return ok && ms >= 0 && ms <= 1000 ? ms : kDefaultCommitIntervalMs;
}

namespace {

// A share in percent from the setting `key`: `fallback` unless it is a number from 0 to
// `most`.
double percentSetting(const QString& key, double fallback, double most) {
    bool ok = false;
    const double value = posSetting(key, QString()).trimmed().toDouble(&ok);
    return ok && value >= 0 && value <= most ? value : fallback;
}

}  // namespace

double guardChangePercent() {
    return percentSetting(QStringLiteral("GuardChangePercent"), kDefaultGuardChangePercent, 1000);
}

double guardUnreadPercent() {
    return percentSetting(QStringLiteral("GuardUnreadPercent"), kDefaultGuardUnreadPercent, 100);
}

int keepReportsDays() {
    bool ok = false;
    const int days = posSetting(QStringLiteral("KeepReportsDays"), QString()).trimmed().toInt(&ok);
    // Up to a hundred years.
    return ok && days >= 0 && days <= 36500 ? days : kDefaultKeepReportsDays;
}

int serverReplyMs() {
    const QString text = posSetting(QStringLiteral("ServerReplySeconds"), QString());
    bool ok = false;
    const double seconds = text.trimmed().toDouble(&ok);
    if (!ok || !(seconds > 0) || seconds > 3600) return kDefaultServerReplyMs;
    return static_cast<int>(seconds * 1000);
}

SettleTimes priceListSettleTimes() {
    const QString text = posSetting(QStringLiteral("PriceListSettleSeconds"), QString());
    bool ok = false;
    const double seconds = text.trimmed().toDouble(&ok);
    SettleTimes times;
    // Up to a minute; the wait is at most three times that.
    if (ok && seconds >= 0 && seconds <= 60) {
        times.quiet = std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        times.atMost = 3 * times.quiet;
    }
    return times;
}

QString PriceListPlace::name() const {
    const qsizetype slash = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    return path.mid(slash + 1);
}

PriceListPlace priceListPlace(const QString& named, const QString& besideFolder) {
    if (!named.isEmpty()) return {named, QStringLiteral("named with --price-list")};
    const QString set = settings()
                            .read(QStringLiteral("POS"), QStringLiteral("COSTUPDATER"),
                                  QStringLiteral("PriceList"), QString())
                            .trimmed();
    if (!set.isEmpty()) {
        return {set, QStringLiteral("the setting PriceList of section [COSTUPDATER] in POS.ini")};
    }
    return {besideFolder + QString::fromLatin1(kPriceListName),
            QStringLiteral("beside the program; --price-list FILE, or PriceList= in section "
                           "[COSTUPDATER] of POS.ini, names another")};
}

bool priceListMissing(const QString& path) {
    const std::string local = localPath(path);
    struct stat st {};
    return local.empty() || (::lstat(local.c_str(), &st) != 0 && errno == ENOENT);
}

QString lookedInFolder(const QString& path) {
    const std::string local = localPath(path);
    if (local.empty()) return path;  // a share with no place on this machine
    return QFileInfo(QString::fromStdString(local)).absolutePath() + u'/';
}

InstallationSettings installationSettings() {
    InstallationSettings s;
    s.dictionaryFolder =
        posSetting(QStringLiteral("DDFPath"), QString::fromLatin1(kDefaultDictionaryFolder));
    s.dataFolder = posSetting(QStringLiteral("Path"), QString::fromLatin1(kDefaultDataFolder));
    s.markupMode = posSetting(QStringLiteral("Busname"), QString()) == QLatin1String("M & T Boots");
    return s;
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
        bool gaveUp = false;
        const Status s = beginJournalRun(
            inventory, host, "update", 0,
            priceListDetails(request, *file, summary.priceListSha256, host.retailPriceChecked()),
            request.lockWaitMs, summary.journalRun, gaveUp);
        if (gaveUp) {
            outcome.end = RunOutcome::End::Cancelled;
            return summary;
        }
        if (s != status::Success) {
            outcome.end = RunOutcome::End::WriteFailed;
            outcome.writeStatus = s;
            outcome.writeError = QString::fromStdString(inventory.recordFile().lastError());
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

std::int64_t lastJournalRun(VAccess& inventory) {
    if (!inventory.isOpen()) return 0;
    std::vector<JournalRun> runs;
    if (ListRuns(inventory.recordFile(), runs) != status::Success || runs.empty()) return 0;
    return runs.back().id;
}

QString describeRun(VAccess& inventory, std::int64_t run) {
    JournalRun info;
    if (!inventory.isOpen() || ReadRun(inventory.recordFile(), run, info) != status::Success) {
        return QString();
    }
    const auto details = parseDetails(info.details);
    const auto localTime = [](const std::string& utc) {
        const QDateTime at = QDateTime::fromString(QString::fromStdString(utc), Qt::ISODateWithMs);
        return at.isValid() ? at.toLocalTime().toString(QStringLiteral("d MMM yyyy HH:mm:ss"))
                            : QString::fromStdString(utc);
    };
    QString text =
        (info.kind == "undo" ? QStringLiteral("Undo %1 of %2") : QStringLiteral("Update %1 of %2"))
            .arg(info.id)
            .arg(localTime(info.started));
    QStringList parts;
    if (info.kind == "undo") {
        parts << QStringLiteral("undoing run %1").arg(info.undoes);
    } else {
        if (const auto it = details.find("price_list"); it != details.end()) {
            parts << QString::fromStdString(it->second);
        }
        parts << (detailNumber(details, "retail") != 0 ? QStringLiteral("retail prices")
                                                       : QStringLiteral("costs only"));
        if (const auto it = details.find("store_limit");
            it != details.end() && it->second != "-1") {
            parts << QStringLiteral("store ") + QString::fromStdString(it->second);
        }
    }
    text += QStringLiteral(": ") + parts.join(QStringLiteral(", ")) + QStringLiteral("; ");
    switch (info.state) {
        case RunState::Ended:
            text += QString::fromStdString(info.outcome);
            break;
        case RunState::Going:
            text +=
                QStringLiteral("still going (%1)").arg(QString::fromStdString(runProgram(info)));
            break;
        case RunState::Stopped:
            text += QStringLiteral("never ended (the program was stopped)");
            break;
        case RunState::Unknown:
            text += QStringLiteral("not ended");
            break;
    }
    return text + u'.';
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
