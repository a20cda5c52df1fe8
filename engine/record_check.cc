// CheckRecordFile: each storage checks its own (storage_kind.h). On a disk, SQLite's own
// integrity check, then the engine's promises: the description, the indexes, every
// record's length and every stored key value.

#include <string>

#include "engine/key_codec.h"
#include "engine/record_file.h"
#include "engine/record_schema.h"
#include "engine/run_journal.h"
#include "engine/storage_kind.h"

namespace kx {
namespace {

Status damaged(std::string& why, const std::string& detail) {
    why = "I/O error, the file is damaged: " + detail;
    return status::IoError;
}

Status integrity(sqlite3* db, std::string& why) {
    Statement check;
    if (check.prepare(db, "PRAGMA integrity_check(5)") != SQLITE_OK) {
        return sqliteStatus(db, "check", why);
    }
    // A sound database gives the single row "ok"; otherwise the rows tell of problems and are
    // joined as "a; b".
    std::string problems;
    int rc;
    while ((rc = sqlite3_step(check.get())) == SQLITE_ROW) {
        const auto* line = reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
        const std::string text = line ? line : "";
        if (text == "ok") return status::Success;
        problems += (problems.empty() ? "" : "; ") + text;
    }
    // A step that failed is told as SQLite's own error; only a list read to its end is reported as
    // damage.
    if (rc != SQLITE_DONE) return sqliteStatus(db, "check", why);
    return damaged(why, problems);
}

Status indexes(sqlite3* db, const FileSpec& spec, std::string& why) {
    Statement list, columns;
    if (list.prepare(db,
                     "SELECT \"unique\" FROM pragma_index_list('kx_records') WHERE name = ?1") !=
            SQLITE_OK ||
        columns.prepare(db, "SELECT group_concat(name) FROM pragma_index_info(?1)") != SQLITE_OK) {
        return sqliteStatus(db, "check", why);
    }
    for (const KeyDef& key : spec.keys) {
        const std::string column = keyColumn(key.number);
        const std::string name = "kx_index_" + column;
        const std::string which = "the index of key " + std::to_string(key.number);
        // SQLite refuses a new binding on a statement that has been stepped and not reset, so each
        // key starts with a reset.
        list.reset();
        sqlite3_bind_text(list.get(), 1, name.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(list.get()) != SQLITE_ROW) return damaged(why, which + " is missing");
        // A unique index must go with a key that allows no duplicates, so equal flags are the
        // mismatch: unique with duplicates allowed, or not unique with none allowed.
        if ((sqlite3_column_int(list.get(), 0) != 0) == key.duplicates) {
            return damaged(why, which + " does not match the key's duplicates");
        }
        columns.reset();
        sqlite3_bind_text(columns.get(), 1, name.c_str(), -1, SQLITE_TRANSIENT);
        const auto* on = sqlite3_step(columns.get()) == SQLITE_ROW
                             ? reinterpret_cast<const char*>(sqlite3_column_text(columns.get(), 0))
                             : nullptr;
        // group_concat joins the names with commas, so an index on two columns gives "a,b" and
        // fails here too; an index that lists no columns gives null.
        if (!on || column != on) return damaged(why, which + " is on the wrong column");
    }
    return status::Success;
}

// Works out each key value anew from the record's bytes and compares it with the stored one. Then,
// for the keys without duplicates, it asks the table itself for a repeated value.
Status records(sqlite3* db, const FileSpec& spec, std::string& why) {
    std::string sql = "SELECT pos, data";
    for (const KeyDef& key : spec.keys) sql += ", " + keyColumn(key.number);
    Statement all;
    if (all.prepare(db, sql + " FROM kx_records ORDER BY pos") != SQLITE_OK) {
        return sqliteStatus(db, "check", why);
    }
    Bytes expected;
    int rc;
    while ((rc = sqlite3_step(all.get())) == SQLITE_ROW) {
        const std::string record = "record " + std::to_string(sqlite3_column_int64(all.get(), 0));
        const int length = sqlite3_column_bytes(all.get(), 1);
        // Length alone is not enough: text of the right length is turned down too. This must come
        // before encodeKey, which needs every segment to lie inside the record.
        if (sqlite3_column_type(all.get(), 1) != SQLITE_BLOB || length != spec.recordLength) {
            return damaged(why, record + " is " + std::to_string(length) + " bytes, not " +
                                    std::to_string(spec.recordLength));
        }
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(all.get(), 1));
        for (std::size_t i = 0; i < spec.keys.size(); ++i) {
            // Columns 0 and 1 are the position and the data, so the key at index 0 is in column 2.
            const int column = static_cast<int>(i + 2);
            encodeKey(spec.keys[i], ByteView(data, length), expected);
            const auto* stored =
                static_cast<const std::uint8_t*>(sqlite3_column_blob(all.get(), column));
            // The size is compared first: std::equal reads as many bytes from `stored` as
            // `expected` has, and a NULL value gives a null pointer of size 0.
            if (sqlite3_column_bytes(all.get(), column) != static_cast<int>(expected.size()) ||
                !std::equal(expected.begin(), expected.end(), stored)) {
                return damaged(why, record + ": its value on key " +
                                        std::to_string(spec.keys[i].number) +
                                        " does not match its bytes");
            }
        }
    }
    if (rc != SQLITE_DONE) return sqliteStatus(db, "check", why);

    for (const KeyDef& key : spec.keys) {
        if (key.duplicates) continue;
        const std::string column = keyColumn(key.number);
        Statement twice;
        if (twice.prepare(db, "SELECT 1 FROM kx_records GROUP BY " + column +
                                  " HAVING count(*) > 1 LIMIT 1") != SQLITE_OK) {
            return sqliteStatus(db, "check", why);
        }
        // One group of two or more is enough: a row means a repeated value, and no row means there
        // is none.
        rc = sqlite3_step(twice.get());
        if (rc == SQLITE_ROW) {
            return damaged(
                why, "key " + std::to_string(key.number) + " allows no duplicates but has some");
        }
        if (rc != SQLITE_DONE) return sqliteStatus(db, "check", why);
    }
    return status::Success;
}

}  // namespace

Status CheckRecordFile(const std::string& path, std::string& why) {
    return storageFor(path).check(path, why);
}

Status checkDatabaseFile(const std::string& path, std::string& why) {
    RecordFile file;
    if (Status s = file.Open(path, OpenMode::ReadOnly); s != status::Success) {
        why = file.lastError();
        return s;
    }
    sqlite3* db = databaseOf(file);
    // One read transaction, so that the checks see one state of a file in use.
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return sqliteStatus(db, "check", why);
    }
    // Each check runs only if the one before it passed, so `why` tells of the first trouble found,
    // and a broken database is not told as a wrong key value.
    Status s = integrity(db, why);
    if (s == status::Success) s = indexes(db, file.spec(), why);
    if (s == status::Success) s = records(db, file.spec(), why);
    if (s == status::Success) s = CheckJournal(file, why);
    // Ends the read transaction after a failed check as well, and leaves the checks' status as the
    // result.
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (s == status::Success) why.clear();
    return s;
}

}  // namespace kx
