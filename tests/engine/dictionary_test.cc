// The data dictionary: the demo installation's tables, and each fault a hand-written
// dictionary can have reported with its line.
#include "engine/dictionary.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/support/temp_folder.h"
#include "tools/demo_dictionary.h"

namespace kx {
namespace {

// Reads the demo dictionary and checks the layout that programs depend on. Table and field names
// are looked up in another case on purpose, since the lookup must ignore case. Field offsets count
// from 0 but key positions count from 1, so the style key at position 103 starts at offset 102.
TEST(Dictionary, DemoInventoryIsLaidOutAsTheSuiteHasIt) {
    Dictionary dict;
    const auto error = parseDictionary(kDemoDictionary, kDictionaryFileName, dict);
    // The parser returns an error only on failure, so an empty result means success. Nothing below
    // is worth checking if this fails, hence the assertion.
    ASSERT_FALSE(error) << error->message();

    const TableDef* inventory = dict.findTable("INVENTORY");
    ASSERT_NE(inventory, nullptr);
    EXPECT_EQ(inventory->file, "inventory.btr");
    EXPECT_EQ(inventory->spec.recordLength, 370);
    EXPECT_EQ(inventory->fields.size(), 23u);

    const FieldDef* cost = inventory->findField("replacement cost");
    ASSERT_NE(cost, nullptr);
    EXPECT_EQ(cost->type, FieldType::Money);
    EXPECT_EQ(cost->offset, 152);
    EXPECT_EQ(cost->size, 8);
    EXPECT_EQ(cost->decimals, 2);

    ASSERT_EQ(inventory->spec.keys.size(), 2u);
    // The index is the place in the list, not the key number: the second key carries number 7, so
    // key numbers may have gaps.
    const KeyDef& style = inventory->spec.keys[1];
    EXPECT_EQ(style.number, 7);
    EXPECT_TRUE(style.duplicates);
    EXPECT_TRUE(style.modifiable);
    ASSERT_TRUE(style.collating.has_value());
    EXPECT_EQ(*style.collating, upperCaseCollating());
    ASSERT_EQ(style.segments.size(), 1u);
    EXPECT_EQ(style.segments[0].position, 103);
    EXPECT_EQ(style.segments[0].length, 15);
    EXPECT_EQ(style.segments[0].type, KeyType::String);

    // The contrast with the style key matters: this one accepts neither duplicates nor changes to
    // its value. Its second segment is a number, at position 21, which is offset 20.
    const KeyDef& item = inventory->spec.keys[0];
    EXPECT_FALSE(item.duplicates);
    EXPECT_FALSE(item.modifiable);
    ASSERT_EQ(item.segments.size(), 2u);
    EXPECT_EQ(item.segments[1].position, 21);
    EXPECT_EQ(item.segments[1].type, KeyType::Integer);

    const TableDef* notes = dict.findTable("posnotes");
    ASSERT_NE(notes, nullptr);
    EXPECT_EQ(notes->spec.recordLength, 104);
    EXPECT_EQ(notes->spec.pageSize, 1024);
    // An unknown table gives null, not an error.
    EXPECT_EQ(dict.findTable("Nothing"), nullptr);
}

// The checks sit at the edges of the range. The brace comes right after z in ASCII, so a range one
// too wide would turn it into a square bracket. Byte 0xE9 lies outside ASCII and must map to
// itself.
TEST(Dictionary, UpperCaseCollatingFoldsOnlyAsciiLetters) {
    const CollatingTable upper = upperCaseCollating();
    EXPECT_EQ(upper['a'], 'A');
    EXPECT_EQ(upper['z'], 'Z');
    EXPECT_EQ(upper['A'], 'A');
    EXPECT_EQ(upper['{'], '{');
    EXPECT_EQ(upper[0xE9], 0xE9);
}

// Covers what a key can state for itself: a segment given by position, a segment given by field,
// per-segment flags and a full collating table. Entries that are left out show their defaults.
TEST(Dictionary, ExplicitSegmentsFlagsAndCollatingTables) {
    std::string table = "[";
    // Builds a reversed table in which byte i sorts as 255 - i. Each value is followed by a comma,
    // except the last, which closes the list.
    for (int i = 0; i < 256; ++i) table += std::to_string(255 - i) + (i < 255 ? "," : "]");
    // The first segment covers positions 15 to 20, since 15 + 6 - 1 = 20, and so ends exactly at
    // the record's last byte. The field N ends at offset 13, which is position 14, so a segment
    // given by position need not lie on any field. The second segment names the field A as "a",
    // which must still be found.
    const std::string text = R"([[table]]
name = "T"
file = "t.dat"
record_length = 20
fields = [ { name = "A", type = "string", offset = 0, size = 10 },
           { name = "N", type = "integer", offset = 10, size = 4 } ]
[[table.key]]
number = 3
collating = )" + table + R"(
segments = [ { position = 15, length = 6, type = "money", descending = true },
             { field = "a", case_insensitive = true } ]
)";
    Dictionary dict;
    const auto error = parseDictionary(text, "t.toml", dict);
    ASSERT_FALSE(error) << error->message();
    const TableDef& t = dict.tables.at(0);
    // The text gives no page size, so this is the default.
    EXPECT_EQ(t.spec.pageSize, 4096);
    const KeyDef& key = t.spec.keys.at(0);
    // Neither flag is given: by default a key refuses duplicates but lets its value be modified.
    EXPECT_FALSE(key.duplicates);
    EXPECT_TRUE(key.modifiable);
    ASSERT_TRUE(key.collating.has_value());
    // The two ends prove that the table was read in order, with byte 0 sorting last and byte 255
    // first.
    EXPECT_EQ((*key.collating)[0], 255);
    EXPECT_EQ((*key.collating)[255], 0);
    ASSERT_EQ(key.segments.size(), 2u);
    EXPECT_EQ(key.segments[0].position, 15);
    EXPECT_EQ(key.segments[0].type, KeyType::Money);
    EXPECT_TRUE(key.segments[0].descending);
    EXPECT_TRUE(key.segments[1].caseInsensitive);
    // A segment that names a field takes its place from it: offset 0 becomes position 1.
    EXPECT_EQ(key.segments[1].position, 1);
}

// A valid two-line header and one field, to which each case adds its fault.
constexpr const char* kHead = R"([[table]]
name = "T"
file = "t.dat"
record_length = 20
)";

struct Malformed {
    std::string text;  // appended to kHead unless it starts with '!'
    int line;
    const char* what;
};

TEST(Dictionary, FaultsAreReportedWithTheirLine) {
    const char* field = "fields = [ { name = \"A\", type = \"string\", offset = 0, size = 10 } ]\n";
    const std::string withField = std::string(field);
    // The limits are tried just past their edge. A field at offset 15 with size 6 needs 21 bytes
    // of a 20-byte record, and a segment at position 15 with length 8 would end at position 22. In
    // the overlap cases A covers bytes 0 to 9 and B starts at 9. They are tried in both orders,
    // because the field listed later is the one reported.
    const Malformed cases[] = {
        {"!name = \"x\"\n[[table]\n", 2, "table"},
        {"!", 0, "the dictionary names no table"},
        {"![table]\nname = \"T\"\n", 1, "table must be a list of [[table]]"},
        {"!tables = 1\n", 1, "unknown entry \"tables\""},
        {"!\n[[table]]\nfile = \"t.dat\"\n", 2, "a table has no name"},
        {"!\n[[table]]\nname = 5\n", 3, "a table: name must be a string"},
        {"!\n[[table]]\nname = \"T\"\nfile = \"t\"\n", 2, "table \"T\" has no record_length"},
        {"!\n[[table]]\nname = \"T\"\nfile = \"t\"\nrecord_length = 0\n", 5,
         "record_length 0 is not 1 to 65535"},
        {"!\n[[table]]\nname = \"T\"\nfile = \"t\"\nrecord_length = \"20\"\n", 5,
         "record_length must be a whole number"},
        {"page_size = 1000\n" + withField, 5, "page_size 1000 is not a power of two"},
        {"", 1, "table \"T\" has no fields"},
        {"fields = 3\n", 5, "fields must be a list of fields"},
        {"fields = [\n { name = \"A\", type = \"strng\", offset = 0, size = 1 } ]\n", 6,
         "field \"A\": unknown type \"strng\""},
        {"fields = [\n { name = \"A\", type = \"integer\", offset = 0, size = 3 } ]\n", 6,
         "field \"A\": a integer field cannot be 3 bytes"},
        {"fields = [\n { name = \"A\", type = \"date\", offset = 0, size = 4, decimals = 2 } ]\n",
         6, "a date field has no decimals"},
        {"fields = [\n { name = \"A\", type = \"string\", offset = 0 } ]\n", 6,
         "field \"A\" has no size"},
        {"fields = [\n { name = \"A\", type = \"string\", offset = 0, size = 4, width = 3 } ]\n", 6,
         "unknown entry \"width\""},
        {"fields = [\n { name = \"A\", type = \"string\", offset = 15, size = 6 } ]\n", 6,
         "field \"A\" (offset 15, size 6) lies outside the 20-byte record"},
        {"fields = [\n { name = \"A\", type = \"string\", offset = -1, size = 6 } ]\n", 6,
         "offset -1 is not 0 to 65535"},
        {"fields = [\n { name = \"A\", type = \"string\", offset = 0, size = 10 },\n"
         " { name = \"B\", type = \"string\", offset = 9, size = 2 } ]\n",
         7, "field \"B\" overlaps field \"A\""},
        {"fields = [\n { name = \"B\", type = \"string\", offset = 9, size = 2 },\n"
         " { name = \"A\", type = \"string\", offset = 0, size = 10 } ]\n",
         7, "field \"A\" overlaps field \"B\""},
        {"fields = [\n { name = \"A\", type = \"string\", offset = 0, size = 2 },\n"
         " { name = \"a\", type = \"string\", offset = 2, size = 2 } ]\n",
         7, "a second field named \"a\""},
        {withField + "[[table.key]]\nnumber = 1\nsegments = [ { field = \"Z\" } ]\n", 8,
         "key 1 segment 1: no field named \"Z\""},
        {withField + "[[table.key]]\nnumber = 119\nsegments = [ { field = \"A\" } ]\n", 7,
         "number 119 is not 0 to 118"},
        {withField + "[[table.key]]\nnumber = 1\nsegments = [ { field = \"A\" } ]\n"
                     "[[table.key]]\nnumber = 1\nsegments = [ { field = \"A\" } ]\n",
         9, "key 1 is defined twice"},
        {withField + "[[table.key]]\nnumber = 1\nsegments = []\n", 8, "key 1 has no segments"},
        {withField + "[[table.key]]\nnumber = 1\n", 6, "key 1 has no segments"},
        {withField + "[[table.key]]\nnumber = 2\nsegments = [ { position = 15, length = 8, type = "
                     "\"string\" } ]\n",
         8, "key 2 segment 1 (position 15, length 8) runs past the end of the 20-byte record"},
        {withField + "[[table.key]]\nnumber = 2\nsegments = [ { position = 1, length = 3, type = "
                     "\"integer\" } ]\n",
         8, "a integer segment cannot be 3 bytes"},
        {withField + "[[table.key]]\nnumber = 2\nsegments = [ { field = \"A\", position = 1 } ]\n",
         8, "names a field and gives a position too"},
        {withField + "[[table.key]]\nnumber = 2\ncollating = [1, 2, 3]\n"
                     "segments = [ { field = \"A\" } ]\n",
         8, "a collating table has 256 values, not 3"},
        {withField + "[[table.key]]\nnumber = 2\ncollating = \"lower\"\n"
                     "segments = [ { field = \"A\" } ]\n",
         8, "unknown collating sequence \"lower\""},
        {withField + "[[table.key]]\nnumber = 2\nduplicates = \"yes\"\n"
                     "segments = [ { field = \"A\" } ]\n",
         8, "duplicates must be true or false"},
        {withField + "[[table.key]]\nnumber = 2\nunique = true\n", 8, "unknown entry \"unique\""},
        {withField + "\n[[table]]\nname = \"t\"\nfile = \"u\"\nrecord_length = 4\n"
                     "fields = [ { name = \"A\", type = \"string\", offset = 0, size = 4 } ]\n",
         7, "a second table named \"t\""},
    };
    for (const auto& c : cases) {
        // The mark is removed before parsing, so a lone mark tests an empty dictionary, while an
        // empty text tests kHead by itself.
        const std::string text =
            c.text.starts_with('!') ? c.text.substr(1) : std::string(kHead) + c.text;
        // A fresh dictionary for each case, so that tables left by one case cannot hide or cause a
        // failure in the next.
        Dictionary dict;
        const auto error = parseDictionary(text, "d.toml", dict);
        // The error is read below, so a text that parses without one ends the whole test here. The
        // other checks let the remaining cases run.
        ASSERT_TRUE(error) << text;
        EXPECT_EQ(error->line, c.line) << text << error->message();
        // Only part of the message is compared, so a case can leave out the table and key that
        // come before it.
        EXPECT_NE(error->what.find(c.what), std::string::npos) << text << error->message();
        // A fault anywhere must leave no tables at all. In the last case the first table is valid
        // and only the second is at fault, yet neither may be delivered.
        EXPECT_TRUE(dict.tables.empty());
    }
}

// A table of the right length can still hold a value that does not fit in a byte. Here index 65
// holds 256 and the others hold 0. The message counts values from 1, so it names value 66.
TEST(Dictionary, CollatingValuesMustBeBytes) {
    std::string table = "[";
    for (int i = 0; i < 256; ++i)
        table += (i == 65 ? "256" : "0") + std::string(i < 255 ? "," : "]");
    const std::string text =
        std::string(kHead) +
        "fields = [ { name = \"A\", type = \"string\", offset = 0, size = 10 } ]\n"
        "[[table.key]]\nnumber = 0\ncollating = " +
        table + "\nsegments = [ { field = \"A\" } ]\n";
    Dictionary dict;
    const auto error = parseDictionary(text, "d.toml", dict);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->line, 8);
    // The whole message is compared here, to fix its order: file, line, table, key and then the
    // fault.
    EXPECT_EQ(error->message(), "d.toml:8: table \"T\": key 0: collating value 66 is not 0 to 255");
}

TEST(Dictionary, LoadsFromAFileAndNamesAMissingOne) {
    const kx::test::TempFolder temp;
    const std::filesystem::path dir = temp.path();
    const std::string path = (dir / kDictionaryFileName).string();
    {
        std::ofstream out(path);
        out << kDemoDictionary;
    }
    Dictionary dict;
    EXPECT_FALSE(loadDictionary(path, dict));
    EXPECT_EQ(dict.tables.size(), 3u);

    const std::string missing = (dir / "none.toml").string();
    // The dictionary filled above is passed in again, to show that a failed load does not clear
    // it.
    const auto error = loadDictionary(missing, dict);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->line, 0);
    EXPECT_EQ(error->message(), missing + ": cannot be read: No such file or directory");
    EXPECT_EQ(dict.tables.size(), 3u);  // left as it was
    // On POSIX systems a folder can often be opened like a file and fails only when read, so it
    // has its own message and not a general read error.
    const auto folder = loadDictionary(dir.string(), dict);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->what, "is a folder, not a dictionary file");
}

}  // namespace
}  // namespace kx
