#include "platform/numtext.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace kx {
namespace {

// The blanks the numeric-prefix conversion passes over, as the suite's Val does.
bool isBlank(QChar c) { return c == ' ' || c == '\t' || c == '\n'; }
bool isDigit(QChar c) { return c >= '0' && c <= '9'; }

// Far beyond any double, yet safe to add a text's length to.
constexpr std::int64_t kExponentLimit = 1'000'000'000'000;

// A number read from text: its sign, the digits around the point and the exponent.
struct Scanned {
    bool negative = false;
    std::string whole, fraction;
    std::int64_t exponent = 0;
    qsizetype end = 0;  // where reading stopped
    bool hasDigits() const { return !whole.empty() || !fraction.empty(); }
};

// Reads [sign] digits [. digits] [E|D [sign] digits] from `from`, the decimal point
// a period. With `skipBlanks`, blanks inside the number are passed over. An exponent
// letter without digits after it is where the number ends.
Scanned scan(const QString& text, qsizetype from, bool skipBlanks) {
    Scanned s;
    qsizetype i = from;
    auto skip = [&] {
        while (skipBlanks && i < text.size() && isBlank(text[i])) ++i;
    };
    skip();
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        s.negative = text[i] == '-';
        ++i;
    }
    for (skip(); i < text.size() && isDigit(text[i]); skip()) s.whole += char(text[i++].unicode());
    if (i < text.size() && text[i] == '.') {
        ++i;
        for (skip(); i < text.size() && isDigit(text[i]); skip())
            s.fraction += char(text[i++].unicode());
    }
    s.end = i;
    if (!s.hasDigits() || i >= text.size()) return s;

    QChar letter = text[i].toUpper();
    if (letter != 'E' && letter != 'D') return s;
    ++i;
    skip();
    bool negativeExponent = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negativeExponent = text[i] == '-';
        ++i;
    }
    skip();
    if (i >= text.size() || !isDigit(text[i])) return s;
    std::int64_t exponent = 0;
    for (; i < text.size() && isDigit(text[i]); skip())
        exponent =
            std::min<std::int64_t>(exponent * 10 + (text[i++].unicode() - '0'), kExponentLimit);
    s.exponent = negativeExponent ? -exponent : exponent;
    s.end = i;
    return s;
}

// The scanned number as a binary value; ±infinity when it is too large for T.
template <typename T>
T valueOf(const Scanned& s) {
    std::string digits = s.whole + s.fraction;
    size_t firstNonZero = digits.find_first_not_of('0');
    if (firstNonZero == std::string::npos) return T(0);
    std::string text = (s.whole.empty() ? "0" : s.whole) +
                       (s.fraction.empty() ? "" : "." + s.fraction) + "e" +
                       std::to_string(s.exponent);
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) {
        // Where the first significant digit stands decides: too large or too small.
        std::int64_t magnitude =
            std::int64_t(s.whole.size()) - std::int64_t(firstNonZero) + s.exponent;
        value = magnitude > 0 ? std::numeric_limits<T>::infinity() : T(0);
    }
    return s.negative ? -value : value;
}

template <typename T>
std::optional<T> wholeText(const QString& text) {
    qsizetype first = 0, last = text.size();
    while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
    while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
    Scanned s = scan(text.left(last), first, false);
    if (!s.hasDigits() || s.end != last) return std::nullopt;
    T value = valueOf<T>(s);
    if (std::isinf(value)) return std::nullopt;
    return value;
}

template <typename I>
std::optional<I> roundHalfEven(double v) {
    if (std::isnan(v)) return std::nullopt;
    double floor = std::floor(v);
    double rest = v - floor;
    double r = floor;
    if (rest > 0.5 || (rest == 0.5 && std::fmod(floor, 2.0) != 0)) r = floor + 1;
    if (r < double(std::numeric_limits<I>::min()) || r > double(std::numeric_limits<I>::max()))
        return std::nullopt;
    return I(r);
}

// The decimal digits of a single value, at most seven significant ones: the shortest
// that reads back as the same value, else the value rounded to seven. The value is
// 0.digits × 10^point; digits has no leading or trailing zeros (empty for 0).
struct Decimal {
    bool negative = false;
    std::string digits;
    int point = 0;
};

Decimal decimalOf(float v) {
    Decimal d;
    d.negative = std::signbit(v);
    if (v == 0) return d;
    char buffer[64];
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer, std::fabs(v), std::chars_format::scientific);
    std::string text(buffer, result.ptr);
    size_t e = text.find('e');
    std::string mantissa = text.substr(0, e);
    std::erase(mantissa, '.');
    if (mantissa.size() > 7) {
        result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(v),
                               std::chars_format::scientific, 6);
        text.assign(buffer, result.ptr);
        e = text.find('e');
        mantissa = text.substr(0, e);
        std::erase(mantissa, '.');
    }
    d.digits = mantissa.substr(0, mantissa.find_last_not_of('0') + 1);
    d.point = std::stoi(text.substr(e + 1)) + 1;
    return d;
}

}  // namespace

double numericPrefix(const QString& text) {
    double value = valueOf<double>(scan(text, 0, true));
    return value == 0 ? 0.0 : value;  // no "-0"
}

std::optional<std::int16_t> roundHalfEven16(double v) { return roundHalfEven<std::int16_t>(v); }
std::optional<std::int32_t> roundHalfEven32(double v) { return roundHalfEven<std::int32_t>(v); }

std::optional<double> wholeNumber(const QString& text) { return wholeText<double>(text); }
std::optional<float> wholeSingle(const QString& text) { return wholeText<float>(text); }

QString singleText(float v) {
    if (!std::isfinite(v)) return {};
    Decimal d = decimalOf(v);
    if (d.digits.empty()) return "0";
    const int n = int(d.digits.size());
    std::string text = d.negative ? "-" : "";
    if (d.point <= 0)
        text += "0." + std::string(-d.point, '0') + d.digits;
    else if (d.point >= n)
        text += d.digits + std::string(d.point - n, '0');
    else
        text += d.digits.substr(0, d.point) + "." + d.digits.substr(d.point);
    return QString::fromStdString(text);
}

QString fixed2Text(float v) {
    if (!std::isfinite(v)) return {};
    // Rounded on the decimal digits the value shows, half away from zero, so that a
    // single that reads 2.675 gives 2.68 although its binary value lies just below.
    Decimal d = decimalOf(v);
    const int hundredths = d.point + 2;  // digits of value × 100 before its point
    std::string cents;
    bool roundUp = false;
    if (hundredths > 0) {
        cents = d.digits.substr(0, std::min<size_t>(hundredths, d.digits.size()));
        cents.resize(hundredths, '0');
        roundUp = size_t(hundredths) < d.digits.size() && d.digits[hundredths] >= '5';
    } else {
        roundUp = hundredths == 0 && !d.digits.empty() && d.digits[0] >= '5';
    }
    if (roundUp) {
        int i = int(cents.size()) - 1;
        for (; i >= 0 && cents[i] == '9'; --i) cents[i] = '0';
        if (i >= 0)
            ++cents[i];
        else
            cents.insert(cents.begin(), '1');
    }
    if (cents.size() < 2) cents.insert(0, 2 - cents.size(), '0');
    std::string whole = cents.substr(0, cents.size() - 2);
    whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
    bool zero = whole.empty() && cents.substr(cents.size() - 2) == "00";
    std::string text =
        (d.negative && !zero ? "-" : "") + whole + "." + cents.substr(cents.size() - 2);
    return QString::fromStdString(text);
}

}  // namespace kx
