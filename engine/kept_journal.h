#pragma once
// The journals set aside beside a record file on a disk as not the file's own
// (side_files.h), kept until the operator decides on each: applied to the file, or
// dismissed. kxutil kept, and the lines kxutil stat and check add about them.

#include <string>
#include <vector>

#include "engine/file_copy.h"

namespace kx {

// Whether a record file at `path` keeps its journal in side files beside it, where one
// can be set aside: false for a file on a server.
bool KeepsJournalsBeside(const std::string& path);

// The kept journals of the record file at `path`, sorted by name; none for a file on a
// server, which keeps no journal beside it.
std::vector<std::string> KeptJournals(const std::string& path);

// What a kept journal holds, in words ("12 committed pages, 2 commits of ours"), or why
// it cannot be read.
std::string DescribeKeptJournal(const std::string& journal);

// Renames a kept journal (and the index set aside with it) so that it is kept no longer,
// labelled "dismissed" or "applied"; never over another file. True with the journal's
// new name in `renamedAs`; false with errno set.
bool RetireKeptJournal(const std::string& journal, const std::string& label,
                       std::string& renamedAs);

// Why an apply was refused, for the words that say what to do about it.
enum class ApplyFault {
    Plain,       // nothing was applied; `why` says why
    Bare,        // as Plain, `why` being all there is to say
    OwnJournal,  // the file has a journal of its own with commits: open it once first
    NotSound,    // with the journal applied the file would not check sound
};

// Applies the kept journal `journal` to the record file at `path`: a copy of the file
// with the journal folded in, as SQLite's own recovery would, checked sound, then put in
// place of the file in one rename (the journal itself is left as it is: retire it). The
// file must be open in no program. 0, or the status with `failure` (the file it is about
// and why) and `fault`.
[[nodiscard]] Status ApplyKeptJournal(const std::string& path, const std::string& journal,
                                      CopyFailure& failure, ApplyFault& fault);

}  // namespace kx
