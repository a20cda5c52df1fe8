// The change journal: its tables, its readers, its check and the undo of a run.

#include "engine/run_journal.h"

#include <sodium.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

#include "engine/record_backend.h"

namespace kx {
namespace {

constexpr int kBatch = 1024;  // changes read at a time

// Fixed-width fields in UTC, so comparing two of these texts also compares their times. 1,500 ms
// after the epoch gives 1970-01-01T00:00:01.500Z.
std::string utcNow() {
    const auto now = std::chrono::system_clock::now();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm t {};
    gmtime_r(&seconds, &t);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

// Low byte first, whatever the machine: 300 is stored as 0x2C, 0x01. A value above 65535 would
// lose its upper bits, so offsets and lengths have to fit 16 bits.
void putU16(Bytes& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

std::size_t getU16(ByteView in, std::size_t at) { return in[at] | (std::size_t{in[at + 1]} << 8); }

// Calls `each(offset, end)` for every run of bytes that differ between `before` and
// `after`; a gap of a few equal bytes is kept inside a run, as an offset and a length
// would cost more than the bytes.
template <typename Each>
void forEachDifference(ByteView before, ByteView after, Each&& each) {
    constexpr std::size_t kGap = 4;
    const std::size_t n = std::min(before.size(), after.size());
    std::size_t i = 0;
    while (i < n) {
        // Most of a record is as it was: passed over eight bytes at a time.
        while (i + 8 <= n && std::memcmp(before.data() + i, after.data() + i, 8) == 0) i += 8;
        if (i >= n) break;
        if (before[i] == after[i]) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        std::size_t equalRun = 0;
        // The run goes on until five equal bytes in a row or the end. Differences at 10 and 15
        // give one run, 10 to 16; at 10 and 16 they give two, 10 to 11 and 16 to 17. As end moves
        // only on a difference, a run never closes with equal bytes.
        for (std::size_t j = end; j < n && equalRun <= kGap; ++j) {
            if (before[j] == after[j]) {
                ++equalRun;
            } else {
                equalRun = 0;
                end = j + 1;
            }
        }
        each(i, end);
        i = end;
    }
}

void append(Bytes& out, ByteView from, std::size_t begin, std::size_t end) {
    out.insert(out.end(), from.begin() + static_cast<std::ptrdiff_t>(begin),
               from.begin() + static_cast<std::ptrdiff_t>(end));
}

// The memcpy allows any alignment, and the swap yields the same number on big-endian machines, so
// a stored digest matches wherever it is worked out again.
std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

std::uint64_t rotl(std::uint64_t x, int r) { return x << r | x >> (64 - r); }

// Each step can be reversed, as both multipliers are odd, so different inputs stay different.
// Digests are stored with the changes: altering a constant here or in recordDigest would make
// untouched records look changed.
std::uint64_t finalMix(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

}  // namespace

// A run is stored as offset, length, old bytes, new bytes, which lets putEdits go either way. ABCD
// turned into AXCD gives 01 00 01 00 42 58 in hex: offset 1, length 1, B, X. Equal records give no
// bytes.
Bytes journalEdits(ByteView before, ByteView after) {
    Bytes out;
    forEachDifference(before, after, [&](std::size_t begin, std::size_t end) {
        putU16(out, begin);
        putU16(out, end - begin);
        append(out, before, begin, end);
        append(out, after, begin, end);
    });
    return out;
}

namespace {

// Walks the ranges of `edits` over a record of `size` bytes: `each(offset, length,
// oldBytes, newBytes)` for every range, in order, until it gives false. False when
// `each` did, or when a range is malformed or lies outside the record.
template <typename Each>
bool forEachEdit(ByteView edits, std::size_t size, Each each) {
    std::size_t at = 0;
    while (at < edits.size()) {
        if (edits.size() - at < 4) return false;
        const std::size_t offset = getU16(edits, at);
        const std::size_t length = getU16(edits, at + 2);
        at += 4;
        if (length == 0 || offset + length > size || (edits.size() - at) / 2 < length) {
            return false;
        }
        if (!each(offset, length, edits.data() + at, edits.data() + at + length)) return false;
        at += 2 * length;
    }
    return true;
}

}  // namespace

bool putEdits(ByteView record, ByteView edits, bool newBytes, Bytes& out) {
    out.assign(record.begin(), record.end());
    return forEachEdit(edits, out.size(),
                       [&](std::size_t offset, std::size_t length, const std::uint8_t* old,
                           const std::uint8_t* now) {
                           std::copy_n(newBytes ? now : old, length,
                                       out.begin() + static_cast<std::ptrdiff_t>(offset));
                           return true;
                       });
}

bool holdsNewBytes(ByteView record, ByteView edits) {
    return forEachEdit(
        edits, record.size(),
        [&](std::size_t offset, std::size_t length, const std::uint8_t*, const std::uint8_t* now) {
            return std::memcmp(record.data() + offset, now, length) == 0;
        });
}

bool leftByChange(ByteView record, const JournalChange& change) {
    return !record.empty() && recordDigest(record, change.digestKind) == change.digest &&
           holdsNewBytes(record, change.edits);
}

namespace {

// The older versions' digest: two 64-bit lanes over 16-byte blocks, multiply-rotate
// mixing and a final avalanche.
RecordDigest fastDigest(ByteView record) {
    constexpr std::uint64_t c1 = 0x87c37b91114253d5ULL, c2 = 0x4cf5ad432745937fULL;
    std::uint64_t h1 = 0x6b657374726978ULL, h2 = 0x6a6f75726e616cULL;
    const std::size_t n = record.size();
    const std::uint8_t* p = record.data();
    const auto mix1 = [&](std::uint64_t k) {
        k *= c1;
        k = rotl(k, 31);
        k *= c2;
        h1 ^= k;
    };
    const auto mix2 = [&](std::uint64_t k) {
        k *= c2;
        k = rotl(k, 33);
        k *= c1;
        h2 ^= k;
    };
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        mix1(load64(p + i));
        h1 = rotl(h1, 27) + h2;
        h1 = h1 * 5 + 0x52dce729;
        mix2(load64(p + i + 8));
        h2 = rotl(h2, 31) + h1;
        h2 = h2 * 5 + 0x38495ab5;
    }
    std::uint8_t tail[16] = {};
    std::copy(p + i, p + n, tail);
    if (n > i) {
        mix1(load64(tail));
        mix2(load64(tail + 8));
    }
    h1 ^= n;
    h2 ^= n;
    h1 += h2;
    h2 += h1;
    h1 = finalMix(h1);
    h2 = finalMix(h2);
    h1 += h2;
    h2 += h1;
    RecordDigest d{};
    for (int b = 0; b < 8; ++b) {
        d[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(h1 >> (8 * b));
        d[static_cast<std::size_t>(b + 8)] = static_cast<std::uint8_t>(h2 >> (8 * b));
    }
    return d;
}

}  // namespace

RecordDigest recordDigest(ByteView record, DigestKind kind) {
    if (kind == DigestKind::Fast) return fastDigest(record);
    // libsodium's fastest code for this processor is chosen by startEngine().
    RecordDigest d{};
    crypto_generichash(d.data(), d.size(), record.data(), record.size(), nullptr, 0);
    return d;
}

// Like journalEdits but with the new bytes alone, so the result works only forwards, from a full
// copy of the old record. The change from ABCD to AXCD takes 5 bytes here instead of 6.
Bytes changedRanges(ByteView before, ByteView after) {
    Bytes out;
    forEachDifference(before, after, [&](std::size_t begin, std::size_t end) {
        putU16(out, begin);
        putU16(out, end - begin);
        append(out, after, begin, end);
    });
    return out;
}

bool applyRanges(ByteView before, ByteView ranges, Bytes& after) {
    after.assign(before.begin(), before.end());
    std::size_t at = 0;
    while (at < ranges.size()) {
        if (ranges.size() - at < 4) return false;
        const std::size_t offset = getU16(ranges, at);
        const std::size_t length = getU16(ranges, at + 2);
        at += 4;
        if (length == 0 || offset + length > after.size() || ranges.size() - at < length) {
            return false;
        }
        std::copy_n(ranges.begin() + static_cast<std::ptrdiff_t>(at), length,
                    after.begin() + static_cast<std::ptrdiff_t>(offset));
        at += length;
    }
    return true;
}

std::string journalTimeNow() { return utcNow(); }

std::string runProgram(const JournalRun& run) {
    std::map<std::string, std::string> named;
    for (std::size_t at = 0; at < run.details.size();) {
        std::size_t end = run.details.find('\n', at);
        if (end == std::string::npos) end = run.details.size();
        const std::string line = run.details.substr(at, end - at);
        if (const auto equals = line.find('='); equals != std::string::npos)
            named.emplace(line.substr(0, equals), line.substr(equals + 1));
        at = end + 1;
    }
    std::string text;
    // "costupdater 1.4.0": the program's name, without its version.
    if (const auto it = named.find("program"); it != named.end())
        text = it->second.substr(0, it->second.find(' '));
    if (const auto it = named.find("pid"); it != named.end())
        text += (text.empty() ? "pid " : ", pid ") + it->second;
    if (const auto it = named.find("host"); it != named.end())
        text += (text.empty() ? "on " : " on ") + it->second;
    return text;
}

namespace {

// The states of the runs that have no end.
Status lookAtRuns(RecordBackend& backend, std::vector<JournalRun>& runs) {
    for (JournalRun& run : runs) {
        run.state = RunState::Ended;
        if (!run.ended.empty()) continue;
        if (Status s = backend.runState(run.id, run.state); s != status::Success) return s;
    }
    return status::Success;
}

}  // namespace

Status ListRuns(RecordFile& file, std::vector<JournalRun>& runs) {
    runs.clear();
    if (!file.isOpen()) return status::NotOpen;
    std::string why;
    RecordBackend& backend = BackendAccess::of(file);
    if (Status s = backend.readRuns(0, runs, why); s != status::Success) return s;
    return lookAtRuns(backend, runs);
}

Status ReadRun(RecordFile& file, std::int64_t id, JournalRun& run) {
    if (!file.isOpen()) return status::NotOpen;
    if (id <= 0) return status::KeyNotFound;
    std::vector<JournalRun> runs;
    std::string why;
    RecordBackend& backend = BackendAccess::of(file);
    if (Status s = backend.readRuns(id, runs, why); s != status::Success) return s;
    if (runs.empty()) return status::KeyNotFound;
    if (Status s = lookAtRuns(backend, runs); s != status::Success) return s;
    run = std::move(runs.front());
    return status::Success;
}

namespace {

// The changes of a run's records that it changed more than once, by position, in seq
// order: what a change's rebuilding takes back of the later ones. Only their edits are
// kept, so that a run with many such records is held in little memory.
struct LaterChange {
    std::int64_t seq = 0;
    Bytes edits;
};
using Repeats = std::map<std::int64_t, std::vector<LaterChange>>;

// Whether the walk also proves each change against its record, as the check does.
enum class Verify { No, Records };

// What a stored row turned out to be.
enum class Fit {
    Sound,
    Damaged,      // its pack does not unpack
    Unfit,        // its ranges do not fit the record
    Contradicted  // the record has the change's digest but not its new bytes
};

// A stored row as the walk hands it on, rebuilt from the record now.
Fit rebuild(StoredChange& row, std::size_t length, const Repeats& repeats, Verify verify,
            JournalChange& c) {
    c.seq = row.seq;
    c.position = row.position;
    c.reference = row.reference;
    if (row.damaged) return Fit::Damaged;
    if (row.older) {
        if (row.before.size() != length || !applyRanges(row.before, row.ranges, c.after)) {
            return Fit::Unfit;
        }
        c.before.swap(row.before);
        c.edits = journalEdits(c.before, c.after);
        // The record after is known whole: its digest is made now, of the strong kind.
        c.digestKind = DigestKind::Blake2b;
        c.digest = recordDigest(c.after);
        c.present = true;
        return Fit::Sound;
    }
    if (row.digest.size() != c.digest.size()) return Fit::Unfit;
    std::copy(row.digest.begin(), row.digest.end(), c.digest.begin());
    c.digestKind = row.digestKind;
    c.present = row.present && row.now.size() == length;
    if (verify == Verify::Records && c.present && recordDigest(row.now, c.digestKind) == c.digest &&
        !holdsNewBytes(row.now, row.edits)) {
        return putEdits(row.now, row.edits, true, c.after) ? Fit::Contradicted : Fit::Unfit;
    }
    Bytes state = c.present ? std::move(row.now) : Bytes(length, 0);
    if (const auto it = repeats.find(row.position); it != repeats.end()) {
        // What the run's later changes of the record wrote is taken back, newest first.
        Bytes earlier;
        for (auto later = it->second.rbegin(); later != it->second.rend(); ++later) {
            if (later->seq <= row.seq) break;
            if (!putEdits(state, later->edits, false, earlier)) return Fit::Unfit;
            state.swap(earlier);
        }
    }
    if (!putEdits(state, row.edits, true, c.after) ||
        !putEdits(c.after, row.edits, false, c.before)) {
        return Fit::Unfit;
    }
    c.edits.swap(row.edits);
    return Fit::Sound;
}

std::string damageText(Fit fit, std::int64_t run, std::int64_t seq) {
    const std::string change = "change " + std::to_string(seq) + " of run " + std::to_string(run);
    switch (fit) {
        case Fit::Damaged:
            return "the changes of run " + std::to_string(run) + " from change " +
                   std::to_string(seq) + " on are damaged (cut short, or changed since written)";
        case Fit::Unfit:
            return change + " does not fit the record";
        case Fit::Contradicted:
            return change +
                   " does not match its record (the record has its digest but not its new bytes)";
        case Fit::Sound:
            break;
    }
    return {};
}

// A change as the walk hands it on, with whether the run may have changed its record
// before it (a change of the older form carries no such mark: it may always have).
using EachChange = std::function<bool(const JournalChange&, bool changedBefore)>;

// Every batch of a run's changes, rebuilt. `each` gives false to stop; `damaged` hears
// what is wrong with a change that is not sound (2 then).
Status walkChanges(RecordFile& file, std::int64_t run, bool newestFirst, Verify verify,
                   const EachChange& each,
                   const std::function<void(const std::string& what)>& damaged = {}) {
    RecordBackend& backend = BackendAccess::of(file);
    const auto length = static_cast<std::size_t>(file.spec().recordLength);
    Repeats repeats;
    {
        std::vector<StoredChange> rows;
        if (Status s = backend.readRepeatedChanges(run, rows); s != status::Success) return s;
        for (StoredChange& r : rows) repeats[r.position].push_back({r.seq, std::move(r.edits)});
    }
    std::int64_t cursor = newestFirst ? INT64_MAX : 0;
    std::vector<StoredChange> rows;
    std::vector<JournalChange> batch;
    std::vector<bool> changedBefore;
    for (;;) {
        rows.clear();
        if (Status s = backend.readChanges(run, newestFirst, cursor, kBatch, rows);
            s != status::Success) {
            return s;
        }
        batch.resize(rows.size());
        changedBefore.resize(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            batch[i].run = run;
            changedBefore[i] = rows[i].again || rows[i].older;
            if (const Fit fit = rebuild(rows[i], length, repeats, verify, batch[i]);
                fit != Fit::Sound) {
                if (damaged) damaged(damageText(fit, run, rows[i].seq));
                return status::IoError;
            }
        }
        // The back end's read is over before the changes are handed on: the caller may
        // write.
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (!each(batch[i], changedBefore[i])) return status::Success;
        }
        if (rows.size() < static_cast<std::size_t>(kBatch)) return status::Success;
        cursor = batch.back().seq;
    }
}

}  // namespace

Status ForEachChange(RecordFile& file, std::int64_t run, bool newestFirst,
                     const std::function<bool(const JournalChange&)>& each) {
    if (!file.isOpen()) return status::NotOpen;
    return walkChanges(file, run, newestFirst, Verify::No,
                       [&each](const JournalChange& c, bool) { return each(c); });
}

Status ForEachNote(RecordFile& file, std::int64_t run,
                   const std::function<bool(const JournalNoteRow&)>& each) {
    if (!file.isOpen()) return status::NotOpen;
    RecordBackend& backend = BackendAccess::of(file);
    std::int64_t cursor = 0;
    std::vector<std::pair<std::int64_t, JournalNoteRow>> batch;
    for (;;) {
        batch.clear();
        if (Status s = backend.readNotes(run, cursor, kBatch, batch); s != status::Success) {
            return s;
        }
        for (const auto& [seq, note] : batch) {
            cursor = seq;
            if (!each(note)) return status::Success;
        }
        if (batch.size() < static_cast<std::size_t>(kBatch)) return status::Success;
    }
}

namespace {

// CheckJournal's checks of one run's changes. 0; 2 with what is wrong in `damage` (empty
// when the read itself failed), or the status of the read that failed.
Status checkRun(RecordFile& file, std::int64_t run, std::string& damage) {
    damage.clear();
    const Status s = walkChanges(
        file, run, false, Verify::Records, [](const JournalChange&, bool) { return true; },
        [&damage](const std::string& what) { damage = what; });
    return damage.empty() ? s : status::IoError;
}

}  // namespace

Status CheckJournal(RecordFile& file, std::string& why) {
    if (!file.isOpen()) return status::NotOpen;
    if (Status s = BackendAccess::of(file).checkJournal(why); s != status::Success) return s;
    std::vector<JournalRun> runs;
    if (Status s = BackendAccess::of(file).readRuns(0, runs, why); s != status::Success) return s;
    for (const JournalRun& run : runs) {
        std::string damage;
        if (Status s = checkRun(file, run.id, damage); !damage.empty()) {
            why = "I/O error, the change journal is damaged: " + damage;
            return s;
        } else if (s != status::Success) {
            why = "the change journal could not be read: status " + std::to_string(s);
            return s;
        }
    }
    return status::Success;
}

namespace {

// The undo's walk over the run's changes, newest first.
class Undo {
public:
    Undo(RecordFile& file, bool dryRun, const UndoHandlers& handlers, UndoResult& result,
         int groupSize, std::int64_t total)
        : file_(file),
          dryRun_(dryRun),
          handlers_(handlers),
          result_(result),
          groupSize_(std::max(1, groupSize)),
          total_(total) {}

    // False to stop: failure_ then says why, or the undo was cancelled. `changedBefore`:
    // the run may have changed the record before this change, so a step after this one
    // may look at it again.
    bool step(const JournalChange& change, bool changedBefore) {
        if (!dryRun_ && !groupOpen_) {
            if (Status s = file_.BeginGroup(RecordFile::GroupStart::FirstOperation);
                s != status::Success) {
                return failed(s);
            }
            groupOpen_ = true;
        }
        file_.setJournalReference(change.reference);
        Status s = file_.GetDirect(change.position);
        for (int tries = 0; s == status::RecordInUse && tries < 3; ++tries) {
            s = file_.GetDirect(change.position);
        }
        if (s != status::Success && s != status::InvalidPosition) return failed(s);
        Bytes now;
        if (s == status::Success) {
            const ByteView current = file_.currentRecord();
            now.assign(current.begin(), current.end());
        }
        // The dry run's snapshot gives every read of a record the same bytes.
        const Bytes read = dryRun_ && changedBefore ? now : Bytes();
        if (dryRun_) {
            // What earlier steps would have written stands in for the file. It is kept
            // as edits of the record read, and only while an older change of the record
            // is still to come (newest first): the dry run holds no more than a few
            // bytes for each record the run changed again. Edits that do not fit are
            // of a record no longer as it was read; it is then taken as it is.
            if (auto it = simulated_.find(change.position); it != simulated_.end()) {
                Bytes simulated;
                if (putEdits(now, it->second, true, simulated)) now.swap(simulated);
                if (!changedBefore) simulated_.erase(it);
            }
        }
        // Provably still what the change left: its bytes before are the record's now
        // with the change's old bytes put back.
        Bytes before;
        if (leftByChange(now, change) && putEdits(now, change.edits, false, before)) {
            if (dryRun_) {
                if (changedBefore) simulated_[change.position] = journalEdits(read, before);
            } else if (Status w = file_.Update(before); w != status::Success) {
                return failed(w);
            }
            ++result_.restored;
            if (handlers_.restored) {
                JournalChange restored = change;
                restored.before = std::move(before);
                restored.after = now;
                handlers_.restored(restored, now);
            }
        } else {
            ++result_.leftAlone;
            if (handlers_.leftAlone) handlers_.leftAlone(change, now);
        }
        ++done_;
        if (++inGroup_ >= groupSize_) {
            if (!commit()) return false;
            if (handlers_.progress && !handlers_.progress(done_, total_)) {
                result_.cancelled = true;
                return false;
            }
        }
        return true;
    }

    bool commit() {
        inGroup_ = 0;
        if (!groupOpen_) return true;
        // Cleared before the commit, so that failed does not commit the same group a second time.
        groupOpen_ = false;
        if (Status s = file_.CommitGroup(); s != status::Success) {
            // What the group wrote is gone with it.
            return failed(s);
        }
        return true;
    }

    Status failure() const { return failure_; }

private:
    bool failed(Status s) {
        failure_ = s;
        inGroup_ = 0;
        // Closed even when the failure came before its first write (a lock not granted
        // for its first read): the caller's next write must not be held in it. What
        // went before the failure is kept.
        if (groupOpen_) {
            groupOpen_ = false;
            (void)file_.CommitGroup();
        }
        return false;
    }

    RecordFile& file_;
    bool dryRun_;
    const UndoHandlers& handlers_;
    UndoResult& result_;
    int groupSize_;
    std::int64_t total_;
    std::int64_t done_ = 0;
    int inGroup_ = 0;
    bool groupOpen_ = false;
    Status failure_ = status::Success;
    // Used by a dry run only: the record at each position as the undo would have left it.
    std::map<std::int64_t, Bytes> simulated_;
};

}  // namespace

Status UndoRun(RecordFile& file, std::int64_t run, const std::string& details, bool dryRun,
               const UndoHandlers& handlers, UndoResult& result, int groupSize) {
    result = {};
    const auto failed = [&](Status s) {
        result.why = s == status::KeyNotFound ? "no run " + std::to_string(run) + " in the journal"
                                              : file.lastError();
        return s;
    };
    const auto refused = [&](Status s, std::string why) {
        result.refused = true;
        result.why = std::move(why);
        return s;
    };
    JournalRun undone;
    if (Status s = ReadRun(file, run, undone); s != status::Success) return failed(s);
    // Its program would go on writing over what the undo gives back.
    if (undone.state == RunState::Going) {
        const std::string who = runProgram(undone);
        return refused(status::FileInUse, "run " + std::to_string(run) + " is still going" +
                                              (who.empty() ? "" : " (" + who + ")") +
                                              "; it can be undone once it has ended");
    }
    // All of the run's journal is proven before anything is written: a damaged journal
    // would write wrong bytes back where the records cannot tell.
    std::string damage;
    if (Status s = checkRun(file, run, damage); s == status::IoError && !damage.empty()) {
        return refused(s, "the change journal is damaged: " + damage);
    } else if (s != status::Success) {
        return failed(s);
    }
    if (dryRun) {
        if (Status s = file.BeginSnapshot(); s != status::Success) return failed(s);
    } else if (Status s = file.BeginRun("undo", run, details, result.undoRun);
               s != status::Success) {
        return failed(s);
    }
    Undo undo(file, dryRun, handlers, result, groupSize, undone.changes);
    Status s = walkChanges(file, run, true, Verify::No,
                           [&undo](const JournalChange& change, bool changedBefore) {
                               return undo.step(change, changedBefore);
                           });
    if (s == status::Success && undo.failure() == status::Success && !result.cancelled) {
        undo.commit();
    }
    if (s == status::Success) s = undo.failure();
    if (s != status::Success) failed(s);
    if (dryRun) {
        (void)file.EndSnapshot();
        return s;
    }
    const std::string outcome =
        s != status::Success ? "failed" : (result.cancelled ? "cancelled" : "completed");
    const std::string counts = "restored=" + std::to_string(result.restored) +
                               "\nleft_alone=" + std::to_string(result.leftAlone) + "\n";
    const Status ended = file.EndRun(outcome, counts);
    if (s != status::Success) return s;
    return ended == status::Success ? ended : failed(ended);
}

}  // namespace kx
