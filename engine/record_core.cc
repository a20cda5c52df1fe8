/*
 * Carries out the calls on a record file over one shared state, `st_`, while calls such as
 * openStorage, insertRecord and commitTransaction do the storage's part. Reads along a key or by
 * position pass through readyToRead and writes through readyToWrite; these refuse what the state
 * does not allow and begin a group's transaction when it is due. A successful read or insert
 * leaves its record and position in `st_`, which Update, Delete and the steps work from. A journal
 * run lasts from BeginRun to EndRun, and an end that cannot be written yet waits in `pendingEnd`.
 */
#include "engine/record_core.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/journal_pack.h"
#include "engine/key_codec.h"
#include "engine/record_schema.h"

namespace kx {
namespace {

// Whether two records hold the same bytes in every segment of the key (then their
// values on it are the same, without encoding them).
bool sameSegments(const KeyDef& key, ByteView a, ByteView b) {
    for (const KeySegment& s : key.segments) {
        // Positions count from 1: a segment at position 5 of length 4 compares bytes 4 to 7.
        // memcmp knows no bounds, so both records must reach the segment's end.
        const auto at = static_cast<std::size_t>(s.position - 1);
        if (std::memcmp(a.data() + at, b.data() + at, static_cast<std::size_t>(s.length)) != 0)
            return false;
    }
    return true;
}

// The positions a run has changed are marked up to this one.
constexpr std::int64_t kMarkedPositions = std::int64_t{1} << 28;

}  // namespace

int defaultLockWaitMs() {
    if (const char* text = std::getenv("KESTRIX_LOCK_WAIT_MS")) {
        char* end = nullptr;
        const long ms = std::strtol(text, &end, 10);
        // The whole text must be a number from 0 to 600000: "250" is taken, while "250ms", an
        // empty text and "-1" give the default. A number too big for long comes back as its
        // largest value and fails the limit.
        if (end != text && *end == '\0' && ms >= 0 && ms <= 600000) return static_cast<int>(ms);
    }
    return kDefaultLockWaitMs;
}

// ---- RecordState

Status RecordState::noRecord(Status none) {
    clearPosition();
    return fail(none,
                none == status::KeyNotFound ? kNoSuchKeyValue : "no further record along the key");
}

Status RecordState::damagedRecord(std::int64_t position) {
    clearPosition();
    return fail(status::IoError, "I/O error, the file is damaged: record " +
                                     std::to_string(position) + " has the wrong length");
}

Status RecordState::checkLength(ByteView record) {
    if (static_cast<int>(record.size()) != spec.recordLength) {
        return fail(status::RecordBuffer, "the record is " + std::to_string(record.size()) +
                                              " bytes, the file's are " +
                                              std::to_string(spec.recordLength));
    }
    return status::Success;
}

// Gives the run whose lock the caller must release, or 0. Only a run whose row was written in a
// transaction that was not kept is lost: run 7 begun in a group and rolled back gives 7 and leaves
// no run begun. A run that was kept goes on, and the flag is cleared because a later rollback can
// no longer take its row.
std::int64_t RecordState::transactionEnded(bool kept) {
    std::int64_t lost = 0;
    if (runBegunInGroup && !kept) {
        // Its number may be the next run's: the lock goes with the row.
        lost = journalRun;
        journalRun = 0;
    }
    runBegunInGroup = false;
    return lost;
}

// Tells whether the run has changed this position before, and marks it as changed. Positions below
// 0 or from the limit on are not marked and give true, so true means "perhaps" there, while false
// means that no earlier change was marked.
bool RecordState::changedBefore(std::int64_t position) {
    if (position < 0 || position >= kMarkedPositions) return true;
    const auto at = static_cast<std::size_t>(position);
    // At least doubles, so that rising positions do not resize each time: with 100 marks, position
    // 100 makes 200 of them and position 1000 makes 1001.
    if (at >= changedInRun.size()) changedInRun.resize(std::max(at + 1, changedInRun.size() * 2));
    const bool again = changedInRun[at];
    changedInRun[at] = true;
    return again;
}

// Adds the change from `data` to `after` to the pack, beginning one if none is under way. `data`
// must still hold the old bytes, which is why Update replaces them only after updateRecord. With
// `later`, the change goes in with an empty digest, and its place and new bytes are handed on
// there.
void RecordState::packChange(ByteView after, journal_pack::Digests* later) {
    if (packCount == 0) {
        packRun = journalRun;
        // The seq of the pack's first change: with journalSeq at 9, a pack of three changes starts
        // at 10 and leaves journalSeq at 12.
        packSeq = journalSeq + 1;
        packAgain = false;
        journal_pack::start(pack);
    }
    edits = journalEdits(data, after);
    // Asked once per change, since the call sets the mark: a second one would find its own mark
    // and give true.
    const bool again = changedBefore(pos);
    // Taken before the append, so that dropLastChange can cut the pack back to exactly here.
    lastChangeAt = pack.size();
    journal_pack::append(pack, pos, journalRef, again, later ? RecordDigest{} : recordDigest(after),
                         edits);
    if (later) later->add(lastChangeAt, after);
    packAgain = packAgain || again;
    ++packCount;
    ++journalSeq;
}

// Takes back the latest packChange only: one start offset is remembered, so a second drop in a row
// would cut at the same place but still lower the counts. The position's mark and `packAgain` stay
// set.
void RecordState::dropLastChange(journal_pack::Digests* later) {
    if (packCount == 0) return;
    pack.resize(lastChangeAt);
    if (later) later->dropLast();
    --packCount;
    --journalSeq;
}

// ---- RecordCore: opening and closing

RecordCore::~RecordCore() = default;

void RecordCore::closeWhenDestroyed() {
    // A close that no caller can hear of (the destructor, an Open over an open file)
    // still says when a group could not be committed.
    if (!st_.open) return;
    const std::string name = st_.shownName;
    if (const Status s = Close(); s != status::Success) {
        std::fprintf(stderr,
                     "kestrix: %s: closed with grouped writes not committed (status %d): %s\n",
                     name.c_str(), s, st_.error.c_str());
    }
}

Status RecordCore::Open(const std::string& path, OpenMode mode) {
    closeWhenDestroyed();
    st_.clearPosition();
    st_.inTransaction = st_.snapshot = false;
    st_.journalRun = 0;
    st_.runBegunInGroup = false;
    st_.pendingEnd.reset();
    st_.endGroup();
    st_.dropPack();
    // A wait given through setLockWait outlives a reopen; otherwise the environment is read again
    // at each Open.
    if (!st_.lockWaitSet) st_.lockWait = defaultLockWaitMs();
    st_.lockable = true;
    if (Status s = openStorage(path, mode); s != status::Success) return s;
    // Maps a key's number to its index in the description, -1 where there is no such key: keys
    // numbered 0 and 5 give slots 0 and 1.
    st_.slotOf.fill(-1);
    for (std::size_t i = 0; i < st_.spec.keys.size(); ++i)
        st_.slotOf[st_.spec.keys[i].number] = static_cast<std::int16_t>(i);
    st_.oldKeys.resize(st_.spec.keys.size());
    st_.newKeys.resize(st_.spec.keys.size());
    // Set last, so that after a failed openStorage the calls still answer that the file is not
    // open.
    st_.open = true;
    return status::Success;
}

Status RecordCore::Close() {
    if (!st_.open) return st_.fail(status::NotOpen, kNotOpen);
    (void)EndSnapshot();
    // The status is kept and the closing goes on whatever it is, so a failed commit is reported
    // but does not leave the file open.
    Status s = commit();
    // A commit with nothing to do succeeds, so a failure noted earlier in the group has to be
    // brought up here. It is read before endGroup.
    if (s == status::Success && st_.groupFailure != status::Success)
        s = st_.fail(st_.groupFailure, st_.groupFailureWhy);
    st_.endGroup();
    // The storage's lock may outlive this close (another open of the file here holds it).
    if (st_.journalRun != 0) releaseRunLock(st_.journalRun);
    st_.journalRun = 0;
    // Comes after the snapshot and the group are ended, as writePendingEnd does nothing inside
    // either, and before closeStorage, while there is still a file to write to.
    writePendingEnd();
    st_.pendingEnd.reset();  // a lock held past the wait: the run reads as never ended
    closeStorage();
    st_.open = false;
    st_.clearPosition();
    return s;
}

// ---- Reads

// In a group that locks at its first operation, its transaction before a read.
Status RecordCore::lockForRead() {
    if (!st_.grouping || !st_.lockAtFirstOp || st_.readOnly || st_.snapshot || !st_.lockable)
        return status::Success;
    return lockGroup("read");
}

Status RecordCore::readyToRead(int key, Read read, int& slot) {
    if (!st_.open) return st_.fail(status::NotOpen, kNotOpen);
    startRead(st_.slotFor(key), read);
    Status s = ready();
    if (s == status::Success) s = lockForRead();
    if (s != status::Success) {
        st_.clearPosition();
        return s;
    }
    slot = st_.slotFor(key);
    // readAt passes -1 as the key, so lacking a slot is an error only for the reads that follow a
    // key. On success those can use `slot` as an index.
    if (slot < 0 && read != Read::ByPosition && read != Read::Count) {
        st_.clearPosition();
        return st_.fail(status::InvalidKeyNumber, "the file has no key " + std::to_string(key));
    }
    return status::Success;
}

Status RecordCore::seek(int key, Seek how, const ByteView* image, Status none) {
    int slot;
    if (Status s = readyToRead(key, Read::Search, slot); s != status::Success) return s;
    if (image) {
        // The image is laid out like a record, with the key's segments at their own positions, not
        // a bare key value. Longer is accepted; shorter could leave a segment outside the buffer.
        if (static_cast<int>(image->size()) < st_.spec.recordLength) {
            st_.clearPosition();
            return st_.fail(status::RecordBuffer, "the key buffer is shorter than the record");
        }
        encodeKey(st_.spec.keys[static_cast<std::size_t>(slot)], *image, st_.probe);
    }
    return readAlongKey(slot, how, none);
}

Status RecordCore::GetEqual(int key, ByteView keyImage) {
    return seek(key, Seek::Equal, &keyImage, status::KeyNotFound);
}

Status RecordCore::GetGreaterOrEqual(int key, ByteView keyImage) {
    return seek(key, Seek::AtLeast, &keyImage, status::EndOfFile);
}

Status RecordCore::GetFirst(int key) { return seek(key, Seek::First, nullptr, status::EndOfFile); }

Status RecordCore::GetLast(int key) { return seek(key, Seek::Last, nullptr, status::EndOfFile); }

Status RecordCore::step(int key, bool forward) {
    int slot;
    if (Status s = readyToRead(key, forward ? Read::Forward : Read::Backward, slot);
        s != status::Success) {
        return s;
    }
    // Asks for a position, not for a record: after Delete the position is still there and the walk
    // goes on from it.
    if (!st_.positioned) return st_.fail(status::NoCurrentRecord, kNoCurrentRecord);
    // On the same key the walk goes on from the stored key value. On another one, the value is
    // encoded from the current record, so a caller can read by key 0 and then step along key 1
    // from the same record. After InsertAt curSlot is -1, which matches no slot, so the value is
    // encoded then too.
    if (slot == st_.curSlot) {
        st_.probe = st_.curKey;
    } else {
        encodeKey(st_.spec.keys[static_cast<std::size_t>(slot)], st_.data, st_.probe);
    }
    return readNext(slot, forward);
}

Status RecordCore::GetNext(int key) { return step(key, true); }

Status RecordCore::GetPrevious(int key) { return step(key, false); }

Status RecordCore::readAt(std::int64_t position, bool after) {
    int slot;
    if (Status s = readyToRead(-1, Read::ByPosition, slot); s != status::Success) return s;
    st_.clearPosition();
    const Status s = readAtPosition(position, after);
    if (s == status::Success) {
        st_.positioned = st_.hasRecord = true;
        return s;
    }
    st_.clearPosition();
    // The storage says EndOfFile whenever it finds nothing. StepAfter passes that on as the end of
    // a walk, while GetDirect, which named one position, turns it into InvalidPosition.
    if (s != status::EndOfFile) return s;
    return after
               ? st_.fail(status::EndOfFile, "no record after position " + std::to_string(position))
               : st_.fail(status::InvalidPosition,
                          "no record at position " + std::to_string(position));
}

Status RecordCore::GetDirect(std::int64_t position) { return readAt(position, false); }

Status RecordCore::StepAfter(std::int64_t position) { return readAt(position, true); }

Status RecordCore::RecordCount(std::int64_t& count) {
    if (!st_.open) return st_.fail(status::NotOpen, kNotOpen);
    // Does not go through readyToRead, which clears the position when it fails: a count that
    // cannot start leaves the caller's place in the file.
    startRead(-1, Read::Count);
    if (Status s = ready(); s != status::Success) return s;
    if (Status s = lockForRead(); s != status::Success) return s;
    return countRecords(count);
}

// ---- Writes

Status RecordCore::lockGroup(const char* what) {
    // Once a failure is noted for the group, each operation that comes through here gets it again,
    // so the group cannot carry on as if that part had worked.
    if (st_.groupFailure != status::Success) return st_.fail(st_.groupFailure, st_.groupFailureWhy);
    if (st_.inTransaction) return status::Success;
    return beginTransaction(what);
}

Status RecordCore::readyToWrite() {
    if (!st_.open) return st_.fail(status::NotOpen, kNotOpen);
    if (st_.readOnly) return st_.fail(status::AccessDenied, st_.readOnlyWhy);
    if (st_.snapshot) return st_.fail(status::AccessDenied, "the file is being read in a snapshot");
    if (Status s = ready(); s != status::Success) return s;
    // In a group the first write begins the transaction and later ones join it. Only a write
    // outside a group first tries to write a waiting run end, and it goes on even if that end has
    // to wait longer.
    if (st_.grouping) return lockGroup("write");
    writePendingEnd();
    return readyForLoneWrite();
}

Status RecordCore::InsertAt(std::int64_t position, ByteView record) {
    const WriteScope scope(*this);
    if (Status s = readyToWrite(); s != status::Success) return s;
    if (Status s = st_.checkLength(record); s != status::Success) return s;
    if (Status s = insertRecord(position, record); s != status::Success) {
        if (s == status::DuplicateKey) st_.error = kKeyExists + st_.error;
        return s;
    }
    st_.ver = 1;
    st_.data.assign(record.begin(), record.end());
    // The record was not reached along a key, so no stored key value belongs to it; a later step
    // encodes one from the data.
    st_.curSlot = -1;
    st_.positioned = st_.hasRecord = true;
    return status::Success;
}

Status RecordCore::Update(ByteView record) {
    const WriteScope scope(*this);
    if (Status s = readyToWrite(); s != status::Success) return s;
    if (!st_.hasRecord) return st_.fail(status::NoCurrentRecord, kNoCurrentRecord);
    if (Status s = st_.checkLength(record); s != status::Success) return s;
    KeyMask changed{};
    for (std::size_t i = 0; i < st_.spec.keys.size(); ++i) {
        const KeyDef& key = st_.spec.keys[i];
        if (sameSegments(key, st_.data, record)) continue;
        encodeKey(key, st_.data, st_.oldKeys[i]);
        encodeKey(key, record, st_.newKeys[i]);
        // Different bytes can still give the same key value: on a case-insensitive string, "abc"
        // and "ABC" both encode as "ABC". Such a change is let through even when the key may not
        // be modified, and its index entry needs no change.
        if (st_.oldKeys[i] == st_.newKeys[i]) continue;
        if (!key.modifiable) {
            return st_.fail(status::NotModifiable,
                            "key " + std::to_string(key.number) + " may not change");
        }
        // One bit per key index, 64 to a word: index 70 sets bit 6 of word 1.
        changed[i / 64] |= std::uint64_t{1} << (i % 64);
    }
    // A change in a run is journalled with the write; one that leaves the bytes is not.
    const bool journalled = st_.journalRun != 0 && !std::equal(record.begin(), record.end(),
                                                               st_.data.begin(), st_.data.end());
    if (Status s = updateRecord(record, changed, journalled); s != status::Success) {
        if (s == status::DuplicateKey) st_.error = kKeyExists + st_.error;
        return s;
    }
    // The state moves on only after the storage has taken the write, so a failed update leaves the
    // old bytes and version in place.
    ++st_.ver;
    st_.data.assign(record.begin(), record.end());
    // If the key being walked has changed, the walk goes on from the new value. The mask must be
    // asked, since newKeys is filled only for keys whose segments differ and may hold an older
    // value for the others.
    if (st_.curSlot >= 0 && hasKey(changed, static_cast<std::size_t>(st_.curSlot)))
        st_.curKey = st_.newKeys[static_cast<std::size_t>(st_.curSlot)];
    return status::Success;
}

Status RecordCore::Delete() {
    const WriteScope scope(*this);
    if (Status s = readyToWrite(); s != status::Success) return s;
    if (!st_.hasRecord) return st_.fail(status::NoCurrentRecord, kNoCurrentRecord);
    if (Status s = deleteRecord(); s != status::Success) return s;
    // The position stays, so that Get Next and Get Previous go on from here.
    st_.hasRecord = false;
    return status::Success;
}

void RecordCore::setLockWait(int ms) {
    st_.lockWait = ms < 0 ? 0 : ms;
    st_.lockWaitSet = true;
    if (st_.open) lockWaitChanged();
}

Status RecordCore::CheckWritable() {
    if (!st_.open) return st_.fail(status::NotOpen, kNotOpen);
    return checkWritable();
}

// ---- Groups and snapshots

Status RecordCore::BeginGroup(RecordFile::GroupStart start) {
    if (!st_.open) return st_.fail(status::NotOpen, kNotOpen);
    const bool wasGrouping = st_.grouping;
    st_.grouping = true;
    // Turned on here but never off, so a nested BeginGroup with FirstWrite does not weaken one
    // that locks earlier. FirstWrite waits for a write, Now begins the transaction in this call,
    // and any other start waits for the first operation, reads included.
    if (start != RecordFile::GroupStart::FirstWrite) st_.lockAtFirstOp = true;
    if (start != RecordFile::GroupStart::Now || st_.readOnly || st_.snapshot || st_.inTransaction)
        return status::Success;
    Status s = ready();
    if (s == status::Success) s = lockGroup("lock");
    // Only the call that started the group ends it on failure; an outer group stays open for its
    // own caller.
    if (s != status::Success && !wasGrouping) st_.endGroup();
    return s;
}

void RecordCore::transactionOver(bool kept) {
    if (const std::int64_t run = st_.transactionEnded(kept); run != 0) releaseRunLock(run);
}

Status RecordCore::commit() {
    if (!st_.inTransaction || st_.snapshot) return status::Success;
    const Status s = commitTransaction();
    // A commit that failed counts as not kept, so a run begun inside it is forgotten and its lock
    // released.
    transactionOver(s == status::Success);
    if (s == status::Success) writePendingEnd();  // the lock was ours a moment ago
    return s;
}

Status RecordCore::rollBack() {
    // Read beforehand, since rolling back ends the transaction that these flags tell of.
    const bool open = st_.inTransaction && !st_.snapshot;
    const Status s = rollbackTransaction();
    if (open) transactionOver(false);
    return s;
}

Status RecordCore::CommitGroup() {
    if (!st_.open) return st_.fail(status::NotOpen, kNotOpen);
    Status s = commit();
    if (s == status::Success && st_.groupFailure != status::Success)
        s = st_.fail(st_.groupFailure, st_.groupFailureWhy);
    // The group is over whatever the result: after a failure, a further CommitGroup has no group
    // left to commit.
    st_.endGroup();
    return s;
}

Status RecordCore::RollbackGroup() {
    if (!st_.open) return st_.fail(status::NotOpen, kNotOpen);
    const Status s = rollBack();
    st_.endGroup();
    // The current record may have been inserted or changed in the group, so after a rollback its
    // bytes and position can no longer be relied on.
    st_.clearPosition();
    return s;
}

Status RecordCore::BeginSnapshot() {
    if (!st_.open) return st_.fail(status::NotOpen, kNotOpen);
    // A group holding its transaction sees one state already.
    if (st_.snapshot || st_.inTransaction) return status::Success;
    if (Status s = ready(); s != status::Success) return s;
    if (Status s = beginSnapshot(); s != status::Success) return s;
    st_.snapshot = true;
    return status::Success;
}

Status RecordCore::EndSnapshot() {
    if (!st_.open || !st_.snapshot) return status::Success;
    st_.snapshot = false;
    endSnapshot();
    return status::Success;
}

// ---- The journal's run

Status RecordCore::BeginRun(const std::string& kind, std::int64_t undoes,
                            const std::string& details, std::int64_t& run) {
    run = 0;
    if (!st_.open) return st_.fail(status::NotOpen, kNotOpen);
    if (st_.journalRun != 0) return st_.fail(status::RecordBuffer, "a run of the journal is begun");
    const WriteScope scope(*this);
    if (Status s = readyToWrite(); s != status::Success) return s;
    if (Status s = writeRunRow(kind, undoes, details, run); s != status::Success) {
        run = 0;
        return s;
    }
    st_.journalRun = run;
    // Remembers that the run's row stands or falls with the open transaction; transactionEnded
    // acts on it.
    st_.runBegunInGroup = st_.inTransaction;
    // Numbering starts afresh in each run: the first packed change gets seq 1.
    st_.journalSeq = st_.noteSeq = st_.journalRef = 0;
    st_.forgetChangedRecords();
    return status::Success;
}

Status RecordCore::EndRun(const std::string& outcome, const std::string& moreDetails) {
    if (!st_.open) return st_.fail(status::NotOpen, kNotOpen);
    if (st_.journalRun == 0)
        return st_.fail(status::NoCurrentRecord, "no run of the journal is begun");
    // The time is taken now, so an end written later still says when the run ended.
    const RecordState::PendingEnd end{st_.journalRun, journalTimeNow(), outcome, moreDetails};
    // Cleared before anything can fail: from here on Update journals nothing, and a second EndRun
    // finds no run, even if writing this end fails.
    st_.journalRun = 0;
    const WriteScope scope(*this);
    Status s = readyToWrite();
    if (s == status::Success) s = writeRunEnd(end);
    // The run writes nothing more, even when its end has to wait. (Inside a group the end
    // goes with it; the lock is given up now all the same.)
    releaseRunLock(end.run);
    if (s == status::RecordInUse && !st_.inTransaction) {
        // Another process holds the lock past the wait (the run was cancelled beside it,
        // say): the end is kept and written when the lock is next this file's.
        st_.pendingEnd = end;
        return status::Success;
    }
    // Unlike a held lock, this failure is still returned to the caller, though the end is kept.
    // Inside a transaction no end is kept, as it belongs to the group.
    if (s != status::Success && !st_.inTransaction && endWaitsAfter(s)) {
        st_.pendingEnd = end;
        st_.error += "; the end is kept to be written with this file's next write or its close";
    }
    return s;
}

// Best effort: a lock still held keeps it pending; its failure is not the caller's.
void RecordCore::writePendingEnd() {
    if (!st_.pendingEnd || st_.inTransaction || st_.readOnly || st_.snapshot) return;
    // Taken first: the end's own commit may come back here.
    const RecordState::PendingEnd end = *st_.pendingEnd;
    st_.pendingEnd.reset();
    // The caller may be about to return an error of its own, so its text is put back after the
    // attempt.
    const std::string saved = st_.error;
    const Status s = writeRunEnd(end);
    st_.error = saved;
    // Kept again only when waiting can help; after any other failure the end is dropped.
    if (s == status::RecordInUse || (s != status::Success && endWaitsAfter(s)))
        st_.pendingEnd = end;
}

Status RecordCore::JournalNote(std::int64_t line, const std::string& kind,
                               const std::string& text) {
    if (!st_.open) return st_.fail(status::NotOpen, kNotOpen);
    if (st_.journalRun == 0)
        return st_.fail(status::NoCurrentRecord, "no run of the journal is begun");
    const WriteScope scope(*this);
    if (Status s = readyToWrite(); s != status::Success) return s;
    if (Status s = writeNote(line, kind, text); s != status::Success) return s;
    // Counted only once written, so a failed note does not use up a number.
    ++st_.noteSeq;
    return status::Success;
}

}  // namespace kx
