#pragma once
// Fields of a record: their dictionary definition and the text forms the table
// control reads and sets, over the record manager's stored layouts.
//
// Text forms (UTF-8):
//   string, zstring   the characters without trailing blanks (zstring: up to the NUL)
//   integer, unsigned decimal digits with an optional '-'
//   float             the shortest text that reads back to the same value
//   money, decimal    exactly the field's decimals ("61.40", "0.00", "-3.00")
//   date              yyyy-mm-dd; empty for an empty (all zero) date
//   time              hh:mm:ss.cc
//   logical           "0" or "1"
// Sets take the same forms. A number is rounded to the field's decimals, half away
// from zero. A string longer than its field is cut to the field's size.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/packed.h"
#include "engine/record_file.h"

namespace kx {

class CodePage;

using FieldType = KeyType;

struct FieldDef {
    std::string name;
    FieldType type = FieldType::String;
    int offset = 0;  // counted from 0
    int size = 1;
    int decimals = 0;
};

// The field's text in `record` (which must hold offset + size bytes).
std::string readField(const FieldDef& field, ByteView record, const CodePage& cp);

// Stores `text` into the field. On failure (not a number, too large for the field,
// a date that does not exist) the record is left as it was, false is returned and
// `why` says what is wrong.
bool writeField(const FieldDef& field, std::string_view text, std::span<std::uint8_t> record,
                const CodePage& cp, std::string* why = nullptr);

// Whether a size is allowed for a type (integer 1/2/4/8, float 4/8, date 4, ...).
bool validFieldSize(FieldType type, int size);

// Name of a type in the dictionary ("string", "money", ...), and back.
std::string_view typeName(FieldType type);
bool typeFromName(std::string_view name, FieldType& type);

// Parses a decimal number text ("-12.345", "  7", ".5") and rounds it to `decimals`
// places half away from zero, giving value * 10^decimals. False when the text is
// not a number or the result leaves the 64-bit range.
bool parseScaled(std::string_view text, int decimals, std::int64_t& scaled);

}  // namespace kx
