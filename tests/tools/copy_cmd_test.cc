// kxutil copy on real record files: every record byte for byte, duplicates in their
// order, nothing left behind by a copy that cannot be made.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/record_file.h"
#include "engine/server_location.h"
#include "tests/support/pg_cluster.h"
#include "tests/tools/kxutil_fixture.h"
#include "tests/tools/numbered_records.h"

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
    EXPECT_EQ(f.Open(path, OpenMode::ReadOnly), status::Success) << path << ": " << f.lastError();
    for (std::int64_t at = 0; f.StepAfter(at) == status::Success; at = f.currentPosition()) {
        out.first.emplace_back(f.currentRecord().begin(), f.currentRecord().end());
    }
    for (Status s = f.GetFirst(1); s == status::Success; s = f.GetNext(1)) {
        out.second.emplace_back(f.currentRecord().begin(), f.currentRecord().end());
    }
    return out;
}

class CopyCommandTest : public KxutilTest {
protected:
    void SetUp() override {
        KxutilTest::SetUp();
        ASSERT_EQ(RecordFile::Create(source(), groupedSpec()), status::Success);
        RecordFile f;
        ASSERT_EQ(f.Open(source()), status::Success);
        // Numbers out of key order, groups repeating, and a deleted record's gap.
        for (std::int64_t n : {50, 10, 40, 20, 30, 60}) {
            ASSERT_EQ(f.Insert(grouped(n, static_cast<std::int32_t>(n % 3))), status::Success);
        }
        ASSERT_EQ(f.GetEqual(0, grouped(40, 0)), status::Success);
        ASSERT_EQ(f.Delete(), status::Success);
    }
    std::string source() const { return path("source.btr"); }
};

TEST_F(CopyCommandTest, CopiesEveryRecordInItsOrderAndTheCopyCopiesBack) {
    const std::string there = path("there.btr"), back = path("back.btr");
    const Outcome first = kxutil({"copy", source(), there});
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.out, there + ": 5 records copied from " + source() +
                             " with the change journal (0 runs)\n");
    ASSERT_EQ(kxutil({"copy", there, back}).code, 0);
    const auto expected = contents(source());
    ASSERT_EQ(expected.first.size(), 5u);
    EXPECT_EQ(contents(there), expected);
    EXPECT_EQ(contents(back), expected);
    std::string why;
    EXPECT_EQ(CheckRecordFile(back, why), status::Success) << why;
}

TEST_F(CopyCommandTest, CopiesToAServerAndBackByteForByte) {
    KX_NEED_PG_CLUSTER();
    test::PgCluster& pg = test::PgCluster::shared();
    const std::string database = pg.freshDatabase();
    ASSERT_FALSE(database.empty());
    const std::string there = pg.tcpUrl(database) + "#data/inventory.btr";
    const std::string back = path("back.btr");
    const Outcome up = kxutil({"copy", source(), there});
    ASSERT_EQ(up.code, 0) << up.err;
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
        RecordFile f;
        ASSERT_EQ(f.Open(there), status::Success) << f.lastError();
        ASSERT_EQ(f.GetFirst(0), status::Success);
        ASSERT_EQ(f.Delete(), status::Success);
    }
    EXPECT_NE(contents(there), expected);
    const Outcome restored = kxutil({"restore", saved, there});
    ASSERT_EQ(restored.code, 0) << restored.err;
    EXPECT_EQ(contents(there), expected);
}

// A journalled run on `file` that gives each record of `numbers` the group `group` and
// leaves a note; ended "completed" unless `end` is false (a killed run).
void journalledRun(const std::string& file, const std::vector<std::int64_t>& numbers,
                   std::int32_t group, bool end = true) {
    RecordFile f;
    ASSERT_EQ(f.Open(file), status::Success) << f.lastError();
    std::int64_t run = 0;
    ASSERT_EQ(f.BeginRun("update", 0, "program=copy_cmd_test\n", run), status::Success)
        << f.lastError();
    for (std::int64_t n : numbers) {
        ASSERT_EQ(f.GetEqual(0, grouped(n, 0)), status::Success) << n;
        ASSERT_EQ(f.Update(grouped(n, group)), status::Success) << f.lastError();
    }
    ASSERT_EQ(f.JournalNote(3, "unmatched", "style 123"), status::Success) << f.lastError();
    if (end) {
        ASSERT_EQ(f.EndRun("completed", "updated=" + std::to_string(numbers.size())),
                  status::Success);
    }
}

// A record inserted now: its position.
std::int64_t insertedAt(const std::string& file, std::int64_t n) {
    RecordFile f;
    EXPECT_EQ(f.Open(file), status::Success) << f.lastError();
    EXPECT_EQ(f.Insert(grouped(n, 9)), status::Success) << f.lastError();
    return f.currentPosition();
}

// The journal goes with the copy, up to a server and back down: the runs made on the
// folder's file are listed, and undone, on either copy. The journal names records by
// position, so the copies keep every record's, and give no new record the position of
// one the journal names that was deleted since (the last one, here).
TEST_F(CopyCommandTest, TheChangeJournalGoesWithTheCopyUpToAServerAndBack) {
    KX_NEED_PG_CLUSTER();
    test::PgCluster& pg = test::PgCluster::shared();
    const std::string database = pg.freshDatabase();
    ASSERT_FALSE(database.empty());
    journalledRun(source(), {30, 60}, 7);  // after the gap the fixture's deletion left
    {
        RecordFile f;
        ASSERT_EQ(f.Open(source()), status::Success);
        ASSERT_EQ(f.GetEqual(0, grouped(60, 0)), status::Success);
        ASSERT_EQ(f.Delete(), status::Success);
    }
    journalledRun(source(), {20}, 8, false);
    const Outcome listed = kxutil({"runs", source()});
    ASSERT_EQ(listed.code, 0) << listed.err;
    const auto expected = contents(source());

    const std::string there = pg.socketUrl(database) + "#data/inventory.btr";
    const std::string back = path("back.btr");
    const Outcome up = kxutil({"copy", source(), there});
    ASSERT_EQ(up.code, 0) << up.err;
    EXPECT_EQ(up.out, shownLocation(there) + ": 4 records copied from " + source() +
                          " with the change journal (2 runs)\n");
    const Outcome down = kxutil({"copy", there, back});
    ASSERT_EQ(down.code, 0) << down.err;
    for (const std::string& copy : {there, back}) {
        SCOPED_TRACE(copy);
        EXPECT_EQ(contents(copy), expected);
        EXPECT_EQ(kxutil({"runs", copy}).out, listed.out);
        const Outcome check = kxutil({"check", copy});
        EXPECT_EQ(check.code, 0) << check.err;
        EXPECT_GT(insertedAt(copy, 70), 6) << "a new record took the deleted one's position";
        const Outcome undo = kxutil({"undo", copy, "1"});
        EXPECT_EQ(undo.code, 1) << undo.err;
        EXPECT_EQ(undo.out,
                  "1 record restored, 1 left alone (changed since the run)\n"
                  "  position 6: no longer there\n"
                  "journalled as run 3\n");
        const auto undone = contents(copy);
        EXPECT_NE(std::find(undone.first.begin(), undone.first.end(), grouped(30, 30 % 3)),
                  undone.first.end())
            << "record 30 has not its bytes from before the run back";
    }
}

// --without-journal: the copy starts with no runs of its own, and its first is run 1.
TEST_F(CopyCommandTest, WithoutTheJournalTheCopyStartsWithNone) {
    journalledRun(source(), {10}, 7);
    const std::string there = path("there.btr");
    const Outcome copied = kxutil({"copy", source(), there, "--without-journal"});
    ASSERT_EQ(copied.code, 0) << copied.err;
    EXPECT_EQ(copied.out,
              there + ": 5 records copied from " + source() + ", without the change journal\n");
    EXPECT_EQ(contents(there), contents(source()));
    EXPECT_EQ(kxutil({"runs", there}).out, "no runs\n");
    journalledRun(there, {20}, 8);
    const Outcome listed = kxutil({"runs", there});
    EXPECT_EQ(listed.out.rfind("run 1: update", 0), 0u) << listed.out;
    EXPECT_EQ(
        kxutil({"copy", path("dictionary.toml"), path("other.toml"), "--without-journal"}).code, 2);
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

// Copies between a folder and a server, of numbered records, with a database of their
// own when a server is in it.
struct Direction {
    const char* name;
    bool fromServer, toServer;
    std::int64_t records;
};

void PrintTo(const Direction& d, std::ostream* os) { *os << d.name; }

class StoppedCopyTest : public KxutilTest, public ::testing::WithParamInterface<Direction> {
protected:
    void SetUp() override {
        KxutilTest::SetUp();
        const Direction& d = GetParam();
        if (d.fromServer || d.toServer) {
            KX_NEED_PG_CLUSTER();
            const std::string database = test::PgCluster::shared().freshDatabase();
            ASSERT_FALSE(database.empty());
            url_ = test::PgCluster::shared().socketUrl(database);
        }
        source_ = d.fromServer ? url_ + "#data/source.btr" : path("source.btr");
        dest_ = d.toServer ? url_ + "#data/inventory.btr" : path("inventory.btr");
        ASSERT_TRUE(makeNumberedFile(source_, 0, d.records));
    }

    // The copies' temporaries left in the folder and on the server.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> left = temporariesIn(dir_.string());
        if (!url_.empty()) {
            for (const std::string& name : serverTemporaries(url_)) left.push_back(name);
        }
        return left;
    }

    // Once a killed copy's session is gone on the server, whatever it held is free.
    ::testing::AssertionResult settled() const {
        return url_.empty() ? ::testing::AssertionSuccess() : sessionsEnded(url_);
    }

    std::string url_, source_, dest_;
};

TEST_P(StoppedCopyTest, KilledAnywhereItLeavesNoCopyOrAWholeOneAndTheNextCopyTidiesUp) {
    const std::vector<std::int64_t> all = numbersFrom(0, GetParam().records);
    StopPoints points(GetParam().records, 10);
    for (int i = 0; i < points.count(); ++i) {
        const StopPoint point = points.next();
        SCOPED_TRACE(::testing::Message() << "kill " << i + 1 << ": " << point);
        DriverRun copy({"copy", source_, dest_}, point);
        const bool reached = copy.reach();
        ASSERT_TRUE(reached || !point.held) << copy.said();
        const bool killed = reached && copy.stop(point.signal);
        ASSERT_TRUE(settled());

        const bool made = RecordFile::Exists(dest_);
        EXPECT_TRUE(made || killed) << "the copy ended by itself and left nothing: " << copy.said();
        if (made) {
            EXPECT_EQ(numbersOf(dest_), all) << "the copy is there but not whole";
            std::string why;
            EXPECT_EQ(CheckRecordFile(dest_, why), status::Success) << why;
        }
        const std::vector<std::string> left = temporaries();
        const Outcome again = kxutil({"copy", source_, dest_});
        if (made) {
            EXPECT_EQ(again.code, 1);
            EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;
        } else {
            ASSERT_EQ(again.code, 0) << again.err;
            EXPECT_EQ(numbersOf(dest_), all);
            for (const std::string& name : left) {
                if (name.find('-', name.find(".kxcopy-") + 8) != std::string::npos) continue;
                EXPECT_NE(again.err.find(name + ": removed"), std::string::npos)
                    << name << " was not told as removed: " << again.err;
            }
        }
        EXPECT_EQ(temporaries(), std::vector<std::string>{}) << "left by the copy after the kill";
        ASSERT_EQ(RecordFile::Remove(dest_), status::Success);
    }
}

// The temporary of a copy still at work is its own: another copy to the same place
// leaves it alone and completes, and the first then finds the file there and leaves it.
TEST_P(StoppedCopyTest, ACopyStillAtWorkIsLeftAloneByTheNext) {
    DriverRun first({"copy", source_, dest_}, StopPoint{"record", 10, true});
    ASSERT_TRUE(first.reach()) << first.said();
    ASSERT_NE(temporaries(), std::vector<std::string>{});
    const Outcome second = kxutil({"copy", source_, dest_});
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(second.err.find("removed"), std::string::npos) << second.err;
    EXPECT_EQ(first.finish(), 1) << first.said();
    EXPECT_NE(first.said().find("meanwhile; not overwritten"), std::string::npos) << first.said();
    EXPECT_EQ(numbersOf(dest_), numbersFrom(0, GetParam().records));
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Directions, StoppedCopyTest,
                         ::testing::Values(Direction{"FolderToFolder", false, false, 20'000},
                                           Direction{"FolderToServer", false, true, 2'000},
                                           Direction{"ServerToFolder", true, false, 2'000}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that stops in the middle of a copy (a fast shutdown of the private cluster,
// which ends every session at once): the copy fails and says so, there is no copy, and
// once the server is back the next copy removes what the stopped one left and completes.
class ServerStopsMidCopyTest : public StoppedCopyTest {};

TEST_P(ServerStopsMidCopyTest, TheCopyFailsAndTheNextOneCompletes) {
    DriverRun copy({"copy", source_, dest_}, StopPoint{"record", GetParam().records / 2, true});
    ASSERT_TRUE(copy.reach()) << copy.said();
    test::PgCluster& pg = test::PgCluster::shared();
    std::string why;
    ASSERT_TRUE(pg.stop(why)) << why;
    const int code = copy.finish();
    ASSERT_TRUE(pg.start(why)) << why;
    EXPECT_EQ(code, 1) << copy.said();
    EXPECT_NE(copy.said().find(": status 2"), std::string::npos) << copy.said();
    EXPECT_FALSE(RecordFile::Exists(dest_));
    if (GetParam().toServer) {
        EXPECT_NE(copy.said().find("stays on the server until the next copy"), std::string::npos)
            << copy.said();
    } else {
        EXPECT_EQ(temporaries(), std::vector<std::string>{});
    }

    const Outcome again = kxutil({"copy", source_, dest_});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(numbersOf(dest_), numbersFrom(0, GetParam().records));
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Directions, ServerStopsMidCopyTest,
                         ::testing::Values(Direction{"FolderToServer", false, true, 2'000},
                                           Direction{"ServerToFolder", true, false, 2'000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kx::testing
