#include "engine/sqlite_file.h"

#include <limits.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "engine/file_access.h"
#include "engine/file_identity.h"
#include "engine/journal_pack.h"
#include "engine/key_codec.h"
#include "engine/record_schema.h"
#include "engine/run_journal.h"
#include "engine/run_lock.h"
#include "engine/side_files.h"
#include "engine/write_queue.h"

namespace kx {
namespace {

constexpr char kChangedSinceRead[] =
    "the record was changed or deleted by another process since it was read";

// A URI that opens the file read-only and immutable, percent-encoding the path.
std::string immutableUri(const std::string& path) {
    std::string absolute = path;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd)) absolute = std::string(cwd) + "/" + path;
    }
    std::string uri = "file:";
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : absolute) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri + "?mode=ro&immutable=1";
}

// Each navigation statement walks on along the key from the record it finds: while
// a group holds the write lock it is left open after a row, and Get Next or Get
// Previous in its direction takes the next row from it (no new search).
enum class Nav { GreaterOrEqual, First, Last, NextSame, NextGreater, PrevSame, PrevLess };
constexpr int kNavCount = 7;

std::string navigationSql(Nav op, const std::string& c) {
    const std::string select = "SELECT pos, ver, data, " + c + " FROM kx_records ";
    switch (op) {
        case Nav::GreaterOrEqual:
            return select + "WHERE " + c + " >= ?1 ORDER BY " + c + ", pos";
        case Nav::First:
            return select + "ORDER BY " + c + ", pos";
        case Nav::Last:
            return select + "ORDER BY " + c + " DESC, pos DESC";
        case Nav::NextSame:
            return select + "WHERE " + c + " = ?1 AND pos > ?2 ORDER BY pos";
        case Nav::NextGreater:
            return select + "WHERE " + c + " > ?1 ORDER BY " + c + ", pos";
        case Nav::PrevSame:
            return select + "WHERE " + c + " = ?1 AND pos < ?2 ORDER BY pos DESC";
        case Nav::PrevLess:
            return select + "WHERE " + c + " < ?1 ORDER BY " + c + " DESC, pos DESC";
    }
    return {};
}

bool forwardNav(Nav op) {
    return op == Nav::GreaterOrEqual || op == Nav::First || op == Nav::NextSame ||
           op == Nav::NextGreater;
}

struct KeySlot {
    KeyDef def;
    std::string column;
    Statement nav[kNavCount];
};

}  // namespace

struct SqliteFile::Impl : RecordState {
    sqlite3* db = nullptr;
    FileLock lock;
    std::vector<KeySlot> keys;
    // The connection can write: every Normal or Exclusive open's that is not readOnly,
    // and a ReadOnly open's where the file can be written, so that its close folds the
    // journal in and SQLite removes the side files as a writer's close does.
    bool writableConnection = false;
    // A private copy the file is read from (side_files.h's makePrivateCopy), removed at
    // close; empty when none.
    std::string privateFolder;
    bool holdsTurn = false;  // our writers' turn (write_queue.h)
    std::string path;        // as opened
    int journalFrames = 0;   // the journal's length after our last commit (its hook)

    Statement insert, remove, count, begin, commitGroup, rollback, stampRead;
    std::map<KeyMask, Statement> updates;

    // The navigation statement left open on the current record (see Nav), if any, and
    // whether the Get Next or Get Previous under way goes on from it.
    Statement* live = nullptr;
    Nav liveOp = Nav::First;
    bool continuing = false;

    Statement packInsert, noteInsert, direct, stepAfter;
    // The pack is written at the commit; a full one before the next change.
    static constexpr std::size_t kPackBytes = 256 * 1024;
    journal_pack::Digests digests;  // of the pack's changes, made when it is written

    Status sqlFail(const std::string& what) { return sqliteStatus(db, what, error); }

    Statement* navStatement(int slot, Nav op) {
        Statement& st = keys[slot].nav[static_cast<int>(op)];
        if (!st && st.prepare(db, navigationSql(op, keys[slot].column)) != SQLITE_OK)
            return nullptr;
        return &st;
    }

    // Closes the statement left open, before anything that could make its next row
    // not the next one (a write moving the record, another search, the commit).
    void dropLive() {
        if (!live) return;
        live->reset();
        live = nullptr;
    }

    // Steps a navigation statement (bound by the caller) and makes its row current.
    // 0 on a row, `none` when there is none (the position is cleared then). With
    // `only`, a row whose key value is not `only` counts as none. Outside a locked
    // group the statement is reset at once: an open statement would keep an old
    // snapshot of the file.
    Status fetch(Statement& st, Nav op, int slot, Status none, const Bytes* only = nullptr) {
        const int rc = sqlite3_step(st.get());
        if (rc == SQLITE_ROW) {
            const int length = sqlite3_column_bytes(st.get(), 2);
            const int keyLength = sqlite3_column_bytes(st.get(), 3);
            if (length != spec.recordLength || keyLength != encodedKeyLength(keys[slot].def)) {
                const auto bad = sqlite3_column_int64(st.get(), 0);
                close(st);
                return damagedRecord(bad);
            }
            const auto* key = static_cast<const std::uint8_t*>(sqlite3_column_blob(st.get(), 3));
            if (only && (only->size() != static_cast<std::size_t>(keyLength) ||
                         std::memcmp(only->data(), key, only->size()) != 0)) {
                close(st);
                return noRecord(none);
            }
            pos = sqlite3_column_int64(st.get(), 0);
            ver = sqlite3_column_int64(st.get(), 1);
            const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(st.get(), 2));
            data.assign(bytes, bytes + length);
            curKey.assign(key, key + keyLength);
            curSlot = slot;
            positioned = hasRecord = true;
            if (inTransaction) {
                live = &st;
                liveOp = op;
            } else {
                st.reset();
            }
            return status::Success;
        }
        clearPosition();
        if (rc == SQLITE_DONE) {
            close(st);
            return noRecord(none);
        }
        const Status s = sqlFail("read");
        close(st);
        noteLostGroup(s);
        return s;
    }

    void close(Statement& st) {
        st.reset();
        if (live == &st) live = nullptr;
    }

    // Takes the group's write lock: our turn, then SQLite's.
    Status beginGroupTransaction(const char* what) {
        if (Status s = takeTurn(); s != status::Success) return s;
        if (Status s = stillAtItsPath(); s != status::Success) {
            // The whole group is refused, and CommitGroup says so.
            giveTurnBack();
            if (const std::int64_t run = transactionEnded(false); run != 0)
                dropRunLock(lock.writeDescriptor(), run);
            groupFailure = s;
            groupFailureWhy = error;
            return s;
        }
        if (Status s = run(begin, "BEGIN IMMEDIATE", what); s != status::Success) {
            giveTurnBack();
            return s;
        }
        inTransaction = true;
        return status::Success;
    }

    // Our writers queue for the write lock before SQLite is asked for it.
    Status takeTurn() {
        if (holdsTurn) return status::Success;
        if (Status s = takeWriteTurn(lock.writeDescriptor(), lockWait, error);
            s != status::Success) {
            return s;
        }
        holdsTurn = true;
        return status::Success;
    }

    // A file replaced at its path (a backup moved over it) while we have it open is
    // not written through the old one's journal: that would damage the new file.
    Status stillAtItsPath() {
        int moved = 0;
        if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
            moved) {
            return fail(status::IoError,
                        "the file at its path was replaced or removed since it was opened; "
                        "nothing is written");
        }
        return status::Success;
    }

    void giveTurnBack() {
        if (!holdsTurn) return;
        giveWriteTurnBack(lock.writeDescriptor());
        holdsTurn = false;
        const int due = grouping ? kGroupCheckpointFrames : kCheckpointFrames;
        if (journalFrames >= due && db && sqlite3_get_autocommit(db)) {
            journalFrames = 0;
            checkpointJournal(db);
        }
    }

    Status search(int slot, Nav op, Status none, bool equal = false) {
        Statement* st = navStatement(slot, op);
        if (!st) {
            clearPosition();
            return sqlFail("read");
        }
        // Bound as a copy: the statement may stay open while `probe` changes.
        sqlite3_bind_blob(st->get(), 1, probe.data(), static_cast<int>(probe.size()),
                          SQLITE_TRANSIENT);
        return fetch(*st, op, slot, none, equal ? &probe : nullptr);
    }

    // Moves from the current position to the neighbouring record along the key, whose
    // value on it is the probe.
    Status step(int slot, bool forward) {
        if (continuing) {
            const Nav op = liveOp;
            const Status s = fetch(*live, op, slot, status::EndOfFile);
            if (s != status::EndOfFile || (op != Nav::NextSame && op != Nav::PrevSame)) return s;
            probe = curKey;  // past the last duplicate: on to the next value
            return search(slot, forward ? Nav::NextGreater : Nav::PrevLess, status::EndOfFile);
        }
        const std::int64_t from = pos;
        if (keys[slot].def.duplicates) {
            const Nav op = forward ? Nav::NextSame : Nav::PrevSame;
            Statement* same = navStatement(slot, op);
            if (!same) return sqlFail("read");
            sqlite3_bind_blob(same->get(), 1, probe.data(), static_cast<int>(probe.size()),
                              SQLITE_TRANSIENT);
            sqlite3_bind_int64(same->get(), 2, from);
            const Status s = fetch(*same, op, slot, status::EndOfFile);
            if (s != status::EndOfFile) return s;
        }
        return search(slot, forward ? Nav::NextGreater : Nav::PrevLess, status::EndOfFile);
    }

    // `write` in the open transaction, or, outside one, in a transaction of its own:
    // a commit of ours that begins a journal carries the file's new state (file_identity.h), so no
    // write is SQLite's autocommit. 0, or the status of what failed (nothing is written then).
    template <typename Write>
    Status writeAlone(Write&& write) {
        if (inTransaction) return write();
        if (Status s = beginSolo(); s != status::Success) return s;
        const Status s = write();
        if (s == status::Success) return commit();
        const std::string why = error;
        rollBack();
        error = why;
        return s;
    }

    // Runs a statement without results, prepared once.
    Status run(Statement& st, const char* sql, const char* what) {
        if (!st && st.prepare(db, sql) != SQLITE_OK) return sqlFail(what);
        if (sqlite3_step(st.get()) == SQLITE_DONE) {
            st.reset();
            return status::Success;
        }
        const Status s = sqlFail(what);
        st.reset();
        return s;
    }

    // After a failed statement: if SQLite rolled the whole group back (it may, on a
    // full disk or an I/O error), the rest of the group is refused and CommitGroup
    // reports the loss. A lone write's transaction is simply over.
    void noteLostGroup(Status s) {
        if (inTransaction && sqlite3_get_autocommit(db)) {
            dropLive();
            dropChanges();
            inTransaction = false;
            giveTurnBack();
            if (!grouping) return;
            groupFailure = s;
            groupFailureWhy = "the write group failed and was rolled back: " + error;
        }
    }

    Status writeFailed(Statement& st) {
        const Status s = sqlFail("write");
        st.reset();
        noteLostGroup(s);
        return s;
    }

    Statement* updateStatement(const KeyMask& mask) {
        auto it = updates.find(mask);
        if (it != updates.end()) return &it->second;
        std::string sql = "UPDATE kx_records SET ver = ver + 1, data = ?1";
        int param = 2;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (hasKey(mask, i)) sql += ", " + keys[i].column + " = ?" + std::to_string(param++);
        }
        sql +=
            " WHERE pos = ?" + std::to_string(param) + " AND ver = ?" + std::to_string(param + 1);
        Statement st;
        if (st.prepare(db, sql) != SQLITE_OK) return nullptr;
        return &updates.emplace(mask, std::move(st)).first->second;
    }

    // Journals the change of the current record to `record`, in the write's
    // transaction: before the record's own write, so that a failed write can take it
    // back (dropLastChange).
    Status journalChange(ByteView record) {
        // The pack is written at the commit, in the write's transaction; a full one
        // goes in before the next change, so that the last change can still be taken
        // back from memory.
        if (pack.size() >= kPackBytes || packOfAnotherRun()) {
            if (Status s = writePack(); s != status::Success) return s;
        }
        packChange(record, &digests);
        return status::Success;
    }

    // The changes packed so far into the journal, in the open transaction.
    Status writePack() {
        if (packCount == 0) return status::Success;
        if (!packInsert &&
            packInsert.prepare(db,
                               "INSERT INTO kx_edits (run, seq, last, again, changes)"
                               " VALUES (?1, ?2, ?3, ?4, ?5)") != SQLITE_OK) {
            return sqlFail("write");
        }
        digests.putInto(pack);
        journal_pack::seal(pack, packRun, packSeq, packSeq + packCount - 1);
        sqlite3_stmt* st = packInsert.get();
        sqlite3_bind_int64(st, 1, packRun);
        sqlite3_bind_int64(st, 2, packSeq);
        sqlite3_bind_int64(st, 3, packSeq + packCount - 1);
        sqlite3_bind_int(st, 4, packAgain ? 1 : 0);
        sqlite3_bind_blob(st, 5, pack.data(), static_cast<int>(pack.size()), SQLITE_STATIC);
        const bool written = sqlite3_step(st) == SQLITE_DONE;
        const Status s = written ? status::Success : sqlFail("write");
        packInsert.reset();
        dropChanges();
        if (!written) noteLostGroup(s);
        return s;
    }

    void dropChanges() {
        dropPack();
        digests.clear();
    }

    // Get Direct (the record at `position`) or Step After (the first one above it).
    Status readAt(std::int64_t position, bool after) {
        Statement& query = after ? stepAfter : direct;
        if (!query &&
            query.prepare(db, after ? "SELECT ver, data, pos FROM kx_records WHERE pos > ?1"
                                      " ORDER BY pos LIMIT 1"
                                    : "SELECT ver, data, pos FROM kx_records WHERE pos = ?1") !=
                SQLITE_OK) {
            return sqlFail("read");
        }
        sqlite3_stmt* st = query.get();
        sqlite3_bind_int64(st, 1, position);
        const int rc = sqlite3_step(st);
        if (rc != SQLITE_ROW) {
            const Status s = rc != SQLITE_DONE ? sqlFail("read") : status::EndOfFile;
            query.reset();
            noteLostGroup(s);
            return s;
        }
        const int length = sqlite3_column_bytes(st, 1);
        if (length != spec.recordLength) {
            const auto bad = sqlite3_column_int64(st, 2);
            query.reset();
            return damagedRecord(bad);
        }
        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 1));
        pos = sqlite3_column_int64(st, 2);
        ver = sqlite3_column_int64(st, 0);
        data.assign(bytes, bytes + length);
        query.reset();
        return status::Success;
    }

    // A statement of its own transaction, for writes outside a group that must go
    // together (a record and its journal row). Used after readyToWrite.
    Status beginSolo() {
        if (Status s = run(begin, "BEGIN IMMEDIATE", "write"); s != status::Success) return s;
        inTransaction = true;
        return status::Success;
    }

    // Commits the open transaction, if any, with the journal's pack; the transaction is
    // over whatever the outcome.
    Status commit() {
        dropLive();
        if (!inTransaction) return status::Success;
        Status s = writePack();
        if (s == status::Success) s = stampCommit(db, stampRead, error, Stamp::WhenAJournalBegins);
        if (s == status::Success) s = run(commitGroup, "COMMIT", "commit");
        if (s != status::Success && !sqlite3_get_autocommit(db)) {
            const std::string why = error;  // the commit's reason is the one to report
            run(rollback, "ROLLBACK", "rollback");
            error = why;
        }
        inTransaction = false;
        giveTurnBack();
        return s;
    }

    // Undoes the open transaction, if any. SQLite ends a transaction even when its
    // rollback reports an error, so the group is over either way.
    Status rollBack() {
        dropLive();
        dropChanges();
        if (!inTransaction) return status::Success;
        inTransaction = false;
        const Status s =
            sqlite3_get_autocommit(db) ? status::Success : run(rollback, "ROLLBACK", "rollback");
        giveTurnBack();
        return s;
    }

    // The journal's records go into the file itself and the journal is cut to nothing,
    // so that a copy of the idle file is whole; SQLite then removes the side files if
    // no one else has the file open. Other processes' readers in the middle of a read
    // can keep it from happening: the next closer or opener then does it (what the
    // journal holds still names it the file's own, however much of it is in the file).
    // SQLite's own checkpoint at close is off (see Open): it would not take our turn.
    void emptyJournal(const std::string& path) {
        if (!writableConnection) return;
        // Replaced at its path (moved aside, say): its journal still goes into it,
        // through the descriptors, but the side files under the name sit beside another
        // file now: they are not deleted by name, but set aside.
        const bool moved = stillAtItsPath() != status::Success;
        struct stat journal {};
        if (!moved && (::stat((path + "-wal").c_str(), &journal) != 0 || journal.st_size == 0)) {
            sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
            return;
        }
        // The bulk of it first, beside other programs' writes; what the turn then
        // holds them back for is only what they wrote meanwhile.
        if (!moved) checkpointJournal(db);
        if (takeTurn() == status::Success) {
            if (moved) {
                sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
            } else {
                foldJournalIn(db);
            }
            giveTurnBack();
        }
        if (moved) setAsideOrphanedJournal(path);
    }

    // How a file is read whose folder cannot take the journal's index: `name` for
    // SQLite. Immutable when its journal holds nothing the file lacks (or is another
    // file's, which is then left unread); otherwise from a private copy of the file and
    // its journal, so that no committed record is missed. 0, or the status and `why`
    // when no copy can be made.
    Status readWithoutIndex(const std::string& path, std::string& name, std::string& why) {
        const JournalVerdict verdict = judgeJournal(path);
        if (verdict == JournalVerdict::Foreign) {
            std::fprintf(stderr,
                         "kestrix: %s: the journal beside it belongs to another file and cannot "
                         "be set aside here; the file is read without it and not written\n",
                         path.c_str());
        }
        if (verdict == JournalVerdict::HoldsNothing || verdict == JournalVerdict::Foreign) {
            name = immutableUri(path);
            return status::Success;
        }
        std::string copy;
        if (Status s = makePrivateCopy(path, privateFolder, copy, why); s != status::Success) {
            why =
                "its journal holds commits the file lacks, and its folder cannot take the "
                "journal's index (a read-only folder or mount): " +
                why;
            return s;
        }
        name = sqliteName(copy);
        return status::Success;
    }

    void closeConnection() {
        live = nullptr;
        for (KeySlot& k : keys) {
            for (Statement& st : k.nav) st.finalize();
        }
        insert.finalize();
        remove.finalize();
        count.finalize();
        begin.finalize();
        commitGroup.finalize();
        rollback.finalize();
        stampRead.finalize();
        packInsert.finalize();
        dropChanges();
        noteInsert.finalize();
        direct.finalize();
        stepAfter.finalize();
        updates.clear();
        keys.clear();
        sqlite3_close(db);
        db = nullptr;
        giveTurnBack();
        removePrivateCopy(privateFolder);
        privateFolder.clear();
    }
};

SqliteFile::SqliteFile() : SqliteFile(std::make_unique<Impl>()) {}

SqliteFile::SqliteFile(std::unique_ptr<Impl> impl) : RecordCore(*impl), impl_(std::move(impl)) {}

SqliteFile::~SqliteFile() { closeWhenDestroyed(); }

Status SqliteFile::Remove(const std::string& path, std::string* why) {
    std::string reason;
    {
        // Only a file that nobody has open: the exclusive open says so (85).
        SqliteFile file;
        Status s = file.Open(path, OpenMode::Exclusive);
        if (s == status::Success) s = file.Close();
        if (s != status::Success) {
            if (why) *why = file.lastError();
            return s;
        }
    }
    for (const char* side : {"-wal", "-shm", ""}) {
        const std::string name = path + side;
        if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
            if (why) *why = name + ": " + std::strerror(errno);
            return status::IoError;
        }
    }
    if (why) why->clear();
    return status::Success;
}

Status SqliteFile::Create(const std::string& path, const FileSpec& spec, std::string* why) {
    std::string reason;
    Status s = checkFileName(path, reason);
    if (s == status::Success) s = validateSpec(spec, reason);
    if (s == status::Success) s = checkFolder(path, reason);
    struct stat st {};
    if (s == status::Success && ::lstat(path.c_str(), &st) == 0) {
        s = status::FileExists;
        reason = "\"" + path + "\" exists already";
    }
    if (s == status::Success) s = createRecordFile(path, spec, reason);
    if (why) *why = s == status::Success ? std::string() : reason;
    return s;
}

Status SqliteFile::CreateInEmptyFile(const std::string& path, const FileSpec& spec,
                                     std::string* why) {
    std::string reason;
    Status s = checkFileName(path, reason);
    if (s == status::Success) s = validateSpec(spec, reason);
    struct stat st {};
    if (s == status::Success &&
        (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0)) {
        s = status::FileExists;
        reason = "\"" + path + "\" is not an empty file";
    }
    if (s == status::Success) s = formatRecordFile(path, spec, reason);
    if (why) *why = s == status::Success ? std::string() : reason;
    return s;
}

Status SqliteFile::openStorage(const std::string& path, OpenMode mode) {
    Impl& m = *impl_;
    if (Status s = checkFileName(path, m.error); s != status::Success) return s;
    if (Status s = m.lock.acquire(path, mode == OpenMode::Exclusive, m.error);
        s != status::Success) {
        return s;
    }
    bool readAlone = false;
    if (m.lock.alone()) {
        if (Status s = settleSideFiles(path, m.error, readAlone); s != status::Success) {
            m.lock.release();
            return s;
        }
    }
    if (Status s = m.lock.share(m.error); s != status::Success) {
        m.lock.release();
        return s;
    }

    Status s = status::IoError;
    // Read-write first, also for a ReadOnly open (its close then tidies the side files as
    // a writer's does); a file that cannot be written read-only; a file whose folder
    // cannot take the journal's side files (a read-only mount) read as immutable, or,
    // when its journal holds commits the file lacks, from a private copy of both. Beside
    // another file's journal that could not be set aside, only as immutable.
    for (int attempt = readAlone ? 2 : 0; attempt < 3; ++attempt) {
        std::string name = sqliteName(path);
        int flags =
            (attempt == 0 ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
        if (attempt == 2) {
            s = m.readWithoutIndex(path, name, m.error);
            if (s != status::Success) break;
            if (m.privateFolder.empty()) flags |= SQLITE_OPEN_URI;
        }
        s = openConnection(name, flags, m.lockWait, m.db, m.error);
        if (s == status::Success) s = readDescription(m.db, m.spec, m.error);
        if (s == status::Success) {
            syncNormally(m.db);
            m.writableConnection = attempt == 0 && sqlite3_db_readonly(m.db, "main") == 0;
            m.readOnly = mode == OpenMode::ReadOnly || !m.writableConnection;
            break;
        }
        const int code = m.db ? sqlite3_extended_errcode(m.db) & 0xFF : SQLITE_CANTOPEN;
        sqlite3_close(m.db);
        m.db = nullptr;
        if (code != SQLITE_CANTOPEN && code != SQLITE_READONLY && code != SQLITE_PERM) break;
    }
    if (s != status::Success) {
        removePrivateCopy(m.privateFolder);
        m.privateFolder.clear();
        m.lock.release();
        return s;
    }
    if (!m.readOnly) prepareForWriting(m.db, &m.journalFrames);
    if (m.writableConnection) sqlite3_db_config(m.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    m.path = m.shownName = path;
    m.readOnlyWhy = "the file is open read-only";

    m.keys.resize(m.spec.keys.size());
    for (std::size_t i = 0; i < m.spec.keys.size(); ++i) {
        m.keys[i].def = m.spec.keys[i];
        m.keys[i].column = keyColumn(m.spec.keys[i].number);
    }
    return status::Success;
}

void SqliteFile::closeStorage() {
    Impl& m = *impl_;
    m.emptyJournal(m.path);
    m.closeConnection();
    m.lock.release();
}

void SqliteFile::startRead(int slot, Read read) {
    Impl& m = *impl_;
    // Get Next and Get Previous in the open statement's direction take its next row.
    m.continuing = (read == Read::Forward || read == Read::Backward) && m.live && m.hasRecord &&
                   slot == m.curSlot && forwardNav(m.liveOp) == (read == Read::Forward);
    if (!m.continuing && read != Read::Count) m.dropLive();
}

Status SqliteFile::beginTransaction(const char* what) { return impl_->beginGroupTransaction(what); }

Status SqliteFile::commitTransaction() { return impl_->commit(); }

Status SqliteFile::rollbackTransaction() { return impl_->rollBack(); }

// Outside a group a write is a transaction of its own, with its own turn (given back by
// finishLoneWrite).
Status SqliteFile::readyForLoneWrite() {
    Impl& m = *impl_;
    if (Status s = m.takeTurn(); s != status::Success) return s;
    return m.stillAtItsPath();
}

void SqliteFile::finishLoneWrite() { impl_->giveTurnBack(); }

Status SqliteFile::readAlongKey(int slot, Seek seek, Status none) {
    Impl& m = *impl_;
    switch (seek) {
        case Seek::First:
        case Seek::Last: {
            const Nav op = seek == Seek::First ? Nav::First : Nav::Last;
            Statement* st = m.navStatement(slot, op);
            if (!st) return m.sqlFail("read");
            return m.fetch(*st, op, slot, none);
        }
        case Seek::Equal:
        case Seek::AtLeast:
            break;
    }
    return m.search(slot, Nav::GreaterOrEqual, none, seek == Seek::Equal);
}

Status SqliteFile::readNext(int slot, bool forward) { return impl_->step(slot, forward); }

Status SqliteFile::readAtPosition(std::int64_t position, bool after) {
    return impl_->readAt(position, after);
}

Status SqliteFile::countRecords(std::int64_t& count) {
    Impl& m = *impl_;
    if (!m.count && m.count.prepare(m.db, "SELECT count(*) FROM kx_records") != SQLITE_OK) {
        return m.sqlFail("read");
    }
    if (sqlite3_step(m.count.get()) != SQLITE_ROW) {
        const Status s = m.sqlFail("read");
        m.count.reset();
        m.noteLostGroup(s);
        return s;
    }
    count = sqlite3_column_int64(m.count.get(), 0);
    m.count.reset();
    return status::Success;
}

Status SqliteFile::insertRecord(std::int64_t position, ByteView record) {
    Impl& m = *impl_;
    m.dropLive();
    if (!m.insert) {
        // A position of NULL is the next one: AUTOINCREMENT never gives one twice, so a
        // journal's position stays its record's, also after the record is deleted.
        std::string sql = "INSERT INTO kx_records (pos, ver, data";
        std::string values = "VALUES (nullif(?" + std::to_string(m.keys.size() + 2) + ", 0), 1, ?1";
        for (std::size_t i = 0; i < m.keys.size(); ++i) {
            sql += ", " + m.keys[i].column;
            values += ", ?" + std::to_string(i + 2);
        }
        if (m.insert.prepare(m.db, sql + ") " + values + ")") != SQLITE_OK)
            return m.sqlFail("write");
    }
    return m.writeAlone([&] {
        sqlite3_stmt* st = m.insert.get();
        sqlite3_bind_blob(st, 1, record.data(), static_cast<int>(record.size()), SQLITE_STATIC);
        for (std::size_t i = 0; i < m.keys.size(); ++i) {
            encodeKey(m.keys[i].def, record, m.newKeys[i]);
            sqlite3_bind_blob(st, static_cast<int>(i + 2), m.newKeys[i].data(),
                              static_cast<int>(m.newKeys[i].size()), SQLITE_STATIC);
        }
        sqlite3_bind_int64(st, static_cast<int>(m.keys.size() + 2), position);
        if (sqlite3_step(st) != SQLITE_DONE) return m.writeFailed(m.insert);
        m.insert.reset();
        m.pos = sqlite3_last_insert_rowid(m.db);
        return status::Success;
    });
}

Status SqliteFile::updateRecord(ByteView record, const KeyMask& changed, bool journalled) {
    Impl& m = *impl_;
    if (m.curSlot >= 0 && hasKey(changed, static_cast<std::size_t>(m.curSlot)))
        m.dropLive();  // the record moves along it
    Statement* update = m.updateStatement(changed);
    if (!update) return m.sqlFail("write");
    // A change in a run is journalled with the write, in its transaction. A lone write
    // gets a transaction of its own (Impl::writeAlone).
    const bool solo = !m.inTransaction;
    if (solo) {
        if (Status s = m.beginSolo(); s != status::Success) return s;
    }
    const auto undo = [&m, journalled, solo](Status s) {
        if (solo) {
            const std::string why = m.error;
            m.rollBack();
            m.error = why;
        } else if (journalled && m.inTransaction) {
            m.dropLastChange(&m.digests);
        }
        return s;
    };
    if (journalled) {
        if (Status s = m.journalChange(record); s != status::Success) return undo(s);
    }
    sqlite3_stmt* st = update->get();
    sqlite3_bind_blob(st, 1, record.data(), static_cast<int>(record.size()), SQLITE_STATIC);
    int param = 2;
    for (std::size_t i = 0; i < m.keys.size(); ++i) {
        if (hasKey(changed, i)) {
            sqlite3_bind_blob(st, param++, m.newKeys[i].data(),
                              static_cast<int>(m.newKeys[i].size()), SQLITE_STATIC);
        }
    }
    sqlite3_bind_int64(st, param, m.pos);
    sqlite3_bind_int64(st, param + 1, m.ver);
    if (sqlite3_step(st) != SQLITE_DONE) return undo(m.writeFailed(*update));
    update->reset();
    if (sqlite3_changes(m.db) == 0) return undo(m.fail(status::Conflict, kChangedSinceRead));
    return solo ? m.commit() : status::Success;
}

Status SqliteFile::deleteRecord() {
    Impl& m = *impl_;
    m.dropLive();
    if (!m.remove &&
        m.remove.prepare(m.db, "DELETE FROM kx_records WHERE pos = ?1 AND ver = ?2") != SQLITE_OK) {
        return m.sqlFail("write");
    }
    return m.writeAlone([&m] {
        sqlite3_bind_int64(m.remove.get(), 1, m.pos);
        sqlite3_bind_int64(m.remove.get(), 2, m.ver);
        if (sqlite3_step(m.remove.get()) != SQLITE_DONE) return m.writeFailed(m.remove);
        m.remove.reset();
        if (sqlite3_changes(m.db) == 0) return m.fail(status::Conflict, kChangedSinceRead);
        return status::Success;
    });
}

void SqliteFile::lockWaitChanged() { sqlite3_busy_timeout(impl_->db, impl_->lockWait); }

Status SqliteFile::checkWritable() {
    Impl& m = *impl_;
    if (m.readOnly) {
        return m.fail(status::AccessDenied,
                      "the file cannot be written (its permissions, or a read-only mount)");
    }
    if (m.inTransaction) return status::Success;
    if (m.grouping && m.groupFailure != status::Success) return lockGroup("write");
    if (Status s = m.takeTurn(); s != status::Success) return s;
    // BEGIN IMMEDIATE asks for the journal's write lock, which a journal or lock file
    // that cannot be written refuses.
    Status s = m.run(m.begin, "BEGIN IMMEDIATE", "write");
    if (s == status::Success) s = m.run(m.rollback, "ROLLBACK", "write");
    m.giveTurnBack();
    return s;
}

Status SqliteFile::beginSnapshot() {
    Impl& m = *impl_;
    m.dropLive();
    // A read transaction begins at its first read.
    if (sqlite3_exec(m.db, "BEGIN; SELECT count(*) FROM kx_file", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
        const Status s = m.sqlFail("read");
        if (!sqlite3_get_autocommit(m.db))
            sqlite3_exec(m.db, "ROLLBACK", nullptr, nullptr, nullptr);
        return s;
    }
    return status::Success;
}

void SqliteFile::endSnapshot() {
    Impl& m = *impl_;
    m.dropLive();
    if (!sqlite3_get_autocommit(m.db)) sqlite3_exec(m.db, "COMMIT", nullptr, nullptr, nullptr);
}

Status SqliteFile::writeRunRow(const std::string& kind, std::int64_t undoes,
                               const std::string& details, std::int64_t& run) {
    Impl& m = *impl_;
    const bool solo = !m.inTransaction;
    if (solo) {
        if (Status s = m.beginSolo(); s != status::Success) return s;
    }
    Status s = createJournal(m.db, m.error);
    if (s == status::Success) {
        s = insertRun(m.db, kind, undoes, details, run, m.error);
        if (s != status::Success) m.noteLostGroup(s);
    }
    // Held before the row can be seen, so that no reader finds the run without it.
    if (s == status::Success) {
        s = takeRunLock(m.lock.writeDescriptor(), run, m.error);
        if (s != status::Success && !solo) {
            // The group would keep the row.
            std::string ignored;
            (void)removeRun(m.db, run, ignored);
        }
    }
    if (solo) {
        if (s == status::Success) {
            s = m.commit();
        } else {
            const std::string why = m.error;
            m.rollBack();
            m.error = why;
        }
    }
    if (s != status::Success && run != 0) dropRunLock(m.lock.writeDescriptor(), run);
    return s;
}

Status SqliteFile::writeRunEnd(const RecordState::PendingEnd& end) {
    Impl& m = *impl_;
    const auto write = [&] {
        return m.writeAlone(
            [&] { return endRun(m.db, end.run, end.ended, end.outcome, end.details, m.error); });
    };
    if (m.inTransaction) {
        const Status s = write();
        if (s != status::Success) m.noteLostGroup(s);
        return s;
    }
    // Alone (a pending end after a commit, say), with what a lone write takes.
    const bool hadTurn = m.holdsTurn;
    Status s = readyForLoneWrite();
    if (s == status::Success) s = write();
    if (!hadTurn) m.giveTurnBack();
    return s;
}

void SqliteFile::releaseRunLock(std::int64_t run) {
    dropRunLock(impl_->lock.writeDescriptor(), run);
}

Status SqliteFile::writeNote(std::int64_t line, const std::string& kind, const std::string& text) {
    Impl& m = *impl_;
    if (!m.noteInsert &&
        m.noteInsert.prepare(m.db,
                             "INSERT INTO kx_run_notes (run, seq, line, kind, text)"
                             " VALUES (?1, ?2, ?3, ?4, ?5)") != SQLITE_OK) {
        return m.sqlFail("write");
    }
    return m.writeAlone([&] {
        sqlite3_stmt* st = m.noteInsert.get();
        sqlite3_bind_int64(st, 1, m.journalRun);
        sqlite3_bind_int64(st, 2, m.noteSeq + 1);
        sqlite3_bind_int64(st, 3, line);
        sqlite3_bind_text(st, 4, kind.data(), static_cast<int>(kind.size()), SQLITE_STATIC);
        sqlite3_bind_text(st, 5, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_DONE) return m.writeFailed(m.noteInsert);
        m.noteInsert.reset();
        return status::Success;
    });
}

Status SqliteFile::writeJournalRows(const JournalRows& rows) {
    Impl& m = *impl_;
    const WriteScope scope(*this);
    if (Status s = readyToWrite(); s != status::Success) return s;
    Status s = createJournal(m.db, m.error);
    if (s == status::Success) s = insertJournalRows(m.db, rows, m.error);
    if (s != status::Success) m.noteLostGroup(s);
    return s;
}

Status SqliteFile::runState(std::int64_t run, RunState& state) {
    Impl& m = *impl_;
    bool held = false;
    if (!runLockHeld(m.lock.writeDescriptor(), run, held)) {
        state = RunState::Unknown;
    } else {
        state = held || run == m.journalRun ? RunState::Going : RunState::Stopped;
    }
    return status::Success;
}

Status SqliteFile::writePendingChanges() {
    Impl& m = *impl_;
    return m.inTransaction ? m.writePack() : status::Success;
}

sqlite3* SqliteFile::rawHandle() const { return impl_->db; }

}  // namespace kx
