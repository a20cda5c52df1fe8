#pragma once
// An item's history: every journalled change of the inventory's records of one item
// ("Item Number", one store's or every store's), field by field, as the report shows
// fields, with the run that made it and the undo that took it back. kxutil history and
// the window's Item History read it alike. No Qt.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/dictionary.h"
#include "engine/record_file.h"
#include "engine/run_journal.h"

namespace kx {

// One field a change changed.
struct ItemHistoryRow {
    std::int64_t run = 0;
    std::string started;    // the run's start (run_journal.h's times)
    std::string kind;       // "update", "undo"
    std::string priceList;  // the run's details' price_list and price_list_sha256, if any
    std::string digest;
    std::string store;  // the record's "Store Number"
    std::string field;
    std::string oldValue;
    std::string newValue;
    std::int64_t restoredBy = 0;  // the undo run that wrote the record back; 0 none
};

struct ItemHistoryResult {
    std::vector<ItemHistoryRow> rows;  // oldest first
    std::int64_t records = 0;          // the item's records found (of the store asked)
    bool readThrough = false;          // History::readThrough
};

// The history of item `item` (its text as the field holds it, blanks after it dropped)
// at store `store`, or at every store, in `file` (open) described by `table` (which has
// an "Item Number" field and a key that begins with it). Read from one snapshot of the
// file. 0 (no records: `records` 0); 6 the table has no such field or key; 3; 2 with
// `why` (a damaged journal); the status of a read that failed.
[[nodiscard]] Status ReadItemHistory(RecordFile& file, const TableDef& table,
                                     const std::string& item, std::optional<int> store,
                                     ItemHistoryResult& result, std::string& why);

}  // namespace kx
