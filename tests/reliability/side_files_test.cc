// The file alone is whole: once our programs are done writing a record file, its
// journal ("-wal") holds nothing the file lacks, and a journal that is not the file's
// own is never applied to it. In real processes on real files:
//   - an update run that ends by itself, or is cancelled, leaves the journal empty or
//     gone, also while a terminal that sold before the run still has the file open:
//     the file copied alone then holds the run's writes and the terminal's sales;
//   - after a kill leaves a journal holding commits the file lacks, a file copied (cp)
//     or moved (mv) over it, a backup of it from before the run or another
//     installation's inventory, opens as exactly that file: the first program to open
//     it renames the side files aside (".stale-<time>"), their bytes kept, and says so.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/codepage.h"
#include "tests/reliability/beside_run.h"
#include "tests/reliability/run_expectation.h"
#include "tests/support/child_process.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;

constexpr int kRecords = 2'000;
constexpr int kStores = 4;
constexpr const char* kToday = "2021-10-31";
// The demo's 82 price lines take about 1.6 s at this yield: long enough to kill a run
// in the middle.
constexpr const char* kYieldMicros = "20000";

const DemoInstallation& installation() {
    static const DemoInstallation made(kRecords, kStores);
    return made;
}

// Stops a terminal and gives its sales by line of its keys.
::testing::AssertionResult stopTerminal(ChildProcess& terminal, std::map<long, long>& sold,
                                        long& total) {
    std::string out;
    if (auto stopped = stopAndRead(terminal, "the terminal", out); !stopped) return stopped;
    std::istringstream lines(out);
    std::string word;
    total = -1;
    while (lines >> word) {
        long line = 0, count = 0;
        if (word == "sold" && lines >> line >> count) sold[line] = count;
        if (word == "total") lines >> total;
    }
    if (total < 0) return ::testing::AssertionFailure() << "the terminal said: " << out;
    return ::testing::AssertionSuccess();
}

struct EndCase {
    const char* name;
    long cancelAfter;    // the run's yields before its Cancel; -1 it completes
    long terminalSales;  // sales a terminal makes before the run, then keeping the file
                         // open without writing; 0 no terminal
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class RunEnding : public ::testing::TestWithParam<EndCase> {};

TEST_P(RunEnding, LeavesNoJournalWithRecordsInItAndTheFileAloneHoldsEveryWrite) {
    const EndCase& c = GetParam();
    const DemoInstallation& in = installation();
    ASSERT_TRUE(in.error().empty()) << in.error();
    const std::string data = in.freshCopy(std::string(c.name) + ".btr");
    const RunRules rules{-1, true, false};
    std::vector<Bytes> before;
    PriceList prices;
    std::string error;
    ASSERT_TRUE(readAllRecords(data, before, error)) << error;
    ASSERT_TRUE(readPriceList(in.priceList(), prices, error)) << error;

    // The terminal sells every fifth record, some of them the run's: its sales stay in
    // the journal (too few for a checkpoint) until a close puts them in the file.
    std::optional<ChildProcess> terminal;
    std::vector<std::size_t> items;
    if (c.terminalSales > 0) {
        for (std::size_t i = 0; i < before.size(); i += 5) items.push_back(i);
        writeTerminalKeys(before, items, data + ".keys");
        auto started =
            ChildProcess::start({KX_POS_TERMINAL, "sell", in.root(), data, data + ".keys", "7",
                                 kToday, "--sales", std::to_string(c.terminalSales)},
                                error);
        ASSERT_TRUE(started) << error;
        terminal.emplace(std::move(*started));
        ASSERT_TRUE(expectLine(*terminal, "ready", "the terminal"));
        ASSERT_TRUE(
            expectLine(*terminal, "idle " + std::to_string(c.terminalSales), "the terminal"));
        ASSERT_GT(journalSize(data), 0) << "the terminal's sales are not in the journal";
    }

    std::vector<std::string> argv{
        KX_CRASH_RUN_DRIVER, in.root(), data, in.priceList(), "-1", "1", "0"};
    if (c.cancelAfter >= 0)
        argv.insert(argv.end(), {"--cancel-after", std::to_string(c.cancelAfter)});
    auto run = ChildProcess::start(argv, error);
    ASSERT_TRUE(run) << error;
    ASSERT_TRUE(expectLine(*run, "ready", "the run"));
    std::string said;
    ASSERT_TRUE(finishChild(*run, "the run", Millis(60'000), said));
    const RunEnd end = parseRunEnd(said);
    ASSERT_EQ(end.end, c.cancelAfter >= 0 ? "cancelled" : "completed") << said;

    // The run has ended; the terminal, if any, still has the file open.
    const long long journal = journalSize(data);
    EXPECT_LE(journal, 0) << "the run's close left " << journal << " bytes in the journal";
    if (!terminal) {
        EXPECT_FALSE(fs::exists(data + "-wal") || fs::exists(data + "-shm"))
            << "the run was the file's last user, yet its side files are left";
    }
    TempFolder elsewhere;
    const std::string alone = elsewhere.file("inventory.btr");
    fs::copy_file(data, alone);
    std::vector<Bytes> throughJournal, copied;
    ASSERT_TRUE(readAllRecords(data, throughJournal, error)) << error;
    ASSERT_TRUE(readAllRecords(alone, copied, error)) << error;
    ASSERT_EQ(copied.size(), before.size());
    EXPECT_TRUE(copied == throughJournal)
        << "the file copied alone differs from the file read through its journal";

    std::map<long, long> sold;
    long sales = 0;
    if (terminal) {
        ASSERT_TRUE(stopTerminal(*terminal, sold, sales));
        EXPECT_EQ(sales, c.terminalSales);
        EXPECT_FALSE(fs::exists(data + "-wal") || fs::exists(data + "-shm"))
            << "the terminal was the file's last user, yet its side files are left";
    }
    std::map<std::size_t, long> soldPerRecord;
    for (const auto& [line, count] : sold)
        soldPerRecord[items[static_cast<std::size_t>(line)]] = count;

    // Every record as before or as the run writes it (the terminal's fields aside), the
    // run's records written a leading part of the list, as many as it says; every sale in.
    long targets = 0, written = 0, increments = 0;
    int lastWritten = -1, firstUnwritten = INT_MAX;
    for (std::size_t i = 0; i < before.size(); ++i) {
        const int line = targetLine(before[i], prices, rules);
        const long count = soldPerRecord.count(i) ? soldPerRecord[i] : 0;
        increments += quantityOf(copied[i]) - quantityOf(before[i]);
        EXPECT_EQ(quantityOf(copied[i]), quantityOf(before[i]) + count)
            << describeRecord(before[i]);
        if (line < 0) {
            EXPECT_EQ(classify(before[i], before[i], copied[i], terminalFields()),
                      RecordState::AsBefore)
                << describeRecord(before[i]) << " is not the run's, yet changed";
            continue;
        }
        ++targets;
        const Bytes runs = applyRun(before[i], prices.lines[static_cast<std::size_t>(line)], rules);
        ASSERT_NE(runs, before[i]) << "the run would not change " << describeRecord(before[i])
                                   << ": the test cannot tell whether it wrote it";
        switch (classify(before[i], runs, copied[i], terminalFields())) {
            case RecordState::Updated:
                ++written;
                lastWritten = std::max(lastWritten, line);
                break;
            case RecordState::AsBefore:
                firstUnwritten = std::min(firstUnwritten, line);
                break;
            case RecordState::Neither:
                ADD_FAILURE() << describeRecord(before[i]) << " is half written";
                break;
        }
    }
    EXPECT_LT(lastWritten, firstUnwritten) << "the run's writes are not a leading part of the list";
    EXPECT_EQ(written, end.count) << "the run says it wrote " << end.count
                                  << " records; the file alone holds " << written;
    if (c.cancelAfter < 0) {
        EXPECT_EQ(written, targets);
    } else {
        EXPECT_GT(written, 0);
        EXPECT_LT(written, targets);
    }
    EXPECT_EQ(increments, sales);
    std::printf(
        "side files (%s): %s; the journal after the run: %lld bytes; the file alone "
        "held the run's %ld records and the terminal's %ld sales\n",
        c.name, said.substr(0, said.find('\n')).c_str(), journal, written, sales);
}

INSTANTIATE_TEST_SUITE_P(WholeFile, RunEnding,
                         ::testing::Values(EndCase{"Completed", -1, 0}, EndCase{"Cancelled", 30, 0},
                                           EndCase{"CompletedBesideAnOpenTerminal", -1, 200},
                                           EndCase{"CancelledBesideAnOpenTerminal", 30, 200}),
                         [](const auto& info) { return std::string(info.param.name); });

enum class Incoming { BackupFromBeforeTheRun, OtherInstallation };
enum class Killed {
    RunMidway,                // commits in the journal that the file lacks
    TerminalJustCheckpointed  // every frame of the journal in the file already
};

struct StaleCase {
    const char* name;
    Incoming incoming;
    const char* tool;    // "cp" or "mv" puts the incoming file in place
    const char* opener;  // the first program to open it: kxutil export, stat, check, or a
                         // terminal ("terminal")
    Killed killed;
};

void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

class StaleJournal : public ::testing::TestWithParam<StaleCase> {};

// Kills the writer the case names once the journal holds what the case needs.
::testing::AssertionResult killWriter(const StaleCase& c, const std::string& data) {
    const DemoInstallation& in = installation();
    std::string error;
    std::vector<std::string> argv;
    std::string want;
    if (c.killed == Killed::RunMidway) {
        argv = {KX_CRASH_RUN_DRIVER, in.root(), data,         in.priceList(), "-1", "1", "0",
                "--progress",        "1",       "--yield-us", kYieldMicros};
        want = "at 20";
    } else {
        std::vector<Bytes> records;
        if (!readAllRecords(data, records, error)) return ::testing::AssertionFailure() << error;
        std::vector<std::size_t> items;
        for (std::size_t i = 0; i < records.size(); i += 3) items.push_back(i);
        writeTerminalKeys(records, items, data + ".keys");
        argv = {KX_POS_TERMINAL, "sell", in.root(), data,
                data + ".keys",  "3",    kToday,    "--until-checkpointed"};
        want = "checkpointed";
    }
    auto writer = ChildProcess::start(argv, error);
    if (!writer) return ::testing::AssertionFailure() << error;
    std::string line, said;
    while (line.rfind(want, 0) != 0) {
        if (!writer->readLine(line, Millis(30'000))) {
            return ::testing::AssertionFailure()
                   << "the writer did not say " << want << ": " << said;
        }
        said += line + "\n";
    }
    writer->signal(SIGKILL);
    int waitStatus = 0;
    if (!writer->wait(waitStatus, Millis(10'000)) || !WIFSIGNALED(waitStatus)) {
        return ::testing::AssertionFailure() << "the writer did not die of the kill";
    }
    return ::testing::AssertionSuccess();
}

// A file put in place after the kill is later than the journal by the file system's
// clock too: with coarse file times (older kernels), a copy within the same clock tick
// as the journal's last write would carry the same time, which the engine takes for a
// journal of the file's own.
void waitPastJournalTime(const std::string& data) {
    struct stat journal {};
    if (::stat((data + "-wal").c_str(), &journal) != 0) return;
    const std::string probe = data + ".clock";
    for (int i = 0; i < 1000; ++i) {
        std::ofstream(probe) << i;
        struct stat now {};
        if (::stat(probe.c_str(), &now) == 0 && (now.st_mtim.tv_sec > journal.st_mtim.tv_sec ||
                                                 (now.st_mtim.tv_sec == journal.st_mtim.tv_sec &&
                                                  now.st_mtim.tv_nsec > journal.st_mtim.tv_nsec))) {
            break;
        }
        std::this_thread::sleep_for(Millis(1));
    }
    fs::remove(probe);
}

// The first program to open the file, with what it said on either output.
::testing::AssertionResult openFirst(const StaleCase& c, const std::string& data,
                                     std::string& said) {
    const std::string opener = c.opener;
    if (opener != "terminal") {
        std::vector<std::string> argv{KX_KXUTIL, opener, data};
        if (opener == "export") {
            argv.insert(argv.end(), {data + ".first.csv", "--dictionary", installation().root(),
                                     "--table", "Inventory"});
        }
        const int code = runProgram(argv, said);
        if (code != 0) return ::testing::AssertionFailure() << "kxutil " << opener << ": " << said;
        return ::testing::AssertionSuccess();
    }
    std::string error;
    auto terminal = ChildProcess::start({KX_POS_TERMINAL, "hold", data, "normal"}, error,
                                        ChildProcess::Errors::WithOutput);
    if (!terminal) return ::testing::AssertionFailure() << error;
    std::string line;
    while (line.rfind("held ", 0) != 0) {
        if (!terminal->readLine(line, Millis(30'000))) {
            return ::testing::AssertionFailure() << "the terminal did not open the file: " << said;
        }
        said += line + "\n";
    }
    if (line != "held 0") return ::testing::AssertionFailure() << "the terminal: " << said;
    std::string rest;
    auto stopped = stopAndRead(*terminal, "the terminal", rest);
    said += rest;
    return stopped;
}

// The path the opener said a side file was set aside as; empty when it said nothing of it.
std::string setAsideAs(const std::string& said, const std::string& data, const std::string& side) {
    const std::string about = "kestrix: " + data + ": ";
    const std::string told = "; set aside as ";
    std::istringstream lines(said);
    std::string line;
    while (std::getline(lines, line)) {
        const auto at = line.find(told);
        if (line.rfind(about, 0) != 0 || at == std::string::npos) continue;
        const std::string path = line.substr(at + told.size());
        if (path.rfind(data + side + ".stale-", 0) == 0) return path;
    }
    return "";
}

TEST_P(StaleJournal, IsSetAsideAndTheFilePutInPlaceOpensAsItIs) {
    const StaleCase& c = GetParam();
    const DemoInstallation& in = installation();
    const DemoInstallation& other = otherInstallation();
    ASSERT_TRUE(in.error().empty()) << in.error();
    ASSERT_TRUE(other.error().empty()) << other.error();
    const std::string data = in.freshCopy(std::string(c.name) + ".btr");
    std::string said;

    // The file to put in place, made before the run (a backup the operator's tool made,
    // or the other installation's inventory); mv takes a copy of it.
    std::string source = other.original();
    if (c.incoming == Incoming::BackupFromBeforeTheRun) {
        source = data + ".backup";
        ASSERT_EQ(runProgram({KX_KXUTIL, "backup", data, source}, said), 0) << said;
    }
    const std::string incoming = std::string(c.tool) == "mv" ? data + ".incoming" : source;
    if (incoming != source) fs::copy_file(source, incoming);
    const std::string sourceBytes = fileBytes(source);
    const std::string sourceExport = exported(source, data + ".source.csv", installation().root());
    ASSERT_FALSE(sourceBytes.empty());

    ASSERT_TRUE(killWriter(c, data));
    JournalIndex index;
    ASSERT_TRUE(readJournalIndex(data, index)) << "the kill left no journal index";
    if (c.killed == Killed::RunMidway) {
        ASSERT_GT(index.lastFrame, index.backfilled)
            << "the kill left no commit in the journal that the file lacks";
    } else {
        ASSERT_GT(index.lastFrame, 0u);
        ASSERT_EQ(index.backfilled, index.lastFrame);
    }
    const std::string journal = fileBytes(data + "-wal");
    ASSERT_FALSE(journal.empty());

    waitPastJournalTime(data);
    ASSERT_EQ(runProgram({std::string("/bin/") + c.tool, incoming, data}, said), 0) << said;
    ASSERT_TRUE(openFirst(c, data, said));

    if (c.killed == Killed::RunMidway) {
        const std::string journalAside = setAsideAs(said, data, "-wal");
        const std::string indexAside = setAsideAs(said, data, "-shm");
        EXPECT_FALSE(journalAside.empty())
            << "the first opener did not say it set the journal aside: " << said;
        EXPECT_FALSE(indexAside.empty())
            << "the first opener did not say it set the journal's index aside: " << said;
        if (!journalAside.empty()) {
            EXPECT_TRUE(fileBytes(journalAside) == journal)
                << journalAside << " does not hold the journal's bytes";
        }
        if (!indexAside.empty()) {
            EXPECT_TRUE(fs::exists(indexAside)) << indexAside;
        }
    }
    EXPECT_LE(journalSize(data), 0);
    EXPECT_TRUE(exported(data, data + ".after.csv", installation().root()) == sourceExport)
        << "the records are not those of the file put in place";
    EXPECT_TRUE(fileBytes(data) == sourceBytes)
        << "the file is not byte for byte the one put in place";
    std::string checked;
    EXPECT_EQ(runProgram({KX_KXUTIL, "check", data}, checked), 0) << checked;
    std::printf(
        "stale journal (%s): %s put in place with %s over a killed writer's journal (%zu "
        "bytes); the first opener (%s) set aside: %s%s\n",
        c.name,
        c.incoming == Incoming::BackupFromBeforeTheRun ? "a backup from before"
                                                       : "another installation's file",
        c.tool, journal.size(), c.opener, setAsideAs(said, data, "-wal").c_str(),
        setAsideAs(said, data, "-shm").empty() ? "" : " and its index");
}

INSTANTIATE_TEST_SUITE_P(
    WholeFile, StaleJournal,
    ::testing::Values(StaleCase{"BackupCopiedOver", Incoming::BackupFromBeforeTheRun, "cp",
                                "export", Killed::RunMidway},
                      StaleCase{"OtherInstallationCopiedOver", Incoming::OtherInstallation, "cp",
                                "stat", Killed::RunMidway},
                      StaleCase{"BackupMovedOver", Incoming::BackupFromBeforeTheRun, "mv",
                                "terminal", Killed::RunMidway},
                      StaleCase{"OtherInstallationMovedOver", Incoming::OtherInstallation, "mv",
                                "check", Killed::RunMidway}),
    [](const auto& info) { return std::string(info.param.name); });

// A journal every frame of which is in its file already (a writer killed right after
// the engine's automatic checkpoint copied it all, before its next write started the
// journal over) still holds valid frames, which SQLite would apply again to a file put
// in place since: it is set aside like any journal older than the file.
INSTANTIATE_TEST_SUITE_P(
    WholeFileAfterACheckpoint, StaleJournal,
    ::testing::Values(StaleCase{"OtherInstallationCopiedOverACheckpointedJournal",
                                Incoming::OtherInstallation, "cp", "stat",
                                Killed::TerminalJustCheckpointed},
                      StaleCase{"BackupCopiedOverACheckpointedJournal",
                                Incoming::BackupFromBeforeTheRun, "cp", "export",
                                Killed::TerminalJustCheckpointed}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kx::test
