// The CSV reader, and kxutil import and export through the demo dictionary.
#include "tools/csv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "engine/dictionary.h"
#include "platform/codepage.h"
#include "tests/tools/kxutil_fixture.h"

namespace kx::testing {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Returns the rows read before the reader stopped, whether that was the end of the text or an
// error. With error given, it receives the reader's message after an error and "" after a clean
// end, so a caller can tell a complete result from one cut short.
Rows readAll(std::string_view text, std::string* error = nullptr) {
    tool::CsvReader reader(text);
    Rows rows;
    std::vector<std::string> row;
    // Declared outside the loop because its last value, the one that ended the loop, decides what
    // error receives.
    tool::CsvReader::Result r;
    while ((r = reader.next(row)) == tool::CsvReader::Result::Row) rows.push_back(row);
    if (error) *error = r == tool::CsvReader::Result::Error ? reader.error() : "";
    return rows;
}

TEST(CsvReader, ReadsQuotesCommasAndLineEnds) {
    struct Case {
        const char* text;
        Rows rows;
    };
    // Lone CR, lone LF and CR LF each end a row, and the last row needs no line end. In the sixth
    // case the two empty lines make no row, while each comma still parts two fields, so "a,,"
    // gives three. Blanks around a field are kept, and two quoted empty fields make a row of two.
    const Case cases[] = {
        {"a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
        {"a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
        {"a,b\rc,d\r", {{"a", "b"}, {"c", "d"}}},
        {"\"x,y\",\"say \"\"hi\"\"\"\r\n", {{"x,y", "say \"hi\""}}},
        {"\"two\r\nlines\",z\r\n", {{"two\r\nlines", "z"}}},
        {"a,,\r\n\r\n\r\n,b\r\n", {{"a", "", ""}, {"", "b"}}},
        {" a , b \r\n", {{" a ", " b "}}},
        {"\"\",\"\"\n", {{"", ""}}},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(readAll(c.text, &error), c.rows) << c.text;
        // The rows alone would not show an error met after the last good row.
        EXPECT_EQ(error, "") << c.text;
    }
}

TEST(CsvReader, NamesTheLineOfAMalformedRow) {
    for (const char* text : {"a,b\r\nc,\"open\r\n\r\n", "a,b\r\nc,\"x\"y\r\n"}) {
        tool::CsvReader reader(text);
        std::vector<std::string> row;
        EXPECT_EQ(reader.next(row), tool::CsvReader::Result::Row);
        EXPECT_EQ(reader.next(row), tool::CsvReader::Result::Error) << text;
        EXPECT_EQ(reader.line(), 2);
        EXPECT_FALSE(reader.error().empty());
    }
}

// A comma, a quote or a line feed makes the field quoted, and a quote inside is doubled as well:
// 8" boot becomes "8"" boot". A blank alone is no reason for quotes.
TEST(CsvField, QuotesOnlyWhatNeedsIt) {
    EXPECT_EQ(tool::csvField("plain text"), "plain text");
    EXPECT_EQ(tool::csvField("a,b"), "\"a,b\"");
    EXPECT_EQ(tool::csvField("8\" boot"), "\"8\"\" boot\"");
    EXPECT_EQ(tool::csvField("x\ny"), "\"x\ny\"");
}

// Two empty fields need no quotes, since their comma keeps the line from being empty. csvRow adds
// no line end, so the last check appends one before it reads the row back.
TEST(CsvRow, WritesALoneEmptyFieldInQuotesSoTheRowIsNotSkipped) {
    EXPECT_EQ(tool::csvRow({""}), "\"\"");
    EXPECT_EQ(tool::csvRow({"", ""}), ",");
    EXPECT_EQ(tool::csvRow({"a", "b,c", ""}), "a,\"b,c\",");
    EXPECT_EQ(readAll(tool::csvRow({""}) + "\r\n"), Rows({{""}}));
}

class ImportExport : public KxutilTest {
protected:
    // Two empty inventories of the same table: rows exported from inv.btr can be imported into
    // again.btr without repeating a key. A failed create is fatal here, so the test body does not
    // run without its files.
    void SetUp() override {
        KxutilTest::SetUp();
        for (const char* f : {"inv.btr", "again.btr"})
            ASSERT_EQ(
                kxutil({"create", path(f), "--dictionary", dictionaryDir(), "--table", "Inventory"})
                    .code,
                0);
    }
    // Each call replaces in.csv, so error messages name that path whatever the case. The file
    // argument is a name in the test folder, not a full path.
    Outcome import(const std::string& csv, const std::string& file = "inv.btr") {
        writeFile("in.csv", csv);
        return kxutil({"import", path(file), path("in.csv"), "--dictionary", dictionaryDir(),
                       "--table", "Inventory"});
    }
    // Unlike file, csv is passed on as it stands: give it a full path, or "-" to have the rows in
    // the outcome's out. The key sets the order of the exported records.
    Outcome exportTo(const std::string& file, const std::string& csv, const char* key = "0") {
        return kxutil({"export", path(file), csv, "--dictionary", dictionaryDir(), "--table",
                       "Inventory", "--key", key});
    }
};

// An export goes to a new name, over a plain file or into a character device, never
// through a link, into a folder or over a record file (the inventory itself named by
// mistake); save likewise.
TEST_F(ImportExport, WritesNoFileThatIsNotItsOwnToReplace) {
    ASSERT_EQ(import("item number,Store Number\r\nA-1,1\r\n").code, 0);
    writeFile("old.csv", "an earlier export\n");
    // The link leads to the inventory, so a command that wrote through it would damage the record
    // file and fail the comparison at the end.
    ASSERT_EQ(::symlink(path("inv.btr").c_str(), path("link.csv").c_str()), 0);
    ASSERT_EQ(::mkdir(path("folder.csv").c_str(), 0700), 0);
    // Taken after the import and before the first export or save, so that any later change to the
    // file shows.
    const std::string inventory = readFile("inv.btr");
    struct Case {
        const char* target;
        const char* refusal;  // nullptr: written
    };
    // Each target is tried by export and then by save. The save to new.csv and old.csv therefore
    // replaces the file that export has just written there.
    for (const Case& c :
         {Case{"inv.btr", "is a record file"}, Case{"link.csv", "is a symbolic link"},
          Case{"folder.csv", "is a folder"}, Case{"new.csv", nullptr}, Case{"old.csv", nullptr}}) {
        for (const char* command : {"export", "save"}) {
            SCOPED_TRACE(std::string(command) + " to " + c.target);
            // One side is made a std::string so that the texts are compared; two plain char
            // pointers would compare addresses.
            const Outcome o = command == std::string("export")
                                  ? exportTo("inv.btr", path(c.target))
                                  : kxutil({"save", path("inv.btr"), path(c.target)});
            if (c.refusal) {
                EXPECT_EQ(o.code, 1);
                EXPECT_NE(o.err.find(c.refusal), std::string::npos) << o.err;
            } else {
                EXPECT_EQ(o.code, 0) << o.err;
                EXPECT_NE(readFile(c.target), "an earlier export\n");
            }
        }
    }
    EXPECT_EQ(readFile("inv.btr"), inventory);
    EXPECT_EQ(kxutil({"check", path("inv.btr")}).code, 0);
    // Neither a refused nor a finished command may leave behind a file with this mark in its name.
    for (const auto& entry : std::filesystem::directory_iterator(path(".")))
        EXPECT_EQ(entry.path().filename().string().find(".kxcopy-"), std::string::npos)
            << entry.path();
}

// The first export is compared with the second, not with the CSV typed here: that one names only
// seven fields and writes values such as 42.5, which come back as 42.50.
TEST_F(ImportExport, ExportedRowsImportAndExportAgainUnchanged) {
    // Header names differ in case from the dictionary's and must still match. The first two rows
    // share an item number and differ in store, so their keys are distinct. The last row has no
    // line end and must still be imported, which the count of 3 confirms.
    const std::string csv =
        "item number,STORE NUMBER,Description,Style,Replacement Cost,Mark Up,Last Received\r\n"
        "10234-BLK-095M,1,\"MEN'S 8\"\" BOOT, WATERPROOF\",10234,42.5,40,2021-10-04\r\n"
        "10234-BLK-095M,2,\"TWO\r\nLINES\",10234,-3,2.5,\r\n"
        "A-100,3,plain,A-100,0.005,0,2021-02-28";
    const Outcome in = import(csv);
    ASSERT_EQ(in.code, 0) << in.err;
    EXPECT_EQ(recordCount("inv.btr"), 3);

    const Outcome out = exportTo("inv.btr", "-");
    ASSERT_EQ(out.code, 0) << out.err;
    const Rows rows = readAll(out.out);
    // The header and three records. The description with a line end inside its quotes spans two
    // lines but is one row.
    ASSERT_EQ(rows.size(), 4u);
    Dictionary d;
    ASSERT_FALSE(loadDictionary(path("dictionary.toml"), d));
    const TableDef& inv = *d.findTable("Inventory");
    ASSERT_EQ(rows[0].size(), inv.fields.size());
    // The exported header has every field in the dictionary's order and spelling, so a field's
    // index there is also its column in the rows.
    for (std::size_t i = 0; i < inv.fields.size(); ++i) EXPECT_EQ(rows[0][i], inv.fields[i].name);
    // Row 0 is the header, so records start at 1. An unknown field name gives "?", which none of
    // the expected values equals.
    const auto value = [&](std::size_t row, const char* field) {
        for (std::size_t i = 0; i < inv.fields.size(); ++i)
            if (inv.fields[i].name == field) return rows[row][i];
        return std::string("?");
    };
    // Key 0 order: item number, then store.
    EXPECT_EQ(value(1, "Item Number"), "10234-BLK-095M");
    EXPECT_EQ(value(1, "Description"), "MEN'S 8\" BOOT, WATERPROOF");
    EXPECT_EQ(value(1, "Replacement Cost"), "42.50");
    // The CSV did not name this field: a money field left out reads back as zero, a date left out
    // as empty text.
    EXPECT_EQ(value(1, "Current Cost"), "0.00");
    EXPECT_EQ(value(1, "Last Received"), "2021-10-04");
    EXPECT_EQ(value(1, "Last Sold"), "");
    EXPECT_EQ(value(1, "Quantity On Hand"), "0");
    EXPECT_EQ(value(2, "Description"), "TWO\r\nLINES");
    EXPECT_EQ(value(2, "Replacement Cost"), "-3.00");
    EXPECT_EQ(value(2, "Mark Up"), "2.5");
    EXPECT_EQ(value(3, "Item Number"), "A-100");
    // 0.005 is kept to two decimals and rounds up to 0.01.
    EXPECT_EQ(value(3, "Replacement Cost"), "0.01");

    const Outcome again = import(out.out, "again.btr");
    ASSERT_EQ(again.code, 0) << again.err;
    ASSERT_EQ(exportTo("again.btr", path("again.csv")).code, 0);
    // Byte for byte, so order, quoting and number formats must all survive the second trip.
    EXPECT_EQ(readFile("again.csv"), out.out);
}

TEST_F(ImportExport, TextIsInTheCodePageUnlessTheFileHasAByteOrderMark) {
    const std::string eacute8 = CodePage::system().encode("\u00C9");
    // The test relies on a system code page that holds this letter in one byte; with another it
    // stops here.
    ASSERT_EQ(eacute8.size(), 1u);
    ASSERT_EQ(import("Item Number,Store Number,Description\r\nA,1,CAF" + eacute8 + "\r\n").code, 0);
    // After the three mark bytes the same letter is given in UTF-8. Both records must export with
    // the single code page byte, so the two imports stored the same text.
    ASSERT_EQ(import("\xEF\xBB\xBFItem Number,Store Number,Description\r\nB,1,CAF\u00C9\r\n").code,
              0);
    const Outcome out = exportTo("inv.btr", "-");
    ASSERT_EQ(out.code, 0);
    EXPECT_NE(out.out.find("A,1,CAF" + eacute8 + ","), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("B,1,CAF" + eacute8 + ","), std::string::npos) << out.out;
}

TEST_F(ImportExport, ARowWhoseOnlyFieldIsEmptySurvivesExportAndImport) {
    // An empty line would be skipped on import, losing the record.
    writeFile(kDictionaryFileName, R"toml([[table]]
name = "Codes"
file = "codes.btr"
record_length = 4
fields = [ { name = "Code", type = "string", offset = 0, size = 4 } ]

[[table.key]]
number = 0
duplicates = true
modifiable = true
segments = [ { field = "Code" } ]
)toml");
    // Takes the words by value, so that the table options can be appended to each caller's list.
    // The dictionary it names was replaced above, and must be before the first create.
    const auto run = [&](std::vector<std::string> words) {
        words.insert(words.end(), {"--dictionary", dictionaryDir(), "--table", "Codes"});
        return kxutil(words);
    };
    for (const char* file : {"codes.btr", "codes2.btr"})
        ASSERT_EQ(run({"create", path(file)}).code, 0);
    writeFile("in.csv", "Code\r\nA\r\n\"\"\r\nB\r\n");
    ASSERT_EQ(run({"import", path("codes.btr"), path("in.csv")}).code, 0);
    ASSERT_EQ(recordCount("codes.btr"), 3);

    const Outcome out = run({"export", path("codes.btr"), "-"});
    ASSERT_EQ(out.code, 0) << out.err;
    // Key order, not input order: the blank code was second in the CSV and comes out first,
    // written as a pair of quotes.
    EXPECT_EQ(out.out, "Code\r\n\"\"\r\nA\r\nB\r\n");
    writeFile("out.csv", out.out);
    const Outcome again = run({"import", path("codes2.btr"), path("out.csv")});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(recordCount("codes2.btr"), 3);
}

TEST_F(ImportExport, BadInputIsOneLineNamingTheFileAndNothingIsImported) {
    struct Case {
        const char* name;
        std::string csv;
        std::string message;
    };
    const Case cases[] = {
        {"unknown field", "Item Number,Colour\r\nA,RED\r\n",
         ":1: no field \"Colour\" in table Inventory"},
        {"field named twice", "Style,STYLE\r\n1,2\r\n", ":1: field \"Style\" is named twice"},
        {"unterminated quote", "Item Number,Description\r\nA,ok\r\nB,\"open\r\n",
         ":3: a quoted field does not end"},
        {"text after a quote", "Item Number,Description\r\nA,\"x\"y\r\n", ":2: text after"},
        {"value the field cannot take", "Item Number,Replacement Cost\r\nA,1\r\nB,abc\r\n",
         ":3: field \"Replacement Cost\": \"abc\""},
        {"integer too large", "Item Number,Store Number\r\nA,70000\r\n",
         ":2: field \"Store Number\": \"70000\""},
        {"no such date", "Item Number,Last Sold\r\nA,2021-02-30\r\n", ":2: field \"Last Sold\""},
        {"wrong number of values", "Item Number,Style\r\nA,1,2\r\n", ":2: 3 values"},
        {"empty file", "", ": no header row"},
        {"duplicate key", "Item Number,Store Number\r\nA,1\r\nB,1\r\na,1\r\nA,1\r\n",
         ": line 5: its key 0 repeats that of line 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = import(c.csv);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(lineCount(r.err), 1) << r.err;
        EXPECT_NE(r.err.find("kxutil: " + path("in.csv") + c.message), std::string::npos) << r.err;
        EXPECT_EQ(recordCount("inv.btr"), 0);
    }
}

// In each of the three commands just one thing is missing, so the message can only be about that
// one.
TEST_F(ImportExport, AMissingFileOrDictionaryIsNamed) {
    writeFile("in.csv", "Item Number\r\nA\r\n");
    const Outcome noFile = kxutil({"import", path("none.btr"), path("in.csv"), "--dictionary",
                                   dictionaryDir(), "--table", "Inventory"});
    EXPECT_EQ(noFile.code, 1);
    EXPECT_EQ(lineCount(noFile.err), 1);
    EXPECT_NE(noFile.err.find(path("none.btr") + ": status 12"), std::string::npos) << noFile.err;

    const Outcome noCsv = kxutil({"import", path("inv.btr"), path("none.csv"), "--dictionary",
                                  dictionaryDir(), "--table", "Inventory"});
    EXPECT_EQ(noCsv.code, 1);
    EXPECT_EQ(lineCount(noCsv.err), 1);
    EXPECT_NE(noCsv.err.find(path("none.csv") + ": "), std::string::npos) << noCsv.err;

    const Outcome noDictionary = kxutil(
        {"export", path("inv.btr"), "-", "--dictionary", path("nowhere"), "--table", "Inventory"});
    EXPECT_EQ(noDictionary.code, 1);
    EXPECT_EQ(lineCount(noDictionary.err), 1);
    EXPECT_NE(noDictionary.err.find("nowhere"), std::string::npos) << noDictionary.err;
}

TEST_F(ImportExport, ATableOfAnotherRecordLengthIsRefused) {
    // The CSV suits the table named in the command, which leaves the record length as the reason
    // to refuse: the inventory's 370 bytes are not that table's length.
    writeFile("in.csv", "TypeCode\r\nIN\r\n");
    const Outcome r = kxutil({"import", path("inv.btr"), path("in.csv"), "--dictionary",
                              dictionaryDir(), "--table", "POSNOTES"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(lineCount(r.err), 1);
    EXPECT_NE(r.err.find(path("inv.btr") + ": records of 370 bytes"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kx::testing
