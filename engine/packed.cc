#include "engine/packed.h"

namespace kx {

bool encodePacked(std::int64_t scaled, std::span<std::uint8_t> out) {
    if (out.empty()) return false;
    const bool negative = scaled < 0;
    // Magnitude in unsigned arithmetic so that the lowest int64 has one too.
    std::uint64_t magnitude =
        negative ? ~static_cast<std::uint64_t>(scaled) + 1 : static_cast<std::uint64_t>(scaled);
    std::size_t digits = 1;
    for (std::uint64_t rest = magnitude / 10; rest != 0; rest /= 10) ++digits;
    if (digits > out.size() * 2 - 1) return false;

    // Digits from the right: the last byte holds the lowest digit and the sign.
    std::size_t nibble = out.size() * 2 - 1;
    for (auto& byte : out) byte = 0;
    out.back() = negative ? 0xD : 0xF;
    while (magnitude != 0) {
        --nibble;
        const auto digit = static_cast<std::uint8_t>(magnitude % 10);
        magnitude /= 10;
        out[nibble / 2] |= (nibble % 2 == 0) ? digit << 4 : digit;
    }
    return true;
}

bool decodePacked(std::span<const std::uint8_t> in, std::int64_t& scaled) {
    if (in.empty()) return false;
    const unsigned sign = in.back() & 0x0F;
    if (sign < 0xA) return false;
    // B and D are the negative signs; A, C, E and F positive, as packed decimal has them.
    const bool negative = sign == 0xB || sign == 0xD;
    const std::uint64_t limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
    std::uint64_t magnitude = 0;
    const std::size_t digits = in.size() * 2 - 1;
    for (std::size_t d = 0; d < digits; ++d) {
        const std::uint8_t byte = in[d / 2];
        const unsigned digit = (d % 2 == 0) ? byte >> 4 : byte & 0x0F;
        if (digit > 9) return false;
        if (magnitude > (limit - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    scaled =
        negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
    return true;
}

}  // namespace kx
