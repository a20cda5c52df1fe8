// Named price-list layouts: each kind of list a supplier sends, read by its layout to the
// records the specified layout reads from the same prices; what the sniffer proposes for
// each; layout files the program refuses; lines that do not fit.

#include "app/price_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/price_list.h"
#include "app/price_sniff.h"
#include "platform/utf8.h"

namespace kx {
namespace {

// The prices every list below holds, in the specified layout (Windows-1252).
const std::string kSpecifiedList =
    "10457,52.50,119.99\r\n"
    "\"CV-33,10W\",38.00,84.99\r\n"
    "123,1234.50,2469.00\r\n"
    "Gr\xF6\xDF"
    "e,7.25,15\r\n";

// Reads a whole list and returns its records, failing the test on a problem in a field or on an
// end other than End. The three problem texts are joined so that one comparison with an empty
// string covers cost, retail and style.
std::vector<PriceRecord> readAll(std::string_view bytes, const PriceLayout& layout,
                                 std::string* error = nullptr) {
    MemorySource source(bytes);
    PriceListReader reader(source, layout);
    std::vector<PriceRecord> records;
    PriceRecord r;
    PriceListReader::Result result;
    // A read error leaves this loop just as the end of the list does, so the last result is
    // checked below; otherwise a list cut short would pass here as a shorter one.
    while ((result = reader.next(r)) == PriceListReader::Result::Record) {
        EXPECT_EQ(reader.problems().cost + reader.problems().retail + reader.problems().style, "")
            << "line " << reader.line();
        records.push_back(r);
    }
    if (error) *error = reader.error();
    EXPECT_EQ(result, PriceListReader::Result::End) << reader.error();
    return records;
}

// The sizes are asserted first because the loop indexes both vectors by the length of one. Prices
// are compared exactly, without a tolerance: the lists write the same decimal values with
// different marks, so they must give the same numbers.
void expectSameRecords(const std::vector<PriceRecord>& got, const std::vector<PriceRecord>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].Style, want[i].Style) << i;
        EXPECT_EQ(got[i].Cost, want[i].Cost) << i;
        EXPECT_EQ(got[i].Retail, want[i].Retail) << i;
    }
}

// A refused text is reported as a failure, but the layout is returned all the same, so a caller
// sees further failures after the first. An empty text is valid and leaves the defaults.
PriceLayout layoutOf(const std::string& toml) {
    PriceLayout layout;
    LayoutError error;
    EXPECT_TRUE(parseLayout(toml, "test", "test.toml", layout, error)) << error.text();
    return layout;
}

// Encodes UTF-8 text as UTF-16 behind a byte-order mark, with mark and units in the same order.
// For example U+00F6 becomes the bytes F6 00 in little-endian and 00 F6 in big-endian. nextUtf8
// moves the index on, which is what ends the loop.
std::string utf16(std::string_view utf8, bool bigEndian) {
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    std::size_t i = 0;
    while (i < utf8.size()) {
        char32_t c = nextUtf8(utf8, i);
        const auto put = [&](char16_t u) {
            const char hi = char(u >> 8), lo = char(u & 0xFF);
            out += bigEndian ? hi : lo;
            out += bigEndian ? lo : hi;
        };
        // A character above U+FFFF needs two units. U+1F600 less 0x10000 is 0xF600; its upper ten
        // bits, 0x3D, give D83D, and its lower ten, 0x200, give DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            put(char16_t(0xD800 + (c >> 10)));
            put(char16_t(0xDC00 + (c & 0x3FF)));
        } else {
            put(char16_t(c));
        }
    }
    return out;
}

struct ListCase {
    const char* name;
    std::string layout;  // TOML
    std::string list;
};

// Each list holds the four records of kSpecifiedList in the same order, so one expected result
// serves them all; a new case must keep those prices. SniffMapsAHeaderByItsNames takes the
// semicolon list by its index 1, so new cases belong after it.
const std::vector<ListCase>& listCases() {
    static const std::vector<ListCase> cases = {
        {"a header naming the columns",
         "[columns]\nstyle = \"Style\"\ncost = \"Cost\"\nretail = \"Retail\"\n",
         "Style,Cost,Retail\r\n" + kSpecifiedList},
        {"semicolons and decimal commas under a header",
         "separator = \";\"\ndecimal = \",\"\nthousands = \".\"\n"
         "[columns]\nstyle = \"Artikel\"\ncost = \"EK netto\"\nretail = \"UVP\"\n",
         "Artikel;EK netto;UVP\n10457;52,50;119,99\n\"CV-33,10W\";38,00;84,99\n"
         "123;1.234,50;2.469,00\nGr\xF6\xDF"
         "e;7,25;15\n"},
        {"thousands marks in quoted numbers", "thousands = \",\"\n",
         "10457,52.50,119.99\n\"CV-33,10W\",38.00,84.99\n123,\"1,234.50\",\"2,469.00\"\n"
         "Gr\xF6\xDF"
         "e,7.25,15\n"},
        {"single quotes", "quote = \"'\"\n",
         "'10457','52.50','119.99'\n'CV-33,10W','38.00','84.99'\n'123',1234.50,2469.00\n"
         "'Gr\xF6\xDF"
         "e',7.25,15\n"},
        {"UTF-8 with the columns in another order",
         "encoding = \"utf-8\"\n[columns]\nretail = 1\nstyle = 2\ncost = 3\n",
         "119.99,10457,52.50\n84.99,\"CV-33,10W\",38.00\n2469.00,123,1234.50\n"
         "15,Gr\xC3\xB6\xC3\x9F"
         "e,7.25\n"},
        {"tabs around an empty column",
         "separator = \"\\t\"\n[columns]\nstyle = 2\ncost = 4\nretail = 5\n",
         "\t10457\t\t52.50\t119.99\n\t\"CV-33,10W\"\t\t38.00\t84.99\n\t123\t\t1234.50\t2469.00\n"
         "x\tGr\xF6\xDF"
         "e\t\t7.25\t15\n"},
        {"UTF-16 little-endian behind its mark, tabs, a title line",
         "encoding = \"utf-16\"\nseparator = \"\\t\"\nskip_lines = 1\n"
         "[columns]\nstyle = \"ITEM\"\ncost = \"COST\"\nretail = \"RRP\"\n",
         utf16("October prices\r\nITEM\tCOST\tRRP\r\n10457\t52.50\t119.99\r\n"
               "\"CV-33,10W\"\t38.00\t84.99\r\n123\t1234.50\t2469.00\r\n"
               "Gr\xC3\xB6\xC3\x9F"
               "e\t7.25\t15\r\n",
               false)},
        {"UTF-16 big-endian behind its mark, columns moved under a header",
         "encoding = \"utf-16\"\nseparator = \";\"\ndecimal = \",\"\n"
         "[columns]\nstyle = \"Reference\"\ncost = \"Prix achat\"\nretail = \"Prix vente\"\n",
         utf16("Prix vente;Reference;Prix achat\n119,99;10457;52,50\n84,99;\"CV-33,10W\";38,00\n"
               "2469,00;123;1234,50\n15;Gr\xC3\xB6\xC3\x9F"
               "e;7,25\n",
               true)},
    };
    return cases;
}

TEST(PriceLayout, EachListReadsByItsLayoutAsTheSpecifiedListDoes) {
    const std::vector<PriceRecord> want = readAll(kSpecifiedList, PriceLayout{});
    // The yardstick is checked before it is used. Record 1 proves that a comma inside quotes stays
    // in the style, and record 3 that the Windows-1252 bytes F6 and DF come out as UTF-8.
    ASSERT_EQ(want.size(), 4u);
    ASSERT_EQ(want[1].Style, "CV-33,10W");
    ASSERT_EQ(want[3].Style,
              "Gr\xC3\xB6\xC3\x9F"
              "e");
    for (const ListCase& c : listCases()) {
        SCOPED_TRACE(c.name);
        expectSameRecords(readAll(c.list, layoutOf(c.layout)), want);
    }
}

TEST(PriceLayout, SniffProposesALayoutThatReadsEachList) {
    const std::vector<PriceRecord> want = readAll(kSpecifiedList, PriceLayout{});
    std::vector<ListCase> cases = listCases();
    // Added to a copy, so the shared cases stay as they are. Its layout text can be empty because
    // this test does not read that field.
    cases.push_back({"the specified layout", "", kSpecifiedList});
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the list goes in. The proposal need not equal the case's own layout, as long as it
        // reads the same records.
        const SniffResult sniffed = sniffLayout(c.list, true);
        ASSERT_TRUE(sniffed.found) << sniffed.why;
        EXPECT_EQ(sniffed.misfits, 0);
        // The proposal as it is printed for the operator to save, read back.
        const PriceLayout saved = layoutOf(layoutToml(sniffed.layout));
        expectSameRecords(readAll(c.list, saved), want);
    }
}

TEST(PriceLayout, SniffMapsAHeaderByItsNames) {
    const SniffResult s = sniffLayout(listCases()[1].list, true);
    ASSERT_TRUE(s.found);
    EXPECT_EQ(s.layout.separator, ';');
    EXPECT_EQ(s.layout.decimal, ',');
    // The evidence in the list is 1.234,50 and 2.469,00, where the point groups digits and the
    // comma is the decimal mark.
    EXPECT_EQ(s.layout.thousands, ".");
    EXPECT_EQ(s.layout.style.header, "Artikel");
    EXPECT_EQ(s.layout.cost.header, "EK netto");
    EXPECT_EQ(s.layout.retail.header, "UVP");
}

TEST(PriceLayout, SniffSaysWhenNothingLooksLikeAList) {
    // An empty list, plain prose, and a table with a clear separator but no numbers in it. Each
    // must give a reason as well as a refusal.
    for (const std::string& list : {std::string(), std::string("just some words\nand more\n"),
                                    std::string("a;b;c\nd;e;f\n")}) {
        const SniffResult s = sniffLayout(list, true);
        EXPECT_FALSE(s.found) << list;
        EXPECT_FALSE(s.why.empty());
    }
}

TEST(PriceLayout, LinesThatDoNotFitAreToldWithTheirReasons) {
    // A semicolon list with decimal commas, read by a layout that says points.
    const std::string list = "Artikel;EK;UVP\n10457;52.50;119.99\n200;1,5;3\n300;x;4\n400;5\n";
    const PriceLayout layout =
        layoutOf("separator = \";\"\n[columns]\nstyle = \"Artikel\"\ncost = 2\nretail = 3\n");
    MemorySource source(list);
    const LayoutFit fit = checkLayoutFit(source, layout, true);
    ASSERT_FALSE(fit.readFailed) << fit.error;
    EXPECT_EQ(fit.records, 4);
    EXPECT_EQ(fit.misfits, 3);
    ASSERT_EQ(fit.first.size(), 3u);
    EXPECT_EQ(fit.first[0].line, 3);
    EXPECT_EQ(fit.first[0].why, "the cost \"1,5\" is not a number");
    EXPECT_EQ(fit.first[1].line, 4);
    EXPECT_EQ(fit.first[2].line, 5);
    EXPECT_EQ(fit.first[2].why, "the line has no retail price");

    // Without the retail option the missing retail price is no fault of the line.
    MemorySource again(list);
    EXPECT_EQ(checkLayoutFit(again, layout, false).misfits, 2);
}

TEST(PriceLayout, AHeaderWithoutANamedColumnCannotBeRead) {
    const PriceLayout layout =
        layoutOf("[columns]\nstyle = \"Style\"\ncost = \"Wholesale\"\nretail = \"Retail\"\n");
    MemorySource source("\n style , Cost , RETAIL \n10457,52.50,119.99\n");
    const LayoutFit fit = checkLayoutFit(source, layout, true);
    // A header that does not match is reported in headerFault, apart from a failure to read the
    // list.
    EXPECT_FALSE(fit.readFailed);
    EXPECT_EQ(fit.headerFault,
              "line 2: the header has no column \"Wholesale\" (its columns: \"style\", \"Cost\", "
              "\"RETAIL\")");
    // Names are matched without regard to case and the blanks around them.
    MemorySource same("\n style , Wholesale , RETAIL \n10457,52.50,119.99\n");
    EXPECT_EQ(checkLayoutFit(same, layout, true).headerFault, "");
}

TEST(PriceLayout, TextThatIsNotWellFormedDoesNotFit) {
    // The surrogate case gives its length because the text contains zero bytes, at which a plain
    // literal would end: two bytes of mark and six units of two bytes make 14. Its second unit is
    // D800, followed by a comma instead of the low half it needs.
    const struct {
        const char* name;
        std::string layout;
        std::string list;
        std::string why;
    } cases[] = {
        {"UTF-8 layout, 8-bit bytes", "encoding = \"utf-8\"\n",
         "Gr\xF6\xDF"
         "e,1,2\n",
         "the style is not well-formed UTF-8"},
        {"a lone surrogate", "encoding = \"utf-16\"\n",
         std::string("\xFF\xFE"
                     "A\0"
                     "\x00\xD8"
                     ",\0"
                     "1\0"
                     ",\0"
                     "2\0",
                     14),
         "the style is not well-formed UTF-16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySource source(c.list);
        const LayoutFit fit = checkLayoutFit(source, layoutOf(c.layout), true);
        // Asserted, since the next line takes the first misfit without looking whether there is
        // one.
        ASSERT_EQ(fit.misfits, 1) << fit.error;
        EXPECT_EQ(fit.first[0].why, c.why);
    }
    MemorySource noMark("A,1,2\n");
    const LayoutFit fit = checkLayoutFit(noMark, layoutOf("encoding = \"utf-16\"\n"), true);
    // Without the mark the list as a whole cannot be read; it is not counted as a line that does
    // not fit.
    EXPECT_TRUE(fit.readFailed);
    EXPECT_EQ(fit.error, "the list does not begin with a UTF-16 byte-order mark");
}

TEST(PriceLayout, NumbersByTheLayoutsMarks) {
    // Thousands marks may be left out altogether, as in 1234,5, but where one stands it needs a
    // digit before it and three after it. The mark may take more than one byte, as the no-break
    // space does in UTF-8. The expected values are exact in a float, so plain equality holds.
    const struct {
        const char* layout;
        const char* text;
        bool read;
        float value;
    } cases[] = {
        {"decimal = \",\"\n", "12,50", true, 12.5f},
        {"decimal = \",\"\n", "12.50", false, 0},  // a point is no part of these numbers
        {"decimal = \",\"\nthousands = \".\"\n", "1.234.567,5", true, 1234567.5f},
        {"decimal = \",\"\nthousands = \".\"\n", "1.23,5", false, 0},  // a group of two
        {"decimal = \",\"\nthousands = \".\"\n", "1234,5", true, 1234.5f},
        {"thousands = \",\"\n", "12,345.5", true, 12345.5f},
        {"thousands = \",\"\n", ",345", false, 0},
        {"thousands = \"'\"\n", "-1'000", true, -1000},
        {"thousands = \" \"\n", " 1 000.25 ", true, 1000.25f},
        {"thousands = \"\\u00A0\"\n",
         "1\xC2\xA0"
         "000",
         true, 1000},
        {"", "1e3", true, 1000},
        {"", "12abc", false, 0},
    };
    for (const auto& c : cases) {
        // Starts at -1 so that the expected 0 of a refused text shows that the function itself set
        // it.
        float v = -1;
        EXPECT_EQ(readLayoutNumber(c.text, layoutOf(c.layout), v), c.read) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(PriceLayout, LayoutFilesThatAreRefused) {
    const struct {
        std::string toml;
        int line;
        std::string what;
    } cases[] = {
        {"separator = \";\"\ndelimiter = \",\"\n", 2, "unknown key \"delimiter\""},
        {"[columns]\nstyle = 1\nprice = 2\n", 3, "[columns]: unknown key \"price\""},
        {"decimal = \";\"\n", 1, "decimal \";\" is not one of \".\", \",\""},
        {"encoding = \"latin1\"\n", 1, "encoding \"latin1\" is not one of"},
        {"separator = \"ab\"\n", 1, "separator \"ab\" is not one character"},
        {"separator = \"x\"\n", 1, "separator \"x\" is not one character"},
        {"skip_lines = -1\n", 1, "skip_lines must be a whole number"},
        {"[columns]\ncost = 0\n", 2, "columns.cost 0 is no position"},
        {"[columns]\nstyle = true\n", 2, "must be a position"},
        {"[columns]\nstyle = \"  \"\n", 2, "names no header"},
        {"[columns]\nstyle = 2\n", 0, "two columns are the same column"},
        {"separator = \",\"\ndecimal = \",\"\nquote = \"\"\n", 0, "also the decimal mark"},
        {"thousands = \".\"\n", 0, "the decimal mark is also the thousands mark"},
        {"separator = [\n", 1, ""},  // TOML's own words
        {"columns = 3\n", 1, "columns must be a table"},
    };
    for (const auto& c : cases) {
        PriceLayout layout;
        LayoutError error;
        ASSERT_FALSE(parseLayout(c.toml, "x", "x.toml", layout, error)) << c.toml;
        EXPECT_EQ(error.line, c.line) << c.toml << error.text();
        // Matched as a part of the message, so the empty text in the table accepts whatever the
        // TOML parser says.
        EXPECT_NE(error.what.find(c.what), std::string::npos) << error.text();
        // Searching backwards from position 0 can match only at the start, so the message must
        // begin with the file name.
        EXPECT_EQ(error.text().rfind("x.toml:", 0), 0u);
    }
}

TEST(PriceLayout, LayoutNamesArePlainNames) {
    for (const char* good : {"eu", "supplier-2", "A_B_9"}) EXPECT_TRUE(isLayoutName(good)) << good;
    for (const char* bad : {"", "../x", "a/b", "a.toml", "a b", "\xC3\xA9t\xC3\xA9", "-"}) {
        // A lone dash is accepted as a name: the comparison on the right is true for it and false
        // for the other entries.
        EXPECT_EQ(isLayoutName(bad), std::string_view(bad) == "-") << bad;
    }
}

}  // namespace
}  // namespace kx
