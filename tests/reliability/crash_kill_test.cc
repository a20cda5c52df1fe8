// Crash consistency: the update run, in its own process on a few hundred thousand
// records, killed with SIGKILL at random moments, again and again on the same file.
// After every kill the file must be sound, every record exactly as it was before
// that run or exactly as the run writes it (never one field written and another
// not), nothing outside the price list's styles or the chosen store changed, and
// the price lines written must be a leading part of the list (each line's writes are
// committed before the next line is read, so no kill can keep a later line and lose
// an earlier one), and every line the run had told it was past before the kill must
// be written. Every tenth kill, and at the end, an uninterrupted run with the same
// options completes the rest: the file must then equal the fully updated state.
//
// The change journal must tell each run as it was, killed or not: the run's row is
// there from its first yield on, without an end when it was killed; every record the
// run journalled held the journalled bytes before the run and holds the journalled
// bytes after it, with the price line that wrote it; every record it did not journal
// is as it was; and the file's journal checks as sound.
//
// Every fourth kill falls on an undo of the lane's last run instead: each record must
// then be as before the undo or given back the run's bytes before it, never anything
// else; the records given back are the run's changes newest first, each journalled by
// the undo with the bytes it found and the bytes it wrote; the undo's row has no end.
//
// Every fifth kill, the file alone must be whole once any program has opened it: the
// first to open it after the kill, one of the operator's commands, folds the journal
// the kill left into the file at once, and the file then copied without its side
// files, and a kxutil backup of it, hold every record that the file held through its
// journal right after the kill (read by SQLite itself from a copy of both).
//
// The kills are shared among lanes, each a copy of the file with its own run, so that
// the checks of one overlap the runs of another.
//
// The same loop runs on a file on a PostgreSQL server (a private cluster), with fewer
// records and kills: a killed run's session ends with it, its open transaction rolled
// back, and the server must hold every group it committed and nothing of the rest.
// The checks of the file alone (side files, a backup of the file without them) are
// the disk's own and stay with the file in a folder; each lane's file is a kxutil copy
// in a database of its own, whose journal starts empty.
//   KX_KILL_CYCLES  kills in all (default 50)     KX_KILL_SEED   seed (default 20211031)
//   KX_KILL_LANES   lanes (default 3)             KX_SERVER_KILL_CYCLES  on the server
//                                                 (default 15)

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "app/run_settings.h"
#include "engine/run_journal.h"
#include "engine/server_location.h"
#include "tests/reliability/beside_run.h"
#include "tests/reliability/run_expectation.h"
#include "tests/support/child_process.h"
#include "tests/support/fixture.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/record_place.h"
#include "tools/demo_data.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The demo's boots and shoes: styles in several colours, sizes and stores, a price
// list that matches most of them, names some the inventory lacks, writes a few short
// or in quotes, and gives a few a cost or retail price of 0.
constexpr int kStores = 4;
constexpr int kCompleteEvery = 10;  // kills of a lane between its uninterrupted runs
constexpr int kProgressEvery = 8;   // yields between the driver's progress lines
constexpr int kAloneEvery = 5;      // kills of a lane between the checks of the file alone
constexpr int kUndoEvery = 4;       // kills of a lane between the kills of an undo
// Records the undo gives back between its yields (run_session.cc); it only spreads the
// undo's kills over its length.
constexpr int kUndoGroup = 64;
// The commands that first open the killed file for those checks, in turn.
constexpr const char* kFirstOpeners[] = {"stat", "export"};

// Price lists that differ in every line, so that each run changes what the runs
// before it wrote and every kill falls among fresh writes. The first is the demo's.
constexpr int kLists = 8;

// The options of the runs in turn: store limits leave other stores alone, markup and
// retail write the price fields in their two ways.
constexpr RunRules kRules[] = {
    {3, true, false}, {-1, false, true}, {1, false, true},
    {3, true, false}, {-1, true, false}, {2, false, true},
};

int envInt(const char* name, int fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    return (*end == '\0' && v > 0 && v < INT_MAX) ? static_cast<int>(v) : fallback;
}

struct Installation {
    std::string dictionaryFolder;
    std::string reportFolder;  // the reports of runs on a server file; beside the file else
    std::string listFile[kLists];
    PriceList list[kLists];
    long yields = 0;         // of an uninterrupted run (the commits it made)
    double blockMillis = 1;  // time of kProgressEvery yields in an uninterrupted run
};

struct Config {
    int list = 0;
    RunRules rules;
};
Config configFor(int cycle) { return {cycle % kLists, kRules[cycle % std::size(kRules)]}; }

// Where to kill a run: once it has yielded `afterYields` times, `extra` later. Picked
// by progress, not by the clock, so that the kills fall all over the run on a fast
// machine and on a busy one alike.
struct KillPlan {
    long afterYields = 0;
    Millis extra{0};
    // When above 0: the run is held at that yield instead (a point it reports, with the
    // rest of its work still to do) and killed there, whatever the machine's speed.
    long holdAtYield = 0;
};

struct RunResult {
    bool killed = false;       // ended by our SIGKILL
    bool completed = false;    // ended by itself with "done"
    double millis = 0;         // from "ready" to its end
    long lastAt = 0;           // the last "at YIELDS" it said: the lines before are committed
    std::int64_t saidRun = 0;  // the journal's run it said it made ("run N"), 0 when none
    std::string output;
};

// The last number a line "WORD N" of `output` gives, or `from`.
long lastNumber(const std::string& output, const std::string& word, long from) {
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(word, 0) == 0) from = std::max(from, std::atol(line.c_str() + word.size()));
    }
    return from;
}

// A file on a server has no folder for the driver's report: it goes to the test's.
std::vector<std::string> withReport(const Installation& in, const std::string& dataFile,
                                    std::vector<std::string> argv) {
    std::string url, name;
    if (splitServerLocation(dataFile, url, name)) {
        argv.insert(argv.end(), {"--report", in.reportFolder + "/" + name + ".report.csv"});
    }
    return argv;
}

std::vector<std::string> runArgs(const Installation& in, const std::string& dataFile,
                                 const Config& config) {
    return withReport(in, dataFile,
                      {KX_CRASH_RUN_DRIVER, in.dictionaryFolder, dataFile, in.listFile[config.list],
                       std::to_string(config.rules.storeLimit), config.rules.retail ? "1" : "0",
                       config.rules.markup ? "1" : "0",
                       // The program's own grouping of its commits: a kill may take a group
                       // whole.
                       "--commit-ms", std::to_string(kx::kDefaultCommitIntervalMs)});
}

std::vector<std::string> undoArgs(const Installation& in, const std::string& dataFile,
                                  std::int64_t run) {
    return withReport(
        in, dataFile,
        {KX_CRASH_RUN_DRIVER, in.dictionaryFolder, dataFile, "--undo", std::to_string(run)});
}

::testing::AssertionResult runDriver(std::vector<std::string> argv, std::optional<KillPlan> kill,
                                     RunResult& result) {
    // Progress from every run, so that the uninterrupted ones tell how many yields a
    // run makes, by which the kills are placed.
    argv.insert(argv.end(), {"--say-run", "--progress", std::to_string(kProgressEvery)});
    if (kill && kill->holdAtYield > 0) {
        argv.insert(argv.end(), {"--hold-at-yield", std::to_string(kill->holdAtYield)});
    }
    std::string error;
    auto child = ChildProcess::start(argv, error);
    if (!child) return ::testing::AssertionFailure() << "driver not started: " << error;
    std::string line;
    if (!child->readLine(line, Millis(60'000)) || line != "ready") {
        return ::testing::AssertionFailure() << "driver did not begin: " << line;
    }
    const auto begun = Clock::now();
    if (kill && kill->holdAtYield > 0) {
        while (child->readLine(line, Millis(60'000))) {
            if (line == "held") {
                result.lastAt = kill->holdAtYield;
                child->signal(SIGKILL);
                break;
            }
            if (line.rfind("at ", 0) == 0) {
                result.lastAt = std::atol(line.c_str() + 3);
            } else {
                result.output += line + "\n";
            }
        }
    } else if (kill) {
        bool reached = kill->afterYields == 0;
        while (!reached && child->readLine(line, Millis(60'000))) {
            if (line.rfind("at ", 0) != 0) {
                result.output += line + "\n";
                continue;
            }
            result.lastAt = std::atol(line.c_str() + 3);
            reached = result.lastAt >= kill->afterYields;
        }
        if (reached) {
            std::this_thread::sleep_for(kill->extra);
            child->signal(SIGKILL);
        }
    }
    int waitStatus = 0;
    if (!child->wait(waitStatus, Millis(180'000))) {
        return ::testing::AssertionFailure() << "driver did not end within 3 minutes";
    }
    result.millis = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
    std::string rest;
    child->readRest(rest, Millis(5'000));
    result.output += rest;
    result.lastAt = lastNumber(rest, "at ", result.lastAt);
    result.saidRun = lastNumber(result.output, "run ", 0);
    result.killed = WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) == SIGKILL;
    result.completed = WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0 &&
                       result.output.find("done ") != std::string::npos;
    if (!result.killed && !result.completed) {
        return ::testing::AssertionFailure()
               << "driver ended with " << describeWaitStatus(waitStatus) << ": " << result.output;
    }
    return ::testing::AssertionSuccess();
}

struct RunCheck {
    std::int64_t targets = 0;  // records the run is to write under its options
    std::int64_t updated = 0;  // records the run visibly changed
    std::int64_t stale = 0;    // records the run should change but has not yet
    std::vector<std::string> faults;
    void fault(std::string text) {
        if (faults.size() < 10) faults.push_back(std::move(text));
    }
};

// Compares the records after a run under `rules` (killed or not), handed over one by
// one, with those before it, which they replace. The first `committedLines` lines of
// the list were committed before the run ended.
class RunComparison {
public:
    RunComparison(std::vector<Bytes>& state, const PriceList& list, const RunRules& rules,
                  long committedLines)
        : state_(state), list_(list), rules_(rules), committedLines_(committedLines) {}

    void next(ByteView after) {
        const std::size_t i = seen_++;
        if (i >= state_.size()) return;
        Bytes& before = state_[i];
        const std::size_t identity = static_cast<std::size_t>(
            inventoryLayout().storeNumber->offset + inventoryLayout().storeNumber->size);
        if (after.size() != before.size() ||
            !std::equal(before.begin(), before.begin() + identity, after.begin())) {
            c_.fault("record " + std::to_string(i + 1) + " was " + describeRecord(before) +
                     " and is now " + describeRecord(after));
        } else if (const int line = targetLine(before, list_, rules_); line < 0) {
            if (!std::equal(before.begin(), before.end(), after.begin())) {
                c_.fault(describeRecord(before) + " is not the run's to write, yet its " +
                         differingFields(before, after) + " changed");
            }
        } else {
            ++c_.targets;
            const Bytes expected =
                applyRun(before, list_.lines[static_cast<std::size_t>(line)], rules_);
            switch (classify(before, expected, after)) {
                case RecordState::AsBefore:
                    if (expected != before) {
                        ++c_.stale;
                        firstStale_ = std::min(firstStale_, line);
                    }
                    break;
                case RecordState::Updated:
                    ++c_.updated;
                    lastUpdated_ = std::max(lastUpdated_, line);
                    break;
                case RecordState::Neither:
                    c_.fault(describeRecord(before) +
                             " is half written: it differs from the "
                             "run's writing in " +
                             differingFields(after, expected) + " and from before in " +
                             differingFields(after, before));
                    break;
            }
        }
        before.assign(after.begin(), after.end());
    }

    RunCheck finish() {
        if (seen_ != state_.size()) {
            c_.fault("the file holds " + std::to_string(seen_) + " records, not " +
                     std::to_string(state_.size()));
        }
        if (lastUpdated_ >= firstStale_) {
            c_.fault("price line " + std::to_string(lastUpdated_ + 1) + " is written but line " +
                     std::to_string(firstStale_ + 1) +
                     " is not (wholly): writes were lost out of order");
        }
        if (firstStale_ < committedLines_) {
            c_.fault("price line " + std::to_string(firstStale_ + 1) +
                     " is not (wholly) written, yet the run had yielded after its commit (it "
                     "told it was past line " +
                     std::to_string(committedLines_) + "): a committed write was lost");
        }
        return c_;
    }

private:
    std::vector<Bytes>& state_;
    const PriceList& list_;
    const RunRules& rules_;
    long committedLines_;
    std::size_t seen_ = 0;
    int lastUpdated_ = -1, firstStale_ = INT_MAX;
    RunCheck c_;
};

::testing::AssertionResult soundFile(const std::string& path) {
    std::string why;
    const Status s = CheckRecordFile(path, why);
    if (s != status::Success) {
        return ::testing::AssertionFailure() << "check gave " << s << ": " << why;
    }
    return ::testing::AssertionSuccess();
}

// The operator's tool agrees.
::testing::AssertionResult kxutilCheck(const std::string& path) {
    std::string error, output;
    auto child = ChildProcess::start({KX_KXUTIL, "check", path}, error);
    if (!child) return ::testing::AssertionFailure() << error;
    int waitStatus = 0;
    if (!child->wait(waitStatus, Millis(60'000))) {
        return ::testing::AssertionFailure() << "kxutil check did not end within a minute";
    }
    child->readRest(output, Millis(1'000));
    if (!WIFEXITED(waitStatus) || WEXITSTATUS(waitStatus) != 0) {
        return ::testing::AssertionFailure()
               << "kxutil check: " << describeWaitStatus(waitStatus) << ": " << output;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult prepare(const TempFolder& folder, int records, Installation& in) {
    const std::string root = folder.file("install");
    std::string error;
    DemoSummary summary;
    if (!makeDemo(root, records, kStores, error, &summary)) {
        return ::testing::AssertionFailure() << error;
    }
    in.dictionaryFolder = root;
    in.listFile[0] = root + "/" + kPriceListFileName;
    if (!readPriceList(in.listFile[0], in.list[0], error)) {
        return ::testing::AssertionFailure() << error;
    }
    for (int v = 1; v < kLists; ++v) {
        std::vector<PriceLine> lines = in.list[0].lines;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            lines[i].costCents = (v % 2 == 1 && i % 40 == 0) ? 0 : lines[i].costCents + 5 * v;
            lines[i].retailCents = (v % 3 == 1 && i % 60 == 0) ? 0 : lines[i].retailCents + 10 * v;
        }
        in.listFile[v] = folder.file("list" + std::to_string(v) + ".csv");
        if (!writePriceList(in.listFile[v], lines, error) ||
            !readPriceList(in.listFile[v], in.list[v], error)) {
            return ::testing::AssertionFailure() << error;
        }
    }
    in.yields = static_cast<long>(in.list[0].lines.size());
    std::printf(
        "crash-kill: %lld records over %d stores, %lld styles, %lld price lines, %lld styles "
        "matched\n",
        static_cast<long long>(summary.records), kStores,
        static_cast<long long>(summary.inventoryStyles), static_cast<long long>(summary.priceLines),
        static_cast<long long>(summary.stylesMatched));
    return ::testing::AssertionSuccess();
}

struct LaneReport {
    int survived = 0;
    int undone = 0;       // of those, kills of an undo
    int endedEarly = 0;   // runs that ended before their kill came
    int completions = 0;  // uninterrupted runs that completed the rest
    std::int64_t checked = 0;
    std::int64_t journalled = 0;  // changes in the journal checked against the records
};

// The journal's account of the run the driver just made: the file's next run.
struct JournalledRun {
    std::int64_t id = 0;
    bool exists = false;  // false only for a run killed before its row was committed
    JournalRun row;
    JournalComparison changes;
    bool endedBeforeKill() const { return exists && !row.ended.empty(); }
};

// Reads the row and the changes of run `id`, the one `r` made (of `kind`, undoing
// `undoes`). A run killed after its end in the journal (writing its report) has
// ended; the caller checks that it then did all its work.
::testing::AssertionResult readJournalledRun(const std::string& dataFile, std::int64_t id,
                                             const RunResult& r, const std::string& kind,
                                             std::int64_t undoes, JournalledRun& j) {
    j.id = id;
    RecordFile file;
    if (Status s = file.Open(dataFile, OpenMode::ReadOnly); s != status::Success) {
        return ::testing::AssertionFailure() << "open gave " << s << ": " << file.lastError();
    }
    const Status s = ReadRun(file, id, j.row);
    j.exists = s == status::Success;
    if (s != status::Success && s != status::KeyNotFound) {
        return ::testing::AssertionFailure() << "reading run " << id << " gave " << s;
    }
    if (r.saidRun != 0 && r.saidRun != id) {
        return ::testing::AssertionFailure() << "the driver said it made run " << r.saidRun
                                             << ", yet the journal's next run is " << id;
    }
    if (!j.exists) {
        if (r.saidRun != 0 || !r.killed) {
            return ::testing::AssertionFailure()
                   << "the journal has no run " << id << ", yet the run "
                   << (r.killed ? "had yielded" : "ended by itself");
        }
    } else if (j.row.kind != kind || j.row.undoes != undoes) {
        return ::testing::AssertionFailure()
               << "run " << id << " is a " << j.row.kind << " of run " << j.row.undoes << ", not a "
               << kind << " of run " << undoes;
    } else if (j.row.ended.empty() != j.row.outcome.empty()) {
        return ::testing::AssertionFailure() << "run " << id << " ended at \"" << j.row.ended
                                             << "\" with outcome \"" << j.row.outcome << "\"";
    } else if (r.killed ? !j.row.ended.empty() && j.row.outcome != "completed"
                        : j.row.outcome != "completed") {
        return ::testing::AssertionFailure()
               << "run " << id << (r.killed ? " was killed" : " ended by itself")
               << ", yet its outcome in the journal is \"" << j.row.outcome << "\"";
    }
    if (JournalRun next; ReadRun(file, id + 1, next) != status::KeyNotFound) {
        return ::testing::AssertionFailure() << "the run made more than one run in the journal";
    }
    std::string error;
    if (!j.changes.read(file, id, error)) return ::testing::AssertionFailure() << error;
    return ::testing::AssertionSuccess();
}

// Reads the file after the run `r` under `config`, the journal's run `run`, and
// compares it with `state`, which then becomes what the file holds.
void checkRun(const std::string& dataFile, const Installation& in, const Config& config,
              const RunResult& r, std::int64_t run, std::vector<Bytes>& state, RunCheck& c,
              JournalledRun& j, LaneReport& report) {
    ASSERT_TRUE(soundFile(dataFile));
    ASSERT_TRUE(readJournalledRun(dataFile, run, r, "update", 0, j));
    const PriceList& list = in.list[config.list];
    RunComparison comparison(state, list, config.rules, std::max(0L, r.lastAt - 1));
    std::size_t seen = 0;
    std::string error;
    ASSERT_TRUE(forEachPositionedRecord(
        dataFile,
        [&](std::int64_t position, ByteView now) {
            if (const std::size_t i = seen++; i < state.size()) {
                j.changes.next(position, state[i], now);
            }
            comparison.next(now);
        },
        error))
        << error;
    c = comparison.finish();
    for (const std::string& f : j.changes.finish()) c.fault(f);
    // The report's lines come from the journal: each change names the line that wrote it.
    for (const JournalChange& change : j.changes.changes()) {
        const int line = targetLine(change.before, list, config.rules);
        if (line + 1 != change.reference) {
            c.fault("change " + std::to_string(change.seq) + " of " +
                    describeRecord(change.before) + " names price line " +
                    std::to_string(change.reference) + ", yet " +
                    (line < 0 ? "no line is" : "line " + std::to_string(line + 1) + " is") +
                    " the run's for it");
        }
    }
    if (j.endedBeforeKill() && c.stale != 0) {
        c.fault("run " + std::to_string(run) + " has its end in the journal, yet " +
                std::to_string(c.stale) + " of its records are not written");
    }
    for (const std::string& f : c.faults) ADD_FAILURE() << f;
    report.checked += static_cast<std::int64_t>(state.size());
    report.journalled += static_cast<std::int64_t>(j.changes.changes().size());
}

// The undo `r`, the journal's run `undo`, of run `undone`, on the records `state`
// (which then become what the file holds): its changes must be a leading part of the
// undone run's, newest first, each finding the bytes the run left and writing back the
// bytes before it, and every other record as it was.
void checkUndo(const std::string& dataFile, const RunResult& r, std::int64_t undo,
               std::int64_t undone, std::vector<Bytes>& state, JournalledRun& j,
               std::int64_t& toRestore, LaneReport& report) {
    ASSERT_TRUE(soundFile(dataFile));
    ASSERT_TRUE(readJournalledRun(dataFile, undo, r, "undo", undone, j));
    std::vector<std::string> faults;
    const auto fault = [&faults](std::string text) {
        if (faults.size() < 10) faults.push_back(std::move(text));
    };
    const std::vector<JournalChange>& restored = j.changes.changes();
    {
        RecordFile file;
        ASSERT_EQ(file.Open(dataFile, OpenMode::ReadOnly), status::Success) << file.lastError();
        std::size_t k = 0;
        const Status s = ForEachChange(file, undone, true, [&](const JournalChange& c) {
            if (k < restored.size()) {
                const JournalChange& u = restored[k];
                const std::string which = "the undo's change " + std::to_string(u.seq);
                if (u.position != c.position) {
                    fault(which + " is of the record at " + std::to_string(u.position) +
                          ", not of the run's change " + std::to_string(c.seq) + " (at " +
                          std::to_string(c.position) + "): not newest first");
                } else if (u.before != c.after) {
                    fault(which + " found " + describeRecord(c.after) +
                          " other than the run left it, in " + differingFields(u.before, c.after));
                } else if (u.after != c.before) {
                    fault(which + " wrote " + describeRecord(c.before) +
                          " other than it was before the run, in " +
                          differingFields(u.after, c.before));
                }
            }
            ++k;
            return true;
        });
        ASSERT_EQ(s, status::Success) << "the changes of run " << undone << " could not be read";
        toRestore = static_cast<std::int64_t>(k);
    }
    if (static_cast<std::int64_t>(restored.size()) > toRestore) {
        fault("the undo journalled " + std::to_string(restored.size()) + " changes; run " +
              std::to_string(undone) + " made " + std::to_string(toRestore));
    }
    if (static_cast<long>(restored.size()) < r.lastAt) {
        fault("the undo had said it was past its yield " + std::to_string(r.lastAt) +
              ", each after a commit, yet only " + std::to_string(restored.size()) +
              " records are given back");
    }
    const bool whole = static_cast<std::int64_t>(restored.size()) == toRestore;
    if ((j.endedBeforeKill() || !r.killed) && !whole) {
        fault("the undo ended, yet it gave back " + std::to_string(restored.size()) + " of the " +
              std::to_string(toRestore) + " records of run " + std::to_string(undone));
    }
    if (!r.killed && parseRunEnd(r.output).count != static_cast<long>(restored.size())) {
        fault("the undo says it gave back " + std::to_string(parseRunEnd(r.output).count) +
              " records; its journal says " + std::to_string(restored.size()));
    }
    std::size_t seen = 0;
    std::string error;
    ASSERT_TRUE(forEachPositionedRecord(
        dataFile,
        [&](std::int64_t position, ByteView now) {
            if (const std::size_t i = seen++; i < state.size()) {
                j.changes.next(position, state[i], now);
                state[i].assign(now.begin(), now.end());
            }
        },
        error))
        << error;
    if (seen != state.size()) {
        fault("the file holds " + std::to_string(seen) + " records, not " +
              std::to_string(state.size()));
    }
    for (std::string& f : j.changes.finish()) fault(std::move(f));
    for (const std::string& f : faults) ADD_FAILURE() << f;
    report.checked += static_cast<std::int64_t>(state.size());
    report.journalled += static_cast<std::int64_t>(restored.size());
}

// The records of a record file as SQLite itself reads them, through the journal beside
// it, without the engine (which would set the side files in order first).
bool forEachRecordBySqlite(const std::string& path, const std::function<void(ByteView)>& visit,
                           std::string& error) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    sqlite3_stmt* all = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "SELECT data FROM kx_records ORDER BY pos", -1, &all,
                                  nullptr) == SQLITE_OK;
    int rc = SQLITE_DONE;
    while (ok && (rc = sqlite3_step(all)) == SQLITE_ROW) {
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(all, 0));
        visit(ByteView(data, static_cast<std::size_t>(sqlite3_column_bytes(all, 0))));
    }
    ok = ok && rc == SQLITE_DONE;
    if (!ok) error = path + ": " + (db ? sqlite3_errmsg(db) : "no memory");
    sqlite3_finalize(all);
    sqlite3_close(db);
    return ok;
}

// The copies made of a killed file for the checks of the file alone.
struct KilledCopies {
    std::string throughJournal;  // the file and its journal as the kill left them
    std::string alone;           // the file alone, once the first program had opened it
    std::string backup;          // kxutil backup of the file after that
    long long journalBytes = -1;
};

::testing::AssertionResult settleAndCopy(const Installation& in, const std::string& dataFile,
                                         const std::string& folder, const std::string& opener,
                                         KilledCopies& k) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder + "/journal");
    fs::create_directories(folder + "/alone");
    k.throughJournal = folder + "/journal/inventory.btr";
    k.alone = folder + "/alone/inventory.btr";
    k.backup = folder + "/backup.btr";
    fs::copy_file(dataFile, k.throughJournal);
    k.journalBytes = journalSize(dataFile);
    if (k.journalBytes >= 0) fs::copy_file(dataFile + "-wal", k.throughJournal + "-wal");

    std::vector<std::string> argv{KX_KXUTIL, opener, dataFile};
    if (opener == "export") {
        argv.insert(argv.end(), {folder + "/export.csv", "--dictionary", in.dictionaryFolder,
                                 "--table", "Inventory"});
    }
    std::string said;
    if (runProgram(argv, said) != 0) {
        return ::testing::AssertionFailure()
               << "kxutil " << opener << " on the killed file: " << said;
    }
    if (said.find("set aside") != std::string::npos) {
        return ::testing::AssertionFailure()
               << "kxutil " << opener
               << " took the journal the kill left for a stale one: " << said;
    }
    if (const long long left = journalSize(dataFile); left > 0) {
        return ::testing::AssertionFailure()
               << "after kxutil " << opener << " the journal beside the killed file still holds "
               << left << " bytes (" << k.journalBytes << " after the kill): the file alone is "
               << "not whole";
    }
    fs::copy_file(dataFile, k.alone);
    if (runProgram({KX_KXUTIL, "backup", dataFile, k.backup}, said) != 0) {
        return ::testing::AssertionFailure() << "kxutil backup of the killed file: " << said;
    }
    return ::testing::AssertionSuccess();
}

using RecordReader = bool (*)(const std::string&, const std::function<void(ByteView)>&,
                              std::string&);

// The records of `path` are `state`, record for record.
::testing::AssertionResult holdsState(const std::string& what, const std::string& path,
                                      RecordReader read, const std::vector<Bytes>& state) {
    std::size_t seen = 0;
    long wrong = 0;
    auto failure = ::testing::AssertionFailure();
    std::string error;
    const bool ok = read(
        path,
        [&](ByteView r) {
            const std::size_t i = seen++;
            if (i < state.size() &&
                std::equal(r.begin(), r.end(), state[i].begin(), state[i].end()))
                return;
            if (++wrong <= 5 && i < state.size()) {
                failure << "\n" << describeRecord(state[i]) << ": " << differingFields(r, state[i]);
            }
        },
        error);
    if (!ok) return ::testing::AssertionFailure() << what << ": " << error;
    if (wrong == 0 && seen == state.size()) return ::testing::AssertionSuccess();
    return failure << "\n"
                   << what << " holds " << seen << " records, " << wrong
                   << " of them other than the file's; the file holds " << state.size();
}

// What a lane knows of its file's journal.
struct LaneJournal {
    std::int64_t lastRun = 0;
    std::int64_t undoable = 0;  // the last update run, to undo; 0 when there is none
    std::int64_t undoableChanges = 0;
};

// What the journal of a lane's fresh copy holds.
::testing::AssertionResult readLaneJournal(const std::string& dataFile, LaneJournal& journal) {
    RecordFile file;
    if (Status s = file.Open(dataFile, OpenMode::ReadOnly); s != status::Success) {
        return ::testing::AssertionFailure() << "open gave " << s << ": " << file.lastError();
    }
    std::vector<JournalRun> runs;
    if (Status s = ListRuns(file, runs); s != status::Success) {
        return ::testing::AssertionFailure() << "the journal's runs could not be read: " << s;
    }
    journal = {};
    if (runs.empty()) return ::testing::AssertionSuccess();
    journal.lastRun = runs.back().id;
    if (runs.back().kind == "update") {
        journal.undoable = runs.back().id;
        journal.undoableChanges = runs.back().changes;
    }
    return ::testing::AssertionSuccess();
}

// After each run on a server (`server` null for a file in a folder), the killed
// driver's session must be gone before the file is read: the server may still be
// taking in a commit the driver sent just before its kill.
::testing::AssertionResult settled(const ServerPlace* server) {
    return server ? sessionsEnded(*server, Millis(30'000)) : ::testing::AssertionSuccess();
}

void runLane(const Installation& in, int lane, int kills, std::uint64_t seed,
             const std::string& dataFile, const ServerPlace* server, std::vector<Bytes> state,
             LaneJournal journal, LaneReport& report) {
    std::mt19937_64 rng(seed);
    // The run yields after each commit, and its commits gather writes on a clock, so
    // how many yields a run makes depends on its options and the machine: learnt from
    // the runs of each configuration that ended by themselves.
    std::map<std::size_t, long> yieldsOf;
    int undoTries = 0;
    for (int cycle = 1; report.survived < kills && cycle <= 3 * kills; ++cycle) {
        const Config config = configFor(cycle);
        const std::size_t configKey =
            static_cast<std::size_t>(cycle) % (kLists * std::size(kRules));
        const bool undo = (report.survived + 1) % kUndoEvery == 0 && journal.undoable != 0;
        // Anywhere from the set-up to the close: after the last yield come the last
        // price line's writes (or the undo's last records), their commit, the run's end
        // in the journal, its report and the close.
        const auto learnt = yieldsOf.find(configKey);
        const long yields = undo ? static_cast<long>(journal.undoableChanges / kUndoGroup)
                            : learnt != yieldsOf.end() ? learnt->second
                                                       : in.yields;
        KillPlan plan;
        plan.afterYields = static_cast<long>(rng() % static_cast<std::uint64_t>(yields + 1));
        plan.afterYields -= plan.afterYields % kProgressEvery;
        plan.extra =
            Millis(static_cast<long>(rng() % static_cast<std::uint64_t>(in.blockMillis * 1.5 + 1)));
        // An undo is short beside the runs: one killed at a moment picked by the clock
        // often ends first. Until one has been killed, and every other time after, it is
        // held at one of its yields (each after a group, with groups still to come) and
        // killed there.
        if (undo) {
            const bool hold = yields >= 1 && (report.undone == 0 || undoTries % 2 == 0);
            ++undoTries;
            if (hold) plan.holdAtYield = 1 + static_cast<long>(rng() % yields);
        }
        const std::string what =
            undo ? "undo of run " + std::to_string(journal.undoable)
                 : describe(config.rules) + ", list " + std::to_string(config.list + 1);
        SCOPED_TRACE("lane " + std::to_string(lane) + " seed " + std::to_string(seed) + " cycle " +
                     std::to_string(cycle) + ": killed " +
                     (plan.holdAtYield > 0
                          ? "held at yield " + std::to_string(plan.holdAtYield)
                          : "after yield " + std::to_string(plan.afterYields) + " + " +
                                std::to_string(plan.extra.count()) + " ms") +
                     ", " + what);
        RunResult r;
        ASSERT_TRUE(runDriver(
            undo ? undoArgs(in, dataFile, journal.undoable) : runArgs(in, dataFile, config), plan,
            r));
        ASSERT_TRUE(settled(server));
        if (!undo && r.completed) yieldsOf[configKey] = std::max<long>(r.lastAt, kProgressEvery);
        // What a store's people do to the files after a crash, before anything opens
        // them again: none of it may cost a committed record.
        if (!server && r.killed) {
            const auto& handlings = operatorHandlings();
            const FileHandling& h = handlings[static_cast<std::size_t>(cycle) % handlings.size()];
            const std::string failed = h.apply(dataFile);
            ASSERT_EQ(failed, "") << h.name;
            std::printf("crash-kill: lane %d cycle %d: %s before the first open\n", lane, cycle,
                        h.name);
        }
        const bool aloneCheck = !server && r.killed && (report.survived + 1) % kAloneEvery == 0;
        const std::string opener =
            kFirstOpeners[(report.survived / kAloneEvery) % std::size(kFirstOpeners)];
        KilledCopies copies;
        if (aloneCheck) {
            ASSERT_TRUE(settleAndCopy(in, dataFile, dataFile + ".killed", opener, copies));
        }
        const std::int64_t run = journal.lastRun + 1;
        JournalledRun j;
        RunCheck c;
        std::int64_t toRestore = 0;
        if (undo) {
            checkUndo(dataFile, r, run, journal.undoable, state, j, toRestore, report);
            if (::testing::Test::HasFailure()) return;
        } else {
            checkRun(dataFile, in, config, r, run, state, c, j, report);
            if (::testing::Test::HasFatalFailure() || !c.faults.empty()) return;
        }
        if (aloneCheck) {
            ASSERT_TRUE(holdsState("the file through its journal right after the kill",
                                   copies.throughJournal, forEachRecordBySqlite, state));
            EXPECT_TRUE(holdsState("the file copied alone", copies.alone, forEachRecord, state));
            EXPECT_TRUE(holdsState("its backup", copies.backup, forEachRecord, state));
            EXPECT_TRUE(soundFile(copies.backup));
            if (::testing::Test::HasFailure()) return;
            std::printf(
                "crash-kill: lane %d cycle %d: after kxutil %s the journal the kill left (%lld "
                "bytes) was in the file; the file alone and its backup held all %zu records\n",
                lane, cycle, opener.c_str(), copies.journalBytes, state.size());
            fs::remove_all(dataFile + ".killed");
        }
        const char* how = !r.killed             ? "ended by itself"
                          : j.endedBeforeKill() ? "killed after its end in the journal"
                                                : "killed";
        if (undo) {
            const std::string where = plan.holdAtYield > 0
                                          ? "held at yield " + std::to_string(plan.holdAtYield)
                                          : "after yield " + std::to_string(plan.afterYields) +
                                                " + " + std::to_string(plan.extra.count()) + " ms";
            std::printf(
                "crash-kill: lane %d cycle %d (%s): %s %s; %zu of its %lld changes given back\n",
                lane, cycle, what.c_str(), how, where.c_str(), j.changes.changes().size(),
                static_cast<long long>(toRestore));
            // Undone in part, it is no run to undo as a whole.
            journal.undoable = 0;
        } else {
            std::printf(
                "crash-kill: lane %d cycle %d (%s): %s after yield %ld + %ld ms; %lld records "
                "written, %lld still to write\n",
                lane, cycle, what.c_str(), how, plan.afterYields,
                static_cast<long>(plan.extra.count()), static_cast<long long>(c.updated),
                static_cast<long long>(c.stale));
            if (j.exists) {
                journal.undoable = run;
                journal.undoableChanges = static_cast<std::int64_t>(j.changes.changes().size());
            }
        }
        if (j.exists) journal.lastRun = run;
        if (!r.killed) {
            ++report.endedEarly;
            if (!undo) {
                EXPECT_TRUE(completedWriting(parseRunEnd(r.output), c.targets, r.output));
                EXPECT_EQ(c.stale, 0) << "the run ended by itself but left records unwritten";
            }
            continue;
        }
        ++report.survived;
        if (undo) ++report.undone;
        if (report.survived % kCompleteEvery != 0 && report.survived != kills) continue;

        ASSERT_TRUE(kxutilCheck(dataFile));
        RunResult rest;
        ASSERT_TRUE(runDriver(runArgs(in, dataFile, config), std::nullopt, rest));
        ASSERT_TRUE(rest.completed) << rest.output;
        ASSERT_TRUE(settled(server));
        JournalledRun completing;
        checkRun(dataFile, in, config, rest, journal.lastRun + 1, state, c, completing, report);
        if (::testing::Test::HasFatalFailure() || !c.faults.empty()) return;
        journal.undoable = ++journal.lastRun;
        journal.undoableChanges = static_cast<std::int64_t>(completing.changes.changes().size());
        // It writes every record of its options again, those the killed run wrote too.
        EXPECT_TRUE(completedWriting(parseRunEnd(rest.output), c.targets, rest.output));
        ASSERT_EQ(c.stale, 0) << "the completing run left records unwritten";
        ++report.completions;
    }
}

// How big the file is on each back end, and how many kills it takes unless the
// environment says.
struct LoopSize {
    int records;
    const char* killsVariable;
    int kills;
};

LoopSize loopSize(Backend backend) {
    return backend == Backend::Server ? LoopSize{20'000, "KX_SERVER_KILL_CYCLES", 15}
                                      : LoopSize{200'000, "KX_KILL_CYCLES", 50};
}

class CrashKill : public ::testing::TestWithParam<Backend> {};

TEST_P(CrashKill, EveryKillLeavesEachRecordOldOrNewAndARestartCompletesTheRun) {
    const bool onServer = GetParam() == Backend::Server;
    const LoopSize size = loopSize(GetParam());
    KX_NEED_BACKEND(GetParam());
    const int kills = envInt(size.killsVariable, size.kills);
    const int lanes = std::min(envInt("KX_KILL_LANES", 3), kills);
    const auto seed = static_cast<std::uint64_t>(envInt("KX_KILL_SEED", 20211031));
    std::printf(
        "crash-kill (%s): seed %llu (KX_KILL_SEED), %d kills (%s) in %d lanes "
        "(KX_KILL_LANES)\n",
        backendName(GetParam()).c_str(), static_cast<unsigned long long>(seed), kills,
        size.killsVariable, lanes);
    const auto started = Clock::now();

    TempFolder folder;
    Installation in;
    ASSERT_TRUE(prepare(folder, size.records, in));
    std::string demoFile = in.dictionaryFolder + "/" + kDemoDataFolder + "/inventory.btr";
    ServerPlace demoPlace;
    if (onServer) {
        ASSERT_TRUE(freshServerPlace(demoPlace));
        const std::string local = demoFile;
        demoFile = demoPlace.overSocket("demo");
        ASSERT_TRUE(copiedByKxutil(local, demoFile));
        in.reportFolder = folder.file("reports");
        fs::create_directories(in.reportFolder);
    }
    std::vector<Bytes> state;
    std::string error;
    ASSERT_TRUE(readAllRecords(demoFile, state, error)) << error;

    // One uninterrupted run first, from the demo's own state: its time sets the spread
    // of the kills within a progress step.
    LaneReport first;
    RunResult r;
    const Config start = configFor(0);
    ASSERT_TRUE(runDriver(runArgs(in, demoFile, start), std::nullopt, r));
    ASSERT_TRUE(r.completed) << r.output;
    ASSERT_TRUE(settled(onServer ? &demoPlace : nullptr));
    RunCheck c;
    JournalledRun j;
    checkRun(demoFile, in, start, r, 1, state, c, j, first);
    ASSERT_TRUE(c.faults.empty());
    EXPECT_TRUE(completedWriting(parseRunEnd(r.output), c.targets, r.output));
    ASSERT_EQ(c.stale, 0);
    ASSERT_GT(c.updated, 0);
    // The first guess of every configuration's yields: this run's.
    in.yields = std::max<long>(r.lastAt, kProgressEvery);
    in.blockMillis = r.millis * kProgressEvery / static_cast<double>(in.yields);
    const std::size_t done = r.output.find("done ");
    std::printf("crash-kill: an uninterrupted run (%s) takes %.0f ms: %s\n",
                describe(start.rules).c_str(), r.millis,
                r.output.substr(done, r.output.find('\n', done) - done).c_str());

    std::vector<std::string> files;
    std::vector<ServerPlace> places(static_cast<std::size_t>(onServer ? lanes : 0));
    std::vector<LaneJournal> journals(static_cast<std::size_t>(lanes));
    std::vector<LaneReport> reports(static_cast<std::size_t>(lanes));
    for (int lane = 0; lane < lanes; ++lane) {
        const std::string name = "lane" + std::to_string(lane);
        if (onServer) {
            ServerPlace& place = places[static_cast<std::size_t>(lane)];
            ASSERT_TRUE(freshServerPlace(place));
            files.push_back(place.overSocket(name));
            ASSERT_TRUE(copiedByKxutil(demoFile, files.back()));
        } else {
            files.push_back(folder.file(name + ".btr"));
            fs::copy_file(demoFile, files.back());
        }
        ASSERT_TRUE(readLaneJournal(files.back(), journals[static_cast<std::size_t>(lane)]));
    }
    std::vector<std::thread> threads;
    for (int lane = 0; lane < lanes; ++lane) {
        const auto l = static_cast<std::size_t>(lane);
        const int share = kills / lanes + (lane < kills % lanes ? 1 : 0);
        threads.emplace_back(
            runLane, std::cref(in), lane, share, seed + static_cast<unsigned>(lane), files[l],
            onServer ? &places[l] : nullptr, lane + 1 < lanes ? state : std::move(state),
            journals[l], std::ref(reports[l]));
    }
    for (std::thread& t : threads) t.join();

    LaneReport total = first;
    total.completions = 1;
    for (const LaneReport& lane : reports) {
        total.survived += lane.survived;
        total.undone += lane.undone;
        total.endedEarly += lane.endedEarly;
        total.completions += lane.completions;
        total.checked += lane.checked;
        total.journalled += lane.journalled;
    }
    for (const std::string& file : files) EXPECT_TRUE(soundFile(file));
    EXPECT_EQ(total.survived, kills) << "too many runs ended before their kill came";
    if (kills / lanes >= kUndoEvery) {
        EXPECT_GT(total.undone, 0) << "no undo was killed";
    }
    std::printf(
        "crash-kill: %d kills survived (%d of them of an undo), %lld records and %lld journalled "
        "changes checked, %d uninterrupted runs completed the rest (%d runs ended before their "
        "kill; %d records, seed %llu, %d lanes, %.0f s)\n",
        total.survived, total.undone, static_cast<long long>(total.checked),
        static_cast<long long>(total.journalled), total.completions, total.endedEarly, size.records,
        static_cast<unsigned long long>(seed), lanes,
        std::chrono::duration<double>(Clock::now() - started).count());
}

INSTANTIATE_TEST_SUITE_P(Backends, CrashKill, ::testing::ValuesIn(kAllBackends), BackendName());

}  // namespace
}  // namespace kx::test
