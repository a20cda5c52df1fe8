// kxutil runs and undo on real record files whose change journal the engine wrote.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>

#include "engine/record_file.h"
#include "engine/run_journal.h"
#include "tests/support/child_process.h"
#include "tests/tools/kxutil_fixture.h"
#include "tests/tools/numbered_records.h"

namespace kx::testing {
namespace {

// Checks kxutil's runs, undo and check commands against a file of 100 numbered records whose
// changes were journalled through RecordFile. A test typically takes a snapshot with records(),
// makes a run with journalledRun(), perhaps alters records afterwards, then calls the tool and
// compares its text, its exit code and the records left. Helpers open the file for themselves and
// close it on return, so no handle of the test's own is open while kxutil works. Journal run
// numbers start at 1, and several expected texts depend on it.
class JournalCommandTest : public KxutilTest {
protected:
    // A run's details naming its own process and machine, as a program's would.
    static constexpr const char* kDetails =
        "program=journal_cmd_test\nprice_list=/x/y.csv\npid=4242\nhost=till2\n";

    // "data.btr" with the records numbered 0 to count - 1.
    void SetUp() override {
        // The base fixture is set up first because file() builds its path from it.
        KxutilTest::SetUp();
        ASSERT_EQ(RecordFile::Create(file(), numberedSpec()), status::Success);
        RecordFile f;
        ASSERT_EQ(f.Open(file()), status::Success);
        ASSERT_EQ(f.BeginGroup(), status::Success);
        for (std::int64_t n = 0; n < kRecords; ++n)
            ASSERT_EQ(f.Insert(numbered(n)), status::Success);
        ASSERT_EQ(f.CommitGroup(), status::Success) << f.lastError();
    }

    std::string file() const { return path("data.btr"); }

    // A journalled run that gives each record of `numbers` in turn a new value (one
    // named twice changes twice) and leaves a note; ended "completed" unless `end` is
    // false (a killed run).
    std::int64_t journalledRun(const std::vector<std::int64_t>& numbers, bool end = true) {
        // The change at index i writes 1000 + i. For {5, 6, 7, 6}, record 6 gets 1001 and later
        // 1003, which makes two journalled changes to one record. With `end` false the handle is
        // simply closed at return, leaving a run without an outcome. Failures are EXPECTs because
        // the function returns the run's number.
        RecordFile f;
        EXPECT_EQ(f.Open(file()), status::Success);
        std::int64_t run = 0;
        EXPECT_EQ(f.BeginRun("update", 0, kDetails, run), status::Success) << f.lastError();
        for (std::size_t i = 0; i < numbers.size(); ++i)
            EXPECT_EQ(rewrite(f, numbers[i], 1000 + static_cast<std::int64_t>(i)), status::Success)
                << f.lastError();
        EXPECT_EQ(f.JournalNote(7, "unmatched", "style 123"), status::Success) << f.lastError();
        if (end) {
            EXPECT_EQ(f.EndRun("completed", "updated=" + std::to_string(numbers.size())),
                      status::Success);
        }
        return run;
    }

    // Gives record `n` the value `value`, outside any run; its position.
    std::int64_t changeNow(std::int64_t n, std::int64_t value) {
        RecordFile f;
        EXPECT_EQ(f.Open(file()), status::Success);
        // No BeginRun comes before this, so the new value does not show up as a run; undo has to
        // notice it from the record itself.
        EXPECT_EQ(rewrite(f, n, value), status::Success) << f.lastError();
        return f.currentPosition();
    }

    // Must be called while the record still exists; tests that delete a record ask for its
    // position first.
    std::int64_t positionOf(std::int64_t n) {
        RecordFile f;
        EXPECT_EQ(f.Open(file()), status::Success);
        EXPECT_EQ(f.GetEqual(0, numbered(n)), status::Success);
        return f.currentPosition();
    }

    void remove(std::int64_t n) {
        RecordFile f;
        EXPECT_EQ(f.Open(file()), status::Success);
        // Delete acts on the record this lookup makes current, so a failed lookup has to stop
        // here.
        ASSERT_EQ(f.GetEqual(0, numbered(n)), status::Success);
        EXPECT_EQ(f.Delete(), status::Success) << f.lastError();
    }

    // Every record, in key order.
    std::vector<Bytes> records() {
        RecordFile f;
        EXPECT_EQ(f.Open(file(), OpenMode::ReadOnly), status::Success);
        std::vector<Bytes> all;
        // The walk ends at the first status other than Success, be it the end of the file or an
        // error; a read that broke off would show as a shorter list.
        for (Status s = f.GetFirst(0); s == status::Success; s = f.GetNext(0))
            all.emplace_back(f.currentRecord().begin(), f.currentRecord().end());
        return all;
    }

    std::vector<JournalRun> runs() {
        RecordFile f;
        EXPECT_EQ(f.Open(file(), OpenMode::ReadOnly), status::Success);
        std::vector<JournalRun> all;
        EXPECT_EQ(ListRuns(f, all), status::Success);
        return all;
    }

    static constexpr std::int64_t kRecords = 100;

private:
    // Overwrites bytes 8 to 15 with the value as it lies in memory and keeps the rest, so the
    // record is still found by its number afterwards. It needs a record of at least 16 bytes. The
    // status of a failed lookup is returned before anything is written.
    static Status rewrite(RecordFile& f, std::int64_t n, std::int64_t value) {
        if (Status s = f.GetEqual(0, numbered(n)); s != status::Success) return s;
        Bytes record(f.currentRecord().begin(), f.currentRecord().end());
        std::memcpy(record.data() + 8, &value, 8);
        return f.Update(record);
    }
};

// The parts of a runs line that do not depend on the clock.
void expectRunLine(const std::string& line, const std::string& start, const std::string& end) {
    // rfind with position 0 can match only at the start, so this is a prefix test; the times
    // between prefix and ending go unchecked.
    EXPECT_EQ(line.rfind(start + ", started ", 0), 0u) << line;
    EXPECT_TRUE(line.ends_with(end)) << line;
}

// Takes only text closed by a newline: "a\nb\n" gives a and b, while a last line without its
// newline would be dropped.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
        lines.push_back(text.substr(from, at - from));
    return lines;
}

TEST_F(JournalCommandTest, RunsSaysNoRunsForAFileNoRunChanged) {
    const Outcome listed = kxutil({"runs", file()});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.out, "no runs\n");
    EXPECT_EQ(listed.err, "");
}

TEST_F(JournalCommandTest, RunsListsEachRunWithItsOutcomeCountsAndDetails) {
    journalledRun({1, 2, 3});
    journalledRun({4}, false);

    const Outcome listed = kxutil({"runs", file()});
    ASSERT_EQ(listed.code, 0) << listed.err;
    const std::vector<std::string> lines = linesOf(listed.out);
    ASSERT_EQ(lines.size(), 4u) << listed.out;
    expectRunLine(lines[0], "run 1: update", ", completed, 3 records changed, 1 note");
    // Looks no further than the century of the year, which shows that an end time is printed
    // without depending on it.
    EXPECT_NE(lines[0].find(", ended 20"), std::string::npos) << lines[0];
    // The run's details are printed on one line, two spaces apart, followed by the text given to
    // EndRun. The second run was never ended, so its line lacks updated=.
    EXPECT_EQ(lines[1],
              "    program=journal_cmd_test  price_list=/x/y.csv  pid=4242  host=till2  updated=3");
    expectRunLine(lines[2], "run 2: update",
                  ", not ended (killed, or closed before its end), 1 record changed, 1 note");
    EXPECT_EQ(lines[3], "    program=journal_cmd_test  price_list=/x/y.csv  pid=4242  host=till2");
}

TEST_F(JournalCommandTest, UndoRestoresEveryRecordAndIsARunOfItsOwn) {
    const std::vector<Bytes> before = records();
    // Record 6 is changed twice, so undo must go from 1003 to 1001 and then to the first value;
    // the other order would not give back the old bytes.
    const std::int64_t run = journalledRun({5, 6, 7, 6});
    ASSERT_NE(records(), before);

    const Outcome undo = kxutil({"undo", file(), std::to_string(run)});
    EXPECT_EQ(undo.code, 0) << undo.err;
    // The count is of changes, not of distinct records: three records, four restored.
    EXPECT_EQ(undo.out,
              "4 records restored, 0 left alone (changed since the run)\n"
              "journalled as run 2\n");
    EXPECT_EQ(records(), before);

    const std::vector<JournalRun> all = runs();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].kind, "undo");
    EXPECT_EQ(all[1].undoes, run);
    EXPECT_EQ(all[1].outcome, "completed");
    EXPECT_EQ(all[1].details.rfind("tool=kxutil\n", 0), 0u) << all[1].details;
    const Outcome listed = kxutil({"runs", file()});
    EXPECT_NE(listed.out.find("run 2: undo of run 1, started "), std::string::npos) << listed.out;
}

TEST_F(JournalCommandTest, UndoOfARunGoingInAnotherProcessIsRefusedNamingItUntilItIsKilled) {
    const std::vector<Bytes> before = records();
    test::ChildProcess going(test::commandLine(BACKUP_HELPER, {"run", file(), "3"}));
    const std::string pid = std::to_string(going.pid());
    // Waiting for this line makes sure the helper has reached its run before the file is read; the
    // pid in it is the one the refusal must name.
    ASSERT_EQ(going.readLine(), "going " + pid);
    const std::vector<Bytes> written = records();
    ASSERT_NE(written, before);
    // The array is zeroed and one byte is held back from gethostname, so the name ends in a null
    // even if it is cut short.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string named = "backup_helper, pid " + pid + " on " + host;

    Outcome listed = kxutil({"runs", file()});
    ASSERT_EQ(listed.code, 0) << listed.err;
    expectRunLine(linesOf(listed.out).at(0), "run 1: update",
                  ", going (" + named + "), 3 records changed, 0 notes");
    // The empty word stands for a real undo. The dry run comes first, and both must be refused
    // with the same message.
    for (const char* dryRun : {"--dry-run", ""}) {
        std::vector<std::string> words{"undo", file(), "1"};
        if (*dryRun) words.emplace_back(dryRun);
        const Outcome undo = kxutil(words);
        EXPECT_EQ(undo.code, 1) << dryRun;
        EXPECT_EQ(undo.err, "kxutil: " + file() +
                                ": status 85 (another process holds the file): run 1 is still "
                                "going (" +
                                named +
                                "); it can be undone once it has ended; nothing was "
                                "restored\n");
        EXPECT_EQ(undo.out, "");
    }
    EXPECT_EQ(records(), written);
    EXPECT_EQ(runs().size(), 1u) << "a refused undo was journalled";

    // Nothing in the journal is changed by the test here; with the process gone the same run is
    // listed as not ended, and undo accepts it.
    going.kill();
    listed = kxutil({"runs", file()});
    expectRunLine(linesOf(listed.out).at(0), "run 1: update",
                  ", not ended (killed, or closed before its end), 3 records changed, 0 notes");
    const Outcome undo = kxutil({"undo", file(), "1"});
    EXPECT_EQ(undo.code, 0) << undo.err;
    EXPECT_EQ(undo.out.rfind("3 records restored, 0 left alone", 0), 0u) << undo.out;
    EXPECT_EQ(records(), before);
}

// A journal damaged behind the engine's back (a pack cut short): check calls the file
// unsound, and undo refuses the run and writes nothing.
TEST_F(JournalCommandTest, CheckAndUndoTellAJournalDamagedByHand) {
    const std::int64_t run = journalledRun({1, 2});
    const std::vector<Bytes> afterRun = records();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
    // Cuts one byte off the end of a stored pack. SQLite also reports OK when an UPDATE matches no
    // row, so it is the messages checked below that prove the damage was done.
    ASSERT_EQ(sqlite3_exec(db,
                           "UPDATE kx_edits SET changes = substr(changes, 1, length(changes) - 1)"
                           " WHERE seq = 2",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    const std::string damage =
        "the change journal is damaged: the changes of run 1 from change 2 on are damaged (cut "
        "short, or changed since written)";

    const Outcome check = kxutil({"check", file()});
    EXPECT_EQ(check.code, 3) << check.err;
    EXPECT_NE(check.err.find(damage), std::string::npos) << check.err;
    const Outcome undo = kxutil({"undo", file(), std::to_string(run)});
    EXPECT_EQ(undo.code, 1) << undo.err;
    EXPECT_NE(undo.err.find("status 2"), std::string::npos) << undo.err;
    // The reason is the same text that check prints, followed by the assurance that nothing was
    // restored, which the comparison of records then confirms.
    EXPECT_TRUE(undo.err.ends_with(damage + "; nothing was restored\n")) << undo.err;
    EXPECT_EQ(records(), afterRun);
    EXPECT_EQ(runs().size(), 1u) << "a refused undo was journalled";
}

TEST_F(JournalCommandTest, UndoLeavesAloneWhatChangedSinceAndNamesAtMostFiftyPositions) {
    std::vector<std::int64_t> numbers;
    for (std::int64_t n = 0; n < 70; ++n) numbers.push_back(n);
    const std::int64_t run = journalledRun(numbers);
    // Read before the deletion, since a record that is gone has no position to look up.
    const std::int64_t gone = positionOf(0);
    remove(0);
    std::vector<std::int64_t> changed{gone};
    // After this loop changed[n] is the position of record n, the deleted record 0 included. That
    // makes 60 records altered since the run and leaves 60 to 69 for undo to restore.
    for (std::int64_t n = 1; n < 60; ++n) changed.push_back(changeNow(n, -n));
    const std::vector<Bytes> afterChanges = records();

    const Outcome undo = kxutil({"undo", file(), std::to_string(run)});
    EXPECT_EQ(undo.code, 1) << undo.err;
    const std::vector<std::string> lines = linesOf(undo.out);
    // One summary line, 50 positions, the "and 10 more" line and the journal line make 53.
    ASSERT_EQ(lines.size(), 53u) << undo.out;
    EXPECT_EQ(lines[0], "10 records restored, 60 left alone (changed since the run)");
    // Newest change first: record 59's position leads.
    EXPECT_EQ(lines[1], "  position " + std::to_string(changed[59]) + ": changed since the run");
    EXPECT_EQ(lines[51], "  and 10 more");
    EXPECT_EQ(lines[52], "journalled as run 2");

    // The records changed since keep their new bytes; the others have their old ones.
    const std::vector<Bytes> now = records();
    ASSERT_EQ(now.size(), static_cast<std::size_t>(kRecords - 1));
    // With record 0 gone, record n is at index n - 1 in both snapshots. Records 1 to 59 must keep
    // their later values; 60 to 69 were restored and 70 to 99 never changed, so both groups equal
    // numbered(n).
    for (std::int64_t n = 1; n < kRecords; ++n) {
        const Bytes& record = now[static_cast<std::size_t>(n - 1)];
        EXPECT_EQ(record, n < 60 ? afterChanges[static_cast<std::size_t>(n - 1)] : numbered(n))
            << "record " << n;
    }
}

TEST_F(JournalCommandTest, UndoNamesARecordDeletedSinceTheRun) {
    const std::int64_t run = journalledRun({8, 9});
    const std::int64_t gone = positionOf(9);
    remove(9);

    const Outcome undo = kxutil({"undo", file(), std::to_string(run)});
    // One record left alone is enough for exit code 1, although the other was restored and the
    // undo was journalled.
    EXPECT_EQ(undo.code, 1) << undo.err;
    EXPECT_EQ(undo.out,
              "1 record restored, 1 left alone (changed since the run)\n"
              "  position " +
                  std::to_string(gone) +
                  ": no longer there\n"
                  "journalled as run 2\n");
}

TEST_F(JournalCommandTest, UndoDryRunSaysWhatWouldBeDoneAndWritesNothing) {
    const std::int64_t run = journalledRun({10, 11, 12});
    // One of the three records is altered, so the dry run must foretell two restored and one left
    // alone. It exits with 1, as a real undo does when it leaves something alone.
    const std::int64_t changed = changeNow(12, 5);
    const std::vector<Bytes> before = records();

    const Outcome dry = kxutil({"undo", file(), std::to_string(run), "--dry-run"});
    EXPECT_EQ(dry.code, 1) << dry.err;
    EXPECT_EQ(dry.out,
              "2 records would be restored, 1 would be left alone (changed since the run); "
              "nothing was written\n"
              "  position " +
                  std::to_string(changed) + ": changed since the run\n");
    EXPECT_EQ(records(), before);
    EXPECT_EQ(runs().size(), 1u) << "the dry run was journalled";
}

TEST_F(JournalCommandTest, UndoRefusesWhatItCannotUndo) {
    journalledRun({1});
    const std::vector<Bytes> before = records();
    struct Case {
        std::vector<std::string> words;
        int code;
        std::string said;
    };
    // Mistakes in the command line give 2, and a well-formed number that is not in the journal
    // gives 1. For a file that is not there the commands differ: undo gives 3 and runs gives 1.
    const std::vector<Case> cases{
        {{"undo", file(), "one"}, 2, "kxutil undo: RUN needs a run number"},
        {{"undo", file(), "0"}, 2, "kxutil undo: RUN needs a run number"},
        {{"undo", file(), "-1"}, 2, "kxutil undo: RUN needs a run number"},
        {{"undo", file()}, 2, "kxutil undo: expects undo FILE RUN [--dry-run]"},
        {{"undo", file(), "1", "--dry"}, 2, "kxutil undo: unknown option --dry"},
        {{"undo", file(), "9"}, 1, "kxutil: " + file() + ": no run 9 in the journal"},
        {{"undo", path("missing.btr"), "1"}, 3, "kxutil: " + path("missing.btr") + ": status 12"},
        {{"runs", path("missing.btr")}, 1, "kxutil: " + path("missing.btr") + ": status 12"},
    };
    for (const Case& c : cases) {
        const Outcome run = kxutil(c.words);
        EXPECT_EQ(run.code, c.code) << c.words.back() << ": " << run.err;
        // Only the start of the message is fixed, but it must be a single line with nothing on
        // standard output.
        EXPECT_EQ(run.err.rfind(c.said, 0), 0u) << run.err;
        EXPECT_EQ(lineCount(run.err), 1) << run.err;
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(records(), before);
    EXPECT_EQ(runs().size(), 1u);
}

}  // namespace
}  // namespace kx::testing
