/*
 * Gives the tests kxutil run in-process with its output captured, a child process that can be
 * stopped partway through a copy, and checks of what is left behind. StopPoints draws where and
 * how to stop; DriverRun turns that point into the child's command line. A test then calls
 * reach(), which reads the child's lines up to the point, and after it stop() to signal the child
 * or finish() to let a held one go on, while said_ gathers the output read.
 */
#include "tests/tools/kxutil_fixture.h"

#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/dictionary.h"
#include "engine/record_file.h"
#include "tests/tools/numbered_records.h"
#include "tools/command.h"
#include "tools/demo_dictionary.h"

namespace kx::testing {

void KxutilTest::SetUp() { writeFile(kDictionaryFileName, kDemoDictionary); }

Outcome KxutilTest::kxutil(const std::vector<std::string>& argv) {
    std::ostringstream out, err;
    tool::Io io{out, err};
    Outcome run;
    run.code = tool::runKxutil(argv, io);
    run.out = out.str();
    run.err = err.str();
    return run;
}

void KxutilTest::writeFile(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
}

std::string KxutilTest::readFile(const std::string& name) const {
    // A file that cannot be opened reads as an empty string, so a test comparing two files should
    // first see that one is not empty.
    std::ifstream in(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::int64_t KxutilTest::recordCount(const std::string& name) const {
    RecordFile file;
    std::int64_t n = -1;
    EXPECT_EQ(file.Open(path(name)), status::Success);
    EXPECT_EQ(file.RecordCount(n), status::Success);
    return n;
}

int lineCount(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

namespace {

long envNumber(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // Only a whole positive number counts: "12" gives 12, while "12x", "0" and "-3" give the
    // fallback.
    return *end == '\0' && v > 0 ? v : fallback;
}

std::vector<std::string> driverLine(const std::vector<std::string>& words, const StopPoint& point) {
    std::vector<std::string> argv{COPY_DRIVER};
    // The driver's own options stand before kxutil's words: held at record 5 gives --hold record 5
    // and then the words. Without a hold the driver gets no option of its own.
    if (point.held) {
        argv.insert(argv.end(), {"--hold", point.step});
        if (point.step == "record") argv.push_back(std::to_string(point.record));
    }
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
}

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

}  // namespace

std::ostream& operator<<(std::ostream& os, const StopPoint& point) {
    os << (point.signal == SIGKILL ? "SIGKILL" : "SIGTERM")
       << (point.held ? " held at " : " just past ") << point.step;
    if (point.step == "record") os << " " << point.record;
    return os;
}

StopPoints::StopPoints(long records, int cycles)
    : records_(records), count_(static_cast<int>(envNumber("KX_COPY_KILL_CYCLES", cycles))) {
    const auto seed = static_cast<std::uint64_t>(envNumber("KX_COPY_KILL_SEED", 20211031));
    std::cout << "stop points from seed " << seed << " (KX_COPY_KILL_SEED repeats them)\n";
    random_.seed(seed);
}

StopPoint StopPoints::next() {
    // Half of a record copy's stops among its records, the rest at its other steps.
    static const char* const kSteps[] = {"begun", "made", "filled", "in place"};
    StopPoint point;
    // With records_ 0 the && stops before the coin is tossed, which also keeps the empty range 1
    // to 0 from the distribution below. Adding or reordering a draw in this function changes the
    // points a known seed gives.
    if (records_ > 0 && std::uniform_int_distribution<int>(0, 1)(random_) == 0) {
        point.step = "record";
        point.record = std::uniform_int_distribution<long>(1, records_)(random_);
    } else {
        point.step = kSteps[std::uniform_int_distribution<int>(0, 3)(random_)];
    }
    point.held = std::uniform_int_distribution<int>(0, 1)(random_) == 0;
    point.signal = std::uniform_int_distribution<int>(0, 1)(random_) == 0 ? SIGKILL : SIGTERM;
    return point;
}

DriverRun::DriverRun(const std::vector<std::string>& words, const StopPoint& point)
    : child_(driverLine(words, point)), point_(point) {}

bool DriverRun::reach() {
    // A held child says "held" whatever the step; one that runs on is recognised by the step's own
    // line, such as "record 12".
    const std::string wanted = point_.held               ? "held"
                               : point_.step == "record" ? "record " + std::to_string(point_.record)
                                                         : point_.step;
    std::string line;
    while (!ended_ && child_.readLine(line, test::kChildWait)) {
        said_ += line + "\n";
        if (line == wanted) return true;
        // An "exit " line before the point means the command is over. A readLine that fails ends
        // the loop too; ended_ then makes further calls return false without reading.
        ended_ = line.rfind("exit ", 0) == 0;
    }
    ended_ = true;
    return false;
}

bool DriverRun::stop(int signal) {
    child_.signal(signal);
    int status = 0;
    if (!child_.wait(status, test::kChildWait)) return false;
    // A child that was not held may finish before the signal lands; the rest of its output then
    // goes to said_ to show what happened. WTERMSIG means something only when WIFSIGNALED holds.
    if (WIFSIGNALED(status) && WTERMSIG(status) == signal) return true;
    std::string rest;
    child_.readRest(rest, test::kChildWait);
    said_ += rest;
    return false;
}

int DriverRun::finish() {
    child_.send("go\n");
    std::string line;
    int code = -1;
    while (child_.readLine(line, test::kChildWait)) {
        said_ += line + "\n";
        if (line.rfind("exit ", 0) == 0) code = std::stoi(line.substr(5));
    }
    child_.finish();
    return code;
}

std::vector<std::int64_t> numbersOf(const std::string& file) {
    RecordFile f;
    std::vector<std::int64_t> found;
    EXPECT_EQ(f.Open(file, OpenMode::ReadOnly), status::Success) << file << ": " << f.lastError();
    // Steps by position from 0, not along the key, which is what gives insertion order. Any status
    // but Success ends the walk, so records not reached show as a shorter list.
    for (std::int64_t at = 0; f.StepAfter(at) == status::Success; at = f.currentPosition()) {
        const ByteView r = f.currentRecord();
        // The second half is worked out again from the number read: record 2 must hold 2 and
        // 15839. Halves from different records do not match.
        EXPECT_EQ(Bytes(r.begin(), r.end()), numbered(numberOf(r))) << "a record torn in " << file;
        found.push_back(numberOf(r));
    }
    return found;
}

std::vector<std::int64_t> numbersFrom(std::int64_t first, std::int64_t count) {
    std::vector<std::int64_t> all;
    for (std::int64_t n = first; n < first + count; ++n) all.push_back(n);
    return all;
}

::testing::AssertionResult makeNumberedFile(const std::string& file, std::int64_t first,
                                            std::int64_t count) {
    std::string why;
    if (Status s = RecordFile::Create(file, numberedSpec(), &why); s != status::Success)
        return ::testing::AssertionFailure() << file << ": status " << s << ": " << why;
    RecordFile f;
    Status s = f.Open(file);
    // One group holds all the inserts. Each later step runs only while s is Success, so
    // CommitGroup is not reached after a failed insert and the first bad status is the one
    // reported.
    if (s == status::Success) s = f.BeginGroup();
    for (std::int64_t n = first; s == status::Success && n < first + count; ++n)
        s = f.Insert(numbered(n));
    if (s == status::Success) s = f.CommitGroup();
    if (s != status::Success)
        return ::testing::AssertionFailure() << file << ": status " << s << ": " << f.lastError();
    return ::testing::AssertionSuccess();
}

std::vector<std::string> temporariesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.find(".kxcopy-") != std::string::npos) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> serverTemporaries(const std::string& url) {
    std::vector<std::string> names;
    const Connection c(PQconnectdb(url.c_str()), &PQfinish);
    const Result r(PQexec(c.get(),
                          "SELECT name FROM kx_catalog.files WHERE strpos(name, '.kxcopy-') > 0"
                          " ORDER BY name"),
                   &PQclear);
    // A database that has no catalog yet has no temporaries either.
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
        // PQresultErrorField gives null when the failure did not come from the server, as with no
        // connection; that does not match 42P01 (undefined table) and fails the test.
        const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
        EXPECT_STREQ(state ? state : "", "42P01") << PQerrorMessage(c.get());
        return names;
    }
    for (int i = 0; i < PQntuples(r.get()); ++i) names.emplace_back(PQgetvalue(r.get(), i, 0));
    return names;
}

::testing::AssertionResult sessionsEnded(const std::string& url) {
    const Connection c(PQconnectdb(url.c_str()), &PQfinish);
    if (PQstatus(c.get()) != CONNECTION_OK)
        return ::testing::AssertionFailure() << "no connection: " << PQerrorMessage(c.get());
    const auto until = std::chrono::steady_clock::now() + test::kChildWait;
    for (;;) {
        // Each PQexec here is a transaction of its own, so every round sees the sessions afresh;
        // inside one transaction the statistics views could repeat their first answer.
        const Result r(PQexec(c.get(),
                              "SELECT count(*) FROM pg_stat_activity WHERE datname ="
                              " current_database() AND pid <> pg_backend_pid()"),
                       &PQclear);
        if (PQresultStatus(r.get()) != PGRES_TUPLES_OK)
            return ::testing::AssertionFailure() << PQerrorMessage(c.get());
        const std::string others = PQgetvalue(r.get(), 0, 0);
        if (others == "0") return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() > until)
            return ::testing::AssertionFailure() << others << " other sessions still open";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace kx::testing
