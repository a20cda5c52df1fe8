// kxutil copy on real record files: every record byte for byte, duplicates in their
// order, nothing left behind by a copy that cannot be made.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "engine/record_file.h"
#include "tests/support/pg_cluster.h"
#include "tests/tools/kxutil_fixture.h"

namespace kx::testing {
namespace {

// 12-byte records: a unique number (key 0) and a group (key 1, duplicates), so that
// the order among duplicates, which follows the order of insertion, shows.
FileSpec groupedSpec() {
    // Segment positions count from 1, while the memcpy offsets in grouped() count from 0. So {1,
    // 8} covers bytes 0 to 7, the number, and {9, 4} covers bytes 8 to 11, the group; together
    // they fill the 12 bytes. Change the two functions together.
    KeyDef unique;
    unique.number = 0;
    unique.segments = {{1, 8, KeyType::Integer}};
    KeyDef group;
    group.number = 1;
    // SetUp needs this: 10 and 40 both fall in group 1, so a unique key 1 would refuse the second
    // of them.
    group.duplicates = true;
    group.segments = {{9, 4, KeyType::Integer}};
    FileSpec spec;
    spec.recordLength = 12;
    spec.keys = {unique, group};
    return spec;
}

// Also serves as a search buffer. For key 0 just the number counts, which is why SetUp finds
// record 40 with group 0 although it was stored with group 1.
Bytes grouped(std::int64_t n, std::int32_t group) {
    Bytes record(12);
    std::memcpy(record.data(), &n, 8);
    std::memcpy(record.data() + 8, &group, 4);
    return record;
}

// The records in the order of insertion, and along the duplicates key.
std::pair<std::vector<Bytes>, std::vector<Bytes>> contents(const std::string& path) {
    std::pair<std::vector<Bytes>, std::vector<Bytes>> out;
    RecordFile f;
    EXPECT_EQ(f.Open(path, OpenMode::ReadOnly), 0) << path << ": " << f.lastError();
    // Position 0 lies before the first record, so the first step lands on it. Each later step
    // starts from the record just read, and the first nonzero status ends the walk.
    for (std::int64_t at = 0; f.StepAfter(at) == 0; at = f.currentPosition()) {
        out.first.emplace_back(f.currentRecord().begin(), f.currentRecord().end());
    }
    for (Status s = f.GetFirst(1); s == 0; s = f.GetNext(1)) {
        out.second.emplace_back(f.currentRecord().begin(), f.currentRecord().end());
    }
    return out;
}

// Each test starts from source.btr with five records, stored in the order 50, 10, 20, 30, 60.
// Along key 1 they read 30, 60 (group 0), 10 (group 1), 50, 20 (group 2). The last pair shows
// whether a copy kept the order among duplicates, since sorting by number would put 20 before 50.
class CopyCommandTest : public KxutilTest {
protected:
    void SetUp() override {
        KxutilTest::SetUp();
        ASSERT_EQ(RecordFile::Create(source(), groupedSpec()), 0);
        RecordFile f;
        ASSERT_EQ(f.Open(source()), 0);
        // Numbers out of key order, groups repeating, and a deleted record's gap.
        for (std::int64_t n : {50, 10, 40, 20, 30, 60}) {
            ASSERT_EQ(f.Insert(grouped(n, static_cast<std::int32_t>(n % 3))), 0);
        }
        // Delete acts on the current record, so the search has to come first. 40 was the third of
        // six inserted, which puts the gap in the middle of the file and not at its end.
        ASSERT_EQ(f.GetEqual(0, grouped(40, 0)), 0);
        ASSERT_EQ(f.Delete(), 0);
    }
    std::string source() const { return path("source.btr"); }
};

TEST_F(CopyCommandTest, CopiesEveryRecordInItsOrderAndTheCopyCopiesBack) {
    const std::string there = path("there.btr"), back = path("back.btr");
    const Outcome first = kxutil({"copy", source(), there});
    ASSERT_EQ(first.code, 0) << first.err;
    // The count is 5, not 6: the deleted record is not copied.
    EXPECT_EQ(first.out, there + ": 5 records copied from " + source() +
                             " (its change journal stays with it)\n");
    // The second copy reads the first one, so whatever the first lost or reordered would show in
    // both files.
    ASSERT_EQ(kxutil({"copy", there, back}).code, 0);
    const auto expected = contents(source());
    // Two empty results would compare equal, so the size is pinned before the comparisons can mean
    // anything.
    ASSERT_EQ(expected.first.size(), 5u);
    // Comparing the pairs checks both walks at once, the stored order and the order along key 1.
    EXPECT_EQ(contents(there), expected);
    EXPECT_EQ(contents(back), expected);
    std::string why;
    EXPECT_EQ(CheckRecordFile(back, why), 0) << why;
}

TEST_F(CopyCommandTest, CopiesToAServerAndBackByteForByte) {
    KX_NEED_PG_CLUSTER();
    test::PgCluster& pg = test::PgCluster::shared();
    const std::string database = pg.freshDatabase();
    ASSERT_FALSE(database.empty());
    // The server's file is named by the database URL, a # and the file's name there. The command
    // and RecordFile::Open both take this form, so contents() reads it like a local path.
    const std::string there = pg.tcpUrl(database) + "#data/inventory.btr";
    const std::string back = path("back.btr");
    const Outcome up = kxutil({"copy", source(), there});
    ASSERT_EQ(up.code, 0) << up.err;
    // The refused second copy must also leave the first one as it was, which the comparison with
    // `expected` below confirms.
    EXPECT_EQ(kxutil({"copy", source(), there}).code, 1) << "copied over the server's file";
    const Outcome down = kxutil({"copy", there, back});
    ASSERT_EQ(down.code, 0) << down.err;
    const auto expected = contents(source());
    EXPECT_EQ(contents(there), expected);
    EXPECT_EQ(contents(back), expected);
    const Outcome check = kxutil({"check", there});
    EXPECT_EQ(check.code, 0) << check.err;

    // Backup and restore of the server's file go through a copy of its records.
    const std::string saved = path("saved.btr");
    ASSERT_EQ(kxutil({"backup", there, saved}).code, 0);
    {
        // Removes the record with the lowest number, 10. The block ends the handle's scope before
        // restore runs on the same file.
        RecordFile f;
        ASSERT_EQ(f.Open(there), 0) << f.lastError();
        ASSERT_EQ(f.GetFirst(0), 0);
        ASSERT_EQ(f.Delete(), 0);
    }
    // Shows that the deletion reached the server; otherwise the last comparison would pass even if
    // restore did nothing.
    EXPECT_NE(contents(there), expected);
    const Outcome restored = kxutil({"restore", saved, there});
    ASSERT_EQ(restored.code, 0) << restored.err;
    EXPECT_EQ(contents(there), expected);
}

TEST_F(CopyCommandTest, NeverOverwritesAndLeavesNoCopyWhenItCannotBeMade) {
    // The target holds plain text, not records: the refusal depends on something being there,
    // whatever it is, and its bytes must survive.
    writeFile("taken.btr", "someone's file");
    const Outcome taken = kxutil({"copy", source(), path("taken.btr")});
    EXPECT_EQ(taken.code, 1);
    EXPECT_NE(taken.err.find("exists already"), std::string::npos) << taken.err;
    EXPECT_EQ(readFile("taken.btr"), "someone's file");

    // Here the source is at fault, and the target must not appear, not even as an empty file.
    const Outcome missing = kxutil({"copy", path("no such.btr"), path("copy.btr")});
    EXPECT_EQ(missing.code, 1);
    EXPECT_FALSE(RecordFile::Exists(path("copy.btr")));

    // The source is good this time, so the failure comes from the destination's folder.
    const Outcome noFolder = kxutil({"copy", source(), path("no folder/copy.btr")});
    EXPECT_EQ(noFolder.code, 1) << noFolder.err;
}

}  // namespace
}  // namespace kx::testing
