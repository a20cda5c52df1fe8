// The INI reader and writer, on any file and any section, key and value. The input
// is the section, the key and the value, each ended by a NUL, then the file.
//  - A file that parses and is writable is written back byte for byte; one that is not
//    (UTF-16 not well formed) refuses every set.
//  - Set refuses the text or changes the file so that, read again, the key gives the
//    value set, every other key gives what it gave before, and no line other than
//    the key's own changed (the bytes that differ hold no LF; in a UTF-16
//    file, whose bytes are no characters, the values alone are compared).
//  - Setting the same value again changes nothing.
//  - Plain names and a value without control characters are never refused in a
//    writable file (in a UTF-16 one, a value of characters: well-formed UTF-8).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ini_file.h"

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool sameName(std::string_view a, std::string_view b) {
    a = trim(a);
    b = trim(b);
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Every section and key name the file seems to hold, found without the reader's help;
// a pair that is no key reads as missing before and after alike.
std::vector<std::pair<std::string, std::string>> namesIn(std::string_view file) {
    std::vector<std::pair<std::string, std::string>> names;
    std::string section;
    while (!file.empty()) {
        const auto lf = file.find('\n');
        std::string_view line = trim(file.substr(0, lf));
        file.remove_prefix(lf == std::string_view::npos ? file.size() : lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            section = trim(line.substr(1, line.find(']') - 1));
        } else if (const auto equals = line.find('='); equals != std::string_view::npos) {
            names.emplace_back(section, trim(line.substr(0, equals)));
        }
    }
    return names;
}

bool plainName(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_'))
            return false;
    return true;
}

bool hasControl(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return true;
    return false;
}

bool isUtf16(std::string_view file) {
    return file.substr(0, 2) == "\xFF\xFE" || file.substr(0, 2) == "\xFE\xFF";
}

// Well-formed UTF-8, checked plainly: lead bytes, continuation bytes, no overlong form,
// no surrogate, nothing past U+10FFFF.
bool wellFormedUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80         ? 1
                        : (c >> 5) == 6  ? 2
                        : (c >> 4) == 14 ? 3
                        : (c >> 3) == 30 ? 4
                                         : 0;
        if (n == 0 || i + n > s.size()) return false;
        std::uint32_t v = n == 1 ? c : c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            v = v << 6 | (d & 0x3F);
        }
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (v < least[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view field[3];
    for (std::string_view& f : field) {
        const auto nul = input.find('\0');
        if (nul == std::string_view::npos) return 0;
        f = input.substr(0, nul);
        input.remove_prefix(nul + 1);
    }
    const auto [section, key, value] = field;
    const std::string_view file = input;

    std::optional<kx::IniFile> ini = kx::IniFile::parse(file);
    if (!ini) return 0;
    if (!ini->writable()) {
        if (ini->set(section, key, value)) __builtin_trap();
        return 0;
    }
    if (ini->bytes() != file) __builtin_trap();
    const bool utf16 = isUtf16(file);
    const auto names = namesIn(file);
    std::vector<std::optional<std::string>> before;
    for (const auto& [s, k] : names) before.push_back(ini->value(s, k));

    if (!ini->set(section, key, value)) {
        if (ini->bytes() != file) __builtin_trap();
        if (plainName(key) && plainName(section) && !hasControl(value) &&
            (!utf16 || wellFormedUtf8(value)))
            __builtin_trap();
        return 0;
    }
    const std::string after = ini->bytes();
    const std::optional<kx::IniFile> again = kx::IniFile::parse(after);
    if (!again || again->value(section, key) != value || ini->value(section, key) != value)
        __builtin_trap();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (!(sameName(names[i].first, section) && sameName(names[i].second, key)) &&
            again->value(names[i].first, names[i].second) != before[i])
            __builtin_trap();

    if (!ini->set(section, key, value) || ini->bytes() != after) __builtin_trap();
    if (utf16) return 0;
    std::size_t prefix = 0;
    while (prefix < file.size() && prefix < after.size() && file[prefix] == after[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < file.size() - prefix && suffix < after.size() - prefix &&
           file[file.size() - 1 - suffix] == after[after.size() - 1 - suffix])
        ++suffix;
    const std::string_view changed = file.substr(prefix, file.size() - prefix - suffix);
    // A lone CR is part of a line's text, which the old value may hold.
    if (changed.find('\n') != std::string_view::npos) __builtin_trap();
    return 0;
}
