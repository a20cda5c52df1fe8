// A point-of-sale terminal's writes to the Inventory file, for the tests that run them
// beside an update run in other processes.
//
//   pos_terminal sell DICTIONARY_FOLDER DATA_FILE KEYS SEED DATE [OPTIONS]
//     Sells items until SIGTERM: picks a line of KEYS ("ITEM<TAB>STORE") at random
//     (seeded), reads that record by key 0, adds 1 to "Quantity On Hand", sets
//     "Last Sold" to DATE (yyyy-mm-dd) and writes it back. On 80 (the record changed
//     in another process since it was read) it reads it again and applies the sale
//     again; on 84 (the file is held for writing elsewhere) it waits a little and
//     tries again. Any other status of a read or a write ends the selling: it prints
//     "failure STATUS TEXT" and keeps the file open, idle, until SIGTERM. Prints
//     "ready" when the table is open; at the end one line "sold LINE COUNT" for every
//     key sold at least once, then "total SALES conflicts N busy N failures N".
//     Options:
//       --tell-sales        prints "sale SEQ LINE" as each sale is committed (SEQ
//                           counts the sales from 1, LINE is its line of KEYS)
//       --sales N           stops selling after N sales, prints "idle N" and keeps
//                           the file open, idle, until SIGTERM
//       --until-checkpointed  stops selling, as --sales does but printing
//                           "checkpointed SALES", at the first sale after which the
//                           journal's shared-memory index says that every frame of the
//                           journal is in the file (the engine's automatic checkpoint
//                           copied it all and no write has started the journal over)
//   pos_terminal hold DATA_FILE MODE
//     Opens the record file itself (MODE exclusive or normal), prints "held STATUS",
//     and keeps it open until SIGTERM (or a minute at most).
//
// Exits 0 on SIGTERM, 2 when it could not begin.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_start.h"
#include "engine/record_file.h"
#include "recordmgr/vaccess.h"

namespace {

std::atomic<bool> stopRequested{false};

void onTerm(int) { stopRequested = true; }

void catchTerm() {
    struct sigaction sa {};
    sa.sa_handler = onTerm;
    sigaction(SIGTERM, &sa, nullptr);
}

// Keeps the file open until SIGTERM, a minute at most should the test forget us.
void idleUntilStopped() {
    for (int i = 0; i < 6000 && !stopRequested; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

struct Key {
    QString item;
    QString store;
};

struct Tally {
    long sales = 0, conflicts = 0, busy = 0, failures = 0;
    std::map<int, long> soldPerKey;
};

void pause(std::mt19937& rng) {
    std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 800));
}

void tellFailure(Tally& tally, int status, const QString& why) {
    ++tally.failures;
    std::printf("failure %d %s\n", status, why.toLocal8Bit().constData());
    std::fflush(stdout);
}

// One sale, repeated on 80 and 84 until it is written or the terminal is stopped.
// False when a read or write failed otherwise (told on standard output).
bool sell(kx::VAccess& inventory, const Key& key, int line, const QString& date, std::mt19937& rng,
          Tally& tally) {
    for (;;) {
        if (stopRequested) return true;
        inventory.clearBuffer();
        inventory.setField(QStringLiteral("Item Number"), key.item);
        inventory.setField(QStringLiteral("Store Number"), key.store);
        const auto found = inventory.GetEqual();
        if (found == kx::status::RecordInUse) {
            ++tally.busy;
            pause(rng);
            continue;
        }
        if (found != kx::status::Success) {
            tellFailure(tally, found, QStringLiteral("read: ") + inventory.lastError());
            return false;
        }
        bool ok = false;
        const int quantity = inventory.Field(QStringLiteral("Quantity On Hand")).toInt(&ok);
        if (!ok ||
            !inventory.setField(QStringLiteral("Quantity On Hand"),
                                QString::number(quantity + 1)) ||
            !inventory.setField(QStringLiteral("Last Sold"), date)) {
            tellFailure(tally, 0, inventory.lastError());
            return false;
        }
        for (;;) {
            const auto written = inventory.Update();
            if (written == kx::status::Success) {
                ++tally.sales;
                ++tally.soldPerKey[line];
                return true;
            }
            if (written == kx::status::RecordInUse) {
                ++tally.busy;
                if (stopRequested) return true;
                pause(rng);
                continue;  // nothing was written: the record we read is still current
            }
            if (written == kx::status::Conflict) {
                ++tally.conflicts;
                break;  // read the record again and sell again
            }
            tellFailure(tally, written, QStringLiteral("update: ") + inventory.lastError());
            return false;
        }
    }
}

// Whether the journal's shared-memory index says every frame of the journal is in the
// file (its header, as SQLite's file format documents it: mxFrame at 16, nBackfill at
// 96, in this machine's byte order). The descriptor stays open for the life of the
// process: closing it would drop the locks SQLite holds on the same file.
class JournalIndex {
public:
    explicit JournalIndex(const std::string& dataFile)
        : fd_(::open((dataFile + "-shm").c_str(), O_RDONLY | O_CLOEXEC)) {}
    bool allInTheFile() const {
        unsigned char header[100];
        if (fd_ < 0 || ::pread(fd_, header, sizeof header, 0) != sizeof header) return false;
        std::uint32_t lastFrame = 0, backfilled = 0;
        std::memcpy(&lastFrame, header + 16, 4);
        std::memcpy(&backfilled, header + 96, 4);
        return lastFrame > 0 && backfilled == lastFrame;
    }

private:
    int fd_;
};

struct SellOptions {
    bool tellSales = false;
    long stopAfter = -1;  // sales; -1 none
    bool untilCheckpointed = false;
};

bool parseSellOptions(int argc, char** argv, SellOptions& o) {
    for (int i = 7; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--tell-sales") {
            o.tellSales = true;
        } else if (option == "--until-checkpointed") {
            o.untilCheckpointed = true;
        } else if (option == "--sales" && i + 1 < argc) {
            o.stopAfter = std::atol(argv[++i]);
        } else {
            return false;
        }
    }
    return true;
}

int usage() {
    std::fprintf(stderr,
                 "usage: pos_terminal sell DICTIONARY_FOLDER DATA_FILE KEYS SEED DATE "
                 "[--tell-sales] [--sales N] [--until-checkpointed]\n"
                 "       pos_terminal hold DATA_FILE exclusive|normal\n");
    return 2;
}

int runSell(int argc, char** argv) {
    SellOptions options;
    if (argc < 7 || !parseSellOptions(argc, argv, options)) return usage();
    std::vector<Key> keys;
    std::ifstream in(argv[4]);
    std::string text;
    while (std::getline(in, text)) {
        const auto tab = text.find('\t');
        if (tab == std::string::npos) continue;
        keys.push_back({QString::fromStdString(text.substr(0, tab)),
                        QString::fromStdString(text.substr(tab + 1))});
    }
    if (keys.empty()) {
        std::fprintf(stderr, "pos_terminal: no keys in %s\n", argv[4]);
        return 2;
    }
    std::mt19937 rng(static_cast<std::uint32_t>(std::strtoul(argv[5], nullptr, 10)));
    const QString date = QString::fromLatin1(argv[6]);

    kx::VAccess inventory;
    inventory.setDictionaryPath(QString::fromLocal8Bit(argv[2]));
    inventory.setTable(QStringLiteral("Inventory"));
    inventory.setFilePath(QString::fromLocal8Bit(argv[3]));
    if (const auto s = inventory.Open(); s != kx::status::Success) {
        std::fprintf(stderr, "pos_terminal: open gave %d: %s\n", s,
                     inventory.lastError().toLocal8Bit().constData());
        return 2;
    }
    inventory.setKeyIndex(0);
    std::optional<JournalIndex> journal;
    if (options.untilCheckpointed) journal.emplace(argv[3]);
    std::printf("ready\n");
    std::fflush(stdout);

    Tally tally;
    while (!stopRequested) {
        const int line = static_cast<int>(rng() % keys.size());
        const long before = tally.sales;
        if (!sell(inventory, keys[static_cast<std::size_t>(line)], line, date, rng, tally)) {
            idleUntilStopped();
            break;
        }
        if (tally.sales == before) continue;
        if (options.tellSales) {
            std::printf("sale %ld %d\n", tally.sales, line);
            std::fflush(stdout);
        }
        const bool enough = tally.sales == options.stopAfter;
        if (enough || (journal && journal->allInTheFile())) {
            std::printf("%s %ld\n", enough ? "idle" : "checkpointed", tally.sales);
            std::fflush(stdout);
            idleUntilStopped();
            break;
        }
    }
    (void)inventory.Close();  // every sale was written on its own
    for (const auto& [line, count] : tally.soldPerKey) std::printf("sold %d %ld\n", line, count);
    std::printf("total %ld conflicts %ld busy %ld failures %ld\n", tally.sales, tally.conflicts,
                tally.busy, tally.failures);
    return 0;
}

int runHold(int argc, char** argv) {
    if (argc != 4) return usage();
    const std::string mode = argv[3];
    kx::RecordFile file;
    const kx::Status s =
        file.Open(argv[2], mode == "exclusive" ? kx::OpenMode::Exclusive : kx::OpenMode::Normal);
    std::printf("held %d\n", s);
    std::fflush(stdout);
    idleUntilStopped();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    kx::startEngine();
    catchTerm();
    const std::string command = argc > 1 ? argv[1] : "";
    int result = 2;
    if (command == "sell") result = runSell(argc, argv);
    if (command == "hold") result = runHold(argc, argv);
    if (command != "sell" && command != "hold") usage();
    return result;
}
