#pragma once
// The record file on a PostgreSQL server (15 or later), for a store whose terminals
// on several machines share their files: record_file.h says what each operation
// promises; this is how the server keeps those promises.
//
// On the server: a catalog kx_catalog.files (id, name, record length, page size, when
// made), whose writers take turns by a lock on it, and, per file, a schema kx_f<id>
// holding open_lock (the mark's table, no rows), keys, segments, records (pos, ver,
// data, k<number> per key, as SQLite's kx_records) and the journal's runs, edits (a
// commit's changes packed in one row, as SQLite's kx_edits), changes (the older form,
// still read) and run_notes (the caller's texts, a run's details and a note's text, as
// bytes: they come in the system's code page). A file made before edits existed gets the
// table at its first run; one made before open_lock gets it at its first open by a role
// that may make tables in its schema (its owner). Names in SQL come from the engine and the file's
// integer id only; every value is bound.
//
// Locks are per record, so that terminals selling other items never wait for a run:
//   - one connection per open file, and beside it the file's mark (server_mark.h: a
//     lock on the file's table open_lock, held on a connection of its own; shared for
//     Normal and ReadOnly, exclusive for Exclusive; not granted: 85), which only a role
//     with rights on the file can take. A role that may not take it (one that may only
//     read) reads the file unmarked, as read-only: refused only beside an exclusive
//     mark, and its Exclusive open gives 46. A mark's session ended alone is taken
//     again at the next operation outside a group;
//   - a group is a transaction (BEGIN ISOLATION LEVEL READ COMMITTED, whatever the
//     server's default) begun at its first write, its first operation
//     (GroupStart::FirstOperation, whose reads then lock the rows they return until
//     CommitGroup) or at once (Now: nothing is locked by it); a write outside a group is
//     a READ COMMITTED transaction of its own, the write and its commit two round trips;
//   - Update and Delete check the row's version against the one read (80);
//   - a row lock not granted within lockWait() gives 84;
//   - every write in a group that goes to the server at once, and every locking read,
//     sits in a savepoint, so that a failed one rolls back only itself;
//   - an Update in a group of a record the group holds (locked by its read or its
//     write) that keeps every key value cannot fail on a key or a lock: it is held back
//     and sent with the others, the group's journal changes and its notes in one
//     statement at CommitGroup (or before another write, a read of the journal, or
//     when many wait). Reads see held-back writes at once. Should that statement fail,
//     or find a record not as the group held it, the whole group is lost (CommitGroup,
//     or the operation that sent it, gives the status; 80 for the record).
// Get Next and Get Previous are served from a batch read ahead along the key; a locking
// Get Equal on a key with duplicates locks the value's records and the one after them.
// When a group's locking Get Equals go up such a key, each further read takes and locks
// the records from the value on (32, then twice as many each time, up to 256), and a
// Get Equal of a value among the rows read in order (up to the last one's value) is
// answered from them: found or not, with no round trip.
//
// A server that goes away mid-operation gives IoError (2): the record manager's
// statuses have none for a lost session. An open group is lost with it, and
// CommitGroup says so. The next operation outside a group connects again. So does a
// round trip that has no answer within the reply wait (server_reply.h): the connection
// is dropped, and the operation gives 2, "did not answer within".
//
// A commit whose answer is lost (the link broke after the COMMIT went) is not taken for
// a failure: every transaction that writes has its id from its first write (in the same
// round trip), and the connection is made again to ask the server how it ended
// (Connection::commit). CommitGroup, and a write outside a group, then give 0 when the
// server kept it, 2 when it did not, and OutcomeUnknown (96) when the server cannot be
// reached or asked: the group or the write may or may not be in the file, and lastError
// says so. A transaction the server ends for another user's writes (a deadlock, a
// serialization failure) gives Conflict (80) in those words, never a lock's 84; a write
// outside a group, or a group's first statement (nothing of it answered yet), is tried
// again first, three times at most.
//
// EndRun outside a group whose end cannot be written for the link (2, or 96) gives that
// status and keeps the end, to be written once (an end already there is not written
// again) with this file's next write outside a group, its next commit, or Close, on a
// connection made again.
//
// Passwords come from libpq's own sources (~/.pgpass, PGPASSWORD, service files) or
// the URI; no message ever quotes one.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/record_backend.h"

struct pg_conn;
struct pg_result;

namespace kx {

// The back end's own pieces, shared by its sources (engine/server_*.cc).

// Values bound to a statement, each sent in binary: integers as int8, bytes as bytea,
// texts as text. Byte and text values are referred to, not copied: keep them alive
// until the statement has run.
class ServerParams {
public:
    ServerParams& int8(std::int64_t v);
    ServerParams& bytes(ByteView v);
    ServerParams& text(const std::string& v);
    ServerParams& boolean(bool v);
    ServerParams& int4(std::int32_t v);
    // One-dimensional arrays (int8[], bytea[], text[]), copied into the parameters.
    ServerParams& int8Array(const std::vector<std::int64_t>& v);
    ServerParams& bytesArray(const std::vector<ByteView>& v);
    ServerParams& textArray(const std::vector<std::string>& v);

    int count() const { return static_cast<int>(types_.size()); }
    const unsigned* types() const { return types_.data(); }
    const char* const* values() const { return values_.data(); }
    const int* lengths() const { return lengths_.data(); }
    const int* formats() const { return formats_.data(); }

private:
    void add(unsigned type, const char* value, int length);
    // PostgreSQL's binary array: dimensions, element type, then each element's length and
    // bytes.
    template <typename Element>
    ServerParams& array(unsigned arrayType, unsigned elementType, const std::vector<Element>& v);
    std::vector<unsigned> types_;
    std::vector<const char*> values_;
    std::vector<int> lengths_, formats_;
    std::vector<std::unique_ptr<char[]>> owned_;  // the integers' binary forms
};

// A statement's result, in binary.
class ServerResult {
public:
    ServerResult() = default;
    explicit ServerResult(pg_result* r) : r_(r) {}
    ~ServerResult();
    ServerResult(ServerResult&& other) noexcept : r_(other.r_) { other.r_ = nullptr; }
    ServerResult& operator=(ServerResult&& other) noexcept;
    ServerResult(const ServerResult&) = delete;
    ServerResult& operator=(const ServerResult&) = delete;

    int rows() const;
    bool isNull(int row, int column) const;
    std::int64_t integer(int row, int column) const;  // int2, int4 or int8; 0 for NULL
    bool boolean(int row, int column) const;
    ByteView bytes(int row, int column) const;
    std::string text(int row, int column) const;
    std::int64_t affected() const;  // rows a write changed
    pg_result* get() const { return r_; }

private:
    pg_result* r_ = nullptr;
};

namespace server {

// A connection with the engine's ways: statements prepared once, results in binary,
// the server's errors as our statuses, a lost connection noticed and told as such.
// Every round trip waits at most serverReplyWait() (server_reply.h), a statement the lock
// wait allowed it more: then the connection is dropped and the operation gives 2 with
// "did not answer within". The session's transactions are READ COMMITTED, and the server
// gives up on a statement when we would (statement_timeout), whatever its defaults.
class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects to `url` (a libpq URI). 0, or 2 (46 when the server wants a password
    // we do not have) with `why`.
    [[nodiscard]] Status open(const std::string& url, std::string& why);
    // Connects again, a new session (after a loss). 0 or 2.
    [[nodiscard]] Status reset(std::string& why);
    void close();
    bool isOpen() const { return conn_ != nullptr; }
    // The connection broke (the server went away, or did not answer in time) since it was
    // made or reset.
    bool lost() const { return lost_; }
    // Whether the server has closed the idle connection (a restart ends every session
    // with a last message): looked at without waiting, so that a statement is not sent
    // into a connection already gone. True (lost() then) with `why`.
    bool closedByServer(std::string& why);
    // The URI as messages show it (shownLocation: without any password).
    const std::string& shownUrl() const { return shownUrl_; }
    // The SQLSTATE of the last failure ("" when the server gave none).
    const std::string& failedState() const { return failedState_; }
    // Counts the sessions made (open and reset): a new one holds none of an old one's
    // locks or settings.
    std::int64_t session() const { return session_; }
    // How much longer than the reply wait a statement may take: the lock wait the session
    // has (lock_timeout).
    void allowLockWait(int ms) { lockAllowance_ = ms > 0 ? ms : 0; }

    // Runs one statement, prepared at its first use on this connection. 0, or the
    // status for what failed with `why` as "<what>: <the server's reason>". With `xid`, the
    // open transaction's id comes back with it in the same round trip.
    [[nodiscard]] Status run(const std::string& sql, const ServerParams& params, ServerResult& out,
                             const char* what, std::string& why, std::int64_t* xid = nullptr);
    // As run, inside the open transaction, in a savepoint of its own: when it fails
    // it alone is rolled back and the transaction goes on. One round trip.
    [[nodiscard]] Status runGuarded(const std::string& sql, const ServerParams& params,
                                    ServerResult& out, const char* what, std::string& why,
                                    std::int64_t* xid = nullptr);
    // A write in a transaction of its own (READ COMMITTED), committed as commit() does: 0
    // once the server holds it; 2 when it does not (a lost link, or the server refused:
    // its status); 80 when another user's writes crossed it three times in a row; 96 as
    // commit. Two round trips.
    [[nodiscard]] Status runAlone(const std::string& sql, const ServerParams& params,
                                  ServerResult& out, const char* what, std::string& why);
    // Runs our own fixed text (no values from outside), which may hold several
    // statements.
    [[nodiscard]] Status exec(const std::string& sql, const char* what, std::string& why);
    // Commits the open transaction, `xid` (0 when it wrote nothing). When the link is lost
    // before the answer, the connection is made again (a new session) and the server
    // asked how the transaction ended; a transaction our old session still runs is ended
    // first. 0 committed; 2 not (the server's reason, or "did not keep the write"); 96
    // OutcomeUnknown when the server cannot be reached or asked, `why` saying so.
    [[nodiscard]] Status commit(std::int64_t xid, const char* what, std::string& why);

    std::int64_t roundTrips() const { return roundTrips_; }

private:
    class Wait;
    // One query of a pipeline: our own fixed text, or a prepared statement and its values.
    struct Query {
        const char* text = nullptr;
        const std::string* name = nullptr;
        const ServerParams* params = nullptr;
    };

    [[nodiscard]] Status connect(bool again, std::string& why);
    int limitMs() const;
    // Sends what libpq holds and reads the server's answers until a result can be had
    // without waiting. False once the round trip's limit has passed: the connection is
    // dropped then.
    bool await(Wait& wait);
    // The results of what was sent, to their end: the first that failed, else the last.
    ServerResult collect(Wait& wait);
    // Sends `queries` in one pipeline and gives each its result (none for one skipped
    // after a failure). False when the pipeline's end did not come.
    bool pipeline(std::span<const Query> queries, ServerResult* results);
    [[nodiscard]] Status prepared(const std::string& sql, const ServerParams& params,
                                  std::string& name, const char* what, std::string& why);
    [[nodiscard]] Status failure(pg_result* r, const char* what, std::string& why);
    // After a commit's answer was lost: 0, 2 or 96 as commit says.
    [[nodiscard]] Status learnOutcome(std::int64_t xid, std::string& why);
    // pg_xact_status of `xid`, on the connection made again. False with `why`.
    bool transactionState(std::int64_t xid, std::string& state, std::string& why);

    pg_conn* conn_ = nullptr;
    std::string url_;  // as given: connecting again needs its password
    std::string shownUrl_;
    std::string failedState_;
    std::string droppedWhy_;  // the round trip whose limit passed
    bool lost_ = false;
    int pid_ = 0;  // the session's server process
    std::int64_t session_ = 0;
    int lockAllowance_ = 0;
    std::int64_t roundTrips_ = 0;
    std::unordered_map<std::string, std::string> statements_;  // SQL to its name
};

// The status for an SQLSTATE (five characters; empty when the server gave none).
[[nodiscard]] Status statusFromSqlState(const std::string& state);

// "kx_f<id>".
std::string fileSchema(std::int64_t id);

// The statement that makes a file's table of the journal's edits (run_journal.h's
// kx_edits: a pack of changes a row, journal_pack.h).
std::string editsTableSql(const std::string& schema, bool ifNotExists);

// The counter of a file's positions (its records' identity), as an expression: setval
// takes it past a position a copy put a record at.
std::string positionCounter(const std::string& schema);

// The lock-wait setting for `ms` (0: not waiting, which PostgreSQL spells as 1 ms,
// as its 0 would mean waiting for ever).
std::string lockTimeoutValue(int ms);

// In a transaction the caller has begun on `c`: makes the catalog when there is none,
// then the new, empty file `name` (its catalog row and tables) with `spec`, validated
// already. 0 with its id; 59 the name is taken; 11 a name the server's encoding cannot
// hold; 46; 18; 2.
[[nodiscard]] Status createFileIn(Connection& c, const std::string& name, const FileSpec& spec,
                                  std::int64_t& id, std::string& why);
// In a transaction the caller has begun on `c`: drops the file `id`, its tables and its
// catalog row. 0; 46; 2.
[[nodiscard]] Status dropFileIn(Connection& c, std::int64_t id, std::string& why);
// In a transaction the caller has begun on `c`: the file `id` takes the name `name`,
// from the file `replaced` (0 for none), which has it and takes `aside` instead (to be
// dropped once this has been committed: a drop waits for every lock on the file's
// tables, a rename for none). 0; 59 another file has the name; 2.
[[nodiscard]] Status renameFileIn(Connection& c, std::int64_t id, const std::string& name,
                                  std::int64_t replaced, const std::string& aside,
                                  std::string& why);

// Reads a file's description from its schema (keys and segments) and checks it
// against validateSpec. 0; 2 "not a record file: ..." when it is not one of ours.
[[nodiscard]] Status readDescription(Connection& c, const std::string& schema, FileSpec& spec,
                                     std::string& why);

}  // namespace server

class ServerFile final : public RecordCore {
public:
    ServerFile();
    ~ServerFile() override;  // closes the file; an open group is committed

    // Makes a new, empty record file at `location` (server_location.h), in one
    // transaction. 0; 11 a bad location or name; 59 the file exists; 27, 22, 24 as
    // validateSpec says; 46 the server refuses us the rights (or wants a password);
    // 18 the server's disk is full; 2 the server cannot be reached or failed.
    [[nodiscard]] static Status Create(const std::string& location, const FileSpec& spec,
                                       std::string* why);
    // CheckRecordFile for a server file: the description, every record's length and
    // stored key values against its bytes, unique keys, and the journal, all in one
    // snapshot. 0 when sound; 2 with the reason in `why`; or the status Open gave.
    [[nodiscard]] static Status Check(const std::string& location, std::string& why);
    // Whether a record file of that name is on the server. 0; 11; 2.
    [[nodiscard]] static Status Exists(const std::string& location, bool& exists, std::string& why);
    // Drops the file: its records, description and journal. 0; 11; 12 no such file;
    // 85 open somewhere; 84 its tables read in a session beyond 10 s; 46; 2.
    [[nodiscard]] static Status Remove(const std::string& location, std::string& why);
    // A text kept on the server beside its record files under a name of its own (the
    // data dictionary, "URL#dictionary.toml"): read whole, or written whole in one
    // transaction (replacing one of that name). 0; 11; 12 none of that name; 46; 2.
    [[nodiscard]] static Status ReadText(const std::string& location, std::string& text,
                                         std::string& why);
    [[nodiscard]] static Status WriteText(const std::string& location, const std::string& text,
                                          std::string& why);

    [[nodiscard]] Status runState(std::int64_t run, RunState& state) override;
    [[nodiscard]] Status readRuns(std::int64_t only, std::vector<JournalRun>& runs,
                                  std::string& why) override;
    [[nodiscard]] Status readChanges(std::int64_t run, bool newestFirst, std::int64_t cursor,
                                     int limit, std::vector<StoredChange>& batch) override;
    [[nodiscard]] Status readRepeatedChanges(std::int64_t run,
                                             std::vector<StoredChange>& rows) override;
    [[nodiscard]] Status readNotes(
        std::int64_t run, std::int64_t cursor, int limit,
        std::vector<std::pair<std::int64_t, JournalNoteRow>>& batch) override;
    [[nodiscard]] Status checkJournal(std::string& why) override;
    [[nodiscard]] Status readJournalRows(JournalRows::Kind kind, std::int64_t run, std::int64_t seq,
                                         int limit, JournalRows& rows) override;
    [[nodiscard]] Status writeJournalRows(const JournalRows& rows) override;

    // Round trips to the server since Open, for the tests of the read-ahead.
    std::int64_t roundTrips() const;

private:
    struct Impl;
    explicit ServerFile(std::unique_ptr<Impl> impl);

    [[nodiscard]] Status openStorage(const std::string& location, OpenMode mode) override;
    void closeStorage() override;
    [[nodiscard]] Status ready() override;
    void startRead(int slot, Read read) override;
    [[nodiscard]] Status beginTransaction(const char* what) override;
    [[nodiscard]] Status commitTransaction() override;
    [[nodiscard]] Status rollbackTransaction() override;
    [[nodiscard]] Status readAlongKey(int slot, Seek seek, Status none) override;
    [[nodiscard]] Status readNext(int slot, bool forward) override;
    [[nodiscard]] Status readAtPosition(std::int64_t position, bool after) override;
    [[nodiscard]] Status countRecords(std::int64_t& count) override;
    [[nodiscard]] Status insertRecord(std::int64_t position, ByteView record) override;
    [[nodiscard]] Status updateRecord(ByteView record, const KeyMask& changed,
                                      bool journalled) override;
    [[nodiscard]] Status deleteRecord() override;
    [[nodiscard]] Status checkWritable() override;
    [[nodiscard]] Status beginSnapshot() override;
    void endSnapshot() override;
    [[nodiscard]] Status writeRunRow(const std::string& kind, std::int64_t undoes,
                                     const std::string& details, std::int64_t& run) override;
    [[nodiscard]] Status writeRunEnd(const RecordState::PendingEnd& end) override;
    void releaseRunLock(std::int64_t run) override;
    bool endWaitsAfter(Status s) const override;
    [[nodiscard]] Status writeNote(std::int64_t line, const std::string& kind,
                                   const std::string& text) override;

    std::unique_ptr<Impl> impl_;

    // For Check and the journal's readers and copiers (server_check.cc, server_journal.cc,
    // server_copy.cc): a statement as a read, or as a write (in the open group).
    [[nodiscard]] Status readStatement(const std::string& sql, const ServerParams& params,
                                       ServerResult& out, const char* what);
    [[nodiscard]] Status writeStatement(const std::string& sql, const ServerParams& params,
                                        ServerResult& out, const char* what);
    const std::string& schema() const;
    // The journal's edits table by name, or a stand-in with no rows on a file that has
    // none yet.
    [[nodiscard]] Status editsTable(std::string& table);
};

}  // namespace kx
