// The unformatted sequential file: byte-exact round trips, and each malformed file
// refused with the record and offset where it goes wrong.
#include "engine/seqfile.h"

#include <gtest/gtest.h>

namespace kx {
namespace {

// Checks the text form of a sequential file in both directions. The write helper joins the encoded
// records and adds the end mark, and parseSequential turns such a string back into records,
// returning a message when the data is malformed and something that tests false when it is not.
// The tests compare written bytes with literals, feed written output back through the parser, and
// run hand-made strings through it. They share no state, so each stands alone.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string write(const std::vector<Bytes>& records) {
    std::string out;
    for (const Bytes& r : records) appendSequentialRecord(out, r);
    return out + kSequentialEnd;
}

TEST(Sequential, WritesTheKnownForm) {
    EXPECT_EQ(write({bytesOf("abc"), bytesOf("")}), std::string("3,abc\r\n0,\r\n\x1a"));
    EXPECT_EQ(write({}), "\x1a");
}

// A record's length comes before its data, so CR LF, a comma or the end mark inside a record must
// be read as data and not as structure.
TEST(Sequential, RecordsHoldingAnyBytesRoundTripExactly) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    const std::vector<Bytes> records = {bytesOf("plain record"), bytesOf("line\r\nbreak"),
                                        bytesOf("\x1a"),         bytesOf("\r\n"),
                                        bytesOf("12,34\r\n"),    all,
                                        Bytes(370, ' ')};
    const std::string file = write(records);
    std::vector<Bytes> parsed;
    const auto fault = parseSequential(file, parsed);
    ASSERT_FALSE(fault) << *fault;
    EXPECT_EQ(parsed, records);
    // Equal records alone would not show that the bytes match, so the parsed records are written
    // again and compared with the first output.
    EXPECT_EQ(write(parsed), file);
}

TEST(Sequential, PaddingWithMoreEndMarksIsAccepted) {
    std::vector<Bytes> parsed;
    // The record takes six bytes, the first mark ends the file at offset 6, and the two further
    // marks are tolerated; other bytes there are refused, as the last malformed case shows.
    EXPECT_FALSE(parseSequential(std::string("2,ab\r\n\x1a\x1a\x1a"), parsed));
    EXPECT_EQ(parsed, std::vector<Bytes>{bytesOf("ab")});
}

struct Malformed {
    // Built from a plain literal, so a case containing a NUL byte would be cut short there.
    std::string data;
    std::size_t kept;  // records parsed before the fault
    const char* fault;
};

TEST(Sequential, MalformedFilesNameTheRecordAndOffset) {
    // Offsets count from zero over the whole file. In "2,ab\r\n9,abc\r\n\x1a" the first record
    // fills 0 to 5 and "9," fills 6 and 7, so the data starts at 8 with six bytes left. In
    // "5,abc\r\n\x1a" the five bytes swallow the CR LF, so the missing terminator is reported at
    // 7.
    const Malformed cases[] = {
        {"", 0, "the file ends at byte offset 0 without its end mark (Ctrl-Z)"},
        {"3,abc\r\n", 1,
         "the file ends at byte offset 7 after record 1 without its end mark (Ctrl-Z)"},
        {"3,abc\r\nx\x1a", 1, "record 2 at byte offset 7: the length is not a decimal number"},
        {",abc\r\n\x1a", 0, "record 1 at byte offset 0: the length is not a decimal number"},
        {"-3,abc\r\n\x1a", 0, "record 1 at byte offset 0: the length is not a decimal number"},
        {" 3,abc\r\n\x1a", 0, "record 1 at byte offset 0: the length is not a decimal number"},
        {"3abc\r\n\x1a", 0, "record 1 at byte offset 1: the length is not followed by a comma"},
        {"3", 0, "record 1 at byte offset 1: the length is not followed by a comma"},
        {"1234567890,x\r\n\x1a", 0, "record 1 at byte offset 0: the length is too large"},
        {"2,ab\r\n9,abc\r\n\x1a", 1,
         "record 2 at byte offset 8: the record's 9 bytes run past the end of the file (6 bytes "
         "remain)"},
        {"5,abc\r\n\x1a", 0, "record 1 at byte offset 7: the record is not followed by CR LF"},
        {"3,abc\n\x1a", 0, "record 1 at byte offset 5: the record is not followed by CR LF"},
        {"3,abc\r", 0, "record 1 at byte offset 5: the record is not followed by CR LF"},
        {"3,abc", 0, "record 1 at byte offset 5: the record is not followed by CR LF"},
        {"3,abc\r\n\x1a\r\n", 1, "data after the end mark (Ctrl-Z) at byte offset 8"},
    };
    for (const auto& c : cases) {
        std::vector<Bytes> parsed;
        const auto fault = parseSequential(c.data, parsed);
        // Must stop the test on failure, because the next line dereferences the fault.
        ASSERT_TRUE(fault) << c.data;
        EXPECT_EQ(*fault, c.fault);
        EXPECT_EQ(parsed.size(), c.kept) << c.fault;
    }
}

}  // namespace
}  // namespace kx
