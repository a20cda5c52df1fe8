// The record file's change journal and the undo of a run, on real record files in a
// temporary folder, with a real second process where another process is the point.

#include "engine/run_journal.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <thread>
#include <utility>

#include "engine/journal_pack.h"
#include "engine/record_file.h"
#include "engine/server_location.h"
#include "tests/engine/record_layout.h"
#include "tests/support/child_process.h"
#include "tests/support/record_place.h"
#include "tests/support/temp_folder.h"

namespace kx {
namespace {

using namespace kx::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Helper : public kx::test::ChildProcess {
public:
    // The first word names the helper's command, such as "update-at" or "count"; the file's path
    // and the command's own words follow.
    explicit Helper(std::vector<std::string> args)
        : ChildProcess(kx::test::commandLine(KX_RECORD_FILE_HELPER, std::move(args))) {}
};

// What kxutil (the real program) says to `words`: how it ended, its output, its errors.
std::string kxutil(const std::vector<std::string>& words) {
    std::string error;
    // Errors are kept apart from the output so that the text returned has a fixed order, output
    // first, whichever the program wrote first.
    auto child = test::ChildProcess::start(test::commandLine(KXUTIL_PROGRAM, words), error,
                                           test::ChildProcess::Errors::Apart);
    if (!child) return "cannot start kxutil: " + error;
    std::string out;
    int waitStatus = 0;
    // The output is read to its end before the wait. A child that fills its pipe blocks until
    // someone reads, so waiting first could leave both sides waiting.
    if (!child->readRest(out, test::kChildWait) || !child->wait(waitStatus, test::kChildWait))
        return "kxutil did not finish";
    // A clean check of a sound file therefore reads "exit 0", a line break, then the path and ":
    // sound", which is what a test below compares with.
    return test::describeWaitStatus(waitStatus) + "\n" + out + child->errorOutput();
}

// Waits (as long as a child is given) until some connection of the server waits for a
// lock.
bool someoneWaitsOnTheServer(const std::string& location) {
    std::string url, name;
    if (!splitServerLocation(location, url, name)) return false;
    PGconn* conn = PQconnectdb(url.c_str());
    bool waiting = false;
    const auto until = std::chrono::steady_clock::now() + test::kChildWait;
    // A connection that failed or is lost ends the loop at once with false, so a server that is
    // away does not use up the whole wait.
    while (PQstatus(conn) == CONNECTION_OK && !waiting &&
           std::chrono::steady_clock::now() < until) {
        // Counts the locks not granted on the whole server, not those of one file: a waiter of any
        // session counts.
        PGresult* r = PQexec(conn, "SELECT count(*) FROM pg_locks WHERE NOT granted");
        // The count arrives as text. It is looked at only when the query gave rows, since an error
        // result has no value to read.
        waiting = PQresultStatus(r) == PGRES_TUPLES_OK && std::string(PQgetvalue(r, 0, 0)) != "0";
        PQclear(r);
        if (!waiting) std::this_thread::sleep_for(1ms);
    }
    // Needed for a failed connection too: PQconnectdb hands back an object to be freed either way.
    PQfinish(conn);
    return waiting;
}

// Waits (as long as a child is given) until some writer is blocked on a lock of the
// file: in the kernel, where the writers' queue waits for the write turn, or on the
// server.
bool someoneBlockedOn(const std::string& path) {
    if (isServerLocation(path)) return someoneWaitsOnTheServer(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    // /proc/locks names a file as major:minor:inode followed by a blank. The colon before and the
    // blank after keep inode 12 from matching 112 or 123. The device is not compared.
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    const auto until = std::chrono::steady_clock::now() + test::kChildWait;
    while (std::chrono::steady_clock::now() < until) {
        // Opened anew on each round, so that each round sees the locks as they are then.
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);) {
            // The kernel marks a waiter's line with "->" and lists it under the lock it waits for.
            // A line without the arrow is a lock held, which is not enough here.
            if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos)
                return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// The names of the tables in the file, read with SQLite alone (read-only).
std::set<std::string> tablesIn(const std::string& path) {
    // A failure is returned as a single name starting with "cannot read: ", so a caller that looks
    // for a table it knows must be there notices, and can print the reason.
    std::set<std::string> names;
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &st,
                           nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW)
            names.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    } else {
        // SQLite gives a handle even when the open fails, and the reason is read from it; that is
        // also why the handle is closed on both paths.
        names.insert("cannot read: " + std::string(sqlite3_errmsg(db)));
    }
    // The statement goes before the connection, because sqlite3_close refuses while a statement is
    // still unfinalized. Finalizing a null statement does nothing, so the failed path may come
    // here too.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return names;
}

// Runs `sql` on the file with SQLite alone, as a damaging program would; its error.
std::string sqliteExec(const std::string& path, const std::string& sql) {
    // An empty result means success. `sql` may hold several statements: sqlite3_exec runs them in
    // turn and stops at the first that fails, leaving the earlier ones done.
    sqlite3* db = nullptr;
    char* message = nullptr;
    std::string error;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        // `message` is set by sqlite3_exec alone; when the open failed it is still null and the
        // reason comes from the handle.
        error = message ? message : sqlite3_errmsg(db);
    }
    // The message was allocated by SQLite and must go back to it; a null pointer is fine here.
    sqlite3_free(message);
    sqlite3_close(db);
    return error;
}

// The packs of a run's changes (journal_pack.h), read and written behind the engine's
// back as a damaging program would: with SQLite alone, or on the server with libpq. The
// file is closed meanwhile (on a disk, a second descriptor of it would cost SQLite its
// locks when closed).
class PackTamper {
public:
    struct Pack {
        std::int64_t seq = 0, last = 0;
        Bytes bytes;
    };

    explicit PackTamper(const std::string& path) : path_(path) {
        std::string name;
        if (!splitServerLocation(path, url_, name)) return;
        const std::string id =
            serverValue("SELECT id FROM kx_catalog.files WHERE name = $1", {name});
        table_ = "kx_f" + id + ".edits";
    }

    // The run's packs in seq order; none when they cannot be read.
    std::vector<Pack> packs(std::int64_t run) const {
        std::vector<Pack> all;
        const std::string sql = "SELECT seq, last, changes FROM " + table() +
                                " WHERE run = " + std::to_string(run) + " ORDER BY seq";
        if (url_.empty()) {
            sqlite3* db = nullptr;
            sqlite3_stmt* st = nullptr;
            if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
                while (sqlite3_step(st) == SQLITE_ROW) {
                    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 2));
                    all.push_back({sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1),
                                   Bytes(data, data + sqlite3_column_bytes(st, 2))});
                }
            }
            sqlite3_finalize(st);
            sqlite3_close(db);
            return all;
        }
        PGconn* conn = PQconnectdb(url_.c_str());
        PGresult* r = PQexecParams(conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1);
        for (int i = 0; PQresultStatus(r) == PGRES_TUPLES_OK && i < PQntuples(r); ++i) {
            const auto* data = reinterpret_cast<const std::uint8_t*>(PQgetvalue(r, i, 2));
            all.push_back({bigEndian(PQgetvalue(r, i, 0)), bigEndian(PQgetvalue(r, i, 1)),
                           Bytes(data, data + PQgetlength(r, i, 2))});
        }
        PQclear(r);
        PQfinish(conn);
        return all;
    }

    // Puts `bytes` in the place of the run's pack that begins at `seq`; the error.
    std::string write(std::int64_t run, std::int64_t seq, const Bytes& bytes) const {
        const std::string sql = "UPDATE " + table() +
                                " SET changes = $1 WHERE run = " + std::to_string(run) +
                                " AND seq = " + std::to_string(seq);
        if (url_.empty()) {
            sqlite3* db = nullptr;
            sqlite3_stmt* st = nullptr;
            std::string error;
            if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
                sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK ||
                sqlite3_bind_blob(st, 1, bytes.data(), static_cast<int>(bytes.size()),
                                  SQLITE_STATIC) != SQLITE_OK ||
                sqlite3_step(st) != SQLITE_DONE || sqlite3_changes(db) != 1) {
                error = "not written: " + std::string(sqlite3_errmsg(db));
            }
            sqlite3_finalize(st);
            sqlite3_close(db);
            return error;
        }
        PGconn* conn = PQconnectdb(url_.c_str());
        const char* values[] = {reinterpret_cast<const char*>(bytes.data())};
        const int lengths[] = {static_cast<int>(bytes.size())};
        const int formats[] = {1};
        PGresult* r = PQexecParams(conn, sql.c_str(), 1, nullptr, values, lengths, formats, 0);
        std::string error;
        if (PQresultStatus(r) != PGRES_COMMAND_OK || std::string(PQcmdTuples(r)) != "1")
            error = "not written: " + std::string(PQerrorMessage(conn));
        PQclear(r);
        PQfinish(conn);
        return error;
    }

private:
    std::string table() const { return url_.empty() ? "kx_edits" : table_; }

    std::string serverValue(const std::string& sql, const std::vector<std::string>& params) {
        PGconn* conn = PQconnectdb(url_.c_str());
        std::vector<const char*> values;
        for (const std::string& p : params) values.push_back(p.c_str());
        PGresult* r = PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                   values.data(), nullptr, nullptr, 0);
        const std::string value =
            PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? PQgetvalue(r, 0, 0) : "?";
        PQclear(r);
        PQfinish(conn);
        return value;
    }

    static std::int64_t bigEndian(const char* p) {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<std::uint8_t>(p[i]);
        return static_cast<std::int64_t>(v);
    }

    std::string path_, url_, table_;
};

// One char for each byte, zero bytes included, so comparing two of these strings compares the
// records whole.
std::string text(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// Two upper-case digits a byte, high half first: 0x2C gives '2' from 0x2C >> 4 and 'C' from 0x2C &
// 15. The result fits between the quotes of an SQL blob literal.
std::string hexOf(ByteView bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The older versions' fast hash, one 16-byte block at a time, forward and back (each
// step of it can be undone): `record` with byte `changed` altered and block `free` made
// so that the hash's state after that block, and so its digest, is the record's again.
// Both lie in full blocks before the record's last bytes.
Bytes fastDigestTwin(const Bytes& record, std::size_t changed, std::size_t free) {
    constexpr std::uint64_t c1 = 0x87c37b91114253d5ULL, c2 = 0x4cf5ad432745937fULL;
    const auto rotl = [](std::uint64_t x, int r) { return x << r | x >> (64 - r); };
    const auto inverse = [](std::uint64_t a) {
        std::uint64_t x = a;  // Newton's steps: odd numbers have inverses modulo 2^64
        for (int i = 0; i < 6; ++i) x *= 2 - a * x;
        return x;
    };
    const auto load = [](const Bytes& r, std::size_t at) {
        std::uint64_t v = 0;
        std::memcpy(&v, r.data() + at, 8);
        return v;
    };
    struct State {
        std::uint64_t h1 = 0x6b657374726978ULL, h2 = 0x6a6f75726e616cULL;
    };
    const auto step = [&](State s, std::uint64_t k1, std::uint64_t k2) {
        s.h1 ^= rotl(k1 * c1, 31) * c2;
        s.h1 = rotl(s.h1, 27) + s.h2;
        s.h1 = s.h1 * 5 + 0x52dce729;
        s.h2 ^= rotl(k2 * c2, 33) * c1;
        s.h2 = rotl(s.h2, 31) + s.h1;
        s.h2 = s.h2 * 5 + 0x38495ab5;
        return s;
    };
    const auto through = [&](const Bytes& r, std::size_t blocks) {
        State s;
        for (std::size_t b = 0; b < blocks; ++b) s = step(s, load(r, 16 * b), load(r, 16 * b + 8));
        return s;
    };
    Bytes twin = record;
    twin[changed] ^= 0x5A;
    const State from = through(twin, free), to = through(record, free + 1);
    const std::uint64_t five = inverse(5);
    // h1: ((rotl(h1 ^ m1, 27) + h2) * 5 + C) is `to.h1`; m1 is rotl(k1 * c1, 31) * c2.
    const std::uint64_t m1 = rotl(((to.h1 - 0x52dce729) * five) - from.h2, 64 - 27) ^ from.h1;
    const std::uint64_t k1 = rotl(m1 * inverse(c2), 64 - 31) * inverse(c1);
    const std::uint64_t m2 = rotl(((to.h2 - 0x38495ab5) * five) - to.h1, 64 - 31) ^ from.h2;
    const std::uint64_t k2 = rotl(m2 * inverse(c1), 64 - 33) * inverse(c2);
    std::memcpy(twin.data() + 16 * free, &k1, 8);
    std::memcpy(twin.data() + 16 * free + 8, &k2, 8);
    return twin;
}

// The record at `position` as `f` reads it now; empty when there is none.
std::string read(RecordFile& f, std::int64_t position) {
    // Any status but Success comes out as an empty string. The call also moves the current record
    // of `f`, so code that means to update afterwards must position again, as change() does.
    return f.GetDirect(position) == status::Success ? text(f.currentRecord()) : std::string();
}

// Gets the record at `position` and updates it with what `edit` makes of its bytes,
// which `written` then holds.
Status change(RecordFile& f, std::int64_t position, const std::function<void(Bytes&)>& edit,
              std::string* written = nullptr) {
    // On a failed read `edit` is not called and `written` keeps what it held.
    if (Status s = f.GetDirect(position); s != status::Success) return s;
    // A copy, so that `edit` may change the bytes, or replace them all, while the file's current
    // record stays as it was read.
    Bytes record(f.currentRecord().begin(), f.currentRecord().end());
    edit(record);
    // Set before the update is tried, so it holds the bytes meant to be written even when Update
    // then fails.
    if (written) *written = text(record);
    return f.Update(record);
}

// The note is padded with blanks to its full 36 bytes, so a short note also wipes out the rest of
// a longer one. "one" over "as inserted 1" writes three letters and blanks the text left after
// them, byte 56 with its "1" included.
Status changeNote(RecordFile& f, std::int64_t position, const std::string& note,
                  std::string* written = nullptr) {
    return change(
        f, position, [&](Bytes& r) { putText(r, kNoteOffset, kRecordLength - kNoteOffset, note); },
        written);
}

// Everything the record manager's operations show of a file: the number of records,
// every record's bytes by position, and the order of the positions along every key
// both ways. Records as text, so that a difference reads as bytes.
std::string everythingSeen(RecordFile& f) {
    std::string seen;
    // Starts at -1 so that a count never filled in shows up. The status comes first in the text,
    // then the count: eight records read as "records: 0 8".
    std::int64_t count = -1;
    const Status counted = f.RecordCount(count);
    seen += "records: " + std::to_string(counted) + " " + std::to_string(count) + "\n";
    for (Status s = f.GetFirst(kCodeKey); s == status::Success; s = f.GetNext(kCodeKey))
        seen += std::to_string(f.currentPosition()) + ": " + text(f.currentRecord()) + "\n";
    for (const KeyDef& key : f.spec().keys) {
        // Both directions are walked for each key, so an entry that only one direction passes over
        // or misplaces still makes two results differ.
        for (bool forward : {true, false}) {
            seen += "key " + std::to_string(key.number) + (forward ? " forward:" : " backward:");
            Status s = forward ? f.GetFirst(key.number) : f.GetLast(key.number);
            for (; s == status::Success;
                 s = forward ? f.GetNext(key.number) : f.GetPrevious(key.number))
                seen += " " + std::to_string(f.currentPosition());
            // The status that ended the walk is part of the text. A walk broken off by an error
            // thus differs from one that reached the end, even where the positions listed are the
            // same.
            seen += " (" + std::to_string(s) + ")\n";
        }
    }
    return seen;
}

std::vector<JournalChange> changesOf(RecordFile& f, std::int64_t run, bool newestFirst = false) {
    std::vector<JournalChange> all;
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so do not
    // compile in a function that returns one. After a failure the changes read so far are still
    // returned.
    EXPECT_EQ(ForEachChange(f, run, newestFirst,
                            [&](const JournalChange& c) {
                                all.push_back(c);
                                return true;
                            }),
              status::Success);
    return all;
}

// The SQL that turns `run`'s rows into the older form: each record before whole, its
// after-bytes as ranges.
std::string asOlderForm(RecordFile& f, std::int64_t run) {
    // Works only on rows that can still be read: the old rows are decoded first through
    // ForEachChange, and the SQL returned then deletes them and inserts one kx_changes row for
    // each change. Nothing is written here; the caller runs the text with the file closed.
    std::string sql = "DELETE FROM kx_edits WHERE run = " + std::to_string(run) + ";";
    for (const JournalChange& c : changesOf(f, run)) {
        // The values are the run, seq, position, reference, the whole record before, and the
        // ranges that lead from it to the record after. The seq is carried over, so the order of
        // the changes stays the same.
        sql += "INSERT INTO kx_changes VALUES (" + std::to_string(run) + ", " +
               std::to_string(c.seq) + ", " + std::to_string(c.position) + ", " +
               std::to_string(c.reference) + ", x'" + hexOf(c.before) + "', x'" +
               hexOf(changedRanges(c.before, c.after)) + "');";
    }
    return sql;
}

std::vector<JournalNoteRow> notesOf(RecordFile& f, std::int64_t run) {
    std::vector<JournalNoteRow> all;
    // The callback returns true to be given the next note; returning false would end the reading
    // early.
    EXPECT_EQ(ForEachNote(f, run,
                          [&](const JournalNoteRow& n) {
                              all.push_back(n);
                              return true;
                          }),
              status::Success);
    return all;
}

// The lines BeginRun adds to a run's details that lack them: this process and machine.
std::string thisProcess() {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return "pid=" + std::to_string(::getpid()) + "\nhost=" + host + "\n";
}

JournalRun runOf(RecordFile& f, std::int64_t run) {
    JournalRun r;
    // A run that cannot be read fails the test here, and the caller then goes on with a JournalRun
    // whose fields are at their defaults.
    EXPECT_EQ(ReadRun(f, run, r), status::Success) << "run " << run;
    return r;
}

// A change as the journal should hold it.
struct Change {
    // The journal's own seq is left out, because a test cannot know it beforehand; its order is
    // checked separately. The reference is the number last given to setJournalReference, or 0 when
    // none was set.
    std::int64_t position;
    std::int64_t reference;
    std::string before, after;
    bool operator==(const Change&) const = default;
};

// Lets gtest print a failed comparison of changes as readable fields; without it the objects would
// be shown as raw bytes.
std::ostream& operator<<(std::ostream& out, const Change& c) {
    return out << "{position " << c.position << ", reference " << c.reference << ", before \""
               << c.before << "\", after \"" << c.after << "\"}";
}

std::vector<Change> asChanges(const std::vector<JournalChange>& changes) {
    std::vector<Change> out;
    for (const JournalChange& c : changes)
        out.push_back({c.position, c.reference, text(c.before), text(c.after)});
    return out;
}

using test::Backend;

// ITEMS.BTR with eight records, open, on the back end the test runs on.
class RunJournalFixture : public ::testing::Test {
protected:
    // Some expected results depend on this number, such as the text "records: 0 8", so a change
    // here has to be carried into them.
    static constexpr int kItems = 8;

    explicit RunJournalFixture(Backend backend) : place(backend) {}

    void SetUp() override {
        KX_NEED_BACKEND(place.backend());
        ::setenv("KESTRIX_LOCK_WAIT_MS", "200", 1);
        path = place.file("ITEMS.BTR");
        // The file is made and filled outside any run, so its journal starts empty, and an SQLite
        // file does not even have the journal's tables yet.
        ASSERT_EQ(RecordFile::Create(path, itemSpec()), status::Success);
        ASSERT_EQ(file.Open(path), status::Success) << file.lastError();
        // One group for all the inserts, so they are committed together rather than one by one.
        ASSERT_EQ(file.BeginGroup(), status::Success);
        for (int i = 1; i <= kItems; ++i) {
            ASSERT_EQ(file.Insert(makeRecord(item(i))), status::Success) << file.lastError();
            // Kept in insertion order: the position of item i lies at index i - 1, which is what
            // pos() undoes.
            positions.push_back(file.currentPosition());
        }
        ASSERT_EQ(file.CommitGroup(), status::Success);
    }

    // Each number gives distinct values that can be worked out again. Item 3 is code "R3", style
    // "RED", quantity 30, price 3.75, cents 597 and store 0. Odd items share one style and even
    // ones another, and the store repeats every three items, so the keys that allow duplicates
    // really hold some.
    static Item item(int i) {
        return {.code = "R" + std::to_string(i),
                .style = i % 2 ? "RED" : "blue",
                .qty = i * 10,
                .price = i * 1.25,
                .year = 2021,
                .month = 10,
                .day = i,
                .cents = i * 199,
                .store = static_cast<std::int16_t>(i % 3),
                .note = "as inserted " + std::to_string(i)};
    }
    // `i` counts from 1 to kItems, as in the codes R1 to R8; there is no check for other values.
    std::int64_t pos(int i) const { return positions[static_cast<std::size_t>(i - 1)]; }

    // What another connection sees: only what is committed.
    std::string committed() {
        // A fresh connection is opened on each call, because `file` itself would also show the
        // writes of its own open group.
        RecordFile reader;
        EXPECT_EQ(reader.Open(path, OpenMode::ReadOnly), status::Success);
        return everythingSeen(reader);
    }

    // Called outside a group, the run's row is committed at once; called inside one, it shares the
    // group's fate. If BeginRun fails the test is marked failed and the run given back is 0,
    // unless the call has set it.
    std::int64_t beginRun(RecordFile& f, const std::string& details = "program=test\n") {
        std::int64_t run = 0;
        EXPECT_EQ(f.BeginRun("update", 0, details, run), status::Success) << f.lastError();
        return run;
    }

    // Every committed record's bytes by position.
    std::map<std::int64_t, std::string> committedRecords() {
        // Holds the bytes but not the order along the keys, which suits comparing or editing
        // single records; committed() shows the order as well.
        RecordFile reader;
        EXPECT_EQ(reader.Open(path, OpenMode::ReadOnly), status::Success);
        std::map<std::int64_t, std::string> records;
        for (Status s = reader.GetFirst(kCodeKey); s == status::Success;
             s = reader.GetNext(kCodeKey))
            records[reader.currentPosition()] = text(reader.currentRecord());
        return records;
    }

    // A run over records 1 to 6 in two groups and three lone updates: record 1 changed
    // twice, and keys moved (the style, a whole new record but its code, the store of
    // a descending segment). Seven changes; records 7 and 8 are not touched.
    std::int64_t changingRun(RecordFile& f, bool end = true) {
        // The changes are written to records 1, 2, 3, 1, 4, 5 and 6 in that order. The undo tests
        // rely on this: newest first, record 1 comes up fourth, for "second", and last, for
        // "first".
        const std::int64_t run = beginRun(f);
        EXPECT_EQ(f.BeginGroup(), status::Success);
        EXPECT_EQ(changeNote(f, pos(1), "first"), status::Success);
        EXPECT_EQ(change(f, pos(2), [](Bytes& r) { putText(r, 8, 10, "GREEN"); }), status::Success);
        EXPECT_EQ(f.CommitGroup(), status::Success);
        EXPECT_EQ(f.BeginGroup(), status::Success);
        // Fields not named take the defaults of Item: price, date and store become 0 and the note
        // blank. The code has to stay "R3", because its key is not modifiable and the update would
        // be refused.
        EXPECT_EQ(change(f, pos(3),
                         [](Bytes& r) {
                             r = makeRecord({.code = "R3", .style = "red", .qty = -3, .cents = 1});
                         }),
                  status::Success);
        EXPECT_EQ(changeNote(f, pos(1), "second"), status::Success);
        EXPECT_EQ(f.CommitGroup(), status::Success);
        EXPECT_EQ(changeNote(f, pos(4), "lone"), status::Success);
        // Record 5 had store 2 (5 % 3). Going to 77 changes the second, descending part of the
        // style and store key, while the style before it stays.
        EXPECT_EQ(change(f, pos(5), [](Bytes& r) { putLittle<std::int16_t>(r, 42, 77); }),
                  status::Success);
        EXPECT_EQ(changeNote(f, pos(6), "last"), status::Success);
        // With `end` false the run is left going, for the tests of a run whose program stopped
        // before ending it.
        if (end) {
            EXPECT_EQ(f.EndRun("completed", ""), status::Success);
        }
        return run;
    }
    static constexpr std::int64_t kChangingRunChanges = 7;

    // The records as `afterRun` has them once the `undone` newest changes of `run` are
    // undone.
    std::map<std::int64_t, std::string> undoing(std::int64_t run, std::int64_t undone,
                                                std::map<std::int64_t, std::string> afterRun) {
        // Going newest first lets the oldest undone change have the last word on a record. With
        // `undone` 4, records 6, 5 and 4 go back to what they were and record 1 to its note
        // "first"; with 7 record 1 is set a second time, to its bytes from before the run.
        for (const JournalChange& c : changesOf(file, run, true)) {
            // The test comes before the decrement, so exactly `undone` changes are applied, and 0
            // gives `afterRun` back unchanged.
            if (undone-- <= 0) break;
            afterRun[c.position] = text(c.before);
        }
        return afterRun;
    }

    // Where `run` stands once its killed program's lock has gone: at once on a disk (a
    // dead process's locks go before it can be reaped), on a server once the server has
    // ended the killed session, which it does in its own time: the state is looked at
    // until then.
    RunState stateOnceItsProgramIsGone(std::int64_t run) {
        const auto until = std::chrono::steady_clock::now() + test::kChildWait;
        JournalRun r;
        while (ReadRun(file, run, r) == status::Success && r.state == RunState::Going &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        return r.state;
    }

    // Declared before `file` and so destroyed after it: members go in reverse order, and the
    // record file is closed while its place still exists.
    test::RecordPlace place;
    std::string path;
    RecordFile file;
    std::vector<std::int64_t> positions;
};

// The journal's and the undo's promises, on both back ends.
class RunJournalTest : public ::testing::WithParamInterface<Backend>, public RunJournalFixture {
protected:
    RunJournalTest() : RunJournalFixture(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(Backends, RunJournalTest, ::testing::ValuesIn(test::kAllBackends),
                         test::BackendName());

// What the journal is in an SQLite file: its tables, made when first needed, and damage
// made with SQLite alone.
class SqliteRunJournalTest : public RunJournalFixture {
protected:
    // The fixture base is built first, so `place` exists when `dir` is bound to its folder. `dir`
    // is only a reference and lives no longer than `place`.
    SqliteRunJournalTest() : RunJournalFixture(Backend::Sqlite), dir(place.folder()) {}
    const test::TempFolder& dir;
};

// ---- Journalling ----

TEST_P(RunJournalTest, EveryChangeOfARunIsJournalledInTheTransactionOfItsWrite) {
    const std::int64_t run = beginRun(file);
    EXPECT_EQ(file.journalRun(), run);
    std::vector<Change> expected;
    // Makes one change and notes what the journal should hold for it. The before-bytes are read
    // through `file` itself, so inside a group they include the group's earlier writes, as the
    // second change of record 1 needs.
    const auto journalled = [&](std::int64_t position, std::int64_t reference,
                                const std::function<void(Bytes&)>& edit) {
        file.setJournalReference(reference);
        const std::string before = read(file, position);
        std::string after;
        // An ASSERT inside a lambda leaves only the lambda. The change is then missing from
        // `expected`, and the test goes on to its later comparisons.
        ASSERT_EQ(change(file, position, edit, &after), status::Success) << file.lastError();
        expected.push_back({position, reference, before, after});
    };
    const auto note = [](const std::string& n) {
        // `n` is captured by value, because the function returned is called after note() has ended
        // and its argument may be gone.
        return [n](Bytes& r) { putText(r, kNoteOffset, kRecordLength - kNoteOffset, n); };
    };

    ASSERT_EQ(file.BeginGroup(), status::Success);
    journalled(pos(1), 7, note("first change"));
    journalled(pos(2), 8, [](Bytes& r) { putText(r, 8, 10, "GREEN"); });  // moves on 2 keys
    const std::string same = read(file, pos(3));
    // The update succeeds although nothing differs, and `expected` gets no entry for it, so a row
    // written here would make the comparison below fail.
    EXPECT_EQ(file.Update(Bytes(same.begin(), same.end())), status::Success);  // writes no row
    journalled(pos(1), 9, note("second change"));  // its before-bytes are the first's after
    journalled(pos(4), 10, [](Bytes& r) {
        r = makeRecord({.code = "R4", .style = "x", .qty = -1, .price = 99, .cents = -5});
    });
    // Record 5 ends in a blank, 0x20, which becomes 0x21. This is a change of one byte at offset
    // 79, the smallest there is and right at the record's end.
    journalled(pos(5), 11, [](Bytes& r) { r.back() ^= 0x01; });  // the last byte alone
    {
        // Neither the group's writes nor their rows are seen before the commit.
        RecordFile reader;
        ASSERT_EQ(reader.Open(path, OpenMode::ReadOnly), status::Success);
        // The run itself can be read already, since its row was committed before the group began;
        // only its changes are still at 0.
        EXPECT_EQ(runOf(reader, run).changes, 0);
        EXPECT_EQ(read(reader, pos(1)), text(makeRecord(item(1))));
    }
    ASSERT_EQ(file.CommitGroup(), status::Success);
    journalled(pos(6), 12, note("a lone update"));  // a transaction of its own with its row
    {
        RecordFile reader;
        ASSERT_EQ(reader.Open(path, OpenMode::ReadOnly), status::Success);
        // Read by a connection of its own after the commit, so the rows of both the group and the
        // lone update are shown to be committed, not just visible to their writer.
        EXPECT_EQ(asChanges(changesOf(reader, run)), expected);
        EXPECT_EQ(read(reader, pos(6)), expected.back().after);
    }
    ASSERT_EQ(file.EndRun("completed", ""), status::Success);
    // 0 stands for no run. From here on updates succeed as before but leave no row.
    EXPECT_EQ(file.journalRun(), 0);
    EXPECT_EQ(changeNote(file, pos(7), "outside any run"), status::Success);  // not journalled

    const std::vector<JournalChange> changes = changesOf(file, run);
    EXPECT_EQ(asChanges(changes), expected);
    // Strictly rising: two changes with the same seq would fail as well. Gaps between the numbers
    // are allowed.
    for (std::size_t i = 1; i < changes.size(); ++i)
        EXPECT_LT(changes[i - 1].seq, changes[i].seq) << "in the order written";
    std::vector<Change> newestFirst(expected.rbegin(), expected.rend());
    EXPECT_EQ(asChanges(changesOf(file, run, true)), newestFirst);
    std::vector<JournalRun> runs;
    ASSERT_EQ(ListRuns(file, runs), status::Success);
    ASSERT_EQ(runs.size(), 1u);
    // Six: five in the group and the lone update. Neither the update that changed nothing nor the
    // one made after the end is counted.
    EXPECT_EQ(runs[0].changes, static_cast<std::int64_t>(expected.size()));
    std::string why;
    EXPECT_EQ(CheckJournal(file, why), status::Success) << why;
}

// 16 bytes: a code (unique, not modifiable), a barcode (unique, modifiable), a note.
FileSpec barcodeSpec() {
    FileSpec spec;
    spec.recordLength = 16;
    // Segments count from 1, so {1, 4} is bytes 0 to 3 and {5, 4} bytes 4 to 7, where barcoded()
    // puts the two values. Bytes 8 to 15 belong to no key.
    spec.keys.push_back({.number = 0, .segments = {{1, 4, KeyType::String}}, .modifiable = false});
    spec.keys.push_back({.number = 1, .segments = {{5, 4, KeyType::String}}});
    return spec;
}

Bytes barcoded(const std::string& code, const std::string& barcode, const std::string& note) {
    Bytes r(16, ' ');
    putText(r, 0, 4, code);
    putText(r, 4, 4, barcode);
    putText(r, 8, 8, note);
    return r;
}

TEST_P(RunJournalTest, AnUpdateThatFailsLeavesNoRowInAGroupOrAlone) {
    const std::string other = place.file("BARCODES.BTR");
    ASSERT_EQ(RecordFile::Create(other, barcodeSpec()), status::Success);
    // `f` holds the run and makes the failing updates. `elsewhere` is a second connection to the
    // same file that changes records under it and, at the end of each round, reads the journal.
    RecordFile f, elsewhere;
    ASSERT_EQ(f.Open(other), status::Success);
    ASSERT_EQ(elsewhere.Open(other), status::Success);
    // Record A is the main target of the updates that fail, B owns the barcode a duplicate needs,
    // and W takes the updates that succeed, so no failing case touches it.
    for (const char* code : {"A", "B", "W"})
        ASSERT_EQ(f.Insert(barcoded(code, std::string("#") + code, "")), status::Success);
    // Positions `f` on the record with this code and gives its bytes to edit. Only the code
    // matters in the key buffer, as key 0 covers just the first four bytes.
    const auto at = [&](const std::string& code) {
        EXPECT_EQ(f.GetEqual(0, barcoded(code, "", "")), status::Success) << code;
        return Bytes(f.currentRecord().begin(), f.currentRecord().end());
    };
    struct Case {
        const char* what;
        Status expected;
        std::function<Bytes()> arrange;  // positions `f` and gives what it writes
    };
    const std::vector<Case> cases{
        {"a duplicate on a unique key", status::DuplicateKey,
         [&] {
             // "#B" belongs to record B already, and the barcode key is unique.
             Bytes r = at("A");
             putText(r, 4, 4, "#B");
             return r;
         }},
        {"a change of a key that may not change", status::NotModifiable,
         [&] {
             Bytes r = at("A");
             putText(r, 0, 4, "Z");
             return r;
         }},
        {"changed elsewhere since it was read", status::Conflict,
         [&] {
             const Bytes r = at("A");
             EXPECT_EQ(elsewhere.GetEqual(0, r), status::Success);
             Bytes theirs = r;
             // The case runs twice, in a group and alone, and the other connection has to change
             // the record each time. The last byte goes from blank to 'x' in the first round and
             // from 'x' to 'y' in the second; writing 'x' twice would change nothing and cause no
             // conflict.
             theirs[15] = static_cast<std::uint8_t>(theirs[15] == 'x' ? 'y' : 'x');
             EXPECT_EQ(elsewhere.Update(theirs), status::Success);
             Bytes mine = r;
             putText(mine, 8, 8, "mine");
             return mine;
         }},
        {"deleted elsewhere since it was read", status::Conflict,
         [&] {
             // Inserted anew in each round, because the round before deleted it. The other
             // connection is left on the record it inserted, so its Delete needs no positioning.
             EXPECT_EQ(elsewhere.Insert(barcoded("D", "#D", "")), status::Success);
             const Bytes r = at("D");
             EXPECT_EQ(elsewhere.Delete(), status::Success);
             Bytes mine = r;
             putText(mine, 8, 8, "mine");
             return mine;
         }},
        {"the wrong length", status::RecordBuffer, [&] { return Bytes(15, 'x'); }},
        {"no current record", status::NoCurrentRecord,
         [&] {
             // The search that finds nothing is the point: it leaves `f` without a current record,
             // so the update after it has nothing to write to.
             EXPECT_EQ(f.GetEqual(0, barcoded("NONE", "", "")), status::KeyNotFound);
             return barcoded("A", "#A", "lost");
         }},
    };
    const std::int64_t run = beginRun(f);
    std::vector<Change> expected;
    for (const Case& c : cases) {
        // A failure alone must undo its own transaction, whereas in a group it must leave the
        // group usable and only its own row out. Both ways are tried for each case.
        for (bool grouped : {true, false}) {
            const std::string label = std::string(c.what) + (grouped ? ", in a group" : ", alone");
            if (grouped) {
                ASSERT_EQ(f.BeginGroup(), status::Success);
            }
            // Called after the group has begun, so that the read and the failing update belong to
            // the same group.
            const Bytes record = c.arrange();
            EXPECT_EQ(f.Update(record), c.expected) << label;
            // The journal goes on as if the failed update had never been tried.
            Bytes witness = at("W");
            const std::string before = text(witness);
            // The note written is the number of updates done so far, 0, 1, 2 and on, so each one
            // really changes the record. The reference gets the same number, which ties each row
            // to its round.
            putText(witness, 8, 8, std::to_string(expected.size()));
            f.setJournalReference(static_cast<std::int64_t>(expected.size()));
            EXPECT_EQ(f.Update(witness), status::Success) << label << ": " << f.lastError();
            // The size is taken before the entry is added, so it equals the reference set above.
            // Six cases in two ways leave twelve entries at the end.
            expected.push_back({f.currentPosition(), static_cast<std::int64_t>(expected.size()),
                                before, text(witness)});
            if (grouped) {
                ASSERT_EQ(f.CommitGroup(), status::Success) << label;
            }
            // Compared through the other connection after the commit, and in full each time, so a
            // stray row of a failed update shows in the very round that made it.
            EXPECT_EQ(asChanges(changesOf(elsewhere, run)), expected) << label;
        }
    }
    // Only bytes 8 to 11 are compared, where "mine" would have gone. Byte 15 of record A was
    // changed by the other connection with success and is not blank.
    EXPECT_EQ(text(at("A")).substr(8, 4), "    ") << "no failed update was written";
    std::string why;
    EXPECT_EQ(CheckJournal(f, why), status::Success) << why;
}

TEST_P(RunJournalTest, ARolledBackGroupTakesItsRowsAndNotesWithItsWrites) {
    // The run is begun before the group, so rolling the group back takes the changes and the notes
    // but not the run.
    const std::int64_t run = beginRun(file);
    const std::string before = committed();
    ASSERT_EQ(file.BeginGroup(), status::Success);
    ASSERT_EQ(changeNote(file, pos(1), "rolled back"), status::Success);
    ASSERT_EQ(file.JournalNote(3, "unmatched", "rolled back too"), status::Success);
    ASSERT_EQ(changeNote(file, pos(2), "rolled back"), status::Success);
    ASSERT_EQ(file.RollbackGroup(), status::Success);
    EXPECT_EQ(committed(), before);
    EXPECT_TRUE(changesOf(file, run).empty());
    EXPECT_TRUE(notesOf(file, run).empty());

    // The run goes on: the next group's change and note are journalled.
    ASSERT_EQ(file.BeginGroup(), status::Success);
    std::string after;
    ASSERT_EQ(changeNote(file, pos(2), "kept", &after), status::Success);
    ASSERT_EQ(file.JournalNote(4, "unmatched", "kept"), status::Success);
    ASSERT_EQ(file.CommitGroup(), status::Success);
    // One row only: the two rolled-back changes left none. The reference is 0, since no reference
    // was set on this connection, and the before-bytes are those of the insert.
    EXPECT_EQ(asChanges(changesOf(file, run)),
              (std::vector<Change>{{pos(2), 0, text(makeRecord(item(2))), after}}));
    const std::vector<JournalNoteRow> notes = notesOf(file, run);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].text, "kept");

    // An end written in a group that is rolled back is no end; journalling stops all the same.
    ASSERT_EQ(file.BeginGroup(), status::Success);
    ASSERT_EQ(file.EndRun("completed", "updated=1\n"), status::Success);
    ASSERT_EQ(file.RollbackGroup(), status::Success);
    EXPECT_EQ(file.journalRun(), 0);
    // The end went with the group, so the run reads as never ended even though `file` no longer
    // journals into it. Its one committed change is still counted.
    EXPECT_EQ(runOf(file, run).ended, "");
    EXPECT_EQ(runOf(file, run).changes, 1);
    std::string why;
    EXPECT_EQ(CheckJournal(file, why), status::Success) << why;
}

// A run begun inside a group goes with the group's rollback: the RecordFile must not go
// on journalling into a run that is gone (on the file's first run its tables went with
// the group; on a file with a journal the changes would belong to no listed run).
TEST_P(RunJournalTest, ARunBegunInAGroupThatIsRolledBackIsGoneWithIt) {
    // Two files are needed because the rollback takes away different things: on a first run the
    // journal's tables as well as the run, and on a later run only the run's row.
    for (bool hadJournal : {false, true}) {
        SCOPED_TRACE(hadJournal ? "a file with a journal" : "the file's first run");
        const std::string name = place.file(hadJournal ? "JOURNALLED.BTR" : "FIRST.BTR");
        ASSERT_EQ(RecordFile::Create(name, itemSpec()), status::Success);
        RecordFile f;
        ASSERT_EQ(f.Open(name), status::Success);
        std::vector<std::int64_t> at;
        for (int i = 1; i <= 3; ++i) {
            ASSERT_EQ(f.Insert(makeRecord(item(i))), status::Success);
            at.push_back(f.currentPosition());
        }
        if (hadJournal) {
            // Gives the file a journal with one ended run, so the tables are there before the
            // group begins.
            beginRun(f);
            ASSERT_EQ(f.EndRun("completed", ""), status::Success);
        }
        std::vector<JournalRun> runs;
        ASSERT_EQ(ListRuns(f, runs), status::Success);
        // 0 for the new file and 1 for the one with a journal. The rollback has to bring the list
        // back to exactly this.
        const std::size_t runsBefore = runs.size();
        ASSERT_EQ(f.BeginGroup(), status::Success);
        const std::int64_t run = beginRun(f);
        ASSERT_EQ(changeNote(f, at[0], "rolled back"), status::Success);
        ASSERT_EQ(f.RollbackGroup(), status::Success);
        ASSERT_EQ(ListRuns(f, runs), status::Success);
        EXPECT_EQ(runs.size(), runsBefore);
        JournalRun gone;
        EXPECT_EQ(ReadRun(f, run, gone), status::KeyNotFound);

        // The file is written and journalled as before: no change of a run that is gone.
        EXPECT_EQ(changeNote(f, at[1], "after the rollback"), status::Success) << f.lastError();
        std::string why;
        EXPECT_EQ(CheckJournal(f, why), status::Success) << why;
        std::int64_t next = 0;
        EXPECT_EQ(f.BeginRun("update", 0, "", next), status::Success) << f.lastError();
        EXPECT_EQ(changeNote(f, at[2], "in the next run"), status::Success) << f.lastError();
        EXPECT_EQ(f.EndRun("completed", ""), status::Success) << f.lastError();
        JournalRun ended;
        EXPECT_EQ(ReadRun(f, next, ended), status::Success);
        // Exactly the one change made in this run. A row left over from the rolled-back group, or
        // one from the write between the runs, would make the number larger if it were counted to
        // this run.
        EXPECT_EQ(ended.changes, 1) << "run " << next;
    }
}

// ---- Notes and the end of a run ----

TEST_P(RunJournalTest, NotesAndTheEndAreKeptWithTheRunAndARunNeverEndedReadsSo) {
    const std::string details = "program=test\nprice_list=/a b/CV OCT.CSV\n";
    const std::int64_t run = beginRun(file, details);
    ASSERT_EQ(file.JournalNote(3, "unmatched", "style 123"), status::Success);
    ASSERT_EQ(file.BeginGroup(), status::Success);
    ASSERT_EQ(file.JournalNote(5, "unread", "a \"price\" of 1,5\nover two lines"), status::Success);
    ASSERT_EQ(file.JournalNote(0, "unmatched", ""), status::Success);
    ASSERT_EQ(changeNote(file, pos(1), "changed"), status::Success);
    ASSERT_EQ(file.CommitGroup(), status::Success);
    {
        RecordFile reader;  // the run's row was committed at its beginning
        ASSERT_EQ(reader.Open(path, OpenMode::ReadOnly), status::Success);
        const JournalRun going = runOf(reader, run);
        EXPECT_EQ(going.ended, "");
        EXPECT_EQ(going.outcome, "");
        EXPECT_EQ(going.state, RunState::Going);
        EXPECT_EQ(going.changes, 1);
        EXPECT_EQ(going.notes, 3);
    }
    ASSERT_EQ(file.EndRun("completed", "updated=1\n"), status::Success);
    EXPECT_EQ(file.JournalNote(9, "unmatched", "after the end"), status::NoCurrentRecord);
    EXPECT_EQ(file.EndRun("completed", ""), status::NoCurrentRecord);

    const JournalRun done = runOf(file, run);
    EXPECT_EQ(done.kind, "update");
    EXPECT_EQ(done.undoes, 0);
    EXPECT_EQ(done.details, details + thisProcess() + "updated=1\n");
    EXPECT_EQ(done.state, RunState::Ended);
    EXPECT_EQ(done.outcome, "completed");
    const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    EXPECT_TRUE(std::regex_match(done.started, utc)) << done.started;
    EXPECT_TRUE(std::regex_match(done.ended, utc)) << done.ended;
    EXPECT_LE(done.started, done.ended);
    EXPECT_EQ(done.changes, 1);
    EXPECT_EQ(done.notes, 3);
    const std::vector<JournalNoteRow> notes = notesOf(file, run);
    ASSERT_EQ(notes.size(), 3u);
    const std::vector<std::tuple<std::int64_t, std::string, std::string>> expected{
        {3, "unmatched", "style 123"},
        {5, "unread", "a \"price\" of 1,5\nover two lines"},
        {0, "unmatched", ""}};
    for (std::size_t i = 0; i < notes.size(); ++i) {
        EXPECT_EQ(
            std::tie(notes[i].line, notes[i].kind, notes[i].text),
            std::tie(std::get<0>(expected[i]), std::get<1>(expected[i]), std::get<2>(expected[i])))
            << "note " << i;
    }

    // Runs ended otherwise, and one never ended: its program closed (or was killed) first.
    std::int64_t twice = 0;
    const std::int64_t cancelled = beginRun(file);
    EXPECT_EQ(file.BeginRun("update", 0, "", twice), status::RecordBuffer);
    EXPECT_EQ(twice, 0);
    ASSERT_EQ(file.EndRun("cancelled", ""), status::Success);
    const std::int64_t failed = beginRun(file);
    ASSERT_EQ(file.EndRun("failed", ""), status::Success);
    const std::int64_t killed = beginRun(file);
    ASSERT_EQ(changeNote(file, pos(2), "in the run never ended"), status::Success);
    ASSERT_EQ(file.Close(), status::Success);
    ASSERT_EQ(file.Open(path), status::Success);
    EXPECT_EQ(file.journalRun(), 0);
    std::vector<JournalRun> runs;
    ASSERT_EQ(ListRuns(file, runs), status::Success);
    using Listed = std::tuple<std::int64_t, std::string, bool, std::int64_t, RunState>;
    std::vector<Listed> listed;
    for (const JournalRun& r : runs)
        listed.emplace_back(r.id, r.outcome, r.ended.empty(), r.changes, r.state);
    EXPECT_EQ(listed, (std::vector<Listed>{{run, "completed", false, 1, RunState::Ended},
                                           {cancelled, "cancelled", false, 0, RunState::Ended},
                                           {failed, "failed", false, 0, RunState::Ended},
                                           {killed, "", true, 1, RunState::Stopped}}));
    JournalRun none;
    EXPECT_EQ(ReadRun(file, 0, none), status::KeyNotFound);
    EXPECT_EQ(ReadRun(file, killed + 1, none), status::KeyNotFound);
    std::string why;
    EXPECT_EQ(CheckJournal(file, why), status::Success) << why;
}

// Each change is rebuilt from the record now, wherever the records lie: changes far
// apart in the file, and a record deleted since, whose changed bytes alone are known.
TEST_P(RunJournalTest, ChangesFarApartAndOfARecordGoneAreRebuiltFromTheRecordsNow) {
    ASSERT_EQ(file.BeginGroup(), status::Success);
    std::int64_t far = 0;
    // Forty more records, FAR0 to FAR39, put distance between the two records the run changes; the
    // last one inserted is the far one.
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(file.Insert(makeRecord({.code = "FAR" + std::to_string(i)})), status::Success);
        far = file.currentPosition();
    }
    ASSERT_EQ(file.CommitGroup(), status::Success);
    const std::string farBefore = read(file, far), goneBefore = read(file, pos(1));
    const std::int64_t run = beginRun(file);
    std::string farAfter, goneAfter;
    ASSERT_EQ(changeNote(file, far, "far away", &farAfter), status::Success);
    ASSERT_EQ(changeNote(file, pos(1), "soon gone", &goneAfter), status::Success);
    ASSERT_EQ(file.EndRun("completed", ""), status::Success);
    ASSERT_EQ(file.GetDirect(pos(1)), status::Success);
    // Deleted after the run has ended, so the journal gets no word of it and has to notice when it
    // rebuilds the change.
    ASSERT_EQ(file.Delete(), status::Success);

    const std::vector<JournalChange> changes = changesOf(file, run);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_TRUE(changes[0].present);
    EXPECT_EQ(text(changes[0].before), farBefore);
    EXPECT_EQ(text(changes[0].after), farAfter);
    EXPECT_FALSE(changes[1].present);
    // Every byte the change wrote, old and new; the rest unknown (zero).
    const std::string rebuiltBefore = text(changes[1].before),
                      rebuiltAfter = text(changes[1].after);
    ASSERT_EQ(rebuiltBefore.size(), goneBefore.size());
    int differing = 0;
    for (std::size_t i = 0; i < goneBefore.size(); ++i) {
        // Bytes that the change left as they were are passed over: with the record gone, the
        // journal has no source for them.
        if (goneBefore[i] == goneAfter[i]) continue;
        ++differing;
        EXPECT_EQ(rebuiltBefore[i], goneBefore[i]) << "byte " << i;
        EXPECT_EQ(rebuiltAfter[i], goneAfter[i]) << "byte " << i;
    }
    // Without this the loop would also pass when it compared no byte at all.
    EXPECT_GT(differing, 0);
    // The run changed only the note, so nothing before byte 44 is known, and the code and the
    // other key fields read as zeros.
    EXPECT_EQ(rebuiltBefore.substr(0, kNoteOffset), std::string(kNoteOffset, '\0'));
}

TEST_P(RunJournalTest, ChangesAndNotesAreReadInOrderAcrossManyOfThem) {
    // More than a few of the readers' batches, and not a whole number of them.
    constexpr int kMany = 600;
    const std::int64_t run = beginRun(file);
    const std::string original = read(file, pos(1));
    ASSERT_EQ(file.BeginGroup(), status::Success);
    // All the changes are made to one record, so each must begin where the one before it ended;
    // the loop over `forward` follows that chain.
    for (int i = 0; i < kMany; ++i) {
        ASSERT_EQ(changeNote(file, pos(1), "change " + std::to_string(i)), status::Success);
        ASSERT_EQ(file.JournalNote(i, "unmatched", std::to_string(i)), status::Success);
    }
    ASSERT_EQ(file.CommitGroup(), status::Success);

    const std::vector<JournalChange> forward = changesOf(file, run);
    ASSERT_EQ(forward.size(), static_cast<std::size_t>(kMany));
    EXPECT_EQ(text(forward.front().before), original);
    EXPECT_EQ(text(forward.back().after), read(file, pos(1)));
    for (std::size_t i = 1; i < forward.size(); ++i) {
        ASSERT_LT(forward[i - 1].seq, forward[i].seq);
        // A change lost, doubled or out of place where one batch meets the next would break this
        // link.
        ASSERT_EQ(forward[i - 1].after, forward[i].before) << "change " << i;
    }
    const std::vector<JournalChange> backward = changesOf(file, run, true);
    ASSERT_EQ(backward.size(), forward.size());
    // Reading backwards must give the same changes mirrored: entry 0 matches forward entry 599,
    // and entry 599 matches forward entry 0.
    for (std::size_t i = 0; i < backward.size(); ++i)
        ASSERT_EQ(backward[i].seq, forward[forward.size() - 1 - i].seq);
    const std::vector<JournalNoteRow> notes = notesOf(file, run);
    ASSERT_EQ(notes.size(), static_cast<std::size_t>(kMany));
    for (int i = 0; i < kMany; ++i) ASSERT_EQ(notes[i].text, std::to_string(i));

    int handed = 0;
    // The callback returns true for the first and second change and false for the third. Stopping
    // this way is no error, so the status is still Success.
    EXPECT_EQ(ForEachChange(file, run, false, [&](const JournalChange&) { return ++handed < 3; }),
              status::Success);
    EXPECT_EQ(handed, 3);
    // A run that does not exist gives no changes and the status Success, not an error.
    EXPECT_TRUE(changesOf(file, run + 1).empty());
}

// ---- A file made without the journal ----

TEST_F(SqliteRunJournalTest, AFileWithoutTheJournalReadsAsBeforeUntilItsFirstRunMakesIt) {
    const std::set<std::string> journalTables{"kx_runs", "kx_edits", "kx_changes", "kx_run_notes"};
    const auto hasJournalTables = [&] {
        const std::set<std::string> tables = tablesIn(path);
        // The records' table has to be in the list; if the file could not be read, the set holds
        // the reason instead, and that is what is printed.
        EXPECT_TRUE(tables.contains("kx_records")) << *tables.begin();
        return std::any_of(tables.begin(), tables.end(),
                           [&](const std::string& t) { return journalTables.contains(t); });
    };
    // The file is closed before its tables are looked at, so that what SQLite reads is the file at
    // rest.
    ASSERT_EQ(file.Close(), status::Success);
    EXPECT_FALSE(hasJournalTables());

    ASSERT_EQ(file.Open(path), status::Success);
    const std::string seen = everythingSeen(file);
    EXPECT_NE(seen.find("records: 0 8\n"), std::string::npos) << seen;
    // Starts with one entry on purpose, to show that ListRuns empties the list rather than adding
    // to it.
    std::vector<JournalRun> runs{JournalRun{}};
    EXPECT_EQ(ListRuns(file, runs), status::Success);
    EXPECT_TRUE(runs.empty());
    JournalRun none;
    EXPECT_EQ(ReadRun(file, 1, none), status::KeyNotFound);
    EXPECT_TRUE(changesOf(file, 1).empty());
    EXPECT_TRUE(notesOf(file, 1).empty());
    std::string why;
    EXPECT_EQ(CheckJournal(file, why), status::Success) << why;
    ASSERT_EQ(file.Close(), status::Success);
    const std::vector<std::vector<std::string>> commands{
        {"stat", path}, {"check", path}, {"save", path, "-"}};
    std::vector<std::string> said;
    // Taken before there is a journal and compared at the end with what the same commands say
    // after two runs have been written.
    for (const auto& words : commands) said.push_back(kxutil(words));
    EXPECT_EQ(said[1], "exit 0\n" + path + ": sound\n");

    // A read-only open makes nothing.
    {
        RecordFile reader;
        ASSERT_EQ(reader.Open(path, OpenMode::ReadOnly), status::Success);
        std::int64_t run = 0;
        // Beginning a run would have to write, so a read-only file refuses it, and the look at the
        // tables that follows shows that nothing was made.
        EXPECT_EQ(reader.BeginRun("update", 0, "", run), status::AccessDenied);
    }
    EXPECT_FALSE(hasJournalTables());

    // The first run makes the tables. Its notes, and changes that leave every record as
    // it was, fill them; the record manager's operations and kxutil see none of it.
    ASSERT_EQ(file.Open(path), status::Success);
    const std::int64_t run = beginRun(file);
    ASSERT_EQ(file.JournalNote(1, "unmatched", "a note"), status::Success);
    ASSERT_EQ(file.EndRun("completed", ""), status::Success);
    ASSERT_EQ(file.Close(), status::Success);
    EXPECT_TRUE(hasJournalTables());
    ASSERT_EQ(file.Open(path), status::Success);
    ASSERT_EQ(ListRuns(file, runs), status::Success);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].id, run);
    {
        RecordFile f;
        ASSERT_EQ(f.Open(path), status::Success);
        std::int64_t second = 0;
        ASSERT_EQ(f.BeginRun("update", 0, "", second), status::Success);
        // Each record is changed and then set back to its old bytes, so the journal gets two rows
        // for each of the eight records, 16 in all, while the records end as they began.
        for (int i = 1; i <= kItems; ++i) {
            const std::string was = read(f, pos(i));
            ASSERT_EQ(changeNote(f, pos(i), "for a moment"), status::Success);
            ASSERT_EQ(change(f, pos(i), [&](Bytes& r) { r.assign(was.begin(), was.end()); }),
                      status::Success);
            ASSERT_EQ(f.JournalNote(i, "unmatched", "style " + std::to_string(i)), status::Success);
        }
        ASSERT_EQ(f.EndRun("completed", ""), status::Success);
        EXPECT_EQ(runOf(f, second).changes, 2 * kItems);
    }
    // `file` was opened before the second run and stays open through it. Its view must be the same
    // text as before there was any journal, key order included.
    EXPECT_EQ(everythingSeen(file), seen);
    ASSERT_EQ(file.Close(), status::Success);
    for (std::size_t i = 0; i < commands.size(); ++i)
        EXPECT_EQ(kxutil(commands[i]), said[i]) << commands[i][0];
}

// ---- The journal's check ----

TEST_F(SqliteRunJournalTest, CheckJournalFindsDamageMadeBehindTheEnginesBack) {
    const std::int64_t run = beginRun(file);
    ASSERT_EQ(changeNote(file, pos(1), "one"), status::Success);
    ASSERT_EQ(changeNote(file, pos(2), "two"), status::Success);
    ASSERT_EQ(file.JournalNote(4, "unmatched", "style 9"), status::Success);
    ASSERT_EQ(file.EndRun("completed", ""), status::Success);
    beginRun(file);  // a run never ended
    ASSERT_EQ(file.Close(), status::Success);
    ASSERT_EQ(run, 1);
    std::string why = "left over";
    ASSERT_EQ(CheckRecordFile(path, why), status::Success) << why;
    EXPECT_EQ(why, "");

    struct Case {
        const char* what;
        std::string sql;
        const char* reason;
        bool changesUnreadable;  // its ranges cannot be applied
    };
    std::string olderForm;
    {
        RecordFile f;
        ASSERT_EQ(f.Open(path), status::Success);
        olderForm = asOlderForm(f, 1);
    }
    const auto older = [&](const std::string& sql) { return olderForm + sql; };
    const std::vector<Case> cases{
        // The damage a pack can take is in ADamagedJournalIsToldByCheckAndItsRunIsNotUndone.
        {"a row holding fewer changes than it says", "UPDATE kx_edits SET last = 3 WHERE seq = 1",
         "the changes of run 1 from change 1 on are damaged", true},
        {"older: a range past the record's end",
         older("UPDATE kx_changes SET after = x'4E00040041424344'"),
         "change 1 of run 1 does not fit the record", true},
        {"older: a range longer than its bytes",
         older("UPDATE kx_changes SET after = x'2C00080041'"),
         "change 1 of run 1 does not fit the record", true},
        {"older: before-bytes too short",
         older("UPDATE kx_changes SET before = substr(before, 1, 79)"),
         "change 1 of run 1 does not fit the record", true},
        {"older: before-bytes too long", older("UPDATE kx_changes SET before = before || x'20'"),
         "change 1 of run 1 does not fit the record", true},
        {"an unknown outcome", "UPDATE kx_runs SET outcome = 'done' WHERE id = 1",
         "run 1 has an unknown kind or outcome", false},
        {"an unknown kind", "UPDATE kx_runs SET kind = 'redo' WHERE id = 1",
         "run 1 has an unknown kind or outcome", false},
        {"an end without an outcome", "UPDATE kx_runs SET outcome = NULL WHERE id = 1",
         "run 1 has an unknown kind or outcome", false},
        {"an outcome without an end", "UPDATE kx_runs SET outcome = 'completed' WHERE id = 2",
         "run 2 has an unknown kind or outcome", false},
        {"changes of a run that does not exist", "UPDATE kx_edits SET run = 9",
         "changes of run 9, which it does not list", false},
        {"older: changes of a run that does not exist", older("UPDATE kx_changes SET run = 9"),
         "changes of run 9, which it does not list", false},
        {"notes of a run that does not exist", "UPDATE kx_run_notes SET run = 9",
         "changes of run 9, which it does not list", false},
        {"a run's row gone", "DELETE FROM kx_runs WHERE id = 1",
         "changes of run 1, which it does not list", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string copy = dir.file("DAMAGED" + std::to_string(++n) + ".BTR");
        ASSERT_TRUE(fs::copy_file(path, copy));
        ASSERT_EQ(sqliteExec(copy, c.sql), "");
        RecordFile damaged;
        ASSERT_EQ(damaged.Open(copy), status::Success);
        EXPECT_EQ(CheckJournal(damaged, why), status::IoError);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        if (c.changesUnreadable) {
            // Never applied: the undo gives 2 and writes no record.
            const std::string before = everythingSeen(damaged);
            EXPECT_EQ(ForEachChange(damaged, 1, false, [](const JournalChange&) { return true; }),
                      status::IoError);
            UndoResult result;
            EXPECT_EQ(UndoRun(damaged, 1, "", false, {}, result), status::IoError);
            EXPECT_EQ(result.restored, 0);
            EXPECT_EQ(everythingSeen(damaged), before);
        }
        ASSERT_EQ(damaged.Close(), status::Success);
        // The file's own check checks its journal.
        EXPECT_EQ(CheckRecordFile(copy, why), status::IoError);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
}

TEST_F(SqliteRunJournalTest, ARunJournalledInTheOlderFormIsReadAndUndoneAsBefore) {
    const std::string before = committed();
    const std::int64_t run = changingRun(file);
    const std::string afterRun = committed();
    const std::vector<JournalChange> lean = changesOf(file, run);
    const std::string olderForm = asOlderForm(file, run);
    ASSERT_EQ(file.Close(), status::Success);
    ASSERT_EQ(sqliteExec(path, olderForm), "");
    ASSERT_EQ(file.Open(path), status::Success);
    EXPECT_EQ(committed(), afterRun);

    const std::vector<JournalChange> older = changesOf(file, run);
    ASSERT_EQ(older.size(), lean.size());
    for (std::size_t i = 0; i < older.size(); ++i) {
        SCOPED_TRACE("change " + std::to_string(older[i].seq));
        EXPECT_EQ(older[i].position, lean[i].position);
        EXPECT_EQ(text(older[i].before), text(lean[i].before));
        EXPECT_EQ(text(older[i].after), text(lean[i].after));
        EXPECT_EQ(older[i].edits, lean[i].edits);
        EXPECT_EQ(older[i].digest, lean[i].digest);
    }
    EXPECT_EQ(runOf(file, run).changes, kChangingRunChanges);
    std::string why;
    EXPECT_EQ(CheckJournal(file, why), status::Success) << why;
    // Its rows carry no mark of a record changed before: the dry run still sees record
    // 1's first change restored after its second.
    UndoResult dry;
    ASSERT_EQ(UndoRun(file, run, "", true, {}, dry), status::Success);
    EXPECT_EQ(dry.restored, kChangingRunChanges);
    UndoResult result;
    ASSERT_EQ(UndoRun(file, run, "", false, {}, result), status::Success);
    EXPECT_EQ(result.restored, kChangingRunChanges);
    EXPECT_EQ(committed(), before);
}

// ---- Undo ----

TEST_P(RunJournalTest, UndoRestoresEveryRecordByteForByteAndItsUndoGivesTheRunBack) {
    const std::string before = committed();
    const std::int64_t run = changingRun(file);
    const std::string afterRun = committed();
    ASSERT_NE(afterRun, before);

    std::vector<std::int64_t> restored;
    UndoHandlers handlers;
    handlers.restored = [&](const JournalChange& c, ByteView now) {
        EXPECT_EQ(text(now), text(c.after)) << "position " << c.position;
        restored.push_back(c.position);
    };
    handlers.leftAlone = [](const JournalChange& c, ByteView) {
        ADD_FAILURE() << "left alone: position " << c.position;
    };
    UndoResult result;
    ASSERT_EQ(UndoRun(file, run, "tool=test\n", false, handlers, result), status::Success)
        << file.lastError();
    // Every record's bytes, and its place along every key.
    EXPECT_EQ(committed(), before);
    EXPECT_EQ(result.restored, kChangingRunChanges);
    EXPECT_EQ(result.leftAlone, 0);
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(restored,
              (std::vector<std::int64_t>{pos(6), pos(5), pos(4), pos(1), pos(3), pos(2), pos(1)}))
        << "newest change first";
    const JournalRun undo = runOf(file, result.undoRun);
    EXPECT_EQ(undo.kind, "undo");
    EXPECT_EQ(undo.undoes, run);
    EXPECT_EQ(undo.outcome, "completed");
    EXPECT_EQ(undo.changes, kChangingRunChanges);
    EXPECT_EQ(undo.details, "tool=test\nprogram=run_journal_test\n" + thisProcess() +
                                "restored=7\nleft_alone=0\n");
    std::string why;
    EXPECT_EQ(CheckRecordFile(path, why), status::Success) << why;

    UndoResult again;
    restored.clear();
    ASSERT_EQ(UndoRun(file, result.undoRun, "", false, handlers, again), status::Success);
    EXPECT_EQ(committed(), afterRun);
    EXPECT_EQ(again.restored, kChangingRunChanges);
    EXPECT_EQ(runOf(file, again.undoRun).undoes, result.undoRun);
}

TEST_P(RunJournalTest, UndoLeavesAloneWhatAnotherProcessChangedOrDeletedSince) {
    const std::int64_t run = changingRun(file);
    const std::map<std::int64_t, std::string> afterRun = committedRecords();
    {
        // One after another, each gone (its close done) before the next: a program's
        // close holds the write lock while it folds the journal in.
        Helper changer({"update-at", path, std::to_string(pos(1)), "ELSEWHERE"});
        ASSERT_EQ(changer.readLine(), "0");
        ASSERT_EQ(changer.finish(), 0);
        // The run changed record 2's style; this changes its note, bytes the run never
        // wrote: the record is still not what the run left.
        Helper noteChanger({"update-at", path, std::to_string(pos(2)), "ELSEWHERE"});
        ASSERT_EQ(noteChanger.readLine(), "0");
        ASSERT_EQ(noteChanger.finish(), 0);
        Helper deleter({"delete-at", path, std::to_string(pos(5))});
        ASSERT_EQ(deleter.readLine(), "0");
    }
    std::map<std::int64_t, std::string> theirs = committedRecords();
    ASSERT_EQ(textAt(ByteView(reinterpret_cast<const std::uint8_t*>(theirs[pos(1)].data()),
                              theirs[pos(1)].size()),
                     kNoteOffset, kRecordLength - kNoteOffset),
              "ELSEWHERE");

    std::vector<std::pair<std::int64_t, std::string>> leftAlone;
    UndoHandlers handlers;
    handlers.leftAlone = [&](const JournalChange& c, ByteView now) {
        leftAlone.emplace_back(c.position, text(now));
    };
    UndoResult result;
    ASSERT_EQ(UndoRun(file, run, "", false, handlers, result), status::Success);
    // Record 1's two changes and record 2's are left alone; record 5 is no longer there.
    EXPECT_EQ(leftAlone,
              (std::vector<std::pair<std::int64_t, std::string>>{{pos(5), ""},
                                                                 {pos(1), theirs[pos(1)]},
                                                                 {pos(2), theirs[pos(2)]},
                                                                 {pos(1), theirs[pos(1)]}}));
    EXPECT_EQ(result.restored, 3);
    EXPECT_EQ(result.leftAlone, 4);
    const std::map<std::int64_t, std::string> now = committedRecords();
    for (int i = 1; i <= kItems; ++i) {
        const auto it = now.find(pos(i));
        if (i == 5) {
            EXPECT_EQ(it, now.end()) << "record 5 came back";
        } else {
            ASSERT_NE(it, now.end()) << "record " << i;
            EXPECT_EQ(it->second, i <= 2 ? theirs[pos(i)] : text(makeRecord(item(i))))
                << "record " << i;
        }
    }
    EXPECT_EQ(runOf(file, result.undoRun).details,
              "program=run_journal_test\n" + thisProcess() + "restored=3\nleft_alone=4\n");
}

TEST_P(RunJournalTest, UndoOfARunThatNeverEndedRestoresWhatItWrote) {
    struct Case {
        const char* what;
        std::function<std::int64_t()> runWithoutAnEnd;
        std::int64_t changes;
    };
    const std::vector<Case> cases{
        {"its program closed the file before the end",
         [&] {
             const std::int64_t run = changingRun(file, false);
             EXPECT_EQ(file.Close(), status::Success);
             EXPECT_EQ(file.Open(path), status::Success);
             return run;
         },
         kChangingRunChanges},
        {"its program was killed with a group open",
         [&] {
             Helper killed({"run-held", path, "3", "2"});
             EXPECT_EQ(killed.readLine(), "ready");
             killed.kill();
             std::vector<JournalRun> runs;
             EXPECT_EQ(ListRuns(file, runs), status::Success);
             const std::int64_t run = runs.empty() ? 0 : runs.back().id;
             EXPECT_EQ(stateOnceItsProgramIsGone(run), RunState::Stopped);
             return run;
         },
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::map<std::int64_t, std::string> before = committedRecords();
        const std::int64_t run = c.runWithoutAnEnd();
        const JournalRun unended = runOf(file, run);
        EXPECT_EQ(unended.ended, "");
        EXPECT_EQ(unended.outcome, "");
        EXPECT_EQ(unended.changes, c.changes);
        // What it wrote is what its journal holds.
        std::map<std::int64_t, std::string> journalled = before;
        for (const JournalChange& change : changesOf(file, run))
            journalled[change.position] = text(change.after);
        EXPECT_EQ(committedRecords(), journalled);

        UndoResult result;
        ASSERT_EQ(UndoRun(file, run, "", false, {}, result), status::Success);
        EXPECT_EQ(result.restored, c.changes);
        EXPECT_EQ(committedRecords(), before);
        std::string why;
        EXPECT_EQ(CheckRecordFile(path, why), status::Success) << why;
    }
}

// ---- An undo beside a run still going ----

TEST_P(RunJournalTest, AnUndoOfARunGoingInAnotherProcessIsRefusedNamingItUntilItIsKilled) {
    const std::map<std::int64_t, std::string> before = committedRecords();
    // Three changes committed, and no lock held that would keep the undo waiting.
    Helper going({"run-held", path, "3", "0"});
    ASSERT_EQ(going.readLine(), "ready");
    std::vector<JournalRun> runs;
    ASSERT_EQ(ListRuns(file, runs), status::Success);
    ASSERT_EQ(runs.size(), 1u);
    const JournalRun run = runs.front();
    EXPECT_EQ(run.state, RunState::Going);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string named =
        "record_file_helper, pid " + std::to_string(going.pid()) + " on " + host;
    const std::map<std::int64_t, std::string> written = committedRecords();
    ASSERT_NE(written, before);
    for (const bool dryRun : {true, false}) {
        SCOPED_TRACE(dryRun ? "dry run" : "undo");
        UndoResult result;
        EXPECT_EQ(UndoRun(file, run.id, "", dryRun, {}, result), status::FileInUse);
        EXPECT_TRUE(result.refused);
        EXPECT_EQ(result.why, "run " + std::to_string(run.id) + " is still going (" + named +
                                  "); it can be undone once it has ended");
        EXPECT_EQ(result.restored, 0);
    }
    EXPECT_EQ(committedRecords(), written);
    ASSERT_EQ(ListRuns(file, runs), status::Success);
    EXPECT_EQ(runs.size(), 1u) << "a refused undo was journalled";

    going.kill();
    EXPECT_EQ(stateOnceItsProgramIsGone(run.id), RunState::Stopped);
    UndoResult result;
    ASSERT_EQ(UndoRun(file, run.id, "", false, {}, result), status::Success) << result.why;
    EXPECT_EQ(result.restored, 3);
    EXPECT_EQ(committedRecords(), before);
}

// ---- What an undo can prove ----

// The journal damaged by hand, one way at a time: check says so, and the undo (and its dry
// run) refuses and writes nothing. A damaged pack is told by its checksum; one whose
// checksum was made again over the damage, as a fault of the writer would make it, by its
// ranges, or by a record that has the change's digest but not its new bytes.
TEST_P(RunJournalTest, ADamagedJournalIsToldByCheckAndItsRunIsNotUndone) {
    const std::map<std::int64_t, std::string> before = committedRecords();
    const std::int64_t run = changingRun(file);
    ASSERT_EQ(run, 1);
    ASSERT_EQ(file.Close(), status::Success);
    const PackTamper tamper(path);
    // Change 5 is record 4's note, a pack of its own, and record 4 is still what it left.
    std::map<std::int64_t, PackTamper::Pack> packs;
    for (PackTamper::Pack& p : tamper.packs(run)) packs[p.seq] = std::move(p);
    ASSERT_EQ(packs[5].last, 5);
    ASSERT_EQ(packs[6].last, 6);
    const PackTamper::Pack& pack = packs[5];
    using journal_pack::kHead;
    using journal_pack::kHeader;
    constexpr std::size_t kDigest = kHeader + journal_pack::kDigestAt, kEdits = kHeader + kHead;
    const std::size_t length = pack.bytes[kEdits + 2];  // of its one range
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        bool sealedAgain;
        const char* reason;
    };
    const char* damaged = "the changes of run 1 from change 5 on are damaged";
    const char* unmatched = "change 5 of run 1 does not match its record";
    const char* unfit = "change 5 of run 1 does not fit the record";
    const auto shifted = [](Bytes& p) { ++p[kEdits]; };
    const auto newByte = [&](Bytes& p) { p[kEdits + 4 + length] ^= 0x20; };
    const std::vector<Case> cases{
        {"its range shifted by a byte", shifted, false, damaged},
        {"its range shifted by a byte, sealed again", shifted, true, unmatched},
        {"a new byte changed", newByte, false, damaged},
        {"a new byte changed, sealed again", newByte, true, unmatched},
        {"its digest changed", [](Bytes& p) { p[kDigest + 3] ^= 1; }, false, damaged},
        {"cut short", [](Bytes& p) { p.pop_back(); }, false, damaged},
        {"cut short of its change, sealed again", [](Bytes& p) { p.resize(kHeader); }, true,
         damaged},
        {"change 6's pack in its place", [&](Bytes& p) { p = packs[6].bytes; }, false, damaged},
        {"a range past the record's end, sealed again",
         [&](Bytes& p) { p[kEdits] = static_cast<std::uint8_t>(kRecordLength - length + 1); }, true,
         unfit},
        {"a range of no bytes, sealed again", [](Bytes& p) { p[kEdits + 2] = 0; }, true, unfit},
        {"a range cut short, sealed again",
         [](Bytes& p) {
             p.resize(kEdits + 3);
             p[kEdits - 2] = 3;
         },
         true, unfit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = pack.bytes;
        c.damage(bytes);
        if (c.sealedAgain) journal_pack::seal(bytes, run, pack.seq, pack.last);
        ASSERT_EQ(tamper.write(run, pack.seq, bytes), "");
        ASSERT_EQ(file.Open(path), status::Success);
        std::string why;
        EXPECT_EQ(CheckJournal(file, why), status::IoError);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        const std::map<std::int64_t, std::string> now = committedRecords();
        for (const bool dryRun : {true, false}) {
            UndoResult result;
            EXPECT_EQ(UndoRun(file, run, "", dryRun, {}, result), status::IoError);
            EXPECT_TRUE(result.refused);
            EXPECT_NE(result.why.find(c.reason), std::string::npos) << result.why;
        }
        EXPECT_EQ(committedRecords(), now);
        std::vector<JournalRun> runs;
        ASSERT_EQ(ListRuns(file, runs), status::Success);
        EXPECT_EQ(runs.size(), 1u) << "a refused undo was journalled";
        ASSERT_EQ(file.Close(), status::Success);
        ASSERT_EQ(tamper.write(run, pack.seq, pack.bytes), "");
    }
    // Each pack as it was: sound, and undone.
    ASSERT_EQ(file.Open(path), status::Success);
    std::string why;
    EXPECT_EQ(CheckJournal(file, why), status::Success) << why;
    UndoResult result;
    ASSERT_EQ(UndoRun(file, run, "", false, {}, result), status::Success) << result.why;
    EXPECT_EQ(committedRecords(), before);
}

// A run journalled by an older version: packs without a header, digests of the fast
// hash. It is read, checked and undone as before.
TEST_P(RunJournalTest, ARunJournalledByAnOlderVersionIsReadCheckedAndUndone) {
    const std::map<std::int64_t, std::string> before = committedRecords();
    const std::int64_t run = changingRun(file);
    const std::vector<JournalChange> current = changesOf(file, run);
    ASSERT_EQ(current.size(), static_cast<std::size_t>(kChangingRunChanges));
    ASSERT_EQ(file.Close(), status::Success);
    const PackTamper tamper(path);
    for (const PackTamper::Pack& pack : tamper.packs(run)) {
        Bytes older;
        ASSERT_TRUE(journal_pack::forEach(
            pack.bytes, run, pack.seq, pack.last - pack.seq + 1,
            [&](std::int64_t at, const journal_pack::Change& c) {
                const JournalChange& change = current[static_cast<std::size_t>(pack.seq + at - 1)];
                journal_pack::append(older, c.position, c.reference, c.again,
                                     recordDigest(change.after, DigestKind::Fast), c.edits);
                return true;
            }));
        ASSERT_EQ(tamper.write(run, pack.seq, older), "");
    }
    ASSERT_EQ(file.Open(path), status::Success);
    const std::vector<JournalChange> older = changesOf(file, run);
    EXPECT_EQ(asChanges(older), asChanges(current));
    for (const JournalChange& c : older) EXPECT_EQ(c.digestKind, DigestKind::Fast);
    EXPECT_EQ(runOf(file, run).changes, kChangingRunChanges);
    std::string why;
    EXPECT_EQ(CheckJournal(file, why), status::Success) << why;
    UndoResult result;
    ASSERT_EQ(UndoRun(file, run, "", false, {}, result), status::Success) << result.why;
    EXPECT_EQ(result.restored, kChangingRunChanges);
    EXPECT_EQ(committedRecords(), before);
}

// A record changed on purpose so that the older versions' fast hash cannot tell it from
// what the run left (that hash is undone block by block): it keeps every byte the run
// wrote, so only the digest can tell, and BLAKE2b's does.
TEST_P(RunJournalTest, ARecordMadeToMatchTheOlderFastDigestIsNotRestored) {
    const std::int64_t run = changingRun(file);
    // Record 2's change was its style (bytes 8 to 17); its note (from 44) is changed.
    const std::string left = read(file, pos(2));
    const Bytes leftBytes(left.begin(), left.end());
    const Bytes forged = fastDigestTwin(leftBytes, 50, 4);
    ASSERT_NE(forged, leftBytes);
    ASSERT_EQ(recordDigest(forged, DigestKind::Fast), recordDigest(leftBytes, DigestKind::Fast));
    ASSERT_EQ(change(file, pos(2), [&](Bytes& r) { r = forged; }), status::Success);

    std::vector<std::int64_t> leftAlone;
    UndoHandlers handlers;
    handlers.leftAlone = [&](const JournalChange& c, ByteView) { leftAlone.push_back(c.position); };
    UndoResult result;
    ASSERT_EQ(UndoRun(file, run, "", false, handlers, result), status::Success) << result.why;
    EXPECT_EQ(leftAlone, std::vector<std::int64_t>{pos(2)});
    EXPECT_EQ(result.restored, kChangingRunChanges - 1);
    EXPECT_EQ(read(file, pos(2)), text(forged));
}

TEST_P(RunJournalTest, AnUndoThatProgressStopsKeepsTheGroupsBeforeAndTouchesNoMore) {
    struct Case {
        int groupSize;
        int stopAtCall;
        std::int64_t restored;
    };
    // Groups of two stopped at the first call leave 2 changes undone; groups of three stopped at
    // the second leave 6 of the 7.
    for (const Case& c : {Case{2, 1, 2}, Case{3, 2, 6}}) {
        SCOPED_TRACE("groups of " + std::to_string(c.groupSize));
        const std::map<std::int64_t, std::string> before = committedRecords();
        const std::int64_t run = changingRun(file);
        const std::map<std::int64_t, std::string> afterRun = committedRecords();
        std::vector<std::pair<std::int64_t, std::int64_t>> calls;
        UndoHandlers handlers;
        handlers.progress = [&](std::int64_t done, std::int64_t total) {
            calls.emplace_back(done, total);
            // The groups done are committed before progress hears of them.
            EXPECT_EQ(committedRecords(), undoing(run, done, afterRun)) << "at " << done;
            // True for the calls before the one numbered stopAtCall and false at it. The undo then
            // ends without starting another group, so no further call may come.
            return static_cast<int>(calls.size()) < c.stopAtCall;
        };
        UndoResult result;
        ASSERT_EQ(UndoRun(file, run, "", false, handlers, result, c.groupSize), status::Success);
        EXPECT_TRUE(result.cancelled);
        EXPECT_EQ(result.restored, c.restored);
        ASSERT_EQ(calls.size(), static_cast<std::size_t>(c.stopAtCall));
        // Progress counts the changes dealt with so far against the total of the run, here 2 of 7
        // or 6 of 7.
        EXPECT_EQ(calls.back(), std::make_pair(c.restored, kChangingRunChanges));
        EXPECT_EQ(committedRecords(), undoing(run, c.restored, afterRun));
        const JournalRun undo = runOf(file, result.undoRun);
        // Being stopped is not a failure: the call gives Success, and the undo's own run is ended
        // with the outcome "cancelled".
        EXPECT_EQ(undo.outcome, "cancelled");
        EXPECT_EQ(undo.changes, c.restored);

        // Undone again, the run's other changes are restored; those restored already
        // are no longer as the run left them and are left alone.
        UndoResult rest;
        // After six of seven, record 1 stands at its note "first". Its newer change, which left
        // "second", does not match and is left alone, while its older one matches and is restored.
        // That gives 1 restored and 6 left alone; in the other case it is 5 and 2.
        ASSERT_EQ(UndoRun(file, run, "", false, {}, rest), status::Success);
        EXPECT_EQ(rest.restored, kChangingRunChanges - c.restored);
        EXPECT_EQ(rest.leftAlone, c.restored);
        EXPECT_EQ(committedRecords(), before);
    }
}

TEST_P(RunJournalTest, ADryRunWritesNothingAndSaysWhatTheUndoWillDo) {
    const std::int64_t run = changingRun(file);
    {
        // One record is changed by another process, so the dry run has both kinds of outcome to
        // tell about.
        Helper changer({"update-at", path, std::to_string(pos(4)), "ELSEWHERE"});
        ASSERT_EQ(changer.readLine(), "0");
    }
    const std::string state = committed();
    std::vector<JournalRun> runs;
    ASSERT_EQ(ListRuns(file, runs), status::Success);
    const std::size_t runCount = runs.size();

    std::vector<std::string> heard;
    UndoHandlers handlers;
    // Both handlers add to the same list, so the order between records restored and left alone is
    // compared too, along with the bytes.
    handlers.restored = [&](const JournalChange& c, ByteView now) {
        heard.push_back("restored " + std::to_string(c.position) + " " + text(now));
    };
    handlers.leftAlone = [&](const JournalChange& c, ByteView now) {
        heard.push_back("left alone " + std::to_string(c.position) + " " + text(now));
    };
    UndoResult dry;
    ASSERT_EQ(UndoRun(file, run, "", true, handlers, dry, 2), status::Success);
    // No run is begun for a dry run, so there is no number to give.
    EXPECT_EQ(dry.undoRun, 0);
    // Only the change of record 4 is left alone; the other six could be restored.
    EXPECT_EQ(dry.restored, kChangingRunChanges - 1);
    EXPECT_EQ(dry.leftAlone, 1);
    EXPECT_EQ(committed(), state);
    ASSERT_EQ(ListRuns(file, runs), status::Success);
    EXPECT_EQ(runs.size(), runCount) << "the dry run was journalled";

    // The undo itself does what the dry run said, to the byte.
    const std::vector<std::string> said = std::exchange(heard, {});
    UndoResult real;
    ASSERT_EQ(UndoRun(file, run, "", false, handlers, real, 2), status::Success)
        << file.lastError();
    // Record 1 makes this more than a formality. For its older change the real undo finds the note
    // "first", having just restored it; the dry run has written nothing and must still report
    // those same bytes.
    EXPECT_EQ(heard, said);
    EXPECT_EQ(real.restored, dry.restored);
    EXPECT_EQ(real.leftAlone, dry.leftAlone);
}

// The dry run keeps what it would have written to a record only while an older change
// of it is still to come: a record's changes far apart, in different batches of the
// journal's readers, are still seen as the undo sees them, whether restored or not.
TEST_P(RunJournalTest, ADryRunAcrossTheReadersBatchesSaysWhatTheUndoDoesOfRecordsChangedAgain) {
    // More changes than one of the readers' batches, records 2 and 3 in turn between
    // record 1's two changes, record 4 once.
    constexpr int kBetween = 1100;
    constexpr std::int64_t kChanges = kBetween + 3;
    const struct {
        const char* what;
        bool record3ChangedSince;
        std::int64_t restored;
    } cases[] = {
        {"every record as the run left it", false, kChanges},
        {"record 3 changed since", true, kChanges - kBetween / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::int64_t run = beginRun(file);
        ASSERT_EQ(file.BeginGroup(), status::Success);
        ASSERT_EQ(changeNote(file, pos(1), "first"), status::Success);
        for (int i = 0; i < kBetween; ++i)
            ASSERT_EQ(changeNote(file, pos(2 + i % 2), "between " + std::to_string(i)),
                      status::Success);
        ASSERT_EQ(changeNote(file, pos(1), "second"), status::Success);
        ASSERT_EQ(changeNote(file, pos(4), "once"), status::Success);
        ASSERT_EQ(file.CommitGroup(), status::Success);
        ASSERT_EQ(file.EndRun("completed", ""), status::Success);
        if (c.record3ChangedSince) {
            Helper changer({"update-at", path, std::to_string(pos(3)), "ELSEWHERE"});
            ASSERT_EQ(changer.readLine(), "0");
        }
        const std::string state = committed();

        std::vector<std::string> heard;
        UndoHandlers handlers;
        handlers.restored = [&](const JournalChange& j, ByteView now) {
            heard.push_back("restored " + std::to_string(j.position) + " " + text(now) + " to " +
                            text(j.before));
        };
        handlers.leftAlone = [&](const JournalChange& j, ByteView now) {
            heard.push_back("left alone " + std::to_string(j.position) + " " + text(now));
        };
        UndoResult dry;
        ASSERT_EQ(UndoRun(file, run, "", true, handlers, dry), status::Success);
        EXPECT_EQ(dry.restored, c.restored);
        EXPECT_EQ(dry.leftAlone, kChanges - c.restored);
        EXPECT_EQ(committed(), state);

        const std::vector<std::string> said = std::exchange(heard, {});
        UndoResult real;
        ASSERT_EQ(UndoRun(file, run, "", false, handlers, real), status::Success)
            << file.lastError();
        EXPECT_EQ(real.restored, dry.restored);
        EXPECT_EQ(real.leftAlone, dry.leftAlone);
        ASSERT_EQ(heard.size(), said.size());
        for (std::size_t i = 0; i < heard.size(); ++i) ASSERT_EQ(heard[i], said[i]) << i;
    }
}

// A run cancelled because another process held the lock must still end: its end waits
// for the lock and is written at the file's next write, or at Close. (The server locks
// per record: another process's group holds no lock on the run's row, so the end is
// written at once.)
TEST_F(SqliteRunJournalTest, ARunEndedBesideAHeldLockEndsWhenTheLockIsNextTheFiles) {
    for (bool byClose : {false, true}) {
        SCOPED_TRACE(byClose ? "ended at Close" : "ended at the next write");
        const std::int64_t run = beginRun(file);
        ASSERT_EQ(changeNote(file, pos(1), "before the hold"), status::Success);
        // Optional, so that the helper can be destroyed in the middle of the round, before the
        // file is used again.
        std::optional<Helper> holder;
        holder.emplace(std::vector<std::string>{"hold-write", path, "HELD"});
        ASSERT_EQ(holder->readLine(), "ready");
        // Success here does not mean that the end is in the file yet. Journalling stops at once,
        // while the row goes on reading as not ended until the lock is free.
        EXPECT_EQ(file.EndRun("cancelled", "counts=1\n"), status::Success) << file.lastError();
        EXPECT_EQ(file.journalRun(), 0);
        EXPECT_EQ(runOf(file, run).ended, "") << "written through a lock held elsewhere";
        // The process is gone and its lock with it, so the next write or the close can get
        // through.
        holder->kill();
        holder.reset();
        if (byClose) {
            ASSERT_EQ(file.Close(), status::Success);
            ASSERT_EQ(file.Open(path), status::Success);
        } else {
            // An ordinary update is enough: the end that was waiting is written along with it,
            // with no further call from the caller.
            ASSERT_EQ(changeNote(file, pos(2), "after the hold"), status::Success);
        }
        const JournalRun ended = runOf(file, run);
        EXPECT_NE(ended.ended, "");
        EXPECT_EQ(ended.outcome, "cancelled");
        // Searched for rather than compared whole, because the details given at the beginning come
        // before it.
        EXPECT_NE(ended.details.find("counts=1\n"), std::string::npos) << ended.details;
        std::string why;
        EXPECT_EQ(CheckJournal(file, why), status::Success) << why;
    }
}

TEST_P(RunJournalTest, AnUndoBesideAWriteLockHeldElsewhereWaitsAndGoesThroughOrGives84) {
    const std::map<std::int64_t, std::string> before = committedRecords();
    const std::int64_t run = changingRun(file);
    const std::map<std::int64_t, std::string> afterRun = committedRecords();
    // The newest change's record, the undo's first read, held in another process's group.
    const std::vector<std::string> holdFirst{"hold-update-at", path, std::to_string(pos(6)),
                                             "HELD"};
    {
        // Held beyond the wait: 84, and not a record written.
        Helper holder(holdFirst);
        // The undo must not start before the lock is held; "ready" is the sign that it is.
        ASSERT_EQ(holder.readLine(), "ready");
        UndoResult result;
        EXPECT_EQ(UndoRun(file, run, "", false, {}, result), status::RecordInUse);
        // The status reports the lock, and the result still tells how far the undo came, here
        // nowhere.
        EXPECT_EQ(result.restored, 0);
        holder.kill();  // not let go: it would commit its group
        EXPECT_EQ(committedRecords(), afterRun);
    }
    {
        // Let go while the undo waits: it goes through.
        Helper holder(holdFirst);
        ASSERT_EQ(holder.readLine(), "ready");
        // The wait is made as long as a child is given, so that the undo does not give up while
        // this thread looks for the blocked writer and kills the holder.
        file.setLockWait(static_cast<int>(test::kChildWait.count()));
        // The undo blocks until the lock is free, so it needs a thread of its own: this one has to
        // free it. `file` belongs to that thread until get() returns.
        auto undo = std::async(std::launch::async, [&] {
            UndoResult result;
            const Status s = UndoRun(file, run, "", false, {}, result);
            return std::make_pair(s, result.restored);
        });
        // Killing the holder before the undo waits would test nothing, as the lock would be free
        // when asked for. This is an EXPECT, so that even when no waiter is seen the holder is
        // still killed and the undo collected.
        EXPECT_TRUE(someoneBlockedOn(path));
        holder.kill();  // its group is gone with it
        EXPECT_EQ(undo.get(), std::make_pair(status::Success, kChangingRunChanges));
        // Back to the wait the fixture sets. This is done after get(), when the other thread no
        // longer uses `file`.
        file.setLockWait(200);
        EXPECT_EQ(committedRecords(), before);
    }
}

// An undo that cannot take the lock for a group's first read gives up with 84 and ends
// the group it began, so the caller's next write is committed as it is made.
TEST_P(RunJournalTest, AnUndoKeptOutBetweenItsGroupsKeepsWhatItCommittedAndLeavesNoGroupOpen) {
    const std::int64_t run = changingRun(file);
    const std::map<std::int64_t, std::string> afterRun = committedRecords();
    // Declared outside the handler, so that the lock stays held after the callback returns and the
    // undo tries its second group.
    std::optional<Helper> holder;
    UndoHandlers handlers;
    // Progress is called once a group is committed and before the next begins. In that gap the
    // undo holds no lock, so another process can take one.
    handlers.progress = [&](std::int64_t, std::int64_t) {
        // The second group's first record (the first restored pos(6) and pos(5)).
        holder.emplace(
            std::vector<std::string>{"hold-update-at", path, std::to_string(pos(4)), "HELD"});
        EXPECT_EQ(holder->readLine(), "ready");
        // The undo is told to go on; what stops it must be the lock and not a cancel, as the
        // expectation on `cancelled` confirms.
        return true;
    };
    UndoResult result;
    EXPECT_EQ(UndoRun(file, run, "", false, handlers, result, 2), status::RecordInUse);
    // The count keeps what the first group committed even though the call as a whole failed.
    EXPECT_EQ(result.restored, 2);
    EXPECT_FALSE(result.cancelled);
    // Each record whole: the first group's restored, the others as the run left them.
    EXPECT_EQ(committedRecords(), undoing(run, 2, afterRun));
    // Had progress not been called there would be no helper, and the kill below would use an empty
    // optional.
    ASSERT_TRUE(holder);
    // The lock has to be gone first, or the insert would be refused for that reason and say
    // nothing about the group.
    holder->kill();

    ASSERT_EQ(file.Insert(makeRecord({.code = "LATER"})), status::Success) << file.lastError();
    // Counted by another process, which sees only what is committed: the eight records and the new
    // one make 9. An insert caught in a group still open would leave it at 8.
    EXPECT_EQ(Helper({"count", path}).readLine(), std::to_string(kItems + 1))
        << "a write after the undo was left in its group";
}

}  // namespace
}  // namespace kx
