// Generated inventory and price list: boots and shoes of the Corvane and Plover
// Glen lines, from a fixed seed so that every run makes the same data.
#include <algorithm>
#include <array>
#include <cstdio>
#include <set>

#include "tools/demo_inventory.h"

namespace kx::demo {
namespace {

// splitmix64: small, fast and the same on every platform, unlike the standard
// library's distributions.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 to n - 1; `n` must be at least 1, since 0 would divide by zero.
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
    // Uses up one draw whatever the answer: percent(4) is true for draws 0 to 3.
    bool percent(int p) { return below(100) < p; }

private:
    std::uint64_t state_;
};

// A kind of footwear; the demo draws one for each style it puts in the inventory.
struct ProductLine {
    const char* description;
    const char* department;
    const char* category;
    // The row of kSizes this line is sold in.
    int sizeSet;
    const char* width;
};

// Lines are picked by index, so changing their order or number changes the generated data.
constexpr std::array<ProductLine, 16> kLines{{
    {"MEN'S 8\" WATERPROOF WORK BOOT", "MENS", "BOOTS", 0, "EE"},
    {"MEN'S 6\" STEEL TOE WORK BOOT", "MENS", "BOOTS", 0, "W"},
    {"MEN'S WESTERN BOOT", "MENS", "BOOTS", 0, "D"},
    {"MEN'S SUEDE CHUKKA BOOT", "MENS", "BOOTS", 0, "M"},
    {"MEN'S LEATHER OXFORD", "MENS", "SHOES", 0, "M"},
    {"MEN'S PENNY LOAFER", "MENS", "SHOES", 0, "M"},
    {"MEN'S WATERPROOF HIKER", "MENS", "BOOTS", 0, "M"},
    {"WOMEN'S CHELSEA BOOT", "WOMEN", "BOOTS", 1, "M"},
    {"WOMEN'S TALL RIDING BOOT", "WOMEN", "BOOTS", 1, "M"},
    {"WOMEN'S ANKLE BOOTIE", "WOMEN", "BOOTS", 1, "M"},
    {"WOMEN'S BALLET FLAT", "WOMEN", "SHOES", 1, "M"},
    {"WOMEN'S WEDGE SANDAL", "WOMEN", "SANDALS", 1, "M"},
    {"WOMEN'S INSULATED SNOW BOOT", "WOMEN", "BOOTS", 1, "W"},
    {"KIDS' RAIN BOOT", "KIDS", "BOOTS", 2, "M"},
    {"KIDS' LACE-UP SNEAKER", "KIDS", "SHOES", 2, "M"},
    {"UNISEX SLIP-ON CLOG", "MENS", "SHOES", 0, "M"},
}};

// One row for each sizeSet, in the order sizes follow each other: the third passes from "13" to
// "1". Shorter rows are filled up with nullptr, where sizeCount stops.
constexpr std::array<std::array<const char*, 13>, 3> kSizes{{
    {"7", "7.5", "8", "8.5", "9", "9.5", "10", "10.5", "11", "11.5", "12", "12.5", "13"},
    {"5", "5.5", "6", "6.5", "7", "7.5", "8", "8.5", "9", "9.5", "10", "10.5", "11"},
    {"10", "11", "12", "13", "1", "2", "3", "4", "5", "6", nullptr, nullptr, nullptr},
}};

struct Color {
    const char* name;
    // The part of the item number that tells colors apart, so no two colors may share one.
    const char* code;
};
constexpr std::array<Color, 10> kColors{{{"BLACK", "BLK"},
                                         {"BROWN", "BRN"},
                                         {"TAN", "TAN"},
                                         {"WHEAT", "WHT"},
                                         {"OLIVE", "OLV"},
                                         {"NAVY", "NVY"},
                                         {"GREY", "GRY"},
                                         {"OXBLOOD", "OXB"},
                                         {"CHESTNUT", "CHS"},
                                         {"STONE", "STN"}}};

constexpr std::array<const char*, 4> kSeasons{"FALL 2021", "CORE", "SPRING 2021", "HOLIDAY 2021"};

// Markups as stores keep them: mostly margins below 100 percent, some unset (0),
// a few of 100 or more.
constexpr std::array<float, 20> kMarkUps{0,  0,  0,  40,    40, 40, 40,   45, 45,  45,
                                         50, 50, 50, 47.5f, 35, 35, 2.5f, 60, 100, 120};

int sizeCount(int set) {
    int n = 0;
    while (n < 13 && kSizes[set][n] != nullptr) ++n;
    return n;
}

// "7" -> "070", "10.5" -> "105": sizes as item numbers spell them.
std::string sizeCode(const char* size) {
    // Holds the whole part of the size; it becomes tenths only in the snprintf below.
    int tenths = 0;
    bool half = false;
    for (const char* p = size; *p; ++p) {
        // Anything after the point counts as a half, which suits kSizes, whose only fractions are
        // ".5".
        if (*p == '.')
            half = true;
        else if (!half)
            tenths = tenths * 10 + (*p - '0');
    }
    char code[8];
    std::snprintf(code, sizeof code, "%03d", tenths * 10 + (half ? 5 : 0));
    return code;
}

// A 12-digit UPC: "0", five digits for the vendor, the last five of `product` and a check digit.
// The product part starts again after 100,000 products.
std::string upcFor(bool corvane, std::int64_t product) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "0%s%05lld", corvane ? "71234" : "84567",
                  static_cast<long long>(product % 100000));
    int sum = 0;
    // Every other digit, from the first, counts three times. For 07123400001 that is 3 * 5 + 13 =
    // 28, and the check digit 2 brings it to 30. The outer % 10 below turns a 10 into 0.
    for (int i = 0; i < 11; ++i) sum += (digits[i] - '0') * (i % 2 == 0 ? 3 : 1);
    return std::string(digits) + static_cast<char>('0' + (10 - sum % 10) % 10);
}

// Does not check the day against the month; the callers here keep to days 1 to 28, which every
// month has.
std::string dateText(int year, int month, int day) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    return text;
}

// Cents rounded up to the next whole dollar less a cent: 52.10 -> 52.99.
std::int64_t priceEnding99(std::int64_t cents) { return (cents / 100 + 1) * 100 - 1; }

// The resale price a store would have set from its markup.
std::int64_t resaleFor(std::int64_t cost, float markUp, std::int64_t msrp) {
    // The markup is a share of the selling price, so 100 would divide by zero and more would give
    // a negative price; these and unset markups take the list price. A cost of 5000 at 40 gives
    // 8333, then 8399.
    if (markUp <= 0 || markUp >= 100) return msrp;
    return priceEnding99(static_cast<std::int64_t>(cost / (1.0 - markUp / 100.0)));
}

// Appends one line. `style` is written as it comes, so a caller that wants it quoted passes the
// quotes along.
void addPriceLine(std::string& list, const std::string& style, std::int64_t cost,
                  std::int64_t retail) {
    list += style + "," + moneyText(cost) + "," + moneyText(retail) + "\r\n";
}

// One drawn style in its two spellings, which differ on purpose: "00123" against "123", or a
// vendor code against the same code in quotes.
struct StyleDraw {
    std::string style;     // as the inventory holds it
    std::string listText;  // as the price list writes it
    bool corvane = true;
};

// The styles drawn so far from the two small pools: short numbers (999 of them) and
// each vendor's codes (9,000 numbers, with and without "W"). Numeric styles only ever
// grow, so they never repeat and need no record.
class StylePools {
public:
    // The numbers 1 to 999, each filled up with zeros to five digits. This must match the range
    // drawStyle draws from, or its loop could look for a style that is not there.
    static constexpr std::size_t kShortStyles = 999;
    // The numbers 1000 to 9999, each with and without "W"; bound to drawStyle's draws in the same
    // way.
    static constexpr std::size_t kVendorCodes = 2 * 9000;

    bool shortLeft() const { return short_.size() < kShortStyles; }
    // The bool serves as index: 1 holds the Corvane codes, 0 the others.
    bool vendorLeft(bool corvane) const { return vendor_[corvane].size() < kVendorCodes; }
    // False when the style was taken before, which makes drawStyle draw again.
    bool takeShort(const std::string& style) { return short_.insert(style).second; }
    bool takeVendor(bool corvane, const std::string& style) {
        return vendor_[corvane].insert(style).second;
    }

private:
    std::set<std::string> short_, vendor_[2];
};

// The next style of the demo: mostly five-digit numbers, some short numbers that
// the fill rule completes, some vendor codes in quotes. A pool that is used up gives
// way to a numeric style, so any count of records is made in time linear in it; until
// then the draws are those the demo has always made.
StyleDraw drawStyle(Rng& rng, int index, int& numeric, StylePools& pools) {
    StyleDraw d;
    // Drawn for every style, numeric ones too, since it also decides the vendor name and the UPC.
    d.corvane = rng.percent(55);
    // Indexes 5, 18, 31 and so on are for short numbers. The branch after this one leaves them out
    // even when the pool is empty: 18 also has remainder 7 by 11, but goes on to a numeric style.
    if (index % 13 == 5 && pools.shortLeft()) {
        // Repeats until an unused number turns up; shortLeft() has made sure that there is one.
        do {
            const std::string digits = std::to_string(1 + rng.below(999));
            d.style = std::string(5 - digits.size(), '0') + digits;
            d.listText = digits;
        } while (!pools.takeShort(d.style));
    } else if (index % 13 != 5 && index % 11 == 7 && pools.vendorLeft(d.corvane)) {
        do {
            d.style =
                std::string(d.corvane ? "CV-" : "PG-") + std::to_string(1000 + rng.below(9000));
            if (rng.percent(30)) d.style += "W";
            d.listText = "\"" + d.style + "\"";
        } while (!pools.takeVendor(d.corvane, d.style));
    } else {
        // Grows by 1 to 37, so a style never repeats. Starting above 10100, it cannot meet the
        // short numbers, which begin with "00".
        numeric += 1 + rng.below(37);
        d.style = std::to_string(numeric);
        d.listText = d.style;
    }
    return d;
}

// The stores that hold a style, in ascending order without repeats: about 15 in 100 styles are in
// one store, 55 in all, and the rest in some. `stores` must be at least 1.
std::vector<int> drawStores(Rng& rng, int stores) {
    std::vector<int> chosen;
    const int p = rng.below(100);
    if (stores == 1 || p >= 85) {
        chosen.push_back(1 + rng.below(stores));
    } else if (p < 55 || stores == 2) {
        for (int s = 1; s <= stores; ++s) chosen.push_back(s);
    } else {
        // At least two stores and fewer than all: with 5 stores, 2 to 4. One and two stores are
        // dealt with above, as below(stores - 2) needs three or more.
        const int want = 2 + rng.below(stores - 2);
        for (int s = 1; s <= stores; ++s) chosen.push_back(s);
        while (static_cast<int>(chosen.size()) > want)
            chosen.erase(chosen.begin() + rng.below(static_cast<int>(chosen.size())));
    }
    return chosen;
}

}  // namespace

// Draws style after style, writes its price line, its inventory records or both, and hands each
// record to `sink` until `records` are made. priceList is appended to, while summary starts
// afresh. When the sink refuses a record the result is false, and summary.records stays 0.
bool generateDemo(int records, int stores, const ItemSink& sink, std::string& priceList,
                  DemoSummary& summary) {
    // All draws come from this one sequence, so a draw added, dropped or moved changes everything
    // generated after it.
    Rng rng(20211001);
    int numeric = 10100;
    StylePools pools;
    std::int64_t made = 0, product = 0;
    summary = DemoSummary{};
    summary.stores = stores;
    // Counts styles, not records: a style that is only on the price list uses an index but adds
    // nothing to `made`.
    for (int index = 0; made < records; ++index) {
        const StyleDraw draw = drawStyle(rng, index, numeric, pools);
        // About one style in ten is only on the price list, one in eight only in
        // the inventory.
        const int role = rng.below(100);
        // Roles 0 to 9 are only on the list, 10 to 21 only in the inventory, and 22 to 99 in both.
        const bool inInventory = role >= 10;
        const bool listed = role < 10 || role >= 22;

        // In cents, from 18.00 to 85.00 in steps of 25.
        const std::int64_t baseCost = 1800 + 25 * rng.below(269);
        // 102 to 109 percent of the base cost, cut to a multiple of 5 cents: 1825 at 103 percent
        // is 1879, then 1875.
        std::int64_t listCost = baseCost * (102 + rng.below(8)) / 100 / 5 * 5;
        std::int64_t listRetail = priceEnding99(listCost * (200 + rng.below(31)) / 100);
        // Zeroed only after the retail price was worked out from the cost, so one can be 0 without
        // the other.
        if (rng.percent(4)) listCost = 0;
        if (rng.percent(3)) listRetail = 0;
        if (listed) {
            addPriceLine(priceList, draw.listText, listCost, listRetail);
            ++summary.priceLines;
        }
        if (!inInventory) continue;

        const ProductLine& line = kLines[rng.below(static_cast<int>(kLines.size()))];
        const int colorCount = 1 + rng.below(3);
        const int sizes = sizeCount(line.sizeSet);
        // Three to six neighboring sizes. The start drawn next leaves room for the whole run: 6 of
        // 10 sizes can start at index 0 to 4.
        const int runLength = std::min(sizes, 3 + rng.below(4));
        const int firstSize = rng.below(sizes - runLength + 1);
        const std::vector<int> storeList = drawStores(rng, stores);
        // Each store keeps its own markup for a style.
        std::vector<float> storeMarkUps;
        // Runs alongside storeList: the same index gives a store and its markup.
        for (std::size_t s = 0; s < storeList.size(); ++s)
            storeMarkUps.push_back(kMarkUps[rng.below(static_cast<int>(kMarkUps.size()))]);
        const int firstColor = rng.below(static_cast<int>(kColors.size()));
        const char* season = kSeasons[rng.below(static_cast<int>(kSeasons.size()))];
        const std::int64_t oldMsrp = priceEnding99(baseCost * 210 / 100);
        // Filled as records are accepted, because the record limit can stop a style before all of
        // storeList is reached.
        std::set<int> storesHolding;

        for (int c = 0; c < colorCount && made < records; ++c) {
            // Steps of 3 through ten colors keep the up to three picks apart: a start at 8 gives
            // 8, 1 and 4.
            const Color& color = kColors[(firstColor + c * 3) % kColors.size()];
            for (int z = firstSize; z < firstSize + runLength && made < records; ++z) {
                const char* size = kSizes[line.sizeSet][z];
                // Counts a color and size of a style, not a record, so all stores holding it share
                // one UPC.
                ++product;
                for (std::size_t s = 0; s < storeList.size() && made < records; ++s) {
                    Item item;
                    // The same in every store, as with style 10123 in black, size 10.5, width EE:
                    // "10123-BLK-105EE". Only `store` tells these records apart.
                    item.itemNumber =
                        draw.style + "-" + color.code + "-" + sizeCode(size) + line.width;
                    item.store = storeList[s];
                    item.description = line.description;
                    item.vendor = draw.corvane ? "CORVANE" : "PLOVERGLEN";
                    item.color = color.name;
                    item.size = size;
                    item.width = line.width;
                    item.style = draw.style;
                    item.department = line.department;
                    item.category = line.category;
                    item.season = season;
                    item.replacementCost = baseCost;
                    // About one in eight has no current cost; the others lie 0 to 100 cents below
                    // the replacement cost.
                    item.currentCost =
                        rng.percent(12) ? 0
                                        : std::max<std::int64_t>(0, baseCost - 25 * rng.below(5));
                    item.markUp = storeMarkUps[s];
                    item.msrp = oldMsrp;
                    item.resalePrice = resaleFor(baseCost, item.markUp, oldMsrp);
                    item.quantity = rng.below(19);
                    item.reorderPoint = 2 + rng.below(3);
                    item.lastReceived = dateText(2021, 3 + rng.below(7), 1 + rng.below(28));
                    // The rest keep lastSold as a new Item has it.
                    if (!rng.percent(15))
                        item.lastSold = dateText(2021, 9 + rng.below(2), 1 + rng.below(28));
                    item.upc = upcFor(draw.corvane, product);
                    item.location = "A" + std::to_string(10 + rng.below(40)) + "-" +
                                    std::to_string(10 + rng.below(20));
                    if (!sink(item)) return false;
                    storesHolding.insert(item.store);
                    ++made;
                }
            }
        }
        // At least one record was made to get here, since the outer loop starts a style only while
        // records are wanted.
        ++summary.inventoryStyles;
        if (listed) {
            ++summary.stylesMatched;
            if (storesHolding.size() > 1) ++summary.stylesMatchedSeveral;
        }
    }
    summary.records = made;
    return true;
}

// Uses no random draws: every value follows from the style's number j and the store, so that
// records can be predicted. The counts in `options` must be at least 1, as recordsPerStyle is
// divided by.
bool generateBench(const BenchDataOptions& options, const ItemSink& sink, std::string& priceList,
                   DemoSummary& summary) {
    // A remainder is dropped: 10 records at 4 to a style make 2 styles and 8 records, the number
    // summary.records gets.
    const std::int64_t styles = options.inventoryRecords / options.recordsPerStyle;
    summary = DemoSummary{};
    summary.stores = options.recordsPerStyle;
    // With missingEvery at 5, the list's styles 4, 9, 14 and so on are left out of the inventory;
    // 0 leaves none out.
    const auto missing = [&](std::int64_t j) {
        return options.missingEvery > 0 && (j + 1) % options.missingEvery == 0;
    };
    const auto costOf = [](std::int64_t j) { return 1800 + 25 * (j % 269); };
    // 1.00 to 2.50 above the inventory's cost, so each match brings a new cost: style 10 costs
    // 2050 and is listed at 2225.
    const auto listCostOf = [&](std::int64_t j) { return costOf(j) + 100 + 25 * (j % 7); };

    // An estimate that saves regrowing the text; a longer list still fits.
    priceList.reserve(static_cast<std::size_t>(options.priceLines) * 22);
    for (std::int64_t j = 0; j < options.priceLines; ++j)
        addPriceLine(priceList, std::to_string(100000 + j), listCostOf(j),
                     priceEnding99(listCostOf(j) * 2));
    summary.priceLines = options.priceLines;

    // One Item serves all records. What is set for each style stays in place while the inner loop
    // changes what differs between stores.
    Item item;
    std::int64_t j = 0;  // the style's number past 100000
    // `s` counts styles made while `j` also passes over missing ones: with every fifth missing, s
    // = 4 gets j = 5. Past the end of the list nothing is skipped, and the numbers simply go on.
    for (std::int64_t s = 0; s < styles; ++s, ++j) {
        while (j < options.priceLines && missing(j)) ++j;
        const ProductLine& line = kLines[j % kLines.size()];
        const Color& color = kColors[j % kColors.size()];
        item.style = std::to_string(100000 + j);
        // The 100 is size "10" as sizeCode would spell it, so it must change along with item.size.
        item.itemNumber = item.style + "-" + color.code + "-100" + line.width;
        item.description = line.description;
        item.vendor = j % 2 ? "PLOVERGLEN" : "CORVANE";
        item.color = color.name;
        item.size = "10";
        item.width = line.width;
        item.department = line.department;
        item.category = line.category;
        item.season = kSeasons[j % kSeasons.size()];
        item.replacementCost = costOf(j);
        item.msrp = priceEnding99(costOf(j) * 210 / 100);
        // The test for an even j must agree with the vendor chosen above, as the UPC carries the
        // vendor's digits.
        item.upc = upcFor(j % 2 == 0, j);
        for (int r = 0; r < options.recordsPerStyle; ++r) {
            // Shifts the cycles by store, so that the records of one style differ in markup,
            // quantity and dates.
            const std::int64_t k = j + r;
            item.store = r + 1;
            item.currentCost = k % 10 == 0 ? 0 : costOf(j);
            item.markUp = kMarkUps[k % kMarkUps.size()];
            item.resalePrice = resaleFor(costOf(j), item.markUp, item.msrp);
            item.quantity = static_cast<int>(k % 19);
            item.reorderPoint = 2 + static_cast<int>(k % 3);
            item.lastReceived =
                dateText(2021, 3 + static_cast<int>(k % 7), 1 + static_cast<int>(k % 28));
            item.location = "A" + std::to_string(10 + k % 40) + "-" + std::to_string(10 + k % 20);
            if (!sink(item)) return false;
        }
        ++summary.inventoryStyles;
        // Missing styles were skipped, so any j still within the list is a match.
        if (j < options.priceLines) {
            ++summary.stylesMatched;
            if (options.recordsPerStyle > 1) ++summary.stylesMatchedSeveral;
        }
    }
    summary.records = styles * options.recordsPerStyle;
    return true;
}

}  // namespace kx::demo
