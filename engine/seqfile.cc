/*
 * Turns a stream of length-prefixed records into byte vectors and back. parseSequential walks the
 * data with one offset, pos, which stands at a record's first digit or at the end mark each time
 * the loop turns. A record joins the result only after its CR LF has been seen, and the first
 * fault ends the walk with a text. appendSequentialRecord writes the same form, so its output can
 * be read back.
 */
#include "engine/seqfile.h"

namespace kx {

namespace {

// Nine digits give at most 999,999,999, which fits a 32-bit size_t, so building up the length
// cannot overflow.
constexpr std::size_t kMaxLengthDigits = 9;  // a record length past this is no record

std::string fault(std::size_t record, std::size_t offset, const std::string& what) {
    return "record " + std::to_string(record) + " at byte offset " + std::to_string(offset) + ": " +
           what;
}

}  // namespace

std::optional<std::string> parseSequential(std::string_view data, std::vector<Bytes>& records) {
    records.clear();
    std::size_t pos = 0;
    while (true) {
        const std::size_t number = records.size() + 1;
        if (pos == data.size()) {
            // A file cut short between two records looks whole but for its end mark.
            const std::string after =
                records.empty() ? "" : " after record " + std::to_string(records.size());
            return "the file ends at byte offset " + std::to_string(pos) + after +
                   " without its end mark (Ctrl-Z)";
        }
        if (data[pos] == kSequentialEnd) break;

        // For "3,abc" CR LF Ctrl-Z the comma is at offset 1, the bytes start at 2, CR LF is at 5,
        // and the next turn breaks at 7.
        const std::size_t start = pos;
        std::size_t length = 0;
        while (pos < data.size() && data[pos] >= '0' && data[pos] <= '9') {
            if (pos - start == kMaxLengthDigits)
                return fault(number, start, "the length is too large");
            length = length * 10 + static_cast<std::size_t>(data[pos] - '0');
            ++pos;
        }
        if (pos == start) return fault(number, start, "the length is not a decimal number");
        if (pos == data.size() || data[pos] != ',')
            return fault(number, pos, "the length is not followed by a comma");
        ++pos;
        // Compared with what remains, not as pos + length, which could wrap on a 32-bit size_t.
        if (length > data.size() - pos)
            return fault(number, pos,
                         "the record's " + std::to_string(length) +
                             " bytes run past the end of the file (" +
                             std::to_string(data.size() - pos) + " bytes remain)");
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data() + pos);
        Bytes record(bytes, bytes + length);
        pos += length;
        // When the data ends right after the record, substr gives an empty view and the comparison
        // fails, so a cut file is reported here.
        if (data.substr(pos, 2) != "\r\n")
            return fault(number, pos, "the record is not followed by CR LF");
        pos += 2;
        records.push_back(std::move(record));
    }
    // Old tools pad a file to whole blocks with more end marks; anything else is foreign.
    const std::size_t after = data.find_first_not_of(kSequentialEnd, pos);
    if (after != std::string_view::npos)
        return "data after the end mark (Ctrl-Z) at byte offset " + std::to_string(after);
    return std::nullopt;
}

void appendSequentialRecord(std::string& out, ByteView record) {
    out += std::to_string(record.size());
    out += ',';
    out.append(reinterpret_cast<const char*>(record.data()), record.size());
    out += "\r\n";
}

}  // namespace kx
