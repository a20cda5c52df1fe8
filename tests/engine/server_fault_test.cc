// The record file on a PostgreSQL server when the link fails at the worst moments: a
// commit's answer lost after the server committed (the fault proxy withholds it), the
// link cut as a commit or a run's end is sent, a server that stops answering, and a
// server whose own defaults are not the engine's. Whatever happens, what an operation
// returns is what the server holds.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/run_journal.h"
#include "engine/server_file.h"
#include "engine/server_reply.h"
#include "tests/engine/record_layout.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/sql_session.h"

namespace kx {
namespace {

using namespace kx::testing;
using GroupStart = RecordFile::GroupStart;
using AfterCut = test::FaultProxy::AfterCut;

constexpr int kReplyMs = 1'000;
constexpr int kLockWaitMs = 200;
// The text of a COMMIT as it goes over the link (an unnamed statement): not the "READ
// COMMITTED" of a BEGIN.
const std::string kCommitSent("\0COMMIT\0", 8);

using Sql = kx::test::SqlSession;

class ServerFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        KX_NEED_PG_CLUSTER();
        test::PgCluster& pg = test::PgCluster::shared();
        database_ = pg.freshDatabase();
        ASSERT_FALSE(database_.empty());
        proxy_ = std::make_unique<test::FaultProxy>(pg.port());
        ASSERT_TRUE(proxy_->listening());
    }
    void TearDown() override {
        if (proxy_) proxy_->resume();
        setServerReplyWait(0);
        setServerWaitObserver(nullptr);
    }

    std::string directUrl() const { return test::PgCluster::shared().socketUrl(database_); }
    std::string direct(const std::string& name) const { return directUrl() + "#" + name; }
    std::string through(const std::string& name) const {
        return proxy_->url(database_) + "#" + name;
    }

    // A new file `name` holding A (quantity 5) and B, open through the proxy in `file`.
    void freshFile(const std::string& name, ServerFile& file) {
        std::string why;
        ASSERT_EQ(ServerFile::Create(direct(name), itemSpec(), &why), status::Success) << why;
        file.setLockWait(kLockWaitMs);
        ASSERT_EQ(file.Open(through(name), OpenMode::Normal), status::Success) << file.lastError();
        for (const Item& item : {Item{.code = "A", .qty = 5}, Item{.code = "B"}}) {
            ASSERT_EQ(file.Insert(makeRecord(item)), status::Success) << file.lastError();
        }
    }

public:
    // What the server holds of `name`, read straight from it: the codes in order, or a
    // record's quantity (-1 when it has none).
    std::vector<std::string> codes(const std::string& name) {
        ServerFile f;
        std::vector<std::string> out;
        EXPECT_EQ(f.Open(direct(name), OpenMode::ReadOnly), status::Success) << f.lastError();
        for (Status s = f.GetFirst(kCodeKey); s == status::Success; s = f.GetNext(kCodeKey)) {
            out.push_back(codeOf(f.currentRecord()));
        }
        return out;
    }
    std::int32_t quantity(const std::string& name, const std::string& code) {
        ServerFile f;
        EXPECT_EQ(f.Open(direct(name), OpenMode::ReadOnly), status::Success) << f.lastError();
        if (f.GetEqual(kCodeKey, makeRecord({.code = code})) != status::Success) return -1;
        std::int32_t qty;
        std::memcpy(&qty, f.currentRecord().data() + 18, 4);
        return qty;
    }
    JournalRun run(const std::string& name, std::int64_t id) {
        ServerFile f;
        EXPECT_EQ(f.Open(direct(name), OpenMode::ReadOnly), status::Success) << f.lastError();
        std::vector<JournalRun> runs;
        std::string why;
        EXPECT_EQ(f.readRuns(id, runs, why), status::Success) << why;
        return runs.empty() ? JournalRun{} : runs.front();
    }

protected:
    std::string database_;
    std::unique_ptr<test::FaultProxy> proxy_;
};

// Each write that is a transaction of its own, and a group's commit: its write made on the
// file before the fault, then checked on the server.
struct Write {
    const char* name;
    std::function<void(ServerFile&, std::int64_t& run)> before;  // before the fault
    std::function<Status(ServerFile&)> write;
    // What the server holds when the write was kept, and when it was not.
    std::function<void(ServerFaultTest&, const std::string&, std::int64_t run, bool kept)> check;
};

const std::vector<Write>& writes() {
    static const std::vector<Write> all = {
        {"a sale",
         [](ServerFile& f, std::int64_t&) {
             ASSERT_EQ(f.GetEqual(kCodeKey, makeRecord({.code = "A"})), status::Success);
         },
         [](ServerFile& f) { return f.Update(makeRecord({.code = "A", .qty = 6})); },
         [](ServerFaultTest& t, const std::string& name, std::int64_t, bool kept) {
             EXPECT_EQ(t.quantity(name, "A"), kept ? 6 : 5);
         }},
        {"an insert",
         {},
         [](ServerFile& f) { return f.Insert(makeRecord({.code = "C"})); },
         [](ServerFaultTest& t, const std::string& name, std::int64_t, bool kept) {
             EXPECT_EQ(t.codes(name), kept ? (std::vector<std::string>{"A", "B", "C"})
                                           : (std::vector<std::string>{"A", "B"}));
         }},
        {"a delete",
         [](ServerFile& f, std::int64_t&) {
             ASSERT_EQ(f.GetEqual(kCodeKey, makeRecord({.code = "B"})), status::Success);
         },
         [](ServerFile& f) { return f.Delete(); },
         [](ServerFaultTest& t, const std::string& name, std::int64_t, bool kept) {
             EXPECT_EQ(t.codes(name), kept ? (std::vector<std::string>{"A"})
                                           : (std::vector<std::string>{"A", "B"}));
         }},
        {"a run's end",
         [](ServerFile& f, std::int64_t& run) {
             ASSERT_EQ(f.BeginRun("update", 0, "list=x\n", run), status::Success) << f.lastError();
         },
         [](ServerFile& f) { return f.EndRun("completed", "updated=2\n"); },
         [](ServerFaultTest& t, const std::string& name, std::int64_t run, bool kept) {
             const JournalRun r = t.run(name, run);
             EXPECT_EQ(r.outcome, kept ? "completed" : "");
             EXPECT_EQ(r.details, kept ? "list=x\nupdated=2\n" : "list=x\n");
         }},
        {"a group's commit",
         [](ServerFile& f, std::int64_t&) {
             ASSERT_EQ(f.BeginGroup(GroupStart::FirstOperation), status::Success);
             ASSERT_EQ(f.GetEqual(kCodeKey, makeRecord({.code = "A"})), status::Success);
             ASSERT_EQ(f.Update(makeRecord({.code = "A", .qty = 6})), status::Success);
             ASSERT_EQ(f.Insert(makeRecord({.code = "C"})), status::Success);
         },
         [](ServerFile& f) { return f.CommitGroup(); },
         [](ServerFaultTest& t, const std::string& name, std::int64_t, bool kept) {
             EXPECT_EQ(t.quantity(name, "A"), kept ? 6 : 5);
             EXPECT_EQ(t.codes(name).size(), kept ? 3u : 2u);
         }},
    };
    return all;
}

// A commit's answer lost after the server committed: the connection is made again and
// the server asked, and the write reports 0 as the server holds it, once.
TEST_F(ServerFaultTest, AWriteWhoseCommitAnswerIsLostReportsWhatTheServerHolds) {
    int n = 0;
    for (const Write& w : writes()) {
        SCOPED_TRACE(w.name);
        const std::string name = "data/kept" + std::to_string(++n) + ".btr";
        ServerFile file;
        ASSERT_NO_FATAL_FAILURE(freshFile(name, file));
        std::int64_t run = 0;
        if (w.before) {
            ASSERT_NO_FATAL_FAILURE(w.before(file, run));
        }
        const int withheld = proxy_->commitsWithheld();
        proxy_->withholdNextCommitReply();
        EXPECT_EQ(w.write(file), 0) << file.lastError();
        EXPECT_EQ(proxy_->commitsWithheld(), withheld + 1);
        w.check(*this, name, run, true);
        // The file goes on, on the new connection with its lock taken again.
        EXPECT_EQ(file.Insert(makeRecord({.code = "Z"})), status::Success) << file.lastError();
        ServerFile exclusive;
        EXPECT_EQ(exclusive.Open(direct(name), OpenMode::Exclusive), status::FileInUse);
    }
}

// Knowing a group's transaction, for a commit whose answer may be lost, costs it no
// round trip: a run's group is its begin, its locking read, its held-back writes sent with
// their journal, and its commit.
TEST_F(ServerFaultTest, AGroupPaysNoRoundTripForItsCommitToBeLookedUp) {
    ServerFile file;
    ASSERT_NO_FATAL_FAILURE(freshFile("data/trips.btr", file));
    std::int64_t run = 0;
    ASSERT_EQ(file.BeginRun("update", 0, "", run), status::Success);
    for (const char* price : {"1", "2"}) {  // the second with every statement prepared
        const std::int64_t before = file.roundTrips();
        ASSERT_EQ(file.BeginGroup(GroupStart::FirstOperation), status::Success);
        ASSERT_EQ(file.GetEqual(kCodeKey, makeRecord({.code = "A"})), status::Success);
        ASSERT_EQ(file.Update(makeRecord({.code = "A", .qty = 5, .note = price})), status::Success);
        ASSERT_EQ(file.CommitGroup(), status::Success) << file.lastError();
        if (*price == '2') {
            EXPECT_EQ(file.roundTrips() - before, 4);
        }
    }
}

// The same, with the server out of reach once the answer is lost: the outcome is
// unknown and said so (96); the server did keep it.
TEST_F(ServerFaultTest, AWriteWhoseOutcomeCannotBeLearntSaysSo) {
    int n = 0;
    for (const Write& w : writes()) {
        SCOPED_TRACE(w.name);
        const std::string name = "data/unknown" + std::to_string(++n) + ".btr";
        ServerFile file;
        ASSERT_NO_FATAL_FAILURE(freshFile(name, file));
        std::int64_t run = 0;
        if (w.before) {
            ASSERT_NO_FATAL_FAILURE(w.before(file, run));
        }
        // Short, so that the connect that cannot be made gives up soon.
        setServerReplyWait(kReplyMs);
        proxy_->withholdNextCommitReply(0, AfterCut::Stall);
        EXPECT_EQ(w.write(file), status::OutcomeUnknown);
        EXPECT_NE(file.lastError().find("whether the server kept the write is unknown"),
                  std::string::npos)
            << file.lastError();
        proxy_->resume();
        setServerReplyWait(0);
        w.check(*this, name, run, true);
    }
}

// The link cut as the commit is sent: the server never commits it, and the write says so
// (2); a run's end is kept and written by the file's next write.
TEST_F(ServerFaultTest, AWriteCutOffBeforeItsCommitReachedTheServerSaysItWasNotKept) {
    int n = 0;
    for (const Write& w : writes()) {
        SCOPED_TRACE(w.name);
        const std::string name = "data/cut" + std::to_string(++n) + ".btr";
        ServerFile file;
        ASSERT_NO_FATAL_FAILURE(freshFile(name, file));
        std::int64_t run = 0;
        if (w.before) {
            ASSERT_NO_FATAL_FAILURE(w.before(file, run));
        }
        proxy_->cutWhenClientSends(kCommitSent);
        EXPECT_EQ(w.write(file), status::IoError);
        EXPECT_NE(file.lastError().find("did not keep"), std::string::npos) << file.lastError();
        w.check(*this, name, run, false);
        if (run != 0) {
            EXPECT_NE(file.lastError().find("kept to be written"), std::string::npos);
            EXPECT_EQ(file.Insert(makeRecord({.code = "Z"})), status::Success) << file.lastError();
            w.check(*this, name, run, true);
        }
    }
}

// A commit held up on its way (its connection stalled, alone): the write gives up within
// the reply wait; the server, asked on a new connection, still runs the transaction in
// the old session, which is ended there. It did not commit, and nobody waits for its
// record's lock any longer.
TEST_F(ServerFaultTest, ACommitThatNeverReachedTheServerIsEndedThereAndToldNotKept) {
    ServerFile file;
    ASSERT_NO_FATAL_FAILURE(freshFile("data/held.btr", file));
    ASSERT_EQ(file.GetEqual(kCodeKey, makeRecord({.code = "A"})), status::Success);
    setServerReplyWait(kReplyMs);
    proxy_->stallWhenClientSends(kCommitSent, 0, test::FaultProxy::Stalls::ThatConnection);
    EXPECT_EQ(file.Update(makeRecord({.code = "A", .qty = 6})), status::IoError);
    EXPECT_NE(file.lastError().find("did not answer within"), std::string::npos)
        << file.lastError();
    EXPECT_NE(file.lastError().find("did not keep"), std::string::npos) << file.lastError();
    EXPECT_EQ(quantity("data/held.btr", "A"), 5);
    ServerFile terminal;
    terminal.setLockWait(0);
    ASSERT_EQ(terminal.Open(direct("data/held.btr"), OpenMode::Normal), status::Success);
    ASSERT_EQ(terminal.GetEqual(kCodeKey, makeRecord({.code = "A"})), status::Success);
    EXPECT_EQ(terminal.Update(makeRecord({.code = "A", .qty = 7})), status::Success)
        << terminal.lastError();
}

// A server that keeps the connection open and answers nothing: the operation gives up
// within the reply wait (the lock wait added for a statement), says so, and the wait was
// told while it lasted. The file goes on once the server answers again.
TEST_F(ServerFaultTest, AServerThatStopsAnsweringIsGivenUpOnWithinTheReplyWait) {
    ServerFile file;
    ASSERT_NO_FATAL_FAILURE(freshFile("data/stall.btr", file));
    std::mutex m;
    std::vector<ServerWait> told;
    setServerWaitObserver([&](const ServerWait& w) {
        const std::lock_guard lock(m);
        told.push_back(w);
    });
    setServerReplyWait(kReplyMs);
    proxy_->stall();
    EXPECT_EQ(file.GetFirst(kCodeKey), status::IoError);
    EXPECT_NE(file.lastError().find("did not answer within 1.2 s"), std::string::npos)
        << file.lastError();
    {
        const std::lock_guard lock(m);
        ASSERT_EQ(told.size(), 2u);
        EXPECT_FALSE(told[0].answered || told[0].gaveUp);
        EXPECT_EQ(told[0].limitMs, kReplyMs + kLockWaitMs);
        EXPECT_TRUE(told[1].gaveUp);
        EXPECT_NE(told[0].server.find(std::to_string(proxy_->port())), std::string::npos);
    }
    // While the server cannot be reached, a new connection gives up likewise.
    EXPECT_EQ(file.GetFirst(kCodeKey), status::IoError);
    EXPECT_NE(file.lastError().find("no answer within"), std::string::npos) << file.lastError();
    proxy_->resume();
    ASSERT_EQ(file.GetFirst(kCodeKey), status::Success) << file.lastError();
    EXPECT_EQ(codeOf(file.currentRecord()), "A");
}

// Two groups that each hold a record the other wants: the server breaks the deadlock by
// ending one's statement, which says so in its own words (80, not a lock's 84); that
// group goes on, and the other gets its record once it ends.
TEST_F(ServerFaultTest, ADeadlockTheServerBreaksIsToldAsSuchNotAsALock) {
    ServerFile first, second;
    ASSERT_NO_FATAL_FAILURE(freshFile("data/deadlock.btr", first));
    // Longer than the server's deadlock_timeout (1 s), so that a lock wait does not end it
    // first.
    for (ServerFile* f : {&first, &second}) f->setLockWait(20'000);
    ASSERT_EQ(second.Open(direct("data/deadlock.btr"), OpenMode::Normal), status::Success);
    ASSERT_EQ(first.BeginGroup(GroupStart::FirstOperation), status::Success);
    ASSERT_EQ(second.BeginGroup(GroupStart::FirstOperation), status::Success);
    ASSERT_EQ(first.GetEqual(kCodeKey, makeRecord({.code = "A"})), status::Success);
    ASSERT_EQ(second.GetEqual(kCodeKey, makeRecord({.code = "B"})), status::Success);
    // The one the server chose to end rolls its group back; the other then has its record.
    const auto read = [](ServerFile& f, const char* code, Status& s, std::string& why) {
        s = f.GetEqual(kCodeKey, makeRecord({.code = code}));
        why = f.lastError();
        if (s != status::Success) {
            EXPECT_EQ(f.RollbackGroup(), status::Success);
        }
    };
    Status firstsRead = -1, secondsRead = -1;
    std::string firstsWhy, secondsWhy;
    std::thread other([&] { read(first, "B", firstsRead, firstsWhy); });
    read(second, "A", secondsRead, secondsWhy);
    other.join();
    ASSERT_NE(firstsRead == status::Success, secondsRead == 0) << "exactly one of them is ended";
    EXPECT_EQ(firstsRead == status::Success ? secondsRead : firstsRead, status::Conflict);
    const std::string& why = firstsRead == status::Success ? secondsWhy : firstsWhy;
    EXPECT_NE(why.find("deadlock"), std::string::npos) << why;
    EXPECT_EQ(why.find("locked"), std::string::npos) << why;
    EXPECT_EQ(first.CommitGroup(), status::Success);
    EXPECT_EQ(second.CommitGroup(), status::Success);
}

// A server whose default isolation is serializable runs the engine as documented: a
// group's locking read of a record another user has just changed gets that record as it
// now is (READ COMMITTED), where a serializable group would fail.
TEST_F(ServerFaultTest, AServerWhoseDefaultIsSerializableRunsGroupsAsReadCommitted) {
    Sql owner(directUrl());
    ASSERT_EQ(owner.run("ALTER DATABASE " + database_ +
                        " SET default_transaction_isolation = 'serializable'"),
              "");
    ServerFile run, terminal;
    ASSERT_NO_FATAL_FAILURE(freshFile("data/serial.btr", run));
    ASSERT_EQ(terminal.Open(direct("data/serial.btr"), OpenMode::Normal), status::Success);
    ASSERT_EQ(run.BeginGroup(GroupStart::FirstOperation), status::Success);
    ASSERT_EQ(run.GetEqual(kCodeKey, makeRecord({.code = "B"})),
              status::Success);  // the group's snapshot
    ASSERT_EQ(terminal.GetEqual(kCodeKey, makeRecord({.code = "A"})), status::Success);
    ASSERT_EQ(terminal.Update(makeRecord({.code = "A", .qty = 6})), status::Success)
        << terminal.lastError();
    ASSERT_EQ(run.GetEqual(kCodeKey, makeRecord({.code = "A"})), status::Success)
        << run.lastError();
    Bytes record(run.currentRecord().begin(), run.currentRecord().end());
    std::int32_t qty;
    std::memcpy(&qty, record.data() + 18, 4);
    EXPECT_EQ(qty, 6);
    record[kNoteOffset] = 'R';
    ASSERT_EQ(run.Update(record), status::Success) << run.lastError();
    ASSERT_EQ(run.CommitGroup(), status::Success) << run.lastError();
    EXPECT_EQ(quantity("data/serial.btr", "A"), 6);
}

}  // namespace
}  // namespace kx
