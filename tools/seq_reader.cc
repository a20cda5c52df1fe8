/*
 * Parses records made of a decimal length, a comma, that many bytes and CR LF, until the end mark.
 * next does one record per call by peeking at the input and skipping what it has accepted; record_
 * is a view into the input's buffer, not a copy. Faults are put into words in fault_. After Fault
 * or TooLong the input need not stand at the start of a record, so reading cannot simply go on.
 */
#include "tools/seq_reader.h"

#include "engine/seqfile.h"

namespace kx::tool {
namespace {

constexpr std::size_t kMaxLengthDigits = 9;  // as parseSequential: past this is no record

}  // namespace

SequentialReader::SequentialReader(InputFile& in, std::size_t longest)
    : in_(in), longest_(longest) {}

SequentialReader::Result SequentialReader::fail(std::uint64_t offset, const std::string& what) {
    fault_ = "record " + std::to_string(number_) + " at byte offset " + std::to_string(offset) +
             ": " + what;
    return Result::Fault;
}

SequentialReader::Result SequentialReader::readError() {
    fault_ =
        "could not be read at byte offset " + std::to_string(in_.offset()) + ": " + in_.error();
    return Result::Fault;
}

SequentialReader::Result SequentialReader::next() {
    // Counted before anything is read, so a fault names the record being tried; at End the number
    // is one more than the records read.
    ++number_;
    record_ = {};
    // The length's digits and its comma.
    const std::string_view head = in_.peek(kMaxLengthDigits + 1);
    if (in_.failed()) return readError();
    const std::uint64_t start = in_.offset();
    if (head.empty()) {
        // A file cut short between two records looks whole but for its end mark.
        const std::string after =
            number_ == 1 ? "" : " after record " + std::to_string(number_ - 1);
        fault_ = "the file ends at byte offset " + std::to_string(start) + after +
                 " without its end mark (Ctrl-Z)";
        return Result::Fault;
    }
    if (head[0] == kSequentialEnd) return afterEndMark();

    std::size_t digits = 0;
    length_ = 0;
    while (digits < head.size() && head[digits] >= '0' && head[digits] <= '9') {
        // Refused before a tenth digit is added, so length_ is at most 999999999.
        if (digits == kMaxLengthDigits) return fail(start, "the length is too large");
        length_ = length_ * 10 + static_cast<std::size_t>(head[digits] - '0');
        ++digits;
    }
    if (digits == 0) return fail(start, "the length is not a decimal number");
    if (digits == head.size() || head[digits] != ',')
        return fail(start + digits, "the length is not followed by a comma");
    in_.skip(digits + 1);
    // Tested before the body is peeked, so a huge length does not make the buffer grow. The input
    // is left just after the comma.
    if (length_ > longest_) return Result::TooLong;

    const std::uint64_t at = in_.offset();
    const std::string_view body = in_.peek(length_ + 2);
    if (in_.failed()) return readError();
    if (body.size() < length_)
        return fail(at, "the record's " + std::to_string(length_) +
                            " bytes run past the end of the file (" + std::to_string(body.size()) +
                            " bytes remain)");
    // The check above ensures substr starts within the body. For "5,hello" and CR LF, seven bytes
    // are peeked: five are the record and two must be the line end.
    if (body.substr(length_, 2) != "\r\n")
        return fail(at + length_, "the record is not followed by CR LF");
    record_ = ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), length_);
    // Only moves the read position; the bytes record_ points to stay in place until the next peek
    // or read.
    in_.skip(length_ + 2);
    return Result::Record;
}

// Old tools pad a file to whole blocks with more end marks; anything else is foreign.
SequentialReader::Result SequentialReader::afterEndMark() {
    for (;;) {
        // Taken before read, which moves the position past the piece; adding `other` then gives
        // the offset of the foreign byte.
        const std::uint64_t at = in_.offset();
        const std::string_view piece = in_.read();
        if (in_.failed()) return readError();
        if (piece.empty()) return Result::End;
        const std::size_t other = piece.find_first_not_of(kSequentialEnd);
        if (other != std::string_view::npos) {
            fault_ =
                "data after the end mark (Ctrl-Z) at byte offset " + std::to_string(at + other);
            return Result::Fault;
        }
    }
}

}  // namespace kx::tool
