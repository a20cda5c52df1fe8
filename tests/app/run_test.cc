// The update run: its confirmations, the price rules on real records, the store filter,
// cancellation, and its ends; on an inventory in a folder and on one on the server.

#include <fcntl.h>
#include <unistd.h>

#include <QAction>
#include <QGuiApplication>
#include <QLabel>
#include <fstream>
#include <tuple>

#include "app/price_list.h"
#include "app/run_messages.h"
#include "app/update_run.h"
#include "engine/kept_journal.h"
#include "engine/record_file.h"
#include "platform/animation.h"
#include "platform/avi.h"
#include "recordmgr/vaccess.h"
#include "tests/app/failing_source.h"
#include "tests/app/window_fixture.h"

namespace kx::test {
namespace {

// Presses Start in a window over real inventory records and checks the boxes shown, the captions,
// and the records read back afterwards. A test lays down records and a price list, opens the
// window, and queues its answers; the click then carries the run through to its end, so callbacks
// have to be in place before it. pump.onYield is the way to act in the middle of a run, between
// price records, and dialogs.onShow the way to act while a box is up. RunTest repeats its tests on
// each backend, and the last tests drive UpdateRun directly through ScriptedHost, without a
// window.
const char* const kBackupText =
    "Do you have a backup of your inventory data?\rThis operation can not be reversed without "
    "restoring a backup of your inventory!\r\rAre you sure that you want to continue?";
// This text breaks its lines with CR LF, the backup question with CR alone. Both are compared
// exactly, so the difference has to stay.
const char* const kResaleText =
    "The option to update resale prices is currently ON.\r\n\r\nAre you sure that you want to "
    "update your Resale Prices to be equal to Corvane's Suggested Price?";

// Builds a record whose Current Cost is 0, so that the cost rule fills it, and whose resale price
// and MSRP differ from the prices in the lists, so that a change shows. The extra fields are laid
// over the row last and can replace any default.
Row item(const std::string& number, int store, const std::string& style, Row more = {}) {
    Row row = {{"Item Number", number},  {"Store Number", std::to_string(store)},
               {"Style", style},         {"Replacement Cost", "1.00"},
               {"Current Cost", "0.00"}, {"Mark Up", "0"},
               {"Resale Price", "9.99"}, {"MSRP", "8.88"}};
    for (const auto& [k, v] : more) row[k] = v;
    return row;
}

// The fields record() reads back.
Row stored(const Row& row) {
    // record() is asked by item number and store, so these two are taken out of the expected row
    // before it is compared.
    Row fields = row;
    fields.erase("Item Number");
    fields.erase("Store Number");
    return fields;
}

// Shared steps for the tests that press Start. The backend comes from the derived class: a fixed
// one, or the test's parameter.
class RunWindowTest : public WindowTest {
protected:
    explicit RunWindowTest(Backend backend) : WindowTest(backend) {}
    void SetUp() override {
        WindowTest::SetUp();
        installSettings();
    }
    // Start, with Yes to the backup question and (when the retail option is on) to the
    // resale question, and OK to the completion message when one is expected.
    void startAndConfirm(bool expectCompletion = true) {
        // The answers are queued in the order in which the boxes come. The retail mark is read
        // here, so a test that wants the option off has to click it before this call.
        dialogs.answer(Answer::Yes);
        if (checked("mnuUpdateRetailPrice")) dialogs.answer(Answer::Yes);
        if (expectCompletion) dialogs.answer(Answer::Ok);
        click("cmdStart");
    }
    // A box must have been shown: with none, the index would wrap round to the largest size_t.
    const MessageBoxSpec& lastMessage() const { return message(dialogs.shown.size() - 1); }
    bool completionShown() const {
        // Looks through all the boxes, not just the last, so a completion message is found
        // wherever it came.
        for (const auto& box : dialogs.shown) {
            if (!box.isInput && box.message.title == "Operation Complete") return true;
        }
        return false;
    }
    // What a second writer holds against the run: on disk the file's write lock; on the
    // server, where locks are per record, every record, read in a FirstOperation group.
    Status hold(RecordFile& holder) const {
        // On disk a single write lock covers the file, so starting the group at once is the whole
        // hold. The caller ends either kind of hold with CommitGroup.
        if (backend() == Backend::Sqlite) return holder.BeginGroup(RecordFile::GroupStart::Now);
        Status s = holder.BeginGroup(RecordFile::GroupStart::FirstOperation);
        // Walks the file from before the first record, each step beginning after the position just
        // read. The walk stops at the first step that fails, normally at the end of the file. What
        // is returned is the status of BeginGroup, not of that last step.
        for (std::int64_t at = 0;
             s == status::Success && holder.StepAfter(at) == status::Success;) {
            at = holder.currentPosition();
        }
        return s;
    }
};

// The parameter is the backend, handed on to the window fixture.
class RunTest : public RunWindowTest, public ::testing::WithParamInterface<Backend> {
protected:
    RunTest() : RunWindowTest(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(Backends, RunTest, ::testing::ValuesIn(kAllBackends), BackendName());

TEST_P(RunTest, MissingPriceListShowsM1AndEnds) {
    addRecords({item("A1", 1, "00123")});
    MainWindow& w = openWindow();
    // One answer is enough: the price list is looked for before the backup question is asked.
    dialogs.answer(Answer::Ok);
    click("cmdStart");
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(message(0).text,
              "The file containing the updated costs and retail prices is not found.  Please make "
              "sure to have the file containing the current data in the same folder as this "
              "program executable.");
    EXPECT_EQ(message(0).title, "CVOCT2021COST.CSV Not Found");
    EXPECT_EQ(message(0).icon, Icon::Critical);
    EXPECT_EQ(message(0).buttons, Buttons::Ok);
    EXPECT_TRUE(w.isUnloaded());
    EXPECT_FALSE(w.btrInventory.isOpen());
}

TEST_P(RunTest, PriceListIsFoundWhateverTheCaseOfItsName) {
    addRecords({item("A1", 1, "00123")});
    // Written directly under a lower-case name, which a file system that tells case apart keeps
    // distinct from the name the program looks for.
    std::ofstream(root() + "/program/cvoct2021cost.csv") << "123,5,6\n";
    openWindow();
    startAndConfirm();
    EXPECT_EQ(lastMessage().text, "1 Records were updated in your inventory.");
}

TEST_P(RunTest, NoToTheBackupQuestionChangesNothing) {
    addRecords({item("A1", 1, "00123")});
    writePriceList("123,5,6\n");
    MainWindow& w = openWindow();
    dialogs.answer(Answer::No);
    click("cmdStart");
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(message(0).text, kBackupText);
    EXPECT_EQ(message(0).title, "Continue?");
    EXPECT_EQ(message(0).buttons, Buttons::YesNo);
    EXPECT_EQ(message(0).defaultAnswer, Answer::No);
    EXPECT_EQ(message(0).icon, Icon::Critical);
    EXPECT_FALSE(w.isUnloaded());
    EXPECT_FALSE(w.RunInProgress);
    EXPECT_EQ(w.windowTitle(), "Update Wholesale Prices");
    EXPECT_TRUE(w.findChild<QLabel*>("lblExplanation")->isVisible());
    EXPECT_TRUE(checked("mnuUpdateRetailPrice"));
    // No yield means that the run did not reach a price record.
    EXPECT_EQ(pump.count, 0);
    EXPECT_EQ(record("A1"), stored(item("A1", 1, "00123")));
}

TEST_P(RunTest, CancelAtTheResaleQuestionChangesNothing) {
    addRecords({item("A1", 1, "00123")});
    writePriceList("123,5,6\n");
    MainWindow& w = openWindow();
    dialogs.answer(Answer::Yes);
    dialogs.answer(Answer::Cancel);
    click("cmdStart");
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(message(1).text, kResaleText);
    EXPECT_EQ(message(1).title, "Warning this operation is not reversible!");
    EXPECT_EQ(message(1).buttons, Buttons::YesNoCancel);
    // Yes is the default here, whereas the backup question defaults to No.
    EXPECT_EQ(message(1).defaultAnswer, Answer::Yes);
    EXPECT_EQ(message(1).icon, Icon::Critical);
    EXPECT_TRUE(checked("mnuUpdateRetailPrice"));
    EXPECT_FALSE(w.isUnloaded());
    EXPECT_EQ(pump.count, 0);
    EXPECT_EQ(record("A1"), stored(item("A1", 1, "00123")));
}

TEST_P(RunTest, NoAtTheResaleQuestionThenCancelOnlyClearsTheMark) {
    addRecords({item("A1", 1, "00123")});
    writePriceList("123,5,6\n");
    MainWindow& w = openWindow();
    dialogs.answer(Answer::Yes);
    dialogs.answer(Answer::No);
    dialogs.answer(Answer::Cancel);
    click("cmdStart");
    ASSERT_EQ(dialogs.shown.size(), 3u);
    EXPECT_EQ(message(2).text, "The option to update Retail Prices is now turned OFF.");
    EXPECT_EQ(message(2).title, "Information");
    EXPECT_EQ(message(2).buttons, Buttons::OkCancel);
    EXPECT_EQ(message(2).defaultAnswer, Answer::Ok);
    EXPECT_EQ(message(2).icon, Icon::None);
    // The mark stays cleared although the run was called off at the third box. Cancel at the
    // second box leaves it set.
    EXPECT_FALSE(checked("mnuUpdateRetailPrice"));
    EXPECT_FALSE(w.isUnloaded());
    EXPECT_FALSE(w.RunInProgress);
    EXPECT_EQ(pump.count, 0);
    EXPECT_EQ(record("A1"), stored(item("A1", 1, "00123")));
}

TEST_P(RunTest, NoAtTheResaleQuestionThenOkRunsWithoutTheRetailRule) {
    addRecords({item("A1", 1, "00123")});
    writePriceList("123,5,6\n");
    MainWindow& w = openWindow();
    dialogs.answer(Answer::Yes);
    dialogs.answer(Answer::No);
    // Two answers of Ok: the first accepts the notice that the option is now off and lets the run
    // go on, the second closes the completion message.
    dialogs.answer(Answer::Ok);
    dialogs.answer(Answer::Ok);
    click("cmdStart");
    EXPECT_EQ(lastMessage().text, "1 Records were updated in your inventory.");
    EXPECT_EQ(lastMessage().title, "Operation Complete");
    EXPECT_EQ(lastMessage().icon, Icon::None);
    // Only the costs change. The 6 in the price list is not used, so the resale price and the MSRP
    // keep the values from item().
    EXPECT_EQ(record("A1"), stored(item("A1", 1, "00123",
                                        {{"Replacement Cost", "5.00"}, {"Current Cost", "5.00"}})));
    EXPECT_TRUE(w.isUnloaded());
}

// One price list run against one record. The expected row names just the fields that change, so an
// empty one means that the record must come back as it was stored.
struct PriceCase {
    const char* name;
    std::string priceList;
    bool retail;
    bool markupMode;
    Row record;    // changes to item()'s fields
    Row expected;  // changes to the record's fields
    int count;
};

// Styles shorter than five characters are filled with zeros in front, so 123 finds 00123 but not a
// style stored as 123. A cost other than 0 replaces the Replacement Cost, and the Current Cost
// only where that is still 0. With the retail option on, the retail price goes to both Resale
// Price and MSRP, even when the cost is 0.
TEST_P(RunTest, PriceRulesOnRecords) {
    const Row cost30 = {{"Replacement Cost", "30.00"}, {"Current Cost", "30.00"}};
    // Takes its first row by value, so cost30 and the other rows passed in stay unchanged. Fields
    // of the second row win.
    const auto with = [](Row a, const Row& b) {
        for (const auto& [k, v] : b) a[k] = v;
        return a;
    };
    // In markup mode the MSRP is the cost divided by 1 less the markup as a percentage. For a cost
    // of 30, markup 40 gives 30 / 0.6 = 50, markup 2.5 gives 30 / 0.975 = 30.77, and markup -20
    // gives 30 / 1.2 = 25. At 100 the divisor would be 0, and the cost is multiplied by 100
    // instead, giving 3000. Markup 0 leaves the MSRP alone.
    const std::vector<PriceCase> cases = {
        {"style 123 looks for 00123",
         "123,42.5,99.95",
         false,
         false,
         {},
         {{"Replacement Cost", "42.50"}, {"Current Cost", "42.50"}},
         1},
        {"a style stored as 123 is not found",
         "123,5,6\n",
         false,
         false,
         {{"Style", "123"}},
         {},
         0},
        {"a style of five is used unchanged",
         "12345,5,6\n",
         false,
         false,
         {{"Style", "12345"}},
         {{"Replacement Cost", "5.00"}, {"Current Cost", "5.00"}},
         1},
        {"quoted style",
         "\"00123\",10,20\r\n",
         false,
         false,
         {},
         {{"Replacement Cost", "10.00"}, {"Current Cost", "10.00"}},
         1},
        {"last record without a line end",
         "999,1,1\n123,5,6",
         false,
         false,
         {},
         {{"Replacement Cost", "5.00"}, {"Current Cost", "5.00"}},
         1},
        {"cost 0 keeps both costs, the retail rule still runs",
         "123,0,25\n",
         true,
         false,
         {},
         {{"Resale Price", "25.00"}, {"MSRP", "25"}},
         1},
        {"retail 0 writes 0",
         "123,5,0\n",
         true,
         false,
         {},
         {{"Replacement Cost", "5.00"},
          {"Current Cost", "5.00"},
          {"Resale Price", "0.00"},
          {"MSRP", "0"}},
         1},
        {"a current cost that is not 0 is kept",
         "123,5,6\n",
         false,
         false,
         {{"Current Cost", "3.00"}},
         {{"Replacement Cost", "5.00"}},
         1},
        {"markup 0 leaves MSRP", "123,30,45\n", false, true, {}, cost30, 1},
        {"markup 40",
         "123,30,45\n",
         false,
         true,
         {{"Mark Up", "40"}},
         with(cost30, {{"MSRP", "50"}}),
         1},
        {"markup 99",
         "123,30,45\n",
         false,
         true,
         {{"Mark Up", "99"}},
         with(cost30, {{"MSRP", "3000"}}),
         1},
        {"markup 100 multiplies",
         "123,30,45\n",
         false,
         true,
         {{"Mark Up", "100"}},
         with(cost30, {{"MSRP", "3000"}}),
         1},
        {"markup 2.5",
         "123,30,45\n",
         false,
         true,
         {{"Mark Up", "2.5"}},
         with(cost30, {{"MSRP", "30.77"}}),
         1},
        {"markup -20 divides",
         "123,30,45\n",
         false,
         true,
         {{"Mark Up", "-20"}},
         with(cost30, {{"MSRP", "25"}}),
         1},
        {"markup with cost 0 writes MSRP 0",
         "123,0,45\n",
         false,
         true,
         {{"Mark Up", "40"}},
         {{"MSRP", "0"}},
         1},
        {"the retail option wins over markup mode",
         "123,30,45\n",
         true,
         true,
         {{"Mark Up", "40"}},
         with(cost30, {{"Resale Price", "45.00"}, {"MSRP", "45"}}),
         1},
        {"neither option: the cost rule alone",
         "123,30,45\n",
         false,
         false,
         {{"Mark Up", "40"}},
         cost30,
         1},
        {"a style longer than the field never matches",
         "ABCDEFGHIJKLMNOP,5,6\n",
         false,
         false,
         {{"Style", "ABCDEFGHIJKLMNO"}},
         {},
         0},
        {"letter case counts", "abcde,5,6\n", false, false, {{"Style", "ABCDE"}}, {}, 0},
    };
    int n = 0;
    for (const PriceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that no record from an earlier case can match and raise
        // the count.
        const std::string folder = "Case" + std::to_string(++n);
        const Row before = item("A1", 1, "00123", c.record);
        addRecords({before}, folder);
        writePriceList(c.priceList);
        // The text installed here decides whether the window comes up in markup mode, so it has to
        // be in place before openWindow.
        installSettings(c.markupMode ? "M & T Boots" : "");
        dialogs.shown.clear();
        MainWindow& w = openWindow(dataFolder(folder));
        ASSERT_TRUE(w.btrInventory.isOpen());
        ASSERT_EQ(w.MarkupMode, c.markupMode);
        // The option is on when a window opens; one click turns it off.
        if (!c.retail) click("mnuUpdateRetailPrice");
        startAndConfirm();
        EXPECT_EQ(lastMessage().text,
                  QString::number(c.count) + " Records were updated in your inventory.");
        // The expected changes are laid over the record as it was stored, so a field that should
        // have stayed but did not fails as well.
        EXPECT_EQ(record("A1", 1, folder), with(stored(before), c.expected));
        EXPECT_TRUE(w.isUnloaded());
    }
}

TEST_P(RunTest, StoreLimitPassesOverOtherStoresWithTheSpinner) {
    std::vector<Row> rows;
    // Six records share one style, one in each store, so the store limit alone decides which of
    // them is written.
    for (int store = 1; store <= 6; ++store) {
        rows.push_back(item("S" + std::to_string(store), store, "00777"));
    }
    addRecords(rows);
    writePriceList("777,5,6\n");
    MainWindow& w = openWindow();
    click("mnuUpdateRetailPrice");
    dialogs.answerText("3");
    click("mnuLimitStore");
    ASSERT_EQ(w.StoreLimit, 3);
    startAndConfirm();
    EXPECT_EQ(lastMessage().text, "1 Records were updated in your inventory.");
    EXPECT_EQ(captions, QStringList({"Working", "/", "-", "Updating S3", "\\", "|", "/"}));
    for (int store = 1; store <= 6; ++store) {
        const std::string number = "S" + std::to_string(store);
        Row expected = stored(item(number, store, "00777"));
        if (store == 3) expected["Replacement Cost"] = expected["Current Cost"] = "5.00";
        EXPECT_EQ(record(number, store), expected) << number;
    }
}

TEST_P(RunTest, EveryStoreUnderOneStyleIsUpdatedInKeyOrderAndEachPriceRecordYieldsOnce) {
    addRecords({item("M1", 2, "00555"), item("M2", 1, "00555"), item("M3", 3, "00555"),
                item("X1", 1, "00556")});
    // Style 555 is held by three records and listed twice, which makes six updates. 404 matches
    // nothing and is passed over without a message, though it still yields.
    writePriceList("555,5,6\n404,1,1\n\n555,7,8\n");
    openWindow();
    click("mnuUpdateRetailPrice");
    startAndConfirm();
    EXPECT_EQ(lastMessage().text, "6 Records were updated in your inventory.");
    // The stores of M1, M2 and M3 are 2, 1 and 3, so this order shows that the records under one
    // style are not taken by store number.
    EXPECT_EQ(captions, QStringList({"Working", "Updating M1", "Updating M2", "Updating M3",
                                     "Updating M1", "Updating M2", "Updating M3"}));
    EXPECT_EQ(pump.count, 3) << "once per price record, the blank line is none";
    EXPECT_EQ(record("M2", 1)["Replacement Cost"], "7.00");
    // The first 555 line filled the Current Cost with 5.00; by the second it was no longer 0, so
    // only the Replacement Cost moved on to 7.00.
    EXPECT_EQ(record("M2", 1)["Current Cost"], "5.00");
    EXPECT_EQ(record("X1", 1), stored(item("X1", 1, "00556")));
}

TEST_P(RunTest, WritesGatheredOnAClockGoInOneCommitAndTheWindowWaitsForIt) {
    addRecords({item("M1", 2, "00555"), item("M2", 1, "00555"), item("M3", 3, "00555"),
                item("X1", 1, "00556")});
    writePriceList("555,5,6\n404,1,1\n\n555,7,8\n");
    // A second at most between commits: the whole list goes in one group, and the window
    // is served only before it, when nothing is held.
    setSetting("POS", "CommitMilliseconds", "1000");
    openWindow();
    click("mnuUpdateRetailPrice");
    std::vector<Row> seen;
    // Reads the record during the run, as somebody else would see it. The one yield comes before
    // the first write, so the old values are expected here, although the run ends with the new
    // ones.
    pump.onYield = [&](int) { seen.push_back(record("M2", 1)); };
    startAndConfirm();
    EXPECT_EQ(lastMessage().text, "6 Records were updated in your inventory.");
    EXPECT_EQ(pump.count, 1) << "a yield with writes held";
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], stored(item("M2", 1, "00555")));
    EXPECT_EQ(record("M2", 1)["Replacement Cost"], "7.00");
    EXPECT_EQ(record("M2", 1)["Current Cost"], "5.00");
}

TEST_P(RunTest, CancelAtAYieldKeepsEarlierRecordsAndShowsNoCompletion) {
    int n = 0;
    // The three ways to cancel must have the same effect, and each gets its own folder with fresh
    // records.
    for (const char* way : {"cmdCancel", "mnuExit", "close box"}) {
        SCOPED_TRACE(way);
        const std::string folder = "Cancel" + std::to_string(++n);
        addRecords({item("C1", 1, "00100"), item("C2", 1, "00200"), item("C3", 1, "00300")},
                   folder);
        writePriceList("100,5,6\n200,5,6\n300,5,6\n");
        dialogs.shown.clear();
        pump.count = 0;
        MainWindow& w = openWindow(dataFolder(folder));
        click("mnuUpdateRetailPrice");
        Row atSecondYield;
        pump.onYield = [&](int yield) {
            // The first yield comes before the first price record and the second after that record
            // is committed, so C1 is written and C2 is still untouched when the cancel arrives.
            if (yield != 2) return;
            // What another process finds in the file when the run yields.
            atSecondYield = record("C1", 1, folder);
            if (std::string(way) == "close box") {
                // The close is refused, but it counts as a request to cancel, as the next check
                // shows. The window goes away when the run has ended.
                EXPECT_FALSE(w.close()) << "the close box does not close during a run";
            } else {
                click(way);
            }
            EXPECT_TRUE(w.CancelRequested);
            EXPECT_FALSE(w.isUnloaded());
        };
        startAndConfirm(false);
        // The callback refers to locals of this pass, which are gone in the next one.
        pump.onYield = nullptr;
        EXPECT_EQ(atSecondYield["Replacement Cost"], "5.00") << "committed before the yield";
        EXPECT_EQ(pump.count, 2);
        EXPECT_FALSE(completionShown());
        // Only the backup question: the retail option is off, so the resale question does not
        // come, and a cancelled run ends without a message.
        EXPECT_EQ(dialogs.shown.size(), 1u);
        EXPECT_TRUE(w.isUnloaded());
        EXPECT_FALSE(w.RunInProgress);
        EXPECT_FALSE(w.btrInventory.isOpen());
        EXPECT_EQ(record("C1", 1, folder)["Replacement Cost"], "5.00");
        EXPECT_EQ(record("C2", 1, folder), stored(item("C2", 1, "00200")));
        EXPECT_EQ(record("C3", 1, folder), stored(item("C3", 1, "00300")));
    }
}

TEST_P(RunTest, DuringARunStartAndTheOptionsDoNothing) {
    addRecords({item("C1", 1, "00100")});
    writePriceList("100,5,6\n");
    // Two frames of 4 by 4 pixels, one byte for each pixel: the first all palette entry 0, which
    // is black, the second all entry 1, white.
    const std::vector<std::vector<std::uint8_t>> frames = {std::vector<std::uint8_t>(16, 0),
                                                           std::vector<std::uint8_t>(16, 1)};
    // The clip is a file beside the inventory: only a data folder on disk has one.
    const bool clip = backend() == Backend::Sqlite;
    if (clip) {
        std::ofstream(root() + "/Data/filecopy.avi", std::ios::binary)
            << writeAvi8(4, 4, 66666, {0xFF000000u, 0xFFFFFFFFu}, frames, false);
    }
    MainWindow& w = openWindow();
    pump.onYield = [&](int) {
        if (clip) {
            auto* animation = w.findChild<AnimationControl*>("Animation1");
            EXPECT_EQ(animation->frameCount(), 2) << "the clip from the data folder";
            EXPECT_TRUE(animation->isPlaying());
        }
        EXPECT_TRUE(w.RunInProgress);
        EXPECT_FALSE(w.findChild<QLabel*>("lblExplanation")->isVisible());
        EXPECT_TRUE(w.findChild<QWidget*>("Animation1")->isVisible());
        EXPECT_EQ(w.windowTitle(), "Working");
        // Asserted because the next line goes through the pointer. Inside the callback this leaves
        // only the callback, and the run goes on.
        ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
        // Counted first, since the boxes that started the run are already in the list.
        const std::size_t boxes = dialogs.shown.size();
        click("cmdStart");
        click("mnuSetDatabase");
        click("mnuLimitStore");
        click("mnuUpdateRetailPrice");
        EXPECT_EQ(dialogs.shown.size(), boxes) << "nothing asked";
        EXPECT_TRUE(checked("mnuUpdateRetailPrice"));
        EXPECT_FALSE(checked("mnuLimitStore"));
        EXPECT_EQ(w.StoreLimit, -1);
        EXPECT_EQ(w.DataFolder, dataFolder());
    };
    startAndConfirm();
    pump.onYield = nullptr;
    EXPECT_EQ(pump.count, 1);
    EXPECT_EQ(lastMessage().text, "1 Records were updated in your inventory.");
    // The retail price was written, so the click on the option during the run had no effect on the
    // run either.
    EXPECT_EQ(record("C1")["Resale Price"], "6.00");
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr) << "the pointer is back";
}

TEST_P(RunTest, RunWithTheTableClosedReportsZero) {
    addRecords({item("A1", 1, "00123")});
    writePriceList("123,5,6\n");
    // Queued before the window opens, because opening a folder without an inventory already shows
    // a box.
    dialogs.answer(Answer::Ok);
    MainWindow& w = openWindow(dataFolder("Nowhere"));
    ASSERT_FALSE(w.btrInventory.isOpen());
    startAndConfirm();
    EXPECT_EQ(lastMessage().text, "0 Records were updated in your inventory.");
    // The price record is still read and yields once, although there is no table to look it up in.
    EXPECT_EQ(pump.count, 1);
    EXPECT_EQ(record("A1"), stored(item("A1", 1, "00123")));
}

TEST_P(RunTest, EmptyPriceListReportsZero) {
    addRecords({item("A1", 1, "00123")});
    writePriceList("");
    openWindow();
    startAndConfirm();
    EXPECT_EQ(lastMessage().text, "0 Records were updated in your inventory.");
    // Without a price record there is nothing to yield for, yet the run ends as complete and not
    // as a failure.
    EXPECT_EQ(pump.count, 0);
}

// Another writer (here a second open of the file) keeps the write lock (on the server,
// the records) past the run's wait: the status handler's quiet retries, then "Record Locked". Retry
// once the holder has let go completes every record; Cancel ends the run as cancelled, with the
// records written before the hold kept and no style passed over in silence.
struct HeldCase {
    const char* name;
    Answer atTheBox;
    // Whether the run gets through after the box. It decides if an Ok is queued for the completion
    // message and which cost the second style should have.
    bool completes;
};
// GoogleTest finds this by its name and argument type and prints the case's name in place of its
// raw bytes.
void PrintTo(const HeldCase& c, std::ostream* out) { *out << c.name; }

// The parameter is a pair of what happens at the box and the backend; the base class needs only
// the second part.
class RunBesideAHolder : public RunWindowTest,
                         public ::testing::WithParamInterface<std::tuple<HeldCase, Backend>> {
protected:
    RunBesideAHolder() : RunWindowTest(std::get<1>(GetParam())) {}
};

TEST_P(RunBesideAHolder, WaitsThenAsksAndNeverPassesAStyleOver) {
    const HeldCase& c = std::get<0>(GetParam());
    addRecords({item("A1", 1, "00123"), item("A2", 2, "00123"), item("B1", 1, "00456"),
                item("B2", 2, "00456")});
    writePriceList("123,5,6\n456,7,8\n");
    // Shortens the wait for a lock, so that the run comes to its box quickly.
    setSetting("POS", "LockWaitSeconds", "0.05");
    MainWindow& w = openWindow();
    RecordFile holder;
    ASSERT_EQ(holder.Open(dataFile()), status::Success);
    // The hold begins once the first price record is written, at its commit's yield.
    pump.onYield = [&](int yields) {
        if (yields == 2) {
            ASSERT_EQ(hold(holder), status::Success);
        }
    };
    // Stays -1 if the box does not come, so the check for 11 fails in that case too.
    int quiet = -1;
    dialogs.onShow = [&](const ScriptedDialogs::Shown& box) {
        // The other boxes of the run pass through here as well and have their answers already.
        if (box.message.title != "Record Locked") return;
        // Two yields belong to the two price records; those beyond are the quiet retries. With 11
        // of them the box comes at count 13.
        quiet = pump.count - 2;
        // The hold ends before the answer is given, so that Retry finds the records free.
        EXPECT_EQ(holder.CommitGroup(), status::Success);
        dialogs.answer(c.atTheBox);
        if (c.completes) dialogs.answer(Answer::Ok);
    };
    // No completion answer is queued here, because the Record Locked box comes first and its
    // answer must be the next in the queue.
    startAndConfirm(false);
    EXPECT_EQ(quiet, 11) << "quiet retries, each yielding once, before the box";
    EXPECT_TRUE(w.isUnloaded());
    EXPECT_EQ(record("A1")["Replacement Cost"], "5.00");
    EXPECT_EQ(record("A2", 2)["Replacement Cost"], "5.00");
    // 1.00 is the Replacement Cost that item() gives: after Cancel neither record of the second
    // style has been written.
    const std::string second = c.completes ? "7.00" : "1.00";
    EXPECT_EQ(record("B1")["Replacement Cost"], second);
    EXPECT_EQ(record("B2", 2)["Replacement Cost"], second);
    if (c.completes) {
        EXPECT_EQ(lastMessage().text, "4 Records were updated in your inventory.");
    } else {
        EXPECT_FALSE(completionShown());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Locks, RunBesideAHolder,
    ::testing::Combine(::testing::Values(HeldCase{"RetryCompletes", Answer::Retry, true},
                                         HeldCase{"CancelEndsTheRun", Answer::Cancel, false}),
                       ::testing::ValuesIn(kAllBackends)),
    [](const auto& info) {
        // The name of the case and that of the backend together keep the test names distinct.
        return std::string(std::get<0>(info.param).name) + backendName(std::get<1>(info.param));
    });

// A hold that ends during the quiet retries, and another at the next price record:
// the second gets its eleven quiet retries as well, since the Get Equal that went
// through was handed to the status handler and set its count back.
TEST_P(RunTest, AHoldAfterOneThatEndedQuietlyGetsElevenQuietRetriesAgain) {
    addRecords({item("A1", 1, "00123"), item("B1", 1, "00456"), item("C1", 1, "00789")});
    writePriceList("123,5,6\n456,7,8\n789,9,9\n");
    setSetting("POS", "LockWaitSeconds", "0.05");
    openWindow();
    RecordFile holder;
    ASSERT_EQ(holder.Open(dataFile()), status::Success);
    int boxAt = -1;
    pump.onYield = [&](int yields) {
        // The first hold begins at yield 2 and is let go at yield 8, after six quiet retries, 3 to
        // 8. The second price record then goes through, and yield 9 comes before the third, where
        // the second hold begins.
        if (yields == 2 || yields == 9) {
            ASSERT_EQ(hold(holder), status::Success);
        }
        if (yields == 8) {
            ASSERT_EQ(holder.CommitGroup(),
                      status::Success);  // during the quiet retries of the first
        }
    };
    dialogs.onShow = [&](const ScriptedDialogs::Shown& box) {
        if (box.message.title != "Record Locked") return;
        boxAt = pump.count;
        EXPECT_EQ(holder.CommitGroup(), status::Success);
        dialogs.answer(Answer::Retry);
        dialogs.answer(Answer::Ok);
    };
    startAndConfirm(false);
    // The box comes at yield 20. Had the count of six been carried over, only five more retries
    // would have been left and the box would have come at 14.
    EXPECT_EQ(boxAt, 9 + 11) << "quiet retries of the second hold";
    EXPECT_EQ(lastMessage().text, "3 Records were updated in your inventory.");
}

// A style with a character the code page lacks (here a cut UTF-8 sequence after a
// byte-order mark, one U+FFFD) is stored as "?" on every path into a record: the run
// finds its record and updates it.
TEST_P(RunTest, AStyleWithACharacterTheCodePageLacksMatchesItsStoredForm) {
    // The style in the list has three characters, A, B and the one that is replaced, so two zeros
    // go in front of it: 00AB?.
    addRecords({item("A1", 1, "00AB?")});
    writePriceList(
        "\xEF\xBB\xBF"
        "AB\xF0\x9F\x98,5,6\n");
    openWindow();
    startAndConfirm();
    EXPECT_EQ(lastMessage().text, "1 Records were updated in your inventory.");
    EXPECT_EQ(record("A1")["Replacement Cost"], "5.00");
}

// Runs on the disk backend only, since a kept journal is a file that lies beside the inventory
// file.
class KeptJournalTest : public RunWindowTest {
protected:
    KeptJournalTest() : RunWindowTest(Backend::Sqlite) {}
};

// A journal set aside beside the inventory is told once when the window opens it, and
// Start (and Undo) write nothing, asking nothing, until the operator has decided on it.
TEST_F(KeptJournalTest, IsToldAtTheOpenAndStartWritesNothingUntilItIsDecidedOn) {
    addRecords({item("A1", 1, "00123")});
    writePriceList("123,5,6\n");
    std::string journal;
    // Done before the window opens, because the opening is what tells of it. The path put into
    // journal is what the boxes have to name.
    ASSERT_TRUE(keepJournalBeside(dataFile(), journal));
    const QString named = QString::fromStdString(journal);
    const QString command = QString::fromStdString("kxutil kept " + dataFile());
    dialogs.answer(Answer::Ok);
    MainWindow& w = openWindow();
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(message(0).title, "Journal Set Aside");
    EXPECT_EQ(message(0).icon, Icon::Warning);
    EXPECT_TRUE(message(0).text.contains(named)) << message(0).text.toStdString();
    EXPECT_TRUE(message(0).text.contains(command)) << message(0).text.toStdString();

    dialogs.answer(Answer::Ok);
    click("cmdStart");
    // One box more than before, and it is the refusal: Start looks for the journal before it asks
    // about a backup.
    ASSERT_EQ(dialogs.shown.size(), 2u) << "a question was asked";
    EXPECT_EQ(message(1).title, "Inventory Not Updated");
    EXPECT_EQ(message(1).icon, Icon::Critical);
    EXPECT_TRUE(message(1).text.contains(named)) << message(1).text.toStdString();
    EXPECT_TRUE(message(1).text.contains(command)) << message(1).text.toStdString();
    EXPECT_FALSE(w.isUnloaded());
    EXPECT_FALSE(w.RunInProgress);
    EXPECT_EQ(record("A1"), stored(item("A1", 1, "00123")));
    dialogs.answer(Answer::Ok);
    click("mnuUndoLastUpdate");
    ASSERT_EQ(dialogs.shown.size(), 3u) << "Undo asked something";
    EXPECT_EQ(message(2).title, "Undo Last Update");
    EXPECT_TRUE(message(2).text.contains(command)) << message(2).text.toStdString();

    std::string dismissed;
    // The same window can start once the journal is retired, so Start looks for it anew each time
    // and does not rely on what was found at the opening.
    ASSERT_TRUE(retireKeptJournal(journal, "dismissed", dismissed));
    startAndConfirm();
    EXPECT_EQ(lastMessage().text, "1 Records were updated in your inventory.");
}

TEST(InventoryNotUpdated, NamesTheFileTheStatusAndTheTrueCount) {
    // The arguments are the path, the status and the number of records already updated. The status
    // is shown with its meaning, and a count of 0 changes the last sentence to say that no record
    // was changed.
    const MessageBoxSpec some = inventoryNotUpdatedMessage("K:\\Data\\inventory.btr", 18, 12);
    EXPECT_EQ(some.text,
              "The inventory file could not be written.  K:\\Data\\inventory.btr: status 18, "
              "Disk Full.  12 Records were updated in your inventory before the failure.");
    EXPECT_EQ(some.title, "Inventory Not Updated");
    EXPECT_EQ(some.icon, Icon::Critical);
    EXPECT_EQ(some.buttons, Buttons::Ok);
    EXPECT_EQ(inventoryNotUpdatedMessage("K:\\inventory.btr", 46, 0).text,
              "The inventory file could not be written.  K:\\inventory.btr: status 46, Access "
              "Denied.  No record was changed.");
}

TEST_P(RunTest, LockedPriceListIsReportedAndTheRunEndsAsCancelled) {
    addRecords({item("A1", 1, "00123")});
    writePriceList("123,5,6\n");
    const std::string path = root() + "/program/" + kPriceListName;
    const int holder = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(holder, 0);
    // Start and length stay 0, which with SEEK_SET covers the whole file. The owner's pid must be
    // 0 as well for a lock of this kind.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // This lock belongs to the open file description, not to the process. The run opens the list
    // in this same process, where an ordinary fcntl lock would not stand in its way.
    ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &lock), 0);

    MainWindow& w = openWindow();
    // Yes to both questions, then Ok to the message about the list: the lock is met only after the
    // operator has confirmed.
    dialogs.answer(Answer::Yes);
    dialogs.answer(Answer::Yes);
    dialogs.answer(Answer::Ok);
    click("cmdStart");
    ::close(holder);
    EXPECT_EQ(lastMessage().text,
              "The file containing the updated costs and retail prices could not be read.  " +
                  QString::fromStdString(path) + ": another program holds it locked.");
    EXPECT_EQ(lastMessage().title, "CVOCT2021COST.CSV Not Readable");
    EXPECT_EQ(lastMessage().icon, Icon::Critical);
    EXPECT_FALSE(completionShown());
    EXPECT_TRUE(w.isUnloaded());
    EXPECT_FALSE(w.RunInProgress);
    EXPECT_EQ(record("A1"), stored(item("A1", 1, "00123")));
}

// The run's work without the window, as a driver runs it.
class ScriptedHost : public RunHost {
public:
    bool retailPriceChecked() const override { return retail; }
    bool cancelRequested() const override { return cancel; }
    void setCaption(const QString& caption) override { captions << caption; }
    // A lock met by a run on this host ends it at once; nobody is asked.
    LockAnswer tableLocked(Operation) override { return LockAnswer::GiveUp; }
    void tableUnlocked(Operation) override {}
    // Neither flag is set in the tests below, so their runs leave the retail prices alone and are
    // not cancelled.
    bool retail = false;
    bool cancel = false;
    QStringList captions;
};

TEST_F(WindowTest, PriceListFailingMidwayEndsTheRunWithWhatWasUpdated) {
    addRecords({item("A1", 1, "00123"), item("A2", 2, "00123"), item("B1", 1, "00456")});
    VAccess inventory;
    ASSERT_EQ(openInventory(inventory), status::Success);
    ScriptedHost host;
    // The source fails after these bytes, in the middle of the third record. Style 00123 has two
    // records and 00456 has one, so three updates are done by then, and the cut 789 is neither
    // applied nor counted as a yield.
    FailingSource source("123,5,6\n456,7,8\n789");
    PriceListReader prices(source);
    // A store limit of -1 lets the records of all stores through.
    const RunOutcome outcome = UpdateRun(inventory, host, -1, false, 1000).apply(prices);
    EXPECT_EQ(outcome.end, RunOutcome::End::ReadFailed);
    EXPECT_EQ(outcome.updateCount, 3);
    EXPECT_EQ(outcome.readError, "Input/output error");
    EXPECT_EQ(pump.count, 2);
    (void)inventory.Close();  // the run committed its writes
    EXPECT_EQ(record("B1")["Replacement Cost"], "7.00");

    const MessageBoxSpec box =
        priceListUnreadableMessage("/x/CVOCT2021COST.CSV", "Input/output error", 3);
    EXPECT_EQ(box.text,
              "The file containing the updated costs and retail prices could not be read.  "
              "/x/CVOCT2021COST.CSV: Input/output error.  3 Records were updated in your "
              "inventory before the failure.");
    EXPECT_EQ(box.title, "CVOCT2021COST.CSV Not Readable");
    EXPECT_EQ(box.icon, Icon::Critical);
    EXPECT_EQ(box.buttons, Buttons::Ok);
}

// Commits counts the transactions that held writes: a group that only read (a style no
// record has) is none, and a preview commits nothing.
TEST_F(WindowTest, CommitsCountTheGroupsThatHeldWrites) {
    addRecords({item("A1", 1, "00123"), item("A2", 2, "00123"), item("B1", 1, "00456")});
    struct Case {
        const char* what;
        int intervalMs;
        bool dryRun;
        std::int64_t commits;
    };
    // The list has three price records, but no item carries the second style. With an interval of
    // 0 each price record ends its own group, and only two of these held writes. A minute's
    // interval puts all the writes into one commit.
    for (const Case& c :
         {Case{"a commit per price record", 0, false, 2},
          Case{"one group on a long clock", 60'000, false, 1}, Case{"a preview", 0, true, 0}}) {
        SCOPED_TRACE(c.what);
        VAccess inventory;
        ASSERT_EQ(openInventory(inventory), status::Success);
        ScriptedHost host;
        MemorySource source("123,5,6\n404,1,1\n456,7,8\n");
        PriceListReader prices(source);
        UpdateRun run(inventory, host, -1, false, 1000, nullptr, c.dryRun);
        // Set before apply(), which does the whole run in one call.
        run.setCommitInterval(std::chrono::milliseconds(c.intervalMs));
        const RunOutcome outcome = run.apply(prices);
        EXPECT_EQ(outcome.end, RunOutcome::End::Completed);
        // The count is 3 in each pass, though the first has already stored these costs and the
        // preview commits nothing: it counts the records matched, not the values that differ.
        EXPECT_EQ(outcome.updateCount, 3);
        EXPECT_EQ(outcome.commits, c.commits);
    }
}

}  // namespace
}  // namespace kx::test
