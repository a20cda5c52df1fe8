// run_bench: the whole update run on generated data, against a plain SQLite reference
// that applies the same price list to a copy of the same records.
//
//   run_bench [--records N] [--lines M] [--terminals T] [--sale-pause US]
//             (defaults 1,000,000 records, 250,000 lines, 2 terminals, 10,000 us)
//   run_bench --make DIR [--records N] [--lines M]   only makes the data, in DIR
//   run_bench --child run DIR [FILE]    one run on DIR's data (or on FILE), to profile it
//
// The run is the program's own run code (UpdateRun over VAccess, the price list read by
// the program's reader, one yield to the Qt event loop per price record, the writes of
// each price record committed before its yield) with the retail option on, all stores.
// The reference, in the same conditions (synchronous NORMAL, WAL), reads the list with
// the same reader into a temporary table and applies it with one UPDATE ... FROM in one
// transaction; an SQL function registered on the connection writes the fields into the
// record bytes with the engine's own field codec, from texts made once per price line.
// Both must leave byte-identical records. Each side runs in a process of its own, so
// that its peak memory (ru_maxrss) is its own; the run is measured again at a quarter of
// the inventory to show that its memory does not grow with the inventory.
//
// Then the other side: the same run on another copy of the same data while T point-of-
// sale terminals (processes of their own, --terminals 0 leaves this out) sell from it,
// as a terminal sells: read a record by key 0, add 1 to "Quantity On Hand", Update
// (autocommit, the table control's own 100 ms lock wait); on 84 wait a little (0.2 to
// 1 ms) and try again, on 80 read it again and sell again. Between sales a terminal
// pauses --sale-pause microseconds (0: back to back). Their write latency is the time
// from the start of a sale to its successful Update, retries and their pauses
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
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/price_list.h"
#include "app/update_run.h"
#include "engine/dictionary.h"
#include "engine/key_codec.h"
#include "platform/codepage.h"
#include "platform/numtext.h"
#include "recordmgr/vaccess.h"
#include "tools/demo_data.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string priceListPath(const std::string& dir) { return dir + "/" + kx::kPriceListName; }
std::string inventoryPath(const std::string& dir) { return dir + "/Data/inventory.btr"; }
std::string referencePath(const std::string& dir) { return dir + "/Data/reference.btr"; }
std::string contendedPath(const std::string& dir) { return dir + "/Data/contended.btr"; }

// Nanoseconds on the monotonic clock, which all processes of the machine share.
long long monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// --- the run, as the window drives it, without the window --------------------------

class BenchHost : public kx::RunHost {
public:
    bool retailPriceChecked() const override { return true; }
    bool cancelRequested() const override { return false; }
    void setCaption(const QString& caption) override { caption_ = caption; }
    LockAnswer tableLocked(std::int16_t) override { return LockAnswer::WaitAgain; }
    void tableUnlocked(std::int16_t) override {}

private:
    QString caption_;
};

// Prints "UPDATED SECONDS START_NS END_NS" (the run's span on the monotonic clock).
int runChild(int argc, char** argv, const std::string& dir, const std::string& path) {
    QCoreApplication app(argc, argv);
    kx::VAccess inventory;
    inventory.setDictionaryPath(QString::fromStdString(dir + "/"));
    inventory.setTable("Inventory");
    inventory.setFilePath(QString::fromStdString(path));
    if (inventory.Open() != 0) {
        std::fprintf(stderr, "run: %s\n", qPrintable(inventory.lastError()));
        return 1;
    }
    const auto t0 = Clock::now();
    const long long startNs = monotonicNs();
    std::string why;
    auto file = kx::FileSource::open(priceListPath(dir), why);
    if (!file) {
        std::fprintf(stderr, "run: %s: %s\n", priceListPath(dir).c_str(), why.c_str());
        return 1;
    }
    kx::PriceListReader prices(*file);
    BenchHost host;
    const kx::RunOutcome outcome = kx::UpdateRun(inventory, host, -1, false, 10'000).apply(prices);
    inventory.Close();
    const double seconds = secondsSince(t0);
    const long long endNs = monotonicNs();
    if (outcome.end != kx::RunOutcome::End::Completed) {
        std::fprintf(stderr, "run: did not complete: %s%s\n", outcome.readError.c_str(),
                     qPrintable(outcome.writeError));
        return 1;
    }
    std::printf("%d %.6f %lld %lld\n", outcome.updateCount, seconds, startNs, endNs);
    return 0;
}

// --- a point-of-sale terminal beside the run -----------------------------------------

std::atomic<bool> terminalStop{false};

void onTerminalStop(int) { terminalStop = true; }

struct Sale {
    long long startNs = 0;
    long long latencyNs = 0;
    int busy = 0;       // 84s met by this sale
    int conflicts = 0;  // 80s met by this sale
};

struct SaleKey {
    QString item;
    QString store;
};

// The keys a terminal sells: the records of up to `styles` styles of the price list
// (its first `lines` styles), picked at random; so the terminals sell records the run
// also writes.
std::vector<SaleKey> pickKeys(kx::VAccess& inventory, long lines, int styles, std::mt19937& rng) {
    std::vector<SaleKey> keys;
    inventory.setKeyIndex(7);
    for (int i = 0; i < styles; ++i) {
        const QString style = QString::number(100000 + long(rng() % std::uint32_t(lines)));
        inventory.clearBuffer();
        inventory.setField(QStringLiteral("Style"), style);
        if (inventory.GetEqual() != 0) continue;  // a style the inventory lacks
        while (inventory.StatusCode() == 0 && inventory.Field(QStringLiteral("Style")) == style) {
            keys.push_back({inventory.Field(QStringLiteral("Item Number")),
                            inventory.Field(QStringLiteral("Store Number"))});
            inventory.GetNext();
        }
    }
    inventory.setKeyIndex(0);
    return keys;
}

void retryPause(std::mt19937& rng) {
    std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 800));
}

// One sale, tried again on 84 and 80 until it is written. False when the terminal was
// stopped before (or a failure ended it: reported on stderr, `failed` set).
bool sell(kx::VAccess& inventory, const SaleKey& key, std::mt19937& rng, Sale& sale, bool& failed) {
    sale = Sale{};
    const auto t0 = Clock::now();
    sale.startNs = monotonicNs();
    for (;;) {
        if (terminalStop) return false;
        inventory.clearBuffer();
        inventory.setField(QStringLiteral("Item Number"), key.item);
        inventory.setField(QStringLiteral("Store Number"), key.store);
        const auto found = inventory.GetEqual();
        if (found == 84) {
            ++sale.busy;
            retryPause(rng);
            continue;
        }
        bool ok = false;
        const int quantity = inventory.Field(QStringLiteral("Quantity On Hand")).toInt(&ok);
        if (found != 0 || !ok ||
            !inventory.setField(QStringLiteral("Quantity On Hand"),
                                QString::number(quantity + 1))) {
            std::fprintf(stderr, "terminal: read gave %d: %s\n", found,
                         qPrintable(inventory.lastError()));
            failed = true;
            return false;
        }
        for (;;) {
            const auto written = inventory.Update();
            if (written == 0) {
                sale.latencyNs =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
                return true;
            }
            if (written == 84) {
                ++sale.busy;
                if (terminalStop) return false;
                retryPause(rng);
                continue;  // nothing was written: the record read is still current
            }
            if (written == 80) {
                ++sale.conflicts;
                break;  // read it again and sell again
            }
            std::fprintf(stderr, "terminal: update gave %d: %s\n", written,
                         qPrintable(inventory.lastError()));
            failed = true;
            return false;
        }
    }
}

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
    const std::vector<SaleKey> keys = pickKeys(inventory, lines, 4096, rng);
    if (keys.empty()) {
        std::fprintf(stderr, "terminal: no records to sell\n");
        return 1;
    }
    std::vector<Sale> sales;
    sales.reserve(1 << 16);
    std::printf("ready %d\n", inventory.lockWait());
    std::fflush(stdout);

    bool failed = false;
    Sale sale;
    while (!terminalStop && !failed) {
        if (sell(inventory, keys[rng() % keys.size()], rng, sale, failed)) sales.push_back(sale);
        if (pauseUs > 0 && !terminalStop) {
            std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
        }
    }
    inventory.Close();
    FILE* out = std::fopen(argv[8], "w");
    if (!out) return 1;
    for (const Sale& s : sales) {
        std::fprintf(out, "%lld %lld %d %d\n", s.startNs, s.latencyNs, s.busy, s.conflicts);
    }
    return std::fclose(out) == 0 && !failed ? 0 : 1;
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
    const double seconds = secondsSince(t0);
    sqlite3_close(db);
    std::printf("%d %.6f\n", changed, seconds);
    return 0;
}

// --- the driver ----------------------------------------------------------------------

struct ChildResult {
    bool ok = false;
    long updated = 0;
    double seconds = 0;
    double peakMegabytes = 0;
    long long startNs = 0, endNs = 0;  // the run's span (the run only)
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
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                std::sscanf(text.c_str(), "%ld %lf %lld %lld", &result.updated, &result.seconds,
                            &result.startNs, &result.endNs) >= 2;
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

// Records whose bytes differ between the run's file and the reference's (-1 when the
// files cannot be compared).
long differingRecords(const std::string& dir) {
    long differ = 0;
    const bool compared = walkRecordPairs(
        inventoryPath(dir), referencePath(dir), [&](kx::ByteView a, kx::ByteView b) {
            if (a.size() != b.size() || std::memcmp(a.data(), b.data(), a.size()) != 0) ++differ;
        });
    return compared ? differ : -1;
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
    fs::copy_file(inventoryPath(dir), referencePath(dir));
    return true;
}

struct TerminalFigures {
    bool ok = false;
    ChildResult run;
    long sales = 0;      // begun while the run went on
    long allSales = 0;   // in all, before and after the run too
    long busy = 0;       // 84s met by the sales begun during the run
    long conflicts = 0;  // 80s met by them
    int lockWaitMs = 0;  // the terminals' lock wait (the table control's default)
    double medianMs = 0, p99Ms = 0, maxMs = 0;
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

    std::vector<long long> latencies;
    for (const Terminal& terminal : started) {
        FILE* in = std::fopen(terminal.sales.c_str(), "r");
        if (!in) return figures;
        long long startNs, latencyNs;
        int busy, conflicts;
        while (std::fscanf(in, "%lld %lld %d %d", &startNs, &latencyNs, &busy, &conflicts) == 4) {
            ++figures.allSales;
            if (startNs < figures.run.startNs || startNs > figures.run.endNs) continue;
            latencies.push_back(latencyNs);
            figures.busy += busy;
            figures.conflicts += conflicts;
        }
        std::fclose(in);
    }
    figures.sales = long(latencies.size());
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        const auto at = [&](double share) {
            const auto i = std::size_t(share * double(latencies.size() - 1) + 0.5);
            return double(latencies[i]) / 1e6;
        };
        figures.medianMs = at(0.5);
        figures.p99Ms = at(0.99);
        figures.maxMs = double(latencies.back()) / 1e6;
    }
    figures.ok = true;
    return figures;
}

int driver(const char* self, long records, long lines, int terminals, int pauseUs) {
    const fs::path base = fs::temp_directory_path() / ("kx-run-bench-" + std::to_string(getpid()));
    std::printf("run_bench: the update run against a plain SQLite reference\n");
    std::printf("  (four records a style, every fifth style missing; retail option on)\n");

    const std::string full = (base / "full").string();
    if (!makeData(full, records, lines)) return 1;
    if (terminals > 0) fs::copy_file(inventoryPath(full), contendedPath(full));
    const ChildResult run = runInChild(self, "run", full);
    const ChildResult reference = runInChild(self, "reference", full);
    if (!run.ok || !reference.ok) {
        std::fprintf(stderr, "run_bench: a measurement failed\n");
        fs::remove_all(base);
        return 1;
    }
    const long differ = differingRecords(full);
    const double ratio = run.seconds / reference.seconds;
    std::printf(
        "  update run:    %ld records updated in %.2f s = %.0f records/s, peak memory %.1f MB\n",
        run.updated, run.seconds, run.updated / run.seconds, run.peakMegabytes);
    std::printf(
        "  SQL reference: %ld records updated in %.2f s = %.0f records/s, peak memory %.1f MB\n",
        reference.updated, reference.seconds, reference.updated / reference.seconds,
        reference.peakMegabytes);
    std::printf("  run / reference: %.2fx (target: within 2x)   peak memory target: < 64 MB: %s\n",
                ratio, run.peakMegabytes < 64 ? "met" : "NOT met");
    std::printf("  records whose bytes differ between the two: %ld\n", differ);

    bool salesKept = true;
    if (terminals > 0) {
        const TerminalFigures beside = runWithTerminals(self, full, lines, terminals, pauseUs);
        if (!beside.ok) {
            fs::remove_all(base);
            return 1;
        }
        const SalesCheck check = checkSales(full);
        salesKept = beside.run.updated == reference.updated && check.otherDiffer == 0 &&
                    check.quantityAdded == beside.allSales;
        const double runSeconds = beside.run.seconds;
        std::printf(
            "  update run beside %d terminal%s selling: %ld records updated in %.2f s, %.2fx the "
            "reference, peak memory %.1f MB\n",
            terminals, terminals == 1 ? "" : "s", beside.run.updated, runSeconds,
            runSeconds / reference.seconds, beside.run.peakMegabytes);
        std::printf(
            "  terminals' sales during the run (each terminal: a sale, %.1f ms pause, the next; "
            "a lock wait of %d ms, then 84):\n"
            "    %ld sales (%.0f a second), %ld got 84, %ld got 80; write latency median %.2f ms, "
            "99th percentile %.2f ms, max %.2f ms\n",
            pauseUs / 1000.0, beside.lockWaitMs, beside.sales, beside.sales / runSeconds,
            beside.busy, beside.conflicts, beside.medianMs, beside.p99Ms, beside.maxMs);
        std::printf(
            "  after it, records that differ from the reference but for the sales: %ld; "
            "quantity added %lld for %ld sales in all\n",
            check.otherDiffer, check.quantityAdded, beside.allSales);
    }
    fs::remove_all(full);

    const std::string quarter = (base / "quarter").string();
    if (!makeData(quarter, records / 4, lines / 4)) return 1;
    const ChildResult small = runInChild(self, "run", quarter);
    const ChildResult smallReference = runInChild(self, "reference", quarter);
    fs::remove_all(base);
    if (!small.ok || !smallReference.ok) return 1;
    std::printf(
        "  update run at a quarter: %ld records updated in %.2f s (reference %.2f s: %.2fx), "
        "peak memory %.1f MB (%.1f MB at the full size)\n",
        small.updated, small.seconds, smallReference.seconds,
        small.seconds / smallReference.seconds, small.peakMegabytes, run.peakMegabytes);
    return differ == 0 && run.updated == reference.updated && salesKept ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--child") == 0) {
        const char* mode = argv[2];
        if (std::strcmp(mode, "run") == 0 && argc <= 5)
            return runChild(argc, argv, argv[3], argc == 5 ? argv[4] : inventoryPath(argv[3]));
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
