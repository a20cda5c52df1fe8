// A record file replaced under the programs that have it open, and a backup taken
// while terminals sell, in real processes on real files.
//   - An update run and a point-of-sale terminal have the Inventory open when another
//     file is moved (mv) over it, or it is removed: neither writes a byte into the file
//     now at its path, which stays byte for byte as it came, and sound. The run ends as
//     a failed write does, with status 2 and the reason, its count the records it wrote
//     into the old file; the terminal's next sale fails with 2. Everything both wrote
//     before is whole in the old file (a second name keeps it).
//   - kxutil backup while two terminals sell: the backup is sound alone and holds the
//     file as at one commit: for each terminal a leading part of its sales, at least
//     every sale it had told committed before the backup began.

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <map>
#include <sstream>

#include "platform/codepage.h"
#include "tests/reliability/beside_run.h"
#include "tests/reliability/run_expectation.h"
#include "tests/support/child_process.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;

constexpr int kStores = 4;
constexpr const char* kToday = "2021-10-31";
constexpr const char* kYieldMicros = "20000";  // the run's 82 price lines take about 1.6 s
constexpr long kReplaceAt = 10;                // the run's yield at which the file is replaced
constexpr const char* kReplaced =
    "the file at its path was replaced or removed since it was opened; nothing is written";

const DemoInstallation& installation() {
    static const DemoInstallation made(2'000, kStores);
    return made;
}

// A terminal's sales as it told them: the line of its keys of each, in the order they
// were committed.
struct SaleLog {
    std::vector<long> lines;
    long total = -1;
    std::string failure;  // "STATUS TEXT" of the write that ended its selling
};

// Takes in one line a terminal said; false when it is not one of its sales.
bool takeSale(const std::string& line, SaleLog& log) {
    long seq = 0, key = 0;
    if (std::sscanf(line.c_str(), "sale %ld %ld", &seq, &key) != 2) return false;
    EXPECT_EQ(seq, static_cast<long>(log.lines.size()) + 1) << "sales told out of order";
    log.lines.push_back(key);
    return true;
}

// Reads a terminal's lines until it has told `sales` sales (or, with `untilFailure`,
// a failure); Millis(0) takes only what it has said so far.
::testing::AssertionResult readSales(ChildProcess& terminal, SaleLog& log, long sales,
                                     bool untilFailure, Millis wait) {
    std::string line;
    while ((untilFailure ? log.failure.empty() : static_cast<long>(log.lines.size()) < sales)) {
        if (!terminal.readLine(line, wait)) {
            if (wait.count() == 0) return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure()
                   << "the terminal told " << log.lines.size() << " sales and then nothing";
        }
        if (takeSale(line, log)) continue;
        if (line.rfind("failure ", 0) == 0) {
            log.failure = line.substr(8);
            if (untilFailure) break;
        }
        if (!untilFailure) return ::testing::AssertionFailure() << "the terminal said: " << line;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult stopSelling(ChildProcess& terminal, SaleLog& log) {
    std::string out;
    if (auto stopped = stopAndRead(terminal, "the terminal", out); !stopped) return stopped;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (takeSale(line, log)) continue;
        if (line.rfind("failure ", 0) == 0) log.failure = line.substr(8);
        std::sscanf(line.c_str(), "total %ld", &log.total);
    }
    if (log.total != static_cast<long>(log.lines.size())) {
        return ::testing::AssertionFailure() << "the terminal told " << log.lines.size()
                                             << " sales and counted " << log.total << ": " << out;
    }
    return ::testing::AssertionSuccess();
}

std::optional<ChildProcess> startTerminal(const std::string& root, const std::string& data,
                                          const std::vector<Bytes>& records,
                                          const std::vector<std::size_t>& items,
                                          const std::string& seed, std::string& error) {
    const std::string keys = data + ".keys" + seed;
    writeTerminalKeys(records, items, keys);
    auto terminal = ChildProcess::start(
        {KX_POS_TERMINAL, "sell", root, data, keys, seed, kToday, "--tell-sales"}, error);
    if (terminal && !expectLine(*terminal, "ready", "the terminal")) {
        error = "the terminal did not begin";
        return std::nullopt;
    }
    return terminal;
}

enum class Replacement { OtherInstallation, BackupFromBeforeTheRun, None };

struct ReplaceCase {
    const char* name;
    Replacement with;  // moved over the file; None: the file is removed
};

void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

class FileReplacedInUse : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(FileReplacedInUse, NeitherTheRunNorATerminalWritesIntoTheFileNowAtItsPath) {
    const ReplaceCase& c = GetParam();
    const DemoInstallation& in = installation();
    const DemoInstallation& other = otherInstallation();
    ASSERT_TRUE(in.error().empty()) << in.error();
    ASSERT_TRUE(other.error().empty()) << other.error();
    const std::string data = in.freshCopy(std::string(c.name) + ".btr");
    const RunRules rules{-1, true, false};
    std::vector<Bytes> before;
    PriceList prices;
    std::string error, said;
    ASSERT_TRUE(readAllRecords(data, before, error)) << error;
    ASSERT_TRUE(readPriceList(in.priceList(), prices, error)) << error;

    const std::string incoming = data + ".incoming";
    if (c.with == Replacement::OtherInstallation) fs::copy_file(other.original(), incoming);
    if (c.with == Replacement::BackupFromBeforeTheRun) {
        ASSERT_EQ(runProgram({KX_KXUTIL, "backup", data, incoming}, said), 0) << said;
    }
    std::string incomingBytes, incomingExport;
    if (c.with != Replacement::None) {
        incomingBytes = fileBytes(incoming);
        incomingExport = exported(incoming, data + ".incoming.csv", installation().root());
        ASSERT_FALSE(incomingBytes.empty());
    }

    // The terminal sells every third record, many of them the run's.
    std::vector<std::size_t> items;
    for (std::size_t i = 0; i < before.size(); i += 3) items.push_back(i);
    auto terminal = startTerminal(in.root(), data, before, items, "5", error);
    ASSERT_TRUE(terminal) << error;
    SaleLog sales;
    ASSERT_TRUE(readSales(*terminal, sales, 20, false, Millis(30'000)));
    auto run = ChildProcess::start({KX_CRASH_RUN_DRIVER, in.root(), data, in.priceList(), "-1", "1",
                                    "0", "--progress", "1", "--yield-us", kYieldMicros},
                                   error);
    ASSERT_TRUE(run) << error;
    ASSERT_TRUE(expectLine(*run, "ready", "the run"));
    std::string line;
    while (line != "at " + std::to_string(kReplaceAt)) {
        ASSERT_TRUE(run->readLine(line, Millis(30'000))) << "the run did not get on";
        said += line + "\n";
    }

    // The old file keeps a second name, so that what was written into it can be read.
    const std::string old = data + ".old";
    fs::create_hard_link(data, old);
    if (c.with == Replacement::None) {
        ASSERT_EQ(runProgram({"/bin/rm", data}, error), 0) << error;
    } else {
        ASSERT_EQ(runProgram({"/bin/mv", incoming, data}, error), 0) << error;
    }

    ASSERT_TRUE(finishChild(*run, "the run", Millis(60'000), said));
    const RunEnd end = parseRunEnd(said);
    EXPECT_EQ(end.end, "write-failed") << said;
    EXPECT_EQ(end.writeFailure.substr(0, 2), "2 ") << said;
    EXPECT_NE(end.writeFailure.find(kReplaced), std::string::npos) << said;
    ASSERT_TRUE(readSales(*terminal, sales, 0, true, Millis(30'000)))
        << "the terminal's sales did not fail";
    EXPECT_EQ(sales.failure.substr(0, 2), "2 ") << sales.failure;
    EXPECT_NE(sales.failure.find(kReplaced), std::string::npos) << sales.failure;
    ASSERT_TRUE(stopSelling(*terminal, sales));

    // Nothing of either is in the file at the path, and no journal of theirs is beside it.
    EXPECT_LE(journalSize(data), 0) << "the old file's journal is left beside the new one";
    if (c.with == Replacement::None) {
        EXPECT_FALSE(fs::exists(data)) << "a file appeared where the old one was removed";
    } else {
        EXPECT_TRUE(fileBytes(data) == incomingBytes)
            << "the file moved in is not byte for byte as it came";
        EXPECT_TRUE(exported(data, data + ".after.csv", installation().root()) == incomingExport)
            << "the records of the file moved in changed";
        std::string checked;
        EXPECT_EQ(runProgram({KX_KXUTIL, "check", data}, checked), 0) << checked;
    }

    // The old file holds the run's records up to its failure, as many as it says, and
    // every sale the terminal made.
    std::string checked;
    EXPECT_EQ(runProgram({KX_KXUTIL, "check", old}, checked), 0) << checked;
    std::vector<Bytes> after;
    ASSERT_TRUE(readAllRecords(old, after, error)) << error;
    ASSERT_EQ(after.size(), before.size());
    std::map<std::size_t, long> soldPerRecord;
    for (long key : sales.lines) ++soldPerRecord[items[static_cast<std::size_t>(key)]];
    long written = 0, targets = 0;
    int lastWritten = -1, firstUnwritten = INT_MAX;
    for (std::size_t i = 0; i < before.size(); ++i) {
        const long count = soldPerRecord.count(i) ? soldPerRecord[i] : 0;
        EXPECT_EQ(quantityOf(after[i]), quantityOf(before[i]) + count) << describeRecord(before[i]);
        const int priceLine = targetLine(before[i], prices, rules);
        const Bytes runs =
            priceLine < 0
                ? before[i]
                : applyRun(before[i], prices.lines[static_cast<std::size_t>(priceLine)], rules);
        if (priceLine >= 0) ++targets;
        switch (classify(before[i], runs, after[i], terminalFields())) {
            case RecordState::AsBefore:
                if (priceLine >= 0) firstUnwritten = std::min(firstUnwritten, priceLine);
                break;
            case RecordState::Updated:
                ++written;
                lastWritten = std::max(lastWritten, priceLine);
                break;
            case RecordState::Neither:
                ADD_FAILURE() << describeRecord(before[i]) << " is half written";
                break;
        }
    }
    EXPECT_EQ(written, end.count) << "the run says it wrote " << end.count
                                  << " records; the old file holds " << written;
    EXPECT_LT(lastWritten, firstUnwritten) << "the run's writes are not a leading part of the list";
    EXPECT_GT(written, 0);
    EXPECT_LT(written, targets) << "the run wrote on after the file was replaced";
    std::printf(
        "replaced in use (%s): the run: done %ld %s, status %s; the terminal: %ld sales, then "
        "status %s; the file at the path untouched\n",
        c.name, end.count, end.end.c_str(), end.writeFailure.substr(0, 1).c_str(), sales.total,
        sales.failure.substr(0, 1).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    WholeFile, FileReplacedInUse,
    ::testing::Values(ReplaceCase{"OtherInstallationMovedOver", Replacement::OtherInstallation},
                      ReplaceCase{"BackupMovedOver", Replacement::BackupFromBeforeTheRun},
                      ReplaceCase{"Removed", Replacement::None}),
    [](const auto& info) { return std::string(info.param.name); });

// A program that opens the file moved in while another still has the old one open (a
// terminal whose sale failed, idle): the old one's journal and its index are still
// beside the path, in use. SQLite would read the new file through them, and a close
// would checkpoint that journal into it. So the opener is refused with 85 until the
// old one's program closes; the file moved in stays exactly as it was put there.
TEST(FileMovedInWhileTheOldIsOpen, IsRefusedUntilTheOldOnesProgramClosesAndLeftUnchanged) {
    const DemoInstallation& in = installation();
    ASSERT_TRUE(in.error().empty()) << in.error();
    const std::string data = in.freshCopy("reopened.btr");
    const std::string incoming = data + ".incoming";
    fs::copy_file(otherInstallation().original(), incoming);
    const std::string incomingBytes = fileBytes(incoming);
    std::vector<Bytes> before;
    std::string error, said;
    ASSERT_TRUE(readAllRecords(data, before, error)) << error;
    std::vector<std::size_t> items;
    for (std::size_t i = 0; i < before.size(); i += 3) items.push_back(i);
    auto terminal = startTerminal(in.root(), data, before, items, "9", error);
    ASSERT_TRUE(terminal) << error;
    SaleLog sales;
    ASSERT_TRUE(readSales(*terminal, sales, 20, false, Millis(30'000)));
    ASSERT_EQ(runProgram({"/bin/mv", incoming, data}, error), 0) << error;
    ASSERT_TRUE(readSales(*terminal, sales, 0, true, Millis(30'000)));
    ASSERT_EQ(sales.failure.substr(0, 2), "2 ") << sales.failure;

    // The terminal is still open, idle: the file moved in is not opened.
    EXPECT_NE(runProgram({KX_KXUTIL, "check", data}, said), 0) << said;
    EXPECT_NE(said.find("status 85"), std::string::npos) << said;
    auto opener = ChildProcess::start({KX_POS_TERMINAL, "hold", data, "normal"}, error);
    ASSERT_TRUE(opener) << error;
    ASSERT_TRUE(expectLine(*opener, "held 85", "the second program"));
    ASSERT_TRUE(stopAndRead(*opener, "the second program", said));
    ASSERT_TRUE(stopSelling(*terminal, sales));

    // Once it has closed, the file opens as it was put there.
    EXPECT_EQ(runProgram({KX_KXUTIL, "check", data}, said), 0) << said;
    EXPECT_TRUE(fileBytes(data) == incomingBytes)
        << "the file moved in changed: the old file's journal was checkpointed into it";
}

// Larger, so that the backup takes a while among the sales.
const DemoInstallation& largeInstallation() {
    static const DemoInstallation made(20'000, kStores);
    return made;
}

TEST(BackupWhileSelling, IsSoundAloneAndHoldsEverySaleCommittedBeforeIt) {
    constexpr int kTerminals = 2;
    constexpr long kSalesFirst = 300;
    const DemoInstallation& in = largeInstallation();
    ASSERT_TRUE(in.error().empty()) << in.error();
    const std::string data = in.freshCopy("selling.btr");
    const std::string backup = data + ".backup";
    std::vector<Bytes> before;
    std::string error;
    ASSERT_TRUE(readAllRecords(data, before, error)) << error;

    // Each terminal its own records, so that each one's part of the backup shows.
    std::vector<std::vector<std::size_t>> items(kTerminals);
    std::vector<int> terminalOf(before.size(), -1);
    for (std::size_t i = 0; i < before.size(); i += 4) {
        const int t = static_cast<int>((i / 4) % kTerminals);
        items[static_cast<std::size_t>(t)].push_back(i);
        terminalOf[i] = t;
    }
    std::vector<ChildProcess> terminals;
    for (int t = 0; t < kTerminals; ++t) {
        auto terminal = startTerminal(in.root(), data, before, items[static_cast<std::size_t>(t)],
                                      std::to_string(t + 1), error);
        ASSERT_TRUE(terminal) << error;
        terminals.push_back(std::move(*terminal));
    }
    std::vector<SaleLog> logs(kTerminals);
    std::vector<long> toldBefore(kTerminals);
    for (int t = 0; t < kTerminals; ++t) {
        ASSERT_TRUE(readSales(terminals[t], logs[t], kSalesFirst, false, Millis(30'000)));
    }
    for (int t = 0; t < kTerminals; ++t) {
        ASSERT_TRUE(readSales(terminals[t], logs[t], LONG_MAX, false, Millis(0)));
        toldBefore[t] = static_cast<long>(logs[t].lines.size());
    }
    std::string said;
    ASSERT_EQ(runProgram({KX_KXUTIL, "backup", data, backup}, said), 0) << said;
    for (int t = 0; t < kTerminals; ++t) {
        ASSERT_TRUE(stopSelling(terminals[t], logs[t]));
        EXPECT_TRUE(logs[t].failure.empty()) << logs[t].failure;
    }

    EXPECT_FALSE(fs::exists(backup + "-wal") || fs::exists(backup + "-shm"))
        << "the backup has side files";
    EXPECT_EQ(runProgram({KX_KXUTIL, "check", backup}, said), 0) << said;
    std::vector<Bytes> copy;
    ASSERT_TRUE(readAllRecords(backup, copy, error)) << error;
    ASSERT_EQ(copy.size(), before.size());

    // Each terminal's part: its first `in[t]` sales, as many as the backup's records add up to.
    std::vector<long> inBackup(kTerminals, 0);
    std::vector<long> increment(before.size(), 0);
    for (std::size_t i = 0; i < before.size(); ++i) {
        increment[i] = quantityOf(copy[i]) - quantityOf(before[i]);
        if (terminalOf[i] >= 0) inBackup[static_cast<std::size_t>(terminalOf[i])] += increment[i];
    }
    const InventoryLayout& l = inventoryLayout();
    for (int t = 0; t < kTerminals; ++t) {
        SCOPED_TRACE("terminal " + std::to_string(t + 1));
        EXPECT_GE(inBackup[t], toldBefore[t])
            << "sales the terminal had committed before the backup began are not in it";
        EXPECT_LE(inBackup[t], logs[t].total);
        if (inBackup[t] < 0 || inBackup[t] > logs[t].total) continue;
        std::map<std::size_t, long> leading;
        for (long s = 0; s < inBackup[t]; ++s) {
            ++leading[items[static_cast<std::size_t>(t)]
                           [static_cast<std::size_t>(logs[t].lines[s])]];
        }
        for (std::size_t i : items[static_cast<std::size_t>(t)]) {
            const long want = leading.count(i) ? leading[i] : 0;
            Bytes expected = before[i];
            writeField(*l.quantityOnHand, std::to_string(quantityOf(before[i]) + want), expected,
                       CodePage::system());
            if (want > 0) writeField(*l.lastSold, kToday, expected, CodePage::system());
            EXPECT_EQ(copy[i], expected)
                << describeRecord(before[i]) << ": " << differingFields(copy[i], expected)
                << " not as after the terminal's first " << inBackup[t]
                << " sales: the backup is not the file as at one commit";
        }
    }
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (terminalOf[i] < 0) {
            EXPECT_EQ(copy[i], before[i]) << describeRecord(before[i]);
        }
    }
    std::printf(
        "backup while selling: %d terminals had told %ld and %ld sales when the backup began "
        "and made %ld and %ld in all; the backup holds %ld and %ld\n",
        kTerminals, toldBefore[0], toldBefore[1], logs[0].total, logs[1].total, inBackup[0],
        inBackup[1]);
}

}  // namespace
}  // namespace kx::test
