// The fault proxy of the server tests, between libpq and the real private server.
#include "tests/support/fault_proxy.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>

#include <memory>
#include <string>

#include "tests/support/pg_cluster.h"

namespace kx::test {
namespace {

// PQfinish has to be called for a failed connection too, since libpq hands back an object that
// carries the error. unique_ptr skips the deleter for a null pointer.
struct Finish {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};
using Connection = std::unique_ptr<PGconn, Finish>;

// What `sql` ended with: its one value, "ok", or "error: " and the reason.
std::string exec(PGconn* conn, const std::string& sql) {
    // When the connection is lost PQexec may return null. PQresultStatus reads null as a fatal
    // error, so that case ends in the "error: " branch, with the reason taken from the connection.
    PGresult* result = PQexec(conn, sql.c_str());
    // The value is copied into a string here because PQgetvalue points into the result, which
    // PQclear frees.
    std::string said = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1
                           ? PQgetvalue(result, 0, 0)
                       : PQresultStatus(result) == PGRES_COMMAND_OK
                           ? "ok"
                           : std::string("error: ") + PQerrorMessage(conn);
    PQclear(result);
    return said;
}

// Whether an answer to a query sent now comes within `millis`.
bool answersWithin(PGconn* conn, int millis) {
    // Only the socket is watched and nothing is read, so the answer is still there for
    // PQgetResult. A closed connection also wakes poll, so true does not prove that a reply came.
    pollfd p{PQsocket(conn), POLLIN, 0};
    return ::poll(&p, 1, millis) == 1;
}

// Each test gets a fresh database and two connections to it: `through_` crosses the proxy and
// meets the faults, `direct_` bypasses it and shows what the server really holds.
class FaultProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        KX_NEED_PG_CLUSTER();
        db_ = PgCluster::shared().freshDatabase();
        ASSERT_FALSE(db_.empty());
        direct_.reset(PQconnectdb(PgCluster::shared().tcpUrl(db_).c_str()));
        ASSERT_EQ(PQstatus(direct_.get()), CONNECTION_OK) << PQerrorMessage(direct_.get());
        ASSERT_EQ(exec(direct_.get(), "CREATE TABLE t (v int)"), "ok");
        proxy_ = std::make_unique<FaultProxy>(PgCluster::shared().port());
        ASSERT_TRUE(proxy_->listening());
        through_.reset(PQconnectdb(proxy_->url(db_).c_str()));
        ASSERT_EQ(PQstatus(through_.get()), CONNECTION_OK) << PQerrorMessage(through_.get());
    }

    std::string db_;
    Connection direct_, through_;
    // Declared last, so destroyed first: the proxy closes its links before the two client
    // connections are finished.
    std::unique_ptr<FaultProxy> proxy_;
};

TEST_F(FaultProxyTest, PassesStatementsOnAndWithholdsACommitsReplyAfterTheServerCommitted) {
    EXPECT_EQ(exec(through_.get(), "INSERT INTO t VALUES (1)"), "ok");
    proxy_->withholdNextCommitReply();
    EXPECT_EQ(exec(through_.get(), "BEGIN"), "ok");
    EXPECT_EQ(exec(through_.get(), "INSERT INTO t VALUES (2)"), "ok");
    // rfind with position 0 matches at the start only, so anything but npos means the text begins
    // with "error: ".
    EXPECT_NE(exec(through_.get(), "COMMIT").rfind("error: ", 0), std::string::npos);
    EXPECT_EQ(proxy_->commitsWithheld(), 1);
    EXPECT_EQ(PQstatus(through_.get()), CONNECTION_BAD);
    // Row 1 committed by itself before the fault was armed, row 2 with the COMMIT whose reply was
    // lost. Seeing both proves the client's error did not mean a rollback.
    EXPECT_EQ(exec(direct_.get(), "SELECT string_agg(v::text, ',' ORDER BY v) FROM t"), "1,2");
}

TEST_F(FaultProxyTest, StallsUntilResumedAndCutsOnRequest) {
    proxy_->stall();
    // PQexec would block for as long as the stall lasts; PQsendQuery returns once the query is
    // handed over.
    ASSERT_EQ(PQsendQuery(through_.get(), "SELECT 7"), 1);
    EXPECT_FALSE(answersWithin(through_.get(), 300));
    proxy_->resume();
    EXPECT_TRUE(answersWithin(through_.get(), 10'000));
    PGresult* r;
    while ((r = PQgetResult(through_.get())) != nullptr) PQclear(r);

    proxy_->cutWhenClientSends("marked statement");
    EXPECT_NE(exec(through_.get(), "SELECT 'marked statement'").rfind("error: ", 0),
              std::string::npos);
    Connection again(PQconnectdb(proxy_->url(db_).c_str()));
    EXPECT_EQ(exec(again.get(), "SELECT 8"), "8");
    proxy_->cutAll();
    EXPECT_NE(exec(again.get(), "SELECT 9").rfind("error: ", 0), std::string::npos);
    // One cut for the marked statement on `through_`, one for `again` by cutAll, which no longer
    // finds `through_` open.
    EXPECT_EQ(proxy_->connectionsCut(), 2);
}

TEST_F(FaultProxyTest, LetsFaultPointsPassFirstAndStaysStalledAfterACutWhenAsked) {
    proxy_->withholdNextCommitReply(1, FaultProxy::AfterCut::Stall);
    for (const char* v : {"3", "4"}) {
        EXPECT_EQ(exec(through_.get(), "BEGIN"), "ok");
        EXPECT_EQ(exec(through_.get(), std::string("INSERT INTO t VALUES (") + v + ")"), "ok");
        const std::string committed = exec(through_.get(), "COMMIT");
        // Both sides are booleans: with one COMMIT let through, "3" must succeed and "4" must
        // fail.
        EXPECT_EQ(committed.rfind("error: ", 0) == 0, std::string(v) == "4") << committed;
    }
    EXPECT_EQ(proxy_->commitsWithheld(), 1);
    EXPECT_EQ(exec(direct_.get(), "SELECT string_agg(v::text, ',' ORDER BY v) FROM t"), "3,4");
    // A client that connects again to ask hears nothing until the proxy resumes.
    Connection again(PQconnectStart(proxy_->url(db_).c_str()));
    ASSERT_NE(PQstatus(again.get()), CONNECTION_BAD);
    // libpq asks that the first wait after PQconnectStart be for writing, as if PQconnectPoll had
    // just said so.
    PostgresPollingStatusType step = PGRES_POLLING_WRITING;
    bool stalledSeen = false;
    while (step != PGRES_POLLING_OK && step != PGRES_POLLING_FAILED) {
        // The socket is asked for on each turn because PQconnectPoll may replace it while
        // connecting.
        pollfd p{PQsocket(again.get()),
                 static_cast<short>(step == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        // The first silence of 300 ms counts as the stall and triggers the resume. The loop then
        // waits again without PQconnectPoll, as the socket is not ready, and a second silence, now
        // of 10 s, fails the test.
        if (::poll(&p, 1, stalledSeen ? 10'000 : 300) == 0) {
            ASSERT_FALSE(stalledSeen) << "no answer after the resume";
            stalledSeen = true;
            proxy_->resume();
            continue;
        }
        step = PQconnectPoll(again.get());
    }
    EXPECT_TRUE(stalledSeen);
    EXPECT_EQ(step, PGRES_POLLING_OK) << PQerrorMessage(again.get());

    // The first statement holding "marked" passes and the second, "marked again", is held; its
    // answer after the resume shows that it was delayed, not dropped.
    proxy_->stallWhenClientSends("marked", 1);
    EXPECT_EQ(exec(again.get(), "SELECT 'marked'"), "marked");
    ASSERT_EQ(PQsendQuery(again.get(), "SELECT 'marked again'"), 1);
    EXPECT_FALSE(answersWithin(again.get(), 300));
    proxy_->resume();
    EXPECT_TRUE(answersWithin(again.get(), 10'000));
    PGresult* r = PQgetResult(again.get());
    EXPECT_STREQ(PQgetvalue(r, 0, 0), "marked again");
    PQclear(r);
    while ((r = PQgetResult(again.get())) != nullptr) PQclear(r);
}

}  // namespace
}  // namespace kx::test
