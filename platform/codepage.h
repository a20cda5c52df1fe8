#pragma once
// The 8-bit code page of files exchanged with other systems and of text stored in
// records: Windows-1252 unless KESTRIX_CODEPAGE names another single-byte iconv
// code page. Text inside the program is UTF-8 (std::string) or QString.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kx {

class CodePage {
public:
    // The process's code page, made once from KESTRIX_CODEPAGE (or Windows-1252).
    static const CodePage& system();
    // A named single-byte code page; falls back to Windows-1252 when the name is empty,
    // iconv lacks it or it is not single-byte (UTF-8, Shift_JIS, ...).
    explicit CodePage(const std::string& iconvName);

    // UTF-8 to 8-bit; every character the code page lacks becomes '?', and so does
    // each maximal subpart of an invalid UTF-8 sequence (the rule of platform/utf8.h).
    std::string encode(std::string_view utf8) const;
    // 8-bit to UTF-8; a byte the code page leaves undefined becomes U+FFFD.
    std::string decode(std::string_view bytes) const;

    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::array<char32_t, 256> toUnicode_{};
    // Characters below U+0100 by table (-1: not in the code page), the rest by map.
    std::array<std::int16_t, 256> fromLow_{};
    std::unordered_map<char32_t, unsigned char> fromUnicode_;
};

}  // namespace kx
