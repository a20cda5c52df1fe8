// The run with a commit interval, on an inventory whose records lie in another order
// than the price list's: it finds every record first and writes them in the file's
// order, and must leave what the run line by line leaves; what another program changes
// meanwhile stays, and a Cancel keeps exactly what was committed.

#include <QAbstractButton>
#include <algorithm>
#include <chrono>
#include <thread>
#include <tuple>

#include "app/run_details.h"
#include "engine/run_journal.h"
#include "recordmgr/vaccess.h"
#include "tests/app/window_fixture.h"

namespace kx::test {
namespace {

Row item(const std::string& number, int store, const std::string& style, Row more = {}) {
    Row row = {{"Item Number", number},  {"Store Number", std::to_string(store)},
               {"Style", style},         {"Replacement Cost", "1.00"},
               {"Current Cost", "0.00"}, {"Mark Up", "0"},
               {"Resale Price", "9.99"}, {"MSRP", "8.88"}};
    for (const auto& [k, v] : more) row[k] = v;
    return row;
}

// Inserted out of the list's order, stores mixed, so that the file's order and the
// list's differ at every step.
const std::vector<Row> kRecords = {
    item("B1", 1, "00200"),
    item("A1", 1, "00100"),
    item("C1", 2, "00300"),
    item("B2", 2, "00200"),
    item("A2", 2, "00100", {{"Current Cost", "3.00"}}),
    item("C2", 1, "00300"),
    item("A3", 3, "00100"),
    item("X1", 1, "00999"),
};
const std::vector<std::pair<std::string, int>> kItems = {
    {"B1", 1}, {"A1", 1}, {"C1", 2}, {"B2", 2}, {"A2", 2}, {"C2", 1}, {"A3", 3}, {"X1", 1}};
// Style 100 twice: its records get both lines, the later one's prices last.
const char* const kList = "100,5,6\n200,7,8\n404,1,1\n100,9,10\n300,2,3\n";

// A change the journal keeps: its price line, the record, its bytes before and after.
using Change = std::tuple<std::int64_t, std::int64_t, Bytes, Bytes>;

class FileOrderRunTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        installSettings();
        // Long enough that a run of a few records is one group after the plan.
        setSetting("POS", "CommitMilliseconds", "1000");
    }

    // Opens the window on `folder`, sets the options and runs Start with Yes to its
    // questions (and OK to the completion when one is expected).
    void run(const std::string& folder, bool retail, int storeLimit, bool expectCompletion = true) {
        dialogs.shown.clear();
        captions.clear();
        pump.count = 0;
        openWindow(dataFolder(folder));
        if (checked("mnuUpdateRetailPrice") != retail) click("mnuUpdateRetailPrice");
        if (storeLimit != -1) {
            dialogs.answerText(QString::number(storeLimit));
            click("mnuLimitStore");
        }
        dialogs.answer(Answer::Yes);
        if (retail) dialogs.answer(Answer::Yes);
        if (expectCompletion) dialogs.answer(Answer::Ok);
        click("cmdStart");
    }

    QString lastText() const { return message(dialogs.shown.size() - 1).text; }
    bool completionShown() const {
        return std::any_of(dialogs.shown.begin(), dialogs.shown.end(), [](const auto& box) {
            return !box.isInput && box.message.title == "Operation Complete";
        });
    }

    std::vector<Row> records(const std::string& folder) const {
        std::vector<Row> rows;
        for (const auto& [number, store] : kItems) rows.push_back(record(number, store, folder));
        return rows;
    }

    // The journal's first run on `folder`: its row and its changes, sorted.
    JournalRun journalled(const std::string& folder, std::vector<Change>& changes) const {
        RecordFile file;
        JournalRun row;
        EXPECT_EQ(file.Open(dataFile(folder), OpenMode::ReadOnly), status::Success);
        EXPECT_EQ(ReadRun(file, 1, row), status::Success);
        changes.clear();
        EXPECT_EQ(ForEachChange(file, 1, false,
                                [&](const JournalChange& c) {
                                    changes.emplace_back(c.reference, c.position, c.before,
                                                         c.after);
                                    return true;
                                }),
                  status::Success);
        std::sort(changes.begin(), changes.end());
        return row;
    }

    // A field the fixture's record() does not read.
    std::string fieldOf(const std::string& number, int store, const char* field) const {
        VAccess table;
        EXPECT_EQ(openInventory(table), status::Success);
        table.setKeyIndex(0);
        table.setField("Item Number", QString::fromStdString(number));
        table.setField("Store Number", QString::number(store));
        EXPECT_EQ(table.GetEqual(), status::Success) << number;
        return table.Field(QString::fromLatin1(field)).toStdString();
    }

    // A second program's change of record `number` in `folder`, written at once.
    void changeElsewhere(const std::string& folder, const std::string& number, int store,
                         const char* field, const char* value) {
        VAccess other;
        ASSERT_EQ(openInventory(other, folder), status::Success);
        other.setKeyIndex(0);
        other.setField("Item Number", QString::fromStdString(number));
        other.setField("Store Number", QString::number(store));
        ASSERT_EQ(other.GetEqual(), status::Success) << number;
        if (field) {
            ASSERT_TRUE(other.setField(field, value));
            ASSERT_EQ(other.Update(), status::Success);
        } else {
            ASSERT_EQ(other.Delete(), status::Success);
        }
    }
};

TEST_F(FileOrderRunTest, LeavesTheRecordsCountAndJournalOfTheRunLineByLine) {
    struct Case {
        const char* name;
        bool retail;
        int storeLimit;
        const char* text;
    };
    const Case cases[] = {
        {"every store, retail", true, -1, "10 Records were updated in your inventory."},
        {"store 1, costs only", false, 1, "4 Records were updated in your inventory."},
        {"store 2, retail", true, 2, "4 Records were updated in your inventory."},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string lineByLine = "Line" + std::to_string(++n);
        const std::string fileOrder = "File" + std::to_string(n);
        addRecords(kRecords, lineByLine);
        addRecords(kRecords, fileOrder);
        writePriceList(kList);

        setSetting("POS", "CommitMilliseconds", "0");
        run(lineByLine, c.retail, c.storeLimit);
        EXPECT_EQ(lastText(), c.text);
        setSetting("POS", "CommitMilliseconds", "1000");
        run(fileOrder, c.retail, c.storeLimit);
        EXPECT_EQ(lastText(), c.text);
        EXPECT_EQ(pump.count, 1) << "the plan yields to nothing; its writes went in one group";

        EXPECT_EQ(records(fileOrder), records(lineByLine));
        std::vector<Change> expected, written;
        const JournalRun a = journalled(lineByLine, expected);
        const JournalRun b = journalled(fileOrder, written);
        EXPECT_EQ(written, expected) << "each change with its price line, before and after";
        EXPECT_EQ(b.details.substr(b.details.find("updated=")),
                  a.details.substr(a.details.find("updated=")));
    }
    // The two lines of style 100 both wrote A1, the later one last.
    EXPECT_EQ(record("A1", 1, "File1")["Replacement Cost"], "9.00");
    EXPECT_EQ(record("A1", 1, "File1")["Current Cost"], "5.00");
    EXPECT_EQ(record("A2", 2, "File3")["Current Cost"], "3.00");
    // Store 1 only: the other stores' records as they were.
    EXPECT_EQ(record("B2", 2, "File2"), record("B2", 2, "Line2"));
    EXPECT_EQ(record("B2", 2, "File2")["Replacement Cost"], "1.00");
}

// Between the plan and the writes (the run's first yield), another program changes a
// record's quantity, moves one to another style and deletes one: the first is written
// over its change, keeping it; the others are left alone and not counted.
TEST_F(FileOrderRunTest, WhatAnotherProgramChangesAfterThePlanIsKept) {
    addRecords(kRecords);
    writePriceList(kList);
    pump.onYield = [&](int yield) {
        if (yield != 1) return;
        changeElsewhere("Data", "A1", 1, "Quantity On Hand", "7");
        changeElsewhere("Data", "B1", 1, "Style", "00555");
        changeElsewhere("Data", "C1", 2, nullptr, nullptr);
    };
    run("Data", true, -1);
    pump.onYield = nullptr;
    EXPECT_EQ(lastText(), "8 Records were updated in your inventory.");
    Row a1 = record("A1", 1);
    EXPECT_EQ(fieldOf("A1", 1, "Quantity On Hand"), "7");
    EXPECT_EQ(a1["Replacement Cost"], "9.00");
    EXPECT_EQ(a1["Resale Price"], "10.00");
    Row b1 = record("B1", 1);
    EXPECT_EQ(b1["Style"], "00555");
    EXPECT_EQ(b1["Replacement Cost"], "1.00");
    std::vector<Change> changes;
    journalled("Data", changes);
    EXPECT_EQ(changes.size(), 8u);
    for (const Change& c : changes) {
        EXPECT_NE(std::get<1>(c), 1) << "B1 (the first record) was journalled";
        EXPECT_NE(std::get<1>(c), 3) << "C1 (deleted) was journalled";
    }
}

// A Cancel while the run plans writes nothing; one while it writes keeps the records
// written before it, and the count the journal's run keeps is theirs.
TEST_F(FileOrderRunTest, CancelWhilePlanningWritesNothingAndWhileWritingKeepsTheCount) {
    struct Case {
        const char* name;
        const char* cancelAt;  // the caption at which Cancel is clicked
        int storeLimit;
        std::size_t written;
    };
    const Case cases[] = {
        {"planning: a record of another store passed over", "/", 1, 0},
        {"writing: the second record", "Updating A1", -1, 2},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = "Cancel" + std::to_string(++n);
        addRecords(kRecords, folder);
        writePriceList(kList);
        dialogs.shown.clear();
        openWindow(dataFolder(folder));
        const auto connection =
            QObject::connect(window.get(), &QWidget::windowTitleChanged, [&](const QString& title) {
                if (title == c.cancelAt) click("cmdCancel");
            });
        if (!checked("mnuUpdateRetailPrice")) click("mnuUpdateRetailPrice");
        if (c.storeLimit != -1) {
            dialogs.answerText(QString::number(c.storeLimit));
            click("mnuLimitStore");
        }
        dialogs.answer(Answer::Yes);
        dialogs.answer(Answer::Yes);
        click("cmdStart");
        QObject::disconnect(connection);
        EXPECT_FALSE(completionShown());

        std::vector<Change> changes;
        const JournalRun row = journalled(folder, changes);
        EXPECT_EQ(row.outcome, "cancelled");
        EXPECT_EQ(detailNumber(parseDetails(row.details), "updated"),
                  static_cast<std::int64_t>(c.written));
        // The first records in the file's order: B1 (position 1), then A1 (position 2).
        std::vector<std::int64_t> positions;
        for (const Change& change : changes) positions.push_back(std::get<1>(change));
        std::sort(positions.begin(), positions.end());
        std::vector<std::int64_t> first = {1, 2};
        first.resize(c.written);
        EXPECT_EQ(positions, first);
        const std::vector<Row> now = records(folder);
        for (std::size_t i = c.written; i < kItems.size(); ++i) {
            Row before = kRecords[i];
            before.erase("Item Number");
            before.erase("Store Number");
            EXPECT_EQ(now[i], before) << kItems[i].first;
        }
    }
}

// The window is served while the run plans, after each commit of the plan's groups: a
// Cancel there ends the run at the next price record, before the plan is made whole,
// with nothing written.
TEST_F(FileOrderRunTest, TheWindowIsServedWhileThePlanIsMadeAndACancelThereWritesNothing) {
    addRecords(kRecords);
    writePriceList(kList);
    setSetting("POS", "CommitMilliseconds", "1");
    dialogs.shown.clear();
    pump.count = 0;
    openWindow(dataFolder("Data"));
    // The spinner of a record passed over comes only while the plan is made; each takes
    // longer than the commit interval, so the plan's group ends at the next price line.
    int spinnersSeen = 0, spinnersAtYield = -1;
    const auto connection =
        QObject::connect(window.get(), &QWidget::windowTitleChanged, [&](const QString& title) {
            if (title.size() != 1) return;
            ++spinnersSeen;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        });
    pump.onYield = [&](int yield) {
        if (yield != 1) return;
        spinnersAtYield = spinnersSeen;
        click("cmdCancel");
    };
    if (!checked("mnuUpdateRetailPrice")) click("mnuUpdateRetailPrice");
    dialogs.answerText(QStringLiteral("1"));
    click("mnuLimitStore");
    dialogs.answer(Answer::Yes);
    dialogs.answer(Answer::Yes);
    click("cmdStart");
    QObject::disconnect(connection);
    pump.onYield = nullptr;

    // Records of stores 2 and 3 are passed over six times in the whole plan.
    EXPECT_GE(spinnersAtYield, 1);
    EXPECT_LT(spinnersAtYield, 6) << "the first yield came only once the plan was whole";
    EXPECT_FALSE(completionShown());
    std::vector<Change> changes;
    const JournalRun row = journalled("Data", changes);
    EXPECT_EQ(row.outcome, "cancelled");
    EXPECT_EQ(detailNumber(parseDetails(row.details), "updated"), 0);
    EXPECT_TRUE(changes.empty());
    const std::vector<Row> now = records("Data");
    for (std::size_t i = 0; i < kItems.size(); ++i) {
        Row before = kRecords[i];
        before.erase("Item Number");
        before.erase("Store Number");
        EXPECT_EQ(now[i], before) << kItems[i].first;
    }
}

}  // namespace
}  // namespace kx::test
