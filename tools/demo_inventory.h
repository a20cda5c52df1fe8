#pragma once
// The generated contents of demo and benchmark installations: inventory items and
// the price list that goes with them.

#include <cstdint>
#include <functional>
#include <string>

#include "engine/dictionary.h"
#include "tools/demo_data.h"

namespace kx::demo {

// One inventory record's values; money in cents.
struct Item {
    std::string itemNumber;
    int store = 1;
    std::string description, vendor, color, size, width, style, department, category, season;
    std::int64_t replacementCost = 0, currentCost = 0, resalePrice = 0, msrp = 0;
    float markUp = 0;
    int quantity = 0, reorderPoint = 0;
    std::string lastReceived, lastSold;  // yyyy-mm-dd or empty
    std::string upc, location;
};

// Turns items into Inventory records through the table's dictionary fields.
class RecordMaker {
public:
    // False with `error` when the table lacks a field the items fill.
    bool init(const TableDef& inventory, std::string& error);
    // The item's record; false with `error` when a value does not fit its field.
    bool make(const Item& item, Bytes& record, std::string& error) const;

private:
    bool put(const FieldDef* field, std::string_view text, Bytes& record, std::string& error) const;

    Bytes blank_;
    const FieldDef *itemNumber_ = nullptr, *store_ = nullptr, *description_ = nullptr,
                   *vendor_ = nullptr, *color_ = nullptr, *size_ = nullptr, *width_ = nullptr,
                   *style_ = nullptr, *department_ = nullptr, *category_ = nullptr,
                   *season_ = nullptr, *replacementCost_ = nullptr, *currentCost_ = nullptr,
                   *markUp_ = nullptr, *resalePrice_ = nullptr, *msrp_ = nullptr,
                   *quantity_ = nullptr, *reorderPoint_ = nullptr, *lastReceived_ = nullptr,
                   *lastSold_ = nullptr, *upc_ = nullptr, *location_ = nullptr;
};

// Receives each generated item; false stops the generation.
using ItemSink = std::function<bool(const Item&)>;

// The demo's items, handed to `sink` in insertion order, and its price list (UTF-8
// text, CR LF line ends). False when the sink stopped it.
bool generateDemo(int records, int stores, const ItemSink& sink, std::string& priceList,
                  DemoSummary& summary);

// The benchmark's items and price list.
bool generateBench(const BenchDataOptions& options, const ItemSink& sink, std::string& priceList,
                   DemoSummary& summary);

// Money text: "44.75", "-3.00".
std::string moneyText(std::int64_t cents);

}  // namespace kx::demo
