#pragma once
// Inside the engine: the changes of one commit packed into one row of the change journal
// (kx_edits in an SQLite file). A row a change made the insert the largest part of the
// journal's cost; a row a commit costs nothing beside the commit itself.
//
// A pack holds changes with consecutive seq numbers from its row's first. It begins with
// a header: a mark (8 bytes no older pack begins with: an older pack's first bytes are
// its first change's position, little-endian, never negative), then a checksum (16 bytes,
// BLAKE2b) of the row's run, first and last seq (8 bytes each, little-endian) and the
// changes after the header, so that a pack damaged, cut short or moved to another run's
// place is told from a sound one. Each change: position and reference (8 bytes each,
// little-endian), a flag byte (1: the run may have changed the record before), the digest
// (16 bytes), the length of its edits (2 bytes, little-endian) and the edits
// (run_journal.h's journalEdits). A pack of an older version has no header, and its
// digests are the fast hash's.

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <vector>

#include "engine/record_backend.h"
#include "engine/record_file.h"
#include "engine/run_journal.h"

namespace kx::journal_pack {

struct Change {
    std::int64_t position = 0;
    std::int64_t reference = 0;
    bool again = false;
    ByteView digest;
    ByteView edits;
    DigestKind digestKind = DigestKind::Blake2b;
};

inline constexpr std::array<std::uint8_t, 8> kMark{'K', 'X', 'J', 'P', 1, 0, 0, 0xFF};
inline constexpr std::size_t kHeader = kMark.size() + 16;

inline void putLittle(Bytes& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline std::uint64_t getLittle(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

constexpr std::size_t kHead = 8 + 8 + 1 + 16 + 2;
constexpr std::size_t kDigestAt = 8 + 8 + 1;  // in a change

// Makes `pack` a pack with no changes yet: its header, the checksum still to come.
inline void start(Bytes& pack) {
    pack.assign(kMark.begin(), kMark.end());
    pack.resize(kHeader, 0);
}
// Puts the checksum of the pack's changes, as the row (run, first, last) holds them,
// into its header (start), before the row is written.
void seal(Bytes& pack, std::int64_t run, std::int64_t first, std::int64_t last);
// Whether a pack with a header (hasHeader) holds its checksum for that row.
bool hasHeader(ByteView pack);
bool sealed(ByteView pack, std::int64_t run, std::int64_t first, std::int64_t last);

// The digests of a pack's changes, made when the pack is written rather than at each
// change: a run's writer then makes them on several threads at once, which takes most of
// their cost off the run's time.
class Digests {
public:
    // The change appended at `at` in the pack (with any digest) leaves `record`.
    void add(std::size_t at, ByteView record);
    void dropLast();  // the last change added is taken out of the pack
    void clear();
    // Puts every change's digest in its place in `pack`, and clears.
    void putInto(Bytes& pack);

private:
    std::vector<std::size_t> at_;  // where each change begins in the pack
    Bytes records_;                // each change's record, one after another
    std::size_t length_ = 0;
};

// Appends a change to a pack begun with start().
inline void append(Bytes& pack, std::int64_t position, std::int64_t reference, bool again,
                   const RecordDigest& digest, ByteView edits) {
    putLittle(pack, static_cast<std::uint64_t>(position), 8);
    putLittle(pack, static_cast<std::uint64_t>(reference), 8);
    pack.push_back(again ? 1 : 0);
    pack.insert(pack.end(), digest.begin(), digest.end());
    putLittle(pack, edits.size(), 2);
    pack.insert(pack.end(), edits.begin(), edits.end());
}

// Calls `each(index, change)` for every change of the pack of the row (run, first,
// first + count - 1), in order, until it gives false. False when its checksum does not
// hold, or it is cut short or holds other than `count` changes (damage).
template <typename Each>
bool forEach(ByteView pack, std::int64_t run, std::int64_t first, std::int64_t count, Each&& each) {
    const bool current = hasHeader(pack);
    if (current && !sealed(pack, run, first, first + count - 1)) return false;
    std::size_t at = current ? kHeader : 0;
    const DigestKind kind = current ? DigestKind::Blake2b : DigestKind::Fast;
    std::int64_t index = 0;
    while (at < pack.size()) {
        if (pack.size() - at < kHead || index >= count) return false;
        const std::uint8_t* p = pack.data() + at;
        Change c;
        c.position = static_cast<std::int64_t>(getLittle(p, 8));
        c.reference = static_cast<std::int64_t>(getLittle(p + 8, 8));
        c.again = p[16] != 0;
        c.digest = pack.subspan(at + kDigestAt, 16);
        c.digestKind = kind;
        const std::size_t length = getLittle(p + 33, 2);
        at += kHead;
        if (pack.size() - at < length) return false;
        c.edits = pack.subspan(at, length);
        at += length;
        if (!each(index++, c)) return true;
    }
    return index == count;
}

// The lowest and highest position among a pack's changes, for the journal's index of
// where each pack's changes lie: read without the checksum (the pack is being written,
// or is checked when it is unpacked). False for a pack with no changes or cut short.
inline bool span(ByteView pack, std::int64_t& low, std::int64_t& high) {
    std::size_t at = hasHeader(pack) ? kHeader : 0;
    bool any = false;
    while (pack.size() - at >= kHead) {
        const auto position = static_cast<std::int64_t>(getLittle(pack.data() + at, 8));
        low = any ? std::min(low, position) : position;
        high = any ? std::max(high, position) : position;
        any = true;
        at += kHead + getLittle(pack.data() + at + 33, 2);
        if (at > pack.size()) return false;
    }
    return any && at == pack.size();
}

enum class Unpacked { Going, Stopped, Damaged };

// One pack's changes (of `run`, seq from `first`, `count` of them) for which
// `take(seq, change)` gives true, as rows handed to `each(StoredChange&&)`, in seq order
// or newest first, until `each` gives false (Stopped). A pack that does not unpack hands
// on one row for its first seq marked `damaged`, with no digest, which the walk reports
// (Damaged).
template <typename Take, typename Each>
Unpacked unpack(ByteView pack, std::int64_t run, std::int64_t first, std::int64_t count,
                bool newestFirst, Take&& take, Each&& each) {
    std::vector<StoredChange> reversed;
    bool going = true;
    const bool whole = forEach(pack, run, first, count, [&](std::int64_t at, const Change& p) {
        if (!take(first + at, p)) return true;
        StoredChange c;
        c.seq = first + at;
        c.position = p.position;
        c.reference = p.reference;
        c.again = p.again;
        c.edits.assign(p.edits.begin(), p.edits.end());
        c.digest.assign(p.digest.begin(), p.digest.end());
        c.digestKind = p.digestKind;
        if (newestFirst) {
            reversed.push_back(std::move(c));
            return true;
        }
        going = each(std::move(c));
        return going;
    });
    if (!whole) {
        StoredChange damaged;
        damaged.seq = first;
        damaged.damaged = true;
        each(std::move(damaged));
        return Unpacked::Damaged;
    }
    for (auto it = reversed.rbegin(); going && it != reversed.rend(); ++it) {
        going = each(std::move(*it));
    }
    return going ? Unpacked::Going : Unpacked::Stopped;
}

// What the two passes of a back end's readRepeatedChanges keep: first (flaggedOnly) the
// records that a change flagged `again` names, then every change of those records.
class Repeats {
public:
    explicit Repeats(std::vector<StoredChange>& rows) : rows_(rows) {}
    bool flaggedOnly = true;
    bool any() const { return !repeated_.empty(); }
    bool take(const Change& p) {
        if (!flaggedOnly) return repeated_.contains(p.position);
        if (p.again) repeated_.insert(p.position);
        return false;
    }
    bool keep(StoredChange&& c) {
        rows_.push_back(std::move(c));
        return true;
    }

private:
    std::vector<StoredChange>& rows_;
    std::set<std::int64_t> repeated_;
};

}  // namespace kx::journal_pack
