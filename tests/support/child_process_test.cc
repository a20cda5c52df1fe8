// The child process of the test support, on real programs.
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "tests/support/temp_folder.h"

namespace kx::test {
namespace {

using Clock = std::chrono::steady_clock;

// The child is alive but writes nothing, so the read and the wait must each give up by themselves,
// the read with an empty line.
TEST(ChildProcess, ASilentChildCostsAReadOnlyItsTimeout) {
    ChildProcess child({"/bin/sleep", "30"});
    ASSERT_GT(child.pid(), 0) << child.startError();
    const auto began = Clock::now();
    EXPECT_EQ(child.readLine(Millis(200)), "");
    int status = 0;
    EXPECT_FALSE(child.wait(status, Millis(200)));
    // Five seconds is far above the two 200 ms waits and far below the child's 30 s, so a call
    // that blocked until the child ended would fail here.
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(5));
    EXPECT_EQ(child.finish(Millis(200)), -1);  // sleep ignores its input; killed then
    EXPECT_FALSE(child.running());
}

// A second child must not inherit the first one's input: the first would then never
// see the end of it.
TEST(ChildProcess, ClosingItsInputEndsItEvenWithALaterChildRunning) {
    ChildProcess first({"/bin/cat"});
    ChildProcess second({"/bin/cat"});
    ASSERT_GT(first.pid(), 0) << first.startError();
    ASSERT_GT(second.pid(), 0) << second.startError();
    ASSERT_TRUE(first.send("one line\n"));
    EXPECT_EQ(first.readLine(), "one line");
    EXPECT_EQ(first.finish(Millis(5000)), 0);
    // This shows that the first cat met its end of input while the second was still alive.
    EXPECT_TRUE(second.running());
}

TEST(ChildProcess, GivesItsErrorsWithItsOrApartWhenAskedAndItsExitStatus) {
    struct Case {
        ChildProcess::Errors errors;
        const char* output;
        const char* errorOutput;
    };
    for (const Case& c : {Case{ChildProcess::Errors::WithOutput, "out\nerr\n", ""},
                          Case{ChildProcess::Errors::Apart, "out\n", "err\n"}}) {
        std::string error;
        auto child = ChildProcess::start({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, error,
                                         c.errors);
        ASSERT_TRUE(child) << error;
        std::string all;
        ASSERT_TRUE(child->readRest(all, kChildWait));
        EXPECT_EQ(all, c.output);
        EXPECT_EQ(child->errorOutput(), c.errorOutput);
        int status = 0;
        ASSERT_TRUE(child->wait(status, kChildWait));
        // The wait status is not the exit code itself: on Linux, exit code 3 is stored as 768.
        EXPECT_EQ(describeWaitStatus(status), "exit 3");
    }
}

TEST(ChildProcess, ThatCannotRunSaysSo) {
    std::string error;
    EXPECT_FALSE(ChildProcess::start({}, error));
    EXPECT_EQ(error, "no program named");
    ChildProcess missing({"/nonexistent/program"});
    EXPECT_EQ(missing.readLine(), "");
    // 127 is the number shells give for a command that was not found.
    EXPECT_EQ(missing.finish(), 127);
}

TEST(TempFolder, GoesWithEverythingInItEvenWithoutItsPermissions) {
    std::string path;
    {
        TempFolder folder;
        path = folder.path();
        std::filesystem::create_directories(folder.file("a/b"));
        // With only the owner's read bit left, a user other than root can neither enter the folder
        // nor delete from it, so a/b can be removed only after the permissions are given back.
        std::filesystem::permissions(path, std::filesystem::perms::owner_read);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace kx::test
