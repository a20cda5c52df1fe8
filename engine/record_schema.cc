/*
 * Lays out a record file as a SQLite database, and reads that layout back into a FileSpec when the
 * file is opened. A new file is built under a temporary name, with its tables, description and
 * first stamp in one transaction, then switched to WAL, closed, synced and only then given its
 * real name. Reading goes the other way and checks each stored value before it enters the spec.
 * Failures become a status and a text through sqliteStatus or osStatus, which must run right after
 * the failing call, while the error is still the latest. Writers' connections only note the
 * journal's length at a commit; copying it into the file is a separate call.
 */
#include "engine/record_schema.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

#include "engine/file_access.h"
#include "engine/file_identity.h"
#include "engine/key_codec.h"

namespace kx {
namespace {

// The range is tested before the cast because KeyType has 8 bits: 256 would become 0 and pass as
// String. Numbers in the gaps, such as 12, match no case and give false.
bool knownType(std::int64_t t) {
    if (t < 0 || t > 255) return false;
    switch (static_cast<KeyType>(t)) {
        case KeyType::String:
        case KeyType::Integer:
        case KeyType::Float:
        case KeyType::Date:
        case KeyType::Time:
        case KeyType::Decimal:
        case KeyType::Money:
        case KeyType::Logical:
        case KeyType::ZString:
        case KeyType::Unsigned:
            return true;
    }
    return false;
}

// The status is the one for an I/O failure, so only the text tells a foreign file from a failing
// disk.
Status notOurs(std::string& why, const std::string& detail) {
    why = "not a record file: " + detail;
    return status::IoError;
}

// A failure while reading the description: a missing table is a file that is not ours.
Status descriptionFailure(sqlite3* db, std::string& why) {
    // The low byte is the primary code. SQLITE_ERROR is what preparing a statement gives for a
    // missing table or column; other codes, such as a lock or a read error, keep their own status.
    const int code = sqlite3_extended_errcode(db) & 0xFF;
    if (code == SQLITE_ERROR) return notOurs(why, sqlite3_errmsg(db));
    return sqliteStatus(db, "open", why);
}

// The key numbers are the only part of the spec that enters the SQL text. Keys 0 and 3 give the
// columns k0 and k3 and the indexes kx_index_k0 and kx_index_k3, so gaps in the numbering are
// kept.
std::string schemaSql(const FileSpec& spec) {
    // AUTOINCREMENT matters for pos: a plain INTEGER PRIMARY KEY may hand out the number of a
    // deleted last record again, while a record's position must never be reused.
    std::string sql =
        "CREATE TABLE kx_file (magic TEXT NOT NULL, format INTEGER NOT NULL,"
        " record_length INTEGER NOT NULL, page_size INTEGER NOT NULL);"
        "CREATE TABLE kx_keys (number INTEGER PRIMARY KEY, duplicates INTEGER NOT NULL,"
        " modifiable INTEGER NOT NULL, collating BLOB);"
        "CREATE TABLE kx_segments (number INTEGER NOT NULL, segment INTEGER NOT NULL,"
        " position INTEGER NOT NULL, length INTEGER NOT NULL, type INTEGER NOT NULL,"
        " descending INTEGER NOT NULL, case_insensitive INTEGER NOT NULL,"
        " PRIMARY KEY (number, segment));"
        "CREATE TABLE kx_records (pos INTEGER PRIMARY KEY AUTOINCREMENT,"
        " ver INTEGER NOT NULL, data BLOB NOT NULL";
    for (const KeyDef& key : spec.keys) sql += ", " + keyColumn(key.number) + " BLOB NOT NULL";
    sql += ");";
    // An index on k<n> holds (k<n>, pos): duplicates keep their insertion order.
    for (const KeyDef& key : spec.keys) {
        const std::string column = keyColumn(key.number);
        // For a key without duplicates the UNIQUE index makes SQLite itself refuse a second equal
        // value, whichever process writes it.
        sql += std::string("CREATE ") + (key.duplicates ? "" : "UNIQUE ") + "INDEX kx_index_" +
               column + " ON kx_records (" + column + ");";
    }
    return sql;
}

// Runs inside the transaction its caller began, so a failure halfway leaves no partial description
// committed. The three statements are prepared once and run again for each row.
Status fillDescription(sqlite3* db, const FileSpec& spec, std::string& why) {
    Statement file, key, segment;
    if (file.prepare(db, "INSERT INTO kx_file VALUES (?1, ?2, ?3, ?4)") != SQLITE_OK ||
        key.prepare(db, "INSERT INTO kx_keys VALUES (?1, ?2, ?3, ?4)") != SQLITE_OK ||
        segment.prepare(db, "INSERT INTO kx_segments VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)") !=
            SQLITE_OK) {
        return sqliteStatus(db, "create", why);
    }
    sqlite3_bind_text(file.get(), 1, kRecordFileMagic, -1, SQLITE_STATIC);
    sqlite3_bind_int(file.get(), 2, kRecordFormatVersion);
    sqlite3_bind_int(file.get(), 3, spec.recordLength);
    sqlite3_bind_int(file.get(), 4, spec.pageSize);
    if (sqlite3_step(file.get()) != SQLITE_DONE) return sqliteStatus(db, "create", why);
    for (const KeyDef& k : spec.keys) {
        // A statement that has been stepped must be reset before SQLite accepts new values for it.
        key.reset();
        sqlite3_bind_int(key.get(), 1, k.number);
        sqlite3_bind_int(key.get(), 2, k.duplicates);
        sqlite3_bind_int(key.get(), 3, k.modifiable);
        if (k.collating) {
            // SQLITE_STATIC makes SQLite use the table where it lies, without a copy; it belongs
            // to spec, which outlives the step.
            sqlite3_bind_blob(key.get(), 4, k.collating->data(), 256, SQLITE_STATIC);
        } else {
            // Bound explicitly because sqlite3_reset keeps earlier bindings: otherwise a plain key
            // after one with a collating table could be stored with that table.
            sqlite3_bind_null(key.get(), 4);
        }
        if (sqlite3_step(key.get()) != SQLITE_DONE) return sqliteStatus(db, "create", why);
        for (std::size_t i = 0; i < k.segments.size(); ++i) {
            const KeySegment& s = k.segments[i];
            segment.reset();
            sqlite3_bind_int(segment.get(), 1, k.number);
            // Segments are stored counted from 1 without gaps, the order readDescription insists
            // on.
            sqlite3_bind_int(segment.get(), 2, static_cast<int>(i + 1));
            sqlite3_bind_int(segment.get(), 3, s.position);
            sqlite3_bind_int(segment.get(), 4, s.length);
            sqlite3_bind_int(segment.get(), 5, static_cast<int>(s.type));
            sqlite3_bind_int(segment.get(), 6, s.descending);
            sqlite3_bind_int(segment.get(), 7, s.caseInsensitive);
            if (sqlite3_step(segment.get()) != SQLITE_DONE) return sqliteStatus(db, "create", why);
        }
    }
    return status::Success;
}

Status osStatus(int err, const std::string& what, std::string& why) {
    why = what + ": " + std::strerror(err);
    return statusFromErrno(err);
}

// Names that do not exist just make unlink fail, which is ignored, so this works at whatever stage
// the creation stopped.
void removeWithSideFiles(const std::string& path) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

// Puts the finished file under its name, refusing to replace one that appeared
// meanwhile.
Status publish(const std::string& temp, const std::string& path, std::string& why) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
        return status::Success;
    }
    // No text is set for an existing name, here or after the link below; createRecordFile words it
    // for both.
    if (errno == EEXIST) return status::FileExists;
    // EINVAL and ENOSYS mean that the flag or the call is not supported here, so the link is
    // tried; other errors are final.
    if (errno != EINVAL && errno != ENOSYS) return osStatus(errno, "create \"" + path + "\"", why);
    // File systems without RENAME_NOREPLACE: a hard link fails on an existing name too.
    if (::link(temp.c_str(), path.c_str()) == 0) {
        ::unlink(temp.c_str());
        return status::Success;
    }
    if (errno == EEXIST) return status::FileExists;
    return osStatus(errno, "create \"" + path + "\"", why);
}

// After a commit, the journal's length: the writer checkpoints once it has given its
// turn at the write lock back (checkpointJournal), so that other writers do not wait
// through it.
int noteJournalFrames(void* frames, sqlite3*, const char*, int n) {
    *static_cast<int*>(frames) = n;
    // The commit is already done when the hook runs. Another code here would be reported by the
    // statement that committed, as if that had failed.
    return SQLITE_OK;
}

}  // namespace

// The statement held so far is finalized first, or it would leak, and the source is emptied so
// that two objects never finalize the same one. The self test keeps a self-move from destroying
// it.
Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        finalize();
        stmt_ = other.stmt_;
        other.stmt_ = nullptr;
    }
    return *this;
}

// An object can be prepared again without clean-up by the caller. After a failure it holds no
// statement. The persistent flag tells SQLite that the statement will be kept and reused.
int Statement::prepare(sqlite3* db, const std::string& sql) {
    finalize();
    return sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
}

// Finalizing null does nothing, so repeated calls are harmless. The result is not needed: it only
// repeats the error of the last step.
void Statement::finalize() {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
}

// These names are stored in existing files: the schema, its indexes and the probe in
// readDescription all depend on this form.
std::string keyColumn(int number) { return "k" + std::to_string(number); }

// The "./" keeps SQLite from giving a relative name a special meaning: ":memory:" becomes
// "./:memory:", an ordinary file, and "file:x" is not taken for a URI.
std::string sqliteName(const std::string& path) { return path[0] == '/' ? path : "./" + path; }

Status sqliteStatus(sqlite3* db, const std::string& what, std::string& why) {
    const int lastOsError = errno;  // first: SQLite does not always keep it (EFBIG, EDQUOT)
    // Opening leaves no connection at all when memory for it runs out, hence the code assumed for
    // a null db.
    const int code = db ? sqlite3_extended_errcode(db) : SQLITE_NOMEM;
    int sys = db ? sqlite3_system_errno(db) : 0;
    // The saved errno is used only for I/O errors: with other codes it may be left over from an
    // unrelated call.
    if (sys == 0 && (code & 0xFF) == SQLITE_IOERR) sys = lastOsError;
    const Status s = statusFromSqlite(code, sys);
    why = what + ": ";
    if ((code & 0xFF) == SQLITE_NOTADB) why += "not a record file: ";
    if ((code & 0xFF) == SQLITE_CORRUPT) why += "I/O error, the file is damaged: ";
    why += db ? sqlite3_errmsg(db) : "out of memory";
    if (sys != 0 && s != status::RecordInUse) why += std::string(" (") + std::strerror(sys) + ")";
    return s;
}

// The file must exist already, since the flags do not include SQLITE_OPEN_CREATE. After a failure
// its contents are unfinished and the caller has to remove it.
Status formatRecordFile(const std::string& file, const FileSpec& spec, std::string& why) {
    sqlite3* db = nullptr;
    Status s =
        openConnection(sqliteName(file), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, 0, db, why);
    if (s == status::Success) {
        syncNormally(db);
        // The page size has to come first: it takes effect while the database is still empty, and
        // it cannot be changed once the file is in WAL mode.
        const std::string page = "PRAGMA page_size = " + std::to_string(spec.pageSize);
        if (sqlite3_exec(db, page.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_exec(db, schemaSql(spec).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            s = sqliteStatus(db, "create", why);
        } else if (s = fillDescription(db, spec, why); s == status::Success) {
            Statement
                read;  // the file's first state, stamped as a journal's first commit of ours is
            // Stamped before COMMIT, so the description and its stamp become visible together.
            s = stampCommit(db, read, why, Stamp::Always);
            if (s == status::Success &&
                (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK ||
                 sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr) !=
                     SQLITE_OK)) {
                s = sqliteStatus(db, "create", why);
            }
        }
    }
    // Closed on every path, a failed open included, and an earlier error keeps its status. Closing
    // the last connection folds the WAL into the file, so that publish can move that one file
    // alone.
    if (sqlite3_close(db) != SQLITE_OK && s == status::Success) {
        s = status::IoError;
        why = "create: the new file could not be closed";
    }
    // Synced before it gets its name, so that after a power loss the name does not stand for
    // contents that never reached the disk.
    if (s == status::Success && !syncPath(file, O_RDONLY)) {
        s = osStatus(errno, "create \"" + file + "\"", why);
    }
    return s;
}

Status createRecordFile(const std::string& path, const FileSpec& spec, std::string& why) {
    // The process number separates programs and the counter separates calls within one, threads
    // included: "stock" gives "stock.kxnew-4711-0", then "stock.kxnew-4711-1". The temporary name
    // lies in the target's folder because a rename cannot cross file systems.
    static std::atomic<unsigned> serial{0};
    const std::string temp =
        path + ".kxnew-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    // O_EXCL refuses a name already there, and this failure returns before any clean-up, so a file
    // that this call did not make is never removed.
    const int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return osStatus(errno, "create \"" + path + "\"", why);
    ::close(fd);

    Status s = formatRecordFile(temp, spec, why);
    if (s == status::Success) s = publish(temp, path, why);
    if (s != status::Success) {
        if (s == status::FileExists) why = "\"" + path + "\" exists already";
        removeWithSideFiles(temp);
        return s;
    }
    // The folder is synced so that the new name itself survives a power loss. Keeping the slash
    // makes "/stock" give "/" rather than an empty name. The result is ignored, as the file is
    // complete and in place by now.
    const auto slash = path.rfind('/');
    syncPath(slash == std::string::npos ? "." : path.substr(0, slash + 1), O_RDONLY | O_DIRECTORY);
    return status::Success;
}

// db can be set even when this fails, because SQLite keeps the error text in it; the caller closes
// it either way. With waitMs 0 a lock held elsewhere is reported at once.
Status openConnection(const std::string& name, int flags, int waitMs, sqlite3*& db,
                      std::string& why) {
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    // From here on calls return extended codes, such as 266 for SQLITE_IOERR_READ instead of 10,
    // so a test for a primary code must mask the low byte.
    if (db) sqlite3_extended_result_codes(db, 1);
    if (rc != SQLITE_OK) return sqliteStatus(db, "open", why);
    sqlite3_busy_timeout(db, waitMs);
    // A database can carry triggers and views of its own. These two settings bar SQL that could
    // damage the file's structure, and keep its schema from calling functions not marked harmless.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    return status::Success;
}

// The setting belongs to the connection and is not stored in the file, so each connection that
// wants it has to ask again.
void syncNormally(sqlite3* db) {
    sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
}

// On failure spec may be partly filled and must not be used; `why` tells which part was refused.
Status readDescription(sqlite3* db, FileSpec& spec, std::string& why) {
    spec = FileSpec{};
    Statement file;
    if (file.prepare(db, "SELECT magic, format, record_length, page_size FROM kx_file") !=
        SQLITE_OK) {
        return descriptionFailure(db, why);
    }
    int rc = sqlite3_step(file.get());
    if (rc != SQLITE_ROW) {
        if (rc == SQLITE_DONE) return notOurs(why, "its description is empty");
        return descriptionFailure(db, why);
    }
    // The text is null when the column holds NULL, hence the test before strcmp. Magic and version
    // come before the other columns, whose meaning depends on them.
    const auto* magic = reinterpret_cast<const char*>(sqlite3_column_text(file.get(), 0));
    if (!magic || std::strcmp(magic, kRecordFileMagic) != 0) {
        return notOurs(why, "its description is not one of ours");
    }
    if (sqlite3_column_int64(file.get(), 1) != kRecordFormatVersion) {
        return notOurs(why, "format version " +
                                std::to_string(sqlite3_column_int64(file.get(), 1)) +
                                " is not known here");
    }
    // Read as 64 bits and checked before narrowing: 4294967396 cast to int first would pass as a
    // length of 100.
    const std::int64_t length = sqlite3_column_int64(file.get(), 2);
    const std::int64_t page = sqlite3_column_int64(file.get(), 3);
    if (length < 1 || length > kMaxRecordLength || page < 0 || page > 65536) {
        return notOurs(why, "its description is damaged");
    }
    spec.recordLength = static_cast<int>(length);
    spec.pageSize = static_cast<int>(page);
    // There must be exactly one description row; a second one leaves it open which applies.
    if (sqlite3_step(file.get()) != SQLITE_DONE) return notOurs(why, "its description is damaged");

    Statement keys, segments;
    if (keys.prepare(db,
                     "SELECT number, duplicates, modifiable, collating FROM kx_keys"
                     " ORDER BY number") != SQLITE_OK ||
        segments.prepare(db,
                         "SELECT number, segment, position, length, type, descending,"
                         " case_insensitive FROM kx_segments ORDER BY number, segment") !=
            SQLITE_OK) {
        return descriptionFailure(db, why);
    }
    // Maps a key's number to its index in spec.keys: keys 0 and 5 get 0 and 1. An index stays
    // valid as the vector grows, where a pointer would not.
    std::map<std::int64_t, std::size_t> byNumber;
    while ((rc = sqlite3_step(keys.get())) == SQLITE_ROW) {
        KeyDef key;
        const std::int64_t number = sqlite3_column_int64(keys.get(), 0);
        if (number < 0 || number > kMaxKeyNumber) return notOurs(why, "a key number is damaged");
        key.number = static_cast<int>(number);
        key.duplicates = sqlite3_column_int64(keys.get(), 1) != 0;
        key.modifiable = sqlite3_column_int64(keys.get(), 2) != 0;
        if (sqlite3_column_type(keys.get(), 3) != SQLITE_NULL) {
            // The size is checked before the copy, which reads exactly 256 bytes.
            if (sqlite3_column_bytes(keys.get(), 3) != 256) {
                return notOurs(
                    why, "the collating table of key " + std::to_string(number) + " is damaged");
            }
            CollatingTable table;
            std::memcpy(table.data(), sqlite3_column_blob(keys.get(), 3), 256);
            key.collating = table;
        }
        byNumber[number] = spec.keys.size();
        spec.keys.push_back(std::move(key));
    }
    // The loop also ends on an error, which would otherwise pass for a shorter list of keys.
    if (rc != SQLITE_DONE) return descriptionFailure(db, why);
    while ((rc = sqlite3_step(segments.get())) == SQLITE_ROW) {
        const auto it = byNumber.find(sqlite3_column_int64(segments.get(), 0));
        if (it == byNumber.end()) return notOurs(why, "a key segment belongs to no key");
        KeyDef& key = spec.keys[it->second];
        const std::int64_t type = sqlite3_column_int64(segments.get(), 4);
        const std::int64_t position = sqlite3_column_int64(segments.get(), 2);
        const std::int64_t size = sqlite3_column_int64(segments.get(), 3);
        // Rows come sorted by segment, so with two already loaded the next must be number 3. A
        // missing segment is caught here instead of shifting the later ones forward.
        if (sqlite3_column_int64(segments.get(), 1) !=
                static_cast<std::int64_t>(key.segments.size()) + 1 ||
            !knownType(type) || position < 1 || position > kMaxRecordLength || size < 1 ||
            size > kMaxKeyLength) {
            return notOurs(why,
                           "the segments of key " + std::to_string(key.number) + " are damaged");
        }
        KeySegment s;
        s.position = static_cast<int>(position);
        s.length = static_cast<int>(size);
        s.type = static_cast<KeyType>(type);
        s.descending = sqlite3_column_int64(segments.get(), 5) != 0;
        s.caseInsensitive = sqlite3_column_int64(segments.get(), 6) != 0;
        key.segments.push_back(s);
    }
    if (rc != SQLITE_DONE) return descriptionFailure(db, why);
    std::string fault;
    // The loops judge one row at a time; the spec as a whole can be checked only now that it is
    // complete.
    if (validateSpec(spec, fault) != status::Success) {
        return notOurs(why, "its description is damaged: " + fault);
    }

    // Preparing is enough for SQLite to look up each column, so a missing k<n> shows at open and
    // not at the first read. The statement is never stepped.
    std::string probe = "SELECT pos, ver, data";
    for (const KeyDef& key : spec.keys) probe += ", " + keyColumn(key.number);
    Statement records;
    if (records.prepare(db, probe + " FROM kx_records LIMIT 0") != SQLITE_OK) {
        return descriptionFailure(db, why);
    }
    return status::Success;
}

// PASSIVE waits for no reader or writer and copies what it can. The result is ignored because
// frames left over stay in the journal for a later checkpoint.
void checkpointJournal(sqlite3* db) {
    sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

// journalFrames is written at each commit in WAL mode, so it must live as long as the connection
// can commit.
void prepareForWriting(sqlite3* db, int* journalFrames) {
    // A long run commits many times. Checkpointing every few thousand pages rather than
    // every 1,000 (SQLite's own) copies a page changed by several commits into the file
    // once and syncs far less often; the journal stays bounded all the same, and is cut
    // back to 64 MB should readers have kept it from being reused for a while.
    sqlite3_exec(db, "PRAGMA journal_size_limit = 67108864", nullptr, nullptr, nullptr);
    // SQLite's automatic checkpoint is itself such a hook, and setting this one replaces it. From
    // here on the journal is folded in only by checkpointJournal, another connection or the last
    // close.
    sqlite3_wal_hook(db, noteJournalFrames, journalFrames);
    Statement mode;
    if (mode.prepare(db, "PRAGMA journal_mode") != SQLITE_OK) return;
    if (sqlite3_step(mode.get()) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(mode.get(), 0));
        if (text && std::strcmp(text, "wal") == 0) return;
    }
    // Finalized first because a statement still open on the connection can make SQLite refuse the
    // change of mode.
    mode.finalize();
    // A file taken out of WAL mode by another tool goes back into it when it can.
    sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
}

}  // namespace kx
