// run_bench: the whole update run on generated data, against a plain SQLite reference
// that applies the same price list to a copy of the same records.
//
//   run_bench [--records N] [--lines M] [--terminals T] [--sale-pause US]
//             (defaults 1,000,000 records, 250,000 lines, 2 terminals, 10,000 us)
//   run_bench --make DIR [--records N] [--lines M]   only makes the data, in DIR
//   run_bench --child MODE DIR [FILE]   one side on DIR's data (or on FILE), to profile
//             it; MODE is journal, run, preview or reference (which takes no FILE)
//
// The journalled run is the run as the window and the batch run make it (runPriceList):
// the price list read through and digested, the run's row in the change journal, the
// run (every changed record journalled with its write), the run's end, and the report
// written from the journal to a CSV file. Its time is split at the run's last yield:
// the run before it (with the table's close, which runs the last checkpoint), the
// report after it. The run without the journal is the program's run code alone
// (UpdateRun over VAccess, the price list read by the program's reader, one yield to
// the Qt event loop per price record, the writes of each price record committed before
// its yield). Both run with the retail option on, all stores. The reference, in the
// same conditions (synchronous NORMAL, WAL), reads the list with the same reader into
// a temporary table and applies it with one UPDATE ... FROM in one transaction; an SQL
// function registered on the connection writes the fields into the record bytes with
// the engine's own field codec, from texts made once per price line. Every clock
// includes its side's close. Both runs must leave records byte-identical to the
// reference's. The preview (previewPriceList into a ChangeList) must leave its file as
// it was, count the records the run writes and hold the rows of the run's report.
// Each side runs on its own copy of the data, in a process of its own, so that its peak
// memory (ru_maxrss) is its own; the journalled run is measured again at a quarter of
// the inventory to show that its memory does not grow with the inventory.
//
// Then the other side: the run without the journal on another copy of the same data
// while T point-of-sale terminals (processes of their own, --terminals 0 leaves this
// out) sell from it, as a terminal sells: read a record by key 0, add 1 to "Quantity On
// Hand", Update (autocommit, the table control's own 100 ms lock wait); on 84 wait a
// little (0.2 to 1 ms) and try again, on 80 read it again and sell again. Between sales
// a terminal pauses --sale-pause microseconds (0: back to back). Their write latency is
// the time from the start of a sale to its successful Update, retries and their pauses
// included, over the sales begun while the run went on. The run's time beside it is
// against the same reference; the plain run above stays the figure without terminals.
// Afterwards every record must equal the reference's but for the sales counted.

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/change_list.h"
#include "app/price_list.h"
#include "app/run_session.h"
#include "app/update_run.h"
#include "bench/bench_sales.h"
#include "engine/dictionary.h"
#include "engine/key_codec.h"
#include "platform/codepage.h"
#include "platform/numtext.h"
#include "recordmgr/vaccess.h"
#include "tools/demo_data.h"

namespace fs = std::filesystem;

namespace {

using namespace kx::bench;

std::string priceListPath(const std::string& dir) { return dir + "/" + kx::kPriceListName; }
// The data as made, kept as it was: the copies below start from it.
std::string inventoryPath(const std::string& dir) { return dir + "/Data/inventory.btr"; }
std::string journalledPath(const std::string& dir) { return dir + "/Data/journalled.btr"; }
std::string plainPath(const std::string& dir) { return dir + "/Data/plain.btr"; }
std::string previewPath(const std::string& dir) { return dir + "/Data/preview.btr"; }
std::string referencePath(const std::string& dir) { return dir + "/Data/reference.btr"; }
std::string contendedPath(const std::string& dir) { return dir + "/Data/contended.btr"; }
std::string reportPath(const std::string& dir) { return dir + "/report.csv"; }

// --- the run, as the window drives it, without the window --------------------------

class BenchHost : public kx::RunHost {
public:
    explicit BenchHost(Clock::time_point start) : lastYield_(start) {}
    bool retailPriceChecked() const override { return true; }
    bool cancelRequested() const override { return false; }
    void setCaption(const QString& caption) override { caption_ = caption; }
    LockAnswer tableLocked(std::int16_t) override { return LockAnswer::WaitAgain; }
    void tableUnlocked(std::int16_t) override {}
    void progressed(double, std::int32_t) override { lastYield_ = Clock::now(); }

    // The run's last yield (at the last price record, every record before it written
    // and committed); the start when it never yielded.
    Clock::time_point lastYield() const { return lastYield_; }

private:
    QString caption_;
    Clock::time_point lastYield_;
};

bool openInventory(kx::VAccess& inventory, const std::string& dir, const std::string& path) {
    inventory.setDictionaryPath(QString::fromStdString(dir + "/"));
    inventory.setTable("Inventory");
    inventory.setFilePath(QString::fromStdString(path));
    if (inventory.Open() == 0) return true;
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
    // would only be idle time in the figures (the quarter's list is seconds old).
    request.settle = kx::SettleTimes{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    return request;
}

bool completed(const char* who, const kx::RunOutcome& outcome) {
    if (outcome.end == kx::RunOutcome::End::Completed) return true;
    std::fprintf(stderr, "%s: did not complete: %s%s\n", who, outcome.readError.c_str(),
                 qPrintable(outcome.writeError));
    return false;
}

// The run without the journal. Prints "UPDATED SECONDS START_NS END_NS" (the run's span
// on the monotonic clock).
int runChild(int argc, char** argv, const std::string& dir, const std::string& path) {
    QCoreApplication app(argc, argv);
    kx::VAccess inventory;
    if (!openInventory(inventory, dir, path)) return 1;
    const auto t0 = Clock::now();
    const long long startNs = monotonicNs();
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
    const kx::RunOutcome outcome = run.apply(prices);
    inventory.Close();
    const double seconds = secondsSince(t0);
    const long long endNs = monotonicNs();
    if (!completed("run", outcome)) return 1;
    std::printf("%d %.6f %lld %lld\n", outcome.updateCount, seconds, startNs, endNs);
    return 0;
}

// The journalled run, its report into DIR/report.csv. Prints "UPDATED SECONDS START_NS
// END_NS REPORT_SECONDS": SECONDS all of it, close included; REPORT_SECONDS the part
// after the run's last yield, which is the report but for the last style's writes and
// the run's end in the journal (a few milliseconds).
int journalChild(int argc, char** argv, const std::string& dir, const std::string& path) {
    QCoreApplication app(argc, argv);
    kx::VAccess inventory;
    if (!openInventory(inventory, dir, path)) return 1;
    const auto t0 = Clock::now();
    const long long startNs = monotonicNs();
    BenchHost host(t0);
    const kx::RunSummary summary = kx::runPriceList(inventory, host, benchRequest(dir),
                                                    QString::fromStdString(reportPath(dir)));
    const double reportSeconds = secondsSince(host.lastYield());
    inventory.Close();
    const double seconds = secondsSince(t0);
    const long long endNs = monotonicNs();
    if (!completed("journalled run", summary.outcome)) return 1;
    if (summary.journalRun == 0 || !summary.reportError.isEmpty()) {
        std::fprintf(stderr, "journalled run: no journal or no report: %s\n",
                     qPrintable(summary.reportError));
        return 1;
    }
    std::printf("%d %.6f %lld %lld %.6f\n", summary.outcome.updateCount, seconds, startNs, endNs,
                reportSeconds);
    return 0;
}

// The preview into a change list. Prints "UPDATED SECONDS 0 0 0 ROWS": the records it
// would write and the list's rows; SECONDS from the list's opening to the table's close.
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
    inventory.Close();
    const double seconds = secondsSince(t0);
    if (!completed("preview", summary.outcome)) return 1;
    std::printf("%d %.6f 0 0 0 %lld\n", summary.outcome.updateCount, seconds,
                static_cast<long long>(list.rowCount()));
    return 0;
}

// --- a point-of-sale terminal beside the run -----------------------------------------

// --child terminal DIR FILE SEED LINES PAUSE_US OUT: says "ready WAIT_MS" (its lock wait)
// once its table is open and its keys are picked, sells until SIGTERM, then writes every sale to
// OUT, one line "START_NS LATENCY_NS BUSY CONFLICTS" each.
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
    if (const auto s = inventory.Open(); s != 0) {
        std::fprintf(stderr, "terminal: open gave %d: %s\n", s, qPrintable(inventory.lastError()));
        return 1;
    }
    return sellUntilStopped(inventory, lines, pauseUs, rng, argv[8]);
}

// --- the plain SQL reference ---------------------------------------------------------

struct InventoryFields {
    const kx::FieldDef* replacementCost;
    const kx::FieldDef* currentCost;
    const kx::FieldDef* resalePrice;
    const kx::FieldDef* msrp;
};

// kx_apply_price(data, cost text or NULL, retail text): the record with the cost rule
// and the retail rule applied, as the run applies them.
void applyPrice(sqlite3_context* ctx, int, sqlite3_value** args) {
    const auto* fields = static_cast<const InventoryFields*>(sqlite3_user_data(ctx));
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_value_blob(args[0]));
    std::vector<std::uint8_t> record(data, data + sqlite3_value_bytes(args[0]));
    const kx::CodePage& cp = kx::CodePage::system();
    if (sqlite3_value_type(args[1]) != SQLITE_NULL) {
        const std::string cost = reinterpret_cast<const char*>(sqlite3_value_text(args[1]));
        kx::writeField(*fields->replacementCost, cost, record, cp);
        std::int64_t current = 1;
        if (kx::parseScaled(kx::readField(*fields->currentCost, record, cp), 2, current) &&
            current == 0) {
            kx::writeField(*fields->currentCost, cost, record, cp);
        }
    }
    const std::string retail = reinterpret_cast<const char*>(sqlite3_value_text(args[2]));
    kx::writeField(*fields->resalePrice, retail, record, cp);
    kx::writeField(*fields->msrp, retail, record, cp);
    sqlite3_result_blob(ctx, record.data(), int(record.size()), SQLITE_TRANSIENT);
}

bool exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    std::fprintf(stderr, "reference: %s: %s\n", sql, sqlite3_errmsg(db));
    return false;
}

int referenceChild(const std::string& dir) {
    kx::Dictionary dictionary;
    if (auto fault = kx::loadDictionary(dir + "/" + kx::kDictionaryFileName, dictionary)) {
        std::fprintf(stderr, "reference: %s\n", fault->message().c_str());
        return 1;
    }
    const kx::TableDef* table = dictionary.findTable("Inventory");
    const kx::FieldDef* style = table->findField("Style");
    const InventoryFields fields{table->findField("Replacement Cost"),
                                 table->findField("Current Cost"), table->findField("Resale Price"),
                                 table->findField("MSRP")};
    const kx::KeyDef* styleKey = nullptr;
    for (const kx::KeyDef& k : table->spec.keys) {
        if (k.number == 7) styleKey = &k;
    }

    sqlite3* db = nullptr;
    if (sqlite3_open_v2(referencePath(dir).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK) {
        std::fprintf(stderr, "reference: %s\n", sqlite3_errmsg(db));
        return 1;
    }
    exec(db, "PRAGMA synchronous = NORMAL");
    sqlite3_create_function(db, "kx_apply_price", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                            const_cast<InventoryFields*>(&fields), applyPrice, nullptr, nullptr);

    const auto t0 = Clock::now();
    std::string why;
    auto file = kx::FileSource::open(priceListPath(dir), why);
    if (!file) {
        std::fprintf(stderr, "reference: %s\n", why.c_str());
        return 1;
    }
    if (!exec(db, "BEGIN IMMEDIATE") ||
        !exec(db,
              "CREATE TEMP TABLE prices (k7 BLOB PRIMARY KEY, style BLOB, cost TEXT, retail TEXT)"))
        return 1;
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO prices VALUES (?1, ?2, ?3, ?4)", -1, &insert,
                       nullptr);
    kx::PriceListReader prices(*file);
    kx::PriceRecord price;
    std::vector<std::uint8_t> image(table->spec.recordLength, ' ');
    kx::Bytes key;
    const kx::CodePage& cp = kx::CodePage::system();
    while (prices.next(price) == kx::PriceListReader::Result::Record) {
        std::string bytes = cp.encode(price.Style);
        if (bytes.size() > std::size_t(style->size)) continue;  // never equals a stored style
        bytes.resize(style->size, ' ');
        std::memcpy(image.data() + style->offset, bytes.data(), bytes.size());
        kx::encodeKey(*styleKey, image, key);
        sqlite3_bind_blob(insert, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(insert, 2, bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
        if (price.Cost != 0) {
            sqlite3_bind_text(insert, 3, kx::singleText(price.Cost).toUtf8().constData(), -1,
                              SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_null(insert, 3);
        }
        sqlite3_bind_text(insert, 4, kx::singleText(price.Retail).toUtf8().constData(), -1,
                          SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    const std::string update =
        "UPDATE kx_records SET ver = ver + 1, data = kx_apply_price(kx_records.data, p.cost, "
        "p.retail) FROM prices AS p WHERE kx_records.k7 = p.k7 AND substr(kx_records.data, " +
        std::to_string(style->offset + 1) + ", " + std::to_string(style->size) + ") = p.style";
    if (!exec(db, update.c_str())) return 1;
    const int changed = sqlite3_changes(db);
    if (!exec(db, "COMMIT")) return 1;
    // Its close runs the last checkpoint, as the run's own close does: both are timed.
    sqlite3_close(db);
    const double seconds = secondsSince(t0);
    std::printf("%d %.6f\n", changed, seconds);
    return 0;
}

// --- the driver ----------------------------------------------------------------------

struct ChildResult {
    bool ok = false;
    long updated = 0;
    double seconds = 0;
    double peakMegabytes = 0;
    long long startNs = 0, endNs = 0;  // the run's span (the runs only)
    double reportSeconds = 0;          // the journalled run's report, within `seconds`
    long long rows = 0;                // the preview's rows
    // The journalled run without its report.
    double runSeconds() const { return seconds - reportSeconds; }
};

// Starts this program as `--child ARGS...` with its standard output on a pipe.
pid_t startChild(const char* self, const std::vector<std::string>& args, int& outFd) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;  // dup2 makes the child's end inheritable
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv{const_cast<char*>(self), const_cast<char*>("--child")};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return -1;
    }
    outFd = out[0];
    return pid;
}

ChildResult runInChild(const char* self, const char* mode, const std::string& dir,
                       const std::string& file = {}) {
    ChildResult result;
    std::vector<std::string> args{mode, dir};
    if (!file.empty()) args.push_back(file);
    int out = -1;
    const pid_t pid = startChild(self, args, out);
    if (pid < 0) return result;
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(out, buffer, sizeof buffer)) > 0) text.append(buffer, std::size_t(n));
    close(out);
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    result.ok =
        WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
        std::sscanf(text.c_str(), "%ld %lf %lld %lld %lf %lld", &result.updated, &result.seconds,
                    &result.startNs, &result.endNs, &result.reportSeconds, &result.rows) >= 2;
    result.peakMegabytes = double(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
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
                       "WHERE s.tbl_name IN ('kx_runs', 'kx_changes', 'kx_run_notes') "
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

// The run beside the terminals against the reference: records that differ in anything
// but "Quantity On Hand" (-1 when the files cannot be compared), and how much the
// quantities grew in all.
struct SalesCheck {
    long otherDiffer = -1;
    long long quantityAdded = 0;
};

SalesCheck checkSales(const std::string& dir) {
    SalesCheck check;
    kx::Dictionary dictionary;
    if (kx::loadDictionary(dir + "/" + kx::kDictionaryFileName, dictionary)) return check;
    const kx::FieldDef* quantity = dictionary.findTable("Inventory")->findField("Quantity On Hand");
    const kx::CodePage& cp = kx::CodePage::system();
    const auto q0 = std::size_t(quantity->offset);
    const auto q1 = q0 + std::size_t(quantity->size);
    long differ = 0;
    const bool compared = walkRecordPairs(
        contendedPath(dir), referencePath(dir), [&](kx::ByteView a, kx::ByteView b) {
            const std::size_t la = a.size(), lb = b.size();
            if (la != lb || la < q1 || std::memcmp(a.data(), b.data(), q0) != 0 ||
                std::memcmp(a.data() + q1, b.data() + q1, la - q1) != 0) {
                ++differ;
                return;
            }
            std::int64_t qa = 0, qb = 0;
            if (!kx::parseScaled(kx::readField(*quantity, a, cp), 0, qa) ||
                !kx::parseScaled(kx::readField(*quantity, b, cp), 0, qb) || qa < qb) {
                ++differ;
                return;
            }
            check.quantityAdded += qa - qb;
        });
    if (compared) check.otherDiffer = differ;
    return check;
}

bool syncFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

// A copy written through to the disk: one still in the page cache would be written back
// during the next side's run, whose first checkpoint's sync would then wait on all of it.
bool copyToDisk(const std::string& from, const std::string& to) {
    std::error_code error;
    if (fs::copy_file(from, to, error) && syncFile(to)) return true;
    std::fprintf(stderr, "run_bench: %s could not be copied to the disk\n", to.c_str());
    return false;
}

bool makeData(const std::string& dir, long records, long lines) {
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
    std::printf("  data: %lld inventory records, %lld price lines, made in %.1f s\n",
                static_cast<long long>(summary.records), static_cast<long long>(summary.priceLines),
                secondsSince(t0));
    return syncFile(inventoryPath(dir)) && copyToDisk(inventoryPath(dir), referencePath(dir));
}

struct TerminalFigures : SalesFigures {
    bool ok = false;
    ChildResult run;
    int lockWaitMs = 0;  // the terminals' lock wait (the table control's default)
};

// Reads a line from `fd` up to its line end, a byte at a time.
bool readLine(int fd, std::string& line) {
    line.clear();
    char c;
    while (read(fd, &c, 1) == 1) {
        if (c == '\n') return true;
        line += c;
    }
    return false;
}

// The run on the contended copy while `terminals` terminals sell from it.
TerminalFigures runWithTerminals(const char* self, const std::string& dir, long lines,
                                 int terminals, int pauseUs) {
    TerminalFigures figures;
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
                                  {"terminal", dir, contendedPath(dir), std::to_string(1 + t),
                                   std::to_string(lines), std::to_string(pauseUs), terminal.sales},
                                  terminal.out);
        std::string line;
        ready = terminal.pid > 0 && readLine(terminal.out, line) &&
                std::sscanf(line.c_str(), "ready %d", &figures.lockWaitMs) == 1;
        if (terminal.pid > 0) started.push_back(terminal);
    }
    if (ready) figures.run = runInChild(self, "run", dir, contendedPath(dir));
    bool ended = true;
    for (Terminal& terminal : started) kill(terminal.pid, SIGTERM);
    for (Terminal& terminal : started) {
        int status = 0;
        waitpid(terminal.pid, &status, 0);
        close(terminal.out);
        ended = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (!ready || !ended || !figures.run.ok) {
        std::fprintf(stderr, "run_bench: the run beside the terminals failed\n");
        return figures;
    }

    std::vector<std::string> files;
    for (const Terminal& terminal : started) files.push_back(terminal.sales);
    figures.ok = readSales(files, figures.run.startNs, figures.run.endNs, figures);
    return figures;
}

constexpr double kPeakMegabytesTarget = 64;

const char* met(bool target) { return target ? "met" : "NOT met"; }

// The full-size sides, each run on its own copy of the same data.
struct FullRuns {
    ChildResult journalled, plain, reference, preview;
};

// Prints the full-size figures. False when a run's records differ from the reference's
// or the preview does not agree with the run or changed its file.
bool printFullSize(const std::string& dir, const FullRuns& r) {
    const ChildResult& j = r.journalled;
    const double run = j.runSeconds();
    const long long reportRows = csvRows(reportPath(dir));
    std::printf(
        "  update run (journal):    %ld records updated in %.2f s = %.0f records/s, peak memory "
        "%.1f MB (the list read and digested, the run journalled, its close; no report)\n",
        j.updated, run, j.updated / run, j.peakMegabytes);
    std::printf("    with its report:       %.2f s (the report: %lld rows in %.2f s)\n", j.seconds,
                reportRows, j.reportSeconds);
    std::printf(
        "  update run (no journal): %ld records updated in %.2f s = %.0f records/s, peak memory "
        "%.1f MB (the run and its close)\n",
        r.plain.updated, r.plain.seconds, r.plain.updated / r.plain.seconds, r.plain.peakMegabytes);
    std::printf(
        "  SQL reference:           %ld records updated in %.2f s = %.0f records/s, peak memory "
        "%.1f MB (its close included)\n",
        r.reference.updated, r.reference.seconds, r.reference.updated / r.reference.seconds,
        r.reference.peakMegabytes);

    const double journalRatio = run / r.plain.seconds;
    std::printf("  journal / no journal: %.2fx (target: within 15%%: %s); with the report %.2fx\n",
                journalRatio, met(journalRatio <= 1.15), j.seconds / r.plain.seconds);
    const double referenceRatio = run / r.reference.seconds;
    std::printf(
        "  journalled run / reference: %.2fx (target: within 2x: %s); with the report %.2fx\n",
        referenceRatio, met(referenceRatio <= 2), j.seconds / r.reference.seconds);
    std::printf(
        "  peak memory (target: < 64 MB): journalled run %.1f MB: %s; run without journal "
        "%.1f MB: %s\n",
        j.peakMegabytes, met(j.peakMegabytes < kPeakMegabytesTarget), r.plain.peakMegabytes,
        met(r.plain.peakMegabytes < kPeakMegabytesTarget));

    const double before = fileMegabytes(inventoryPath(dir));
    const double after = fileMegabytes(journalledPath(dir));
    const double journal = journalMegabytes(journalledPath(dir));
    std::printf("  file size: %.1f MB before; after the journalled run %.1f MB", before, after);
    if (journal >= 0) {
        std::printf(" (the journal's tables %.1f MB, %.0f%% of it)", journal,
                    100 * journal / after);
    }
    std::printf("; after the run without journal %.1f MB\n", fileMegabytes(plainPath(dir)));

    const long journalledDiffer = differingRecords(journalledPath(dir), referencePath(dir));
    const long plainDiffer = differingRecords(plainPath(dir), referencePath(dir));
    std::printf(
        "  records whose bytes differ from the reference's: %ld after the journalled run, %ld "
        "after the run without journal\n",
        journalledDiffer, plainDiffer);

    const ChildResult& p = r.preview;
    const double previewRatio = p.seconds / run;
    std::printf(
        "  preview: %ld records to write, %lld rows (the run's report: %lld) in %.2f s, %.2fx "
        "the journalled run (target: no longer than the run: %s; %.2fx with its report)\n",
        p.updated, p.rows, reportRows, p.seconds, previewRatio, met(previewRatio <= 1),
        p.seconds / j.seconds);
    const bool previewSameBytes = sameBytes(previewPath(dir), inventoryPath(dir));
    const long previewDiffer = differingRecords(previewPath(dir), inventoryPath(dir));
    std::printf(
        "  preview: peak memory %.1f MB (target: < 64 MB: %s); its file afterwards %s, records "
        "that differ from the data as made: %ld\n",
        p.peakMegabytes, met(p.peakMegabytes < kPeakMegabytesTarget),
        previewSameBytes ? "byte-identical" : "NOT byte-identical", previewDiffer);

    const long updated = r.reference.updated;
    return j.updated == updated && r.plain.updated == updated && journalledDiffer == 0 &&
           plainDiffer == 0 && p.updated == updated && p.rows == reportRows && previewSameBytes &&
           previewDiffer == 0;
}

// The run without the journal beside the terminals; false when it failed or its records
// are not the reference's with the sales added.
bool printBesideTerminals(const char* self, const std::string& dir, long lines, int terminals,
                          int pauseUs, const ChildResult& reference) {
    const TerminalFigures beside = runWithTerminals(self, dir, lines, terminals, pauseUs);
    if (!beside.ok) return false;
    const SalesCheck check = checkSales(dir);
    const double runSeconds = beside.run.seconds;
    std::printf(
        "  update run (no journal) beside %d terminal%s selling: %ld records updated in %.2f s, "
        "%.2fx the reference, peak memory %.1f MB\n",
        terminals, terminals == 1 ? "" : "s", beside.run.updated, runSeconds,
        runSeconds / reference.seconds, beside.run.peakMegabytes);
    std::printf(
        "  terminals' sales during the run (each terminal: a sale, %.1f ms pause, the next; "
        "a lock wait of %d ms, then 84):\n"
        "    %ld sales (%.0f a second), %ld got 84, %ld got 80; write latency median %.2f ms, "
        "99th percentile %.2f ms, max %.2f ms\n",
        pauseUs / 1000.0, beside.lockWaitMs, beside.sales, beside.sales / runSeconds, beside.busy,
        beside.conflicts, beside.medianMs, beside.p99Ms, beside.maxMs);
    std::printf(
        "  after it, records that differ from the reference but for the sales: %ld; "
        "quantity added %lld for %ld sales in all\n",
        check.otherDiffer, check.quantityAdded, beside.allSales);
    return beside.run.updated == reference.updated && check.otherDiffer == 0 &&
           check.quantityAdded == beside.allSales;
}

int driver(const char* self, long records, long lines, int terminals, int pauseUs) {
    const fs::path base = fs::temp_directory_path() / ("kx-run-bench-" + std::to_string(getpid()));
    std::printf("run_bench: the update run against a plain SQLite reference\n");
    std::printf("  (four records a style, every fifth style missing; retail option on)\n");

    const std::string full = (base / "full").string();
    if (!makeData(full, records, lines)) return 1;
    // Every side on its own copy, the data as made kept for the preview's check.
    std::vector<std::string> copies{journalledPath(full), plainPath(full), previewPath(full)};
    if (terminals > 0) copies.push_back(contendedPath(full));
    for (const std::string& copy : copies) {
        if (!copyToDisk(inventoryPath(full), copy)) {
            fs::remove_all(base);
            return 1;
        }
    }
    FullRuns runs;
    runs.journalled = runInChild(self, "journal", full, journalledPath(full));
    runs.plain = runInChild(self, "run", full, plainPath(full));
    runs.reference = runInChild(self, "reference", full);
    runs.preview = runInChild(self, "preview", full, previewPath(full));
    if (!runs.journalled.ok || !runs.plain.ok || !runs.reference.ok || !runs.preview.ok) {
        std::fprintf(stderr, "run_bench: a measurement failed\n");
        fs::remove_all(base);
        return 1;
    }
    const bool correct = printFullSize(full, runs);
    const bool salesKept = terminals == 0 || printBesideTerminals(self, full, lines, terminals,
                                                                  pauseUs, runs.reference);
    fs::remove_all(full);
    if (!correct) {
        std::fprintf(stderr,
                     "run_bench: records differ from the reference's, or the preview does not "
                     "agree with the run or changed its file\n");
    }

    const std::string quarter = (base / "quarter").string();
    if (!makeData(quarter, records / 4, lines / 4)) return 1;
    const ChildResult small = runInChild(self, "journal", quarter);
    const ChildResult smallReference = runInChild(self, "reference", quarter);
    fs::remove_all(base);
    if (!small.ok || !smallReference.ok) return 1;
    std::printf(
        "  update run (journal) at a quarter: %ld records updated in %.2f s (reference %.2f s: "
        "%.2fx), peak memory %.1f MB (%.1f MB at the full size)\n",
        small.updated, small.runSeconds(), smallReference.seconds,
        small.runSeconds() / smallReference.seconds, small.peakMegabytes,
        runs.journalled.peakMegabytes);
    return correct && salesKept ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--child") == 0) {
        const char* mode = argv[2];
        const std::string file = argc == 5 ? argv[4] : inventoryPath(argv[3]);
        if (std::strcmp(mode, "run") == 0 && argc <= 5) return runChild(argc, argv, argv[3], file);
        if (std::strcmp(mode, "journal") == 0 && argc <= 5)
            return journalChild(argc, argv, argv[3], file);
        if (std::strcmp(mode, "preview") == 0 && argc <= 5)
            return previewChild(argc, argv, argv[3], file);
        if (std::strcmp(mode, "reference") == 0 && argc == 4) return referenceChild(argv[3]);
        if (std::strcmp(mode, "terminal") == 0 && argc == 9) return terminalChild(argv);
        return 2;
    }
    long records = 1'000'000;
    long lines = 250'000;
    int terminals = 2;
    int pauseUs = 10'000;
    const char* make = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--records") == 0) records = std::atol(argv[i + 1]);
        if (std::strcmp(argv[i], "--lines") == 0) lines = std::atol(argv[i + 1]);
        if (std::strcmp(argv[i], "--terminals") == 0) terminals = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--sale-pause") == 0) pauseUs = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--make") == 0) make = argv[i + 1];
    }
    if (make) return makeData(make, records, lines) ? 0 : 1;
    return driver(argv[0], records, lines, std::max(0, terminals), std::max(0, pauseUs));
}
