#include "app/price_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <thread>

#include "platform/codepage.h"
#include "platform/utf8.h"

namespace kx {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

bool endsField(int c) { return c < 0 || c == ',' || c == '\r' || c == '\n'; }

// Whether `s` is a whole decimal number: sign, digits with one optional point (at least
// one digit), optional exponent.
bool isDecimalNumber(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    int digits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && isDigit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        int expDigits = 0;
        while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
        if (expDigits == 0) return false;
    }
    return i == s.size();
}

}  // namespace

std::ptrdiff_t MemorySource::read(char* buffer, std::size_t size) {
    const std::size_t n = std::min(size, data_.size());
    std::memcpy(buffer, data_.data(), n);
    data_.remove_prefix(n);
    return std::ptrdiff_t(n);
}

std::unique_ptr<FileSource> FileSource::open(const std::string& localPath, std::string& why) {
    // Not blocking: a pipe or device under the price list's name must not hang the run.
    const int fd = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        why = std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "it is not an ordinary file";
        ::close(fd);
        return nullptr;
    }
    // A program that is writing the list holds a write lock on it (as a Windows program
    // opens it without sharing); our read lock keeps such writers out while we read.
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0 && (errno == EAGAIN || errno == EACCES)) {
        why = "another program holds it locked";
        ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return std::unique_ptr<FileSource>(new FileSource(fd, localPath, identityOf(st)));
}

FileSource::Identity FileSource::identityOf(const struct ::stat& st) {
    return {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::int64_t(st.st_size),
            std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::unique_ptr<FileSource> FileSource::openStill(
    const std::string& localPath, std::string& why, const SettleTimes& settle,
    const std::function<void(const char*, std::size_t)>& seen) {
    auto file = open(localPath, why);
    if (!file) return nullptr;
    if (!file->readThrough(seen) || !file->settle(settle) || !file->rewind()) {
        why = file->error_;
        return nullptr;
    }
    return file;
}

FileSource::~FileSource() { ::close(fd_); }

std::ptrdiff_t FileSource::read(char* buffer, std::size_t size) {
    // Checked at the start as well: a list replaced between two passes is refused
    // before the second gives anything.
    if (!passBegun_) {
        passBegun_ = true;
        if (!isStill()) return changed();
    }
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, size);
        if (n > 0) return n;
        if (n == 0) return isStill() ? 0 : changed();
        if (errno == EINTR) continue;
        error_ = std::strerror(errno);
        return -1;
    }
}

bool FileSource::isStill() const {
    // The open file shows growth and rewrites; the path shows a file renamed over it.
    struct stat open {};
    struct stat named {};
    return ::fstat(fd_, &open) == 0 && ::stat(path_.c_str(), &named) == 0 &&
           identityOf(open) == atOpen_ && identityOf(named) == atOpen_;
}

std::ptrdiff_t FileSource::changed() {
    error_ = kFileChangedReason;
    return -1;
}

bool FileSource::readThrough(const std::function<void(const char*, std::size_t)>& seen) {
    const auto buffer = std::make_unique<char[]>(kBufferSize);
    std::ptrdiff_t n;
    while ((n = read(buffer.get(), kBufferSize)) > 0) {
        if (seen) seen(buffer.get(), static_cast<std::size_t>(n));
    }
    return n == 0;
}

bool FileSource::settle(const SettleTimes& times) {
    using namespace std::chrono;
    // Often enough to refuse a copy in progress soon after its next write.
    constexpr milliseconds kPoll{20};
    const auto modified = system_clock::time_point(
        duration_cast<system_clock::duration>(nanoseconds(atOpen_.modifiedNs)));
    const auto deadline = steady_clock::now() + times.atMost;
    for (;;) {
        if (!isStill()) {
            changed();
            return false;
        }
        const auto age = system_clock::now() - modified;
        const auto left = deadline - steady_clock::now();
        // Past the deadline the file is judged as it stands: unchanged all along.
        if (age >= times.quiet || left <= steady_clock::duration::zero()) return true;
        std::this_thread::sleep_for(
            std::min({duration_cast<nanoseconds>(times.quiet - age),
                      duration_cast<nanoseconds>(left), nanoseconds(kPoll)}));
    }
}

bool FileSource::rewind() {
    if (::lseek(fd_, 0, SEEK_SET) != 0) {
        error_ = std::strerror(errno);
        return false;
    }
    passBegun_ = false;
    return true;
}

std::string fillStyle(std::string style) {
    std::size_t characters = 0;
    for (const char c : style) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
    }
    if (characters < 5) style.insert(0, 5 - characters, '0');
    return style;
}

bool readPriceNumber(std::string_view field, float& value) {
    value = 0;
    std::string_view s = trimBlanks(field);
    if (!isDecimalNumber(s)) return false;
    if (s.front() == '+') s.remove_prefix(1);  // from_chars takes no plus sign
    float v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return false;
    value = v + 0.0f;  // -0 reads as 0
    return true;
}

float priceNumber(std::string_view field) {
    float v;
    readPriceNumber(field, v);
    return v;
}

float PriceListReader::readNumber(const std::string& field, bool overlong, bool present,
                                  const char* what, std::string& problem) {
    float v = 0;
    if (!overlong && readPriceNumber(field, v)) return v;
    // An empty cost is the list's way of giving none; anything else read as 0 is told.
    const std::string_view text = trimBlanks(field);
    if (text.empty() && std::string_view(what) == "cost") return 0;
    std::string& why = problem;
    if (!present) {
        why = std::string("the line has no ") + what;
    } else if (text.empty()) {
        why = std::string("the ") + what + " is empty";
    } else if (overlong) {
        why = std::string("the ") + what + " is too long to be a number";
    } else {
        constexpr std::size_t kShown = 40;
        why = std::string("the ") + what + " \"" + std::string(text.substr(0, kShown)) +
              (text.size() > kShown ? "...\"" : "\"") + " is not a number";
    }
    why += ": read as 0";
    return 0;
}

PriceListReader::PriceListReader(ByteSource& source)
    : source_(source), buffer_(new char[kBufferSize + 3]) {}

bool PriceListReader::fill() {
    if (atEnd_ || failed_) return false;
    const std::ptrdiff_t n = source_.read(buffer_.get(), kBufferSize);
    if (n < 0) {
        failed_ = true;
        error_ = source_.error();
        if (error_.empty()) error_ = "the file could not be read";
        return false;
    }
    consumed_ += end_;
    pos_ = 0;
    end_ = std::size_t(n);
    if (n == 0) atEnd_ = true;
    return n > 0;
}

int PriceListReader::peek() {
    if (pos_ == end_ && !fill()) return failed_ ? -2 : -1;
    return static_cast<unsigned char>(buffer_[pos_]);
}

void PriceListReader::readField(std::string& value, bool& overlong, bool& quoted) {
    // Blanks past the limit are dropped without making the field overlong: trailing
    // ones are no part of an unquoted value, and a later character marks it overlong.
    const auto keep = [&](int c) {
        if (value.size() < kMaxFieldBytes) {
            value.push_back(char(c));
        } else if (!isBlank(c)) {
            overlong = true;
        }
    };
    int c = peek();
    if (c == '"') {
        quoted = true;
        advance();
        while ((c = peek()) >= 0 && c != '"' && c != '\r' && c != '\n') keep(c), advance();
        if (c == '"') {
            advance();
            while (!endsField(peek())) advance();
        }
        return;
    }
    while (!endsField(c = peek())) keep(c), advance();
    // The blanks at the cut are inside the value when more followed them: trimmed,
    // they would make a long style a short one that names another record.
    if (overlong) return;
    while (!value.empty() && isBlank(value.back())) value.pop_back();
}

std::string PriceListReader::decodeText(std::string_view bytes) const {
    return utf8_ ? sanitizeUtf8(bytes) : CodePage::system().decode(bytes);
}

PriceListReader::Result PriceListReader::next(PriceRecord& out) {
    if (!started_) {
        started_ = true;
        static constexpr char kBom[] = "\xEF\xBB\xBF";
        // The mark may straddle two reads of the source.
        std::string head;
        while (head.size() < 3) {
            const int c = peek();
            if (c < 0 || c != static_cast<unsigned char>(kBom[head.size()])) break;
            head.push_back(char(c));
            advance();
        }
        utf8_ = head.size() == 3;
        if (!utf8_ && !head.empty()) {
            // Not a mark after all: those bytes begin the first line. Put them back (the
            // buffer has room for them beyond a full read).
            const std::size_t rest = end_ - pos_;
            std::memmove(buffer_.get() + head.size(), buffer_.get() + pos_, rest);
            std::memcpy(buffer_.get(), head.data(), head.size());
            pos_ = 0;
            end_ = head.size() + rest;
        }
    }
    for (;;) {
        if (failed_) return Result::Failed;
        int c = peek();
        if (c == -1) return Result::End;
        if (c == -2) return Result::Failed;

        std::string fields[3];
        bool overlong[3] = {false, false, false};
        bool hasContent = false;  // anything on the line but blanks
        int count = 0;            // fields on the line
        const std::int64_t line = nextLine_;
        for (int index = 0;; ++index) {
            count = index + 1;
            while (isBlank(c = peek())) advance();
            bool quoted = false;
            if (index < 3) {
                readField(fields[index], overlong[index], quoted);
                hasContent = hasContent || quoted || !fields[index].empty();
            } else {
                std::string ignored;  // bounded like the others, then dropped
                bool ignoredOverlong = false;
                readField(ignored, ignoredOverlong, quoted);
            }
            c = peek();
            if (c != ',') break;
            hasContent = true;
            advance();
        }
        if (c == -2) return Result::Failed;
        if (c == '\r') {
            advance();
            if (peek() == '\n') advance();
            ++nextLine_;
        } else if (c == '\n') {
            advance();
            ++nextLine_;
        }
        if (!hasContent) continue;

        line_ = line;
        problems_ = {};
        out.Style = fillStyle(decodeText(fields[0]));
        if (overlong[0]) {
            problems_.style = "the style is longer than " + std::to_string(kMaxFieldBytes) +
                              " bytes and can match no record";
        }
        out.Cost = readNumber(fields[1], overlong[1], count >= 2, "cost", problems_.cost);
        out.Retail =
            readNumber(fields[2], overlong[2], count >= 3, "retail price", problems_.retail);
        return Result::Record;
    }
}

}  // namespace kx
