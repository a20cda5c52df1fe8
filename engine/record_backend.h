#pragma once
// Inside the engine: what a record file's storage does. RecordFile (record_file.h) is
// the contract every caller uses; it hands each operation to the back end its path
// leads to: an SQLite database on this machine's disks (sqlite_file.h) or a PostgreSQL
// server (server_file.h). Each operation means what record_file.h says of it.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/record_file.h"
#include "engine/run_journal.h"

namespace kx {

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

class RecordBackend {
public:
    virtual ~RecordBackend() = default;

    [[nodiscard]] virtual Status Open(const std::string& path, OpenMode mode) = 0;
    [[nodiscard]] virtual Status Close() = 0;
    virtual bool isOpen() const = 0;
    virtual const FileSpec& spec() const = 0;

    [[nodiscard]] virtual Status GetEqual(int key, ByteView keyImage) = 0;
    [[nodiscard]] virtual Status GetGreaterOrEqual(int key, ByteView keyImage) = 0;
    [[nodiscard]] virtual Status GetFirst(int key) = 0;
    [[nodiscard]] virtual Status GetLast(int key) = 0;
    [[nodiscard]] virtual Status GetNext(int key) = 0;
    [[nodiscard]] virtual Status GetPrevious(int key) = 0;
    [[nodiscard]] virtual Status GetDirect(std::int64_t position) = 0;
    [[nodiscard]] virtual Status StepAfter(std::int64_t position) = 0;
    virtual ByteView currentRecord() const = 0;
    virtual std::int64_t currentPosition() const = 0;

    [[nodiscard]] virtual Status Insert(ByteView record) = 0;
    // For a copy of a whole file (file_copy.h): `record` put at `position`, in the open
    // group of a new file; every later Insert gives a position after it. As Insert for the
    // rest (5 a position or a unique key taken).
    [[nodiscard]] virtual Status InsertAt(std::int64_t position, ByteView record) = 0;
    [[nodiscard]] virtual Status Update(ByteView record) = 0;
    [[nodiscard]] virtual Status Delete() = 0;

    virtual void setLockWait(int ms) = 0;
    virtual int lockWait() const = 0;
    [[nodiscard]] virtual Status CheckWritable() = 0;
    [[nodiscard]] virtual Status RecordCount(std::int64_t& count) = 0;

    [[nodiscard]] virtual Status BeginGroup(RecordFile::GroupStart start) = 0;
    [[nodiscard]] virtual Status CommitGroup() = 0;
    [[nodiscard]] virtual Status RollbackGroup() = 0;
    [[nodiscard]] virtual Status BeginSnapshot() = 0;
    virtual Status EndSnapshot() = 0;

    [[nodiscard]] virtual Status BeginRun(const std::string& kind, std::int64_t undoes,
                                          const std::string& details, std::int64_t& run) = 0;
    [[nodiscard]] virtual Status EndRun(const std::string& outcome,
                                        const std::string& moreDetails) = 0;
    virtual std::int64_t journalRun() const = 0;
    // Where run `run`, which has no end, stands: Going while a program (this one too)
    // holds the lock its BeginRun took, Stopped when none does, Unknown when this file
    // cannot look. 0; 2 when the look fails.
    [[nodiscard]] virtual Status runState(std::int64_t run, RunState& state) = 0;
    virtual void setJournalReference(std::int64_t reference) = 0;
    [[nodiscard]] virtual Status JournalNote(std::int64_t line, const std::string& kind,
                                             const std::string& text) = 0;

    virtual const std::string& lastError() const = 0;

    // The journal's reading side, a batch at a time; run_journal.cc walks the batches.
    // None of them is an error on a file without a journal: they find nothing.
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
};

// The journal's time stamps: UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string journalTimeNow();

// The engine's own reach into a RecordFile's back end.
struct BackendAccess {
    static RecordBackend& of(RecordFile& file) { return *file.backend_; }
};

}  // namespace kx
