// The price list reader on any bytes:
//  - it gives the same records however the source cuts its reads (the byte-order
//    mark and line ends may straddle two reads);
//  - every record has a style of at least five characters in valid UTF-8, no longer
//    than the field limit allows, and finite numbers;
//  - a source that fails gives Failed, and Failed ever after, leaving `out` alone,
//    after only records a whole read also gives;
//  - the records, written back as a price list, read back as themselves;
//  - they are what a plain reading of the documented line and field syntax gives.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/price_list.h"
#include "platform/codepage.h"

namespace {

using kx::PriceListReader;
using kx::PriceRecord;

// Gives the data in reads of the sizes a fuzz byte chooses, and fails at `failAt`.
class ChoppedSource : public kx::ByteSource {
public:
    ChoppedSource(std::string_view data, std::uint8_t pattern, std::size_t failAt)
        : data_(data), pattern_(pattern), failAt_(failAt) {}
    std::ptrdiff_t read(char* buffer, std::size_t size) override {
        if (given_ >= failAt_) return -1;
        std::size_t n = std::size_t(pattern_ % 7) + 1 + (step_++ * pattern_) % 13;
        n = std::min({n, size, data_.size() - given_, failAt_ - given_});
        std::copy_n(data_.data() + given_, n, buffer);
        given_ += n;
        return std::ptrdiff_t(n);
    }
    std::string error() const override { return "Input/output error"; }

private:
    std::string_view data_;
    std::uint8_t pattern_;
    std::size_t failAt_;
    std::size_t given_ = 0;
    std::size_t step_ = 0;
};

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool validUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const int n = b < 0x80                 ? 1
                      : b >= 0xC2 && b <= 0xDF ? 2
                      : b >= 0xE0 && b <= 0xEF ? 3
                      : b >= 0xF0 && b <= 0xF4 ? 4
                                               : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (int k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        const auto second = static_cast<unsigned char>(n > 1 ? s[i + 1] : 0);
        if ((b == 0xE0 && second < 0xA0) || (b == 0xED && second > 0x9F) ||
            (b == 0xF0 && second < 0x90) || (b == 0xF4 && second > 0x8F))
            return false;
        i += n;
    }
    return true;
}

std::size_t characters(std::string_view s) {
    std::size_t n = 0;
    for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// Reads every record; false when the source failed.
bool readAll(kx::ByteSource& source, std::vector<PriceRecord>& records) {
    PriceListReader reader(source);
    PriceRecord record;
    for (;;) {
        switch (reader.next(record)) {
            case PriceListReader::Result::Record:
                records.push_back(record);
                break;
            case PriceListReader::Result::End:
                return true;
            case PriceListReader::Result::Failed:
                return false;
        }
    }
}

bool same(const std::vector<PriceRecord>& a, const std::vector<PriceRecord>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].Style != b[i].Style || a[i].Cost != b[i].Cost || a[i].Retail != b[i].Retail)
            return false;
    return true;
}

std::string number(float v) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, v).ptr;
    return std::string(text, end);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The documented syntax read the plain way, each line whole: nullopt when a field is
// longer than the reader keeps, or when UTF-8 text is not valid (which the reader
// mends), as neither is what this model is for.
std::optional<std::vector<PriceRecord>> model(std::string_view input) {
    const bool utf8 = input.starts_with("\xEF\xBB\xBF");
    if (utf8) input.remove_prefix(3);
    std::vector<PriceRecord> records;
    while (!input.empty()) {
        const std::size_t end = input.find_first_of("\r\n");
        std::string_view line = input.substr(0, end);
        std::size_t next = end == std::string_view::npos ? input.size() : end + 1;
        if (end != std::string_view::npos && input[end] == '\r' && next < input.size() &&
            input[next] == '\n')
            ++next;
        input.remove_prefix(next);
        if (line.find_first_not_of(" \t") == std::string_view::npos) continue;

        std::vector<std::string_view> fields;
        for (;;) {
            while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
            std::string_view value;
            if (!line.empty() && line.front() == '"') {
                line.remove_prefix(1);
                const std::size_t close = line.find('"');
                value = line.substr(0, close);
                line.remove_prefix(close == std::string_view::npos ? line.size() : close + 1);
                const std::size_t comma = line.find(',');
                line.remove_prefix(comma == std::string_view::npos ? line.size() : comma);
            } else {
                const std::size_t comma = line.find(',');
                value = line.substr(0, comma);
                line.remove_prefix(value.size());
                while (!value.empty() && isBlank(value.back())) value.remove_suffix(1);
            }
            if (value.size() > kx::kMaxFieldBytes) return std::nullopt;
            fields.push_back(value);
            if (line.empty()) break;
            line.remove_prefix(1);  // the comma
        }
        fields.resize(std::max<std::size_t>(fields.size(), 3));
        if (utf8 && !validUtf8(fields[0])) return std::nullopt;
        PriceRecord r;
        r.Style =
            kx::fillStyle(utf8 ? std::string(fields[0]) : kx::CodePage::system().decode(fields[0]));
        r.Cost = kx::priceNumber(fields[1]);
        r.Retail = kx::priceNumber(fields[2]);
        records.push_back(r);
    }
    return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t pattern = data[0];
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::vector<PriceRecord> whole;
    kx::MemorySource memory(input);
    if (!readAll(memory, whole)) __builtin_trap();  // memory never fails

    for (const PriceRecord& r : whole) {
        if (!validUtf8(r.Style) || characters(r.Style) < 5) __builtin_trap();
        // A cut style holds kMaxFieldBytes bytes, each at most 3 bytes of UTF-8.
        if (r.Style.size() > 3 * kx::kMaxFieldBytes + 5) __builtin_trap();
        if (!std::isfinite(r.Cost) || !std::isfinite(r.Retail)) __builtin_trap();
    }

    if (const auto expected = model(input); expected && !same(*expected, whole)) __builtin_trap();

    std::vector<PriceRecord> chopped;
    ChoppedSource pieces(input, pattern, SIZE_MAX);
    if (!readAll(pieces, chopped) || !same(whole, chopped)) __builtin_trap();

    // Failing part way: Failed, again Failed, and the record given stays as it was.
    {
        ChoppedSource failing(input, pattern, input.size() * pattern / 256);
        PriceListReader reader(failing);
        PriceRecord r;
        std::vector<PriceRecord> given;
        PriceListReader::Result result;
        while ((result = reader.next(r)) == PriceListReader::Result::Record) given.push_back(r);
        if (result != PriceListReader::Result::Failed || reader.error().empty()) __builtin_trap();
        // What came before the failure is what a whole read gives first.
        if (given.size() > whole.size() ||
            !same(given, std::vector<PriceRecord>(whole.begin(), whole.begin() + given.size())))
            __builtin_trap();
        const PriceRecord before = r;
        if (reader.next(r) != PriceListReader::Result::Failed) __builtin_trap();
        if (r.Style != before.Style || r.Cost != before.Cost) __builtin_trap();
    }

    // Written back in UTF-8 (quoted unless the style holds a quote, which only an
    // unquoted field can), each record reads back as itself.
    std::string again = "\xEF\xBB\xBF";
    std::vector<PriceRecord> expected;
    for (const PriceRecord& r : whole) {
        if (r.Style.size() >= kx::kMaxFieldBytes) continue;  // would be cut again
        const bool quote = r.Style.find('"') == std::string::npos;
        again += quote ? "\"" + r.Style + "\"" : r.Style;
        again += "," + number(r.Cost) + "," + number(r.Retail) + "\r\n";
        expected.push_back(r);
    }
    std::vector<PriceRecord> reread;
    kx::MemorySource back(again);
    if (!readAll(back, reread) || !same(expected, reread)) __builtin_trap();
    return 0;
}
