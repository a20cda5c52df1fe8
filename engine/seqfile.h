#pragma once
// The record manager's unformatted sequential file: each record is its length in
// decimal, a comma, the record's bytes, CR LF; the file ends with Ctrl-Z (0x1A).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/record_file.h"

namespace kx {

// Parses a sequential file. On a malformed file returns the fault with the record
// number (from 1) and byte offset in words; `records` then holds those before it.
std::optional<std::string> parseSequential(std::string_view data, std::vector<Bytes>& records);

void appendSequentialRecord(std::string& out, ByteView record);
inline constexpr char kSequentialEnd = '\x1a';

}  // namespace kx
