// kxutil kept, and kxutil restore's part in it: journals set aside beside a record file
// and the operator's decision on them, on real files beside a second process.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/kept_journal.h"
#include "engine/record_file.h"
#include "tests/support/child_process.h"
#include "tests/tools/kxutil_fixture.h"
#include "tests/tools/numbered_records.h"

namespace kx::testing {
namespace {

namespace fs = std::filesystem;

class KeptTest : public KxutilTest {
protected:
    // Enough that a writer's commits change a few of the file's pages, not all.
    static constexpr std::int64_t kRecords = 3000;

    // The records numbered from `first` on, `count` of them.
    void makeFile(const std::string& name, std::int64_t count, std::int64_t first = 0) {
        ASSERT_EQ(RecordFile::Create(path(name), numberedSpec()), status::Success);
        RecordFile file;
        ASSERT_EQ(file.Open(path(name)), status::Success);
        ASSERT_EQ(file.BeginGroup(), status::Success);
        for (std::int64_t n = first; n < first + count; ++n)
            ASSERT_EQ(file.Insert(numbered(n)), status::Success);
        ASSERT_EQ(file.CommitGroup(), status::Success) << file.lastError();
    }

    // inv.btr's backup from before a writer killed after at least 20 commits, put over it
    // by hand, and the first open since: the writer's journal kept beside it (name_, its
    // name alone), and the records the file and the journal held at the kill (atKill_).
    void keepKilledWritersJournal() {
        makeFile("inv.btr", kRecords);
        ASSERT_EQ(kxutil({"backup", path("inv.btr"), path("inv.bak")}).code, 0);
        {
            test::ChildProcess writer(test::commandLine(
                BACKUP_HELPER, {"insert", path("inv.btr"), std::to_string(kRecords)}));
            for (int i = 0; i < 20; ++i) ASSERT_FALSE(writer.readLine().empty());
            writer.kill();
        }
        fs::copy_file(path("inv.btr"), path("atkill.btr"));
        fs::copy_file(path("inv.btr-wal"), path("atkill.btr-wal"));
        atKill_ = recordCount("atkill.btr");
        ASSERT_GE(atKill_, kRecords + 20);
        fs::copy_file(path("inv.bak"), path("inv.btr"), fs::copy_options::overwrite_existing);
        ASSERT_EQ(recordCount("inv.btr"), kRecords);
        const std::vector<std::string> kept = keptJournals(path("inv.btr"));
        ASSERT_EQ(kept.size(), 1u);
        name_ = fs::path(kept[0]).filename().string();
    }

    std::string name_;
    std::int64_t atKill_ = 0;
};

// Applied, the file holds the writer's commits too; refused, nothing changes: while a
// program has the file open (ours or SQLite alone), and when the file with the journal
// applied would not be sound (here another file's journal).
TEST_F(KeptTest, ApplyPutsInAFileThatChecksSoundOrChangesNothing) {
    keepKilledWritersJournal();
    const std::string before = readFile("inv.btr");
    for (const char* how : {"hold", "sqlite"}) {
        SCOPED_TRACE(how);
        test::ChildProcess holder(test::commandLine(BACKUP_HELPER, {how, path("inv.btr")}));
        ASSERT_EQ(holder.readLine().rfind("open ", 0), 0u);
        const Outcome refused = kxutil({"kept", path("inv.btr"), "--apply", name_});
        EXPECT_EQ(refused.code, 1);
        EXPECT_EQ(refused.err, "kxutil: " + path("inv.btr") +
                                   ": open in another program; close it first; nothing applied\n");
        EXPECT_EQ(holder.finish(), 0);
        EXPECT_EQ(readFile("inv.btr"), before);
    }

    // Another file's: its pages beyond the journal's hold other records.
    makeFile("big.btr", kRecords, 100000);
    const std::string big = readFile("big.btr");
    fs::copy_file(path(name_), path("big.btr-wal.stale-20260101-000000"));
    const Outcome unsound =
        kxutil({"kept", path("big.btr"), "--apply", path("big.btr-wal.stale-20260101-000000")});
    EXPECT_EQ(unsound.code, 1);
    EXPECT_NE(unsound.err.find("with it applied the file would not be sound: "), std::string::npos)
        << unsound.err;
    EXPECT_EQ(readFile("big.btr"), big);
    EXPECT_EQ(keptJournals(path("big.btr")).size(), 1u);
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_EQ(entry.path().string().find(".kxkept-"), std::string::npos) << entry.path();

    const Outcome applied = kxutil({"kept", path("inv.btr"), "--apply", name_});
    ASSERT_EQ(applied.code, 0) << applied.err;
    EXPECT_EQ(recordCount("inv.btr"), atKill_);
    EXPECT_TRUE(keptJournals(path("inv.btr")).empty());
    std::string why;
    EXPECT_EQ(CheckRecordFile(path("inv.btr"), why), status::Success) << why;
}

// An undo writes no more than a run beside a kept journal; its dry run says what it would do.
TEST_F(KeptTest, UndoWritesNothingWhileAJournalIsKept) {
    keepKilledWritersJournal();
    const Outcome undo = kxutil({"undo", path("inv.btr"), "1"});
    EXPECT_EQ(undo.code, 1);
    EXPECT_NE(undo.err.find("kxutil kept " + path("inv.btr")), std::string::npos) << undo.err;
    EXPECT_NE(undo.err.find("nothing was written"), std::string::npos) << undo.err;
    EXPECT_EQ(recordCount("inv.btr"), kRecords);
}

TEST_F(KeptTest, TheCommandLineNamesOneKeptJournalAndOneDecision) {
    makeFile("inv.btr", 3);
    EXPECT_EQ(kxutil({"kept", path("inv.btr")}).out, path("inv.btr") + ": no journal kept\n");
    const Outcome both = kxutil({"kept", path("inv.btr"), "--apply", "a", "--dismiss", "a"});
    EXPECT_EQ(both.code, 2);
    const Outcome unknown = kxutil({"kept", path("inv.btr"), "--dismiss", "inv.btr-wal"});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_EQ(unknown.err, "kxutil: inv.btr-wal: is not a journal kept beside " + path("inv.btr") +
                               " (kxutil kept " + path("inv.btr") + ")\n");
}

// The restore is the decision: the file's kept journals are dismissed, and the side
// files it sets aside itself are no kept journal.
TEST_F(KeptTest, RestoreDismissesTheKeptJournalsOfTheFileItReplaces) {
    keepKilledWritersJournal();
    {
        test::ChildProcess writer(test::commandLine(
            BACKUP_HELPER, {"insert", path("inv.btr"), std::to_string(10 * kRecords)}));
        ASSERT_FALSE(writer.readLine().empty());
        writer.kill();
    }
    const Outcome restored = kxutil({"restore", path("inv.bak"), path("inv.btr")});
    ASSERT_EQ(restored.code, 0) << restored.err;
    EXPECT_NE(restored.err.find(path(name_) + ": dismissed as " + path("inv.btr-wal.dismissed-")),
              std::string::npos)
        << restored.err;
    EXPECT_TRUE(keptJournals(path("inv.btr")).empty());
    EXPECT_EQ(recordCount("inv.btr"), kRecords);
    EXPECT_EQ(kxutil({"kept", path("inv.btr")}).out, path("inv.btr") + ": no journal kept\n");
}

}  // namespace
}  // namespace kx::testing
