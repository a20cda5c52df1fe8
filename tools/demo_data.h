#pragma once
// Demo and benchmark installations: a dictionary folder with the data dictionary,
// the POSNOTES file and the supplier's price list, and beneath it the data folder
// with the inventory, the ZPASS marker file and the animation clip.
//
//   DIR/dictionary.toml   DIR/POSNOTES.BTR   DIR/CVOCT2021COST.CSV
//   DIR/Data/inventory.btr   DIR/Data/ZPASS.BTR   DIR/Data/filecopy.avi
//
// Everything is generated from a fixed seed, so the same arguments give the same
// files byte for byte in their contents.

#include <cstdint>
#include <string>

namespace kx {

inline constexpr const char* kPriceListFileName = "CVOCT2021COST.CSV";
inline constexpr const char* kDemoDataFolder = "Data";
inline constexpr const char* kClipFileName = "filecopy.avi";

struct DemoSummary {
    std::int64_t records = 0;  // inventory records
    int stores = 0;
    std::int64_t inventoryStyles = 0;
    std::int64_t priceLines = 0;
    std::int64_t stylesMatched = 0;         // inventory styles the price list names
    std::int64_t stylesMatchedSeveral = 0;  // of those, styles held by more than one store
};

// Makes a demo installation in `dir` (created when missing; an existing folder must
// be empty): `records` inventory records (at least 1) over `stores` stores (1 to
// 999) of boots and shoes. The price list matches most inventory styles, some in
// several stores, names styles the inventory lacks, omits some it holds, writes a
// few styles short ("123" for "00123") or in quotes, and gives a few a cost or a
// retail price of 0. Lines end in CR LF. False with `error` ("path: what") on
// failure, leaving what was made so far.
bool makeDemo(const std::string& dir, int records, int stores, std::string& error,
              DemoSummary* summary = nullptr);

struct BenchDataOptions {
    std::int64_t inventoryRecords = 1'000'000;
    std::int64_t priceLines = 250'000;
    int recordsPerStyle = 4;  // one in each of stores 1 to recordsPerStyle
    int missingEvery = 5;     // every fifth price-list style is not in the inventory
};

// Makes a benchmark installation in `dir`, laid out as the demo's. The inventory
// holds inventoryRecords / recordsPerStyle styles: first those of the price list
// that are not missing, in list order, then styles the list does not name. All
// records go in in one transaction. False with `error` on failure (also when the
// options make no sense: a count below 1).
bool makeBenchData(const std::string& dir, const BenchDataOptions& options, std::string& error,
                   DemoSummary* summary = nullptr);

}  // namespace kx
