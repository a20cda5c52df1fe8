// kxutil demo: a whole installation whose price list meets its inventory.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <unordered_set>

#include "engine/dictionary.h"
#include "engine/record_file.h"
#include "platform/codepage.h"
#include "tests/tools/kxutil_fixture.h"
#include "tools/demo_data.h"
#include "tools/demo_inventory.h"

namespace kx::testing {
namespace {

namespace fs = std::filesystem;

class DemoTest : public KxutilTest {
protected:
    // The removal comes after the base SetUp, which puts the dictionary in the folder; the other
    // way round it would still be there.
    void SetUp() override {
        KxutilTest::SetUp();
        fs::remove(dir_ / kDictionaryFileName);  // the demo needs an empty folder
    }
};

// The price list's styles after the fill rule, read as the update run reads them:
// blanks before a field skipped, quotes removed.
std::vector<std::string> listStyles(const std::string& list) {
    std::vector<std::string> styles;
    std::size_t pos = 0;
    while (pos < list.size()) {
        const std::size_t end = list.find("\r\n", pos);
        // A last line without its CR LF fails the test, and the break then keeps npos out of the
        // arithmetic below.
        EXPECT_NE(end, std::string::npos) << "every line ends in CR LF";
        if (end == std::string::npos) break;
        std::string line = list.substr(pos, end - pos);
        pos = end + 2;
        // A quoted style runs to the next quote, an unquoted one to the first comma.
        std::string style;
        if (line.starts_with("\""))
            style = line.substr(1, line.find('"', 1) - 1);
        else
            style = line.substr(0, line.find(','));
        // Zeros fill the style on the left to five characters: "42" becomes "00042", while one of
        // five or more stays as it is.
        if (style.size() < 5) style.insert(0, 5 - style.size(), '0');
        styles.push_back(style);
    }
    return styles;
}

TEST_F(DemoTest, MakesEveryFileWithStylesMatchedInSeveralStores) {
    const std::string root = path("demo");
    const Outcome r = kxutil({"demo", root, "--records", "800", "--stores", "3"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(lineCount(r.out), 1);
    EXPECT_NE(r.out.find("800 inventory records in 3 stores"), std::string::npos) << r.out;
    for (const char* f : {"dictionary.toml", "POSNOTES.BTR", "CVOCT2021COST.CSV",
                          "Data/inventory.btr", "Data/ZPASS.BTR", "Data/filecopy.avi"})
        EXPECT_TRUE(fs::is_regular_file(fs::path(root) / f)) << f;
    for (const char* f : {"POSNOTES.BTR", "Data/inventory.btr", "Data/ZPASS.BTR"}) {
        const Outcome check = kxutil({"check", root + "/" + f});
        EXPECT_EQ(check.code, 0) << check.err;
    }

    Dictionary d;
    ASSERT_FALSE(loadDictionary(root + "/dictionary.toml", d));
    const TableDef& inv = *d.findTable("Inventory");
    RecordFile file;
    ASSERT_EQ(file.Open(root + "/Data/inventory.btr", OpenMode::ReadOnly), status::Success);
    std::int64_t n = 0;
    ASSERT_EQ(file.RecordCount(n), status::Success);
    EXPECT_EQ(n, 800);

    // Walk the inventory along the style key, as the update run does.
    const std::string list = readFile("demo/CVOCT2021COST.CSV");
    const std::vector<std::string> styles = listStyles(list);
    const FieldDef& style = *inv.findField("Style");
    const FieldDef& store = *inv.findField("Store Number");
    const CodePage& cp = CodePage::system();
    std::set<std::string> matched;
    int severalStores = 0, listOnly = 0;
    // Key 7 keeps records of one style together: GetEqual finds the first and GetNext steps on
    // until another style or the end of the file comes up. Without the comparison of styles the
    // walk would run on into the next style's records.
    for (const std::string& s : styles) {
        // A blank image of the inventory's record length with only the style filled in, from which
        // the search takes its key value.
        Bytes image(370, ' ');
        ASSERT_TRUE(writeField(style, s, image, cp));
        // A set, so that several records of the style in one store count as one store.
        std::set<std::string> stores;
        for (Status st = file.GetEqual(7, image);
             st == status::Success && readField(style, file.currentRecord(), cp) == s;
             st = file.GetNext(7))
            stores.insert(readField(store, file.currentRecord(), cp));
        if (stores.empty())
            ++listOnly;
        else
            matched.insert(s);
        severalStores += stores.size() > 1;
    }
    EXPECT_GE(severalStores, 3);
    EXPECT_GE(listOnly, 1);

    // The whole file along the same key, each style counted once. Having more styles than were
    // matched proves that the update leaves some of the inventory alone.
    std::set<std::string> inventoryStyles;
    for (Status st = file.GetFirst(7); st == status::Success; st = file.GetNext(7))
        inventoryStyles.insert(readField(style, file.currentRecord(), cp));
    EXPECT_GT(inventoryStyles.size(), matched.size()) << "some inventory styles are not listed";

    // The fill rule and quotes are exercised by styles that match.
    EXPECT_NE(list.find("\r\n\""), std::string::npos);
    // A matched style that starts with "00" is what a three-digit style looks like after the fill:
    // 123 becomes 00123.
    bool shortMatch = false;
    for (const std::string& s : matched) shortMatch |= s.starts_with("00");
    EXPECT_TRUE(shortMatch);
}

// The same counts must give the same data in two separate folders. The third call then names a
// folder that the first has filled, and must be refused with one line.
TEST_F(DemoTest, IsTheSameEveryTimeAndRefusesAFolderInUse) {
    std::string error;
    DemoSummary a, b;
    ASSERT_TRUE(makeDemo(path("one"), 3000, 4, error, &a)) << error;
    ASSERT_TRUE(makeDemo(path("two"), 3000, 4, error, &b)) << error;
    EXPECT_EQ(readFile("one/CVOCT2021COST.CSV"), readFile("two/CVOCT2021COST.CSV"));
    EXPECT_EQ(readFile("one/Data/filecopy.avi"), readFile("two/Data/filecopy.avi"));
    EXPECT_EQ(a.stylesMatched, b.stylesMatched);
    EXPECT_EQ(a.records, 3000);
    // The inventories are compared by their saved records, not by the bytes of the record files.
    ASSERT_EQ(kxutil({"save", path("one/Data/inventory.btr"), path("one.seq")}).code, 0);
    ASSERT_EQ(kxutil({"save", path("two/Data/inventory.btr"), path("two.seq")}).code, 0);
    EXPECT_EQ(readFile("one.seq"), readFile("two.seq"));

    const Outcome again = kxutil({"demo", path("one")});
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(lineCount(again.err), 1);
    EXPECT_NE(again.err.find(path("one") + ": the folder is not empty"), std::string::npos)
        << again.err;
}

TEST_F(DemoTest, BenchmarkDataMissesEveryFifthStyle) {
    BenchDataOptions options;
    options.inventoryRecords = 400;
    options.priceLines = 100;
    std::string error;
    DemoSummary summary;
    ASSERT_TRUE(makeBenchData(path("bench"), options, error, &summary)) << error;
    EXPECT_EQ(summary.records, 400);
    EXPECT_EQ(summary.priceLines, 100);
    // 100 price lines less the 20 that match nothing.
    EXPECT_EQ(summary.stylesMatched, 80);
    const std::vector<std::string> styles = listStyles(readFile("bench/CVOCT2021COST.CSV"));
    ASSERT_EQ(styles.size(), 100u);

    Dictionary d;
    ASSERT_FALSE(loadDictionary(path("bench/dictionary.toml"), d));
    const FieldDef& style = *d.findTable("Inventory")->findField("Style");
    RecordFile file;
    ASSERT_EQ(file.Open(path("bench/Data/inventory.btr"), OpenMode::ReadOnly), status::Success);
    for (std::size_t j = 0; j < styles.size(); ++j) {
        Bytes image(370, ' ');
        ASSERT_TRUE(writeField(style, styles[j], image, CodePage::system()));
        int records = 0;
        for (Status st = file.GetEqual(7, image);
             st == status::Success &&
             readField(style, file.currentRecord(), CodePage::system()) == styles[j];
             st = file.GetNext(7))
            ++records;
        // j counts from 0, so the misses are at j = 4, 9, 14 and so on. Each other style has four
        // records: 80 styles take 320 of the 400, and the remaining 80 records belong to styles
        // that the list does not name.
        EXPECT_EQ(records, (j + 1) % 5 == 0 ? 0 : 4) << styles[j];
    }
}

// The list's styles are each named once: a style drawn twice would be a second product
// under the same style.
void expectDistinct(const std::vector<std::string>& styles) {
    std::set<std::string> seen;
    for (const std::string& s : styles) EXPECT_TRUE(seen.insert(s).second) << s << " twice";
}

// Every count that can be one is one here, so each noun in the summary must be in the singular.
TEST_F(DemoTest, SaysStoreForOneStore) {
    const Outcome r = kxutil({"demo", path("demo"), "--records", "1", "--stores", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(": 1 inventory record in 1 store, 1 style; 1 price-list line, 1 style "
                         "matched (0 in several stores)"),
              std::string::npos)
        << r.out;
}

// The short styles (999 numbers) run out near 330,000 records in four stores; 400,000
// once never ended.
TEST_F(DemoTest, MakesCountsPastItsShortStyles) {
    const std::string root = path("demo");
    // No --stores is given: the summary must show the default of 4.
    const Outcome r = kxutil({"demo", root, "--records", "400000"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("400000 inventory records in 4 stores"), std::string::npos) << r.out;
    EXPECT_EQ(recordCount("demo/Data/inventory.btr"), 400000);
    EXPECT_EQ(kxutil({"check", root + "/Data/inventory.btr"}).code, 0);
    expectDistinct(listStyles(readFile("demo/CVOCT2021COST.CSV")));
}

// Both vendors' codes (18,000 each) run out too, past about 3,000,000 records in one
// store: the generator alone, without a file, keeps every style to one product.
TEST(DemoGenerator, KeepsEveryStyleToOneProductPastEveryPool) {
    constexpr int kRecords = 4'000'000;
    std::unordered_set<std::string> styles;
    std::string current;
    std::int64_t made = 0, repeated = 0, vendorCodes = 0;
    std::string list;
    DemoSummary summary;
    ASSERT_TRUE(demo::generateDemo(
        kRecords, 1,
        [&](const demo::Item& item) {
            ++made;
            // Only a change of style is looked up, so items of one style must come one after
            // another. A style that returns after another counts as repeated: X, X, Y, X would
            // give 1.
            if (item.style == current) return true;
            current = item.style;
            // insert gives false in second for a style already seen, and the negation adds 1 for
            // it.
            repeated += !styles.insert(item.style).second;
            // A style with a hyphen is taken as a vendor code, and counted once per run of its
            // items, not once per record.
            vendorCodes += item.style.find('-') != std::string::npos;
            return true;
        },
        list, summary));
    EXPECT_EQ(made, kRecords);
    EXPECT_EQ(summary.records, kRecords);
    EXPECT_EQ(repeated, 0);
    // One vendor's 18,000 codes could not reach this, so both pools must have been drawn on, and
    // most of their 36,000 codes used.
    EXPECT_GT(vendorCodes, 30000) << "both vendors' codes are drawn until they run out";
    expectDistinct(listStyles(list));
}

}  // namespace
}  // namespace kx::testing
