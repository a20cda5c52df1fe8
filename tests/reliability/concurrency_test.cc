// Other processes beside a run: point-of-sale terminals selling from the same
// Inventory file while the update run prices it, a reader reading it all the while,
// and a file that another process holds exclusively.
//
// The terminals sell mostly the very records the run is about to write (the first of
// each style in the chosen store, whose read and write the run makes with other
// processes free to write in between unless the table control holds the file from
// the read on), the run's caption takes its time between reading a record and
// writing it, and its yields take theirs, so that the writers meet often. Nothing
// either side writes may be lost: each record ends with the run's prices and with
// every sale the terminals counted. The run itself must say it completed with every
// record of its own written: it ends at its first failed Update or commit, and would
// say so with the failure's status and text; and the terminals, holding the write
// lock briefly in turn with it, must never keep it from the run beyond its wait.
//
// The same on a file on a PostgreSQL server (a private cluster): the run on its Unix
// socket, the terminals over TCP as from the other machines of a store, where the run's
// group locks the rows it reads rather than the file.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>

#include <QDate>
#include <cstdio>
#include <map>
#include <sstream>

#include "platform/codepage.h"
#include "recordmgr/vaccess.h"
#include "tests/reliability/beside_run.h"
#include "tests/reliability/run_expectation.h"
#include "tests/support/child_process.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/record_place.h"

namespace kx::test {
namespace {

constexpr int kRecords = 2'000;
constexpr int kStores = 4;
constexpr int kTerminals = 2;
constexpr const char* kCaptionMicros = "500";
constexpr const char* kYieldMicros = "2000";

// One demo installation for every test here.
const DemoInstallation& installation() {
    static const DemoInstallation made(kRecords, kStores);
    return made;
}

// The value after `word` in the text: "total 12 conflicts 3".
long figure(const std::string& text, const std::string& word) {
    std::istringstream in(text);
    std::string w;
    while (in >> w) {
        long v;
        if (w == word && in >> v) return v;
    }
    return -1;
}

// The terminals' items: the first record the run writes of each style, and every
// seventh record of the file besides (other stores and styles included). Written to
// `path` as the terminals read them.
std::vector<std::size_t> terminalItems(const std::vector<Bytes>& records, const PriceList& prices,
                                       const RunRules& rules, const std::string& path) {
    std::vector<std::size_t> items;
    std::vector<bool> firstOfLine(prices.lines.size(), false);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const int line = targetLine(records[i], prices, rules);
        const bool first = line >= 0 && !firstOfLine[static_cast<std::size_t>(line)];
        if (first) firstOfLine[static_cast<std::size_t>(line)] = true;
        if (first || i % 7 == 0) items.push_back(i);
    }
    writeTerminalKeys(records, items, path);
    return items;
}

struct Sales {
    std::map<std::size_t, long> perRecord;
    long total = 0, conflicts = 0, busy = 0;
};

// Stops the terminals and adds up what they sold, by record.
::testing::AssertionResult collectSales(std::vector<ChildProcess>& terminals,
                                        const std::vector<std::size_t>& items, Sales& sales) {
    for (std::size_t t = 0; t < terminals.size(); ++t) {
        std::string out;
        const std::string who = "terminal " + std::to_string(t + 1);
        if (auto stopped = stopAndRead(terminals[t], who, out); !stopped) return stopped;
        if (figure(out, "failures") != 0)
            return ::testing::AssertionFailure() << who << ": " << out;
        std::istringstream lines(out);
        std::string word;
        std::size_t item;
        long count;
        while (lines >> word) {
            if (word != "sold" || !(lines >> item >> count)) continue;
            if (item >= items.size()) return ::testing::AssertionFailure() << who << ": " << out;
            sales.perRecord[items[item]] += count;
        }
        sales.total += figure(out, "total");
        sales.conflicts += figure(out, "conflicts");
        sales.busy += figure(out, "busy");
    }
    return ::testing::AssertionSuccess();
}

struct Watched {
    long passes = -1, read = -1, updated = -1, torn = -1, failures = -1;
};

::testing::AssertionResult collectWatch(ChildProcess& watcher, Watched& w) {
    std::string out;
    if (auto stopped = stopAndRead(watcher, "the reader", out); !stopped) return stopped;
    const auto summary = out.rfind("watched ");
    if (summary == std::string::npos ||
        std::sscanf(out.c_str() + summary, "watched %ld %ld updated %ld torn %ld failures %ld",
                    &w.passes, &w.read, &w.updated, &w.torn, &w.failures) != 5) {
        return ::testing::AssertionFailure() << "the reader said: " << out;
    }
    if (w.torn != 0 || w.failures != 0 || w.read <= 0) {
        return ::testing::AssertionFailure() << "the reader said: " << out;
    }
    return ::testing::AssertionSuccess();
}

struct Outcome {
    long runRecords = 0;     // records the run was to write
    long lostRunWrites = 0;  // of those, records left with their old prices
    long increments = 0;     // "Quantity On Hand" added up over the file
};

// Each record as the run writes it, with every sale counted on top; a failure for
// every record that is not.
Outcome compareFinal(const std::vector<Bytes>& before, const std::vector<Bytes>& after,
                     const PriceList& prices, const RunRules& rules, const Sales& sales,
                     const std::string& date) {
    const InventoryLayout& l = inventoryLayout();
    const CodePage& cp = CodePage::system();
    Outcome o;
    for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
        const int line = targetLine(before[i], prices, rules);
        const Bytes runs =
            line < 0 ? before[i]
                     : applyRun(before[i], prices.lines[static_cast<std::size_t>(line)], rules);
        const auto sold = sales.perRecord.find(i);
        const long count = sold == sales.perRecord.end() ? 0 : sold->second;
        const long quantity = std::stol(readField(*l.quantityOnHand, before[i], cp));
        Bytes expected = runs;
        writeField(*l.quantityOnHand, std::to_string(quantity + count), expected, cp);
        if (count > 0) writeField(*l.lastSold, date, expected, cp);

        o.increments += std::stol(readField(*l.quantityOnHand, after[i], cp)) - quantity;
        if (line >= 0) ++o.runRecords;
        if (after[i] == expected) continue;
        if (runs != before[i] &&
            classify(before[i], runs, after[i], terminalFields()) == RecordState::AsBefore) {
            ++o.lostRunWrites;
            ADD_FAILURE() << describeRecord(before[i])
                          << " kept its old prices: the run passed it over, or a terminal "
                             "that read it before the run's write wrote over it without a "
                             "conflict (80)";
        } else {
            ADD_FAILURE() << describeRecord(before[i]) << ": "
                          << differingFields(after[i], expected) << " not as expected (" << count
                          << " sales)";
        }
    }
    return o;
}

struct RunCase {
    const char* name;
    RunRules rules;
    Backend backend = Backend::Sqlite;
    // The server's own default isolation for the database (empty: its default's).
    const char* serverIsolation = "";
};

// Sets the place's database default isolation as its owner may: for sessions begun after.
::testing::AssertionResult setDefaultIsolation(const ServerPlace& place, const std::string& level) {
    PGconn* conn = PQconnectdb(place.socketUrl.c_str());
    const std::string sql =
        "DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET default_transaction_isolation = "
        "''" +
        level + "''', current_database()); END $$";
    PGresult* r = PQexec(conn, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    const std::string why = PQerrorMessage(conn);
    PQclear(r);
    PQfinish(conn);
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "default isolation " << level << ": " << why;
}

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class RunBesideTerminals : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunBesideTerminals, LosesNoWriteOfEitherAndTheReaderSeesNoHalfRecord) {
    const DemoInstallation& in = installation();
    ASSERT_TRUE(in.error().empty()) << in.error();
    const RunRules rules = GetParam().rules;
    const std::string local = in.freshCopy(std::string(GetParam().name) + ".btr");
    // Where the run and the reader open the file, where the terminals do, and the
    // report's place (beside the file unless that is on a server).
    std::string data = local, terminalData = local;
    std::vector<std::string> runOptions{"--caption-us", kCaptionMicros, "--yield-us", kYieldMicros};
    if (GetParam().backend == Backend::Server) {
        KX_NEED_PG_CLUSTER();
        ServerPlace server;
        ASSERT_TRUE(freshServerPlace(server));
        data = server.overSocket("inventory");
        terminalData = server.overTcp("inventory");
        ASSERT_TRUE(copiedByKxutil(local, data));
        if (*GetParam().serverIsolation) {
            ASSERT_TRUE(setDefaultIsolation(server, GetParam().serverIsolation));
        }
        runOptions.insert(runOptions.end(), {"--report", local + ".report.csv"});
    }
    std::vector<Bytes> before;
    PriceList prices;
    std::string error;
    ASSERT_TRUE(readAllRecords(data, before, error)) << error;
    ASSERT_TRUE(readPriceList(in.priceList(), prices, error)) << error;
    const std::string keys = local + ".keys";
    const std::vector<std::size_t> items = terminalItems(before, prices, rules, keys);
    const std::string today =
        QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")).toStdString();
    const std::string store = std::to_string(rules.storeLimit);
    const std::string retail = rules.retail ? "1" : "0", markup = rules.markup ? "1" : "0";

    auto watcher = ChildProcess::start(
        {KX_RECORD_WATCHER, data, in.original(), in.priceList(), store, retail, markup}, error);
    ASSERT_TRUE(watcher) << error;
    ASSERT_TRUE(expectLine(*watcher, "ready", "the reader"));
    std::vector<ChildProcess> terminals;
    for (int t = 0; t < kTerminals; ++t) {
        auto terminal = ChildProcess::start(
            {KX_POS_TERMINAL, "sell", in.root(), terminalData, keys, std::to_string(t + 1), today},
            error);
        ASSERT_TRUE(terminal) << error;
        ASSERT_TRUE(expectLine(*terminal, "ready", "terminal " + std::to_string(t + 1)));
        terminals.push_back(std::move(*terminal));
    }
    std::vector<std::string> runArgs{
        KX_CRASH_RUN_DRIVER, in.root(), data, in.priceList(), store, retail, markup};
    runArgs.insert(runArgs.end(), runOptions.begin(), runOptions.end());
    auto run = ChildProcess::start(runArgs, error);
    ASSERT_TRUE(run) << error;
    ASSERT_TRUE(expectLine(*run, "ready", "the run"));
    std::string said;
    ASSERT_TRUE(finishChild(*run, "the run", Millis(120'000), said));
    const RunEnd end = parseRunEnd(said);

    Sales sales;
    ASSERT_TRUE(collectSales(terminals, items, sales));
    Watched watched;
    EXPECT_TRUE(collectWatch(*watcher, watched));
    std::vector<Bytes> after;
    ASSERT_TRUE(readAllRecords(data, after, error)) << error;
    ASSERT_EQ(after.size(), before.size());
    const Outcome o = compareFinal(before, after, prices, rules, sales, today);
    EXPECT_EQ(o.increments, sales.total) << "sales lost: the terminals counted " << sales.total
                                         << " and the file holds " << o.increments;
    EXPECT_TRUE(completedWriting(end, o.runRecords, said))
        << "; while writes are grouped, the table control holds the file's write lock from the "
           "first read of each group on, so no terminal's write can come between the run's "
           "read of a record and its Update";
    EXPECT_EQ(end.locked, 0) << "the terminals kept the write lock from the run beyond its wait "
                                "(10 s): our writers' queue let them pass it by";
    EXPECT_EQ(o.lostRunWrites, 0)
        << "records left with their old prices although the run says it completed: a run "
           "passes no record over, and a terminal's Update of a record the run wrote after the "
           "terminal read it must give 80. The run said: "
        << said;
    EXPECT_GT(sales.total, 0);
    std::printf(
        "concurrency (%s%s): the run wrote %ld records (%s) while %d terminals made %ld sales "
        "(%ld conflicts 80 answered by reading again, %ld waits on 84); lost: %ld run writes, "
        "%ld sales; a reader read %ld records in %ld passes (%ld seen updated), %ld half "
        "written\n",
        describe(rules).c_str(), GetParam().backend == Backend::Server ? ", on a server" : "",
        o.runRecords, said.substr(0, said.find('\n')).c_str(), kTerminals, sales.total,
        sales.conflicts, sales.busy, o.lostRunWrites, sales.total - o.increments, watched.read,
        watched.passes, watched.updated, watched.torn);
}

INSTANTIATE_TEST_SUITE_P(OtherProcesses, RunBesideTerminals,
                         ::testing::Values(RunCase{"EveryStoreRetail", {-1, true, false}},
                                           RunCase{"Store2Markup", {2, false, true}}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    OnServer, RunBesideTerminals,
    ::testing::Values(
        RunCase{"EveryStoreRetail", {-1, true, false}, Backend::Server},
        RunCase{"Store2Markup", {2, false, true}, Backend::Server},
        // A server whose sessions are serializable unless told otherwise: the
        // engine's are READ COMMITTED all the same, and nothing is a lock.
        RunCase{"OnASerializableServer", {-1, true, false}, Backend::Server, "serializable"}),
    [](const auto& info) { return std::string(info.param.name); });

struct HoldCase {
    const char* name;
    const char* holderMode;  // how the other process opened the file
    const char* ours;        // how we open it: "table" (VAccess), or an engine open mode
    int expected;
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class FileHeldElsewhere : public ::testing::TestWithParam<HoldCase> {};

TEST_P(FileHeldElsewhere, OpenGivesTheLockedStatusUntilTheHolderDies) {
    const DemoInstallation& in = installation();
    ASSERT_TRUE(in.error().empty()) << in.error();
    const HoldCase& c = GetParam();
    const std::string data = in.freshCopy(std::string(c.name) + ".btr");
    std::string error;
    auto holder = ChildProcess::start({KX_POS_TERMINAL, "hold", data, c.holderMode}, error);
    ASSERT_TRUE(holder) << error;
    ASSERT_TRUE(expectLine(*holder, "held 0", "the holder"));

    const auto open = [&](std::string& why) -> int {
        const std::string ours = c.ours;
        if (ours == "table") {
            VAccess table;
            table.setDictionaryPath(QString::fromStdString(in.root()));
            table.setTable(QStringLiteral("Inventory"));
            table.setFilePath(QString::fromStdString(data));
            const int s = table.Open();
            why = table.lastError().toStdString();
            return s;
        }
        RecordFile file;
        const int s = file.Open(data, ours == "exclusive"  ? OpenMode::Exclusive
                                      : ours == "readonly" ? OpenMode::ReadOnly
                                                           : OpenMode::Normal);
        why = file.lastError();
        return s;
    };
    std::string why;
    EXPECT_EQ(open(why), c.expected) << why;
    if (c.expected != 0) {
        EXPECT_FALSE(why.empty());
    }

    // The lock goes with the process that held it, however it ends.
    holder->signal(SIGKILL);
    int waitStatus = 0;
    ASSERT_TRUE(holder->wait(waitStatus, Millis(10'000)));
    EXPECT_EQ(open(why), status::Success) << why;
}

INSTANTIATE_TEST_SUITE_P(
    OtherProcesses, FileHeldElsewhere,
    ::testing::Values(HoldCase{"ExclusiveHolderTable", "exclusive", "table", 85},
                      HoldCase{"ExclusiveHolderReader", "exclusive", "readonly", 85},
                      HoldCase{"ExclusiveHolderExclusive", "exclusive", "exclusive", 85},
                      HoldCase{"SharedHolderExclusive", "normal", "exclusive", 85},
                      HoldCase{"SharedHolderTable", "normal", "table", 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kx::test
