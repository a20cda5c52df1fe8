#pragma once
// A private PostgreSQL cluster for the tests of the server back end: initdb in a fresh
// temporary folder, the server on a Unix socket in that folder and on 127.0.0.1 at a
// free port, tuned for speed (no fsync), trust authentication, a login role `kestrix`
// (no superuser) owning every database a test makes, and the role `kestrix_password`
// that the server asks a password of.
//
//   KX_NEED_PG_CLUSTER();                              // in the test body or SetUp
//   auto& pg = kx::test::PgCluster::shared();
//   const std::string db = pg.freshDatabase();         // kx_t1, kx_t2, ...
//   ASSERT_FALSE(db.empty());
//   PGconn* c = PQconnectdb(pg.socketUrl(db).c_str()); // as kestrix
//
// A server that is not installed fails the test: CI installs it (./kx). Only with
// KX_NO_SERVER=1 in the environment do the server tests skip instead, and only when
// the server's programs are missing; a server that is there but does not start always
// fails.
//
// The programs: those in $KX_PG_BINDIR when set, else the highest version under
// /usr/lib/postgresql/*/bin, else initdb and postgres on the PATH. The server refuses
// to run as root, so under root it runs as the `postgres` system user (or `nobody`),
// which owns the folder.
//
// The server is the test process's child and is killed when the thread that started
// it ends (gtest runs every test on the main thread), so a killed test leaves no
// server behind; a later run uses a folder of its own. Not for use from several
// threads at once.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

struct pg_conn;

namespace kx::test {

class PgCluster {
public:
    // The cluster of this test process: made and started on the first call, stopped
    // and its folder removed at exit.
    static PgCluster& shared();

    // A cluster of its own, for the tests of this class and those that need a server to
    // themselves; the others use shared(). Made and started here: available() says
    // whether that worked.
    PgCluster();
    // A streaming standby of `primary`, which runs: pg_basebackup -R of it, in a folder
    // and on a port of its own, started here (available() says whether that worked).
    // Read-only until promote().
    struct StandbyOf {
        const PgCluster& primary;
    };
    explicit PgCluster(StandbyOf standby);
    // A cluster of its own that keeps what it says it committed through a crash, as a
    // store's server does (fsync, synchronous_commit and full_page_writes on), and that
    // flushes its log of its own accord as late as it can: the WAL writer waits its
    // longest (10 s) between rounds and autovacuum is off. A commit that nobody flushed
    // is then lost to stop(Shutdown::Immediate) rather than saved by chance.
    struct Durable {};
    explicit PgCluster(Durable);
    // Stops the server (fast shutdown; killed when it does not end in time) and removes
    // the folder. Does nothing in a forked child of the process that made it.
    ~PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // True when the server runs, starting it again if a test left it stopped. False
    // with `why` when its programs are not installed (see missingAllowed) or when it
    // could not be made or started; `why` then holds the server's log.
    bool available(std::string& why);
    // True when the server's programs are not installed and KX_NO_SERVER=1: the one
    // case in which a server test skips.
    bool missingAllowed() const { return missing_ && noServerWanted(); }

    // libpq URIs of `database` for the role kestrix (or `role`): over the Unix socket
    // (postgresql:///DATABASE?host=SOCKETDIR&port=PORT&user=kestrix) and over TCP
    // (postgresql://kestrix@127.0.0.1:PORT/DATABASE).
    std::string socketUrl(const std::string& database, const std::string& role = "kestrix") const;
    std::string tcpUrl(const std::string& database) const;
    // The socket URI of `database` for a role the server asks a password of (and that
    // has none, so no password lets it in).
    std::string passwordSocketUrl(const std::string& database) const;

    // Runs `sql` (one statement or several, no results) in `database` as the cluster's
    // superuser: roles and grants the tests make. False with the server's message.
    bool asSuperuser(const std::string& database, const std::string& sql, std::string& why) const;

    // Makes the database `name`, empty, owned by kestrix. False with `why` (the
    // server's message) when the server is down or the name is taken.
    bool createDatabase(const std::string& name, std::string& why);
    // A database no other test of this process sees: kx_t1, kx_t2, ... (leave those
    // names to it). Empty when it could not be made; the reason is on standard error.
    std::string freshDatabase();

    // Fast: open connections are ended and a checkpoint written. Immediate: every
    // process of the server quits at once (pg_ctl stop -m immediate), what it holds in
    // memory lost, and the next start recovers from the log written to its files, as
    // after the server's crash. True once the server has exited; with the server already
    // stopped too. False with `why` when it had to be killed.
    enum class Shutdown { Fast, Immediate };
    bool stop(std::string& why, Shutdown how = Shutdown::Fast);
    // Starts the server again on the same folder and port. True once it accepts
    // connections; with it running already too. False with `why` and the server's log
    // when it did not start within 30 s or exited (the port taken by now, say).
    bool start(std::string& why);

    // A standby's: whether it has replayed everything `primary` has written until now.
    // Waits up to 30 s for it; false with `why` when it did not catch up.
    bool caughtUpWith(const PgCluster& primary, std::string& why) const;
    // A standby's: stops taking the primary's WAL (its primary_conninfo emptied), as a
    // link that went down does; true once its WAL receiver has ended. False with `why`.
    bool stopStreaming(std::string& why);
    // A standby's: made the primary (pg_promote, waited for). False with `why`.
    bool promote(std::string& why);

    // With KX_PG_DURABLE=1 in the environment the server runs as a store's does (fsync,
    // synchronous_commit and full_page_writes on), for the benchmarks; else without
    // them, for speed (unless made Durable).
    static bool durable();

    int port() const { return port_; }
    // The folder of the socket (and of the data and the log).
    std::string socketDir() const { return folder_; }
    // The postmaster's process id, -1 while stopped.
    pid_t serverPid() const { return pid_; }

private:
    struct Finish {
        void operator()(pg_conn* conn) const;
    };
    using Connection = std::unique_ptr<pg_conn, Finish>;

    static bool noServerWanted();
    // The programs, the server's user and the folder with its log.
    bool prepare(std::string& why);
    // initdb, the first start, the role.
    bool make(std::string& why);
    // pg_basebackup of `primary`, the first start.
    bool makeStandby(const PgCluster& primary, std::string& why);
    // The first start: on a free port, tried again while the port turns out taken.
    bool firstLaunch(std::string& why);
    // The first value `sql` gives as the superuser in `database`, or empty with `why`.
    std::string superuserValue(const std::string& database, const std::string& sql,
                               std::string& why) const;
    // Runs a program as the server's user with its output in the log; true when it
    // exited 0 within `timeout`.
    bool run(const std::vector<std::string>& argv, std::chrono::seconds timeout, std::string& why);
    // Starts the server and waits until it accepts connections; `portTaken` when it
    // exited because another process has the port.
    bool launch(std::string& why, bool& portTaken);
    Connection superuserConnection(const std::string& database, std::string& why) const;
    bool superuserExec(const std::string& sql, std::string& why) const;
    // The log from `offset` on (its end when that is long), for a failure's message.
    std::string logSince(long offset) const;

    std::string binDir_;
    std::string folder_;   // empty until made
    std::string logFile_;  // the server's and initdb's output
    std::string superuser_;
    uid_t uid_ = 0;  // the server's user and groups
    gid_t gid_ = 0;
    std::vector<gid_t> groups_;
    bool switchUser_ = false;
    int port_ = 0;
    pid_t pid_ = -1;
    pid_t owner_ = -1;  // the process that made the folder, the only one to remove it
    bool made_ = false;
    bool durable_ = durable();
    bool lateFlush_ = false;  // Durable: the WAL writer and autovacuum held off
    bool missing_ = false;
    std::string makeError_;
    int databases_ = 0;
};

}  // namespace kx::test

// Opens a server test (in its body or its fixture's SetUp): fails it when the shared
// cluster does not run, skips it when that is because the server is not installed and
// KX_NO_SERVER=1 (see above). Needs <gtest/gtest.h>.
#define KX_NEED_PG_CLUSTER()                                      \
    do {                                                          \
        std::string kxPgWhy_;                                     \
        auto& kxPg_ = ::kx::test::PgCluster::shared();            \
        if (!kxPg_.available(kxPgWhy_)) {                         \
            if (kxPg_.missingAllowed()) GTEST_SKIP() << kxPgWhy_; \
            FAIL() << kxPgWhy_;                                   \
        }                                                         \
    } while (false)
