#pragma once
// The record file's layout in SQLite, shared by the record file and its check.
//
//   kx_file     one row: magic, format version, record length, page size
//   kx_keys     number, duplicates, modifiable, collating table (256 bytes or NULL)
//   kx_segments key number, segment (from 1), position (from 1), length, type,
//               descending, case-insensitive
//   kx_records  pos (insertion order, never reused), ver (bumped by every update),
//               data (the record's bytes), and k<number> per key: its encoded value
//               (key_codec.h), indexed; UNIQUE for a key without duplicates.
// Every table and column name comes from the engine; key columns from validated key
// numbers only.

#include <sqlite3.h>

#include <string>

#include "engine/record_file.h"

namespace kx {

struct JournalRows;

inline constexpr char kRecordFileMagic[] = "Kestrix record file";
inline constexpr int kRecordFormatVersion = 1;
inline constexpr int kDefaultLockWaitMs = 100;
// Journal pages after which a commit checkpoints: a lone write's, and a group's. A
// group's writer does it sooner, so that while a run goes on the run does every one of
// them, and a terminal's sale never waits through one.
inline constexpr int kCheckpointFrames = 10000;
inline constexpr int kGroupCheckpointFrames = 5000;

// A prepared statement that finalizes itself.
class Statement {
public:
    Statement() = default;
    ~Statement() { finalize(); }
    Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // SQLite's result code; the statement is kept for reuse.
    int prepare(sqlite3* db, const std::string& sql);
    void reset() { sqlite3_reset(stmt_); }
    void finalize();
    sqlite3_stmt* get() const { return stmt_; }
    explicit operator bool() const { return stmt_ != nullptr; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// "k7" for key 7.
std::string keyColumn(int number);

// The name to hand SQLite for a path. SQLite may take a name beginning "file:" as a
// URI, so a relative path is handed over as "./name".
std::string sqliteName(const std::string& path);

// The status for the connection's last error, and `why` as "<what>: <reason>". Call
// it right after the failing SQLite call: when SQLite kept no system error for an
// I/O error, errno still holds it.
[[nodiscard]] Status sqliteStatus(sqlite3* db, const std::string& what, std::string& why);

// Makes the file: 0, or the status of what failed (18 disk full, 46 folder not
// writable, 59 made by someone else meanwhile, 2 otherwise), with `why`. The file
// appears under its name only when complete.
[[nodiscard]] Status createRecordFile(const std::string& path, const FileSpec& spec,
                                      std::string& why);

// Makes the record file's tables in `file`, an empty file, and syncs it. 0, or the status
// of what failed with `why`, as createRecordFile.
[[nodiscard]] Status formatRecordFile(const std::string& file, const FileSpec& spec,
                                      std::string& why);

// Opens an SQLite connection with the engine's settings (extended codes, busy wait).
// On failure `db` still needs sqlite3_close (it may be null). Nothing is read yet, so
// another program's lock costs no wait here.
[[nodiscard]] Status openConnection(const std::string& name, int flags, int waitMs, sqlite3*& db,
                                    std::string& why);

// synchronous NORMAL: WAL commits survive a crash of the process; a power loss may
// lose the last ones. Reads the schema, so call it once the file has been read.
void syncNormally(sqlite3* db);

// Reads and checks the description tables into `spec`. 0; 2 with "not a record
// file" when the tables are missing or not ours, or the error SQLite gave.
[[nodiscard]] Status readDescription(sqlite3* db, FileSpec& spec, std::string& why);

// Puts a writable connection into WAL mode if the file is not in it already, and sets
// `*journalFrames` to the journal's length in pages after each commit.
void prepareForWriting(sqlite3* db, int* journalFrames);

// A passive checkpoint, run when one is due, outside any transaction.
void checkpointJournal(sqlite3* db);

// The change journal's tables (run_journal.h), made when missing, in the open
// transaction. 0 or the status of what failed, with `why`.
[[nodiscard]] Status createJournal(sqlite3* db, std::string& why);
// A run's row, begun now; its id in `run`.
[[nodiscard]] Status insertRun(sqlite3* db, const std::string& kind, std::int64_t undoes,
                               const std::string& details, std::int64_t& run, std::string& why);
// Takes back the row of a run inserted in the open transaction.
[[nodiscard]] Status removeRun(sqlite3* db, std::int64_t run, std::string& why);
// The run's end, at `ended` (journalTimeNow() when it ended).
[[nodiscard]] Status endRun(sqlite3* db, std::int64_t run, const std::string& ended,
                            const std::string& outcome, const std::string& moreDetails,
                            std::string& why);
// Another file's journal rows as they are (sqlite_copy.cc), in the open transaction, the
// journal's tables made: positions they name are kept from every later insert.
[[nodiscard]] Status insertJournalRows(sqlite3* db, const JournalRows& rows, std::string& why);

}  // namespace kx
