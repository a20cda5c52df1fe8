// costupdater --batch: its command line, and the real program run as a second process
// on an installation of its own, with no display and no QT_QPA_PLATFORM: its exit
// statuses, report, preview, store limit, progress, a locked inventory, a stop by
// SIGTERM, and the same result as the window's run.

#include "app/batch_run.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

#include "app/change_list.h"
#include "app/run_report.h"
#include "app/run_session.h"
#include "engine/run_journal.h"
#include "engine/server_location.h"
#include "recordmgr/vaccess.h"
#include "tests/app/window_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/fixture.h"
#include "tests/support/holder.h"
#include "tests/support/pg_cluster.h"
#include "tools/command.h"
#include "tools/demo_data.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;

// Limit for one wait on the program, in milliseconds: finishProgram gives it to waitForFinished,
// and the SIGTERM test gives it to each waitForReadyRead. A program that hangs then fails its test
// after a minute and does not block the whole test binary.
constexpr int kProgramWaitMs = 60'000;

// ---------------------------------------------------------------------------------------
// The command line, in-process.

struct ArgsCase {
    std::vector<const char*> words;  // after the program's name
    bool ok;
    QString errorHas;  // with !ok: part of the usage error
    // Called only for an accepted command line. The empty default lets the refused rows leave it
    // out, so the loop tests it before calling it.
    std::function<void(const BatchOptions&)> check = {};
};

TEST(BatchArgs, ReadAsTheUsageSays) {
    const QString here = QDir::currentPath();
    const ArgsCase cases[] = {
        {{"--batch"},
         true,
         {},
         [](const BatchOptions& o) {
             EXPECT_FALSE(o.retail);
             EXPECT_EQ(o.storeLimit, -1);
             EXPECT_TRUE(o.priceList.isEmpty());
             EXPECT_FALSE(o.dryRun);
             EXPECT_TRUE(o.reportFile.isEmpty());
             EXPECT_TRUE(o.dataFolder.isEmpty());
         }},
        {{"K:\\Store2\\Data\\", "--retail", "--batch", "--store", "7", "--dry-run"},
         true,
         {},
         [](const BatchOptions& o) {
             EXPECT_TRUE(o.retail);
             EXPECT_EQ(o.storeLimit, 7);
             EXPECT_TRUE(o.dryRun);
             EXPECT_EQ(o.dataFolder, "K:\\Store2\\Data\\");
         }},
        {{"--batch", "--store", "0"}, true, {}, [](auto& o) { EXPECT_EQ(o.storeLimit, 0); }},
        {{"--batch", "--store", "32767"},
         true,
         {},
         [](auto& o) { EXPECT_EQ(o.storeLimit, 32767); }},
        // Relative files are meant from the current folder; suite and local paths stay.
        {{"--batch", "--price-list", "lists/oct.csv", "--report", "out.csv"},
         true,
         {},
         [&here](const BatchOptions& o) {
             EXPECT_EQ(o.priceList, here + "/lists/oct.csv");
             EXPECT_EQ(o.reportFile, here + "/out.csv");
         }},
        {{"--batch", "--price-list", "K:\\Lists\\oct.csv", "--report", "/srv/r.csv"},
         true,
         {},
         [](const BatchOptions& o) {
             EXPECT_EQ(o.priceList, "K:\\Lists\\oct.csv");
             EXPECT_EQ(o.reportFile, "/srv/r.csv");
         }},
        {{"--batch", "--store", "32768"}, false, "--store needs a store number from 0 to 32767"},
        {{"--batch", "--store", "-1"}, false, "--store needs"},
        {{"--batch", "--store", "1.5"}, false, "--store needs a store number"},
        {{"--batch", "--store", " 3"}, false, "--store needs a store number"},
        {{"--batch", "--store", "99999999999"}, false, "--store needs a store number"},
        {{"--batch", "--store"}, false, "--store needs a number N"},
        {{"--batch", "--store", "1", "--store", "2"}, false, "--store is given twice"},
        // "--option=value" wherever "--option value" goes, its value whatever it begins with.
        {{"--batch", "--store=7", "--price-list=-list.csv", "--report=-"},
         true,
         {},
         [&here](const BatchOptions& o) {
             EXPECT_EQ(o.storeLimit, 7);
             EXPECT_EQ(o.priceList, here + "/-list.csv");
             EXPECT_EQ(o.reportFile, "-");
         }},
        {{"--batch", "--report=r=1.csv"},
         true,
         {},
         [&here](auto& o) { EXPECT_EQ(o.reportFile, here + "/r=1.csv"); }},
        {{"--batch", "--store="}, false, "--store needs a number N"},
        {{"--batch", "--store=1", "--store", "2"}, false, "--store is given twice"},
        {{"--batch", "--retail=yes"}, false, "--retail takes no value"},
        {{"--batch", "--bogus=1"}, false, "unknown option --bogus=1"},
        {{"--batch", "--price-list"}, false, "--price-list needs a FILE"},
        {{"--batch", "--price-list", "--dry-run"}, false, "--price-list needs a FILE"},
        {{"--batch", "--report", ""}, false, "--report needs a FILE"},
        // "-" alone is standard output, not an option in the value's place.
        {{"--batch", "--report", "-"}, true, {}, [](auto& o) { EXPECT_EQ(o.reportFile, "-"); }},
        {{"--batch", "--report", "-x"}, false, "--report needs a FILE"},
        {{"--batch", "--retial"}, false, "unknown option --retial"},
        {{"--batch", "-n"}, false, "unknown option -n"},
        {{"--batch", "K:\\A\\", "K:\\B\\"}, false, "two data folders"},
    };
    for (const ArgsCase& c : cases) {
        std::vector<const char*> argv{"costupdater"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        QString joined;
        for (const char* w : c.words) joined += QStringLiteral("[%1]").arg(w);
        SCOPED_TRACE(joined.toStdString());
        BatchOptions options;
        QString error;
        const bool ok = parseBatchArgs(static_cast<int>(argv.size()), argv.data(), options, &error);
        ASSERT_EQ(ok, c.ok) << error.toStdString();
        if (!ok) {
            EXPECT_TRUE(error.contains(c.errorHas)) << error.toStdString();
        } else if (c.check) {
            c.check(options);
        }
    }
}

// ---------------------------------------------------------------------------------------
// The program.

struct Ran {
    // False when the program did not end within the wait, or could not be started. The exit code
    // and crash flag mean something only when this is true, which is why expectRan asserts it
    // first.
    bool finished = false;
    bool crashed = false;
    int exitCode = -1;
    QString out, err;
};

// POS.ini under `home`, as an IT person writes it: drive K: is `drive`.
void writePosIni(const std::string& home, const std::string& drive,
                 const std::map<std::string, std::string>& more = {},
                 const std::map<std::string, std::string>& drives = {}) {
    const std::string folder = home + "/.config/Kestrix";
    fs::create_directories(folder);
    std::map<std::string, std::string> pos = {{"DDFPath", "K:\\"},
                                              {"Path", "K:\\Data\\"},
                                              {"PriceListSettleSeconds", "0"},
                                              {"CommitMilliseconds", "0"}};
    for (const auto& [k, v] : more) pos[k] = v;
    std::ofstream ini(folder + "/POS.ini", std::ios::binary);
    ini << "[POS]\n";
    for (const auto& [k, v] : pos) ini << k << '=' << v << '\n';
    ini << "[Drives]\nK=" << drive << '\n';
    for (const auto& [letter, place] : drives) ini << letter << '=' << place << '\n';
    // A fatal assertion needs a function that returns void, and it leaves only this function: the
    // caller carries on after a failure here.
    ASSERT_TRUE(ini.good());
}

// What a cron job gives the program: a home, no display and nothing of the tests' own.
// Its event log is a file in the home, where the journal is the operating system's.
QProcessEnvironment batchEnvironment(const std::string& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME",
                             "XDG_DATA_HOME", "KESTRIX_LOCK_WAIT_MS"}) {
        env.remove(QString::fromLatin1(name));
    }
    env.insert(QStringLiteral("HOME"), QString::fromStdString(home));
    env.insert(QStringLiteral("KESTRIX_EVENTLOG_FILE"),
               QString::fromStdString(home + "/events.jsonl"));
    return env;
}

// The event-log entries the program wrote under `home`, one JSON object each.
std::vector<QJsonObject> eventsOf(const std::string& home) {
    QFile file(QString::fromStdString(home + "/events.jsonl"));
    std::vector<QJsonObject> events;
    if (!file.open(QIODevice::ReadOnly)) return events;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.isEmpty()) events.push_back(QJsonDocument::fromJson(line).object());
    }
    return events;
}

// Returns without waiting, so that a test can act while the program runs. The caller owns the
// process and must hand it to finishProgram to collect the result.
void startProgram(QProcess& process, const std::string& home, const std::string& folder,
                  const QStringList& args) {
    process.setProcessEnvironment(batchEnvironment(home));
    // Relative files on the command line are resolved from here: "--report preview.csv" ends up in
    // `folder`, not in the folder the tests were started from.
    process.setWorkingDirectory(QString::fromStdString(folder));
    process.start(QStringLiteral(COSTUPDATER), args);
}

Ran finishProgram(QProcess& process) {
    Ran ran;
    // This also returns false when the process never started, so a missing program shows up as an
    // unfinished run.
    ran.finished = process.waitForFinished(kProgramWaitMs);
    if (!ran.finished) process.kill();
    ran.crashed = process.exitStatus() == QProcess::CrashExit;
    ran.exitCode = process.exitCode();
    // Only output that has not been read yet is returned. A test that reads standard error while
    // the program runs must put its own part back in front, as the SIGTERM test does.
    ran.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    ran.err = QString::fromLocal8Bit(process.readAllStandardError());
    return ran;
}

Ran runProgram(const std::string& home, const std::string& folder, const QStringList& args) {
    QProcess process;
    startProgram(process, home, folder, args);
    return finishProgram(process);
}

// Every record's bytes by item and store ("A1/2").
using Records = std::map<QString, QByteArray>;

Records readRecords(const std::string& dictionary, const std::string& file) {
    VAccess table;
    table.setDictionaryPath(QString::fromStdString(dictionary));
    table.setTable(QStringLiteral("Inventory"));
    table.setFilePath(QString::fromStdString(file));
    Records records;
    if (table.Open() != status::Success) {
        ADD_FAILURE() << file << ": " << table.lastError().toStdString();
        return records;
    }
    table.setKeyIndex(0);
    for (auto s = table.GetFirst(); s == status::Success; s = table.GetNext()) {
        records[table.Field(QStringLiteral("Item Number")) + u'/' +
                table.Field(QStringLiteral("Store Number"))] = table.recordBytes();
    }
    return records;
}

std::vector<JournalRun> journalRuns(const std::string& dictionary, const std::string& file) {
    VAccess table;
    table.setDictionaryPath(QString::fromStdString(dictionary));
    table.setTable(QStringLiteral("Inventory"));
    table.setFilePath(QString::fromStdString(file));
    std::vector<JournalRun> runs;
    if (table.Open() != status::Success) {
        ADD_FAILURE() << file << ": " << table.lastError().toStdString();
        return runs;
    }
    EXPECT_EQ(ListRuns(table.recordFile(), runs), status::Success);
    return runs;
}

QStringList fileLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << path.toStdString();
        return {};
    }
    // Splitting only at CR LF makes the line ending part of what is tested: a report written with
    // bare LF would come back as a single line and match no expected list.
    QStringList lines = QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"));
    // The text after the final line ending is an empty piece, not a line. "a\r\nb\r\n" splits into
    // three pieces and gives two lines; an empty file gives none.
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
    return lines;
}

QByteArray fileBytes(const std::string& path) {
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string earlierReport() {
    return csvHeader().toStdString() + "\r\n1,OLD1,1,00001,Replacement Cost,1.00,2.00,\r\n";
}

// The keys whose bytes differ.
QStringList changedKeys(const Records& before, const Records& after) {
    QStringList keys;
    // Goes through `after` only: a record that is new there counts as changed, while one that is
    // gone from it adds no key. Tests that need the two snapshots to be identical compare the maps
    // themselves.
    for (const auto& [key, bytes] : after) {
        const auto it = before.find(key);
        if (it == before.end() || it->second != bytes) keys << key;
    }
    return keys;
}

// An installation of its own in a temporary folder: drive K: holding the dictionary,
// K:\Data\inventory.btr and the price list, and a home whose POS.ini points there. The
// program runs in the folder itself.
class Installation {
public:
    // The demo's records and price list (kxutil demo).
    explicit Installation(int records = 300) {
        std::string error;
        if (!makeDemo(drive(), records, 4, error)) ADD_FAILURE() << error;
        settings();
    }
    // Records of the test's own, and no price list yet.
    explicit Installation(const std::vector<Row>& rows) {
        fs::create_directories(drive() + "/Data");
        EXPECT_TRUE(writeDemoDictionary(drive()));
        EXPECT_TRUE(createTableFile("Inventory", inventory()));
        EXPECT_TRUE(insertRows(drive(), "Inventory", inventory(), rows));
        settings();
    }

    // Writes POS.ini anew on each call, so settings from an earlier call do not add up: whatever a
    // test needs beyond the defaults must be in one call, made before the program starts.
    void settings(const std::map<std::string, std::string>& more = {},
                  const std::map<std::string, std::string>& drives = {}) const {
        writePosIni(home(), drive(), more, drives);
    }
    // The list is taken by value, so adding --batch in front does not alter the caller's copy.
    Ran run(QStringList args) const {
        args.prepend(QStringLiteral("--batch"));
        return runProgram(home(), folder_.path(), args);
    }
    void start(QProcess& process, QStringList args) const {
        args.prepend(QStringLiteral("--batch"));
        startProgram(process, home(), folder_.path(), args);
    }

    std::string path() const { return folder_.path(); }
    std::string drive() const { return folder_.file("k"); }
    std::string home() const { return folder_.file("home"); }
    std::string inventory() const { return drive() + "/Data/inventory.btr"; }
    // The path as this machine knows it, not as K:\. It can be given to --price-list as it is and
    // also opened by the test.
    QString priceList() const { return QString::fromStdString(drive() + "/" + kPriceListFileName); }
    void writePriceList(const std::string& bytes) const {
        std::ofstream(drive() + "/" + kPriceListFileName, std::ios::binary) << bytes;
    }

    Records records() const { return readRecords(drive(), inventory()); }
    std::vector<QJsonObject> events() const { return eventsOf(home()); }
    std::vector<JournalRun> runs() const { return journalRuns(drive(), inventory()); }

private:
    TempFolder folder_;
};

// The assertion leaves only this helper, so a test goes on after an unfinished run. Both output
// streams are printed on a wrong exit status because the reason may be in either.
void expectRan(const Ran& ran, int exitCode) {
    ASSERT_TRUE(ran.finished);
    EXPECT_FALSE(ran.crashed) << ran.err.toStdString();
    EXPECT_EQ(ran.exitCode, exitCode)
        << "out: " << ran.out.toStdString() << "\nerr: " << ran.err.toStdString();
}

// The report of journal run `run` as the journal gives it (writeRunReport in this
// process): what a whole report of that run holds.
QByteArray journalReport(const Installation& inst, std::int64_t run) {
    VAccess table;
    table.setDictionaryPath(QString::fromStdString(inst.drive()));
    table.setTable(QStringLiteral("Inventory"));
    table.setFilePath(QString::fromStdString(inst.inventory()));
    if (table.Open() != status::Success) {
        ADD_FAILURE() << table.lastError().toStdString();
        return {};
    }
    const TempFolder folder;
    const std::string path = folder.file("expected.csv");
    QString why;
    if (!writeRunReport(table, run, QString::fromStdString(path), &why)) {
        ADD_FAILURE() << why.toStdString();
        return {};
    }
    return fileBytes(path);
}

// The run's own report, the only one in the data folder's Reports, is whole.
void expectTheRunsReport(const Installation& inst, std::int64_t run) {
    const QString folder = QString::fromStdString(inst.drive() + "/Data/Reports");
    const QStringList reports = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    ASSERT_EQ(reports.size(), 1) << reports.join(u' ').toStdString();
    EXPECT_EQ(fileBytes((folder + u'/' + reports[0]).toStdString()), journalReport(inst, run));
}

// What stands at `path`, looked at without following a link: its kind, a link's target
// and what it leads to, a file's bytes.
std::string standing(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "nothing";
    if (S_ISLNK(st.st_mode)) {
        return "a link to " + fs::read_symlink(path).string() + ", " +
               standing(fs::canonical(path).string());
    }
    if (S_ISDIR(st.st_mode)) {
        std::string entries;
        for (const auto& e : fs::directory_iterator(path))
            entries += e.path().filename().string() + ' ';
        return "a folder of " + entries;
    }
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISCHR(st.st_mode)) return "a device " + std::to_string(st.st_rdev);
    return "a file of " + fileBytes(path).toStdString();
}

// Temporary files of a report to `path` left in its folder.
QStringList temporariesOf(const std::string& path) {
    const fs::path target(path);
    const QString prefix = QString::fromStdString('.' + target.filename().string() + '.');
    QStringList left;
    std::error_code error;
    for (const auto& e : fs::directory_iterator(target.parent_path(), error)) {
        const QString name = QString::fromStdString(e.path().filename().string());
        if (name.startsWith(prefix)) left << name;
    }
    return left;
}

// ---------------------------------------------------------------------------------------
// The program with standard streams of the test's making, for what QProcess cannot give
// it: a pipe the test closes, /dev/full, no standard output at all, a file size limit.

std::vector<std::string> environmentLines(const std::string& home) {
    const QProcessEnvironment env = batchEnvironment(home);
    std::vector<std::string> lines;
    for (const QString& name : env.keys()) {
        lines.push_back((name + u'=' + env.value(name)).toStdString());
    }
    return lines;
}

struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        read = ends[0];
        write = ends[1];
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void closeRead() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void closeWrite() {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

struct Streams {
    int out = -1;  // the program's standard output; -1: none, closed
    int err = -1;  // its standard error; -1: none
    // Run in the child before the program (only calls safe after fork).
    std::function<void()> inChild = {};
};

// Starts `costupdater --batch args` in the installation's folder, standard input
// /dev/null; -1 when it cannot be.
pid_t launch(const Installation& inst, const QStringList& args, const Streams& streams) {
    std::vector<std::string> words{COSTUPDATER, "--batch"};
    for (const QString& a : args) words.push_back(a.toStdString());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environmentLines(inst.home());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string folder = inst.path();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int none = ::open("/dev/null", O_RDONLY);
    ::dup2(none, STDIN_FILENO);
    if (none > STDERR_FILENO) ::close(none);
    if (streams.out >= 0) ::dup2(streams.out, STDOUT_FILENO);
    if (streams.err >= 0) ::dup2(streams.err, STDERR_FILENO);
    if (streams.out < 0) ::close(STDOUT_FILENO);
    if (streams.err < 0) ::close(STDERR_FILENO);
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    if (streams.inChild) streams.inChild();
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

// Waits for the program (ctest's timeout stands behind a program that hangs).
int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string readLine(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

std::string readToEnd(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

void expectExit(int waitStatus, int exitCode, const std::string& err) {
    ASSERT_TRUE(WIFEXITED(waitStatus)) << describeWaitStatus(waitStatus) << "\n" << err;
    EXPECT_EQ(WEXITSTATUS(waitStatus), exitCode) << err;
}

TEST(BatchProgram, ExitStatusSaysHowTheRunEnded) {
    struct Case {
        const char* what;
        QStringList args;  // after --batch; "LIST" is the installation's price list
        int exitCode;
        QString errHas;                  // part of standard error
        bool writes;                     // whether inventory records change
        const char* inTheWay = nullptr;  // a file made there on drive K:
    };
    const Case cases[] = {
        {"a whole run", {"--price-list", "LIST"}, kBatchCompleted, {}, true},
        {"an unknown option",
         {"--price-list", "LIST", "--retial"},
         kBatchUsage,
         "costupdater: unknown option --retial (costupdater --help)",
         false},
        {"a store number out of range",
         {"--price-list", "LIST", "--store", "40000"},
         kBatchUsage,
         "--store needs a store number from 0 to 32767",
         false},
        {"two data folders",
         {"--price-list", "LIST", "K:\\Data\\", "K:\\Other\\"},
         kBatchUsage,
         "two data folders",
         false},
        {"no price list",
         {"--price-list", "missing.csv"},
         kBatchCannotOpen,
         "the price list missing.csv is not in ",
         false},
        {"no price list beside the program",
         {},
         kBatchCannotOpen,
         "the price list CVOCT2021COST.CSV is not in " +
             QStringLiteral(COSTUPDATER).section(u'/', 0, -2),
         false},
        {"a price list that is a folder",
         {"--price-list", "/"},
         kBatchCannotOpen,
         "the price list / cannot be read: it is not an ordinary file",
         false},
        {"no inventory",
         {"--price-list", "LIST", "K:\\Empty\\"},
         kBatchCannotOpen,
         "the inventory K:\\Empty\\inventory.btr cannot be opened: status 12",
         false},
        // A report that cannot be written: the records are all written, and the script
        // must hear of it.
        {"a report that cannot be written",
         {"--price-list", "LIST"},
         kBatchIncomplete,
         "the report was not written: ",
         true,
         "Data/Reports"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Installation inst;
        fs::create_directories(inst.drive() + "/Empty");
        if (c.inTheWay) std::ofstream(inst.drive() + '/' + c.inTheWay) << "in the way\n";
        QStringList args = c.args;
        args.replaceInStrings(QStringLiteral("LIST"), inst.priceList());
        const Records before = inst.records();
        const Ran ran = inst.run(args);
        expectRan(ran, c.exitCode);
        EXPECT_TRUE(ran.err.contains(c.errHas)) << ran.err.toStdString();
        EXPECT_EQ(!changedKeys(before, inst.records()).isEmpty(), c.writes);
        // Only a run that was made has a summary.
        const bool ranAtAll = c.exitCode == kBatchCompleted || c.exitCode == kBatchIncomplete;
        EXPECT_EQ(ran.out.startsWith("K:\\Data\\inventory.btr: completed; "), ranAtAll)
            << ran.out.toStdString();
        // Every end, a usage error too, is one entry in the event log saying it.
        const auto events = inst.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].value("source").toString(), "KESTRIX");
        EXPECT_EQ(events[0].value("exit_status").toInt(), c.exitCode);
        EXPECT_EQ(events[0].value("type").toInt(), c.exitCode == kBatchCompleted ? 4 : 1);
    }
}

// A journal set aside beside the inventory waits for the operator's decision: the run
// says so and writes nothing, not even its journal's row; a dry run goes on, saying it.
TEST(BatchProgram, AKeptJournalStopsTheRunBeforeItWritesButNotADryRun) {
    const Installation inst;
    std::string journal;
    ASSERT_TRUE(keepJournalBeside(inst.inventory(), journal));
    const QString said = QString::fromStdString(inst.inventory() + ": the journal " + journal +
                                                " was set aside and is kept, not applied; "
                                                "kxutil kept " +
                                                inst.inventory() + " applies or dismisses it");
    const QByteArray before = fileBytes(inst.inventory());

    const Ran ran = inst.run({"--price-list", inst.priceList()});
    expectRan(ran, kBatchIncomplete);
    EXPECT_TRUE(ran.err.contains(said)) << ran.err.toStdString();
    EXPECT_TRUE(ran.err.contains("costupdater: nothing written")) << ran.err.toStdString();
    EXPECT_TRUE(ran.out.isEmpty()) << ran.out.toStdString();
    EXPECT_EQ(fileBytes(inst.inventory()), before);
    EXPECT_TRUE(inst.runs().empty());

    const Ran dry = inst.run({"--price-list", inst.priceList(), "--dry-run"});
    expectRan(dry, kBatchCompleted);
    EXPECT_TRUE(dry.err.contains(said)) << dry.err.toStdString();
    EXPECT_FALSE(dry.out.isEmpty());
    EXPECT_EQ(fileBytes(inst.inventory()), before);
}

// The run reads the very list its guards checked: one that changed in between (a copy
// come in) is refused before anything is journalled or written.
TEST(BatchProgram, TheRunRefusesAListOtherThanTheOneChecked) {
    const Installation inst;
    VAccess table;
    table.setDictionaryPath(QString::fromStdString(inst.drive()));
    table.setTable(QStringLiteral("Inventory"));
    table.setFilePath(QString::fromStdString(inst.inventory()));
    ASSERT_EQ(table.Open(), status::Success) << table.lastError().toStdString();
    struct Host : RunHost {
        bool retailPriceChecked() const override { return false; }
        bool cancelRequested() const override { return false; }
        void setCaption(const QString&) override {}
        LockAnswer tableLocked(Operation) override { return LockAnswer::GiveUp; }
        void tableUnlocked(Operation) override {}
    } host;
    RunRequest request;
    request.priceList = inst.priceList().toStdString();
    request.settle.quiet = request.settle.atMost = std::chrono::milliseconds(0);
    const RunSummary check = checkPriceList(table, host, request);
    ASSERT_EQ(check.outcome.end, RunOutcome::End::Completed);
    ASSERT_EQ(check.priceListSha256.size(), 32);
    request.priceListSha256 = check.priceListSha256;
    const Records before = inst.records();

    inst.writePriceList("123,1,1\r\n");
    const RunSummary run = runPriceList(table, host, request);
    EXPECT_EQ(run.outcome.end, RunOutcome::End::ReadFailed);
    EXPECT_EQ(run.outcome.readError, "the file changed after it was checked");
    EXPECT_EQ(run.journalRun, 0);
    (void)table.Close();  // the run wrote nothing
    EXPECT_EQ(inst.records(), before);
    EXPECT_TRUE(inst.runs().empty());
}

// POS.ini as an IT person's editor may leave it: read as Windows reads it, or, where it
// cannot be, told and nothing done, rather than a run on every default (another folder).
TEST(BatchProgram, ReadsPosIniAsWindowsDoesAndDoesNothingOnOneItCannotRead) {
    const auto utf16 = [](const QByteArray& text, bool mark) {
        QByteArray out = mark ? QByteArray("\xFF\xFE") : QByteArray();
        for (const QChar c : QString::fromUtf8(text)) {
            out += QByteArray(reinterpret_cast<const char*>(&c), 2);
        }
        return out;
    };
    struct Case {
        const char* what;
        std::function<QByteArray(const QByteArray&)> file;  // from the file as written
        int exitCode;
        QString errHas;
    };
    const Case cases[] = {
        {"UTF-16 with its mark", [&](const QByteArray& f) { return utf16(f, true); }, 0, {}},
        {"lines Windows passes over",
         [](const QByteArray& f) { return "not a setting\n[unclosed\n\x01\x02\n" + f + "=x\n"; },
         0,
         {}},
        {"UTF-16 without its mark", [&](const QByteArray& f) { return utf16(f, false); },
         kBatchCannotOpen,
         "/.config/Kestrix/POS.ini cannot be read as settings: it holds NUL bytes (a file "
         "saved as Unicode needs its byte-order mark); nothing was done\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Installation inst;
        const std::string ini = inst.home() + "/.config/Kestrix/POS.ini";
        writeFile(ini, c.file(fileBytes(ini)).toStdString());
        const Records before = inst.records();
        const Ran ran = inst.run({"--price-list", inst.priceList()});
        expectRan(ran, c.exitCode);
        EXPECT_TRUE(ran.err.contains(c.errHas)) << ran.err.toStdString();
        EXPECT_EQ(inst.records() != before, c.exitCode == 0);
        const auto events = inst.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].value("exit_status").toInt(), c.exitCode);
        if (c.exitCode != 0) {
            EXPECT_EQ(events[0].value("event_id").toInt(), 103);
            EXPECT_TRUE(events[0].value("reason").toString().contains("cannot be read"));
        }
    }
    // A folder in its place is no settings file either.
    const Installation inst;
    const std::string ini = inst.home() + "/.config/Kestrix/POS.ini";
    fs::remove(ini);
    fs::create_directory(ini);
    const Ran ran = inst.run({"--price-list", inst.priceList()});
    expectRan(ran, kBatchCannotOpen);
    EXPECT_TRUE(ran.err.contains("POS.ini cannot be read: it is a folder; nothing was done"))
        << ran.err.toStdString();
}

TEST(BatchProgram, ReportHoldsTheRowsOfTheRun) {
    const Installation inst({
        {{"Item Number", "A1"},
         {"Store Number", "1"},
         {"Style", "00123"},
         {"Replacement Cost", "1.00"},
         {"Current Cost", "0.00"},
         {"Resale Price", "9.99"}},
        {{"Item Number", "A2"},
         {"Store Number", "2"},
         {"Style", "00123"},
         {"Replacement Cost", "1.00"},
         {"Current Cost", "3.00"},
         {"Resale Price", "9.99"}},
        {{"Item Number", "B1"},
         {"Store Number", "1"},
         {"Style", "00777"},
         {"Replacement Cost", "2.00"},
         {"Current Cost", "2.00"},
         {"Resale Price", "4.00"}},
    });
    inst.writePriceList("123,5,6\r\n999,1,1\r\n777,abc,8\r\n");
    // One line of three that cannot be read is let through.
    inst.settings({{"GuardUnreadPercent", "50"}});

    // A relative --report is meant from the current folder. Costs that go from 1.00 to
    // 5.00 are flagged; accepted, they are written and their report says so.
    const Ran ran = inst.run(
        {"--price-list", inst.priceList(), "--report", "night/report.csv", "--accept-flagged"});
    expectRan(ran, kBatchCompleted);
    const QString report = QString::fromStdString(inst.path() + "/night/report.csv");
    EXPECT_EQ(ran.out,
              "K:\\Data\\inventory.btr: completed; 3 records written (2 changed, 1 "
              "unchanged); 2 styles matched, 1 unmatched; 1 lines not read; 2 flagged (0 with a "
              "price of 0, 0 below cost, 2 changed by more than 50%); journal run 1; report " +
                  report + "\n");
    EXPECT_EQ(fileLines(report),
              QStringList({csvHeader(),
                           "1,A1,1,00123,Replacement Cost,1.00,5.00,\"a change of +400%, more "
                           "than 50%\",big-change",
                           "1,A1,1,00123,Current Cost,0.00,5.00,,",
                           "1,A2,2,00123,Replacement Cost,1.00,5.00,\"a change of +400%, more "
                           "than 50%\",big-change",
                           "2,,,00999,,,,no inventory record has this style,",
                           "3,,,,,,,\"the cost \"\"abc\"\" is not a number: read as 0\","}));

    // Without --report it goes to the data folder's Reports folder, named for its time.
    inst.writePriceList("123,7,8\r\n");
    const Ran again = inst.run({"--price-list", inst.priceList(), "--retail"});
    expectRan(again, kBatchCompleted);
    static const QRegularExpression kDefault(
        QStringLiteral("; report (.*/Data/Reports/"
                       "CostUpdate-\\d{8}-\\d{6}\\.csv)\n$"));
    const auto match = kDefault.match(again.out);
    ASSERT_TRUE(match.hasMatch()) << again.out.toStdString();
    const QStringList rows = fileLines(match.captured(1));
    EXPECT_EQ(rows,
              QStringList({csvHeader(), "1,A1,1,00123,Replacement Cost,5.00,7.00,,",
                           "1,A1,1,00123,Resale Price,9.99,8.00,,", "1,A1,1,00123,MSRP,0,8,,",
                           "1,A2,2,00123,Replacement Cost,5.00,7.00,,",
                           "1,A2,2,00123,Resale Price,9.99,8.00,,", "1,A2,2,00123,MSRP,0,8,,"}));
}

// The guards: a list that would leave flagged changes, matches no style or could not be
// read stops the run before it writes anything, exit 4, a line for each reason; the dry
// run of it ends as the run would. --accept-flagged lets flagged changes through, never
// a list the guards find wrong as a whole.
TEST(BatchProgram, TheGuardsStopAListThatLooksWrongBeforeItWritesAnything) {
    const auto record = [](const char* item, const char* store, const char* style, const char* cost,
                           const char* price) {
        return Row{{"Item Number", item},  {"Store Number", store},
                   {"Style", style},       {"Replacement Cost", cost},
                   {"Current Cost", cost}, {"Resale Price", price},
                   {"MSRP", price}};
    };
    const std::vector<Row> rows = {record("A1", "1", "00123", "10.00", "20.00"),
                                   record("A2", "2", "00123", "10.00", "20.00"),
                                   record("B1", "1", "00456", "8.00", "15.00")};
    struct Case {
        const char* what;
        std::string list;
        QStringList args;  // beyond --price-list
        std::map<std::string, std::string> settings;
        int exitCode;
        QStringList errHas;  // lines standard error holds
    };
    const QString preview = "; see the preview with --dry-run --retail --report FILE";
    const Case cases[] = {
        {"a good list", "123,10.50,21.00\r\n456,8.40,15.50\r\n", {"--retail"}, {}, 0, {}},
        {"a price of 0",
         "123,10.50,0\r\n456,8.40,15.50\r\n",
         {"--retail"},
         {},
         kBatchStopped,
         {"2 records would get a price of 0" + preview}},
        {"a price below the new cost",
         "123,10.50,21.00\r\n456,8.40,8.00\r\n",
         {"--retail"},
         {},
         kBatchStopped,
         {"1 record would get a price below the new cost" + preview}},
        {"a cost up 60%",
         "123,16.00,21.00\r\n456,8.40,15.50\r\n",
         {"--retail"},
         {},
         kBatchStopped,
         {"2 records would have a cost or price change by more than 50%" + preview}},
        {"a cost up 60% within a share of 70",
         "123,16.00,21.00\r\n",
         {"--retail"},
         {{"GuardChangePercent", "70"}},
         0,
         {}},
        {"a cost up 60% with the share turned off",
         "123,16.00,21.00\r\n",
         {"--retail"},
         {{"GuardChangePercent", "0"}},
         0,
         {}},
        {"a price of 0 accepted", "123,10.50,0\r\n", {"--retail", "--accept-flagged"}, {}, 0, {}},
        {"columns swapped",
         "10.50,123,21.00\r\n8.40,456,15.50\r\n",
         {"--retail", "--accept-flagged"},
         {},
         kBatchStopped,
         {"no style of the price list matches an inventory record (2 lines read)" + preview}},
        {"semicolons and decimal commas",
         "123;10,50;21,00\r\n456;8,40;15,50\r\n",
         {"--retail"},
         {},
         kBatchStopped,
         {"no style of the price list matches an inventory record (2 lines read)" + preview,
          "2 of 2 lines of the price list could not be read (more than 10%)" + preview}},
        {"an empty list",
         "",
         {"--retail", "--accept-flagged"},
         {},
         kBatchStopped,
         {"the price list has no lines to read" + preview}},
        {"a list of blank lines",
         "\r\n  \r\n",
         {},
         {},
         kBatchStopped,
         {"the price list has no lines to read; see the preview with --dry-run --report FILE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Installation inst(rows);
        inst.writePriceList(c.list);
        inst.settings(c.settings);
        const Records before = inst.records();
        const QStringList args = QStringList{"--price-list", inst.priceList()} + c.args;

        const Ran dry = inst.run(args + QStringList{"--dry-run"});
        expectRan(dry, c.exitCode);
        const Ran ran = inst.run(args);
        expectRan(ran, c.exitCode);
        for (const QString& line : c.errHas) {
            EXPECT_TRUE(ran.err.contains("costupdater: " + line + "\n")) << ran.err.toStdString();
            QString would = line.section(u';', 0, 0);
            EXPECT_TRUE(dry.err.contains("costupdater: the run would stop: " + would + "\n"))
                << dry.err.toStdString();
        }
        const auto events = inst.events();
        ASSERT_EQ(events.size(), 2u);
        if (c.exitCode == 0) {
            EXPECT_NE(inst.records(), before);
            EXPECT_TRUE(ran.out.startsWith("K:\\Data\\inventory.btr: completed; "));
            EXPECT_EQ(events[1].value("event_id").toInt(), 100);
            continue;
        }
        EXPECT_EQ(inst.records(), before);
        EXPECT_TRUE(inst.runs().empty()) << "no run in the journal";
        EXPECT_FALSE(fs::exists(inst.drive() + "/Data/Reports"));
        EXPECT_TRUE(ran.out.startsWith("K:\\Data\\inventory.btr: stopped; 0 records written"))
            << ran.out.toStdString();
        for (const QJsonObject& e : events) {
            EXPECT_EQ(e.value("type").toInt(), 2);
            EXPECT_EQ(e.value("event_id").toInt(), 101);
            EXPECT_EQ(e.value("exit_status").toInt(), kBatchStopped);
            EXPECT_EQ(e.value("records_written").toInt(), 0);
            EXPECT_TRUE(e.value("reason").toString().contains(c.errHas[0].section(u';', 0, 0)))
                << e.value("reason").toString().toStdString();
        }
        EXPECT_EQ(events[1].value("outcome").toString(), "stopped");
    }
}

// A named layout reads a supplier's list to the records the specified layout writes from
// the same prices; a list that does not fit its layout stops the run as the guards do,
// with the first lines that do not fit; a layout that cannot be used starts nothing.
TEST(BatchProgram, ALayoutReadsItsListAndOneThatDoesNotFitStopsBeforeWriting) {
    const auto record = [](const char* item, const char* style) {
        return Row{{"Item Number", item},  {"Store Number", "1"},
                   {"Style", style},       {"Replacement Cost", "10"},
                   {"Current Cost", "10"}, {"Resale Price", "20"},
                   {"MSRP", "20"}};
    };
    const std::vector<Row> rows = {record("A1", "00123"), record("B1", "00456")};
    const std::string eu =
        "separator = \";\"\ndecimal = \",\"\nthousands = \".\"\n"
        "[columns]\nstyle = \"Artikel\"\ncost = \"EK\"\nretail = \"UVP\"\n";
    const auto withLayout = [&](const Installation& inst, const std::string& toml) {
        fs::create_directories(inst.drive() + "/pricelists");
        std::ofstream(inst.drive() + "/pricelists/eu.toml", std::ios::binary) << toml;
    };
    const QString preview = "; see the preview with --dry-run --retail --report FILE";
    const Installation plain(rows);
    plain.writePriceList("123,10.50,21.00\r\n456,1008.40,2015.50\r\n");
    // Thousands in the prices: a change the guards would flag, let through.
    expectRan(plain.run({"--retail", "--accept-flagged", "--price-list", plain.priceList()}), 0);

    struct Case {
        const char* what;
        std::string toml;
        std::string list;
        QStringList args;
        int exitCode;
        QStringList errHas;
    };
    const Case cases[] = {
        {"a list that fits",
         eu,
         "Artikel;EK;UVP\n123;10,50;21,00\n456;1.008,40;2.015,50\n",
         {"--layout", "eu"},
         0,
         {}},
        {"decimal points in a list of decimal commas",
         eu,
         "Artikel;EK;UVP\n123;10,50;21,00\n456;1008.40;2015.50\n",
         {"--layout", "eu"},
         kBatchStopped,
         {"line 3 of the price list does not fit layout eu: the cost \"1008.40\" is not a "
          "number; the retail price \"2015.50\" is not a number" +
              preview,
          "1 of 2 lines of the price list do not fit layout eu" + preview}},
        {"a header without the cost's column",
         eu,
         "Artikel;Preis;UVP\n123;10,50;21,00\n",
         {"--layout", "eu"},
         kBatchStopped,
         {"the price list does not fit layout eu: line 1: the header has no column \"EK\" (its "
          "columns: \"Artikel\", \"Preis\", \"UVP\")" +
          preview}},
        {"a layout file with a key it does not know",
         "currency = \"EUR\"\n" + eu,
         "Artikel;EK;UVP\n",
         {"--layout", "eu"},
         kBatchCannotOpen,
         {"pricelists/eu.toml:1: the layout: unknown key \"currency\""}},
        {"a layout that is not there",
         eu,
         "",
         {"--layout", "us"},
         kBatchCannotOpen,
         {"the layout us (named with --layout) is not in "}},
        {"a layout name that is a path",
         eu,
         "",
         {"--layout", "../eu"},
         kBatchUsage,
         {"--layout needs a plain name"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Installation inst(rows);
        withLayout(inst, c.toml);
        inst.writePriceList(c.list);
        const Records before = inst.records();
        const QStringList args =
            QStringList{"--retail", "--accept-flagged", "--price-list", inst.priceList()} + c.args;
        const Ran ran = inst.run(args);
        expectRan(ran, c.exitCode);
        for (const QString& line : c.errHas) {
            EXPECT_TRUE(ran.err.contains(line)) << ran.err.toStdString();
        }
        if (c.exitCode == 0) {
            EXPECT_EQ(inst.records(), plain.records());
            ASSERT_EQ(inst.runs().size(), 1u);
            continue;
        }
        EXPECT_EQ(inst.records(), before);
        EXPECT_TRUE(inst.runs().empty()) << "no run in the journal";
        if (c.exitCode != kBatchStopped) continue;
        EXPECT_TRUE(ran.out.startsWith("K:\\Data\\inventory.btr: stopped; 0 records written"))
            << ran.out.toStdString();
        // The dry run says the same of the run.
        const Ran dry = inst.run(args + QStringList{"--dry-run"});
        expectRan(dry, kBatchStopped);
        EXPECT_TRUE(
            dry.err.contains("costupdater: the run would stop: " + c.errHas[0].section(u';', 0, 0)))
            << dry.err.toStdString();
    }
}

// The package's nightly update, as its service runs it for each of three stores made
// from the demo (their data folders suite paths), with a list that sets a quarter of the
// prices to 0: every run stops before it writes, the script exits 4 with a preview of
// each store kept beside its reports and each stop in the event log. The same with
// --accept-flagged writes them.
TEST(BatchProgram, TheNightlyUpdateStopsAtPricesOfZeroAndWritesThemWhenAccepted) {
    const Installation inst;
    std::string list;
    {
        std::ifstream in(inst.priceList().toStdString(), std::ios::binary);
        int n = 0;
        for (std::string line; std::getline(in, line);) {
            if (++n % 4 == 0) line = line.substr(0, line.rfind(',')) + ",0\r";
            list += line + "\n";
        }
    }
    writeFile(inst.path() + "/night.csv", list);
    std::map<int, Records> before;
    for (int store = 1; store <= 3; ++store) {
        const std::string data = inst.drive() + "/STORE" + std::to_string(store) + "/Data";
        fs::create_directories(data);
        fs::copy_file(inst.inventory(), data + "/inventory.btr");
        before[store] = readRecords(inst.drive(), data + "/inventory.btr");
    }
    inst.settings({}, {{"S", inst.drive()}});
    // The service's environment: its costupdater.conf, and costupdater and kxutil on the
    // PATH.
    const auto runStore = [&](int n, const QString& options) {
        QProcess sh;
        QProcessEnvironment env = batchEnvironment(inst.home());
        env.insert("PATH",
                   QStringLiteral(COSTUPDATER).section(u'/', 0, -2) + u':' + env.value("PATH"));
        env.insert("PRICE_LIST", QString::fromStdString(inst.path() + "/night.csv"));
        env.insert("DATA_FOLDER", QStringLiteral("S:\\Store%1\\Data\\").arg(n));
        env.insert("OPTIONS", options);
        sh.setProcessEnvironment(env);
        sh.setWorkingDirectory(QString::fromStdString(inst.path()));
        sh.start("/bin/sh", {QStringLiteral(NIGHTLY_UPDATE)});
        return finishProgram(sh);
    };
    const auto store = [&](int n) {
        return inst.drive() + "/STORE" + std::to_string(n) + "/Data/inventory.btr";
    };

    for (int n = 1; n <= 3; ++n) expectRan(runStore(n, "--retail"), kBatchStopped);
    const auto events = inst.events();
    ASSERT_EQ(events.size(), 6u) << "a stopped run and its preview for each store";
    std::map<int, int> zeroPrices;
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(readRecords(inst.drive(), store(n)), before[n]) << "written into";
        EXPECT_TRUE(journalRuns(inst.drive(), store(n)).empty());
        const QString folder = QStringLiteral("S:\\Store%1\\Data\\").arg(n);
        const QJsonObject& run = events[2 * (n - 1)];
        EXPECT_EQ(run.value("data_folder").toString(), folder);
        EXPECT_EQ(run.value("outcome").toString(), "stopped");
        EXPECT_EQ(run.value("exit_status").toInt(), kBatchStopped);
        EXPECT_EQ(run.value("records_written").toInt(), 0);
        zeroPrices[n] = run.value("flagged_zero_price").toInt();
        EXPECT_GT(zeroPrices[n], 0);
        EXPECT_TRUE(run.value("reason").toString().contains(
            QStringLiteral("%1 records would get a price of 0").arg(zeroPrices[n])));
        EXPECT_EQ(events[2 * n - 1].value("outcome").toString(), "would stop");
        std::vector<fs::path> previews;
        for (const auto& entry :
             fs::directory_iterator(fs::path(store(n)).parent_path() / "Reports"))
            previews.push_back(entry.path());
        ASSERT_EQ(previews.size(), 1u) << "the preview alone, beside the runs' reports";
        EXPECT_TRUE(previews[0].filename().string().starts_with("Preview-"));
        const QStringList rows = fileLines(QString::fromStdString(previews[0].string()));
        ASSERT_FALSE(rows.isEmpty());
        EXPECT_EQ(rows[0], csvHeader());
        EXPECT_GE(rows.filter(QRegularExpression(",zero-price$")).size(), zeroPrices[n]);
    }

    for (int n = 1; n <= 3; ++n)
        expectRan(runStore(n, "--retail --accept-flagged"), kBatchCompleted);
    const auto all = inst.events();
    ASSERT_EQ(all.size(), 9u);
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        const QJsonObject& run = all[5 + n];
        EXPECT_EQ(run.value("event_id").toInt(), 100);
        EXPECT_EQ(run.value("type").toInt(), 2) << "flagged changes written";
        EXPECT_EQ(run.value("flagged_zero_price").toInt(), zeroPrices[n]);
        const auto runs = journalRuns(inst.drive(), store(n));
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].outcome, "completed");
        EXPECT_NE(readRecords(inst.drive(), store(n)), before[n]);
    }
}

// A run removes the reports of its data folder older than KeepReportsDays, judged by
// their names alone: files of other names, that are not reports, links and folders stay,
// whatever their times say.
TEST(BatchProgram, ARunRemovesItsFoldersReportsPastTheirTimeByTheirNames) {
    const Installation inst;
    const std::string reports = inst.drive() + "/Data/Reports";
    fs::create_directories(reports);
    const QDateTime now = QDateTime::currentDateTime();
    const auto named = [&](int daysAgo, const std::string& tail = ".csv") {
        return "CostUpdate-" + now.addDays(-daysAgo).toString("yyyyMMdd-HHmmss").toStdString() +
               tail;
    };
    const std::string report = earlierReport();
    const std::string earlierVersion =
        earlierCsvHeader().toStdString() + "\r\n1,OLD,1,00001,MSRP,1,2,\r\n";
    // name, bytes ("" for what is made otherwise), whether the run removes it (90 days).
    const std::vector<std::tuple<std::string, std::string, bool>> files = {
        {named(100), report, true},
        {named(100, "-2.csv"), report, true},
        {named(120), earlierVersion, true},
        {named(10), report, false},
        {named(60), report, false},
        {named(200, "-x.csv"), report, false},
        {"Copy of " + named(200), report, false},
        {"CostUpdate-20261340-000000.csv", report, false},
        {named(150), "Item,Cost\r\nA1,5\r\n", false},
    };
    for (const auto& [name, bytes, gone] : files) writeFile(reports + "/" + name, bytes);
    // Times that say the opposite of the names.
    fs::last_write_time(reports + "/" + named(100), fs::file_time_type::clock::now());
    fs::last_write_time(reports + "/" + named(10),
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 3000));
    // An old report's name on a link to a report elsewhere, and on a folder.
    writeFile(inst.path() + "/kept.csv", report);
    fs::create_symlink(inst.path() + "/kept.csv", reports + "/" + named(300));
    fs::create_directory(reports + "/" + named(301));

    expectRan(inst.run({"--price-list", inst.priceList()}), kBatchCompleted);
    for (const auto& [name, bytes, gone] : files) {
        EXPECT_EQ(fs::exists(fs::symlink_status(reports + "/" + name)), !gone) << name;
    }
    EXPECT_TRUE(fs::is_symlink(reports + "/" + named(300)));
    EXPECT_EQ(fileBytes(inst.path() + "/kept.csv").toStdString(), report);
    EXPECT_TRUE(fs::is_directory(reports + "/" + named(301)));
    QStringList left = QDir(QString::fromStdString(reports))
                           .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    EXPECT_EQ(left.size(), 9) << left.join(u' ').toStdString();  // 6 kept, 2 more, the run's own

    // 0 keeps every report; fewer days take the younger ones too.
    inst.settings({{"KeepReportsDays", "0"}});
    writeFile(reports + "/" + named(400), report);
    expectRan(inst.run({"--price-list", inst.priceList()}), kBatchCompleted);
    EXPECT_TRUE(fs::exists(reports + "/" + named(400)));
    inst.settings({{"KeepReportsDays", "5"}});
    expectRan(inst.run({"--price-list", inst.priceList()}), kBatchCompleted);
    EXPECT_FALSE(fs::exists(reports + "/" + named(400)));
    EXPECT_FALSE(fs::exists(reports + "/" + named(10)));
    EXPECT_TRUE(fs::exists(reports + "/" + named(200, "-x.csv")));
}

// A report's cells as a CSV reader reads them (RFC 4180), rows of cells.
std::vector<QStringList> csvCells(const QByteArray& bytes) {
    const QString text = QString::fromUtf8(bytes);
    std::vector<QStringList> rows;
    QStringList row;
    QString cell;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c == u'"' && i + 1 < text.size() && text[i + 1] == u'"') {
                cell += c;
                ++i;
            } else if (c == u'"') {
                quoted = false;
            } else {
                cell += c;
            }
        } else if (c == u'"') {
            quoted = true;
        } else if (c == u',') {
            row << cell;
            cell.clear();
        } else if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
            row << cell;
            rows.push_back(row);
            row.clear();
            cell.clear();
            ++i;
        } else {
            cell += c;
        }
    }
    return rows;
}

// A spreadsheet opening the report shows formula-like cells as text, and a reader that
// takes one leading apostrophe off has the texts back; numbers, negative ones too, stay
// numbers.
TEST(BatchProgram, AReportsFormulaLikeCellsReadBackAsTheirTexts) {
    const Installation inst(std::vector<Row>{{{"Item Number", "=HYPERLINK(\"x\")"},
                                              {"Store Number", "1"},
                                              {"Style", "00123"},
                                              {"Replacement Cost", "-2.50"},
                                              {"Current Cost", "1.00"},
                                              {"Resale Price", "9.99"},
                                              {"MSRP", "9.99"}}});
    inst.writePriceList(
        "123,5.00,9.99\r\n\"-2+3+cmd|' /C calc'!A0\",1,1\r\n=1+2,1,1\r\n@SUM(A1),1,1\r\n"
        "'quoted,1,1\r\n");
    const Ran ran =
        inst.run({"--price-list", inst.priceList(), "--report", "r.csv", "--accept-flagged"});
    expectRan(ran, kBatchCompleted);
    const std::vector<QStringList> rows = csvCells(fileBytes(inst.path() + "/r.csv"));
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0].join(u','), csvHeader());
    const auto text = [](const QString& cell) {
        return cell.startsWith(u'\'') ? cell.mid(1) : cell;
    };
    // The change: its item marked, its negative old cost a number as it stands.
    EXPECT_EQ(rows[1][kColumnItem], "'=HYPERLINK(\"x\")");
    EXPECT_EQ(text(rows[1][kColumnItem]), "=HYPERLINK(\"x\")");
    EXPECT_EQ(rows[1][kColumnOld], "-2.50");
    EXPECT_EQ(rows[1][kColumnNew], "5.00");
    // The styles no record has, as the list gave them (the fill rule makes "=1+2" five
    // characters).
    const QStringList styles = {"-2+3+cmd|' /C calc'!A0", "0=1+2", "@SUM(A1)", "'quoted"};
    for (int i = 0; i < styles.size(); ++i) {
        SCOPED_TRACE(styles[i].toStdString());
        const QString cell = rows[2 + i][kColumnStyle];
        EXPECT_EQ(text(cell), styles[i]);
        EXPECT_EQ(cell.startsWith(u'\''), styles[i] != "0=1+2") << cell.toStdString();
    }
}

// The inventory on a PostgreSQL server, its drive mapped there: the same run, its journal
// on the server, its report on this machine.
TEST(BatchProgram, RunsOnAnInventoryOnAServer) {
    KX_NEED_PG_CLUSTER();
    const std::string database = PgCluster::shared().freshDatabase();
    ASSERT_FALSE(database.empty());
    const Installation inst;
    const std::string url = PgCluster::shared().tcpUrl(database);
    const std::string onServer = url + "#store2/data/inventory.btr";
    ASSERT_TRUE(copyRecordFile(inst.inventory(), onServer));
    inst.settings({{"Path", "S:\\Store2\\Data\\"}}, {{"S", url}});
    const Records before = readRecords(inst.drive(), onServer);
    const Ran ran = inst.run({"--price-list", inst.priceList(), "--store", "2"});
    expectRan(ran, kBatchCompleted);
    EXPECT_TRUE(ran.out.startsWith("S:\\Store2\\Data\\inventory.btr: completed;"))
        << ran.out.toStdString();
    EXPECT_TRUE(ran.out.contains(
        QString::fromStdString(inst.home() + "/.local/share/kestrix/Reports/127.0.0.1_" +
                               std::to_string(PgCluster::shared().port()) + "_" + database +
                               "_store2_data_inventory.btr/CostUpdate-")))
        << ran.out.toStdString();
    const Records after = readRecords(inst.drive(), onServer);
    const QStringList changed = changedKeys(before, after);
    EXPECT_FALSE(changed.isEmpty());
    for (const QString& key : changed) EXPECT_TRUE(key.endsWith("/2")) << key.toStdString();
    const std::vector<JournalRun> runs = journalRuns(inst.drive(), onServer);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].outcome, "completed");
    EXPECT_EQ(runs[0].changes, changed.size());
}

// Two stores' inventories on one server, each in a database of its own under the same
// name: the reports of their runs, on this machine, stay apart, each in a folder named
// after its server, database and file.
TEST(BatchProgram, TheReportsOfTwoStoresOnAServerGoToFoldersOfTheirOwn) {
    KX_NEED_PG_CLUSTER();
    const Installation inst;
    std::vector<QString> reports;
    for (int store = 0; store < 2; ++store) {
        const std::string database = PgCluster::shared().freshDatabase();
        ASSERT_FALSE(database.empty());
        const std::string url = PgCluster::shared().tcpUrl(database);
        ASSERT_TRUE(copyRecordFile(inst.inventory(), url + "#data/inventory.btr"));
        inst.settings({{"Path", "S:\\Data\\"}}, {{"S", url}});
        const Ran ran = inst.run({"--price-list", inst.priceList()});
        expectRan(ran, kBatchCompleted);
        static const QRegularExpression kReport(QStringLiteral("; report (.*)\n$"));
        const auto match = kReport.match(ran.out);
        ASSERT_TRUE(match.hasMatch()) << ran.out.toStdString();
        const QString folder = QFileInfo(match.captured(1)).absolutePath();
        EXPECT_EQ(folder,
                  QString::fromStdString(inst.home() + "/.local/share/kestrix/Reports/127.0.0.1_" +
                                         std::to_string(PgCluster::shared().port()) + "_" +
                                         database + "_data_inventory.btr"));
        reports.push_back(match.captured(1));
    }
    EXPECT_NE(QFileInfo(reports[0]).absolutePath(), QFileInfo(reports[1]).absolutePath());
    for (const QString& report : reports) EXPECT_GT(fileLines(report).size(), 1);
}

// A password in a server's address reaches no message and no stored text, whichever
// program says it and however the address is malformed: each case gives what its
// program said (and what it left), which must not hold the password and must name the
// address as shownLocation shows it.
TEST(Secrets, NoMessageOrStoredTextShowsThePasswordOfAServersAddress) {
    KX_NEED_PG_CLUSTER();
    PgCluster& pg = PgCluster::shared();
    const std::string database = pg.freshDatabase();
    ASSERT_FALSE(database.empty());
    const std::string secret = "Sw0rdfish42";
    const std::string port = std::to_string(pg.port());
    // The cluster trusts every local connection: a password given is never asked for.
    const std::string address =
        "postgresql://kestrix:" + secret + "@127.0.0.1:" + port + "/" + database;
    const std::string escaped =
        "postgresql://kestrix:" + secret + "%zz@127.0.0.1:" + port + "/" + database;
    const std::string asParameter = "postgresql://kestrix@127.0.0.1:" + port + "/" + database +
                                    "?password=" + secret + "&sslmode=disable";
    const std::string nobody = "postgresql://kestrix:" + secret + "@127.0.0.1:1/" + database;
    const Installation inst;
    ASSERT_TRUE(copyRecordFile(inst.inventory(), address + "#data/inventory.btr"));

    const auto kxutil = [](std::vector<std::string> words) {
        std::ostringstream out, err;
        tool::Io io{out, err};
        tool::runKxutil(words, io);
        return out.str() + err.str();
    };
    const auto batch = [&](const std::string& drive, QStringList args = {}) {
        inst.settings({{"Path", "S:\\Data\\"}}, {{"S", drive}});
        args.prepend(inst.priceList());
        args.prepend(QStringLiteral("--price-list"));
        const Ran ran = inst.run(args);
        return (ran.out + ran.err).toStdString();
    };
    // libpq would read "fish42@127.0.0.1" as the host, and say so.
    const std::string rawAt =
        "postgresql://kestrix:Sw0rd@fish42@127.0.0.1:" + port + "/" + database;
    struct Case {
        const char* name;
        std::string shown;  // how the address appears, "" when it need not
        std::function<std::string()> said;
        std::string alsoHidden = "fish42";
    };
    const std::vector<Case> cases = {
        {"kxutil: a file that is not on the server", shownLocation(address),
         [&] {
             return kxutil({"stat", address + "#data/missing.btr"});
         }},
        {"kxutil: a server that does not answer", shownLocation(nobody),
         [&] {
             return kxutil({"check", nobody + "#data/inventory.btr"});
         }},
        {"kxutil: the password as a parameter", shownLocation(asParameter),
         [&] {
             return kxutil({"runs", asParameter + "#data/missing.btr"});
         }},
        {"kxutil: a copy's line of success", shownLocation(address),
         [&] {
             return kxutil({"copy", inst.inventory(), address + "#data/copy.btr"});
         }},
        {"libpq's complaint about a bad percent-escape", "\"***\"",
         [&] {
             return kxutil({"stat", escaped + "#data/inventory.btr"});
         }},
        {"a raw \"@\" in the password", "holds a \"@\"",
         [&] {
             return kxutil({"stat", rawAt + "#data/inventory.btr"});
         }},
        {"the batch run's messages, the escape in [Drives]", "\"***\"",
         [&] { return batch(escaped); }},
        {"the batch run's messages, a server that does not answer", shownLocation(nobody),
         [&] { return batch(nobody); }},
        // A run that went through: what it said, its journal's details and its report.
        {"the batch run's summary, its run's details and its report", "",
         [&] {
             std::string all = batch(address, {QStringLiteral("--report"),
                                               QString::fromStdString(inst.path() + "/r.csv")});
             all += kxutil({"runs", address + "#data/inventory.btr"});
             std::ifstream report(inst.path() + "/r.csv", std::ios::binary);
             all.append(std::istreambuf_iterator<char>(report), std::istreambuf_iterator<char>());
             return all;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string said = c.said();
        EXPECT_EQ(said.find(secret), std::string::npos) << said;
        EXPECT_EQ(said.find(c.alsoHidden), std::string::npos) << said;
        if (!c.shown.empty()) {
            EXPECT_NE(said.find(c.shown), std::string::npos) << said;
        }
    }
}

TEST(BatchProgram, DryRunWritesNothingAndPreviewsWhatTheRunDoes) {
    const Installation inst;
    const Records before = inst.records();
    const QByteArray fileBefore = fileBytes(inst.inventory());

    const Ran preview = inst.run({"--price-list", inst.priceList(), "--retail", "--dry-run",
                                  "--report", "preview.csv", "--accept-flagged"});
    expectRan(preview, kBatchCompleted);
    EXPECT_EQ(inst.records(), before);
    EXPECT_EQ(fileBytes(inst.inventory()), fileBefore);
    EXPECT_TRUE(inst.runs().empty());
    EXPECT_FALSE(fs::exists(inst.drive() + "/Data/Reports"));
    const QStringList rows = fileLines(QString::fromStdString(inst.path() + "/preview.csv"));
    ASSERT_GT(rows.size(), 1);
    EXPECT_EQ(rows.front(), csvHeader());

    // The counts are those the run then has.
    static const QRegularExpression kCounts(QStringLiteral("^([\\d,]+) records to change"));
    const auto counts = kCounts.match(preview.out);
    ASSERT_TRUE(counts.hasMatch()) << preview.out.toStdString();
    const Ran run = inst.run({"--price-list", inst.priceList(), "--retail", "--accept-flagged"});
    expectRan(run, kBatchCompleted);
    EXPECT_TRUE(run.out.contains(QStringLiteral("(%1 changed, ").arg(counts.captured(1))))
        << preview.out.toStdString() << run.out.toStdString();
    EXPECT_EQ(changedKeys(before, inst.records()).size(),
              QLocale(QLocale::English).toInt(counts.captured(1)));
}

TEST(BatchProgram, StoreLimitsTheRecordsWritten) {
    const Installation inst;
    const Records before = inst.records();
    const Ran ran = inst.run({"--price-list", inst.priceList(), "--store", "2"});
    expectRan(ran, kBatchCompleted);
    const QStringList changed = changedKeys(before, inst.records());
    // Without this the loop below would pass on a run that wrote nothing at all.
    EXPECT_FALSE(changed.isEmpty());
    // The slash matters: "A1/12" also ends in 2 but belongs to store 12.
    for (const QString& key : changed) EXPECT_TRUE(key.endsWith("/2")) << key.toStdString();
}

// The records the summary on standard output says were written.
int summaryCount(const std::string& out) {
    static const QRegularExpression kWritten(
        QStringLiteral("completed; ([\\d,]+) records written"));
    const auto m = kWritten.match(QString::fromStdString(out));
    return m.hasMatch() ? QLocale(QLocale::English).toInt(m.captured(1)) : -1;
}

TEST(BatchProgram, ProgressOnALogIsALineEachTenthEachOnceTheLastWithTheSummarysCount) {
    const Installation inst(2000);
    const Ran ran = inst.run({"--price-list", inst.priceList()});
    expectRan(ran, kBatchCompleted);
    static const QRegularExpression kLine(
        QStringLiteral("^costupdater: (\\d+)% of the price list (read|checked), ([\\d,]+) records "
                       "(updated|to update)$"));
    std::map<QString, std::vector<int>> percents;
    int lastCount = -1;
    for (const QString& line : ran.err.split(u'\n', Qt::SkipEmptyParts)) {
        const auto m = kLine.match(line);
        if (!m.hasMatch()) continue;
        percents[m.captured(2)].push_back(m.captured(1).toInt());
        if (m.captured(2) == "read") lastCount = QLocale(QLocale::English).toInt(m.captured(3));
    }
    const std::vector<int> tenths{10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
    EXPECT_EQ(percents["checked"], tenths) << ran.err.toStdString();
    EXPECT_EQ(percents["read"], tenths) << ran.err.toStdString();
    EXPECT_EQ(lastCount, summaryCount(ran.out.toStdString())) << ran.out.toStdString();
    EXPECT_FALSE(ran.err.contains(u'\r'));
}

// costupdater --batch with its standard error on a pseudo-terminal of `columns` that is
// its controlling terminal (so that a resize signals it), standard output on a pipe.
struct TerminalRun {
    int master = -1;
    pid_t pid = -1;
    Pipe out;

    TerminalRun(const Installation& inst, unsigned short columns) {
        struct winsize size {};
        size.ws_col = columns;
        size.ws_row = 24;
        int slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
            ADD_FAILURE() << "openpty: " << std::strerror(errno);
            return;
        }
        const int write = out.write;
        pid = launch(inst, {"--price-list", inst.priceList()}, {write, slave, [slave, this] {
                                                                    ::close(master);
                                                                    ::setsid();
                                                                    ::ioctl(slave, TIOCSCTTY, 0);
                                                                }});
        ::close(slave);
        out.closeWrite();
    }
    ~TerminalRun() {
        if (master >= 0) ::close(master);
    }

    // Reads the terminal until `text` has come (true) or the program closed it.
    bool readUntil(std::string& seen, const std::string& text) {
        char buffer[4096];
        while (seen.find(text) == std::string::npos) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;  // EIO once the program has closed the terminal
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
};

// The bar's redraws in what a terminal got, each as drawn: what follows a carriage
// return up to the next one or the line's end.
std::vector<std::string> redraws(const std::string& output) {
    std::vector<std::string> drawn;
    for (std::size_t at = output.find('\r'); at != std::string::npos;) {
        const std::size_t end = output.find_first_of("\r\n", at + 1);
        const std::string piece =
            output.substr(at + 1, end == std::string::npos ? end : end - at - 1);
        if (!piece.empty()) drawn.push_back(piece);
        at = end == std::string::npos || output[end] == '\n' ? output.find('\r', end) : end;
    }
    return drawn;
}

class ProgressOnATerminal : public ::testing::TestWithParam<unsigned short> {};

TEST_P(ProgressOnATerminal, EachRedrawFitsTheWidthAndTheLastIsTheSummarys) {
    const unsigned short columns = GetParam();
    const Installation inst(2000);
    TerminalRun run(inst, columns);
    ASSERT_GE(run.pid, 0);
    std::string output;
    run.readUntil(output, "\x01");  // all of it
    const int status = waitFor(run.pid);
    const std::string out = readToEnd(run.out.read);
    expectExit(status, kBatchCompleted, output);

    const std::vector<std::string> drawn = redraws(output);
    ASSERT_GE(drawn.size(), 2u) << output;
    for (const std::string& d : drawn) {
        EXPECT_LT(d.size(), columns) << "[" << d << "]";
        EXPECT_EQ(d.find('\n'), std::string::npos);
    }
    // Each pass's bar ends a line of its own, the run's last: 100% and the summary's count.
    const std::size_t runStarts = output.find("updating ");
    ASSERT_NE(runStarts, std::string::npos) << output;
    const std::vector<std::string> ofTheRun = redraws(output.substr(runStarts));
    ASSERT_FALSE(ofTheRun.empty()) << output;
    static const QRegularExpression kEnd(QStringLiteral(" 100% ([\\d,]+) records updated"));
    const auto m = kEnd.match(QString::fromStdString(ofTheRun.back()));
    ASSERT_TRUE(m.hasMatch()) << ofTheRun.back();
    EXPECT_EQ(QLocale(QLocale::English).toInt(m.captured(1)), summaryCount(out)) << out;
    if (columns >= 80) {
        EXPECT_EQ(ofTheRun.back().front(), '[') << "a bar where there is room";
    }
    EXPECT_EQ(output.find("% of the price list read"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Widths, ProgressOnATerminal, ::testing::Values(40, 80, 200),
                         [](const auto& info) { return std::to_string(info.param) + "Columns"; });

TEST(BatchProgram, ProgressOnATerminalFollowsAResizeMidRun) {
    const Installation inst(2000);
    // The run waits for the inventory's write lock after the guards' check: there the
    // terminal narrows, and then the lock is let go.
    Holder holder({"writing", inst.drive(), "Inventory", inst.inventory()});
    ASSERT_EQ(holder.state(), "ready");
    TerminalRun run(inst, 80);
    ASSERT_GE(run.pid, 0);
    std::string output;
    ASSERT_TRUE(run.readUntil(output, "updating ")) << output;
    struct winsize narrow {};
    narrow.ws_col = 50;
    narrow.ws_row = 24;
    ASSERT_EQ(::ioctl(run.master, TIOCSWINSZ, &narrow), 0);
    holder.letGo();
    run.readUntil(output, "\x01");
    const int status = waitFor(run.pid);
    expectExit(status, kBatchCompleted, output);

    const std::size_t runStarts = output.find("updating ");
    const std::vector<std::string> ofTheCheck = redraws(output.substr(0, runStarts));
    const std::vector<std::string> ofTheRun = redraws(output.substr(runStarts));
    ASSERT_FALSE(ofTheCheck.empty()) << output;
    ASSERT_FALSE(ofTheRun.empty()) << output;
    for (const std::string& d : ofTheCheck) EXPECT_EQ(d.size(), 79u) << "[" << d << "]";
    for (const std::string& d : ofTheRun) EXPECT_EQ(d.size(), 49u) << "[" << d << "]";
    EXPECT_NE(ofTheRun.back().find(" 100% "), std::string::npos) << ofTheRun.back();
}

TEST(BatchProgram, GivesUpOnAnInventoryLockedThroughThreeWaits) {
    const Installation inst;
    inst.settings({{"LockWaitSeconds", "0"}});
    const Holder holder({"writing", inst.drive(), "Inventory", inst.inventory()});
    ASSERT_EQ(holder.state(), "ready");
    const Records before = inst.records();
    const Ran ran = inst.run({"--price-list", inst.priceList()});
    expectRan(ran, kBatchIncomplete);
    EXPECT_EQ(ran.err.count("is locked by another program; waiting again"), 2)
        << ran.err.toStdString();
    EXPECT_TRUE(
        ran.err.contains("stayed locked by another program through 3 tries of 0 s; "
                         "giving up"))
        << ran.err.toStdString();
    EXPECT_TRUE(ran.out.startsWith("K:\\Data\\inventory.btr: cancelled; 0 records written"))
        << ran.out.toStdString();
    EXPECT_EQ(inst.records(), before);
    // The night's log has it: an error, each wait counted.
    const auto events = inst.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].value("type").toInt(), 1);
    EXPECT_EQ(events[0].value("event_id").toInt(), 102);
    EXPECT_EQ(events[0].value("lock_waits").toInt(), 3);
    EXPECT_EQ(events[0].value("exit_status").toInt(), kBatchIncomplete);
    EXPECT_EQ(events[0].value("reason").toString(),
              "the inventory stayed locked by another program");
}

// Deterministic: the signal is sent once the run has said it is updating, while another
// program holds the inventory, so the run cannot have begun writing; only then is the
// inventory let go. A hang-up (an ssh session that went) stops it as the others do.
TEST(BatchProgram, ASignalStopsTheRunAtItsNextRecordWithItsReport) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        const Installation inst;
        inst.settings({{"LockWaitSeconds", "60"}});
        Holder holder({"writing", inst.drive(), "Inventory", inst.inventory()});
        ASSERT_EQ(holder.state(), "ready");
        const Records before = inst.records();
        QProcess process;
        inst.start(process, {"--price-list", inst.priceList()});
        process.setReadChannel(QProcess::StandardError);
        QString err;
        while (!err.contains("costupdater: updating ") &&
               process.waitForReadyRead(kProgramWaitMs)) {
            err += QString::fromLocal8Bit(process.readAllStandardError());
        }
        ASSERT_TRUE(err.contains("costupdater: updating K:\\Data\\inventory.btr from "))
            << err.toStdString();
        ASSERT_EQ(::kill(static_cast<pid_t>(process.processId()), signal), 0);
        ASSERT_TRUE(holder.release());
        Ran ran = finishProgram(process);
        ran.err.prepend(err);
        expectRan(ran, kBatchIncomplete);
        EXPECT_TRUE(ran.err.contains("costupdater: stopped by a signal")) << ran.err.toStdString();
        const auto events = inst.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].value("type").toInt(), 2) << "stopped on purpose: a warning";
        EXPECT_EQ(events[0].value("reason").toString(), "stopped by a signal");
        EXPECT_TRUE(ran.out.startsWith("K:\\Data\\inventory.btr: cancelled; 0 records written"))
            << ran.out.toStdString();
        EXPECT_EQ(inst.records(), before);
        const auto runs = inst.runs();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].outcome, "cancelled");
        expectTheRunsReport(inst, runs[0].id);
    }
}

// ---------------------------------------------------------------------------------------
// Where a report may go: a new name or over an earlier report, nothing else.

// What stands at a report's target before the run.
struct TargetCase {
    const char* what;
    // Makes what stands there; gives the --report argument.
    std::function<std::string(const Installation&)> make;
    // Why the program refuses it ("{folder}": the installation's folder); empty: the
    // report goes there.
    std::string refusal;
};

TEST(BatchProgram, AReportGoesOnlyToANewNameOrOverAnEarlierReport) {
    const std::vector<TargetCase> cases = {
        {"a new name", [](const Installation& i) { return i.path() + "/new.csv"; }, ""},
        {"an earlier report",
         [](const Installation& i) {
             writeFile(i.path() + "/old.csv", earlierReport());
             return i.path() + "/old.csv";
         },
         ""},
        {"standard output", [](const Installation&) { return std::string("-"); }, ""},
        {"the inventory itself", [](const Installation& i) { return i.inventory(); },
         "it is a record file, not a report"},
        {"a text file that is not a report",
         [](const Installation& i) {
             writeFile(i.path() + "/notes.csv", "Item,Cost\r\nA1,5.00\r\n");
             return i.path() + "/notes.csv";
         },
         "it is not a report (its first line is not a report's header)"},
        {"a link to a report",
         [](const Installation& i) {
             writeFile(i.path() + "/old.csv", earlierReport());
             fs::create_symlink("old.csv", i.path() + "/link.csv");
             return i.path() + "/link.csv";
         },
         "it is a symbolic link"},
        {"a link to the inventory",
         [](const Installation& i) {
             fs::create_symlink(i.inventory(), i.path() + "/link.csv");
             return i.path() + "/link.csv";
         },
         "it is a symbolic link"},
        {"a FIFO",
         [](const Installation& i) {
             EXPECT_EQ(::mkfifo((i.path() + "/fifo.csv").c_str(), 0600), 0);
             return i.path() + "/fifo.csv";
         },
         "it is a pipe (FIFO)"},
        {"a folder",
         [](const Installation& i) {
             fs::create_directory(i.path() + "/folder.csv");
             return i.path() + "/folder.csv";
         },
         "it is a folder"},
        {"a device",
         [](const Installation& i) {
             // As root, a null device of the test's own: a program that wrongly replaced it
             // would otherwise replace the machine's /dev/null. Others cannot replace
             // /dev/null.
             if (::geteuid() != 0) return std::string("/dev/null");
             const std::string device = i.path() + "/null";
             EXPECT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0)
                 << std::strerror(errno);
             return device;
         },
         "it is a device"},
        {"a name in a linked folder",
         [](const Installation& i) {
             fs::create_directory(i.path() + "/real");
             fs::create_directory_symlink("real", i.path() + "/linked");
             return i.path() + "/linked/r.csv";
         },
         "its folder {folder}/linked is a symbolic link"},
        {"a name under a file",
         [](const Installation& i) {
             writeFile(i.path() + "/plain", "a file where a folder would be\n");
             return i.path() + "/plain/r.csv";
         },
         "{folder}/plain is not a folder"},
    };
    for (const TargetCase& c : cases) {
        for (const bool dryRun : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (dryRun ? ", --dry-run" : ""));
            const Installation inst;
            const std::string target = c.make(inst);
            const std::string before = standing(target);
            const std::string inventoryBefore = standing(inst.inventory());
            QStringList args = {"--price-list", inst.priceList(), "--report",
                                QString::fromStdString(target)};
            if (dryRun) args << "--dry-run";
            const Ran ran = inst.run(args);

            if (!c.refusal.empty()) {
                QString refusal = QString::fromStdString(c.refusal);
                refusal.replace("{folder}", QString::fromStdString(inst.path()));
                expectRan(ran, kBatchUsage);
                // One line, before the inventory was even opened.
                EXPECT_EQ(ran.err.toStdString(),
                          QStringLiteral("costupdater: refusing to write the report to %1: %2\n")
                              .arg(QString::fromStdString(target), refusal)
                              .toStdString());
                EXPECT_TRUE(ran.out.isEmpty()) << ran.out.toStdString();
                EXPECT_EQ(standing(target), before);
                EXPECT_EQ(standing(inst.inventory()), inventoryBefore);
                EXPECT_TRUE(inst.runs().empty());
                continue;
            }
            expectRan(ran, kBatchCompleted);
            const bool onOutput = target == "-";
            // The summary never mixes with a report on standard output.
            const QString summary = dryRun ? QStringLiteral("records to change")
                                           : QStringLiteral("K:\\Data\\inventory.btr: completed;");
            EXPECT_TRUE((onOutput ? ran.err : ran.out).contains(summary)) << ran.err.toStdString();
            const QByteArray written = onOutput ? ran.out.toUtf8() : fileBytes(target);
            if (!onOutput) {
                EXPECT_TRUE(temporariesOf(target).isEmpty());
            }
            if (dryRun) {
                // The preview holds the rows the run then writes (in the order it reads).
                expectRan(inst.run({"--price-list", inst.priceList()}), kBatchCompleted);
                const auto sorted = [](const QByteArray& bytes) {
                    QStringList lines = QString::fromUtf8(bytes).split("\r\n");
                    std::sort(lines.begin(), lines.end());
                    return lines;
                };
                EXPECT_TRUE(written.startsWith(csvHeader().toUtf8() + "\r\n"));
                EXPECT_EQ(sorted(written), sorted(journalReport(inst, 1)));
            } else {
                EXPECT_EQ(written, journalReport(inst, 1));
            }
        }
    }
}

// The run's own report in the data folder's Reports follows no link either.
TEST(BatchProgram, TheRunsOwnReportIsNotWrittenThroughALinkedReportsFolder) {
    const Installation inst;
    const std::string elsewhere = inst.path() + "/elsewhere";
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, inst.drive() + "/Data/Reports");
    const Records before = inst.records();
    const Ran ran = inst.run({"--price-list", inst.priceList()});
    expectRan(ran, kBatchIncomplete);
    EXPECT_TRUE(ran.err.contains(QStringLiteral("its folder %1/Data/Reports is a symbolic link")
                                     .arg(QString::fromStdString(inst.drive()))))
        << ran.err.toStdString();
    EXPECT_TRUE(ran.out.contains("completed;") && ran.out.endsWith("no report\n"))
        << ran.out.toStdString();
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(changedKeys(before, inst.records()).isEmpty());
}

// A preview cut off mid-write, by a kill or by a full disk, leaves the earlier report or
// nothing. The point is the test's own: a file size limit below the preview's size and
// above everything else the dry run writes (the inventory's shared-memory file), so the
// write that crosses it is killed (SIGXFSZ), or fails (SIGXFSZ ignored) as on a full
// disk. The preview's rows stay in memory until then.
TEST(BatchProgram, AWriteCutOffLeavesTheEarlierReportOrNothing) {
    constexpr rlim_t kLimit = 64 * 1024;
    const Installation inst(3000);
    struct Case {
        const char* what;
        bool earlier;  // an earlier report at the target
        bool killed;   // SIGXFSZ ends the program; else the write fails
    };
    const Case cases[] = {{"killed over an earlier report", true, true},
                          {"killed on a new name", false, true},
                          {"a full disk over an earlier report", true, false},
                          {"a full disk on a new name", false, false}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = inst.path() + "/cut" + std::to_string(++n);
        fs::create_directory(folder);
        const std::string target = folder + "/preview.csv";
        if (c.earlier) writeFile(target, earlierReport());
        const std::string before = standing(target);
        Pipe err;
        const bool killed = c.killed;
        const int counts = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const pid_t pid = launch(inst,
                                 {"--price-list", inst.priceList(), "--dry-run", "--report",
                                  QString::fromStdString(target)},
                                 {counts, err.write, [killed] {
                                      const rlimit size{kLimit, kLimit}, core{0, 0};
                                      ::setrlimit(RLIMIT_FSIZE, &size);
                                      ::setrlimit(RLIMIT_CORE, &core);
                                      ::signal(SIGXFSZ, killed ? SIG_DFL : SIG_IGN);
                                  }});
        ::close(counts);
        ASSERT_GT(pid, 0);
        err.closeWrite();
        const std::string errors = readToEnd(err.read);
        const int status = waitFor(pid);
        EXPECT_EQ(standing(target), before);
        const QStringList left = temporariesOf(target);
        if (c.killed) {
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ)
                << describeWaitStatus(status) << "\n"
                << errors;
            // It was cut off mid-write: what it had written is under its temporary name.
            ASSERT_EQ(left.size(), 1);
            EXPECT_EQ(fs::file_size(folder + '/' + left[0].toStdString()), kLimit);
        } else {
            expectExit(status, kBatchIncomplete, errors);
            EXPECT_NE(errors.find("costupdater: the preview was not written to " + target +
                                  ": it cannot be written: File too large\n"),
                      std::string::npos)
                << errors;
            EXPECT_TRUE(left.isEmpty()) << left.join(u' ').toStdString();
        }
    }
}

// ---------------------------------------------------------------------------------------
// Closed outputs: the run goes on to its end, and a summary that was not written is
// never exit 0.

// A log reader that goes away (`costupdater --batch 2>&1 | head -1`) before the run
// writes: the test reads the first line, closes its end, and only then lets the run have
// the inventory. The progress that fails costs nothing; a summary that fails is exit 1.
TEST(BatchProgram, AReaderThatGoesAwayNeitherKillsNorCutsTheRun) {
    struct Case {
        const char* what;
        bool sharedPipe;  // standard output on the pipe with standard error
        int exitCode;
    };
    for (const Case c : {Case{"standard error alone", false, kBatchCompleted},
                         Case{"both on one pipe", true, kBatchIncomplete}}) {
        SCOPED_TRACE(c.what);
        const Installation inst;
        inst.settings({{"LockWaitSeconds", "60"}});
        Holder holder({"writing", inst.drive(), "Inventory", inst.inventory()});
        ASSERT_EQ(holder.state(), "ready");
        Pipe err, out;
        const pid_t pid = launch(inst, {"--price-list", inst.priceList()},
                                 {c.sharedPipe ? err.write : out.write, err.write});
        ASSERT_GT(pid, 0);
        err.closeWrite();
        out.closeWrite();
        // The guards' check reads beside the holder; the run then waits for it to let go.
        std::string line;
        while ((line = readLine(err.read)).rfind("costupdater: checking ", 0) == 0 ||
               line.find("% of the price list checked") != std::string::npos) {
        }
        EXPECT_EQ(line.rfind("costupdater: updating K:\\Data\\inventory.btr", 0), 0u) << line;
        err.closeRead();
        ASSERT_TRUE(holder.release());
        const std::string summary = c.sharedPipe ? std::string() : readToEnd(out.read);
        expectExit(waitFor(pid), c.exitCode, summary);
        if (!c.sharedPipe) {
            EXPECT_EQ(summary.rfind("K:\\Data\\inventory.btr: completed; ", 0), 0u) << summary;
        }
        const auto runs = inst.runs();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].outcome, "completed");
        expectTheRunsReport(inst, runs[0].id);
    }
}

// Standard output closed, or full: the run is whole, its report written, and the exit
// status says the summary (or a report on standard output) did not go out.
TEST(BatchProgram, AnOutputThatCannotBeWrittenIsExit1) {
    struct Case {
        const char* what;
        bool closed;  // standard output closed; else /dev/full
        QStringList more;
        std::string errHas;
    };
    const Case cases[] = {
        {"a closed standard output",
         true,
         {},
         "the summary was not written to standard output: Bad file descriptor"},
        {"a full standard output",
         false,
         {},
         "the summary was not written to standard output: No space left on device"},
        {"a preview's counts on a full standard output",
         false,
         {"--dry-run"},
         "the summary was not written to standard output: No space left on device"},
        {"the report on a full standard output",
         false,
         {"--report", "-"},
         "the report was not written: standard output: No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Installation inst;
        const int full = c.closed ? -1 : ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_TRUE(c.closed || full >= 0) << std::strerror(errno);
        Pipe err;
        const pid_t pid =
            launch(inst, QStringList{"--price-list", inst.priceList()} + c.more, {full, err.write});
        ASSERT_GT(pid, 0);
        if (full >= 0) ::close(full);
        err.closeWrite();
        const std::string errors = readToEnd(err.read);
        expectExit(waitFor(pid), kBatchIncomplete, errors);
        EXPECT_NE(errors.find("costupdater: " + c.errHas + '\n'), std::string::npos) << errors;
        if (c.more.contains("--dry-run")) {
            EXPECT_TRUE(inst.runs().empty());
            continue;
        }
        const auto runs = inst.runs();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].outcome, "completed");
        if (!c.more.contains("-")) expectTheRunsReport(inst, runs[0].id);
    }
}

// ---------------------------------------------------------------------------------------
// The window's run and the batch run on the same records and list.

class WindowAndBatch : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        installSettings();
    }
};

Row item(const std::string& number, int store, const std::string& style, const std::string& cost,
         const std::string& current) {
    return {{"Item Number", number},   {"Store Number", std::to_string(store)},
            {"Style", style},          {"Replacement Cost", cost},
            {"Current Cost", current}, {"Mark Up", "40"},
            {"Resale Price", "19.99"}, {"MSRP", "18.50"}};
}

TEST_F(WindowAndBatch, GiveTheSameRecordsAndReportRows) {
    const std::vector<Row> rows = {
        item("A1", 1, "00123", "1.00", "0.00"), item("A2", 2, "00123", "1.00", "4.00"),
        item("B1", 1, "00777", "2.00", "2.00"), item("C1", 3, "CX-9", "3.00", "0.00"),
        item("D1", 1, "00042", "5.00", "5.00"),
    };
    addRecords(rows, "Data");
    addRecords(rows, "Batch");
    writePriceList("123,5.25,9.5\r\n999,1,1\r\n777,abc,8\r\n\"CX-9\",0,12\r\n42,6,0\r\n");
    const std::string list = root() + "/program/" + kPriceListName;
    const Records before = readRecords(root(), dataFile("Data"));

    openWindow();
    dialogs.answer(Answer::Yes);  // the backup question
    dialogs.answer(Answer::Yes);  // the resale question
    dialogs.answer(Answer::Ok);   // the end of the run
    click("cmdStart");

    TempFolder home;
    // The window's run has no guards: the batch run lets the same list through.
    writePosIni(home.path(), root(), {{"GuardUnreadPercent", "50"}});
    const Ran ran =
        runProgram(home.path(), root(),
                   {"--batch", "--retail", "--accept-flagged", "--price-list",
                    QString::fromStdString(list), "--report", "batch.csv", "K:\\Batch\\"});
    expectRan(ran, kBatchCompleted);

    const Records byWindow = readRecords(root(), dataFile("Data"));
    EXPECT_NE(byWindow, before);
    EXPECT_EQ(readRecords(root(), dataFile("Batch")), byWindow);
    const QStringList reports =
        QDir(QString::fromStdString(root() + "/Data/Reports")).entryList(QDir::Files);
    ASSERT_EQ(reports.size(), 1) << reports.join(u' ').toStdString();
    const QStringList windowRows =
        fileLines(QString::fromStdString(root() + "/Data/Reports/") + reports[0]);
    EXPECT_GT(windowRows.size(), 5);
    EXPECT_EQ(fileLines(QString::fromStdString(root() + "/batch.csv")), windowRows);
}

// ---------------------------------------------------------------------------------------
// The program on an inventory on a server it reaches through the fault proxy: 40 styles
// of two records each, every record changed by the list, each price record committed on
// its own, so that the run's COMMITs come in a known order: the run's row in the journal,
// then one a price record.

constexpr int kFaultStyles = 40;
// The COMMIT as it goes over the link (an unnamed statement), not a BEGIN's "READ COMMITTED".
const std::string kCommitSent("\0COMMIT\0", 8);

class BatchOverAFaultyLink : public ::testing::Test {
protected:
    void SetUp() override {
        KX_NEED_PG_CLUSTER();
        database_ = PgCluster::shared().freshDatabase();
        ASSERT_FALSE(database_.empty());
        proxy_ = std::make_unique<FaultProxy>(PgCluster::shared().port());
        ASSERT_TRUE(proxy_->listening());
        std::vector<Row> rows;
        std::string list;
        for (int s = 0; s < kFaultStyles; ++s) {
            const std::string style = std::to_string(10000 + s);
            for (int store : {1, 2}) {
                rows.push_back(
                    item(style + "-" + std::to_string(store), store, style, "1.00", "1.00"));
            }
            list += style + ",5.00,12.50\r\n";
        }
        inst_.emplace(rows);
        inst_->writePriceList(list);
        ASSERT_TRUE(copyRecordFile(inst_->inventory(), directFile()));
        before_ = readRecords(inst_->drive(), directFile());
    }
    void TearDown() override {
        if (proxy_) proxy_->resume();
    }

    // The batch run on the server through the proxy, with `more` settings of [POS].
    Ran run(const std::map<std::string, std::string>& more = {}) {
        // Every record's cost goes from 1.00 to 5.00: no guard of a share here.
        std::map<std::string, std::string> pos = {{"Path", "S:\\Store2\\Data\\"},
                                                  {"GuardChangePercent", "0"}};
        pos.insert(more.begin(), more.end());
        inst_->settings(pos, {{"S", proxy_->url(database_)}});
        return inst_->run({"--price-list", inst_->priceList()});
    }
    std::string directFile() const {
        return PgCluster::shared().socketUrl(database_) + "#store2/data/inventory.btr";
    }
    // Records the server holds changed, read straight from it.
    long changedOnServer() const {
        return changedKeys(before_, readRecords(inst_->drive(), directFile())).size();
    }
    JournalRun journalRun() const {
        const std::vector<JournalRun> runs = journalRuns(inst_->drive(), directFile());
        return runs.empty() ? JournalRun{} : runs.back();
    }
    // A number the summary gives before `words` ("8 records written").
    static long said(const Ran& ran, const QString& words) {
        const QRegularExpression form(QStringLiteral("([0-9,]+) ") + words);
        const QRegularExpressionMatch m = form.match(ran.out);
        return m.hasMatch() ? m.captured(1).remove(u',').toLong() : -1;
    }

    std::string database_;
    std::unique_ptr<FaultProxy> proxy_;
    std::optional<Installation> inst_;
    Records before_;
};

// The answer to a commit lost after the server committed it: the run learns from the
// server that it did, goes on, and its count is what the server and its journal hold.
TEST_F(BatchOverAFaultyLink, ACommitWhoseAnswerIsLostIsCountedAsTheServerHoldsIt) {
    proxy_->withholdNextCommitReply(5);
    const Ran ran = run();
    expectRan(ran, kBatchCompleted);
    EXPECT_EQ(proxy_->commitsWithheld(), 1);
    EXPECT_TRUE(ran.out.contains(": completed; ")) << ran.out.toStdString();
    EXPECT_EQ(said(ran, QStringLiteral("records written")), 2 * kFaultStyles);
    EXPECT_EQ(changedOnServer(), 2 * kFaultStyles);
    const JournalRun r = journalRun();
    EXPECT_EQ(r.changes, 2 * kFaultStyles);
    EXPECT_EQ(r.outcome, "completed");
}

// The same with the server out of reach from then on: the run ends as a failed write with
// the count it can vouch for, and says what the inventory may also hold; the server had
// kept those too.
TEST_F(BatchOverAFaultyLink, ACommitTheServerCannotBeAskedAboutIsToldAsWhatItMayAlsoHold) {
    // The sixth COMMIT: the guards' check ends its read with one before the run's own.
    proxy_->withholdNextCommitReply(6, FaultProxy::AfterCut::Stall);
    const Ran ran = run({{"ServerReplySeconds", "2"}});
    expectRan(ran, kBatchIncomplete);
    EXPECT_TRUE(ran.out.contains(": failed; ")) << ran.out.toStdString();
    const long written = said(ran, QStringLiteral("records written"));
    EXPECT_EQ(written, 2 * 4) << ran.out.toStdString();
    EXPECT_EQ(said(ran, QStringLiteral("more, whose commit the server did not confirm")), 2)
        << ran.out.toStdString();
    EXPECT_TRUE(ran.out.contains("it may also hold 2 more")) << ran.out.toStdString();
    EXPECT_TRUE(ran.err.contains("status 96")) << ran.err.toStdString();
    EXPECT_TRUE(ran.err.contains("the run's end was not recorded in the journal: "))
        << ran.err.toStdString();
    proxy_->resume();
    EXPECT_EQ(changedOnServer(), written + 2);
    const JournalRun r = journalRun();
    EXPECT_EQ(r.changes, written + 2);
    EXPECT_TRUE(r.ended.empty()) << r.outcome;
}

// The link cut as the run's end is sent: the run says its end was not recorded and exits
// 1; the end is kept, and the file's next write (here the run's close, on a new
// connection) records it.
TEST_F(BatchOverAFaultyLink, ARunsEndCutOffIsToldAndWrittenByTheFilesNextWrite) {
    proxy_->cutWhenClientSends("ended IS NULL");
    const Ran ran = run();
    expectRan(ran, kBatchIncomplete);
    EXPECT_EQ(proxy_->connectionsCut(), 1);
    EXPECT_TRUE(ran.out.contains(": completed; ")) << ran.out.toStdString();
    EXPECT_TRUE(ran.err.contains("the run's end was not recorded in the journal: "))
        << ran.err.toStdString();
    std::ostringstream out, err;
    tool::Io io{out, err};
    const std::vector<std::string> runs = {"runs", directFile()};
    ASSERT_EQ(tool::runKxutil(runs, io), 0) << err.str();
    EXPECT_NE(out.str().find(", completed"), std::string::npos) << out.str();
    EXPECT_EQ(changedOnServer(), 2 * kFaultStyles);
}

// A server that keeps the link open and stops answering (its commit held up on the way):
// the run says it waits, gives up within the reply wait, and ends as a failed write;
// the session it left holds its records' locks, which others meet as any lock (84).
TEST_F(BatchOverAFaultyLink, AServerThatStopsAnsweringIsGivenUpOnAndToldWhileItWaits) {
    proxy_->stallWhenClientSends(kCommitSent, 5);
    const Ran ran = run({{"ServerReplySeconds", "2"}, {"LockWaitSeconds", "1"}});
    expectRan(ran, kBatchIncomplete);
    const QRegularExpression waiting(
        QStringLiteral("waiting for the server at postgresql://kestrix@127\\.0\\.0\\.1:%1/%2: no "
                       "answer for [0-9.]+ s \\(giving up at 3 s\\)")
            .arg(proxy_->port())
            .arg(QString::fromStdString(database_)));
    EXPECT_TRUE(waiting.match(ran.err).hasMatch()) << ran.err.toStdString();
    EXPECT_TRUE(ran.err.contains("did not answer within 3 s")) << ran.err.toStdString();
    EXPECT_EQ(said(ran, QStringLiteral("records written")), 2 * 4) << ran.out.toStdString();
    EXPECT_TRUE(ran.out.contains("it may also hold 2 more")) << ran.out.toStdString();

    // The fifth price record's records, locked by the session the run left behind.
    VAccess terminal;
    terminal.setDictionaryPath(QString::fromStdString(inst_->drive()));
    terminal.setTable(QStringLiteral("Inventory"));
    terminal.setFilePath(QString::fromStdString(directFile()));
    ASSERT_EQ(terminal.Open(), status::Success) << terminal.lastError().toStdString();
    terminal.setKeyIndex(0);
    terminal.setLockWait(100);
    terminal.setField(QStringLiteral("Item Number"), QStringLiteral("10004-1"));
    terminal.setField(QStringLiteral("Store Number"), QStringLiteral("1"));
    ASSERT_EQ(terminal.GetEqual(), status::Success) << terminal.lastError().toStdString();
    terminal.setField(QStringLiteral("Quantity On Hand"), QStringLiteral("3"));
    EXPECT_EQ(terminal.Update(), status::RecordInUse) << terminal.lastError().toStdString();
    // The commit never reached the server: it holds what the run vouched for.
    EXPECT_EQ(changedOnServer(), 2 * 4);
}

}  // namespace
}  // namespace kx::test
