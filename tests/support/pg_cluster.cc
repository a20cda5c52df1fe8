/*
 * Runs a private PostgreSQL server for tests in a temporary folder that holds its data, its Unix
 * socket and its log. A constructor does the whole setup: it finds the server's programs, picks
 * the user to run them as, fills the data folder with initdb or from a running primary, and
 * launches the server on a free port. Nothing is thrown when that fails: the reason is kept, and
 * available() hands it out or restarts a server that was stopped. A positive pid_ means a running
 * server, and launching, stopping and connecting go by it. Helper programs and the server share
 * one log, whose tail is added to many of the error messages.
 */
#include "tests/support/pg_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace kx::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// Created by make() without superuser rights. It owns each database that createDatabase makes and
// is the user in tcpUrl.
constexpr char kRole[] = "kestrix";
// Named only in the pg_hba.conf lines that make() adds and in passwordSocketUrl; setup does not
// create it.
constexpr char kPasswordRole[] = "kestrix_password";
// initdb and a start bounded well below ctest's limit; initdb gets more, it writes a
// few hundred files.
constexpr seconds kInitdbWait{120};
// Also bounds the polls in caughtUpWith and stopStreaming, not just the wait for a starting
// server.
constexpr seconds kReadyWait{30};
constexpr seconds kStopWait{30};
// A port found free can be taken before the server binds it, so firstLaunch looks for another up
// to this many times.
constexpr int kPortTries = 5;
// A Unix socket's path holds at most 107 bytes; the socket is FOLDER/.s.PGSQL.NNNNN.
constexpr std::size_t kLongestBase = 70;

bool executable(const fs::path& p) { return ::access(p.c_str(), X_OK) == 0; }

// Both programs must come from one folder, so that initdb and the server it prepares data for
// match.
bool hasServer(const fs::path& dir) {
    return executable(dir / "initdb") && executable(dir / "postgres");
}

// "15" -> {15, 0}, "9.6" -> {9, 6}; {-1, -1} for a folder that is no version.
std::pair<long, long> versionOf(const std::string& name) {
    char* end = nullptr;
    // strtol stops at the first character that is no digit: "9.6" gives 9 with `end` at the dot,
    // and the 6 is read after it. "15" leaves `end` at the terminator, so minor is 0.
    const long major = std::strtol(name.c_str(), &end, 10);
    if (end == name.c_str()) return {-1, -1};
    const long minor = *end == '.' ? std::strtol(end + 1, nullptr, 10) : 0;
    return {major, minor};
}

// The folder of initdb and postgres; empty with `why` when there is none, `missing`
// telling whether that is because the server is not installed (rather than
// $KX_PG_BINDIR naming a folder without it).
std::string findBinDir(std::string& why, bool& missing) {
    missing = false;
    // A folder named here is final: when it lacks the programs the search fails instead of falling
    // back to another installation, and `missing` stays false.
    if (const char* env = std::getenv("KX_PG_BINDIR"); env && *env) {
        if (hasServer(env)) return env;
        why = std::string("KX_PG_BINDIR=") + env + " holds no initdb and postgres";
        return {};
    }
    std::error_code ec;
    std::string best;
    std::pair<long, long> bestVersion{-1, -1};
    // With `ec` passed, a folder that does not exist gives an empty loop rather than an exception.
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const auto version = versionOf(entry.path().filename().string());
        // Pairs compare as numbers, major first, so 15 beats 9.6 although "15" sorts before "9.6"
        // as text. A name that is no version equals the starting {-1, -1} and never wins, and a
        // newer folder without the server is passed over.
        if (version > bestVersion && hasServer(entry.path() / "bin")) {
            bestVersion = version;
            best = (entry.path() / "bin").string();
        }
    }
    if (!best.empty()) return best;
    if (const char* path = std::getenv("PATH")) {
        std::istringstream dirs(path);
        // Reached only when the versioned folders had nothing. Here the first match in PATH order
        // wins, whatever its version, and empty entries are skipped.
        for (std::string dir; std::getline(dirs, dir, ':');)
            if (!dir.empty() && hasServer(dir)) return dir;
    }
    missing = true;
    why =
        "the PostgreSQL server is not installed (no initdb and postgres under "
        "/usr/lib/postgresql/*/bin or on the PATH): ./kx installs it, KX_NO_SERVER=1 skips "
        "the server tests";
    return {};
}

// Puts `lines` before the file's own (in pg_hba.conf the first line that matches wins):
// written whole beside it and renamed over it, with its owner and mode.
bool prependLines(const std::string& path, const std::string& lines, std::string& why) {
    // The old text is read in full before anything is written, and the temporary file lies in the
    // same folder, so the rename stays within one file system and replaces the file in one step.
    std::ifstream in(path, std::ios::binary);
    const std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    struct stat st {};
    const std::string temp = path + ".new";
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << lines << old;
    out.close();
    // Owner and mode are copied before the rename because the server may run as another user than
    // this process and must still be able to read the file. The mask 07777 keeps the permission
    // bits and drops the file type.
    if (in.bad() || !out || ::stat(path.c_str(), &st) != 0 ||
        ::chown(temp.c_str(), st.st_uid, st.st_gid) != 0 ||
        ::chmod(temp.c_str(), st.st_mode & 07777) != 0 ||
        ::rename(temp.c_str(), path.c_str()) != 0) {
        why = "rewrite " + path + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// Whether the user can reach `dir`: every folder on the way searchable by it.
bool reachableBy(const fs::path& dir, uid_t uid, gid_t gid) {
    // Climbs from `dir` to the root, since one folder that cannot be searched blocks everything
    // below it. The root is its own parent, which is what the break tests for.
    for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return false;
        const bool ok = (st.st_mode & S_IXOTH) || (st.st_uid == uid && (st.st_mode & S_IXUSR)) ||
                        (st.st_gid == gid && (st.st_mode & S_IXGRP));
        if (!ok) return false;
        if (p == p.parent_path()) break;
    }
    return true;
}

// $TMPDIR (or /tmp), unless the server's user cannot reach it, the socket's path would
// be too long there, or it holds a comma: libpq takes `host` as a list of hosts.
fs::path temporaryBase(bool switchUser, uid_t uid, gid_t gid) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    // With a base of 70 bytes, "/kx-pg-XXXXXX" adds 13 and "/.s.PGSQL.NNNNN" adds 15, which makes
    // 98 and stays below the 107 limit. Reachability matters only when the server runs as another
    // user.
    if (ec || base.string().size() > kLongestBase || base.string().find(',') != std::string::npos ||
        (switchUser && !reachableBy(base, uid, gid)))
        return "/tmp";
    return base;
}

// Binds to port 0 so that the kernel picks a free port, reads the number back and closes the
// socket. The port is not reserved after that; -1 means that none could be had.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Who a child process runs as. The ids and groups are applied only when switchUser is set;
// otherwise the child keeps those of the test process.
struct Account {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    bool switchUser;
};

// Starts argv[0] as `account` with its output appended to `logFd`, in `dir`. The
// credentials change in the child itself, not through setpriv or runuser: a change
// of user clears the parent-death signal, so it is set after it.
pid_t spawn(const std::vector<std::string>& argv, const Account& account, int logFd,
            const std::string& dir, std::string& why) {
    // Built before the fork, as allocating memory in the child of a threaded process could
    // deadlock. The pointers borrow from `argv`, which must stay unchanged until the exec.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Taken before the fork so that the child can tell whether its parent is still the same
    // process.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        why = std::string("fork: ") + std::strerror(errno);
        if (devNull >= 0) ::close(devNull);
        return -1;
    }
    // Groups and gid change before the uid, because after setuid the process no longer has the
    // right to change them. In the log messages "exit 126" means a step before the exec failed,
    // and 127 that the exec itself did.
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        if (account.switchUser && (::setgroups(account.groups.size(), account.groups.data()) != 0 ||
                                   ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0))
            ::_exit(126);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal will come. The child has
        // been handed to another parent by then, so the ids differ and it ends itself.
        if (::getppid() != parent) ::_exit(126);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        // dup2 clears close-on-exec on the copy, so descriptors 0 to 2 survive the exec although
        // the originals were opened with O_CLOEXEC.
        if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
        ::dup2(logFd, STDOUT_FILENO);
        ::dup2(logFd, STDERR_FILENO);
        // Nothing else of the test process may stay open in the server: a pipe's end
        // held there would never see its end.
        if (::close_range(3, ~0U, 0) != 0)
            for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    if (devNull >= 0) ::close(devNull);
    return pid;
}

// Waits for `pid` to end; true with its wait status when it did within `timeout`.
bool waitFor(pid_t pid, Clock::duration timeout, int& status) {
    // Polls every 10 ms, and looks at the process before the clock, so one that has already ended
    // is noticed even with no time left. After a timeout the process is neither killed nor reaped:
    // that is left to the caller.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) return false;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A wait status packs either an exit code or a signal number, and each may be read only after its
// own test.
std::string describe(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Everything but the unreserved characters, for a value in a libpq URI.
std::string percentEncode(const std::string& text) {
    // The unsigned char keeps bytes above 127 from becoming negative indexes. For example '/' is
    // 0x2F: the high half gives '2', the low half 'F', and the result is "%2F".
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// libpq ends its messages with a newline, which would break up the text they are put into.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Succeeds only for commands that return no rows. A SELECT ends as PGRES_TUPLES_OK and would count
// as a failure here, so queries go through superuserValue.
bool exec(PGconn* conn, const std::string& sql, std::string& why) {
    PGresult* result = PQexec(conn, sql.c_str());
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    if (!ok) why = trimmed(PQresultErrorMessage(result));
    PQclear(result);
    return ok;
}

// A file that does not exist counts as size 0, which as a log offset means from the beginning.
long fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

}  // namespace

// The deleter of Connection. libpq requires PQfinish even for a connection that failed, so the
// pointer is owned from the moment it is returned.
void PgCluster::Finish::operator()(pg_conn* conn) const { PQfinish(conn); }

// Exactly "1" turns it on; "0", "yes" or an empty value count as off.
bool PgCluster::durable() {
    const char* value = std::getenv("KX_PG_DURABLE");
    return value && std::string(value) == "1";
}

// Built on the first call, so a run that never asks for it starts no server, and destroyed at
// normal exit, which stops the server and removes its folder.
PgCluster& PgCluster::shared() {
    static PgCluster cluster;
    return cluster;
}

// A failed setup still leaves a complete object, so the destructor runs and cleans up whatever was
// made so far.
PgCluster::PgCluster() { made_ = make(makeError_); }

PgCluster::PgCluster(StandbyOf standby) { made_ = makeStandby(standby.primary, makeError_); }

// Both flags are set before the body runs, because make() launches the server and launch() reads
// them to choose its settings.
PgCluster::PgCluster(Durable) : durable_(true), lateFlush_(true) { made_ = make(makeError_); }

PgCluster::~PgCluster() {
    // A forked child of the test process inherits this object. Without this test its exit would
    // stop the parent's server and delete the folder in use.
    if (owner_ != ::getpid()) return;
    std::string why;
    stop(why);
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

bool PgCluster::noServerWanted() {
    const char* env = std::getenv("KX_NO_SERVER");
    return env && std::string(env) == "1";
}

// The part a new cluster and a standby share. It settles the programs, the account and the folder
// with its log, and must come before run() and launch(), which use all of them.
bool PgCluster::prepare(std::string& why) {
    binDir_ = findBinDir(why, missing_);
    if (binDir_.empty()) return false;

    // The server refuses to run as root.
    switchUser_ = ::geteuid() == 0;
    const passwd* pw = nullptr;
    // postgres is preferred and nobody is the fallback. The name found here also becomes the
    // database superuser.
    if (switchUser_) {
        pw = ::getpwnam("postgres");
        if (!pw) pw = ::getpwnam("nobody");
        if (!pw) {
            why = "running as root, and neither a postgres nor a nobody user to run the server";
            return false;
        }
    } else {
        pw = ::getpwuid(::geteuid());
        if (!pw) {
            why = "no user name for uid " + std::to_string(::geteuid()) + ": initdb needs one";
            return false;
        }
    }
    superuser_ = pw->pw_name;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    groups_.assign(1, gid_);
    if (switchUser_) {
        // When 16 slots are too few, getgrouplist fails and puts the number needed in `count`, so
        // a user in 20 groups gets a second call with 20. The last resize cuts the list to the
        // groups really filled in.
        int count = 16;
        groups_.resize(count);
        if (::getgrouplist(superuser_.c_str(), gid_, groups_.data(), &count) < 0) {
            groups_.resize(count);
            ::getgrouplist(superuser_.c_str(), gid_, groups_.data(), &count);
        }
        groups_.resize(count);
    }

    // mkdtemp replaces the X's in place, so afterwards `pattern` is the real folder name.
    std::string pattern = (temporaryBase(switchUser_, uid_, gid_) / "kx-pg-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        why = "mkdtemp " + pattern + ": " + std::strerror(errno);
        return false;
    }
    folder_ = pattern;
    // From here on the destructor in this process removes the folder, even if a later step of the
    // setup fails.
    owner_ = ::getpid();
    logFile_ = folder_ + "/server.log";
    // Created empty at this point because run() and launch() open the log without O_CREAT.
    const int logFd = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (logFd < 0) {
        why = "open " + logFile_ + ": " + std::strerror(errno);
        return false;
    }
    ::close(logFd);
    // The folder was made by root, while initdb and the server run as the other user and must
    // create their files in it.
    if (switchUser_ &&
        (::chown(folder_.c_str(), uid_, gid_) != 0 || ::chown(logFile_.c_str(), uid_, gid_) != 0)) {
        why = "chown " + folder_ + " to " + superuser_ + ": " + std::strerror(errno);
        return false;
    }
    ::chmod(folder_.c_str(), 0700);
    return true;
}

// Only a taken port earns another try. launch() clears portTaken for every other failure, which
// ends the loop with its reason in `why`; pid_ is positive only after a launch that succeeded.
bool PgCluster::firstLaunch(std::string& why) {
    bool portTaken = true;
    for (int attempt = 0; portTaken && attempt < kPortTries; ++attempt) {
        port_ = freePort();
        if (port_ < 0) {
            why = std::string("no free TCP port: ") + std::strerror(errno);
            return false;
        }
        if (launch(why, portTaken)) break;
    }
    return pid_ > 0;
}

bool PgCluster::make(std::string& why) {
    // "trust" lets local users in without a password; the password role is the exception added
    // below. --no-sync saves time, since a cluster lost with the machine is of no use anyway.
    if (!prepare(why) || !run({binDir_ + "/initdb", "-D", folder_ + "/data", "-U", superuser_, "-A",
                               "trust", "-E", "UTF8", "--locale=C", "--no-sync"},
                              kInitdbWait, why))
        return false;
    // The role need not exist: the server asks a password of any name this line matches.
    if (!prependLines(folder_ + "/data/pg_hba.conf",
                      std::string("local all ") + kPasswordRole + " scram-sha-256\nhost all " +
                          kPasswordRole + " 127.0.0.1/32 scram-sha-256\n",
                      why))
        return false;
    // The access rules are in place before the server first reads them, and the role comes last
    // because creating it needs a running server.
    return firstLaunch(why) &&
           superuserExec(std::string("CREATE ROLE ") + kRole + " LOGIN NOSUPERUSER", why);
}

// The base backup brings along the primary's roles, databases and access rules, so there is no
// initdb, no edit of pg_hba.conf and no CREATE ROLE here. The primary's folder serves as the host
// because its socket lies there.
bool PgCluster::makeStandby(const PgCluster& primary, std::string& why) {
    if (primary.pid_ < 0) {
        why = "the primary is not running";
        return false;
    }
    // -R writes the standby's primary_conninfo and standby.signal: it streams from the
    // primary's socket once started.
    return prepare(why) &&
           run({binDir_ + "/pg_basebackup", "-D", folder_ + "/data", "-R", "-X", "stream", "-c",
                "fast", "--no-sync", "-h", primary.folder_, "-p", std::to_string(primary.port_),
                "-U", primary.superuser_},
               kInitdbWait, why) &&
           firstLaunch(why);
}

// The first column of a result with exactly one row, as text. Callers take an empty string as
// failure, so the query should yield a value that is neither empty nor NULL.
std::string PgCluster::superuserValue(const std::string& database, const std::string& sql,
                                      std::string& why) const {
    Connection conn = superuserConnection(database, why);
    if (!conn) return {};
    PGresult* result = PQexec(conn.get(), sql.c_str());
    std::string value;
    if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1) {
        value = PQgetvalue(result, 0, 0);
    } else {
        why = trimmed(PQresultErrorMessage(result));
    }
    PQclear(result);
    return value;
}

// The primary's position is read once, so the target stays put: what is written to the primary
// after this call is not waited for.
bool PgCluster::caughtUpWith(const PgCluster& primary, std::string& why) const {
    const std::string written =
        primary.superuserValue("postgres", "SELECT pg_current_wal_lsn()", why);
    if (written.empty()) return false;
    const auto deadline = Clock::now() + kReadyWait;
    while (Clock::now() < deadline) {
        // Compared as pg_lsn by the server because text order is wrong for positions: "0/9000000"
        // sorts after "0/10000000" though it is the smaller one.
        const std::string replayed = superuserValue(
            "postgres", "SELECT pg_last_wal_replay_lsn() >= '" + written + "'::pg_lsn", why);
        // A boolean arrives as "t" or "f". "f" means keep waiting, while an empty text means the
        // query failed and `why` already tells the reason.
        if (replayed == "t") return true;
        if (replayed.empty()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    why = "the standby had not replayed the primary's WAL up to " + written + " within " +
          std::to_string(kReadyWait.count()) + " s\n" + logSince(0);
    return false;
}

bool PgCluster::stopStreaming(std::string& why) {
    // ALTER SYSTEM only writes the setting to a file; the running server takes it up on the
    // reload.
    if (!superuserExec("ALTER SYSTEM SET primary_conninfo = ''", why) ||
        superuserValue("postgres", "SELECT pg_reload_conf()", why) != "t") {
        return false;
    }
    const auto deadline = Clock::now() + kReadyWait;
    while (Clock::now() < deadline) {
        // The reload returns before the receiver has gone, so its row in the view is polled until
        // the count is "0".
        const std::string receivers =
            superuserValue("postgres", "SELECT count(*) FROM pg_stat_wal_receiver", why);
        if (receivers == "0") return true;
        if (receivers.empty()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    why = "the standby's WAL receiver did not end within " + std::to_string(kReadyWait.count()) +
          " s\n" + logSince(0);
    return false;
}

bool PgCluster::promote(std::string& why) {
    // The server itself waits up to 30 s for the promotion to finish. Running out of time gives
    // "f" and no error, so the message for that case is made here.
    const std::string promoted = superuserValue("postgres", "SELECT pg_promote(true, 30)", why);
    if (promoted == "t") return true;
    if (why.empty()) why = "the standby was not promoted within 30 s\n" + logSince(0);
    return false;
}

bool PgCluster::run(const std::vector<std::string>& argv, std::chrono::seconds timeout,
                    std::string& why) {
    // Taken before the program starts, so that a failure quotes its output and not that of earlier
    // programs.
    const long offset = fileSize(logFile_);
    const int logFd = ::open(logFile_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const pid_t pid = spawn(argv, {uid_, gid_, groups_, switchUser_}, logFd, folder_, why);
    ::close(logFd);
    if (pid < 0) return false;
    int status = 0;
    // On a timeout the child is killed and then waited for without a limit, so no zombie stays
    // behind and its output is complete when the log is read.
    if (!waitFor(pid, timeout, status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        why = argv[0] + " did not finish within " + std::to_string(timeout.count()) + " s\n" +
              logSince(offset);
        return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    why = argv[0] + " failed (" + describe(status) + ")\n" + logSince(offset);
    return false;
}

// Starts the server and returns once it accepts connections. On failure the process has been
// reaped and pid_ is -1, so the caller may launch again; portTaken tells whether another port
// could help.
bool PgCluster::launch(std::string& why, bool& portTaken) {
    portTaken = false;
    const long offset = fileSize(logFile_);
    const std::string port = std::to_string(port_);
    // The folder quoted: the setting is a list, and TMPDIR may hold a space.
    std::vector<std::string> argv = {
        binDir_ + "/postgres", "-D", folder_ + "/data", "-p", port, "-c",
        "listen_addresses=127.0.0.1", "-c", "unix_socket_directories=\"" + folder_ + "\"", "-c",
        "max_connections=100", "-c", "shared_buffers=32MB",
        // Its segments in the data folder rather than /dev/shm: a killed server's go with
        // the folder, and a container's small /dev/shm does not matter.
        "-c", "dynamic_shared_memory_type=mmap"};
    // Nothing a test writes needs to survive a crash of the machine; a benchmark, and a
    // test of what survives the server's crash, run a server as a store runs one.
    if (!durable_) {
        argv.insert(argv.end(), {"-c", "fsync=off", "-c", "synchronous_commit=off", "-c",
                                 "full_page_writes=off"});
    }
    // The WAL writer then rests up to 10 s between rounds and autovacuum adds no work of its own,
    // so WAL reaches the disk mainly through the commits themselves.
    if (lateFlush_) {
        argv.insert(argv.end(), {"-c", "wal_writer_delay=10s", "-c", "autovacuum=off"});
    }
    const int logFd = ::open(logFile_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    pid_ = spawn(argv, {uid_, gid_, groups_, switchUser_}, logFd, folder_, why);
    ::close(logFd);
    if (pid_ < 0) return false;

    const std::string host = folder_;
    // Two parallel lists ended by null. A host that begins with a slash is a socket folder, so
    // another server holding the same TCP port cannot be mistaken for this one. The 2 s limit
    // keeps one slow ping from using up the wait.
    const char* keys[] = {"host", "port", "dbname", "user", "connect_timeout", nullptr};
    const char* values[] = {host.c_str(),       port.c_str(), "postgres",
                            superuser_.c_str(), "2",          nullptr};
    const auto deadline = Clock::now() + kReadyWait;
    while (Clock::now() < deadline) {
        int status = 0;
        // Looked at before each ping, so a server that gives up is reported at once with its log
        // instead of after the full 30 s. This call also reaps it, so pid_ must not be signalled
        // any more.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            const std::string log = logSince(offset);
            portTaken = log.find("Address already in use") != std::string::npos;
            why = "the PostgreSQL server exited while starting (" + describe(status) + ")\n" + log;
            return false;
        }
        // A server still starting up rejects connections, which is a different answer from
        // PQPING_OK and leads to another round.
        if (PQpingParams(keys, values, 0) == PQPING_OK) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    why = "the PostgreSQL server did not accept connections within " +
          std::to_string(kReadyWait.count()) + " s\n" + logSince(offset);
    return false;
}

std::string PgCluster::logSince(long offset) const {
    constexpr long kMost = 16000;
    std::ifstream in(logFile_, std::ios::binary);
    const long size = fileSize(logFile_);
    // At most the last 16000 bytes: with offset 1000 and size 50000 reading begins at 34000 and
    // the header says "(its end)". In a short log size - kMost is negative and the offset wins.
    const long from = std::max(offset, size - kMost);
    in.seekg(from);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return "server log " + logFile_ + (from > offset ? " (its end)" : "") + ":\n" + text;
}

PgCluster::Connection PgCluster::superuserConnection(const std::string& database,
                                                     std::string& why) const {
    // Tested first so that a stopped server gets a plain message rather than libpq's about a
    // missing socket.
    if (pid_ < 0) {
        why = "the PostgreSQL server is stopped";
        return nullptr;
    }
    const std::string port = std::to_string(port_);
    const char* keys[] = {"host", "port", "dbname", "user", nullptr};
    const char* values[] = {folder_.c_str(), port.c_str(), database.c_str(), superuser_.c_str(),
                            nullptr};
    // The message belongs to the connection, so it is copied into `why` before the failed
    // connection is closed on return.
    Connection conn(PQconnectdbParams(keys, values, 0));
    if (PQstatus(conn.get()) == CONNECTION_OK) return conn;
    why = trimmed(PQerrorMessage(conn.get()));
    return nullptr;
}

bool PgCluster::superuserExec(const std::string& sql, std::string& why) const {
    Connection conn = superuserConnection("postgres", why);
    return conn && exec(conn.get(), sql, why);
}

bool PgCluster::available(std::string& why) {
    if (!made_) {
        why = makeError_;
        return false;
    }
    // A test may have stopped the shared server; the next one to ask gets it started again on the
    // same data.
    return pid_ > 0 || start(why);
}

std::string PgCluster::socketUrl(const std::string& database, const std::string& role) const {
    // The host part of the URL stays empty and the socket folder goes into a parameter, with its
    // slashes encoded: /tmp/x becomes host=%2Ftmp%2Fx.
    return "postgresql:///" + percentEncode(database) + "?host=" + percentEncode(folder_) +
           "&port=" + std::to_string(port_) + "&user=" + percentEncode(role);
}

bool PgCluster::asSuperuser(const std::string& database, const std::string& sql,
                            std::string& why) const {
    Connection conn = superuserConnection(database, why);
    return conn && exec(conn.get(), sql, why);
}

std::string PgCluster::passwordSocketUrl(const std::string& database) const {
    // No password is in the URL, though the server asks for one: the lines make() put first in
    // pg_hba.conf demand it for this user.
    return "postgresql:///" + percentEncode(database) + "?host=" + percentEncode(folder_) +
           "&port=" + std::to_string(port_) + "&user=" + kPasswordRole;
}

std::string PgCluster::tcpUrl(const std::string& database) const {
    // Needs no password, since over the loopback address this role falls under initdb's trust
    // rule.
    return std::string("postgresql://") + kRole + "@127.0.0.1:" + std::to_string(port_) + "/" +
           percentEncode(database);
}

bool PgCluster::createDatabase(const std::string& name, std::string& why) {
    Connection conn = superuserConnection("postgres", why);
    if (!conn) return false;
    // An identifier cannot be sent as a query parameter, so libpq quotes it: a"b becomes "a""b".
    // The result is libpq's memory and goes back through PQfreemem.
    char* quoted = PQescapeIdentifier(conn.get(), name.data(), name.size());
    if (!quoted) {
        why = trimmed(PQerrorMessage(conn.get()));
        return false;
    }
    const std::string sql = std::string("CREATE DATABASE ") + quoted + " OWNER " + kRole;
    PQfreemem(quoted);
    return exec(conn.get(), sql, why);
}

std::string PgCluster::freshDatabase() {
    // The counter goes up even when the creation fails, so this object does not try the same name
    // twice.
    const std::string name = "kx_t" + std::to_string(++databases_);
    std::string why;
    if (!createDatabase(name, why)) {
        std::fprintf(stderr, "PgCluster: could not make the database %s: %s\n", name.c_str(),
                     why.c_str());
        return {};
    }
    return name;
}

// SIGINT is the fast shutdown, which ends the sessions and writes a checkpoint; SIGQUIT stops at
// once without one, so the next start has to recover from the WAL. An already stopped server
// counts as success.
bool PgCluster::stop(std::string& why, Shutdown how) {
    if (pid_ < 0) return true;
    // The postmaster's signals for the two, as pg_ctl sends them.
    ::kill(pid_, how == Shutdown::Immediate ? SIGQUIT : SIGINT);
    int status = 0;
    const bool ended = waitFor(pid_, kStopWait, status);
    if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        why = "the PostgreSQL server did not stop within " + std::to_string(kStopWait.count()) +
              " s and was killed\n" + logSince(0);
    }
    // Reset after a forced kill too, so start() can launch again although this call returns false.
    pid_ = -1;
    return ended;
}

bool PgCluster::start(std::string& why) {
    if (!made_) {
        why = makeError_;
        return false;
    }
    if (pid_ > 0) return true;
    bool portTaken = false;
    // Keeps port_ instead of looking for a new one, so URLs handed out before the stop stay valid.
    // The price is that a port taken meanwhile is an error.
    if (launch(why, portTaken)) return true;
    if (portTaken) why = "port " + std::to_string(port_) + " is taken by now\n" + why;
    return false;
}

}  // namespace kx::test
