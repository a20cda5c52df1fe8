#pragma once
// What an update run must make of each Inventory record, worked out here from the
// price list and the record's own bytes, without the run's code: the tests compare
// the file after a run (whole, killed or raced) with it byte for byte.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/dictionary.h"
#include "engine/record_file.h"
#include "engine/run_journal.h"

namespace kx::test {

// One line of a price list as the demo and the tests write it: "style,cost,retail",
// the style perhaps in quotes or short of 5 characters ("123" for "00123"), money
// with two decimals ("10235,19.25,37.99"). The style here is after the fill rule.
struct PriceLine {
    std::string style;
    std::int64_t costCents = 0;
    std::int64_t retailCents = 0;
};

struct PriceList {
    std::vector<PriceLine> lines;
    std::unordered_map<std::string, int> lineOf;  // style -> its line (each style once)
};

std::string moneyText(std::int64_t cents);  // 1925 -> "19.25"

// Reads a price list of the form above (CR LF or LF line ends). False with `error`
// on a line of any other form or a style named twice.
bool readPriceList(const std::string& path, PriceList& list, std::string& error);
bool writePriceList(const std::string& path, const std::vector<PriceLine>& lines,
                    std::string& error);

// The options a run is made with.
struct RunRules {
    int storeLimit = -1;  // -1 every store
    bool retail = false;  // "Update Retail Price" checked
    bool markup = false;  // markup mode
};
std::string describe(const RunRules& rules);  // "store 3, retail"

// The Inventory fields the run and the point-of-sale terminals touch, from the demo
// dictionary.
struct InventoryLayout {
    const TableDef* table = nullptr;
    const FieldDef *itemNumber, *storeNumber, *style, *replacementCost, *currentCost, *markUp,
        *resalePrice, *msrp, *quantityOnHand, *lastSold;
};
const InventoryLayout& inventoryLayout();

// The line of `list` whose style the record has, when the run writes the record under
// `rules` (its store is the chosen one); -1 when the run leaves it alone.
int targetLine(ByteView record, const PriceList& list, const RunRules& rules);

// The record as the run leaves it after applying `line` under `rules`.
Bytes applyRun(ByteView record, const PriceLine& line, const RunRules& rules);

// A byte range of the record that another process may change (empty: none).
struct ByteRange {
    int from = 0;
    int to = 0;
    bool contains(int i) const { return i >= from && i < to; }
};
// The bytes the point-of-sale terminals write: "Quantity On Hand" to "Last Sold".
ByteRange terminalFields();

enum class RecordState { AsBefore, Updated, Neither };
// Where `seen` stands between the record before the run and after it, comparing every
// byte outside `others`. AsBefore when before and after are the same.
RecordState classify(ByteView before, ByteView after, ByteView seen, ByteRange others = {});

// The names of the fields whose bytes differ ("MSRP, Resale Price").
std::string differingFields(ByteView a, ByteView b);
// "item 100012-BLK-100EE store 3 style 100012" for fault messages.
std::string describeRecord(ByteView record);

// Every record of a record file in the order they were inserted (the run inserts and
// deletes nothing, so two reads of one file pair up record by record), on a disk or at
// a server location alike. False with `error` when the file cannot be opened as a
// record file or read.
bool readAllRecords(const std::string& path, std::vector<Bytes>& records, std::string& error);
// The same, one record at a time, without holding them all.
bool forEachRecord(const std::string& path, const std::function<void(ByteView)>& visit,
                   std::string& error);
// The same, with each record's position (RecordFile::currentPosition).
bool forEachPositionedRecord(const std::string& path,
                             const std::function<void(std::int64_t, ByteView)>& visit,
                             std::string& error);

// What the change journal says of one run, against the records before and after it:
// every record the run journalled had the journalled before-bytes before the run and
// holds the after-bytes now (a record changed twice: each change goes on from the one
// before), and every record it did not journal is as it was. The journal is read in
// one pass over the run's changes, the records in one pass over the file.
class JournalComparison {
public:
    // Reads the changes of `run` from the open `file` (none for a run without a row).
    // False with `error` when the journal cannot be read.
    bool read(RecordFile& file, std::int64_t run, std::string& error);
    // The run's changes in the order written.
    const std::vector<JournalChange>& changes() const { return changes_; }

    // The file's next record, at `position`: its bytes before the run and now.
    void next(std::int64_t position, ByteView before, ByteView now);
    // The faults found (at most 10 are told), once every record has been handed over.
    std::vector<std::string> finish();

private:
    void fault(std::string text);

    std::vector<JournalChange> changes_;
    // Per position: its first change and its last.
    std::unordered_map<std::int64_t, std::pair<std::size_t, std::size_t>> ofPosition_;
    std::size_t met_ = 0;  // positions of ofPosition_ met among the records
    std::vector<std::string> faults_;
};

}  // namespace kx::test
