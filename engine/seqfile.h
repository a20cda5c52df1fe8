#pragma once
// The record manager's unformatted sequential file: each record is its length in
// decimal, a comma, the record's bytes, CR LF; the file ends with Ctrl-Z (0x1A).
// A record's bytes are taken by its length, so they may hold anything, CR LF and
// Ctrl-Z included.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/record_file.h"

namespace kx {

// Parses a sequential file. On a malformed file returns the fault with the record
// number (from 1) and byte offset (from 0) in words; `records` then holds those
// before it. Faults: a length that is not decimal digits or has more than 9, no
// comma after it, a record running past the end, no CR LF after a record, no
// Ctrl-Z at the end (a file cut short between records would otherwise load as
// whole), anything but more Ctrl-Z after the end mark.
std::optional<std::string> parseSequential(std::string_view data, std::vector<Bytes>& records);

// Appends one record in the sequential form; the writer adds kSequentialEnd last.
void appendSequentialRecord(std::string& out, ByteView record);
inline constexpr char kSequentialEnd = '\x1a';

}  // namespace kx
