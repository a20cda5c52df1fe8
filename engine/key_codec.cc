/*
 * Turns the key fields of a record into one byte string that sorts correctly under plain unsigned
 * byte comparison, and checks key and file definitions. encodeKey() writes the segments one after
 * another at fixed widths, so an earlier segment outweighs the later ones, and inverts the
 * descending ones. It checks no bounds itself: the key must have passed validateKey() for the
 * record length, and the record must be at least that long.
 */
#include "engine/key_codec.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace kx {
namespace {

bool isPowerOfTwoSize(int length) {
    return length == 1 || length == 2 || length == 4 || length == 8;
}

// Packed types grow by a leading sign byte. Buffer size and write position in encodeKey() both
// come from here, so a change of encoded width must be made here too.
int encodedSegmentLength(const KeySegment& s) {
    const bool packed = s.type == KeyType::Decimal || s.type == KeyType::Money;
    return packed ? s.length + 1 : s.length;
}

// Copies `n` little-endian bytes to `out` in big-endian order.
void bigEndian(const std::uint8_t* in, int n, std::uint8_t* out) {
    for (int i = 0; i < n; ++i) out[i] = in[n - 1 - i];
}

// Setting the top bit puts positives above negatives, and inverting negatives makes larger
// magnitudes sort lower. As 4-byte floats, -2.0 (C0000000) gives 3FFFFFFF, -1.0 (BF800000) gives
// 407FFFFF and 1.0 (3F800000) gives BF800000.
void encodeFloat(const std::uint8_t* in, int n, std::uint8_t* out) {
    bigEndian(in, n, out);
    bool zero = (out[0] & 0x7F) == 0;
    for (int i = 1; i < n && zero; ++i) zero = out[i] == 0;
    if (zero) out[0] = 0;  // -0 equals +0
    if (out[0] & 0x80) {
        for (int i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(~out[i]);
    } else {
        out[0] |= 0x80;
    }
}

// Digits are already in high-to-low order, so only the sign has to move to the front. 12 3C (+123)
// gives 01 12 30; 12 3D (-123) gives 00 ED CF, the digits inverted so that -124 (00 ED BF) sorts
// below it.
void encodePackedKey(const std::uint8_t* in, int n, std::uint8_t* out) {
    const unsigned sign = in[n - 1] & 0x0F;
    bool allZero = (in[n - 1] & 0xF0) == 0;
    for (int i = 0; i < n - 1 && allZero; ++i) allZero = in[i] == 0;
    // Sign nibbles B and D mean negative. Zero with a negative sign counts as positive, so both
    // zeros give the same key.
    const bool negative = (sign == 0xB || sign == 0xD) && !allZero;
    out[0] = negative ? 0 : 1;
    std::memcpy(out + 1, in, n);
    out[n] &= 0xF0;  // the sign lives in the first byte now
    if (negative) {
        for (int i = 1; i <= n; ++i) out[i] = static_cast<std::uint8_t>(~out[i]);
    }
}

void encodeString(const KeyDef& key, const KeySegment& s, const std::uint8_t* in,
                  std::uint8_t* out) {
    int n = s.length;
    if (s.type == KeyType::ZString) {
        // Bytes behind the NUL are left out and zero-filled below, so leftovers there cannot make
        // equal strings differ.
        const void* nul = std::memchr(in, 0, s.length);
        if (nul) n = static_cast<int>(static_cast<const std::uint8_t*>(nul) - in);
    }
    // A collating table wins over caseInsensitive, which folds ASCII a to z only; bytes from 0x80
    // up stay as they are.
    if (key.collating) {
        const CollatingTable& table = *key.collating;
        for (int i = 0; i < n; ++i) out[i] = table[in[i]];
    } else if (s.caseInsensitive) {
        for (int i = 0; i < n; ++i) {
            const std::uint8_t c = in[i];
            out[i] = (c >= 'a' && c <= 'z') ? static_cast<std::uint8_t>(c - 'a' + 'A') : c;
        }
    } else {
        std::memcpy(out, in, n);
    }
    std::memset(out + n, 0, s.length - n);
}

}  // namespace

bool validSegmentLength(KeyType type, int length) {
    switch (type) {
        case KeyType::String:
        case KeyType::ZString:
            return length >= 1 && length <= kMaxKeyLength;
        case KeyType::Integer:
        case KeyType::Unsigned:
            return isPowerOfTwoSize(length);
        case KeyType::Float:
            return length == 4 || length == 8;
        case KeyType::Date:
        case KeyType::Time:
            return length == 4;
        case KeyType::Decimal:
        case KeyType::Money:
            return length >= 1 && length <= kMaxKeyLength;
        case KeyType::Logical:
            return length == 1 || length == 2;
    }
    return false;
}

Status validateKey(const KeyDef& key, int recordLength, std::string& why) {
    const std::string name = "key " + std::to_string(key.number);
    if (key.number < 0 || key.number > kMaxKeyNumber) {
        why = name + ": key numbers are 0 to " + std::to_string(kMaxKeyNumber);
        return status::KeyDefinition;
    }
    if (key.segments.empty()) {
        why = name + " has no segments";
        return status::KeyDefinition;
    }
    int total = 0;
    for (std::size_t i = 0; i < key.segments.size(); ++i) {
        const KeySegment& s = key.segments[i];
        const std::string seg = name + " segment " + std::to_string(i + 1);
        if (!validSegmentLength(s.type, s.length)) {
            why = seg + ": length " + std::to_string(s.length) + " does not suit its type";
            return status::KeyDefinition;
        }
        // Positions count from 1. In a 100-byte record a 4-byte segment may start at 97 (96 > 96
        // is false) but not at 98. Subtracting, rather than adding length to position, keeps a
        // huge position from overflowing.
        if (s.position < 1 || s.position - 1 > recordLength - s.length) {
            why = seg + " lies outside the record";
            return status::KeyDefinition;
        }
        // Counts bytes in the record; the encoded key can exceed this by one byte for each packed
        // segment.
        total += s.length;
    }
    if (total > kMaxKeyLength) {
        why = name + " is longer than " + std::to_string(kMaxKeyLength) + " bytes";
        return status::KeyDefinition;
    }
    return status::Success;
}

Status validateSpec(const FileSpec& spec, std::string& why) {
    if (spec.recordLength < 1 || spec.recordLength > kMaxRecordLength) {
        why = "record length " + std::to_string(spec.recordLength) + " is not 1 to " +
              std::to_string(kMaxRecordLength);
        return status::RecordBuffer;
    }
    const int p = spec.pageSize;
    // p & (p - 1) clears the lowest set bit, which leaves 0 only for a power of two: 4096 gives 0,
    // 3072 gives 2048.
    if (p < 512 || p > 65536 || (p & (p - 1)) != 0) {
        why = "page size " + std::to_string(p) + " is not a power of two from 512 to 65536";
        return status::PageSize;
    }
    // Key numbers may have gaps and come in any order, but may not repeat. A file without keys
    // passes.
    std::set<int> numbers;
    for (const KeyDef& key : spec.keys) {
        if (Status s = validateKey(key, spec.recordLength, why); s != status::Success) return s;
        if (!numbers.insert(key.number).second) {
            why = "key " + std::to_string(key.number) + " is defined twice";
            return status::KeyDefinition;
        }
    }
    return status::Success;
}

int encodedKeyLength(const KeyDef& key) {
    int n = 0;
    for (const KeySegment& s : key.segments) n += encodedSegmentLength(s);
    return n;
}

void encodeKey(const KeyDef& key, ByteView record, Bytes& out) {
    out.resize(encodedKeyLength(key));
    std::uint8_t* o = out.data();
    for (const KeySegment& s : key.segments) {
        const std::uint8_t* in = record.data() + (s.position - 1);
        const int n = s.length;
        switch (s.type) {
            case KeyType::String:
            case KeyType::ZString:
                encodeString(key, s, in, o);
                break;
            case KeyType::Integer:
                bigEndian(in, n, o);
                // Flipping the sign bit moves negatives below positives: in two bytes, -1 (FFFF)
                // gives 7FFF, 0 gives 8000 and 1 gives 8001.
                o[0] ^= 0x80;
                break;
            case KeyType::Unsigned:
            case KeyType::Logical:
            case KeyType::Time:  // hundredths, seconds, minutes, hours: reversed is by value
                bigEndian(in, n, o);
                break;
            case KeyType::Float:
                encodeFloat(in, n, o);
                break;
            case KeyType::Date:  // day, month, year (little-endian)
                // Most significant part first: 2024-03-05, stored as 05 03 E8 07, gives 07 E8 03
                // 05.
                o[0] = in[3];
                o[1] = in[2];
                o[2] = in[1];
                o[3] = in[0];
                break;
            case KeyType::Decimal:
            case KeyType::Money:
                encodePackedKey(in, n, o);
                break;
        }
        const int len = encodedSegmentLength(s);
        // Inverting the finished bytes reverses their order, a packed sign byte included. This
        // works because a segment's width does not depend on its value.
        if (s.descending) {
            for (int i = 0; i < len; ++i) o[i] = static_cast<std::uint8_t>(~o[i]);
        }
        o += len;
    }
}

}  // namespace kx
