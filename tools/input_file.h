#pragma once
// A file (or standard input) read through one buffer: the readers of load and
// import look at the bytes in place and ask the operating system for a large piece
// at a time.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx::tool {

class InputFile {
public:
    explicit InputFile(std::size_t bufferSize = 1 << 20);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Opens `path` ("-": standard input), closing any file open before. False with
    // error() set (the system's reason) when it cannot be opened.
    bool open(const std::string& path);

    // At least `n` bytes from the read position, or every byte that is left when the
    // input holds fewer. The view stays valid until the next peek or read. On a
    // failed read: an empty view, failed() and error().
    std::string_view peek(std::size_t n);
    // The bytes the buffer holds from the read position (reading a piece when it
    // holds none), all taken; empty at the end or on a failed read.
    std::string_view read();
    // Moves the read position on by `n` bytes of those peek gave.
    void skip(std::size_t n) { start_ += n; }

    std::uint64_t offset() const { return consumed_ + start_; }  // from the first byte
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    // Whether opening the path again reads the same bytes (a regular file, not
    // standard input or a pipe).
    bool rereadable() const { return rereadable_; }

private:
    void close();
    void compact();  // moves the unread bytes to the front of the buffer
    // Reads one piece onto the end of what is held; false at the end or on failure.
    bool fill();

    std::vector<char> buffer_;
    std::size_t start_ = 0, end_ = 0;  // the unread bytes are buffer_[start_, end_)
    std::uint64_t consumed_ = 0;       // bytes dropped from the front of the buffer
    int fd_ = -1;
    bool ownsFd_ = false, atEnd_ = false, rereadable_ = false;
    std::string error_;
};

}  // namespace kx::tool
