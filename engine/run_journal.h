#pragma once
// The change journal of a record file: which runs changed which records, and how,
// kept in the file itself (RecordFile::BeginRun).
//
//   kx_runs       id, kind ("update", "undo"), undoes, started, ended, outcome,
//                 details (the caller's "name=value" lines)
//   kx_edits      a commit's changes in one row: run, seq and last (its first and last
//                 change, numbered from 1 in the order written), again (the run may have
//                 changed one of the records before), changes (journal_pack.h: a header
//                 with the pack's checksum, then each change's pos, ref (the caller's
//                 reference), edits (journalEdits: only the bytes that changed, old and
//                 new) and the digest (recordDigest) of the whole record after it; a pack
//                 of an older version has no header and digests of the fast hash)
//   kx_run_notes  run, seq, line, kind, text
//   kx_changes    the older form of kx_edits, still read: before (the whole record),
//                 after (changedRanges); no run writes it any more
//
// A change keeps a few dozen bytes rather than the record: the journal is written
// with every change, and its pages would otherwise double what a run writes. What the
// record was before and after is rebuilt from the record as it is now (ForEachChange),
// exactly for every byte the change wrote. An undo writes a record back only when it can
// prove the record is still what the change left: its digest is the change's, and every
// edit range holds the change's new bytes.
//
// A run that is going holds a lock that goes with its program, however it ends
// (RecordFile::BeginRun): the readers tell a run still going from one whose program was
// killed, and an undo of a run still going is refused.
//
// The record manager's operations never see these tables, nor do kxutil's export and
// save. A file made before the journal existed has none of them until its first run:
// the readers below then find no runs.
//
// Times are UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ".

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/record_file.h"

namespace kx {

// Where a run stands. A run that never ended is Going while its program holds the run's
// lock, Stopped once nothing holds it (its program was killed, or closed the file
// before the end); Unknown where this file cannot look (a file on a disk that it
// cannot write).
enum class RunState : std::uint8_t { Ended, Going, Stopped, Unknown };

struct JournalRun {
    std::int64_t id = 0;
    std::string kind;
    std::int64_t undoes = 0;
    std::string started;
    std::string ended;    // empty for a run that never ended (killed, or still going)
    std::string outcome;  // "completed", "cancelled", "failed"; empty when not ended
    std::string details;
    std::int64_t changes = 0;  // records changed
    std::int64_t notes = 0;
    RunState state = RunState::Ended;
};

// The program that began the run, as its details name it (program, pid, host):
// "costupdater, pid 4242 on till2"; what the details lack is left out.
std::string runProgram(const JournalRun& run);

// A digest of a whole record, 128 bits. Runs journalled now carry BLAKE2b's
// (libsodium's crypto_generichash): a record changed on purpose cannot be made to
// match it. Runs of older versions carry a fast mixing hash, which can be (it is
// invertible block by block); it is kept only to read those runs.
using RecordDigest = std::array<std::uint8_t, 16>;
enum class DigestKind : std::uint8_t { Blake2b, Fast };
RecordDigest recordDigest(ByteView record, DigestKind kind = DigestKind::Blake2b);

struct JournalChange {
    std::int64_t run = 0;
    std::int64_t seq = 0;
    std::int64_t position = 0;
    std::int64_t reference = 0;
    Bytes edits;            // journalEdits(before, after)
    RecordDigest digest{};  // of the record after the change
    DigestKind digestKind = DigestKind::Blake2b;
    // The record before and after the change, rebuilt from the record as it is now:
    // every byte this change wrote, and every byte a later change of the same run took
    // back, is exact; any other byte is the record's now (its own bytes of the time for
    // a run journalled whole, in the older form). A record no longer in the file is
    // rebuilt over zero bytes: only its changed bytes are known.
    Bytes before;
    Bytes after;
    bool present = true;  // the record is still in the file
};

struct JournalNoteRow {
    std::int64_t line = 0;
    std::string kind;
    std::string text;
};

// The bytes of `after` that differ from `before`, as ranges: each an offset and a
// length (2 bytes each, little-endian), the old bytes, then the new bytes. A gap of a
// few equal bytes is kept inside a range. Records up to 65,535 bytes.
Bytes journalEdits(ByteView before, ByteView after);
// `record` with every range's old bytes (`newBytes` false) or new bytes put in. False
// when a range does not fit `record` or the ranges are cut short (a damaged journal).
bool putEdits(ByteView record, ByteView edits, bool newBytes, Bytes& out);
// Whether `record` holds every range's new bytes (false too when the ranges do not fit).
bool holdsNewBytes(ByteView record, ByteView edits);
// Whether `record` is provably what `change` left: its digest is the change's and it
// holds every edit range's new bytes.
bool leftByChange(ByteView record, const JournalChange& change);

// The older form's after-bytes: the ranges of `after` that differ from `before`, each an
// offset and a length, then the new bytes. Still read, for runs journalled that way.
Bytes changedRanges(ByteView before, ByteView after);
// False when `ranges` does not fit `before` (a damaged journal).
bool applyRanges(ByteView before, ByteView ranges, Bytes& after);

// The journal's runs, oldest first, each with its state. 0 (none when the file has no
// journal); 3; 2.
[[nodiscard]] Status ListRuns(RecordFile& file, std::vector<JournalRun>& runs);
// One run, with its state; 0; 4 no such run; 3; 2.
[[nodiscard]] Status ReadRun(RecordFile& file, std::int64_t id, JournalRun& run);
// The run's changes in the order written (or newest first), and its notes, handed one
// by one (`each` gives false to stop). Read in batches, so the file may be written
// between calls of `each` (by the same RecordFile too). 0; 3; 2.
[[nodiscard]] Status ForEachChange(RecordFile& file, std::int64_t run, bool newestFirst,
                                   const std::function<bool(const JournalChange&)>& each);
[[nodiscard]] Status ForEachNote(RecordFile& file, std::int64_t run,
                                 const std::function<bool(const JournalNoteRow&)>& each);

// A change in the history of a few records (ItemHistory): the change, its before and
// after rebuilt through every later change of the record, of whatever run (exact for
// every byte a journalled change wrote; the rest as the record is now), and the undo run
// that wrote the record back to its before-bytes, 0 when none did.
struct HistoryChange {
    JournalChange change;
    std::int64_t restoredBy = 0;
};
struct History {
    std::vector<HistoryChange> changes;  // oldest first: by run, then seq
    std::vector<JournalRun> runs;        // every run of the journal, with its state
    // Some of the journal was read through: packs written before their spans were kept,
    // or runs journalled in the older form.
    bool readThrough = false;
};
// Every journalled change of the records at `positions`, of every run, into `history`.
// Its memory goes with those records' changes, not the journal's size: the packs that
// can hold them are found by their spans. A change is restored by an undo of its run
// that wrote its record back (an undo writes a record's changes back newest first). The
// caller's snapshot (RecordFile::BeginSnapshot) makes it one state of the file. 0; 3; 2
// with `why` when a pack that holds them is damaged.
[[nodiscard]] Status ItemHistory(RecordFile& file, const std::vector<std::int64_t>& positions,
                                 History& history, std::string& why);

// Checks the journal: every change's run exists, its pack's checksum holds, its ranges
// fit the record and its digest is whole (in the older form: its before-bytes have the
// record length, its ranges fit), and a record whose digest is still the change's holds
// the change's new bytes; every run's kind and outcome are known. 0, or 2 with `why`.
[[nodiscard]] Status CheckJournal(RecordFile& file, std::string& why);

// Undo of a run: writes back the before-bytes of every record the run changed that is
// provably still what the run left (leftByChange), newest change first (so a record
// changed twice in the run gets its first before-bytes back). A record changed since (or
// deleted) is left alone and handed to `leftAlone`. Refused with nothing written
// (`refused`) when the run is still going (85, its program named in `why`) or when its
// changes fail CheckJournal's checks (2, the damage in `why`). The undo is a run of its
// own in the journal (kind "undo"), its writes grouped as the update run's are: each
// group holds the lock from its first read, so no other process changes a record between
// our look and our write, and is committed after `groupSize` changes, before `progress`
// is called; `progress` giving false ends the undo ("cancelled"). With `dryRun` nothing
// is written and no run is journalled; `restored` gets the changes that would be written.
struct UndoResult {
    std::int64_t undoRun = 0;  // the journal's run of the undo (0 for a dry run)
    std::int64_t restored = 0;
    std::int64_t leftAlone = 0;
    bool cancelled = false;
    bool refused = false;  // the run is still going, or its journal is damaged
    std::string why;       // what stopped the undo, when UndoRun gives other than 0
};
struct UndoHandlers {
    std::function<void(const JournalChange&, ByteView now)> restored;  // now: the bytes found
    // `now` is empty for a record no longer there.
    std::function<void(const JournalChange&, ByteView now)> leftAlone;
    std::function<bool(std::int64_t done, std::int64_t total)> progress;
};
[[nodiscard]] Status UndoRun(RecordFile& file, std::int64_t run, const std::string& details,
                             bool dryRun, const UndoHandlers& handlers, UndoResult& result,
                             int groupSize = 64);

}  // namespace kx
