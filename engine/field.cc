/*
 * Turns fields of a fixed-layout record into text and text back into stored bytes. appendField and
 * writeField mirror each other: both check the field against the record with fits, then switch on
 * the field type to a helper. Number texts are first split into a Number, which becomes either a
 * whole count of 10^-decimals for integer and packed fields or rounded decimal digits for floats.
 * A refused text comes back as false with a reason in `why`, and the record keeps its old bytes.
 * The one piece of state kept between calls is a per-thread answer about the code page last asked.
 */
#include "engine/field.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/codepage.h"
#include "platform/utf8.h"

namespace kx {

namespace {

using u128 = unsigned __int128;
using Out = std::span<std::uint8_t>;

constexpr std::int64_t kMaxExponent = 1000000;  // far past any double; keeps sums small

// Gives false in every case so that callers can write `return fail(...)`; a null `why` means that
// the caller does not want the reason.
bool fail(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

// A number text taken apart: sign, digits before and after the point, exponent.
struct Number {
    bool negative = false;
    // Views into the text given to parseNumber, so that text must outlive the Number. One of the
    // two parts may be empty, as in ".5" or "5.".
    std::string_view whole;
    std::string_view fraction;
    // Stays 0 unless the text was parsed with an exponent. scaledMagnitude does not look at it, so
    // its callers parse without one.
    std::int64_t exponent = 0;
};

// [blanks][+|-]digits[.digits][e[+|-]digits][blanks], at least one digit before the
// exponent; the exponent only when `withExponent`.
bool parseNumber(std::string_view text, bool withExponent, Number& n) {
    std::string_view s = trimBlanks(text);
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) n.negative = s[i++] == '-';
    const std::size_t wholeStart = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    n.whole = s.substr(wholeStart, i - wholeStart);
    if (i < s.size() && s[i] == '.') {
        const std::size_t fractionStart = ++i;
        while (i < s.size() && isDigit(s[i])) ++i;
        n.fraction = s.substr(fractionStart, i - fractionStart);
    }
    // A lone sign, a lone point or a blank text ends here.
    if (n.whole.empty() && n.fraction.empty()) return false;
    if (withExponent && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool negativeExponent = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) negativeExponent = s[i++] == '-';
        // An "e" needs at least one digit after it, so "1e" and "1e+" are refused.
        if (i == s.size() || !isDigit(s[i])) return false;
        // The clamp is applied after each digit, so however long the exponent is, the product
        // stays near ten million and cannot overflow: "1e99999999" gives 1000000.
        for (; i < s.size() && isDigit(s[i]); ++i)
            n.exponent = std::min(n.exponent * 10 + (s[i] - '0'), kMaxExponent);
        if (negativeExponent) n.exponent = -n.exponent;
    }
    // Leftover characters refuse the whole text: "12x", or "1e3" when exponents are not allowed.
    return i == s.size();
}

// The magnitude of `n` times 10^decimals, rounded half away from zero; false when it
// passes `limit`.
bool scaledMagnitude(const Number& n, int decimals, u128 limit, u128& magnitude) {
    // Gathers the digits as one integer, filling missing decimals with zeros: "1.255" with 2
    // decimals goes 1, 12, 125, and the dropped 5 then makes it 126.
    u128 acc = 0;
    // The limit is tested after each digit, so a long text stops early. Callers pass limits below
    // 2^64, so one more digit cannot overflow 128 bits.
    const auto push = [&](char digit) {
        acc = acc * 10 + static_cast<unsigned>(digit - '0');
        return acc <= limit;
    };
    for (const char c : n.whole)
        if (!push(c)) return false;
    for (int d = 0; d < decimals; ++d)
        if (!push(static_cast<std::size_t>(d) < n.fraction.size() ? n.fraction[d] : '0'))
            return false;
    // Only the first dropped digit decides the rounding; the ones behind it cannot change a
    // half-away-from-zero result.
    if (static_cast<std::size_t>(decimals) < n.fraction.size() && n.fraction[decimals] >= '5')
        ++acc;
    // Rounding up can step over the limit after all digits passed: "127.5" in a one-byte integer
    // without decimals becomes 128.
    if (acc > limit) return false;
    magnitude = acc;
    return true;
}

// The digits of `value` with `decimals` of them after a point, written back from `end`
// (at least one digit before the point); gives where they start.
template <typename Unsigned>
char* putScaledDigits(Unsigned value, int decimals, char* end) {
    char* p = end;
    int written = 0;
    // Runs until decimals + 1 digits are out, even once the value is used up. With 2 decimals, 5
    // is written from the right as 5, 0, point, 0, which reads "0.05". The test for decimals > 0
    // keeps a plain integer from getting a point at its end.
    do {
        if (written == decimals && decimals > 0) *--p = '.';
        *--p = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
        ++written;
    } while (value != 0 || written <= decimals);
    return p;
}

// A magnitude with `decimals` implied places as text: "-3.00", "0.05", "12".
void appendScaled(bool negative, u128 magnitude, int decimals, std::string& out) {
    char text[42 + kMaxDecimals];  // u128 has at most 39 digits; a point and a sign
    char* const end = text + sizeof text;
    // Every stored field's value fits 64 bits, whose division is far cheaper.
    char* p = magnitude >> 64 == 0
                  ? putScaledDigits(static_cast<std::uint64_t>(magnitude), decimals, end)
                  : putScaledDigits(magnitude, decimals, end);
    // Zero gets no sign, even when the caller says it is negative.
    if (negative && magnitude != 0) *--p = '-';
    out.append(p, static_cast<std::size_t>(end - p));
}

std::string formatScaled(bool negative, u128 magnitude, int decimals) {
    std::string text;
    appendScaled(negative, magnitude, decimals, text);
    return text;
}

// Goes from the last byte to the first, so 34 12 (hex) gives 0x1234. The result has room for at
// most 8 bytes.
std::uint64_t readLittleEndian(ByteView bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) v = v << 8 | bytes[i];
    return v;
}

// Fills the whole span and drops the bits of `v` that do not fit. A negative number in 64-bit
// two's complement therefore narrows correctly once its range is checked: -2 in two bytes is FE
// FF.
void writeLittleEndian(std::uint64_t v, Out out) {
    for (auto& byte : out) {
        byte = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

// The range a numeric field holds, as magnitudes of the scaled value.
struct Range {
    // Zero for unsigned fields, so "-1" is refused there while "-0" still passes as zero.
    u128 negative;  // largest magnitude below zero
    u128 positive;
};

// Needs a size that validFieldSize accepts. The 128-bit type matters for 8-byte fields, where the
// shift by 64 would be undefined in a 64-bit integer.
Range rangeOf(const FieldDef& f) {
    const unsigned bits = 8 * static_cast<unsigned>(f.size);
    switch (f.type) {
        case FieldType::Integer:
            return {u128(1) << (bits - 1), (u128(1) << (bits - 1)) - 1};
        case FieldType::Unsigned:
            return {0, (u128(1) << bits) - 1};
        default: {  // packed: 2 * size - 1 digits, within the 64-bit range
            u128 max = 1;
            for (int d = 0; d < 2 * f.size - 1 && max <= (u128(1) << 64); ++d) max *= 10;
            // Values travel to and from the packed form as int64. Ten bytes have room for 19
            // digits, which can pass that range, so the smaller bound wins; five bytes hold 9
            // digits and stop at 999999999.
            const u128 int64Max = (u128(1) << 63) - 1;
            return {std::min(max - 1, int64Max + 1), std::min(max - 1, int64Max)};
        }
    }
}

// integer, unsigned, money and decimal: a whole number of 10^-decimals.
bool writeScaled(const FieldDef& f, std::string_view text, Out out, std::string* why) {
    Number n;
    if (!parseNumber(text, false, n)) return fail(why, "not a number");
    const Range range = rangeOf(f);
    u128 magnitude = 0;
    // The limit depends on the sign because two's complement reaches one further below zero: a
    // one-byte integer takes -128 but not 128.
    if (!scaledMagnitude(n, f.decimals, n.negative ? range.negative : range.positive, magnitude)) {
        const std::string low =
            range.negative == 0 ? "0" : formatScaled(true, range.negative, f.decimals);
        return fail(why, "out of range: the field holds " + low + " to " +
                             formatScaled(false, range.positive, f.decimals));
    }
    const auto bits = static_cast<std::uint64_t>(magnitude);
    // Negates in unsigned arithmetic, since the lowest 64-bit value has no positive counterpart in
    // int64.
    const std::uint64_t twos = n.negative ? ~bits + 1 : bits;
    if (f.type == FieldType::Integer || f.type == FieldType::Unsigned) {
        writeLittleEndian(twos, out);
        return true;
    }
    // Within the 64-bit range and the field's digits, so encodePacked cannot refuse it.
    return encodePacked(static_cast<std::int64_t>(twos), out);
}

// Undoes writeScaled: finds the sign, takes the magnitude and lets appendScaled place the point.
void appendStoredScaled(const FieldDef& f, ByteView bytes, std::string& out) {
    if (f.type == FieldType::Integer || f.type == FieldType::Unsigned) {
        std::uint64_t v = readLittleEndian(bytes);
        const unsigned bits = 8 * static_cast<unsigned>(bytes.size());
        const bool negative = f.type == FieldType::Integer && (v >> (bits - 1) & 1) != 0;
        if (negative) {
            // One byte FE is widened to 64 bits of FF..FE, and the negation below gives 2, shown
            // as "-2". Eight bytes need no widening, and a shift by 64 would be undefined.
            if (bits < 64) v |= ~std::uint64_t(0) << bits;  // sign-extend
            v = ~v + 1;
        }
        appendScaled(negative, v, f.decimals, out);
        return;
    }
    std::int64_t scaled = 0;
    // Bytes that are neither a packed number nor all zero add no text at all.
    if (!decodePacked(bytes, scaled)) {
        // A record filled with zero bytes holds no sign nibble: that is a zero too.
        for (const std::uint8_t b : bytes)
            if (b != 0) return;
        scaled = 0;
    }
    // The magnitude is again taken in unsigned arithmetic, so the lowest int64 comes out right.
    const bool negative = scaled < 0;
    const auto bits = static_cast<std::uint64_t>(scaled);
    appendScaled(negative, negative ? ~bits + 1 : bits, f.decimals, out);
}

// The digits of `n` rounded to `decimals` places, as text that from_chars reads
// ("12345e-2"); nullopt when far past any float's range.
std::optional<std::string> roundedFloatText(const Number& n, int decimals) {
    // Rounds the decimal digits as typed, before any binary conversion, so a half is a true half.
    // "123.456" with 2 decimals becomes digits 123456 with exponent -3, keeps five of them, rounds
    // up and gives "12346e-2".
    std::string digits;
    digits.reserve(n.whole.size() + n.fraction.size());
    digits.append(n.whole).append(n.fraction);
    const std::size_t firstNonZero = digits.find_first_not_of('0');
    if (firstNonZero == std::string::npos) return std::string("0");
    // Leading zeros must go first: the digit count plus the exponent then tells how many places
    // stand before the point.
    digits.erase(0, firstNonZero);
    const std::int64_t exponent = n.exponent - static_cast<std::int64_t>(n.fraction.size());
    // Besides refusing hopeless values early, this bounds the zeros appended below; "1e1000000"
    // would otherwise build a million of them.
    if (static_cast<std::int64_t>(digits.size()) + exponent > 400) return std::nullopt;

    const std::int64_t shift = exponent + decimals;
    if (shift >= 0) {
        digits.append(static_cast<std::size_t>(shift), '0');
    } else {
        // How many leading digits survive. Below zero, even the first digit lies past the rounding
        // place, so the result is 0. At exactly zero the first digit still decides: with 2
        // decimals 0.007 becomes "1e-2" and 0.004 becomes "0".
        const std::int64_t keep = static_cast<std::int64_t>(digits.size()) + shift;
        if (keep < 0) return std::string("0");
        const bool up = digits[static_cast<std::size_t>(keep)] >= '5';
        digits.resize(static_cast<std::size_t>(keep));
        if (up) {
            // Carries through trailing nines. For "9.996" with 2 decimals, 999 turns into 000 and
            // a 1 goes in front, giving "1000e-2".
            std::size_t i = digits.size();
            while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
            if (i == 0) {
                digits.insert(0, "1");
            } else {
                ++digits[i - 1];
            }
        }
        if (digits.empty()) return std::string("0");
    }
    return digits + "e-" + std::to_string(decimals);
}

// `Bits` must be the unsigned integer of the same size as `Real`, and `out` must have that size
// too; writeFloat picks the pair by the field size.
template <typename Real, typename Bits>
bool writeReal(const std::string& rounded, bool negative, Out out, std::string* why) {
    Real value{};
    const auto [end, ec] = std::from_chars(rounded.data(), rounded.data() + rounded.size(), value);
    if (ec != std::errc() || end != rounded.data() + rounded.size()) {
        return fail(why, "out of range for a " + std::to_string(sizeof(Real)) + "-byte float");
    }
    // The sign is added after rounding, so a text such as "-0.001" with 2 decimals is stored as
    // plain zero, not as negative zero.
    if (negative && value != 0) value = -value;
    writeLittleEndian(std::bit_cast<Bits>(value), out);
    return true;
}

// Unlike writeScaled, this accepts an exponent. A size other than 4 is taken as 8, which holds
// because writeField has checked the field with fits.
bool writeFloat(const FieldDef& f, std::string_view text, Out out, std::string* why) {
    Number n;
    if (!parseNumber(text, true, n)) return fail(why, "not a number");
    const std::optional<std::string> rounded = roundedFloatText(n, f.decimals);
    if (!rounded) {
        return fail(why, "out of range for a " + std::to_string(f.size) + "-byte float");
    }
    return f.size == 4 ? writeReal<float, std::uint32_t>(*rounded, n.negative, out, why)
                       : writeReal<double, std::uint64_t>(*rounded, n.negative, out, why);
}

void appendStoredFloat(ByteView bytes, std::string& out) {
    char buffer[64];
    const std::uint64_t v = readLittleEndian(bytes);
    // Without a precision, to_chars writes the shortest text that reads back as the same value.
    // Four bytes must go through the float overload: 0.1 stored as a float would show many more
    // digits if widened to double first.
    const auto result =
        bytes.size() == 4 ? std::to_chars(buffer, buffer + sizeof buffer,
                                          std::bit_cast<float>(static_cast<std::uint32_t>(v)))
                          : std::to_chars(buffer, buffer + sizeof buffer, std::bit_cast<double>(v));
    out.append(buffer, result.ptr);
}

// Exactly `count` digits from s[i], advancing i.
bool takeDigits(std::string_view s, std::size_t& i, int count, int& value) {
    // After a failure `i` and `value` are left partway, so callers give up at the first false.
    value = 0;
    for (int k = 0; k < count; ++k, ++i) {
        if (i >= s.size() || !isDigit(s[i])) return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

// Moves past `c` only when it is there; otherwise `i` stays put.
bool take(std::string_view s, std::size_t& i, char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
}

// `month` must be 1 to 12, because it indexes the table; writeDate tests that before it calls.
int daysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Full centuries are leap only when divisible by 400: 2000 has a 29 February, 1900 does not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

bool writeDate(std::string_view text, Out out, std::string* why) {
    const std::string_view s = trimBlanks(text);
    // A blank text is a valid empty date, stored as zero bytes, which appendStoredDate shows as no
    // text.
    if (s.empty()) {
        writeLittleEndian(0, out);
        return true;
    }
    std::size_t i = 0;
    int year, month, day;
    if (!takeDigits(s, i, 4, year) || !take(s, i, '-') || !takeDigits(s, i, 2, month) ||
        !take(s, i, '-') || !takeDigits(s, i, 2, day) || i != s.size())
        return fail(why, "not a date (yyyy-mm-dd)");
    // The order counts: the month is checked before daysInMonth uses it.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month))
        return fail(why, "no such date");
    // Day, month, then the year in two bytes: 2024-12-31 is stored as 1F 0C E8 07.
    out[0] = static_cast<std::uint8_t>(day);
    out[1] = static_cast<std::uint8_t>(month);
    writeLittleEndian(static_cast<std::uint64_t>(year), out.subspan(2, 2));
    return true;
}

void appendStoredDate(ByteView b, std::string& out) {
    // Only the all-zero date is blank. Other bytes are printed as they stand, without a calendar
    // check.
    if (readLittleEndian(b) == 0) return;
    char text[32];
    const int n =
        std::snprintf(text, sizeof text, "%04u-%02u-%02u", unsigned{b[2]} | unsigned{b[3]} << 8,
                      unsigned{b[1]}, unsigned{b[0]});
    out.append(text, static_cast<std::size_t>(n));
}

bool writeTime(std::string_view text, Out out, std::string* why) {
    const std::string_view s = trimBlanks(text);
    std::size_t i = 0;
    int hours, minutes, seconds, hundredths = 0;
    // The hundredths may be left out and then count as 0, but a point needs two digits after it,
    // so "12:30:05." is refused. So is a blank text, unlike for a date.
    if (!takeDigits(s, i, 2, hours) || !take(s, i, ':') || !takeDigits(s, i, 2, minutes) ||
        !take(s, i, ':') || !takeDigits(s, i, 2, seconds) ||
        (i < s.size() && (!take(s, i, '.') || !takeDigits(s, i, 2, hundredths))) || i != s.size())
        return fail(why, "not a time (hh:mm:ss.cc)");
    if (hours > 23 || minutes > 59 || seconds > 59) return fail(why, "no such time");
    // Stored with the smallest unit first, the reverse of the text; appendStoredTime reads the
    // bytes back in that order.
    out[0] = static_cast<std::uint8_t>(hundredths);
    out[1] = static_cast<std::uint8_t>(seconds);
    out[2] = static_cast<std::uint8_t>(minutes);
    out[3] = static_cast<std::uint8_t>(hours);
    return true;
}

void appendStoredTime(ByteView b, std::string& out) {
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%02u:%02u:%02u.%02u", unsigned{b[3]},
                                unsigned{b[2]}, unsigned{b[1]}, unsigned{b[0]});
    out.append(text, static_cast<std::size_t>(n));
}

bool writeLogical(std::string_view text, Out out, std::string* why) {
    const std::string_view s = trimBlanks(text);
    // A blank text is refused too; there is no empty logical value.
    if (s != "0" && s != "1") return fail(why, "not a logical value (0 or 1)");
    writeLittleEndian(s == "1" ? 1 : 0, out);
    return true;
}

// Cannot fail: a text too long for the field is cut to its size after encoding, so the limit
// counts stored bytes, not characters.
void writeString(const FieldDef& f, std::string_view text, Out out, const CodePage& cp) {
    std::string bytes = cp.encode(text);
    if (f.type == FieldType::ZString) {
        bytes.resize(std::min(bytes.size(), out.size() - 1));  // room for the NUL
        // Clears the rest of the field, so nothing of a longer earlier value stays behind the NUL.
        bytes.resize(out.size(), '\0');
    } else {
        // The same call cuts a long text and pads a short one with blanks.
        bytes.resize(out.size(), ' ');
    }
    std::memcpy(out.data(), bytes.data(), out.size());
}

// Whether the code page reads every ASCII byte as that character, as all but a few
// (EBCDIC's) do: then ASCII bytes are their own UTF-8, and the millions of item numbers
// of a run's report need no decoding. Asked once per code page and thread; a code page's
// name makes its table.
bool asciiReadsAsItself(const CodePage& cp) {
    // Kept per thread, so no lock is needed. Switching between code pages on one thread repeats
    // the test at each change of name.
    thread_local std::string known;
    thread_local bool asItself = false;
    if (known.empty() || cp.name() != known) {
        std::string ascii(128, '\0');
        for (int b = 0; b < 128; ++b) ascii[b] = static_cast<char>(b);
        // Decodes all 128 ASCII bytes at once; a single one that reads differently turns the
        // shortcut off.
        asItself = cp.decode(ascii) == ascii;
        known = cp.name();
    }
    return asItself;
}

void appendStoredString(const FieldDef& f, ByteView b, const CodePage& cp, std::string& out) {
    std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
    // Without a NUL, find gives npos and the whole field is taken.
    if (f.type == FieldType::ZString) s = s.substr(0, s.find('\0'));
    // Padding is cut from the stored bytes before decoding. Blanks that ended the original text go
    // with it, so "AB  " reads back as "AB".
    std::size_t size = s.size();
    while (size > 0 && (s[size - 1] == ' ' || s[size - 1] == '\0')) --size;
    s = s.substr(0, size);
    // The bytes are scanned first, so the code page is asked only when the shortcut could apply.
    // One byte of 0x80 or above sends the whole string through decode.
    if (std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; }) &&
        asciiReadsAsItself(cp)) {
        out.append(s);
    } else {
        out += cp.decode(s);
    }
}

// The gate for reading and writing; the helpers rely on it for sizes and bounds. The offset is
// tested for a negative value before it is cast to an unsigned type. A field at offset 152 with
// size 8 needs a record of at least 160 bytes.
bool fits(const FieldDef& f, std::size_t recordSize) {
    return f.offset >= 0 && validFieldSize(f.type, f.size) && f.decimals >= 0 &&
           f.decimals <= kMaxDecimals &&
           static_cast<std::size_t>(f.offset) + static_cast<std::size_t>(f.size) <= recordSize;
}

struct TypeName {
    FieldType type;
    std::string_view name;
};
// Serves typeName and typeFromName alike. Names here must be lower case, since typeFromName folds
// only the name it is given.
constexpr TypeName kTypeNames[] = {
    {FieldType::String, "string"},   {FieldType::Integer, "integer"},
    {FieldType::Float, "float"},     {FieldType::Date, "date"},
    {FieldType::Time, "time"},       {FieldType::Decimal, "decimal"},
    {FieldType::Money, "money"},     {FieldType::Logical, "logical"},
    {FieldType::ZString, "zstring"}, {FieldType::Unsigned, "unsigned"},
};

}  // namespace

std::string readField(const FieldDef& field, ByteView record, const CodePage& cp) {
    std::string text;
    appendField(field, record, cp, text);
    return text;
}

void appendField(const FieldDef& field, ByteView record, const CodePage& cp, std::string& out) {
    // A field that does not fit adds nothing, so the caller cannot tell it from an empty value.
    if (!fits(field, record.size())) return;
    const ByteView b = record.subspan(static_cast<std::size_t>(field.offset),
                                      static_cast<std::size_t>(field.size));
    switch (field.type) {
        case FieldType::String:
        case FieldType::ZString:
            appendStoredString(field, b, cp, out);
            return;
        case FieldType::Integer:
        case FieldType::Unsigned:
        case FieldType::Money:
        case FieldType::Decimal:
            appendStoredScaled(field, b, out);
            return;
        case FieldType::Float:
            appendStoredFloat(b, out);
            return;
        case FieldType::Date:
            appendStoredDate(b, out);
            return;
        case FieldType::Time:
            appendStoredTime(b, out);
            return;
        case FieldType::Logical:
            // Any nonzero byte reads as 1, although writeLogical stores just 0 or 1.
            out += readLittleEndian(b) != 0 ? '1' : '0';
            return;
    }
}

bool writeField(const FieldDef& field, std::string_view text, std::span<std::uint8_t> record,
                const CodePage& cp, std::string* why) {
    if (!fits(field, record.size())) return fail(why, "the field does not fit the record");
    std::uint8_t* const at = record.data() + field.offset;
    // Strings go straight into the record: writeString cannot refuse, and they may be far larger
    // than the scratch buffer.
    if (field.type == FieldType::String || field.type == FieldType::ZString) {
        writeString(field, text, Out(at, static_cast<std::size_t>(field.size)), cp);
        return true;
    }
    // Built aside, so that a refused text leaves the record as it was; every other
    // type is at most 10 bytes.
    std::uint8_t scratch[16];
    const Out out(scratch, static_cast<std::size_t>(field.size));
    bool ok = false;
    switch (field.type) {
        case FieldType::Integer:
        case FieldType::Unsigned:
        case FieldType::Money:
        case FieldType::Decimal:
            ok = writeScaled(field, text, out, why);
            break;
        case FieldType::Float:
            ok = writeFloat(field, text, out, why);
            break;
        case FieldType::Date:
            ok = writeDate(text, out, why);
            break;
        case FieldType::Time:
            ok = writeTime(text, out, why);
            break;
        case FieldType::Logical:
            ok = writeLogical(text, out, why);
            break;
        case FieldType::String:
        case FieldType::ZString:
            break;
    }
    // The only place where the other types touch the record, reached with a complete value.
    if (ok) std::memcpy(at, out.data(), out.size());
    return ok;
}

// Other code leans on these limits: writeField's scratch buffer on the 10-byte maximum, rangeOf
// and the integer shifts on at most 8 bytes.
bool validFieldSize(FieldType type, int size) {
    switch (type) {
        case FieldType::String:
            return size >= 1 && size <= 65535;
        case FieldType::ZString:
            // Room for at least one character and the NUL.
            return size >= 2 && size <= 65535;
        case FieldType::Integer:
        case FieldType::Unsigned:
            return size == 1 || size == 2 || size == 4 || size == 8;
        case FieldType::Float:
            return size == 4 || size == 8;
        case FieldType::Date:
        case FieldType::Time:
            return size == 4;
        case FieldType::Decimal:
        case FieldType::Money:
            return size >= 1 && size <= 10;
        case FieldType::Logical:
            return size == 1 || size == 2;
    }
    // Reached only by a value outside the enumeration.
    return false;
}

std::string_view typeName(FieldType type) {
    for (const auto& t : kTypeNames)
        if (t.type == type) return t.name;
    return "unknown";
}

// Compares without regard to ASCII letter case; `type` keeps its value when no name matches.
bool typeFromName(std::string_view name, FieldType& type) {
    for (const auto& t : kTypeNames) {
        if (t.name.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) {
            const char c = name[i] >= 'A' && name[i] <= 'Z' ? name[i] - 'A' + 'a' : name[i];
            same = c == t.name[i];
        }
        if (same) {
            type = t.type;
            return true;
        }
    }
    return false;
}

// Does writeScaled's conversion without a field, bounded by int64 alone: "12.345" with 2 decimals
// gives 1235. `scaled` is set only on success.
bool parseScaled(std::string_view text, int decimals, std::int64_t& scaled) {
    Number n;
    if (decimals < 0 || !parseNumber(text, false, n)) return false;
    // One more is allowed below zero, so the lowest int64 can be parsed.
    const u128 limit = n.negative ? u128(1) << 63 : (u128(1) << 63) - 1;
    u128 magnitude = 0;
    if (!scaledMagnitude(n, decimals, limit, magnitude)) return false;
    const auto bits = static_cast<std::uint64_t>(magnitude);
    scaled = static_cast<std::int64_t>(n.negative ? ~bits + 1 : bits);
    return true;
}

}  // namespace kx
