#pragma once
// The journal's side files beside a record file ("-wal", "-shm"), set in order by the
// first program that opens the file, so that the file alone is always whole when no
// program has it open.
//
// A program killed while it wrote leaves committed records in the "-wal" that the
// file itself lacks. The next opener folds them into the file and empties the journal
// at once. A journal that does not belong to the file beside it (a backup copied over
// the file after such a kill, another installation's file) is never applied: the file
// was changed after the journal was last written, which SQLite never does while the
// journal holds records the file lacks (our writers mark the journal newer whenever a
// checkpoint leaves some behind: markJournalNewer). Such side files are set aside,
// renamed with ".stale-<time>", never deleted, and a line on standard error says so.

#include <sqlite3.h>

#include <string>

#include "engine/status.h"

namespace kx {

// Call only while no other process has the record file at `path` open (FileLock's
// alone()), before this process opens it. Side files that a program not of ours is
// using on this file are left alone. 0, or FileInUse (85) with `why` when the side
// files are in use by a program that has another file open under this name (one
// replaced while it was open): SQLite would read this file through that one's journal,
// so it must not be opened until that program closes. What it cannot do otherwise,
// SQLite's own recovery does.
Status settleSideFiles(const std::string& path, std::string& why);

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

// Checkpoints the whole journal of `db` (a writable connection with SQLite's own
// checkpoint at close off) into the file and cuts it to nothing; then SQLite's close
// may remove the side files. When it cannot (readers in the middle of a read), the
// journal is marked newer, as part of it may be in the file now.
void foldJournalIn(sqlite3* db);

// After a checkpoint that left records in the journal: the journal's time becomes
// later than the file's last change.
void markJournalNewer(sqlite3* db);
// Before every checkpoint: the journal's time goes a day ahead, so that a checkpoint
// cut off by a kill (the file holding part of what the journal has) never leaves a
// journal older than the file's last change, which the next opener would set aside,
// leaving the file with some pages of a commit and not others. markJournalNewer, or
// the journal's next write, brings the time back.
void markJournalAhead(sqlite3* db);

}  // namespace kx
