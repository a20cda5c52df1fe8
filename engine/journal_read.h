#pragma once
// Inside the engine: what the journal's readers on both back ends share
// (sqlite_journal.cc, server_journal.cc).

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/journal_pack.h"
#include "engine/record_core.h"
#include "engine/status.h"

namespace kx {

// 2, with `why` saying which of the journal's rows is damaged.
[[nodiscard]] inline Status damagedJournal(std::string& why, const std::string& detail) {
    why = "I/O error, the change journal is damaged: " + detail;
    return status::IoError;
}

// Every change of `run`'s packs, each row given by `nextRow(first, last, pack)` (its
// seq, last and changes) until it gives false, for which `take` gives true, handed to
// `each(StoredChange&&)` until it gives false (journal_pack::unpack). True when the rows
// were read through; false when `each` stopped or a pack did not unpack (it then handed
// on a row marked damaged).
template <typename NextRow, typename Take, typename Each>
bool unpackAll(NextRow&& nextRow, std::int64_t run, bool newestFirst, Take&& take, Each&& each) {
    std::int64_t first = 0, last = 0;
    ByteView pack;
    while (nextRow(first, last, pack)) {
        if (journal_pack::unpack(pack, run, first, last - first + 1, newestFirst, take, each) !=
            journal_pack::Unpacked::Going) {
            return false;
        }
    }
    return true;
}

// The changes of one pack row of `run` (seq `first` to `last`) to a record at one of the
// `wanted` positions, appended to `rows` with their run: an item's history. A pack that
// does not unpack appends a row marked damaged.
inline void keepChangesAt(const std::set<std::int64_t>& wanted, ByteView pack, std::int64_t run,
                          std::int64_t first, std::int64_t last, std::vector<StoredChange>& rows) {
    journal_pack::unpack(
        pack, run, first, last - first + 1, false,
        [&](std::int64_t, const journal_pack::Change& c) { return wanted.contains(c.position); },
        [&](StoredChange&& c) {
            c.run = run;
            rows.push_back(std::move(c));
            return true;
        });
}

}  // namespace kx
