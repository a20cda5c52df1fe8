#include "engine/server_file.h"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "engine/journal_pack.h"
#include "engine/key_codec.h"
#include "engine/record_schema.h"
#include "engine/server_location.h"
#include "engine/server_mark.h"
#include "engine/server_reply.h"

namespace kx {
namespace {

constexpr char kChangedSinceRead[] =
    "the record was changed or deleted by another user since it was read";

// Read-ahead along a key: a walk's first read fetches a few rows, each further one
// twice as many up to the most, so that a short look costs little and a long walk few
// round trips.
constexpr int kFirstBatch = 8;
constexpr int kMostBatch = 512;
// A locking read takes the rest of the key value's duplicates at once (the run walks
// one style's records and writes each), at most this many.
constexpr int kMostLocked = 256;
// A group whose locking Get Equals go up a key with duplicates (the run, style after
// style) reads and locks ahead along it: this many records at first, twice as many at
// each further read up to kMostLocked, so that the next values cost no round trip.
constexpr int kFirstAhead = 32;
// Tries of a group's first statement that the server ended for another user's writes.
constexpr int kMostTries = 3;
// A batch holds at most about this many bytes of records, whatever their length.
constexpr int kBatchBytes = 1 << 20;
// Rows read ahead without a lock or a snapshot to keep them as read serve a walk for
// this long: a Get Next pressed by a person later reads what the file holds then.
constexpr std::chrono::milliseconds kBatchFresh{1000};
// Updates held back in a group are sent together once this many records or bytes wait:
// one statement's worth, small enough for the server to take at once.
constexpr std::size_t kMostQueued = 2048;
constexpr std::size_t kQueueBytes = 4 << 20;

using Clock = std::chrono::steady_clock;

// The ways a read finds its rows along a key.
// EqualThenNext: a value's duplicates and, when it has some and fewer than the limit,
// the first record after them, so that a walk through the value needs no read of its
// own to find where it ends (locking reads only).
enum class Form {
    First,
    Last,
    AtLeast,
    Equal,
    After,
    Before,
    SameAfter,
    SameBefore,
    EqualThenNext
};
constexpr int kForms = 9;

bool forwardForm(Form f) { return f != Form::Last && f != Form::Before && f != Form::SameBefore; }

struct KeySlot {
    KeyDef def;
    std::string column;
    int valueLength = 0;
    std::array<std::array<std::string, 2>, kForms> sql;  // [form][locking]
};

struct Row {
    std::int64_t pos = 0;
    std::int64_t ver = 0;
    Bytes data;
    Bytes key;  // the value along the batch's key
};

// Rows read ahead along one key in one direction. rows[next - 1] is the current
// record when the batch goes on from it. A batch is good only within the transaction
// (or the time outside one) it was read in, and for the same kind of read.
struct Batch {
    bool valid = false;
    int slot = -1;
    bool forward = true;
    bool locked = false;
    std::uint64_t generation = 0;
    int limit = 0;          // the rows asked for
    bool oneValue = false;  // the rows of one key value only
    // Every record with a value from `low` up to (not including) the last row's is among
    // the rows, so that a Get Equal of such a value is answered from them (locking reads
    // only: what they hold stays as read until the transaction ends).
    bool complete = false;
    Bytes low;
    Clock::time_point readAt;
    std::vector<Row> rows;
    std::size_t next = 0;
};

}  // namespace

struct ServerFile::Impl : RecordState {
    server::Connection conn;
    server::FileMarks marks;  // the file's mark, on a connection of its own
    OpenMode mode = OpenMode::Normal;
    bool marked = true;    // false: read without a mark, which the role may not take
    bool relock = false;   // the file's mark is to be taken again (a new connection)
    bool writable = true;  // the server lets us write the records (found at Open)
    std::string url;       // as given, to connect again: never shown
    std::string location;  // as shown in messages: without a password
    std::string name;
    std::int64_t id = 0;
    std::string schema;
    std::vector<KeySlot> keys;

    int sessionTimeout = -1;  // the lock wait the session has, -1 unknown
    int localTimeout = -1;    // the lock wait the open transaction has

    Batch batch;
    int mostBatch = kMostBatch;  // for this file's record length
    int mostLocked = kMostLocked;
    // The open transaction's last locking Get Equal on a key with duplicates: its key,
    // value and the size of the next read ahead.
    struct {
        std::uint64_t generation = 0;
        int slot = -1;
        Bytes value;
        int ahead = kFirstAhead;
    } walk;
    // Step After's rows by position, read from `from` on.
    struct {
        bool valid = false;
        bool locked = false;
        std::uint64_t generation = 0;
        int limit = 0;
        std::int64_t from = 0;
        Clock::time_point readAt;
        std::vector<Row> rows;
    } byPos;

    // The transaction: a group's, or a snapshot's (inTransaction then too). `worked` once
    // a statement in it has gone through: from then on a failed one must roll back only
    // itself. `written` once it has written, with `xid` its id (taken with its first write,
    // in the same round trip), by which a commit whose answer is lost is looked up.
    bool worked = false;
    bool written = false;
    std::int64_t xid = 0;
    std::int64_t session = 0;      // the connection's session our locks and settings are in
    std::uint64_t generation = 0;  // bumped at every transaction's start and end

    bool hasEdits = false;       // the journal's edits table is known to be there
    bool editsMadeHere = false;  // made in the open transaction (gone if it is rolled back)

    // The current record is locked by the open transaction (read FOR UPDATE in it, or
    // written by it) while curHeldIn is the transaction's generation.
    bool curHeld = false;
    std::uint64_t curHeldIn = 0;

    // Updates held back to be sent together (Update says which): records the group holds
    // locked whose key values stay, so that their writes cannot fail on a key or a lock.
    // One statement sends them, with the journal's changes and notes, at the commit,
    // before any other write, before the journal is read, or when the queue is full.
    // Reads see them: rows read are given their queued bytes (their keys, which order
    // and pick the rows, are the server's). The journal's changes wait in the state's pack.
    struct Queued {
        std::int64_t pos = 0;
        std::int64_t ver = 0;     // as the server has it
        std::int64_t newVer = 0;  // as it is to be
        Bytes data;
    };
    std::vector<Queued> queue;
    std::unordered_map<std::int64_t, std::size_t> queuedAt;
    std::size_t queueBytes = 0;
    struct QueuedNote {
        std::int64_t seq = 0, line = 0;
        std::string kind, text;
    };
    std::vector<QueuedNote> notes;

    std::string insertSql, insertAtSql, updateSql, journalledUpdateSql, deleteSql, directSql[2],
        stepSql[2];

    void clearPosition() {
        RecordState::clearPosition();
        curHeld = false;
    }

    bool held() const { return curHeld && curHeldIn == generation && inTransaction && !snapshot; }
    void hold(bool locked) {
        curHeld = locked;
        curHeldIn = generation;
    }

    // A row just read, as this connection's queued writes make it.
    void overlay(Row& row) const {
        if (queue.empty()) return;
        if (const auto it = queuedAt.find(row.pos); it != queuedAt.end()) {
            row.data = queue[it->second].data;
            row.ver = queue[it->second].newVer;
        }
    }

    bool lockMode() const {
        return grouping && lockAtFirstOp && !readOnly && !snapshot && writable;
    }

    // Whether rows read at `readAt` may still be served as the file's.
    bool stillFresh(bool locked, Clock::time_point readAt) const {
        return locked || snapshot || Clock::now() - readAt < kBatchFresh;
    }

    // ---- Statements and transactions

    // The transaction is gone with the connection: a group's writes are lost and the
    // rest of the group is refused with the loss; a snapshot's reads fail until its end.
    void transactionLost() {
        dropQueued();
        if (inTransaction && !snapshot) {
            groupFailure = status::IoError;
            groupFailureWhy = "the write group was lost: " + error;
        }
        if (inTransaction) transactionOver(false);
        inTransaction = false;
        ++generation;
        batch.valid = false;
    }

    Status afterFailure(Status s) {
        if (conn.lost()) {
            transactionLost();
        } else if (inTransaction && !worked) {
            // The transaction's first statement failed: there is nothing to keep, and
            // the transaction begins again at the next one.
            std::string ignored;
            (void)conn.exec("ROLLBACK", "rollback", ignored);
            inTransaction = false;
            ++generation;
        }
        return s;
    }

    // The lock wait, and the server's bound on a statement beside it (the reply wait
    // and the lock wait: server_reply.h), for the session or the open transaction.
    std::string waitSettings(bool local) const {
        const std::string set = local ? "SET LOCAL " : "SET ";
        return set + "lock_timeout = " + server::lockTimeoutValue(lockWait) + "; " + set +
               "statement_timeout = " + std::to_string(serverReplyWait() + lockWait);
    }

    Status applyLockWait() {
        if (inTransaction) {
            if (localTimeout == lockWait) return status::Success;
            conn.allowLockWait(lockWait);
            if (Status s = conn.exec(waitSettings(true), "lock wait", error);
                s != status::Success) {
                return s;
            }
            localTimeout = lockWait;
        } else if (sessionTimeout != lockWait) {
            conn.allowLockWait(lockWait);
            if (Status s = conn.exec(waitSettings(false), "lock wait", error);
                s != status::Success) {
                return s;
            }
            sessionTimeout = lockWait;
        }
        return status::Success;
    }

    enum class Kind { Read, Write };

    // A statement: in the open transaction (guarded once it has worked), or outside one on
    // its own, a write then in a transaction of its own whose commit is made sure of.
    Status statement(const std::string& sql, const ServerParams& params, ServerResult& out,
                     const char* what, Kind kind = Kind::Read) {
        if (Status s = applyLockWait(); s != status::Success) return afterFailure(s);
        if (kind == Kind::Write && !inTransaction) {
            const Status s = conn.runAlone(sql, params, out, what, error);
            return s == status::Success ? s : afterFailure(s);
        }
        for (int tries = 1;; ++tries) {
            std::int64_t* id = kind == Kind::Write && inTransaction && xid == 0 ? &xid : nullptr;
            const bool first = inTransaction && !worked;
            const Status s = inTransaction && worked
                                 ? conn.runGuarded(sql, params, out, what, error, id)
                                 : conn.run(sql, params, out, what, error, id);
            if (s == status::Success) {
                if (inTransaction) worked = true;
                if (kind == Kind::Write) written = true;
                return status::Success;
            }
            // A transaction's first statement, ended by the server for another user's
            // writes: nothing of the group has been answered yet, so it begins again.
            const std::string state = conn.failedState();
            afterFailure(s);
            if (!first || tries == kMostTries || (state != "40001" && state != "40P01")) return s;
            if (Status b = begin(); b != status::Success) return b;
        }
    }

    Status begin() {
        if (Status s = conn.exec("BEGIN ISOLATION LEVEL READ COMMITTED; " + waitSettings(true),
                                 "begin", error);
            s != status::Success) {
            if (conn.lost()) transactionLost();
            return s;
        }
        inTransaction = true;
        worked = written = false;
        xid = 0;
        localTimeout = lockWait;
        ++generation;
        return status::Success;
    }

    // A commit whose answer is lost is looked up (Connection::commit): the group is kept
    // (0), lost (2), or its fate unknown (96).
    Status commit() {
        if (!inTransaction || snapshot) return status::Success;
        if (Status s = flush(); s != status::Success) return s;
        Status s = conn.commit(written ? xid : 0, "commit", error);
        inTransaction = false;
        ++generation;
        // A group that wrote nothing loses nothing with the answer to its commit.
        if (s == status::OutcomeUnknown && !written) s = status::Success;
        if (s == status::OutcomeUnknown) {
            error = "the write group may or may not have been kept: " + error;
        } else if (s != status::Success) {
            error = "the write group was lost: " + error;
        }
        editsEnded(s == status::Success);
        return s;
    }

    Status rollBack() {
        dropQueued();
        if (!inTransaction || snapshot) return status::Success;
        inTransaction = false;
        ++generation;
        editsEnded(false);
        if (conn.lost()) return status::Success;
        std::string ignored;
        (void)conn.exec("ROLLBACK", "rollback", ignored);
        return status::Success;
    }

    // A transaction that made the journal's edits table takes it along when it is lost.
    void editsEnded(bool kept) {
        if (editsMadeHere && !kept) hasEdits = false;
        editsMadeHere = false;
    }

    // The transaction ended here, not by the core: with the session, or lost whole. Its
    // run's lock, if it began one, stands in nobody's way (the number is never given
    // again) and goes with the session.
    void transactionOver(bool kept) {
        (void)transactionEnded(kept);
        editsEnded(kept);
    }

    // Before any operation: a connection lost outside a group is made again (with the
    // file's lock); inside one, the group's loss is told until it ends. In a group's open
    // transaction the connection is not looked at: most operations there are answered
    // here, and the next statement finds a loss all the same, losing the group as it must.
    Status ready() {
        if (!open) return fail(status::NotOpen, kNotOpen);
        const bool grouped = inTransaction && !snapshot;
        if (conn.lost() || (!grouped && conn.closedByServer(error))) {
            if (inTransaction) transactionLost();
            if (grouping && groupFailure != status::Success) {
                return fail(groupFailure, groupFailureWhy);
            }
            if (snapshot) {
                return fail(status::IoError,
                            "the snapshot was lost with the connection to " + conn.shownUrl());
            }
            if (Status s = conn.reset(error); s != status::Success) return s;
        }
        if (session != conn.session()) {
            // A new session (made here, or by a commit looked up): none of the old one's
            // locks or settings.
            session = conn.session();
            sessionTimeout = localTimeout = -1;
            relock = true;
        }
        // The mark's session can end alone (the server's administrator ended it): the file
        // is marked again before it is used again.
        if (!grouped && marked && marks.lost(error)) relock = true;
        if (!relock) return status::Success;
        // A new session holds none of the old one's locks.
        if (Status s = takeFileLock(); s != status::Success) return s;
        if (journalRun != 0) {
            ServerResult r;
            if (Status s = conn.run("SELECT " + runLock("pg_try_advisory_lock", "$2"),
                                    ServerParams().int8(id).int8(journalRun), r, "open", error);
                s != status::Success) {
                return s;
            }
        }
        relock = false;
        return status::Success;
    }

    // A call of `function` on the advisory lock of the file's run `run` (an expression of
    // the statement; the file's id is $1). Two keys, a space apart from the file's own lock.
    static std::string runLock(const char* function, const std::string& run) {
        return std::string(function) + "($1::int4, (" + run + " % 2147483648)::int4)";
    }

    Status takeFileLock() {
        if (!marked) return status::Success;
        Status s = marks.connect(url, error);
        if (s == status::Success) {
            s = marks.take(id, name,
                           mode == OpenMode::Exclusive ? server::MarkMode::Exclusive
                                                       : server::MarkMode::Shared,
                           error);
        }
        if (s == status::FileInUse) s = inUse();
        if (s != status::Success) marks.release();
        return s;
    }

    // Marks the file open at Open. A role the server does not let mark it reads it
    // without (the mark's rights are those of writing it, server_mark.h): its writes give
    // 46, and only a mark held exclusively already keeps it out (85). An Exclusive open
    // must have its mark: 46.
    Status markOpen(bool markTableThere) {
        marked = true;
        Status s = markTableThere ? status::Success : server::ensureMarkTable(conn, id, error);
        if (s == status::Success) s = takeFileLock();
        if (s != status::AccessDenied || mode == OpenMode::Exclusive || conn.lost()) return s;
        const std::string refused = error;
        marked = false;
        ServerResult r;
        s = conn.run(
            "SELECT EXISTS (SELECT FROM pg_locks WHERE locktype = 'relation' AND granted"
            " AND relation = to_regclass($1) AND mode = 'ExclusiveLock')",
            ServerParams().text(server::markTable(id)), r, "open", error);
        if (s == status::Success && r.boolean(0, 0)) return inUse();
        readOnlyWhy = refused + "; it is open read-only";
        return s;
    }

    Status inUse() {
        return fail(status::FileInUse, mode == OpenMode::Exclusive
                                           ? "\"" + name + "\" is open elsewhere"
                                           : "\"" + name + "\" is open exclusively elsewhere");
    }

    // ---- Reads

    const std::string& formSql(int slot, Form form, bool lock) {
        std::string& sql = keys[slot].sql[static_cast<int>(form)][lock ? 1 : 0];
        if (!sql.empty()) return sql;
        const std::string& c = keys[slot].column;
        const bool dup = keys[slot].def.duplicates;
        // A unique key orders by its value alone: its index holds no pos.
        const std::string up = dup ? " ORDER BY " + c + ", pos" : " ORDER BY " + c;
        const std::string down =
            dup ? " ORDER BY " + c + " DESC, pos DESC" : " ORDER BY " + c + " DESC";
        sql = "SELECT pos, ver, data, " + c + " FROM " + schema + ".records";
        switch (form) {
            case Form::First:
                sql += up + " LIMIT $1";
                break;
            case Form::Last:
                sql += down + " LIMIT $1";
                break;
            case Form::AtLeast:
                sql += " WHERE " + c + " >= $1" + up + " LIMIT $2";
                break;
            case Form::Equal:
                sql += " WHERE " + c + " = $1 ORDER BY pos LIMIT $2";
                break;
            case Form::After:
                sql += (dup ? " WHERE (" + c + ", pos) > ($1, $2)" : " WHERE " + c + " > $1") + up +
                       " LIMIT $3";
                break;
            case Form::Before:
                sql += (dup ? " WHERE (" + c + ", pos) < ($1, $2)" : " WHERE " + c + " < $1") +
                       down + " LIMIT $3";
                break;
            case Form::SameAfter:
                sql += " WHERE " + c + " = $1 AND pos > $2 ORDER BY pos LIMIT $3";
                break;
            case Form::SameBefore:
                sql += " WHERE " + c + " = $1 AND pos < $2 ORDER BY pos DESC LIMIT $3";
                break;
            case Form::EqualThenNext:
                // No join and no WITH: a row another user changed while we waited for its
                // lock is checked again against these conditions alone, the next record's
                // position being a value found once.
                sql += " WHERE " + c + " = $1 OR pos = (SELECT pos FROM " + schema +
                       ".records WHERE " + c + " > $1 AND EXISTS (SELECT 1 FROM " + schema +
                       ".records WHERE " + c + " = $1) ORDER BY " + c + ", pos LIMIT 1)" + up +
                       " LIMIT $2";
                break;
        }
        if (lock) sql += " FOR UPDATE";
        return sql;
    }

    // Reads a batch along the key into `batch` (left invalid on failure). The position
    // is cleared on failure.
    Status readBatch(int slot, Form form, ByteView value, std::int64_t from, int limit, bool lock) {
        batch.valid = false;
        ServerParams params;
        switch (form) {
            case Form::First:
            case Form::Last:
                break;
            case Form::AtLeast:
            case Form::Equal:
            case Form::EqualThenNext:
                params.bytes(value);
                break;
            default:
                params.bytes(value).int8(from);
        }
        params.int8(limit);
        ServerResult r;
        if (Status s = statement(formSql(slot, form, lock), params, r, "read");
            s != status::Success) {
            clearPosition();
            return s;
        }
        const auto valueLength = static_cast<std::size_t>(keys[slot].valueLength);
        batch.rows.resize(static_cast<std::size_t>(r.rows()));
        for (int i = 0; i < r.rows(); ++i) {
            const ByteView bytes = r.bytes(i, 2);
            const ByteView key = r.bytes(i, 3);
            if (bytes.size() != static_cast<std::size_t>(spec.recordLength) ||
                key.size() != valueLength) {
                return damagedRecord(r.integer(i, 0));
            }
            Row& row = batch.rows[static_cast<std::size_t>(i)];
            row.pos = r.integer(i, 0);
            row.ver = r.integer(i, 1);
            row.data.assign(bytes.begin(), bytes.end());
            row.key.assign(key.begin(), key.end());
            overlay(row);
        }
        batch.valid = true;
        batch.slot = slot;
        batch.forward = forwardForm(form);
        batch.locked = lock;
        batch.generation = generation;
        batch.readAt = Clock::now();
        batch.limit = limit;
        batch.oneValue = form == Form::Equal || form == Form::SameAfter || form == Form::SameBefore;
        batch.complete = false;
        if (form == Form::EqualThenNext) {
            // The value's rows, then at most one after them: a row that changed its key while
            // we waited for its lock ends the batch there, and the walk reads on from it.
            const Bytes wanted(value.begin(), value.end());
            std::size_t kept = 0;
            while (kept < batch.rows.size() && batch.rows[kept].key == wanted) ++kept;
            const bool nextToo = kept < batch.rows.size() && kept + 1 == batch.rows.size() &&
                                 batch.rows[kept].key > wanted;
            batch.oneValue = kept == batch.rows.size() && kept < static_cast<std::size_t>(limit);
            batch.rows.resize(kept + (nextToo ? 1 : 0));
            // All of the value and the first record after it: nothing lies between.
            batch.complete = lock && nextToo;
        } else if (form == Form::AtLeast && lock) {
            // Rows another user changed while we waited for their locks may come out of
            // order (or not at all): only rows in order tell what lies between them.
            batch.complete = true;
            for (std::size_t i = 0; i < batch.rows.size() && batch.complete; ++i) {
                const Bytes& k = batch.rows[i].key;
                batch.complete = i == 0 ? !std::lexicographical_compare(k.begin(), k.end(),
                                                                        value.begin(), value.end())
                                        : batch.rows[i - 1].key < k ||
                                              (batch.rows[i - 1].key == k &&
                                               batch.rows[i - 1].pos < batch.rows[i].pos);
            }
        }
        if (batch.complete) batch.low.assign(value.begin(), value.end());
        batch.next = 0;
        return status::Success;
    }

    // Makes the batch's next row current: 0, or `none` when it has no more rows.
    Status serveNext(Status none) {
        if (!batch.valid || batch.next >= batch.rows.size()) {
            clearPosition();
            return noRecord(none);
        }
        const Row& row = batch.rows[batch.next++];
        pos = row.pos;
        ver = row.ver;
        data = row.data;
        curKey = row.key;
        curSlot = batch.slot;
        positioned = hasRecord = true;
        hold(batch.locked && batch.generation == generation);
        return status::Success;
    }

    // Get First, Get Last, Get Equal, Get Greater or Equal.
    Status position(int slot, Form form, Status none) {
        const bool lock = lockMode();
        const bool equal = form == Form::Equal;
        if (lock && equal && keys[slot].def.duplicates) return lockedEqual(slot, none);
        int limit = kFirstBatch;
        if (lock) {
            limit = 1;
        } else if (equal) {
            form = Form::AtLeast;  // reads on past the value, for the Get Next that follows
        }
        if (Status s = readBatch(slot, form, probe, 0, limit, lock); s != status::Success) {
            return s;
        }
        if (equal && (batch.rows.empty() || batch.rows.front().key != probe)) {
            batch.valid = false;
            clearPosition();
            return noRecord(none);
        }
        return serveNext(none);
    }

    // Whether the batch holds every record of the value `probe` (none, perhaps): rows
    // read and locked in the open transaction over a range of values that takes it in.
    bool batchCovers(int slot) const {
        return batch.valid && batch.complete && batch.locked && batch.forward &&
               batch.slot == slot && batch.generation == generation && !batch.rows.empty() &&
               !(probe < batch.low) && probe < batch.rows.back().key;
    }

    // A locking Get Equal on a key with duplicates: the value's records, locked, and the
    // first record after them. When the group's Get Equals go up the key (a run, style
    // after style), the records after the value are read and locked ahead, and a value
    // that falls among them is answered without a round trip.
    Status lockedEqual(int slot, Status none) {
        const bool walking =
            walk.generation == generation && walk.slot == slot && walk.value < probe;
        if (!walking) walk.ahead = std::min(kFirstAhead, mostLocked);
        walk.generation = generation;
        walk.slot = slot;
        walk.value = probe;
        if (!batchCovers(slot)) {
            bool read = false;
            if (walking) {
                if (Status s = readBatch(slot, Form::AtLeast, probe, 0, walk.ahead, true);
                    s != status::Success) {
                    return s;
                }
                walk.ahead = std::min(walk.ahead * 2, mostLocked);
                read = batch.complete;
            }
            if (!read) {
                if (Status s = readBatch(slot, Form::EqualThenNext, probe, 0, mostLocked, true);
                    s != status::Success) {
                    return s;
                }
            }
        }
        const auto first =
            std::lower_bound(batch.rows.begin(), batch.rows.end(), probe,
                             [](const Row& row, const Bytes& value) { return row.key < value; });
        if (first == batch.rows.end() || first->key != probe) {
            // The batch stays: it may hold the next value asked for.
            clearPosition();
            return noRecord(none);
        }
        batch.next = static_cast<std::size_t>(first - batch.rows.begin());
        return serveNext(none);
    }

    // Get Next, Get Previous: from the current position along the key, from the batch
    // when it goes on from here.
    Status step(int slot, bool forward) {
        const bool lock = lockMode();
        const bool continuing = batch.valid && batch.slot == slot && batch.forward == forward &&
                                batch.locked == lock && batch.generation == generation &&
                                stillFresh(batch.locked, batch.readAt) && batch.next > 0 &&
                                batch.rows[batch.next - 1].pos == pos &&
                                batch.rows[batch.next - 1].key == probe;
        if (continuing && batch.next < batch.rows.size()) return serveNext(status::EndOfFile);
        const std::int64_t from = pos;
        if (!lock) {
            const int limit = continuing ? std::min(batch.limit * 2, mostBatch) : kFirstBatch;
            if (Status s = readBatch(slot, forward ? Form::After : Form::Before, probe, from, limit,
                                     false);
                s != status::Success) {
                return s;
            }
            return serveNext(status::EndOfFile);
        }
        // Locking: the rest of this value's duplicates at once, then the next record
        // alone, so that no record is locked that the group has not come to.
        const bool dup = keys[slot].def.duplicates;
        const bool valueDone = continuing && batch.oneValue &&
                               batch.rows.size() < static_cast<std::size_t>(batch.limit);
        if (dup && !valueDone) {
            if (Status s = readBatch(slot, forward ? Form::SameAfter : Form::SameBefore, probe,
                                     from, mostLocked, true);
                s != status::Success) {
                return s;
            }
            if (!batch.rows.empty()) return serveNext(status::EndOfFile);
        }
        const int limit = !dup && continuing ? std::min(batch.limit * 2, mostLocked) : 1;
        if (Status s =
                readBatch(slot, forward ? Form::After : Form::Before, probe, from, limit, true);
            s != status::Success) {
            return s;
        }
        return serveNext(status::EndOfFile);
    }

    // Get Direct (the record at `position`) or Step After (the first one above it, read
    // ahead in the order of insertion as a walk along a key is).
    Status readAt(std::int64_t position, bool after) {
        const bool lock = lockMode();
        const bool continuing = after && byPos.valid && byPos.locked == lock &&
                                byPos.generation == generation &&
                                stillFresh(byPos.locked, byPos.readAt) && !byPos.rows.empty() &&
                                position >= byPos.from && position < byPos.rows.back().pos;
        if (!continuing) {
            const int limit = !after ? 1
                              : lock ? 1
                              : byPos.valid && byPos.generation == generation &&
                                      !byPos.rows.empty() && position == byPos.rows.back().pos
                                  ? std::min(byPos.limit * 2, mostBatch)
                                  : kFirstBatch;
            byPos.valid = false;
            ServerResult r;
            const std::string& sql = after ? stepSql[lock ? 1 : 0] : directSql[lock ? 1 : 0];
            ServerParams params;
            params.int8(position);
            if (after) params.int8(limit);
            if (Status s = statement(sql, params, r, "read"); s != status::Success) return s;
            byPos.rows.resize(static_cast<std::size_t>(r.rows()));
            for (int i = 0; i < r.rows(); ++i) {
                Row& row = byPos.rows[static_cast<std::size_t>(i)];
                const ByteView bytes = r.bytes(i, 1);
                row.pos = r.integer(i, 2);
                if (bytes.size() != static_cast<std::size_t>(spec.recordLength))
                    return damagedRecord(row.pos);
                row.ver = r.integer(i, 0);
                row.data.assign(bytes.begin(), bytes.end());
                overlay(row);
            }
            byPos.valid = after;
            byPos.locked = lock;
            byPos.generation = generation;
            byPos.readAt = Clock::now();
            byPos.limit = limit;
            byPos.from = position;
        }
        const auto found = std::find_if(byPos.rows.begin(), byPos.rows.end(), [&](const Row& r) {
            return after ? r.pos > position : r.pos == position;
        });
        if (found == byPos.rows.end()) return status::EndOfFile;
        pos = found->pos;
        ver = found->ver;
        data = found->data;
        hold(lock);
        return status::Success;
    }

    // ---- Writes

    // After our write of the record at `at`: the batch keeps it where its value along
    // the batch's key stays (with its new bytes), or is read again.
    void wrote(std::int64_t at, const ByteView* bytes, bool batchKeyMoved) {
        byPos.valid = false;
        if (!batch.valid) return;
        for (std::size_t i = 0; i < batch.rows.size(); ++i) {
            Row& row = batch.rows[i];
            if (row.pos != at) continue;
            if (batchKeyMoved || (!bytes && i + 1 != batch.next)) {
                batch.valid = false;
                return;
            }
            if (!bytes) batch.complete = false;  // the row stays only for the Get Next
            if (bytes) {
                row.data.assign(bytes->begin(), bytes->end());
                ++row.ver;
            }
        }
    }

    // The current record's change to `after`, into the open transaction's pack of the
    // journal.
    Status packUpdate(ByteView after) {
        if (packOfAnotherRun()) {
            if (Status s = flush(); s != status::Success) return s;
        }
        packChange(after, nullptr);
        worked = true;
        return status::Success;
    }

    void dropQueued() {
        queue.clear();
        queuedAt.clear();
        queueBytes = 0;
        notes.clear();
        dropPack();
    }

    // Holds back the Update of the current record (held by the group, its keys as they
    // were) for the flush.
    Status queueUpdate(ByteView record, bool journalled) {
        if (journalled) {
            if (Status s = packUpdate(record); s != status::Success) return s;
        }
        const auto [at, fresh] = queuedAt.try_emplace(pos, queue.size());
        if (fresh) {
            queue.push_back(Queued{pos, ver, ver + 1, Bytes(record.begin(), record.end())});
            queueBytes += record.size();
        } else {
            // Written twice before the flush: one row, checked against the server's version.
            Queued& q = queue[at->second];
            q.data.assign(record.begin(), record.end());
            q.newVer = ver + 1;
        }
        worked = true;
        wrote(pos, &record, false);
        hold(true);
        if (queue.size() >= kMostQueued || queueBytes >= kQueueBytes) return flush();
        return status::Success;
    }

    // Sends what the open transaction holds back (queued Updates, the journal's pack, its
    // notes) in one statement. Should it fail, or find a record not as the group holds it,
    // the group is lost whole, as a failed commit loses it.
    Status flush() {
        if (queue.empty() && packCount == 0 && notes.empty()) return status::Success;
        ServerParams params;
        std::string parts;
        int n = 0;
        const auto next = [&n] { return "$" + std::to_string(++n); };
        const auto part = [&parts](const std::string& text) {
            parts += (parts.empty() ? "WITH " : ", ") + text;
        };
        std::vector<std::int64_t> positions, versions, newVersions;
        std::vector<ByteView> datas;
        if (!queue.empty()) {
            for (const Queued& q : queue) {
                positions.push_back(q.pos);
                versions.push_back(q.ver);
                newVersions.push_back(q.newVer);
                datas.emplace_back(q.data);
            }
            params.int8Array(positions)
                .int8Array(versions)
                .int8Array(newVersions)
                .bytesArray(datas);
            const std::string p = next(), v = next(), nv = next(), d = next();
            part("u AS (UPDATE " + schema + ".records r SET ver = v.newver, data = v.data FROM" +
                 " unnest(" + p + ", " + v + ", " + nv + ", " + d +
                 ") AS v(pos, ver, newver, data) WHERE r.pos = v.pos AND r.ver = v.ver" +
                 " RETURNING 1)");
        }
        if (packCount > 0) {
            journal_pack::seal(pack, packRun, packSeq, packSeq + packCount - 1);
            params.int8(packRun)
                .int8(packSeq)
                .int8(packSeq + packCount - 1)
                .boolean(packAgain)
                .bytes(pack);
            const std::string a = next(), b = next(), c = next(), d = next(), e = next();
            part("e AS (INSERT INTO " + schema +
                 ".edits (run, seq, last, again, changes) VALUES (" + a + ", " + b + ", " + c +
                 ", " + d + ", " + e + "))");
        }
        std::vector<std::int64_t> noteSeqs, noteLines;
        std::vector<std::string> noteKinds;
        std::vector<ByteView> noteTexts;
        if (!notes.empty()) {
            for (const QueuedNote& q : notes) {
                noteSeqs.push_back(q.seq);
                noteLines.push_back(q.line);
                noteKinds.push_back(q.kind);
                noteTexts.emplace_back(reinterpret_cast<const std::uint8_t*>(q.text.data()),
                                       q.text.size());
            }
            params.int8(journalRun)
                .int8Array(noteSeqs)
                .int8Array(noteLines)
                .textArray(noteKinds)
                .bytesArray(noteTexts);
            const std::string r = next(), q = next(), l = next(), k = next(), t = next();
            part("n AS (INSERT INTO " + schema + ".run_notes (run, seq, line, kind, text) SELECT " +
                 r + ", w.* FROM unnest(" + q + ", " + l + ", " + k + ", " + t +
                 ") AS w(seq, line, kind, text))");
        }
        const std::size_t expected = queue.size();
        // The transaction's id comes with it, for a commit whose answer is lost.
        const std::string sql =
            parts + (expected > 0 ? " SELECT count(*), pg_current_xact_id()::text::int8 FROM u"
                                  : " SELECT 0::int8, pg_current_xact_id()::text::int8");
        ServerResult r;
        Status s = applyLockWait();
        if (s == status::Success) s = conn.run(sql, params, r, "write", error);
        if (s == status::Success && r.integer(0, 0) != static_cast<std::int64_t>(expected)) {
            s = fail(status::Conflict,
                     "a record the group held was changed or deleted by another user");
        }
        if (s != status::Success) return loseGroup(s);
        written = true;
        xid = r.integer(0, 1);
        dropQueued();
        return status::Success;
    }

    // The open group's transaction is over with all of its writes: it failed as a whole.
    Status loseGroup(Status s) {
        dropQueued();
        clearPosition();
        if (conn.lost()) {
            transactionLost();
            return fail(s, groupFailureWhy);
        }
        std::string ignored;
        (void)conn.exec("ROLLBACK", "rollback", ignored);
        inTransaction = false;
        ++generation;
        batch.valid = byPos.valid = false;
        transactionOver(false);
        const std::string why = "the write group was lost: " + error;
        if (grouping) {
            groupFailure = s;
            groupFailureWhy = why;
        }
        return fail(s, why);
    }

    // The journal's edits table, made at the first run on a file made before it.
    Status ensureEdits() {
        if (hasEdits) return status::Success;
        ServerResult r;
        const std::string table = schema + ".edits";
        if (Status s = statement("SELECT to_regclass($1) IS NOT NULL", ServerParams().text(table),
                                 r, "write");
            s != status::Success) {
            return s;
        }
        if (!r.boolean(0, 0)) {
            // In a savepoint inside a group, so that a failure does not end the group.
            const std::string create = server::editsTableSql(schema, true);
            const bool guard = inTransaction;
            if (Status s = conn.exec(
                    guard ? "SAVEPOINT kx_edits; " + create + "; RELEASE SAVEPOINT kx_edits"
                          : create,
                    "write", error);
                s != status::Success) {
                if (conn.lost()) {
                    transactionLost();
                    return s;
                }
                if (guard) {
                    std::string ignored;
                    (void)conn.exec("ROLLBACK TO SAVEPOINT kx_edits; RELEASE SAVEPOINT kx_edits",
                                    "write", ignored);
                }
                // Another program made it at the same moment.
                if (conn.failedState() != "23505" && conn.failedState() != "42P07") return s;
            }
            editsMadeHere = inTransaction;
        }
        hasEdits = true;
        return status::Success;
    }

    // An end written once: one that a lost answer left in doubt is not appended twice.
    Status endRun(std::int64_t run, const std::string& ended, const std::string& outcome,
                  const std::string& details) {
        ServerResult r;
        return statement("UPDATE " + schema +
                             ".runs SET ended = $1, outcome = $2, details = details || $3"
                             " WHERE id = $4 AND ended IS NULL",
                         ServerParams()
                             .text(ended)
                             .text(outcome)
                             .bytes(ByteView(reinterpret_cast<const std::uint8_t*>(details.data()),
                                             details.size()))
                             .int8(run),
                         r, "write", Kind::Write);
    }

    void prepareSql() {
        std::string columns, values, sets;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const std::string n = "$" + std::to_string(i + 2);
            columns += ", " + keys[i].column;
            values += ", " + n;
            sets += ", " + keys[i].column + " = " + n;
        }
        const std::string p = "$" + std::to_string(keys.size() + 2);
        const std::string v = "$" + std::to_string(keys.size() + 3);
        insertSql = "INSERT INTO " + schema + ".records (ver, data" + columns + ") VALUES (1, $1" +
                    values + ") RETURNING pos";
        // At a position of its own (a copy's), the positions' counter taken past it, so that
        // no later Insert gives it again.
        const std::string counter = server::positionCounter(schema);
        insertAtSql = "WITH r AS (INSERT INTO " + schema + ".records (pos, ver, data" + columns +
                      ") OVERRIDING SYSTEM VALUE VALUES (" + p + ", 1, $1" + values +
                      ") RETURNING pos) SELECT pos, setval(" + counter + ", greatest(pos," +
                      " coalesce(pg_sequence_last_value(" + counter + "), 0))) FROM r";
        updateSql = "UPDATE " + schema + ".records SET ver = ver + 1, data = $1" + sets +
                    " WHERE pos = " + p + " AND ver = " + v;
        // A lone Update's journal row (a pack of one change) goes with the write in one
        // statement: none when the version check finds the record changed.
        const auto after = [&](int k) { return "$" + std::to_string(keys.size() + k); };
        journalledUpdateSql = "WITH u AS (" + updateSql + " RETURNING pos) INSERT INTO " + schema +
                              ".edits (run, seq, last, again, changes) SELECT " + after(4) + ", " +
                              after(5) + ", " + after(5) + ", " + after(6) + ", " + after(7) +
                              " FROM u";
        deleteSql = "DELETE FROM " + schema + ".records WHERE pos = $1 AND ver = $2";
        directSql[0] = "SELECT ver, data, pos FROM " + schema + ".records WHERE pos = $1";
        directSql[1] = directSql[0] + " FOR UPDATE";
        stepSql[0] = "SELECT ver, data, pos FROM " + schema +
                     ".records WHERE pos > $1 ORDER BY pos LIMIT $2";
        stepSql[1] = stepSql[0] + " FOR UPDATE";
    }

    void closeConnection() {
        // The mark first, and told to the server, so that others find the file free once
        // Close returns; but a server known to be gone is not waited for.
        if (conn.lost()) {
            marks.abandon();
        } else {
            marks.release();
        }
        conn.close();
        open = false;
        keys.clear();
        batch = Batch{};
        clearPosition();
    }
};

ServerFile::ServerFile() : ServerFile(std::make_unique<Impl>()) {}

ServerFile::ServerFile(std::unique_ptr<Impl> impl) : RecordCore(*impl), impl_(std::move(impl)) {}

ServerFile::~ServerFile() { closeWhenDestroyed(); }

Status ServerFile::openStorage(const std::string& location, OpenMode mode) {
    Impl& m = *impl_;
    m.curHeld = false;
    m.dropQueued();
    m.hasEdits = m.editsMadeHere = false;
    std::string url;
    if (!splitServerLocation(location, url, m.name)) {
        return m.fail(status::InvalidFileName,
                      "\"" + shownLocation(location.substr(0, location.find('#'))) +
                          "\" names no record file on a server");
    }
    m.url = url;
    m.location = shownLocation(url) + "#" + m.name;
    m.mode = mode;
    m.relock = false;
    if (Status s = m.conn.open(url, m.error); s != status::Success) return s;
    m.session = m.conn.session();
    m.sessionTimeout = m.localTimeout = -1;
    const auto notFound = [&m] {
        const std::string where = m.conn.shownUrl();
        m.closeConnection();
        return m.fail(status::FileNotFound, "\"" + m.name + "\" is not on the server at " + where);
    };
    ServerResult r;
    Status s = m.conn.run("SELECT to_regclass('kx_catalog.files') IS NOT NULL", ServerParams(), r,
                          "open", m.error);
    if (s == status::Success && !r.boolean(0, 0)) return notFound();
    // Found with whether the server lets us write it (a role that may only read, a
    // standby): as on a disk, a file that cannot be written is read without locks, and
    // its writes give 46. Then marked open; one dropped in between (put in place by a
    // restore, its name now another file's) is looked for again.
    bool found = false;
    for (int attempt = 0; s == status::Success && !found && attempt < 3; ++attempt) {
        s = m.conn.run(
            "SELECT id, record_length, page_size,"
            " coalesce(has_table_privilege(to_regclass('kx_f' || id || '.records'), 'UPDATE'),"
            " false) AND NOT pg_is_in_recovery(),"
            " to_regclass('kx_f' || id || '.open_lock') IS NOT NULL"
            " FROM kx_catalog.files WHERE name = $1",
            ServerParams().text(m.name), r, "open", m.error);
        if (s != status::Success || r.rows() == 0) break;
        m.id = r.integer(0, 0);
        s = m.markOpen(r.boolean(0, 4));
        found = s == status::Success;
        if (s == status::FileNotFound) s = status::Success;
    }
    if (s == status::IoError && m.conn.failedState() == "22021") {
        s = m.fail(status::InvalidFileName,
                   "the server's encoding cannot hold the name \"" + m.name + "\"");
    }
    if (s == status::Success && !found) return notFound();
    if (s == status::Success) {
        m.writable = r.boolean(0, 3);
        m.schema = server::fileSchema(m.id);
        m.spec.recordLength = static_cast<int>(r.integer(0, 1));
        m.spec.pageSize = static_cast<int>(r.integer(0, 2));
        s = server::readDescription(m.conn, m.schema, m.spec, m.error);
    }
    if (s == status::Success) {
        std::string probe = "SELECT pos, ver, data";
        for (const KeyDef& key : m.spec.keys) probe += ", " + keyColumn(key.number);
        s = m.conn.run(probe + " FROM " + m.schema + ".records LIMIT 0", ServerParams(), r, "open",
                       m.error);
        if (s == status::IoError && !m.conn.lost()) m.error = "not a record file: " + m.error;
    }
    if (s != status::Success) {
        // Removed between the catalog's answer and the description's read.
        if (!m.conn.lost() && m.conn.failedState() == "3F000") return notFound();
        m.closeConnection();
        return s;
    }
    if (m.marked) m.readOnlyWhy = "the file is open read-only";
    m.readOnly = mode == OpenMode::ReadOnly || !m.marked;
    m.lockable = m.writable;
    m.shownName = m.location;
    m.keys.resize(m.spec.keys.size());
    for (std::size_t i = 0; i < m.spec.keys.size(); ++i) {
        m.keys[i].def = m.spec.keys[i];
        m.keys[i].column = keyColumn(m.spec.keys[i].number);
        m.keys[i].valueLength = encodedKeyLength(m.spec.keys[i]);
    }
    m.mostBatch = std::clamp(kBatchBytes / m.spec.recordLength, kFirstBatch, kMostBatch);
    m.mostLocked = std::clamp(kBatchBytes / m.spec.recordLength, kFirstBatch, kMostLocked);
    m.prepareSql();
    return status::Success;
}

void ServerFile::closeStorage() { impl_->closeConnection(); }

Status ServerFile::ready() { return impl_->ready(); }

void ServerFile::startRead(int slot, Read read) {
    (void)slot;
    if (read == Read::ByPosition) impl_->batch.valid = false;
}

Status ServerFile::beginTransaction(const char* what) {
    (void)what;
    // Nothing is locked before the group's reads and writes: other users' writes to
    // other records never wait for a group.
    return impl_->begin();
}

Status ServerFile::commitTransaction() { return impl_->commit(); }

Status ServerFile::rollbackTransaction() { return impl_->rollBack(); }

Status ServerFile::readAlongKey(int slot, Seek seek, Status none) {
    switch (seek) {
        case Seek::First:
            return impl_->position(slot, Form::First, none);
        case Seek::Last:
            return impl_->position(slot, Form::Last, none);
        case Seek::Equal:
            return impl_->position(slot, Form::Equal, none);
        case Seek::AtLeast:
            break;
    }
    return impl_->position(slot, Form::AtLeast, none);
}

Status ServerFile::readNext(int slot, bool forward) { return impl_->step(slot, forward); }

Status ServerFile::readAtPosition(std::int64_t position, bool after) {
    return impl_->readAt(position, after);
}

Status ServerFile::countRecords(std::int64_t& count) {
    Impl& m = *impl_;
    ServerResult r;
    if (Status s =
            m.statement("SELECT count(*) FROM " + m.schema + ".records", ServerParams(), r, "read");
        s != status::Success) {
        return s;
    }
    count = r.integer(0, 0);
    return status::Success;
}

Status ServerFile::insertRecord(std::int64_t position, ByteView record) {
    Impl& m = *impl_;
    ServerParams params;
    params.bytes(record);
    for (std::size_t i = 0; i < m.keys.size(); ++i) {
        encodeKey(m.keys[i].def, record, m.newKeys[i]);
        params.bytes(m.newKeys[i]);
    }
    if (position != 0) params.int8(position);
    ServerResult r;
    if (Status s = m.statement(position != 0 ? m.insertAtSql : m.insertSql, params, r, "write",
                               Impl::Kind::Write);
        s != status::Success) {
        return s;
    }
    m.batch.valid = m.byPos.valid = false;  // the new record may fall inside them
    m.pos = r.integer(0, 0);
    m.hold(m.inTransaction);
    return status::Success;
}

Status ServerFile::updateRecord(ByteView record, const KeyMask& changed, bool journalled) {
    Impl& m = *impl_;
    bool keysStay = true;
    for (std::size_t i = 0; i < m.keys.size(); ++i) {
        if (hasKey(changed, i)) {
            keysStay = false;
        } else {
            encodeKey(m.keys[i].def, record, m.newKeys[i]);
        }
    }
    const bool batchKeyMoved =
        m.batch.slot >= 0 && hasKey(changed, static_cast<std::size_t>(m.batch.slot));
    // A record the group holds whose keys stay: its write cannot fail on a key or a lock,
    // and waits to go with the others.
    if (keysStay && m.grouping && m.held()) return m.queueUpdate(record, journalled);
    if (Status s = m.flush(); s != status::Success) return s;
    // Outside a group the write and its journal row are one statement; in one, the change
    // goes into the group's pack once the write has gone through.
    const bool alone = journalled && !m.inTransaction;
    ServerParams params;
    params.bytes(record);
    for (const Bytes& k : m.newKeys) params.bytes(k);
    params.int8(m.pos).int8(m.ver);
    Bytes pack;
    if (alone) {
        const bool again = m.changedBefore(m.pos);
        journal_pack::start(pack);
        journal_pack::append(pack, m.pos, m.journalRef, again, recordDigest(record),
                             journalEdits(m.data, record));
        journal_pack::seal(pack, m.journalRun, m.journalSeq + 1, m.journalSeq + 1);
        params.int8(m.journalRun).int8(m.journalSeq + 1).boolean(again).bytes(pack);
    }
    ServerResult r;
    if (Status s = m.statement(alone ? m.journalledUpdateSql : m.updateSql, params, r, "write",
                               Impl::Kind::Write);
        s != status::Success) {
        return s;
    }
    if (r.affected() == 0) return m.fail(status::Conflict, kChangedSinceRead);
    if (alone) {
        ++m.journalSeq;
    } else if (journalled) {
        if (Status s = m.packUpdate(record); s != status::Success) return s;
    }
    m.wrote(m.pos, &record, batchKeyMoved);
    m.hold(m.inTransaction);
    return status::Success;
}

Status ServerFile::deleteRecord() {
    Impl& m = *impl_;
    if (Status s = m.flush(); s != status::Success) return s;
    ServerResult r;
    if (Status s = m.statement(m.deleteSql, ServerParams().int8(m.pos).int8(m.ver), r, "write",
                               Impl::Kind::Write);
        s != status::Success) {
        return s;
    }
    if (r.affected() == 0) return m.fail(status::Conflict, kChangedSinceRead);
    m.wrote(m.pos, nullptr, false);
    return status::Success;
}

Status ServerFile::checkWritable() {
    Impl& m = *impl_;
    if (m.readOnly) return m.fail(status::AccessDenied, m.readOnlyWhy);
    if (Status s = m.ready(); s != status::Success) return s;
    ServerResult r;
    const std::string table = m.schema + ".records";
    if (Status s = m.statement("SELECT has_table_privilege($1, 'INSERT, UPDATE, DELETE'),"
                               " current_setting('transaction_read_only') = 'off'",
                               ServerParams().text(table), r, "check");
        s != status::Success) {
        return s;
    }
    if (!r.boolean(0, 0)) {
        return m.fail(status::AccessDenied, "the server does not let us write " + m.name);
    }
    if (!r.boolean(0, 1)) return m.fail(status::AccessDenied, "the server is read-only");
    return status::Success;
}

Status ServerFile::beginSnapshot() {
    Impl& m = *impl_;
    if (Status s = m.conn.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY; SET LOCAL "
                               "lock_timeout = " +
                                   server::lockTimeoutValue(m.lockWait),
                               "read", m.error);
        s != status::Success) {
        if (m.conn.lost()) m.transactionLost();
        return s;
    }
    m.inTransaction = true;
    m.worked = true;  // a failed read must not end the snapshot
    m.localTimeout = m.lockWait;
    ++m.generation;
    return status::Success;
}

void ServerFile::endSnapshot() {
    Impl& m = *impl_;
    if (!m.inTransaction) return;
    m.inTransaction = false;
    ++m.generation;
    std::string ignored;
    if (!m.conn.lost()) (void)m.conn.exec("COMMIT", "read", ignored);
}

Status ServerFile::writeRunRow(const std::string& kind, std::int64_t undoes,
                               const std::string& details, std::int64_t& run) {
    Impl& m = *impl_;
    if (Status s = m.ensureEdits(); s != status::Success) return s;
    // A failed first statement of a group ends its transaction: it begins again.
    if (Status s = readyToWrite(); s != status::Success) return s;
    ServerResult r;
    const std::string started = journalTimeNow();
    // The run's lock is taken by the statement that makes its row, so that no reader
    // finds the run without it. The session holds it until EndRun or its end; a number
    // whose row is rolled back is never given again, so its lock stands in nobody's way.
    if (Status s = m.statement(
            "INSERT INTO " + m.schema +
                ".runs (kind, undoes, started, details) VALUES ($2, nullif($3, 0), $4, $5)"
                " RETURNING id, " +
                Impl::runLock("pg_try_advisory_lock", "id"),
            ServerParams().int8(m.id).text(kind).int8(undoes).text(started).bytes(
                ByteView(reinterpret_cast<const std::uint8_t*>(details.data()), details.size())),
            r, "write", Impl::Kind::Write);
        s != status::Success) {
        return s;
    }
    run = r.integer(0, 0);
    if (!r.boolean(0, 1))
        return m.fail(status::IoError, "the run's lock is held by another session");
    return status::Success;
}

// Written once: an end a lost answer left in doubt is not appended twice. A pending one
// goes on a connection made again if need be.
Status ServerFile::writeRunEnd(const RecordState::PendingEnd& end) {
    Impl& m = *impl_;
    if (m.conn.lost()) {
        if (Status s = m.ready(); s != status::Success) return s;
    }
    return m.endRun(end.run, end.ended, end.outcome, end.details);
}

void ServerFile::releaseRunLock(std::int64_t run) {
    Impl& m = *impl_;
    if (m.conn.lost()) return;
    ServerResult r;
    std::string ignored;
    (void)m.conn.run("SELECT " + Impl::runLock("pg_advisory_unlock", "$2"),
                     ServerParams().int8(m.id).int8(run), r, "write", ignored);
}

// The server went away, or did not say whether it kept the end: kept to be written (once).
bool ServerFile::endWaitsAfter(Status s) const {
    return s == status::IoError || s == status::OutcomeUnknown;
}

Status ServerFile::runState(std::int64_t run, RunState& state) {
    Impl& m = *impl_;
    if (Status s = m.ready(); s != status::Success) return s;
    ServerResult r;
    if (Status s = m.statement(
            "SELECT EXISTS (SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND objsubid = 2"
            " AND granted AND database = (SELECT oid FROM pg_database"
            " WHERE datname = current_database()) AND classid::int8 = $1"
            " AND objid::int8 = $2 % 2147483648)",
            ServerParams().int8(m.id).int8(run), r, "read");
        s != status::Success) {
        return s;
    }
    state = r.boolean(0, 0) || run == m.journalRun ? RunState::Going : RunState::Stopped;
    return status::Success;
}

Status ServerFile::writeNote(std::int64_t line, const std::string& kind, const std::string& text) {
    Impl& m = *impl_;
    if (m.inTransaction) {
        // In a group: sent with its writes.
        m.notes.push_back(Impl::QueuedNote{m.noteSeq + 1, line, kind, text});
        m.worked = true;
        return status::Success;
    }
    ServerResult r;
    return m.statement(
        "INSERT INTO " + m.schema +
            ".run_notes (run, seq, line, kind, text) VALUES ($1, $2, $3, $4, $5)",
        ServerParams()
            .int8(m.journalRun)
            .int8(m.noteSeq + 1)
            .int8(line)
            .text(kind)
            .bytes(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())),
        r, "write", Impl::Kind::Write);
}

std::int64_t ServerFile::roundTrips() const { return impl_->conn.roundTrips(); }

Status ServerFile::readStatement(const std::string& sql, const ServerParams& params,
                                 ServerResult& out, const char* what) {
    Impl& m = *impl_;
    if (Status s = m.ready(); s != status::Success) return s;
    // The journal's readers see what the group holds back.
    if (Status s = m.flush(); s != status::Success) return s;
    return m.statement(sql, params, out, what);
}

Status ServerFile::writeStatement(const std::string& sql, const ServerParams& params,
                                  ServerResult& out, const char* what) {
    Impl& m = *impl_;
    if (Status s = readyToWrite(); s != status::Success) return s;
    if (Status s = m.flush(); s != status::Success) return s;
    return m.statement(sql, params, out, what);
}

const std::string& ServerFile::schema() const { return impl_->schema; }

}  // namespace kx
