// A pack of the change journal's checksum and digests (journal_pack.h).

#include "engine/journal_pack.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

namespace kx::journal_pack {
namespace {

constexpr std::size_t kSum = kHeader - kMark.size();

void checksum(ByteView pack, std::int64_t run, std::int64_t first, std::int64_t last,
              std::uint8_t* out) {
    Bytes row;
    for (const std::int64_t v : {run, first, last})
        putLittle(row, static_cast<std::uint64_t>(v), 8);
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, kSum);
    crypto_generichash_update(&state, row.data(), row.size());
    crypto_generichash_update(&state, pack.data() + kHeader, pack.size() - kHeader);
    crypto_generichash_final(&state, out, kSum);
}

}  // namespace

void Digests::add(std::size_t at, ByteView record) {
    length_ = record.size();
    at_.push_back(at);
    records_.insert(records_.end(), record.begin(), record.end());
}

void Digests::dropLast() {
    if (at_.empty()) return;
    at_.pop_back();
    records_.resize(records_.size() - length_);
}

void Digests::clear() {
    at_.clear();
    records_.clear();
}

void Digests::putInto(Bytes& pack) {
    const auto digest = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            const RecordDigest d = recordDigest(ByteView(records_).subspan(i * length_, length_));
            std::copy(d.begin(), d.end(),
                      pack.begin() + static_cast<std::ptrdiff_t>(at_[i] + kDigestAt));
        }
    };
    // Below a few hundred changes a thread costs more than it saves.
    constexpr std::size_t kPerThread = 256;
    const std::size_t n = at_.size();
    const std::size_t threads = std::clamp<std::size_t>(
        std::min<std::size_t>(n / kPerThread, std::thread::hardware_concurrency()), 1, 4);
    std::vector<std::thread> helpers;
    std::size_t done = 0;
    for (std::size_t t = 1; t < threads; ++t) {
        const std::size_t to = n * t / threads;
        try {
            helpers.emplace_back(digest, done, to);
            done = to;
        } catch (const std::system_error&) {
            break;  // no thread to be had: the rest is made here
        }
    }
    digest(done, n);
    for (std::thread& helper : helpers) helper.join();
    clear();
}

void seal(Bytes& pack, std::int64_t run, std::int64_t first, std::int64_t last) {
    checksum(pack, run, first, last, pack.data() + kMark.size());
}

bool hasHeader(ByteView pack) {
    return pack.size() >= kMark.size() && std::memcmp(pack.data(), kMark.data(), kMark.size()) == 0;
}

bool sealed(ByteView pack, std::int64_t run, std::int64_t first, std::int64_t last) {
    if (pack.size() < kHeader) return false;
    // The readers read a pack again for each batch of its changes: the last one found
    // sound is kept whole, and the same bytes in the same row are not hashed again.
    thread_local Bytes soundPack;
    thread_local std::array<std::int64_t, 3> soundRow{};
    const std::array<std::int64_t, 3> row{run, first, last};
    if (row == soundRow && std::equal(pack.begin(), pack.end(), soundPack.begin(), soundPack.end()))
        return true;
    std::uint8_t sum[kSum];
    checksum(pack, run, first, last, sum);
    if (sodium_memcmp(sum, pack.data() + kMark.size(), kSum) != 0) return false;
    soundPack.assign(pack.begin(), pack.end());
    soundRow = row;
    return true;
}

}  // namespace kx::journal_pack
