#pragma once
// A temporary folder (removed with everything in it) holding the demo dictionary, and kxutil run
// in-process on it.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace kx::testing {

struct Outcome {
    int code = 0;
    std::string out;
    std::string err;
};

class KxutilTest : public ::testing::Test {
protected:
    void SetUp() override;

    // Runs kxutil with these words (paths relative to the folder are made absolute
    // by the caller through path()).
    Outcome kxutil(const std::vector<std::string>& words);
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::string dictionaryDir() const { return dir_.string(); }
    void writeFile(const std::string& name, const std::string& bytes) const;
    std::string readFile(const std::string& name) const;
    // The records in the folder's record file `name`; a failure and -1 when it cannot
    // be opened or counted.
    std::int64_t recordCount(const std::string& name) const;

    test::TempFolder folder_;
    std::filesystem::path dir_{folder_.path()};
};

// The lines a run left on stderr.
int lineCount(const std::string& text);

// Where a test stops kxutil's copy, backup or restore, at one of the steps it tells
// (copy_driver.cc): held there and signalled, or signalled as soon as it has said it
// got there while it goes on.
struct StopPoint {
    std::string step;  // "begun", "made", "record", "filled", "in place"
    long record = 0;   // with "record": after that many
    bool held = true;
    int signal = 9;  // SIGKILL or SIGTERM
};
std::ostream& operator<<(std::ostream& os, const StopPoint& point);

// Stop points drawn at random among the steps of a command that copies `records`
// records one by one (0: one that copies the database whole), from a seed that
// KX_COPY_KILL_SEED sets (the seed is printed, to repeat a run), as many as
// KX_COPY_KILL_CYCLES says (default `cycles`).
class StopPoints {
public:
    StopPoints(long records, int cycles);
    int count() const { return count_; }
    StopPoint next();

private:
    long records_;
    int count_;
    std::mt19937_64 random_;
};

// kxutil WORDS... in copy_driver, a process of its own.
class DriverRun {
public:
    // Started to stop at `point` (held there when the point says so).
    DriverRun(const std::vector<std::string>& words, const StopPoint& point);
    // Reads what it says until it has got to the point: false when it ended first.
    bool reach();
    // Signals it and waits for its end: true when the signal ended it.
    bool stop(int signal);
    // Lets a held run go on and reads the rest: kxutil's exit code, -1 when it said none.
    int finish();
    // Everything it said so far, "err: " lines among them.
    const std::string& said() const { return said_; }

private:
    test::ChildProcess child_;
    StopPoint point_;
    std::string said_;
    bool ended_ = false;
};

// The numbers of a record file's records (numbered_records.h), in the order they were
// inserted, each record checked whole; a failure when it cannot be read.
std::vector<std::int64_t> numbersOf(const std::string& file);
// first, first + 1, ..., first + count - 1.
std::vector<std::int64_t> numbersFrom(std::int64_t first, std::int64_t count);
// A new record file at `file` (a path or a server's file) of the records numbered
// first, first + 1, ...
::testing::AssertionResult makeNumberedFile(const std::string& file, std::int64_t first,
                                            std::int64_t count);

// The temporaries of copies in `folder` (".kxcopy-" in the name), their side files
// among them.
std::vector<std::string> temporariesIn(const std::string& folder);
// The same among the record files of the server database at `url` (a libpq URI).
std::vector<std::string> serverTemporaries(const std::string& url);
// Every session of the database at `url` but the one asking has ended: a killed
// program's session may still be winding down on the server for a moment.
::testing::AssertionResult sessionsEnded(const std::string& url);

}  // namespace kx::testing
