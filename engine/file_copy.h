#pragma once
// A whole record file copied into a new one (kxutil copy, and backup and restore where a
// server is a side): every record at its own position and, unless it is left behind,
// the change journal as it stands, ids and bytes and all. The journal names records by
// position, so a run made before the copy is listed, reported and undone on the copy as
// on the original, on a disk or on a server alike.

#include <cstdint>
#include <functional>
#include <string>

#include "engine/record_file.h"

namespace kx {

enum class JournalCopy { Keep, LeaveBehind };

struct CopiedFile {
    std::int64_t records = 0;
    std::int64_t runs = 0;  // the journal's, when it is kept
};

// Copies `source` (open; in a snapshot, so that its records and journal agree) into
// `dest` (a new file with no records and no journal, open for writing), in one group of
// `dest`: all or nothing, committed here. `onRecord` is called after each record is in
// (its group not committed). 0, or the status with `why`, `sourceFailed` when it was a
// read of the source that failed; `dest` then holds nothing of it.
[[nodiscard]] Status CopyWholeFile(RecordFile& source, RecordFile& dest, JournalCopy journal,
                                   const std::function<void()>& onRecord, CopiedFile& copied,
                                   std::string& why, bool& sourceFailed);

}  // namespace kx
