#pragma once
// What both update-run benchmarks share: their clocks, their child processes, and the
// point-of-sale terminal that sells beside the run (its sales tried again on 84 and 80
// until written).

#include <sys/types.h>

#include <QString>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/dictionary.h"
#include "recordmgr/vaccess.h"

namespace kx::bench {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0);
// Nanoseconds on the monotonic clock, which all processes of the machine share.
long long monotonicNs();

// Starts this program as `--child ARGS...` with its standard output on a pipe, whose
// reading end goes to `outFd`; -1 when it cannot.
pid_t startChild(const char* self, const std::vector<std::string>& args, int& outFd);
// The next line from `fd`, without its end; false at the end of the output.
bool readLine(int fd, std::string& line);

// Set by SIGTERM (onTerminalStop): the terminal stops at its next step.
extern std::atomic<bool> terminalStop;
void onTerminalStop(int);

struct SaleKey {
    QString item;
    QString store;
};

struct Sale {
    long long startNs = 0;
    long long latencyNs = 0;
    int busy = 0;       // 84s met by this sale
    int conflicts = 0;  // 80s met by this sale
    const SaleKey* key = nullptr;
};

// The keys a terminal sells: the records of up to `styles` styles of the price list
// (its first `lines` styles), picked at random; so the terminals sell records the run
// also writes.
std::vector<SaleKey> pickKeys(kx::VAccess& inventory, long lines, int styles, std::mt19937& rng);

// One sale, tried again on 84 and 80 until it is written. False when the terminal was
// stopped before (or a failure ended it: reported on stderr, `failed` set).
bool sell(kx::VAccess& inventory, const SaleKey& key, std::mt19937& rng, Sale& sale, bool& failed);

// The terminal's life once its table is open: picks the records to sell, says
// "ready WAIT_MS" (its lock wait) on standard output, sells one every `pauseUs` until
// SIGTERM, then writes every sale it saw written to `outPath`, a line each:
// "START_NS LATENCY_NS BUSY CONFLICTS STORE ITEM" (the item last: the rest of the line).
// The process's exit status: 0, or 1 when it could not sell or write.
int sellUntilStopped(kx::VAccess& inventory, long lines, int pauseUs, std::mt19937& rng,
                     const char* outPath);

// The rows of a CSV file after its header line (a line end within quotes is part of a
// field); -1 when it cannot be read.
long long csvRows(const std::string& path);

// The latencies of a set of sales: their median, 99th percentile and longest.
struct Latencies {
    long sales = 0;
    double medianMs = 0, p99Ms = 0, maxMs = 0;
};

// What the terminals' sales came to: each terminal's file holds a line a sale (as
// sellUntilStopped writes them); the sales begun between the run's start and end are
// counted and their latencies summed up, all together and terminal by terminal.
struct SalesFigures : Latencies {
    long allSales = 0;   // in all, before and after the run too
    long busy = 0;       // 84s met by the sales begun during the run
    long conflicts = 0;  // 80s met by them
    std::vector<Latencies> perTerminal;
    // Every sale a terminal was told was written, by record: "STORE ITEM" (the texts
    // the table control read) and how many.
    std::map<std::string, long> acknowledged;
    // The highest 99th percentile and the longest sale of any one terminal.
    double worstTerminalP99Ms() const;
};
// False when a file cannot be read or holds a line it cannot be.
bool readSales(const std::vector<std::string>& files, long long startNs, long long endNs,
               SalesFigures& figures);

// The key saleKey() makes of a record's store and item texts, as acknowledged holds it.
std::string saleKey(const std::string& store, const std::string& item);

// A run beside the terminals against the reference: records that differ in anything
// but "Quantity On Hand" (-1 when the files cannot be compared), and, record by record,
// the sales the terminals were told were written against what the quantity grew by.
struct SalesCheck {
    long otherDiffer = -1;
    long long quantityAdded = 0;
    long long lost = 0;   // acknowledged sales the file does not hold
    long long extra = 0;  // quantity added beyond the acknowledged sales
    bool kept() const { return otherDiffer == 0 && lost == 0 && extra == 0; }
};

// Makes a SalesCheck from the records of both sides, pair by pair.
class SalesTally {
public:
    // The Inventory table of the dictionary in `dictionaryFolder`; ready() is false when
    // it cannot be read or lacks the fields.
    SalesTally(const std::string& dictionaryFolder,
               const std::map<std::string, long>& acknowledged);
    bool ready() const { return quantity_ && item_ && store_; }
    // A record as the terminals' side holds it (`sold`) and as the reference does.
    void pair(kx::ByteView sold, kx::ByteView reference);
    // A record only one side holds.
    void unlike() { ++differ_; }
    // What was tallied; `compared` false leaves otherDiffer -1 (the files not read).
    SalesCheck finish(bool compared = true);

private:
    kx::Dictionary dictionary_;
    const kx::FieldDef* quantity_ = nullptr;
    const kx::FieldDef* item_ = nullptr;
    const kx::FieldDef* store_ = nullptr;
    std::map<std::string, long> unmatched_;
    long differ_ = 0;
    SalesCheck check_;
};

}  // namespace kx::bench
