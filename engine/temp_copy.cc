#include "engine/temp_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/file_access.h"

namespace kx {
namespace {

constexpr char kMark[] = ".kxcopy-";
constexpr std::size_t kRandomLength = kTemporarySuffixLength;
// Above SQLite's lock bytes (from 1 GiB) and the write queue's (write_queue.cc), and
// beyond the end of any record file, which locks do not mind.
constexpr off_t kCopyLockByte = 0x7FFF0100;
constexpr const char* kSideFiles[] = {"-journal", "-wal", "-shm"};

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

Status osFailure(const std::string& what, std::string& why) {
    const int err = errno;
    why = what + ": " + std::strerror(err);
    return statusFromErrno(err);
}

bool lockCopy(int fd) { return lockByte(fd, kCopyLockByte, F_WRLCK); }

void removeSideFiles(const std::string& path) {
    for (const char* side : kSideFiles) ::unlink((path + side).c_str());
}

}  // namespace

TempCopy::~TempCopy() {
    if (!name_.empty()) {
        removeSideFiles(name_);
        ::unlink(name_.c_str());
    }
    if (fd_ >= 0) ::close(fd_);
}

Status TempCopy::make(const std::string& target, const struct stat* like, Owner owner,
                      std::string& why) {
    // The lock is taken once the file exists; a sweep may get it first and remove the
    // file, or have removed it by the time the lock is ours: then another name.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = target + kMark + temporarySuffix();
        const int fd =
            ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return osFailure("cannot make a file beside \"" + target + "\"", why);
        if (!lockCopy(fd)) {
            const int err = errno;
            ::close(fd);
            if (err == EAGAIN || err == EACCES) continue;  // the sweep that has it removes it
            ::unlink(name.c_str());
            errno = err;
            return osFailure("cannot lock \"" + name + "\"", why);
        }
        if (!stillNamed(fd, name)) {
            ::close(fd);
            continue;
        }
        name_ = name;
        fd_ = fd;
        if (!like) return status::Success;
        // Only root may give a file away: anyone else's copy stays its maker's.
        if (owner == Owner::Same && (like->st_uid != ::geteuid() || like->st_gid != ::getegid()) &&
            ::fchown(fd, like->st_uid, like->st_gid) != 0) {
        }
        if (::fchmod(fd, like->st_mode & 07777) != 0) return osFailure("\"" + name_ + "\"", why);
        return status::Success;
    }
    why = "cannot make a file beside \"" + target + "\": every name tried was taken";
    return status::IoError;
}

Status TempCopy::publish(const std::string& target, Put put, std::string& why) {
    for (const char* side : kSideFiles) {
        const std::string path = name_ + side;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (std::strcmp(side, "-shm") != 0 && st.st_size > 0) {
            why = "\"" + path + "\" still holds part of the copy; not put in place";
            return status::IoError;
        }
        if (::unlink(path.c_str()) != 0) return osFailure("cannot remove \"" + path + "\"", why);
    }
    if (::fsync(fd_) != 0) return osFailure("cannot sync \"" + name_ + "\"", why);
    int rc = put == Put::Replace
                 ? ::rename(name_.c_str(), target.c_str())
                 : ::renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    // File systems without RENAME_NOREPLACE: a hard link fails on an existing name too.
    if (rc != 0 && put == Put::Create && (errno == EINVAL || errno == ENOSYS)) {
        rc = ::link(name_.c_str(), target.c_str());
        if (rc == 0) ::unlink(name_.c_str());
    }
    if (rc != 0 && errno == EEXIST) {
        why = "\"" + target + "\" appeared meanwhile; not overwritten";
        return status::FileExists;
    }
    if (rc != 0) return osFailure("cannot put the copy in place", why);
    name_.clear();
    ::close(fd_);
    fd_ = -1;
    syncPath(folderOf(target), O_RDONLY | O_DIRECTORY);
    return status::Success;
}

std::vector<std::string> sweepLeftovers(const std::string& target) {
    const std::string folder = folderOf(target);
    const std::string prefix = target.substr(target.rfind('/') + 1) + kMark;
    std::vector<std::string> names;
    if (DIR* entries = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(entries)) {
            const std::string name = entry->d_name;
            if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
        }
        ::closedir(entries);
    }
    std::vector<std::string> removed;
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        const std::string rest = name.substr(prefix.size());
        if (rest.size() > kRandomLength) {
            // A side file whose temporary is gone has nobody left to use it: its
            // temporary was there before it, and goes last.
            const std::string main = path.substr(0, path.size() - (rest.size() - kRandomLength));
            bool side = false;
            for (const char* suffix : kSideFiles)
                side = side || rest.substr(kRandomLength) == suffix;
            struct stat st {};
            if (side && ::lstat(main.c_str(), &st) != 0 && errno == ENOENT) ::unlink(path.c_str());
            continue;
        }
        if (rest.size() != kRandomLength) continue;
        const int fd =
            ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lockCopy(fd) && stillNamed(fd, path)) {
            removeSideFiles(path);
            if (::unlink(path.c_str()) == 0) removed.push_back(path);
        }
        ::close(fd);
    }
    return removed;
}

}  // namespace kx
