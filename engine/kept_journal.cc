/*
 * Applies a set-aside journal to a record file by way of a copy. ApplyKeptJournal takes the file's
 * lock and turns down a file that is open or whose own journal may hold commits; AppliedCopy then
 * builds the copy, CheckRecordFile judges it, and publish renames it over the file. The changes go
 * into the copy until that rename, so an earlier failure leaves the file as it was. While
 * AppliedCopy holds a name its destructor removes that copy, which covers each early return.
 */
#include "engine/kept_journal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "engine/file_access.h"
#include "engine/file_identity.h"
#include "engine/record_file.h"
#include "engine/record_schema.h"
#include "engine/side_files.h"
#include "engine/storage_kind.h"

namespace kx {
namespace {

Status osFailure(const std::string& what, std::string& why) {
    const int err = errno;
    why = what + ": " + std::strerror(err);
    return statusFromErrno(err);
}

// The copy of the file with the journal applied, beside it under a temporary name,
// removed with its side files unless it was put in place.
class AppliedCopy {
public:
    ~AppliedCopy() {
        if (name_.empty()) return;
        for (const char* side : {"", "-journal", "-wal", "-shm"}) ::unlink((name_ + side).c_str());
    }

    // The file's bytes and the journal's, with the file's permissions (and owner, when
    // this process may give files away), then the journal folded in by SQLite as its
    // own recovery would.
    Status make(const std::string& path, const struct stat& like, const std::string& journal,
                std::string& why) {
        std::string name = path + ".kxkept-XXXXXX";
        const int fd = ::mkstemp(name.data());
        if (fd < 0) return osFailure("cannot make a file beside \"" + path + "\"", why);
        // Set only once mkstemp has made the file, so that after a failure the destructor has
        // nothing to remove.
        name_ = name;
        // Only root may give a file away: anyone else's copy stays its maker's.
        if ((like.st_uid != ::geteuid() || like.st_gid != ::getegid()) &&
            ::fchown(fd, like.st_uid, like.st_gid) != 0) {
        }
        // Done after fchown, since a change of owner can clear the set-user-ID and set-group-ID
        // bits. The mask leaves out the file-type bits of st_mode.
        const bool modeSet = ::fchmod(fd, like.st_mode & 07777) == 0;
        ::close(fd);
        if (!modeSet) return osFailure("\"" + name_ + "\"", why);
        namespace fs = std::filesystem;
        std::error_code error;
        // mkstemp has already made the name, so the copy must be allowed to overwrite it. The
        // journal goes beside it as "-wal", where SQLite looks for the log of a database of this
        // name.
        fs::copy_file(path, name_, fs::copy_options::overwrite_existing, error);
        if (!error) fs::copy_file(journal, name_ + "-wal", error);
        if (error) {
            why = "cannot copy the file and the journal: " + error.message();
            return statusFromErrno(error.value());
        }
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(sqliteName(name_).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        // Opening alone does not read the database; this first read makes SQLite find the log and
        // recover it.
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
        // On success every frame is in the database file and the log is cut to nothing, so publish
        // needs to rename only the one file.
        if (rc == SQLITE_OK)
            rc =
                sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        if (rc != SQLITE_OK) why = std::string("cannot apply the journal: ") + sqlite3_errmsg(db);
        // A close that fails counts as a failed apply, but an earlier error keeps its own words.
        if (sqlite3_close(db) != SQLITE_OK && rc == SQLITE_OK) {
            rc = SQLITE_IOERR;
            why = "cannot apply the journal: the copy could not be closed";
        }
        return rc == SQLITE_OK ? status::Success : status::IoError;
    }

    // Puts the synced copy in the file's place in one rename.
    Status publish(const std::string& path, std::string& why) {
        // Synced before the rename, or a crash could leave the file's name on bytes not yet on the
        // disk.
        if (!syncPath(name_, O_RDONLY)) return osFailure("cannot sync \"" + name_ + "\"", why);
        if (::rename(name_.c_str(), path.c_str()) != 0)
            return osFailure("cannot put the file in place", why);
        name_.clear();
        const auto slash = path.rfind('/');
        // Makes the rename itself last through a crash: "/d/a" syncs "/d/", a bare "a" syncs ".".
        // The result is not used, as the file is already in place.
        syncPath(slash == std::string::npos ? "." : path.substr(0, slash + 1),
                 O_RDONLY | O_DIRECTORY);
        return status::Success;
    }

    const std::string& name() const { return name_; }

private:
    std::string name_;
};

}  // namespace

bool keepsJournalsBeside(const std::string& path) { return storageFor(path).isDatabaseFile(); }

std::string describeKeptJournal(const std::string& journal) {
    JournalContent content;
    std::string why;
    if (!readJournalContent(journal, content, why)) return "cannot be read: " + why;
    return std::to_string(content.committedFrames) + " committed pages, " +
           std::to_string(content.firstPages.size()) + " commits of ours";
}

Status ApplyKeptJournal(const std::string& path, const std::string& journal, CopyFailure& failure,
                        ApplyFault& fault) {
    fault = ApplyFault::Plain;
    std::string why;
    FileLock lock;
    const Status locked = lock.acquire(path, true, why);
    if (locked == status::FileInUse || (locked == status::Success && openBySqlite(path))) {
        return copyFailed(failure, path, status::FileInUse,
                          "open in another program; close it first", false);
    }
    if (locked != status::Success) return copyFailed(failure, path, locked, why);
    // A journal of the file's own would be lost under the copy.
    if (judgeJournal(path) != JournalVerdict::HoldsNothing) {
        fault = ApplyFault::OwnJournal;
        return copyFailed(failure, path, status::IoError,
                          "has a journal of its own with commits in it", false);
    }
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) {
        fault = ApplyFault::Bare;
        return copyFailed(failure, path, statusFromErrno(errno), std::strerror(errno), false);
    }
    AppliedCopy copy;
    if (Status s = copy.make(path, file, journal, why); s != status::Success)
        return copyFailed(failure, journal, s, why);
    // Judged while still a copy, so that a journal which does not fit the file is found out before
    // anything is replaced.
    if (Status s = CheckRecordFile(copy.name(), why); s != status::Success) {
        fault = ApplyFault::NotSound;
        return copyFailed(failure, journal, s,
                          "with it applied the file would not be sound: " + why);
    }
    if (Status s = copy.publish(path, why); s != status::Success)
        return copyFailed(failure, path, s, why);
    return status::Success;
}

}  // namespace kx
