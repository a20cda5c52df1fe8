/*
 * Switches the immutable flag of an existing file through the inode flag ioctls, returning nothing
 * on success and the system's error text on failure.
 */
#include "tests/support/file_attributes.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kx::test {

std::optional<std::string> setImmutable(const std::string& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::strerror(errno);
    int flags = 0;
    std::optional<std::string> error;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        error = std::strerror(errno);
    } else {
        // The other flags go back as read, because the set call replaces the whole word.
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) error = std::strerror(errno);
    }
    ::close(fd);
    return error;
}

}  // namespace kx::test
