// A data file that cannot be written. Where that can be found without writing (an
// immutable file, a read-only folder or mount, a journal side file that cannot be
// written) Start says so before it asks anything and writes nothing. A disk that is
// or becomes full ends the run with the number of records truly written, every
// other record as it was and the file sound. Either way a later run on a writable
// file completes every record. Limits and mounts apply to a child process
// (badinput_run_driver), never to the test.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QStringList>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include "engine/record_file.h"
#include "recordmgr/vaccess.h"
#include "tests/badinput/bad_input.h"
#include "tests/support/child_process.h"
#include "tests/support/file_attributes.h"

namespace kx::test {
namespace {

constexpr int kStyles = 50;
constexpr int kPerStyle = 6;
constexpr int kTotal = kStyles * kPerStyle;

const std::string kCompleted =
    "Operation Complete | " + std::to_string(kTotal) + " Records were updated in your inventory.";

// The box that ends a run on a write failure, or refuses one at Start.
std::string notUpdatedBox(int status, const std::string& meaning, int written) {
    return "critical | Inventory Not Updated | The inventory file could not be written.  "
           "K:\\Data\\inventory.btr: status " +
           std::to_string(status) + ", " + meaning + ".  " +
           (written > 0 ? std::to_string(written) +
                              " Records were updated in your inventory before the failure."
                        : std::string("No record was changed."));
}

struct DriverResult {
    int exitStatus = -1;             // -1: ended by a signal
    std::vector<std::string> boxes;  // "<icon> | <title> | <text>", line ends as \r, \n
    std::string window;              // "open | idle", "open | running" or "closed"
    std::string skipped;             // why the driver could not set up what was asked
    std::string all;                 // everything it printed, for failure messages
};

DriverResult runDriver(const std::string& root, std::vector<std::string> options) {
    options.insert(options.begin(), root);
    std::string error;
    auto driver = ChildProcess::start(commandLine(KX_RUN_DRIVER, std::move(options)), error);
    DriverResult result;
    if (!driver) {
        ADD_FAILURE() << "cannot start " << KX_RUN_DRIVER << ": " << error;
        return result;
    }
    EXPECT_TRUE(driver->readRest(result.all, kChildWait)) << "the driver did not finish";
    int status = 0;
    if (driver->wait(status, kChildWait) && WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    for (const QString& line : QString::fromStdString(result.all).split('\n', Qt::SkipEmptyParts)) {
        const std::string text = line.toStdString();
        const auto after = [&](const std::string& tag) { return text.substr(tag.size()); };
        if (text.rfind("box | ", 0) == 0) result.boxes.push_back(after("box | "));
        if (text.rfind("window | ", 0) == 0) result.window = after("window | ");
        if (text.rfind("skip | ", 0) == 0) result.skipped = after("skip | ");
    }
    return result;
}

class WriteFailureTest : public BadInputTest {
protected:
    void SetUp() override {
        BadInputTest::SetUp();
        installSettings();
        std::string prices;
        for (int s = 0; s < kStyles; ++s) {
            const std::string style = std::to_string(100 + s);
            prices += style + ",5,6\n";
            for (int k = 0; k < kPerStyle; ++k)
                rows.push_back(
                    item("W" + style + "-" + std::to_string(k), 1 + k % 3, "00" + style));
        }
        addRecords(rows);
        writePriceList(prices);
    }
    // Whatever happened, nothing is left that the temporary folder cannot lose.
    void TearDown() override {
        makeWritableAgain();
        BadInputTest::TearDown();
    }

    std::string dataFolder() const { return root() + "/Data"; }

    // The attribute on `path`, undone by makeWritableAgain; the error if it cannot be set.
    std::optional<std::string> makeImmutable(const std::string& path) {
        const auto error = setImmutable(path, true);
        if (!error) immutable_.insert(path);
        return error;
    }
    void makeWritableAgain() {
        for (const std::string& path : immutable_) {
            if (const auto error = setImmutable(path, false))
                ADD_FAILURE() << "cannot clear the immutable attribute of " << path << ": "
                              << *error;
        }
        immutable_.clear();
        if (holder) (void)holder->Close();  // it only read
        holder.reset();
    }

    // How many records are fully updated; fails for one that is neither that nor as
    // it was.
    int updatedRecords() {
        int count = 0;
        for (const Row& row : rows) {
            const Row now = record(row.at("Item Number"), std::stoi(row.at("Store Number")));
            if (now == updated(row)) {
                ++count;
            } else {
                EXPECT_EQ(now, stored(row)) << row.at("Item Number") << " is half written";
            }
        }
        return count;
    }

    // On the file made writable again, a second run completes every record.
    void expectSecondRunCompletes() {
        makeWritableAgain();
        const DriverResult again = runDriver(root(), {});
        ASSERT_EQ(again.exitStatus, 0) << again.all;
        ASSERT_FALSE(again.boxes.empty()) << again.all;
        EXPECT_EQ(again.boxes.back(), "none | " + kCompleted) << again.all;
        EXPECT_EQ(updatedRecords(), kTotal);
        std::string why;
        EXPECT_EQ(CheckRecordFile(dataFile(), why), status::Success) << why;
    }

    std::vector<Row> rows;
    // Another station's open of the file, which keeps its journal side files in place.
    std::optional<VAccess> holder;

private:
    std::set<std::string> immutable_;
};

// ---- Found at Start -------------------------------------------------------------

enum class Obstacle {
    ImmutableFile,    // the data file itself
    ImmutableFolder,  // its folder: the journal's side files cannot be made
    ReadOnlyMount,    // its folder bind-mounted read-only (in the driver only)
    SideFile,         // a journal side file another station's open made
};

struct UnwritableCase {
    const char* name;
    Obstacle obstacle;
    const char* sideFile = "";  // "-shm" or "-wal", for SideFile
    bool heldOpen = true;       // that station still has the file open
};

std::ostream& operator<<(std::ostream& out, const UnwritableCase& c) { return out << c.name; }

class UnwritableAtStartTest : public WriteFailureTest,
                              public ::testing::WithParamInterface<UnwritableCase> {
protected:
    // Puts the obstacle in place: the driver's options for it, or why it cannot be.
    std::optional<std::string> putInPlace(const UnwritableCase& c,
                                          std::vector<std::string>& options) {
        switch (c.obstacle) {
            case Obstacle::ImmutableFile:
                return makeImmutable(dataFile());
            case Obstacle::ImmutableFolder:
                return makeImmutable(dataFolder());
            case Obstacle::ReadOnlyMount:
                options = {"--read-only-folder", dataFolder()};
                return std::nullopt;
            case Obstacle::SideFile: {
                holder.emplace();
                holder->setDictionaryPath(QString::fromStdString(root()));
                holder->setTable("Inventory");
                holder->setFilePath(QString::fromStdString(dataFile()));
                if (holder->Open() != status::Success) return holder->lastError().toStdString();
                // A read makes the journal's side files.
                std::int64_t count = 0;
                if (holder->RecordCount(count) != status::Success)
                    return holder->lastError().toStdString();
                const std::string side = dataFile() + c.sideFile;
                if (::access(side.c_str(), F_OK) != 0) return side + " was not made by an open";
                if (auto error = makeImmutable(side)) return error;
                // Its close cannot take the side file away.
                if (!c.heldOpen) (void)holder->Close();  // whatever it says, the side file stays
                if (::access(side.c_str(), F_OK) != 0) return side + " went with the close";
                return std::nullopt;
            }
        }
        return "no such obstacle";
    }
};

TEST_P(UnwritableAtStartTest, IsToldBeforeAnythingIsAskedAndNothingIsWritten) {
    const UnwritableCase& c = GetParam();
    const std::string before = fileBytes(dataFile());
    std::vector<std::string> options;
    if (const auto why = putInPlace(c, options))
        GTEST_SKIP() << "the obstacle cannot be put in place here: " << *why;

    const DriverResult run = runDriver(root(), options);
    if (!run.skipped.empty()) GTEST_SKIP() << "the driver cannot make it: " << run.skipped;
    ASSERT_EQ(run.exitStatus, 0) << "the driver did not end normally:\n" << run.all;
    // The only box: neither the backup question nor any other was asked.
    EXPECT_EQ(run.boxes, std::vector<std::string>{notUpdatedBox(46, "Access Denied", 0)})
        << run.all;
    EXPECT_EQ(run.window, "open | idle") << run.all;
    EXPECT_EQ(fileBytes(dataFile()), before) << "the data file changed";
    // Read while the obstacle is still there: a side file held open may have taken
    // writes that the data file's bytes do not show yet.
    EXPECT_EQ(updatedRecords(), 0);

    expectSecondRunCompletes();
}

INSTANTIATE_TEST_SUITE_P(
    DataFiles, UnwritableAtStartTest,
    ::testing::Values(UnwritableCase{"immutable_file", Obstacle::ImmutableFile},
                      UnwritableCase{"immutable_folder", Obstacle::ImmutableFolder},
                      UnwritableCase{"read_only_mount", Obstacle::ReadOnlyMount},
                      UnwritableCase{"shm_cannot_be_written", Obstacle::SideFile, "-shm"},
                      UnwritableCase{"wal_cannot_be_written", Obstacle::SideFile, "-wal"},
                      UnwritableCase{"shm_left_unwritable", Obstacle::SideFile, "-shm", false},
                      UnwritableCase{"wal_left_unwritable", Obstacle::SideFile, "-wal", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Found by writing -----------------------------------------------------------

// How far the run gets before the limit stops it; each price record's six records
// are committed together.
enum class Reached {
    Nothing,          // the first commit fails
    Some,             // a commit part-way through the run fails
    AllButLastStyle,  // the commit after the last price record fails
};

struct DiskFullCase {
    const char* name;
    std::string limit;  // the driver's file-size limit in bytes
    Reached reached;
};

std::ostream& operator<<(std::ostream& out, const DiskFullCase& c) { return out << c.name; }

class DiskFullTest : public WriteFailureTest, public ::testing::WithParamInterface<DiskFullCase> {};

TEST_P(DiskFullTest, RunEndsWithTheTrueCountAndNoHalfRecord) {
    const DiskFullCase& c = GetParam();
    const DriverResult run = runDriver(root(), {"--size-limit", c.limit});
    ASSERT_EQ(run.exitStatus, 0) << "the driver did not end normally:\n" << run.all;
    EXPECT_EQ(run.window, "closed") << run.all;

    std::string why;
    EXPECT_EQ(CheckRecordFile(dataFile(), why), status::Success) << why;
    const int written = updatedRecords();
    RecordProperty("records_written", written);
    // The run's own message, then the journal's when the disk kept the run's end out too.
    std::vector<std::string> boxes = run.boxes;
    if (!boxes.empty() && boxes.back().find("| Update End Not Recorded | ") != std::string::npos) {
        EXPECT_NE(boxes.back().find("disk"), std::string::npos) << boxes.back();
        boxes.pop_back();
    }
    ASSERT_FALSE(boxes.empty()) << run.all;
    EXPECT_EQ(boxes.back(), notUpdatedBox(18, "Disk Full", written)) << run.all;
    // The limits were found by trying; a change in what a commit writes moves them.
    switch (c.reached) {
        case Reached::Nothing:
            EXPECT_EQ(written, 0);
            break;
        case Reached::Some:
            EXPECT_GT(written, 0) << "nothing was written before the disk filled";
            EXPECT_LT(written, kTotal - kPerStyle) << "the limit falls too late";
            break;
        case Reached::AllButLastStyle:
            EXPECT_EQ(written, kTotal - kPerStyle)
                << "the limit no longer falls in the last commit";
            break;
    }

    expectSecondRunCompletes();
}

INSTANTIATE_TEST_SUITE_P(
    DataFiles, DiskFullTest,
    ::testing::Values(DiskFullCase{"no_byte_may_be_written", "0", Reached::Nothing},
                      DiskFullCase{"disk_fills_during_the_run", "100000", Reached::Some},
                      DiskFullCase{"disk_fills_at_the_last_commit", "963000",
                                   Reached::AllButLastStyle}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kx::test
