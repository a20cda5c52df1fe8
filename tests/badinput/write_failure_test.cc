// A data file that cannot be written, wholly or once the disk fills: the run still
// ends and reports the updates it issued, the file stays sound, and every record is
// either as it was or fully updated. A later run on a writable file completes them.
// The limits apply to a child process (badinput_run_driver), never to the test.

#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QStringList>
#include <cerrno>
#include <cstring>
#include <optional>

#include "engine/record_file.h"
#include "tests/badinput/bad_input.h"

extern char** environ;

namespace kx::test {
namespace {

constexpr int kStyles = 50;
constexpr int kPerStyle = 6;

// Sets or clears the immutable attribute (which stops root as well); the error, if
// the file system or the process's capabilities do not allow it.
std::optional<std::string> setImmutable(const std::string& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    int flags = 0;
    std::optional<std::string> error;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        error = std::strerror(errno);
    } else {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) error = std::strerror(errno);
    }
    ::close(fd);
    return error;
}

struct DriverResult {
    int exitStatus = -1;  // -1: ended by a signal
    QStringList boxes;    // "<title> | <text>"
};

DriverResult runDriver(const std::string& root, const std::string& limit) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args = {KX_RUN_DRIVER, root};
    if (!limit.empty()) args.push_back(limit);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, KX_RUN_DRIVER, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    DriverResult result;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << KX_RUN_DRIVER << ": " << std::strerror(spawned);
        ::close(out[0]);
        return result;
    }
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    result.boxes = QString::fromStdString(text).split('\n', Qt::SkipEmptyParts);
    return result;
}

struct WriteFailureCase {
    const char* name;
    bool immutable;     // the data file carries the immutable attribute
    std::string limit;  // the driver's file-size limit in bytes, empty for none
    bool someWritten;   // whether some records must have reached the file
};

std::ostream& operator<<(std::ostream& out, const WriteFailureCase& c) { return out << c.name; }

class WriteFailureTest : public BadInputTest,
                         public ::testing::WithParamInterface<WriteFailureCase> {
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
    void TearDown() override {
        if (immutableSet) setImmutable(dataFile(), false);
        BadInputTest::TearDown();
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
    std::vector<Row> rows;
    bool immutableSet = false;
};

TEST_P(WriteFailureTest, RunEndsReportsWhatItIssuedAndLeavesNoHalfRecord) {
    const WriteFailureCase& c = GetParam();
    const int total = kStyles * kPerStyle;
    const std::string before = fileBytes(dataFile());
    if (c.immutable) {
        if (const auto error = setImmutable(dataFile(), true))
            GTEST_SKIP() << "the immutable attribute cannot be set here: " << *error;
        immutableSet = true;
    }

    const DriverResult run = runDriver(root(), c.limit);
    ASSERT_EQ(run.exitStatus, 0) << "the run did not end normally: "
                                 << run.boxes.join("\n").toStdString();
    ASSERT_FALSE(run.boxes.empty());
    EXPECT_EQ(run.boxes.back(), "Operation Complete | " + QString::number(total) +
                                    " Records were updated in your inventory.")
        << run.boxes.join("\n").toStdString();

    std::string why;
    EXPECT_EQ(CheckRecordFile(dataFile(), why), 0) << why;
    const int written = updatedRecords();
    RecordProperty("records_written", written);
    EXPECT_LT(written, total) << "the failure did not stop any write";
    if (c.someWritten) {
        EXPECT_GT(written, 0) << "nothing was written before the disk filled";
    } else {
        EXPECT_EQ(written, 0);
    }
    if (c.immutable) {
        EXPECT_EQ(fileBytes(dataFile()), before);
    }

    // Writable again, a second run completes every record.
    if (immutableSet) {
        ASSERT_FALSE(setImmutable(dataFile(), false));
        immutableSet = false;
    }
    const DriverResult again = runDriver(root(), {});
    ASSERT_EQ(again.exitStatus, 0);
    EXPECT_EQ(again.boxes.back(), "Operation Complete | " + QString::number(total) +
                                      " Records were updated in your inventory.");
    EXPECT_EQ(updatedRecords(), total);
    EXPECT_EQ(CheckRecordFile(dataFile(), why), 0) << why;
}

INSTANTIATE_TEST_SUITE_P(
    DataFiles, WriteFailureTest,
    ::testing::Values(WriteFailureCase{"immutable_file", true, {}, false},
                      WriteFailureCase{"no_byte_may_be_written", false, "0", false},
                      WriteFailureCase{"disk_fills_during_the_run", false, "40960", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kx::test
