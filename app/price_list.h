#pragma once
// The supplier's price list: one record a line, three fields separated by commas:
// the style (text), the wholesale cost and the suggested retail price (numbers).
//
// Field syntax: a comma or the end of the line ends a field; blanks (space, tab)
// before a field are ignored, and so are blanks after an unquoted one; a field may be
// enclosed in double quotes, which are not part of the value and inside which a comma
// does not end the field (what follows the closing quote up to the comma is dropped;
// a quote left open ends at the end of the line). Lines end in CR LF, LF or CR; the
// last line needs no line end. A line of nothing but blanks is no record. Missing
// fields are empty, fields after the third are ignored.
//
// Numbers use a period as the decimal point ("42.5", "-3", ".5", "1e3"); a number
// field that does not hold a number as a whole (words, "12abc", empty, a value beyond
// the single range) reads as 0.
//
// Text is in the system's 8-bit code page (CodePage::system()), unless the file begins
// with a UTF-8 byte-order mark: then it is UTF-8, and invalid sequences become U+FFFD.
//
// Memory: the reader holds one buffer of input and the first kMaxFieldBytes of each
// of the three fields, whatever the length of a line or of the file. A longer style is
// kept cut to that length (it can never equal a stored style); a longer number field
// reads as 0.
//
// A named layout (price_layout.h) changes the separator, the quote, the number marks, the
// encoding and where the three fields stand, and may put lines or a header before the
// records; the specified layout (PriceLayout{}) reads as above.
//
// No Qt here: the reader is fed from any ByteSource, so tests and fuzzers can drive it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/price_layout.h"

struct stat;

namespace kx {

inline constexpr const char* kPriceListName = "CVOCT2021COST.CSV";
inline constexpr std::size_t kMaxFieldBytes = 64 * 1024;

// One record of the price list after reading.
struct PriceRecord {
    std::string Style;  // UTF-8, after the fill rule
    float Cost = 0;
    float Retail = 0;
};

// Where the reader's bytes come from.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to `size` bytes into `buffer`: the count read, 0 at the end of the data,
    // or -1 when reading failed (error() says why).
    virtual std::ptrdiff_t read(char* buffer, std::size_t size) = 0;
    virtual std::string error() const = 0;
};

// Bytes held by the caller, who keeps them alive while the source is read.
class MemorySource : public ByteSource {
public:
    explicit MemorySource(std::string_view data) : data_(data) {}
    std::ptrdiff_t read(char* buffer, std::size_t size) override;
    std::string error() const override { return {}; }

private:
    std::string_view data_;
};

// UTF-16 behind its byte-order mark (either order), given on as UTF-8. A source that
// does not begin with the mark fails (error() says so); an empty one is empty. Text that
// is not well formed (a lone surrogate, an odd last byte) is given as the byte 0xFF,
// which no UTF-8 holds, so that what reads it sees the text for what it is.
class Utf16Source : public ByteSource {
public:
    // Reads from `source`, which must outlive this one.
    explicit Utf16Source(ByteSource& source) : source_(source) {}
    std::ptrdiff_t read(char* buffer, std::size_t size) override;
    std::string error() const override { return error_; }
    // Bytes taken from `source` so far.
    std::uint64_t bytesIn() const { return bytesIn_; }

private:
    bool failed(std::string why);
    bool fill();
    void unit(char16_t u);

    ByteSource& source_;
    std::string in_;  // bytes read and not yet decoded, from at_
    std::size_t at_ = 0;
    std::string pending_;  // decoded and not yet given, from given_
    std::size_t given_ = 0;
    bool started_ = false;
    bool bigEndian_ = false;
    bool ended_ = false;
    char16_t high_ = 0;  // a high surrogate waiting for its low one
    std::string error_;
    std::uint64_t bytesIn_ = 0;
};

// The reason a pass over a file fails when the file did not stay as it was at open.
inline constexpr const char* kFileChangedReason = "the file changed while it was being read";

// How long a recently modified file is watched before it is read for a run: a copy
// still coming in (a few kilobytes now and then) must show itself as a change.
struct SettleTimes {
    // A file last modified less than this long ago is waited on until it has been
    // unmodified that long.
    std::chrono::milliseconds quiet{1000};
    // The longest wait, for a modification time the clock has not reached yet.
    std::chrono::milliseconds atMost{3000};
};

// A file, read in chunks. A pass over it is good only on a file that stays as it was at
// open, which is what tells a whole price list from one still being written: the same
// file under the same path (device and inode), of the same size and modification time
// (to the nanosecond).
class FileSource : public ByteSource {
public:
    // Opens a local path for reading. Null with `why` set (the system's reason, e.g.
    // "Permission denied") when it cannot be opened, is not an ordinary file, or another
    // program holds a write lock on it. Never waits.
    static std::unique_ptr<FileSource> open(const std::string& localPath, std::string& why);

    // Opens a local path as open() does, then makes sure the file is whole and still
    // before anything is taken from it: reads it through once (holding one buffer, not
    // its records), and when it was modified less than `settle.quiet` ago waits until
    // it has stood that long (at most `settle.atMost`). Returns the source at its first
    // byte, the second pass to come. Null with `why` set when open() fails, a read
    // fails (the system's reason), or the file changed (kFileChangedReason).
    // `seen`, when given, is handed every chunk of the first pass (to take a digest).
    static std::unique_ptr<FileSource> openStill(
        const std::string& localPath, std::string& why, const SettleTimes& settle = {},
        const std::function<void(const char*, std::size_t)>& seen = {});

    // The file's size at open, in bytes.
    std::int64_t size() const { return atOpen_.size; }

    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    // As ByteSource::read, with this check: at the first read of a pass and at its end
    // of data, a file that is not still (isStill()) fails the read (error()
    // kFileChangedReason) instead of giving bytes or the end.
    std::ptrdiff_t read(char* buffer, std::size_t size) override;
    std::string error() const override { return error_; }

    // Whether the file, open and under its path, is still as it was at open. False as
    // well when its path no longer names a file.
    bool isStill() const;

private:
    struct Identity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modifiedNs = 0;  // since the epoch
        bool operator==(const Identity&) const = default;
    };
    static Identity identityOf(const struct ::stat& st);
    FileSource(int fd, std::string path, const Identity& atOpen)
        : fd_(fd), path_(std::move(path)), atOpen_(atOpen) {}
    bool readThrough(const std::function<void(const char*, std::size_t)>& seen);
    bool settle(const SettleTimes& times);
    bool rewind();
    std::ptrdiff_t changed();

    int fd_;
    std::string path_;
    Identity atOpen_;
    bool passBegun_ = false;
    std::string error_;
};

// The fill rule: a style of fewer than 5 characters is filled on the left with "0" to
// exactly 5 characters; a longer one is returned unchanged. Counts UTF-8 characters.
std::string fillStyle(std::string style);

// A number field's value (see above): 0 when the field does not hold a number.
float priceNumber(std::string_view field);
// The same, saying whether the field held a number.
bool readPriceNumber(std::string_view field, float& value);

class PriceListReader {
public:
    // Reads from `source`, which must outlive the reader, by `layout`.
    explicit PriceListReader(ByteSource& source, const PriceLayout& layout = {});
    ~PriceListReader();

    enum class Result { Record, End, Failed };
    // Reads the next record into `out` (Record). End when no record is left. Failed when
    // the source failed, or a header lacks a column the layout names; error() says why,
    // `out` is unchanged and every later call fails too. A line cut short by the failure
    // is not given.
    Result next(PriceRecord& out);
    const std::string& error() const { return error_; }
    // Whether the failure was the list's header, which lacks a column the layout names
    // (the list does not fit its layout), rather than the source's.
    bool headerFailed() const { return headerFailed_; }

    // The line (from 1) the last record was read from.
    std::int64_t line() const { return line_; }
    // What of the last record was not read as written, field by field, in words ("the
    // cost \"12abc\" is not a number: read as 0"); empty where it was. An empty cost is
    // no problem: it is the list's way of leaving the costs alone.
    struct Problems {
        std::string style, cost, retail;
    };
    const Problems& problems() const { return problems_; }
    // How far into the source the reader has come, in bytes.
    std::uint64_t bytesRead() const;

private:
    float readNumber(const std::string& field, bool overlong, bool present, const char* what,
                     std::string& problem);
    int peek();  // the next byte (0..255), -1 at the end, -2 on failure
    void advance() { ++pos_; }
    bool fill();
    bool endsField(int c) const;
    void readField(std::string& value, bool& overlong, bool& quoted);
    // Reads one line's fields: the field at each of `targets` (by index from 0; others
    // dropped) into it, and how many fields the line has. -1 at the end, -2 on failure,
    // else 0, with `hasContent` false for a line of nothing but blanks. `seen`, when
    // given, is handed each field past the stored ones as well (a header's names).
    int readLine(std::string* const* targets, int targetCount, bool* overlong, int& count,
                 bool& hasContent, const std::function<void(int, const std::string&)>& seen = {});
    void begin();
    bool skipLeadingLines();
    bool readHeader();
    std::string decodeText(std::string_view bytes) const;
    bool wellFormed(std::string_view bytes) const;

    ByteSource& source_;
    PriceLayout layout_;
    std::unique_ptr<Utf16Source> utf16_;
    ByteSource* input_;                  // source_, or the UTF-16 decoding of it
    int columns_[3];                     // where the style, cost and retail stand, from 0
    std::vector<std::string*> targets_;  // by a line's field index: where it is kept
    std::unique_ptr<bool[]> overlongAt_;
    std::unique_ptr<char[]> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool atEnd_ = false;
    bool failed_ = false;
    bool headerFailed_ = false;
    bool started_ = false;
    bool utf8_ = false;
    std::string error_;
    std::int64_t nextLine_ = 1;
    std::int64_t line_ = 0;
    Problems problems_;
    std::uint64_t consumed_ = 0;  // bytes of the reads before the buffer's
};

}  // namespace kx
