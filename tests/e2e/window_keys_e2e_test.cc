// The main window and Preview Changes driven by the keyboard alone, in the program's own
// virtual X display: real key presses sent from outside the program through XTEST. Each
// key is followed by waiting for the state it brings (a focus, a menu, a sort), never
// for a time.

#include <QAbstractButton>
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <set>

#include "app/changes_window.h"
#include "program.h"

namespace kx::test {
namespace {

constexpr int kWaitMs = 10'000;

Row item(const std::string& number, int store, const std::string& style) {
    return {{"Item Number", number},  {"Store Number", std::to_string(store)},
            {"Style", style},         {"Replacement Cost", "1.00"},
            {"Current Cost", "0.00"}, {"Resale Price", "9.99"},
            {"MSRP", "8.88"}};
}

QString focusName() {
    const QWidget* w = QApplication::focusWidget();
    return w ? w->objectName() : QString();
}

// The letter after "&" in a caption, in lower case; empty when it has none.
QString mnemonic(const QString& caption) {
    const qsizetype at = caption.indexOf(u'&');
    return at >= 0 && at + 1 < caption.size() ? caption.mid(at + 1, 1).toLower() : QString();
}

class WindowByKeys : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        ASSERT_TRUE(
            insertRows(root(), "Inventory", localFile("Data", "inventory.btr"),
                       {item("A1", 1, "00101"), item("B1", 1, "00202"), item("C1", 2, "00303")}));
        writePriceList("101,12.5,25\n202,7,14.99\n303,3.25,6.5\n");
        ASSERT_EQ(keys.state(), "ready");
    }

    // Presses and releases `key`, with `modifier` held when one is named.
    ::testing::AssertionResult press(const std::string& key, const std::string& modifier = {}) {
        std::vector<std::string> commands;
        if (!modifier.empty()) commands.push_back("down " + modifier);
        commands.push_back("down " + key);
        commands.push_back("up " + key);
        if (!modifier.empty()) commands.push_back("up " + modifier);
        for (const std::string& c : commands) {
            if (auto sent = keys(c); !sent) return sent;
        }
        return ::testing::AssertionSuccess();
    }

    // Tab once and waits for the focus to move; the name of the widget it moved to.
    QString tab() {
        const QWidget* before = QApplication::focusWidget();
        EXPECT_TRUE(press("Tab"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() != before; }, kWaitMs))
            << "Tab left the focus on " << focusName().toStdString();
        return focusName();
    }

    // Tabs at least once, until `name` has the focus; the widgets passed on the way,
    // from the one after the focus to `name`.
    QStringList tabTo(const QString& name) {
        QStringList passed{tab()};
        for (int i = 0; i < 12 && focusName() != name; ++i) passed << tab();
        EXPECT_EQ(focusName(), name) << passed.join(u' ').toStdString();
        return passed;
    }

    // The table sorted by the menu the keyboard opens (Menu or Shift+F10) on the current
    // cell, its item chosen by its letter.
    void sortByKeys(QTableView* table, const std::string& key, const std::string& modifier,
                    const std::string& letter, Qt::SortOrder order) {
        ASSERT_TRUE(press(key, modifier));
        ASSERT_TRUE(QTest::qWaitFor(
            [] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()) != nullptr; },
            kWaitMs))
            << key << " opened no menu";
        ASSERT_TRUE(press(letter));
        const QHeaderView* header = table->horizontalHeader();
        const int column = table->currentIndex().column();
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return !QApplication::activePopupWidget() &&
                       header->sortIndicatorSection() == column &&
                       header->sortIndicatorOrder() == order;
            },
            kWaitMs))
            << "column " << column << " not sorted by " << letter;
    }

    Keyboard keys;
};

TEST_F(WindowByKeys, TabEnterMnemonicsAndSortingReachEverything) {
    QStringList previewWalk;
    QString firstAscending, firstDescending;
    // Preview Changes: its Tab order, a column sorted both ways, then Alt+C.
    thenModal("kx::ChangesWindow", [&](QWidget* w) {
        ASSERT_TRUE(QTest::qWaitForWindowActive(w, kWaitMs));
        // Every caption's letter is its own.
        std::set<QString> letters;
        for (const QAbstractButton* b : w->findChildren<QAbstractButton*>()) {
            if (const QString m = mnemonic(b->text()); !m.isEmpty()) {
                EXPECT_TRUE(letters.insert(m).second) << "Alt+" << m.toStdString() << " twice";
            }
        }
        for (const QLabel* l : w->findChildren<QLabel*>()) {
            if (const QString m = mnemonic(l->text()); l->buddy() && !m.isEmpty()) {
                EXPECT_TRUE(letters.insert(m).second) << "Alt+" << m.toStdString() << " twice";
            }
        }
        // Round from the counts, as the window is laid out top to bottom, left to right.
        if (focusName() != QLatin1String("counts")) tabTo(QStringLiteral("counts"));
        previewWalk = tabTo(QStringLiteral("counts"));

        auto* table = w->findChild<QTableView*>(QStringLiteral("table"));
        ASSERT_NE(table, nullptr);
        tabTo(QStringLiteral("table"));
        ASSERT_TRUE(press("Right"));  // the Item Number column
        ASSERT_TRUE(QTest::qWaitFor([&] { return table->currentIndex().column() == 1; }, kWaitMs));
        sortByKeys(table, "Menu", {}, "a", Qt::AscendingOrder);
        firstAscending = table->model()->index(0, 1).data().toString();
        sortByKeys(table, "F10", "Shift_L", "d", Qt::DescendingOrder);
        firstDescending = table->model()->index(0, 1).data().toString();

        ASSERT_TRUE(press("c", "Alt_L"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !w->isVisible(); }, kWaitMs)) << "Alt+C closes";
    });
    thenMessage("Continue?", QMessageBox::Yes);
    thenMessage("Warning this operation is not reversible!", QMessageBox::Yes);
    thenMessage("Operation Complete", QMessageBox::Ok);

    const bool ended = runProgram(
        [&](MainWindow& w) {
            // Xvfb has no window manager to give the window the focus as it opens.
            w.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&w, kWaitMs));
            // Cancel, then Start, as they stand; the menus are Alt's.
            if (focusName() != QLatin1String("cmdCancel")) tabTo(QStringLiteral("cmdCancel"));
            const QStringList mainWalk = tabTo(QStringLiteral("cmdCancel"));
            EXPECT_EQ(mainWalk, QStringList({"cmdStart", "cmdCancel"}));

            // Alt+F, P: the preview, answered above; the focus comes back to Start.
            ASSERT_TRUE(press("f", "Alt_L"));
            auto* file = w.findChild<QMenu*>(QStringLiteral("mnuFile"));
            ASSERT_TRUE(QTest::qWaitFor([&] { return file->isVisible(); }, kWaitMs));
            ASSERT_TRUE(press("p"));
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return seen.size() == 1 && !QApplication::activeModalWidget(); }, kWaitMs));
            ASSERT_NE(w.focusWidget(), nullptr);
            EXPECT_EQ(w.focusWidget()->objectName(), "cmdStart");
            // What a window manager does as the window on top closes.
            w.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&w, kWaitMs));
            ASSERT_EQ(focusName(), "cmdStart");

            // Enter on Start starts the run, which ends the program when it is done.
            ASSERT_TRUE(press("Return"));
        },
        30);
    EXPECT_TRUE(ended) << "Enter on Start ran the update";

    EXPECT_EQ(previewWalk,
              QStringList({"search", "table", "saveCsv", "itemHistory", "close", "counts"}));
    EXPECT_EQ(firstAscending, "A1");
    EXPECT_EQ(firstDescending, "C1");
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].title, "Preview Changes");
    EXPECT_EQ(seen[3].title, "Operation Complete");
}

}  // namespace
}  // namespace kx::test
