// The number conversions take any text.
#include <QString>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "platform/numtext.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    const double v = kx::numericPrefix(text);
    (void)kx::roundHalfEven16(v);
    (void)kx::roundHalfEven32(v);
    if (const auto whole = kx::wholeSingle(text); whole && std::isfinite(*whole)) {
        (void)kx::singleText(*whole);
        (void)kx::fixed2Text(*whole);
    }
    return 0;
}
