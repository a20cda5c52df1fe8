/*
 * Turns failures from SQLite and from operating system calls into one set of status codes, and
 * those codes into short English text. Both translators are lossy: whatever they don't single out
 * becomes IoError, so the original code is gone once the status is returned. Nothing here keeps
 * state, so a caller must pass in the error values it captured itself.
 */
#include "engine/status.h"

#include <sqlite3.h>

#include <cerrno>

namespace kx {

// Each text is a string literal, so the returned view stays valid for the whole run and needs no
// freeing.
std::string_view statusMeaning(Status s) {
    switch (s) {
        case status::Success:
            return "success";
        case status::IoError:
            return "I/O error, or not a record file";
        case status::NotOpen:
            return "the file is not open";
        case status::KeyNotFound:
            return "no record has that key value";
        case status::DuplicateKey:
            return "the key value exists already and the key allows no duplicates";
        case status::InvalidKeyNumber:
            return "the file has no key of that number";
        case status::DifferentKey:
            return "the key differs from the one the position was made on";
        case status::NoCurrentRecord:
            return "there is no current record";
        case status::EndOfFile:
            return "no record beyond this one";
        case status::NotModifiable:
            return "the update would change a key that is not modifiable";
        case status::InvalidFileName:
            return "invalid file name";
        case status::FileNotFound:
            return "file not found";
        case status::DiskFull:
            return "the disk is full";
        case status::RecordBuffer:
            return "the record has the wrong length";
        case status::PageSize:
            return "invalid page size";
        case status::KeyDefinition:
            return "invalid key definition";
        case status::DirectoryError:
            return "the folder does not exist";
        case status::InvalidPosition:
            return "invalid record address";
        case status::AccessDenied:
            return "access denied: the file is read-only or cannot be written";
        case status::FileExists:
            return "the file exists already";
        case status::Conflict:
            return "the record was changed by another process since it was read";
        case status::RecordInUse:
            return "another process is writing the file";
        case status::FileInUse:
            return "another process holds the file";
        case status::OutcomeUnknown:
            return "the server was lost before it said whether it kept the write, and cannot "
                   "be asked: the write may or may not be there";
    }
    // Reached by a value without a case above, since the switch has no default.
    return "unknown status";
}

// The system errno matters only for SQLITE_IOERR and SQLITE_CANTOPEN, where SQLite's own code
// doesn't tell a full disk from a refused access.
Status statusFromSqlite(int extendedCode, int systemErrno) {
    const bool diskFull = systemErrno == ENOSPC || systemErrno == EDQUOT || systemErrno == EFBIG;
    const bool denied = systemErrno == EROFS || systemErrno == EPERM || systemErrno == EACCES;
    // The low byte of an extended code is its primary code: SQLITE_CONSTRAINT_UNIQUE is 2067, and
    // 2067 & 0xFF gives 19, SQLITE_CONSTRAINT.
    switch (extendedCode & 0xFF) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE:
            return status::Success;
        case SQLITE_CONSTRAINT:
            // This needs the full extended code; a bare SQLITE_CONSTRAINT, or another kind such as
            // NOT NULL, ends as IoError.
            if (extendedCode == SQLITE_CONSTRAINT_UNIQUE ||
                extendedCode == SQLITE_CONSTRAINT_PRIMARYKEY) {
                return status::DuplicateKey;
            }
            return status::IoError;
        case SQLITE_FULL:
            return status::DiskFull;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return status::AccessDenied;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return status::RecordInUse;
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
            if (diskFull) return status::DiskFull;
            if (denied) return status::AccessDenied;
            return status::IoError;
        default:
            return status::IoError;
    }
}

// Call this only after a failure, because an err of 0 also yields IoError, not Success. The access
// and disk groups match those in statusFromSqlite and should change together.
Status statusFromErrno(int err) {
    if (err == EACCES || err == EPERM || err == EROFS) return status::AccessDenied;
    if (err == ENOSPC || err == EDQUOT || err == EFBIG) return status::DiskFull;
    if (err == ENAMETOOLONG) return status::InvalidFileName;
    return status::IoError;
}

}  // namespace kx
