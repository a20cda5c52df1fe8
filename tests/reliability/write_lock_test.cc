// A run beside writers that keep the Inventory file's write lock long, in real
// processes: another program writing through SQLite itself (not through our queue)
// and holding the lock for seconds in the middle of the run, within the run's wait
// and beyond it; and kxutil importing thousands of records into the file, the whole
// batch under the lock. The run passes no style over for them: it waits, asks its
// host when the wait runs out (the driver answers "wait again" and counts it), and
// in the end has written every record it should, the other writer's write kept.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "tests/reliability/beside_run.h"
#include "tests/reliability/run_expectation.h"
#include "tests/support/child_process.h"

namespace kx::test {
namespace {

constexpr int kRecords = 2'000;
constexpr int kStores = 4;
// Each of the demo's 82 price lines takes this long at its yield, so the run lasts
// about 2 s and is still going when the other writer comes in at kStartAt.
constexpr const char* kYieldMicros = "20000";
constexpr long kStartAt = 10;

const DemoInstallation& installation() {
    static const DemoInstallation made(kRecords, kStores);
    return made;
}

// A copy of the demo inventory with what a run on it must write.
struct RunFile {
    std::string data;
    RunRules rules;
    PriceList prices;
    std::vector<Bytes> before;
};

::testing::AssertionResult prepare(const std::string& name, const RunRules& rules, RunFile& f) {
    const DemoInstallation& in = installation();
    if (!in.error().empty()) return ::testing::AssertionFailure() << in.error();
    f.data = in.freshCopy(name + ".btr");
    f.rules = rules;
    std::string error;
    if (!readAllRecords(f.data, f.before, error) ||
        !readPriceList(in.priceList(), f.prices, error)) {
        return ::testing::AssertionFailure() << error;
    }
    return ::testing::AssertionSuccess();
}

// The records as the run must leave them, `records` standing for the file before it;
// `writes` counts the records the run writes.
std::vector<Bytes> runResult(const std::vector<Bytes>& records, const RunFile& f, long& writes) {
    std::vector<Bytes> out;
    writes = 0;
    for (const Bytes& r : records) {
        const int line = targetLine(r, f.prices, f.rules);
        if (line < 0) {
            out.push_back(r);
            continue;
        }
        out.push_back(applyRun(r, f.prices.lines[static_cast<std::size_t>(line)], f.rules));
        ++writes;
    }
    return out;
}

// The first `expected.size()` records of the file are the expected ones.
::testing::AssertionResult holdsRecords(const std::vector<Bytes>& after,
                                        const std::vector<Bytes>& expected,
                                        const std::vector<Bytes>& before) {
    if (after.size() < expected.size()) {
        return ::testing::AssertionFailure()
               << "the file holds " << after.size() << " records, not " << expected.size();
    }
    auto failure = ::testing::AssertionFailure();
    int wrong = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (after[i] == expected[i]) continue;
        if (++wrong <= 10) {
            failure << "\n"
                    << describeRecord(before[i]) << ": " << differingFields(after[i], expected[i])
                    << (after[i] == before[i] ? " (not written at all)" : " not as expected");
        }
    }
    if (wrong == 0) return ::testing::AssertionSuccess();
    return failure << "\n" << wrong << " records not as the run must leave them";
}

::testing::AssertionResult soundFile(const std::string& path) {
    std::string why;
    if (const Status s = CheckRecordFile(path, why); s != status::Success) {
        return ::testing::AssertionFailure() << "check gave " << s << ": " << why;
    }
    return ::testing::AssertionSuccess();
}

// The run in its driver, saying "at N" at every yield.
std::optional<ChildProcess> startRun(const RunFile& f, std::optional<int> lockWaitMs,
                                     std::string& error) {
    const DemoInstallation& in = installation();
    std::vector<std::string> argv{KX_CRASH_RUN_DRIVER,
                                  in.root(),
                                  f.data,
                                  in.priceList(),
                                  std::to_string(f.rules.storeLimit),
                                  f.rules.retail ? "1" : "0",
                                  f.rules.markup ? "1" : "0",
                                  "--progress",
                                  "1",
                                  "--yield-us",
                                  kYieldMicros};
    if (lockWaitMs) argv.insert(argv.end(), {"--lock-wait-ms", std::to_string(*lockWaitMs)});
    return ChildProcess::start(argv, error);
}

// How far the run has got: every line it has said so far, read without waiting.
// Whatever it wrote before this call is in the pipe, so a run that had ended would
// have said "done".
struct Progress {
    long at = 0;
    bool done = false;
    std::string said;
};

void readSoFar(ChildProcess& run, Progress& p) {
    std::string line;
    while (run.readLine(line, Millis(0))) {
        p.said += line + "\n";
        if (line.rfind("at ", 0) == 0) p.at = std::atol(line.c_str() + 3);
        if (line.rfind("done ", 0) == 0) p.done = true;
    }
}

::testing::AssertionResult reach(ChildProcess& run, long at, Progress& p) {
    std::string line;
    if (!run.readLine(line, Millis(30'000)) || line != "ready") {
        return ::testing::AssertionFailure() << "the run did not begin: " << line;
    }
    while (p.at < at) {
        if (!run.readLine(line, Millis(30'000)) || line.rfind("at ", 0) != 0) {
            return ::testing::AssertionFailure()
                   << "the run did not reach yield " << at << ": " << p.said << line;
        }
        p.at = std::atol(line.c_str() + 3);
        p.said += line + "\n";
    }
    return ::testing::AssertionSuccess();
}

// The bytes in hex, as sqlite_writer takes them.
std::string hex(const Bytes& bytes) {
    std::string text;
    char pair[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

// What the run said from "done" on.
std::string endLines(const std::string& said) {
    const auto done = said.find("done ");
    return done == std::string::npos ? "no end"
                                     : said.substr(done, said.find_last_not_of('\n') + 1 - done);
}

struct HoldCase {
    const char* name;
    RunRules rules;
    int holdMs;      // how long the other program keeps the write lock
    int lockWaitMs;  // the run's wait for it
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class RawSqliteWriter : public ::testing::TestWithParam<HoldCase> {};

TEST_P(RawSqliteWriter, HoldingTheLockMidRunCostsTheRunNoRecordAndKeepsItsOwnWrite) {
    const HoldCase& c = GetParam();
    RunFile f;
    ASSERT_TRUE(prepare(c.name, c.rules, f));
    const InventoryLayout& l = inventoryLayout();
    const CodePage& cp = CodePage::system();

    // The other program rewrites the record the run comes to last (of a line with a
    // cost, so that the run's markup price follows the new Mark Up): a new Mark Up
    // and a note. The run must read it as the other program left it.
    std::size_t target = f.before.size();
    int targetLineNo = -1;
    for (std::size_t i = 0; i < f.before.size(); ++i) {
        const int line = targetLine(f.before[i], f.prices, f.rules);
        if (line > targetLineNo && f.prices.lines[static_cast<std::size_t>(line)].costCents != 0) {
            target = i;
            targetLineNo = line;
        }
    }
    ASSERT_GT(targetLineNo, kStartAt + 10) << "no record late enough in the run";
    std::vector<Bytes> start = f.before;
    Bytes& rewritten = start[target];
    const float markUp = std::stof(readField(*l.markUp, rewritten, cp));
    ASSERT_TRUE(writeField(*l.markUp, markUp == 61.5f ? "47.25" : "61.50", rewritten, cp));
    ASSERT_TRUE(
        writeField(*l.table->findField("Notes"), "rewritten by another program", rewritten, cp));
    long writes = 0;
    const std::vector<Bytes> expected = runResult(start, f, writes);
    long unused = 0;
    ASSERT_NE(expected[target], runResult(f.before, f, unused)[target]);

    std::string error;
    auto run = startRun(f, c.lockWaitMs, error);
    ASSERT_TRUE(run) << error;
    Progress p;
    ASSERT_TRUE(reach(*run, kStartAt, p));
    auto holder = ChildProcess::start({KX_SQLITE_WRITER, f.data, std::to_string(target),
                                       hex(rewritten), std::to_string(c.holdMs)},
                                      error);
    ASSERT_TRUE(holder) << error;
    ASSERT_TRUE(expectLine(*holder, "held", "the other program"));
    // The line of the rewritten record comes after yield targetLineNo + 1.
    readSoFar(*run, p);
    ASSERT_FALSE(p.done) << "the run ended before the other program took the lock: " << p.said;
    ASSERT_LE(p.at, targetLineNo)
        << "the run had passed the rewritten record's line before the other program took the "
           "lock; the test must start it sooner";

    std::string line;
    ASSERT_TRUE(holder->readLine(line, Millis(c.holdMs + 30'000)) && line == "committed")
        << "the other program did not commit: " << line;
    std::string rest;
    ASSERT_TRUE(finishChild(*holder, "the other program", Millis(10'000), rest));
    std::string said = p.said;
    ASSERT_TRUE(finishChild(*run, "the run", Millis(120'000), said));
    const RunEnd end = parseRunEnd(said);

    EXPECT_TRUE(completedWriting(end, writes, said));
    if (c.holdMs < c.lockWaitMs) {
        EXPECT_EQ(end.locked, 0) << "the lock came back within the run's wait, yet it asked";
    } else {
        EXPECT_GE(end.locked, 1) << "the lock was held " << c.holdMs << " ms, beyond the run's "
                                 << "wait of " << c.lockWaitMs << " ms, and it never asked";
        // Each time it asks it has waited its whole wait first.
        EXPECT_LE(end.locked, c.holdMs / c.lockWaitMs + 1)
            << "the run waited less than " << c.lockWaitMs << " ms at a time";
    }
    EXPECT_TRUE(soundFile(f.data));
    std::vector<Bytes> after;
    ASSERT_TRUE(readAllRecords(f.data, after, error)) << error;
    EXPECT_EQ(after.size(), f.before.size());
    EXPECT_TRUE(holdsRecords(after, expected, f.before));
    std::printf("write lock (%s): another program held it %d ms, the run's wait %d ms: %s\n",
                describe(c.rules).c_str(), c.holdMs, c.lockWaitMs, endLines(said).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    WriteLock, RawSqliteWriter,
    ::testing::Values(HoldCase{"WithinTheWait", {-1, false, true}, 5'000, 10'000},
                      // Ten of the run's waits, so that a run asking sooner than each
                      // whole wait is caught by its count of asks.
                      HoldCase{"BeyondTheWait", {2, false, true}, 6'000, 600}),
    [](const auto& info) { return std::string(info.param.name); });

// Thousands of new records, of styles the price list does not name, go in while the
// run prices the file: the import's whole batch under the write lock, the run waiting
// for it between two price lines.
TEST(KxutilImport, GoesInWhileARunGoesOnAndNeitherLosesARecord) {
    constexpr int kImported = 3'000;
    RunFile f;
    ASSERT_TRUE(prepare("import", {-1, true, false}, f));
    const InventoryLayout& l = inventoryLayout();
    const CodePage& cp = CodePage::system();

    struct NewRecord {
        std::string item, store, style, description, quantity;
    };
    std::vector<NewRecord> added;
    const std::string csv = f.data + ".csv";
    {
        std::ofstream out(csv, std::ios::binary);
        out << "Item Number,Store Number,Style,Description,Quantity On Hand\r\n";
        for (int i = 0; i < kImported; ++i) {
            char item[16];
            std::snprintf(item, sizeof item, "IMP-%05d", i);
            NewRecord r{item, std::to_string(i % kStores + 1), "IMP" + std::to_string(i % 40),
                        "Imported pair " + std::to_string(i), std::to_string(i % 50)};
            ASSERT_EQ(f.prices.lineOf.count(r.style), 0u);
            out << r.item << ',' << r.store << ',' << r.style << ',' << r.description << ','
                << r.quantity << "\r\n";
            added.push_back(std::move(r));
        }
        ASSERT_TRUE(out.good());
    }
    long writes = 0;
    const std::vector<Bytes> expected = runResult(f.before, f, writes);

    std::string error;
    auto run = startRun(f, std::nullopt, error);
    ASSERT_TRUE(run) << error;
    Progress p;
    ASSERT_TRUE(reach(*run, kStartAt, p));
    auto import = ChildProcess::start({KX_KXUTIL, "import", f.data, csv, "--dictionary",
                                       installation().root(), "--table", "Inventory"},
                                      error);
    ASSERT_TRUE(import) << error;
    std::string imported;
    ASSERT_TRUE(finishChild(*import, "kxutil import", Millis(60'000), imported));
    EXPECT_NE(imported.find(std::to_string(kImported) + " records imported"), std::string::npos)
        << imported;
    readSoFar(*run, p);
    ASSERT_FALSE(p.done) << "the run ended before the import did: " << p.said;
    ASSERT_LT(p.at, static_cast<long>(f.prices.lines.size()))
        << "the run had no price line left after the import";

    std::string said = p.said;
    ASSERT_TRUE(finishChild(*run, "the run", Millis(120'000), said));
    const RunEnd end = parseRunEnd(said);
    EXPECT_TRUE(completedWriting(end, writes, said));
    EXPECT_EQ(end.locked, 0) << "the import kept the write lock beyond the run's wait (10 s)";

    EXPECT_TRUE(soundFile(f.data));
    std::vector<Bytes> after;
    ASSERT_TRUE(readAllRecords(f.data, after, error)) << error;
    ASSERT_EQ(after.size(), f.before.size() + added.size());
    EXPECT_TRUE(holdsRecords(after, expected, f.before));
    int wrong = 0;
    for (std::size_t i = 0; i < added.size(); ++i) {
        const Bytes& r = after[f.before.size() + i];
        const NewRecord& want = added[i];
        const bool same =
            readField(*l.itemNumber, r, cp) == want.item &&
            readField(*l.storeNumber, r, cp) == want.store &&
            readField(*l.style, r, cp) == want.style &&
            readField(*l.table->findField("Description"), r, cp) == want.description &&
            readField(*l.quantityOnHand, r, cp) == want.quantity;
        if (!same && ++wrong <= 10) {
            ADD_FAILURE() << "imported record " << i + 1 << " is " << describeRecord(r)
                          << ", not item " << want.item << " store " << want.store;
        }
    }
    EXPECT_EQ(wrong, 0);
    std::printf("write lock: kxutil imported %d records beside a run (%s): %s\n", kImported,
                describe(f.rules).c_str(), endLines(said).c_str());
}

}  // namespace
}  // namespace kx::test
