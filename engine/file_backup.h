#pragma once
// A whole copy of a record file that programs may be writing (a backup), and putting
// one back over a file that no program has open (a restore): kxutil backup and restore.
// Either side may be on a disk or on a server; the engine picks the way.
//
// On a disk, a backup is the database as it stood at one commit, page for page, given
// a state of its own so that the file's journal is never taken for the backup's; a
// restore puts a checked copy of the backup in place in one rename, with the replaced
// file's side files set aside (never applied to the new file). Where a server is a side,
// both are record copies (file_copy.h) put in place in one transaction.

#include <string>

#include "engine/file_copy.h"

namespace kx {

// The record file at `path` into the new file `dest`, whole or not at all. 0, or the
// status with `failure` (ending "no backup made"): 59 (in words) when `dest` exists, 11,
// 35 a place a file cannot go, the open's status, or that of the copy.
[[nodiscard]] Status BackupRecordFile(const std::string& path, const std::string& dest,
                                      CopyProgress& progress, CopyFailure& failure);

// The backup at `backup` put in place of the record file at `path` (or as the file there
// when there is none), after the backup checks sound. Refused (in words, "not restored")
// while a program has `path` open, naming the programs it can find; when `path` is the
// backup itself; when what is at `path` is no record file (a file cut to nothing is
// replaced). 0, or the status with `failure`. What was done beside it (side files set
// aside) is told through progress.note once the restore is in place.
[[nodiscard]] Status RestoreRecordFile(const std::string& backup, const std::string& path,
                                       CopyProgress& progress, CopyFailure& failure);

}  // namespace kx
