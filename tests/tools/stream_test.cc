// kxutil load and import read their input a piece at a time: the readers give what
// the whole-file parsers give wherever the pieces end, and a bad record late in a
// large input still leaves the file as it was.
#include <gtest/gtest.h>

#include <functional>

#include "engine/seqfile.h"
#include "tests/tools/kxutil_fixture.h"
#include "tools/csv.h"
#include "tools/input_file.h"
#include "tools/seq_reader.h"

namespace kx::testing {
namespace {

using StreamTest = KxutilTest;

// Buffer sizes that end pieces inside every part of a record or row.
constexpr std::size_t kBufferSizes[] = {1, 2, 3, 5, 1 << 20};

TEST_F(StreamTest, SequentialReaderAgreesWithTheWholeFileParser) {
    // The explicit length of 5 covers CR, LF, the end mark, a comma and a digit, matching the "5,"
    // in front of it below. The record's own data thus looks like the end of one record and the
    // start of another.
    const std::string awkward = std::string("\r\n\x1a,9", 5);
    const std::string files[] = {
        "\x1a",
        "3,abc\r\n0,\r\n5," + awkward + "\r\n\x1a\x1a\x1a",
        "",
        "3,abc\r\n",
        "3,abc\r\n\x1a\x1aX",
        "x,abc\r\n\x1a",
        "1234567890,a\r\n\x1a",
        "3abc\r\n\x1a",
        "3",
        "3,abcX\r\n\x1a",
        "3,abc\r",
        "2,ab\r\n9,abc",
    };
    for (const std::string& bytes : files) {
        writeFile("in.seq", bytes);
        std::vector<Bytes> whole;
        // The expected outcome comes from the whole-file parser, so the list above needs no
        // results of its own. A value here is the fault's text; none means the input is sound.
        const auto expected = parseSequential(bytes, whole);
        // With pieces of 1 byte every boundary falls between two pieces, also inside a length or
        // between CR and LF; the largest size takes each of these inputs in one piece.
        for (std::size_t size : kBufferSizes) {
            SCOPED_TRACE(::testing::PrintToString(bytes) + " in pieces of " + std::to_string(size));
            tool::InputFile in(size);
            ASSERT_TRUE(in.open(path("in.seq")));
            // 100 is more than any sound record above needs. The input that declares 1234567890
            // bytes exceeds it, yet must end as the parser says, since TooLong is not accepted in
            // this loop.
            tool::SequentialReader reader(in, 100);
            std::vector<Bytes> read;
            tool::SequentialReader::Result r;
            while ((r = reader.next()) == tool::SequentialReader::Result::Record)
                read.emplace_back(reader.record().begin(), reader.record().end());
            // Checked before the outcome, so the records in front of a fault have to agree as
            // well.
            EXPECT_EQ(read, whole);
            if (expected) {
                EXPECT_EQ(r, tool::SequentialReader::Result::Fault);
                EXPECT_EQ(reader.fault(), *expected);
            } else {
                EXPECT_EQ(r, tool::SequentialReader::Result::End) << reader.fault();
            }
        }
    }

    // A record longer than the reader takes is not read at all.
    writeFile("in.seq", "2,ab\r\n999999999,abc");
    // The first record, of 2 bytes, is within the limit of 370 and is read normally. The second
    // declares 999999999 bytes with 3 present, and must be refused on its declared length, not
    // reported as cut short.
    tool::InputFile in(4);
    ASSERT_TRUE(in.open(path("in.seq")));
    tool::SequentialReader reader(in, 370);
    EXPECT_EQ(reader.next(), tool::SequentialReader::Result::Record);
    EXPECT_EQ(reader.next(), tool::SequentialReader::Result::TooLong);
    EXPECT_EQ(reader.declaredLength(), 999999999u);
    // The count starts at 1 and includes the refused record.
    EXPECT_EQ(reader.number(), 2u);
}

TEST_F(StreamTest, CsvFromAFileAgreesWithTheWholeText) {
    // Covers quoted commas, quotes and line ends, blank lines, a UTF-8 byte order mark, a mark cut
    // short, accented letters as UTF-8 and as single bytes, and quoting errors. Small pieces split
    // the mark and the two-byte letters, so the reader cannot judge the encoding from one piece
    // alone.
    const std::string files[] = {
        "a,b\r\nc,d\r\n",
        "\"x,y\",\"say \"\"hi\"\"\"\r\n\"two\r\nlines\",z\r\n\r\n\r\n,b,\r",
        "\xEF\xBB\xBFItem,Caf\xC3\xA9\r\nA,\"\xC3\x89\"\n",
        "Item,Caf\xE9\r\nA,\xC9",
        "\xEF\xBB",
        "a,b\r\nc,\"open\r\n\r\n",
        "a,b\r\nc,\"x\"y\r\n",
    };
    using Rows = std::vector<std::vector<std::string>>;
    struct Read {
        Rows rows;
        std::string error;
        int line = 0;
    };
    const auto readAll = [](tool::CsvReader& reader) {
        Read all;
        std::vector<std::string> row;
        tool::CsvReader::Result r;
        while ((r = reader.next(row)) == tool::CsvReader::Result::Row) all.rows.push_back(row);
        if (r == tool::CsvReader::Result::Error) all.error = reader.error();
        // Taken after the last call, so it is compared for sound input as well as for errors.
        all.line = reader.line();
        return all;
    };
    for (const std::string& bytes : files) {
        writeFile("in.csv", bytes);
        const std::string text = tool::csvText(bytes);
        tool::CsvReader whole(text);
        const Read expected = readAll(whole);
        for (std::size_t size : kBufferSizes) {
            SCOPED_TRACE(::testing::PrintToString(bytes) + " in pieces of " + std::to_string(size));
            tool::InputFile in(size);
            ASSERT_TRUE(in.open(path("in.csv")));
            tool::CsvReader reader(tool::csvTextOf(in));
            const Read got = readAll(reader);
            EXPECT_EQ(got.rows, expected.rows);
            EXPECT_EQ(got.error, expected.error);
            EXPECT_EQ(got.line, expected.line);
        }
    }
}

// Inventory records (item number and store, the unique key 0) in sequential and CSV
// form, more than SQLite keeps in memory, so that a bad one comes after the earlier
// ones have reached the journal.
class LateFault : public KxutilTest {
protected:
    // At 370 bytes each, the sequential records come to 7,400,000 bytes.
    static constexpr int kRecords = 20000;

    void SetUp() override {
        KxutilTest::SetUp();
        ASSERT_EQ(kxutil({"create", path("inv.btr"), "--dictionary", dictionaryDir(), "--table",
                          "Inventory"})
                      .code,
                  0);
        // Puts one record in the file before each test, so that there is something to preserve and
        // a key to clash with.
        writeFile("kept.csv", "Item Number,Store Number\r\nKEPT,1\r\n");
        ASSERT_EQ(import("kept.csv").code, 0);
    }

    static Bytes item(const std::string& number, int store = 1, std::size_t length = 370) {
        Bytes r(length, ' ');
        std::copy(number.begin(), number.end(), r.begin());
        // Key 0 is the 20 bytes at offsets 0 to 19 and the store number at 20 and 21, low byte
        // first. The high byte is fixed at zero, so a store above 255 would not be stored whole.
        r[20] = static_cast<std::uint8_t>(store);
        r[21] = 0;
        return r;
    }
    static std::string itemNumber(int i) { return "ITEM" + std::to_string(i); }

    // The records but the last, then `last`.
    void writeSeq(const Bytes& last, bool endMark = true) {
        std::string seq;
        // Runs from ITEM0 to ITEM19998, which is 19,999 records, so the one appended after the
        // loop is number 20000.
        for (int i = 0; i + 1 < kRecords; ++i) appendSequentialRecord(seq, item(itemNumber(i)));
        appendSequentialRecord(seq, last);
        writeFile("in.seq", endMark ? seq + kSequentialEnd : seq);
    }
    void writeCsv(const std::string& lastRow) {
        std::string csv = "Item Number,Store Number\r\n";
        for (int i = 0; i + 1 < kRecords; ++i) csv += itemNumber(i) + ",1\r\n";
        writeFile("in.csv", csv + lastRow + "\r\n");
    }
    Outcome import(const std::string& csv) {
        return kxutil({"import", path("inv.btr"), path(csv), "--dictionary", dictionaryDir(),
                       "--table", "Inventory"});
    }
};

TEST_F(LateFault, ABadRecordLateInABigInputLeavesTheFileAsItWas) {
    // The full contents, not a count, so that a record changed in place would show as well.
    const std::string before = kxutil({"save", path("inv.btr"), "-"}).out;
    const std::string last = std::to_string(kRecords);
    const std::string lastLine = std::to_string(kRecords + 1);
    struct Case {
        const char* name;
        // Called inside the loop and not while the table is built, because the cases overwrite the
        // same input files.
        std::function<void()> write;
        bool load;         // else import
        std::string said;  // after the input's name
    };
    const Case cases[] = {
        {"wrong length", [&] { writeSeq(item("LAST", 1, 369)); }, true,
         ": record " + last + ": 369 bytes"},
        {"repeats an earlier record", [&] { writeSeq(item(itemNumber(1))); }, true,
         ": record " + last + ": its key 0 repeats that of record 2 "},
        {"already in the file", [&] { writeSeq(item("KEPT")); }, true,
         ": record " + last + ": its key 0 is already in " + path("inv.btr")},
        {"no end mark", [&] { writeSeq(item("LAST"), false); }, true,
         ": the file ends at byte offset"},
        {"a value the field cannot take", [&] { writeCsv("LAST,x"); }, false,
         ":" + lastLine + ": field \"Store Number\""},
        {"repeats an earlier row", [&] { writeCsv(itemNumber(0) + ",1"); }, false,
         ": line " + lastLine + ": its key 0 repeats that of line 2 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.write();
        const Outcome r =
            c.load ? kxutil({"load", path("inv.btr"), path("in.seq")}) : import("in.csv");
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(lineCount(r.err), 1) << r.err;
        const std::string input = path(c.load ? "in.seq" : "in.csv");
        EXPECT_EQ(r.err.rfind("kxutil: " + input + c.said, 0), 0u) << r.err;
        const std::string nothing = c.load ? "; nothing was loaded\n" : "; nothing was imported\n";
        EXPECT_NE(r.err.find(nothing), std::string::npos) << r.err;
        EXPECT_EQ(kxutil({"save", path("inv.btr"), "-"}).out, before);
    }

    // The same input with a good last record loads, so size alone did not cause the refusals, and
    // the file still takes records after six of them.
    writeSeq(item("LAST"));
    const Outcome whole = kxutil({"load", path("inv.btr"), path("in.seq")});
    EXPECT_EQ(whole.code, 0) << whole.err;
    EXPECT_EQ(whole.out, path("inv.btr") + ": " + last + " records loaded\n");
    // The 20,000 loaded records and KEPT.
    EXPECT_EQ(recordCount("inv.btr"), kRecords + 1);
}

}  // namespace
}  // namespace kx::testing
