// kxutil given the suite's paths ("S:\Store2\Data\inventory.btr", "\\server\share\..."):
// each taken through [Drives] of the test's own POS.ini to the file the programs use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "engine/dictionary.h"
#include "engine/field.h"
#include "engine/record_file.h"
#include "platform/codepage.h"
#include "tests/tools/kxutil_fixture.h"

namespace kx::testing {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the test's length.
class EnvVar {
public:
    EnvVar(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvVar() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Drive S: in folder "s" and share \\STORE-SERVER\KESTRIX in "share" of the test's
// folder; the store's folders written in capitals, as the suite's installations have
// them. kxutil runs in a working folder of its own, which nothing may land in.
class SuitePathTest : public KxutilTest {
protected:
    void SetUp() override {
        KxutilTest::SetUp();
        for (const char* folder : {"config/Kestrix", "s/STORE2/DATA", "share/Data", "cwd"})
            fs::create_directories(dir_ / folder);
        std::ofstream(dir_ / "config/Kestrix/POS.ini")
            << "[Drives]\r\nS=" << path("s") << "\r\n\\\\STORE-SERVER\\KESTRIX=" << path("share")
            << "\r\n";
        fs::current_path(dir_ / "cwd");
    }
    void TearDown() override { fs::current_path(previous_); }

    // Every file and folder under the test's folder, as relative names.
    std::set<std::string> tree() const {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(dir_))
            names.insert(fs::relative(entry.path(), dir_).string());
        return names;
    }

    fs::path previous_ = fs::current_path();
    EnvVar config_{"XDG_CONFIG_HOME", path("config")};
    EnvVar data_{"XDG_DATA_HOME", path("data")};
};

struct Step {
    std::vector<std::string> words;
    int code;
    std::string made;   // a file that must be there afterwards, under the test's folder
    bool named = true;  // what it says names its first path (export, save say nothing)
};

// A store's maintenance done with the suite's paths alone, each command in turn on what
// the ones before it made; the dictionary and the store's folders are found whatever the
// case they are typed in.
TEST_F(SuitePathTest, EveryCommandFindsItsFilesThroughDrives) {
    const std::string inv = R"(S:\Store2\Data\inventory.btr)";
    const std::vector<Step> steps{
        {{"demo", R"(s:\demo)", "--records", "40"}, 0, "s/demo/Data/inventory.btr"},
        {{"create", inv, "--dictionary", R"(S:\DEMO\)", "--table", "Inventory"},
         0,
         "s/STORE2/DATA/inventory.btr"},
        {{"export", R"(S:\Demo\Data\INVENTORY.BTR)", R"(s:\store2\data\inv.csv)", "--dictionary",
          R"(S:\Demo)", "--table", "Inventory"},
         0,
         "s/STORE2/DATA/inv.csv",
         false},
        {{"import", inv, R"(S:\Store2\Data\INV.CSV)", "--dictionary", R"(S:\Demo)", "--table",
          "Inventory"},
         0,
         ""},
        {{"save", inv, R"(S:\Store2\Data\inv.seq)"}, 0, "s/STORE2/DATA/inv.seq", false},
        {{"create", R"(\\store-server\kestrix\Data\inv.btr)", "--dictionary", R"(S:\Demo)",
          "--table", "Inventory"},
         0,
         "share/Data/inv.btr"},
        {{"load", R"(\\STORE-SERVER\KESTRIX\DATA\INV.BTR)", R"(S:\Store2\Data\inv.seq)"}, 0, ""},
        {{"stat", inv}, 0, ""},
        {{"check", R"(S:/Store2/Data/Inventory.btr)"}, 0, ""},
        {{"backup", inv, R"(S:\Store2\Data\backup.btr)"}, 0, "s/STORE2/DATA/backup.btr"},
        {{"copy", inv, R"(\\STORE-SERVER\KESTRIX\Data\copy.btr)"}, 0, "share/Data/copy.btr", false},
        {{"restore", R"(S:\Store2\Data\backup.btr)", R"(\\STORE-SERVER\KESTRIX\Data\inv.btr)"},
         0,
         ""},
        {{"runs", inv}, 0, "", false},  // "no runs"
        {{"kept", inv}, 0, ""},
        {{"undo", inv, "1", "--dry-run"}, 1, ""},  // no run 1: said of the typed path
    };
    for (const Step& step : steps) {
        const Outcome run = kxutil(step.words);
        const std::string said = run.out + run.err;
        EXPECT_EQ(run.code, step.code) << step.words[0] << ": " << said;
        if (step.named) {
            EXPECT_NE(said.find(step.words[1]), std::string::npos)
                << step.words[0] << " does not name the path as typed: " << said;
        }
        if (!step.made.empty()) {
            EXPECT_TRUE(fs::is_regular_file(dir_ / step.made)) << step.made;
        }
    }
    EXPECT_EQ(kxutil({"where", R"(s:\store2\DATA\)"}).out, path("s/STORE2/DATA/") + "\n");
    EXPECT_EQ(recordCount("s/STORE2/DATA/inventory.btr"), 40);
    EXPECT_EQ(recordCount("share/Data/inv.btr"), 40);
    EXPECT_EQ(recordCount("share/Data/copy.btr"), 40);
    EXPECT_TRUE(fs::is_empty(dir_ / "cwd")) << "a suite path was taken for a local name";
}

TEST_F(SuitePathTest, MessagesNameThePathTypedAndWhatItMapsTo) {
    const Outcome run = kxutil({"stat", R"(S:\Store2\Data\missing.btr)"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err.rfind("kxutil: S:\\Store2\\Data\\missing.btr (" + path("s") +
                                "/STORE2/DATA/missing.btr): status 12",
                            0),
              0u)
        << run.err;
}

// A drive or share [Drives] does not map names nothing: refused before anything is
// made, whichever operand it is.
TEST_F(SuitePathTest, AnUnmappedDriveOrShareIsRefusedWithNothingMade) {
    ASSERT_EQ(kxutil({"demo", path("s/demo"), "--records", "10"}).code, 0);
    const std::string inv = path("s/demo/Data/inventory.btr");
    struct Case {
        std::vector<std::string> words;
        std::string said;
    };
    const std::vector<Case> cases{
        {{"create", R"(D:\Data\inv.btr)", "--dictionary", dictionaryDir(), "--table", "Inventory"},
         "drive D: is not mapped"},
        {{"create", path("s/new.btr"), "--dictionary", R"(D:\Kestrix)", "--table", "Inventory"},
         "drive D: is not mapped"},
        {{"demo", R"(d:\Demo)"}, "drive D: is not mapped"},
        {{"copy", inv, R"(D:\copy.btr)"}, "drive D: is not mapped"},
        {{"backup", inv, R"(\\OTHER-SERVER\KESTRIX\b.btr)"},
         R"(share \\OTHER-SERVER\KESTRIX is not mapped)"},
        {{"export", inv, R"(\\lonely)", "--dictionary", dictionaryDir(), "--table", "Inventory"},
         "names no share"},
    };
    const std::set<std::string> before = tree();
    for (const Case& c : cases) {
        const Outcome run = kxutil(c.words);
        EXPECT_EQ(run.code, 1) << c.words[0];
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("nothing done"), std::string::npos) << run.err;
        if (c.said.find("not mapped") != std::string::npos) {
            EXPECT_NE(run.err.find(path("config/Kestrix/POS.ini")), std::string::npos) << run.err;
        }
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(tree(), before) << c.words[0] << " made something";
    }
}

// Where the programs would look for an unmapped drive, its default folder, kxutil looks
// too once that folder is there.
TEST_F(SuitePathTest, AnUnmappedDriveIsItsDefaultFolderWhenThatExists) {
    fs::create_directories(dir_ / "data/kestrix/drive_e");
    const Outcome made = kxutil({"demo", R"(E:\Demo)", "--records", "10"});
    EXPECT_EQ(made.code, 0) << made.err;
    EXPECT_TRUE(fs::is_regular_file(dir_ / "data/kestrix/drive_e/Demo/Data/inventory.btr"));
}

// Settings that exist but cannot be read say nothing of [Drives]: the defaults would
// send the command elsewhere than the programs go.
TEST_F(SuitePathTest, UnreadableSettingsRefuseSuitePathsAndLeavePlainOnes) {
    fs::remove(dir_ / "config/Kestrix/POS.ini");
    fs::create_directory(dir_ / "config/Kestrix/POS.ini");
    const Outcome refused = kxutil({"demo", R"(S:\Demo)"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("POS.ini cannot be read"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(dir_ / "s/Demo"));
    EXPECT_EQ(kxutil({"demo", path("s/Demo"), "--records", "10"}).code, 0);
}

// A record an undo would leave alone is named as the window's lists name it, by item
// and store, when the dictionary is given; by its position without one.
TEST_F(SuitePathTest, UndoDryRunNamesTheRecordsItWouldSkipByItemAndStore) {
    writeFile("rows.csv",
              "Item Number,Store Number,Style,Replacement Cost\r\n"
              "BOOT-7,2,00123,10.00\r\nBOOT-8,3,00124,11.00\r\n");
    const std::string inv = path("s/STORE2/DATA/inventory.btr");
    ASSERT_EQ(kxutil({"create", inv, "--dictionary", dictionaryDir(), "--table", "Inventory"}).code,
              0);
    ASSERT_EQ(kxutil({"import", inv, path("rows.csv"), "--dictionary", dictionaryDir(), "--table",
                      "Inventory"})
                  .code,
              0);
    Dictionary dictionary;
    ASSERT_FALSE(loadDictionary(path(kDictionaryFileName), dictionary));
    const FieldDef* cost = dictionary.findTable("Inventory")->findField("Replacement Cost");
    ASSERT_NE(cost, nullptr);
    // Sets the cost of every record; within a run when `run` is given.
    const auto setCosts = [&](const char* value, std::int64_t* run) {
        RecordFile f;
        ASSERT_EQ(f.Open(inv), status::Success);
        if (run) {
            ASSERT_EQ(f.BeginRun("update", 0, "program=suite_path_test\n", *run), status::Success);
        }
        for (Status s = f.GetFirst(0); s == status::Success; s = f.GetNext(0)) {
            Bytes record(f.currentRecord().begin(), f.currentRecord().end());
            ASSERT_TRUE(writeField(*cost, value, record, CodePage::system()));
            ASSERT_EQ(f.Update(record), status::Success) << f.lastError();
        }
        if (run) {
            ASSERT_EQ(f.EndRun("completed", ""), status::Success);
        }
    };
    std::int64_t run = 0;
    setCosts("12.00", &run);
    setCosts("13.00", nullptr);  // a terminal's change since

    const Outcome named = kxutil({"undo", R"(S:\Store2\Data\Inventory.btr)", std::to_string(run),
                                  "--dry-run", "--dictionary", dictionaryDir()});
    EXPECT_EQ(named.code, 1) << named.err;
    EXPECT_NE(named.out.find("  item BOOT-7, store 2 (position "), std::string::npos) << named.out;
    EXPECT_NE(named.out.find("  item BOOT-8, store 3 (position "), std::string::npos) << named.out;
    EXPECT_NE(named.out.find("): changed since the run\n"), std::string::npos) << named.out;

    const Outcome plain = kxutil({"undo", inv, std::to_string(run), "--dry-run"});
    EXPECT_EQ(plain.out.find("item "), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("\n  position "), std::string::npos) << plain.out;

    const Outcome other = kxutil({"undo", inv, std::to_string(run), "--dry-run", "--dictionary",
                                  dictionaryDir(), "--table", "Posnotes"});
    EXPECT_EQ(other.code, 1);
    EXPECT_NE(other.err.find("bytes, table"), std::string::npos) << other.err;
}

}  // namespace
}  // namespace kx::testing
