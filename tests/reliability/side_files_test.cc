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

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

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

// Kills the writer `killed` names once the journal holds what it needs.
::testing::AssertionResult killWriter(Killed killed, const std::string& data) {
    const DemoInstallation& in = installation();
    std::string error;
    std::vector<std::string> argv;
    std::string want;
    if (killed == Killed::RunMidway) {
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

// The first program to open the file (kxutil export, stat, check, runs, or a terminal:
// "terminal"), with what it said on either output.
::testing::AssertionResult openFirst(const std::string& opener, const std::string& data,
                                     std::string& said) {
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

    ASSERT_TRUE(killWriter(c.killed, data));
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

    ASSERT_EQ(runProgram({std::string("/bin/") + c.tool, incoming, data}, said), 0) << said;
    ASSERT_TRUE(openFirst(c.opener, data, said));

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

// ---- A killed run's journal and the first open after it ---------------------------

// Every record of a record file by position, and its change journal's runs (id, ended),
// as SQLite itself reads the file, with its journal if one lies beside it: what the
// file holds committed, whatever our engine makes of the journal.
struct Committed {
    std::map<long long, std::string> records;
    std::vector<std::pair<long long, bool>> runs;
    bool operator==(const Committed&) const = default;
};

::testing::AssertionResult readCommitted(const std::string& file, Committed& committed) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return ::testing::AssertionFailure() << file << ": cannot be opened";
    }
    committed = {};
    const auto each = [db](const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return false;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) row(st);
        sqlite3_finalize(st);
        return rc == SQLITE_DONE;
    };
    // A file no run has changed has no journal tables yet.
    bool journalled = false;
    each("SELECT 1 FROM sqlite_schema WHERE name = 'kx_runs'",
         [&](sqlite3_stmt*) { journalled = true; });
    const bool read =
        each("SELECT pos, data FROM kx_records ORDER BY pos",
             [&](sqlite3_stmt* st) {
                 committed.records[sqlite3_column_int64(st, 0)] =
                     std::string(static_cast<const char*>(sqlite3_column_blob(st, 1)),
                                 sqlite3_column_bytes(st, 1));
             }) &&
        (!journalled ||
         each("SELECT id, ended IS NOT NULL FROM kx_runs ORDER BY id", [&](sqlite3_stmt* st) {
             committed.runs.emplace_back(sqlite3_column_int64(st, 0),
                                         sqlite3_column_int(st, 1) != 0);
         }));
    sqlite3_close(db);
    if (!read)
        return ::testing::AssertionFailure() << file << ": "
                                             << "cannot be read";
    return ::testing::AssertionSuccess();
}

// What a file and the journal a kill left beside it hold, read from byte copies of the
// two (the original is not touched).
::testing::AssertionResult committedAtTheKill(const std::string& data, Committed& committed) {
    TempFolder copy;
    const std::string file = copy.file("inventory.btr");
    fs::copy_file(data, file);
    fs::copy_file(data + "-wal", file + "-wal");
    return readCommitted(file, committed);
}

// The names in `folder` that a set-aside side file or a private copy would have.
std::vector<std::string> setAsideIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".stale-") != std::string::npos || name.find("kestrix-read") == 0)
            names.push_back(name);
    }
    return names;
}

// A run on `data` to its end, which must complete.
::testing::AssertionResult runToItsEnd(const std::string& data) {
    const DemoInstallation& in = installation();
    std::string said;
    const int code =
        runProgram({KX_CRASH_RUN_DRIVER, in.root(), data, in.priceList(), "-1", "1", "0"}, said);
    if (code != 0 || parseRunEnd(said).end != "completed")
        return ::testing::AssertionFailure() << "the next run: " << said;
    return ::testing::AssertionSuccess();
}

// A killed run's data folder of its own: inventory.btr and the side files the kill left.
class KilledRun {
public:
    ::testing::AssertionResult make() {
        fs::permissions(folder_.path(), fs::perms(0755));
        fs::copy_file(installation().original(), data());
        if (auto killed = killWriter(Killed::RunMidway, data()); !killed) return killed;
        JournalIndex index;
        if (!readJournalIndex(data(), index) || index.lastFrame <= index.backfilled)
            return ::testing::AssertionFailure() << "the kill left no commit the file lacks";
        return committedAtTheKill(data(), atTheKill_);
    }
    const std::string& folder() const { return folder_.path(); }
    std::string data() const { return folder_.file("inventory.btr"); }
    // The records and runs the file and its journal held at the kill.
    const Committed& atTheKill() const { return atTheKill_; }

private:
    TempFolder folder_;
    Committed atTheKill_;
};

enum class Handling {
    Chmod,
    Chown,
    TouchAccessTime,
    HardLink,
    MovedAwayAndBack,
    FolderCopied,
    ClockSteppedBack
};

struct HandlingCase {
    const char* name;
    Handling handling;
    const char* opener;  // as openFirst takes it
};

void PrintTo(const HandlingCase& c, std::ostream* os) { *os << c.name; }

// What the handling does to the killed run's folder; the file to open next: a copy's
// for the folder copied, the file itself otherwise.
::testing::AssertionResult handle(Handling handling, const KilledRun& killed, std::string& next) {
    const std::string data = killed.data();
    next = data;
    std::string said;
    const auto failed = [&](const char* what) {
        return ::testing::AssertionFailure() << what << ": " << std::strerror(errno);
    };
    switch (handling) {
        case Handling::Chmod:
            if (::chmod(data.c_str(), 0640) != 0) return failed("chmod");
            break;
        case Handling::Chown: {
            // To another owner where the test may give files away, to its own otherwise:
            // either way the file's change time moves.
            const bool root = ::geteuid() == 0;
            if (::chown(data.c_str(), root ? 65534 : ::getuid(), root ? 65534 : ::getgid()) != 0)
                return failed("chown");
            break;
        }
        case Handling::TouchAccessTime: {
            const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
            if (::utimensat(AT_FDCWD, data.c_str(), times, 0) != 0) return failed("touch -a");
            break;
        }
        case Handling::HardLink:
            if (::link(data.c_str(), (data + ".link").c_str()) != 0) return failed("ln");
            break;
        case Handling::MovedAwayAndBack:
            if (::rename(data.c_str(), (data + ".away").c_str()) != 0 ||
                ::rename((data + ".away").c_str(), data.c_str()) != 0)
                return failed("mv");
            break;
        case Handling::FolderCopied: {
            // cp -a keeps the times of what it copies, and gives each copy a change time of
            // now: the journal's copy looks older than the file's.
            const std::string copy = killed.folder() + ".copy";
            if (runProgram({"/bin/cp", "-a", killed.folder(), copy}, said) != 0)
                return ::testing::AssertionFailure() << "cp -a: " << said;
            next = copy + "/inventory.btr";
            break;
        }
        case Handling::ClockSteppedBack: {
            // The clock went back a day after the file's last change: the journal written
            // since carries earlier times than that change. Only the times a program can set
            // are set; the change times they leave behind are now.
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME, &now);
            const timespec dayAgo[2] = {{now.tv_sec - 86400, 0}, {now.tv_sec - 86400, 0}};
            if (::utimensat(AT_FDCWD, (data + "-wal").c_str(), dayAgo, 0) != 0 ||
                ::utimensat(AT_FDCWD, data.c_str(), dayAgo, 0) != 0 ||
                ::chmod(data.c_str(), 0644) != 0)
                return failed("utimensat");
            break;
        }
    }
    return ::testing::AssertionSuccess();
}

class KilledRunsJournal : public ::testing::TestWithParam<HandlingCase> {};

TEST_P(KilledRunsJournal, IsFoldedInAfterOrdinaryHandlingAndTheNextRunNumbersOn) {
    const HandlingCase& c = GetParam();
    ASSERT_TRUE(installation().error().empty()) << installation().error();
    KilledRun killed;
    ASSERT_TRUE(killed.make());
    ASSERT_EQ(killed.atTheKill().runs, (std::vector<std::pair<long long, bool>>{{1, false}}));
    std::string next;
    ASSERT_TRUE(handle(c.handling, killed, next));
    std::string said;
    ASSERT_TRUE(openFirst(c.opener, next, said));
    const std::string folder = fs::path(next).parent_path().string();

    EXPECT_TRUE(setAsideIn(folder).empty()) << "the killed run's journal was set aside: " << said;
    EXPECT_FALSE(fs::exists(next + "-wal") || fs::exists(next + "-shm"))
        << "the first opener left side files behind";
    Committed after;
    ASSERT_TRUE(readCommitted(next, after));
    EXPECT_TRUE(after == killed.atTheKill())
        << "the file does not hold what it and its journal held at the kill ("
        << after.records.size() << " records, " << after.runs.size() << " runs)";
    std::string checked;
    EXPECT_EQ(runProgram({KX_KXUTIL, "check", next}, checked), 0) << checked;
    EXPECT_EQ(checked, next + ": sound\n");

    ASSERT_TRUE(runToItsEnd(next));
    ASSERT_TRUE(readCommitted(next, after));
    EXPECT_EQ(after.runs, (std::vector<std::pair<long long, bool>>{{1, false}, {2, true}}))
        << "the next run does not number on from the killed one";
}

INSTANTIATE_TEST_SUITE_P(
    Handlings, KilledRunsJournal,
    ::testing::Values(HandlingCase{"Chmod", Handling::Chmod, "stat"},
                      HandlingCase{"Chown", Handling::Chown, "check"},
                      HandlingCase{"TouchAccessTime", Handling::TouchAccessTime, "export"},
                      HandlingCase{"HardLink", Handling::HardLink, "terminal"},
                      HandlingCase{"MovedAwayAndBack", Handling::MovedAwayAndBack, "runs"},
                      HandlingCase{"FolderCopiedWithCpA", Handling::FolderCopied, "stat"},
                      HandlingCase{"ClockSteppedBack", Handling::ClockSteppedBack, "check"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A journal set aside: told, kept, and decided on ---------------------------------

// KESTRIX_EVENTLOG_FILE for the programs the test starts, while it lives.
class EventLogFile {
public:
    explicit EventLogFile(std::string path) : path_(std::move(path)) {
        ::setenv("KESTRIX_EVENTLOG_FILE", path_.c_str(), 1);
    }
    ~EventLogFile() { ::unsetenv("KESTRIX_EVENTLOG_FILE"); }
    std::vector<std::string> lines() const {
        std::ifstream in(path_);
        std::vector<std::string> all;
        for (std::string line; std::getline(in, line);) all.push_back(line);
        return all;
    }

private:
    std::string path_;
};

std::vector<std::string> keptBeside(const std::string& data) {
    std::vector<std::string> kept;
    const std::string prefix = fs::path(data).filename().string() + "-wal.stale-";
    for (const auto& entry : fs::directory_iterator(fs::path(data).parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) kept.push_back(entry.path().string());
    }
    return kept;
}

enum class Decision { Apply, Dismiss };

class KeptJournal : public ::testing::TestWithParam<Decision> {};

// A backup from before the run copied over the killed run's file: the journal is set
// aside and said so in the event log, by stat and check, and by kxutil kept, until the
// operator decides. Applied, the file holds what the kill left; dismissed, the backup.
TEST_P(KeptJournal, IsToldUntilTheOperatorDecides) {
    const Decision decision = GetParam();
    ASSERT_TRUE(installation().error().empty()) << installation().error();
    TempFolder logs;
    EventLogFile eventLog(logs.file("events.jsonl"));
    KilledRun killed;
    const std::string data = killed.data();
    std::string said;
    fs::permissions(killed.folder(), fs::perms(0755));
    fs::copy_file(installation().original(), data);
    const std::string backup = logs.file("backup.btr");
    ASSERT_EQ(runProgram({KX_KXUTIL, "backup", data, backup}, said), 0) << said;
    Committed fromBackup;
    ASSERT_TRUE(readCommitted(backup, fromBackup));
    fs::remove(data);
    ASSERT_TRUE(killed.make());
    fs::copy_file(backup, data, fs::copy_options::overwrite_existing);

    ASSERT_EQ(runProgram({KX_KXUTIL, "stat", data}, said), 0) << said;
    const std::vector<std::string> kept = keptBeside(data);
    ASSERT_EQ(kept.size(), 1u) << said;
    const std::string journal = kept[0];
    EXPECT_NE(said.find("  kept journal: " + journal + " (set aside as not this file's"),
              std::string::npos)
        << said;
    const std::vector<std::string> entries = eventLog.lines();
    ASSERT_EQ(entries.size(), 1u) << "one warning for the journal set aside";
    EXPECT_EQ(entries[0].rfind(R"({"source":"KESTRIX","type":2,)", 0), 0u) << entries[0];
    EXPECT_NE(entries[0].find("The journal beside the record file " + data + " was set aside as " +
                              journal + ", not applied"),
              std::string::npos)
        << entries[0];
    EXPECT_NE(entries[0].find("kxutil kept " + data), std::string::npos) << entries[0];

    // Sound all the same: the file is the backup, whole.
    ASSERT_EQ(runProgram({KX_KXUTIL, "check", data}, said), 0) << said;
    EXPECT_NE(said.find(data + ": sound\n" + data + ": kept journal: " + journal),
              std::string::npos)
        << said;
    ASSERT_EQ(runProgram({KX_KXUTIL, "kept", data}, said), 0) << said;
    EXPECT_NE(said.find("  " + journal + " ("), std::string::npos) << said;

    const std::string name = fs::path(journal).filename().string();
    Committed after;
    if (decision == Decision::Apply) {
        ASSERT_EQ(runProgram({KX_KXUTIL, "kept", data, "--apply", name}, said), 0) << said;
        ASSERT_TRUE(readCommitted(data, after));
        EXPECT_TRUE(after == killed.atTheKill()) << "the file does not hold what the kill left";
        EXPECT_TRUE(fs::exists(data + "-wal.applied-" + name.substr(name.find(".stale-") + 7)))
            << said;
    } else {
        ASSERT_EQ(runProgram({KX_KXUTIL, "kept", data, "--dismiss", journal}, said), 0) << said;
        ASSERT_TRUE(readCommitted(data, after));
        EXPECT_TRUE(after == fromBackup) << "the file is not the backup";
        EXPECT_TRUE(fs::exists(data + "-wal.dismissed-" + name.substr(name.find(".stale-") + 7)))
            << said;
    }
    EXPECT_TRUE(keptBeside(data).empty());
    ASSERT_EQ(runProgram({KX_KXUTIL, "check", data}, said), 0) << said;
    EXPECT_EQ(said, data + ": sound\n");
    EXPECT_EQ(eventLog.lines().size(), 1u) << "a decision is no new warning";
}

INSTANTIATE_TEST_SUITE_P(Decisions, KeptJournal,
                         ::testing::Values(Decision::Apply, Decision::Dismiss),
                         [](const auto& info) {
                             return std::string(info.param == Decision::Apply ? "Applied"
                                                                              : "Dismissed");
                         });

// ---- Readers that cannot write the folder ----------------------------------------------

// The environment variable `name` set for the programs the test starts, while it lives.
class Environment {
public:
    Environment(const char* name, const std::string& value) : name_(name) {
        ::setenv(name, value.c_str(), 1);
    }
    ~Environment() { ::unsetenv(name_); }

private:
    const char* name_;
};

// kxutil as a user who cannot write the folder: itself when it is not root, the user
// nobody when it is.
std::vector<std::string> withoutRights(std::vector<std::string> argv) {
    if (::geteuid() != 0) return argv;
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    return argv;
}

struct ReadOnlyCase {
    const char* name;
    bool indexLeft;   // the kill's "-shm" is still there (or a copy took only the journal)
    bool backupOver;  // the file from before the run copied over the killed run's
};

void PrintTo(const ReadOnlyCase& c, std::ostream* os) { *os << c.name; }

class ReadOnlyFolder : public ::testing::TestWithParam<ReadOnlyCase> {};

// A backup and the runs read as a user without rights to the killed run's folder hold
// every commit of its journal, or none when the file is not the journal's (which cannot
// be set aside there); the private copy read through is gone afterwards, and nothing in
// the folder has changed.
TEST_P(ReadOnlyFolder, AReaderThereReadsTheFileWithItsOwnJournalOnly) {
    const ReadOnlyCase& c = GetParam();
    ASSERT_TRUE(installation().error().empty()) << installation().error();
    KilledRun killed;
    ASSERT_TRUE(killed.make());
    const std::string data = killed.data();
    if (!c.indexLeft) fs::remove(data + "-shm");
    Committed expected = killed.atTheKill();
    std::string said;
    if (c.backupOver) {
        TempFolder made;
        const std::string backup = made.file("before.btr");
        ASSERT_EQ(runProgram({KX_KXUTIL, "backup", installation().original(), backup}, said), 0)
            << said;
        fs::copy_file(backup, data, fs::copy_options::overwrite_existing);
        ASSERT_TRUE(readCommitted(backup, expected));
    }
    TempFolder temporary;
    fs::permissions(temporary.path(), fs::perms::all);
    const Environment tmpdir("TMPDIR", temporary.path());
    std::vector<std::string> before;
    for (const auto& entry : fs::directory_iterator(killed.folder()))
        before.push_back(entry.path().filename().string() + " " + fileBytes(entry.path()));
    fs::permissions(killed.folder(), fs::perms(0555));

    const std::string copy = temporary.file("backup.btr");
    EXPECT_EQ(runProgram(withoutRights({KX_KXUTIL, "backup", data, copy}), said), 0) << said;
    Committed backedUp;
    ASSERT_TRUE(readCommitted(copy, backedUp));
    EXPECT_TRUE(backedUp == expected)
        << "the backup is not the file with its own journal (" << backedUp.runs.size() << " runs)";
    EXPECT_EQ(runProgram(withoutRights({KX_KXUTIL, "runs", data}), said), 0) << said;
    if (c.backupOver) {
        EXPECT_NE(said.find(data + ": the journal beside it belongs to another file and cannot "
                                   "be set aside here"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("no runs"), std::string::npos) << said;
    } else {
        EXPECT_EQ(said.rfind("run 1: update, started ", 0), 0u) << said;
    }

    fs::permissions(killed.folder(), fs::perms(0755));
    std::vector<std::string> after;
    for (const auto& entry : fs::directory_iterator(killed.folder()))
        after.push_back(entry.path().filename().string() + " " + fileBytes(entry.path()));
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_TRUE(after == before) << "the folder changed";
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(temporary.path()))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"backup.btr"}) << "the private copy was left";
}

INSTANTIATE_TEST_SUITE_P(Readers, ReadOnlyFolder,
                         ::testing::Values(ReadOnlyCase{"IndexLeftByTheKill", true, false},
                                           ReadOnlyCase{"JournalWithoutItsIndex", false, false},
                                           ReadOnlyCase{"AnotherFilesJournal", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A closed file that kxutil only reads keeps no empty side files beside it (they would
// pass for a journal the next restore must set aside).
TEST(ClosedFile, KxutilReadsItAndLeavesNoSideFilesBehind) {
    ASSERT_TRUE(installation().error().empty()) << installation().error();
    const std::string data = installation().freshCopy("closed.btr");
    for (const std::vector<std::string>& words : {std::vector<std::string>{"stat", data},
                                                  {"check", data},
                                                  {"runs", data},
                                                  {"export", data, data + ".csv", "--dictionary",
                                                   installation().root(), "--table", "Inventory"},
                                                  {"save", data, data + ".seq"}}) {
        std::vector<std::string> argv{KX_KXUTIL};
        argv.insert(argv.end(), words.begin(), words.end());
        std::string said;
        EXPECT_EQ(runProgram(argv, said), 0) << words[0] << ": " << said;
        EXPECT_FALSE(fs::exists(data + "-wal") || fs::exists(data + "-shm"))
            << "kxutil " << words[0] << " left side files";
    }
}

}  // namespace
}  // namespace kx::test
