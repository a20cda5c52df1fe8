// kxutil backup and restore on real record files, beside a second process that
// writes the file or keeps it open.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "engine/record_file.h"
#include "tests/support/child_process.h"
#include "tests/support/pg_cluster.h"
#include "tests/tools/kxutil_fixture.h"
#include "tests/tools/numbered_records.h"

namespace kx::testing {
namespace {

namespace fs = std::filesystem;

// Runs kxutil backup and restore on files of numbered records and checks that a destination ends
// up whole or untouched. The fixture builds files whose records carry consecutive numbers, so one
// list of numbers shows what a file holds, and reads folder listings to find files left behind.
// Some tests run a helper process that writes or holds the file and reports on its output, which
// the test reads to know how far the helper has come. Others kill kxutil at chosen points, look at
// what is left and run the command again. The later fixtures repeat the restore tests with the
// target or the backup on a PostgreSQL server.
class BackupTest : public KxutilTest {
protected:
    // A record file of the records numbered 0 to count - 1.
    void makeFile(const std::string& name, std::int64_t count) {
        ASSERT_EQ(RecordFile::Create(path(name), numberedSpec()), status::Success);
        RecordFile file;
        ASSERT_EQ(file.Open(path(name)), status::Success);
        // One group around all the inserts makes them a single commit, so even the 50,000 records
        // of the largest file do not cost a commit each.
        ASSERT_EQ(file.BeginGroup(), status::Success);
        for (std::int64_t n = 0; n < count; ++n)
            ASSERT_EQ(file.Insert(numbered(n)), status::Success);
        ASSERT_EQ(file.CommitGroup(), status::Success) << file.lastError();
    }

    // The numbers of the file's records in key order, each record checked whole.
    static std::vector<std::int64_t> numbers(const std::string& file) {
        RecordFile f;
        EXPECT_EQ(f.Open(file), status::Success) << f.lastError();
        std::vector<std::int64_t> found;
        // The loop ends at the first status that is not Success, be it the end of the file or a
        // failed read. A read that fails midway therefore shows as a list that is too short, which
        // the callers' comparisons catch.
        for (Status s = f.GetFirst(0); s == status::Success; s = f.GetNext(0)) {
            const ByteView r = f.currentRecord();
            const std::int64_t n = numberOf(r);
            // Comparing the whole record with the one its number should give finds damaged
            // contents, not only missing numbers.
            EXPECT_EQ(Bytes(r.begin(), r.end()), numbered(n));
            found.push_back(n);
        }
        return found;
    }

    // The list numbers() gives for an intact file from makeFile: upTo(3) is 0, 1, 2.
    static std::vector<std::int64_t> upTo(std::int64_t count) {
        std::vector<std::int64_t> all(static_cast<std::size_t>(count));
        for (std::int64_t n = 0; n < count; ++n) all[static_cast<std::size_t>(n)] = n;
        return all;
    }

    // The names in the folder `sub` of the test's folder, sorted.
    std::vector<std::string> entries(const std::string& sub = {}) const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_ / sub))
            names.push_back(e.path().filename().string());
        // A directory iterator gives names in no set order; sorted, two listings can be compared
        // with ==.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Looks at the names directly in the test's folder, not at those inside its subfolders.
    bool anyEntryContains(const std::string& part) const {
        for (const std::string& name : entries())
            if (name.find(part) != std::string::npos) return true;
        return false;
    }
};

// Reads one number the insert helper reports after its commit, waiting for it if need be. An empty
// line, as at the end of the output, gives -1, which cannot be mistaken for a record because the
// numbers start at 0 or above.
std::int64_t nextNumber(test::ChildProcess& writer) {
    const std::string line = writer.readLine();
    return line.empty() ? -1 : std::stoll(line);
}

TEST_F(BackupTest, BackupBesideAWriterHoldsEveryRecordCommittedBeforeItAndStandsAlone) {
    constexpr std::int64_t kPrefilled = 50000;
    makeFile("live.btr", kPrefilled);
    fs::create_directory(dir_ / "out");
    test::ChildProcess writer(
        test::commandLine(BACKUP_HELPER, {"insert", path("live.btr"), std::to_string(kPrefilled)}));
    std::int64_t committed = -1;  // the last record committed before the backup begins
    // The helper starts at 50,000, so after 200 lines committed is 50,199. Had the writer ended
    // early, the last call would have given -1 and the check below would fail.
    for (int i = 0; i < 200; ++i) committed = nextNumber(writer);
    ASSERT_GE(committed, kPrefilled);

    std::atomic<bool> done{false};
    Outcome backup;
    // The backup runs on a thread of its own so that this one can go on reading the writer's
    // output. The outcome is stored before done is set, and this thread looks at it only after
    // join().
    std::thread run([&] {
        backup = kxutil({"backup", path("live.btr"), path("out/live.bak")});
        done = true;
    });
    // max() keeps last from falling to -1 should the writer end during the backup.
    std::int64_t last = committed;
    while (!done) last = std::max(last, nextNumber(writer));  // its pipe never fills
    run.join();
    last = std::max(last, nextNumber(writer));
    // Closing the input makes the writer stop after its current insert. The loop then reads what
    // is still in the pipe, so last becomes the highest number the writer reported.
    writer.closeInput();
    for (std::int64_t n = nextNumber(writer); n >= 0; n = nextNumber(writer)) last = n;
    EXPECT_EQ(writer.finish(), 0) << "the writer failed beside the backup";
    ASSERT_EQ(backup.code, 0) << backup.err;
    EXPECT_EQ(backup.err, "");
    // Nothing else may lie beside the backup, neither a temporary file nor a journal.
    EXPECT_EQ(entries("out"), std::vector<std::string>{"live.bak"});

    // The backup file alone, in a folder of its own.
    fs::create_directory(dir_ / "alone");
    // Copied without its folder, the backup cannot draw records from a file beside it.
    fs::copy_file(dir_ / "out/live.bak", dir_ / "alone/live.bak");
    std::string why;
    EXPECT_EQ(CheckRecordFile(path("alone/live.bak"), why), status::Success) << why;
    const std::vector<std::int64_t> got = numbers(path("alone/live.bak"));
    // Records 0 to committed are committed + 1 records, so with committed at 50,199 the backup
    // must hold at least 50,200. By the same count it can hold at most last + 1.
    ASSERT_GT(got.size(), static_cast<std::size_t>(committed));
    ASSERT_LE(got.size(), static_cast<std::size_t>(last + 1));
    // Finds the first place where the number differs from its index. For 0, 1, 3 the loop stops at
    // 2, the missing record; without a gap it runs to the size of the list.
    std::size_t gap = 0;
    while (gap < got.size() && got[gap] == static_cast<std::int64_t>(gap)) ++gap;
    EXPECT_EQ(gap, got.size()) << "the backup lacks record " << gap << " but holds later ones";
}

TEST_F(BackupTest, BackupMakesNoDestinationItCannotComplete) {
    makeFile("a.btr", 3);
    writeFile("kept.bak", "a file of the store's own");
    writeFile("garbage.btr", std::string(8192, 'x'));
    struct Case {
        std::string from, to, said;
    };
    // One destination that exists, one source that is no record file and one source that is not
    // there.
    const Case cases[] = {
        {"a.btr", "kept.bak", path("kept.bak") + ": exists already"},
        {"garbage.btr", "new.bak", path("garbage.btr") + ": status 2"},
        {"missing.btr", "new.bak", path("missing.btr") + ": status 12"},
    };
    // Taken after the setup, so a new.bak or a temporary file left by a refused backup shows as a
    // difference.
    const std::vector<std::string> before = entries();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from + " to " + c.to);
        const Outcome r = kxutil({"backup", path(c.from), path(c.to)});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(lineCount(r.err), 1) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(entries(), before);
    }
    // The listings compare names only; this shows that the existing file kept its contents too.
    EXPECT_EQ(readFile("kept.bak"), "a file of the store's own");
}

// Our programs hold a flock on an open record file; another program's SQLite holds
// its own locks.
TEST_F(BackupTest, RestoreIsRefusedWhileAnotherProcessHasTheFileOpenAndNamesIt) {
    makeFile("old.btr", 2);
    ASSERT_EQ(kxutil({"backup", path("old.btr"), path("old.bak")}).code, 0);
    makeFile("live.btr", 5);
    // Each round starts one kind of holder. The sqlite one also runs a query after opening, since
    // SQLite does not read the file at sqlite3_open.
    for (const char* how : {"hold", "sqlite"}) {
        SCOPED_TRACE(how);
        test::ChildProcess holder(test::commandLine(BACKUP_HELPER, {how, path("live.btr")}));
        // The helper writes this line once it has the file open, so the restore below cannot run
        // too early.
        const std::string said = holder.readLine();
        ASSERT_EQ(said.rfind("open ", 0), 0u) << said;
        // Drops the five characters of "open " and leaves the pid the refusal must name.
        const std::string pid = said.substr(5);

        const Outcome refused = kxutil({"restore", path("old.bak"), path("live.btr")});
        EXPECT_EQ(refused.code, 1);
        EXPECT_EQ(lineCount(refused.err), 1) << refused.err;
        EXPECT_NE(refused.err.find(path("live.btr") + ": open in pid " + pid + " (backup_helper)"),
                  std::string::npos)
            << refused.err;
        EXPECT_NE(refused.err.find("not restored"), std::string::npos) << refused.err;
        // The holder must be gone before the next round, and before the final restore, which
        // succeeds only because nobody has the file open any more.
        EXPECT_EQ(holder.finish(), 0);
        EXPECT_EQ(numbers(path("live.btr")), upTo(5));
        EXPECT_FALSE(anyEntryContains(".kxcopy-"));
        EXPECT_FALSE(anyEntryContains(".replaced-"));
    }

    const Outcome restored = kxutil({"restore", path("old.bak"), path("live.btr")});
    EXPECT_EQ(restored.code, 0) << restored.err;
    EXPECT_EQ(numbers(path("live.btr")), upTo(2));
}

TEST_F(BackupTest, RestoreSetsALeftoverJournalAsideAndGivesExactlyTheBackup) {
    makeFile("inv.btr", 10);
    ASSERT_EQ(kxutil({"backup", path("inv.btr"), path("inv.bak")}).code, 0);
    {
        // Killed while it wrote: its commits are in the journal only.
        test::ChildProcess writer(
            test::commandLine(BACKUP_HELPER, {"insert", path("inv.btr"), "10"}));
        // Each number is read after its commit, so at least records 10 to 29 are committed when
        // the writer is killed.
        for (int i = 0; i < 20; ++i) ASSERT_GE(nextNumber(writer), 10);
        // A kill leaves the writer no chance to close the file; a normal last close would let
        // SQLite move the journal into the file and delete it.
        writer.kill();
    }
    const auto journalSize = fs::file_size(path("inv.btr-wal"));
    ASSERT_GT(journalSize, 0u);

    const Outcome r = kxutil({"restore", path("inv.bak"), path("inv.btr")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(path("inv.btr-wal") + ": set aside as " + path("inv.btr-wal.replaced-")),
              std::string::npos)
        << r.err;
    // Checked before numbers() opens the file below, as opening it can make a new journal and
    // shared memory file.
    EXPECT_FALSE(fs::exists(path("inv.btr-wal")));
    EXPECT_FALSE(fs::exists(path("inv.btr-shm")));
    std::string stale;
    for (const std::string& name : entries())
        if (name.rfind("inv.btr-wal.replaced-", 0) == 0) stale = name;
    ASSERT_FALSE(stale.empty());
    // The old journal is kept at its full size under the new name, not emptied or deleted.
    EXPECT_EQ(fs::file_size(dir_ / stale), journalSize);

    // Records from 10 on were committed after the backup, so a single one here would mean the old
    // journal still had an effect.
    EXPECT_EQ(numbers(path("inv.btr")), upTo(10));
    std::string why;
    EXPECT_EQ(CheckRecordFile(path("inv.btr"), why), status::Success) << why;

    // Where there is no file, the backup is put in place all the same.
    ASSERT_EQ(kxutil({"restore", path("inv.bak"), path("fresh.btr")}).code, 0);
    EXPECT_EQ(numbers(path("fresh.btr")), upTo(10));
}

TEST_F(BackupTest, RestoreOfAnUnsoundBackupIsRefusedAndLeavesTheFile) {
    makeFile("inv.btr", 10);
    makeFile("big.btr", 3000);
    const std::string whole = readFile("big.btr");
    // Half of a real record file: its start is genuine, but the rest of its data is missing.
    writeFile("half.bak", whole.substr(0, whole.size() / 2));
    writeFile("garbage.bak", std::string(8192, 'x'));
    sqlite3* foreign = nullptr;
    ASSERT_EQ(sqlite3_open(path("foreign.bak").c_str(), &foreign), SQLITE_OK);
    // Creating a table makes SQLite write the file, which is then a sound database but not a
    // record file.
    ASSERT_EQ(sqlite3_exec(foreign, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(foreign);

    const std::string before = readFile("inv.btr");
    for (const char* bad : {"half.bak", "garbage.bak", "foreign.bak", "missing.bak"}) {
        SCOPED_TRACE(bad);
        const Outcome r = kxutil({"restore", path(bad), path("inv.btr")});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(lineCount(r.err), 1) << r.err;
        // The message must begin with the backup's path, since the fault lies there and not in the
        // file to be replaced.
        EXPECT_EQ(r.err.rfind("kxutil: " + path(bad) + ": status ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(path("inv.btr") + " left as it was"), std::string::npos) << r.err;
        // Compares bytes, not records, so a refused restore may not rewrite the target even with
        // equal contents.
        EXPECT_EQ(readFile("inv.btr"), before);
        EXPECT_FALSE(anyEntryContains(".kxcopy-"));
        EXPECT_FALSE(anyEntryContains(".replaced-"));
    }
}

// A restore replaces a record file (one cut to nothing too), never another file.
TEST_F(BackupTest, RestoreReplacesNoFileThatIsNotARecordFile) {
    makeFile("inv.btr", 10);
    ASSERT_EQ(kxutil({"backup", path("inv.btr"), path("inv.bak")}).code, 0);
    writeFile("notes.txt", "the store's notes\n");
    const Outcome r = kxutil({"restore", path("inv.bak"), path("notes.txt")});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("is not a record file"), std::string::npos) << r.err;
    EXPECT_EQ(readFile("notes.txt"), "the store's notes\n");
    writeFile("cut.btr", "");
    EXPECT_EQ(kxutil({"restore", path("inv.bak"), path("cut.btr")}).code, 0);
    EXPECT_EQ(kxutil({"check", path("cut.btr")}).code, 0);
}

TEST_F(BackupTest, BackupKilledAnywhereLeavesNoBackupOrAWholeOneAndTheNextTidiesUp) {
    makeFile("live.btr", 5000);
    // The kill points come from StopPoints; each round takes the next one and must leave the
    // folder ready for the round after it.
    StopPoints points(0, 10);
    for (int i = 0; i < points.count(); ++i) {
        const StopPoint point = points.next();
        SCOPED_TRACE(::testing::Message() << "kill " << i + 1 << ": " << point);
        DriverRun backup({"backup", path("live.btr"), path("live.bak")}, point);
        const bool reached = backup.reach();
        // Only a point that is not held may be missed; for a held one, not reaching it fails the
        // test.
        ASSERT_TRUE(reached || !point.held) << backup.said();
        if (reached) backup.stop(point.signal);
        // The kill may fall before or after the backup got its final name. Whichever it was
        // decides what is expected below: a file under that name must be complete, and the second
        // backup must then refuse it with exit code 1.
        const bool made = fs::exists(path("live.bak"));
        if (made) {
            EXPECT_EQ(numbers(path("live.bak")), upTo(5000));
        }
        const Outcome again = kxutil({"backup", path("live.btr"), path("live.bak")});
        EXPECT_EQ(again.code, made ? 1 : 0) << again.err;
        EXPECT_EQ(numbers(path("live.bak")), upTo(5000));
        // Holds even when the second backup was refused because the destination exists.
        EXPECT_EQ(temporariesIn(dir_.string()), std::vector<std::string>{});
        // Without this the next round's backup would be refused before it reached its stop point.
        fs::remove(path("live.bak"));
    }
}

// Restores onto a file in a folder or on a server, from a backup in a folder or on one:
// the file holds records 0 to 1,499 before, the backup 100,000 to 101,999.
struct RestoreCase {
    const char* name;
    bool ontoServer, fromServer;
};

// GoogleTest calls this to show the parameter by name in its messages.
void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }

// The two sets share no number and differ in size, so a file holding a mix of them equals neither.
constexpr std::int64_t kOldRecords = 1'500, kFirstRestored = 100'000, kRestored = 2'000;

class StoppedRestoreTest : public BackupTest, public ::testing::WithParamInterface<RestoreCase> {
protected:
    void SetUp() override {
        BackupTest::SetUp();
        const RestoreCase& c = GetParam();
        if (c.ontoServer || c.fromServer) {
            // Leaves SetUp with a failure or a skip when there is no server. Asked only where the
            // case uses one, so the case with folders alone runs without it.
            KX_NEED_PG_CLUSTER();
            const std::string database = test::PgCluster::shared().freshDatabase();
            ASSERT_FALSE(database.empty());
            url_ = test::PgCluster::shared().socketUrl(database);
        }
        // A place on the server is the database's URL, then # and the file's name there, such as
        // #backups/old.bak; in a folder it is a plain path.
        const std::string backups = c.fromServer ? url_ + "#backups/" : dir_.string() + "/";
        oldBackup_ = backups + "old.bak";
        backup_ = backups + "new.bak";
        target_ = c.ontoServer ? url_ + "#data/inventory.btr" : path("inventory.btr");
        ASSERT_TRUE(makeNumberedFile(oldBackup_, 0, kOldRecords));
        ASSERT_TRUE(makeNumberedFile(backup_, kFirstRestored, kRestored));
        // The target does not exist yet, so this restore creates it with records 0 to 1,499, the
        // state each test starts from.
        const Outcome put = kxutil({"restore", oldBackup_, target_});
        ASSERT_EQ(put.code, 0) << put.err;
    }

    // Looks in the folder and, where the case has a database, on the server too, since a restore
    // between the two could leave something on either side.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> left = temporariesIn(dir_.string());
        if (!url_.empty()) {
            for (const std::string& name : serverTemporaries(url_)) left.push_back(name);
        }
        return left;
    }

    // url_ stays empty when the case uses no server; the tests go by that.
    std::string url_, oldBackup_, backup_, target_;
};

TEST_P(StoppedRestoreTest, KilledAnywhereItLeavesTheFileAsItWasOrTheBackupWhole) {
    const std::vector<std::int64_t> before = numbersFrom(0, kOldRecords);
    const std::vector<std::int64_t> restored = numbersFrom(kFirstRestored, kRestored);
    // With a server on either side StopPoints is given the number of records restored, else 0 as
    // for the backup above.
    const bool byRecords = GetParam().ontoServer || GetParam().fromServer;
    StopPoints points(byRecords ? kRestored : 0, 10);
    for (int i = 0; i < points.count(); ++i) {
        const StopPoint point = points.next();
        SCOPED_TRACE(::testing::Message() << "kill " << i + 1 << ": " << point);
        DriverRun restore({"restore", backup_, target_}, point);
        const bool reached = restore.reach();
        ASSERT_TRUE(reached || !point.held) << restore.said();
        if (reached) restore.stop(point.signal);
        if (!url_.empty()) {
            // The server can keep a killed client's session for a while, and a session that still
            // has the file open would get the next restore refused.
            ASSERT_TRUE(sessionsEnded(url_));
        }

        const std::vector<std::int64_t> now = numbersOf(target_);
        // Both states are allowed because the kill may come before or after the replacement.
        // EXPECT_TRUE with the size keeps a failure from printing thousands of numbers.
        EXPECT_TRUE(now == before || now == restored)
            << "the file holds " << now.size() << " records, neither as it was nor the backup";
        std::string why;
        EXPECT_EQ(CheckRecordFile(target_, why), status::Success) << why;

        // The same restore must now succeed over whatever the killed one left, and clear that away
        // as well.
        const Outcome again = kxutil({"restore", backup_, target_});
        ASSERT_EQ(again.code, 0) << again.err;
        EXPECT_EQ(numbersOf(target_), restored);
        EXPECT_EQ(temporaries(), std::vector<std::string>{})
            << "left by the restore after the kill";
        // Puts records 0 to 1,499 back, as the next round compares with them again.
        const Outcome back = kxutil({"restore", oldBackup_, target_});
        ASSERT_EQ(back.code, 0) << back.err;
    }
}

// The last argument ends each test's name with the case's name, which GoogleTest requires to be
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Places, StoppedRestoreTest,
                         ::testing::Values(RestoreCase{"OntoAFile", false, false},
                                           RestoreCase{"OntoAServerFile", true, false},
                                           RestoreCase{"OntoAFileFromTheServer", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A fixture of its own lets its tests be instantiated with other cases than the kill test, namely
// those whose target is on the server.
class ServerRestoreTest : public StoppedRestoreTest {};

// A server that stops while the backup's records go up keeps the file as it was.
TEST_P(ServerRestoreTest, AServerThatStopsMidRestoreKeepsTheFileAsItWas) {
    // Stops the restore at record 1,000 of 2,000, so that the server goes down with part of the
    // backup sent.
    DriverRun restore({"restore", backup_, target_}, StopPoint{"record", kRestored / 2, true});
    ASSERT_TRUE(restore.reach()) << restore.said();
    test::PgCluster& pg = test::PgCluster::shared();
    std::string why;
    ASSERT_TRUE(pg.stop(why)) << why;
    // Lets the restore go on against the stopped server and takes its exit code, which must be an
    // ordinary failure.
    const int code = restore.finish();
    // The server is started again before the checks, because reading the target needs it and the
    // cluster is shared with other tests.
    ASSERT_TRUE(pg.start(why)) << why;
    EXPECT_EQ(code, 1) << restore.said();
    EXPECT_NE(restore.said().find(": status 2"), std::string::npos) << restore.said();
    EXPECT_NE(restore.said().find("not restored"), std::string::npos) << restore.said();
    EXPECT_EQ(numbersOf(target_), numbersFrom(0, kOldRecords));

    const Outcome again = kxutil({"restore", backup_, target_});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(numbersOf(target_), numbersFrom(kFirstRestored, kRestored));
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

TEST_P(ServerRestoreTest, RestoreIsRefusedWhileAProgramHasTheServerFileOpenAndNamesItsSession) {
    test::ChildProcess holder(test::commandLine(BACKUP_HELPER, {"hold", target_}));
    // Waits until the helper has the file open, without which the restore could go through.
    ASSERT_EQ(holder.readLine().rfind("open ", 0), 0u);
    const Outcome refused = kxutil({"restore", backup_, target_});
    EXPECT_EQ(holder.finish(), 0);
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(lineCount(refused.err), 1) << refused.err;
    EXPECT_NE(refused.err.find(": open in session "), std::string::npos) << refused.err;
    // kestrix is the role that socketUrl() connects as unless told otherwise, so it is the
    // holder's role here.
    EXPECT_NE(refused.err.find("(kestrix)"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("; not restored"), std::string::npos) << refused.err;
    EXPECT_EQ(numbersOf(target_), numbersFrom(0, kOldRecords));
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Places, ServerRestoreTest,
                         ::testing::Values(RestoreCase{"OntoAServerFile", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kx::testing
