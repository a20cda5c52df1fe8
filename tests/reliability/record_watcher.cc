// A reader of the Inventory file while an update run writes it, in its own process.
//
//   record_watcher DATA_FILE BEFORE_FILE PRICE_LIST STORE RETAIL MARKUP
//
// BEFORE_FILE is a copy of the file from before the run. Reads DATA_FILE along key 0
// from first to last, over and over until SIGTERM, and compares every record it reads
// with the record before the run and with what the run makes of it (the price list
// under the store limit and the RETAIL and MARKUP options, 0 or 1), leaving out the
// fields the point-of-sale terminals write. Prints "ready" before its first pass and
// at the end "watched PASSES RECORDS updated SEEN_UPDATED torn TORN failures N", with
// a line "torn DESCRIPTION" for the first few records that were neither.
// Exits 0 on SIGTERM, 2 when it could not begin.

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/engine_start.h"
#include "tests/reliability/run_expectation.h"

namespace {

std::atomic<bool> stopRequested{false};
void onTerm(int) { stopRequested = true; }

struct Watch {
    long passes = 0, records = 0, updated = 0, torn = 0, failures = 0;
    std::vector<std::string> tornSamples;
};

// Item number and store: key 0, which the run never changes.
std::string identityOf(kx::ByteView record) {
    const auto& l = kx::test::inventoryLayout();
    return std::string(reinterpret_cast<const char*>(record.data()),
                       static_cast<std::size_t>(l.storeNumber->offset + l.storeNumber->size));
}

// One pass along key 0; false when the file could not be read.
bool watchPass(kx::RecordFile& file, const std::unordered_map<std::string, std::size_t>& index,
               const std::vector<kx::Bytes>& before, const std::vector<kx::Bytes>& after,
               Watch& w) {
    kx::Status s;
    for (s = file.GetFirst(0); s == kx::status::Success && !stopRequested; s = file.GetNext(0)) {
        const kx::ByteView seen = file.currentRecord();
        ++w.records;
        const auto found = index.find(identityOf(seen));
        if (found == index.end()) {
            ++w.failures;
            std::printf("unknown record: %s\n", kx::test::describeRecord(seen).c_str());
            return false;
        }
        const std::size_t i = found->second;
        switch (kx::test::classify(before[i], after[i], seen, kx::test::terminalFields())) {
            case kx::test::RecordState::AsBefore:
                break;
            case kx::test::RecordState::Updated:
                ++w.updated;
                break;
            case kx::test::RecordState::Neither:
                ++w.torn;
                if (w.tornSamples.size() < 5) {
                    w.tornSamples.push_back(kx::test::describeRecord(seen) + ": " +
                                            kx::test::differingFields(seen, after[i]) +
                                            " not as the run writes them");
                }
                break;
        }
    }
    if (s != kx::status::Success && s != kx::status::EndOfFile) {
        ++w.failures;
        std::printf("read gave %d: %s\n", s, file.lastError().c_str());
        return false;
    }
    if (!stopRequested) ++w.passes;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    kx::startEngine();
    struct sigaction sa {};
    sa.sa_handler = onTerm;
    sigaction(SIGTERM, &sa, nullptr);
    if (argc != 7) {
        std::fprintf(
            stderr, "usage: record_watcher DATA_FILE BEFORE_FILE PRICE_LIST STORE RETAIL MARKUP\n");
        return 2;
    }
    std::string error;
    std::vector<kx::Bytes> before;
    kx::test::PriceList prices;
    if (!kx::test::readAllRecords(argv[2], before, error) ||
        !kx::test::readPriceList(argv[3], prices, error)) {
        std::fprintf(stderr, "record_watcher: %s\n", error.c_str());
        return 2;
    }
    const kx::test::RunRules rules{std::atoi(argv[4]), std::atoi(argv[5]) != 0,
                                   std::atoi(argv[6]) != 0};
    std::vector<kx::Bytes> after;
    after.reserve(before.size());
    std::unordered_map<std::string, std::size_t> index;
    for (const kx::Bytes& record : before) {
        index.emplace(identityOf(record), after.size());
        const int line = kx::test::targetLine(record, prices, rules);
        after.push_back(
            line < 0
                ? record
                : kx::test::applyRun(record, prices.lines[static_cast<std::size_t>(line)], rules));
    }

    kx::RecordFile file;
    if (const kx::Status s = file.Open(argv[1], kx::OpenMode::ReadOnly); s != kx::status::Success) {
        std::fprintf(stderr, "record_watcher: open gave %d: %s\n", s, file.lastError().c_str());
        return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    Watch w;
    while (!stopRequested && watchPass(file, index, before, after, w)) {
    }
    (void)file.Close();  // a reader: nothing to commit
    for (const std::string& t : w.tornSamples) std::printf("torn %s\n", t.c_str());
    std::printf("watched %ld %ld updated %ld torn %ld failures %ld\n", w.passes, w.records,
                w.updated, w.torn, w.failures);
    return 0;
}
