// The private PostgreSQL cluster of the server tests, on the real server.
#include "tests/support/pg_cluster.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/temp_folder.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// PQfinish also frees a connection that never opened, so an ASSERT that leaves a test early leaks
// nothing.
struct Finish {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};
using Connection = std::unique_ptr<PGconn, Finish>;

// A failed attempt still gives an object, in state CONNECTION_BAD and holding the error text, so
// callers check PQstatus rather than null.
Connection connect(const std::string& url) { return Connection(PQconnectdb(url.c_str())); }

// The one value `sql` returns, or its error.
std::string query(PGconn* conn, const std::string& sql) {
    PGresult* result = PQexec(conn, sql.c_str());
    std::string value;
    // A command without rows gives "", and so does an SQL NULL. A SELECT of no rows or of several
    // falls through to the error branch, so it cannot pass for a value.
    if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1)
        value = PQgetvalue(result, 0, 0);
    else if (PQresultStatus(result) != PGRES_COMMAND_OK)
        value = std::string("error: ") + PQresultErrorMessage(result);
    // PQgetvalue points into the result, so the text is copied into `value` before this frees it.
    PQclear(result);
    return value;
}

// Gone, or a zombie nobody reaps (PID 1 of a container may not).
bool processGone(pid_t pid) {
    // Signal 0 only asks whether the process exists. EPERM means it does, under another user, as
    // the server is when the tests run as root.
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may hold some itself, so the last one ends it;
    // the state letter is two characters on. In "812 (postgres) Z 1" the ")" is at 13 and the "Z"
    // at 15. An empty text means the process went after the kill() above.
    const auto close = text.rfind(')');
    return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

// Polls, because waitpid works only for a process's own children. The check comes before the
// deadline, so even a wait of zero looks once.
bool goneWithin(pid_t pid, std::chrono::seconds wait) {
    const auto deadline = Clock::now() + wait;
    while (!processGone(pid)) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(PgCluster, FreshDatabasesAreApartAndReachedOverTheSocketAndTcpAsKestrix) {
    KX_NEED_PG_CLUSTER();
    PgCluster& pg = PgCluster::shared();
    const std::string first = pg.freshDatabase();
    const std::string second = pg.freshDatabase();
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);

    Connection socket = connect(pg.socketUrl(first));
    ASSERT_EQ(PQstatus(socket.get()), CONNECTION_OK) << PQerrorMessage(socket.get());
    Connection tcp = connect(pg.tcpUrl(first));
    ASSERT_EQ(PQstatus(tcp.get()), CONNECTION_OK) << PQerrorMessage(tcp.get());
    EXPECT_EQ(query(socket.get(), "SELECT inet_server_addr() IS NULL"), "t");  // a Unix socket
    EXPECT_EQ(query(tcp.get(), "SELECT host(inet_server_addr())"), "127.0.0.1");
    EXPECT_EQ(query(tcp.get(), "SELECT current_user || ' ' || current_database()"),
              "kestrix " + first);
    EXPECT_EQ(query(tcp.get(), "SELECT rolsuper FROM pg_roles WHERE rolname = current_user"), "f");

    // Each statement commits on its own, which is why the TCP session below sees the row.
    EXPECT_EQ(query(socket.get(), "CREATE TABLE prices (item text PRIMARY KEY, cost numeric)"), "");
    EXPECT_EQ(query(socket.get(), "INSERT INTO prices VALUES ('A1', 12.50)"), "");
    EXPECT_EQ(query(tcp.get(), "SELECT cost FROM prices WHERE item = 'A1'"), "12.50");

    Connection other = connect(pg.socketUrl(second));
    ASSERT_EQ(PQstatus(other.get()), CONNECTION_OK) << PQerrorMessage(other.get());
    // to_regclass gives NULL for an unknown table instead of an error, so "t" shows that the first
    // database's table is not here.
    EXPECT_EQ(query(other.get(), "SELECT to_regclass('prices') IS NULL"), "t");
}

TEST(PgCluster, StoppedItRefusesConnectionsAndStartedAgainItHasTheSameData) {
    KX_NEED_PG_CLUSTER();
    PgCluster& pg = PgCluster::shared();
    const std::string db = pg.freshDatabase();
    ASSERT_FALSE(db.empty());
    {
        Connection conn = connect(pg.tcpUrl(db));
        ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
        ASSERT_EQ(query(conn.get(), "CREATE TABLE kept AS SELECT 42 AS answer"), "");
    }
    Connection open = connect(pg.socketUrl(db));  // ended by the fast shutdown
    ASSERT_EQ(PQstatus(open.get()), CONNECTION_OK) << PQerrorMessage(open.get());
    // Read before the stop, since serverPid() is -1 afterwards.
    const pid_t before = pg.serverPid();
    const int port = pg.port();

    std::string why;
    ASSERT_TRUE(pg.stop(why)) << why;
    EXPECT_EQ(pg.serverPid(), -1);
    EXPECT_TRUE(processGone(before));
    // The temporary connection lives until the end of the full expression, so PQstatus still reads
    // a live object.
    EXPECT_EQ(PQstatus(connect(pg.socketUrl(db)).get()), CONNECTION_BAD);
    EXPECT_EQ(PQstatus(connect(pg.tcpUrl(db)).get()), CONNECTION_BAD);
    EXPECT_FALSE(pg.createDatabase("kx_while_stopped", why));
    // The client's object outlives the server's end of the connection; the query on it fails and
    // gives an error text.
    EXPECT_NE(query(open.get(), "SELECT 1"), "1");

    ASSERT_TRUE(pg.start(why)) << why;
    EXPECT_GT(pg.serverPid(), 0);
    EXPECT_EQ(pg.port(), port);
    Connection again = connect(pg.tcpUrl(db));
    ASSERT_EQ(PQstatus(again.get()), CONNECTION_OK) << PQerrorMessage(again.get());
    EXPECT_EQ(query(again.get(), "SELECT answer FROM kept"), "42");
}

// The first start moves to another port when its port is taken; a start again keeps its
// port, so it has to fail and say why.
TEST(PgCluster, StartingAgainOnATakenPortFailsSayingSo) {
    KX_NEED_PG_CLUSTER();
    PgCluster& pg = PgCluster::shared();
    std::string why;
    // The server has to let go of the port before the bind below can take it.
    ASSERT_TRUE(pg.stop(why)) << why;
    const int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(squatter, 0);
    const int on = 1;
    ::setsockopt(squatter, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(pg.port()));
    ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // On Linux a socket that is merely bound with SO_REUSEADDR does not keep out another that sets
    // it too; a listening one does.
    ASSERT_EQ(::listen(squatter, 1), 0);

    EXPECT_FALSE(pg.start(why));
    EXPECT_NE(why.find("port " + std::to_string(pg.port()) + " is taken"), std::string::npos)
        << why;
    EXPECT_EQ(pg.serverPid(), -1);
    ::close(squatter);
    EXPECT_TRUE(pg.start(why)) << why;
}

// The folder's path goes into the server's settings (a list) and into a URI: a space and
// a percent sign in TMPDIR must survive both.
TEST(PgCluster, DestroyedItStopsItsServerAndRemovesItsFolder) {
    // Declared before the cluster, so it is destroyed after it, even when an ASSERT returns early.
    TempFolder temp;
    // Put into a URI unescaped, "%c/" would be a broken escape, as "/" is no hex digit.
    const std::string base = temp.file("a b%c");
    ASSERT_TRUE(fs::create_directory(base));
    // Reachable for the server's user when we are root.
    ::chmod(temp.path().c_str(), 0755);
    ::chmod(base.c_str(), 0755);
    const char* saved = std::getenv("TMPDIR");
    // Copied, because setenv may invalidate the pointer getenv gave. A null `saved` means the
    // variable was unset and is unset again below.
    const std::string savedValue = saved ? saved : "";
    ::setenv("TMPDIR", base.c_str(), 1);
    // The constructor makes the folder, so TMPDIR is needed only here and is put back before an
    // assertion can leave the test.
    auto own = std::make_unique<PgCluster>();
    saved ? ::setenv("TMPDIR", savedValue.c_str(), 1) : ::unsetenv("TMPDIR");

    std::string why;
    if (!own->available(why) && own->missingAllowed()) GTEST_SKIP() << why;
    ASSERT_TRUE(own->available(why)) << why;
    EXPECT_EQ(own->socketDir().rfind(base + "/", 0), 0u) << own->socketDir();
    ASSERT_TRUE(own->createDatabase("odd name", why)) << why;
    Connection conn = connect(own->socketUrl("odd name"));
    ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    EXPECT_EQ(query(conn.get(), "SELECT current_database()"), "odd name");

    const pid_t server = own->serverPid();
    const std::string folder = own->socketDir();
    // `conn` is still open here, so the destructor has to stop a server with a client attached.
    // The checks below do not wait: both must hold once it returns.
    own.reset();
    EXPECT_TRUE(processGone(server));
    EXPECT_FALSE(fs::exists(folder));
}

// A test process killed outright must not leave its server running.
TEST(PgCluster, ItsServerDiesWithAKilledOwner) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // The server is tied to the process that started it, so the child makes a cluster of its own
    // instead of using the shared one.
    const pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        ::close(report[0]);
        auto* cluster = new PgCluster;  // never destroyed: the process is killed
        std::string why;
        // One line reports the outcome: "4711 /tmp/x" for a running server, or "failed " and the
        // reason.
        const std::string line = cluster->available(why) ? std::to_string(cluster->serverPid()) +
                                                               " " + cluster->socketDir() + "\n"
                                                         : "failed " + why + "\n";
        (void)!::write(report[1], line.data(), line.size());
        // Keeps the child alive until it is killed, and out of the rest of the test program.
        for (;;) ::pause();
    }
    ::close(report[1]);
    std::string line;
    const auto deadline = Clock::now() + std::chrono::seconds(150);
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd fd{report[0], POLLIN, 0};
        // A timeout or an interrupted poll goes round again, so the deadline is looked at about
        // once a second.
        if (::poll(&fd, 1, 1000) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(report[0], buffer, sizeof buffer);
        // End of file: no process holds the write end any more, so no report can come.
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);

    if (line.rfind("failed ", 0) == 0 && PgCluster::shared().missingAllowed()) GTEST_SKIP() << line;
    const auto space = line.find(' ');
    // A failure line has a space too, so it is ruled out by its prefix; a timeout leaves no space
    // at all.
    ASSERT_TRUE(space != std::string::npos && line.rfind("failed ", 0) != 0) << line;
    const pid_t server = std::stoi(line.substr(0, space));
    // Drops the pid, the first space and the line end: "4711 /tmp/x\n" has 12 characters and its
    // space at 4, so 6 are taken from 5. Later spaces stay in the path.
    const std::string folder = line.substr(space + 1, line.size() - space - 2);
    EXPECT_TRUE(goneWithin(server, std::chrono::seconds(10))) << "postmaster " << server;
    std::error_code ec;
    fs::remove_all(folder, ec);  // what the killed owner could not do
}

}  // namespace
}  // namespace kx::test
