#pragma once
// The inventory laid out as a store's file is after years of use: its records in
// another order than the price list's, as items were added over time.

#include <cstdint>
#include <string>

namespace kx::bench {

// Writes to `to` a copy of the record file `from` with its records in a shuffled order
// (a fixed permutation of `seed`): the same records, bytes and keys, their positions
// following the new order, every index built as records were added in that order.
// `to` appears only once whole. False with `error` when a file cannot be read or written.
bool writeShuffled(const std::string& from, const std::string& to, std::uint32_t seed,
                   std::string& error);

}  // namespace kx::bench
