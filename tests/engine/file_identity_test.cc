// Whose journal a "-wal" is, read from what the file and the journal hold (the states
// our commits stamp into page 1, SQLite's write-ahead format), never from file times:
// real record files and journals in a temporary folder, the journal left as a kill
// leaves it by copying the two while the writer still has them open.

#include "engine/file_identity.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "engine/record_file.h"
#include "engine/side_files.h"
#include "tests/engine/record_layout.h"
#include "tests/support/temp_folder.h"

namespace kx {
namespace {

using namespace kx::testing;
namespace fs = std::filesystem;

std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::uint32_t bigEndian(const std::string& bytes, std::size_t at) {
    const auto b = [&](std::size_t i) {
        return std::uint32_t{static_cast<unsigned char>(bytes[at + i])};
    };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The journal's frames as its format lays them out: where each begins and its page.
struct Frame {
    std::size_t at;
    std::uint32_t page;
};
std::vector<Frame> framesOf(const std::string& journal) {
    const std::uint32_t pageSize = bigEndian(journal, 8);
    std::vector<Frame> frames;
    for (std::size_t at = 32; at + 24 + pageSize <= journal.size(); at += 24 + pageSize)
        frames.push_back({at, bigEndian(journal, at)});
    return frames;
}

class JournalOwnerTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir_.file(name); }

    // A record file of `records` records, closed.
    void make(const std::string& name, int records) {
        ASSERT_EQ(RecordFile::Create(path(name), itemSpec()), status::Success);
        RecordFile file;
        ASSERT_EQ(file.Open(path(name)), status::Success);
        ASSERT_EQ(file.BeginGroup(), status::Success);
        for (int i = 0; i < records; ++i)
            ASSERT_EQ(file.Insert(makeRecord({.code = "R" + std::to_string(i)})), status::Success);
        ASSERT_EQ(file.CommitGroup(), status::Success);
    }

    // `commits` commits of ours on a copy of `name` (each a lone insert, of K<from> on),
    // and the copy and its journal as a kill after them leaves them, at `as`.
    void killedAfter(const std::string& name, int commits, const std::string& as, int from = 0) {
        const std::string writing = path(as + ".writing");
        fs::copy_file(path(name), writing);
        RecordFile file;
        ASSERT_EQ(file.Open(writing), status::Success);
        for (int i = 0; i < commits; ++i)
            ASSERT_EQ(file.Insert(makeRecord({.code = "K" + std::to_string(from + i)})),
                      status::Success);
        fs::copy_file(writing, path(as));
        fs::copy_file(writing + "-wal", path(as) + "-wal");
        ASSERT_EQ(file.Close(), status::Success);
    }

    // The records' codes, read through the engine (which settles the side files first).
    std::vector<std::string> codes(const std::string& name) const {
        RecordFile file;
        EXPECT_EQ(file.Open(path(name)), status::Success) << file.lastError();
        std::vector<std::string> found;
        for (Status s = file.GetFirst(kCodeKey); s == status::Success; s = file.GetNext(kCodeKey))
            found.emplace_back(reinterpret_cast<const char*>(file.currentRecord().data()), 8);
        for (std::string& code : found) code.erase(code.find_last_not_of(' ') + 1);
        return found;
    }

    test::TempFolder dir_;
};

// The first commit of each journal names the state it began from; the later ones leave
// page 1's state as it is (a checkpoint cut short leaves the file with one of them).
TEST_F(JournalOwnerTest, TheFirstCommitOfEachJournalCarriesPageOneNamingTheStateItReplaced) {
    make("inv.btr", 3);
    FileIdentity closed;
    ASSERT_TRUE(readFileIdentity(path("inv.btr"), closed));
    EXPECT_NE(closed.gen, 0u) << "the file's making and first writes stamp it";
    killedAfter("inv.btr", 4, "killed.btr");

    JournalContent journal;
    std::string why;
    ASSERT_TRUE(readJournalContent(path("killed.btr-wal"), journal, why)) << why;
    ASSERT_FALSE(journal.firstPages.empty());
    const FileIdentity first = journal.firstPages[0];
    EXPECT_EQ(first.parent, closed.gen);
    EXPECT_NE(first.gen, closed.gen);
    for (const FileIdentity& page : journal.firstPages) EXPECT_EQ(page, first);
    EXPECT_EQ(judgeJournal(path("killed.btr")), JournalVerdict::Belongs);

    // The writer's close took the whole journal in: the next commit begins another.
    FileIdentity folded;
    ASSERT_TRUE(readFileIdentity(path("killed.btr.writing"), folded));
    EXPECT_EQ(folded, first);
    killedAfter("killed.btr.writing", 1, "again.btr", 4);
    JournalContent next;
    ASSERT_TRUE(readJournalContent(path("again.btr-wal"), next, why)) << why;
    ASSERT_FALSE(next.firstPages.empty());
    EXPECT_EQ(next.firstPages[0].parent, first.gen);
    EXPECT_NE(next.firstPages[0].gen, first.gen);
}

// What lies beside a journal of four commits of ours on inv.btr (page 1 in the first), each case a
// change of the killed copy's file or journal as handling, a checkpoint cut short or a tool would
// make it, and what the next opener must make of it.
struct Beside {
    const char* name;
    std::function<void(const std::string& file, const std::string& other)> change;
    std::size_t committedCopies;  // of page 1, as the reader finds them
    JournalVerdict verdict;
    std::vector<std::string> codesAfterOpen;  // the records SQLite then reads
};

void PrintTo(const Beside& c, std::ostream* os) { *os << c.name; }

class JournalOwner : public JournalOwnerTest, public ::testing::WithParamInterface<Beside> {};

const std::vector<std::string> kWithCommits{"K0", "K1", "K2", "K3", "R0", "R1", "R2"};
const std::vector<std::string> kWithout{"R0", "R1", "R2"};

TEST_P(JournalOwner, IsToldByWhatTheFileAndTheJournalHold) {
    const Beside& c = GetParam();
    make("inv.btr", 3);
    make("other.btr", 5);
    killedAfter("inv.btr", 4, "killed.btr");
    c.change(path("killed.btr"), path("other.btr"));
    JournalContent journal;
    std::string why;
    ASSERT_TRUE(readJournalContent(path("killed.btr-wal"), journal, why)) << why;
    EXPECT_EQ(journal.firstPages.size(), c.committedCopies);
    EXPECT_EQ(judgeJournal(path("killed.btr")), c.verdict);
    EXPECT_EQ(codes("killed.btr"), c.codesAfterOpen);
}

INSTANTIATE_TEST_SUITE_P(
    Journals, JournalOwner,
    ::testing::Values(
        Beside{"TheFileAsTheKillLeftIt", [](auto&, auto&) {}, 1, JournalVerdict::Belongs,
               kWithCommits},
        // A checkpoint writes pages in their order: page 1 first, as the journal has it.
        Beside{"TheFileWithPageOneFromTheJournal",
               [](const std::string& file, const std::string&) {
                   const std::string journal = bytesOf(file + "-wal");
                   const std::uint32_t pageSize = bigEndian(journal, 8);
                   std::vector<Frame> firstPages;
                   for (const Frame& f : framesOf(journal)) {
                       if (f.page == 1) firstPages.push_back(f);
                   }
                   ASSERT_FALSE(firstPages.empty());
                   std::string bytes = bytesOf(file);
                   bytes.replace(0, pageSize, journal, firstPages.back().at + 24, pageSize);
                   writeBytes(file, bytes);
               },
               1, JournalVerdict::Belongs, kWithCommits},
        Beside{"AnotherFileOfOurs",
               [](const std::string& file, const std::string& other) {
                   fs::copy_file(other, file, fs::copy_options::overwrite_existing);
               },
               1,
               JournalVerdict::Foreign,
               {"R0", "R1", "R2", "R3", "R4"}},
        // Torn inside its first commit's frames: nothing in it was committed.
        Beside{"AJournalCutInItsFirstCommit",
               [](const std::string& file, const std::string&) {
                   const std::string journal = bytesOf(file + "-wal");
                   writeBytes(file + "-wal", journal.substr(0, framesOf(journal)[0].at + 100));
               },
               0, JournalVerdict::HoldsNothing, kWithout},
        // A frame whose bytes do not add up ends what counts: the commits before it stay.
        Beside{"AJournalDamagedInItsLastCommit",
               [](const std::string& file, const std::string&) {
                   std::string journal = bytesOf(file + "-wal");
                   journal[framesOf(journal).back().at + 24 + 10] ^= 0x5a;
                   writeBytes(file + "-wal", journal);
               },
               1,
               JournalVerdict::Belongs,
               {"K0", "K1", "K2", "R0", "R1", "R2"}},
        Beside{"AJournalWithAnotherHeader",
               [](const std::string& file, const std::string&) {
                   std::string journal = bytesOf(file + "-wal");
                   journal[16] ^= 1;  // its salt, which no frame then carries
                   writeBytes(file + "-wal", journal);
               },
               0, JournalVerdict::HoldsNothing, kWithout}),
    [](const auto& info) { return std::string(info.param.name); });

// A program not ours (or an older version of ours) writes no state into page 1: its
// journal cannot be told from another file's, and is applied, as SQLite would.
TEST_F(JournalOwnerTest, AJournalWithoutPageOneIsAppliedAsSqliteWould) {
    make("inv.btr", 3);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path("inv.btr").c_str(), &db), SQLITE_OK);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE kx_records SET ver = ver + 41 WHERE pos = 1", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    JournalContent journal;
    std::string why;
    ASSERT_TRUE(readJournalContent(path("inv.btr-wal"), journal, why)) << why;
    ASSERT_GT(journal.committedFrames, 0u);
    ASSERT_TRUE(journal.firstPages.empty()) << "the test's writer wrote page 1";
    EXPECT_EQ(judgeJournal(path("inv.btr")), JournalVerdict::Unmarked);

    codes("inv.btr");
    EXPECT_FALSE(fs::exists(path("inv.btr-wal"))) << "the journal was not folded in";
    ASSERT_EQ(sqlite3_open(path("inv.btr").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT ver FROM kx_records WHERE pos = 1", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 42);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// A file of an older version, never stamped, is as its first stamped commit found it.
TEST_F(JournalOwnerTest, AnUnstampedFileOwnsAJournalWhoseFirstCommitReplacedState0) {
    make("inv.btr", 3);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path("inv.btr").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 0; PRAGMA application_id = 0", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    killedAfter("inv.btr", 2, "killed.btr");
    JournalContent journal;
    std::string why;
    ASSERT_TRUE(readJournalContent(path("killed.btr-wal"), journal, why)) << why;
    ASSERT_FALSE(journal.firstPages.empty());
    EXPECT_EQ(journal.firstPages[0].parent, 0u);
    EXPECT_EQ(judgeJournal(path("killed.btr")), JournalVerdict::Belongs);
    EXPECT_EQ(codes("killed.btr"), (std::vector<std::string>{"K0", "K1", "R0", "R1", "R2"}));
}

}  // namespace
}  // namespace kx
