// Get Equal, Get Next and Update per second through the table control on an
// Inventory file of 1,000,000 records, against the same work as plain SQLite
// prepared statements on the same file. Target: the control within 1.25x.
//
//   engine_bench [--records N]

#include <sqlite3.h>
#include <stdlib.h>

#include <QString>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/dictionary.h"
#include "engine/engine_start.h"
#include "engine/field.h"
#include "engine/key_codec.h"
#include "engine/record_file.h"
#include "engine/sqlite_for_testing.h"
#include "platform/codepage.h"
#include "recordmgr/vaccess.h"
#include "tools/demo_dictionary.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace kx {
namespace {

// The number has to agree in three places: the KeyDef found by styleKey, the control's key index,
// and the column name k7 in the reference's SQL.
constexpr int kStyleKey = 7;
// Sets how many records share a style, and is also the group size of the grouped update and the
// smallest record count main accepts.
constexpr int kStores = 4;
constexpr long kLoadGroup = 50000;  // records per transaction while loading

// Leaves through std::exit, so the callers' locals are not destroyed and main does not reach its
// remove_all: after a failure the temporary folder is still there.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "engine_bench: %s\n", what.c_str());
    std::exit(1);
}

void check(Status s, const char* what) {
    if (s != status::Success) die(std::string(what) + ": status " + std::to_string(s));
}

// Serves both prepare, which gives SQLITE_OK, and step, which gives SQLITE_ROW or SQLITE_DONE. The
// message comes from the connection's last error, so call this before anything else uses the
// connection.
void checkSql(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
        die(std::string(what) + ": " + sqlite3_errmsg(db));
    }
}

// Pads with zeros to six digits, so 42 becomes 000042. Loading and looking up both go through
// here, which is what makes the texts match.
std::string styleText(long style) {
    char text[16];
    std::snprintf(text, sizeof text, "%06ld", style);
    return text;
}

const TableDef& inventoryTable(const Dictionary& dictionary) {
    const TableDef* table = dictionary.findTable("Inventory");
    if (!table) die("the demo dictionary has no Inventory table");
    return *table;
}

// Searches by the key's own number, not by its place in the list. The reference points into the
// table, which must outlive it.
const KeyDef& styleKey(const TableDef& table) {
    for (const KeyDef& key : table.spec.keys) {
        if (key.number == kStyleKey) return key;
    }
    die("the Inventory table has no key 7");
}

// Record i: style perm[i % styles], store i / styles + 1, so that a style's four
// records lie far apart in the file, as stores added over the years would.
void loadInventory(const TableDef& table, const std::string& path, long records, long styles) {
    check(RecordFile::Create(path, table.spec), "Create");
    RecordFile file;
    check(file.Open(path), "Open for loading");
    std::vector<long> perm(static_cast<std::size_t>(styles));
    // Starts as 0, 1, 2 and so on, so after the shuffle each style number is still there exactly
    // once. The fixed seed gives the same file on each run of the same program.
    for (long s = 0; s < styles; ++s) perm[static_cast<std::size_t>(s)] = s;
    std::shuffle(perm.begin(), perm.end(), std::mt19937_64(7));

    const CodePage& cp = CodePage::system();
    // Writes a text through the named field's definition and stops the benchmark if the field is
    // missing or refuses the text, so a bad record never reaches the file.
    auto set = [&](Bytes& record, const char* name, const std::string& text) {
        const FieldDef* field = table.findField(name);
        std::string why;
        if (!field || !writeField(*field, text, record, cp, &why))
            die(std::string(name) + ": " + why);
    };
    // A template copied for each record, so that the fields with a constant value are filled in
    // once and not a million times.
    Bytes blank(static_cast<std::size_t>(table.spec.recordLength), ' ');
    for (const char* money : {"Replacement Cost", "Current Cost", "Resale Price"}) {
        set(blank, money, "0");
    }
    // These fields get zero bytes over their full width in place of the spaces the template starts
    // with.
    for (const char* zero : {"Store Number", "Mark Up", "MSRP", "Quantity On Hand", "Reorder Point",
                             "Last Received", "Last Sold"}) {
        const FieldDef* field = table.findField(zero);
        std::fill_n(blank.begin() + field->offset, field->size, 0);
    }
    const auto start = Clock::now();
    check(file.BeginGroup(), "BeginGroup");
    // With 10 records there are 3 styles: record 7 gets perm[7 % 3] = perm[1] and store 7 / 3 + 1
    // = 3, and record 9 gets perm[0] and store 4.
    for (long i = 0; i < records; ++i) {
        Bytes record = blank;
        char item[24];
        std::snprintf(item, sizeof item, "I%07ld", i);
        set(record, "Item Number", item);
        set(record, "Store Number", std::to_string(i / styles + 1));
        set(record, "Style", styleText(perm[static_cast<std::size_t>(i % styles)]));
        set(record, "Description", "Benchmark boot");
        set(record, "Current Cost", std::to_string(i % 97) + ".25");
        set(record, "Mark Up", "40");
        check(file.Insert(record), "Insert");
        // A new group is opened straight after each commit, so one is open whenever the loop ends.
        // With 1,000,000 records the last of these is empty, and the commit after the loop ends
        // it.
        if ((i + 1) % kLoadGroup == 0) {
            check(file.CommitGroup(), "CommitGroup");
            check(file.BeginGroup(), "BeginGroup");
        }
    }
    check(file.CommitGroup(), "CommitGroup");
    // Closed before the clock is read, so the printed rate includes the work of closing.
    check(file.Close(), "Close");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("loaded %ld records in %.1f s (%.0f inserts/s)\n", records, seconds,
                records / seconds);
}

// A prepared statement for the reference side.
class Sql {
public:
    // The persistent flag tells SQLite that the statement will be kept and run many times. If it
    // does not compile, the SQL text itself names the failure.
    Sql(sqlite3* db, const char* text) : db_(db) {
        checkSql(sqlite3_prepare_v3(db, text, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr), db,
                 text);
    }
    ~Sql() { sqlite3_finalize(stmt_); }
    sqlite3_stmt* operator*() const { return stmt_; }
    // Steps once; true when a row came.
    bool step() {
        // False can only mean that the statement is done, since checkSql ends the program on an
        // error. After true, the column pointers stay valid until the next step or reset.
        const int rc = sqlite3_step(stmt_);
        checkSql(rc, db_, sqlite3_sql(stmt_));
        return rc == SQLITE_ROW;
    }
    // Ends the statement's run but keeps its bound values. The result of sqlite3_reset is not
    // needed, because step has already reported any error.
    void reset() { sqlite3_reset(stmt_); }
    void exec() {
        step();
        reset();
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// Both times are totals for all the operations, not the time of one.
struct Result {
    const char* name;
    long ops;
    double controlSeconds;
    double referenceSeconds;
};

// Best of three alternating rounds, so that neither side runs only on a cold cache
// and a burst of load elsewhere on the machine counts against neither.
Result compare(const char* name, long ops, const std::function<double()>& control,
               const std::function<double()>& reference) {
    // Larger than any real time, so the first round replaces both. The two minimums may come from
    // different rounds: 2.0, 1.6, 1.7 against 1.5, 1.4, 1.6 gives 1.6 and 1.4.
    double c = 1e300, r = 1e300;
    for (int round = 0; round < 3; ++round) {
        c = std::min(c, control());
        r = std::min(r, reference());
    }
    return Result{name, ops, c, r};
}

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int run(long records, const std::string& folder) {
    Dictionary dictionary;
    if (auto fault = parseDictionary(kDemoDictionary, kDictionaryFileName, dictionary)) {
        die(fault->message());
    }
    {
        // The inner scope closes the stream, and so writes out the dictionary, before the control
        // is pointed at this folder.
        std::ofstream out(folder + "/" + kDictionaryFileName, std::ios::binary);
        out << kDemoDictionary;
    }
    const TableDef& table = inventoryTable(dictionary);
    const KeyDef& key7 = styleKey(table);
    // Rounded up, so that no style has more than four records: 10 records make 3 styles, one with
    // four records and two with three.
    const long styles = (records + kStores - 1) / kStores;
    const std::string path = folder + "/inventory.btr";
    loadInventory(table, path, records, styles);

    VAccess control;
    control.setDictionaryPath(QString::fromStdString(folder));
    control.setTable("Inventory");
    control.setFilePath(QString::fromStdString(path));
    check(control.Open(), "VAccess Open");
    control.setKeyIndex(kStyleKey);

    // The reference runs on a connection with the engine's own settings.
    RecordFile referenceFile;
    check(referenceFile.Open(path), "reference Open");
    // Borrowed from referenceFile: nothing here closes it, and it is used only while that file
    // object lives.
    sqlite3* db = sqliteConnectionForTesting(referenceFile);
    // The engine runs its writers' checkpoints itself, after they give their turn back;
    // plain statements on this connection bypass that, so plain SQLite's own automatic
    // checkpoint (at the engine's journal length) does them here, as it would anywhere.
    sqlite3_wal_autocheckpoint(db, 10000);
    const std::string column = "k" + std::to_string(kStyleKey);
    // Up to four records share a style; this takes the one with the lowest position.
    const std::string equalSql =
        "SELECT pos, data FROM kx_records WHERE " + column + " = ?1 ORDER BY pos LIMIT 1";
    const std::string firstSql =
        "SELECT pos, data, " + column + " FROM kx_records ORDER BY " + column + ", pos LIMIT 1";
    // Compares key and position as a pair, so records with equal keys are neither skipped nor
    // repeated: after (A, 7) comes (A, 12), and only then (B, 3).
    const std::string nextSql = "SELECT pos, data, " + column + " FROM kx_records WHERE (" +
                                column + ", pos) > (?1, ?2) ORDER BY " + column + ", pos LIMIT 1";
    // Declared after referenceFile, so these statements are destroyed, and with that finalized,
    // before it is.
    Sql equal(db, equalSql.c_str());
    Sql first(db, firstSql.c_str());
    Sql next(db, nextSql.c_str());
    // The key columns are left as they are, which is right only while the changed field belongs to
    // no key.
    Sql update(db, "UPDATE kx_records SET ver = ver + 1, data = ?1 WHERE pos = ?2");
    // Takes the write lock at once, not at the first update after a read, when SQLite could refuse
    // to turn the read into a write.
    Sql begin(db, "BEGIN IMMEDIATE");
    Sql commit(db, "COMMIT");

    // Random styles to look up, with their key values ready for the reference.
    const long lookups = std::min<long>(records, 200000);
    std::mt19937_64 random(11);
    std::vector<QString> styleTexts;
    std::vector<Bytes> styleKeys;
    {
        // Only Style is filled in, so the encoded value matches the loaded records only as long as
        // key 7 is built from that field alone.
        Bytes image(static_cast<std::size_t>(table.spec.recordLength), ' ');
        const FieldDef* style = table.findField("Style");
        // Entry i of both lists stands for the same style, so both sides look up the same
        // sequence. Each number drawn is below styles and was loaded at least once, so a lookup
        // that finds nothing is an error.
        for (long i = 0; i < lookups; ++i) {
            const std::string text = styleText(static_cast<long>(random() % styles));
            styleTexts.push_back(QString::fromStdString(text));
            writeField(*style, text, image, CodePage::system());
            Bytes encoded;
            encodeKey(key7, image, encoded);
            styleKeys.push_back(std::move(encoded));
        }
    }
    Bytes row(static_cast<std::size_t>(table.spec.recordLength));
    // Copies the whole record out, because SQLite's column memory does not outlast the reset. The
    // update round then changes this copy.
    auto takeRow = [&](sqlite3_stmt* st, int column) {
        std::memcpy(row.data(), sqlite3_column_blob(st, column), row.size());
    };

    std::vector<Result> results;
    results.push_back(compare(
        "Get Equal", lookups,
        [&] {
            const auto start = Clock::now();
            for (long i = 0; i < lookups; ++i) {
                control.setField("Style", styleTexts[static_cast<std::size_t>(i)]);
                check(control.GetEqual(), "GetEqual");
            }
            return since(start);
        },
        [&] {
            const auto start = Clock::now();
            for (long i = 0; i < lookups; ++i) {
                const Bytes& k = styleKeys[static_cast<std::size_t>(i)];
                // Bound without a copy: styleKeys is complete by now and stays unchanged until the
                // function ends.
                sqlite3_bind_blob(*equal, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
                if (!equal.step()) die("reference Get Equal found nothing");
                takeRow(*equal, 1);
                equal.reset();
            }
            return since(start);
        }));

    // GetFirst reads the first record, which leaves records - 1 steps. One more would run off the
    // end of the file and stop the benchmark.
    const long steps = records - 1;
    results.push_back(compare(
        "Get Next", steps,
        [&] {
            const auto start = Clock::now();
            check(control.GetFirst(), "GetFirst");
            for (long i = 0; i < steps; ++i) check(control.GetNext(), "GetNext");
            return since(start);
        },
        [&] {
            const auto start = Clock::now();
            Bytes current;
            std::int64_t pos = 0;
            // Saves the position, record and key of the row before the statement is reset;
            // position and key are where the next search starts.
            auto keep = [&](sqlite3_stmt* st) {
                pos = sqlite3_column_int64(st, 0);
                takeRow(st, 1);
                const auto* k = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 2));
                current.assign(k, k + sqlite3_column_bytes(st, 2));
            };
            if (!first.step()) die("reference Get First found nothing");
            keep(*first);
            first.reset();
            for (long i = 0; i < steps; ++i) {
                // SQLite must take its own copy here, since keep overwrites current while the
                // statement is still running with this value bound.
                sqlite3_bind_blob(*next, 1, current.data(), static_cast<int>(current.size()),
                                  SQLITE_TRANSIENT);
                sqlite3_bind_int64(*next, 2, pos);
                if (!next.step()) die("reference Get Next ran out");
                keep(*next);
                next.reset();
            }
            return since(start);
        }));

    // Updates of random records, each found first. The control writes a cost through
    // its field; the reference the same bytes. Alone, the finding is not timed; in
    // groups it is, since the control's group (and its write lock) begins at the
    // first read after a flush, as the update run's do.
    const long updates = std::min<long>(records, 100000);
    const FieldDef& cost = *table.findField("Replacement Cost");
    // Returns the timed seconds of one round. A group of 1 leaves each update to commit by itself.
    // Indexing the lookup lists by i is within range because updates is never more than lookups.
    auto updateRound = [&](int group, bool viaControl) {
        double seconds = 0;
        if (viaControl && group > 1) control.setWriteGrouping(true);
        for (long i = 0; i < updates; ++i) {
            const std::size_t n = static_cast<std::size_t>(i);
            // Runs from 0.40 to 999.40 and starts again, so update 1234 writes 234.40. Both sides
            // write the same cost for the same i.
            const QString costText = QString::number(i % 1000) + ".40";
            auto start = Clock::now();
            if (viaControl) {
                control.setField("Style", styleTexts[n]);
                check(control.GetEqual(), "GetEqual");
                // Restarting the clock here drops the search from the time; in a group the earlier
                // start stands.
                if (group == 1) start = Clock::now();
                control.setField("Replacement Cost", costText);
                check(control.Update(), "Update");
                // With groups of 4 this flushes after updates 3, 7, 11 and so on, the same places
                // where the reference commits.
                if (group > 1 && (i + 1) % group == 0) check(control.flushWrites(), "flush");
                seconds += since(start);
            } else {
                // The clock is already running, so the cost of beginning a group counts, as its
                // commit does below.
                if (group > 1 && i % group == 0) begin.exec();
                const Bytes& k = styleKeys[n];
                sqlite3_bind_blob(*equal, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
                if (!equal.step()) die("reference Get Equal found nothing");
                const std::int64_t pos = sqlite3_column_int64(*equal, 0);
                takeRow(*equal, 1);
                equal.reset();
                if (group == 1) start = Clock::now();
                // Changes only the cost in the copy of the record just found, so the other fields
                // go back as they were read.
                writeField(cost, costText.toStdString(), row, CodePage::system());
                sqlite3_bind_blob(*update, 1, row.data(), static_cast<int>(row.size()),
                                  SQLITE_STATIC);
                sqlite3_bind_int64(*update, 2, pos);
                update.exec();
                if (group > 1 && (i + 1) % group == 0) commit.exec();
                seconds += since(start);
            }
        }
        if (viaControl) {
            // Writes out what an incomplete last group still holds, so that the other side's next
            // round does not meet an open write transaction. Like the reference's last commit, it
            // is not timed.
            check(control.flushWrites(), "flush");
            control.setWriteGrouping(false);
        } else if (group > 1 && updates % group != 0) {
            // With 10 updates in groups of 4, updates 8 and 9 are still uncommitted here. When the
            // groups divide evenly no transaction is open, and a COMMIT would fail.
            commit.exec();
        }
        return seconds;
    };
    results.push_back(compare(
        "Update", updates, [&] { return updateRound(1, true); },
        [&] { return updateRound(1, false); }));
    results.push_back(compare(
        "Get Equal + Update, 4 a group", updates, [&] { return updateRound(kStores, true); },
        [&] { return updateRound(kStores, false); }));

    std::printf("\n%-30s %10s %14s %14s %8s\n", "operation", "ops", "VAccess op/s", "SQLite op/s",
                "ratio");
    bool withinTarget = true;
    for (const Result& r : results) {
        const double ratio = r.controlSeconds / r.referenceSeconds;
        // One operation over the limit is enough to miss the target: 1.2 s against 1.0 s passes,
        // 1.3 s does not. The outcome is only printed; the exit code stays 0.
        withinTarget = withinTarget && ratio <= 1.25;
        std::printf("%-30s %10ld %14.0f %14.0f %7.2fx\n", r.name, r.ops, r.ops / r.controlSeconds,
                    r.ops / r.referenceSeconds, ratio);
    }
    std::printf("(ratio = VAccess time / plain SQLite time; target 1.25x or less: %s)\n",
                withinTarget ? "met" : "MISSED");
    check(control.Close(), "VAccess Close");
    return 0;
}

}  // namespace
}  // namespace kx

int main(int argc, char** argv) {
    kx::startEngine();
    long records = 1000000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--records" && i + 1 < argc) {
            // Text without a leading number gives 0, which the check after the loop refuses.
            records = std::strtol(argv[++i], nullptr, 10);
        } else {
            // Usage that was asked for goes to the output with code 0. An unknown word, or
            // --records without a value, gets it on the error stream with code 2.
            const bool asked = arg == "--help" || arg == "-h";
            std::fprintf(asked ? stdout : stderr, "usage: engine_bench [--records N]\n");
            return asked ? 0 : 2;
        }
    }
    // Four records are the smallest full case: one style, with one record in each of the four
    // stores.
    if (records < kx::kStores) {
        std::fprintf(stderr, "engine_bench: --records needs at least %d\n", kx::kStores);
        return 1;
    }
    std::string folder = (fs::temp_directory_path() / "kx-engine-bench-XXXXXX").string();
    // mkdtemp replaces the X letters in place, so the string must be writable and afterwards holds
    // the real folder name.
    if (!mkdtemp(folder.data())) kx::die("cannot make a temporary folder");
    // The control, the reference file and its statements are locals of run, so they are gone
    // before the folder is removed.
    const int rc = kx::run(records, folder);
    fs::remove_all(folder);
    return rc;
}
