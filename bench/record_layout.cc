/*
 * Rebuilds a record file with its rows in a seeded random order. writeShuffled works on a copy
 * under a temporary name; fill empties that copy, attaches the source file and inserts its rows
 * again by shuffled rank. The result is closed, synced and only then renamed to its final name.
 * Failures travel up as false with a text in `error`, and the temporary files are removed.
 */
#include "bench/record_layout.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "bench/bench_common.h"

namespace kx::bench {
namespace {

namespace fs = std::filesystem;

bool exec(sqlite3* db, const std::string& sql, std::string& error) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    error = sql.substr(0, 80) + ": " + sqlite3_errmsg(db);
    return false;
}

// The columns of kx_records after pos, as the file names them.
std::vector<std::string> columnsAfterPos(sqlite3* db) {
    std::vector<std::string> columns;
    sqlite3_stmt* info = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info('kx_records') ORDER BY cid", -1,
                       &info, nullptr);
    while (info && sqlite3_step(info) == SQLITE_ROW) {
        const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(info, 0));
        // Left out because fill supplies pos itself, from the new rank.
        if (name != "pos") columns.push_back(name);
    }
    sqlite3_finalize(info);
    return columns;
}

// Fisher-Yates with our own draw, so that the order is the same on every library.
void shuffle(std::vector<std::int64_t>& positions, std::uint32_t seed) {
    std::mt19937_64 rng(seed);
    // With three positions, slot 2 swaps with one of slots 0 to 2, then slot 1 with slot 0 or 1.
    // Lists of none or one are left alone.
    for (std::size_t i = positions.size(); i > 1; --i) {
        std::swap(positions[i - 1], positions[rng() % i]);
    }
}

// VACUUM cannot run inside a transaction, so the emptying comes before BEGIN. A false return may
// leave the transaction open; the caller's close rolls it back.
bool fill(sqlite3* db, const std::string& from, std::uint32_t seed, std::string& error) {
    // A cache large enough for the indexes being built in random order: only the making
    // is faster for it, the file comes out the same.
    if (!exec(db, "PRAGMA cache_size = -262144", error) ||
        !exec(db, "DELETE FROM kx_records", error) || !exec(db, "VACUUM", error)) {
        return false;
    }
    // %Q adds the quotes and doubles any apostrophe in the path.
    char* quoted = sqlite3_mprintf("%Q", from.c_str());
    const bool attached = exec(db, std::string("ATTACH ") + quoted + " AS made", error);
    sqlite3_free(quoted);
    if (!attached) return false;

    std::vector<std::int64_t> positions;
    sqlite3_stmt* read = nullptr;
    // Sorted, so that the permutation starts from a defined order and depends on the seed alone.
    sqlite3_prepare_v2(db, "SELECT pos FROM made.kx_records ORDER BY pos", -1, &read, nullptr);
    while (read && sqlite3_step(read) == SQLITE_ROW)
        positions.push_back(sqlite3_column_int64(read, 0));
    sqlite3_finalize(read);
    shuffle(positions, seed);

    if (!exec(db, "BEGIN IMMEDIATE", error) ||
        !exec(db, "CREATE TEMP TABLE shuffled (rank INTEGER PRIMARY KEY, pos INTEGER NOT NULL)",
              error)) {
        return false;
    }
    sqlite3_stmt* rank = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO shuffled VALUES (?1, ?2)", -1, &rank, nullptr);
    for (std::size_t i = 0; rank && i < positions.size(); ++i) {
        // Ranks start at 1 and become the new positions: if the shuffle gives 30, 10, 20, the
        // record at 30 moves to 1.
        sqlite3_bind_int64(rank, 1, std::int64_t(i + 1));
        sqlite3_bind_int64(rank, 2, positions[i]);
        if (sqlite3_step(rank) != SQLITE_DONE) break;
        // A stepped statement refuses new bindings until it is reset.
        sqlite3_reset(rank);
    }
    sqlite3_finalize(rank);
    std::string columns, picked;
    for (const std::string& name : columnsAfterPos(db)) {
        columns += ", " + name;
        picked += ", r." + name;
    }
    // Rows go in by rising rank, so the indexes receive their keys in shuffled order. COMMIT must
    // precede DETACH, which SQLite refuses inside a transaction.
    return exec(db,
                "INSERT INTO main.kx_records (pos" + columns + ") SELECT s.rank" + picked +
                    " FROM temp.shuffled AS s JOIN made.kx_records AS r ON r.pos = s.pos "
                    "ORDER BY s.rank",
                error) &&
           exec(db, "COMMIT", error) && exec(db, "DETACH made", error);
}

}  // namespace

bool writeShuffled(const std::string& from, const std::string& to, std::uint32_t seed,
                   std::string& error) {
    const std::string making = to + ".making";
    std::error_code ec;
    // copy_file fails on an existing target, and a stale WAL could be taken for the new copy's.
    for (const char* side : {"", "-wal", "-shm"}) fs::remove(making + side, ec);
    if (!fs::copy_file(from, making, ec)) {
        error = making + ": " + ec.message();
        return false;
    }
    sqlite3* db = nullptr;
    bool made = sqlite3_open_v2(making.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    if (!made) error = making + ": " + sqlite3_errmsg(db);
    made = made && fill(db, from, seed, error);
    // The last close folds the WAL into the file and removes it.
    if (sqlite3_close(db) != SQLITE_OK && made) {
        error = making + ": its close failed";
        made = false;
    }
    // A remaining WAL would hold pages that the rename leaves behind.
    if (made && (fs::exists(making + "-wal") || !syncFile(making))) {
        error = making + ": not written through to the disk";
        made = false;
    }
    if (made) fs::rename(making, to, ec);
    if (made && ec) {
        error = to + ": " + ec.message();
        made = false;
    }
    if (!made) {
        for (const char* side : {"", "-wal", "-shm"}) fs::remove(making + side, ec);
    }
    return made;
}

}  // namespace kx::bench
