// run_bench: the whole update run on generated data, against plain SQLite programs
// that apply the same price list to copies of the same records.
//
//   run_bench [--records N] [--lines M] [--huge] [--terminals T] [--sale-pause US]
//             runs at N / 4 and N records (defaults 1,000,000 records, a quarter as many
//             price lines, 20 terminals, 10,000 us); --huge adds 4 N (slow: minutes)
//   run_bench --make DIR [--records N] [--lines M]   only makes the data, in DIR
//   run_bench --child MODE DIR [FILE]   one side on DIR's data (or on FILE), to profile
//             it; MODE is journal, run, preview, reference, loop or scan
//   run_bench --help   the usage; unknown options give it with exit status 2
//
// Every size is measured in two layouts: the records inserted in the price list's order,
// and the same records shuffled (a fixed seed), as a store's file is once its items were
// added over years: there the records a stretch of price lines matches lie scattered.
//
// The journalled run is the run as the window and the batch run make it (runPriceList):
// the price list read through and digested, the run's row in the change journal, the
// run (every changed record journalled with its write), the run's end, and the report
// written from the journal to a CSV file. Its time is split at the run's last yield:
// the run before it (with the table's close, which runs the last checkpoint), the
// report after it. The run without the journal is the program's run code alone
// (UpdateRun over VAccess, the price list read by the program's reader, its writes
// gathered for the commit interval, committed, then a yield to the Qt event loop, as
// the window's run does). Both run with the retail option on, all stores. Each tells
// its commits.
//
// The plain programs (sqlite_reference.h), in the same conditions (WAL, synchronous
// NORMAL, SQLite's default page cache, one transaction, their close on the clock): the
// bench's first reference, one UPDATE ... FROM from a temporary table through an SQL
// function; a loop with a lookup by key 7 per price line, each record patched in place
// and written back; and a scan in position order against the list in a hash map. The
// faster of the loop and the scan is the strongest: the run's target is measured
// against it, time and bytes written. Every side must leave records byte-identical to
// the UPDATE ... FROM's. The preview (previewPriceList into a ChangeList) must leave its
// file as it was, count the records the run writes and hold the rows of the run's report.
//
// The data is made once per size. The sides run in three rounds, every side of a round
// on a fresh copy of the data, in a process of its own (so that its peak memory, VmHWM,
// and its writes, from /proc/self/io at its end, are its own), one after the other with
// the journalled run in the middle between the loop and the scan: each ratio is the
// median of its three rounds' ratios, each taken between two sides of the same round.
// The second round runs the sides the other way round, so that none always goes first.
// Before each side the disk catches up on what the one before it left in the page cache
// (the page cache itself stays as it is): a side's clock pays for its own writes only.
// The sizes a quarter apart show what holds of the run's memory: its plan grows with
// the inventory up to its fixed budget and no further, so the journalled run stays under
// 64 MB at every size and grows from the smallest size to the largest by no more than
// the plan's budget.
//
// Then the runs beside point-of-sale terminals: the journalled run and the run without
// the journal, each on another copy, while T terminals (processes of their own,
// --terminals 0 leaves this out) sell from it, as a terminal sells: read a record by
// key 0, add 1 to "Quantity On Hand", Update (autocommit, the table control's own
// 100 ms lock wait); on 84 wait a little (0.2 to 1 ms) and try again, on 80 read it again
// and sell again. Between sales a terminal pauses --sale-pause microseconds (0: back to
// back). Their write latency is the time from the start of a sale to its successful
// Update, retries and their pauses included, over the sales begun while the run wrote
// (from its start to its last yield: the journalled run's report left out), for all and
// for each terminal. Afterwards every record must equal the reference's but for its
// "Quantity On Hand", which must have grown by exactly the sales the terminals were told
// were written to that record: none lost, none counted twice.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/change_list.h"
#include "app/price_list.h"
#include "app/run_plan.h"
#include "app/run_session.h"
#include "app/run_settings.h"
#include "app/update_run.h"
#include "bench/bench_common.h"
#include "bench/bench_sales.h"
#include "bench/record_layout.h"
#include "bench/sqlite_reference.h"
#include "engine/dictionary.h"
#include "engine/engine_start.h"
#include "engine/key_codec.h"
#include "platform/codepage.h"
#include "platform/numtext.h"
#include "recordmgr/vaccess.h"
#include "tools/demo_data.h"

namespace fs = std::filesystem;

namespace {

using namespace kx::bench;

// The shuffled layout's permutation: fixed, so that every run measures the same file.
constexpr std::uint32_t kShuffleSeed = 7919;

std::string priceListPath(const std::string& dir) { return dir + "/" + kx::kPriceListName; }
std::string dataPath(const std::string& dir, const char* name) { return dir + "/Data/" + name; }
// The data as made, kept as it was: the copies below start from it.
std::string inventoryPath(const std::string& dir) { return dataPath(dir, "inventory.btr"); }
std::string referencePath(const std::string& dir) { return dataPath(dir, "reference.btr"); }
std::string reportPath(const std::string& dir) { return dir + "/report.csv"; }

// --- what a side says at its end -----------------------------------------------------

// A side's figures: its process prints them as one line of NAME=VALUE (sayFigures), the
// driver reads them back (readFigures) and adds the peak memory the kernel kept.
struct ChildResult {
    bool ok = false;
    long long updated = 0;
    double seconds = 0;
    // The run's start and its last yield on the monotonic clock (the runs): the span in
    // which it writes.
    long long startNs = 0, yieldNs = 0;
    double reportSeconds = 0;  // the journalled run's report, within `seconds`
    long long rows = 0;        // the preview's rows
    long long commits = 0;     // the transactions that held its writes
    // From /proc/self/io: the bytes its write calls took (wchar), those it sent on
    // towards the disk (write_bytes), and those of them that never got there because
    // their file was deleted first (cancelled_write_bytes: a temporary table's pages).
    long long wchar = 0, writeBytes = 0, cancelledBytes = 0;
    long long diskBytes() const { return writeBytes - cancelledBytes; }
    // The process's own peak (VmHWM, in KiB, read at its end): unlike ru_maxrss, which
    // the kernel keeps across exec, it holds nothing of the driver it was forked from.
    long long peakKib = 0;
    double peakMegabytes = 0;
    // The journalled run without its report.
    double runSeconds() const { return seconds - reportSeconds; }
};

using CountField = std::pair<const char*, long long ChildResult::*>;
constexpr CountField kCountFields[] = {
    {"updated", &ChildResult::updated},  {"start_ns", &ChildResult::startNs},
    {"yield_ns", &ChildResult::yieldNs}, {"rows", &ChildResult::rows},
    {"commits", &ChildResult::commits},  {"peak_kib", &ChildResult::peakKib},
};
// Named as /proc/self/io names them.
constexpr CountField kWriteFields[] = {
    {"wchar", &ChildResult::wchar},
    {"write_bytes", &ChildResult::writeBytes},
    {"cancelled_write_bytes", &ChildResult::cancelledBytes},
};
constexpr std::pair<const char*, double ChildResult::*> kTimeFields[] = {
    {"seconds", &ChildResult::seconds},
    {"report_seconds", &ChildResult::reportSeconds},
};

// Read at the side's end, after its clock has stopped.
void readOwnPeak(ChildResult& figures) {
    std::unique_ptr<FILE, int (*)(FILE*)> status(std::fopen("/proc/self/status", "r"), std::fclose);
    if (!status) return;
    char line[256];
    while (std::fgets(line, sizeof line, status.get())) {
        if (std::sscanf(line, "VmHWM: %lld kB", &figures.peakKib) == 1) return;
    }
}

void readOwnWrites(ChildResult& figures) {
    std::unique_ptr<FILE, int (*)(FILE*)> io(std::fopen("/proc/self/io", "r"), std::fclose);
    if (!io) return;
    char name[64];
    long long value = 0;
    while (std::fscanf(io.get(), " %63[^:]: %lld", name, &value) == 2) {
        for (const auto& [field, member] : kWriteFields) {
            if (std::strcmp(field, name) == 0) figures.*member = value;
        }
    }
}

int sayFigures(ChildResult figures) {
    readOwnWrites(figures);
    readOwnPeak(figures);
    for (const auto& [name, member] : kTimeFields) std::printf("%s=%.6f ", name, figures.*member);
    for (const auto& [name, member] : kCountFields) std::printf("%s=%lld ", name, figures.*member);
    for (const auto& [name, member] : kWriteFields) std::printf("%s=%lld ", name, figures.*member);
    std::printf("\n");
    return 0;
}

// False unless the line holds at least the side's count and time.
bool readFigures(const std::string& line, ChildResult& figures) {
    std::istringstream words(line);
    std::string word;
    bool updated = false, seconds = false;
    while (words >> word) {
        const auto equals = word.find('=');
        if (equals == std::string::npos) return false;
        const std::string name = word.substr(0, equals);
        const char* value = word.c_str() + equals + 1;
        using Fields = std::span<const CountField>;
        for (const Fields fields : {Fields(kCountFields), Fields(kWriteFields)}) {
            for (const auto& [field, member] : fields) {
                if (name == field) figures.*member = std::strtoll(value, nullptr, 10);
            }
        }
        for (const auto& [field, member] : kTimeFields) {
            if (name == field) figures.*member = std::strtod(value, nullptr);
        }
        updated = updated || name == "updated";
        seconds = seconds || name == "seconds";
    }
    return updated && seconds;
}

// --- the run, as the window drives it, without the window --------------------------

class BenchHost : public kx::RunHost {
public:
    explicit BenchHost(Clock::time_point start) : lastYield_(start) {}
    bool retailPriceChecked() const override { return true; }
    bool cancelRequested() const override { return false; }
    void setCaption(const QString& caption) override { caption_ = caption; }
    LockAnswer tableLocked(kx::Operation) override { return LockAnswer::WaitAgain; }
    void tableUnlocked(kx::Operation) override {}
    void progressed(double, std::int32_t) override { lastYield_ = Clock::now(); }

    // The run's last yield (after its last commit but the final one, which follows
    // within a commit interval); the start when it never yielded.
    Clock::time_point lastYield() const { return lastYield_; }

private:
    QString caption_;
    Clock::time_point lastYield_;
};

bool openInventory(kx::VAccess& inventory, const std::string& dir, const std::string& path) {
    inventory.setDictionaryPath(QString::fromStdString(dir + "/"));
    inventory.setTable("Inventory");
    inventory.setFilePath(QString::fromStdString(path));
    if (inventory.Open() == kx::status::Success) return true;
    std::fprintf(stderr, "%s: %s\n", path.c_str(), qPrintable(inventory.lastError()));
    return false;
}

// The run's commit interval: the program's default, or KX_BENCH_COMMIT_MS to try others.
int commitIntervalMs() {
    const char* given = std::getenv("KX_BENCH_COMMIT_MS");
    return given ? std::atoi(given) : kx::kDefaultCommitIntervalMs;
}

// The request as the window makes it for this data: all stores, no markup.
kx::RunRequest benchRequest(const std::string& dir) {
    kx::RunRequest request;
    request.priceList = priceListPath(dir);
    request.dataFolder = QString::fromStdString(dir + "/Data/");
    request.lockWaitMs = 10'000;
    request.commitIntervalMs = commitIntervalMs();
    // The list stands still from its making; the wait for a list still being copied in
    // would only be idle time in the figures.
    request.settle = kx::SettleTimes{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    return request;
}

bool completed(const char* who, const kx::RunOutcome& outcome) {
    if (outcome.end == kx::RunOutcome::End::Completed) return true;
    std::fprintf(stderr, "%s: did not complete: %s%s\n", who, outcome.readError.c_str(),
                 qPrintable(outcome.writeError));
    return false;
}

// On the clock monotonicNs reads, which every process of the machine shares.
long long nanoseconds(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The run without the journal: its count, time, span and commits.
int runChild(int argc, char** argv, const std::string& dir, const std::string& path) {
    QCoreApplication app(argc, argv);
    kx::VAccess inventory;
    if (!openInventory(inventory, dir, path)) return 1;
    const auto t0 = Clock::now();
    ChildResult figures;
    std::string why;
    auto file = kx::FileSource::open(priceListPath(dir), why);
    if (!file) {
        std::fprintf(stderr, "run: %s: %s\n", priceListPath(dir).c_str(), why.c_str());
        return 1;
    }
    kx::PriceListReader prices(*file);
    BenchHost host(t0);
    kx::UpdateRun run(inventory, host, -1, false, 10'000);
    run.setCommitInterval(std::chrono::milliseconds(commitIntervalMs()));
    // With the list's size, as the window's run: it tells the host its progress.
    const kx::RunOutcome outcome = run.apply(prices, file->size());
    (void)inventory.Close();  // the run committed its writes
    figures.seconds = secondsSince(t0);
    figures.startNs = nanoseconds(t0);
    figures.yieldNs = nanoseconds(host.lastYield());
    if (!completed("run", outcome)) return 1;
    figures.updated = outcome.updateCount;
    figures.commits = outcome.commits;
    return sayFigures(figures);
}

// The journalled run, its report into DIR/report.csv: its time all of it, close
// included, and report_seconds the part after the run's last yield, which is the report
// but for the writes of the last commit interval and the run's end in the journal (a
// few milliseconds).
int journalChild(int argc, char** argv, const std::string& dir, const std::string& path) {
    QCoreApplication app(argc, argv);
    kx::VAccess inventory;
    if (!openInventory(inventory, dir, path)) return 1;
    const auto t0 = Clock::now();
    ChildResult figures;
    BenchHost host(t0);
    const kx::RunSummary summary = kx::runPriceList(inventory, host, benchRequest(dir),
                                                    QString::fromStdString(reportPath(dir)));
    figures.reportSeconds = secondsSince(host.lastYield());
    (void)inventory.Close();  // the run committed its writes
    figures.seconds = secondsSince(t0);
    figures.startNs = nanoseconds(t0);
    figures.yieldNs = nanoseconds(host.lastYield());
    if (!completed("journalled run", summary.outcome)) return 1;
    if (summary.journalRun == 0 || !summary.reportError.isEmpty()) {
        std::fprintf(stderr, "journalled run: no journal or no report: %s\n",
                     qPrintable(summary.reportError));
        return 1;
    }
    figures.updated = summary.outcome.updateCount;
    figures.commits = summary.outcome.commits;
    return sayFigures(figures);
}

// The preview into a change list: the records it would write and the list's rows; its
// time from the list's opening to the table's close.
int previewChild(int argc, char** argv, const std::string& dir, const std::string& path) {
    QCoreApplication app(argc, argv);
    kx::VAccess inventory;
    if (!openInventory(inventory, dir, path)) return 1;
    const auto t0 = Clock::now();
    kx::ChangeList list;
    QString why;
    if (!list.open(&why)) {
        std::fprintf(stderr, "preview: %s\n", qPrintable(why));
        return 1;
    }
    BenchHost host(t0);
    const kx::RunSummary summary = kx::previewPriceList(inventory, host, benchRequest(dir), list);
    (void)inventory.Close();  // the run committed its writes
    ChildResult figures;
    figures.seconds = secondsSince(t0);
    if (!completed("preview", summary.outcome)) return 1;
    figures.updated = summary.outcome.updateCount;
    figures.rows = list.rowCount();
    return sayFigures(figures);
}

// --- a point-of-sale terminal beside the run -----------------------------------------

// --child terminal DIR FILE SEED LINES PAUSE_US OUT: says "ready WAIT_MS" (its lock wait)
// once its table is open and its keys are picked, sells until SIGTERM, then writes every
// sale to OUT, one line "START_NS LATENCY_NS BUSY CONFLICTS" each.
int terminalChild(char** argv) {
    struct sigaction sa {};
    sa.sa_handler = onTerminalStop;
    sigaction(SIGTERM, &sa, nullptr);
    const std::string dir = argv[3];
    std::mt19937 rng(std::uint32_t(std::strtoul(argv[5], nullptr, 10)));
    const long lines = std::max(1L, std::atol(argv[6]));
    const int pauseUs = std::atoi(argv[7]);

    kx::VAccess inventory;
    inventory.setDictionaryPath(QString::fromStdString(dir + "/"));
    inventory.setTable(QStringLiteral("Inventory"));
    inventory.setFilePath(QString::fromLocal8Bit(argv[4]));
    if (const auto s = inventory.Open(); s != kx::status::Success) {
        std::fprintf(stderr, "terminal: open gave %d: %s\n", s, qPrintable(inventory.lastError()));
        return 1;
    }
    return sellUntilStopped(inventory, lines, pauseUs, rng, argv[8]);
}
// --- the plain SQLite programs ---------------------------------------------------------

int referenceChild(kx::bench::ReferenceForm form, const std::string& dir, const std::string& path) {
    const ReferenceResult r =
        runSqliteReference(form, dir + "/" + kx::kDictionaryFileName, priceListPath(dir), path);
    if (!r.ok) return 1;
    ChildResult figures;
    figures.seconds = r.seconds;
    figures.updated = r.updated;
    figures.commits = 1;
    return sayFigures(figures);
}

// --child shuffle FROM TO: the shuffled layout, made in a process of its own so that
// the large cache it is made with never counts in a side's peak memory.
int shuffleChild(const std::string& from, const std::string& to) {
    std::string error;
    if (writeShuffled(from, to, kShuffleSeed, error)) return 0;
    std::fprintf(stderr, "run_bench: the shuffled layout: %s\n", error.c_str());
    return 1;
}

// --- the driver ----------------------------------------------------------------------

// One side in a process of its own on `file` (with the side's figures); not ok when it
// failed, which its standard error says.
ChildResult runInChild(const char* self, const char* mode, const std::string& dir,
                       const std::string& file) {
    ChildResult result;
    int out = -1;
    const pid_t pid = startChild(self, {mode, dir, file}, out);
    if (pid < 0) return result;
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(out, buffer, sizeof buffer)) > 0) text.append(buffer, std::size_t(n));
    close(out);
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && readFigures(text, result);
    // ru_maxrss (KiB) only where the side could not tell its own.
    result.peakMegabytes = double(result.peakKib > 0 ? result.peakKib : usage.ru_maxrss) / 1024.0;
    return result;
}

// Walks the records of two files side by side in insertion order, handing `visit` the
// bytes of each pair with the same position; false when the files cannot be read or do
// not hold the same positions.
bool walkRecordPairs(const std::string& pathA, const std::string& pathB,
                     const std::function<void(kx::ByteView, kx::ByteView)>& visit) {
    sqlite3* a = nullptr;
    sqlite3* b = nullptr;
    sqlite3_open_v2(pathA.c_str(), &a, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_open_v2(pathB.c_str(), &b, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* sa = nullptr;
    sqlite3_stmt* sb = nullptr;
    const char* sql = "SELECT pos, data FROM kx_records ORDER BY pos";
    sqlite3_prepare_v2(a, sql, -1, &sa, nullptr);
    sqlite3_prepare_v2(b, sql, -1, &sb, nullptr);
    bool comparable = sa && sb;
    while (comparable) {
        const int ra = sqlite3_step(sa);
        const int rb = sqlite3_step(sb);
        if (ra != rb ||
            (ra == SQLITE_ROW && sqlite3_column_int64(sa, 0) != sqlite3_column_int64(sb, 0))) {
            comparable = false;
        }
        if (!comparable || ra != SQLITE_ROW) break;
        visit(kx::ByteView(static_cast<const std::uint8_t*>(sqlite3_column_blob(sa, 1)),
                           std::size_t(sqlite3_column_bytes(sa, 1))),
              kx::ByteView(static_cast<const std::uint8_t*>(sqlite3_column_blob(sb, 1)),
                           std::size_t(sqlite3_column_bytes(sb, 1))));
    }
    sqlite3_finalize(sa);
    sqlite3_finalize(sb);
    sqlite3_close(a);
    sqlite3_close(b);
    return comparable;
}

// Records whose bytes differ between two files (-1 when they cannot be compared).
long differingRecords(const std::string& pathA, const std::string& pathB) {
    long differ = 0;
    const bool compared = walkRecordPairs(pathA, pathB, [&](kx::ByteView a, kx::ByteView b) {
        if (a.size() != b.size() || std::memcmp(a.data(), b.data(), a.size()) != 0) ++differ;
    });
    return compared ? differ : -1;
}

bool sameBytes(const std::string& pathA, const std::string& pathB) {
    std::unique_ptr<FILE, int (*)(FILE*)> a(std::fopen(pathA.c_str(), "rb"), std::fclose);
    std::unique_ptr<FILE, int (*)(FILE*)> b(std::fopen(pathB.c_str(), "rb"), std::fclose);
    if (!a || !b) return false;
    std::vector<char> bufferA(1 << 20), bufferB(1 << 20);
    for (;;) {
        const std::size_t na = std::fread(bufferA.data(), 1, bufferA.size(), a.get());
        const std::size_t nb = std::fread(bufferB.data(), 1, bufferB.size(), b.get());
        if (na != nb || std::memcmp(bufferA.data(), bufferB.data(), na) != 0) return false;
        if (na < bufferA.size()) return std::feof(a.get()) && std::feof(b.get());
    }
}

constexpr double kMegabyte = 1024.0 * 1024.0;

// The file with its write-ahead log, should one be left.
double fileMegabytes(const std::string& path) {
    std::error_code error;
    auto bytes = fs::file_size(path, error);
    if (error) return -1;
    if (const auto wal = fs::file_size(path + "-wal", error); !error) bytes += wal;
    return double(bytes) / kMegabyte;
}

// The pages of the change journal's tables and their indexes; -1 when this SQLite has
// no dbstat table.
double journalMegabytes(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* pages = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT coalesce(sum(d.pgsize), 0) FROM sqlite_schema AS s, dbstat AS d "
                       "WHERE s.tbl_name IN ('kx_runs', 'kx_edits', 'kx_changes', 'kx_run_notes') "
                       "AND d.name = s.name AND d.aggregate = TRUE",
                       -1, &pages, nullptr);
    double megabytes = -1;
    if (pages && sqlite3_step(pages) == SQLITE_ROW) {
        megabytes = double(sqlite3_column_int64(pages, 0)) / kMegabyte;
    }
    sqlite3_finalize(pages);
    sqlite3_close(db);
    return megabytes;
}

// A run beside the terminals against the reference (bench_sales.h's SalesCheck).
SalesCheck checkSales(const std::string& dir, const std::string& sold,
                      const std::map<std::string, long>& acknowledged) {
    SalesTally tally(dir, acknowledged);
    if (!tally.ready()) return SalesCheck();
    const bool compared = walkRecordPairs(
        sold, referencePath(dir), [&](kx::ByteView a, kx::ByteView b) { tally.pair(a, b); });
    return tally.finish(compared);
}

// A fresh copy of the data as made, in place of what an earlier side left there, written
// through to the disk: one still in the page cache would be written back during the next
// side's run, whose first checkpoint's sync would then wait on all of it.
bool freshCopy(const std::string& dir, const std::string& to) {
    std::error_code error;
    for (const char* side : {"", "-wal", "-shm"}) fs::remove(to + side, error);
    if (fs::copy_file(inventoryPath(dir), to, error) && syncFile(to)) return true;
    std::fprintf(stderr, "run_bench: %s could not be copied to the disk\n", to.c_str());
    return false;
}

// Has the disk catch up with what the side before left in the page cache (its last
// checkpoint, its report), so that the next side's syncs wait on its own writes only.
// The cached pages stay: every side finds the page cache as it comes.
void settleDisk(const std::string& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    syncfs(fd);
    close(fd);
}

// One side on its fresh copy `file`, after the side before it has settled.
ChildResult runSide(const char* self, const char* mode, const std::string& dir,
                    const std::string& file) {
    settleDisk(dir);
    ChildResult result = runInChild(self, mode, dir, file);
    if (!result.ok) {
        std::fprintf(stderr, "run_bench: the %s side failed on %s\n", mode, file.c_str());
    }
    return result;
}

struct MadeData {
    long long records = 0, lines = 0;
    double seconds = 0;
};

bool makeData(const std::string& dir, long records, long lines, MadeData& made) {
    kx::BenchDataOptions options;
    options.inventoryRecords = records;
    options.priceLines = lines;
    std::string error;
    kx::DemoSummary summary;
    const auto t0 = Clock::now();
    if (!kx::makeBenchData(dir, options, error, &summary)) {
        std::fprintf(stderr, "run_bench: %s\n", error.c_str());
        return false;
    }
    made = {summary.records, summary.priceLines, secondsSince(t0)};
    return syncFile(inventoryPath(dir));
}

// The installation in `ordered` again in `shuffled`, its inventory's records shuffled
// (made by a child: see shuffleChild).
bool makeShuffled(const char* self, const std::string& ordered, const std::string& shuffled) {
    std::error_code error;
    const fs::path from(ordered);
    fs::create_directories(shuffled, error);
    for (const auto& entry : fs::recursive_directory_iterator(from, error)) {
        const fs::path to = fs::path(shuffled) / fs::relative(entry.path(), from);
        if (entry.is_directory()) {
            fs::create_directories(to, error);
        } else if (entry.path() != fs::path(inventoryPath(ordered))) {
            fs::copy_file(entry.path(), to, error);
        }
        if (error) break;
    }
    if (error) {
        std::fprintf(stderr, "run_bench: %s: %s\n", shuffled.c_str(), error.message().c_str());
        return false;
    }
    int out = -1;
    const pid_t pid =
        startChild(self, {"shuffle", inventoryPath(ordered), inventoryPath(shuffled)}, out);
    if (pid < 0) return false;
    close(out);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct TerminalFigures : SalesFigures {
    bool ok = false;
    ChildResult run;
    int lockWaitMs = 0;  // the terminals' lock wait (the table control's default)
    SalesCheck check;
};

// The side `mode` on a fresh copy while `terminals` terminals sell from it.
TerminalFigures runWithTerminals(const char* self, const std::string& dir, const char* mode,
                                 long lines, int terminals, int pauseUs) {
    TerminalFigures figures;
    const std::string sold = dataPath(dir, "contended.btr");
    if (!freshCopy(dir, sold)) return figures;
    std::error_code error;
    fs::remove(reportPath(dir), error);
    settleDisk(dir);
    struct Terminal {
        pid_t pid = -1;
        int out = -1;
        std::string sales;
    };
    std::vector<Terminal> started;
    bool ready = true;
    for (int t = 0; t < terminals && ready; ++t) {
        Terminal terminal;
        terminal.sales = dir + "/sales-" + std::to_string(t) + ".txt";
        terminal.pid = startChild(self,
                                  {"terminal", dir, sold, std::to_string(1 + t),
                                   std::to_string(lines), std::to_string(pauseUs), terminal.sales},
                                  terminal.out);
        std::string line;
        ready = terminal.pid > 0 && readLine(terminal.out, line) &&
                std::sscanf(line.c_str(), "ready %d", &figures.lockWaitMs) == 1;
        if (terminal.pid > 0) started.push_back(terminal);
    }
    if (ready) figures.run = runInChild(self, mode, dir, sold);
    bool ended = true;
    for (Terminal& terminal : started) kill(terminal.pid, SIGTERM);
    for (Terminal& terminal : started) {
        int status = 0;
        waitpid(terminal.pid, &status, 0);
        close(terminal.out);
        ended = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (!ready || !ended || !figures.run.ok) {
        std::fprintf(stderr, "run_bench: the %s side beside the terminals failed\n", mode);
        return figures;
    }

    std::vector<std::string> files;
    for (const Terminal& terminal : started) files.push_back(terminal.sales);
    figures.ok = readSales(files, figures.run.startNs, figures.run.yieldNs, figures);
    figures.check = checkSales(dir, sold, figures.acknowledged);
    fs::remove(sold, error);
    return figures;
}

// --- one layout at one size: the sides in rounds, the preview, the terminals ----------

constexpr int kRounds = 3;
constexpr double kReferenceTarget = 1.0;      // the journalled run against each reference
constexpr double kReportTarget = 1.3;         // with its report, against the strongest program
constexpr double kBytesTarget = 1.3;          // its bytes written, against the strongest's
constexpr double kJournalShareTarget = 1.15;  // the journalled run against the run without
constexpr double kPeakMegabytesTarget = 64;   // the runs' and the preview's
// The journalled run's growth in megabytes, smallest size to largest: the plan's bound.
constexpr double kPlanBudgetMegabytes = double(kx::kRunPlanBudgetBytes) / (1 << 20);
constexpr double kSaleP99TargetMs = 10;  // the terminals' beside the runs

enum Side { kUpdateFrom, kLoop, kScan, kJournalled, kPlain, kSideCount };

struct SideInfo {
    const char* mode;  // its --child mode
    const char* file;  // its copy, in Data/
    const char* name;
};
// The UPDATE ... FROM side's copy is referencePath(): every other side's records are
// compared with it.
constexpr SideInfo kSides[kSideCount] = {
    {"reference", "reference.btr", "SQL UPDATE ... FROM"},
    {"loop", "loop.btr", "plain loop by key 7"},
    {"scan", "scan.btr", "plain scan by position"},
    {"journal", "journalled.btr", "journalled run"},
    {"run", "plain.btr", "run without journal"},
};

// The journalled run in the middle, between the two plain programs it is measured
// against most; from one round to the next the order turns round, so that no side
// always comes first or last.
std::array<Side, kSideCount> roundOrder(int round) {
    if (round % 2 == 0) return {kUpdateFrom, kLoop, kJournalled, kScan, kPlain};
    return {kPlain, kScan, kJournalled, kLoop, kUpdateFrom};
}

using Rounds = std::vector<ChildResult>;

template <typename T>
T median(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename F>
auto perRound(const Rounds& rounds, F of) {
    std::vector<decltype(of(rounds.front()))> values;
    for (const ChildResult& r : rounds) values.push_back(of(r));
    return values;
}

// The run's own time: the journalled run's without its report (the others have none).
double runTime(const ChildResult& r) { return r.runSeconds(); }
double wholeTime(const ChildResult& r) { return r.seconds; }

// Round by round, `over`'s time against `under`'s (both sides of the same round).
std::vector<double> pairedRatios(const Rounds& over, double (*time)(const ChildResult&),
                                 const Rounds& under) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < over.size(); ++i)
        ratios.push_back(time(over[i]) / runTime(under[i]));
    return ratios;
}

std::string grouped(long long n) {
    std::string digits = std::to_string(n < 0 ? -n : n);
    for (auto at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return n < 0 ? "-" + digits : digits;
}

const char* met(bool target) { return target ? "met" : "NOT met"; }
const char* held(bool check) { return check ? "ok" : "FAILED"; }

double megabytes(long long bytes) { return double(bytes) / kMegabyte; }

// A row of the table: the median, then every round (or the one measurement).
void printCells(const char* label, const std::vector<double>& values, char unit) {
    std::printf("  %-32s %7.2f%c", label, median(values), unit);
    for (double v : values) std::printf(" %7.2f%c", v, unit);
    for (auto n = values.size(); n < std::size_t(kRounds); ++n) std::printf("%9s", "");
}

long long medianDiskBytes(const Rounds& rounds) {
    return median(perRound(rounds, [](const ChildResult& r) { return r.diskBytes(); }));
}

void printSide(const char* label, const Rounds& rounds, double (*time)(const ChildResult&)) {
    printCells(label, perRound(rounds, time), ' ');
    const auto peak = perRound(rounds, [](const ChildResult& r) { return r.peakMegabytes; });
    std::printf(
        "| %7.1f %9s %11.1f %9.1f\n", *std::max_element(peak.begin(), peak.end()),
        grouped(median(perRound(rounds, [](const ChildResult& r) { return r.commits; }))).c_str(),
        megabytes(medianDiskBytes(rounds)),
        megabytes(median(perRound(rounds, [](const ChildResult& r) { return r.wchar; }))));
}

// What one layout at one size came to against the targets, for the summary.
struct SizeVerdict {
    const char* layout = "";
    long long records = 0;
    const char* strongest = "";  // the faster plain program
    double updateFromRatio = 0, strongestRatio = 0, reportRatio = 0, bytesRatio = 0;
    double journalShare = 0, previewRatio = 0;
    double peakMegabytes = 0;  // the largest of the runs' and the preview's
    double journalledPeakMegabytes = 0, previewPeakMegabytes = 0;
    bool terminals = false;         // measured beside terminals
    double worstTerminalP99Ms = 0;  // the highest of any one terminal's, beside either run
    double longestSaleMs = 0;
    bool correct = false;  // every check held
};

// The sides in kRounds rounds, each round on fresh copies; false when a side could not
// run. `differ` sums the records of the other sides unlike their round's UPDATE ... FROM.
bool runRounds(const char* self, const std::string& dir, std::array<Rounds, kSideCount>& sides,
               long& differ) {
    differ = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (const SideInfo& side : kSides) {
            if (!freshCopy(dir, dataPath(dir, side.file))) return false;
        }
        std::error_code error;
        fs::remove(reportPath(dir), error);
        for (Side s : roundOrder(round)) {
            sides[s].push_back(runSide(self, kSides[s].mode, dir, dataPath(dir, kSides[s].file)));
            if (!sides[s].back().ok) return false;
        }
        for (Side s : {kLoop, kScan, kJournalled, kPlain}) {
            const long d = differingRecords(dataPath(dir, kSides[s].file), referencePath(dir));
            differ = d < 0 || differ < 0 ? -1 : differ + d;
        }
    }
    return true;
}

// The faster of the two plain programs, by their medians.
Side strongestOf(const std::array<Rounds, kSideCount>& sides) {
    return median(perRound(sides[kLoop], runTime)) <= median(perRound(sides[kScan], runTime))
               ? kLoop
               : kScan;
}

// The sides' table: each side's time round by round, then its peak memory, commits and
// writes.
void printSides(const std::array<Rounds, kSideCount>& sides, const ChildResult& preview,
                long long reportRows, double reportMegabytes) {
    std::printf("  %-32s %7s  %7s  %7s  %7s | %7s %9s %11s %9s\n", "seconds", "median", "round 1",
                "round 2", "round 3", "peak MB", "commits", "to disk MB", "wchar MB");
    for (Side s : {kUpdateFrom, kLoop, kScan, kJournalled}) {
        printSide(kSides[s].name, sides[s], runTime);
    }
    printCells("  with its report", perRound(sides[kJournalled], wholeTime), ' ');
    std::printf("| the report: %s rows, %.1f MB\n", grouped(reportRows).c_str(), reportMegabytes);
    printSide(kSides[kPlain].name, sides[kPlain], runTime);
    printSide("preview", {preview}, runTime);
    std::printf(
        "  (a round: UPDATE ... FROM, loop, journalled run, scan, run without journal; every\n"
        "  other round the other way round. Peak: VmHWM, the largest of the rounds; commits and\n"
        "  MB: medians, the journalled run's with its report. To disk: /proc/self/io's\n"
        "  write_bytes less its cancelled_write_bytes (the pages of files deleted first), the\n"
        "  WAL and its checkpoints both; wchar: its write calls)\n");
}

// The ratios, each round's and their median, against the targets; into `verdict`.
void printRatios(const std::array<Rounds, kSideCount>& sides, const ChildResult& preview,
                 double reportMegabytes, SizeVerdict& verdict) {
    const Rounds& journalled = sides[kJournalled];
    const Side strongest = strongestOf(sides);
    verdict.strongest = strongest == kLoop ? "loop" : "scan";
    const auto updateFrom = pairedRatios(journalled, runTime, sides[kUpdateFrom]);
    const auto versus = pairedRatios(journalled, runTime, sides[strongest]);
    const auto withReport = pairedRatios(journalled, wholeTime, sides[strongest]);
    const auto share = pairedRatios(journalled, runTime, sides[kPlain]);
    verdict.updateFromRatio = median(updateFrom);
    verdict.strongestRatio = median(versus);
    verdict.reportRatio = median(withReport);
    verdict.journalShare = median(share);
    verdict.previewRatio = preview.seconds / median(perRound(journalled, runTime));

    printCells("journalled run / UPDATE ... FROM", updateFrom, 'x');
    std::printf("  target at or under %.1fx: %s\n", kReferenceTarget,
                met(verdict.updateFromRatio <= kReferenceTarget));
    printCells("journalled run / loop", pairedRatios(journalled, runTime, sides[kLoop]), 'x');
    std::printf("\n");
    printCells("journalled run / scan", pairedRatios(journalled, runTime, sides[kScan]), 'x');
    std::printf("\n");
    std::printf("  the strongest plain program: the %s (%.2f s against the %s's %.2f s)\n",
                verdict.strongest, median(perRound(sides[strongest], runTime)),
                strongest == kLoop ? "scan" : "loop",
                median(perRound(sides[strongest == kLoop ? kScan : kLoop], runTime)));
    printCells("journalled run / strongest", versus, 'x');
    std::printf("  target at or under %.1fx: %s\n", kReferenceTarget,
                met(verdict.strongestRatio <= kReferenceTarget));
    printCells("  with its report / strongest", withReport, 'x');
    std::printf("  target at or under %.1fx: %s\n", kReportTarget,
                met(verdict.reportRatio <= kReportTarget));
    printCells("without journal / strongest",
               pairedRatios(sides[kPlain], runTime, sides[strongest]), 'x');
    std::printf("\n");
    printCells("journalled / without journal", share, 'x');
    std::printf("  target within %.2fx: %s\n", kJournalShareTarget,
                met(verdict.journalShare <= kJournalShareTarget));
    printCells("preview / journalled (median)", {verdict.previewRatio}, 'x');
    std::printf("  target no longer: %s\n", met(verdict.previewRatio <= 1));

    // The journalled run's writes hold its report's file too: that part is the file's
    // size, left out here.
    const double runBytes = megabytes(medianDiskBytes(journalled)) - std::max(0.0, reportMegabytes);
    const double strongestBytes = megabytes(medianDiskBytes(sides[strongest]));
    verdict.bytesRatio = runBytes / strongestBytes;
    std::printf(
        "  to disk: journalled run %.1f MB (its report's %.1f MB left out), the %s %.1f MB: "
        "%.2fx, target at most %.1fx: %s\n",
        runBytes, reportMegabytes, verdict.strongest, strongestBytes, verdict.bytesRatio,
        kBytesTarget, met(verdict.bytesRatio <= kBytesTarget));
}

void printFiles(const std::string& dir) {
    const std::string journalled = dataPath(dir, kSides[kJournalled].file);
    std::printf("  file: %.1f MB as made; %.1f MB after the journalled run",
                fileMegabytes(inventoryPath(dir)), fileMegabytes(journalled));
    if (const double journal = journalMegabytes(journalled); journal >= 0) {
        std::printf(" (its journal %.1f MB)", journal);
    }
    std::printf("; %.1f MB after the run without journal\n",
                fileMegabytes(dataPath(dir, kSides[kPlain].file)));
}

void printBeside(const char* label, const TerminalFigures& beside, const Rounds& alone) {
    const double seconds = beside.run.seconds;
    std::printf("    %-26s %7.2f %7.2fx %7s %7ld %7ld | %7.2f %7.2f %7.2f %7.2f\n", label, seconds,
                seconds / median(perRound(alone, wholeTime)), grouped(beside.sales).c_str(),
                beside.busy, beside.conflicts, beside.medianMs, beside.p99Ms,
                beside.worstTerminalP99Ms(), beside.maxMs);
}

// Each terminal's 99th percentile and longest sale beside one run, ten to a line.
void printTerminals(const char* label, const TerminalFigures& beside) {
    std::printf("    each terminal beside the %s, 99th / longest ms:", label);
    for (std::size_t t = 0; t < beside.perTerminal.size(); ++t) {
        if (t % 10 == 0) std::printf("\n     ");
        std::printf(" %.1f/%.1f", beside.perTerminal[t].p99Ms, beside.perTerminal[t].maxMs);
    }
    std::printf("\n");
}

// The journalled run and the run without journal, each beside the terminals; false when
// one could not run. Into `verdict`: the terminals' worst figures and whether every
// acknowledged sale is in the file, each once, and nothing else differs.
bool runBesideTerminals(const char* self, const std::string& dir, long lines, int terminals,
                        int pauseUs, const std::array<Rounds, kSideCount>& sides,
                        SizeVerdict& verdict, bool& kept) {
    const TerminalFigures journalled =
        runWithTerminals(self, dir, kSides[kJournalled].mode, lines, terminals, pauseUs);
    const TerminalFigures plain =
        runWithTerminals(self, dir, kSides[kPlain].mode, lines, terminals, pauseUs);
    if (!journalled.ok || !plain.ok) return false;
    std::printf(
        "  beside %d terminal%s (each: a sale, a %.1f ms pause, the next; a lock wait of %d ms, "
        "then 84),\n  their sales begun while the run wrote (from its start to its last yield):\n",
        terminals, terminals == 1 ? "" : "s", pauseUs / 1000.0, journalled.lockWaitMs);
    std::printf("    %-26s %7s %8s %7s %7s %7s | %7s %7s %7s %7s\n", "", "seconds", "alone",
                "sales", "got 84", "got 80", "median", "99th", "worst", "max ms");
    printBeside(kSides[kJournalled].name, journalled, sides[kJournalled]);
    printBeside(kSides[kPlain].name, plain, sides[kPlain]);
    std::printf("    (worst: the highest 99th percentile of any one terminal)\n");
    printTerminals(kSides[kJournalled].name, journalled);
    printTerminals(kSides[kPlain].name, plain);
    kept = true;
    for (const TerminalFigures* beside : {&journalled, &plain}) {
        const SalesCheck& check = beside->check;
        std::printf(
            "  check beside the %s: %s sales acknowledged, the quantities grew by %s; %lld lost, "
            "%lld beyond them, %ld records unlike the reference's in anything else: %s\n",
            beside == &journalled ? kSides[kJournalled].name : kSides[kPlain].name,
            grouped(beside->allSales).c_str(), grouped(check.quantityAdded).c_str(), check.lost,
            check.extra, check.otherDiffer, held(check.kept()));
        kept = kept && beside->run.updated == sides[kUpdateFrom].front().updated && check.kept();
        verdict.worstTerminalP99Ms =
            std::max(verdict.worstTerminalP99Ms, beside->worstTerminalP99Ms());
        verdict.longestSaleMs = std::max(verdict.longestSaleMs, beside->maxMs);
    }
    verdict.terminals = true;
    return true;
}

double largestPeak(const Rounds& rounds) {
    double peak = 0;
    for (const ChildResult& r : rounds) peak = std::max(peak, r.peakMegabytes);
    return peak;
}

// Measures and prints one layout of one size, on data made in `dir`; false when a side
// could not run.
bool measureLayout(const char* self, const std::string& dir, const char* layout,
                   const MadeData& made, int terminals, int pauseUs, SizeVerdict& verdict) {
    verdict.layout = layout;
    verdict.records = made.records;
    std::printf("\n== %s records, %s price lines, the records %s (%.1f MB)\n",
                grouped(made.records).c_str(), grouped(made.lines).c_str(), layout,
                fileMegabytes(inventoryPath(dir)));

    std::array<Rounds, kSideCount> sides;
    long differ = 0;
    if (!runRounds(self, dir, sides, differ)) return false;
    const long long reportRows = csvRows(reportPath(dir));
    const double reportMegabytes = fileMegabytes(reportPath(dir));

    const std::string previewFile = dataPath(dir, "preview.btr");
    if (!freshCopy(dir, previewFile)) return false;
    const ChildResult preview = runSide(self, "preview", dir, previewFile);
    if (!preview.ok) return false;
    const bool previewSameBytes = sameBytes(previewFile, inventoryPath(dir));
    const long previewDiffer = differingRecords(previewFile, inventoryPath(dir));

    printSides(sides, preview, reportRows, reportMegabytes);
    printRatios(sides, preview, reportMegabytes, verdict);
    printFiles(dir);

    const long long updated = sides[kUpdateFrom].front().updated;
    bool sameCounts = true;
    for (const Rounds& side : sides) {
        for (const ChildResult& r : side) sameCounts = sameCounts && r.updated == updated;
    }
    const bool recordsKept = sameCounts && differ == 0;
    std::printf(
        "  check: %s records updated by every side in every round; every side's records "
        "byte-identical to its round's UPDATE ... FROM's (%ld differ): %s\n",
        grouped(updated).c_str(), differ, held(recordsKept));
    const bool previewAgrees = previewSameBytes && previewDiffer == 0 &&
                               preview.updated == updated && preview.rows == reportRows;
    std::printf(
        "  check: the preview's file byte-identical afterwards (%ld records differ), its %s "
        "records and %s rows the run's: %s\n",
        previewDiffer, grouped(preview.updated).c_str(), grouped(preview.rows).c_str(),
        held(previewAgrees));

    bool salesKept = true;
    if (terminals > 0 &&
        !runBesideTerminals(self, dir, made.lines, terminals, pauseUs, sides, verdict, salesKept)) {
        return false;
    }

    verdict.journalledPeakMegabytes = largestPeak(sides[kJournalled]);
    verdict.previewPeakMegabytes = preview.peakMegabytes;
    verdict.peakMegabytes = std::max(
        {verdict.journalledPeakMegabytes, largestPeak(sides[kPlain]), preview.peakMegabytes});
    std::printf(
        "  peak memory: journalled run %.1f MB, run without journal %.1f MB, preview %.1f MB\n",
        verdict.journalledPeakMegabytes, largestPeak(sides[kPlain]), verdict.previewPeakMegabytes);
    verdict.correct = recordsKept && previewAgrees && salesKept;
    return true;
}

// A figure of the summary with its mark: "0.93x" or "1.07x NOT".
std::string marked(const char* format, double value, bool meets) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return std::string(text) + (meets ? "" : " NOT");
}

// The targets, a line for each layout at each size; true when every check held.
bool printSummary(const std::vector<SizeVerdict>& verdicts) {
    std::printf(
        "\n== targets (the medians of the rounds; NOT: the target is not met)\n"
        "  %-19s %9s | %-11s %-16s %-10s %-10s %-10s %-10s %-10s %-16s %s\n",
        "layout", "records", "/UPDATE", "/strongest", "+report", "bytes", "journal", "preview",
        "peak MB", "sales p99 / max", "checks");
    std::printf("  %-19s %9s | %-11s %-16s %-10s %-10s %-10s %-10s %-10s %-16s\n", "", "",
                "<= 1.0x", "<= 1.0x", "<= 1.3x", "<= 1.3x", "<= 1.15x", "<= 1x", "< 64",
                "<= 10 ms");
    bool correct = true;
    for (const SizeVerdict& v : verdicts) {
        const std::string strongest =
            marked("%.2fx", v.strongestRatio, v.strongestRatio <= kReferenceTarget) + " " +
            v.strongest;
        std::string sales = "-";
        if (v.terminals) {
            sales = marked("%.1f", v.worstTerminalP99Ms, v.worstTerminalP99Ms <= kSaleP99TargetMs);
            char longest[24];
            std::snprintf(longest, sizeof longest, " / %.0f", v.longestSaleMs);
            sales += longest;
        }
        std::printf(
            "  %-19s %9s | %-11s %-16s %-10s %-10s %-10s %-10s %-10s %-16s %s\n", v.layout,
            grouped(v.records).c_str(),
            marked("%.2fx", v.updateFromRatio, v.updateFromRatio <= kReferenceTarget).c_str(),
            strongest.c_str(),
            marked("%.2fx", v.reportRatio, v.reportRatio <= kReportTarget).c_str(),
            marked("%.2fx", v.bytesRatio, v.bytesRatio <= kBytesTarget).c_str(),
            marked("%.2fx", v.journalShare, v.journalShare <= kJournalShareTarget).c_str(),
            marked("%.2fx", v.previewRatio, v.previewRatio <= 1).c_str(),
            marked("%.1f", v.peakMegabytes, v.peakMegabytes < kPeakMegabytesTarget).c_str(),
            sales.c_str(), held(v.correct));
        correct = correct && v.correct;
    }
    std::printf(
        "  (/strongest: against the faster of the loop and the scan, named; bytes: to disk, the\n"
        "  journalled run's against the strongest program's; sales: the highest 99th percentile\n"
        "  of any one terminal, beside either run, and the longest sale; checks: records,\n"
        "  preview, sales)\n");
    const SizeVerdict& smallest = verdicts.front();
    const SizeVerdict& largest = verdicts.back();
    double highest = 0;
    for (const SizeVerdict& v : verdicts) highest = std::max(highest, v.journalledPeakMegabytes);
    const double growth = largest.journalledPeakMegabytes - smallest.journalledPeakMegabytes;
    std::printf(
        "  the journalled run's memory: %.1f MB at %s, %.1f MB at %s; under %.0f MB at every "
        "size (at most %.1f MB): %s; grown by %.1f MB, within the plan's bound of %.0f MB: %s\n",
        smallest.journalledPeakMegabytes, grouped(smallest.records).c_str(),
        largest.journalledPeakMegabytes, grouped(largest.records).c_str(), kPeakMegabytesTarget,
        highest, met(highest < kPeakMegabytesTarget), growth, kPlanBudgetMegabytes,
        met(growth <= kPlanBudgetMegabytes));
    std::printf("  every check (records, preview, sales): %s\n", held(correct));
    return correct;
}

constexpr const char* kLayouts[] = {"in price-list order", "shuffled"};

int driver(const char* self, const std::vector<long>& sizes, double linesPerRecord, int terminals,
           int pauseUs) {
    // Each figure as it comes, through a pipe or into a file too: a size takes minutes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const fs::path base = fs::temp_directory_path() / ("kx-run-bench-" + std::to_string(getpid()));
    std::printf(
        "run_bench: the update run against plain SQLite programs doing the same: one UPDATE ...\n"
        "  FROM, a loop by key 7, a scan in position order (four records a style, every fifth\n"
        "  style missing; retail option on; every side a process of its own on a fresh copy;\n"
        "  ratios: each round's, then their median). Two layouts at every size: the records in\n"
        "  the price list's order, and shuffled (seed %u), as a store's file is after years\n",
        kShuffleSeed);
    std::vector<SizeVerdict> verdicts;
    bool ran = true;
    for (const long records : sizes) {
        const std::string dir = (base / std::to_string(records)).string();
        const std::string dirs[] = {dir + "/ordered", dir + "/shuffled"};
        const long lines = std::max(1L, std::lround(double(records) * linesPerRecord));
        MadeData made;
        ran = makeData(dirs[0], records, lines, made) && makeShuffled(self, dirs[0], dirs[1]);
        if (ran) {
            std::printf("\n== made %s records and %s price lines in %.1f s, and shuffled\n",
                        grouped(made.records).c_str(), grouped(made.lines).c_str(), made.seconds);
        }
        for (int layout = 0; ran && layout < 2; ++layout) {
            SizeVerdict verdict;
            ran = measureLayout(self, dirs[layout], kLayouts[layout], made, terminals, pauseUs,
                                verdict);
            if (ran) verdicts.push_back(verdict);
        }
        fs::remove_all(dir);
        if (!ran) break;
    }
    fs::remove_all(base);
    if (!ran) {
        std::fprintf(stderr, "run_bench: a measurement failed\n");
        return 1;
    }
    return printSummary(verdicts) ? 0 : 1;
}

constexpr const char* kUsage =
    "usage: run_bench [--records N] [--lines M] [--huge] [--terminals T] [--sale-pause US]\n"
    "       run_bench --make DIR [--records N] [--lines M]\n"
    "       run_bench --child MODE DIR [FILE]\n"
    "  Measures the update run at N / 4 and N records (default 1,000,000; --huge adds 4 N),\n"
    "  each with its records in the price list's order and shuffled, against plain SQLite\n"
    "  programs doing the same, and beside T point-of-sale terminals (default 20; 0 leaves\n"
    "  them out) that pause US microseconds between sales (default 10,000). M price lines\n"
    "  (default N / 4). --make only makes the data in DIR; --child runs one side on DIR's\n"
    "  data (MODE: journal, run, preview, reference, loop or scan), to profile it.\n";

int usageError(const char* why) {
    std::fprintf(stderr, "run_bench: %s\n%s", why, kUsage);
    return 2;
}

int childMain(int argc, char** argv) {
    const char* mode = argv[2];
    const std::string dir = argv[3];
    if (std::strcmp(mode, "terminal") == 0) return argc == 9 ? terminalChild(argv) : 2;
    if (std::strcmp(mode, "shuffle") == 0) return argc == 5 ? shuffleChild(argv[3], argv[4]) : 2;
    if (argc > 5) return 2;
    const std::string file = argc == 5 ? argv[4] : inventoryPath(dir);
    if (std::strcmp(mode, "run") == 0) return runChild(argc, argv, dir, file);
    if (std::strcmp(mode, "journal") == 0) return journalChild(argc, argv, dir, file);
    if (std::strcmp(mode, "preview") == 0) return previewChild(argc, argv, dir, file);
    const std::string reference = argc == 5 ? file : referencePath(dir);
    if (std::strcmp(mode, "reference") == 0) {
        return referenceChild(ReferenceForm::UpdateFrom, dir, reference);
    }
    if (std::strcmp(mode, "loop") == 0)
        return referenceChild(ReferenceForm::KeyLoop, dir, reference);
    if (std::strcmp(mode, "scan") == 0) {
        return referenceChild(ReferenceForm::PositionScan, dir, reference);
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    kx::startEngine();
    if (argc >= 4 && std::strcmp(argv[1], "--child") == 0) return childMain(argc, argv);
    long records = 1'000'000;
    long lines = 0;  // a quarter of the records
    bool huge = false;
    long terminals = 20;
    long pauseUs = 10'000;
    const char* make = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::printf("%s", kUsage);
            return 0;
        }
        if (a == "--huge") {
            huge = true;
            continue;
        }
        const std::pair<const char*, long*> valued[] = {{"--records", &records},
                                                        {"--lines", &lines},
                                                        {"--terminals", &terminals},
                                                        {"--sale-pause", &pauseUs}};
        bool known = false;
        for (const auto& [name, value] : valued) {
            if (a != name) continue;
            known = true;
            if (i + 1 >= argc ||
                !number(argv[++i], name == std::string("--records") ? 4 : 0, *value)) {
                return usageError(
                    (a + " takes a whole number" + (a == "--records" ? " of at least 4" : ""))
                        .c_str());
            }
        }
        if (known) continue;
        if (a == "--make" && i + 1 < argc) {
            make = argv[++i];
            continue;
        }
        return usageError(("unknown option " + a).c_str());
    }
    if (lines <= 0) lines = records / 4;
    if (make) {
        MadeData made;
        // The reference's own copy too, for --child reference DIR.
        if (!makeData(make, records, lines, made) || !freshCopy(make, referencePath(make))) {
            return 1;
        }
        std::printf("%lld inventory records, %lld price lines, made in %.1f s\n", made.records,
                    made.lines, made.seconds);
        return 0;
    }
    std::vector<long> sizes{records / 4, records};
    if (huge) sizes.push_back(records * 4);
    return driver(argv[0], sizes, double(lines) / double(records), int(terminals), int(pauseUs));
}
