#pragma once
// A whole record file copied into a new one (kxutil copy, and backup and restore where a
// server is a side): every record at its own position and, unless it is left behind,
// the change journal as it stands, ids and bytes and all. The journal names records by
// position, so a run made before the copy is listed, reported and undone on the copy as
// on the original, on a disk or on a server alike. Whichever storage each side is on,
// the caller need not know: the engine picks the way for each.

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
// Where a copy, backup or restore has got to, told as it goes: the tests stop one at
// each step to see that whatever it leaves there is whole.
enum class CopyStep {
    Begun,    // checked, about to make its temporary copy
    Made,     // the temporary exists
    Record,   // one more record is in the temporary (its group not committed yet)
    Filled,   // the temporary is complete, about to be put in place
    InPlace,  // put in place
};

// Told what a copy, backup or restore does as it goes.
class CopyProgress {
public:
    virtual void reached(CopyStep step) = 0;
    // A temporary that a stopped copy had left where the destination is, now removed.
    virtual void swept(const std::string& name) = 0;
    // A line for the operator on something done beside the copy (a replaced file's
    // journal set aside), once the copy is in place.
    virtual void note(const std::string& line) = 0;

protected:
    ~CopyProgress() = default;
};

// Why a copy, backup or restore failed: the file it is about (the source or the
// destination, as the caller named it), the status, and what happened in words, ending
// with what became of the destination ("nothing copied", "not restored"). A refusal
// with no status of its own to show ("exists already") has `withStatus` false.
struct CopyFailure {
    std::string file;
    Status status = status::Success;
    bool withStatus = true;
    std::string why;
};

// kxutil copy's work: the record file at `source` into a new record file at `dest`, all
// or nothing: its records at their positions and, unless left behind, its change
// journal; what was copied in `copied`. `dest` is built under a temporary name (beside
// it, or on its server) and put in place in one step; temporaries that stopped copies
// left there are removed first (progress.swept). 0, or the status with `failure`: 59
// (told in words) when `dest` exists, for a copy never overwrites; the source's Open or
// snapshot status; the status of what failed while building or putting it in place.
[[nodiscard]] Status CopyRecordFile(const std::string& source, const std::string& dest,
                                    JournalCopy journal, CopyProgress& progress, CopiedFile& copied,
                                    CopyFailure& failure);

[[nodiscard]] Status CopyWholeFile(RecordFile& source, RecordFile& dest, JournalCopy journal,
                                   const std::function<void()>& onRecord, CopiedFile& copied,
                                   std::string& why, bool& sourceFailed);

}  // namespace kx
