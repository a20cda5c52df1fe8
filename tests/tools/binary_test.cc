// The real kxutil program: exit codes and the one line on stderr.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/tools/kxutil_fixture.h"

extern char** environ;

namespace kx::testing {
namespace {

class KxutilProgram : public KxutilTest {
protected:
    Outcome program(std::vector<std::string> words) {
        words.insert(words.begin(), KXUTIL_PROGRAM);
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, path("stdout").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, path("stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        Outcome run;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        waitpid(pid, &status, 0);
        run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = readFile("stdout");
        run.err = readFile("stderr");
        return run;
    }
};

TEST_F(KxutilProgram, ExitsZeroOnSuccessAndOneWithOneLineOnFailure) {
    const Outcome created =
        program({"create", path("n.btr"), "--dictionary", dictionaryDir(), "--table", "POSNOTES"});
    EXPECT_EQ(created.code, 0) << created.err;
    EXPECT_EQ(created.err, "");

    const Outcome missing = program({"stat", path("missing.btr")});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(lineCount(missing.err), 1);
    EXPECT_EQ(missing.err.rfind("kxutil: " + path("missing.btr") + ": status 12 (", 0), 0u)
        << missing.err;

    const Outcome saved = program({"save", path("n.btr"), "-"});
    EXPECT_EQ(saved.code, 0);
    EXPECT_EQ(saved.out, "\x1a");
}

TEST_F(KxutilProgram, UsageAndHelp) {
    const Outcome none = program({});
    EXPECT_EQ(none.code, 1);
    EXPECT_NE(none.err.find("usage: kxutil"), std::string::npos);

    const Outcome unknown = program({"frobnicate"});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_EQ(lineCount(unknown.err), 1);

    for (const char* command :
         {"create", "load", "save", "import", "export", "stat", "check", "demo"}) {
        const Outcome help = program({command, "--help"});
        EXPECT_EQ(help.code, 0) << command;
        EXPECT_EQ(help.out.rfind(std::string("usage: kxutil ") + command, 0), 0u) << help.out;
    }

    const Outcome wrong = program({"create", path("x.btr"), "--table", "POSNOTES"});
    EXPECT_EQ(wrong.code, 1);
    EXPECT_EQ(lineCount(wrong.err), 1);
    EXPECT_NE(wrong.err.find("--dictionary is required"), std::string::npos) << wrong.err;
}

}  // namespace
}  // namespace kx::testing
