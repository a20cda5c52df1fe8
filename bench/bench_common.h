#pragma once
// What the benchmark programs share beside their sides: reading their options, and
// putting a data file on the disk before a side's clock starts.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace kx::bench {

// A whole number of at least `least`, or false.
inline bool number(const char* text, long least, long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && out >= least;
}

// The file's bytes on the disk, so that the side after pays for its own writes only.
inline bool syncFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

}  // namespace kx::bench
