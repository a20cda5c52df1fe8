/*
 * Times plain SQLite applying a price list to the inventory table, as a yardstick for the engine's
 * own run. The dictionary supplies the field offsets and key 7, then one of three strategies
 * matches list lines to records by exact style bytes and rewrites the costs and retail prices
 * inside a single transaction. Two of the strategies patch record bytes encoded beforehand. The
 * third hands the work to one SQL statement that calls back into C++. A strategy's statements must
 * be gone before the connection closes, because the timing includes that close and its checkpoint.
 */
#include "bench/sqlite_reference.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/price_list.h"
#include "engine/dictionary.h"
#include "engine/field.h"
#include "engine/key_codec.h"
#include "engine/packed.h"
#include "platform/codepage.h"
#include "platform/numtext.h"

namespace kx::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The inventory's fields the references read and write.
struct Fields {
    // The pointers below are looked up in this dictionary, so it has to stay alive and in place
    // for as long as they are used.
    Dictionary dictionary;
    int recordLength = 0;
    const FieldDef* style = nullptr;
    const KeyDef* styleKey = nullptr;  // key 7, the run's
    const FieldDef* replacement = nullptr;
    const FieldDef* current = nullptr;
    const FieldDef* resale = nullptr;
    const FieldDef* msrp = nullptr;
};

bool loadFields(const std::string& path, Fields& f) {
    if (auto fault = loadDictionary(path, f.dictionary)) {
        std::fprintf(stderr, "reference: %s\n", fault->message().c_str());
        return false;
    }
    const TableDef* table = f.dictionary.findTable("Inventory");
    if (!table) {
        std::fprintf(stderr, "reference: %s has no Inventory table\n", path.c_str());
        return false;
    }
    f.recordLength = table->spec.recordLength;
    f.style = table->findField("Style");
    f.replacement = table->findField("Replacement Cost");
    f.current = table->findField("Current Cost");
    f.resale = table->findField("Resale Price");
    f.msrp = table->findField("MSRP");
    for (const KeyDef& k : table->spec.keys) {
        if (k.number == 7) f.styleKey = &k;
    }
    // Every pointer is checked here once, so the code that follows dereferences them without
    // testing again.
    if (f.style && f.styleKey && f.replacement && f.current && f.resale && f.msrp) return true;
    std::fprintf(stderr, "reference: not the inventory this benchmark knows\n");
    return false;
}

// A price line's bytes, made once: the style as stored, and each written field's bytes
// after its text is written (empty where the field refuses the text: setField leaves it
// as it was then).
struct LineBytes {
    std::string style;
    bool cost = false;  // a cost of 0 leaves both costs alone
    std::string replacement, current, resale, msrp;
};

class LineEncoder {
public:
    // The scratch buffer is a full record long because writeField places a field at its own offset
    // in the record. It is reused from field to field, which does no harm since just the written
    // field's bytes are copied out.
    explicit LineEncoder(const Fields& f) : f_(f), scratch_(std::size_t(f.recordLength), 0) {}

    // False when the style is longer than the field: it never equals a stored one.
    bool make(const PriceRecord& price, LineBytes& out) {
        // The length is tested after encoding, as the field's size counts stored bytes and not
        // characters. Padding then makes the style exactly as wide as the field: in a field of 8
        // bytes, AB12 becomes AB12 and four spaces.
        out.style = cp_.encode(price.Style);
        if (out.style.size() > std::size_t(f_.style->size)) return false;
        out.style.resize(std::size_t(f_.style->size), ' ');
        // With a cost of 0 the two cost strings keep whatever an earlier line left in a reused
        // LineBytes, so they may be read only when this flag is set.
        out.cost = price.Cost != 0;
        if (out.cost) {
            const std::string cost = singleText(price.Cost).toStdString();
            encode(*f_.replacement, cost, out.replacement);
            encode(*f_.current, cost, out.current);
        }
        const std::string retail = singleText(price.Retail).toStdString();
        encode(*f_.resale, retail, out.resale);
        encode(*f_.msrp, retail, out.msrp);
        return true;
    }

private:
    void encode(const FieldDef& field, const std::string& text, std::string& bytes) {
        // Clearing first means a refused text leaves the string empty, which put takes as nothing
        // to write.
        bytes.clear();
        if (!writeField(field, text, scratch_, cp_)) return;
        bytes.assign(reinterpret_cast<const char*>(scratch_.data()) + field.offset,
                     std::size_t(field.size));
    }

    const Fields& f_;
    const CodePage& cp_ = CodePage::system();
    std::vector<std::uint8_t> scratch_;
};

// Whether the current cost reads as zero, as the table control tells it (packed decimal
// zero, or bytes that are all zero); an unreadable one is kept.
bool currentIsZero(const Fields& f, const std::uint8_t* record) {
    const std::span<const std::uint8_t> bytes(record + f.current->offset,
                                              std::size_t(f.current->size));
    if (f.current->type == FieldType::Money || f.current->type == FieldType::Decimal) {
        std::int64_t scaled = 0;
        // A value that decodes settles the question. The byte test below is reached only when the
        // bytes are not valid packed decimal, and there a single non-zero byte is enough to keep
        // the cost.
        if (decodePacked(bytes, scaled)) return scaled == 0;
        for (const std::uint8_t b : bytes) {
            if (b != 0) return false;
        }
        return true;
    }
    // Other field types go through their text. Text that does not parse gives false, so such a
    // cost is kept as well.
    std::int64_t value = 1;
    return parseScaled(readField(*f.current, ByteView(record, std::size_t(f.recordLength)),
                                 CodePage::system()),
                       2, value) &&
           value == 0;
}

void put(const FieldDef& field, const std::string& bytes, std::uint8_t* record) {
    if (!bytes.empty()) std::memcpy(record + field.offset, bytes.data(), bytes.size());
}

// The run's rules on one record, in place: the cost rule, then the retail rule.
void patch(const Fields& f, const LineBytes& line, std::uint8_t* record) {
    // The current cost is tested on the record's own bytes before it is overwritten. For a list
    // cost of 12.50, a record whose current cost is 0 gets 12.50 in both cost fields, while one at
    // 9.00 keeps 9.00 and changes only its replacement cost. The retail fields are written either
    // way, even for a retail of 0.
    if (line.cost) {
        put(*f.replacement, line.replacement, record);
        if (currentIsZero(f, record)) put(*f.current, line.current, record);
    }
    put(*f.resale, line.resale, record);
    put(*f.msrp, line.msrp, record);
}

// The style must already be padded to the field's width: the comparison runs over its length, so a
// shorter one would match any record that merely begins with it.
bool styleIs(const Fields& f, const std::uint8_t* record, std::string_view style) {
    return std::memcmp(record + f.style->offset, style.data(), style.size()) == 0;
}

// sqlite3_close refuses with SQLITE_BUSY while a statement is still open, so statements are held
// by an owner that finalizes them when their scope ends.
struct StatementFinalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

// The file opened as the engine opens its files; closed (and checked) by close().
class Connection {
public:
    // Reached with an open handle when a run stops early. Closing then rolls back a transaction
    // still in progress, so a failed run leaves the records as they were.
    ~Connection() {
        if (db_) sqlite3_close(db_);
    }

    bool open(const std::string& path) {
        path_ = path;
        // Without the create flag a missing file is an error instead of a new empty database.
        // SQLite usually hands back a handle even on failure, which is what the message is read
        // from and what the destructor closes.
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "reference: %s: %s\n", path.c_str(), sqlite3_errmsg(db_));
            return false;
        }
        if (!exec("PRAGMA synchronous = NORMAL")) return false;
        // The mode is queried and not set: a file in another journal mode is refused, since its
        // commits would cost something different and the times could not be compared.
        Statement mode = prepare("PRAGMA journal_mode");
        const bool wal =
            mode && sqlite3_step(mode.get()) == SQLITE_ROW &&
            std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(mode.get(), 0)), "wal") ==
                0;
        if (!wal) {
            std::fprintf(stderr, "reference: %s is not in WAL mode, as the run's files are\n",
                         path.c_str());
        }
        return wal;
    }

    bool exec(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
        std::fprintf(stderr, "reference: %s: %s\n", sql, sqlite3_errmsg(db_));
        return false;
    }

    Statement prepare(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "reference: %s: %s\n", sql.c_str(), sqlite3_errmsg(db_));
        }
        return Statement(s);
    }

    // Returns false in every case, so a caller can report and give up in one expression.
    bool failed(const char* what) {
        std::fprintf(stderr, "reference: %s: %s\n", what, sqlite3_errmsg(db_));
        return false;
    }

    // Its close runs the last checkpoint and removes the WAL, as the run's own close does.
    bool close() {
        const int closed = sqlite3_close(db_);
        // The handle is dropped whatever the outcome, so the destructor does not close it a second
        // time.
        db_ = nullptr;
        // SQLite deletes the WAL when the last connection closes cleanly. A WAL still present
        // means its content was not fully folded back, and the time measured would leave that work
        // out.
        if (closed == SQLITE_OK && !fs::exists(path_ + "-wal")) return true;
        std::fprintf(stderr, "reference: its close left the WAL behind\n");
        return false;
    }

    sqlite3* get() const { return db_; }

private:
    sqlite3* db_ = nullptr;
    std::string path_;
};

// The price list, opened for reading on the side's clock.
struct List {
    // Declared before the reader, which is built on it, so that the reader is destroyed first.
    std::unique_ptr<FileSource> file;
    std::unique_ptr<PriceListReader> reader;

    bool open(const std::string& path) {
        std::string why;
        file = FileSource::open(path, why);
        if (!file) {
            std::fprintf(stderr, "reference: %s: %s\n", path.c_str(), why.c_str());
            return false;
        }
        reader = std::make_unique<PriceListReader>(*file);
        return true;
    }
    // False at the end; `failed` set when the list could not be read.
    bool next(PriceRecord& price, bool& failed) {
        // The end of the list and a read error both return false, and `failed` is never cleared
        // here. Callers start it at false and must test it after their loop, or a list cut short
        // would be committed as a whole one.
        const auto result = reader->next(price);
        if (result == PriceListReader::Result::Failed) {
            std::fprintf(stderr, "reference: the price list: %s\n", reader->error().c_str());
            failed = true;
        }
        return result == PriceListReader::Result::Record;
    }
};

// Writes `record` back at `pos`.
bool writeBack(Connection& db, sqlite3_stmt* write, std::int64_t pos, const std::uint8_t* record,
               int length) {
    // The record is bound without a copy, so its bytes must stay unchanged until the step is done.
    // The reset readies the statement for the next record and keeps the step's error for the
    // message.
    sqlite3_bind_int64(write, 1, pos);
    sqlite3_bind_blob(write, 2, record, length, SQLITE_STATIC);
    const int stepped = sqlite3_step(write);
    sqlite3_reset(write);
    return stepped == SQLITE_DONE || db.failed("write");
}

constexpr const char* kWriteSql = "UPDATE kx_records SET ver = ver + 1, data = ?2 WHERE pos = ?1";

// --- one UPDATE ... FROM ---------------------------------------------------------------

// kx_apply_price(data, cost text or NULL, retail text): the record with the cost rule
// and the retail rule applied, as the run applies them.
void applyPrice(sqlite3_context* ctx, int, sqlite3_value** args) {
    const auto* f = static_cast<const Fields*>(sqlite3_user_data(ctx));
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_value_blob(args[0]));
    // The blob belongs to SQLite and must not be modified, so the rules work on a copy.
    std::vector<std::uint8_t> record(data, data + sqlite3_value_bytes(args[0]));
    const CodePage& cp = CodePage::system();
    // NULL is how updateFrom passes a cost of 0, which leaves both cost fields alone.
    if (sqlite3_value_type(args[1]) != SQLITE_NULL) {
        const std::string cost = reinterpret_cast<const char*>(sqlite3_value_text(args[1]));
        writeField(*f->replacement, cost, record, cp);
        std::int64_t current = 1;
        if (parseScaled(readField(*f->current, record, cp), 2, current) && current == 0) {
            writeField(*f->current, cost, record, cp);
        }
    }
    const std::string retail = reinterpret_cast<const char*>(sqlite3_value_text(args[2]));
    writeField(*f->resale, retail, record, cp);
    writeField(*f->msrp, retail, record, cp);
    // The record is a local vector, so SQLite has to take its own copy before this returns.
    sqlite3_result_blob(ctx, record.data(), int(record.size()), SQLITE_TRANSIENT);
}

bool updateFrom(const Fields& f, Connection& db, List& list, long long& updated) {
    // SQLite keeps the pointer to the fields and passes it to each call of the function, so the
    // fields must outlive the connection's use of it.
    sqlite3_create_function(db.get(), "kx_apply_price", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                            const_cast<Fields*>(&f), applyPrice, nullptr, nullptr);
    if (!db.exec("BEGIN IMMEDIATE") ||
        !db.exec(
            "CREATE TEMP TABLE prices (k7 BLOB PRIMARY KEY, style BLOB, cost TEXT, retail TEXT)"))
        return false;
    // A later line with the same key 7 replaces the earlier one, so the join finds at most one
    // price for a record.
    Statement insert = db.prepare("INSERT OR REPLACE INTO prices VALUES (?1, ?2, ?3, ?4)");
    if (!insert) return false;
    PriceRecord price;
    std::vector<std::uint8_t> image(std::size_t(f.recordLength), ' ');
    Bytes key;
    const CodePage& cp = CodePage::system();
    bool failed = false;
    while (list.next(price, failed)) {
        std::string bytes = cp.encode(price.Style);
        if (bytes.size() > std::size_t(f.style->size)) continue;  // never equals a stored style
        bytes.resize(std::size_t(f.style->size), ' ');
        // encodeKey works on a whole record, so the style is put at its offset in an otherwise
        // blank one. Later styles overwrite it completely because they are padded to the full
        // width.
        std::memcpy(image.data() + f.style->offset, bytes.data(), bytes.size());
        encodeKey(*f.styleKey, image, key);
        sqlite3_stmt* s = insert.get();
        sqlite3_bind_blob(s, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(s, 2, bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
        if (price.Cost != 0) {
            // The UTF-8 text is a temporary that is gone after this statement, hence the transient
            // binding.
            sqlite3_bind_text(s, 3, singleText(price.Cost).toUtf8().constData(), -1,
                              SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_null(s, 3);
        }
        sqlite3_bind_text(s, 4, singleText(price.Retail).toUtf8().constData(), -1,
                          SQLITE_TRANSIENT);
        const int stepped = sqlite3_step(s);
        sqlite3_reset(s);
        if (stepped != SQLITE_DONE) return db.failed("the list into its table");
    }
    if (failed) return false;
    // Key 7 finds the candidates and the substr test then demands the exact stored style. SQL
    // counts from 1 while offsets count from 0: an offset of 10 and a size of 20 give substr(data,
    // 11, 20).
    const std::string update =
        "UPDATE kx_records SET ver = ver + 1, data = kx_apply_price(kx_records.data, p.cost, "
        "p.retail) FROM prices AS p WHERE kx_records.k7 = p.k7 AND substr(kx_records.data, " +
        std::to_string(f.style->offset + 1) + ", " + std::to_string(f.style->size) + ") = p.style";
    if (!db.exec(update.c_str())) return false;
    // Counts the records the UPDATE matched, including those whose bytes came out the same.
    updated = sqlite3_changes(db.get());
    return db.exec("COMMIT");
}

// --- a lookup per style ------------------------------------------------------------------

bool keyLoop(const Fields& f, Connection& db, List& list, long long& updated) {
    // Takes the write lock at once, so a competing writer shows up here and not halfway through
    // the list. An early return below leaves the transaction to be rolled back when the connection
    // closes.
    if (!db.exec("BEGIN IMMEDIATE")) return false;
    Statement find = db.prepare("SELECT pos, data FROM kx_records WHERE k7 = ?1 ORDER BY pos");
    Statement write = db.prepare(kWriteSql);
    if (!find || !write) return false;
    LineEncoder encoder(f);
    LineBytes line;
    PriceRecord price;
    std::vector<std::uint8_t> image(std::size_t(f.recordLength), ' ');
    Bytes key;
    // The style's records, read before any is written: the read is done with the index
    // when the writes begin.
    std::vector<std::int64_t> positions;
    std::vector<std::uint8_t> records;
    const auto length = std::size_t(f.recordLength);
    bool failed = false;
    while (list.next(price, failed)) {
        if (!encoder.make(price, line)) continue;
        std::memcpy(image.data() + f.style->offset, line.style.data(), line.style.size());
        encodeKey(*f.styleKey, image, key);
        sqlite3_bind_blob(find.get(), 1, key.data(), int(key.size()), SQLITE_STATIC);
        positions.clear();
        records.clear();
        int stepped;
        while ((stepped = sqlite3_step(find.get())) == SQLITE_ROW) {
            // The blob pointer is valid only until the next step, so a matching record is copied
            // out. Records of another length are passed over, because the offsets and the fixed
            // stride of the buffer assume the full length.
            const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(find.get(), 1));
            if (std::size_t(sqlite3_column_bytes(find.get(), 1)) != length ||
                !styleIs(f, data, line.style))
                continue;
            positions.push_back(sqlite3_column_int64(find.get(), 0));
            records.insert(records.end(), data, data + length);
        }
        sqlite3_reset(find.get());
        // The loop also ends on an error, and only SQLITE_DONE shows that all the style's records
        // were read.
        if (stepped != SQLITE_DONE) return db.failed("read along key 7");
        for (std::size_t i = 0; i < positions.size(); ++i) {
            // Records lie end to end in the buffer, so with a length of 500 the third one starts
            // at byte 1000.
            std::uint8_t* record = records.data() + i * length;
            patch(f, line, record);
            if (!writeBack(db, write.get(), positions[i], record, int(length))) return false;
            ++updated;
        }
    }
    return !failed && db.exec("COMMIT");
}

// --- a scan in position order against the list in a hash map ------------------------------

constexpr int kScanStretch = 4096;  // records read before those of them listed are written

bool positionScan(const Fields& f, Connection& db, List& list, long long& updated) {
    std::vector<LineBytes> lines;
    {
        LineEncoder encoder(f);
        LineBytes line;
        PriceRecord price;
        bool failed = false;
        while (list.next(price, failed)) {
            if (encoder.make(price, line)) lines.push_back(line);
        }
        if (failed) return false;
    }
    // A style named twice takes its last line (the bench's lists name each style once;
    // the records' check would tell otherwise).
    std::unordered_map<std::string_view, const LineBytes*> byStyle;
    byStyle.reserve(lines.size());
    // The map's keys and pointers refer into `lines`, so the vector must be complete before this
    // loop and must not change until the scan is over.
    for (const LineBytes& line : lines) byStyle[line.style] = &line;

    if (!db.exec("BEGIN IMMEDIATE")) return false;
    // A stretch at a time, so that no read is open on the table while it is written.
    Statement read =
        db.prepare("SELECT pos, data FROM kx_records WHERE pos > ?1 ORDER BY pos LIMIT " +
                   std::to_string(kScanStretch));
    Statement write = db.prepare(kWriteSql);
    if (!read || !write) return false;
    const auto length = std::size_t(f.recordLength);
    std::vector<std::int64_t> positions;
    std::vector<const LineBytes*> matched;
    std::vector<std::uint8_t> records;
    // Positions above 0 are scanned. Each stretch resumes after the last position read, matched or
    // not, and the writes leave positions alone, so no record is read twice.
    std::int64_t after = 0;
    for (;;) {
        positions.clear();
        matched.clear();
        records.clear();
        sqlite3_bind_int64(read.get(), 1, after);
        int rows = 0, stepped;
        while ((stepped = sqlite3_step(read.get())) == SQLITE_ROW) {
            ++rows;
            after = sqlite3_column_int64(read.get(), 0);
            const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(read.get(), 1));
            if (std::size_t(sqlite3_column_bytes(read.get(), 1)) != length) continue;
            // The lookup uses the record's full style field, trailing spaces included, and finds a
            // line because the encoder padded its style the same way.
            const auto found = byStyle.find(std::string_view(
                reinterpret_cast<const char*>(data) + f.style->offset, std::size_t(f.style->size)));
            if (found == byStyle.end()) continue;
            positions.push_back(after);
            matched.push_back(found->second);
            records.insert(records.end(), data, data + length);
        }
        sqlite3_reset(read.get());
        if (stepped != SQLITE_DONE) return db.failed("read in position order");
        for (std::size_t i = 0; i < positions.size(); ++i) {
            std::uint8_t* record = records.data() + i * length;
            patch(f, *matched[i], record);
            if (!writeBack(db, write.get(), positions[i], record, int(length))) return false;
            ++updated;
        }
        // Rows are counted before the filters, so a stretch with few matches does not end the
        // scan. With 10000 records the stretches read 4096, 4096 and 1808 rows and the last one
        // stops it; with exactly 8192 a third, empty stretch does.
        if (rows < kScanStretch) break;
    }
    return db.exec("COMMIT");
}

}  // namespace

ReferenceResult runSqliteReference(ReferenceForm form, const std::string& dictionary,
                                   const std::string& priceList, const std::string& path) {
    ReferenceResult result;
    // Declared before the connection so that it is destroyed after it, as the SQL function
    // registered there holds a pointer to these fields.
    Fields fields;
    if (!loadFields(dictionary, fields)) return result;
    Connection db;
    if (!db.open(path)) return result;

    // The clock starts after the dictionary and the database are open, so it covers reading the
    // list, applying it, the commit and the checkpoint at close.
    const auto t0 = Clock::now();
    List list;
    if (!list.open(priceList)) return result;
    bool applied = false;
    switch (form) {
        case ReferenceForm::UpdateFrom:
            applied = updateFrom(fields, db, list, result.updated);
            break;
        case ReferenceForm::KeyLoop:
            applied = keyLoop(fields, db, list, result.updated);
            break;
        case ReferenceForm::PositionScan:
            applied = positionScan(fields, db, list, result.updated);
            break;
    }
    // A failure returns before `ok` is set, though `updated` may already count records whose
    // writes are rolled back. The count means something only when `ok` is true.
    if (!applied || !db.close()) return result;
    result.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    result.ok = true;
    return result;
}

}  // namespace kx::bench
