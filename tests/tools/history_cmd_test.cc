// kxutil history on real inventory files, on both back ends: an item's changes across
// runs and stores, the undo that restored some, its CSV, and a journal written before
// its index of positions.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>

#include "engine/dictionary.h"
#include "engine/field.h"
#include "engine/record_file.h"
#include "engine/server_location.h"
#include "platform/codepage.h"
#include "tests/support/record_place.h"
#include "tests/support/sql_session.h"
#include "tests/tools/kxutil_fixture.h"

namespace kx::testing {
namespace {

using test::Backend;

// Runs kxutil's history command against a small inventory file on the back end the test parameter
// names, and compares exit code, output and messages. The fixture builds three records through the
// dictionary's field definitions, run() journals updates to them from a list of these writes, and
// history() calls the tool and blanks out the clock. Run numbers stand in the expected texts, so
// the order in which a test makes its runs and undos matters: threeRuns() makes two updates before
// it can undo run 2. dropSpans() goes past the engine into the database to take two columns from
// the journal.
struct Write {
    std::string item;
    int store;
    std::string field, value;
};

class HistoryCommandTest : public KxutilTest, public ::testing::WithParamInterface<Backend> {
protected:
    void SetUp() override {
        KX_NEED_BACKEND(GetParam());
        KxutilTest::SetUp();
        // A true result means the load failed, hence the ASSERT_FALSE.
        ASSERT_FALSE(loadDictionary(path(kDictionaryFileName), dictionary_));
        table_ = dictionary_.findTable("Inventory");
        ASSERT_NE(table_, nullptr);
        file_ = place_.file("inventory.btr");
        ASSERT_FALSE(file_.empty());
        ASSERT_EQ(RecordFile::Create(file_, table_->spec), status::Success);
        RecordFile f;
        ASSERT_EQ(f.Open(file_), status::Success);
        // Item 10457 is in two stores so that --store has something to leave out, and 20000 shows
        // that another item's changes stay out of the output. All three start with 10.00, 20.00
        // and Boot, the first old values in the expected texts.
        for (const auto& [item, store] :
             std::vector<std::pair<std::string, int>>{{"10457", 1}, {"10457", 2}, {"20000", 1}}) {
            Bytes record = image(item, store);
            for (const auto& [field, value] :
                 std::vector<std::pair<const char*, const char*>>{{"Replacement Cost", "10.00"},
                                                                  {"Resale Price", "20.00"},
                                                                  {"Description", "Boot"}}) {
                ASSERT_TRUE(writeField(*table_->findField(field), value, record, cp()));
            }
            ASSERT_EQ(f.Insert(record), status::Success) << f.lastError();
        }
    }

    static const CodePage& cp() { return CodePage::system(); }

    // A blank-filled record with just the item and store written. SetUp adds the other fields and
    // inserts it, while run() hands it unfinished to GetEqual as the key to look up. The checks
    // are EXPECT because an ASSERT cannot return from a function that has a result.
    Bytes image(const std::string& item, int store) const {
        Bytes record(static_cast<std::size_t>(table_->spec.recordLength), ' ');
        EXPECT_TRUE(writeField(*table_->findField("Item Number"), item, record, cp()));
        EXPECT_TRUE(
            writeField(*table_->findField("Store Number"), std::to_string(store), record, cp()));
        return record;
    }

    // A journalled update run that makes `writes`, one record's fields in one change.
    void run(const std::string& priceList, const std::vector<Write>& writes) {
        RecordFile f;
        ASSERT_EQ(f.Open(file_), status::Success);
        std::int64_t id = 0;
        // The hash is made up from the list's first character, so "A.CSV" is journalled with A0f
        // and "=cmd.CSV" with =0f.
        ASSERT_EQ(f.BeginRun("update", 0,
                             "program=test\nprice_list=" + priceList +
                                 "\nprice_list_sha256=" + priceList.substr(0, 1) + "0f\n",
                             id),
                  status::Success)
            << f.lastError();
        ASSERT_EQ(f.BeginGroup(), status::Success);
        // No increment here: the inner loop moves i past the writes it has used, and it takes at
        // least one because writes[i] matches itself. Only neighbours with the same item and store
        // are merged. Stores 1, 2, 1 therefore make three updates, the last a second change of
        // store 1.
        for (std::size_t i = 0; i < writes.size();) {
            const Write& w = writes[i];
            ASSERT_EQ(f.GetEqual(0, image(w.item, w.store)), status::Success);
            // Starts from the record as it is now, so fields not named in the writes, and values
            // written earlier in the run, are kept.
            Bytes record(f.currentRecord().begin(), f.currentRecord().end());
            for (; i < writes.size() && writes[i].item == w.item && writes[i].store == w.store; ++i)
                ASSERT_TRUE(
                    writeField(*table_->findField(writes[i].field), writes[i].value, record, cp()));
            ASSERT_EQ(f.Update(record), status::Success) << f.lastError();
        }
        ASSERT_EQ(f.CommitGroup(), status::Success);
        ASSERT_EQ(f.EndRun("completed", ""), status::Success);
    }

    // Always asks about item 10457 in file_, with the options in `more` put last.
    Outcome history(std::vector<std::string> more) {
        std::vector<std::string> words{"history", file_, "10457", "--dictionary", dictionaryDir()};
        words.insert(words.end(), more.begin(), more.end());
        Outcome o = kxutil(words);
        // Start times differ from one execution to the next; replacing them lets the tests compare
        // whole outputs.
        o.out = std::regex_replace(o.out, std::regex("started [0-9T:.Z-]+"), "started T");
        // The CSV's time is a cell between commas. Requiring four digits and then a dash keeps the
        // item number's cell, 10457, from matching.
        o.out = std::regex_replace(o.out, std::regex(",[0-9]{4}-[0-9T:.Z-]+,"), ",T,");
        return o;
    }

    // Three runs over item 10457 at two stores (and another item), the second undone.
    void threeRuns() {
        run("A.CSV", {{"10457", 1, "Replacement Cost", "12.00"},
                      {"10457", 2, "Replacement Cost", "13.00"},
                      {"20000", 1, "Replacement Cost", "15.00"}});
        run("B.CSV",
            {{"10457", 1, "Replacement Cost", "14.00"}, {"10457", 1, "Resale Price", "25.00"}});
        // The file is new in each test, so the two updates above are runs 1 and 2, and this undo
        // becomes run 3.
        const Outcome undo = kxutil({"undo", file_, "2"});
        ASSERT_EQ(undo.code, 0) << undo.err;
    }

    // The journal as a version before the packs' spans were kept wrote it.
    void dropSpans() {
        std::string url, name;
        if (!splitServerLocation(file_, url, name)) {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
            // The index goes first because SQLite refuses to drop a column that an index uses.
            EXPECT_EQ(sqlite3_exec(db,
                                   "DROP INDEX kx_edits_span; ALTER TABLE kx_edits DROP COLUMN lo;"
                                   " ALTER TABLE kx_edits DROP COLUMN hi",
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK)
                << sqlite3_errmsg(db);
            sqlite3_close(db);
            return;
        }
        test::SqlSession sql(url);
        // On a server the file's journal is in a schema named after its id, so the id is looked up
        // by the file's name: id 7 would give kx_f7.edits.
        const std::string id =
            sql.run("SELECT id FROM kx_catalog.files WHERE name = '" + name + "'");
        EXPECT_EQ(sql.run("ALTER TABLE kx_f" + id + ".edits DROP COLUMN lo, DROP COLUMN hi"), "");
    }

    test::RecordPlace place_{GetParam()};
    std::string file_;
    Dictionary dictionary_;
    // Null until SetUp finds the table; image() and run() dereference it unchecked, so they need
    // SetUp to have succeeded.
    const TableDef* table_ = nullptr;
};

// What threeRuns() leaves for item 10457. Run 3 shows run 2's two fields going back, 14.00 to
// 12.00 and 25.00 to 20.00, and run 1's change to item 20000 is absent.
constexpr const char* kWholeHistory =
    "run 1: update, started T, price list A.CSV, sha256 A0f\n"
    "  store 1: Replacement Cost 10.00 -> 12.00\n"
    "  store 2: Replacement Cost 10.00 -> 13.00\n"
    "run 2: update, started T, price list B.CSV, sha256 B0f\n"
    "  store 1: Replacement Cost 12.00 -> 14.00 (restored by run 3)\n"
    "  store 1: Resale Price 20.00 -> 25.00 (restored by run 3)\n"
    "run 3: undo, started T\n"
    "  store 1: Replacement Cost 14.00 -> 12.00\n"
    "  store 1: Resale Price 25.00 -> 20.00\n";

TEST_P(HistoryCommandTest, ListsAnItemsChangesAcrossRunsAndStoresWithTheUndoThatRestoredThem) {
    threeRuns();
    const Outcome all = history({});
    EXPECT_EQ(all.code, 0) << all.err;
    EXPECT_EQ(all.out, kWholeHistory);
    EXPECT_EQ(all.err, "");

    // A copy that keeps the journal keeps its index.
    const std::string copy = place_.file("copy.btr");
    ASSERT_EQ(kxutil({"copy", file_, copy}).code, 0);
    // history() is tied to file_, so the copy is asked about directly and its times are replaced
    // below.
    const Outcome copied = kxutil({"history", copy, "10457", "--dictionary", dictionaryDir()});
    EXPECT_EQ(copied.code, 0) << copied.err;
    EXPECT_EQ(copied.err, "");
    EXPECT_EQ(std::regex_replace(copied.out, std::regex("started [0-9T:.Z-]+"), "started T"),
              kWholeHistory);

    // Runs 2 and 3 touched store 1 alone, so with the filter their heading lines disappear too.
    const Outcome store2 = history({"--store", "2"});
    EXPECT_EQ(store2.code, 0) << store2.err;
    EXPECT_EQ(store2.out,
              "run 1: update, started T, price list A.CSV, sha256 A0f\n"
              "  store 2: Replacement Cost 10.00 -> 13.00\n");
}

// Each change's old value is what the one before it left, not the record as it is now.
TEST_P(HistoryCommandTest, ARecordChangedTwiceInARunShowsEachStepAndItsUndoRestoresBoth) {
    // The store 2 write in the middle keeps run() from merging the two store 1 writes into one
    // update.
    run("A.CSV", {{"10457", 1, "Replacement Cost", "12.00"},
                  {"10457", 2, "Replacement Cost", "11.00"},
                  {"10457", 1, "Replacement Cost", "13.00"}});
    ASSERT_EQ(kxutil({"undo", file_, "1"}).code, 0);
    const Outcome store1 = history({"--store", "1"});
    EXPECT_EQ(store1.code, 0) << store1.err;
    // The undo goes backwards through the changes, 13.00 to 12.00 and then 12.00 to 10.00. It
    // restored store 2 as well, which the filter hides.
    EXPECT_EQ(store1.out,
              "run 1: update, started T, price list A.CSV, sha256 A0f\n"
              "  store 1: Replacement Cost 10.00 -> 12.00 (restored by run 2)\n"
              "  store 1: Replacement Cost 12.00 -> 13.00 (restored by run 2)\n"
              "run 2: undo, started T\n"
              "  store 1: Replacement Cost 13.00 -> 12.00\n"
              "  store 1: Replacement Cost 12.00 -> 10.00\n");
}

TEST_P(HistoryCommandTest, WritesTheSameAsCsvWithCellsASpreadsheetTakesAsText) {
    run("=cmd.CSV", {{"10457", 2, "Description", "-2+3"}});
    const Outcome csv = history({"--store", "2", "--csv"});
    EXPECT_EQ(csv.code, 0) << csv.err;
    // Cells starting with = or - get a leading apostrophe, even the hash; Boot stays bare. The
    // empty last cell means no run has restored the change.
    EXPECT_EQ(csv.out,
              "Run,Started,Kind,Price List,Price List SHA-256,Item Number,Store Number,Field,"
              "Old Value,New Value,Restored By\r\n"
              "1,T,update,'=cmd.CSV,'=0f,10457,2,Description,Boot,'-2+3,\r\n");
}

TEST_P(HistoryCommandTest, AnItemWithoutRecordsOrChangesIsSaid) {
    // Having records but no changes is a normal answer with exit code 0; having no record at all,
    // for the item or for the store asked, is an error with code 1.
    const Outcome untouched = history({});
    EXPECT_EQ(untouched.code, 0) << untouched.err;
    EXPECT_EQ(untouched.out, "no journalled changes of item 10457\n");
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"history", file_, "99999"},
          std::vector<std::string>{"history", file_, "10457", "--store", "9"}}) {
        std::vector<std::string> all = words;
        all.insert(all.end(), {"--dictionary", dictionaryDir()});
        const Outcome none = kxutil(all);
        EXPECT_EQ(none.code, 1);
        EXPECT_NE(none.err.find("no record of item"), std::string::npos) << none.err;
    }
}

TEST_P(HistoryCommandTest, AJournalWrittenBeforeItsIndexIsReadThroughAndGetsTheIndexAtItsNextRun) {
    threeRuns();
    dropSpans();
    const Outcome older = history({});
    EXPECT_EQ(older.code, 0) << older.err;
    EXPECT_EQ(older.out, kWholeHistory);
    // The older journal gives the same history, and the slower way of finding it is told on the
    // error stream without changing the exit code.
    EXPECT_NE(older.err.find("read through"), std::string::npos) << older.err;

    run("C.CSV", {{"10457", 1, "Replacement Cost", "16.00"}});
    const Outcome next = history({});
    EXPECT_EQ(next.code, 0) << next.err;
    // The old value is 12.00, not 14.00, because run 3 had already put run 2's change back.
    EXPECT_EQ(next.out, std::string(kWholeHistory) +
                            "run 4: update, started T, price list C.CSV, sha256 C0f\n"
                            "  store 1: Replacement Cost 12.00 -> 16.00\n");
    // The packs of before are still read through; the new one is found by its span.
    EXPECT_NE(next.err.find("read through"), std::string::npos) << next.err;
}

using HistoryCommandFileTest = KxutilTest;

TEST_F(HistoryCommandFileTest, AFileThatIsNoRecordFileIsToldAsRunsTellsIt) {
    writeFile("junk.btr", "not a record file");
    const Outcome runs = kxutil({"runs", path("junk.btr")});
    // The dictionary passed is the fixture's usual one, which leaves the junk file as the reason
    // to fail; the message must match that of runs word for word.
    const Outcome history =
        kxutil({"history", path("junk.btr"), "10457", "--dictionary", dictionaryDir()});
    EXPECT_EQ(history.code, runs.code);
    EXPECT_EQ(history.code, 1);
    EXPECT_EQ(history.err, runs.err);
}

// Makes each TEST_P above run once per back end; the TEST_F on the junk file stays outside and
// runs once.
INSTANTIATE_TEST_SUITE_P(Backends, HistoryCommandTest, ::testing::ValuesIn(test::kAllBackends),
                         test::BackendName());

}  // namespace
}  // namespace kx::testing
