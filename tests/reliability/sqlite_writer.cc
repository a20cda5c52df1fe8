// Another program's writer on an Inventory file: SQLite itself, without the record
// engine (so without its queue for the write lock), for the tests that hold the
// file's write lock from outside while an update run goes on.
//
//   sqlite_writer DATA_FILE INDEX HEX HOLD_MS
//     Takes the write lock (BEGIN IMMEDIATE, waiting up to a minute for it), writes
//     HEX (the record's new bytes, in hex) over the record at INDEX (0 the first
//     inserted), prints "held", keeps the lock HOLD_MS milliseconds, commits and
//     prints "committed". The new bytes must keep the record's key fields: the key
//     columns are not written.
//
// Exits 0 once committed, 2 on any failure (said on standard error).

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

int failed(sqlite3* db, const char* what) {
    std::fprintf(stderr, "sqlite_writer: %s: %s\n", what, db ? sqlite3_errmsg(db) : "no memory");
    sqlite3_close(db);
    return 2;
}

bool fromHex(const std::string& text, std::vector<unsigned char>& bytes) {
    if (text.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = text.substr(i, 2);
        const long v = std::strtol(pair.c_str(), &end, 16);
        if (*end != '\0') return false;
        bytes.push_back(static_cast<unsigned char>(v));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<unsigned char> data;
    if (argc != 5 || !fromHex(argv[3], data) || data.empty()) {
        std::fprintf(stderr, "usage: sqlite_writer DATA_FILE INDEX HEX HOLD_MS\n");
        return 2;
    }
    const long long index = std::atoll(argv[2]);
    const int holdMs = std::atoi(argv[4]);

    sqlite3* db = nullptr;
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        return failed(db, "open");
    }
    sqlite3_busy_timeout(db, 60'000);
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return failed(db, "BEGIN IMMEDIATE");
    }
    // The engine's rule for a write: the version goes up, so that a reader of the old
    // record cannot write over this one unawares.
    sqlite3_stmt* update = nullptr;
    if (sqlite3_prepare_v2(db,
                           "UPDATE kx_records SET ver = ver + 1, data = ?1 WHERE pos = "
                           "(SELECT pos FROM kx_records ORDER BY pos LIMIT 1 OFFSET ?2)",
                           -1, &update, nullptr) != SQLITE_OK) {
        return failed(db, "prepare");
    }
    sqlite3_bind_blob(update, 1, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    sqlite3_bind_int64(update, 2, index);
    const int rc = sqlite3_step(update);
    sqlite3_finalize(update);
    if (rc != SQLITE_DONE) return failed(db, "update");
    if (sqlite3_changes(db) != 1) {
        std::fprintf(stderr, "sqlite_writer: no record at index %lld\n", index);
        sqlite3_close(db);
        return 2;
    }
    std::printf("held\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return failed(db, "COMMIT");
    }
    std::printf("committed\n");
    std::fflush(stdout);
    return sqlite3_close(db) == SQLITE_OK ? 0 : failed(db, "close");
}
