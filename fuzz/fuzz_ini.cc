// The INI reader and writer, on any file and any section, key and value. The input
// is the section, the key and the value, each ended by a NUL, then the file.
//  - A file that parses is written back byte for byte.
//  - Set refuses the text or changes the file so that, read again, the key gives the
//    value set, every other key gives what it gave before, and no line other than
//    the key's own changed (the bytes that differ hold no line break).
//  - Setting the same value again changes nothing.
//  - Plain names and a value without control characters are never refused.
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
    if (ini->bytes() != file) __builtin_trap();
    const auto names = namesIn(file);
    std::vector<std::optional<std::string>> before;
    for (const auto& [s, k] : names) before.push_back(ini->value(s, k));

    if (!ini->set(section, key, value)) {
        if (ini->bytes() != file) __builtin_trap();
        if (plainName(key) && plainName(section) && !hasControl(value)) __builtin_trap();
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

    std::size_t prefix = 0;
    while (prefix < file.size() && prefix < after.size() && file[prefix] == after[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < file.size() - prefix && suffix < after.size() - prefix &&
           file[file.size() - 1 - suffix] == after[after.size() - 1 - suffix])
        ++suffix;
    const std::string_view changed = file.substr(prefix, file.size() - prefix - suffix);
    if (changed.find_first_of("\r\n") != std::string_view::npos) __builtin_trap();

    if (!ini->set(section, key, value) || ini->bytes() != after) __builtin_trap();
    return 0;
}
