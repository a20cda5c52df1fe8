#pragma once
// What the engine asks of the file system before SQLite sees a path: whether a name
// is usable, whether its folder exists, and the lock that keeps other processes out
// of a file opened exclusively.

#include <fcntl.h>  // AT_FDCWD
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "engine/status.h"

namespace kx {

// 0, or InvalidFileName (11) for an empty name, one ending in "/" or ".", ".." or
// too long for the system.
[[nodiscard]] Status checkFileName(const std::string& path, std::string& why);

// 0 when the folder the path names its file in exists; DirectoryError (35) when it
// does not (or a part of it is not a folder); AccessDenied (46) when it cannot be
// searched.
[[nodiscard]] Status checkFolder(const std::string& path, std::string& why);

// fsync() of a file or folder opened with `flags`; false when it cannot be opened or
// synced.
bool syncPath(const std::string& path, int flags);

// What the first bytes of the file at `path` say it is, read without following a link
// (a record file of ours begins with SQLite's header).
enum class FileHead { Empty, RecordFile, Other, Unreadable };
FileHead fileHead(const std::string& path);

// Six letters and digits drawn at random, for the name of a temporary file or table made
// beside the one it is to become.
inline constexpr std::size_t kTemporarySuffixLength = 6;
std::string temporarySuffix();

// An open-file-description lock on the one byte `byte` of the file open at `fd`, taken
// without waiting: F_WRLCK or F_RDLCK; F_UNLCK drops it. It goes with the process however
// it ends and belongs to this descriptor alone, and stands beside SQLite's locks as long
// as `byte` lies beyond theirs. True when it was had (or dropped).
bool lockByte(int fd, off_t byte, short type);
// Whether another open file description holds a lock on `byte` that `type` would meet.
// False too when the look fails.
bool byteLockedElsewhere(int fd, off_t byte, short type);

// Whether `name` (relative to the folder open at `folder`, or AT_FDCWD) still names the
// file open at `fd`, the name not followed if it is a link.
bool stillNamed(int fd, const std::string& name, int folder = AT_FDCWD);

// A shared or exclusive flock() on a record file, held while the file is open.
// flock() locks are separate from SQLite's fcntl() locks and vanish with the process
// that held them. Opens of one file within this process share one descriptor:
// closing a second descriptor of the file would drop SQLite's fcntl() locks on it.
class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // 0; InvalidFileName (11) not a regular file; FileNotFound (12); DirectoryError (35);
    // AccessDenied (46) unreadable; FileInUse (85) another process (or another open in
    // this one) holds it exclusively, or `exclusive` and it is open elsewhere, or another
    // opener held it alone to put its side files in order for longer than 30 s; IoError
    // (2). An opener that finds another holding the file alone for that moment waits for
    // it: two openers of an idle file at once both succeed.
    [[nodiscard]] Status acquire(const std::string& path, bool exclusive, std::string& why);
    // Gives the lock up. Call only after the file's SQLite connection is closed.
    void release();

    // True after acquire() when no other process (and no other open in this one) has
    // the file: the lock is then exclusive until share(), so the caller can set the
    // file's side files in order before anyone else opens it.
    bool alone() const { return alone_; }
    // Turns the lock into the one acquire() was asked for (waiting, as acquire() does, for
    // an opener that came in meanwhile and holds it alone). 0, or FileInUse (85) when
    // another process's exclusive open came in meanwhile (the lock is then lost: release
    // and give up the open).
    [[nodiscard]] Status share(std::string& why);

    // A descriptor of the file open for writing, this lock's own, for the writers'
    // queue (write_queue.h); -1 when the file cannot be opened for writing. Valid
    // until release().
    int writeDescriptor() const { return writeFd_; }

private:
    bool held_ = false;
    bool alone_ = false;
    int flockFd_ = -1;
    int writeFd_ = -1;
    unsigned long long device_ = 0;
    unsigned long long inode_ = 0;
};

}  // namespace kx
