/*
 * Hands out bytes of a descriptor as views into one growable buffer. peek leaves the read position
 * where it is, so its caller goes on with skip, while read takes what it returns. Both get more
 * bytes through fill, and compact makes room by dropping those already taken. Either may move the
 * buffer, which ends the life of earlier views.
 */
#include "tools/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kx::tool {

// At least one byte, because fill grows the buffer by doubling and zero would stay zero.
InputFile::InputFile(std::size_t bufferSize) : buffer_(bufferSize == 0 ? 1 : bufferSize) {}

InputFile::~InputFile() { close(); }

void InputFile::close() {
    // Standard input is not owned and stays open.
    if (ownsFd_) ::close(fd_);
    fd_ = -1;
    ownsFd_ = false;
}

bool InputFile::open(const std::string& path) {
    close();
    start_ = end_ = 0;
    consumed_ = 0;
    atEnd_ = rereadable_ = false;
    error_.clear();
    if (path == "-") {
        fd_ = STDIN_FILENO;
        return true;
    }
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        error_ = std::strerror(errno);
        return false;
    }
    ownsFd_ = true;
    struct stat st {};
    rereadable_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    return true;
}

void InputFile::compact() {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    // offset() is consumed_ + start_, so what start_ loses is added here and the offset does not
    // change.
    consumed_ += start_;
    end_ -= start_;
    start_ = 0;
}

bool InputFile::fill() {
    if (atEnd_ || failed()) return false;
    if (end_ == buffer_.size()) {
        if (start_ > 0)
            compact();
        else
            buffer_.resize(buffer_.size() * 2);
    }
    for (;;) {
        const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
        if (n > 0) {
            end_ += static_cast<std::size_t>(n);
            return true;
        }
        if (n == 0) {
            atEnd_ = true;
            return false;
        }
        // A read interrupted by a signal is tried again; other errors are kept and stop later
        // fills.
        if (errno != EINTR) {
            error_ = std::strerror(errno);
            return false;
        }
    }
}

std::string_view InputFile::peek(std::size_t n) {
    if (end_ - start_ < n) {
        // Room for all `n` at the front, so that filling never moves them again.
        compact();
        if (buffer_.size() < n) buffer_.resize(n);
        while (end_ - start_ < n && fill()) {
        }
        if (failed()) return {};
    }
    return {buffer_.data() + start_, end_ - start_};
}

std::string_view InputFile::read() {
    if (start_ == end_) {
        compact();
        if (!fill()) return {};
    }
    const std::string_view held(buffer_.data() + start_, end_ - start_);
    start_ = end_;
    return held;
}

}  // namespace kx::tool
