// The number conversions on any text:
//  - a text that is a number as a whole gives that number to the numeric-prefix
//    conversion too;
//  - rounding moves a value by at most a half;
//  - singleText and fixed2Text give texts that read back as numbers within what
//    their rounding allows.
#include <QString>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "platform/numtext.h"

namespace {

void checkRounding(double v) {
    if (const auto r = kx::roundHalfEven16(v); r && !(std::fabs(*r - v) <= 0.5)) __builtin_trap();
    if (const auto r = kx::roundHalfEven32(v); r && !(std::fabs(*r - v) <= 0.5)) __builtin_trap();
}

void checkTexts(float v) {
    if (!std::isfinite(v)) return;
    const auto single = kx::wholeSingle(kx::singleText(v));
    if (!single || std::fabs(*single - v) > std::fabs(v) * 1e-6f) __builtin_trap();
    const auto fixed = kx::wholeNumber(kx::fixed2Text(v));
    if (!fixed || std::fabs(*fixed - double(v)) > 0.005 + std::fabs(double(v)) * 1e-6)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    const double v = kx::numericPrefix(text);
    checkRounding(v);
    if (const auto whole = kx::wholeNumber(text)) {
        if (!std::isfinite(*whole) || v != *whole) __builtin_trap();
    }
    if (const auto whole = kx::wholeSingle(text)) checkTexts(*whole);
    checkTexts(float(v));
    // The raw bits too, so that every single value is tried.
    if (size >= 4) {
        float bits;
        static_assert(sizeof bits == 4);
        __builtin_memcpy(&bits, data, 4);
        checkTexts(bits);
    }
    return 0;
}
