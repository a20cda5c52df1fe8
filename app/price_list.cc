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
#include <vector>

#include "platform/codepage.h"
#include "platform/utf8.h"

namespace kx {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
// What Utf16Source gives for text that is not well formed: no UTF-8 holds it.
constexpr char kIllFormed = '\xFF';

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

bool Utf16Source::failed(std::string why) {
    error_ = std::move(why);
    return false;
}

std::ptrdiff_t Utf16Source::read(char* buffer, std::size_t size) {
    while (pending_.size() - given_ < size && !ended_) {
        if (!fill()) return -1;
    }
    const std::size_t n = std::min(size, pending_.size() - given_);
    std::memcpy(buffer, pending_.data() + given_, n);
    given_ += n;
    if (given_ == pending_.size()) pending_.clear(), given_ = 0;
    return std::ptrdiff_t(n);
}

bool Utf16Source::fill() {
    if (!error_.empty()) return false;
    in_.erase(0, at_);
    at_ = 0;
    const std::size_t had = in_.size();
    in_.resize(had + kBufferSize);
    const std::ptrdiff_t n = source_.read(in_.data() + had, kBufferSize);
    in_.resize(had + std::size_t(std::max<std::ptrdiff_t>(n, 0)));
    if (n < 0) {
        const std::string why = source_.error();
        return failed(why.empty() ? "the file could not be read" : why);
    }
    bytesIn_ += std::uint64_t(n);
    if (!started_) {
        if (in_.size() < 2) {
            if (n > 0) return true;
            if (in_.empty()) {
                ended_ = true;  // an empty list: no lines
                return true;
            }
        }
        if (in_.starts_with("\xFF\xFE")) {
            bigEndian_ = false;
        } else if (in_.starts_with("\xFE\xFF")) {
            bigEndian_ = true;
        } else {
            return failed("the list does not begin with a UTF-16 byte-order mark");
        }
        started_ = true;
        at_ = 2;
    }
    for (; at_ + 2 <= in_.size(); at_ += 2) {
        const auto b0 = static_cast<unsigned char>(in_[at_]);
        const auto b1 = static_cast<unsigned char>(in_[at_ + 1]);
        unit(static_cast<char16_t>(bigEndian_ ? (b0 << 8 | b1) : (b1 << 8 | b0)));
    }
    if (n == 0) {
        if (high_ != 0 || at_ < in_.size()) pending_ += kIllFormed;
        high_ = 0;
        ended_ = true;
    }
    return true;
}

void Utf16Source::unit(char16_t u) {
    const bool isHigh = u >= 0xD800 && u <= 0xDBFF;
    const bool isLow = u >= 0xDC00 && u <= 0xDFFF;
    if (high_ != 0) {
        if (isLow) {
            appendUtf8(pending_, 0x10000 + ((char32_t(high_) - 0xD800) << 10) + (u - 0xDC00));
            high_ = 0;
            return;
        }
        pending_ += kIllFormed;
        high_ = 0;
    }
    if (isHigh) {
        high_ = u;
    } else if (isLow) {
        pending_ += kIllFormed;
    } else {
        appendUtf8(pending_, u);
    }
}

float PriceListReader::readNumber(const std::string& field, bool overlong, bool present,
                                  const char* what, std::string& problem) {
    float v = 0;
    if (!overlong && (layout_.isSpecified() ? readPriceNumber(field, v)
                                            : readLayoutNumber(decodeText(field), layout_, v))) {
        return v;
    }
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

PriceListReader::PriceListReader(ByteSource& source, const PriceLayout& layout)
    : source_(source),
      layout_(layout),
      input_(&source),
      columns_{layout.style.position - 1, layout.cost.position - 1, layout.retail.position - 1},
      buffer_(new char[kBufferSize + 3]) {
    if (layout_.encoding == PriceLayout::Encoding::Utf16) {
        utf16_ = std::make_unique<Utf16Source>(source);
        input_ = utf16_.get();
    }
}

PriceListReader::~PriceListReader() = default;

std::uint64_t PriceListReader::bytesRead() const {
    // Progress is measured against the file's size, so in the file's own bytes.
    return utf16_ ? utf16_->bytesIn() : consumed_ + pos_;
}

bool PriceListReader::fill() {
    if (atEnd_ || failed_) return false;
    const std::ptrdiff_t n = input_->read(buffer_.get(), kBufferSize);
    if (n < 0) {
        failed_ = true;
        error_ = input_->error();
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

bool PriceListReader::endsField(int c) const {
    return c < 0 || c == layout_.separator || c == '\r' || c == '\n';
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
    const int quote = static_cast<unsigned char>(layout_.quote);
    int c = peek();
    if (quote != 0 && c == quote) {
        quoted = true;
        advance();
        for (;;) {
            while ((c = peek()) >= 0 && c != quote && c != '\r' && c != '\n') keep(c), advance();
            if (c != quote) break;
            advance();
            // A named layout writes a quote inside quotes twice, as spreadsheets do.
            if (layout_.isSpecified() || peek() != quote) break;
            keep(quote);
            advance();
        }
        while (!endsField(peek())) advance();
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

bool PriceListReader::wellFormed(std::string_view bytes) const {
    return !utf8_ || sanitizeUtf8(bytes) == bytes;
}

int PriceListReader::readLine(std::string* const* targets, int targetCount, bool* overlong,
                              int& count, bool& hasContent,
                              const std::function<void(int, const std::string&)>& seen) {
    int c = peek();
    if (c == -1) return -1;
    if (c == -2) return -2;
    hasContent = false;  // anything on the line but blanks
    count = 0;           // fields on the line
    std::string other;   // a field that is not kept, bounded like the others, then dropped
    for (int index = 0;; ++index) {
        count = index + 1;
        // A tab that separates fields is no blank before one.
        while (isBlank(c = peek()) && c != layout_.separator) advance();
        bool quoted = false;
        std::string* into = index < targetCount ? targets[index] : nullptr;
        bool otherOverlong = false;
        if (!into) other.clear();
        readField(into ? *into : other, into ? overlong[index] : otherOverlong, quoted);
        hasContent = hasContent || quoted || !(into ? *into : other).empty();
        if (!into && seen) seen(index, other);
        c = peek();
        if (c != layout_.separator) break;
        hasContent = true;
        advance();
    }
    if (c == -2) return -2;
    if (c == '\r') {
        advance();
        if (peek() == '\n') advance();
        ++nextLine_;
    } else if (c == '\n') {
        advance();
        ++nextLine_;
    }
    return 0;
}

void PriceListReader::begin() {
    started_ = true;
    utf8_ = layout_.encoding != PriceLayout::Encoding::CodePage;
    if (utf16_) return;  // its mark was the decoder's
    static constexpr char kBom[] = "\xEF\xBB\xBF";
    // The mark may straddle two reads of the source.
    std::string head;
    while (head.size() < 3) {
        const int c = peek();
        if (c < 0 || c != static_cast<unsigned char>(kBom[head.size()])) break;
        head.push_back(char(c));
        advance();
    }
    utf8_ = utf8_ || head.size() == 3;
    if (head.size() != 3 && !head.empty()) {
        // Not a mark after all: those bytes begin the first line. Put them back (the
        // buffer has room for them beyond a full read).
        const std::size_t rest = end_ - pos_;
        std::memmove(buffer_.get() + head.size(), buffer_.get() + pos_, rest);
        std::memcpy(buffer_.get(), head.data(), head.size());
        pos_ = 0;
        end_ = head.size() + rest;
    }
}

bool PriceListReader::skipLeadingLines() {
    for (int skipped = 0; skipped < layout_.skipLines; ++skipped) {
        int count = 0;
        bool hasContent = false;
        const int r = readLine(nullptr, 0, nullptr, count, hasContent);
        if (r == -2) return false;
        if (r == -1) break;
    }
    return true;
}

bool PriceListReader::readHeader() {
    const LayoutColumn* wanted[3] = {&layout_.style, &layout_.cost, &layout_.retail};
    for (;;) {
        const std::int64_t line = nextLine_;
        std::string names;  // the first few, for the message
        int named = 0;
        const auto seen = [&](int index, const std::string& field) {
            if (index >= kMaxLayoutColumn) return;
            const std::string name(trimBlanks(decodeText(field)));
            for (int k = 0; k < 3; ++k) {
                if (wanted[k]->byName() && columns_[k] < 0 &&
                    sameHeaderName(name, wanted[k]->header)) {
                    columns_[k] = index;
                }
            }
            if (++named <= 8) names += (names.empty() ? "\"" : ", \"") + name + "\"";
        };
        int count = 0;
        bool hasContent = false;
        const int r = readLine(nullptr, 0, nullptr, count, hasContent, seen);
        if (r == -2) return false;
        if (r == -1) return true;  // no header, and so no records
        if (!hasContent) continue;
        for (int k = 0; k < 3; ++k) {
            if (columns_[k] >= 0) continue;
            failed_ = true;
            headerFailed_ = true;
            error_ = "line " + std::to_string(line) + ": the header has no column \"" +
                     wanted[k]->header + "\" (its columns: " + names + (named > 8 ? ", ...)" : ")");
            return false;
        }
        return true;
    }
}

PriceListReader::Result PriceListReader::next(PriceRecord& out) {
    if (!started_) {
        begin();
        if (!skipLeadingLines()) return Result::Failed;
        if (layout_.hasHeader() && !readHeader()) return Result::Failed;
    }
    // The line's fields in the order they stand: the style, cost and retail fields
    // wherever the layout puts them.
    const int last = std::max({columns_[0], columns_[1], columns_[2]});
    if (std::min({columns_[0], columns_[1], columns_[2]}) < 0) return Result::End;  // no header
    if (targets_.empty()) {
        targets_.assign(std::size_t(last + 1), nullptr);
        overlongAt_ = std::make_unique<bool[]>(std::size_t(last + 1));
    }
    for (;;) {
        if (failed_) return Result::Failed;
        std::string fields[3];
        for (int k = 0; k < 3; ++k) targets_[std::size_t(columns_[k])] = &fields[k];
        std::fill_n(overlongAt_.get(), last + 1, false);
        int count = 0;
        bool hasContent = false;
        const std::int64_t line = nextLine_;
        const int r = readLine(targets_.data(), last + 1, overlongAt_.get(), count, hasContent);
        if (r == -1) return Result::End;
        if (r == -2) return Result::Failed;
        if (!hasContent) continue;
        bool overlong[3];
        for (int k = 0; k < 3; ++k) overlong[k] = overlongAt_[std::size_t(columns_[k])];

        line_ = line;
        problems_ = {};
        out.Style = fillStyle(decodeText(fields[0]));
        if (overlong[0]) {
            problems_.style = "the style is longer than " + std::to_string(kMaxFieldBytes) +
                              " bytes and can match no record";
        } else if (!layout_.isSpecified() && !wellFormed(fields[0])) {
            problems_.style =
                std::string("the style is not well-formed ") + (utf16_ ? "UTF-16" : "UTF-8");
        }
        out.Cost = readNumber(fields[1], overlong[1], count > columns_[1], "cost", problems_.cost);
        out.Retail = readNumber(fields[2], overlong[2], count > columns_[2], "retail price",
                                problems_.retail);
        return Result::Record;
    }
}

}  // namespace kx
