// The README's standby runbook, followed as an IT person follows it, on two private
// clusters: a primary and a streaming standby made from it with pg_basebackup -R. A
// run goes on the primary; the standby catches up with it and then loses its link, and
// the run goes on committing; the primary stops (the run in flight fails, status 2,
// saying what it wrote); the standby is promoted, the commits it never received lost;
// [Drives] is pointed at it; `kxutil runs` there tells what of the first run it holds,
// which is what its records hold; and a new run completes the rest. Terminals' row
// locks (another program's sessions) hold the run at the points the test chooses.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/beside_run.h"
#include "tests/reliability/run_expectation.h"
#include "tests/support/child_process.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/temp_folder.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;

constexpr int kRecords = 3'000;

// POS.ini under `home` as the runbook has it: the dictionary on K:, the store's data
// folder on S:, which [Drives] maps to the server at `address`. Each price line is
// committed alone, so that when the run meets a terminal every line before it is in.
void writeSettings(const std::string& home, const std::string& dictionary,
                   const std::string& address) {
    fs::create_directories(home + "/.config/Kestrix");
    std::ofstream ini(home + "/.config/Kestrix/POS.ini", std::ios::binary);
    ini << "[POS]\nDDFPath=K:\\\nPath=S:\\Data\\\nPriceListSettleSeconds=0\n"
           "LockWaitSeconds=300\nCommitMilliseconds=0\n\n[Drives]\nK="
        << dictionary << "\nS=" << address << "\n";
}

// Another program's session holding one record's row lock until release().
class RowHolder {
public:
    RowHolder(const std::string& url, const std::string& schema, std::int64_t position)
        : conn_(PQconnectdb(url.c_str())) {
        held_ = run("BEGIN") && run("SELECT 1 FROM " + schema + ".records WHERE pos = " +
                                    std::to_string(position) + " FOR UPDATE");
    }
    ~RowHolder() { PQfinish(conn_); }
    RowHolder(const RowHolder&) = delete;
    RowHolder& operator=(const RowHolder&) = delete;

    bool held() const { return held_; }
    int pid() const { return PQbackendPID(conn_); }
    bool release() { return run("COMMIT"); }

private:
    bool run(const std::string& sql) {
        PGresult* r = PQexec(conn_, sql.c_str());
        const bool ok =
            PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        PQclear(r);
        return ok;
    }
    PGconn* conn_;
    bool held_ = false;
};

// Whether a session of the server at `url` comes to wait for a lock that the session
// `holder` keeps, within the time a child is given.
bool someoneWaitsFor(const std::string& url, int holder) {
    PGconn* conn = PQconnectdb(url.c_str());
    const std::string sql = "SELECT count(*) FROM pg_stat_activity WHERE " +
                            std::to_string(holder) + " = ANY (pg_blocking_pids(pid))";
    bool waiting = false;
    const auto until = std::chrono::steady_clock::now() + kChildWait;
    while (PQstatus(conn) == CONNECTION_OK && !waiting &&
           std::chrono::steady_clock::now() < until) {
        PGresult* r = PQexec(conn, sql.c_str());
        waiting = PQresultStatus(r) == PGRES_TUPLES_OK && std::string(PQgetvalue(r, 0, 0)) != "0";
        PQclear(r);
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    PQfinish(conn);
    return waiting;
}

// A number a line of text gives in `form`'s first group ("1,234"); -1 when none.
long numberIn(const std::string& text, const std::regex& form) {
    std::smatch m;
    if (!std::regex_search(text, m, form)) return -1;
    std::string digits = m[1];
    std::erase(digits, ',');
    return std::stol(digits);
}

TEST(Failover, AfterAFailoverKxutilRunsTellsWhatTheNewPrimaryHoldsAndANewRunDoesTheRest) {
    PgCluster primary;
    std::string why;
    if (!primary.available(why)) {
        if (primary.missingAllowed()) GTEST_SKIP() << why;
        FAIL() << why;
    }
    PgCluster standby(PgCluster::StandbyOf{primary});
    ASSERT_TRUE(standby.available(why)) << why;
    const std::string database = primary.freshDatabase();
    ASSERT_FALSE(database.empty());

    const DemoInstallation in(kRecords, 4);
    ASSERT_TRUE(in.error().empty()) << in.error();
    const TempFolder workstation;
    const std::string home = workstation.path();
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/share").c_str(), 1);
    const std::string file = "#data/inventory.btr";
    const std::string onPrimary = primary.tcpUrl(database) + file;
    const std::string onStandby = standby.tcpUrl(database) + file;
    ASSERT_TRUE(copiedByKxutil(in.original(), onPrimary));
    std::vector<Bytes> before;
    ASSERT_TRUE(readAllRecords(onPrimary, before, why)) << why;
    PriceList list;
    ASSERT_TRUE(readPriceList(in.priceList(), list, why)) << why;
    const RunRules rules;

    // Two terminals each hold a record of a style a third and two thirds into the list.
    std::vector<std::int64_t> positions;
    ASSERT_TRUE(forEachPositionedRecord(
        onPrimary, [&](std::int64_t position, ByteView) { positions.push_back(position); }, why))
        << why;
    const auto heldAt = [&](std::size_t line) {
        for (std::size_t r = 0; r < before.size(); ++r) {
            if (targetLine(before[r], list, rules) == static_cast<int>(line)) return positions[r];
        }
        return std::int64_t{0};
    };
    std::string schema;
    {
        PGconn* c = PQconnectdb(primary.tcpUrl(database).c_str());
        PGresult* r = PQexec(
            c, "SELECT 'kx_f' || id FROM kx_catalog.files WHERE name = 'data/inventory.btr'");
        if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) schema = PQgetvalue(r, 0, 0);
        PQclear(r);
        PQfinish(c);
    }
    ASSERT_FALSE(schema.empty());
    RowHolder first(primary.tcpUrl(database), schema, heldAt(list.lines.size() / 3));
    RowHolder second(primary.tcpUrl(database), schema, heldAt(2 * list.lines.size() / 3));
    ASSERT_TRUE(first.held() && second.held());

    writeSettings(home, in.root(), primary.tcpUrl(database));
    const std::vector<std::string> batch = {KX_COSTUPDATER, "--batch", "--price-list",
                                            in.priceList()};
    auto run = ChildProcess::start(batch, why, ChildProcess::Errors::WithOutput);
    ASSERT_TRUE(run) << why;
    ASSERT_TRUE(someoneWaitsFor(primary.tcpUrl(database), first.pid()))
        << "the run never met the first terminal";
    ASSERT_TRUE(standby.caughtUpWith(primary, why)) << why;
    // The standby's link goes down; the run goes on committing on the primary alone.
    ASSERT_TRUE(standby.stopStreaming(why)) << why;
    ASSERT_TRUE(first.release());
    ASSERT_TRUE(someoneWaitsFor(primary.tcpUrl(database), second.pid()))
        << "the run never met the second terminal";

    // The primary goes (a fast shutdown ends every session at once).
    ASSERT_TRUE(primary.stop(why)) << why;
    std::string said;
    ASSERT_TRUE(run->readRest(said, Millis(60'000))) << said;
    int waitStatus = 0;
    ASSERT_TRUE(run->wait(waitStatus, Millis(10'000)));
    EXPECT_TRUE(WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 1)
        << describeWaitStatus(waitStatus) << ": " << said;
    EXPECT_NE(said.find("failed"), std::string::npos) << said;
    EXPECT_NE(said.find("status 2"), std::string::npos) << said;
    const long saidChanged = numberIn(said, std::regex(R"(\(([0-9,]+) changed)"));

    // A standby is read as a primary is, its files marked open as there.
    std::string runs;
    ASSERT_EQ(runProgram({KX_KXUTIL, "runs", onStandby}, runs), 0) << runs;

    // The runbook: promote the standby, point [Drives] at it, ask kxutil runs.
    ASSERT_TRUE(standby.promote(why)) << why;
    writeSettings(home, in.root(), standby.tcpUrl(database));
    ASSERT_EQ(runProgram({KX_KXUTIL, "runs", onStandby}, runs), 0) << runs;
    const long journalled =
        numberIn(runs, std::regex(R"(run 1: update, started [^,]+, not ended \(killed, or )"
                                  R"(closed before its end\), ([0-9,]+) records? changed)"));
    EXPECT_GT(journalled, 0) << runs;
    EXPECT_LT(journalled, saidChanged) << "no commit of the run was lost: " << runs;
    std::vector<Bytes> now;
    ASSERT_TRUE(readAllRecords(onStandby, now, why)) << why;
    long updated = 0;
    for (std::size_t r = 0; r < before.size(); ++r) {
        const int line = targetLine(before[r], list, rules);
        if (line >= 0 && now[r] != before[r] &&
            now[r] == applyRun(before[r], list.lines[static_cast<std::size_t>(line)], rules)) {
            ++updated;
        }
    }
    EXPECT_EQ(updated, journalled) << "the journal and the records disagree";
    std::string undo;
    EXPECT_EQ(runProgram({KX_KXUTIL, "undo", onStandby, "1", "--dry-run"}, undo), 0) << undo;
    EXPECT_EQ(undo.rfind(std::to_string(journalled) + " records would be restored, 0 ", 0), 0u)
        << undo;

    // A new run completes the rest: every record as the rules make it, nothing else
    // touched.
    std::string again;
    ASSERT_EQ(runProgram(batch, again), 0) << again;
    ASSERT_TRUE(readAllRecords(onStandby, now, why)) << why;
    ASSERT_EQ(now.size(), before.size());
    for (std::size_t r = 0; r < before.size(); ++r) {
        const int line = targetLine(before[r], list, rules);
        const Bytes expected =
            line < 0 ? before[r]
                     : applyRun(before[r], list.lines[static_cast<std::size_t>(line)], rules);
        EXPECT_EQ(now[r], expected) << describeRecord(before[r]);
    }
    ASSERT_EQ(runProgram({KX_KXUTIL, "runs", onStandby}, runs), 0) << runs;
    EXPECT_TRUE(std::regex_search(runs, std::regex(R"(\nrun [0-9]+: update, .*, completed, )")))
        << runs;
    std::printf(
        "failover: the run said it had changed %ld records when its primary stopped; the "
        "standby, cut off before the last of them, holds %ld, as kxutil runs says there; a "
        "new run there did the rest\n",
        saidChanged, journalled);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace kx::test
