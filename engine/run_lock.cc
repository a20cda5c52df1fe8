/*
 * Turns a run's number into a one-byte lock request and passes it to fcntl to set, clear or probe.
 */
#include "engine/run_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace kx {
namespace {

// A terabyte up: SQLite locks from 1 GiB, the writers' queue below 2 GiB.
constexpr off_t kFirstRunByte = off_t{1} << 40;

struct flock runByte(short type, std::int64_t run) {
    // The zeroed struct matters: the F_OFD_ commands fail with EINVAL unless l_pid is 0.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    // Run 5 locks byte 2^40 + 5; the mask keeps the sum within a 64-bit off_t.
    lock.l_start = kFirstRunByte + static_cast<off_t>(run & ((std::int64_t{1} << 48) - 1));
    lock.l_len = 1;
    return lock;
}

}  // namespace

Status takeRunLock(int fd, std::int64_t run, std::string& why) {
    struct flock lock = runByte(F_WRLCK, run);
    if (fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0) return status::Success;
    why = "the lock of run " + std::to_string(run) + " cannot be taken: " +
          (fd < 0 ? "the file is not open for writing" : std::strerror(errno));
    return status::IoError;
}

void dropRunLock(int fd, std::int64_t run) {
    struct flock lock = runByte(F_UNLCK, run);
    if (fd >= 0) ::fcntl(fd, F_OFD_SETLK, &lock);
}

bool runLockHeld(int fd, std::int64_t run, bool& held) {
    struct flock lock = runByte(F_WRLCK, run);
    if (fd < 0 || ::fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
    // The kernel sets F_UNLCK when nothing conflicts, so a lock held through `fd` itself reads as
    // not held.
    held = lock.l_type != F_UNLCK;
    return true;
}

}  // namespace kx
