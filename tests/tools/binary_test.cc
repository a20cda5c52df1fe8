// The real kxutil program: exit codes and the one line on stderr.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/record_file.h"
#include "engine/seqfile.h"
#include "tests/tools/kxutil_fixture.h"
#include "tests/tools/numbered_records.h"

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

    // The program with no file allowed to grow beyond `limit` bytes, as on a disk that
    // fills.
    Outcome programOnAFullDisk(std::vector<std::string> words, long limit) {
        words.insert(words.begin(), KXUTIL_PROGRAM);
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = ::open(path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
            const rlimit r{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
            ::setrlimit(RLIMIT_FSIZE, &r);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        Outcome run;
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

    for (const char* command : {"create", "load", "save", "import", "export", "stat", "check",
                                "backup", "restore", "demo"}) {
        const Outcome help = program({command, "--help"});
        EXPECT_EQ(help.code, 0) << command;
        EXPECT_EQ(help.out.rfind(std::string("usage: kxutil ") + command, 0), 0u) << help.out;
    }

    const Outcome wrong = program({"create", path("x.btr"), "--table", "POSNOTES"});
    EXPECT_EQ(wrong.code, 1);
    EXPECT_EQ(lineCount(wrong.err), 1);
    EXPECT_NE(wrong.err.find("--dictionary is required"), std::string::npos) << wrong.err;
}

// A write that fails inside the batch (the disk fills) takes back the records before
// it: the file keeps exactly what it held, and the message says so.
TEST_F(KxutilProgram, AFullDiskLoadsAndImportsNothing) {
    ASSERT_EQ(
        kxutil({"create", path("inv.btr"), "--dictionary", dictionaryDir(), "--table", "Inventory"})
            .code,
        0);
    writeFile("one.csv", "Item Number\r\nKEPT\r\n");
    ASSERT_EQ(kxutil({"import", path("inv.btr"), path("one.csv"), "--dictionary", dictionaryDir(),
                      "--table", "Inventory"})
                  .code,
              0);
    // More records than SQLite keeps in memory: they reach the journal before the
    // commit, so that an insert is what fails.
    std::string seq, csv = "Item Number,Store Number\r\n";
    for (int i = 0; i < 10000; ++i) {
        const std::string item = "ITEM" + std::to_string(i);
        Bytes record(370, ' ');
        std::copy(item.begin(), item.end(), record.begin());
        record[20] = record[21] = 0;
        appendSequentialRecord(seq, record);
        csv += item + ",2\r\n";
    }
    writeFile("many.seq", seq + kSequentialEnd);
    writeFile("many.csv", csv);
    const long limit = static_cast<long>(std::filesystem::file_size(path("inv.btr"))) + 256 * 1024;
    struct Case {
        std::vector<std::string> words;
        const char* said;
    };
    const Case cases[] = {
        {{"load", path("inv.btr"), path("many.seq")}, "; nothing was loaded\n"},
        {{"import", path("inv.btr"), path("many.csv"), "--dictionary", dictionaryDir(), "--table",
          "Inventory"},
         "; nothing was imported\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0]);
        const Outcome r = programOnAFullDisk(c.words, limit);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(lineCount(r.err), 1) << r.err;
        EXPECT_NE(r.err.find(path("inv.btr") + ": status 18"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(recordCount("inv.btr"), 1);
        std::string why;
        EXPECT_EQ(CheckRecordFile(path("inv.btr"), why), status::Success) << why;
    }
    // With room, the same batch goes in whole.
    EXPECT_EQ(program(cases[0].words).code, 0);
    EXPECT_EQ(recordCount("inv.btr"), 10001);
}

// A copy that the disk cannot hold leaves no backup, and no restore: the file
// restored over keeps its records, and nothing half-made is left in the folders.
TEST_F(KxutilProgram, AFullDiskMakesNoBackupAndRestoresNothing) {
    ASSERT_EQ(RecordFile::Create(path("big.btr"), numberedSpec()), 0);
    {
        RecordFile file;
        ASSERT_EQ(file.Open(path("big.btr")), 0);
        ASSERT_EQ(file.BeginGroup(), 0);
        for (std::int64_t n = 0; n < 20000; ++n) ASSERT_EQ(file.Insert(numbered(n)), 0);
        ASSERT_EQ(file.CommitGroup(), 0);
    }
    ASSERT_EQ(program({"backup", path("big.btr"), path("big.bak")}).code, 0);
    ASSERT_EQ(RecordFile::Create(path("small.btr"), numberedSpec()), 0);
    const long limit = static_cast<long>(std::filesystem::file_size(path("big.btr")) / 2);
    struct Case {
        std::vector<std::string> words;
        const char* said;
    };
    const Case cases[] = {
        {{"backup", path("big.btr"), path("new.bak")}, "; no backup made\n"},
        {{"restore", path("big.bak"), path("small.btr")}, "; nothing restored\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0]);
        const Outcome r = programOnAFullDisk(c.words, limit);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(lineCount(r.err), 1) << r.err;
        EXPECT_NE(r.err.find(": status 18"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(path("new.bak")));
        for (const auto& e : std::filesystem::directory_iterator(dir_))
            EXPECT_EQ(e.path().filename().string().find(".kxcopy-"), std::string::npos);
        EXPECT_EQ(recordCount("small.btr"), 0);
    }
}

}  // namespace
}  // namespace kx::testing
