#pragma once
// Inside the engine: a record file's operations written once, over the storage steps
// each back end implements. RecordFile (record_file.h) is the contract every caller
// uses; it hands each operation to a RecordCore, an SQLite database on this machine's
// disks (sqlite_file.h) or a PostgreSQL server (server_file.h). Each operation means
// what record_file.h says of it.
//
// The core keeps the rules: the preconditions and their messages, the current record,
// the group and "a failed group refuses the rest of its writes", the journal's run with
// its pending end, its numbering, its pack of changes and its marks of records changed
// before, and the lock wait. A back end keeps its storage: it reads rows along a key or
// by position, writes a row (with the run's pack where it goes with the row), begins,
// commits and rolls back, opens and closes, and reads the journal back, each a step
// below (the protected virtual calls, and the journal's public ones).
//
// The state the steps and the rules share is a RecordState, which a back end's own
// state extends: a step reads the probe the core prepared and sets the current record
// it found.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/key_codec.h"
#include "engine/record_file.h"
#include "engine/run_journal.h"

namespace kx {

namespace journal_pack {
class Digests;
}

// A row of the change journal as a back end stores it (run_journal.h): the lean form
// (edits, digest) or the older one (before, ranges).
struct StoredChange {
    std::int64_t seq = 0;
    std::int64_t position = 0;
    std::int64_t reference = 0;
    bool again = false;  // the run may have changed this record before
    Bytes edits;         // journalEdits
    Bytes digest;        // recordDigest of the record after the change
    DigestKind digestKind = DigestKind::Blake2b;
    bool damaged = false;  // its pack does not unpack (journal_pack.h): nothing else is set
    bool present = false;  // the record is at `position` now: `now` holds it
    Bytes now;
    // The older form: the whole record before and changedRanges; edits and digest empty.
    bool older = false;
    Bytes before;
    Bytes ranges;
};

// The journal's rows as a back end stores them, for a copy of a whole file that keeps
// its journal (file_copy.h): ids, positions and bytes as they are, so that the copy's
// journal names the copy's records as the original's named its own.
struct JournalRows {
    enum class Kind { Runs, Packs, Older, Notes };
    struct Pack {  // a row of kx_edits (journal_pack.h)
        std::int64_t run = 0, seq = 0, last = 0;
        bool again = false;
        Bytes changes;
    };
    struct Older {  // a row of kx_changes
        std::int64_t run = 0, seq = 0, position = 0, reference = 0;
        Bytes before, after;
    };
    struct Note {
        std::int64_t run = 0, seq = 0;
        JournalNoteRow row;
    };
    std::vector<JournalRun> runs;  // their counts unused
    std::vector<Pack> packs;
    std::vector<Older> older;
    std::vector<Note> notes;

    bool empty() const { return runs.empty() && packs.empty() && older.empty() && notes.empty(); }
    void clear() { *this = JournalRows(); }
};

// The journal's time stamps: UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string journalTimeNow();

// How long a write waits for a lock held elsewhere before giving 84 when the caller sets
// no wait of its own: KESTRIX_LOCK_WAIT_MS (0 to 600000), else kDefaultLockWaitMs. Read
// at each Open, so that a program (or a test) that sets it sees it at its next open.
int defaultLockWaitMs();

// Which keys an Update changes: one bit per key slot (the keys in the order of the
// file's description, up to 119 of them).
using KeyMask = std::array<std::uint64_t, 2>;
inline bool hasKey(const KeyMask& mask, std::size_t slot) {
    return (mask[slot / 64] >> (slot % 64) & 1) != 0;
}

// What the core and the storage steps share: the file, the current record, the group,
// the transaction and the journal's run.
struct RecordState {
    RecordState() = default;
    RecordState(const RecordState&) = delete;
    RecordState& operator=(const RecordState&) = delete;

    // ---- The file
    bool open = false;
    FileSpec spec;
    std::array<std::int16_t, kMaxKeyNumber + 1> slotOf{};  // a key's place in spec.keys
    bool readOnly = false;
    std::string readOnlyWhy;  // what writes are refused with while readOnly
    // The storage's rows can be locked by a group's reads (a role that may only read a
    // server's file cannot lock them, though its reads go on).
    bool lockable = true;
    std::string shownName;  // the file as messages name it (never a password)
    int lockWait = 0;
    bool lockWaitSet = false;  // by setLockWait; otherwise the default, read at Open
    std::string error;

    // ---- The current record, and the position it gives along slot `curSlot` (-1: along
    // no key yet, the position is then computed from `data`). After a Delete the position
    // stays but the record is gone.
    bool positioned = false;
    bool hasRecord = false;
    std::int64_t pos = 0;
    std::int64_t ver = 0;  // the version read, which an Update or Delete checks
    Bytes data;
    int curSlot = -1;
    Bytes curKey;
    Bytes probe;                          // the search value of the read under way
    std::vector<Bytes> oldKeys, newKeys;  // an Update's values of the keys it changes

    // ---- The group and the transaction. A snapshot's read transaction is `snapshot`;
    // inTransaction is a group's (or a lone write's) transaction, which a back end may
    // also set for its snapshot.
    bool grouping = false;
    bool lockAtFirstOp = false;  // GroupStart::FirstOperation or Now
    bool inTransaction = false;
    bool snapshot = false;
    Status groupFailure = status::Success;
    std::string groupFailureWhy;

    // ---- The journal's run (run_journal.h), 0 when none; what its next change and note
    // are numbered, and the caller's reference for its changes.
    std::int64_t journalRun = 0;
    // The run was begun inside the open group: its row goes with the group, so a group
    // rolled back ends it too.
    bool runBegunInGroup = false;
    // A run's end that could not be written for a lock held elsewhere (or, where the
    // storage says so, for its link): written before this file's next write outside a
    // group, after its next commit, or at Close, so that a run cancelled beside a held
    // lock still ends.
    struct PendingEnd {
        std::int64_t run = 0;
        std::string ended, outcome, details;
    };
    std::optional<PendingEnd> pendingEnd;
    std::int64_t journalSeq = 0;
    std::int64_t noteSeq = 0;
    std::int64_t journalRef = 0;

    // The changes not yet in the journal's table (journal_pack.h): the run, first seq and
    // number of them, whether any may repeat a record, where the last one begins.
    Bytes pack;
    std::int64_t packRun = 0, packSeq = 0, packCount = 0;
    bool packAgain = false;
    std::size_t lastChangeAt = 0;
    Bytes edits;  // a change's edits, reused

    // ---- Helpers of the rules, for the core and the steps alike
    [[nodiscard]] Status fail(Status s, std::string why) {
        error = std::move(why);
        return s;
    }
    int slotFor(int key) const { return (key < 0 || key > kMaxKeyNumber) ? -1 : slotOf[key]; }
    void clearPosition() {
        positioned = hasRecord = false;
        curSlot = -1;
    }
    // No record along the key: `none` (4 for a Get Equal, 9 past the end), the position
    // cleared.
    [[nodiscard]] Status noRecord(Status none);
    // A record read whose bytes or key value are not of the file's length.
    [[nodiscard]] Status damagedRecord(std::int64_t position);
    // 22 unless `record` is of the file's length.
    [[nodiscard]] Status checkLength(ByteView record);
    void endGroup() {
        grouping = lockAtFirstOp = false;
        groupFailure = status::Success;
    }
    // The open transaction ended, kept or not: a run begun in it and lost with it is
    // over. Its number when so (its lock is then to go), else 0.
    std::int64_t transactionEnded(bool kept);

    // Whether the run changed the record at `position` before, marking it changed now.
    // Past the bitmap's reach every change is marked: a mark is only a hint to look.
    bool changedBefore(std::int64_t position);
    void forgetChangedRecords() { changedInRun.clear(); }

    // Appends the change of the current record (its bytes `data`, at `pos`) to `after`
    // to the pack, beginning one when it has none; numbered the run's next seq. With
    // `later`, its digest is made there when the pack is written rather than now.
    void packChange(ByteView after, journal_pack::Digests* later);
    // Takes the pack's last change back (a write that failed), with its digest in `later`.
    void dropLastChange(journal_pack::Digests* later);
    void dropPack() {
        pack.clear();
        packCount = 0;
    }
    // The pack's changes belong to another run than the one going (a run ended with its
    // changes not yet sent).
    bool packOfAnotherRun() const { return packCount > 0 && packRun != journalRun; }

private:
    std::vector<bool> changedInRun;
};

// The messages said in more than one place.
inline constexpr char kNotOpen[] = "the file is not open";
inline constexpr char kNoCurrentRecord[] = "there is no current record";
inline constexpr char kKeyExists[] = "the key value exists already: ";  // before the reason
inline constexpr char kNoSuchKeyValue[] = "no record has that key value";

class RecordCore {
public:
    RecordCore(const RecordCore&) = delete;
    RecordCore& operator=(const RecordCore&) = delete;
    // A back end's destructor closes the file (closeWhenDestroyed): the steps are its own.
    virtual ~RecordCore();

    [[nodiscard]] Status Open(const std::string& path, OpenMode mode);
    [[nodiscard]] Status Close();
    bool isOpen() const { return st_.open; }
    const FileSpec& spec() const { return st_.spec; }

    [[nodiscard]] Status GetEqual(int key, ByteView keyImage);
    [[nodiscard]] Status GetGreaterOrEqual(int key, ByteView keyImage);
    [[nodiscard]] Status GetFirst(int key);
    [[nodiscard]] Status GetLast(int key);
    [[nodiscard]] Status GetNext(int key);
    [[nodiscard]] Status GetPrevious(int key);
    [[nodiscard]] Status GetDirect(std::int64_t position);
    [[nodiscard]] Status StepAfter(std::int64_t position);
    ByteView currentRecord() const { return st_.hasRecord ? ByteView(st_.data) : ByteView(); }
    std::int64_t currentPosition() const { return st_.hasRecord ? st_.pos : 0; }

    [[nodiscard]] Status Insert(ByteView record) { return InsertAt(0, record); }
    // For a copy of a whole file (file_copy.h): `record` put at `position`, in the open
    // group of a new file; every later Insert gives a position after it. As Insert for the
    // rest (5 a position or a unique key taken).
    [[nodiscard]] Status InsertAt(std::int64_t position, ByteView record);
    [[nodiscard]] Status Update(ByteView record);
    [[nodiscard]] Status Delete();

    void setLockWait(int ms);
    int lockWait() const { return st_.lockWaitSet ? st_.lockWait : defaultLockWaitMs(); }
    [[nodiscard]] Status CheckWritable();
    [[nodiscard]] Status RecordCount(std::int64_t& count);

    [[nodiscard]] Status BeginGroup(RecordFile::GroupStart start);
    [[nodiscard]] Status CommitGroup();
    [[nodiscard]] Status RollbackGroup();
    [[nodiscard]] Status BeginSnapshot();
    [[nodiscard]] Status EndSnapshot();

    [[nodiscard]] Status BeginRun(const std::string& kind, std::int64_t undoes,
                                  const std::string& details, std::int64_t& run);
    [[nodiscard]] Status EndRun(const std::string& outcome, const std::string& moreDetails);
    std::int64_t journalRun() const { return st_.journalRun; }
    void setJournalReference(std::int64_t reference) { st_.journalRef = reference; }
    [[nodiscard]] Status JournalNote(std::int64_t line, const std::string& kind,
                                     const std::string& text);

    const std::string& lastError() const { return st_.error; }

    // ---- Storage steps: the journal's reading side, a batch at a time; run_journal.cc
    // walks the batches. None of them is an error on a file without a journal: they find
    // nothing.

    // Where run `run`, which has no end, stands: Going while a program (this one too)
    // holds the lock its BeginRun took, Stopped when none does, Unknown when this file
    // cannot look. 0; 2 when the look fails.
    [[nodiscard]] virtual Status runState(std::int64_t run, RunState& state) = 0;
    // Every run (only == 0) or the one run `only`, oldest first.
    [[nodiscard]] virtual Status readRuns(std::int64_t only, std::vector<JournalRun>& runs,
                                          std::string& why) = 0;
    // Up to `limit` changes of `run` with seq after `cursor` in seq order, or before it
    // newest first, each with the record as it is now at its position (one read, the
    // same for the whole batch).
    [[nodiscard]] virtual Status readChanges(std::int64_t run, bool newestFirst,
                                             std::int64_t cursor, int limit,
                                             std::vector<StoredChange>& batch) = 0;
    // Every change of `run` to a record that a row flagged `again` says the run may have
    // changed more than once, in seq order, without the record (`now` empty).
    [[nodiscard]] virtual Status readRepeatedChanges(std::int64_t run,
                                                     std::vector<StoredChange>& rows) = 0;
    // Up to `limit` notes of `run` with seq after `cursor`, in seq order, with their seq.
    [[nodiscard]] virtual Status readNotes(
        std::int64_t run, std::int64_t cursor, int limit,
        std::vector<std::pair<std::int64_t, JournalNoteRow>>& batch) = 0;
    // CheckJournal's checks on the stored rows (run_journal.h). 0, or 2 with `why`.
    [[nodiscard]] virtual Status checkJournal(std::string& why) = 0;
    // For a copy of a whole file: up to `limit` stored rows of one kind after (`run`,
    // `seq`) in that order (runs: after id `run`), into `rows`, none once read through.
    [[nodiscard]] virtual Status readJournalRows(JournalRows::Kind kind, std::int64_t run,
                                                 std::int64_t seq, int limit,
                                                 JournalRows& rows) = 0;
    // Rows another file's journal gave, as they are, into this new file's journal, in its
    // open group: the next run gets an id after theirs, the next Insert a position after
    // every one they name. 0; 5 a row this journal holds already; the status of the write.
    [[nodiscard]] virtual Status writeJournalRows(const JournalRows& rows) = 0;

protected:
    // `state` is the back end's own, which outlives the core's use of it: the back end
    // makes it before the core and closes the file (closeWhenDestroyed) before it goes.
    explicit RecordCore(RecordState& state) : st_(state) {}
    void closeWhenDestroyed();

    // What a read is, for readyToRead.
    enum class Read { Search, Forward, Backward, ByPosition, Count };
    enum class Seek { First, Last, Equal, AtLeast };

    // ---- Storage steps. Each is called with the file open, after the core's checks;
    // each returns 0 or a status with the reason in the state's `error`.

    // Opens the file at `path` (a connection, its lock): sets the state's spec, readOnly,
    // readOnlyWhy, lockable and shownName, and makes what it keeps per key. On failure
    // nothing stays open.
    [[nodiscard]] virtual Status openStorage(const std::string& path, OpenMode mode) = 0;
    // Closes what openStorage opened, every transaction ended already.
    virtual void closeStorage() = 0;
    // Before every operation but Open and Close: the storage is there to be used (a
    // connection lost outside a group is made again). 0 unless it cannot be.
    [[nodiscard]] virtual Status ready() { return status::Success; }
    // Before a read's checks: what the storage keeps between reads that this one cannot
    // go on from. `slot` is the key's (or -1).
    virtual void startRead(int slot, Read read) {
        (void)slot;
        (void)read;
    }
    // Begins the group's transaction, which holds what the group writes (and, locking at
    // its first operation, reads) until it ends. `what` names the operation in messages.
    [[nodiscard]] virtual Status beginTransaction(const char* what) = 0;
    // Commits the open transaction, with what it holds back; the transaction is over
    // whatever the outcome (inTransaction cleared).
    [[nodiscard]] virtual Status commitTransaction() = 0;
    // Undoes the open transaction if there is one, and drops what it holds back.
    [[nodiscard]] virtual Status rollbackTransaction() = 0;
    // Before a write outside a group: what it needs to write alone. finishLoneWrite, on
    // every way out of the write, gives it back.
    [[nodiscard]] virtual Status readyForLoneWrite() { return status::Success; }
    virtual void finishLoneWrite() {}

    // The first record along key slot `slot` as `seek` says (Equal, AtLeast: from the
    // state's probe), made current (pos, ver, data, curKey, curSlot, positioned, hasRecord);
    // `none` (noRecord) when there is none.
    [[nodiscard]] virtual Status readAlongKey(int slot, Seek seek, Status none) = 0;
    // The neighbouring record along slot `slot` from the current position, whose value on
    // that key is the probe; 9 (noRecord) past the end.
    [[nodiscard]] virtual Status readNext(int slot, bool forward) = 0;
    // The record at `position`, or with `after` the first above it, into pos, ver and data;
    // EndOfFile when there is none (the core says which).
    [[nodiscard]] virtual Status readAtPosition(std::int64_t position, bool after) = 0;
    [[nodiscard]] virtual Status countRecords(std::int64_t& count) = 0;

    // Writes a new record (at `position`, 0 for the next one); sets pos.
    [[nodiscard]] virtual Status insertRecord(std::int64_t position, ByteView record) = 0;
    // Rewrites the current record (pos, ver, data) as `record`: `changed` says which keys
    // change (their values in newKeys); `journalled`, the change goes into the run's
    // journal with the write. 80 when the record is not as read.
    [[nodiscard]] virtual Status updateRecord(ByteView record, const KeyMask& changed,
                                              bool journalled) = 0;
    // Deletes the current record (pos, ver); 80 when it is not as read.
    [[nodiscard]] virtual Status deleteRecord() = 0;
    // CheckWritable after the core's checks of an open file.
    [[nodiscard]] virtual Status checkWritable() = 0;
    [[nodiscard]] virtual Status beginSnapshot() = 0;
    virtual void endSnapshot() = 0;
    // The lock wait set (the state's lockWait) while the file is open.
    virtual void lockWaitChanged() {}

    // The run's row, in the open transaction or one of its own, with the run's lock (held
    // before the row can be seen, so that no reader finds the run without it); its id.
    [[nodiscard]] virtual Status writeRunRow(const std::string& kind, std::int64_t undoes,
                                             const std::string& details, std::int64_t& run) = 0;
    // The run's end: in the open transaction or one of its own (a pending one, outside
    // any, with what a lone write needs).
    [[nodiscard]] virtual Status writeRunEnd(const RecordState::PendingEnd& end) = 0;
    // The lock the run's row was written with goes.
    virtual void releaseRunLock(std::int64_t run) = 0;
    // Whether an end that failed with `s` (other than 84) is kept to be written later.
    virtual bool endWaitsAfter(Status s) const {
        (void)s;
        return false;
    }
    // A note of the run numbered noteSeq + 1: in the open transaction or one of its own.
    [[nodiscard]] virtual Status writeNote(std::int64_t line, const std::string& kind,
                                           const std::string& text) = 0;

    // ---- The rules, for the steps' own use
    // Before a write: its checks, its group's transaction or what it needs alone, and a
    // pending end written first.
    [[nodiscard]] Status readyToWrite();
    // The group's transaction, begun if it is not yet; a failed group's status.
    [[nodiscard]] Status lockGroup(const char* what);

    // Around a write: what it took to write alone given back on every way out.
    class WriteScope {
    public:
        explicit WriteScope(RecordCore& core) : core_(core), lone_(!core.st_.grouping) {}
        ~WriteScope() {
            if (lone_) core_.finishLoneWrite();
        }
        WriteScope(const WriteScope&) = delete;
        WriteScope& operator=(const WriteScope&) = delete;

    private:
        RecordCore& core_;
        bool lone_;
    };

private:
    [[nodiscard]] Status readyToRead(int key, Read read, int& slot);
    [[nodiscard]] Status lockForRead();
    [[nodiscard]] Status seek(int key, Seek seek, const ByteView* image, Status none);
    [[nodiscard]] Status step(int key, bool forward);
    [[nodiscard]] Status readAt(std::int64_t position, bool after);
    [[nodiscard]] Status commit();
    [[nodiscard]] Status rollBack();
    void transactionOver(bool kept);
    void writePendingEnd();

    RecordState& st_;
};

}  // namespace kx
