#pragma once
// The records of the backup tests and of their second process: 16 bytes, the first 8
// the record's number (a unique integer key), the last 8 a value made from it, so
// that a record read back can be checked whole.

#include <cstdint>
#include <cstring>

#include "engine/record_file.h"

namespace kx::testing {

inline FileSpec numberedSpec() {
    KeyDef key;
    key.segments = {{1, 8, KeyType::Integer}};
    FileSpec spec;
    spec.recordLength = 16;
    spec.keys = {key};
    return spec;
}

inline Bytes numbered(std::int64_t n) {
    const std::int64_t value = n * 7919 + 1;
    Bytes record(16);
    std::memcpy(record.data(), &n, 8);
    std::memcpy(record.data() + 8, &value, 8);
    return record;
}

inline std::int64_t numberOf(ByteView record) {
    std::int64_t n = 0;
    std::memcpy(&n, record.data(), 8);
    return n;
}

}  // namespace kx::testing
