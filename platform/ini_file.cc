#include "platform/ini_file.h"

#include <algorithm>

#include "platform/utf8.h"

namespace kx {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LittleEndianMark = "\xFF\xFE";
constexpr std::string_view kUtf16BigEndianMark = "\xFE\xFF";

bool blank(char c) { return c == ' ' || c == '\t'; }

// A control character other than a tab: no text line holds one.
bool control(char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; }

bool hasControl(std::string_view s) { return std::any_of(s.begin(), s.end(), control); }

std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b) {
    // The sizes must be compared first, since std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return asciiLower(x) == asciiLower(y);
           });
}

bool quoted(std::string_view v) { return v.size() >= 2 && v.front() == '"' && v.back() == '"'; }

// UTF-16 behind its mark as UTF-8; `lossless` false when it is not well formed (a lone
// surrogate becomes U+FFFD, an odd last byte is dropped).
std::string fromUtf16(std::string_view bytes, bool bigEndian, bool& lossless) {
    std::string out;
    out.reserve(bytes.size());
    const auto unit = [&](std::size_t i) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<char32_t>(bigEndian ? (a << 8 | b) : (b << 8 | a));
    };
    lossless = bytes.size() % 2 == 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char32_t c = unit(i);
        if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 &&
            unit(i + 2) <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacementCharacter;
            lossless = false;
        }
        appendUtf8(out, c);
    }
    return out;
}

// Well-formed UTF-8 as UTF-16 behind no mark.
std::string toUtf16(std::string_view utf8, bool bigEndian) {
    std::string out;
    out.reserve(utf8.size() * 2);
    const auto put = [&](char32_t u) {
        const char high = static_cast<char>(u >> 8), low = static_cast<char>(u & 0xFF);
        out += bigEndian ? high : low;
        out += bigEndian ? low : high;
    };
    for (std::size_t i = 0; i < utf8.size();) {
        const char32_t c = nextUtf8(utf8, i);
        if (c < 0x10000) {
            put(c);
        } else {
            put(0xD800 + ((c - 0x10000) >> 10));
            put(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    return out;
}

bool wellFormed(std::string_view utf8) { return sanitizeUtf8(utf8) == utf8; }

// Whether a line can say these names and this value, to be read back as they are.
// A key that starts as a byte order mark does would lose it, or change the file's
// encoding, at the top of a file.
bool canWrite(std::string_view section, std::string_view key, std::string_view value) {
    if (key.empty() || key.find('=') != std::string_view::npos) return false;
    if (key.front() == '[' || key.front() == ';' || key.front() == '#') return false;
    if (key.substr(0, kByteOrderMark.size()) == kByteOrderMark) return false;
    // Nor may the first line of a file begin as UTF-16's mark, which would make all of
    // it UTF-16.
    if (key.substr(0, 2) == kUtf16LittleEndianMark || key.substr(0, 2) == kUtf16BigEndianMark) {
        return false;
    }
    if (section.find(']') != std::string_view::npos) return false;
    return !hasControl(section) && !hasControl(key) && !hasControl(value);
}

}  // namespace

IniFile::Line IniFile::parseLine(std::string text, std::string ending) {
    Line line;
    line.text = std::move(text);
    line.ending = std::move(ending);
    const std::string_view t = trim(line.text);
    if (t.empty()) return line;
    if (t.front() == ';' || t.front() == '#') {
        line.kind = Kind::Comment;
        return line;
    }
    line.kind = Kind::Other;
    if (t.front() == '[') {
        const auto close = t.find(']');
        if (close == std::string_view::npos) return line;
        line.name = trim(t.substr(1, close - 1));
        if (!line.name.empty()) line.kind = Kind::Section;
        return line;
    }
    const auto equals = line.text.find('=');
    if (equals == std::string::npos) return line;
    line.name = trim(std::string_view(line.text).substr(0, equals));
    if (line.name.empty()) return line;
    line.kind = Kind::Key;
    line.valueBegin = equals + 1;
    line.valueEnd = line.text.size();
    while (line.valueBegin < line.valueEnd && blank(line.text[line.valueBegin])) ++line.valueBegin;
    while (line.valueEnd > line.valueBegin && blank(line.text[line.valueEnd - 1])) --line.valueEnd;
    return line;
}

std::optional<IniFile> IniFile::parse(std::string_view bytes) {
    IniFile file;
    std::string decoded;
    const bool little = bytes.substr(0, 2) == kUtf16LittleEndianMark;
    if (little || bytes.substr(0, 2) == kUtf16BigEndianMark) {
        file.bom_ = bytes.substr(0, 2);
        file.encoding_ = little ? Encoding::Utf16LittleEndian : Encoding::Utf16BigEndian;
        decoded = fromUtf16(bytes.substr(2), !little, file.lossless_);
        bytes = decoded;
    } else if (bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        file.bom_ = kByteOrderMark;
        bytes.remove_prefix(kByteOrderMark.size());
    }
    if (file.encoding_ == Encoding::Bytes && bytes.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    while (!bytes.empty()) {
        const auto lf = bytes.find('\n');
        std::string_view text = bytes.substr(0, lf);
        std::string ending;
        if (lf != std::string_view::npos) {
            ending = "\n";
            if (!text.empty() && text.back() == '\r') {
                text.remove_suffix(1);
                ending = "\r\n";
            }
        }
        file.lines_.push_back(parseLine(std::string(text), std::move(ending)));
        bytes.remove_prefix(lf == std::string_view::npos ? bytes.size() : lf + 1);
    }
    return file;
}

std::optional<IniFile::Range> IniFile::section(std::string_view name) const {
    std::size_t i = 0;
    if (!name.empty()) {
        while (i < lines_.size() &&
               !(lines_[i].kind == Kind::Section && sameName(lines_[i].name, name)))
            ++i;
        if (i == lines_.size()) return std::nullopt;
        ++i;
    }
    std::size_t end = i;
    while (end < lines_.size() && lines_[end].kind != Kind::Section) ++end;
    return Range{i, end};
}

std::optional<std::size_t> IniFile::key(Range range, std::string_view name) const {
    for (std::size_t i = range.begin; i < range.end; ++i)
        if (lines_[i].kind == Kind::Key && sameName(lines_[i].name, name)) return i;
    return std::nullopt;
}

std::optional<std::string> IniFile::value(std::string_view sectionName,
                                          std::string_view keyName) const {
    const auto range = section(trim(sectionName));
    if (!range) return std::nullopt;
    const auto at = key(*range, trim(keyName));
    if (!at) return std::nullopt;
    const Line& line = lines_[*at];
    std::string_view v =
        std::string_view(line.text).substr(line.valueBegin, line.valueEnd - line.valueBegin);
    // Just the outer pair goes: ""x"" reads as "x" with its own quotes, which is what set relies
    // on.
    if (quoted(v)) v = v.substr(1, v.size() - 2);
    return std::string(v);
}

// The line ending for a line added near `line`: that line's own, else the file's
// first, else LF.
std::string IniFile::endingNear(std::size_t line) const {
    // The index may equal the number of lines (a header about to be appended, or an empty file),
    // hence the bounds check.
    if (line < lines_.size() && !lines_[line].ending.empty()) return lines_[line].ending;
    for (const Line& l : lines_)
        if (!l.ending.empty()) return l.ending;
    return "\n";
}

// Puts `line` before lines_[at]. Added at the end of a file whose last line has no
// line ending, that line gets one and the file still ends without one.
void IniFile::insert(std::size_t at, Line line) {
    if (at > 0 && lines_[at - 1].ending.empty()) {
        Line& last = lines_[at - 1];
        // A lone CR that ends the file stays the line's own: a LF alone after it would
        // make it the line's ending.
        last.ending = !last.text.empty() && last.text.back() == '\r' ? "\r\n" : endingNear(at - 1);
        line.ending.clear();
    }
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
}

bool IniFile::set(std::string_view sectionName, std::string_view keyName, std::string_view value) {
    sectionName = trim(sectionName);
    keyName = trim(keyName);
    if (!lossless_ || !canWrite(sectionName, keyName, value)) return false;
    // UTF-16 can say only characters.
    if (encoding_ != Encoding::Bytes &&
        !(wellFormed(sectionName) && wellFormed(keyName) && wellFormed(value))) {
        return false;
    }
    const bool quote =
        (!value.empty() && (blank(value.front()) || blank(value.back()))) || quoted(value);
    const std::string written = quote ? "\"" + std::string(value) + "\"" : std::string(value);

    auto range = section(sectionName);
    if (range) {
        if (const auto at = key(*range, keyName)) {
            Line& line = lines_[*at];
            line.text.replace(line.valueBegin, line.valueEnd - line.valueBegin, written);
            line.valueEnd = line.valueBegin + written.size();
            return true;
        }
    } else {
        if (!lines_.empty() && lines_.back().kind != Kind::Blank)
            insert(lines_.size(), parseLine({}, endingNear(lines_.size() - 1)));
        const std::size_t header = lines_.size();
        insert(header, parseLine("[" + std::string(sectionName) + "]", endingNear(header)));
        range = Range{header + 1, header + 1};
    }
    // After the section's last key; a sectionless key with none goes at the top.
    std::size_t at = sectionName.empty() ? 0 : range->begin;
    for (std::size_t i = range->begin; i < range->end; ++i)
        if (lines_[i].kind == Kind::Key) at = i + 1;
    const std::string ending = endingNear(at > 0 ? at - 1 : 0);
    insert(at, parseLine(std::string(keyName) + "=" + written, ending));
    return true;
}

std::string IniFile::bytes() const {
    std::string text;
    for (const Line& line : lines_) text += line.text + line.ending;
    if (encoding_ == Encoding::Bytes) return bom_ + text;
    return bom_ + toUtf16(text, encoding_ == Encoding::Utf16BigEndian);
}

}  // namespace kx
