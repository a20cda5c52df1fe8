// The price list reader on any bytes:
//  - it gives the same records however the source cuts its reads (the byte-order
//    mark and line ends may straddle two reads);
//  - every record has a style of at least five characters in valid UTF-8, no longer
//    than the field limit allows, and finite numbers;
//  - a source that fails gives Failed, and Failed ever after, leaving `out` alone,
//    after only records a whole read also gives;
//  - the records, written back as a price list, read back as themselves;
//  - they are what a plain reading of the documented line and field syntax gives;
//  - and by a named layout made from the input's first bytes (its separator, quote,
//    marks, encoding, columns, header and skipped lines): records as well formed, the
//    same however the reads are cut, the same by the layout's TOML read back, and the
//    records written back in that layout read back as themselves.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/price_layout.h"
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
bool readAll(kx::ByteSource& source, std::vector<PriceRecord>& records,
             const kx::PriceLayout& layout = {}) {
    PriceListReader reader(source, layout);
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

// A layout's TOML from the first bytes of `input`; the parser may refuse it.
std::string layoutText(std::string_view input) {
    const auto byte = [&](std::size_t i) {
        return i < input.size() ? static_cast<unsigned char>(input[i]) : 0u;
    };
    static const char* const kSeparators[] = {",", ";", "\\t", "|"};
    static const char* const kQuotes[] = {"\\\"", "'", ""};
    static const char* const kThousands[] = {"", ",", ".", " ", "'", "\\u00A0"};
    static const char* const kEncodings[] = {"codepage", "utf-8", "utf-16"};
    static const int kOrders[6][3] = {{1, 2, 3}, {1, 3, 2}, {2, 1, 3},
                                      {2, 3, 1}, {3, 1, 2}, {3, 2, 1}};
    const unsigned b0 = byte(0), b1 = byte(1), b2 = byte(2);
    std::string t = std::string("separator = \"") + kSeparators[b0 & 3] + "\"\n";
    t += std::string("quote = \"") + kQuotes[(b0 >> 2) % 3] + "\"\n";
    t += std::string("decimal = \"") + ((b0 >> 4) & 1 ? "," : ".") + "\"\n";
    t += std::string("thousands = \"") + kThousands[(b0 >> 5) % 6] + "\"\n";
    t += std::string("encoding = \"") + kEncodings[b1 % 3] + "\"\n";
    t += "skip_lines = " + std::to_string((b2 >> 1) & 3) + "\n[columns]\n";
    const int* order = kOrders[(b1 / 3) % 6];
    const int shift = (b1 / 18) % 2;
    const char* const keys[] = {"style", "cost", "retail"};
    const char* const names[] = {"\"S\"", "\"C\"", "\"R\""};
    for (int k = 0; k < 3; ++k) {
        t += std::string(keys[k]) + " = " +
             (b2 & 1 ? std::string(names[k]) : std::to_string(order[k] + shift)) + "\n";
    }
    return t;
}

// A number as the layout writes it (no thousands marks), in quotes where it has them:
// a decimal comma may be the separator too.
std::string layoutNumber(float v, const kx::PriceLayout& layout) {
    std::string text = number(v);
    std::replace(text.begin(), text.end(), '.', layout.decimal);
    return layout.quote ? layout.quote + text + layout.quote : text;
}

void checkLayout(std::string_view input, std::uint8_t pattern) {
    kx::PriceLayout layout;
    kx::LayoutError error;
    if (!kx::parseLayout(layoutText(input), "fuzzed", "fuzzed.toml", layout, error)) return;

    std::vector<PriceRecord> whole;
    kx::MemorySource memory(input);
    const bool read = readAll(memory, whole, layout);
    for (const PriceRecord& r : whole) {
        if (!validUtf8(r.Style) || characters(r.Style) < 5) __builtin_trap();
        if (!std::isfinite(r.Cost) || !std::isfinite(r.Retail)) __builtin_trap();
    }
    std::vector<PriceRecord> chopped;
    ChoppedSource pieces(input, pattern, SIZE_MAX);
    if (readAll(pieces, chopped, layout) != read || !same(whole, chopped)) __builtin_trap();

    // The layout as sniff prints it reads the same.
    kx::PriceLayout saved;
    if (!kx::parseLayout(kx::layoutToml(layout), "fuzzed", "saved.toml", saved, error))
        __builtin_trap();
    std::vector<PriceRecord> bySaved;
    kx::MemorySource again(input);
    if (readAll(again, bySaved, saved) != read || !same(whole, bySaved)) __builtin_trap();

    // Written back in the layout (as UTF-8), the records read back as themselves.
    kx::PriceLayout utf8 = layout;
    utf8.encoding = kx::PriceLayout::Encoding::Utf8;
    const int columns = std::max({layout.style.position, layout.cost.position,
                                  layout.retail.position, layout.hasHeader() ? 3 : 0});
    const auto line = [&](const std::string& style, const std::string& cost,
                          const std::string& retail) {
        std::vector<std::string> fields(static_cast<std::size_t>(columns));
        const auto at = [&](const kx::LayoutColumn& c, int byName) -> std::string& {
            return fields[std::size_t(c.byName() ? byName : c.position - 1)];
        };
        at(layout.style, 0) = style;
        at(layout.cost, 1) = cost;
        at(layout.retail, 2) = retail;
        std::string text;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            text += (i ? std::string(1, layout.separator) : std::string()) + fields[i];
        }
        return text + "\r\n";
    };
    // Behind a byte-order mark, so that a first style cannot begin as one.
    std::string list = "\xEF\xBB\xBF";
    for (int i = 0; i < layout.skipLines; ++i) list += "skipped\r\n";
    if (layout.hasHeader()) list += line("S", "C", "R");
    std::vector<PriceRecord> expected;
    const char q = layout.quote;
    for (const PriceRecord& r : whole) {
        if (r.Style.size() >= kx::kMaxFieldBytes) continue;
        std::string style = r.Style;
        if (q != 0) {
            std::string quoted(1, q);
            for (const char c : style) quoted += c == q ? std::string(2, q) : std::string(1, c);
            style = quoted + q;
        } else if (style.find(layout.separator) != std::string::npos || isBlank(style.front()) ||
                   isBlank(style.back())) {
            continue;  // no unquoted field holds it
        }
        list += line(style, layoutNumber(r.Cost, layout), layoutNumber(r.Retail, layout));
        expected.push_back(r);
    }
    std::vector<PriceRecord> reread;
    kx::MemorySource back(list);
    if (!readAll(back, reread, utf8) || !same(expected, reread)) __builtin_trap();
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

    checkLayout(input, pattern);
    return 0;
}
