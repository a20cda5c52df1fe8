// The real kxutil program: exit codes and the one line on stderr.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/record_file.h"
#include "engine/seqfile.h"
#include "tests/support/child_process.h"
#include "tests/tools/kxutil_fixture.h"
#include "tests/tools/numbered_records.h"

namespace kx::testing {
namespace {

class KxutilProgram : public KxutilTest {
protected:
    // kxutil with these words, reading `input` (a file) when it is not empty.
    Outcome program(const std::vector<std::string>& words, const std::string& input = {}) {
        return run(test::commandLine(KXUTIL_PROGRAM, words), input);
    }

    // The program with no file allowed to grow beyond `limit` bytes, as on a disk that
    // fills.
    Outcome programOnAFullDisk(const std::vector<std::string>& words, long limit) {
        ::signal(SIGXFSZ, SIG_IGN);  // inherited: a write past the limit fails with EFBIG
        std::vector<std::string> argv{"/usr/bin/prlimit", "--fsize=" + std::to_string(limit),
                                      KXUTIL_PROGRAM};
        argv.insert(argv.end(), words.begin(), words.end());
        return run(argv, {});
    }

private:
    Outcome run(const std::vector<std::string>& argv, const std::string& input) {
        test::ChildProcess child(argv, test::ChildProcess::Errors::Apart);
        EXPECT_GT(child.pid(), 0) << child.startError();
        if (!input.empty()) {
            EXPECT_TRUE(child.send(readFile(input)));
        }
        child.closeInput();
        Outcome outcome;
        EXPECT_TRUE(child.readRest(outcome.out, test::kChildWait)) << "kxutil did not finish";
        outcome.err = child.errorOutput();
        outcome.code = child.finish();
        return outcome;
    }
};

// Each case of the exit code, with its one line on stderr (or what goes to stdout).
TEST_F(KxutilProgram, ExitCodesTellTheCasesApart) {
    ASSERT_EQ(
        kxutil({"create", path("n.btr"), "--dictionary", dictionaryDir(), "--table", "POSNOTES"})
            .code,
        0);
    writeFile("garbage.btr", std::string(4096, 'x'));
    std::filesystem::create_directory(path("folder"));
    const std::string n = path("n.btr"), folder = path("folder");
    const std::vector<std::string> table{"--dictionary", dictionaryDir(), "--table", "POSNOTES"};
    const auto with = [](std::vector<std::string> words, const std::vector<std::string>& more) {
        words.insert(words.end(), more.begin(), more.end());
        return words;
    };
    struct Case {
        std::vector<std::string> words;
        int code;
        std::string said;  // on stdout for 0, else in the one line on stderr
    };
    const Case cases[] = {
        {{"check", n}, 0, n + ": sound\n"},
        {{"save", n, "/dev/null"}, 0, ""},  // a device may take what is written
        {{"--version"}, 0, "kxutil " KXUTIL_VERSION "\n"},
        {{"--help"}, 0, "Exit codes: 0 done; 1 the operation failed"},
        {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
        {{"--frobnicate"}, 2, "unknown option \"--frobnicate\""},
        {{"stat"}, 2, "kxutil stat: expects stat FILE"},
        {{"stat", n, n}, 2, "kxutil stat: expects stat FILE"},
        {{"save", n, "-", "--bogus", "1"}, 2, "unknown option --bogus"},
        {{"save", n, "-", "--key"}, 2, "--key needs a value"},
        {{"save", n, "-", "--key", "x"}, 2, "--key needs a key number"},
        {{"demo", path("new"), "--records", "0"}, 2, "--records needs a number of records"},
        {{"create", path("x.btr"), "--table", "POSNOTES"}, 2, "--dictionary is required"},
        {{"stat", path("missing.btr")}, 1, path("missing.btr") + ": status 12 ("},
        {{"load", n, path("missing.seq")}, 1, path("missing.seq") + ": No such file"},
        {{"save", n, "-", "--key", "7"}, 1, n + ": status 6 ("},
        {{"stat", folder}, 1, folder + ": is a folder, not a file"},
        {{"check", folder}, 1, folder + ": is a folder, not a file"},
        {{"load", n, folder}, 1, folder + ": is a folder, not a file"},
        {with({"import", n, folder}, table), 1, folder + ": is a folder, not a file"},
        {{"save", n, folder}, 1, folder + ": is a folder, not a file"},
        {with({"export", n, folder}, table), 1, folder + ": is a folder, not a file"},
        {{"backup", n, folder}, 1, folder + ": is a folder, not a file"},
        {{"stat", "/dev/null"}, 1, "/dev/null: is a device, not a file"},
        {{"load", n, "/dev/null"}, 1, "/dev/null: is a device, not a file"},
        {{"restore", "/dev/null", n}, 1, "/dev/null: is a device, not a file"},
        {{"check", path("garbage.btr")}, 3, path("garbage.btr") + ": status 2 ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        const Outcome r = program(c.words);
        EXPECT_EQ(r.code, c.code) << r.err;
        if (c.code == 0) {
            EXPECT_EQ(r.err, "");
            EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(lineCount(r.err), 1) << r.err;
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        }
    }
    EXPECT_EQ(recordCount("n.btr"), 0);
}

TEST_F(KxutilProgram, UsageGoesToStderrWithoutACommandAndEachCommandHasHelp) {
    const Outcome none = program({});
    EXPECT_EQ(none.code, 2);
    EXPECT_EQ(none.err.rfind("usage: kxutil", 0), 0u) << none.err;
    EXPECT_NE(none.err.find("Exit codes"), std::string::npos) << none.err;

    for (const char* command : {"create", "load", "save", "import", "export", "stat", "check",
                                "backup", "restore", "demo"}) {
        const Outcome help = program({command, "--help"});
        EXPECT_EQ(help.code, 0) << command;
        EXPECT_EQ(help.out.rfind(std::string("usage: kxutil ") + command, 0), 0u) << help.out;
    }
}

// Standard input is read once: a record that repeats an earlier one is refused all
// the same, and said to, though which one it repeats is not known.
TEST_F(KxutilProgram, LoadReadsStandardInput) {
    ASSERT_EQ(
        kxutil({"create", path("z.btr"), "--dictionary", dictionaryDir(), "--table", "ZPASS"}).code,
        0);
    const auto seq = [&](const std::vector<std::string>& users) {
        std::string bytes;
        for (const std::string& name : users) {
            Bytes r(64, ' ');
            std::copy(name.begin(), name.end(), r.begin());
            appendSequentialRecord(bytes, r);
        }
        writeFile("in.seq", bytes + kSequentialEnd);
    };
    seq({"ANN", "BOB"});
    const Outcome loaded = program({"load", path("z.btr"), "-"}, path("in.seq"));
    EXPECT_EQ(loaded.code, 0) << loaded.err;
    EXPECT_EQ(loaded.out, path("z.btr") + ": 2 records loaded\n");

    seq({"CY", "DOT", "CY"});
    const Outcome refused = program({"load", path("z.btr"), "-"}, path("in.seq"));
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err,
              "kxutil: -: record 3: its key 0 repeats that of an earlier record (the key allows "
              "no duplicates); nothing was loaded\n");
    EXPECT_EQ(recordCount("z.btr"), 2);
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
    ASSERT_EQ(RecordFile::Create(path("big.btr"), numberedSpec()), status::Success);
    {
        RecordFile file;
        ASSERT_EQ(file.Open(path("big.btr")), status::Success);
        ASSERT_EQ(file.BeginGroup(), status::Success);
        for (std::int64_t n = 0; n < 20000; ++n)
            ASSERT_EQ(file.Insert(numbered(n)), status::Success);
        ASSERT_EQ(file.CommitGroup(), status::Success);
    }
    ASSERT_EQ(program({"backup", path("big.btr"), path("big.bak")}).code, 0);
    ASSERT_EQ(RecordFile::Create(path("small.btr"), numberedSpec()), status::Success);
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
