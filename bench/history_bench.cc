// An item's history (kxutil history, File > Item History...) on a large journal: R runs
// (default 100) each changing N records (default 1,000,000) once, in position order, as
// the update run writes them. The journal is written directly through the engine's copy
// of journal rows (writeJournalRows: each run's row and its packs of 1,000 changes), not
// by R real runs, which would take hours; the packs are what a run writes, but for their
// digests (zero: the history does not check them). Target: under a second for one
// item, answered through the packs' spans.
//
//   history_bench [--runs R] [--records N] [--file PATH]
// With --file, a file an earlier run of the benchmark left is read again (it is kept).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine_start.h"
#include "engine/item_history.h"
#include "engine/journal_pack.h"
#include "engine/record_backend.h"
#include "platform/codepage.h"

namespace kx {
namespace {

// The two fields fill the first 20 bytes; the rest stays spaces.
constexpr int kRecordLength = 64;
constexpr std::int64_t kPackChanges = 1000;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "history_bench: %s\n", why.c_str());
    std::exit(1);
}

TableDef table() {
    TableDef t;
    t.name = "Items";
    t.spec.recordLength = kRecordLength;
    KeyDef key;
    key.number = 0;
    key.duplicates = false;
    // Key positions count from 1 and field offsets from 0, so this segment covers the same 12
    // bytes as Item Number.
    key.segments.push_back({.position = 1, .length = 12, .type = KeyType::String});
    t.spec.keys.push_back(key);
    t.fields.push_back({.name = "Item Number", .type = FieldType::String, .offset = 0, .size = 12});
    t.fields.push_back(
        {.name = "Price", .type = FieldType::Money, .offset = 12, .size = 8, .decimals = 2});
    return t;
}

// The large base gives each item ten digits, which fit the 12-byte field, and a different number
// for each n, as the key without duplicates requires.
std::string itemOf(std::int64_t n) { return std::to_string(1'000'000'000 + n); }

// Builds the price text from whole cents: 105 becomes 1.05, where the remainder 5 needs the extra
// zero, and 150 becomes 1.50.
Bytes record(const TableDef& t, std::int64_t n, std::int64_t cents) {
    Bytes r(kRecordLength, ' ');
    if (!writeField(t.fields[0], itemOf(n), r, CodePage::system()) ||
        !writeField(t.fields[1],
                    std::to_string(cents / 100) + (cents % 100 < 10 ? ".0" : ".") +
                        std::to_string(cents % 100),
                    r, CodePage::system())) {
        die("a record does not take its fields");
    }
    return r;
}

// Inserts the records first, because the packs need their positions, then writes one journal run
// at a time. Run r takes item n from 100 * r + n % 100 cents to 100 * (r + 1) + n % 100, so each
// run starts from the price the one before it left.
void build(const std::string& path, const TableDef& t, int runs, std::int64_t records) {
    // A benchmark that stopped on an error leaves its file at the default path; it must go before
    // a new one is created there.
    std::filesystem::remove(path);
    if (RecordFile::Create(path, t.spec) != status::Success) die("cannot create " + path);
    RecordFile file;
    if (file.Open(path) != status::Success) die("cannot open " + path);
    std::vector<std::int64_t> positions;
    positions.reserve(static_cast<std::size_t>(records));
    if (file.BeginGroup() != status::Success) die("no group");
    // With 100 runs, item 7 is inserted at 100 * 101 + 7 = 10107 cents, or 101.07, the price that
    // run 100 leaves in the journal.
    for (std::int64_t n = 0; n < records; ++n) {
        // The records end as the last run left them.
        if (file.Insert(record(t, n, 100 * (runs + 1) + n % 100)) != status::Success)
            die("insert: " + file.lastError());
        // Indexed by n, so that each change below can name the position of the record it belongs
        // to.
        positions.push_back(file.currentPosition());
    }
    if (file.CommitGroup() != status::Success) die("commit: " + file.lastError());
    RecordBackend& backend = BackendAccess::of(file);
    const RecordDigest digest{};
    for (int run = 1; run <= runs; ++run) {
        JournalRows rows;
        JournalRun r;
        // The same number goes into each pack's run field and into its seal, which ties the packs
        // to this row.
        r.id = run;
        r.kind = "update";
        r.started = r.ended = "2026-12-22T02:30:00.000Z";
        r.outcome = "completed";
        r.details = "program=history_bench\nprice_list=LIST" + std::to_string(run) + ".CSV\n";
        rows.runs.push_back(r);
        for (std::int64_t first = 0; first < records; first += kPackChanges) {
            JournalRows::Pack pack;
            pack.run = run;
            // Changes count from 1 and last is included: first = 2000 gives 2001 to 3000. With
            // 2,500 records the final pack is cut to 2001 to 2500.
            pack.seq = first + 1;
            pack.last = std::min(records, first + kPackChanges);
            journal_pack::start(pack.changes);
            // Here last serves as the excluded end of the zero-based n, so n from 2000 to 2999
            // gives the changes 2001 to 3000.
            for (std::int64_t n = first; n < pack.last; ++n) {
                const Bytes before = record(t, n, 100 * run + n % 100);
                const Bytes after = record(t, n, 100 * (run + 1) + n % 100);
                journal_pack::append(pack.changes, positions[static_cast<std::size_t>(n)], n + 1,
                                     false, digest, journalEdits(before, after));
            }
            // Sealed only after the last append, with the same run and range that the pack's own
            // fields carry.
            journal_pack::seal(pack.changes, run, pack.seq, pack.last);
            rows.packs.push_back(std::move(pack));
        }
        // One group for each run, so its row and packs are committed together. The chain stops at
        // the first step that fails, and nothing is committed unless the rows were written.
        if (file.BeginGroup() != status::Success || backend.writeJournalRows(rows) != 0 ||
            file.CommitGroup() != status::Success) {
            die("journal of run " + std::to_string(run) + ": " + file.lastError());
        }
        std::fprintf(stderr, "\r  built run %d of %d", run, runs);
    }
    std::fprintf(stderr, "\n");
    if (file.Close() != status::Success) die("close: " + file.lastError());
}

int run(int argc, char** argv) {
    int runs = 100;
    std::int64_t records = 1'000'000;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            // Text that is no number gives 0, which the check after the loop refuses; the same
            // goes for --records.
            runs = std::atoi(argv[++i]);
        } else if (a == "--records" && i + 1 < argc) {
            records = std::atol(argv[++i]);
        } else if (a == "--file" && i + 1 < argc) {
            path = argv[++i];
        } else {
            std::fprintf(a == "--help" ? stdout : stderr,
                         "usage: history_bench [--runs R] [--records N] [--file PATH]\n");
            return a == "--help" ? 0 : 2;
        }
    }
    if (runs < 1 || records < 1) die("--runs and --records need at least 1");
    startEngine();
    const TableDef t = table();
    const bool named = !path.empty();
    // A named file that does not exist yet is built and then kept. One that exists is read as it
    // is, so --runs and --records must be those it was built with: they choose the items and the
    // expected number of changes.
    const bool kept = named && std::filesystem::exists(path);
    if (path.empty())
        path = (std::filesystem::temp_directory_path() / "history_bench.btr").string();
    if (!kept) {
        const auto start = std::chrono::steady_clock::now();
        build(path, t, runs, records);
        std::printf("built %d runs of %lld changes in %.0f s (%.1f GB)\n", runs,
                    static_cast<long long>(records),
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                    static_cast<double>(std::filesystem::file_size(path)) / 1e9);
    }
    RecordFile file;
    if (file.Open(path, OpenMode::ReadOnly) != status::Success) die("cannot open " + path);
    std::printf("history of one item among %d runs of %lld changes (target: under 1 s):\n", runs,
                static_cast<long long>(records));
    // The first, middle and last items, which lie in different parts of each run: 0, 500,000 and
    // 999,999 by default. With a single record all three are the same item.
    for (const std::int64_t n : {std::int64_t{0}, records / 2, records - 1}) {
        const auto start = std::chrono::steady_clock::now();
        ItemHistoryResult history;
        std::string why;
        if (ReadItemHistory(file, t, itemOf(n), std::nullopt, history, why) != status::Success)
            die("history: " + why);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        // The note marks a history for which the result has readThrough set, so that its time is
        // not taken for one answered through the spans.
        std::printf("  item %s: %zu changes, %.1f ms%s\n", itemOf(n).c_str(), history.rows.size(),
                    ms, history.readThrough ? " (read through)" : "");
        // Each run changes each item exactly once, so any other count means that the history
        // missed a change or gave one too many.
        if (static_cast<int>(history.rows.size()) != runs) die("not one change a run");
    }
    if (file.Close() != status::Success) die("close: " + file.lastError());
    // Only the file at the default path is removed, and only after it has been closed.
    if (!named) std::filesystem::remove(path);
    return 0;
}

}  // namespace
}  // namespace kx

int main(int argc, char** argv) { return kx::run(argc, argv); }
