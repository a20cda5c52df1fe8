// A point-of-sale terminal's writes to the Inventory file, for the tests that run them
// beside an update run in other processes.
//
//   pos_terminal sell DICTIONARY_FOLDER DATA_FILE KEYS SEED DATE
//     Sells items until SIGTERM: picks a line of KEYS ("ITEM<TAB>STORE") at random
//     (seeded), reads that record by key 0, adds 1 to "Quantity On Hand", sets
//     "Last Sold" to DATE (yyyy-mm-dd) and writes it back. On 80 (the record changed
//     in another process since it was read) it reads it again and applies the sale
//     again; on 84 (the file is held for writing elsewhere) it waits a little and
//     tries again. Prints "ready" when the table is open; at the end one line
//     "sold LINE COUNT" for every key sold at least once, then
//     "total SALES conflicts N busy N failures N".
//   pos_terminal hold DATA_FILE MODE
//     Opens the record file itself (MODE exclusive or normal), prints "held STATUS",
//     and keeps it open until SIGTERM (or a minute at most).
//
// Exits 0 on SIGTERM, 2 when it could not begin.

#include <signal.h>

#include <QString>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

// One sale, repeated on 80 and 84 until it is written or the terminal is stopped.
void sell(kx::VAccess& inventory, const Key& key, int line, const QString& date, std::mt19937& rng,
          Tally& tally) {
    for (;;) {
        if (stopRequested) return;
        inventory.clearBuffer();
        inventory.setField(QStringLiteral("Item Number"), key.item);
        inventory.setField(QStringLiteral("Store Number"), key.store);
        const auto found = inventory.GetEqual();
        if (found == 84) {
            ++tally.busy;
            pause(rng);
            continue;
        }
        if (found != 0) {
            ++tally.failures;
            std::fprintf(stderr, "pos_terminal: read gave %d: %s\n", found,
                         inventory.lastError().toLocal8Bit().constData());
            return;
        }
        bool ok = false;
        const int quantity = inventory.Field(QStringLiteral("Quantity On Hand")).toInt(&ok);
        if (!ok ||
            !inventory.setField(QStringLiteral("Quantity On Hand"),
                                QString::number(quantity + 1)) ||
            !inventory.setField(QStringLiteral("Last Sold"), date)) {
            ++tally.failures;
            std::fprintf(stderr, "pos_terminal: %s\n",
                         inventory.lastError().toLocal8Bit().constData());
            return;
        }
        for (;;) {
            const auto written = inventory.Update();
            if (written == 0) {
                ++tally.sales;
                ++tally.soldPerKey[line];
                return;
            }
            if (written == 84) {
                ++tally.busy;
                if (stopRequested) return;
                pause(rng);
                continue;  // nothing was written: the record we read is still current
            }
            if (written == 80) {
                ++tally.conflicts;
                break;  // read the record again and sell again
            }
            ++tally.failures;
            std::fprintf(stderr, "pos_terminal: update gave %d: %s\n", written,
                         inventory.lastError().toLocal8Bit().constData());
            return;
        }
    }
}

int runSell(int argc, char** argv) {
    if (argc != 7) return 2;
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
    if (const auto s = inventory.Open(); s != 0) {
        std::fprintf(stderr, "pos_terminal: open gave %d: %s\n", s,
                     inventory.lastError().toLocal8Bit().constData());
        return 2;
    }
    inventory.setKeyIndex(0);
    std::printf("ready\n");
    std::fflush(stdout);

    Tally tally;
    while (!stopRequested) {
        const int line = static_cast<int>(rng() % keys.size());
        sell(inventory, keys[static_cast<std::size_t>(line)], line, date, rng, tally);
    }
    inventory.Close();
    for (const auto& [line, count] : tally.soldPerKey) std::printf("sold %d %ld\n", line, count);
    std::printf("total %ld conflicts %ld busy %ld failures %ld\n", tally.sales, tally.conflicts,
                tally.busy, tally.failures);
    return 0;
}

int runHold(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string mode = argv[3];
    kx::RecordFile file;
    const kx::Status s =
        file.Open(argv[2], mode == "exclusive" ? kx::OpenMode::Exclusive : kx::OpenMode::Normal);
    std::printf("held %d\n", s);
    std::fflush(stdout);
    // Bounded, should the test forget us: a minute is far beyond any test's need.
    for (int i = 0; i < 6000 && !stopRequested; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    catchTerm();
    const std::string command = argc > 1 ? argv[1] : "";
    int result = 2;
    if (command == "sell") result = runSell(argc, argv);
    if (command == "hold") result = runHold(argc, argv);
    if (result == 2 && command != "sell" && command != "hold") {
        std::fprintf(stderr,
                     "usage: pos_terminal sell DICTIONARY_FOLDER DATA_FILE KEYS SEED DATE\n"
                     "       pos_terminal hold DATA_FILE exclusive|normal\n");
    }
    return result;
}
