// The one UTF-8 rule: well-formed sequences decode to their characters, and each
// maximal subpart of an ill-formed one to one U+FFFD; the character classes.

#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kx {
namespace {

// A table of byte strings and their expected characters drives the decoder, the encoder and the
// sanitizer together: decoding a row must give its characters, and sanitizing it must give those
// same characters encoded again. A second test takes each scalar value through the encoder and
// back, checking the encoded length and how far the decoder moves its index. The last one compares
// the blank and digit classes with plain range checks for all 256 byte values, then trims strings
// whose ends mix blanks with other bytes.
struct DecodeCase {
    const char* name;
    std::string bytes;
    std::u32string characters;
};

// Hex escapes run on while hex digits follow, so a letter after one starts a new literal.
const std::vector<DecodeCase>& decodeCases() {
    // How many replacements a row expects depends on where the bytes stop being a possible start
    // of a character. F0 9F 98 is a valid beginning cut short, so it gives one. In E0 80 80 the
    // second byte is already not allowed after E0, so E0 gives one and each stray 80 another,
    // three in all. The NUL rows pass a length because a string built from a bare literal would
    // end at the NUL.
    static const std::vector<DecodeCase> cases = {
        {"empty", "", U""},
        {"ASCII", "AB c", U"AB c"},
        {"NUL is a character", std::string("A\0B", 3), std::u32string(U"A\0B", 3)},
        {"the shortest forms of each length",
         "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         U"\x7F\u0080\u07FF\u0800\uFFFF\U00010000\U0010FFFF"},
        {"around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", U"\uD7FF\uE000"},
        {"2, 3 and 4 bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"\u00E9\u20AC\U0001F600"},
        {"U+FFFD itself", "\xEF\xBF\xBD", U"\uFFFD"},

        {"overlong NUL", "\xC0\x80", U"\uFFFD\uFFFD"},
        {"overlong 2-byte", "\xC1\xBF", U"\uFFFD\uFFFD"},
        {"overlong 3-byte", "\xE0\x80\x80", U"\uFFFD\uFFFD\uFFFD"},
        {"overlong 3-byte at the edge", "\xE0\x9F\xBF", U"\uFFFD\uFFFD\uFFFD"},
        {"overlong 4-byte", "\xF0\x80\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"overlong 4-byte at the edge", "\xF0\x8F\xBF\xBF", U"\uFFFD\uFFFD\uFFFD\uFFFD"},

        {"first surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
        {"last surrogate", "\xED\xBF\xBF", U"\uFFFD\uFFFD\uFFFD"},
        {"a surrogate pair in 3-byte forms", "\xED\xA0\xBD\xED\xB8\x80", std::u32string(6, 0xFFFD)},

        {"just past U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"F5 lead", "\xF5\x80\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"5-byte form", "\xF8\x88\x80\x80\x80", std::u32string(5, 0xFFFD)},
        {"6-byte form", "\xFC\x84\x80\x80\x80\x80", std::u32string(6, 0xFFFD)},
        {"FE and FF", "\xFE\xFF", U"\uFFFD\uFFFD"},

        {"4-byte form cut at the end", "\xF0\x9F\x98", U"\uFFFD"},
        {"style cut at the end", "AB\xF0\x9F\x98", U"AB\uFFFD"},
        {"3-byte form cut at the end", "x\xE2\x82", U"x\uFFFD"},
        {"a lead byte alone at the end", "\xC3", U"\uFFFD"},
        {"4-byte lead alone at the end", "\xF0", U"\uFFFD"},
        {"3-byte form cut by a letter",
         "\xE1\x80"
         "A",
         U"\uFFFDA"},
        {"4-byte form cut by a letter",
         "\xF0\x9F\x98"
         "A",
         U"\uFFFDA"},
        {"2-byte form cut by a letter", "a\xC3(b", U"a\uFFFD(b"},
        {"cut by the lead of a whole one", "\xF0\x9F\x98\xF0\x9F\x98\x80", U"\uFFFD\U0001F600"},
        {"cut by a 3-byte form", "\xE2\x82\xE2\x82\xAC", U"\uFFFD\u20AC"},
        {"cut by a byte past the allowed second", "\xF4\x8F\xC0", U"\uFFFD\uFFFD"},

        {"lone continuation byte", "\x80", U"\uFFFD"},
        {"continuation bytes in a row", "\x80\xBF\x80", U"\uFFFD\uFFFD\uFFFD"},
        {"continuation byte between letters",
         "A\x80"
         "B",
         U"A\uFFFDB"},
        {"one continuation byte too many", "\xC3\xA9\xA9", U"\u00E9\uFFFD"},
        {"the standard's own example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         U"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
    };
    return cases;
}

// The loop has no step of its own: nextUtf8 moves i past what it consumed, and the loop ends only
// because each call takes at least one byte. For "AB" followed by F0 9F 98, i goes 0, 1, 2, 5.
std::u32string decodeAll(std::string_view bytes) {
    std::u32string out;
    for (std::size_t i = 0; i < bytes.size();) out += nextUtf8(bytes, i);
    return out;
}

TEST(Utf8, DecodesEachMaximalSubpartOfABadSequenceToOneReplacement) {
    for (const DecodeCase& c : decodeCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeAll(c.bytes), c.characters);
        // The expected text is built from the row's characters, so the sanitizer is held to the
        // same rule as the decoder. "x" followed by E2 82 must come out as x EF BF BD, four bytes.
        std::string utf8;
        for (const char32_t ch : c.characters) appendUtf8(utf8, ch);
        EXPECT_EQ(sanitizeUtf8(c.bytes), utf8);
    }
}

TEST(Utf8, EveryScalarValueEncodesAndDecodesAsItself) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates are no scalar values, and the table above expects their 3-byte forms to
        // decode to replacements, so they could not come back as themselves.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string bytes;
        appendUtf8(bytes, c);
        // The length changes right at the limits: 0x7F takes 1 byte and 0x80 takes 2, 0x7FF 2 and
        // 0x800 3, 0xFFFF 3 and 0x10000 4.
        const std::size_t length = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        // ASSERT ends the test at the first bad value; EXPECT could report over a million of them.
        ASSERT_EQ(bytes.size(), length) << static_cast<std::uint32_t>(c);
        std::size_t i = 0;
        ASSERT_EQ(nextUtf8(bytes, i), c) << static_cast<std::uint32_t>(c);
        ASSERT_EQ(i, length) << static_cast<std::uint32_t>(c);
        // Well-formed text comes through sanitizing unchanged.
        ASSERT_EQ(sanitizeUtf8(bytes), bytes) << static_cast<std::uint32_t>(c);
    }
}

TEST(CharacterClasses, BlanksAreSpaceAndTabAndDigitsAreAscii) {
    // The counter is an int because a char could not reach 256. Where char is signed, bytes from
    // 0x80 up arrive as negative values, and they must fall in neither class.
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        EXPECT_EQ(isBlank(c), b == ' ' || b == '\t') << b;
        EXPECT_EQ(isDigit(c), b >= '0' && b <= '9') << b;
    }
    EXPECT_EQ(trimBlanks(" \t a b\t \t"), "a b");
    // Line ends are not blanks, so they stay, and they also shield whatever lies behind them.
    EXPECT_EQ(trimBlanks("\r\n12\n"), "\r\n12\n");
    EXPECT_EQ(trimBlanks("\xA0"
                         "1\xA0"),
              "\xA0"
              "1\xA0");  // no-break space is no blank
    EXPECT_EQ(trimBlanks(" \t "), "");
    EXPECT_EQ(trimBlanks(""), "");
}

}  // namespace
}  // namespace kx
