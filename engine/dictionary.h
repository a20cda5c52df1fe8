#pragma once
// The data dictionary: one TOML file ("dictionary.toml") in the dictionary folder,
// naming each table, its data file, its record length, its fields and its keys.
//
//   [[table]]
//   name = "Inventory"
//   file = "inventory.btr"
//   record_length = 370
//   page_size = 4096
//   fields = [
//     { name = "Item Number", type = "string", offset = 0, size = 20 },
//     { name = "Replacement Cost", type = "money", offset = 152, size = 8, decimals = 2 },
//   ]
//   [[table.key]]
//   number = 7
//   duplicates = true
//   modifiable = true
//   collating = "upper"          # or a list of 256 byte values
//   segments = [ { field = "Style" } ]   # or { field = "X", descending = true,
//                                        #      case_insensitive = true }

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/field.h"
#include "engine/record_file.h"

namespace kx {

inline constexpr const char* kDictionaryFileName = "dictionary.toml";

struct TableDef {
    std::string name;
    std::string file;
    FileSpec spec;  // record length, page size, keys
    std::vector<FieldDef> fields;

    // Field by name, without regard to ASCII letter case; nullptr when none.
    const FieldDef* findField(std::string_view name) const;
};

struct Dictionary {
    std::vector<TableDef> tables;
    // Table by name, without regard to ASCII letter case; nullptr when none.
    const TableDef* findTable(std::string_view name) const;
};

struct DictionaryError {
    std::string file;
    int line = 0;  // 0 when the fault has no line (a missing file)
    std::string what;
    std::string message() const;  // "file:line: what"
};

// Parses dictionary text. Checks: unknown types, sizes a type cannot have, fields
// outside the record or overlapping, duplicate names, keys on missing fields, key
// numbers out of range or repeated, collating tables that are not 256 bytes.
std::optional<DictionaryError> parseDictionary(std::string_view text, const std::string& fileName,
                                               Dictionary& out);
std::optional<DictionaryError> loadDictionary(const std::string& path, Dictionary& out);

// The upper-case collating sequence ("upper"): ASCII a-z sort as A-Z.
CollatingTable upperCaseCollating();

}  // namespace kx
