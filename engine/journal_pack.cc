// The checksum of a pack of the change journal (journal_pack.h).

#include "engine/journal_pack.h"

#include <sodium.h>

namespace kx::journal_pack {
namespace {

constexpr std::size_t kSum = kHeader - kMark.size();

void checksum(ByteView pack, std::int64_t run, std::int64_t first, std::int64_t last,
              std::uint8_t* out) {
    static const bool ready = sodium_init() >= 0;  // libsodium's fastest code, chosen once
    (void)ready;
    Bytes row;
    for (const std::int64_t v : {run, first, last}) putLittle(row, static_cast<std::uint64_t>(v), 8);
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, kSum);
    crypto_generichash_update(&state, row.data(), row.size());
    crypto_generichash_update(&state, pack.data() + kHeader, pack.size() - kHeader);
    crypto_generichash_final(&state, out, kSum);
}

}  // namespace

void seal(Bytes& pack, std::int64_t run, std::int64_t first, std::int64_t last) {
    checksum(pack, run, first, last, pack.data() + kMark.size());
}

bool hasHeader(ByteView pack) {
    return pack.size() >= kMark.size() && std::memcmp(pack.data(), kMark.data(), kMark.size()) == 0;
}

bool sealed(ByteView pack, std::int64_t run, std::int64_t first, std::int64_t last) {
    if (pack.size() < kHeader) return false;
    std::uint8_t sum[kSum];
    checksum(pack, run, first, last, sum);
    return sodium_memcmp(sum, pack.data() + kMark.size(), kSum) == 0;
}

}  // namespace kx::journal_pack
