#pragma once
// Inside the engine: what the journal's readers on both back ends share
// (sqlite_journal.cc, server_journal.cc).

#include <cstdint>
#include <string>

#include "engine/journal_pack.h"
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

}  // namespace kx
