#pragma once
// The dictionary cache: each data dictionary read once and shared, with each table's
// field index, by every table control that opens a table of it.
//
// What: a parsed dictionary (LoadedDictionary) and, per table, its fields by name
// (TableLayout, FieldIndex: names match without regard to letter case).
// Keyed by: the dictionary's local path, exactly as given.
// Reloads: when the file's modification time or size differs from the cached copy's
// (reopening a table, from the Options menu or for every note written, reads the
// dictionary again only when the file changed). A dictionary that fails to load is
// dropped from the cache; one whose time or size cannot be read is loaded, not cached.
// Thread safety: loadCached may be called from any thread (one mutex guards the cache).
// A LoadedDictionary is immutable once returned and lives while a caller holds it,
// even after a reload replaces it in the cache.

#include <QString>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/dictionary.h"

namespace kx {

// The case-folded hash and equality of field names: the update run looks fields up by
// name several times a record, so the lookup is one hash of the folded name.
struct FoldedHash {
    std::size_t operator()(const QString& s) const noexcept;
};

struct FoldedEqual {
    bool operator()(const QString& a, const QString& b) const noexcept {
        return a.compare(b, Qt::CaseInsensitive) == 0;
    }
};

using FieldIndex = std::unordered_map<QString, int, FoldedHash, FoldedEqual>;

struct TableLayout {
    const TableDef* def = nullptr;
    FieldIndex byName;  // the first of names that differ only in case wins
};

// A parsed dictionary with each table's field index, shared by every control that
// opens a table of it.
struct LoadedDictionary {
    Dictionary dictionary;
    std::vector<TableLayout> layouts;  // one per table, in the same order

    const TableLayout* find(const std::string& table) const {
        const TableDef* def = dictionary.findTable(table);
        if (!def) return nullptr;
        return &layouts[static_cast<std::size_t>(def - dictionary.tables.data())];
    }
};

// Loads (or takes from the cache) the dictionary at a local path that exists. On
// failure returns null and sets `error` to the loader's message.
std::shared_ptr<const LoadedDictionary> loadCached(const std::string& path, std::string& error);

// A dictionary from its text (one kept on a database server), parsed and indexed, not
// cached: a server's copy has no time to tell a change by. `name` is for messages.
std::shared_ptr<const LoadedDictionary> loadFromText(std::string_view text, const std::string& name,
                                                     std::string& error);

}  // namespace kx
