/*
 * Drives the VAccess table control through opening, field conversion, positioning, writing and
 * write grouping, and checks status codes, buffer contents and error texts after each step.
 * InventoryTest builds one table on each back end; StyleKeyTest adds five records to it, and
 * GroupedRunTest adds a control that groups its writes. FieldHandleTest works on a table of its
 * own with a field of each type. A test fills the record buffer with setField, calls an operation
 * that reads or writes through that buffer, then looks at Field and StatusCode. The grouping tests
 * at the end run a helper program as a second process and keep step with it by the lines it
 * prints.
 */
#include "recordmgr/vaccess.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QStringList>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "engine/server_location.h"
#include "platform/numtext.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "tests/support/child_process.h"
#include "tests/support/fixture.h"
#include "tests/support/record_place.h"

namespace kx {
namespace {

using test::Backend;
using test::DemoFolder;
using test::Row;

QString q(const std::string& s) { return QString::fromStdString(s); }

// Replaces whatever the file held. The stream closes on return, so a control opened next reads the
// complete text; binary mode keeps the bytes as given.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The three setters only prepare the control; Open does the work and gives the status. It may be
// called on a control that is already open, which then opens again with the new settings.
std::int16_t openOn(VAccess& control, const std::string& dictionaryFolder, const std::string& table,
                    const std::string& file) {
    control.setDictionaryPath(q(dictionaryFolder));
    control.setTable(q(table));
    control.setFilePath(q(file));
    return control.Open();
}

// The demo dictionary's Inventory table on the back end the test runs on: in the demo
// folder, or on the server, reached as a terminal reaches it, through a drive of the
// settings ([Drives] S=<the server's address>) that the helper processes read too.
class InventoryTest : public ::testing::TestWithParam<Backend> {
protected:
    // Leaves an empty Inventory table that tableFile names in the suite's form. The server branch
    // makes a drive S: for it in a settings folder of the test's own; the other branch uses a
    // plain path in the demo folder.
    void SetUp() override {
        KX_NEED_BACKEND(GetParam());
        if (GetParam() == Backend::Server) {
            const std::string location = place.file("Data/INVENTORY.BTR");
            std::string url, name;
            ASSERT_TRUE(splitServerLocation(location, url, name)) << location;
            // The old value is copied before qputenv replaces it, since the pointer from getenv
            // need not stay valid after the environment changes.
            if (const char* home = std::getenv("XDG_CONFIG_HOME")) savedConfigHome = home;
            // Set before the assertions that follow, so TearDown puts the variable back even when
            // one of them ends SetUp early.
            movedConfigHome = true;
            qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config.path()));
            // The variable must already point to the test's folder here, so that the drive is
            // saved there and not in the user's own settings. Child processes inherit the same
            // variable.
            ASSERT_TRUE(settings().save("POS", "Drives", "S", q(url)));
            tableFile = "S:\\Data\\INVENTORY.BTR";
            // Checks the mapping itself: the suite path with its drive letter must lead back to
            // the location the server part was split from. Otherwise the tests would run on some
            // other file.
            ASSERT_EQ(localPath(q(tableFile)), location);
        } else {
            tableFile = demo.tableFile("Inventory");
        }
        // Takes the mapped path, whereas the controls are given tableFile unmapped and have to
        // find the same file themselves.
        ASSERT_TRUE(test::createTableFile("Inventory", localPath(q(tableFile))));
    }
    void TearDown() override {
        if (!movedConfigHome) return;
        // A variable that was not set before must be removed again, not set to some value, so the
        // two cases are kept apart by the optional.
        if (savedConfigHome) {
            qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(*savedConfigHome));
        } else {
            qunsetenv("XDG_CONFIG_HOME");
        }
    }
    std::int16_t open(VAccess& control) {
        return openOn(control, demo.path(), "Inventory", tableFile);
    }
    ::testing::AssertionResult insert(const std::vector<Row>& rows) {
        return test::insertRows(demo.path(), "Inventory", tableFile, rows);
    }

    DemoFolder demo;
    // GetParam can be used in a member initializer because the test framework sets the parameter
    // before it constructs the fixture.
    test::RecordPlace place{GetParam()};
    test::TempFolder config;
    bool movedConfigHome = false;  // to the settings of drive S:
    std::optional<std::string> savedConfigHome;
    std::string tableFile;  // as the suite names it
};

INSTANTIATE_TEST_SUITE_P(Backends, InventoryTest, ::testing::ValuesIn(test::kAllBackends),
                         test::BackendName());

// --- Open ------------------------------------------------------------------------------

TEST(VAccessOpen, StatusForEachWayTheTableCanBeMissingOrWrong) {
    // Each case changes one thing about a working setup, so the status can be put down to that one
    // thing. The cases share the files made here, and none of them writes.
    DemoFolder demo;
    ASSERT_TRUE(demo.createTable("Inventory"));
    // A real record file, but of another table. Opened as Inventory it has the wrong record
    // length, and the message must mention 104.
    ASSERT_TRUE(test::createTableFile("POSNOTES", demo.file("short.btr")));
    writeText(demo.file("junk.btr"), std::string(8192, 'x'));
    test::TempFolder noDictionary;
    test::TempFolder badDictionary;
    // The TOML itself parses; it is the field type "nonsense" that the dictionary reader has to
    // refuse. The message must name the dictionary file, followed by a colon.
    writeText(badDictionary.file("dictionary.toml"),
              "[[table]]\nname = \"Inventory\"\nfile = \"inventory.btr\"\nrecord_length = 370\n"
              "fields = [ { name = \"A\", type = \"nonsense\", offset = 0, size = 4 } ]\n");

    struct Case {
        const char* what;
        std::string dictionary, table, file;
        std::int16_t status;
        const char* errorMentions;
    };
    const Case cases[] = {
        {"success", demo.path(), "Inventory", demo.file("inventory.btr"), status::Success, ""},
        {"table name in other case", demo.path(), "inventory", demo.file("inventory.btr"),
         status::Success, ""},
        {"no dictionary in folder", noDictionary.path(), "Inventory", demo.file("inventory.btr"),
         status::FileNotFound, "dictionary"},
        {"no dictionary folder", demo.file("nowhere"), "Inventory", demo.file("inventory.btr"),
         status::DirectoryError, "dictionary"},
        {"malformed dictionary", badDictionary.path(), "Inventory", demo.file("inventory.btr"),
         status::IoError, "dictionary.toml:"},
        {"table not in dictionary", demo.path(), "EXTUPC", demo.file("inventory.btr"),
         status::IoError, "no table \"EXTUPC\""},
        {"no file", demo.path(), "Inventory", demo.file("missing.btr"), status::FileNotFound,
         "missing.btr"},
        {"no folder of the file", demo.path(), "Inventory", demo.file("gone/inventory.btr"),
         status::DirectoryError, "inventory.btr"},
        {"no file name", demo.path(), "Inventory", "", status::InvalidFileName, ""},
        {"record length differs", demo.path(), "Inventory", demo.file("short.btr"), status::IoError,
         "104"},
        {"not a record file", demo.path(), "Inventory", demo.file("junk.btr"), status::IoError,
         "junk.btr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new control for each case, so no status, message or open table carries over from the
        // case before.
        VAccess control;
        EXPECT_EQ(openOn(control, c.dictionary, c.table, c.file), c.status);
        EXPECT_EQ(control.StatusCode(), c.status);
        EXPECT_EQ(control.isOpen(), c.status == status::Success);
        if (c.status != status::Success) {
            EXPECT_TRUE(control.lastError().contains(QString::fromUtf8(c.errorMentions)))
                << control.lastError().toStdString();
            // Comes after the look at lastError, because an operation on a closed table sets a
            // message of its own. It shows that a failed Open leaves the control closed, not half
            // open.
            EXPECT_EQ(control.GetFirst(), status::NotOpen);
        }
    }
}

TEST(VAccessOpen, EmptyDictionaryFolderAndBareFileNameMeanTheCurrentFolder) {
    DemoFolder demo;
    ASSERT_TRUE(demo.createTable("POSNOTES"));
    // The current folder belongs to the whole process, so it is noted here and restored at the
    // end. The open in between uses EXPECT, not ASSERT: a failure there must not skip the way back
    // and leave later tests in a folder that goes away.
    const std::string before = std::filesystem::current_path().string();
    ASSERT_EQ(::chdir(demo.path().c_str()), 0);
    VAccess control;
    EXPECT_EQ(openOn(control, "", "POSNOTES", "POSNOTES.BTR"), status::Success)
        << control.lastError().toStdString();
    ASSERT_EQ(::chdir(before.c_str()), 0);
}

TEST(VAccessOpen, FolderWithoutSeparatorAndNamesInOtherLetterCase) {
    DemoFolder demo;
    // The file is created in capitals and opened below in small letters, with a backslash before
    // its name. On a file system that tells case apart, the control has to search the folder for
    // it.
    ASSERT_TRUE(demo.createTable("Inventory", "INVENTORY.BTR"));
    VAccess control;
    // The dictionary folder gets its separator; the file is found whatever its case.
    EXPECT_EQ(openOn(control, demo.path(), "Inventory", demo.path() + "\\inventory.btr"),
              status::Success)
        << control.lastError().toStdString();
}

TEST(VAccessOpen, ReopenReadsAChangedDictionary) {
    DemoFolder demo;
    ASSERT_TRUE(demo.createTable("Inventory"));
    VAccess control;
    ASSERT_EQ(openOn(control, demo.path(), "Inventory", demo.file("inventory.btr")),
              status::Success);
    std::ifstream in(demo.file("dictionary.toml"));
    std::string renamed(std::istreambuf_iterator<char>(in), {});
    // The 18 characters replaced are the length of name = "Inventory": 7 up to the opening quote
    // and 11 for the quoted name. If the text were not found, replace would throw and fail the
    // test.
    renamed.replace(renamed.find("name = \"Inventory\""), 18, "name = \"Stock\"");
    writeText(demo.file("dictionary.toml"), renamed);
    // The control still asks for "Inventory", which the file no longer has. IoError therefore
    // proves that Open read the dictionary anew; a remembered copy would have given Success.
    EXPECT_EQ(control.Open(), status::IoError);
    control.setTable("Stock");
    EXPECT_EQ(control.Open(), status::Success) << control.lastError().toStdString();
}

// --- Fields ----------------------------------------------------------------------------

TEST_P(InventoryTest, FieldNamesMatchWithoutRegardToCase) {
    VAccess control;
    ASSERT_EQ(open(control), status::Success);
    ASSERT_TRUE(control.setField("Mark up", "42.5"));
    EXPECT_EQ(control.Field("Mark Up"), "42.5");
    EXPECT_EQ(control.Field("MARK UP"), "42.5");
    EXPECT_EQ(control.Field("mark up"), "42.5");
    // Indexes count from 0 in the order of the dictionary, so the field set by name must also be
    // found by its number.
    EXPECT_EQ(control.Field(13), "42.5");  // dictionary order
    ASSERT_TRUE(control.setField("item number", "A-1"));
    EXPECT_EQ(control.Field(0), "A-1");

    // Only letter case is ignored. The blank in "Mark Up" counts, so "Markup" is an unknown field:
    // reading it gives empty text, and setting it returns false with the name in lastError.
    EXPECT_EQ(control.Field("Markup"), "");
    EXPECT_FALSE(control.setField("Markup", "1"));
    EXPECT_TRUE(control.lastError().contains("Markup"));
    // Indexes on either side of the valid range are refused quietly, 23 being past the last field
    // and -1 before the first.
    EXPECT_EQ(control.Field(23), "");
    EXPECT_EQ(control.Field(-1), "");
    EXPECT_FALSE(control.setField(23, "x"));
}

TEST_P(InventoryTest, TextFormsThroughTheControl) {
    VAccess control;
    ASSERT_EQ(open(control), status::Success);
    struct Case {
        const char* field;
        QString set, read;
    };
    // Pairs of text set and text read back. Description is cut to its 40 characters, and leading
    // blanks in Style stay. Replacement Cost has two fixed decimals, halves rounding away from
    // zero: 2.345 gives 2.35 and -2.345 gives -2.35. MSRP has no fixed decimals, so 3000 stays
    // 3000.
    const Case cases[] = {
        {"Style", "abc", "abc"},
        {"Style", "  lead", "  lead"},
        {"Description", QString(50, u'd'), QString(40, u'd')},
        {"Season", QString::fromUtf8("Größe €"), QString::fromUtf8("Größe €")},
        {"Store Number", "7", "7"},
        {"Store Number", "-32768", "-32768"},
        {"Quantity On Hand", "0", "0"},
        {"Replacement Cost", "61.4", "61.40"},
        {"Replacement Cost", "0", "0.00"},
        {"Replacement Cost", "-3", "-3.00"},
        {"Replacement Cost", "2.345", "2.35"},
        {"Replacement Cost", "-2.345", "-2.35"},
        {"Mark Up", "0.1", "0.1"},
        {"MSRP", "30.77", "30.77"},
        {"MSRP", "3000", "3000"},
        {"Last Received", "2021-10-31", "2021-10-31"},
        {"Last Received", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " = " + c.set.toStdString());
        ASSERT_TRUE(control.setField(c.field, c.set)) << control.lastError().toStdString();
        EXPECT_EQ(control.Field(c.field), c.read);
    }
    // Text is stored in the 8-bit code page: "ö" is one byte at its place in "Season".
    EXPECT_EQ(static_cast<unsigned char>(control.recordBytes().at(132 + 2)), 0xF6);
}

TEST_P(InventoryTest, FreshBufferIsBlankAndZero) {
    VAccess control;
    ASSERT_EQ(open(control), status::Success);
    ASSERT_TRUE(control.setField("Style", "X"));
    ASSERT_TRUE(control.setField("Current Cost", "5"));
    // Style and Current Cost were given values first, so the checks below show that the buffer was
    // really reset and not merely new.
    control.clearBuffer();
    EXPECT_EQ(control.Field("Style"), "");
    EXPECT_EQ(control.Field("Current Cost"), "0.00");
    EXPECT_EQ(control.Field("Store Number"), "0");
    EXPECT_EQ(control.Field("Last Sold"), "");
    // The raw byte is checked as well, because empty text from Field does not tell whether the
    // buffer was filled with blanks or with NULs.
    EXPECT_EQ(control.recordBytes().at(102), ' ');
}

TEST_P(InventoryTest, ASetThatFailsLeavesTheFieldAndTheStatus) {
    VAccess control;
    ASSERT_EQ(open(control), status::Success);
    // Leaves EndOfFile as the last status. The end of the test checks it again, to show that
    // setField, whether it succeeds or fails, does not touch StatusCode.
    EXPECT_EQ(control.GetFirst(), status::EndOfFile);  // empty file
    ASSERT_TRUE(control.setField("Store Number", "5"));
    ASSERT_TRUE(control.setField("Current Cost", "12.50"));
    ASSERT_TRUE(control.setField("Last Sold", "2021-01-02"));
    const QByteArray before = control.recordBytes();
    struct Case {
        const char* field;
        const char* value;
    };
    // Each value fails in its own way: no number at all, 40000 above the 32767 of a signed 16-bit
    // integer, a decimal comma, an exponent beyond the range of a double, a day February does not
    // have, and a word in place of a date.
    for (const Case& c : {Case{"Store Number", "abc"}, Case{"Store Number", "40000"},
                          Case{"Current Cost", "12,50"}, Case{"Current Cost", "1e999"},
                          Case{"Last Sold", "2021-02-30"}, Case{"Last Sold", "yesterday"}}) {
        SCOPED_TRACE(std::string(c.field) + " = " + c.value);
        EXPECT_FALSE(control.setField(c.field, c.value));
        EXPECT_TRUE(control.lastError().contains(c.field)) << control.lastError().toStdString();
    }
    // Compares the whole record, so a refused value that was partly written, or written into a
    // neighbouring field, would show.
    EXPECT_EQ(control.recordBytes(), before);
    EXPECT_EQ(control.Field("Store Number"), "5");
    EXPECT_EQ(control.StatusCode(), status::EndOfFile);
}

// --- Field handles ---------------------------------------------------------------------

// A table with a field of every type, on an empty file: what the handles do with the
// buffer needs no records.
class FieldHandleTest : public ::testing::Test {
protected:
    // The dictionary has to be written before the control opens. Its record length of 80 must
    // equal that of the file created below, or Open would give IoError; the last field ends at
    // byte 58, so the rest of the record belongs to no field.
    void SetUp() override {
        writeText(folder.file("dictionary.toml"),
                  "[[table]]\nname = \"Kinds\"\nfile = \"kinds.btr\"\nrecord_length = 80\n"
                  "fields = [\n"
                  "  { name = \"S\", type = \"string\", offset = 0, size = 6 },\n"
                  "  { name = \"Z\", type = \"zstring\", offset = 6, size = 6 },\n"
                  "  { name = \"I2\", type = \"integer\", offset = 12, size = 2 },\n"
                  "  { name = \"I8\", type = \"integer\", offset = 14, size = 8, decimals = 2 },\n"
                  "  { name = \"U4\", type = \"unsigned\", offset = 22, size = 4 },\n"
                  "  { name = \"F4\", type = \"float\", offset = 26, size = 4 },\n"
                  "  { name = \"F8\", type = \"float\", offset = 30, size = 8 },\n"
                  "  { name = \"D\", type = \"date\", offset = 38, size = 4 },\n"
                  "  { name = \"T\", type = \"time\", offset = 42, size = 4 },\n"
                  "  { name = \"M\", type = \"money\", offset = 46, size = 8, decimals = 2 },\n"
                  "  { name = \"P\", type = \"decimal\", offset = 54, size = 3, decimals = 1 },\n"
                  "  { name = \"L\", type = \"logical\", offset = 57, size = 1 },\n"
                  "]\n");
        ASSERT_EQ(RecordFile::Create(folder.file("kinds.btr"), FileSpec{80, 4096, {}}),
                  status::Success);
        ASSERT_EQ(openOn(control, folder.path(), "Kinds", folder.file("kinds.btr")),
                  status::Success)
            << control.lastError().toStdString();
    }
    test::TempFolder folder;
    // Declared after folder and so destroyed before it: the table is closed before its folder
    // goes.
    VAccess control;
};

// Must list the names in the dictionary text of SetUp. A name added here alone gets index -1 and
// stops the test.
const char* const kKinds[] = {"S", "Z", "I2", "I8", "U4", "F4", "F8", "D", "T", "M", "P", "L"};

TEST_F(FieldHandleTest, ZeroFromTheBytesIsWhatTheTextReads) {
    // Raw patterns, cut or padded to each field's size (the pad byte is the first), and
    // texts set through the control.
    const std::vector<std::vector<std::uint8_t>> patterns = {
        {0x00},
        {0xFF},
        {0x01, 0x00},                                      // float: the least subnormal
        {0x00, 0x00, 0x80, 0x7F},                          // F4 infinity
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x7F},  // F8 infinity
        {0x00, 0x00, 0x00, 0x80},                          // F4 -0
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80},  // F8 -0
        {0x00, 0x0F},  // packed +0 (3 bytes: a digit nibble above 9)
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0D},  // M packed -0
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1C},  // M packed 0.01
        {0x00, 0x00, 0x0D},                                // P packed -0
        {0x00, 0x00, 0x0A},                                // packed with a bad sign nibble
        {'0', ' '},
        {' ', '0', '.', '0', 0x00},
    };
    // Many of these lie at the edge of zero. 0.001 is below what a field with two decimals can
    // hold, 1e-45 and 1e-40 are subnormal as 4-byte floats, and 5e-324 is the least double above
    // zero, far too small for a 4-byte float.
    const char* const texts[] = {"0",          "-0",       "0.00",   "1",      "-1",
                                 "0.001",      "1e-45",    "1e-40",  "5e-324", "1e-310",
                                 "2021-01-01", "00:00:00", " -0.0 ", "abc",    ""};
    // The rule tested for each field and content: fieldIsZero must say yes exactly when the text
    // from Field parses as a number equal to 0. Text that is no number, such as "abc" in a string
    // field, is not zero, while a negative zero is.
    for (const char* name : kKinds) {
        const int index = control.fieldIndex(name);
        ASSERT_GE(index, 0) << name;
        const std::size_t size = control.fieldBytes(index).size();
        const auto check = [&](const std::string& what) {
            const auto number = wholeNumber(control.Field(index));
            EXPECT_EQ(control.fieldIsZero(index), number && *number == 0)
                << name << " " << what << " reads \"" << control.Field(index).toStdString() << "\"";
        };
        // Taken by value, because each field needs the pattern at its own size and the list must
        // stay as it is for the next field.
        for (std::vector<std::uint8_t> bytes : patterns) {
            // Cuts or pads to the size of the field. {0x00, 0x0F} becomes 00 0F 00 in the 3-byte
            // P, and the 8-byte patterns keep just their first three bytes there.
            bytes.resize(size, bytes[0]);
            ASSERT_TRUE(control.putFieldBytes(index, bytes));
            check("pattern " + std::to_string(bytes.back()));
        }
        for (const char* text : texts) {
            // Not every text suits every type. A refused one leaves the field as it was, so there
            // is nothing new to check.
            if (control.setField(index, text)) check(std::string("text ") + text);
        }
    }
}

TEST_F(FieldHandleTest, EncodedBytesAreWhatSetFieldStores) {
    struct Case {
        const char* field;
        QString text;
    };
    // Chosen where the conversion has something to do: text too long for its field, letters
    // outside ASCII, a snowman that Windows-1252 lacks, and 1.005 for two decimals. What comes out
    // is not stated; the two ways of storing must merely agree.
    const Case cases[] = {
        {"S", "ab"},
        {"S", "longer than six"},
        {"S", QString::fromUtf8("Größe")},
        {"S", "€ ☃"},
        {"Z", "abcdefgh"},
        {"I2", "-7"},
        {"I8", "1.005"},
        {"F4", "30.77"},
        {"D", "2021-10-31"},
        {"M", "61.4"},
        {"P", "-3"},
        {"L", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " = " + c.text.toStdString());
        const int index = control.fieldIndex(c.field);
        // Whatever the field held before, the bytes made are the bytes set, and putting
        // them touches nothing else.
        const Bytes held(control.fieldBytes(index).size(), 0xFF);
        control.clearBuffer();
        // Filling the field with 0xFF first makes left-over bytes visible. If setField wrote "ab"
        // without padding the rest of S, those bytes would differ from the encoded ones.
        ASSERT_TRUE(control.putFieldBytes(index, held));
        Bytes bytes;
        ASSERT_TRUE(control.encodeField(index, c.text, bytes));
        ASSERT_TRUE(control.setField(index, c.text));
        const QByteArray viaSet = control.recordBytes();
        // Starts the second way from the same blank record and the same 0xFF bytes, so any
        // difference between the two records comes from the way the field was stored.
        control.clearBuffer();
        ASSERT_TRUE(control.putFieldBytes(index, held));
        ASSERT_TRUE(control.putFieldBytes(index, bytes));
        EXPECT_EQ(control.recordBytes(), viaSet);
    }
}

TEST_F(FieldHandleTest, RefusalsAndUnknownFieldsChangeNothing) {
    // Puts a known message into lastError, which the refusals by encodeField and putFieldBytes
    // below must leave alone.
    ASSERT_FALSE(control.setField("Nope", "1"));
    const QString error = control.lastError();
    ASSERT_TRUE(control.setField("M", "5"));
    const QByteArray before = control.recordBytes();
    Bytes bytes{1, 2, 3};
    const int m = control.fieldIndex("m");
    EXPECT_FALSE(control.encodeField(m, "12,50", bytes));
    EXPECT_FALSE(control.encodeField(control.fieldIndex("D"), "2021-02-30", bytes));
    // putFieldBytes wants exactly the size of the field. M has 8 bytes, so 7 are refused, not
    // padded.
    EXPECT_FALSE(control.putFieldBytes(m, Bytes(7, 0)));
    EXPECT_EQ(control.lastError(), error) << "only setField tells of a refusal";

    EXPECT_EQ(control.fieldIndex("Nope"), -1);
    // The table has 12 fields with indexes 0 to 11, so 12 is the first number past the end, and -1
    // is what fieldIndex gives for an unknown name.
    for (const int unknown : {-1, 12}) {
        SCOPED_TRACE(unknown);
        EXPECT_TRUE(control.fieldBytes(unknown).empty());
        EXPECT_FALSE(control.encodeField(unknown, "1", bytes));
        EXPECT_FALSE(control.putFieldBytes(unknown, Bytes(8, 0)));
        EXPECT_FALSE(control.fieldIsZero(unknown));
        QString text = "x";
        control.appendField(unknown, text);
        EXPECT_EQ(text, "x");
    }
    EXPECT_EQ(control.recordBytes(), before);

    // A control that was never opened knows no fields, so even a name and an index that are valid
    // in the other control are refused.
    VAccess closed;
    EXPECT_EQ(closed.fieldIndex("M"), -1);
    EXPECT_FALSE(closed.encodeField(0, "1", bytes));
}

TEST_F(FieldHandleTest, AppendedTextIsTheFieldsText) {
    struct Case {
        const char* field;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"S", {'A', '-', '1', ' ', ' ', ' '}},
        {"S", {' ', 'A', 0x00, 'B', 0x00, ' '}},  // a NUL inside a string stays
        {"S", {'G', 'r', 0xF6, 0xDF, 'e', ' '}},  // Windows-1252 beyond ASCII
        {"S", {' ', ' ', ' ', ' ', ' ', ' '}},
        {"Z", {'A', 'B', 0x00, 'C', 'D', 0x00}},  // a zstring ends at its NUL
        {"Z", {'A', 'B', ' ', ' ', ' ', ' '}},    // no NUL at all
        {"I2", {0x07, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        const int index = control.fieldIndex(c.field);
        ASSERT_TRUE(control.putFieldBytes(index, c.bytes));
        // Starts with some text to show that appendField adds to the string and does not replace
        // it. The expected value comes from Field, so the two ways of reading are held to the same
        // result.
        QString text = "Updating ";
        control.appendField(index, text);
        EXPECT_EQ(text, "Updating " + control.Field(index));
    }
}

// --- Positioning and writing ----------------------------------------------------------

class StyleKeyTest : public InventoryTest {
protected:
    // The base SetUp must run first, as it creates the table the rows go into. The three "ABC"
    // rows are inserted as A-3, A-1, A-2, so insertion order differs from item order and a test
    // can tell which one a key follows.
    void SetUp() override {
        InventoryTest::SetUp();
        ASSERT_TRUE(insert({
            {{"Item Number", "B-1"}, {"Style", "ABD"}},
            {{"Item Number", "A-3"}, {"Store Number", "3"}, {"Style", "ABC"}},
            {{"Item Number", "A-1"}, {"Store Number", "1"}, {"Style", "ABC"}},
            {{"Item Number", "Z-9"}, {"Style", "AB"}},
            {{"Item Number", "A-2"}, {"Store Number", "2"}, {"Style", "ABC"}},
        }));
    }
};

// Needed although InventoryTest has its own: parameters are given to a suite by name, and a
// derived fixture does not inherit them.
INSTANTIATE_TEST_SUITE_P(Backends, StyleKeyTest, ::testing::ValuesIn(test::kAllBackends),
                         test::BackendName());

TEST_P(StyleKeyTest, GetEqualFoldsCaseAndDuplicatesComeInInsertionOrder) {
    VAccess control;
    ASSERT_EQ(open(control), status::Success);
    // Key 7 orders by Style, ignores case and allows duplicates. The search for "abc" therefore
    // finds the records stored as "ABC".
    control.setKeyIndex(7);
    ASSERT_TRUE(control.setField("Style", "abc"));
    ASSERT_EQ(control.GetEqual(), status::Success);
    QStringList stores;
    // Stops at the first other style or at a failed read. Here it is the style that ends it: after
    // three "ABC" records comes "ABD", read with Success, which is why the status is checked again
    // below.
    while (control.StatusCode() == status::Success && control.Field("Style") == "ABC") {
        stores << control.Field("Store Number");
        (void)control.GetNext();  // the loop reads StatusCode
    }
    EXPECT_EQ(stores, (QStringList{"3", "1", "2"}));
    EXPECT_EQ(control.StatusCode(), status::Success);
    EXPECT_EQ(control.Field("Style"), "ABD");
    EXPECT_EQ(control.GetNext(), status::EndOfFile);

    EXPECT_EQ(control.GetLast(), status::Success);
    EXPECT_EQ(control.Field("Style"), "ABD");
    // Going backwards from "ABD" enters the duplicates at their end, so the record is the one
    // inserted last, A-2.
    EXPECT_EQ(control.GetPrevious(), status::Success);
    EXPECT_EQ(control.Field("Item Number"), "A-2");
}

TEST_P(StyleKeyTest, FailedGetKeepsTheKeyFieldsInTheBuffer) {
    VAccess control;
    ASSERT_EQ(open(control), status::Success);
    control.setKeyIndex(7);
    ASSERT_TRUE(control.setField("Style", "ABCD"));
    EXPECT_EQ(control.GetEqual(), status::KeyNotFound);
    EXPECT_EQ(control.StatusCode(), status::KeyNotFound);
    EXPECT_EQ(control.Field("Style"), "ABCD");
    // Works because the failed GetEqual left "ABCD" in the buffer as the key. That sorts after
    // "ABC" and before "ABD", so the next record is the "ABD" one.
    EXPECT_EQ(control.GetGreaterOrEqual(), status::Success);
    EXPECT_EQ(control.Field("Style"), "ABD");

    // setKeyIndex reports nothing itself. A key number the file does not have shows up at the next
    // operation that uses it.
    control.setKeyIndex(3);
    EXPECT_EQ(control.GetFirst(), status::InvalidKeyNumber);
}

TEST_P(StyleKeyTest, UpdateKeepsThePositionSoGetNextGoesOn) {
    {
        VAccess control;
        ASSERT_EQ(open(control), status::Success);
        control.setKeyIndex(7);
        ASSERT_TRUE(control.setField("Style", "ABC"));
        (void)control.GetEqual();  // the loop reads StatusCode
        int updated = 0;
        while (control.StatusCode() == status::Success && control.Field("Style") == "ABC") {
            // Neither field changes Style, so the record keeps its place among the duplicates
            // while it is rewritten, and GetNext can go on from it.
            ASSERT_TRUE(control.setField("Replacement Cost", "61.4"));
            ASSERT_TRUE(control.setField("MSRP", "99.5"));
            ASSERT_EQ(control.Update(), status::Success) << control.lastError().toStdString();
            ++updated;
            (void)control.GetNext();  // the loop reads StatusCode
        }
        // Each of the three "ABC" records is met once. A position lost by Update would end the
        // loop early, skip a record or visit one again.
        EXPECT_EQ(updated, 3);
    }
    VAccess reader;
    ASSERT_EQ(open(reader), status::Success);
    reader.setKeyIndex(0);
    ASSERT_EQ(reader.GetFirst(), status::Success);
    QStringList costs;
    do {
        costs << reader.Field("Item Number") + "=" + reader.Field("Replacement Cost") + "/" +
                     reader.Field("MSRP");
    } while (reader.GetNext() == status::Success);
    // In key 0 order, by item number. The "B-1" and "Z-9" records still have zero amounts, which
    // shows that the loop wrote to no record outside its style.
    EXPECT_EQ(costs, (QStringList{"A-1=61.40/99.5", "A-2=61.40/99.5", "A-3=61.40/99.5",
                                  "B-1=0.00/0", "Z-9=0.00/0"}));
}

TEST_P(StyleKeyTest, InsertAndDelete) {
    VAccess control;
    ASSERT_EQ(open(control), status::Success);
    std::int64_t count = 0;
    ASSERT_EQ(control.RecordCount(count), status::Success);
    EXPECT_EQ(count, 5);

    // Update and Delete act on the record last read. Opening the table and counting its records do
    // not make one current.
    EXPECT_EQ(control.Update(), status::NoCurrentRecord);  // nothing read yet
    EXPECT_EQ(control.Delete(), status::NoCurrentRecord);

    control.clearBuffer();
    ASSERT_TRUE(control.setField("Item Number", "A-1"));
    ASSERT_TRUE(control.setField("Store Number", "1"));
    // Item A-1 in store 1 is among the fixture's rows. The refused Insert leaves the buffer as it
    // was, so a new store number and a style are enough for the next try.
    EXPECT_EQ(control.Insert(), status::DuplicateKey);  // key 0 is unique
    ASSERT_TRUE(control.setField("Store Number", "4"));
    ASSERT_TRUE(control.setField("Style", "abc"));
    EXPECT_EQ(control.Insert(), status::Success);
    ASSERT_EQ(control.RecordCount(count), status::Success);
    EXPECT_EQ(count, 6);

    control.setKeyIndex(0);
    control.clearBuffer();
    ASSERT_TRUE(control.setField("Item Number", "A-3"));
    ASSERT_TRUE(control.setField("Store Number", "3"));
    ASSERT_EQ(control.GetEqual(), status::Success);
    EXPECT_EQ(control.Delete(), status::Success);
    // The buffer still holds item A-3 and store 3 after the Delete, so the same search is repeated
    // and must now fail.
    EXPECT_EQ(control.GetEqual(), status::KeyNotFound);
    ASSERT_EQ(control.RecordCount(count), status::Success);
    EXPECT_EQ(count, 5);

    // The new record sorts with the other "ABC" styles, after them.
    control.setKeyIndex(7);
    ASSERT_TRUE(control.setField("Style", "ABC"));
    ASSERT_EQ(control.GetEqual(), status::Success);
    QStringList items;
    // The added record was stored as "abc" and Field gives the stored letters, so the comparison
    // has to fold case itself or the loop would stop before that record.
    while (control.StatusCode() == status::Success && control.Field("Style").toUpper() == "ABC") {
        items << control.Field("Item Number") + "/" + control.Field("Store Number");
        (void)control.GetNext();  // the loop reads StatusCode
    }
    // A-3 was deleted, A-1 and A-2 keep their order, and store 4 of A-1 comes last as the newest
    // duplicate.
    EXPECT_EQ(items, (QStringList{"A-1/1", "A-2/2", "A-1/4"}));
}

TEST_P(StyleKeyTest, EveryOperationOnAClosedTableGives3) {
    VAccess never;
    VAccess closed;
    ASSERT_EQ(open(closed), status::Success);
    EXPECT_EQ(closed.Close(), status::Success);
    // A control never opened and one closed again must behave alike. For the second, the Close in
    // the list is its second one, which gives 3 where the first gave Success.
    for (VAccess* control : {&never, &closed}) {
        std::int64_t count = -1;
        const std::int16_t got[] = {control->GetEqual(), control->GetGreaterOrEqual(),
                                    control->GetNext(),  control->GetPrevious(),
                                    control->GetFirst(), control->GetLast(),
                                    control->Update(),   control->Insert(),
                                    control->Delete(),   control->RecordCount(count),
                                    control->Close()};
        for (std::int16_t s : got) EXPECT_EQ(s, 3);
        EXPECT_EQ(control->StatusCode(), status::NotOpen);
        EXPECT_FALSE(control->lastError().isEmpty());
    }
}

// --- Write grouping --------------------------------------------------------------------

std::int64_t countOf(VAccess& control) {
    // Starts at -1, which is no possible count, so a RecordCount that fails without setting it
    // also fails the comparison in the caller.
    std::int64_t count = -1;
    EXPECT_EQ(control.RecordCount(count), status::Success);
    return count;
}

TEST_P(InventoryTest, GroupedWritesReachOthersOnlyAtFlushAndClose) {
    VAccess reader;
    ASSERT_EQ(open(reader), status::Success);
    // Held by pointer so that the test can destroy the control at a chosen moment, which is the
    // last of the ways a group gets written out.
    auto writer = std::make_unique<VAccess>();
    ASSERT_EQ(open(*writer), status::Success);
    writer->setWriteGrouping(true);

    // Hides the fixture's insert, which goes through a helper; this one must write through the
    // grouping control itself. It needs only an item number, and each item differs because key 0
    // is unique.
    auto insert = [&](const char* item) {
        writer->clearBuffer();
        ASSERT_TRUE(writer->setField("Item Number", item));
        ASSERT_EQ(writer->Insert(), status::Success);
    };
    insert("G-1");
    insert("G-2");
    // The count for the reader follows the numbers in the item names from here on: 0 while G-1 and
    // G-2 are grouped, 2 after the flush, and so on up to 7.
    EXPECT_EQ(countOf(reader), 0);
    EXPECT_EQ(countOf(*writer), 2);  // the writer sees its own group
    EXPECT_EQ(writer->flushWrites(), status::Success);
    EXPECT_EQ(countOf(reader), 2);
    EXPECT_EQ(writer->flushWrites(), status::Success);  // nothing grouped

    insert("G-3");
    EXPECT_EQ(countOf(reader), 2);
    EXPECT_EQ(writer->Close(), status::Success);
    EXPECT_EQ(countOf(reader), 3);

    ASSERT_EQ(open(*writer), status::Success);
    writer->setWriteGrouping(true);
    insert("G-4");
    ASSERT_EQ(open(*writer), status::Success);  // a reopen closes first
    EXPECT_EQ(countOf(reader), 4);
    writer->setWriteGrouping(true);
    insert("G-5");
    // Turning grouping off writes out what is grouped, so G-5 reaches the reader without a flush
    // or a Close.
    writer->setWriteGrouping(false);
    EXPECT_EQ(countOf(reader), 5);
    insert("G-6");  // ungrouped: at once
    EXPECT_EQ(countOf(reader), 6);
    writer->setWriteGrouping(true);
    insert("G-7");
    writer.reset();
    EXPECT_EQ(countOf(reader), 7);
}

// The helper program in a second process, talking over pipes.
class Terminal : public kx::test::ChildProcess {
public:
    explicit Terminal(std::vector<std::string> args)
        : ChildProcess(kx::test::commandLine(VACCESS_HELPER, std::move(args))) {}
    // The helper prints "ready" and then blocks on reading a line. It does not look at what the
    // line says, so any text ending in a newline lets it go on.
    void go() { EXPECT_TRUE(send("go\n")); }
};

class GroupedRunTest : public StyleKeyTest {
protected:
    // Grouping is turned on before the first read, because a grouped read is what takes the lock.
    // The test then positions by Style through key 7.
    void SetUp() override {
        StyleKeyTest::SetUp();
        ASSERT_EQ(open(run), status::Success);
        run.setKeyIndex(7);
        run.setWriteGrouping(true);
    }
    void TearDown() override {
        ::unsetenv("KESTRIX_LOCK_WAIT_MS");
        // Called explicitly, as an override does not run the base version by itself; without it
        // the settings folder would stay moved for the tests that follow.
        StyleKeyTest::TearDown();
    }
    // The order of the arguments is the one the helper reads: dictionary folder, table file, item,
    // store. The process shares this test's environment, and with it the drive S: and the lock
    // wait.
    Terminal terminal(const char* item, const char* store) {
        return Terminal({"sell", demo.path(), tableFile, item, store});
    }
    // Item, quantity and cost of the record (item, store), read by another control.
    std::string stored(const char* item, const char* store) {
        // A separate control sees what has reached the table, not what run still holds in its
        // group, so run has to flush first. The result is the quantity and the cost, as in "1
        // 61.40".
        VAccess reader;
        EXPECT_EQ(open(reader), status::Success);
        reader.setKeyIndex(0);
        reader.setField("Item Number", item);
        reader.setField("Store Number", store);
        EXPECT_EQ(reader.GetEqual(), status::Success);
        return (reader.Field("Quantity On Hand") + " " + reader.Field("Replacement Cost"))
            .toStdString();
    }
    VAccess run;
};

INSTANTIATE_TEST_SUITE_P(Backends, GroupedRunTest, ::testing::ValuesIn(test::kAllBackends),
                         test::BackendName());

TEST_P(GroupedRunTest, NoOtherProcessChangesARecordBetweenTheRunsReadAndItsUpdate) {
    ::setenv("KESTRIX_LOCK_WAIT_MS", "10000", 1);
    // First price record: a sale of a record the run has read waits for the flush,
    // and then finds the run's write (80 for the sale, which reads again).
    ASSERT_TRUE(run.setField("Style", "ABC"));
    ASSERT_EQ(run.GetEqual(), status::Success);
    ASSERT_EQ(run.Field("Item Number"), "A-3");
    {
        Terminal during = terminal("A-3", "3");
        ASSERT_EQ(during.readLine(), "ready");
        during.go();
        // Printed after the sale has read the record and before its Update. From here on the sale
        // holds the old content, so the run's change below must make its Update fail with 80.
        EXPECT_EQ(during.readLine(), "writing");
        // Gives the sale time to get from printing to its Update. 200 ms is far below the lock
        // wait of 10000 ms, so the sale is still waiting when the run flushes.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // it waits for the lock
        ASSERT_TRUE(run.setField("Replacement Cost", "61.4"));
        EXPECT_EQ(run.Update(), status::Success) << run.lastError().toStdString();
        EXPECT_EQ(run.GetNext(), status::Success);
        // Writes the group and gives up the lock, which lets the waiting sale go on. Until then
        // the helper prints nothing more, so reading its result any earlier would block.
        EXPECT_EQ(run.flushWrites(), status::Success);
        // One conflict, then status 0. The first Update met 80, the sale read the record again
        // with the run's cost in it, added 1 and succeeded.
        EXPECT_EQ(during.readLine(), "sold 1 0");
    }
    // Between two price records the run holds no lock: a sale goes through at once,
    // and the run's next read sees it.
    {
        Terminal between = terminal("A-1", "1");
        ASSERT_EQ(between.readLine(), "ready");
        between.go();
        EXPECT_EQ(between.readLine(), "writing");
        EXPECT_EQ(between.readLine(), "sold 0 0");
    }
    // The buffer holds the A-1 record, whose Style is "ABC", so this search goes back to the first
    // duplicate, A-3. GetNext then reads A-1 afresh, with the quantity the sale has just stored.
    ASSERT_EQ(run.GetEqual(), status::Success);
    ASSERT_EQ(run.GetNext(), status::Success);
    ASSERT_EQ(run.Field("Item Number"), "A-1");
    EXPECT_EQ(run.Field("Quantity On Hand"), "1");
    ASSERT_TRUE(run.setField("Replacement Cost", "70"));
    EXPECT_EQ(run.Update(), status::Success) << run.lastError().toStdString();
    EXPECT_EQ(run.flushWrites(), status::Success);

    // Both changes survive in each record: the quantity 1 from the sale and the cost from the run.
    // Had either side written over the other's record, one of the two would be back at its old
    // value.
    EXPECT_EQ(stored("A-3", "3"), "1 61.40");
    EXPECT_EQ(stored("A-1", "1"), "1 70.00");
}

TEST_P(GroupedRunTest, AReadThatCannotTakeTheLockGives84) {
    ::setenv("KESTRIX_LOCK_WAIT_MS", "300", 1);
    // The fixture opened run before this test set the lock wait to 300 ms, so the table is closed
    // and opened again to work with the new value.
    ASSERT_EQ(run.Close(), status::Success);
    ASSERT_EQ(open(run), status::Success);  // with the short wait
    auto holder =
        std::make_unique<Terminal>(std::vector<std::string>{"hold", demo.path(), tableFile});
    // The helper prints the status of its first read, so receiving "0" means that the lock is held
    // by now. Without this wait the reads below could come too early.
    ASSERT_EQ(holder->readLine(), "0");
    // The record the holder read first (on the server the lock is that record's).
    run.setKeyIndex(0);
    ASSERT_TRUE(run.setField("Item Number", "A-1"));
    ASSERT_TRUE(run.setField("Store Number", "1"));
    run.setWriteGrouping(false);
    EXPECT_EQ(run.GetEqual(), status::Success);  // without grouping, reads go on
    run.setWriteGrouping(true);
    EXPECT_EQ(run.GetEqual(), status::RecordInUse);
    EXPECT_EQ(run.StatusCode(), status::RecordInUse);
    EXPECT_TRUE(run.lastError().contains("status 84")) << run.lastError().toStdString();
    EXPECT_EQ(run.Field("Item Number"), "A-1");  // the buffer keeps the key
    // The server's Update after the refused read gives 8 (no current record), not 84.
    if (GetParam() == Backend::Sqlite) {
        // The helper still holds the write lock, so an Update meets the same refusal as the read
        // did.
        EXPECT_EQ(run.Update(), status::RecordInUse);
    }
    // Nothing was written in this group, and the refused operations do not turn the flush into a
    // failure.
    EXPECT_EQ(run.flushWrites(), status::Success);
    holder.reset();  // lets go
    // The key is still in the buffer from before the refusal, so the same search can simply be
    // repeated, and it succeeds once the holder is gone.
    EXPECT_EQ(run.GetEqual(), status::Success);
    EXPECT_EQ(run.flushWrites(), status::Success);
}

}  // namespace
}  // namespace kx
