#include "engine/file_access.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "engine/write_queue.h"

namespace kx {
namespace {

// "a.dat" gives ".", "/a.dat" gives "/" and "/x/y/a.dat" gives "/x/y". The root needs its own
// case, since cutting at slash 0 would leave an empty string.
std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// `exclusive` is what the first opener asked for, not the present flock mode: a shared open also
// holds LOCK_EX until share().
struct HeldFile {
    std::vector<int> descriptors;  // the first carries the flock
    int users = 0;
    bool exclusive = false;
};

// Every record file this process has open, by device and inode.
std::mutex registryMutex;
// Callers hold registryMutex. Keying by inode rather than path lets hard links and symbolic links
// to one file meet in one entry.
std::map<std::pair<unsigned long long, unsigned long long>, HeldFile>& registry() {
    static std::map<std::pair<unsigned long long, unsigned long long>, HeldFile> files;
    return files;
}

// A byte far beyond SQLite's lock bytes (1 GiB on) and any record file's end, read-
// locked by an exclusive open for as long as it holds the file. flock()'s exclusive lock
// alone cannot tell that open from a shared one holding the file alone for the moment
// it puts the side files in order: an opener that meets the one waits for it, the
// other is refused. An OFD lock, so that a read-only descriptor can take it and it goes
// with that descriptor, never with another of this process's.
constexpr off_t kExclusiveMark = off_t{1} << 62;

// How long an opener waits for another that is putting the side files in order
// (folding a killed run's journal in can take a few seconds).
constexpr std::chrono::seconds kSettleWait{30};

int flockOf(int fd, int operation) {
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

bool markExclusive(int fd) { return lockByte(fd, kExclusiveMark, F_RDLCK); }

bool heldExclusively(int fd) { return byteLockedElsewhere(fd, kExclusiveMark, F_WRLCK); }

enum class Shared { Taken, HeldExclusively, StillSettling, Failed };

// A shared flock() on `fd`, waiting while another process holds the file alone only to
// put its side files in order. `err` is errno when it failed.
Shared takeShared(int fd, int& err) {
    const auto deadline = std::chrono::steady_clock::now() + kSettleWait;
    for (;;) {
        err = flockOf(fd, LOCK_SH | LOCK_NB);
        if (err == 0) return Shared::Taken;
        if (err != EWOULDBLOCK) return Shared::Failed;
        if (heldExclusively(fd)) return Shared::HeldExclusively;
        if (std::chrono::steady_clock::now() >= deadline) return Shared::StillSettling;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

FileHead fileHead(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return FileHead::Unreadable;
    char head[16] = {};
    ssize_t got;
    do {
        got = ::read(fd, head, sizeof head);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got < 0) return FileHead::Unreadable;
    if (got == 0) return FileHead::Empty;
    return got == sizeof head && std::memcmp(head, "SQLite format 3", sizeof head) == 0
               ? FileHead::RecordFile
               : FileHead::Other;
}

std::string temporarySuffix() {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    std::string suffix;
    for (std::size_t i = 0; i < kTemporarySuffixLength; ++i) suffix += kAlphabet[pick(device)];
    return suffix;
}

bool syncPath(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

Status checkFileName(const std::string& path, std::string& why) {
    if (path.empty()) {
        why = "empty file name";
        return status::InvalidFileName;
    }
    // A NUL inside the string would make the system calls see a shorter path than the one checked
    // here. PATH_MAX counts the closing NUL, hence >=; NAME_MAX below does not, hence >.
    if (path.find('\0') != std::string::npos || path.size() >= PATH_MAX) {
        why = "unusable file name";
        return status::InvalidFileName;
    }
    const auto slash = path.rfind('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == "." || last == ".." || last.size() > NAME_MAX) {
        why = "\"" + path + "\" does not name a file";
        return status::InvalidFileName;
    }
    return status::Success;
}

Status checkFolder(const std::string& path, std::string& why) {
    const std::string folder = folderOf(path);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        if (errno == EACCES) {
            why = "folder \"" + folder + "\" cannot be searched";
            return status::AccessDenied;
        }
        why = "folder \"" + folder + "\" does not exist";
        return status::DirectoryError;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = "\"" + folder + "\" is not a folder";
        return status::DirectoryError;
    }
    return status::Success;
}

FileLock::~FileLock() { release(); }

Status FileLock::acquire(const std::string& path, bool exclusive, std::string& why) {
    release();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) {
            if (Status s = checkFolder(path, why); s != status::Success) return s;
            why = "file \"" + path + "\" not found";
            return status::FileNotFound;
        }
        if (err == EACCES) {
            why = "\"" + path + "\": permission denied";
            return status::AccessDenied;
        }
        if (err == ENAMETOOLONG || err == ELOOP) {
            why = "\"" + path + "\": " + std::strerror(err);
            return status::InvalidFileName;
        }
        why = "\"" + path + "\": " + std::strerror(err);
        return status::IoError;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "\"" + path + "\" is not a file";
        return status::InvalidFileName;
    }

    std::lock_guard guard(registryMutex);
    auto& files = registry();
    auto known = files.find({st.st_dev, st.st_ino});
    if (known == files.end()) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            const int err = errno;
            why = "\"" + path + "\": " + std::strerror(err);
            if (err == EACCES || err == EPERM) return status::AccessDenied;
            if (err == ENOENT) return status::FileNotFound;
            return status::IoError;
        }
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            ::close(fd);
            why = "\"" + path + "\" is not a file";
            return status::InvalidFileName;
        }
        known = files.find({opened.st_dev, opened.st_ino});
        if (known != files.end()) {
            // Replaced under us by a file this process has open: keep the descriptor
            // until that one closes (closing it now would drop SQLite's locks).
            known->second.descriptors.push_back(fd);
        } else {
            // Exclusive at first whenever no other process has the file: the opener
            // may then tidy its side files (alone()) before it shares it (share()).
            int err = flockOf(fd, LOCK_EX | LOCK_NB);
            alone_ = err == 0;
            if (alone_ && exclusive && !markExclusive(fd)) {
                err = errno;
                ::close(fd);
                why = "\"" + path + "\": cannot lock: " + std::strerror(err);
                return status::IoError;
            }
            Shared shared = Shared::Taken;
            if (err == EWOULDBLOCK && !exclusive) shared = takeShared(fd, err);
            if (err != 0) {
                ::close(fd);
                if (exclusive && err == EWOULDBLOCK) {
                    why = "\"" + path + "\" is open in another process";
                    return status::FileInUse;
                }
                if (shared == Shared::HeldExclusively) {
                    why = "\"" + path + "\" is held exclusively by another process";
                    return status::FileInUse;
                }
                if (shared == Shared::StillSettling) {
                    why = "\"" + path +
                          "\" is being opened by another process that has not "
                          "put its side files in order within " +
                          std::to_string(kSettleWait.count()) + " s";
                    return status::FileInUse;
                }
                why = "\"" + path + "\": cannot lock: " + std::strerror(err);
                return status::IoError;
            }
            HeldFile held;
            held.descriptors.push_back(fd);
            held.exclusive = exclusive;
            known = files.emplace(std::make_pair(opened.st_dev, opened.st_ino), held).first;
            known->second.users = 0;
        }
    }
    HeldFile& held = known->second;
    if (held.users > 0 && (exclusive || held.exclusive)) {
        why =
            exclusive ? "\"" + path + "\" is open already" : "\"" + path + "\" is held exclusively";
        return status::FileInUse;
    }
    ++held.users;
    // Its own open file description, so that its write turn is its own even beside
    // another open of the file in this process; closed with the others.
    writeFd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat writable {};
    if (writeFd_ >= 0 &&
        (::fstat(writeFd_, &writable) != 0 || writable.st_dev != known->first.first ||
         writable.st_ino != known->first.second)) {
        ::close(writeFd_);
        writeFd_ = -1;
    }
    if (writeFd_ >= 0) held.descriptors.push_back(writeFd_);
    flockFd_ = held.descriptors.front();
    device_ = known->first.first;
    inode_ = known->first.second;
    held_ = true;
    return status::Success;
}

Status FileLock::share(std::string& why) {
    if (!alone_) return status::Success;
    alone_ = false;
    {
        std::lock_guard guard(registryMutex);
        auto it = registry().find({device_, inode_});
        if (it == registry().end() || it->second.exclusive) return status::Success;
    }
    // flock() lets go of the exclusive lock before it takes the shared one: another
    // opener may come in between and hold the file alone for a moment in its turn.
    int err = 0;
    switch (takeShared(flockFd_, err)) {
        case Shared::Taken:
            return status::Success;
        case Shared::HeldExclusively:
            why = "the file was opened exclusively by another process meanwhile";
            return status::FileInUse;
        case Shared::StillSettling:
            why = "another process opening the file did not put its side files in order in time";
            return status::FileInUse;
        case Shared::Failed:
            break;
    }
    why = std::string("cannot lock the file: ") + std::strerror(err);
    return status::IoError;
}

void FileLock::release() {
    // Makes a second call harmless, such as the destructor's after an explicit release().
    if (!held_) return;
    held_ = false;
    alone_ = false;
    giveWriteTurnBack(writeFd_);  // never left held by a file that is closed
    // Forgotten, not closed: the descriptor stays in the entry's list while other users remain.
    writeFd_ = -1;
    std::lock_guard guard(registryMutex);
    auto& files = registry();
    auto it = files.find({device_, inode_});
    if (it == files.end()) return;
    // With two users the first release() stops here, flock still held; the second closes the
    // descriptors, which ends the flock, and removes the entry.
    if (--it->second.users > 0) return;
    for (int fd : it->second.descriptors) ::close(fd);
    files.erase(it);
}

bool lockByte(int fd, off_t byte, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool byteLockedElsewhere(int fd, off_t byte, short type) {
    struct flock probe {};
    probe.l_type = type;
    probe.l_whence = SEEK_SET;
    probe.l_start = byte;
    probe.l_len = 1;
    return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

bool stillNamed(int fd, const std::string& name, int folder) {
    struct stat opened {
    }, named{};
    return ::fstat(fd, &opened) == 0 &&
           ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace kx
