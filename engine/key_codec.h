#pragma once
// Key values as the engine stores them: each key of a record becomes one byte
// string that sorts, by plain byte comparison, exactly as the record manager orders
// that key. The engine indexes these strings, so every ordering question (Get Next,
// Get Greater or Equal, duplicates) is answered by SQLite's index on them.
//
// Per segment, in key order, each of fixed length:
//   string     the bytes through the collating table (or ASCII upper case when
//              case-insensitive)
//   zstring    as string up to the first NUL, then zero bytes
//   integer    big-endian with the sign bit flipped
//   unsigned, logical   big-endian
//   float      IEEE bits made sortable (negative: all bits inverted; positive:
//              sign bit set); -0 is stored as +0
//   date       year (big-endian), month, day
//   time       hours, minutes, seconds, hundredths
//   decimal, money   one byte 0 for negative, 1 otherwise, then the digits
//              (negative: inverted so that larger magnitudes sort lower)
// A descending segment has all its bytes inverted.

#include <string>

#include "engine/record_file.h"

namespace kx {

inline constexpr int kMaxKeyNumber = 118;
inline constexpr int kMaxKeyLength = 255;  // the sum of a key's segment lengths
inline constexpr int kMaxRecordLength = 65535;

// Whether `length` is a size the type can have as a key segment.
bool validSegmentLength(KeyType type, int length);

// Checks one key against the record length: 0, or KeyDefinition (27) with the
// reason in `why`.
[[nodiscard]] Status validateKey(const KeyDef& key, int recordLength, std::string& why);

// Checks a whole file description: 0; RecordBuffer (22) for a bad record length;
// PageSize (24) for a page size SQLite cannot use; KeyDefinition (27) for a bad key
// or a key number used twice.
[[nodiscard]] Status validateSpec(const FileSpec& spec, std::string& why);

// Length of the encoded value of a (valid) key.
int encodedKeyLength(const KeyDef& key);

// Encodes the key's value taken from `record` (which must hold every segment) into
// `out`, which is resized to encodedKeyLength(key).
void encodeKey(const KeyDef& key, ByteView record, Bytes& out);

}  // namespace kx
