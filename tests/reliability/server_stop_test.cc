// A PostgreSQL server that stops while an update run writes a file on it (a fast
// shutdown of the private cluster, which ends every session at once): the run must
// end as a failed write does, with status 2 and the count of the records it really
// wrote; once the server is back, every record is exactly as before or exactly as the
// run writes it, the records updated are as many as the run said it wrote, its journal
// tells the same, and a new run completes the rest.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/run_journal.h"
#include "tests/reliability/beside_run.h"
#include "tests/reliability/run_expectation.h"
#include "tests/support/child_process.h"
#include "tests/support/pg_cluster.h"

namespace kx::test {
namespace {

constexpr int kRecords = 4'000;
constexpr int kStores = 4;

const DemoInstallation& installation() {
    static const DemoInstallation made(kRecords, kStores);
    return made;
}

// The demo's list with every price moved and none 0, so that the run changes every
// record it writes: what a record holds then tells whether the run wrote it.
::testing::AssertionResult movedPriceList(const std::string& path, PriceList& list) {
    std::string error;
    PriceList demo;
    if (!readPriceList(installation().priceList(), demo, error)) {
        return ::testing::AssertionFailure() << error;
    }
    std::vector<PriceLine> lines = demo.lines;
    for (PriceLine& p : lines) {
        p.costCents = p.costCents + 7;
        p.retailCents = p.retailCents + 11;
    }
    if (!writePriceList(path, lines, error) || !readPriceList(path, list, error)) {
        return ::testing::AssertionFailure() << error;
    }
    return ::testing::AssertionSuccess();
}

// The records against the run under `rules`: how many it wrote and how many it has
// still to write; a failure for each that is neither.
struct Tally {
    long targets = 0, updated = 0, stale = 0;
};
Tally tallyRecords(const std::vector<Bytes>& before, const std::vector<Bytes>& now,
                   const PriceList& list, const RunRules& rules) {
    Tally t;
    EXPECT_EQ(now.size(), before.size());
    for (std::size_t i = 0; i < before.size() && i < now.size(); ++i) {
        const int line = targetLine(before[i], list, rules);
        if (line < 0) {
            EXPECT_EQ(now[i], before[i]) << describeRecord(before[i]) << " is not the run's, yet "
                                         << differingFields(now[i], before[i]) << " changed";
            continue;
        }
        ++t.targets;
        const Bytes expected =
            applyRun(before[i], list.lines[static_cast<std::size_t>(line)], rules);
        switch (classify(before[i], expected, now[i])) {
            case RecordState::AsBefore:
                ++t.stale;
                break;
            case RecordState::Updated:
                ++t.updated;
                break;
            case RecordState::Neither:
                ADD_FAILURE() << describeRecord(before[i])
                              << " is half written: " << differingFields(now[i], expected)
                              << " not as the run writes "
                              << "them, " << differingFields(now[i], before[i]) << " not as before";
                break;
        }
    }
    return t;
}

struct StopCase {
    const char* name;
    const char* holdOption;  // where the run waits while the server stops
    long holdAt;
    bool overTcp;  // the run's connection: TCP, or the Unix socket
    int commitMs;  // the run's commit interval (0: each price record alone)
    RunRules rules;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class ServerStopsMidRun : public ::testing::TestWithParam<StopCase> {};

TEST_P(ServerStopsMidRun, TheRunEndsAtAFailedWriteAndTheServerKeepsWhatItSaidItWrote) {
    KX_NEED_PG_CLUSTER();
    const StopCase& c = GetParam();
    const DemoInstallation& in = installation();
    ASSERT_TRUE(in.error().empty()) << in.error();
    PgCluster& pg = PgCluster::shared();
    ServerPlace place;
    ASSERT_TRUE(freshServerPlace(place));
    const std::string local = in.freshCopy(std::string(c.name) + ".btr");
    const std::string data = c.overTcp ? place.overTcp("inventory") : place.overSocket("inventory");
    ASSERT_TRUE(copiedByKxutil(local, data));
    const std::string listFile = local + ".csv";
    PriceList list;
    ASSERT_TRUE(movedPriceList(listFile, list));
    std::vector<Bytes> before;
    std::string error;
    ASSERT_TRUE(readAllRecords(data, before, error)) << error;
    for (const Bytes& r : before) {
        const int line = targetLine(r, list, c.rules);
        ASSERT_TRUE(line < 0 ||
                    applyRun(r, list.lines[static_cast<std::size_t>(line)], c.rules) != r)
            << describeRecord(r) << ": the run would leave it as it is";
    }

    const std::vector<std::string> runArgs{KX_CRASH_RUN_DRIVER,
                                           in.root(),
                                           data,
                                           listFile,
                                           std::to_string(c.rules.storeLimit),
                                           c.rules.retail ? "1" : "0",
                                           c.rules.markup ? "1" : "0",
                                           "--commit-ms",
                                           std::to_string(c.commitMs),
                                           "--report",
                                           local + ".report.csv"};
    std::vector<std::string> held = runArgs;
    held.insert(held.end(), {c.holdOption, std::to_string(c.holdAt), "--say-run"});
    auto run =
        ChildProcess::start(held, error, ChildProcess::Errors::Ours, ChildProcess::Input::Pipe);
    ASSERT_TRUE(run) << error;
    ASSERT_TRUE(expectLine(*run, "ready", "the run"));
    std::string said, line;
    std::int64_t journalRun = 0;
    while (line != "held" && run->readLine(line, Millis(30'000))) {
        if (line.rfind("run ", 0) == 0) journalRun = std::stoll(line.substr(4));
        said += line + "\n";
    }
    ASSERT_EQ(line, "held") << "the run did not get to its " << c.holdOption << " " << c.holdAt
                            << ": " << said;
    std::string why;
    ASSERT_TRUE(pg.stop(why)) << why;
    ASSERT_TRUE(run->send("go\n"));
    const bool ended = finishChild(*run, "the run", Millis(60'000), said);
    // The server back, whatever the run made of it, for the checks and the tests after.
    ASSERT_TRUE(pg.start(why)) << why;
    ASSERT_TRUE(ended);
    const RunEnd end = parseRunEnd(said);

    std::vector<Bytes> after;
    ASSERT_TRUE(readAllRecords(data, after, error)) << error;
    const Tally t = tallyRecords(before, after, list, c.rules);
    EXPECT_EQ(end.end, "write-failed")
        << "a run whose server went away must end as a failed write; it wrote " << t.updated
        << " of its " << t.targets << " records. It said: " << said;
    EXPECT_EQ(end.writeFailure.substr(0, 2), "2 ") << end.writeFailure;
    EXPECT_EQ(end.count, t.updated)
        << "the run says it wrote " << end.count << " records; the server holds " << t.updated
        << " as it writes them";
    if (std::string(c.holdOption) == "--hold-at-caption") {
        // Every caption but the last was followed by its record's Update, acknowledged.
        EXPECT_LT(t.updated, c.holdAt - 1)
            << "the group the server took with it held none of the run's writes";
    }
    EXPECT_GT(t.stale, 0) << "the run had written every record before the server stopped";
    EXPECT_GT(t.updated, 0);

    // The file and its journal are sound, and the journal holds the run's writes, each
    // with the bytes before it and after; the run, cut off from the server, has no end.
    std::string checkWhy;
    EXPECT_EQ(CheckRecordFile(data, checkWhy), status::Success) << checkWhy;
    {
        RecordFile file;
        ASSERT_EQ(file.Open(data, OpenMode::ReadOnly), status::Success) << file.lastError();
        ASSERT_GT(journalRun, 0) << "the run did not say its journal run";
        JournalRun row;
        ASSERT_EQ(ReadRun(file, journalRun, row), status::Success);
        EXPECT_TRUE(row.ended.empty()) << "the run ended \"" << row.outcome << "\" at " << row.ended
                                       << " with its server gone";
        JournalComparison journal;
        ASSERT_TRUE(journal.read(file, journalRun, error)) << error;
        std::size_t i = 0;
        ASSERT_TRUE(forEachPositionedRecord(
            data,
            [&](std::int64_t position, ByteView now) { journal.next(position, before[i++], now); },
            error))
            << error;
        for (const std::string& f : journal.finish()) ADD_FAILURE() << f;
        EXPECT_EQ(static_cast<long>(journal.changes().size()), t.updated);
    }

    // A new run completes the rest: it writes every record of its options again.
    std::string rest;
    ASSERT_EQ(runProgram(runArgs, rest), 0) << rest;
    EXPECT_TRUE(completedWriting(parseRunEnd(rest), t.targets, rest));
    ASSERT_TRUE(readAllRecords(data, after, error)) << error;
    const Tally completed = tallyRecords(before, after, list, c.rules);
    EXPECT_EQ(completed.stale, 0) << "the new run left records unwritten";
    std::printf(
        "server-stop (%s): the server stopped at %s %ld; the run said \"%s\" (%s) after "
        "writing %ld of its %ld records, all of them on the server, none half; a new run "
        "wrote the other %ld\n",
        c.name, c.holdOption, c.holdAt, end.end.c_str(), end.writeFailure.c_str(), t.updated,
        t.targets, t.stale);
}

INSTANTIATE_TEST_SUITE_P(
    OnServer, ServerStopsMidRun,
    ::testing::Values(
        // Between reading a record and writing it, in the middle of a group of records:
        // the Update fails, and the group's writes go with the server. Groups of a
        // millisecond: 300 records take longer than that, so some were committed before.
        StopCase{.name = "BetweenAReadAndItsWriteOverTcp",
                 .holdOption = "--hold-at-caption",
                 .holdAt = 300,
                 .overTcp = true,
                 .commitMs = 1,
                 .rules = {2, false, true}},
        // After a commit, each price record committed alone: the run's next operation is
        // a read, the next price record's Get Equal, which must end the run as a failed
        // write does rather than pass the style over and read on to a "completed" end.
        StopCase{.name = "AtAYieldOverTheSocket",
                 .holdOption = "--hold-at-yield",
                 .holdAt = 20,
                 .overTcp = false,
                 .commitMs = 0,
                 .rules = {-1, true, false}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kx::test
