#pragma once
// Numbers from text and to text: one place for each conversion and format.

#include <QString>
#include <cstdint>
#include <optional>

namespace kx {

// The numeric-prefix conversion: blanks are skipped wherever they stand, a period
// is the decimal point, the number is read up to the first character that cannot
// continue it; 0 when there is none. ("7abc" 7, " 2 .5" 2.5, "" 0, "-1" -1, "1e3" 1000)
// As the suite's Val: blanks are spaces, tabs and line feeds; one sign may lead; the
// exponent letter is E or D; an exponent letter without digits ends the number.
// A number too large for a double gives ±infinity (which no rounding below accepts).
double numericPrefix(const QString& text);

// Nearest whole number, a half going to the even neighbour. Empty when out of range.
std::optional<std::int16_t> roundHalfEven16(double v);
std::optional<std::int32_t> roundHalfEven32(double v);

// A whole-text number (field texts read back from a table control): empty when the
// text is not a number. The same number syntax as above without inner blanks;
// leading and trailing blanks are allowed; too large for the type is no number.
std::optional<double> wholeNumber(const QString& text);
std::optional<float> wholeSingle(const QString& text);

// The shortest ordinary decimal text of a single value (at most seven significant
// digits, no exponent, no grouping): 42.5 "42.5", 3000 "3000", 0.1 "0.1",
// 1e-8 "0.00000001". A value that needs more digits is rounded to seven
// (16777216 "16777220"). Infinities and NaN give an empty text.
QString singleText(float v);

// The pattern "#######.00": integer digits without grouping and without a leading
// zero below 1, a point and two decimals: 50 "50.00", 0.5 ".50", -0.5 "-.50".
// Rounds half away from zero the decimal value singleText shows, not the binary one
// (2.675 gives "2.68"); a value that rounds to zero has no sign. Infinities and NaN
// give an empty text.
QString fixed2Text(float v);

}  // namespace kx
