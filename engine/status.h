#pragma once
// The record manager's status codes: every engine operation returns one of these.
// Success is 0; no SQLite error ever reaches a caller as anything but one of these.

#include <cstdint>
#include <string_view>

namespace kx {

using Status = std::int16_t;

namespace status {
// clang-format off
inline constexpr Status Success          = 0;
inline constexpr Status IoError          = 2;   // I/O failed, or not one of our record files
inline constexpr Status NotOpen          = 3;   // operation on a file that is not open
inline constexpr Status KeyNotFound      = 4;   // Get Equal found no record with that key value
inline constexpr Status DuplicateKey     = 5;   // the value exists on a key without duplicates
inline constexpr Status InvalidKeyNumber = 6;   // the file has no key of that number
inline constexpr Status DifferentKey     = 7;   // (not given: Get Next along another key works)
inline constexpr Status NoCurrentRecord  = 8;   // Update, Delete or Get Next with no current record
inline constexpr Status EndOfFile        = 9;   // past the last (or before the first) record
inline constexpr Status NotModifiable    = 10;  // Update would change a non-modifiable key
inline constexpr Status InvalidFileName  = 11;  // empty or unusable file name
inline constexpr Status FileNotFound     = 12;  // no such file
inline constexpr Status DiskFull         = 18;  // the disk or the file-size limit is full
inline constexpr Status RecordBuffer     = 22;  // record of the wrong length
inline constexpr Status PageSize         = 24;  // a page size the engine cannot use (Create)
inline constexpr Status KeyDefinition    = 27;  // a key that does not fit the record (Create)
inline constexpr Status DirectoryError   = 35;  // the folder does not exist
inline constexpr Status InvalidPosition  = 43;  // Get Direct: no record at that position
inline constexpr Status AccessDenied     = 46;  // writing to a read-only or unwritable file
inline constexpr Status FileExists       = 59;  // Create on a file that already exists
inline constexpr Status Conflict         = 80;  // changed in another process since it was read
inline constexpr Status RecordInUse      = 84;  // another process writes the file beyond the wait
inline constexpr Status FileInUse        = 85;  // another process holds the file exclusively
// The server was lost after a commit went to it and before it answered, and it could not
// be asked since: the write may or may not have been kept.
inline constexpr Status OutcomeUnknown   = 96;
// clang-format on
}  // namespace status

// One line saying what the status means, for tools and logs.
std::string_view statusMeaning(Status s);

// The status for an SQLite result (its extended code) and the operating-system error
// behind it (sqlite3_system_errno, or errno right after the call when SQLite kept
// none). The one place where SQLite's codes become ours:
//   SQLITE_OK, ROW, DONE                               0
//   SQLITE_CONSTRAINT_UNIQUE, _PRIMARYKEY              5  DuplicateKey
//   SQLITE_FULL; IOERR with ENOSPC, EDQUOT or EFBIG    18 DiskFull
//   SQLITE_READONLY, PERM, AUTH; IOERR or CANTOPEN
//     with EROFS, EPERM or EACCES                      46 AccessDenied
//   SQLITE_BUSY, LOCKED                                84 RecordInUse
//   SQLITE_NOTADB, CORRUPT, and everything else        2  IoError
// (85, 12, 35 and 11 come from the engine's own checks before SQLite is reached.)
[[nodiscard]] Status statusFromSqlite(int extendedCode, int systemErrno);

// The status for an operating-system error: 46 for EACCES, EPERM and EROFS; 18 for
// ENOSPC, EDQUOT and EFBIG; 11 for ENAMETOOLONG; 2 for every other.
[[nodiscard]] Status statusFromErrno(int err);

}  // namespace kx
