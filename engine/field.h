#pragma once
// Fields of a record: their dictionary definition and the text forms the table
// control reads and sets, over the record manager's stored layouts.
//
// Text forms (UTF-8):
//   string, zstring   the characters without trailing blanks (zstring: up to the NUL)
//   integer, unsigned decimal digits with an optional '-' (and the field's decimals,
//                     implied in the stored value, when it has any)
//   float             the shortest text that reads back to the same value; sets also
//                     take an exponent ("1e+20")
//   money, decimal    exactly the field's decimals ("61.40", "0.00", "-3.00"); stored
//                     bytes that are not packed decimal read as empty text, all zero
//                     bytes as zero
//   date              yyyy-mm-dd; empty for an empty (all zero) date
//   time              hh:mm:ss.cc (sets also take hh:mm:ss)
//   logical           "0" or "1"
// Sets take the same forms, with blanks around them allowed. A number is parsed
// exactly and rounded to the field's decimals, half away from zero (a float to its
// decimals first, then to the nearest float). A string is stored in the code page
// (a character it lacks as '?'), cut to the field's size (a zstring keeps room for
// its NUL) and blank-padded (a zstring NUL-padded); reads drop trailing blanks and
// NULs.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/packed.h"
#include "engine/record_file.h"

namespace kx {

class CodePage;

using FieldType = KeyType;

inline constexpr int kMaxDecimals = 30;

struct FieldDef {
    std::string name;
    FieldType type = FieldType::String;
    int offset = 0;  // counted from 0
    int size = 1;
    int decimals = 0;  // 0 to kMaxDecimals
};

// The field's text in `record`; empty when the field does not fit the record (or
// has a size its type cannot have).
std::string readField(const FieldDef& field, ByteView record, const CodePage& cp);
// The same text appended to `out`, for callers that put many fields' texts into buffers
// they keep (a run's report: millions of them).
void appendField(const FieldDef& field, ByteView record, const CodePage& cp, std::string& out);

// Stores `text` into the field. On failure (not a number, too large for the field,
// a date that does not exist) the record is left as it was, false is returned and
// `why` says what is wrong.
bool writeField(const FieldDef& field, std::string_view text, std::span<std::uint8_t> record,
                const CodePage& cp, std::string* why = nullptr);

// Whether a size is allowed for a type: string 1 to 65535, zstring 2 to 65535,
// integer and unsigned 1/2/4/8, float 4/8, date and time 4, money and decimal 1 to 10,
// logical 1/2.
bool validFieldSize(FieldType type, int size);

// Name of a type in the dictionary ("string", "money", ...), and back (without regard
// to ASCII letter case; false for an unknown name).
std::string_view typeName(FieldType type);
bool typeFromName(std::string_view name, FieldType& type);

// Parses a decimal number text ("-12.345", "  7", ".5") and rounds it to `decimals`
// places half away from zero, giving value * 10^decimals. False when the text is
// not a number or the result leaves the 64-bit range.
bool parseScaled(std::string_view text, int decimals, std::int64_t& scaled);

}  // namespace kx
