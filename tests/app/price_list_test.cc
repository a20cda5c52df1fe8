// The price list reader: field syntax, line ends, the fill rule, code pages, bounds and
// read failures; the file source's stillness checks on real files.

#include "app/price_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/failing_source.h"
#include "tests/support/temp_folder.h"

namespace kx {
namespace {

using test::FailingSource;

// Checks the price list reader against expected records, first on bytes in memory and then on real
// files. The syntax table feeds each input whole and again in pieces of one to three bytes;
// readAll drains a reader and expectRecords compares the result. Further tests cover very long
// fields and a source that fails midway. The file tests write a list in a temporary folder, open
// it as a source, alter it at a chosen moment and check whether the pass ends in End or Failed.
struct Expected {
    std::string style;
    float cost;
    float retail;
};

// One input and the records it must give, in order; an empty list means the input holds no record.
// The name labels a failure in the test's trace.
struct SyntaxCase {
    const char* name;
    std::string input;
    std::vector<Expected> records;
};

const std::vector<SyntaxCase>& syntaxCases() {
    // Built once, on the first call. In "D,-,1,5" the lone minus is no number, so the cost is 0,
    // the retail price is 1 and the fourth field is ignored. 1e50 is too large for a float and
    // reads as 0. Without a byte-order mark the byte E9 becomes the two bytes C3 A9. The NUL case
    // passes its length of 8, since a plain literal would end at the NUL.
    static const std::vector<SyntaxCase> cases = {
        {"plain CR LF", "12345,42.5,99.95\r\n", {{"12345", 42.5f, 99.95f}}},
        {"LF", "A1,1,2\nB2,3,4\n", {{"000A1", 1, 2}, {"000B2", 3, 4}}},
        {"CR alone", "A1,1,2\rB2,3,4\r", {{"000A1", 1, 2}, {"000B2", 3, 4}}},
        {"mixed line ends",
         "A1,1,2\r\nB2,3,4\nC3,5,6\rD4,7,8",
         {{"000A1", 1, 2}, {"000B2", 3, 4}, {"000C3", 5, 6}, {"000D4", 7, 8}}},
        {"last line without line end", "A1,1,2\r\nB2,3,4", {{"000A1", 1, 2}, {"000B2", 3, 4}}},
        {"fill rule",
         "7,1,1\n123,1,1\n1234,1,1\n12345,1,1\n123456,1,1\n,1,1\n",
         {{"00007", 1, 1},
          {"00123", 1, 1},
          {"01234", 1, 1},
          {"12345", 1, 1},
          {"123456", 1, 1},
          {"00000", 1, 1}}},
        {"quoted style with a comma", "\"AB,C\",1.5,2\n", {{"0AB,C", 1.5f, 2}}},
        {"quoted style keeps its blanks", "\" 12 \",1,2\n", {{"0 12 ", 1, 2}}},
        {"text after the closing quote is dropped", "\"AB\"xyz,1,2\n", {{"000AB", 1, 2}}},
        {"open quote ends at the line end", "\"AB,C\nX,3,4\n", {{"0AB,C", 0, 0}, {"0000X", 3, 4}}},
        {"quoted numbers", "A,\"2.5\",\" 3 \"\n", {{"0000A", 2.5f, 3}}},
        {"leading and trailing blanks", "  12345 ,\t 3 ,  4\t\n", {{"12345", 3, 4}}},
        {"blank inside a style stays", "ab c,1,1\n", {{"0ab c", 1, 1}}},
        {"words in number fields", "A,abc,Retail\n", {{"0000A", 0, 0}}},
        {"a number with words after it", "A,12abc,3 4\n", {{"0000A", 0, 0}}},
        {"number forms",
         "A,-20,.5\nB,+7,1e3\nC,5.,-.25\n",
         {{"0000A", -20, 0.5f}, {"0000B", 7, 1000}, {"0000C", 5, -0.25f}}},
        {"not numbers",
         "A,1e,.\nB,inf,nan\nC,0x10,1e50\nD,-,1,5\n",
         {{"0000A", 0, 0}, {"0000B", 0, 0}, {"0000C", 0, 0}, {"0000D", 0, 1}}},
        {"missing fields", "ABCDEF\nXY,3\n", {{"ABCDEF", 0, 0}, {"000XY", 3, 0}}},
        {"fields after the third are ignored", "1,2,3,4,\"5,6\"\n", {{"00001", 2, 3}}},
        {"blank lines are no records", "\n   \r\n\t\n\r1,2,3\n\n  \n", {{"00001", 2, 3}}},
        {"a line of commas is a record", ",,\n", {{"00000", 0, 0}}},
        {"a line of two quotes is a record", "\"\"\n", {{"00000", 0, 0}}},
        {"empty file", "", {}},
        {"heading line", "Style,Cost,Retail\nA1,2,3\n", {{"Style", 0, 0}, {"000A1", 2, 3}}},
        {"8-bit code page", "\xE9t\xE9,1,2\n", {{"00\xC3\xA9t\xC3\xA9", 1, 2}}},
        {"UTF-8 bytes without a mark are 8-bit", "\xC3\xA9,1,2\n", {{"000\xC3\x83\xC2\xA9", 1, 2}}},
        {"UTF-8 after a mark",
         "\xEF\xBB\xBF\xC3\xA9t\xC3\xA9,1,2\n",
         {{"00\xC3\xA9t\xC3\xA9", 1, 2}}},
        {"invalid UTF-8 after a mark",
         "\xEF\xBB\xBF\xFF\xC3,1,2\n",
         {{"000\xEF\xBF\xBD\xEF\xBF\xBD", 1, 2}}},
        {"a mark alone", "\xEF\xBB\xBF", {}},
        {"half a mark is text", "\xEF\xBBX,1,2\n", {{"00\xC3\xAF\xC2\xBBX", 1, 2}}},
        {"NUL bytes are text", std::string("A\0B,1,2\n", 8), {{std::string("00A\0B", 5), 1, 2}}},
    };
    return cases;
}

// Gives its data a few bytes at a time, so that every boundary of the reader's buffer
// falls somewhere inside a line end, a quote or the byte-order mark.
class TrickleSource : public ByteSource {
public:
    // The step must be above 0: with 0 the first read would return 0 bytes, which means the end of
    // the data.
    TrickleSource(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
    std::ptrdiff_t read(char* buffer, std::size_t size) override {
        // The smallest of the room offered, the step and what is left. Seven bytes with a step of
        // 3 come as 3, 3 and 1, then 0 for the end. The position therefore cannot pass the size,
        // where copy would throw.
        const std::size_t n = std::min({size, step_, data_.size() - pos_});
        data_.copy(buffer, n, pos_);
        pos_ += n;
        return std::ptrdiff_t(n);
    }
    // Empty, since read has no way to fail here.
    std::string error() const override { return {}; }

private:
    std::string data_;
    std::size_t step_;
    std::size_t pos_ = 0;
};

// Collects records until the reader gives something else. A failed pass is reported as a test
// failure, yet the records read so far are still returned. The extra call afterwards checks that
// the end is lasting.
std::vector<Expected> readAll(ByteSource& source) {
    PriceListReader reader(source);
    std::vector<Expected> got;
    PriceRecord record;
    PriceListReader::Result r;
    while ((r = reader.next(record)) == PriceListReader::Result::Record) {
        got.push_back({record.Style, record.Cost, record.Retail});
    }
    EXPECT_EQ(r, PriceListReader::Result::End);
    EXPECT_EQ(reader.next(record), PriceListReader::Result::End) << "End stays End";
    return got;
}

void expectRecords(const std::vector<Expected>& got, const std::vector<Expected>& want) {
    // Stops here on a different count, because the loop indexes both lists by the length of the
    // wanted one. It leaves this function alone; the calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].style, want[i].style) << "record " << i;
        // Prices are compared exactly, without a tolerance, so the reader must arrive at the same
        // float as the literal in the table.
        EXPECT_EQ(got[i].cost, want[i].cost) << "record " << i;
        EXPECT_EQ(got[i].retail, want[i].retail) << "record " << i;
    }
}

TEST(PriceListReader, SyntaxTable) {
    for (const SyntaxCase& c : syntaxCases()) {
        SCOPED_TRACE(c.name);
        MemorySource whole(c.input);
        expectRecords(readAll(whole), c.records);
        // With these steps a CR and its LF, a doubled line end or the three bytes of the mark can
        // arrive in separate reads, and the records must not differ from those of the whole input.
        for (std::size_t step : {1, 2, 3}) {
            SCOPED_TRACE("read " + std::to_string(step) + " bytes at a time");
            TrickleSource trickle(c.input, step);
            expectRecords(readAll(trickle), c.records);
        }
    }
}

TEST(PriceListReader, FillRuleCountsCharactersNotBytes) {
    // Two characters in four bytes need three zeros to make five; counting bytes would add one.
    // The next case is five characters in ten bytes and gets none.
    EXPECT_EQ(fillStyle("\xC3\xA9\xC3\xA9"), "000\xC3\xA9\xC3\xA9");
    EXPECT_EQ(fillStyle("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"),
              "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
    EXPECT_EQ(fillStyle(""), "00000");
}

TEST(PriceListReader, AMillionBlankLinesGiveNoRecord) {
    std::string input(1'000'000, '\n');
    input += "   \r\n";
    MemorySource source(input);
    // The first call to next has to pass over the whole input, the final line of blanks included,
    // before it can answer End.
    EXPECT_TRUE(readAll(source).empty());
}

TEST(PriceListReader, TenMegabyteLineKeepsItsOtherFieldsAndBoundedStyle) {
    std::string input(10 * 1024 * 1024, 'S');
    // The second line has an overlong style too and no retail price; the third ends without a line
    // end. Each must start cleanly after the long line before it.
    input += ",5,6\n" + std::string(10 * 1024 * 1024, '7') + ",1\nA,2,3";
    MemorySource source(input);
    PriceListReader reader(source);
    PriceRecord record;
    ASSERT_EQ(reader.next(record), PriceListReader::Result::Record);
    // The style is cut at the limit while the reader goes on to the comma, so the cost and retail
    // price after it are still found.
    EXPECT_EQ(record.Style.size(), kMaxFieldBytes);
    EXPECT_EQ(record.Cost, 5);
    EXPECT_EQ(record.Retail, 6);
    ASSERT_EQ(reader.next(record), PriceListReader::Result::Record);
    EXPECT_EQ(record.Style.size(), kMaxFieldBytes);
    EXPECT_EQ(record.Cost, 1);
    ASSERT_EQ(reader.next(record), PriceListReader::Result::Record);
    EXPECT_EQ(record.Style, "0000A");
    EXPECT_EQ(record.Cost, 2);
}

TEST(PriceListReader, BlanksAtTheCutOfAnOverlongStyleStayInIt) {
    // Trimmed, "12" and its blanks would become the style 00012.
    const std::string input = "12" + std::string(kMaxFieldBytes, ' ') + "X,5,6\n";
    MemorySource source(input);
    PriceListReader reader(source);
    PriceRecord record;
    ASSERT_EQ(reader.next(record), PriceListReader::Result::Record);
    // The field is "12", kMaxFieldBytes blanks and an X. The cut keeps "12" and kMaxFieldBytes - 2
    // blanks. Those blanks stood inside the field, so they are not trailing ones to be trimmed.
    EXPECT_EQ(record.Style.size(), kMaxFieldBytes);
    EXPECT_EQ(record.Cost, 5);
}

TEST(PriceListReader, TrailingBlanksPastTheLimitDoNotSpoilANumber) {
    // What goes past the limit is blanks alone, so nothing of the number is lost and the cost
    // stays 5.
    const std::string input = "A,5" + std::string(2 * kMaxFieldBytes, ' ') + ",6\n";
    MemorySource source(input);
    expectRecords(readAll(source), {{"0000A", 5, 6}});
}

TEST(PriceListReader, OverlongNumberFieldReadsAsZero) {
    // Read in full, this field would be 12. Its last digits lie past the limit, so it gives 0
    // instead of a number made from a part, and the retail price after it is still 3.
    const std::string input = "A," + std::string(kMaxFieldBytes, '0') + "12,3\n";
    MemorySource source(input);
    expectRecords(readAll(source), {{"0000A", 0, 3}});
}

TEST(PriceListReader, ReadFailureEndsTheListAndKeepsTheLineCutShort) {
    // The first tail stops inside a line, the second just after a CR that may or may not have an
    // LF to follow.
    for (const char* tail : {"B2,3", "B2,3,4\r"}) {
        SCOPED_TRACE(tail);
        FailingSource source(std::string("A1,1,2\n") + tail);
        PriceListReader reader(source);
        PriceRecord record;
        ASSERT_EQ(reader.next(record), PriceListReader::Result::Record);
        EXPECT_EQ(record.Style, "000A1");
        // Kept in a variable, because the right answer depends on the tail: a record after the CR,
        // a failure for the line cut short.
        const auto second = reader.next(record);
        if (std::string(tail).back() == '\r') {
            // A line whose end was read is whole, even if what follows fails.
            ASSERT_EQ(second, PriceListReader::Result::Record);
            EXPECT_EQ(record.Style, "000B2");
            EXPECT_EQ(reader.next(record), PriceListReader::Result::Failed);
        } else {
            EXPECT_EQ(second, PriceListReader::Result::Failed);
            EXPECT_EQ(record.Style, "000A1") << "the record is left unchanged";
        }
        EXPECT_EQ(reader.error(), "Input/output error");
        EXPECT_EQ(reader.next(record), PriceListReader::Result::Failed) << "Failed stays Failed";
    }
}

// Keeps one list file in a temporary folder and offers the ways it can change: rewritten in place,
// appended to, given another time, or replaced by a different file. The helpers close what they
// write, so the bytes are in the file when they return.
class FileSourceTest : public ::testing::Test {
protected:
    // Empties and refills the file under the name, or creates it if it is gone. An existing file
    // stays the same file, unlike with replace.
    void write(const std::string& bytes) {
        FILE* f = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    // Sets the file's modification time, in nanoseconds since the epoch.
    void setModified(std::chrono::nanoseconds at) {
        const auto ns = at.count();
        // The first entry is the access time, which is left alone; the second is the modification
        // time, split into seconds and the rest. 1,500,000,000 ns become 1 s and 500,000,000 ns.
        const struct timespec times[2] = {{0, UTIME_OMIT},
                                          {time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
    }
    // A negative shift gives a time in the past.
    static std::chrono::nanoseconds fromNow(std::chrono::nanoseconds shift) {
        return std::chrono::system_clock::now().time_since_epoch() + shift;
    }
    std::chrono::system_clock::time_point modified() const {
        struct stat st {};
        EXPECT_EQ(::stat(path_.c_str(), &st), 0);
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) +
                std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    }
    void append(const std::string& bytes) {
        FILE* f = std::fopen(path_.c_str(), "ab");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    // Another file renamed over the list, as a copy made beside it and moved in is.
    void replace(const std::string& bytes) {
        // In the same folder, so the rename stays within one file system. A source already open
        // keeps the old file, while the name now leads to the new one.
        const std::string other = folder_.file("incoming");
        FILE* f = std::fopen(other.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        ASSERT_EQ(std::rename(other.c_str(), path_.c_str()), 0);
    }
    // Declared before path_, whose initial value is made from it; members are initialised in the
    // order they are declared.
    kx::test::TempFolder folder_;
    std::string path_ = folder_.file(kPriceListName);
};

using namespace std::chrono_literals;

TEST_F(FileSourceTest, ReadsAFile) {
    write("12345,1,2\r\n7,3,4");
    std::string why;
    auto source = FileSource::open(path_, why);
    ASSERT_NE(source, nullptr) << why;
    expectRecords(readAll(*source), {{"12345", 1, 2}, {"00007", 3, 4}});
}

TEST_F(FileSourceTest, MissingFileGivesTheReason) {
    std::string why;
    EXPECT_EQ(FileSource::open(path_, why), nullptr);
    EXPECT_EQ(why, "No such file or directory");
}

TEST_F(FileSourceTest, FileLockedByAnotherProgramIsNotRead) {
    write("12345,1,2\n");
    // Another open file description holding a write lock is what another program
    // writing the list looks like.
    const int holder = ::open(path_.c_str(), O_RDWR);
    ASSERT_GE(holder, 0);
    // Zeroed, so start and length are 0, which locks the whole file, and the process field is 0,
    // as this kind of lock demands.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // An ordinary fcntl lock belongs to the process and would not conflict with an open from this
    // same test. This kind belongs to the open file description, so the two opens do conflict.
    ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &lock), 0);
    std::string why;
    EXPECT_EQ(FileSource::open(path_, why), nullptr);
    EXPECT_EQ(why, "another program holds it locked");
    ::close(holder);
    EXPECT_NE(FileSource::open(path_, why), nullptr) << "readable once the lock is gone";
}

TEST_F(FileSourceTest, PipeUnderTheNameDoesNotHang) {
    // Opening a pipe for reading normally waits until someone opens it for writing. Nobody does
    // here, so the test can finish only if the source does not wait.
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    std::string why;
    EXPECT_EQ(FileSource::open(path_, why), nullptr);
    EXPECT_EQ(why, "it is not an ordinary file");
}

// Each way a list can change under an open source: every one ends the pass in failure
// instead of its end, so the records read are never taken for the whole list.
TEST_F(FileSourceTest, APassOverAFileThatChangedFails) {
    const std::string list = "A1,1,2\n21541,3,4\n";
    // One fixed time for all rows, so that the touched row differs from it by exactly 1 ns, with
    // size and bytes unchanged.
    const auto anHourAgo = fromNow(-1h);
    const struct {
        const char* name;
        std::function<void()> change;
    } changes[] = {
        {"nothing", [] {}},
        {"grown", [&] { append("21541,"); }},
        {"rewritten to the same size", [&] { write("B1,1,2\n21541,3,5\n"); }},
        {"touched by a nanosecond", [&] { setModified(anHourAgo + 1ns); }},
        {"replaced by a rename", [&] { replace(list); }},
        {"removed", [&] { std::remove(path_.c_str()); }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        // Written anew for each row, since the row before may have altered, replaced or removed
        // the file.
        write(list);
        // Set before the open, so that the row's own change is the one difference the source can
        // find.
        setModified(anHourAgo);
        std::string why;
        auto source = FileSource::open(path_, why);
        ASSERT_NE(source, nullptr) << why;
        // These four bytes are gone from the pass, so the reader below starts in the middle of the
        // first line. Its records are therefore not compared, just the way the pass ends.
        char first[4];
        ASSERT_EQ(source->read(first, sizeof first), 4) << "the pass has begun";
        c.change();
        PriceListReader reader(*source);
        PriceRecord record;
        PriceListReader::Result r;
        // Passes over the records; the first other result is what the checks below need.
        while ((r = reader.next(record)) == PriceListReader::Result::Record) {
        }
        if (std::string(c.name) == "nothing") {
            EXPECT_EQ(r, PriceListReader::Result::End);
            EXPECT_TRUE(source->isStill());
        } else {
            EXPECT_EQ(r, PriceListReader::Result::Failed);
            EXPECT_EQ(reader.error(), kFileChangedReason);
            EXPECT_FALSE(source->isStill());
        }
    }
}

// A list last modified long ago is read through and given back at its first byte,
// without a wait.
TEST_F(FileSourceTest, OpenStillGivesAnOldListFromItsStart) {
    write("12345,1,2\r\n7,3,4");
    setModified(fromNow(-1h));
    const auto started = std::chrono::steady_clock::now();
    std::string why;
    // The first duration is how long the list must have stood unchanged, the second the longest
    // wait for that. An hour is well past 10 s, so the open must return in less than 5 s.
    auto source = FileSource::openStill(path_, why, {10s, 30s});
    ASSERT_NE(source, nullptr) << why;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The check has already read the file through, so this also shows that the source was put back
    // to its first byte.
    expectRecords(readAll(*source), {{"12345", 1, 2}, {"00007", 3, 4}});

    std::remove(path_.c_str());
    EXPECT_EQ(FileSource::openStill(path_, why), nullptr);
    EXPECT_EQ(why, "No such file or directory");
}

TEST_F(FileSourceTest, OpenStillWaitsForAJustWrittenListToStandStill) {
    write("12345,1,2\n");
    std::string why;
    auto source = FileSource::openStill(path_, why, {300ms, 3s});
    ASSERT_NE(source, nullptr) << why;
    // Measured from the file's own modification time, not from the call, since the quiet time
    // counts from the last write.
    EXPECT_GE(std::chrono::system_clock::now() - modified(), 300ms);
    expectRecords(readAll(*source), {{"12345", 1, 2}});
}

// A copy that pauses between its writes for less than the quiet time.
TEST_F(FileSourceTest, OpenStillRefusesAListWrittenAgainWhileItSettles) {
    // The last line is cut inside its style. Taken as it stands, it would give the record 00216,
    // where the finished list has 21641.
    write("12345,1,2\n216");
    // Writes after about 50 ms, well inside the 2 s the list has to stand still.
    std::thread writer([this] {
        std::this_thread::sleep_for(50ms);
        append("41,3,4\n");
    });
    std::string why;
    auto source = FileSource::openStill(path_, why, {2s, 6s});
    // Joined before the checks: the thread uses the fixture, and destroying a thread that is still
    // joinable ends the program.
    writer.join();
    EXPECT_EQ(source, nullptr);
    EXPECT_EQ(why, kFileChangedReason);
}

// A modification time the clock has not reached yet: the wait is bounded, and a list
// unchanged through it is taken.
TEST_F(FileSourceTest, OpenStillWaitsAtMostItsBoundForAListDatedAhead) {
    write("12345,1,2\n");
    setModified(fromNow(1h));
    const auto started = std::chrono::steady_clock::now();
    std::string why;
    auto source = FileSource::openStill(path_, why, {100ms, 300ms});
    ASSERT_NE(source, nullptr) << why;
    const auto waited = std::chrono::steady_clock::now() - started;
    // A list dated an hour ahead cannot become 100 ms old in this time, so the wait runs to its
    // full bound of 300 ms and not to the quiet time.
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 10s);
    expectRecords(readAll(*source), {{"12345", 1, 2}});
}

// After the check pass the list must still be the one checked: replaced before the
// second pass, it gives no record; changed during it, the pass fails at its end.
TEST_F(FileSourceTest, TheSecondPassFailsOnAListChangedAfterTheCheck) {
    for (const bool beforeTheFirstRecord : {true, false}) {
        SCOPED_TRACE(beforeTheFirstRecord ? "replaced between the passes"
                                          : "grown during the pass");
        write("A1,1,2\nB2,3,4\n");
        setModified(fromNow(-1h));
        std::string why;
        // With both durations 0 there is no settling wait, so the test goes straight to the
        // changes made after the check.
        auto source = FileSource::openStill(path_, why, {0ms, 0ms});
        ASSERT_NE(source, nullptr) << why;
        PriceListReader reader(*source);
        PriceRecord record;
        if (beforeTheFirstRecord) {
            replace("A1,9,9\nB2,9,9\n");
        } else {
            ASSERT_EQ(reader.next(record), PriceListReader::Result::Record);
            append("21541,");
            // The second record was in the list that was checked, so it still comes. The failure
            // takes the place of the End that would follow, and the appended "21541," is not given
            // as a record.
            ASSERT_EQ(reader.next(record), PriceListReader::Result::Record);
            EXPECT_EQ(record.Style, "000B2");
        }
        EXPECT_EQ(reader.next(record), PriceListReader::Result::Failed);
        EXPECT_EQ(reader.error(), kFileChangedReason);
    }
}

}  // namespace
}  // namespace kx
