#pragma once
// A record file: fixed-length records with keys, held in one SQLite database.
//
// Durability: every Insert, Update and Delete is atomic. It runs in its own
// transaction (WAL journal, synchronous NORMAL) unless the caller groups writes
// with BeginGroup/CommitGroup. A write acknowledged with status 0 outside a group,
// or a group acknowledged by CommitGroup, survives a kill of the process at any
// moment; the writes of a group that is rolled back, or not committed before a
// kill, are all gone together; a record is never torn. A power loss may lose the
// last commits but never corrupts the file. Readers in other processes are never
// blocked by our writes and never see half of a group.
//
// Side files: whenever no program of ours has the file open, the file alone holds every
// committed record. A writable Close folds the journal into the file and empties it,
// and the first Open after a crash folds in what a killed writer left; a journal that
// cannot belong to the file (a backup put over it) is set aside, never applied
// (side_files.h). A file replaced at its path while open is not written: writes and
// groups then give 2.
//
// Concurrency: other processes may open the same file (unless it is opened
// Exclusive). Our writers take turns at the write lock in a queue (write_queue.h), so
// a writer that waits gets it however busy the others are, as long as each holds it
// briefly. A write (and a read that must lock, and an open that meets another
// program's exclusive lock) waits a bounded time (setLockWait: 100 ms unless the
// environment's KESTRIX_LOCK_WAIT_MS says otherwise), then gives RecordInUse (84). Update or
// Delete of a record that another process changed since we read it gives Conflict
// (80) and writes nothing. A RecordFile is used by one thread at a time. Within one
// process, reach a record file only through RecordFile objects: closing any other
// descriptor of the file would drop the locks SQLite holds on it.
//
// On a PostgreSQL server (a path "postgresql://...#name", server_file.h) the locks are
// per record instead, so that terminals selling other items never wait for a run: a
// group holds the records it wrote, and in a FirstOperation group the records it read,
// not the file; other processes go on writing other records; 84 is a record's lock
// held elsewhere beyond the wait; BeginGroup(Now) begins the group and locks nothing.
// A FirstOperation group whose Get Equals go up a key with duplicates (a run, style
// after style) reads and locks a few records ahead along it: other processes wait for
// those until the group commits, as for the records it read. A Get Equal answered from
// what was read ahead sees the file as it was at that read: a record another process
// puts among those values meanwhile is seen after the group's commit. An Update in a
// group of a record the group holds that keeps its key values cannot fail on a key or a
// lock: it is sent with the group's other such writes at CommitGroup (or sooner), and
// should that send fail, the whole group is lost and CommitGroup says so, where a write
// sent at once fails alone.
//
// A file that cannot be written (its permissions, a read-only mount) opens for
// reading. When not even the journal's side files can be made beside it, it is read
// as immutable: SQLite then assumes that nobody changes it while it is open.
//
// No text from a caller ever becomes part of an SQL statement: values are bound.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/status.h"

namespace kx {

class RecordCore;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The record manager's key (and field) types, with their stored layouts.
enum class KeyType : std::uint8_t {
    String = 0,    // blank-padded characters
    Integer = 1,   // little-endian signed, 1, 2, 4 or 8 bytes
    Float = 2,     // IEEE 754, 4 or 8 bytes
    Date = 3,      // day, month, year (2 bytes little-endian); all zero is empty
    Time = 4,      // hundredths, seconds, minutes, hours
    Decimal = 5,   // packed BCD, sign in the last nibble (F/C positive, D negative)
    Money = 6,     // as Decimal
    Logical = 7,   // 1 or 2 bytes, 0 false
    ZString = 11,  // NUL-terminated characters
    Unsigned = 14  // little-endian unsigned binary, 1, 2, 4 or 8 bytes
};

using CollatingTable = std::array<std::uint8_t, 256>;

struct KeySegment {
    int position = 1;  // counted from 1, as the record manager counts
    int length = 1;
    KeyType type = KeyType::String;
    bool descending = false;
    bool caseInsensitive = false;  // string types only; ignored when the key has a collating table
};

struct KeyDef {
    int number = 0;  // need not be contiguous (0 to 118)
    std::vector<KeySegment> segments;
    bool duplicates = false;
    bool modifiable = true;
    std::optional<CollatingTable> collating;  // alternate collating sequence for string segments
};

struct FileSpec {
    int recordLength = 0;
    int pageSize = 4096;
    std::vector<KeyDef> keys;
};

enum class OpenMode { Normal, ReadOnly, Exclusive };

class RecordFile {
public:
    RecordFile();
    ~RecordFile();  // closes the file; an open group is committed
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    // Makes a new, empty record file; it appears under its name only when complete.
    // 0; 11 bad name; 35 no such folder; 59 the file exists; 27 a key outside the
    // record, with no segments, a size its type cannot have, or a number used twice or
    // outside 0 to 118; 22 bad record length (1 to 65535); 24 page size not a power of
    // two from 512 to 65536; 18 disk full; 46 folder not writable; 2 other I/O failure.
    // `why`, when given, says what failed in words.
    [[nodiscard]] static Status Create(const std::string& path, const FileSpec& spec,
                                       std::string* why = nullptr);
    // Removes a record file that no program has open (a copy that failed, say): on a
    // disk the file and its side files, on a server its tables. 0; 12 not found; 2.
    [[nodiscard]] static Status Remove(const std::string& path, std::string* why = nullptr);
    // Whether a record file of that name exists (on a disk: a file there).
    static bool Exists(const std::string& path);

    // Opens an existing record file (an open one is closed first). 0; 11 bad name or
    // not a regular file; 12 not found; 35 no such folder; 46 unreadable; 2 I/O error
    // or not a record file of ours (lastError() says which); 84 another process keeps
    // the file locked beyond the wait; 85 another process (or another RecordFile in
    // this one) holds it exclusively, or, for Exclusive, has it open at all. A Normal or
    // Exclusive open of a file that cannot be written succeeds; its writes give 46. A
    // file whose folder cannot take the journal's side files (a read-only folder or mount)
    // is read with its journal through a private copy of the two in the temporary folder
    // (TMPDIR) when the journal holds commits the file lacks; when that copy cannot be
    // made, the copy's status (46, 18, 2) or 85 (another program opened the file
    // meanwhile), with the reason.
    [[nodiscard]] Status Open(const std::string& path, OpenMode mode = OpenMode::Normal);
    // Commits an open group and closes. 0; 3 when not open; the commit's status
    // (18, 2, ...) when the group could not be committed (the file is closed all the
    // same).
    [[nodiscard]] Status Close();
    bool isOpen() const;
    const FileSpec& spec() const;  // valid while open

    // Positioning reads. keyImage is a record-sized buffer from which the key's
    // segments are taken. Each sets the current record (and the key it was found
    // along) on success and clears it on failure. 3 not open; 6 no such key;
    // 22 keyImage shorter than the record; 2 an I/O error or a damaged file; 84 in a
    // group that locks at its first operation, when the lock cannot be had.
    [[nodiscard]] Status GetEqual(int key, ByteView keyImage);  // first duplicate; 4 when none
    [[nodiscard]] Status GetGreaterOrEqual(int key, ByteView keyImage);  // 9 when none
    [[nodiscard]] Status GetFirst(int key);                              // 9 when empty
    [[nodiscard]] Status GetLast(int key);                               // 9 when empty
    // Along the key of the current record's position (or another key: the current
    // record's value on that key is used). 8 with no current record; 9 past the end.
    [[nodiscard]] Status GetNext(int key);
    [[nodiscard]] Status GetPrevious(int key);

    // Writes. Insert makes the new record current. Update rewrites the current record
    // in place: it keeps its place among its duplicates, and a key it changes moves
    // the position with the record. Delete leaves no current record, but Get Next and
    // Get Previous go on from where it was. 3 not open; 8 no current record (Update,
    // Delete); 10 a changed non-modifiable key; 5 duplicate on a unique key;
    // 80 changed (or deleted) in another process since read; 84 write lock held
    // elsewhere beyond the wait; 46 opened read-only or not writable; 18 disk full;
    // 22 wrong length. A write that fails changes nothing and keeps the position.
    [[nodiscard]] Status Insert(ByteView record);
    [[nodiscard]] Status Update(ByteView record);
    [[nodiscard]] Status Delete();

    // How long this file's writes, locking reads and opens wait for a lock held
    // elsewhere before they give 84, in milliseconds (0: they do not wait). Kept
    // across Close and Open.
    void setLockWait(int ms);
    int lockWait() const;

    // Whether the file can be written, found without writing anything: the write lock
    // is taken (waiting as a write does) and given back. 0; 3 not open; 46 the file
    // or its journal cannot be written (permissions, a read-only mount, an immutable
    // file), with the reason in lastError(); 84 held elsewhere beyond the wait; 2 other
    // I/O failures. Inside a group that holds the lock, 0 at once.
    [[nodiscard]] Status CheckWritable();

    // The number of records. 0; 3 not open; 2 I/O error; 84 as for the reads.
    [[nodiscard]] Status RecordCount(std::int64_t& count);

    // The current record's bytes; empty when there is none.
    ByteView currentRecord() const;

    // Write grouping: between BeginGroup and CommitGroup (or RollbackGroup) the writes
    // share one transaction, which holds the file's write lock: other processes' writes
    // wait for it (and give 84 after their bounded wait), their reads go on and see
    // none of the group until it is committed. When the lock is taken depends on
    // `start`:
    //   FirstWrite      at the group's first write (84 there when another writer keeps
    //                   the lock beyond the wait);
    //   FirstOperation  at the group's first read or write, so that what the group
    //                   reads stays as read until CommitGroup: no other process can
    //                   change a record between our Get and our Update of it (no 80).
    //                   A read that cannot take the lock within the wait gives 84 and
    //                   leaves no current record;
    //   Now             at once: BeginGroup gives 84 (and begins no group) when the lock
    //                   cannot be had within the wait.
    // On a file that cannot be written no lock is taken (its writes give 46). A failed
    // write inside a group rolls back only itself. Should SQLite have to roll the
    // whole group back (a full disk, an I/O error), the rest of the group's writes
    // (and, for FirstOperation, its reads) are refused with that status and
    // CommitGroup returns it. BeginGroup inside a group keeps it (taking the lock now
    // for Now). CommitGroup with nothing written is 0. 3 when not open. Keep groups
    // short: other processes cannot write while one holds the lock.
    enum class GroupStart { FirstWrite, FirstOperation, Now };
    [[nodiscard]] Status BeginGroup(GroupStart start = GroupStart::FirstWrite);
    [[nodiscard]] Status CommitGroup();
    // Ends the group, undoing every write made in it: the file is as it was at
    // BeginGroup, and there is no current record (the one read may be gone). 0, also
    // with no group or nothing written; 3 when not open.
    [[nodiscard]] Status RollbackGroup();

    // Get Direct: makes the record at `position` (currentPosition) current, with no
    // key of it chosen yet (Get Next then goes on along the key it is asked for).
    // 0; 43 no record there (never was, or deleted); 3, 2, 84 as for the reads.
    [[nodiscard]] Status GetDirect(std::int64_t position);
    // Step After: makes the record with the lowest position above `position` current
    // (0: the file's first), with no key chosen, so that records go by in the order
    // they were inserted. 0; 9 none above it; 3, 2, 84 as for the reads.
    [[nodiscard]] Status StepAfter(std::int64_t position);
    // The current record's position: fixed for the record's life, never reused. 0
    // when there is none.
    std::int64_t currentPosition() const;

    // A snapshot: the reads between BeginSnapshot and EndSnapshot see the file as it
    // was at the first of them, whatever other processes commit meanwhile (they are not
    // kept waiting). Writes are refused in it (46). 0; 3 not open; 84 as for the reads.
    [[nodiscard]] Status BeginSnapshot();
    [[nodiscard]] Status EndSnapshot();

    // The change journal (run_journal.h). Between BeginRun and EndRun every Update
    // that changes a record's bytes is journalled in the same transaction as the write:
    // the run, the record's position, the caller's reference (setJournalReference) and
    // the bytes before and after; an Update that leaves the bytes as they were is not.
    // A lone Update is then a transaction of its own with its journal row. The journal's
    // tables are made at the first BeginRun on a file made without them. `kind` is
    // "update" or "undo" (`undoes` the run undone, 0 for none); `details` is the
    // caller's text ("name=value" lines), kept as given, with the lines program, pid
    // and host added when it has none of its own. BeginRun commits the run's row at
    // once (taking the write lock as a lone write does; inside a group, in it). Until
    // EndRun (or Close, or a rollback of the group it was begun in) the run holds a lock
    // that goes with this program however it ends, so that other programs see it going
    // (run_journal.h). 0; 3 not open; 46 not writable; 84, 18, 2 as for the writes; 22 a
    // run already begun.
    [[nodiscard]] Status BeginRun(const std::string& kind, std::int64_t undoes,
                                  const std::string& details, std::int64_t& run);
    // Ends the journal's run: its end time, `outcome` ("completed", "cancelled",
    // "failed") and `moreDetails` appended to its details, in the open group if there is
    // one (then durable with CommitGroup), otherwise committed at once; outside a group,
    // a write lock that another process holds past the wait keeps the end pending (0):
    // it is written before the next write outside a group, after the next commit, or at
    // Close, and the run reads as never ended until then. On a server, an end the link
    // kept out is pending as well, and EndRun gives its status (2, or 96 when the server
    // could not say whether it kept it). A run never ended (a killed
    // one) keeps no end time. Journalling stops either way. 0; 3; 8 no run begun; the
    // write's status.
    [[nodiscard]] Status EndRun(const std::string& outcome, const std::string& moreDetails);
    std::int64_t journalRun() const;  // the run begun, 0 when none
    // Kept with every change journalled from now on (the price list's line number).
    void setJournalReference(std::int64_t reference);
    // A note of the run that is no change of a record (a line of the price list that
    // matched nothing): in the open group, or a write of its own. 0; 8 no run; the
    // write's status.
    [[nodiscard]] Status JournalNote(std::int64_t line, const std::string& kind,
                                     const std::string& text);

    // What went wrong in the last operation that did not give 0, in words.
    const std::string& lastError() const;

private:
    friend struct BackendAccess;
    std::unique_ptr<RecordCore> backend_;
    std::optional<int> lockWait_;  // as set, for a back end made at the next Open
};

// Checks a record file's structure and contents: SQLite's integrity check, the
// description, each key's index, every record's length and every stored key value
// against the record's bytes, and unique keys. 0 when sound; 2 with the reason in
// `why` when not; or the status Open gave (12, 85, ...).
[[nodiscard]] Status CheckRecordFile(const std::string& path, std::string& why);

}  // namespace kx
