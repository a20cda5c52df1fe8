// kxutil create, stat, check, save and load on real record files.
#include <gtest/gtest.h>

#include "engine/record_file.h"
#include "engine/seqfile.h"
#include "tests/tools/kxutil_fixture.h"

namespace kx::testing {
namespace {

using RecordsTest = KxutilTest;

TEST_F(RecordsTest, CreateMakesAnEmptyFileThatStatDescribes) {
    const Outcome create = kxutil(
        {"create", path("inventory.btr"), "--dictionary", dictionaryDir(), "--table", "inventory"});
    ASSERT_EQ(create.code, 0) << create.err;

    const Outcome stat = kxutil({"stat", path("inventory.btr")});
    ASSERT_EQ(stat.code, 0) << stat.err;
    // Each text is a whole line with its indent and line end, so "records: 0" cannot match part of
    // a longer number. The lines are looked for one by one, and their order in the output is not
    // checked.
    for (const char* line : {
             "  record length: 370\n",
             "  page size: 4096\n",
             "  records: 0\n",
             "  key 0: unique, not modifiable\n",
             "    segment 1: position 1, length 20, string\n",
             "    segment 2: position 21, length 2, integer\n",
             "  key 7: duplicates, modifiable, upper-case collating sequence\n",
             "    segment 1: position 103, length 15, string\n",
         })
        EXPECT_NE(stat.out.find(line), std::string::npos) << line << "in:\n" << stat.out;

    const Outcome check = kxutil({"check", path("inventory.btr")});
    EXPECT_EQ(check.code, 0) << check.err;
}

TEST_F(RecordsTest, CreateRefusesAnExistingFileAndAnUnknownTable) {
    ASSERT_EQ(
        kxutil({"create", path("n.btr"), "--dictionary", dictionaryDir(), "--table", "POSNOTES"})
            .code,
        0);
    const Outcome again =
        kxutil({"create", path("n.btr"), "--dictionary", dictionaryDir(), "--table", "POSNOTES"});
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(lineCount(again.err), 1);
    EXPECT_NE(again.err.find(path("n.btr") + ": status 59"), std::string::npos) << again.err;

    const Outcome unknown =
        kxutil({"create", path("x.btr"), "--dictionary", dictionaryDir(), "--table", "Nope"});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_EQ(lineCount(unknown.err), 1);
    EXPECT_NE(unknown.err.find("dictionary.toml: no table \"Nope\""), std::string::npos)
        << unknown.err;
}

// POSNOTES records whose text holds the sequential file's own delimiters.
std::vector<Bytes> awkwardNotes() {
    std::vector<Bytes> records;
    for (int i = 0; i < 5; ++i) {
        Bytes r(104, ' ');
        r[0] = 'I';
        r[1] = 'N';
        r[2] = static_cast<std::uint8_t>('A' + i % 2);  // duplicates under key 0
        r[19] = static_cast<std::uint8_t>(i);
        r[20] = 0;
        // The text holds 0x1A, a comma and line ends, so a reader that looks for delimiters
        // instead of counting the stated length would cut the record. The digit comes from
        // to_string because a hex escape would swallow one written right after it in the same
        // literal.
        const std::string text = "line\r\nbreak\x1a" + std::to_string(i) + ",\r\n";
        std::copy(text.begin(), text.end(), r.begin() + 21);
        // Four zero bytes at indexes 99 to 102 make the empty date that key 1 puts first.
        std::fill(r.begin() + 99, r.begin() + 103, 0);
        records.push_back(r);
    }
    records.push_back(Bytes(104, 0x1a));
    return records;
}

TEST_F(RecordsTest, SaveLoadSaveGivesTheSameBytes) {
    for (const char* f : {"a.btr", "b.btr"})
        ASSERT_EQ(
            kxutil({"create", path(f), "--dictionary", dictionaryDir(), "--table", "POSNOTES"})
                .code,
            0);
    const std::vector<Bytes> records = awkwardNotes();
    {
        // The scope destroys the test's RecordFile before kxutil opens the same file.
        RecordFile file;
        ASSERT_EQ(file.Open(path("a.btr")), status::Success);
        for (const Bytes& r : records)
            ASSERT_EQ(file.Insert(r), status::Success) << file.lastError();
    }

    const Outcome save = kxutil({"save", path("a.btr"), path("a.seq")});
    ASSERT_EQ(save.code, 0) << save.err;
    const std::string first = readFile("a.seq");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back(), kSequentialEnd);
    std::vector<Bytes> parsed;
    // The result of parseSequential is true on failure. Six records back show that none was split
    // at a delimiter within it.
    ASSERT_FALSE(parseSequential(first, parsed));
    EXPECT_EQ(parsed.size(), records.size());

    const Outcome load = kxutil({"load", path("b.btr"), path("a.seq")});
    ASSERT_EQ(load.code, 0) << load.err;
    ASSERT_EQ(kxutil({"save", path("b.btr"), path("b.seq")}).code, 0);
    // Equal bytes mean that both the contents and the order came through the load.
    EXPECT_EQ(readFile("b.seq"), first);

    const Outcome toStdout = kxutil({"save", path("b.btr"), "-"});
    ASSERT_EQ(toStdout.code, 0);
    EXPECT_EQ(toStdout.out, first);

    // Along the date key: the empty dates first, in insertion order, then the
    // record of 0x1A bytes, whose date bytes read as a late year.
    const Outcome byDate = kxutil({"save", path("a.btr"), "-", "--key", "1"});
    ASSERT_EQ(byDate.code, 0) << byDate.err;
    std::vector<Bytes> dated;
    ASSERT_FALSE(parseSequential(byDate.out, dated));
    // This holds because awkwardNotes puts its empty dates before the 0x1A record; a note with an
    // empty date added at the end would sort ahead of that record and break it.
    EXPECT_EQ(dated, records);
}

TEST_F(RecordsTest, SaveNamesAKeyTheFileLacks) {
    // The table matters: Inventory has a key 7, POSNOTES does not.
    ASSERT_EQ(
        kxutil({"create", path("a.btr"), "--dictionary", dictionaryDir(), "--table", "POSNOTES"})
            .code,
        0);
    const Outcome r = kxutil({"save", path("a.btr"), "-", "--key", "7"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(lineCount(r.err), 1);
    EXPECT_NE(r.err.find("status 6"), std::string::npos) << r.err;
}

// Starts each test with an empty z.btr of table ZPASS, whose records are 64 bytes long. user()
// makes one record from a name, writeSeq() puts a batch of them in in.seq, and the test loads that
// and counts what z.btr then holds.
class LoadAllOrNothing : public KxutilTest {
protected:
    void SetUp() override {
        // The base writes the dictionary that create reads, so it goes first. A failed ASSERT here
        // keeps the test body from running.
        KxutilTest::SetUp();
        ASSERT_EQ(
            kxutil({"create", path("z.btr"), "--dictionary", dictionaryDir(), "--table", "ZPASS"})
                .code,
            0);
    }
    static Bytes user(const std::string& name, std::size_t length = 64) {
        Bytes r(length, ' ');
        std::copy(name.begin(), name.end(), r.begin());
        return r;
    }
    void writeSeq(const std::vector<Bytes>& records) {
        std::string seq;
        for (const Bytes& r : records) appendSequentialRecord(seq, r);
        // The end mark closes the batch; writeFile replaces the batch before it, so each case
        // loads its own records alone.
        writeFile("in.seq", seq + kSequentialEnd);
    }
};

TEST_F(LoadAllOrNothing, AFaultyRecordLeavesTheFileAsItWas) {
    struct Case {
        const char* name;
        std::vector<Bytes> records;
        const char* message;
    };
    // The bad record stands last, after good ones, so a load that wrote as it read would leave
    // some behind. Messages count records from 1.
    const Case cases[] = {
        {"wrong length", {user("ANN"), user("BOB"), user("CY", 63)}, "record 3: 63 bytes"},
        {"duplicate in the batch", {user("ANN"), user("BOB"), user("ANN")}, "record 3: its key 0"},
        {"duplicate in the file", {user("DOT"), user("EVE")}, "record 2: its key 0 is already"},
    };
    {
        RecordFile file;
        ASSERT_EQ(file.Open(path("z.btr")), status::Success);
        // EVE is the record the third case runs into.
        ASSERT_EQ(file.Insert(user("EVE")), status::Success);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeSeq(c.records);
        const Outcome r = kxutil({"load", path("z.btr"), path("in.seq")});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(lineCount(r.err), 1);
        EXPECT_NE(r.err.find(path("in.seq") + ": " + c.message), std::string::npos) << r.err;
        // Only EVE remains. Had DOT been kept from the third case, the count would be 2.
        EXPECT_EQ(recordCount("z.btr"), 1);
    }
}

TEST_F(LoadAllOrNothing, AMalformedSequentialFileIsRefused) {
    // The length says 64, but only 12 bytes follow the comma, line end and end mark among them.
    writeFile("in.seq", "64,too short\r\n\x1a");
    const Outcome r = kxutil({"load", path("z.btr"), path("in.seq")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(lineCount(r.err), 1);
    EXPECT_NE(r.err.find(path("in.seq")), std::string::npos) << r.err;
    EXPECT_EQ(recordCount("z.btr"), 0);
}

TEST_F(RecordsTest, MissingAndForeignFilesGiveOneLineWithTheStatus) {
    writeFile("garbage.btr", std::string(4096, 'x'));
    struct Case {
        std::vector<std::string> words;
        std::string named;
        int code = 1;
    };
    // In the load case neither file exists, and the message names the sequential one: the input is
    // reported first.
    const Case cases[] = {
        {{"stat", path("missing.btr")}, path("missing.btr") + ": status 12"},
        {{"check", path("missing.btr")}, path("missing.btr") + ": status 12"},
        {{"save", path("missing.btr"), path("out.seq")}, path("missing.btr") + ": status 12"},
        {{"load", path("missing.btr"), path("none.seq")}, path("none.seq") + ": "},
        {{"stat", path("garbage.btr")}, path("garbage.btr") + ": status 2"},
        {{"check", path("garbage.btr")}, path("garbage.btr") + ": status 2", 3},  // not sound
    };
    for (const Case& c : cases) {
        const Outcome r = kxutil(c.words);
        EXPECT_EQ(r.code, c.code) << c.named;
        EXPECT_EQ(lineCount(r.err), 1) << r.err;
        // Searching with rfind from position 0 can match only there, so this asks for a beginning,
        // not just a part.
        EXPECT_EQ(r.err.rfind("kxutil: " + c.named, 0), 0u) << r.err;
    }
}

}  // namespace
}  // namespace kx::testing
