// A write group on a server commits without waiting for the disk, so that its records
// are freed at once, and counts as written only once a commit logged after it is
// flushed. On a cluster that keeps its commits through a crash and flushes nothing of its
// own accord, the server is stopped at once after the group (no shutdown checkpoint,
// its memory lost) and started again: what CommitGroup said is what the server holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/record_file.h"
#include "engine/server_reply.h"
#include "tests/engine/record_layout.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/pg_cluster.h"

namespace kx {
namespace {

using namespace kx::testing;
using test::FaultProxy;
using test::PgCluster;

const std::vector<std::string> kCodes = {"A", "B", "C", "D"};
constexpr char kName[] = "data/items.btr";
constexpr int kReplyMs = 1'000;
// The statement a group's COMMIT is followed by in the same round trip, whose commit
// flushes the log (an unnamed statement's text as it goes over the link).
const std::string kFlushSent =
    std::string(1, '\0') + "SELECT pg_logical_emit_message(true, 'kx', '')" + std::string(1, '\0');

class ServerCommitDurability : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!pg_.available(why)) {
            if (pg_.missingAllowed()) GTEST_SKIP() << why;
            FAIL() << why;
        }
    }
    void TearDown() override { setServerReplyWait(0); }

    std::string direct() const { return pg_.socketUrl(database_) + "#" + kName; }

    // The file in a database of its own, its records' notes "old".
    void freshFile() {
        database_ = pg_.freshDatabase();
        ASSERT_FALSE(database_.empty());
        std::string why;
        ASSERT_EQ(RecordFile::Create(direct(), itemSpec(), &why), status::Success) << why;
        RecordFile file;
        ASSERT_EQ(file.Open(direct()), status::Success) << file.lastError();
        for (const std::string& code : kCodes) {
            ASSERT_EQ(file.Insert(makeRecord({.code = code, .note = "old"})), status::Success)
                << file.lastError();
        }
        ASSERT_EQ(file.Close(), status::Success) << file.lastError();
    }

    // A run's group, as the updater writes one: each record read and locked, then
    // rewritten with the note "new", and the group committed. CommitGroup's status.
    static Status updateAll(RecordFile& file) {
        if (Status s = file.BeginGroup(RecordFile::GroupStart::FirstOperation);
            s != status::Success) {
            return s;
        }
        for (const std::string& code : kCodes) {
            EXPECT_EQ(file.GetEqual(kCodeKey, makeRecord({.code = code})), status::Success);
            EXPECT_EQ(file.Update(makeRecord({.code = code, .note = "new"})), status::Success)
                << file.lastError();
        }
        return file.CommitGroup();
    }

    // The server stopped as a crash stops it and started again.
    void crashAndRestart() {
        std::string why;
        ASSERT_TRUE(pg_.stop(why, PgCluster::Shutdown::Immediate)) << why;
        ASSERT_TRUE(pg_.start(why)) << why;
    }

    // The note of every record, as the restarted server holds it.
    std::vector<std::string> notes() {
        RecordFile file;
        std::vector<std::string> out;
        EXPECT_EQ(file.Open(direct(), OpenMode::ReadOnly), status::Success) << file.lastError();
        for (Status s = file.GetFirst(kCodeKey); s == status::Success; s = file.GetNext(kCodeKey)) {
            out.push_back(textAt(file.currentRecord(), kNoteOffset, kRecordLength - kNoteOffset));
        }
        return out;
    }

    PgCluster pg_{PgCluster::Durable{}};
    std::string database_;
};

const std::vector<std::string> kWritten(kCodes.size(), "new");
const std::vector<std::string> kUnwritten(kCodes.size(), "old");

TEST_F(ServerCommitDurability, AGroupCommittedSurvivesTheServersCrash) {
    ASSERT_NO_FATAL_FAILURE(freshFile());
    {
        RecordFile file;
        ASSERT_EQ(file.Open(direct()), status::Success) << file.lastError();
        ASSERT_EQ(updateAll(file), status::Success) << file.lastError();
        ASSERT_NO_FATAL_FAILURE(crashAndRestart());
    }
    EXPECT_EQ(notes(), kWritten);
}

// The link lost once the group's COMMIT has reached the server: the engine asks the
// server again, and says 0 only for a group the crash does not take; 96 when it cannot
// know. Either way the group is whole or gone.
TEST_F(ServerCommitDurability, AGroupWhoseCommitAnswerIsLostIsSaidWrittenOnlyWhenItIs) {
    struct Case {
        const char* name;
        void (*arm)(FaultProxy&);
        std::vector<Status> said;  // what CommitGroup may say
    };
    const Case cases[] = {
        // The server committed and ran the flush too; only their answers are lost.
        {"its COMMIT's reply withheld",
         [](FaultProxy& p) { p.withholdNextCommitReply(); },
         {status::Success}},
        // The COMMIT reached the server, the statement whose commit flushes it did not:
        // kept, or (should the engine ask before the old session has read its COMMIT)
        // ended there unkept.
        {"the link cut before the flush",
         [](FaultProxy& p) { p.cutWhenClientSends(kFlushSent); },
         {status::Success, status::IoError}},
        {"the link cut before the flush, the server then out of reach",
         [](FaultProxy& p) { p.cutWhenClientSends(kFlushSent, FaultProxy::AfterCut::Stall); },
         {status::OutcomeUnknown}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(freshFile());
        FaultProxy proxy(pg_.port());
        ASSERT_TRUE(proxy.listening());
        Status committed;
        std::string why;
        {
            RecordFile file;
            ASSERT_EQ(file.Open(proxy.url(database_) + "#" + kName), status::Success)
                << file.lastError();
            // Short, so that a server out of reach is given up on soon.
            setServerReplyWait(kReplyMs);
            c.arm(proxy);
            committed = updateAll(file);
            why = file.lastError();
            ASSERT_NO_FATAL_FAILURE(crashAndRestart());
            proxy.resume();
        }
        setServerReplyWait(0);
        EXPECT_EQ(proxy.connectionsCut(), 1);
        const std::vector<std::string> held = notes();
        EXPECT_NE(std::find(c.said.begin(), c.said.end(), committed), c.said.end())
            << committed << ": " << why;
        if (committed == status::Success) {
            EXPECT_EQ(held, kWritten) << why;
        } else if (committed == status::IoError) {
            EXPECT_EQ(held, kUnwritten) << why;
        } else {
            EXPECT_TRUE(held == kWritten || held == kUnwritten) << ::testing::PrintToString(held);
        }
    }
}

}  // namespace
}  // namespace kx
