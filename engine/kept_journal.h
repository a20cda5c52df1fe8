#pragma once
// The journals set aside beside a record file on a disk as not the file's own
// (side_files.h), kept until the operator decides on each (kxutil kept): applied to the
// file, or dismissed. The programs tell of the ones kept, and of each one as it is set
// aside through the notifier they install.

#include <functional>
#include <string>
#include <vector>

#include "engine/file_copy.h"

namespace kx {

// Told, besides the line on standard error, of every journal set aside: the record
// file, the name the journal is kept as, and why. Programs install one at start-up
// (an event-log warning); an empty function removes it. It may be called on any thread.
using SetAsideNotifier =
    std::function<void(const std::string& path, const std::string& keptAs, const std::string& why)>;
void setSetAsideNotifier(SetAsideNotifier notifier);

// Whether a record file at `path` keeps its journal in side files beside it, where one
// can be set aside: false for a file on a server.
bool keepsJournalsBeside(const std::string& path);

// The journals set aside beside the record file at `path` ("<file>-wal.stale-*") that
// hold committed frames and that the operator has not decided on yet, sorted by name;
// none for a file on a server, which keeps no journal beside it.
std::vector<std::string> keptJournals(const std::string& path);

// What a kept journal holds, in words ("12 committed pages, 2 commits of ours"), or why
// it cannot be read.
std::string describeKeptJournal(const std::string& journal);

// Renames a kept journal (one that keptJournals lists) and the index set aside with it
// from ".stale-<time>" to ".<label>-<time>" ("dismissed", "applied"), so that it is
// kept no longer; never over another file. True with the journal's new name in
// `renamedAs`; false with errno set.
bool retireKeptJournal(const std::string& journal, const std::string& label,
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
