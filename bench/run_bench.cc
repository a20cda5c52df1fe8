// run_bench: the whole update run on generated data, against a plain SQLite reference
// that applies the same price list to a copy of the same records.
//
//   run_bench [--records N] [--lines M]     (defaults 1,000,000 and 250,000)
//   run_bench --make DIR [--records N] [--lines M]   only makes the data, in DIR
//   run_bench --child run DIR    one run on DIR's data (to profile it)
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

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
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

// --- the run, as the window drives it, without the window --------------------------

class BenchHost : public kx::RunHost {
public:
    bool retailPriceChecked() const override { return true; }
    bool cancelRequested() const override { return false; }
    void setCaption(const QString& caption) override { caption_ = caption; }
    LockAnswer tableLocked(std::int16_t) override { return LockAnswer::WaitAgain; }

private:
    QString caption_;
};

int runChild(int argc, char** argv, const std::string& dir) {
    QCoreApplication app(argc, argv);
    kx::VAccess inventory;
    inventory.setDictionaryPath(QString::fromStdString(dir + "/"));
    inventory.setTable("Inventory");
    inventory.setFilePath(QString::fromStdString(inventoryPath(dir)));
    if (inventory.Open() != 0) {
        std::fprintf(stderr, "run: %s\n", qPrintable(inventory.lastError()));
        return 1;
    }
    const auto t0 = Clock::now();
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
    if (outcome.end != kx::RunOutcome::End::Completed) {
        std::fprintf(stderr, "run: did not complete: %s\n", outcome.readError.c_str());
        return 1;
    }
    std::printf("%d %.6f\n", outcome.updateCount, seconds);
    return 0;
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
};

ChildResult runInChild(const char* self, const char* mode, const std::string& dir) {
    ChildResult result;
    int out[2];
    if (pipe(out) != 0) return result;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl("/proc/self/exe", self, "--child", mode, dir.c_str(), nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, std::size_t(n));
    close(out[0]);
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                std::sscanf(text.c_str(), "%ld %lf", &result.updated, &result.seconds) == 2;
    result.peakMegabytes = double(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
    return result;
}

// Records whose bytes differ between the run's file and the reference's.
long differingRecords(const std::string& dir) {
    sqlite3* a = nullptr;
    sqlite3* b = nullptr;
    sqlite3_open_v2(inventoryPath(dir).c_str(), &a, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_open_v2(referencePath(dir).c_str(), &b, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* sa = nullptr;
    sqlite3_stmt* sb = nullptr;
    const char* sql = "SELECT pos, data FROM kx_records ORDER BY pos";
    sqlite3_prepare_v2(a, sql, -1, &sa, nullptr);
    sqlite3_prepare_v2(b, sql, -1, &sb, nullptr);
    long differ = 0;
    for (;;) {
        const int ra = sqlite3_step(sa);
        const int rb = sqlite3_step(sb);
        if (ra != rb) return -1;
        if (ra != SQLITE_ROW) break;
        const int la = sqlite3_column_bytes(sa, 1);
        const int lb = sqlite3_column_bytes(sb, 1);
        if (sqlite3_column_int64(sa, 0) != sqlite3_column_int64(sb, 0) || la != lb ||
            std::memcmp(sqlite3_column_blob(sa, 1), sqlite3_column_blob(sb, 1), std::size_t(la)))
            ++differ;
    }
    sqlite3_finalize(sa);
    sqlite3_finalize(sb);
    sqlite3_close(a);
    sqlite3_close(b);
    return differ;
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

int driver(const char* self, long records, long lines) {
    const fs::path base = fs::temp_directory_path() / ("kx-run-bench-" + std::to_string(getpid()));
    std::printf("run_bench: the update run against a plain SQLite reference\n");
    std::printf("  (four records a style, every fifth style missing; retail option on)\n");

    const std::string full = (base / "full").string();
    if (!makeData(full, records, lines)) return 1;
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
    return differ == 0 && run.updated == reference.updated ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) {
        if (std::strcmp(argv[2], "run") == 0) return runChild(argc, argv, argv[3]);
        if (std::strcmp(argv[2], "reference") == 0) return referenceChild(argv[3]);
        return 2;
    }
    long records = 1'000'000;
    long lines = 250'000;
    const char* make = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--records") == 0) records = std::atol(argv[i + 1]);
        if (std::strcmp(argv[i], "--lines") == 0) lines = std::atol(argv[i + 1]);
        if (std::strcmp(argv[i], "--make") == 0) make = argv[i + 1];
    }
    if (make) return makeData(make, records, lines) ? 0 : 1;
    return driver(argv[0], records, lines);
}
