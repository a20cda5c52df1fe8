#pragma once
// The journal's side files beside a record file ("-wal", "-shm"), set in order by the
// first program that opens the file, so that the file alone is always whole when no
// program has it open.
//
// A program killed while it wrote leaves committed records in the "-wal" that the
// file itself lacks. The next opener folds them into the file and empties the journal
// at once. A journal that does not belong to the file beside it (a backup copied over
// the file after such a kill, another installation's file) is never applied. Which is
// which is read from what the file and the journal hold, never from their times
// (file_identity.h): the journal is the file's own when the file's header names one of
// the states its committed copies of page 1 name. Side files that are not the file's
// are set aside, renamed with ".stale-<time>", never deleted; a line on standard error
// and the set-aside notifier say so, and the journal stays kept (kept_journal.h) until
// the operator decides on it (kxutil kept).

#include <sqlite3.h>

#include <string>
#include <vector>

#include "engine/kept_journal.h"  // the set-aside notifier
#include "engine/status.h"

namespace kx {

// Call only while no other process has the record file at `path` open (FileLock's
// alone()), before this process opens it. Side files that a program not of ours is
// using on this file are left alone. 0, or FileInUse (85) with `why` when the side
// files are in use by a program that has another file open under this name (one
// replaced while it was open): SQLite would read this file through that one's journal,
// so it must not be opened until that program closes. What it cannot do otherwise,
// SQLite's own recovery does. `readAlone` is set when another file's journal could not
// be set aside: SQLite would read the file through it, so the file may only be read as
// it stands, without its side files.
[[nodiscard]] Status settleSideFiles(const std::string& path, std::string& why, bool& readAlone);

// Called by a program that finds, as it closes a file, that the file at its path was
// replaced (or removed) since it opened it: the side files under the name are the old
// file's. The last program of the old file's to close sets them aside, so that the
// file now under the name opens clean (until then settleSideFiles refuses it).
void setAsideOrphanedJournal(const std::string& path);

// Whether a program has the file open through SQLite, ours or not: it holds the file's
// lock bytes or the byte of the "-shm" that every connection holds. Opens nothing that
// this process has open with SQLite (closing it would drop that one's locks).
bool openBySqlite(const std::string& path);

// ".stale-<YYYYmmdd-HHMMSS>", what side files set aside are renamed with.
std::string staleSuffix();
// "<label>-<YYYYmmdd-HHMMSS>" of now, for the other names side files are given.
std::string timeSuffix(const std::string& label);

// Renames `from` to `name`, or to `name` with "-2", "-3", ... after it when that name
// is taken (never over a file). True with the new name in `to`; false with errno set.
bool renameAside(const std::string& from, const std::string& name, std::string& to);

// Whether a journal beside a file belongs to it (file_identity.h).
enum class JournalVerdict {
    HoldsNothing,  // no committed frame (or no journal)
    Belongs,       // a committed page 1 names the file's state
    Unmarked,      // committed frames, but none of page 1: not written by us, cannot tell
    Foreign,       // committed copies of page 1, none naming the file's state
    Unreadable,    // the journal or the file's header cannot be read
};
JournalVerdict judgeJournal(const std::string& path);

// For an opener that cannot make the journal's index beside the file (a read-only
// folder or mount) while its journal holds commits the file lacks: a private copy of
// the file and its journal in a new folder under the temporary folder (TMPDIR), for
// SQLite to read both there. 0 with the folder and the copy's path; otherwise the
// status and `why`, and nothing is left behind. removePrivateCopy takes it away.
[[nodiscard]] Status makePrivateCopy(const std::string& path, std::string& folder,
                                     std::string& copy, std::string& why);
void removePrivateCopy(const std::string& folder);

// Checkpoints the whole journal of `db` (a writable connection with SQLite's own
// checkpoint at close off) into the file and cuts it to nothing; then SQLite's close
// may remove the side files. When it cannot (readers in the middle of a read), the
// journal stays for the next closer or opener: it is still the file's own by what it
// holds, however much of it the checkpoint wrote.
void foldJournalIn(sqlite3* db);

}  // namespace kx
