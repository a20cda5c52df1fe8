/*
 * Plays point-of-sale terminals that sell from the inventory while something else writes it, then
 * measures and checks what they did. A terminal process picks its records, sells them one at a
 * time until the stop flag is set, and only then writes its sales to a file. Reading those files
 * back gives latencies for a time window, and a count of sales per record for the whole life of
 * the terminals. The tally sets those counts against the quantities of two copies of the table, so
 * both sides must build the record key the same way, through saleKey().
 */
#include "bench/bench_sales.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "engine/field.h"
#include "platform/codepage.h"

namespace kx::bench {

double secondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

long long monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

std::atomic<bool> terminalStop{false};

// The handler does nothing but set the atomic flag; the selling loops poll it, so a sale is never
// cut off in the middle of a table call.
void onTerminalStop(int) { terminalStop = true; }

// The keys a terminal sells: the records of up to `styles` styles of the price list
// (its first `lines` styles), picked at random; so the terminals sell records the run
// also writes.
std::vector<SaleKey> pickKeys(kx::VAccess& inventory, long lines, int styles, std::mt19937& rng) {
    // The same style can be drawn twice, and its records are then in the list twice and sold more
    // often. `lines` must be at least 1, since it is the divisor of the draw.
    std::vector<SaleKey> keys;
    inventory.setKeyIndex(7);
    for (int i = 0; i < styles; ++i) {
        const QString style = QString::number(100000 + long(rng() % std::uint32_t(lines)));
        inventory.clearBuffer();
        inventory.setField(QStringLiteral("Style"), style);
        if (inventory.GetEqual() != status::Success) continue;  // a style the inventory lacks
        // Records of one style follow each other in this key's order, so the first record of
        // another style ends the walk, as does any status but success.
        while (inventory.StatusCode() == status::Success &&
               inventory.Field(QStringLiteral("Style")) == style) {
            keys.push_back({inventory.Field(QStringLiteral("Item Number")),
                            inventory.Field(QStringLiteral("Store Number"))});
            (void)inventory.GetNext();  // StatusCode ends the loop
        }
    }
    // sell() finds its record by item and store number and sets no key index itself, so it relies
    // on index 0 being current again here.
    inventory.setKeyIndex(0);
    return keys;
}

namespace {

void retryPause(std::mt19937& rng) {
    // Between 200 and 999 microseconds, drawn at random so that terminals that met the same lock
    // don't all come back at the same moment.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 800));
}

}  // namespace

// One sale, tried again on 84 and 80 until it is written. False when the terminal was
// stopped before (or a failure ended it: reported on stderr, `failed` set).
bool sell(kx::VAccess& inventory, const SaleKey& key, std::mt19937& rng, Sale& sale, bool& failed) {
    sale = Sale{};
    // Taken once, before the first attempt: the latency includes every pause and repeated read the
    // sale needed.
    const auto t0 = Clock::now();
    sale.startNs = monotonicNs();
    for (;;) {
        if (terminalStop) return false;
        inventory.clearBuffer();
        inventory.setField(QStringLiteral("Item Number"), key.item);
        inventory.setField(QStringLiteral("Store Number"), key.store);
        const auto found = inventory.GetEqual();
        if (found == status::RecordInUse) {
            ++sale.busy;
            retryPause(rng);
            continue;
        }
        bool ok = false;
        const int quantity = inventory.Field(QStringLiteral("Quantity On Hand")).toInt(&ok);
        // A sale adds one to the quantity, so 7 becomes 8; SalesTally::pair() counts on quantities
        // that only grow.
        if (found != status::Success || !ok ||
            !inventory.setField(QStringLiteral("Quantity On Hand"),
                                QString::number(quantity + 1))) {
            std::fprintf(stderr, "terminal: read gave %d: %s\n", found,
                         qPrintable(inventory.lastError()));
            failed = true;
            return false;
        }
        for (;;) {
            const auto written = inventory.Update();
            if (written == status::Success) {
                sale.latencyNs =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
                // Points into the caller's list of keys, which must outlive the sale and not be
                // reallocated.
                sale.key = &key;
                return true;
            }
            if (written == status::RecordInUse) {
                ++sale.busy;
                // This retry stays in the inner loop and never reaches the test at the top of the
                // outer one, so the flag is tested here too.
                if (terminalStop) return false;
                retryPause(rng);
                continue;  // nothing was written: the record read is still current
            }
            if (written == status::Conflict) {
                ++sale.conflicts;
                // Leaves only the inner loop. The outer one reads the record afresh and adds to
                // the quantity found now; repeating the Update with the old quantity would be
                // adding to a stale figure.
                break;  // read it again and sell again
            }
            std::fprintf(stderr, "terminal: update gave %d: %s\n", written,
                         qPrintable(inventory.lastError()));
            failed = true;
            return false;
        }
    }
}

int sellUntilStopped(kx::VAccess& inventory, long lines, int pauseUs, std::mt19937& rng,
                     const char* outPath) {
    const std::vector<SaleKey> keys = pickKeys(inventory, lines, 4096, rng);
    if (keys.empty()) {
        std::fprintf(stderr, "terminal: no records to sell\n");
        return 1;
    }
    std::vector<Sale> sales;
    sales.reserve(1 << 16);
    // Printed once the keys are picked, so whoever waits for this line knows that selling starts
    // now. Standard output on a pipe is buffered in blocks, hence the flush.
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
    (void)inventory.Close();  // every sale was written on its own
    // Reached after a failure too, so the sales written before it are still on record although the
    // exit status is 1.
    FILE* out = std::fopen(outPath, "w");
    if (!out) return 1;
    for (const Sale& s : sales) {
        std::fprintf(out, "%lld %lld %d %d %s %s\n", s.startNs, s.latencyNs, s.busy, s.conflicts,
                     qPrintable(s.key->store), qPrintable(s.key->item));
    }
    // Buffered lines may reach the file only at fclose, so its result decides the exit status as
    // well.
    return std::fclose(out) == 0 && !failed ? 0 : 1;
}

long long csvRows(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!in) return -1;
    std::vector<char> buffer(1 << 20);
    long long lines = 0;
    bool quoted = false;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), in.get())) > 0) {
        for (std::size_t i = 0; i < n; ++i) {
            // A doubled quote inside a field flips the state twice and leaves it as it was. The
            // state lives outside the read loop, so a field may span two buffers.
            if (buffer[i] == '"') quoted = !quoted;
            if (buffer[i] == '\n' && !quoted) ++lines;
        }
    }
    return lines - 1;
}

std::string saleKey(const std::string& store, const std::string& item) {
    return store + " " + item;
}

namespace {

Latencies latenciesOf(std::vector<long long> latencies) {
    Latencies figures;
    figures.sales = long(latencies.size());
    if (latencies.empty()) return figures;
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double share) {
        // Rounds to the nearest index of the sorted list: with 10 sales the median is index 5 (4.5
        // + 0.5) and the 99th percentile index 9 (8.91 + 0.5, cut), the longest sale.
        const auto i = std::size_t(share * double(latencies.size() - 1) + 0.5);
        return double(latencies[i]) / 1e6;
    };
    figures.medianMs = at(0.5);
    figures.p99Ms = at(0.99);
    figures.maxMs = double(latencies.back()) / 1e6;
    return figures;
}

}  // namespace

double SalesFigures::worstTerminalP99Ms() const {
    double worst = 0;
    for (const Latencies& t : perTerminal) worst = std::max(worst, t.p99Ms);
    return worst;
}

bool readSales(const std::vector<std::string>& files, long long startNs, long long endNs,
               SalesFigures& figures) {
    std::vector<long long> all;
    for (const std::string& file : files) {
        std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(file.c_str(), "r"), std::fclose);
        if (!in) return false;
        std::vector<long long> own;
        char line[512];
        while (std::fgets(line, sizeof line, in.get())) {
            long long saleStartNs, latencyNs;
            int busy, conflicts, itemAt = 0;
            char store[32];
            // %n is not counted in sscanf's result, so a full line gives 5, and itemAt still 0
            // means the scan never got to the item. The item is taken from there as the rest of
            // the line because it may contain spaces.
            if (std::sscanf(line, "%lld %lld %d %d %31s %n", &saleStartNs, &latencyNs, &busy,
                            &conflicts, store, &itemAt) != 5 ||
                itemAt == 0) {
                return false;
            }
            std::string item(line + itemAt);
            while (!item.empty() && (item.back() == '\n' || item.back() == '\r')) item.pop_back();
            // Counted before the window test: the quantities compared later hold every sale, also
            // those begun before or after the run.
            ++figures.acknowledged[saleKey(store, item)];
            ++figures.allSales;
            if (saleStartNs < startNs || saleStartNs > endNs) continue;
            own.push_back(latencyNs);
            figures.busy += busy;
            figures.conflicts += conflicts;
        }
        all.insert(all.end(), own.begin(), own.end());
        figures.perTerminal.push_back(latenciesOf(std::move(own)));
    }
    // Assigns the base part only, so the counters, the map and the per-terminal list filled above
    // stay.
    static_cast<Latencies&>(figures) = latenciesOf(std::move(all));
    return true;
}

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
        // Runs this very executable whatever path `self` names; `self` only becomes the child's
        // argv[0].
        execv("/proc/self/exe", argv.data());
        // Reached only when execv fails. _exit skips the parent's exit handlers and buffered
        // output, which fork copied.
        _exit(127);
    }
    // While the parent held this end open, reading the pipe would never come to an end after the
    // child exits.
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return -1;
    }
    outFd = out[0];
    return pid;
}

bool readLine(int fd, std::string& line) {
    line.clear();
    char c;
    // One byte at a time, so nothing past the line end is taken from the pipe and lost to the next
    // call.
    while (read(fd, &c, 1) == 1) {
        if (c == '\n') return true;
        line += c;
    }
    return false;
}

SalesTally::SalesTally(const std::string& dictionaryFolder,
                       const std::map<std::string, long>& acknowledged)
    : unmatched_(acknowledged) {
    // A nonzero result is a failure. Each early return leaves field pointers null, which ready()
    // reports; pair() uses them unchecked.
    if (kx::loadDictionary(dictionaryFolder + "/" + kx::kDictionaryFileName, dictionary_)) return;
    const kx::TableDef* table = dictionary_.findTable("Inventory");
    if (!table) return;
    quantity_ = table->findField("Quantity On Hand");
    item_ = table->findField("Item Number");
    store_ = table->findField("Store Number");
}

void SalesTally::pair(kx::ByteView sold, kx::ByteView reference) {
    const kx::CodePage& cp = kx::CodePage::system();
    const auto q0 = std::size_t(quantity_->offset);
    const auto q1 = q0 + std::size_t(quantity_->size);
    const std::size_t la = sold.size(), lb = reference.size();
    // All bytes outside the quantity must match: with offset 40 and size 4, bytes 0 to 39 and from
    // 44 on. Testing la < q1 first keeps la - q1 from wrapping round.
    if (la != lb || la < q1 || std::memcmp(sold.data(), reference.data(), q0) != 0 ||
        std::memcmp(sold.data() + q1, reference.data() + q1, la - q1) != 0) {
        ++differ_;
        return;
    }
    std::int64_t qa = 0, qb = 0;
    if (!kx::parseScaled(kx::readField(*quantity_, sold, cp), 0, qa) ||
        !kx::parseScaled(kx::readField(*quantity_, reference, cp), 0, qb) || qa < qb) {
        ++differ_;
        return;
    }
    // Sales acknowledged for this record keep their entry in unmatched_, and finish() counts them
    // as lost.
    if (qa == qb) return;
    check_.quantityAdded += qa - qb;
    const auto sales =
        unmatched_.find(saleKey(kx::readField(*store_, sold, cp), kx::readField(*item_, sold, cp)));
    // If the quantity grew by 5 and 3 sales were told, 2 are extra; if 7 were told, 2 are lost.
    const long told = sales == unmatched_.end() ? 0 : sales->second;
    if (qa - qb > told) check_.extra += qa - qb - told;
    if (told > qa - qb) check_.lost += told - (qa - qb);
    // Settled here, so that finish() doesn't count these sales a second time.
    if (sales != unmatched_.end()) unmatched_.erase(sales);
}

SalesCheck SalesTally::finish(bool compared) {
    SalesCheck check = check_;
    for (const auto& [key, told] : unmatched_) check.lost += told;  // records never sold to
    if (compared) check.otherDiffer = differ_;
    return check;
}

}  // namespace kx::bench
