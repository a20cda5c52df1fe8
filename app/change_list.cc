/*
 * Keeps the rows of a price run in a temporary SQLite database, shows them by pages in a chosen
 * order and filter, and writes them out as CSV. After open(), rows given to add() gather in
 * pending buffers, go into the table rows inside a batch transaction, and are committed by
 * finish() or setView(), which then build the view. row() and writeCsv() read that view, so they
 * see the order and filter of the last build. The first failure to keep a row is remembered in
 * addFailed_: later add() calls refuse, and finish() gives the reason. CsvWriter collects encoded
 * lines in a buffer and hands them to a ReportFile, whose commit in close() decides whether the
 * file was written.
 */
#include "app/change_list.h"

#include <sqlite3.h>

#include <QStringList>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "app/report_file.h"
#include "app/spreadsheet_cell.h"

namespace kx {
namespace {

// Pages start at multiples of this, so row 450 is the 51st row of the page that starts at 400.
constexpr int kPageRows = 200;
// Rows in one transaction. It is looked at after an insert, so a batch can pass it by up to
// kInsertRows - 1 rows.
constexpr int kBatchRows = 5000;
// The fill at which CsvWriter hands its buffer on; not a limit on a row, as the buffer grows for a
// larger one.
constexpr std::size_t kCsvFlushBytes = 64 * 1024;

// Used by columnText() and bound as ?1 in the view's SQL, so that sorting and filtering work on
// the very text the table shows.
const QString kUnmatchedNote = QStringLiteral("no inventory record has this style");

// Whole numbers with a comma between thousands, whatever the locale: the counts read
// the same on every workstation.
QString grouped(std::int64_t n) {
    QString digits = QString::number(n < 0 ? -n : n);
    // Works from the right so that earlier insertions do not shift later places: 1234567 becomes
    // 1234,567 at 4 and then 1,234,567 at 1. Three digits or fewer give a start of 0 or less and
    // stay as they are.
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3) digits.insert(at, QLatin1Char(','));
    return n < 0 ? QLatin1Char('-') + digits : digits;
}

// Only exactly 1 takes the singular; 0 reads as many, as in "0 records to change".
QString counted(std::int64_t n, const char* one, const char* many) {
    return grouped(n) + QLatin1Char(' ') + QLatin1String(n == 1 ? one : many);
}

// A field as RFC 4180 has it at `out`, which has room for twice its size and three:
// behind its text mark when it needs one (needsTextMark), in quotes, its quotes doubled,
// when it holds a comma, quote, CR or LF; else as it is. Gives the end of what it wrote.
// Copied as it is looked at, as nearly every field needs no quotes; its few bytes by a
// loop, not a call.
char* putCsvField(char* out, std::string_view text) {
    // A table made at compile time, so the copying loop tests a byte with one lookup instead of
    // four comparisons.
    static constexpr auto kSpecial = [] {
        std::array<bool, 256> special{};
        for (const unsigned char c : {',', '"', '\r', '\n'}) special[c] = true;
        return special;
    }();
    const bool mark = needsTextMark(text);
    char* start = out;
    if (mark) *out++ = '\'';
    bool special = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        out[i] = text[i];
        // The cast matters: where char is signed, a UTF-8 byte above 127 would index before the
        // table.
        special |= kSpecial[static_cast<unsigned char>(text[i])];
    }
    if (!special) return out + text.size();
    // A special character was seen, so the plain copy is dropped and written over from the start.
    // The text 5" pipe comes out as "5"" pipe". The worst case, all quotes behind a text mark,
    // takes twice the size and three bytes, which is the room the caller must leave.
    out = start;
    *out++ = '"';
    // Inside the quotes, so that it is the first character of the field once a reader has taken
    // the quotes off.
    if (mark) *out++ = '\'';
    for (const char c : text) {
        if (c == '"') *out++ = '"';
        *out++ = c;
    }
    *out++ = '"';
    return out;
}

// fold(text): the text case-folded, so that a search ignores letter case beyond ASCII
// too (SQLite's own lower() folds ASCII only). Most texts are ASCII: folded in place.
void foldFunction(sqlite3_context* context, int, sqlite3_value** args) {
    // The text is asked for before its size: this call may convert the value to UTF-8, and
    // sqlite3_value_bytes() then gives the size of that form. NULL stays NULL, and instr() on it
    // matches nothing.
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
    if (!text) {
        sqlite3_result_null(context);
        return;
    }
    const int size = sqlite3_value_bytes(args[0]);
    const bool ascii = std::all_of(text, text + size, [](char c) { return (c & 0x80) == 0; });
    if (!ascii) {
        // Folding can change the length in bytes, so the size comes from the result.
        // SQLITE_TRANSIENT makes SQLite take its own copy, as this array goes at the return.
        const QByteArray folded = QString::fromUtf8(text, size).toCaseFolded().toUtf8();
        sqlite3_result_text(context, folded.constData(), static_cast<int>(folded.size()),
                            SQLITE_TRANSIENT);
        return;
    }
    // Nothing to fold, which includes the empty text: the argument itself is the result, with no
    // string made.
    if (std::none_of(text, text + size, [](char c) { return c >= 'A' && c <= 'Z'; })) {
        sqlite3_result_value(context, args[0]);
        return;
    }
    // Folded in a copy, as the argument's bytes belong to SQLite and must not be changed.
    std::string lower(text, static_cast<std::size_t>(size));
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    sqlite3_result_text(context, lower.data(), size, SQLITE_TRANSIENT);
}

// The columns as the table shows them, in ChangeColumn order. ?1 is the unmatched
// style's note (bound where used).
constexpr const char* kShownColumns[kColumnCount] = {
    "CASE WHEN line = 0 THEN '' ELSE CAST(line AS TEXT) END",
    "item",
    "store",
    "style",
    "field",
    "old",
    "new",
    "CASE WHEN kind = 1 AND note = '' THEN ?1 ELSE note END",
    "flag",
};

// The ORDER BY terms for one column, which must be within kShownColumns. Each case ends with seq
// ascending, whatever the direction, so that equal rows keep the order they were added in and the
// same view always comes out the same.
QString orderBy(int column, Qt::SortOrder order) {
    const QString dir =
        order == Qt::DescendingOrder ? QStringLiteral(" DESC") : QStringLiteral(" ASC");
    switch (column) {
        case kColumnLine:
            return QStringLiteral("line") + dir + QStringLiteral(", seq");
        case kColumnStore:
            // Store numbers as numbers ("9" before "10"); a text that is no number
            // after them by its letters.
            return QStringLiteral("CAST(store AS REAL)") + dir +
                   QStringLiteral(", store COLLATE NOCASE") + dir + QStringLiteral(", seq");
        default:
            // Sorts by the shown expression, not the stored column. For the note this brings ?1
            // into the statement, which buildView() has to bind.
            return QLatin1String(kShownColumns[column]) + QStringLiteral(" COLLATE NOCASE") + dir +
                   QStringLiteral(", seq");
    }
}

// readEntry() takes these by position, so a change of order or number here needs the same change
// there. The r prefix is needed because the table view has a seq too and is joined in some
// statements.
constexpr const char* kRowColumns =
    "r.kind, r.line, r.item, r.store, r.style, r.field, r.old, r.new, r.note, r.flag, r.warning";

QString columnString(sqlite3_stmt* s, int column) {
    // Text first, then its size: the size must be that of the UTF-8 form this call produces. NULL
    // gives an empty QString.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    return text ? QString::fromUtf8(text, sqlite3_column_bytes(s, column)) : QString();
}

// A row selected as kRowColumns.
ChangeEntry readEntry(sqlite3_stmt* s) {
    ChangeEntry e;
    const int kind = sqlite3_column_int(s, 0);
    // A number outside the enumeration is never cast; such a row reads as a Change. LeftAlone has
    // to stay the last kind for this test to let every kind through.
    e.kind = kind >= 0 && kind <= static_cast<int>(EntryKind::LeftAlone)
                 ? static_cast<EntryKind>(kind)
                 : EntryKind::Change;
    e.line = sqlite3_column_int64(s, 1);
    e.item = columnString(s, 2);
    e.store = columnString(s, 3);
    e.style = columnString(s, 4);
    e.field = columnString(s, 5);
    e.oldValue = columnString(s, 6);
    e.newValue = columnString(s, 7);
    e.note = columnString(s, 8);
    e.flag = columnString(s, 9);
    e.warning = sqlite3_column_int(s, 10) != 0;
    return e;
}

// Bound as the caller holds it, not copied (see bindText below). Never a null pointer:
// an empty text is kept as '', as an empty QString is.
bool bindUtf8(sqlite3_stmt* s, int at, std::string_view text) {
    return sqlite3_bind_text(s, at, text.empty() ? "" : text.data(), static_cast<int>(text.size()),
                             SQLITE_STATIC) == SQLITE_OK;
}

// Bound as the QString holds it, not copied: the row outlives the statement's step,
// and every parameter is bound again before the next one.
bool bindText(sqlite3_stmt* s, int at, const QString& text) {
    // SQLite wants the size in bytes, and a UTF-16 unit takes two.
    return sqlite3_bind_text16(s, at, text.utf16(), static_cast<int>(text.size() * 2),
                               SQLITE_STATIC) == SQLITE_OK;
}

// A statement finalized when it goes.
struct Statement {
    sqlite3_stmt* s = nullptr;
    // Finalizing a null statement does nothing, so a failed prepare needs no case of its own.
    ~Statement() { sqlite3_finalize(s); }
};

}  // namespace

QString countsText(const ChangeCounts& c, CountsOf of) {
    QStringList records{of == CountsOf::WhatChanged
                            ? counted(c.recordsToChange, "record changed", "records changed")
                            : counted(c.recordsToChange, "record to change", "records to change")};
    if (c.recordsUnchanged) records << grouped(c.recordsUnchanged) + QStringLiteral(" unchanged");
    if (c.recordsLeftAlone) records << grouped(c.recordsLeftAlone) + QStringLiteral(" left alone");
    QStringList parts{records.join(QStringLiteral(", "))};

    QStringList styles;
    if (c.stylesMatched) styles << counted(c.stylesMatched, "style matched", "styles matched");
    if (c.stylesUnmatched) {
        styles << counted(c.stylesUnmatched, "style on the list has no inventory record",
                          "styles on the list have no inventory record");
    }
    if (!styles.isEmpty()) parts << styles.join(QStringLiteral(", "));

    if (c.linesUnread) {
        QString lines = counted(c.linesUnread, "line could not be read", "lines could not be read");
        if (!c.unreadLines.empty()) {
            constexpr std::size_t kNamed = 20;
            const std::size_t named = std::min(c.unreadLines.size(), kNamed);
            QStringList numbers;
            for (std::size_t i = 0; i < named; ++i) numbers << grouped(c.unreadLines[i]);
            lines += QLatin1String(named == 1 ? " (line " : " (lines ") +
                     numbers.join(QStringLiteral(", "));
            // Counted from linesUnread, not from the list of line numbers, which may hold fewer.
            // 25 unread lines, all listed, name 20 "and 5 more"; 50 unread with 10 listed name 10
            // "and 40 more".
            const std::int64_t more = c.linesUnread - static_cast<std::int64_t>(named);
            if (more > 0) lines += QStringLiteral(" and %1 more").arg(grouped(more));
            lines += QLatin1Char(')');
        }
        parts << lines;
    }
    if (const QString flagged = flaggedText(c.flagged); !flagged.isEmpty()) {
        parts << QStringLiteral("flagged: ") + flagged;
    }
    return parts.join(QStringLiteral("; ")) + QLatin1Char('.');
}

// Empty when nothing is flagged, which countsText() takes as the sign to leave the group out.
// Three prices of 0 and one change beyond 50% give "3 records with a price of 0, 1 with a change
// of more than 50%".
QString flaggedText(const FlagCounts& f) {
    QStringList parts;
    const auto add = [&parts](std::int64_t n, const QString& what) {
        if (n == 0) return;
        // The first part names the records; the others follow on from it.
        const QString records =
            parts.isEmpty() ? QLatin1String(n == 1 ? " record" : " records") : QString();
        parts << grouped(n) + records + QStringLiteral(" with ") + what;
    };
    add(f.zeroPrice, QStringLiteral("a price of 0"));
    add(f.belowCost, QStringLiteral("a price below the new cost"));
    add(f.bigChange,
        QStringLiteral("a change of more than %1%").arg(QString::number(f.changePercent, 'g', 6)));
    return parts.join(QStringLiteral(", "));
}

QString columnName(int column) {
    switch (column) {
        case kColumnLine:
            return QStringLiteral("Line");
        case kColumnItem:
            return QStringLiteral("Item Number");
        case kColumnStore:
            return QStringLiteral("Store Number");
        case kColumnStyle:
            return QStringLiteral("Style");
        case kColumnField:
            return QStringLiteral("Field");
        case kColumnOld:
            return QStringLiteral("Old Value");
        case kColumnNew:
            return QStringLiteral("New Value");
        case kColumnNote:
            return QStringLiteral("Note");
        case kColumnFlag:
            return QStringLiteral("Flag");
        default:
            return QString();
    }
}

QString columnText(const ChangeEntry& e, int column) {
    switch (column) {
        case kColumnLine:
            return e.line == 0 ? QString() : QString::number(e.line);
        case kColumnItem:
            return e.item;
        case kColumnStore:
            return e.store;
        case kColumnStyle:
            return e.style;
        case kColumnField:
            return e.field;
        case kColumnOld:
            return e.oldValue;
        case kColumnNew:
            return e.newValue;
        case kColumnNote:
            return e.kind == EntryKind::Unmatched && e.note.isEmpty() ? kUnmatchedNote : e.note;
        case kColumnFlag:
            return e.flag;
        default:
            return QString();
    }
}

// Joined without quoting, which holds as long as no name from columnName() has a comma, a quote or
// a line break in it.
QString csvHeader() {
    QStringList names;
    for (int c = 0; c < kColumnCount; ++c) names << columnName(c);
    return names.join(QLatin1Char(','));
}

// The header without the Flag column. It relies on kColumnFlag being the last column, as the loop
// stops just before it.
QString earlierCsvHeader() {
    QStringList names;
    for (int c = 0; c < kColumnFlag; ++c) names << columnName(c);
    return names.join(QLatin1Char(','));
}

// --- CsvWriter

CsvWriter::CsvWriter() = default;
CsvWriter::~CsvWriter() = default;  // the ReportFile drops a file never committed

// Puts the header into the buffer; it reaches the file with the first flush. On failure file_ is
// left null, which makes write() refuse and close() say that the file was not opened.
bool CsvWriter::open(const QString& path, QString* why) {
    file_ = std::make_unique<ReportFile>();
    failed_ = false;
    used_ = 0;
    if (!file_->open(path, why)) {
        file_.reset();
        return false;
    }
    const QByteArray header = csvHeader().toUtf8() + "\r\n";
    // A flush comes as soon as the buffer holds kCsvFlushBytes, so between rows there are at least
    // 4096 bytes free and a usual row needs no resize.
    buffer_.resize(kCsvFlushBytes + 4096);
    std::memcpy(buffer_.data(), header.constData(), static_cast<std::size_t>(header.size()));
    used_ = static_cast<std::size_t>(header.size());
    return true;
}

bool CsvWriter::write(const ChangeEntry& e) {
    // Owns the bytes that the views in columns point to, so it has to outlive the call to
    // writeColumns().
    std::array<QByteArray, kColumnCount> texts;
    std::array<std::string_view, kColumnCount> columns;
    for (int c = 0; c < kColumnCount; ++c) {
        texts[c] = columnText(e, c).toUtf8();
        columns[c] =
            std::string_view(texts[c].constData(), static_cast<std::size_t>(texts[c].size()));
    }
    return writeColumns(columns);
}

bool CsvWriter::write(const ChangeRow& row) {
    char line[24];
    const std::size_t lineSize =
        row.line == 0 ? 0
                      : static_cast<std::size_t>(
                            std::to_chars(line, line + sizeof line, row.line).ptr - line);
    return writeColumns({std::string_view(line, lineSize), row.item, row.store, row.style,
                         row.field, row.oldValue, row.newValue, row.note, row.flag});
}

bool CsvWriter::writeColumns(const std::array<std::string_view, kColumnCount>& columns) {
    if (!file_ || failed_) return false;
    // The most the row can take, so that putCsvField() can write without checking: twice the text
    // and three bytes for a field, one more for its comma, two for the line end. Nine empty fields
    // reserve 38 bytes and use 10.
    std::size_t most = 2;  // the line end
    for (const std::string_view text : columns) most += 2 * text.size() + 4;
    if (used_ + most > buffer_.size()) buffer_.resize(used_ + most);  // a row of some size
    // Taken only after the resize, which may move the buffer.
    char* out = buffer_.data() + used_;
    for (int c = 0; c < kColumnCount; ++c) {
        if (c) *out++ = ',';
        out = putCsvField(out, columns[c]);
    }
    *out++ = '\r';
    *out++ = '\n';
    used_ = static_cast<std::size_t>(out - buffer_.data());
    // A false here can concern earlier rows as well, since the rows still in the buffer go out
    // together.
    return used_ < kCsvFlushBytes || flush();
}

bool CsvWriter::flush() {
    if (failed_) return false;
    // Once a write has failed nothing more is handed to the file, so no later rows can follow a
    // gap. The buffer is emptied either way.
    if (used_ > 0 && !file_->write(buffer_.data(), used_)) failed_ = true;
    used_ = 0;
    return !failed_;
}

bool CsvWriter::close(QString* why) {
    if (!file_) {
        if (why) *why = QStringLiteral("the file was not opened");
        return false;
    }
    flush();  // a failed write is the commit's to tell
    // Commit has the last word on whether the file is kept, and fills in the reason. The file is
    // let go in both cases, so a second close() reports a file that was not opened.
    const bool written = file_->commit(why);
    file_.reset();
    return written;
}

// --- ChangeList

ChangeList::ChangeList() = default;
ChangeList::~ChangeList() { close(); }

// Drops rows still pending and any open batch. The statements are finalized before the connection
// they belong to, and the pointers cleared, so it can be called twice or on a list never opened;
// open() starts with it.
void ChangeList::close() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(insertMany_);
    sqlite3_finalize(fetch_);
    insert_ = insertMany_ = fetch_ = nullptr;
    pendingRows_ = 0;
    pendingText_.clear();
    pendingText16_.clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

// Returns false in every case, so that a caller can write "return fail(...)". SQLite's message is
// that of the latest call on the connection, so this must come before a ROLLBACK or any other
// call.
bool ChangeList::fail(QString* why, const QString& what) const {
    if (why) {
        *why = db_ ? QStringLiteral("%1: %2").arg(what, QString::fromUtf8(sqlite3_errmsg(db_)))
                   : QStringLiteral("%1: the list is not open").arg(what);
    }
    return false;
}

bool ChangeList::open(QString* why) {
    // Opening again starts an empty list: the old database goes, and counts, view, filter and
    // cached pages return to their first state.
    close();
    batched_ = 0;
    addFailed_ = false;
    addError_.clear();
    counts_ = {};
    warnings_ = 0;
    sortColumn_ = -1;
    order_ = Qt::AscendingOrder;
    filter_.clear();
    viewBuilt_ = false;
    shown_ = 0;
    dropPages();
    rowsRead_ = 0;

    // An empty name: a private database on disk that goes when closed. Its cache is kept
    // small and its sorts spill to files, so a million rows take little memory. Nothing
    // else opens it and nothing of it outlives a crash: no locks to take, its journal in
    // memory. One thread at a time uses a list, so no mutex is taken at every call.
    if (sqlite3_open_v2("", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite usually gives a connection even when opening fails. It holds the message that
        // fail() reads, and it still has to be closed.
        fail(why, QStringLiteral("the list's database cannot be made"));
        close();
        return false;
    }
    // seq and pos are filled by SQLite as one more than the highest in the table, from 1 when it
    // is empty. The paging depends on this: rows are numbered without gaps in the order added, and
    // view in the order it was filled.
    const char* setup =
        "PRAGMA cache_size = -2000;"
        "PRAGMA temp_store = FILE;"
        "PRAGMA synchronous = OFF;"
        "PRAGMA journal_mode = MEMORY;"
        "PRAGMA locking_mode = EXCLUSIVE;"
        "CREATE TABLE rows(seq INTEGER PRIMARY KEY, kind INTEGER, line INTEGER, item TEXT,"
        " store TEXT, style TEXT, field TEXT, old TEXT, new TEXT, note TEXT, flag TEXT,"
        " warning INTEGER);"
        "CREATE TABLE view(pos INTEGER PRIMARY KEY, seq INTEGER);";
    // One row, and kInsertRows rows in one statement: kRowParameters each.
    const std::string insert =
        "INSERT INTO rows(kind, line, item, store, style, field, old, new, note, flag, warning)"
        " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    // The placeholders number on through the rows, so row r, from 0, starts at parameter 1 + r *
    // kRowParameters, as insertPending() binds them.
    std::string insertMany = insert;
    for (int r = 1; r < kInsertRows; ++r) insertMany += ", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    // The order counts: a statement can be prepared only once the tables it names exist, so the
    // setup runs before the prepares.
    if (sqlite3_create_function(db_, "fold", 1,
                                SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                foldFunction, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, setup, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, insert.c_str(), -1, &insert_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, insertMany.c_str(), -1, &insertMany_, nullptr) != SQLITE_OK ||
        !prepareFetch()) {
        fail(why, QStringLiteral("the list's database cannot be made"));
        close();
        return false;
    }
    // The empty list already is the view in the order added, so a setView() that asks for just
    // that returns at once.
    viewBuilt_ = true;
    return true;
}

// `rows` rows into the batch by `s`, their columns bound by `bind`.
template <typename Bind>
bool ChangeList::insert(sqlite3_stmt* s, int rows, Bind&& bind) {
    if (!db_ || addFailed_) return false;
    // The transaction opens with the first row of a batch; batched_ above 0 means that one is
    // open.
    if (batched_ == 0 && sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        addFailed_ = true;
        fail(&addError_, QStringLiteral("a row cannot be kept"));
        return false;
    }
    const bool inserted = bind(s) && sqlite3_step(s) == SQLITE_DONE;
    // Reset after a failed step too; a statement that has been stepped cannot be bound again
    // before it.
    sqlite3_reset(s);
    // Counted even when the insert failed, so that commitTransaction() sees the open transaction
    // and rolls it back.
    batched_ += rows;
    if (!inserted) {
        addFailed_ = true;
        fail(&addError_, QStringLiteral("a row cannot be kept"));
        return false;
    }
    return batched_ < kBatchRows || commitTransaction();
}

bool ChangeList::add(const ChangeEntry& e) {
    if (!db_ || addFailed_) return false;
    // True means the row was taken, not that it is in the database: it is stored when kInsertRows
    // rows are pending or at commitBatch(). A failure can thus show at a later add() or in
    // finish().
    PendingRow& to = pending_[pendingRows_++];
    to.kind = e.kind;
    to.line = e.line;
    to.warning = e.warning;
    to.utf16 = true;
    std::size_t at = 0;
    for (const QString* text :
         {&e.item, &e.store, &e.style, &e.field, &e.oldValue, &e.newValue, &e.note, &e.flag}) {
        // A place and a size rather than a pointer, as a later append may move the buffer.
        to.texts[at++] = {pendingText16_.size(), static_cast<std::size_t>(text->size())};
        pendingText16_.append(reinterpret_cast<const char16_t*>(text->utf16()),
                              static_cast<std::size_t>(text->size()));
    }
    if (e.warning) ++warnings_;
    return pendingRows_ < kInsertRows || insertPending();
}

bool ChangeList::add(const ChangeRow& row) {
    if (!db_ || addFailed_) return false;
    PendingRow& to = pending_[pendingRows_++];
    to.kind = EntryKind::Change;
    to.line = row.line;
    to.warning = row.warning;
    // Tells bindPending() which buffer the places refer to. UTF-8 rows and UTF-16 rows can be
    // mixed in one statement, each bound in the form it came in.
    to.utf16 = false;
    std::size_t at = 0;
    for (const std::string_view text : {row.item, row.store, row.style, row.field, row.oldValue,
                                        row.newValue, row.note, row.flag}) {
        to.texts[at++] = {pendingText_.size(), text.size()};
        pendingText_.append(text);
    }
    if (row.warning) ++warnings_;
    return pendingRows_ < kInsertRows || insertPending();
}

// Bound where the pending texts are, not copied: they stay until the step is done.
bool ChangeList::bindPending(sqlite3_stmt* s, int first, const PendingRow& row) const {
    if (sqlite3_bind_int(s, first, static_cast<int>(row.kind)) != SQLITE_OK ||
        sqlite3_bind_int64(s, first + 1, row.line) != SQLITE_OK ||
        sqlite3_bind_int(s, first + 2 + kRowTexts, row.warning ? 1 : 0) != SQLITE_OK) {
        return false;
    }
    for (int t = 0; t < kRowTexts; ++t) {
        const auto [at, size] = row.texts[static_cast<std::size_t>(t)];
        const int column = first + 2 + t;
        const bool bound =
            row.utf16 ? sqlite3_bind_text16(s, column, pendingText16_.data() + at,
                                            static_cast<int>(size * 2), SQLITE_STATIC) == SQLITE_OK
                      : bindUtf8(s, column, std::string_view(pendingText_).substr(at, size));
        if (!bound) return false;
    }
    return true;
}

// A full set goes in by one statement, a smaller rest row by row. The buffers are cleared only
// after the steps, as the statements point into them.
bool ChangeList::insertPending() {
    bool inserted = true;
    if (pendingRows_ == kInsertRows) {
        inserted = insert(insertMany_, kInsertRows, [&](sqlite3_stmt* s) {
            for (int r = 0; r < kInsertRows; ++r) {
                if (!bindPending(s, 1 + r * kRowParameters, pending_[r])) return false;
            }
            return true;
        });
    } else {
        for (int r = 0; r < pendingRows_ && inserted; ++r) {
            inserted =
                insert(insert_, 1, [&](sqlite3_stmt* s) { return bindPending(s, 1, pending_[r]); });
        }
    }
    pendingRows_ = 0;
    pendingText_.clear();
    pendingText16_.clear();
    return inserted && !addFailed_;
}

bool ChangeList::commitBatch() {
    // Its result can be passed over: a failure stays in addFailed_, which makes the next call roll
    // back instead of commit.
    insertPending();
    return commitTransaction();
}

bool ChangeList::commitTransaction() {
    // Says only that no transaction is open, not that earlier rows were kept; for that finish()
    // looks at addFailed_.
    if (batched_ == 0) return true;
    batched_ = 0;
    // One failed insert gives up the whole open batch; batches committed before it stay in the
    // table.
    const char* end = addFailed_ ? "ROLLBACK" : "COMMIT";
    if (sqlite3_exec(db_, end, nullptr, nullptr, nullptr) != SQLITE_OK && !addFailed_) {
        addFailed_ = true;
        fail(&addError_, QStringLiteral("the rows cannot be kept"));
        // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail. It
        // comes after fail(), so that the message is still that of the COMMIT.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return !addFailed_;
}

bool ChangeList::finish(QString* why) {
    if (!db_) return fail(why, QStringLiteral("the rows cannot be shown"));
    commitBatch();
    if (addFailed_) {
        if (why) *why = addError_;
        return false;
    }
    // The order and filter may be the same but the rows are not. Should the build fail, this also
    // keeps setView() from taking the old view as up to date.
    viewBuilt_ = false;
    return buildView(sortColumn_, order_, filter_, why);
}

bool ChangeList::setView(int sortColumn, Qt::SortOrder order, const QString& filter, QString* why) {
    if (!db_) return fail(why, QStringLiteral("the rows cannot be sorted"));
    if (sortColumn < -1 || sortColumn >= kColumnCount) {
        if (why) *why = QStringLiteral("there is no column %1").arg(sortColumn);
        return false;
    }
    // The order added has no direction, so a descending -1 counts as the same view and causes no
    // rebuild.
    if (sortColumn == -1) order = Qt::AscendingOrder;
    if (viewBuilt_ && sortColumn == sortColumn_ && order == order_ && filter == filter_) {
        return true;
    }
    // buildView() starts a transaction of its own, and SQLite does not nest them, so the batch has
    // to be ended first.
    commitBatch();
    return buildView(sortColumn, order, filter, why);
}

// The view whose places are the seq numbers themselves; view stays empty for it. prepareFetch(),
// buildView() and writeCsv() must all ask this, or one would read a table another did not fill.
bool ChangeList::identityView(int sortColumn, const QString& filter) {
    return sortColumn == -1 && filter.isEmpty();
}

bool ChangeList::prepareFetch() {
    // In the order added and unfiltered, a row's place is its seq (from 1, never
    // deleted): no view table to build for the list as it comes.
    const QString sql = identityView(sortColumn_, filter_)
                            ? QStringLiteral(
                                  "SELECT %1 FROM rows r WHERE r.seq > ?1 AND r.seq <= ?2 ORDER BY "
                                  "r.seq")
                                  .arg(QLatin1String(kRowColumns))
                            : QStringLiteral(
                                  "SELECT %1 FROM view v JOIN rows r ON r.seq = v.seq"
                                  " WHERE v.pos > ?1 AND v.pos <= ?2 ORDER BY v.pos")
                                  .arg(QLatin1String(kRowColumns));
    sqlite3_finalize(fetch_);
    fetch_ = nullptr;
    return sqlite3_prepare_v2(db_, sql.toUtf8().constData(), -1, &fetch_, nullptr) == SQLITE_OK;
}

// Fills view for the new order and filter in one transaction, so a failure there leaves the old
// table and the old settings as they were. The members change only after the COMMIT.
bool ChangeList::buildView(int sortColumn, Qt::SortOrder order, const QString& filter,
                           QString* why) {
    const QString what = QStringLiteral("the rows cannot be sorted");
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(why, what);
    // Needed for the numbering too: with the table empty, pos starts at 1 again.
    bool built = sqlite3_exec(db_, "DELETE FROM view", nullptr, nullptr, nullptr) == SQLITE_OK;
    std::int64_t shown = 0;
    if (built && identityView(sortColumn, filter)) {
        Statement count;
        built = sqlite3_prepare_v2(db_, "SELECT count(*) FROM rows", -1, &count.s, nullptr) ==
                    SQLITE_OK &&
                sqlite3_step(count.s) == SQLITE_ROW;
        if (built) shown = sqlite3_column_int64(count.s, 0);
    } else if (built) {
        QString where;
        if (!filter.isEmpty()) {
            QStringList holds;
            for (const char* column : kShownColumns) {
                // A row is shown when at least one column holds the filter. With instr() rather
                // than LIKE, % and _ in a filter are plain characters.
                holds << QStringLiteral("instr(fold(%1), ?2) > 0").arg(QLatin1String(column));
            }
            where = QStringLiteral(" WHERE ") + holds.join(QStringLiteral(" OR "));
        }
        // The rows are inserted in this order, and that alone gives them their pos.
        const QString order_by =
            sortColumn == -1 ? QStringLiteral("seq") : orderBy(sortColumn, order);
        const QString sql =
            QStringLiteral("INSERT INTO view(seq) SELECT seq FROM rows%1 ORDER BY %2")
                .arg(where, order_by);
        Statement insert;
        const QString folded = filter.toCaseFolded();  // bound, not copied: kept to the step
        // ?1 occurs only through the note's expression and ?2 only with a filter. Sorted by item
        // without a filter the statement has no parameters, and binding one would fail; with a
        // filter the note is among the searched columns, so both are there.
        built =
            sqlite3_prepare_v2(db_, sql.toUtf8().constData(), -1, &insert.s, nullptr) ==
                SQLITE_OK &&
            (sqlite3_bind_parameter_count(insert.s) < 1 || bindText(insert.s, 1, kUnmatchedNote)) &&
            (filter.isEmpty() || bindText(insert.s, 2, folded)) &&
            sqlite3_step(insert.s) == SQLITE_DONE;
        if (built) shown = sqlite3_changes64(db_);
    }
    if (!built || sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail(why, what);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    // prepareFetch() chooses its SQL by the members, so they have to be set before it runs; these
    // copies put them back if it fails.
    const int wasColumn = sortColumn_;
    const Qt::SortOrder wasOrder = order_;
    const QString wasFilter = filter_;
    sortColumn_ = sortColumn;
    order_ = order;
    filter_ = filter;
    if (!prepareFetch()) {
        fail(why, what);
        sortColumn_ = wasColumn;
        order_ = wasOrder;
        filter_ = wasFilter;
        viewBuilt_ = false;  // the table no longer holds the old view: the next call builds
        prepareFetch();
        return false;
    }
    shown_ = shown;
    viewBuilt_ = true;
    // Cached pages are known by their place in the view, and the same place now holds other rows.
    dropPages();
    return true;
}

void ChangeList::dropPages() const {
    for (Page& page : pages_) {
        // No page starts at -1, so row() cannot find this one; used at 0 makes it among the first
        // to be filled again.
        page.first = -1;
        page.rows.clear();
        page.used = 0;
    }
}

bool ChangeList::loadPage(std::int64_t first, Page& page) const {
    // Cleared before the read, so that a failed load leaves an empty page and not old rows under
    // their old place.
    page.first = -1;
    page.rows.clear();
    if (!fetch_) return false;
    // Indexes start at 0, seq and pos at 1, hence the range open below and closed above: first 200
    // reads 201 to 400, the rows with index 200 to 399.
    sqlite3_bind_int64(fetch_, 1, first);
    sqlite3_bind_int64(fetch_, 2, first + kPageRows);
    int step;
    while ((step = sqlite3_step(fetch_)) == SQLITE_ROW) page.rows.push_back(readEntry(fetch_));
    sqlite3_reset(fetch_);
    rowsRead_ += static_cast<std::int64_t>(page.rows.size());
    if (step != SQLITE_DONE) {
        page.rows.clear();
        return false;
    }
    page.first = first;
    return true;
}

// False for an index outside the view and for a page that cannot be read; out is then left as it
// was. Index 450 looks for the page from 400 and takes its row 50.
bool ChangeList::row(std::int64_t index, ChangeEntry& out) const {
    if (index < 0 || index >= shown_) return false;
    const std::int64_t first = index / kPageRows * kPageRows;
    Page* page = nullptr;
    for (Page& p : pages_) {
        if (p.first == first) page = &p;
    }
    if (!page) {
        // Not in the cache: the page used longest ago gives way. used comes from a running count
        // of calls, not from a clock.
        page = &*std::min_element(pages_.begin(), pages_.end(),
                                  [](const Page& a, const Page& b) { return a.used < b.used; });
        if (!loadPage(first, *page)) return false;
    }
    page->used = ++pageUses_;
    const auto at = static_cast<std::size_t>(index - first);
    if (at >= page->rows.size()) return false;
    out = page->rows[at];
    return true;
}

// Writes the rows as shown, in the view's order and with its filter, straight from the database
// and past the page cache.
bool ChangeList::writeCsv(const QString& path, QString* why) const {
    if (!db_) return fail(why, QStringLiteral("the rows cannot be written"));
    CsvWriter csv;
    if (!csv.open(path, why)) return false;
    const QString sql =
        identityView(sortColumn_, filter_)
            ? QStringLiteral("SELECT %1 FROM rows r WHERE r.seq <= ?1 ORDER BY r.seq")
                  .arg(QLatin1String(kRowColumns))
            : QStringLiteral("SELECT %1 FROM view v JOIN rows r ON r.seq = v.seq ORDER BY v.pos")
                  .arg(QLatin1String(kRowColumns));
    Statement rows;
    if (sqlite3_prepare_v2(db_, sql.toUtf8().constData(), -1, &rows.s, nullptr) != SQLITE_OK) {
        return fail(why, QStringLiteral("the rows cannot be written"));
    }
    // Rows added since the last finish() are not shown, and not written.
    sqlite3_bind_int64(rows.s, 1, shown_);
    int step;
    while ((step = sqlite3_step(rows.s)) == SQLITE_ROW) {
        // Leaving here keeps step at SQLITE_ROW, so the test below does not take a failed file for
        // a database error, and close() gives the file's own reason.
        if (!csv.write(readEntry(rows.s))) break;
    }
    if (step != SQLITE_ROW && step != SQLITE_DONE) {
        return fail(why, QStringLiteral("the rows cannot be written"));  // csv drops the file
    }
    return csv.close(why);
}

}  // namespace kx
