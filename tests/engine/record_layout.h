/*
 * Builds and reads the sample records for record file tests. itemSpec gives the engine the key
 * definitions, and makeRecord lays an Item out in bytes so that each key segment finds its value.
 * The two must agree: segments count bytes from 1, while the offsets used to write count from 0,
 * so the style is segment {9, 10} but is written at offset 8. Moving a field means changing both.
 * textAt and codeOf turn bytes back into text.
 */
#pragma once
// The record layout the record file tests and their helper process share: 80 bytes
// with a key of each kind the engine orders.

#include <cstdint>
#include <cstring>
#include <string>

#include "engine/packed.h"
#include "engine/record_file.h"

namespace kx::testing {

inline constexpr int kRecordLength = 80;
inline constexpr int kCodeKey = 0;   // code, bytes 0-7, unique, not modifiable
inline constexpr int kStyleKey = 7;  // style, bytes 8-17, duplicates, upper-case collating
inline constexpr int kQtyKey = 3;    // int32 at 18
inline constexpr int kPriceKey = 4;  // float64 at 22
inline constexpr int kDateKey = 5;   // date at 30
inline constexpr int kMoneyKey = 6;  // money, 8 bytes at 34
inline constexpr int kStyleStoreKey =
    9;  // style case-insensitive, then store (int16 at 42) descending
inline constexpr int kNoteOffset = 44;  // 36 bytes of free text

struct Item {
    std::string code;
    std::string style;
    std::int32_t qty = 0;
    double price = 0;
    int year = 0, month = 0, day = 0;
    std::int64_t cents = 0;
    std::int16_t store = 0;
    std::string note;
};

inline CollatingTable upperCaseTable() {
    CollatingTable t;
    // Only a to z move, so 'b' (98) maps to 66, 'B'; other byte values map to themselves.
    for (int i = 0; i < 256; ++i)
        t[i] = static_cast<std::uint8_t>(i >= 'a' && i <= 'z' ? i - 32 : i);
    return t;
}

inline FileSpec itemSpec() {
    FileSpec spec;
    spec.recordLength = kRecordLength;
    // The returned reference is good only until the next push_back, so each call sets its extra
    // field at once.
    auto key = [&](int number, bool dups, std::vector<KeySegment> segments) -> KeyDef& {
        KeyDef k;
        k.number = number;
        k.duplicates = dups;
        k.segments = std::move(segments);
        spec.keys.push_back(k);
        return spec.keys.back();
    };
    key(kCodeKey, false, {{1, 8, KeyType::String}}).modifiable = false;
    key(kStyleKey, true, {{9, 10, KeyType::String}}).collating = upperCaseTable();
    key(kQtyKey, true, {{19, 4, KeyType::Integer}});
    key(kPriceKey, true, {{23, 8, KeyType::Float}});
    key(kDateKey, true, {{31, 4, KeyType::Date}});
    key(kMoneyKey, true, {{35, 8, KeyType::Money}});
    KeySegment styleNoCase{9, 10, KeyType::String};
    styleNoCase.caseInsensitive = true;
    KeySegment storeDown{43, 2, KeyType::Integer};
    storeDown.descending = true;
    key(kStyleStoreKey, true, {styleNoCase, storeDown});
    return spec;
}

// Pads with blanks and cuts what does not fit.
inline void putText(Bytes& r, int offset, int size, const std::string& text) {
    for (int i = 0; i < size; ++i)
        r[offset + i] = i < static_cast<int>(text.size()) ? text[i] : ' ';
}

template <typename T>
void putLittle(Bytes& r, int offset, T value) {
    std::memcpy(&r[offset], &value, sizeof value);  // the machines we run on are little-endian
}

inline Bytes makeRecord(const Item& item) {
    // Starts as blanks, so a byte no field covers still has a fixed value.
    Bytes r(kRecordLength, ' ');
    putText(r, 0, 8, item.code);
    putText(r, 8, 10, item.style);
    putLittle(r, 18, item.qty);
    putLittle(r, 22, item.price);
    r[30] = static_cast<std::uint8_t>(item.day);
    r[31] = static_cast<std::uint8_t>(item.month);
    putLittle(r, 32, static_cast<std::int16_t>(item.year));
    encodePacked(item.cents, std::span<std::uint8_t>(&r[34], 8));
    putLittle(r, 42, item.store);
    putText(r, kNoteOffset, kRecordLength - kNoteOffset, item.note);
    return r;
}

inline std::string textAt(ByteView r, int offset, int size) {
    std::string s(reinterpret_cast<const char*>(r.data()) + offset, size);
    // For an all-blank field find_last_not_of gives npos, and npos + 1 wraps to 0, giving an empty
    // string.
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

inline std::string codeOf(ByteView r) { return r.empty() ? "<none>" : textAt(r, 0, 8); }

}  // namespace kx::testing
