#pragma once
// The rows a preview, a run's report or an undo shows: every field of a record that
// changes (or would), and every line of the price list that changed nothing. They can
// number in the millions, so they live in a private temporary SQLite database on disk,
// sorted and filtered there; only a few pages of them are ever held in memory.
// No widgets here: the batch run writes the same rows and the same CSV.

#include <QString>
#include <Qt>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kx {

class ReportFile;

// One row of a preview, a run's report or an undo: a field of a record that changes
// (or would), or a line of the price list that changed nothing.
enum class EntryKind { Change, Unmatched, Unread, LeftAlone };
struct ChangeEntry {
    EntryKind kind = EntryKind::Change;
    std::int64_t line = 0;  // the price list's line number (from 1); 0 when none
    QString item, store, style, field, oldValue, newValue;
    QString note;          // a warning ("the new price is 0", ...) or why the row is there
    QString flag;          // a change's flags (kFlagZeroPrice, ...), a blank between two
    bool warning = false;  // shown marked: the change is flagged
};

// A change row (EntryKind::Change) whose texts, UTF-8, the caller holds: a run's report
// and its lists take millions of these without a QString per column. Empty texts are
// empty, as a ChangeEntry's.
struct ChangeRow {
    std::int64_t line = 0;
    std::string_view item, store, style, field, oldValue, newValue, note;
    bool warning = false;
    std::string_view flag;
};

// The flags of a change worth a look before it is written, as the Flag column writes
// them: a new price of 0, a new price below the record's new cost, and a cost or price
// that moves by more than the set share of its old value (from a value that is not 0).
inline constexpr std::string_view kFlagZeroPrice = "zero-price";
inline constexpr std::string_view kFlagBelowCost = "below-cost";
inline constexpr std::string_view kFlagBigChange = "big-change";

// The records with flagged changes, by flag: a record counts once under each flag one of
// its changes has.
struct FlagCounts {
    std::int64_t records = 0;  // records with a flagged change of any kind
    std::int64_t zeroPrice = 0, belowCost = 0, bigChange = 0;
    double changePercent = 0;  // the share a big change is beyond; 0: not looked for
};

// The counts shown above the table.
struct ChangeCounts {
    std::int64_t recordsToChange = 0, recordsUnchanged = 0, stylesMatched = 0, stylesUnmatched = 0,
                 linesUnread = 0, recordsLeftAlone = 0;
    std::vector<std::int64_t> unreadLines;  // their line numbers, at most the first 1000 kept
    FlagCounts flagged;
};
inline constexpr std::size_t kUnreadLinesKept = 1000;

// The counts in words, one sentence: "2,570 records to change, 21 unchanged; 640 styles
// matched, 12 styles on the list have no inventory record; 2 lines could not be read
// (lines 17, 204); flagged: 64 records with a price of 0, 3 with a price below the new
// cost, 12 with a change of more than 50%." Parts that are 0 are left out, except the
// records to change; at most 20 line numbers are named. A past run's counts are what it
// changed: "2,570 records changed, 21 unchanged; ...".
enum class CountsOf { WhatWouldChange, WhatChanged };
QString countsText(const ChangeCounts& counts, CountsOf of = CountsOf::WhatWouldChange);
// The flagged records by flag in words ("64 records with a price of 0, 3 with a price
// below the new cost"); empty when there are none.
QString flaggedText(const FlagCounts& flagged);

// The columns, in the CSV's order; also the table's and the sort column numbers.
enum ChangeColumn {
    kColumnLine,
    kColumnItem,
    kColumnStore,
    kColumnStyle,
    kColumnField,
    kColumnOld,
    kColumnNew,
    kColumnNote,
    kColumnFlag,
    kColumnCount
};
// The column's name as the CSV header writes it ("Item Number").
QString columnName(int column);
// The text of a row's column as the table shows it and the CSV writes it: Line empty
// when 0; an unmatched style's note "no inventory record has this style" when it has
// none of its own.
QString columnText(const ChangeEntry& e, int column);

// The header line without its line end:
// Line,Item Number,Store Number,Style,Field,Old Value,New Value,Note,Flag
QString csvHeader();
// The header line of the reports of earlier versions, which had no Flag column.
QString earlierCsvHeader();

// Writes rows as CSV, the one format of the run's report and Save as CSV: RFC 4180
// quoting (a field holding a comma, quote, CR or LF goes in quotes, quotes doubled),
// CR LF line ends, UTF-8 without a byte-order mark. A field that a spreadsheet would
// take for a formula (it begins with "=", "+", "-", "@", a tab or a CR, and is not a
// plain number such as "-2.50") or that begins with an apostrophe is written behind an
// apostrophe: a spreadsheet shows it as text, and a reader that takes off one leading
// apostrophe has the text back. The file is a ReportFile: refused
// where it would replace anything but an earlier report, written beside its place and
// put there by close(), so a failed write leaves what was there before. "-" writes to
// standard output.
class CsvWriter {
public:
    CsvWriter();
    ~CsvWriter();  // a file not closed is dropped
    CsvWriter(const CsvWriter&) = delete;
    CsvWriter& operator=(const CsvWriter&) = delete;

    // Starts the file at `path` (created, or an earlier report replaced, at close) and
    // writes the header line. False with `why` (the refusal or the system's reason) when
    // it cannot be started.
    bool open(const QString& path, QString* why);
    // False once writing has failed; close() then tells why. Both write the same bytes
    // for the same row.
    bool write(const ChangeEntry& e);
    bool write(const ChangeRow& row);
    // Writes what is buffered and puts the file in place. False with `why` when any
    // write failed or the file could not be put there; the file is then not written.
    bool close(QString* why);

private:
    bool writeColumns(const std::array<std::string_view, kColumnCount>& columns);
    bool flush();

    std::unique_ptr<ReportFile> file_;
    std::vector<char> buffer_;  // rows not yet written: the first used_ bytes
    std::size_t used_ = 0;
    bool failed_ = false;
};

// Rows in a temporary database, sorted and filtered there. Not copyable; the database
// goes with the object. Used by one thread at a time, which need not be the one that
// opened it.
class ChangeList {
public:
    ChangeList();
    ~ChangeList();
    ChangeList(const ChangeList&) = delete;
    ChangeList& operator=(const ChangeList&) = delete;

    // Makes the temporary database (an empty list; a list opened before starts over).
    // False with `why` when SQLite cannot make it.
    bool open(QString* why);
    // Buffered: rows go in some dozens to a statement, in transactions of some thousands.
    // False when the list is not open or an insert failed (finish() then tells why; the
    // add that tells it may come some rows after the row that failed). Rows added are
    // shown after the next finish() or setView().
    bool add(const ChangeEntry& e);
    bool add(const ChangeRow& row);  // kept as the same row as a ChangeEntry would be
    // Commits what is buffered and shows every row in the current view (at first the
    // order they were added). False with `why` when a write failed, now or before.
    bool finish(QString* why);

    void setCounts(const ChangeCounts& counts) { counts_ = counts; }
    const ChangeCounts& counts() const { return counts_; }
    // How many rows added are marked as warnings (of all rows, whatever is shown).
    std::int64_t warningCount() const { return warnings_; }

    // The shown rows: sorted by `sortColumn` (a ChangeColumn; -1: the order they were
    // added) in `order`, ties in the order added, and with a `filter` that is not empty
    // only the rows holding it in any column, as a substring without regard to letter
    // case. Line and Store Number sort as numbers, the others as text ignoring case.
    // Builds the shown order once (one sort in SQLite); setting the view it already has
    // does nothing. False with `why` when SQLite fails; the view is then as it was.
    bool setView(int sortColumn, Qt::SortOrder order, const QString& filter, QString* why);
    int sortColumn() const { return sortColumn_; }
    Qt::SortOrder sortOrder() const { return order_; }
    const QString& filter() const { return filter_; }

    std::int64_t rowCount() const { return shown_; }
    // The shown row at `index` (from 0), fetched by pages with a few pages kept. False
    // when `index` is out of range or SQLite fails.
    bool row(std::int64_t index, ChangeEntry& out) const;
    // How many rows have been read into pages since open(): what showing the list took.
    std::int64_t rowsRead() const { return rowsRead_; }

    // The shown rows in the shown order as CSV (CsvWriter). False with `why`.
    bool writeCsv(const QString& path, QString* why) const;

private:
    struct Page {
        std::int64_t first = -1;  // index of its first row; -1: empty
        std::vector<ChangeEntry> rows;
        std::uint64_t used = 0;  // for dropping the page used longest ago
    };

    // A row waiting to go in with the next kInsertRows: one statement inserts them all,
    // as a statement's step costs more than a row. Its texts (item, store, style, field,
    // old, new, note and flag, each as {at, size}) are in pendingText_, UTF-8, as a ChangeRow
    // gives them, or in pendingText16_ as a ChangeEntry's QStrings hold them.
    static constexpr int kRowTexts = 8;
    struct PendingRow {
        EntryKind kind = EntryKind::Change;
        std::int64_t line = 0;
        bool warning = false;
        bool utf16 = false;
        std::array<std::pair<std::size_t, std::size_t>, kRowTexts> texts;
    };
    static constexpr int kInsertRows = 64;
    static constexpr int kRowParameters = kRowTexts + 3;  // kind, line, the texts, warning

    void close();
    template <typename Bind>
    bool insert(sqlite3_stmt* s, int rows, Bind&& bind);
    bool bindPending(sqlite3_stmt* s, int first, const PendingRow& row) const;
    bool insertPending();
    bool commitBatch();  // the pending rows and the transaction
    bool commitTransaction();
    bool buildView(int sortColumn, Qt::SortOrder order, const QString& filter, QString* why);
    static bool identityView(int sortColumn, const QString& filter);
    bool prepareFetch();
    bool loadPage(std::int64_t first, Page& page) const;
    void dropPages() const;
    bool fail(QString* why, const QString& what) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;      // a row
    sqlite3_stmt* insertMany_ = nullptr;  // kInsertRows of them
    std::array<PendingRow, kInsertRows> pending_;
    int pendingRows_ = 0;
    std::string pendingText_;
    std::u16string pendingText16_;
    sqlite3_stmt* fetch_ = nullptr;
    int batched_ = 0;
    bool addFailed_ = false;
    QString addError_;

    ChangeCounts counts_;
    std::int64_t warnings_ = 0;
    int sortColumn_ = -1;
    Qt::SortOrder order_ = Qt::AscendingOrder;
    QString filter_;
    bool viewBuilt_ = false;
    std::int64_t shown_ = 0;

    mutable std::array<Page, 4> pages_;
    mutable std::uint64_t pageUses_ = 0;
    mutable std::int64_t rowsRead_ = 0;
};

}  // namespace kx
