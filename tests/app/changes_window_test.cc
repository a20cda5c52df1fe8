// The changes window on a real change list with the real widgets: sorting by a header,
// searching, Save as CSV of what is shown, and Confirm mode's answer.

#include "app/changes_window.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/app/window_fixture.h"

namespace kx::test {
namespace {

// Drives the changes window over a small list and checks what it shows, what it writes to disk and
// what ask() returns. SetUp fills the shared list with five entries before a test opens a window
// on it. Each test queues its dialog answers and installs a hook first, then calls ask(); the hook
// receives the window while it is open, works its widgets and closes it, so ask() can return.
// Checks on the saved file, the recorded dialogs and the returned answer follow once ask() is
// done.
class ChangesWindowTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        QString why;
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no window is opened on
        // a list that could not be set up.
        ASSERT_TRUE(list.open(&why)) << why.toStdString();
        // The order is unsorted on purpose, and XA10 with XA9 tells text order from numeric order:
        // as text XA10 comes first, because '1' is less than '9'.
        const char* items[] = {"B2", "XA10", "C3", "XA9"};
        std::int64_t line = 1;
        for (const char* item : items) {
            ChangeEntry e;
            e.line = line++;
            e.item = QString::fromLatin1(item);
            e.store = QStringLiteral("1");
            e.style = QStringLiteral("00123");
            e.field = QStringLiteral("Replacement Cost");
            e.oldValue = QStringLiteral("1.00");
            e.newValue = QStringLiteral("2.00");
            list.add(e);
        }
        // The one entry with a warning, which is why the counts label must say that 1 row is
        // marked. Its item and store also differ from the other four, so a search for "xa" leaves
        // it out.
        ChangeEntry zero;
        zero.line = 5;
        zero.item = QStringLiteral("Z1");
        zero.store = QStringLiteral("2");
        zero.field = QStringLiteral("MSRP");
        zero.oldValue = QStringLiteral("8.88");
        zero.newValue = QStringLiteral("0");
        zero.note = QStringLiteral("the new price is 0");
        zero.warning = true;
        list.add(zero);
        ChangeCounts counts;
        counts.recordsToChange = 5;
        list.setCounts(counts);
        ASSERT_TRUE(list.finish(&why)) << why.toStdString();
    }

    // Reads the column through the view's model, so the texts come in the order and with the
    // filter the operator sees. The model may hand out its rows in portions, and rowCount() covers
    // just those fetched so far, hence the loop before reading.
    static QStringList column(ChangesWindow& w, int c) {
        auto* model = w.findChild<QTableView*>(QStringLiteral("table"))->model();
        while (model->canFetchMore({})) model->fetchMore({});
        QStringList texts;
        for (int r = 0; r < model->rowCount(); ++r) texts << model->index(r, c).data().toString();
        return texts;
    }

    // Binary mode keeps the bytes as they are, so two results can be compared for an exact match.
    // A file that can't be opened gives an empty string.
    static std::string readAll(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    ChangeList list;
};

TEST_F(ChangesWindowTest, SortsByAHeaderSearchesAndSavesWhatItShows) {
    const std::string csv = root() + "/shown.csv";
    // Queued before the window opens, because the save dialog is asked for inside the hook, while
    // ask() is still running.
    dialogs.answerText(QString::fromStdString(csv));
    ScopedService useHook(ChangesWindow::hookService(), [&](ChangesWindow& w) {
        EXPECT_EQ(column(w, kColumnItem), QStringList({"B2", "XA10", "C3", "XA9", "Z1"}))
            << "not first in the order the run met them";
        const QString counts = w.findChild<QLabel*>(QStringLiteral("counts"))->text();
        EXPECT_TRUE(counts.contains(QStringLiteral("1 row is marked"))) << counts.toStdString();

        auto* header = w.findChild<QTableView*>(QStringLiteral("table"))->horizontalHeader();
        // A header view takes its mouse events on its viewport. The point lies 5 pixels inside the
        // item column's section, and is worked out again for the second click.
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(kColumnItem) + 5, 5));
        const QStringList ascending = column(w, kColumnItem);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(kColumnItem) + 5, 5));
        const QStringList descending = column(w, kColumnItem);
        EXPECT_EQ(ascending, QStringList({"B2", "C3", "XA10", "XA9", "Z1"}));
        // No two items are equal, so descending order must be the exact reverse of ascending.
        QStringList reversed(ascending.rbegin(), ascending.rend());
        EXPECT_EQ(descending, reversed);

        auto* search = w.findChild<QLineEdit*>(QStringLiteral("search"));
        // Lower case typed against upper case items: the match must ignore case. The sort is
        // descending by now, so XA9 is expected before XA10.
        QTest::keyClicks(search, QStringLiteral("xa"));
        QTest::keyClick(search, Qt::Key_Return);  // searches now, and keeps the window open
        EXPECT_TRUE(w.isVisible());
        EXPECT_EQ(column(w, kColumnItem), QStringList({"XA9", "XA10"})) << "the sort was lost";
        EXPECT_EQ(w.findChild<QLabel*>(QStringLiteral("shown"))->text(),
                  QStringLiteral("2 of the rows hold \"xa\""));

        w.findChild<QPushButton*>(QStringLiteral("saveCsv"))->click();
        w.reject();
    });
    ChangesWindow window(ChangesWindow::Mode::Preview, list, "Preview Changes", "heading");
    EXPECT_FALSE(window.ask());
    std::ifstream in(csv, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Two of the five rows, in the order shown rather than by line number: 4 before 2. The style
    // keeps its leading zeros, and the empty note and flag still get their commas.
    EXPECT_EQ(text,
              "Line,Item Number,Store Number,Style,Field,Old Value,New Value,Note,Flag\r\n"
              "4,XA9,1,00123,Replacement Cost,1.00,2.00,,\r\n"
              "2,XA10,1,00123,Replacement Cost,1.00,2.00,,\r\n");
    // The save dialog is the sole one: a save that works shows no message after it.
    EXPECT_TRUE(dialogs.shown.size() == 1 && dialogs.shown[0].isSave);
}

TEST_F(ChangesWindowTest, ASaveThatFailsIsToldAndTheWindowStays) {
    // The folder does not exist, so the file can't be created. The Ok queued next answers the
    // message that reports this.
    dialogs.answerText(QString::fromStdString(root() + "/no such folder/x.csv"));
    dialogs.answer(Answer::Ok);
    ScopedService useHook(ChangesWindow::hookService(), [&](ChangesWindow& w) {
        w.findChild<QPushButton*>(QStringLiteral("saveCsv"))->click();
        EXPECT_TRUE(w.isVisible());
        w.reject();
    });
    ChangesWindow window(ChangesWindow::Mode::Report, list, "Last Update Report", "heading");
    window.ask();
    // Entry 0 is the save dialog and entry 1 the message; the assertion stops the test before
    // message(1) could read past the end.
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_TRUE(message(1).text.startsWith("The rows were not saved to "))
        << message(1).text.toStdString();
}

// Save as CSV goes where the batch run's report may: it is told, and writes nothing,
// where the operator chose the inventory or a link, even after agreeing to replace it.
TEST_F(ChangesWindowTest, SaveAsCsvRefusesTheInventoryAndALink) {
    addRecords({{{"Item Number", "A1"}, {"Store Number", "1"}}});
    const std::string inventory = dataFile();
    const std::string link = root() + "/link.csv";
    // The link leads to the inventory itself, so a save that followed it would show up as changed
    // inventory bytes.
    std::filesystem::create_symlink(inventory, link);
    const struct {
        std::string path;
        QString reason;
    } cases[] = {{inventory, "it is a record file, not a report"}, {link, "it is a symbolic link"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Both cases share one fixture, so the earlier case's dialogs must go for the count of 2
        // and message(1) to hold.
        dialogs.shown.clear();
        const std::string before = readAll(inventory);
        dialogs.answerText(QString::fromStdString(c.path));
        dialogs.answer(Answer::Ok);
        ScopedService useHook(ChangesWindow::hookService(), [&](ChangesWindow& w) {
            w.findChild<QPushButton*>(QStringLiteral("saveCsv"))->click();
            w.reject();
        });
        ChangesWindow window(ChangesWindow::Mode::Preview, list, "Preview Changes", "heading");
        window.ask();
        ASSERT_EQ(dialogs.shown.size(), 2u);
        EXPECT_EQ(message(1).text.toStdString(),
                  QStringLiteral("The rows were not saved to %1: %2.")
                      .arg(QString::fromStdString(c.path), c.reason)
                      .toStdString());
        EXPECT_EQ(message(1).icon, Icon::Critical);
        EXPECT_EQ(readAll(inventory), before);
        // A save that renamed a finished file over the path would leave the inventory intact but
        // turn the link into a plain file.
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        // No temporary file of the save was left beside either.
        for (const auto& e :
             std::filesystem::directory_iterator(std::filesystem::path(c.path).parent_path())) {
            // The directory iterator skips "." and "..", so a leading dot here can only belong to
            // a real hidden file.
            EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
        }
    }
}

TEST_F(ChangesWindowTest, ConfirmModeSaysWhichButtonWasChosen) {
    struct Case {
        const char* button;
        bool expected;
    } cases[] = {{"confirm", true}, {"cancel", false}};
    for (const Case& c : cases) {
        ScopedService useHook(ChangesWindow::hookService(), [&](ChangesWindow& w) {
            // Enter is never the undo's: it could come from the search box.
            QTest::keyClick(&w, Qt::Key_Return);
            EXPECT_TRUE(w.isVisible());
            // It presses a button that has the focus, as Space does.
            auto* button = w.findChild<QPushButton*>(QString::fromLatin1(c.button));
            button->setFocus();
            // focusWidget() names the child that would get the focus even if the window isn't the
            // active one, so this doesn't depend on the desktop activating it.
            ASSERT_EQ(w.focusWidget(), button);
            QTest::keyClick(button, Qt::Key_Return);
            EXPECT_FALSE(w.isVisible());
        });
        ChangesWindow window(ChangesWindow::Mode::Confirm, list, "Undo Last Update", "heading");
        EXPECT_EQ(window.ask(), c.expected) << c.button;
    }
}

}  // namespace
}  // namespace kx::test
