// The record file on real SQLite files in a temporary folder, with a real second
// process where locking is the point.

#include "engine/record_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "engine/packed.h"
#include "engine/sqlite_for_testing.h"
#include "tests/engine/record_layout.h"
#include "tests/support/child_process.h"
#include "tests/support/record_place.h"
#include "tests/support/temp_folder.h"

namespace kx {
namespace {

using namespace kx::testing;
namespace fs = std::filesystem;

// The caller chooses the buffer size, and encodePacked fills the whole of it. A value that does
// not fit is recorded as a test failure here, so callers can compare the bytes directly.
Bytes packed(std::int64_t scaled, std::size_t size) {
    Bytes out(size);
    EXPECT_TRUE(encodePacked(scaled, out));
    return out;
}

TEST(PackedDecimal, KnownVectorsInEightBytesWithTwoDecimals) {
    // Each digit takes half a byte, packed to the right, and the last half byte is the sign. 6140
    // gives the nibbles 6 1 4 0 F, which end the buffer as 06 14 0F with zeros filling the left.
    EXPECT_EQ(packed(6140, 8), (Bytes{0, 0, 0, 0, 0, 0x06, 0x14, 0x0F}));
    EXPECT_EQ(packed(-300, 8), (Bytes{0, 0, 0, 0, 0, 0, 0x30, 0x0D}));
    EXPECT_EQ(packed(0, 8), (Bytes{0, 0, 0, 0, 0, 0, 0x00, 0x0F}));
    // Eight bytes are sixteen nibbles, one of them the sign, so 999999999999999 with its 15 digits
    // is the largest value that fits. Starting back at 42 shows that decodePacked really stores a
    // result, also for 0.
    for (std::int64_t v : {6140LL, -300LL, 0LL, 999999999999999LL, -1LL}) {
        std::int64_t back = 42;
        ASSERT_TRUE(decodePacked(packed(v, 8), back)) << v;
        EXPECT_EQ(back, v);
    }
}

TEST(PackedDecimal, AcceptsTheOtherPositiveSignAndTheFullRange) {
    std::int64_t v = 0;
    // The sign nibble C counts as positive just as F does: the nibbles 1 2 3 C read as 123.
    ASSERT_TRUE(decodePacked(Bytes{0x12, 0x3C}, v));
    EXPECT_EQ(v, 123);
    // Both ends of the 64-bit range have 19 digits, which with the sign fill ten bytes exactly.
    // INT64_MIN is the delicate one, since its magnitude is one more than a signed 64-bit integer
    // can hold as a positive number.
    for (std::int64_t edge : {INT64_MAX, INT64_MIN}) {
        ASSERT_TRUE(decodePacked(packed(edge, 10), v));
        EXPECT_EQ(v, edge);
    }
}

TEST(PackedDecimal, RefusesWhatIsNotPackedOrDoesNotFit) {
    // The 7 is checked again after all the refusals: a decode that fails must leave the caller's
    // value as it was.
    std::int64_t v = 7;
    EXPECT_FALSE(decodePacked(Bytes{0x1A, 0x2F}, v));  // digit nibble above 9
    EXPECT_FALSE(decodePacked(Bytes{0x12, 0x34}, v));  // sign nibble 4
    EXPECT_FALSE(decodePacked(Bytes{}, v));
    EXPECT_FALSE(decodePacked(Bytes(10, 0x99), v));  // 19 nines and a sign 9
    Bytes nines(10, 0x99);
    // With F as the sign the nibbles are now valid, so it is the size alone that is refused:
    // 9999999999999999999 is above the limit of 9223372036854775807.
    nines.back() = 0x9F;  // 19 nines leave the 64-bit range
    EXPECT_FALSE(decodePacked(nines, v));
    EXPECT_EQ(v, 7);

    // Two bytes hold three digits and a sign. The 0xAA filling shows whether a refused encode has
    // touched the buffer, and -999 then fills it to the last nibble as 99 9D.
    Bytes two{0xAA, 0xAA};
    EXPECT_FALSE(encodePacked(1000, two));  // 3 digits at most
    EXPECT_EQ(two, (Bytes{0xAA, 0xAA}));
    EXPECT_TRUE(encodePacked(-999, two));
    EXPECT_EQ(two, (Bytes{0x99, 0x9D}));
}

// A child process running the test helper, talking over pipes.
class Helper : public kx::test::ChildProcess {
public:
    // The words in args follow the helper program's path on its command line. In these tests the
    // first one names what the helper is to do and the second is the record file.
    explicit Helper(std::vector<std::string> args)
        : ChildProcess(kx::test::commandLine(KX_RECORD_FILE_HELPER, std::move(args))) {}
};

using test::Backend;

// A record file ITEMS.BTR, open, on the back end the test runs on.
class RecordFileFixture : public ::testing::Test {
protected:
    explicit RecordFileFixture(Backend backend) : place(backend) {}

    // The lock wait is set to 200 ms before the file is opened, so a test that runs into a lock
    // held elsewhere gets its answer quickly. The timing test below counts on this value when it
    // expects at least 150 ms to pass.
    void SetUp() override {
        KX_NEED_BACKEND(place.backend());
        ::setenv("KESTRIX_LOCK_WAIT_MS", "200", 1);
        path = place.file("ITEMS.BTR");
        ASSERT_EQ(RecordFile::Create(path, itemSpec()), status::Success);
        ASSERT_EQ(file.Open(path), status::Success) << file.lastError();
    }

    // A failed ASSERT here ends this helper and marks the test as failed, but the calling test
    // goes on with its next line.
    void insert(const Item& item) {
        ASSERT_EQ(file.Insert(makeRecord(item)), status::Success) << item.code << file.lastError();
    }

    // Codes met along a key from its first record (or from its last, backwards).
    std::vector<std::string> walk(int key, bool forward = true) {
        // The walk moves the position of the shared file and leaves it past the end. It stops at
        // the first status that is not Success, and the check after the loop tells a real end from
        // an error that cut the list short.
        std::vector<std::string> codes;
        Status s = forward ? file.GetFirst(key) : file.GetLast(key);
        while (s == status::Success) {
            codes.push_back(codeOf(file.currentRecord()));
            s = forward ? file.GetNext(key) : file.GetPrevious(key);
        }
        EXPECT_EQ(s, status::EndOfFile);
        return codes;
    }

    // The key buffer is a whole record, of which the fields that make up the key matter. A test
    // therefore fills in just those fields and leaves the rest at their defaults.
    Status getEqual(int key, const Item& item) { return file.GetEqual(key, makeRecord(item)); }

    std::int64_t count(RecordFile& f) {
        // Starting at -1 keeps a failed count from looking like an empty file.
        std::int64_t n = -1;
        EXPECT_EQ(f.RecordCount(n), status::Success);
        return n;
    }

    bool onSqlite() const { return place.backend() == Backend::Sqlite; }

    // Members are destroyed in reverse order, so file is gone before the place it lies in. Keep
    // place first, also because path and file depend on it during the test.
    test::RecordPlace place;
    std::string path;
    RecordFile file;
};

// The record file's promises, on both back ends.
class RecordFileTest : public ::testing::WithParamInterface<Backend>, public RecordFileFixture {
protected:
    // The back end comes from the test parameter, so each TEST_P body runs once for every back end
    // in the list below.
    RecordFileTest() : RecordFileFixture(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(Backends, RecordFileTest, ::testing::ValuesIn(test::kAllBackends),
                         test::BackendName());

// What SQLite itself does: its plans, its locks and side files, the disk under it.
class SqliteRecordFileTest : public RecordFileFixture {
protected:
    // dir refers into place, a member of the base class, which is built before this reference and
    // destroyed after it.
    SqliteRecordFileTest() : RecordFileFixture(Backend::Sqlite), dir(place.folder()) {}
    const test::TempFolder& dir;
};

using Strings = std::vector<std::string>;

// The cases run in order on one open file, so each starts from the position and the records the
// earlier ones left. The update with no current record, for example, relies on the failed Gets
// before it having dropped the position. Adding or moving a case can change what a later one
// meets.
TEST_P(RecordFileTest, EachOperationReturnsItsStatus) {
    insert({.code = "A1", .style = "RED"});
    insert({.code = "A2", .style = "RED"});
    struct Case {
        const char* what;
        std::function<Status(RecordFile&)> op;
        Status expected;
    };
    // A record of the right length, so that Update and Insert are refused for the missing position
    // or the closed file and not for the buffer.
    const Bytes spare = makeRecord({.code = "Z9"});
    const std::vector<Case> cases = {
        {"get first", [](RecordFile& f) { return f.GetFirst(kCodeKey); }, status::Success},
        {"get equal, no such value",
         [](RecordFile& f) { return f.GetEqual(kCodeKey, makeRecord({.code = "NONE"})); },
         status::KeyNotFound},
        {"insert a duplicate on a unique key",
         [](RecordFile& f) { return f.Insert(makeRecord({.code = "A1"})); }, status::DuplicateKey},
        {"key number not in the file", [](RecordFile& f) { return f.GetFirst(1); },
         status::InvalidKeyNumber},
        {"key number out of range", [](RecordFile& f) { return f.GetFirst(200); },
         status::InvalidKeyNumber},
        {"update with no current record", [&](RecordFile& f) { return f.Update(spare); },
         status::NoCurrentRecord},
        {"delete with no current record", [](RecordFile& f) { return f.Delete(); },
         status::NoCurrentRecord},
        {"get next with no current record", [](RecordFile& f) { return f.GetNext(kCodeKey); },
         status::NoCurrentRecord},
        {"get next after a failed get",
         [](RecordFile& f) {
             (void)f.GetFirst(kCodeKey);
             (void)f.GetFirst(1);
             // The first Get did find a record, but the failed one on key 1 drops that position,
             // so there is nothing to go on from.
             return f.GetNext(kCodeKey);
         },
         status::NoCurrentRecord},
        {"get next past the last",
         [](RecordFile& f) {
             (void)f.GetLast(kCodeKey);
             return f.GetNext(kCodeKey);
         },
         status::EndOfFile},
        {"get previous before the first",
         [](RecordFile& f) {
             (void)f.GetFirst(kStyleKey);
             return f.GetPrevious(kStyleKey);
         },
         status::EndOfFile},
        {"get greater or equal beyond the last",
         [](RecordFile& f) { return f.GetGreaterOrEqual(kCodeKey, makeRecord({.code = "ZZ"})); },
         status::EndOfFile},
        {"update changing a key that is not modifiable",
         [](RecordFile& f) {
             (void)f.GetFirst(kCodeKey);
             // The style stays RED as it is on file, so the code is the one key that changes and
             // the one that can cause the refusal.
             return f.Update(makeRecord({.code = "A3", .style = "RED"}));
         },
         status::NotModifiable},
        {"update changing a modifiable key",
         [](RecordFile& f) {
             (void)f.GetFirst(kCodeKey);
             // The code stays A1, so the change touches keys that may be modified. From here on A1
             // is BLUE for the cases that follow.
             return f.Update(makeRecord({.code = "A1", .style = "BLUE"}));
         },
         status::Success},
        {"update that changes nothing",
         [](RecordFile& f) {
             (void)f.GetFirst(kCodeKey);
             // The bytes given back are exactly those just read, which must count neither as a
             // duplicate of the record itself nor as a key change.
             Bytes r(f.currentRecord().begin(), f.currentRecord().end());
             return f.Update(r);
         },
         status::Success},
        {"insert of the wrong length", [](RecordFile& f) { return f.Insert(Bytes(10, ' ')); },
         status::RecordBuffer},
        {"get equal with a short key buffer",
         [](RecordFile& f) { return f.GetEqual(kCodeKey, Bytes(8, ' ')); }, status::RecordBuffer},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.op(file), c.expected) << c.what << ": " << file.lastError();
    }
    // The refused inserts and updates have left no trace: the two records from the start are still
    // there with their codes.
    EXPECT_EQ(walk(kCodeKey), (Strings{"A1", "A2"}));

    // A file object that was never opened answers NotOpen to each of these calls, Close included,
    // before it looks at keys or buffers.
    RecordFile closed;
    EXPECT_EQ(closed.GetFirst(kCodeKey), status::NotOpen);
    EXPECT_EQ(closed.Insert(spare), status::NotOpen);
    EXPECT_EQ(closed.Close(), status::NotOpen);
    std::int64_t n;
    EXPECT_EQ(closed.RecordCount(n), status::NotOpen);
}

TEST_F(SqliteRecordFileTest, OpenAndCreateReportBadNamesFoldersAndSpecs) {
    RecordFile other;
    // The two failures are told apart: a missing file in an existing folder is FileNotFound, while
    // a missing folder is DirectoryError. A name that is empty or that names a folder is
    // InvalidFileName, with or without the slash at the end.
    EXPECT_EQ(other.Open(dir.file("MISSING.BTR")), status::FileNotFound);
    EXPECT_EQ(other.Open(dir.file("NOFOLDER/ITEMS.BTR")), status::DirectoryError);
    EXPECT_EQ(other.Open(""), status::InvalidFileName);
    EXPECT_EQ(other.Open(dir.path()), status::InvalidFileName);
    EXPECT_EQ(other.Open(dir.path() + "/"), status::InvalidFileName);
    EXPECT_FALSE(other.isOpen());

    EXPECT_EQ(RecordFile::Create(path, itemSpec()), status::FileExists);
    EXPECT_EQ(RecordFile::Create(dir.file("NOFOLDER/NEW.BTR"), itemSpec()), status::DirectoryError);
    EXPECT_EQ(RecordFile::Create("", itemSpec()), status::InvalidFileName);

    // Each attempt starts again from a good description and spoils one thing in it, so the status
    // can be put down to that one fault.
    FileSpec bad = itemSpec();
    bad.recordLength = 0;
    EXPECT_EQ(RecordFile::Create(dir.file("B1.BTR"), bad), status::RecordBuffer);
    bad = itemSpec();
    // Positions count from 1, so position kRecordLength is the last byte of the record and seven
    // of the segment's eight bytes would lie outside.
    bad.keys[0].segments[0].position = kRecordLength;  // 8 bytes from the last byte
    EXPECT_EQ(RecordFile::Create(dir.file("B2.BTR"), bad), status::KeyDefinition);
    bad = itemSpec();
    bad.keys[1].segments.clear();
    EXPECT_EQ(RecordFile::Create(dir.file("B3.BTR"), bad), status::KeyDefinition);
    bad = itemSpec();
    bad.keys[2].number = kCodeKey;
    EXPECT_EQ(RecordFile::Create(dir.file("B4.BTR"), bad), status::KeyDefinition);
    bad = itemSpec();
    bad.keys[2].segments[0].length = 3;  // no 3-byte integers
    EXPECT_EQ(RecordFile::Create(dir.file("B5.BTR"), bad), status::KeyDefinition);
    bad = itemSpec();
    bad.keys[2].number = 119;
    EXPECT_EQ(RecordFile::Create(dir.file("B6.BTR"), bad), status::KeyDefinition);
    bad = itemSpec();
    bad.pageSize = 1000;
    EXPECT_EQ(RecordFile::Create(dir.file("B7.BTR"), bad), status::PageSize);
    // The description is refused before a file appears under the name; a leftover would make a
    // corrected second attempt fail with FileExists.
    for (const char* name :
         {"B1.BTR", "B2.BTR", "B3.BTR", "B4.BTR", "B5.BTR", "B6.BTR", "B7.BTR"}) {
        EXPECT_FALSE(fs::exists(dir.file(name))) << name;
    }
    // Nothing is left behind beside the one good file and its journal's side files.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        // rfind with start 0 tests for a prefix, so ITEMS.BTR itself passes and so does a side
        // file such as ITEMS.BTR-wal.
        EXPECT_EQ(entry.path().filename().string().rfind("ITEMS.BTR", 0), 0u) << entry.path();
    }
}

// The same faults as in the SQLite test above, but looked at through RecordFile::Exists instead of
// the file system, so that the rule is checked on each back end.
TEST_P(RecordFileTest, CreateRefusesABadDescriptionAndMakesNoFile) {
    struct Case {
        const char* what;
        std::function<void(FileSpec&)> spoil;
        Status expected;
    };
    const std::vector<Case> cases = {
        {"record length 0", [](FileSpec& s) { s.recordLength = 0; }, status::RecordBuffer},
        {"a key from the record's last byte on",
         [](FileSpec& s) { s.keys[0].segments[0].position = kRecordLength; },
         status::KeyDefinition},
        {"a key without segments", [](FileSpec& s) { s.keys[1].segments.clear(); },
         status::KeyDefinition},
        {"a key number twice", [](FileSpec& s) { s.keys[2].number = kCodeKey; },
         status::KeyDefinition},
        {"a 3-byte integer", [](FileSpec& s) { s.keys[2].segments[0].length = 3; },
         status::KeyDefinition},
        {"key number 119", [](FileSpec& s) { s.keys[2].number = 119; }, status::KeyDefinition},
        {"page size 1000", [](FileSpec& s) { s.pageSize = 1000; }, status::PageSize},
    };
    for (const Case& c : cases) {
        // A fresh description for each case keeps the faults from adding up.
        FileSpec spec = itemSpec();
        c.spoil(spec);
        // All cases share one name. That works because a refused Create leaves nothing behind; a
        // leftover would turn the next case's status into FileExists.
        const std::string bad = place.file("BAD.BTR");
        // Declared inside the loop, so a text left by an earlier case cannot pass for this one's
        // explanation.
        std::string why;
        EXPECT_EQ(RecordFile::Create(bad, spec, &why), c.expected) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
        EXPECT_FALSE(RecordFile::Exists(bad)) << c.what;
    }
    // Creating over an existing file is refused and leaves that file in place.
    EXPECT_EQ(RecordFile::Create(path, itemSpec()), status::FileExists);
    EXPECT_TRUE(RecordFile::Exists(path));
    RecordFile other;
    EXPECT_EQ(other.Open(place.file("MISSING.BTR")), status::FileNotFound);
    EXPECT_FALSE(other.isOpen());
}

TEST_P(RecordFileTest, ReopenedFileHasItsDescriptionAndRecords) {
    insert({.code = "A1", .style = "RED"});
    ASSERT_EQ(file.Close(), status::Success);
    // Opened read-only, so the checks below cover two things: the description as read back from
    // storage, and the refusal of writes.
    ASSERT_EQ(file.Open(path, OpenMode::ReadOnly), status::Success);
    EXPECT_EQ(file.spec().recordLength, kRecordLength);
    ASSERT_EQ(file.spec().keys.size(), itemSpec().keys.size());
    const auto& keys = file.spec().keys;
    // Keys are looked up by number, so the test does not depend on the order in which they come
    // back. The result is a copy, and the number must be one that itemSpec defines.
    const auto byNumber = [&](int number) {
        return *std::find_if(keys.begin(), keys.end(),
                             [&](const KeyDef& k) { return k.number == number; });
    };
    const KeyDef style = byNumber(kStyleKey);
    EXPECT_EQ(style.number, kStyleKey);
    EXPECT_TRUE(style.duplicates);
    // The whole collating table has to come back, since the order of the stored keys depends on
    // it.
    EXPECT_EQ(style.collating, upperCaseTable());
    EXPECT_FALSE(byNumber(kCodeKey).modifiable);
    EXPECT_TRUE(byNumber(kStyleStoreKey).segments[1].descending);
    EXPECT_TRUE(byNumber(kStyleStoreKey).segments[0].caseInsensitive);
    EXPECT_EQ(byNumber(kMoneyKey).segments[0].type, KeyType::Money);
    EXPECT_EQ(count(file), 1);
    EXPECT_EQ(file.Insert(makeRecord({.code = "A2"})), status::AccessDenied);
    // Reading still works and gives a current record, so the AccessDenied from Delete comes from
    // the open mode and not from a missing position.
    EXPECT_EQ(file.GetFirst(kCodeKey), status::Success);
    EXPECT_EQ(file.Delete(), status::AccessDenied);
    EXPECT_EQ(count(file), 1);
}

TEST_P(RecordFileTest, DuplicatesComeBackInInsertionOrderBothWays) {
    // The styles are mixed on purpose: the order of insertion differs from the key order, and BETA
    // comes in as the first, third and fifth record.
    insert({.code = "B1", .style = "BETA"});
    insert({.code = "A1", .style = "ALPHA"});
    insert({.code = "B2", .style = "BETA"});
    insert({.code = "C1", .style = "GAMMA"});
    insert({.code = "B3", .style = "BETA"});
    insert({.code = "A2", .style = "ALPHA"});
    EXPECT_EQ(walk(kStyleKey), (Strings{"A1", "A2", "B1", "B2", "B3", "C1"}));
    // Backwards is the exact mirror, duplicates included: B3, B2, B1 and not B1, B2, B3.
    EXPECT_EQ(walk(kStyleKey, false), (Strings{"C1", "B3", "B2", "B1", "A2", "A1"}));

    // Get Equal lands on the first inserted of the duplicates. The steps that follow go to B2,
    // back to B1, and then across the edge of the group to A2, the last inserted ALPHA.
    ASSERT_EQ(getEqual(kStyleKey, {.style = "BETA"}), status::Success);
    EXPECT_EQ(codeOf(file.currentRecord()), "B1");
    ASSERT_EQ(file.GetNext(kStyleKey), status::Success);
    EXPECT_EQ(codeOf(file.currentRecord()), "B2");
    ASSERT_EQ(file.GetPrevious(kStyleKey), status::Success);
    EXPECT_EQ(codeOf(file.currentRecord()), "B1");
    ASSERT_EQ(file.GetPrevious(kStyleKey), status::Success);
    EXPECT_EQ(codeOf(file.currentRecord()), "A2");

    // No style is just B, and B sorts before BETA, so the search lands on the first BETA record.
    ASSERT_EQ(file.GetGreaterOrEqual(kStyleKey, makeRecord({.style = "B"})), status::Success);
    EXPECT_EQ(codeOf(file.currentRecord()), "B1");
}

TEST_P(RecordFileTest, CollatingTableAndCaseInsensitiveKeysFindOtherCases) {
    insert({.code = "1", .style = "BANANA", .store = 1});
    insert({.code = "2", .style = "APPLE", .store = 1});
    insert({.code = "3", .style = "cherry", .store = 1});
    // Upper-cased, "APPLE" < "BANANA" < "CHERRY" although 'c' sorts after 'B' in ASCII.
    EXPECT_EQ(walk(kStyleKey), (Strings{"2", "1", "3"}));
    ASSERT_EQ(getEqual(kStyleKey, {.style = "banana"}), status::Success);
    EXPECT_EQ(codeOf(file.currentRecord()), "1");
    ASSERT_EQ(getEqual(kStyleKey, {.style = "Cherry"}), status::Success);
    EXPECT_EQ(codeOf(file.currentRecord()), "3");
    // The key of two segments gets the same result by another way: its style segment is marked
    // case insensitive instead of carrying a collating table.
    ASSERT_EQ(getEqual(kStyleStoreKey, {.style = "apple", .store = 1}), status::Success);
    EXPECT_EQ(codeOf(file.currentRecord()), "2");
    // A search that finds nothing also empties the current record, so a caller cannot go on using
    // the one found before.
    EXPECT_EQ(getEqual(kCodeKey, {.code = "x"}), status::KeyNotFound);
    EXPECT_TRUE(file.currentRecord().empty());
}

TEST_P(RecordFileTest, MultiSegmentKeyWithADescendingSegment) {
    insert({.code = "1", .style = "B", .store = 1});
    insert({.code = "2", .style = "a", .store = -5});
    insert({.code = "3", .style = "A", .store = 7});
    insert({.code = "4", .style = "b", .store = 300});
    insert({.code = "5", .style = "A", .store = 2});
    // Style without regard to case, then store from high to low.
    EXPECT_EQ(walk(kStyleStoreKey), (Strings{"3", "5", "2", "4", "1"}));
    EXPECT_EQ(walk(kStyleStoreKey, false), (Strings{"1", "4", "2", "5", "3"}));
    // Greater or equal means later in key order, and the store segment runs downwards. From store
    // 3 the next one along is therefore store 2, record 5, and not store 7.
    ASSERT_EQ(file.GetGreaterOrEqual(kStyleStoreKey, makeRecord({.style = "a", .store = 3})),
              status::Success);
    EXPECT_EQ(codeOf(file.currentRecord()), "5");
}

TEST_P(RecordFileTest, NumbersDatesAndMoneySortByValue) {
    struct Row {
        const char* code;
        std::int32_t qty;
        double price;
        int year, month, day;
        std::int64_t cents;
    };
    // The values are picked so that comparing raw bytes or text goes wrong: negative numbers,
    // numbers beyond 16 bits, tiny and huge doubles, a negative zero, a date of all zeros, and
    // days such as 3 and 21 in one month.
    const std::vector<Row> rows = {
        {"p", 5, 1.5, 2021, 12, 21, 6140},   {"q", -3, -2.25, 1999, 1, 31, -300},
        {"r", 0, 0.0, 2021, 2, 1, 0},        {"s", -70000, -1e10, 0, 0, 0, -123456789},
        {"t", 70000, 1e-9, 2021, 12, 3, 99}, {"u", -1, -0.0, 1999, 12, 1, -1},
    };
    for (const Row& r : rows) {
        insert({.code = r.code,
                .qty = r.qty,
                .price = r.price,
                .year = r.year,
                .month = r.month,
                .day = r.day,
                .cents = r.cents});
    }
    // The quantities in this order are -70000, -3, -1, 0, 5 and 70000.
    EXPECT_EQ(walk(kQtyKey), (Strings{"s", "q", "u", "r", "p", "t"}));
    EXPECT_EQ(walk(kPriceKey), (Strings{"s", "q", "r", "u", "t", "p"}));  // -0 ties with 0
    // Year counts before month and month before day: 0, then 1999-1-31, 1999-12-1, 2021-2-1,
    // 2021-12-3 and 2021-12-21.
    EXPECT_EQ(walk(kDateKey), (Strings{"s", "q", "u", "r", "t", "p"}));
    // In cents the order is -123456789, -300, -1, 0, 99 and 6140, so among negative amounts the
    // larger magnitude has to sort first.
    EXPECT_EQ(walk(kMoneyKey), (Strings{"s", "q", "u", "r", "t", "p"}));
    EXPECT_EQ(walk(kMoneyKey, false), (Strings{"p", "t", "r", "u", "q", "s"}));

    // Searching for -0.0 finds r, whose price is 0.0: both zeros make the same key, and r was
    // inserted before u.
    ASSERT_EQ(getEqual(kPriceKey, {.price = -0.0}), status::Success);
    EXPECT_EQ(codeOf(file.currentRecord()), "r");
    ASSERT_EQ(getEqual(kMoneyKey, {.cents = -300}), status::Success);
    EXPECT_EQ(codeOf(file.currentRecord()), "q");
    // The day after r's date, 2021-2-1, so r is already behind and the next record on is t with
    // 2021-12-3.
    ASSERT_EQ(file.GetGreaterOrEqual(kDateKey, makeRecord({.year = 2021, .month = 2, .day = 2})),
              status::Success);
    EXPECT_EQ(codeOf(file.currentRecord()), "t");
}

TEST_P(RecordFileTest, UpdateKeepsThePositionAndInsertBecomesCurrent) {
    for (const char* code : {"1", "2", "3", "4"}) insert({.code = code, .style = "SAME"});
    ASSERT_EQ(getEqual(kStyleKey, {.style = "same"}), status::Success);
    ASSERT_EQ(file.GetNext(kStyleKey), status::Success);
    ASSERT_EQ(codeOf(file.currentRecord()), "2");
    // Neither the code nor the style changes here, just the note, so the Get Next below has to go
    // on from record 2 as if nothing had happened.
    ASSERT_EQ(file.Update(makeRecord({.code = "2", .style = "SAME", .note = "updated"})),
              status::Success);
    ASSERT_EQ(file.GetNext(kStyleKey), status::Success);
    EXPECT_EQ(codeOf(file.currentRecord()), "3");
    // Updated twice in a row: the version check follows our own updates.
    ASSERT_EQ(file.Update(makeRecord({.code = "3", .style = "SAME", .note = "one"})),
              status::Success);
    ASSERT_EQ(file.Update(makeRecord({.code = "3", .style = "SAME", .note = "two"})),
              status::Success);
    EXPECT_EQ(textAt(file.currentRecord(), kNoteOffset, 36), "two");

    // The position follows a record whose (modifiable) key moved.
    ASSERT_EQ(file.Update(makeRecord({.code = "3", .style = "AAA"})), status::Success);
    // Record 3 now sorts before the SAME group, so the next one is 1, the first of that group. Had
    // the old place been kept, it would be 4.
    EXPECT_EQ(file.GetNext(kStyleKey), status::Success);
    EXPECT_EQ(codeOf(file.currentRecord()), "1");

    // Code 0 is the lowest, so an end of file on Get Previous shows that the position moved to the
    // record just inserted.
    insert({.code = "0", .style = "SAME"});
    ASSERT_EQ(file.GetPrevious(kCodeKey), status::EndOfFile);
    // Codes sort as text, which puts 25 between 2 and 3; Get Next from the new record must give 3.
    insert({.code = "25", .style = "SAME"});
    ASSERT_EQ(file.GetNext(kCodeKey), status::Success);
    EXPECT_EQ(codeOf(file.currentRecord()), "3");
    ASSERT_EQ(getEqual(kCodeKey, {.code = "2"}), status::Success);
    EXPECT_EQ(textAt(file.currentRecord(), kNoteOffset, 36), "updated");
}

TEST_P(RecordFileTest, GetNextAlongAnotherKeyStartsFromTheCurrentRecord) {
    insert({.code = "1", .style = "C"});
    insert({.code = "2", .style = "A"});
    insert({.code = "3", .style = "B"});
    // The record is found along the code key and left along the style key. The styles run A, B, C,
    // so after record 3 with B comes record 1 with C.
    ASSERT_EQ(getEqual(kCodeKey, {.code = "3"}), status::Success);
    ASSERT_EQ(file.GetNext(kStyleKey), status::Success);
    EXPECT_EQ(codeOf(file.currentRecord()), "1");
    ASSERT_EQ(file.GetPrevious(kCodeKey), status::EndOfFile);
}

TEST_P(RecordFileTest, DeleteKeepsThePlaceForGetNext) {
    for (const char* code : {"1", "2", "3"}) insert({.code = code, .style = "S"});
    ASSERT_EQ(getEqual(kCodeKey, {.code = "2"}), status::Success);
    ASSERT_EQ(file.Delete(), status::Success);
    // Delete leaves a place but no record: Update has nothing to work on, while Get Next can still
    // go on from where the record was.
    EXPECT_TRUE(file.currentRecord().empty());
    EXPECT_EQ(file.Update(makeRecord({.code = "2"})), status::NoCurrentRecord);
    ASSERT_EQ(file.GetNext(kCodeKey), status::Success);
    EXPECT_EQ(codeOf(file.currentRecord()), "3");
    ASSERT_EQ(file.Delete(), status::Success);
    // Record 3 was reached along the code key, yet its place is known along the style key too.
    // Both 2 and 3 are gone by now, so the previous one is 1.
    ASSERT_EQ(file.GetPrevious(kStyleKey), status::Success);
    EXPECT_EQ(codeOf(file.currentRecord()), "1");
    EXPECT_EQ(count(file), 1);
}

TEST_F(SqliteRecordFileTest, NavigationReadsThroughTheIndexes) {
    for (int i = 0; i < 20; ++i)
        insert({.code = std::to_string(i), .style = "S" + std::to_string(i % 3)});
    // Each kind of Get is called for each key so that its statement has been prepared on the
    // connection by the time the loop below lists them. A Get left out here would go unchecked.
    for (int key : {kCodeKey, kStyleKey, kStyleStoreKey}) {
        ASSERT_EQ(file.GetFirst(key), status::Success);
        ASSERT_EQ(file.GetNext(key), status::Success);
        ASSERT_EQ(file.GetPrevious(key), status::Success);
        ASSERT_EQ(file.GetLast(key), status::Success);
        ASSERT_EQ(file.GetPrevious(key), status::Success);
        ASSERT_EQ(file.GetNext(key), status::Success);
        ASSERT_EQ(file.GetNext(key), status::EndOfFile);
        // Record 7 has the style S1, since 7 % 3 is 1, so one key buffer finds a record along each
        // of the three keys.
        ASSERT_EQ(file.GetEqual(key, makeRecord({.code = "7", .style = "S1"})), status::Success);
        ASSERT_EQ(file.GetGreaterOrEqual(key, makeRecord({.code = "7", .style = "S1"})),
                  status::Success);
    }
    // The update adds its own statement to the list; it changes the note and no key.
    ASSERT_EQ(file.GetFirst(kCodeKey), status::Success);
    ASSERT_EQ(file.Update(makeRecord({.code = "0", .style = "S0", .note = "x"})), status::Success);
    int selects = 0;
    // SQLite lists the connection's prepared statements, starting from a null pointer. The plan
    // statement made inside the loop belongs to the same connection and is finalized before the
    // next step.
    for (sqlite3_stmt* st = sqlite3_next_stmt(sqliteConnectionForTesting(file), nullptr); st;
         st = sqlite3_next_stmt(sqliteConnectionForTesting(file), st)) {
        const std::string sql = sqlite3_sql(st);
        // Just the navigation and update statements are judged; others on the connection may have
        // good reason to read without an index.
        if (sql.rfind("SELECT pos", 0) != 0 && sql.rfind("UPDATE", 0) != 0) continue;
        ++selects;
        sqlite3_stmt* plan = nullptr;
        // The statement's text still has its parameters in it. They can stay unbound, since asking
        // for the plan runs nothing.
        ASSERT_EQ(sqlite3_prepare_v2(sqliteConnectionForTesting(file),
                                     ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &plan, nullptr),
                  SQLITE_OK);
        std::string detail;
        while (sqlite3_step(plan) == SQLITE_ROW) {
            // Column 3 of a query plan row is the readable description; the rows are joined
            // because one statement can have several steps.
            detail += reinterpret_cast<const char*>(sqlite3_column_text(plan, 3));
            detail += "; ";
        }
        sqlite3_finalize(plan);
        // A lookup by INTEGER PRIMARY KEY counts as indexed as well, since it goes straight to the
        // row in the table's own tree.
        const bool indexed = detail.find("USING INDEX") != std::string::npos ||
                             detail.find("USING COVERING INDEX") != std::string::npos ||
                             detail.find("INTEGER PRIMARY KEY") != std::string::npos;
        EXPECT_TRUE(indexed) << sql << " -> " << detail;
        // A temporary B-tree means that SQLite sorts the rows itself, which would make one Get
        // cost as much as reading all the rows that match.
        EXPECT_EQ(detail.find("TEMP B-TREE"), std::string::npos) << sql << " -> " << detail;
    }
    // Without this lower bound the test would pass on an empty list, for example after the
    // statements' wording changed and the filter matched none of them.
    EXPECT_GE(selects, 15);  // the navigation statements of three keys, and the update
}

// Inside a locked group a Get Next or Get Previous takes the next row from the
// statement that found the current record. Random operations on two copies of a
// file, one in such groups and one without, must give the same statuses and records.
TEST_P(RecordFileTest, NavigationInsideALockedGroupMatchesNavigationOutside) {
    const std::string otherPath = place.file("OTHER.BTR");
    ASSERT_EQ(RecordFile::Create(otherPath, itemSpec()), status::Success);
    RecordFile grouped;
    ASSERT_EQ(grouped.Open(otherPath), status::Success);
    const char* styles[] = {"RED", "red", "BLUE", "GREEN", "TAN"};
    // A fixed seed gives the same operations on each run, so the number in a failure message leads
    // back to the same step.
    std::mt19937 random(5);
    // Each call draws new random values, so a record is made once and then given to both files.
    // Styles that differ just in case, RED and red, make extra duplicates on the keys that ignore
    // it.
    auto item = [&](int code) {
        return Item{.code = std::to_string(code),
                    .style = styles[random() % 5],
                    .store = static_cast<std::int16_t>(random() % 3),
                    .note = std::to_string(random() % 1000)};
    };
    for (int code = 0; code < 40; ++code) {
        const Bytes record = makeRecord(item(code));
        ASSERT_EQ(file.Insert(record), status::Success);
        ASSERT_EQ(grouped.Insert(record), status::Success);
    }
    const int keys[] = {kCodeKey, kStyleKey, kStyleStoreKey, 2};
    int nextCode = 40;
    // The group is open but takes its lock with the first operation, so everything the loop does
    // on this file runs inside a group.
    ASSERT_EQ(grouped.BeginGroup(RecordFile::GroupStart::FirstOperation), status::Success);
    for (int i = 0; i < 3000; ++i) {
        const int key = keys[random() % 4];
        const int op = static_cast<int>(random() % 12);
        // Codes go from 0 to 44 while the file starts with 0 to 39, so some searches ask for a
        // code that may not be there. The record is drawn for each operation, also for those that
        // do not use it.
        Bytes record = makeRecord(item(static_cast<int>(random() % 45)));
        // An insert takes the next unused code, which keeps it from being refused as a duplicate.
        if (op == 10) record = makeRecord(item(nextCode));
        Bytes current(file.currentRecord().begin(), file.currentRecord().end());
        if (op == 9 && !current.empty()) {  // change what the current record holds
            // The first eight bytes stay those of the current record and the rest comes from the
            // random one, so the update can go through. Operation 8 passes the random record as it
            // is and so covers refused updates too.
            std::copy(record.begin() + 8, record.end(), current.begin() + 8);
            record = current;
        }
        // The operation is built once and run on both files. It refers to key and record, which
        // live until the end of this round.
        std::function<Status(RecordFile&)> run;
        switch (op) {
            case 0:
                run = [&](RecordFile& f) { return f.GetFirst(key); };
                break;
            case 1:
                run = [&](RecordFile& f) { return f.GetLast(key); };
                break;
            case 2:
                run = [&](RecordFile& f) { return f.GetEqual(key, record); };
                break;
            case 3:
                run = [&](RecordFile& f) { return f.GetGreaterOrEqual(key, record); };
                break;
            // Get Next and Get Previous have two of the twelve numbers each, so longer stretches
            // of a walk come up between the other operations.
            case 4:
            case 5:
                run = [&](RecordFile& f) { return f.GetNext(key); };
                break;
            case 6:
            case 7:
                run = [&](RecordFile& f) { return f.GetPrevious(key); };
                break;
            case 8:
            case 9:
                run = [&](RecordFile& f) { return f.Update(record); };
                break;
            case 10:
                run = [&](RecordFile& f) { return f.Insert(record); };
                break;
            default:
                run = [&](RecordFile& f) { return f.Delete(); };
                break;
        }
        // The file without a group runs first and sets the expected status. ASSERT stops at the
        // first difference, because after that the two files would no longer be comparable.
        const Status plain = run(file);
        ASSERT_EQ(run(grouped), plain)
            << "operation " << i << " (" << op << " on key " << key << ")";
        // The codes are compared first because they make a readable message; the comparison of all
        // bytes then covers the other fields.
        ASSERT_EQ(codeOf(grouped.currentRecord()), codeOf(file.currentRecord())) << i;
        ASSERT_TRUE(std::equal(grouped.currentRecord().begin(), grouped.currentRecord().end(),
                               file.currentRecord().begin(), file.currentRecord().end()))
            << i;
        // A code that was not used is offered again to the next insert.
        if (op == 10 && plain == status::Success) ++nextCode;
        // This happens after i = 199, 399 and so on up to 2999, fifteen times in all. The next
        // operation must go on from the same position although its group has just been committed
        // and a new one begun.
        if (i % 200 == 199) {  // the run's flush, between two Gets of a walk
            ASSERT_EQ(grouped.CommitGroup(), status::Success);
            ASSERT_EQ(grouped.BeginGroup(RecordFile::GroupStart::FirstOperation), status::Success);
        }
    }
    ASSERT_EQ(grouped.CommitGroup(), status::Success);
    // Starting from 40, more than ten inserts must have succeeded, which shows that the random mix
    // did reach the writes.
    EXPECT_GT(nextCode, 50);
    // walk reads the fixture's own file, so the same walk is written out here for the other one.
    // Equal lists show that the two files hold their records in the same order at the end.
    EXPECT_EQ(walk(kStyleStoreKey), [&] {
        Strings codes;
        Status s = grouped.GetFirst(kStyleStoreKey);
        for (; s == status::Success; s = grouped.GetNext(kStyleStoreKey))
            codes.push_back(codeOf(grouped.currentRecord()));
        return codes;
    }());
}

TEST_P(RecordFileTest, WriteGroupCommitsTogetherAndAFailedWriteLosesOnlyItself) {
    ASSERT_EQ(file.BeginGroup(), status::Success);
    insert({.code = "G1"});
    // The duplicate is one that exists just inside the open group, and its refusal must not undo
    // the first G1 or end the group.
    EXPECT_EQ(file.Insert(makeRecord({.code = "G1"})), status::DuplicateKey);
    insert({.code = "G2"});
    ASSERT_EQ(file.GetFirst(kCodeKey), status::Success);
    // A refused update keeps the current record, so the next Update can work on G1 without another
    // Get.
    EXPECT_EQ(file.Update(makeRecord({.code = "G9"})), status::NotModifiable);
    ASSERT_EQ(file.Update(makeRecord({.code = "G1", .note = "in group"})), status::Success);
    {
        RecordFile reader;  // another connection sees nothing of an open group
        ASSERT_EQ(reader.Open(path, OpenMode::ReadOnly), status::Success);
        EXPECT_EQ(count(reader), 0);
    }
    ASSERT_EQ(file.CommitGroup(), status::Success);
    // With no group open a commit has nothing to do and still gives Success.
    EXPECT_EQ(file.CommitGroup(), status::Success);

    ASSERT_EQ(file.BeginGroup(), status::Success);
    insert({.code = "G3"});
    ASSERT_EQ(file.Close(), status::Success);  // commits the open group
    ASSERT_EQ(file.Open(path), status::Success);
    EXPECT_EQ(walk(kCodeKey), (Strings{"G1", "G2", "G3"}));
    ASSERT_EQ(getEqual(kCodeKey, {.code = "G1"}), status::Success);
    EXPECT_EQ(textAt(file.currentRecord(), kNoteOffset, 36), "in group");
    std::string why;
    // After the refused writes and the commit through Close, the check goes over the file as a
    // whole, beyond what the walk shows.
    EXPECT_EQ(CheckRecordFile(path, why), status::Success) << why;
}

TEST_P(RecordFileTest, RollbackGroupUndoesEveryWriteSinceBeginGroup) {
    // The group will insert, update and delete, so each kind of write has something to be undone:
    // C must go, A must get its old note and B must come back.
    insert({.code = "A", .note = "as it was"});
    insert({.code = "B"});
    ASSERT_EQ(file.BeginGroup(), status::Success);
    insert({.code = "C"});
    ASSERT_EQ(getEqual(kCodeKey, {.code = "A"}), status::Success);
    ASSERT_EQ(file.Update(makeRecord({.code = "A", .note = "changed"})), status::Success);
    ASSERT_EQ(getEqual(kCodeKey, {.code = "B"}), status::Success);
    ASSERT_EQ(file.Delete(), status::Success);
    EXPECT_EQ(file.RollbackGroup(), status::Success);
    // Unlike after a Delete, no place is kept: the record last stood on may have come from the
    // undone group, so Get Next needs a new Get first.
    EXPECT_TRUE(file.currentRecord().empty());
    EXPECT_EQ(file.GetNext(kCodeKey), status::NoCurrentRecord);
    EXPECT_EQ(walk(kCodeKey), (Strings{"A", "B"}));
    ASSERT_EQ(getEqual(kCodeKey, {.code = "A"}), status::Success);
    EXPECT_EQ(textAt(file.currentRecord(), kNoteOffset, 36), "as it was");

    // The group is over: a write is its own transaction again, seen elsewhere at once.
    insert({.code = "D"});
    // The records are A, B and D. Counting from another process shows that D is committed, which
    // this connection could not tell by itself.
    EXPECT_EQ(Helper({"count", path}).readLine(), "3");
    EXPECT_EQ(file.RollbackGroup(), status::Success);  // no group
    ASSERT_EQ(file.BeginGroup(), status::Success);
    EXPECT_EQ(file.RollbackGroup(), status::Success);  // nothing written
    // A group that holds the lock gives it back. The server's group begun Now locks no
    // record, so another process's change goes through while it is open (0, not 84).
    if (onSqlite()) {
        ASSERT_EQ(file.BeginGroup(RecordFile::GroupStart::Now), status::Success);
        // 84 is the status of the helper's own change, refused because Now takes the write lock
        // before anything is read or written. The rollback frees it, and the same change then
        // gives 0.
        EXPECT_EQ(Helper({"change-first", path}).readLine(), "84");
        EXPECT_EQ(file.RollbackGroup(), status::Success);
        EXPECT_EQ(Helper({"change-first", path}).readLine(), "0");
    }
    ASSERT_EQ(file.Close(), status::Success);
    EXPECT_EQ(file.RollbackGroup(), status::NotOpen);
    std::string why;
    EXPECT_EQ(CheckRecordFile(path, why), status::Success) << why;
}

TEST_P(RecordFileTest, GroupLockedAtItsFirstReadKeepsWhatItReadUntilCommitted) {
    insert({.code = "A"});
    insert({.code = "B"});
    ASSERT_EQ(file.BeginGroup(RecordFile::GroupStart::FirstOperation), status::Success);
    // This change is made while the group is already open, and the read after it must see it: the
    // note is CHANGED further down.
    EXPECT_EQ(Helper({"change-first", path}).readLine(), "0");  // no lock before the read
    ASSERT_EQ(file.GetFirst(kCodeKey), status::Success);
    // From the read on, another process can neither write nor change what was read;
    // it still reads.
    EXPECT_EQ(Helper({"change-first", path}).readLine(), "84");
    EXPECT_EQ(Helper({"count", path}).readLine(), "2");
    EXPECT_EQ(textAt(file.currentRecord(), kNoteOffset, 36), "CHANGED");
    // No Conflict can come up here, because nobody else could change the record between its read
    // and this update.
    EXPECT_EQ(file.Update(makeRecord({.code = "A", .note = "mine"})), status::Success);
    ASSERT_EQ(file.GetNext(kCodeKey), status::Success);
    EXPECT_EQ(file.Update(makeRecord({.code = "B", .note = "mine too"})), status::Success);
    ASSERT_EQ(file.CommitGroup(), status::Success);
    EXPECT_EQ(Helper({"change-first", path}).readLine(), "0");  // given back at the commit
    ASSERT_EQ(getEqual(kCodeKey, {.code = "B"}), status::Success);
    EXPECT_EQ(textAt(file.currentRecord(), kNoteOffset, 36), "mine too");
}

// The server locks per record: another process's group that inserted a record keeps
// neither our group's first read of another record (0) nor BeginGroup Now (0) waiting.
TEST_F(SqliteRecordFileTest, AGroupLockHeldElsewhereGives84AtTheFirstReadOrAtBeginGroupNow) {
    insert({.code = "A"});
    // The helper keeps a group open in which it has inserted HELD. Waiting for its answer makes
    // sure that the lock is taken before the test goes on.
    Helper writer({"hold-write", path, "HELD"});
    ASSERT_EQ(writer.readLine(), "ready");
    ASSERT_EQ(file.GetFirst(kCodeKey), status::Success);  // outside a group reads go on
    ASSERT_EQ(file.BeginGroup(RecordFile::GroupStart::FirstOperation), status::Success);
    // In a group of this kind the first read needs the write lock, so even a plain Get is refused,
    // though the same Get worked outside a group two lines earlier.
    EXPECT_EQ(file.GetFirst(kCodeKey), status::RecordInUse);
    EXPECT_TRUE(file.currentRecord().empty());
    // The lock is asked for again before the position is looked at, so this gives RecordInUse and
    // not NoCurrentRecord. The count below goes the same way.
    EXPECT_EQ(file.GetNext(kCodeKey), status::RecordInUse);
    std::int64_t n = -1;
    EXPECT_EQ(file.RecordCount(n), status::RecordInUse);
    // The group never got its lock and wrote nothing, so ending it is a Success.
    EXPECT_EQ(file.CommitGroup(), status::Success);

    EXPECT_EQ(file.BeginGroup(RecordFile::GroupStart::Now), status::RecordInUse);
    writer.kill();
    // The failed BeginGroup began no group: this insert is committed at once.
    insert({.code = "B"});
    // The two are A and B. HELD is not counted, since its group ended with the killed process.
    EXPECT_EQ(Helper({"count", path}).readLine(), "2");
}

TEST_P(RecordFileTest, UpdateOntoAnExistingValueOfAUniqueKeyGives5) {
    FileSpec spec;
    spec.recordLength = 8;
    // A single key with the number 2 on the first four bytes. It is unique and modifiable without
    // saying so, which the test needs: a key that may not change would give NotModifiable instead.
    spec.keys.push_back({.number = 2, .segments = {{1, 4, KeyType::String}}});
    const std::string other = place.file("UNIQUE.BTR");
    ASSERT_EQ(RecordFile::Create(other, spec), status::Success);
    RecordFile f;
    ASSERT_EQ(f.Open(other), status::Success);
    const Bytes a{'A', 'A', 'A', 'A', '1', '1', '1', '1'},
        b{'B', 'B', 'B', 'B', '2', '2', '2', '2'};
    ASSERT_EQ(f.Insert(a), status::Success);
    ASSERT_EQ(f.Insert(b), status::Success);
    Bytes clash = b;
    // The new record would be AAAA2222, which has the key value of the first record and the rest
    // of the second.
    std::copy(a.begin(), a.begin() + 4, clash.begin());
    EXPECT_EQ(f.Update(clash), status::DuplicateKey);
    // The refused update leaves the record in memory as it was, and the Get Last below reads the
    // same bytes from the file.
    EXPECT_EQ(Bytes(f.currentRecord().begin(), f.currentRecord().end()), b);
    ASSERT_EQ(f.GetLast(2), status::Success);
    EXPECT_EQ(Bytes(f.currentRecord().begin(), f.currentRecord().end()), b);

    std::string why;
    EXPECT_EQ(RecordFile::Create(other, spec, &why), status::FileExists);
    EXPECT_NE(why.find("exists"), std::string::npos) << why;
    // Four bytes from position 6 end at byte 9 of an 8-byte record, one too far. The text must
    // name the key by its number, 2, although it is the first in the list.
    spec.keys[0].segments[0].position = 6;
    EXPECT_EQ(RecordFile::Create(place.file("BAD.BTR"), spec, &why), status::KeyDefinition);
    EXPECT_NE(why.find("key 2"), std::string::npos) << why;
}

TEST_F(SqliteRecordFileTest, TwoOpensInOneProcessKeepTheirLocks) {
    {
        // Closing a file gives up all the POSIX locks that the process holds on it, whichever
        // descriptor took them. A second connection to the same file is where that shows.
        RecordFile second;
        ASSERT_EQ(second.Open(path), status::Success);
        ASSERT_EQ(second.Insert(makeRecord({.code = "1"})), status::Success);
    }  // closing it must leave this process's other connection its locks
    insert({.code = "2"});
    {
        // Another process that opens and closes the file must not take it for unused
        // (it would fold the journal in and delete it under us).
        Helper other({"hold-open", path});
        ASSERT_EQ(other.readLine(), "ready");
    }
    insert({.code = "3"});
    // Another process sees all three records, so the inserts made after each close went to the
    // file that is really there.
    EXPECT_EQ(Helper({"count", path}).readLine(), "3");
    ASSERT_EQ(file.Close(), status::Success);
    ASSERT_EQ(file.Open(path), status::Success);
    EXPECT_EQ(walk(kCodeKey), (Strings{"1", "2", "3"}));
}

TEST_P(RecordFileTest, ExclusiveOpenKeepsOtherProcessesOut) {
    insert({.code = "A"});
    // An exclusive open fails while anyone has the file open, so the fixture must let go before
    // the helper can have it.
    ASSERT_EQ(file.Close(), status::Success);
    {
        Helper holder({"hold-exclusive", path});
        ASSERT_EQ(holder.readLine(), "ready");
        EXPECT_EQ(file.Open(path), status::FileInUse);
        EXPECT_EQ(file.Open(path, OpenMode::ReadOnly), status::FileInUse);
        EXPECT_FALSE(file.isOpen());
    }
    {
        Helper reader({"hold-open", path});
        ASSERT_EQ(reader.readLine(), "ready");
        // The rule holds the other way round too: a shared open in another process keeps an
        // exclusive one out, but not a second shared one.
        EXPECT_EQ(file.Open(path, OpenMode::Exclusive), status::FileInUse);
        ASSERT_EQ(file.Open(path), status::Success);  // shared opens mix
        ASSERT_EQ(file.Close(), status::Success);
    }
    ASSERT_EQ(file.Open(path, OpenMode::Exclusive), status::Success);
    Helper late({"hold-open", path});
    // The helper prints the status of its failed open instead of ready.
    EXPECT_EQ(late.readLine(), "open 85");
    RecordFile again;  // within this process too
    EXPECT_EQ(again.Open(path), status::FileInUse);
    // The refused attempts from outside and from within the process must not cost the owner its
    // own access.
    EXPECT_EQ(file.GetFirst(kCodeKey), status::Success);
}

TEST_P(RecordFileTest, WriteLockHeldElsewhereGives84AfterTheWaitWhileReadsGoOn) {
    insert({.code = "A"});
    Helper writer({"hold-write", path, "B"});
    ASSERT_EQ(writer.readLine(), "ready");
    const auto start = std::chrono::steady_clock::now();
    // The helper's open group has inserted the same code B. The outcome of that insert is
    // undecided, so this one has to wait on each back end and gives up when the wait is over.
    EXPECT_EQ(file.Insert(makeRecord({.code = "B"})), status::RecordInUse) << file.lastError();
    const auto waited = std::chrono::steady_clock::now() - start;
    // The wait is set to 200 ms; the lower limit of 150 leaves room for timers and still rules out
    // an immediate refusal.
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    EXPECT_EQ(file.GetFirst(kCodeKey), status::Success);
    // The server locks per record: a write of a record the group has not touched goes through.
    if (onSqlite()) {
        EXPECT_EQ(file.Update(makeRecord({.code = "A", .note = "x"})), status::RecordInUse);
    }
    // Without an argument BeginGroup does not need the lock yet, so it succeeds while the helper
    // holds it. The writes inside the group are what gets refused.
    ASSERT_EQ(file.BeginGroup(), status::Success);
    if (onSqlite()) {  // as above
        EXPECT_EQ(file.Insert(makeRecord({.code = "C"})), status::RecordInUse);
    }
    EXPECT_EQ(file.Insert(makeRecord({.code = "B"})), status::RecordInUse);
    ASSERT_EQ(file.CommitGroup(), status::Success);
    // Neither the helper's uncommitted B nor any of the refused inserts is visible.
    EXPECT_EQ(walk(kCodeKey), (Strings{"A"}));

    // Killed with its group open: the group is gone, the file is sound, writes go on.
    writer.kill();
    insert({.code = "B"});
    EXPECT_EQ(walk(kCodeKey), (Strings{"A", "B"}));
    std::string why;
    EXPECT_EQ(CheckRecordFile(path, why), status::Success) << why;
}

TEST_P(RecordFileTest, UpdateOfARecordChangedElsewhereGives80AndWritesNothing) {
    insert({.code = "A", .note = "mine"});
    insert({.code = "B"});
    // This read is what the later Update is checked against; the helper then changes the same
    // record, the first along the key.
    ASSERT_EQ(file.GetFirst(kCodeKey), status::Success);
    {
        Helper other({"change-first", path});
        ASSERT_EQ(other.readLine(), "0");
    }
    EXPECT_EQ(file.Update(makeRecord({.code = "A", .note = "lost update"})), status::Conflict);
    // The conflict does not refresh the current record, so a Delete based on the old read is
    // refused too. Another Get is needed to take up the new version.
    EXPECT_EQ(file.Delete(), status::Conflict);
    ASSERT_EQ(getEqual(kCodeKey, {.code = "A"}), status::Success);
    EXPECT_EQ(textAt(file.currentRecord(), kNoteOffset, 36), "CHANGED");
    // Re-read, the update goes through.
    EXPECT_EQ(file.Update(makeRecord({.code = "A", .note = "second try"})), status::Success);

    {
        Helper other({"delete-first", path});
        ASSERT_EQ(other.readLine(), "0");
    }
    // A record deleted elsewhere counts as changed, so the update gives Conflict and does not
    // bring the record back.
    EXPECT_EQ(file.Update(makeRecord({.code = "A", .note = "gone"})), status::Conflict);
    EXPECT_EQ(walk(kCodeKey), (Strings{"B"}));
}

TEST_F(SqliteRecordFileTest, FullDiskGives18AndKeepsWhatWasWritten) {
    // The helper does the writing, so this process lets go of the file first and opens it again to
    // judge what is left.
    ASSERT_EQ(file.Close(), status::Success);
    Helper filler({"fill", path, "1048576"});
    const std::string result = filler.readLine();
    ASSERT_EQ(filler.finish(), 0);
    // The answer has two parts, the number of records inserted and the status that stopped the
    // filling: 500 18 would mean 500 records and then a full disk.
    const auto space = result.find(' ');
    ASSERT_NE(space, std::string::npos) << result;
    const long inserted = std::stol(result.substr(0, space));
    EXPECT_EQ(result.substr(space + 1), "18");
    EXPECT_GT(inserted, 10);
    ASSERT_EQ(file.Open(path), status::Success);
    // Each insert that was reported as a success must be there and the failed one must not, so the
    // counts have to agree exactly.
    EXPECT_EQ(count(file), inserted);
    std::string why;
    EXPECT_EQ(CheckRecordFile(path, why), status::Success) << why;
}

TEST_F(SqliteRecordFileTest, FullDiskInsideAGroupIsReportedTruthfully) {
    ASSERT_EQ(file.Close(), status::Success);
    Helper filler({"fill", path, "1048576", "group"});
    std::istringstream result(filler.readLine());
    long inserted = -1;
    int failed = -1, commit = -1;
    // Three numbers this time: the inserts that succeeded, the status that stopped them, and the
    // status of the commit. They start at -1 so that a missing answer is not taken for Success.
    result >> inserted >> failed >> commit;
    ASSERT_EQ(filler.finish(), 0);
    EXPECT_EQ(failed, status::DiskFull);
    // Either the group's earlier writes were kept and committed, or the commit says
    // that they were lost.
    ASSERT_EQ(file.Open(path), status::Success);
    // A commit of 0 promises all the inserts counted; any other status means that none were kept.
    // Some but not all would be wrong in either case.
    EXPECT_EQ(count(file), commit == 0 ? inserted : 0) << "commit gave " << commit;
    std::string why;
    EXPECT_EQ(CheckRecordFile(path, why), status::Success) << why;
}

TEST_F(SqliteRecordFileTest, FileThatCannotBeWrittenIsReadButRefusesWrites) {
    insert({.code = "A"});
    ASSERT_EQ(file.Close(), status::Success);
    // The closed file must stand on its own without a write-ahead log beside it, since none could
    // be made or folded in once the folder is read-only.
    ASSERT_FALSE(fs::exists(path + "-wal"));
    ::chmod(path.c_str(), 0444);
    ::chmod(dir.path().c_str(), 0555);  // nor can the journal's side files be made
    // A new process opens the file under these permissions, with nothing kept from the writable
    // open above.
    Helper probe({"read-only-probe", path});
    EXPECT_EQ(probe.readLine(), "0 0 46 0 0 46");
    ::chmod(dir.path().c_str(), 0755);
}

class DamagedFileTest : public ::testing::Test {
protected:
    // The old content is replaced as a whole. The stream is a temporary and closes at the end of
    // the statement, so the bytes are in the file before anything opens it.
    void write(const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
    // Open, read and check: each gives a status; none crashes.
    void expectUnsound(const std::string& what, bool notOurs) {
        RecordFile f;
        // Damage may show at the open or not until a damaged page is read, so the loop walks key 0
        // until some status stops it. Reaching EndOfFile fails the check, as that would mean the
        // damage went unnoticed.
        Status s = f.Open(path);
        if (s == status::Success) s = f.GetFirst(0);
        while (s == status::Success) s = f.GetNext(0);
        EXPECT_EQ(s, status::IoError) << what << ": " << f.lastError();
        // Used for files that were never record files; a damaged one of ours may be reported in
        // other words.
        if (notOurs) {
            EXPECT_NE(f.lastError().find("not a record file"), std::string::npos) << f.lastError();
        }
        std::string why;
        EXPECT_EQ(CheckRecordFile(path, why), status::IoError) << what;
        EXPECT_FALSE(why.empty());
    }
    // Must stay ahead of path, whose initial value is made from it.
    test::TempFolder dir;
    std::string path = dir.file("DAMAGED.BTR");
};

TEST_F(DamagedFileTest, ForeignAndRandomFilesAreNotRecordFiles) {
    write("");
    expectUnsound("empty file", true);
    // SQLite takes a file of no bytes for an empty database, so an open that wrote anything would
    // turn a foreign file into one.
    EXPECT_EQ(fs::file_size(path), 0u);  // and it is left as it was

    std::mt19937 random(7);
    std::string noise(8192, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    write(noise);
    expectUnsound("random bytes", true);

    fs::remove(path);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "CREATE TABLE t(a); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr);
    // A table with the name and columns of ours but without a row. The name alone must not be
    // enough to accept the file.
    sqlite3_exec(db, "CREATE TABLE kx_file(magic, format, record_length, page_size);", nullptr,
                 nullptr, nullptr);
    sqlite3_close(db);
    expectUnsound("a database of another program", true);
}

TEST_F(DamagedFileTest, TruncatedOrTamperedRecordFilesGiveStatusTwo) {
    ASSERT_EQ(RecordFile::Create(path, itemSpec()), status::Success);
    {
        RecordFile f;
        ASSERT_EQ(f.Open(path), status::Success);
        // One group spares the 3000 inserts a transaction each, and the Close below commits it.
        ASSERT_EQ(f.BeginGroup(), status::Success);
        for (int i = 0; i < 3000; ++i) {
            ASSERT_EQ(f.Insert(makeRecord({.code = std::to_string(i), .style = "S"})),
                      status::Success);
        }
        ASSERT_EQ(f.Close(), status::Success);
    }
    std::string why;
    // The file must be sound before it is damaged, or the findings below would prove nothing.
    ASSERT_EQ(CheckRecordFile(path, why), status::Success) << why;

    const std::string copy = dir.file("COPY.BTR");
    fs::copy_file(path, copy);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(copy.c_str(), &db), SQLITE_OK);
    // The stored value of key 7 in one row is overwritten through plain SQLite, so the database
    // itself stays well formed. What no longer fits is the key against the record it was made
    // from, and the check has to find that by comparing them.
    ASSERT_EQ(sqlite3_exec(db, "UPDATE kx_records SET k7 = x'00' WHERE pos = 5", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    EXPECT_EQ(CheckRecordFile(copy, why), status::IoError);
    EXPECT_NE(why.find("key 7"), std::string::npos) << why;

    // Cutting the file in half leaves its beginning intact, so it may still be recognised as a
    // record file. That is why the text about a foreign file is not asked for.
    fs::resize_file(path, fs::file_size(path) / 2);
    expectUnsound("truncated file", false);
}

}  // namespace
}  // namespace kx
