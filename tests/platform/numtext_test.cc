/*
 * Checks how text becomes numbers and how numbers and times become text. Input is read in two
 * ways: leniently, taking whatever number starts the text and giving 0 if there is none, or
 * strictly, where the whole text must be a number and anything else gives an empty result. Doubles
 * are then rounded to 16 or 32 bits with a range check, and single-precision values are printed
 * from at most seven significant digits. The date and time texts are checked with fixed moments
 * and with a clock put in place of the real one for one scope.
 */
#include "platform/numtext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/clock.h"

namespace kx {
namespace {

// Blanks are skipped even between digits, so " 1 2 3" gives 123, and reading stops at the first
// character that cannot continue the number, so "12,5" gives 12. The letter d marks an exponent as
// e does. An exponent without digits is ignored: "1e+" is 1.
TEST(NumericPrefix, ReadsTheLeadingNumber) {
    struct Case {
        const char* text;
        double value;
    };
    const Case cases[] = {
        {"5", 5},       {"-1", -1},        {"2.5", 2.5},   {"7abc", 7},  {"", 0},
        {"abc", 0},     {" 1 2 3", 123},   {" 2 .5", 2.5}, {"- 5", -5},  {"+4", 4},
        {".5", 0.5},    {"5.", 5},         {".", 0},       {"-", 0},     {"--5", 0},
        {"1.2.3", 1.2}, {"1e3", 1000},     {"1E-2", 0.01}, {"1e", 1},    {"1e+", 1},
        {"2d2", 200},   {"1 e 3", 1000},   {"12,5", 12},   {"\t8\n", 8}, {"3x4", 3},
        {"164", 164},   {"0003012", 3012}, {"-0", 0},      {"e5", 0},    {"1e3e4", 1000},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(numericPrefix(QString::fromUtf8(c.text)), c.value) << c.text;
}

TEST(NumericPrefix, HugeAndTinyExponentsGiveInfinityAndZero) {
    EXPECT_TRUE(std::isinf(numericPrefix("1e400")));
    // The exponent itself is too large for a 32-bit integer, so it must not wrap round to a small
    // or negative one; the sign of the number still holds.
    EXPECT_LT(numericPrefix("-1e99999999999"), 0);
    EXPECT_EQ(numericPrefix("1e-400"), 0);
    // Zero stays zero however large the exponent, instead of turning into infinity or NaN.
    EXPECT_EQ(numericPrefix("0e99999"), 0);
}

// The range is checked after rounding. 32767.5 lies between 32767 and 32768, the even one is
// 32768, and that does not fit; -32768.5 goes to the even -32768, which does. Infinity and NaN
// give no value.
TEST(RoundHalfEven, TakesTheNearestWithHalvesToEven) {
    struct Case {
        double value;
        std::optional<std::int16_t> rounded;
    };
    const Case cases[] = {
        {5, 5},
        {-1, -1},
        {2.5, 2},
        {3.5, 4},
        {-2.5, -2},
        {-3.5, -4},
        {0.5, 0},
        {1.4999, 1},
        {2.5000001, 3},
        {32767, 32767},
        {32767.4, 32767},
        {32767.5, std::nullopt},
        {-32768.5, -32768},
        {-32769, std::nullopt},
        {1e9, std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {std::nan(""), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(roundHalfEven16(c.value), c.rounded) << c.value;
}

TEST(RoundHalfEven, ThirtyTwoBitRange) {
    EXPECT_EQ(roundHalfEven32(3012.5), 3012);
    EXPECT_EQ(roundHalfEven32(2147483647.0), 2147483647);
    // The tie goes to the even 2147483648, one past the largest 32-bit value.
    EXPECT_EQ(roundHalfEven32(2147483647.5), std::nullopt);
    EXPECT_EQ(roundHalfEven32(-2147483648.0), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(roundHalfEven32(-2147483649.0), std::nullopt);
}

// Blanks are allowed around the number but not inside it, unlike in the lenient reading, which
// takes "1 2" as 12. A half-finished "1e" and an overflowing "1e400" are refused, not cut short or
// turned into infinity.
TEST(WholeNumber, TheWholeTextMustBeANumber) {
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    const Case cases[] = {
        {"12", 12},
        {"  12  ", 12},
        {"-3.25", -3.25},
        {"+7", 7},
        {".5", 0.5},
        {"5.", 5},
        {"1e2", 100},
        {"0", 0},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"12a", std::nullopt},
        {"1 2", std::nullopt},
        {"a12", std::nullopt},
        {".", std::nullopt},
        {"-", std::nullopt},
        {"1e", std::nullopt},
        {"1e400", std::nullopt},
        {"1,5", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wholeNumber(QString::fromUtf8(c.text)), c.value) << c.text;
}

TEST(WholeSingle, ReadsSinglePrecisionAndRejectsItsOverflow) {
    EXPECT_EQ(wholeSingle("40"), 40.0f);
    EXPECT_EQ(wholeSingle(" 2.5 "), 2.5f);
    EXPECT_EQ(wholeSingle("0.1"), 0.1f);  // read directly, not through a double
    // The largest single is about 3.4e38, so this overflows although a double would hold it. The
    // tiny value on the next line is no error and becomes 0.
    EXPECT_EQ(wholeSingle("1e39"), std::nullopt);
    EXPECT_EQ(wholeSingle("1e-50"), 0.0f);
    EXPECT_EQ(wholeSingle("x"), std::nullopt);
}

// Digits past the seventh are rounded away and zeros fill the places before the point: 16777216
// prints as 16777220. Exponents are never used in these cases, even for 1e-8, and negative zero
// loses its sign.
TEST(SingleText, ShortestDecimalWithAtMostSevenDigits) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {42.5f, "42.5"},
        {0, "0"},
        {-0.0f, "0"},
        {3000, "3000"},
        {0.1f, "0.1"},
        {-12.75f, "-12.75"},
        {1e-8f, "0.00000001"},
        {1e10f, "10000000000"},
        {123456.7f, "123456.7"},
        {1234567.0f, "1234567"},
        {16777216.0f, "16777220"},
        {1.0000001f, "1"},
        {0.3f, "0.3"},
        {30.76923f, "30.76923"},
        {2.675f, "2.675"},
        {9.9999999f, "10"},
        {1.5e-5f, "0.000015"},
        {33554432.0f, "33554430"},
    };
    for (const Case& c : cases) EXPECT_EQ(singleText(c.value), c.text) << c.value;
    // Infinity has no decimal form and gives an empty text.
    EXPECT_EQ(singleText(std::numeric_limits<float>::infinity()), "");
}

// No zero is written before the point, so 0.5 is ".50". Halves round away from zero, judged on the
// seven-digit decimal and not on the binary value: 2.675f is really a little under 2.675, yet
// gives "2.68". A value that rounds to zero loses its minus sign, so -0.001 is ".00".
TEST(Fixed2Text, PatternWithTwoDecimals) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {50, "50.00"},
        {0.5f, ".50"},
        {3000, "3000.00"},
        {30.76923f, "30.77"},
        {-0.5f, "-.50"},
        {0, ".00"},
        {61.4f, "61.40"},
        {25, "25.00"},
        {2.675f, "2.68"},
        {0.005f, ".01"},
        {0.004f, ".00"},
        {0.995f, "1.00"},
        {99.995f, "100.00"},
        {-2.675f, "-2.68"},
        {-0.001f, ".00"},
        {1e10f, "10000000000.00"},
        {12345678.0f, "12345680.00"},
        {0.0004f, ".00"},
        {30.0f / (1 - 40.0f / 100), "50.00"},
        {30.0f / (1 - 2.5f / 100), "30.77"},
    };
    for (const Case& c : cases) EXPECT_EQ(fixed2Text(c.value), c.text) << c.value;
}

TEST(DateAndTimeText, MonthDayYearAndTwentyFourHours) {
    QDateTime t(QDate(2021, 12, 21), QTime(14, 3, 59));
    EXPECT_EQ(dateText(t), "12-21-2021");
    EXPECT_EQ(timeText(t), "14:03:59");
    QDateTime early(QDate(2022, 1, 2), QTime(0, 0, 7));
    EXPECT_EQ(dateText(early), "01-02-2022");
    EXPECT_EQ(timeText(early), "00:00:07");
}

TEST(DateAndTimeText, ClockCanBeReplaced) {
    struct Fixed : Clock {
        QDateTime now() const override { return QDateTime(QDate(2000, 2, 29), QTime(23, 59, 0)); }
    } fixed;
    {
        // The replacement lasts until the end of this block, and the object it refers to is
        // declared outside, so it outlives the replacement.
        ScopedService useFixed(clockService(), fixed);
        EXPECT_EQ(dateText(kx::clock().now()), "02-29-2000");
    }
    EXPECT_NE(dateText(kx::clock().now()), "02-29-2000");
}

}  // namespace
}  // namespace kx
