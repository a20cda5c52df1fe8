// Fields: every type through its text form, the stored bytes that other systems
// read, rounding, refusals that leave the record alone, and the code page.
#include "engine/field.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/codepage.h"

namespace kx {
namespace {

// The page is built on the first call and shared by later ones. The tests pass it explicitly, so
// their results do not depend on the code page the environment picks for the process.
const CodePage& cp1252() {
    static const CodePage page("WINDOWS-1252");
    return page;
}

// Places the field at offset 0, so a record of `size` bytes is exactly the field and nothing else.
FieldDef field(FieldType type, int size, int decimals = 0) {
    return FieldDef{"F", type, 0, size, decimals};
}

// The record starts as 0xAA bytes, not zeros, so a byte that writeField leaves unset shows up in
// the text read back. The check is an EXPECT because an ASSERT cannot be used in a function that
// returns a value; after a refusal the read still runs and the row fails there too.
std::string roundTrip(const FieldDef& f, std::string_view text) {
    Bytes record(static_cast<std::size_t>(f.size), 0xAA);
    std::string why;
    EXPECT_TRUE(writeField(f, text, record, cp1252(), &why)) << text << ": " << why;
    return readField(f, record, cp1252());
}

// Like roundTrip, but returns the raw bytes. The record is exactly the field's size, so comparing
// it also covers padding and leading zero bytes.
Bytes stored(const FieldDef& f, std::string_view text) {
    Bytes record(static_cast<std::size_t>(f.size), 0xAA);
    std::string why;
    EXPECT_TRUE(writeField(f, text, record, cp1252(), &why)) << text << ": " << why;
    return record;
}

// `reads` differs from `text` wherever writing cuts, rounds or normalises the value.
struct RoundTripCase {
    FieldType type;
    int size;
    int decimals;
    const char* text;
    const char* reads;
};

TEST(Field, EveryTypeReadsBackWhatWasSet) {
    // Limits worth knowing: a ZString of 4 keeps 3 characters, since the last byte is for the
    // terminating zero. Money of 8 bytes has 16 nibbles, one for the sign, so 15 digits: 13 before
    // the point and 2 after. Floats are rounded to their decimals as decimal text would be: 1.005
    // gives 1.01, although the nearest binary value lies just below 1.005. A negative value that
    // rounds to zero loses its minus.
    const RoundTripCase cases[] = {
        {FieldType::String, 10, 0, "Hello", "Hello"},
        {FieldType::String, 5, 0, "Hello World", "Hello"},
        {FieldType::String, 8, 0, "ab   ", "ab"},
        {FieldType::String, 8, 0, "", ""},
        {FieldType::ZString, 6, 0, "abc", "abc"},
        {FieldType::ZString, 4, 0, "abcdef", "abc"},
        {FieldType::Integer, 1, 0, "-128", "-128"},
        {FieldType::Integer, 1, 0, "127", "127"},
        {FieldType::Integer, 2, 0, "-32768", "-32768"},
        {FieldType::Integer, 2, 0, " +42 ", "42"},
        {FieldType::Integer, 2, 0, "2.5", "3"},
        {FieldType::Integer, 2, 0, "-2.5", "-3"},
        {FieldType::Integer, 4, 0, "2147483647", "2147483647"},
        {FieldType::Integer, 8, 0, "-9223372036854775808", "-9223372036854775808"},
        {FieldType::Integer, 8, 0, "9223372036854775807", "9223372036854775807"},
        {FieldType::Integer, 4, 2, "12.345", "12.35"},
        {FieldType::Unsigned, 1, 0, "255", "255"},
        {FieldType::Unsigned, 2, 0, "-0", "0"},
        {FieldType::Unsigned, 8, 0, "18446744073709551615", "18446744073709551615"},
        {FieldType::Float, 4, 2, "42.5", "42.5"},
        {FieldType::Float, 4, 2, "1.005", "1.01"},
        {FieldType::Float, 4, 2, "1.35", "1.35"},
        {FieldType::Float, 4, 2, "-0.001", "0"},
        {FieldType::Float, 4, 0, "1e+20", "1e+20"},
        {FieldType::Float, 8, 3, "0.1", "0.1"},
        {FieldType::Float, 8, 6, "123.4567894", "123.456789"},
        {FieldType::Money, 8, 2, "61.4", "61.40"},
        {FieldType::Money, 8, 2, "-3", "-3.00"},
        {FieldType::Money, 8, 2, "0", "0.00"},
        {FieldType::Money, 8, 2, ".5", "0.50"},
        {FieldType::Money, 8, 2, "1.005", "1.01"},
        {FieldType::Money, 8, 2, "-1.005", "-1.01"},
        {FieldType::Money, 8, 2, "1.00499", "1.00"},
        {FieldType::Money, 8, 2, "-0.004", "0.00"},
        {FieldType::Money, 8, 2, "9999999999999.99", "9999999999999.99"},
        {FieldType::Money, 10, 0, "-9223372036854775808", "-9223372036854775808"},
        {FieldType::Decimal, 4, 3, "-12.3456", "-12.346"},
        {FieldType::Decimal, 1, 0, "9", "9"},
        {FieldType::Date, 4, 0, "2021-12-21", "2021-12-21"},
        {FieldType::Date, 4, 0, "2000-02-29", "2000-02-29"},
        {FieldType::Date, 4, 0, " ", ""},
        {FieldType::Time, 4, 0, "23:59:59.99", "23:59:59.99"},
        {FieldType::Time, 4, 0, "08:30:00", "08:30:00.00"},
        {FieldType::Logical, 1, 0, "1", "1"},
        {FieldType::Logical, 2, 0, "0", "0"},
    };
    for (const auto& c : cases) {
        const FieldDef f = field(c.type, c.size, c.decimals);
        EXPECT_EQ(roundTrip(f, c.text), c.reads)
            << typeName(c.type) << " " << c.size << "/" << c.decimals << " \"" << c.text << "\"";
    }
}

// Two digits go in a byte, and the last low nibble is the sign: F for plus, D for minus. 61.40 is
// held as 6140, so the nibbles 6 1 4 0 F end the field as 06 14 0F. The sign is chosen after
// rounding, so -0.001 is stored as plain zero with F.
TEST(Field, MoneyIsStoredAsPackedDecimal) {
    const FieldDef money = field(FieldType::Money, 8, 2);
    EXPECT_EQ(stored(money, "61.40"), (Bytes{0, 0, 0, 0, 0, 0x06, 0x14, 0x0F}));
    EXPECT_EQ(stored(money, "-3.00"), (Bytes{0, 0, 0, 0, 0, 0, 0x30, 0x0D}));
    EXPECT_EQ(stored(money, "0.00"), (Bytes{0, 0, 0, 0, 0, 0, 0, 0x0F}));
    EXPECT_EQ(stored(money, "-0.001"), (Bytes{0, 0, 0, 0, 0, 0, 0, 0x0F}));

    // C is accepted as a plus sign when reading, although writeField itself stores F.
    const Bytes positiveC{0, 0, 0, 0, 0, 0x06, 0x14, 0x0C};
    EXPECT_EQ(readField(money, positiveC, cp1252()), "61.40");
    // A record of zero bytes has no sign nibble; it holds zero, not garbage.
    EXPECT_EQ(readField(money, Bytes(8, 0), cp1252()), "0.00");
    // F is not a digit, so the bytes are no packed number and read as empty text, which differs
    // from a real zero.
    EXPECT_EQ(readField(money, Bytes(8, 0xFF), cp1252()), "");
}

TEST(Field, IntegersAndFloatsAreLittleEndian) {
    EXPECT_EQ(stored(field(FieldType::Integer, 2), "-2"), (Bytes{0xFE, 0xFF}));
    EXPECT_EQ(stored(field(FieldType::Integer, 4), "305419896"), (Bytes{0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(stored(field(FieldType::Unsigned, 2), "65535"), (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(stored(field(FieldType::Float, 4, 2), "42.5"), (Bytes{0, 0, 0x2A, 0x42}));

    // Floats read as the shortest text that gives the same value back.
    const float tenth = 0.1f;
    // The bytes are copied in directly because writeField would round to the field's decimals. The
    // field declares none and still reads 0.1, so decimals are not applied on reading.
    Bytes single(4);
    std::memcpy(single.data(), &tenth, 4);
    EXPECT_EQ(readField(field(FieldType::Float, 4), single, cp1252()), "0.1");
    const double third = 1.0 / 3.0;
    Bytes dbl(8);
    std::memcpy(dbl.data(), &third, 8);
    const std::string text = readField(field(FieldType::Float, 8), dbl, cp1252());
    // The text must parse back to the identical double; the next check pins that no surplus digits
    // are printed.
    EXPECT_EQ(std::stod(text), third);
    EXPECT_EQ(text, "0.3333333333333333");
}

// One byte for the day, one for the month, then the year in two bytes, low byte first: 21 is 0x15,
// 12 is 0x0C and 2021 is 0x07E5, giving 15 0C E5 07. Four zero bytes stand for an empty date in
// both directions. Time runs from hundredths up to hours.
TEST(Field, DatesAreDayMonthYear) {
    const FieldDef date = field(FieldType::Date, 4);
    EXPECT_EQ(stored(date, "2021-12-21"), (Bytes{0x15, 0x0C, 0xE5, 0x07}));
    EXPECT_EQ(stored(date, ""), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(readField(date, Bytes{0, 0, 0, 0}, cp1252()), "");
    EXPECT_EQ(readField(date, Bytes{0x01, 0x02, 0x6C, 0x07}, cp1252()), "1900-02-01");
    EXPECT_EQ(stored(field(FieldType::Time, 4), "13:45:30.25"), (Bytes{25, 30, 45, 13}));
}

// Text comes in as UTF-8 and is stored one byte per character, so cutting and padding count
// encoded bytes. Café is five bytes of UTF-8 but fills four here, leaving two blanks. A character
// the page lacks becomes a single question mark, however many UTF-8 bytes it had.
TEST(Field, StringsUseTheCodePageAndBlankPadding) {
    const FieldDef name = field(FieldType::String, 6);
    EXPECT_EQ(stored(name, "Café"), (Bytes{'C', 'a', 'f', 0xE9, ' ', ' '}));
    EXPECT_EQ(stored(name, "x\xCE\xA9y"), (Bytes{'x', '?', 'y', ' ', ' ', ' '}));  // Ω
    EXPECT_EQ(stored(name, "€"), (Bytes{0x80, ' ', ' ', ' ', ' ', ' '}));
    EXPECT_EQ(readField(name, Bytes{'C', 'a', 'f', 0xE9, ' ', ' '}, cp1252()), "Café");
    // Trailing zero bytes are dropped along with trailing blanks.
    EXPECT_EQ(readField(name, Bytes{'A', 'B', ' ', 0, 0, 0}, cp1252()), "AB");
    // A leading blank and a zero byte inside the text are kept. The expected string needs its
    // explicit length, or it would end at that zero.
    EXPECT_EQ(readField(name, Bytes{' ', 'A', 0, 'B', ' ', ' '}, cp1252()),
              std::string(" A\0B", 4));
    EXPECT_EQ(stored(field(FieldType::ZString, 5), "ab"), (Bytes{'a', 'b', 0, 0, 0}));
    // Reading stops at the first zero, so bytes left behind it do not show.
    EXPECT_EQ(readField(field(FieldType::ZString, 5), Bytes{'a', 'b', 0, 'c', 'd'}, cp1252()),
              "ab");
}

// `why` is a part of the expected message, not necessarily the whole.
struct RefusalCase {
    FieldType type;
    int size;
    int decimals;
    const char* text;
    const char* why;
};

TEST(Field, RefusedTextLeavesTheRecordAsItWas) {
    // The range is checked after rounding: 32767.5 becomes 32768 and is refused, as is
    // 9999999999999.995. Exponents are read for Float only, so 1e3 is not a number for an Integer,
    // while 1e39 is understood and then found too large for 4 bytes. Empty text is refused for a
    // number, though a Date accepts it.
    const RefusalCase cases[] = {
        {FieldType::Integer, 2, 0, "32768", "out of range: the field holds -32768 to 32767"},
        {FieldType::Integer, 2, 0, "-32769", "out of range"},
        {FieldType::Integer, 2, 0, "32767.5", "out of range"},
        {FieldType::Integer, 8, 0, "9223372036854775808", "out of range"},
        {FieldType::Integer, 2, 0, "abc", "not a number"},
        {FieldType::Integer, 2, 0, "", "not a number"},
        {FieldType::Integer, 2, 0, ".", "not a number"},
        {FieldType::Integer, 2, 0, "1e3", "not a number"},
        {FieldType::Integer, 2, 0, "12a", "not a number"},
        {FieldType::Integer, 2, 0, "- 1", "not a number"},
        {FieldType::Integer, 2, 0, "1,000", "not a number"},
        {FieldType::Unsigned, 1, 0, "-1", "out of range: the field holds 0 to 255"},
        {FieldType::Unsigned, 1, 0, "256", "out of range"},
        {FieldType::Money, 8, 2, "10000000000000",
         "out of range: the field holds -9999999999999.99 to 9999999999999.99"},
        {FieldType::Money, 8, 2, "9999999999999.995", "out of range"},
        {FieldType::Money, 8, 2, "12.3.4", "not a number"},
        {FieldType::Money, 8, 2, "$5", "not a number"},
        {FieldType::Float, 4, 2, "1e39", "out of range for a 4-byte float"},
        {FieldType::Float, 8, 2, "1e400", "out of range"},
        {FieldType::Float, 4, 2, "nan", "not a number"},
        {FieldType::Float, 4, 2, "1e", "not a number"},
        {FieldType::Date, 4, 0, "2021-02-29", "no such date"},
        {FieldType::Date, 4, 0, "2021-13-01", "no such date"},
        {FieldType::Date, 4, 0, "0000-01-01", "no such date"},
        {FieldType::Date, 4, 0, "21-12-21", "not a date (yyyy-mm-dd)"},
        {FieldType::Date, 4, 0, "2021/12/21", "not a date"},
        {FieldType::Time, 4, 0, "24:00:00", "no such time"},
        {FieldType::Time, 4, 0, "12:00", "not a time"},
        {FieldType::Logical, 1, 0, "2", "not a logical value (0 or 1)"},
    };
    for (const auto& c : cases) {
        // Offset 1 in a record two bytes longer than the field leaves a guard byte on either side,
        // so a write that strays past the field is caught too.
        const FieldDef f{"F", c.type, 1, c.size, c.decimals};
        Bytes record(static_cast<std::size_t>(c.size) + 2, 0x5A);
        const Bytes before = record;
        std::string why;
        EXPECT_FALSE(writeField(f, c.text, record, cp1252(), &why)) << c.text;
        EXPECT_EQ(record, before) << c.text;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
    }
}

TEST(Field, FieldsOutsideTheRecordAreNeitherReadNorWritten) {
    // Bytes 4 to 7 of a six-byte record: the field starts inside and ends outside. Nothing of it
    // may be used, not even the two bytes that exist.
    const FieldDef f{"F", FieldType::String, 4, 4, 0};
    Bytes record(6, 'x');
    EXPECT_EQ(readField(f, record, cp1252()), "");
    std::string why;
    EXPECT_FALSE(writeField(f, "ab", record, cp1252(), &why));
    EXPECT_EQ(record, Bytes(6, 'x'));
}

// The result is the value times ten to the power of `decimals`, as a whole number: -12.345 with 2
// decimals is -1234.5, which rounds to -1235.
TEST(Field, ParseScaledRoundsHalfAwayFromZero) {
    struct Case {
        const char* text;
        int decimals;
        bool ok;
        std::int64_t scaled;
    };
    // INT64_MIN must parse although its magnitude does not fit a positive int64.
    // 92233720368547758.08 with 2 decimals scales to 9223372036854775808, one past the maximum, so
    // the limit applies to the scaled value.
    const Case cases[] = {
        {"  7", 0, true, 7},
        {".5", 0, true, 1},
        {"-.5", 0, true, -1},
        {"-12.345", 2, true, -1235},
        {"0.125", 2, true, 13},
        {"9223372036854775807", 0, true, INT64_MAX},
        {"-9223372036854775808", 0, true, INT64_MIN},
        {"9223372036854775808", 0, false, 0},
        {"92233720368547758.08", 2, false, 0},
        {"1.5x", 1, false, 0},
    };
    for (const auto& c : cases) {
        std::int64_t scaled = 0;
        EXPECT_EQ(parseScaled(c.text, c.decimals, scaled), c.ok) << c.text;
        // What a failed parse leaves in `scaled` is not part of the contract tested here.
        if (c.ok) {
            EXPECT_EQ(scaled, c.scaled) << c.text;
        }
    }
}

TEST(Field, TypeNamesAndSizes) {
    // Each name must lead back to its own type, so two types cannot share a name. A new type has
    // to be added to this list by hand to be covered.
    for (const FieldType t :
         {FieldType::String, FieldType::Integer, FieldType::Float, FieldType::Date, FieldType::Time,
          FieldType::Decimal, FieldType::Money, FieldType::Logical, FieldType::ZString,
          FieldType::Unsigned}) {
        FieldType back{};
        ASSERT_TRUE(typeFromName(typeName(t), back)) << typeName(t);
        EXPECT_EQ(back, t);
    }
    FieldType t{};
    EXPECT_TRUE(typeFromName("MONEY", t));
    EXPECT_EQ(t, FieldType::Money);
    EXPECT_FALSE(typeFromName("strng", t));
    EXPECT_TRUE(validFieldSize(FieldType::Integer, 8));
    EXPECT_FALSE(validFieldSize(FieldType::Integer, 3));
    EXPECT_FALSE(validFieldSize(FieldType::Float, 2));
    EXPECT_FALSE(validFieldSize(FieldType::Date, 8));
    // Ten bytes hold 19 digits and a sign, enough for any 64-bit value; a larger field is refused.
    EXPECT_FALSE(validFieldSize(FieldType::Money, 11));
    EXPECT_FALSE(validFieldSize(FieldType::String, 0));
    // A single byte would have room for the terminating zero only.
    EXPECT_FALSE(validFieldSize(FieldType::ZString, 1));
}

TEST(CodePage, DecodesAndEncodesWindows1252) {
    const CodePage& cp = cp1252();
    EXPECT_EQ(cp.name(), "WINDOWS-1252");
    EXPECT_EQ(cp.decode("\x80\xE9\x9F"), "€éŸ");
    EXPECT_EQ(cp.decode("\x81"), "\xEF\xBF\xBD");  // undefined in 1252: U+FFFD
    EXPECT_EQ(cp.encode("€éŸ abc"), "\x80\xE9\x9F abc");
    // A byte with no meaning in the page therefore does not survive decoding and encoding: 0x81
    // comes back as a question mark.
    EXPECT_EQ(cp.encode("\xEF\xBF\xBD"), "?");
    EXPECT_EQ(cp.encode("中"), "?");
    for (int b = 0; b < 256; ++b) {
        // These five bytes are undefined in 1252 and cannot round-trip. The other 251 must, or
        // reading a text and writing it back would change the record.
        if (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D) continue;
        const std::string byte(1, static_cast<char>(b));
        EXPECT_EQ(cp.encode(cp.decode(byte)), byte) << b;
    }
}

// Bytes that begin a valid sequence count as one fault together, while a byte that cannot continue
// one starts a new fault. E2 82 is a good start cut short, so one mark; A0 may not follow ED, so
// ED, A0 and 80 get one each. After C3 the bracket is kept as ordinary text.
TEST(CodePage, InvalidUtf8BecomesOneQuestionMarkPerFault) {
    const CodePage& cp = cp1252();
    EXPECT_EQ(cp.encode("a\xC3(b"), "a?(b");           // a lead byte without its follower
    EXPECT_EQ(cp.encode("\xC0\xAF"), "??");            // overlong form
    EXPECT_EQ(cp.encode("\xED\xA0\x80"), "???");       // a surrogate
    EXPECT_EQ(cp.encode("\xF4\x90\x80\x80"), "????");  // past U+10FFFF
    EXPECT_EQ(cp.encode("x\xE2\x82"), "x?");           // cut short at the end
    EXPECT_EQ(cp.encode("\xFF"), "?");
}

// An unusable name raises no error. The page falls back to the default, and name() reports the
// page really in use, not the one asked for.
TEST(CodePage, OtherCodePagesAndFallback) {
    const CodePage greek("ISO-8859-7");
    EXPECT_EQ(greek.name(), "ISO-8859-7");
    EXPECT_EQ(greek.encode("Ω"), "\xD9");
    EXPECT_EQ(greek.decode("\xD9"), "Ω");
    EXPECT_EQ(greek.encode("é"), "?");

    EXPECT_EQ(CodePage("NO-SUCH-CODE-PAGE").name(), "WINDOWS-1252");
    EXPECT_EQ(CodePage("").name(), "WINDOWS-1252");
    // Not single-byte code pages: the default stands in.
    EXPECT_EQ(CodePage("UTF-8").name(), "WINDOWS-1252");
    EXPECT_EQ(CodePage("UTF-16").name(), "WINDOWS-1252");
    EXPECT_EQ(CodePage("SHIFT_JIS").name(), "WINDOWS-1252");
}

// The process's code page is made once, so each case runs in a fresh process.
TEST(CodePage, EnvironmentChoosesTheProcessCodePage) {
    // The threadsafe style starts the test program anew for each case, whereas a plain fork would
    // inherit a process code page that an earlier test had already made.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in the child process only, so the changed environment does not reach the other tests. A
    // null `env` stands for the variable not being set, and it must be settled before the first
    // call of CodePage::system().
    const auto systemName = [](const char* env) {
        if (env) {
            setenv("KESTRIX_CODEPAGE", env, 1);
        } else {
            unsetenv("KESTRIX_CODEPAGE");
        }
        // EXPECT_EXIT matches its pattern against stderr, hence not stdout. The brackets mark both
        // ends of the name, so a longer name containing the expected one would not pass.
        std::fprintf(stderr, "[%s]", CodePage::system().name().c_str());
        std::exit(0);
    };
    EXPECT_EXIT(systemName(nullptr), testing::ExitedWithCode(0), "\\[WINDOWS-1252\\]");
    EXPECT_EXIT(systemName("ISO-8859-7"), testing::ExitedWithCode(0), "\\[ISO-8859-7\\]");
    EXPECT_EXIT(systemName("KOI8-R"), testing::ExitedWithCode(0), "\\[KOI8-R\\]");
    EXPECT_EXIT(systemName("BOGUS"), testing::ExitedWithCode(0), "\\[WINDOWS-1252\\]");
}

}  // namespace
}  // namespace kx
