#pragma once
// UTF-8 and the character classes of the texts we read, in one place, so that the
// price list, the code page and the field codecs agree on every byte.
//
// Bad bytes follow one rule everywhere: each maximal subpart of an ill-formed
// subsequence becomes one U+FFFD, as the Unicode standard recommends (and WHATWG's
// decoder does). A maximal subpart is the longest start of a well-formed sequence
// (or, failing that, a single byte): "F0 9F 98" at the end is one, "C0 80" is two,
// "ED A0 80" (a surrogate) three, "E1 80 41" one and then "A".

#include <cstddef>
#include <string>
#include <string_view>

namespace kx {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Appends the UTF-8 form of `c`, which must be a Unicode scalar value (at most
// U+10FFFF and not a surrogate).
void appendUtf8(std::string& out, char32_t c);

// The character at s[i] (i < s.size()), advancing `i` past it; for an ill-formed
// sequence U+FFFD, advancing past its maximal subpart (at least one byte).
char32_t nextUtf8(std::string_view s, std::size_t& i);

// `bytes` as well-formed UTF-8: well-formed sequences unchanged, each maximal subpart
// of an ill-formed one replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view bytes);

// Whether `c` is a blank: a space or a tab (not a line end).
constexpr bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Whether `c` is an ASCII digit, 0 to 9.
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// `s` without the blanks (isBlank) at either end.
std::string_view trimBlanks(std::string_view s);

}  // namespace kx
