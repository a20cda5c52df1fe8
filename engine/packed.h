#pragma once
// Packed decimal (money and decimal fields): two digits a byte, the sign in the last
// nibble (F or C positive, D negative). `scaled` is the value times 10^decimals.

#include <cstdint>
#include <span>

namespace kx {

// False when the value does not fit in out.size() bytes (2 * size - 1 digits).
bool encodePacked(std::int64_t scaled, std::span<std::uint8_t> out);
// False when the bytes are not packed decimal (a digit nibble above 9, a bad sign
// nibble) or the value leaves the 64-bit range.
bool decodePacked(std::span<const std::uint8_t> in, std::int64_t& scaled);

}  // namespace kx
