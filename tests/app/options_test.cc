// The Options menu: the data folder with its reopen, the retail-price option and the
// store limit.

#include <sys/stat.h>

#include <QFile>

#include "tests/app/window_fixture.h"
#include "tests/support/holder.h"

namespace kx::test {
namespace {

// Drives the Options menu through scripted dialogs and checks what each choice leaves in the
// window, the settings and the open inventory. Answers are queued on dialogs before the click,
// because the click runs the whole exchange of boxes; afterwards dialogs.shown holds the boxes in
// order, read by input() and message(). Most folder tests move the window to K:\Other, which SetUp
// fills with one record. The last two tests have a Holder take that folder's file first, so that
// opening it fails until the hold ends.
class OptionsTest : public WindowTest {
protected:
    // The record goes to Other so that K:\Other has an inventory to open, while K:\Nothing, used
    // below, has none.
    void SetUp() override {
        WindowTest::SetUp();
        installSettings();
        addRecords({{{"Item Number", "O1"}, {"Style", "00123"}}}, "Other");
    }
    // A missing box or a message box at this index adds a failure and gives an empty spec, so the
    // test runs on to its other checks. The spec is static because a reference to it is returned.
    const InputBoxSpec& input(std::size_t i) const {
        static const InputBoxSpec none;
        if (i >= dialogs.shown.size() || !dialogs.shown[i].isInput) {
            ADD_FAILURE() << "box " << i << " is not an input box";
            return none;
        }
        return dialogs.shown[i].input;
    }
};

TEST_F(OptionsTest, FolderWithoutFinalBackslashIsSavedAndReopenedWithIt) {
    MainWindow& w = openWindow("K:\\Data\\");
    dialogs.answerText("K:\\Other");
    click("mnuSetDatabase");
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(input(0).prompt, "Enter Database Location");
    EXPECT_EQ(input(0).title, "Database Location");
    EXPECT_EQ(input(0).defaultText, "K:\\Data\\") << "the Path setting";
    EXPECT_EQ(w.DataFolder, "K:\\Other\\");
    EXPECT_EQ(setting("COSTUPDATER", "FOLDER"), "K:\\Other\\");
    EXPECT_EQ(w.btrInventory.FilePath(), "K:\\Other\\inventory.btr");
    EXPECT_EQ(w.btrInventory.DictionaryPath(), "K:\\");
    EXPECT_EQ(w.btrInventory.Table(), "Inventory");
    EXPECT_TRUE(w.btrInventory.isOpen());
    EXPECT_EQ(w.btrInventory.StatusCode(), status::Success);
    EXPECT_EQ(setting("POS", "Path"), "K:\\Data\\") << "Path is only read";
}

// A read-only POS.ini refuses the save, as Windows refuses it: told, the file as it was,
// and the folder serves this session all the same.
TEST_F(OptionsTest, AReadOnlySettingsFileRefusesTheSaveWithAMessage) {
    MainWindow& w = openWindow();
    const std::string ini = root() + "/config/Kestrix/POS.ini";
    ASSERT_EQ(::chmod(ini.c_str(), 0444), 0);
    // The whole file is compared later, not just the FOLDER key. A failed open gives an empty
    // array, which would differ from a file with content.
    const QByteArray before = [&] {
        QFile f(QString::fromStdString(ini));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    dialogs.answerText("K:\\Other\\");
    dialogs.answer(Answer::Ok);
    click("mnuSetDatabase");
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(message(1).title, "Setting Not Saved");
    EXPECT_EQ(message(1).text, QStringLiteral("The database location was not saved: %1 is "
                                              "read-only.")
                                   .arg(QString::fromStdString(ini)));
    QFile after(QString::fromStdString(ini));
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), before);
    EXPECT_EQ(w.DataFolder, "K:\\Other\\");
    EXPECT_TRUE(w.btrInventory.isOpen());
    ::chmod(ini.c_str(), 0644);
}

// The refused folder comes back as the default text with its final backslash added, so the typed
// text is completed before the second box appears. Both boxes are input boxes; no message stands
// between them.
TEST_F(OptionsTest, FolderWithoutTheFileAsksAgainWithoutAWord) {
    MainWindow& w = openWindow();
    dialogs.answerText("K:\\Nothing");
    dialogs.answerText("K:\\Other\\");
    click("mnuSetDatabase");
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(input(1).defaultText, "K:\\Nothing\\");
    EXPECT_EQ(w.DataFolder, "K:\\Other\\");
    EXPECT_TRUE(w.btrInventory.isOpen());
}

// Box 0 takes a folder without an inventory, box 1 gets the empty text that counts as Cancel, box
// 2 is the quit question, and No leads to box 3, which starts again from the Path setting.
TEST_F(OptionsTest, CancelThenNoShowsThePathSettingAgain) {
    MainWindow& w = openWindow();
    dialogs.answerText("K:\\Nothing");
    dialogs.answerText("");
    dialogs.answer(Answer::No);
    dialogs.answerText("K:\\Other\\");
    click("mnuSetDatabase");
    ASSERT_EQ(dialogs.shown.size(), 4u);
    EXPECT_EQ(message(2).text, "Do you want to quit this program now?");
    EXPECT_EQ(message(2).title, "Quit Program?");
    EXPECT_EQ(message(2).buttons, Buttons::YesNo);
    EXPECT_EQ(message(2).defaultAnswer, Answer::Yes);
    EXPECT_EQ(message(2).icon, Icon::None);
    EXPECT_EQ(input(3).defaultText, "K:\\Data\\") << "not the folder typed before";
    EXPECT_EQ(w.DataFolder, "K:\\Other\\");
    EXPECT_FALSE(w.isUnloaded());
}

TEST_F(OptionsTest, CancelThenYesEndsAndSavesNothing) {
    MainWindow& w = openWindow();
    dialogs.answerText("");
    dialogs.answer(Answer::Yes);
    click("mnuSetDatabase");
    EXPECT_EQ(dialogs.shown.size(), 2u);
    EXPECT_TRUE(w.isUnloaded());
    EXPECT_FALSE(w.btrInventory.isOpen());
    // "<missing>" is how setting() reports that no FOLDER was written.
    EXPECT_EQ(setting("COSTUPDATER", "FOLDER"), "<missing>");
}

// The option starts on, so the first click clears the mark and the second sets it again.
TEST_F(OptionsTest, UpdateRetailPriceToggles) {
    openWindow();
    click("mnuUpdateRetailPrice");
    EXPECT_FALSE(checked("mnuUpdateRetailPrice"));
    click("mnuUpdateRetailPrice");
    EXPECT_TRUE(checked("mnuUpdateRetailPrice"));
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(OptionsTest, StoreNumberAnswers) {
    // Halves go to the even neighbour: 2.5 gives 2, but 3.5 gives 4. Reading stops at a character
    // that cannot belong to a number, so 7abc gives 7. Blanks are passed over even between digits,
    // and an empty answer is store 0, not a cancel.
    const std::pair<const char*, int> cases[] = {
        {"5", 5}, {"-1", -1}, {"2.5", 2}, {"3.5", 4}, {"7abc", 7}, {"", 0}, {" 1 2", 12},
    };
    MainWindow& w = openWindow();
    for (const auto& [answer, store] : cases) {
        SCOPED_TRACE(answer);
        dialogs.shown.clear();
        dialogs.answerText(answer);
        click("mnuLimitStore");
        ASSERT_EQ(dialogs.shown.size(), 1u);
        EXPECT_EQ(input(0).prompt,
                  "Enter the Store Number to Run this Utility for (Use -1 for all Stores)");
        EXPECT_EQ(input(0).title, "Store Number");
        EXPECT_EQ(input(0).defaultText, "-1");
        EXPECT_EQ(w.StoreLimit, store);
        EXPECT_TRUE(checked("mnuLimitStore"));
        // The second choice clears the mark, and every store is chosen again.
        click("mnuLimitStore");
        // Still one box: taking the limit off asks nothing.
        EXPECT_EQ(dialogs.shown.size(), 1u);
        EXPECT_FALSE(checked("mnuLimitStore"));
        EXPECT_EQ(w.StoreLimit, -1);
    }
}

TEST_F(OptionsTest, StoreNumberOutsideSixteenBitsIsAskedAgain) {
    MainWindow& w = openWindow();
    // The first two lie one step beyond each end of the range. 1e9 is refused only if its exponent
    // is read; taken as 1 it would pass.
    for (const char* wrong : {"32768", "-32769", "1e9"}) {
        SCOPED_TRACE(wrong);
        dialogs.shown.clear();
        dialogs.answerText(wrong);
        dialogs.answer(Answer::Ok);
        dialogs.answerText("32767");
        click("mnuLimitStore");
        ASSERT_EQ(dialogs.shown.size(), 3u);
        EXPECT_EQ(message(1).text, "Store numbers go from -32768 to 32767.");
        EXPECT_EQ(message(1).title, "Store Number");
        // The refused number is not offered again, unlike a refused folder.
        EXPECT_EQ(input(2).defaultText, "-1");
        EXPECT_EQ(w.StoreLimit, 32767);
        // Takes the limit off, so that the next click asks for a number instead of clearing the
        // mark.
        click("mnuLimitStore");
    }
    dialogs.shown.clear();
    dialogs.answerText("-32768");
    click("mnuLimitStore");
    EXPECT_EQ(w.StoreLimit, -32768);
}

const char* const kFileLocked =
    "The Record Manager has reported that the File is locked by another process! Choose Retry "
    "to try again.";

TEST_F(OptionsTest, InventoryHeldByAnotherProcessIsOpenedAgainOnRetryUntilCancel) {
    // The hold must stand before the folder is chosen, or the first open would succeed.
    Holder holder({"exclusive", dataFile("Other")});
    ASSERT_EQ(holder.state(), "ready");
    MainWindow& w = openWindow();
    dialogs.answerText("K:\\Other");
    dialogs.answer(Answer::Retry);
    dialogs.answer(Answer::Cancel);
    click("mnuSetDatabase");
    ASSERT_EQ(dialogs.shown.size(), 3u);
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(message(i).text, kFileLocked);
        EXPECT_EQ(message(i).title, "Record Locked");
    }
    EXPECT_FALSE(w.btrInventory.isOpen());
    EXPECT_EQ(w.btrInventory.StatusCode(), status::FileInUse);
    EXPECT_EQ(setting("COSTUPDATER", "FOLDER"), "K:\\Other\\") << "saved before the reopen";
    EXPECT_FALSE(w.isUnloaded());
}

TEST_F(OptionsTest, RetryOpensOnceTheOtherProcessLetsGo) {
    Holder holder({"exclusive", dataFile("Other")});
    ASSERT_EQ(holder.state(), "ready");
    MainWindow& w = openWindow();
    dialogs.answerText("K:\\Other\\");
    dialogs.answer(Answer::Retry);
    // Runs while a box is up, before its answer takes effect, so the file is let go between the
    // failed open and the Retry. The folder box comes first and is passed over.
    dialogs.onShow = [&](const ScriptedDialogs::Shown& box) {
        if (!box.isInput) {
            EXPECT_TRUE(holder.release());
        }
    };
    click("mnuSetDatabase");
    // The callback refers to the local holder, which goes out of scope before the fixture's
    // dialogs do.
    dialogs.onShow = nullptr;
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(message(1).title, "Record Locked");
    EXPECT_TRUE(w.btrInventory.isOpen());
    EXPECT_EQ(w.btrInventory.StatusCode(), status::Success);
}

}  // namespace
}  // namespace kx::test
