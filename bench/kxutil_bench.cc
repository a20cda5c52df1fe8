// kxutil's bulk commands on N Inventory records (default 1,000,000) of the kind the
// benchmark installation holds:
//  - kxutil load into a fresh record file, beside a plain SQLite bulk insert of the
//    same records into a fresh file of the same schema: one prepared INSERT in one
//    transaction, the records already in memory, the key columns encoded as the
//    engine encodes them, closed at the end. Into two files: one the engine made (the
//    same tables, indexes, page size and WAL journal as kxutil's), and a plain SQLite
//    file with the same tables and indexes and SQLite's default journal and
//    synchronous settings. Target: load within 1.25x.
//  - the peak memory (VmHWM) of kxutil load, import, save and export. Target: well
//    under 64 MB.
//  - the time of kxutil demo for the same count.
//  - the peak memory (ru_maxrss) of kxutil undo --dry-run and kxutil undo of a run that
//    changed every record (one in a hundred of them twice, so that the undo's rebuilding
//    of records changed more than once is in it): at N changes, and with --huge at 4 N
//    as well (its own file: slow). Target: under 64 MB at any size.
// Every kxutil runs as a process of its own. The benchmark's own work (making the
// records, the reference insert) runs in forked children, so that this process stays
// small: the peak the kernel reports for a spawned child (ru_maxrss) is never below
// its parent's, which is printed with the figures.
//
//   kxutil_bench [--records N] [--rounds R] [--huge] [--kxutil PATH]

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "engine/dictionary.h"
#include "engine/engine_start.h"
#include "engine/field.h"
#include "engine/key_codec.h"
#include "engine/record_file.h"
#include "engine/seqfile.h"
#include "platform/codepage.h"
#include "tools/demo_data.h"
#include "tools/demo_dictionary.h"
#include "tools/demo_inventory.h"

extern char** environ;

namespace kx {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "kxutil_bench: %s\n", what.c_str());
    std::exit(1);
}

double secondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double megabytes(long kib) { return double(kib) / 1024.0; }

// This process's peak resident memory, in KiB.
long ownPeakKib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

std::string besideThisProgram(const char* name) {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return name;
    self[n] = '\0';
    return (fs::path(self).parent_path() / name).string();
}

// Runs `work` in a forked child and returns the number it gives (a time in seconds;
// negative for a failure, which the child has reported).
double inChild(const std::function<double()>& work) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) die("pipe failed");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        close(pipeFds[0]);
        const double result = work();
        const ssize_t ignored = write(pipeFds[1], &result, sizeof result);
        (void)ignored;
        std::fflush(nullptr);
        _exit(0);
    }
    close(pipeFds[1]);
    double result = -1;
    if (read(pipeFds[0], &result, sizeof result) != sizeof result) result = -1;
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? result : -1;
}

struct KxutilRun {
    double seconds = 0;
    double peakMegabytes = 0;
    std::string out;
};

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs kxutil with `words`; dies unless it exits 0.
KxutilRun kxutil(const std::string& program, const std::string& dir,
                 std::vector<std::string> words) {
    const std::string out = dir + "/kxutil.out", err = dir + "/kxutil.err";
    words.insert(words.begin(), program);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const auto t0 = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) die(program + ": " + std::strerror(spawned));
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    KxutilRun run;
    run.seconds = secondsSince(t0);
    run.peakMegabytes = megabytes(usage.ru_maxrss);
    run.out = readAll(out);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("kxutil " + words[1] + " failed: " + readAll(err));
    return run;
}

const TableDef& inventory(const Dictionary& dictionary) {
    const TableDef* table = dictionary.findTable("Inventory");
    if (!table) die("the demo dictionary has no Inventory table");
    return *table;
}

// The dictionary and DIR/inventory.seq with about `records` records; the number made.
double makeInput(const std::string& dir, long records) {
    return inChild([&]() -> double {
        std::ofstream(dir + "/" + kDictionaryFileName) << kDemoDictionary;
        Dictionary dictionary;
        if (auto e = loadDictionary(dir + "/" + kDictionaryFileName, dictionary)) die(e->message());
        demo::RecordMaker maker;
        std::string error;
        if (!maker.init(inventory(dictionary), error)) die(error);
        std::FILE* seq = std::fopen((dir + "/inventory.seq").c_str(), "wb");
        if (!seq) die(dir + "/inventory.seq: " + std::strerror(errno));
        BenchDataOptions options;
        options.inventoryRecords = records;
        options.priceLines = std::max(1L, records / 4);
        std::string priceList, chunk;
        DemoSummary summary;
        Bytes record;
        demo::generateBench(
            options,
            [&](const demo::Item& item) {
                if (!maker.make(item, record, error)) die(error);
                chunk.clear();
                appendSequentialRecord(chunk, record);
                std::fwrite(chunk.data(), 1, chunk.size(), seq);
                return true;
            },
            priceList, summary);
        std::fputc(kSequentialEnd, seq);
        if (std::fclose(seq) != 0) die("inventory.seq could not be written");
        return double(summary.records);
    });
}

// How the reference file is made.
enum class Reference {
    RecordFile,  // by the engine: the same file as kxutil's, in WAL mode
    Plain,       // by plain SQLite with the same tables and indexes, default journal
};

// A plain SQLite file at `path` with the schema of a record file of `spec`.
void makePlainFile(const std::string& path, const FileSpec& spec) {
    const std::string model = path + ".model";
    std::string why;
    if (RecordFile::Create(model, spec, &why) != status::Success) die(model + ": " + why);
    sqlite3 *from = nullptr, *to = nullptr;
    sqlite3_stmt* schema = nullptr;
    if (sqlite3_open_v2(model.c_str(), &from, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(from,
                           "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT "
                           "LIKE 'sqlite_%' ORDER BY rowid",
                           -1, &schema, nullptr) != SQLITE_OK ||
        sqlite3_open_v2(path.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
            SQLITE_OK)
        die(path + ": the schema could not be copied");
    const std::string page = "PRAGMA page_size = " + std::to_string(spec.pageSize);
    sqlite3_exec(to, page.c_str(), nullptr, nullptr, nullptr);
    while (sqlite3_step(schema) == SQLITE_ROW) {
        const auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(schema, 0));
        if (sqlite3_exec(to, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            die(path + ": " + sqlite3_errmsg(to));
    }
    sqlite3_finalize(schema);
    sqlite3_close(from);
    if (sqlite3_close(to) != SQLITE_OK) die(path + ": could not be closed");
    for (const char* side : {"", "-wal", "-shm"}) fs::remove(model + side);
}

// The reference: the records of `seqPath` inserted into the new file `path` by plain
// SQLite statements. Its time in seconds, from opening the file to closing it.
double sqliteBulkInsert(const std::string& seqPath, const std::string& path, const TableDef& table,
                        Reference kind) {
    return inChild([&]() -> double {
        std::string why;
        if (kind == Reference::Plain)
            makePlainFile(path, table.spec);
        else if (RecordFile::Create(path, table.spec, &why) != status::Success)
            die(path + ": " + why);
        std::vector<Bytes> records;
        if (auto fault = parseSequential(readAll(seqPath), records)) die(seqPath + ": " + *fault);
        const std::vector<KeyDef>& keys = table.spec.keys;
        std::string sql = "INSERT INTO kx_records (ver, data", values = "VALUES (1, ?1";
        for (std::size_t i = 0; i < keys.size(); ++i) {
            sql += ", k" + std::to_string(keys[i].number);
            values += ", ?" + std::to_string(i + 2);
        }
        sql += ") " + values + ")";
        std::vector<Bytes> encoded(keys.size());

        const auto t0 = Clock::now();
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            die(path + ": " + sqlite3_errmsg(db));
        // The engine's setting; a plain file keeps SQLite's own.
        if (kind == Reference::RecordFile)
            sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr) != SQLITE_OK)
            die(path + ": " + sqlite3_errmsg(db));
        for (const Bytes& r : records) {
            sqlite3_bind_blob(insert, 1, r.data(), int(r.size()), SQLITE_STATIC);
            for (std::size_t i = 0; i < keys.size(); ++i) {
                encodeKey(keys[i], r, encoded[i]);
                sqlite3_bind_blob(insert, int(i + 2), encoded[i].data(), int(encoded[i].size()),
                                  SQLITE_STATIC);
            }
            if (sqlite3_step(insert) != SQLITE_DONE) die(path + ": " + sqlite3_errmsg(db));
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            die(path + ": " + sqlite3_errmsg(db));
        if (sqlite3_close(db) != SQLITE_OK) die(path + ": could not be closed");
        return secondsSince(t0);
    });
}

void removeRecordFile(const std::string& path) {
    for (const char* side : {"", "-wal", "-shm", "-journal"}) fs::remove(path + side);
}

// One in this many records is changed a second time by the journalled run.
constexpr std::int64_t kChangedTwiceEvery = 100;

struct JournalledRun {
    std::int64_t id = 0;
    std::int64_t changes = 0;
    std::int64_t second = 0;  // of them a record's second change
};

// A journalled run over the record file at `path`, made in a child: every record's
// Replacement Cost changed in position order, committed a thousand at a time, then
// every hundredth record's Current Cost too.
JournalledRun makeJournalledRun(const std::string& path, const TableDef& table) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) die("pipe failed");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        close(pipeFds[0]);
        const FieldDef* replacement = table.findField("Replacement Cost");
        const FieldDef* current = table.findField("Current Cost");
        if (!replacement || !current) die("the Inventory table lacks its cost fields");
        RecordFile file;
        JournalledRun run;
        if (file.Open(path) != status::Success ||
            file.BeginRun("update", 0, "tool=kxutil_bench\n", run.id) != status::Success)
            die(path + ": the run could not begin: " + file.lastError());
        const auto pass = [&](const FieldDef& field, std::int64_t every) {
            Bytes record;
            std::int64_t seen = 0, inGroup = 0;
            for (std::int64_t at = 0; file.StepAfter(at) == status::Success;) {
                at = file.currentPosition();
                if (seen++ % every != 0) continue;
                if (inGroup == 0 && file.BeginGroup() != status::Success)
                    die(path + ": " + file.lastError());
                const ByteView now = file.currentRecord();
                record.assign(now.begin(), now.end());
                std::string cost = std::to_string(seen % 9000 + 1000) + ".25";
                if (readField(field, record, CodePage::system()) == cost) cost = "1.50";
                if (!writeField(field, cost, record, CodePage::system()) ||
                    file.Update(record) != status::Success)
                    die(path + ": the run's write failed: " + file.lastError());
                ++run.changes;
                if (every != 1) ++run.second;
                if (++inGroup == 1000) {
                    if (file.CommitGroup() != status::Success) die(path + ": " + file.lastError());
                    inGroup = 0;
                }
            }
            if (inGroup > 0 && file.CommitGroup() != status::Success)
                die(path + ": " + file.lastError());
        };
        pass(*replacement, 1);
        pass(*current, kChangedTwiceEvery);
        if (file.EndRun("completed", "") != status::Success || file.Close() != status::Success)
            die(path + ": the run could not end: " + file.lastError());
        const ssize_t ignored = write(pipeFds[1], &run, sizeof run);
        (void)ignored;
        std::fflush(nullptr);
        _exit(0);
    }
    close(pipeFds[1]);
    JournalledRun run;
    if (read(pipeFds[0], &run, sizeof run) != sizeof run) run = {};
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || run.id == 0)
        die("the journalled run failed");
    return run;
}

// The peak memory of kxutil undo --dry-run and kxutil undo of a journalled run over the
// record file at `path`, printed; each must restore every change.
void undoFigures(const std::string& program, const std::string& dir, const std::string& path,
                 const TableDef& table) {
    const JournalledRun run = makeJournalledRun(path, table);
    const std::string restored = std::to_string(run.changes) + " records";
    sync();
    const KxutilRun dry = kxutil(program, dir, {"undo", path, std::to_string(run.id), "--dry-run"});
    if (dry.out.rfind(restored + " would be restored, 0 would be left alone", 0) != 0)
        die("kxutil undo --dry-run said: " + dry.out);
    sync();
    const KxutilRun undo = kxutil(program, dir, {"undo", path, std::to_string(run.id)});
    if (undo.out.rfind(restored + " restored, 0 left alone", 0) != 0)
        die("kxutil undo said: " + undo.out);
    std::printf(
        "undo of a run of %lld changes (%lld of them a record's second), peak memory "
        "(ru_maxrss, target under 64 MB):\n",
        static_cast<long long>(run.changes), static_cast<long long>(run.second));
    std::printf("  kxutil undo --dry-run %7.1f MB  (%.2f s)\n", dry.peakMegabytes, dry.seconds);
    std::printf("  kxutil undo           %7.1f MB  (%.2f s)\n", undo.peakMegabytes, undo.seconds);
}

int run(int argc, char** argv) {
    long records = 1'000'000;
    int rounds = 3;
    bool huge = false;
    std::string program = besideThisProgram("kxutil");
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--records" && i + 1 < argc) {
            records = std::atol(argv[++i]);
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (a == "--huge") {
            huge = true;
        } else if (a == "--kxutil" && i + 1 < argc) {
            program = argv[++i];
        } else {
            // --help is asked for: its usage goes to the output and is no error.
            const bool asked = a == "--help" || a == "-h";
            std::fprintf(asked ? stdout : stderr,
                         "usage: kxutil_bench [--records N] [--rounds R] [--huge] "
                         "[--kxutil PATH]\n");
            return asked ? 0 : 2;
        }
    }
    if (records < 4 || rounds < 1) die("--records needs at least 4 and --rounds at least 1");

    std::string dir = (fs::temp_directory_path() / "kxutil_bench-XXXXXX").string();
    if (!mkdtemp(dir.data())) die("no temporary folder");
    const double made = makeInput(dir, records);
    if (made < 1) die("the input could not be made");
    Dictionary dictionary;
    if (auto e = loadDictionary(dir + "/" + kDictionaryFileName, dictionary)) die(e->message());
    const TableDef& table = inventory(dictionary);
    const std::string seq = dir + "/inventory.seq", file = dir + "/load.btr",
                      reference = dir + "/reference.btr";
    const std::vector<std::string> inventoryTable{"--dictionary", dir, "--table", "Inventory"};
    const auto create = [&](const std::string& path) {
        removeRecordFile(path);
        std::vector<std::string> words{"create", path};
        words.insert(words.end(), inventoryTable.begin(), inventoryTable.end());
        kxutil(program, dir, words);
    };
    std::printf("kxutil_bench: %.0f Inventory records of %d bytes (%.0f MB of sequential file)\n",
                made, table.spec.recordLength, double(fs::file_size(seq)) / 1e6);

    // Load against the references, each the best of the rounds, each after the
    // other's writes have reached the disk.
    double best = 0, bestSame = 0, bestPlain = 0;
    KxutilRun load;
    for (int r = 0; r < rounds; ++r) {
        removeRecordFile(reference);
        sync();
        const double same = sqliteBulkInsert(seq, reference, table, Reference::RecordFile);
        removeRecordFile(reference);
        sync();
        const double plain = sqliteBulkInsert(seq, reference, table, Reference::Plain);
        if (same < 0 || plain < 0) die("the SQLite reference failed");
        create(file);
        sync();
        load = kxutil(program, dir, {"load", file, seq});
        if (load.out.find(std::to_string(long(made)) + " records loaded") == std::string::npos)
            die("kxutil load said: " + load.out);
        std::printf(
            "  round %d: kxutil load %.2f s; SQLite %.2f s (%.2fx), plain file %.2f s "
            "(%.2fx)\n",
            r + 1, load.seconds, same, load.seconds / same, plain, load.seconds / plain);
        best = r == 0 ? load.seconds : std::min(best, load.seconds);
        bestSame = r == 0 ? same : std::min(bestSame, same);
        bestPlain = r == 0 ? plain : std::min(bestPlain, plain);
    }
    std::printf("load into a fresh file (best of %d, target 1.25x): kxutil %.2f s\n", rounds, best);
    std::printf("  SQLite bulk insert into a record file (WAL, as the engine):  %.2f s: %.2fx\n",
                bestSame, best / bestSame);
    std::printf("  SQLite bulk insert into a plain file (rollback journal):    %.2f s: %.2fx\n",
                bestPlain, best / bestPlain);

    sync();
    const KxutilRun save = kxutil(program, dir, {"save", file, dir + "/saved.seq"});
    std::vector<std::string> words{"export", file, dir + "/exported.csv"};
    words.insert(words.end(), inventoryTable.begin(), inventoryTable.end());
    sync();
    const KxutilRun exported = kxutil(program, dir, words);
    create(dir + "/import.btr");
    words = {"import", dir + "/import.btr", dir + "/exported.csv"};
    words.insert(words.end(), inventoryTable.begin(), inventoryTable.end());
    sync();
    const KxutilRun imported = kxutil(program, dir, words);
    if (imported.out.find(std::to_string(long(made)) + " records imported") == std::string::npos)
        die("kxutil import said: " + imported.out);

    std::printf("peak memory (VmHWM, target well under 64 MB):\n");
    const struct {
        const char* name;
        const KxutilRun& run;
    } peaks[] = {{"load", load}, {"import", imported}, {"save", save}, {"export", exported}};
    for (const auto& p : peaks)
        std::printf("  kxutil %-6s %7.1f MB  (%.2f s)\n", p.name, p.run.peakMegabytes,
                    p.run.seconds);
    std::printf("  (this benchmark's own process: %.1f MB)\n", megabytes(ownPeakKib()));

    undoFigures(program, dir, file, table);
    if (huge) {
        const std::string hugeDir = dir + "/huge", hugeFile = hugeDir + "/undo.btr";
        fs::create_directory(hugeDir);
        if (makeInput(hugeDir, records * 4) < 1) die("the input could not be made");
        create(hugeFile);
        kxutil(program, dir, {"load", hugeFile, hugeDir + "/inventory.seq"});
        fs::remove(hugeDir + "/inventory.seq");
        undoFigures(program, dir, hugeFile, table);
        removeRecordFile(hugeFile);
    }

    // The demo makes any count in time linear in it, however far past its pools of
    // short styles and vendor codes.
    sync();
    const KxutilRun demoRun =
        kxutil(program, dir, {"demo", dir + "/demo", "--records", std::to_string(records)});
    std::printf("kxutil demo of %ld records: %.2f s\n", records, demoRun.seconds);
    fs::remove_all(dir);
    return 0;
}

}  // namespace
}  // namespace kx

int main(int argc, char** argv) {
    kx::startEngine();
    return kx::run(argc, argv);
}
