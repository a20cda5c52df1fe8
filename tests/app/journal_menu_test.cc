// The File menu's journal items on real record files: Preview Changes shows what Start
// then writes, every run leaves a report, Last Update Report shows it, and Undo Last
// Update gives the inventory back as it was, passing over what changed since.

#include <unistd.h>

#include <QAbstractItemModel>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTableView>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "app/changes_window.h"
#include "recordmgr/vaccess.h"
#include "tests/app/window_fixture.h"
#include "tests/support/child_process.h"
#include "tools/command.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;

Row item(const std::string& number, int store, const std::string& style, Row more = {}) {
    Row row = {{"Item Number", number},  {"Store Number", std::to_string(store)},
               {"Style", style},         {"Replacement Cost", "1.00"},
               {"Current Cost", "1.00"}, {"Mark Up", "0"},
               {"Resale Price", "9.99"}, {"MSRP", "8.88"}};
    for (const auto& [k, v] : more) row[k] = v;
    return row;
}

using Table = std::vector<QStringList>;

// Every row the window's table shows, column by column as shown, fetching what the
// model holds back.
Table shownRows(ChangesWindow& w) {
    auto* view = w.findChild<QTableView*>(QStringLiteral("table"));
    Table rows;
    if (!view) {
        ADD_FAILURE() << "no table in the changes window";
        return rows;
    }
    QAbstractItemModel* model = view->model();
    while (model->canFetchMore({})) model->fetchMore({});
    for (int r = 0; r < model->rowCount(); ++r) {
        QStringList row;
        for (int c = 0; c < model->columnCount(); ++c) {
            row << model->data(model->index(r, c)).toString();
        }
        rows.push_back(row);
    }
    return rows;
}

QStringList headers(ChangesWindow& w) {
    auto* view = w.findChild<QTableView*>(QStringLiteral("table"));
    QStringList names;
    if (!view) return names;
    for (int c = 0; c < view->model()->columnCount(); ++c) {
        names << view->model()->headerData(c, Qt::Horizontal).toString();
    }
    return names;
}

// A CSV file's rows, without its header (RFC 4180 quoting, CR LF line ends).
Table csvRows(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Table rows;
    QStringList row;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row << QString::fromStdString(field);
            field.clear();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            row << QString::fromStdString(field);
            field.clear();
            rows.push_back(row);
            row.clear();
            ++i;
        } else {
            field += c;
        }
    }
    EXPECT_TRUE(field.empty() && row.isEmpty()) << path << " does not end with CR LF";
    if (!rows.empty()) rows.erase(rows.begin());
    return rows;
}

class JournalMenuTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        installSettings();
        hook_.emplace(ChangesWindow::hookService(), [this](ChangesWindow& w) {
            ++windowsShown;
            title = w.windowTitle();
            rows = shownRows(w);
            columns = headers(w);
            if (auto* counts = w.findChild<QWidget*>(QStringLiteral("counts"))) {
                countsText = counts->property("text").toString();
            }
            if (auto* heading = w.findChild<QWidget*>(QStringLiteral("heading"))) {
                headingText = heading->property("text").toString();
            }
            if (confirm) {
                w.accept();
            } else {
                w.reject();
            }
        });
    }
    void TearDown() override {
        hook_.reset();
        WindowTest::TearDown();
    }
    std::optional<ScopedService<ChangesWindow::Hook>> hook_;

    // The inventory as kxutil exports it.
    std::string exported(const std::string& name) {
        const std::string csv = root() + "/" + name + ".csv";
        std::ostringstream out, err;
        tool::Io io{out, err};
        const std::vector<std::string> args = {"export", dataFile(), csv,        "--dictionary",
                                               root(),   "--table",  "Inventory"};
        EXPECT_EQ(tool::runKxutil(args, io), 0) << err.str();
        std::ifstream in(csv, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Gives fields of a record new values through the table control, as a terminal does.
    bool changeRecord(const std::string& number, int store, const Row& values) {
        VAccess table;
        if (openInventory(table) != status::Success) return false;
        table.setKeyIndex(0);
        table.setField("Item Number", QString::fromStdString(number));
        table.setField("Store Number", QString::number(store));
        if (table.GetEqual() != status::Success) return false;
        for (const auto& [name, value] : values) {
            table.setField(QString::fromStdString(name), QString::fromStdString(value));
        }
        return table.Update() == status::Success;
    }

    std::vector<std::string> reports() const {
        std::vector<std::string> found;
        const fs::path folder = root() + "/Data/Reports";
        if (!fs::exists(folder)) return found;
        for (const auto& e : fs::directory_iterator(folder)) found.push_back(e.path().string());
        std::sort(found.begin(), found.end());
        return found;
    }

    // The rows of changes alone: Item, Store, Style, Field, Old, New.
    static Table changes(const Table& all) {
        Table out;
        for (const QStringList& r : all) {
            if (!r[4].isEmpty()) out.push_back(r.mid(1, 6));
        }
        return out;
    }

    // Two records of style 123 in two stores, one of 456 already at the list's cost and
    // retail price whose MSRP goes to 0, and one of 789, not on the list. The list also
    // has a style no record has and a cost that is not a number.
    void addStandardRecords() {
        addRecords({item("A1", 1, "00123"), item("A2", 2, "00123"),
                    item("B1", 1, "00456",
                         {{"Replacement Cost", "7.00"},
                          {"Current Cost", "7.00"},
                          {"Resale Price", "0.00"}}),
                    item("C1", 1, "00789")});
    }

    int windowsShown = 0;
    bool confirm = true;
    QString title, countsText, headingText;
    QStringList columns;
    Table rows;
};

constexpr const char* kPriceList =
    "123,5.00,12.50\r\n"
    "456,7.00,0.00\r\n"
    "999,1.00,2.00\r\n"
    "555,abc,3.00\r\n";

TEST_F(JournalMenuTest, PreviewShowsWhatStartThenWritesAndWritesNothing) {
    addStandardRecords();
    writePriceList(kPriceList);
    const std::string before = exported("before");
    openWindow();
    click("mnuPreviewChanges");
    ASSERT_EQ(windowsShown, 1);
    EXPECT_EQ(title, "Preview Changes");
    EXPECT_EQ(columns, QStringList({"Line", "Item Number", "Store Number", "Style", "Field",
                                    "Old Value", "New Value", "Note", "Flag"}));
    EXPECT_EQ(exported("after-preview"), before) << "a preview wrote to the inventory";
    EXPECT_FALSE(window->isUnloaded());
    EXPECT_EQ(window->windowTitle(), "Update Wholesale Prices");
    const Table preview = rows;
    EXPECT_TRUE(countsText.contains("records to change")) << countsText.toStdString();

    // Every field that changes: B1's cost and retail price are already as the list says,
    // its MSRP goes to 0; a current cost that is not 0 is kept.
    const Table expected = {
        {"A1", "1", "00123", "Replacement Cost", "1.00", "5.00"},
        {"A1", "1", "00123", "Resale Price", "9.99", "12.50"},
        {"A1", "1", "00123", "MSRP", "8.88", "12.5"},
        {"A2", "2", "00123", "Replacement Cost", "1.00", "5.00"},
        {"A2", "2", "00123", "Resale Price", "9.99", "12.50"},
        {"A2", "2", "00123", "MSRP", "8.88", "12.5"},
        {"B1", "1", "00456", "MSRP", "8.88", "0"},
    };
    Table previewChanges = changes(preview);
    std::sort(previewChanges.begin(), previewChanges.end());
    Table sortedExpected = expected;
    std::sort(sortedExpected.begin(), sortedExpected.end());
    EXPECT_EQ(previewChanges, sortedExpected);
    bool unmatched = false, unread = false;
    for (const QStringList& r : preview) {
        unmatched = unmatched || (r[3] == "00999" && r[0] == "3");
        unread = unread || (r[0] == "4" && r[4].isEmpty());
    }
    EXPECT_TRUE(unmatched) << "the style no record has is not listed";
    EXPECT_TRUE(unread) << "the line that cannot be read is not listed";
    // The flagged rows first, with their reasons: B1's price set to 0, then the costs
    // that go from 1.00 to 5.00, in the order the run met them.
    ASSERT_GE(preview.size(), 3u);
    const auto flagged = [](const QStringList& r) { return QStringList({r[1], r[4], r[8]}); };
    EXPECT_EQ(flagged(preview[0]), QStringList({"B1", "MSRP", "zero-price"}));
    EXPECT_EQ(flagged(preview[1]), QStringList({"A1", "Replacement Cost", "big-change"}));
    EXPECT_EQ(flagged(preview[2]), QStringList({"A2", "Replacement Cost", "big-change"}));
    EXPECT_EQ(preview[1][7], "a change of +400%, more than 50%");
    EXPECT_TRUE(preview[3][8].isEmpty());
    EXPECT_TRUE(
        countsText.contains("flagged: 1 record with a price of 0, 2 with a change of "
                            "more than 50%"))
        << countsText.toStdString();

    // Start writes exactly that, and its report lists the same rows.
    window.reset();
    runOnce();
    for (const auto& r : expected) {
        EXPECT_EQ(record(r[0].toStdString(), r[1].toInt())[r[3].toStdString()], r[5].toStdString());
    }
    const auto written = reports();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(fs::path(written[0]).filename().string().rfind("CostUpdate-", 0), 0u);
    Table reportChanges = changes(csvRows(written[0]));
    std::sort(reportChanges.begin(), reportChanges.end());
    EXPECT_EQ(reportChanges, sortedExpected);
    Table reportAll = csvRows(written[0]);
    Table previewAll = preview;
    std::sort(reportAll.begin(), reportAll.end());
    std::sort(previewAll.begin(), previewAll.end());
    EXPECT_EQ(reportAll, previewAll) << "the report and the preview differ";
}

// The window's run keeps its completion box; its flagged changes go to the report and to
// the event log, where the run's entry says what it did.
TEST_F(JournalMenuTest, TheRunsEntryInTheEventLogCountsItsFlaggedRecords) {
    addStandardRecords();
    writePriceList(kPriceList);
    runOnce();
    EXPECT_EQ(message(dialogs.shown.size() - 1).text, "3 Records were updated in your inventory.");
    const auto entries = events();
    ASSERT_EQ(entries.size(), 1u);
    const QJsonObject& e = entries[0];
    EXPECT_EQ(e.value("source").toString(), "KESTRIX");
    EXPECT_EQ(e.value("type").toInt(), 2) << "flagged changes written are worth a look";
    EXPECT_EQ(e.value("event_id").toInt(), 100);
    EXPECT_EQ(e.value("program").toString(), "costupdater");
    EXPECT_EQ(e.value("data_folder").toString(), dataFolder());
    EXPECT_EQ(e.value("outcome").toString(), "completed");
    EXPECT_EQ(e.value("run").toInt(), 1);
    EXPECT_EQ(e.value("records_written").toInt(), 3);
    EXPECT_EQ(e.value("flagged_records").toInt(), 3);
    EXPECT_EQ(e.value("flagged_zero_price").toInt(), 1);
    EXPECT_EQ(e.value("flagged_big_change").toInt(), 2);
    EXPECT_EQ(e.value("report").toString().toStdString(), reports().at(0));
    const Table report = csvRows(reports().at(0));
    EXPECT_EQ(std::count_if(report.begin(), report.end(),
                            [](const QStringList& r) { return !r[8].isEmpty(); }),
              3);
}

TEST_F(JournalMenuTest, LastUpdateReportShowsTheRunsRowsAndItsOutcome) {
    addStandardRecords();
    writePriceList(kPriceList);
    openWindow();
    dialogs.answer(Answer::Ok);
    click("mnuLastReport");
    ASSERT_EQ(dialogs.shown.size(), 1u) << "no run yet: a message, not an empty window";
    EXPECT_EQ(message(0).title, "Last Update Report");
    EXPECT_EQ(windowsShown, 0);
    window.reset();

    runOnce();
    openWindow();
    click("mnuLastReport");
    ASSERT_EQ(windowsShown, 1);
    EXPECT_EQ(title, "Last Update Report");
    Table shown = rows;
    Table report = csvRows(reports().at(0));
    std::sort(shown.begin(), shown.end());
    std::sort(report.begin(), report.end());
    EXPECT_EQ(shown, report);
    EXPECT_EQ(changes(shown).size(), 7u);
    // A past run's counts are what it changed, not what it would.
    EXPECT_TRUE(countsText.contains(" records changed")) << countsText.toStdString();
    EXPECT_FALSE(countsText.contains("to change")) << countsText.toStdString();
}

// The report's rows are made apart from the journal's reading, some thousands of
// changes at a time: a run of more changes than that lists every one, in the order the
// preview showed them.
TEST_F(JournalMenuTest, AReportOfManyThousandChangesListsThemAllInTheRunsOrder) {
    std::vector<Row> many;
    for (int i = 1; i <= 9000; ++i)
        many.push_back(item("N" + std::to_string(i), 1 + i % 3, "00123"));
    addRecords(many);
    // Changes that are not flagged, which the preview shows in the run's order.
    writePriceList("123,1.20,12.50\r\n");
    openWindow();
    click("mnuPreviewChanges");
    ASSERT_EQ(windowsShown, 1);
    const Table preview = changes(rows);
    ASSERT_EQ(preview.size(), 3u * 9000);
    window.reset();

    runOnce();
    const auto written = reports();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(changes(csvRows(written[0])), preview);
}

// The preview's rows are made apart from the run, some thousands of records at a time:
// the lines that change nothing (a style no record has, a line that cannot be read)
// stay where the list has them among the changes, in every such batch.
TEST_F(JournalMenuTest, APreviewOfManyThousandRecordsShowsEveryLineInTheListsOrder) {
    std::vector<Row> many;
    std::string list;
    std::vector<std::string> notes;  // "line style" of every line that changes nothing
    int line = 0;
    for (int i = 1; i <= 6000; ++i) {
        const std::string style = std::to_string(10000 + i);
        many.push_back(item("N" + std::to_string(i), 1, style));
        list += style + ",1.20,12.50\r\n";
        ++line;
        if (i % 97 == 0 || (i > 4090 && i < 4100)) {
            list += std::to_string(20000 + i) + ",1.20,12.50\r\n555,abc,3.00\r\n";
            notes.push_back(std::to_string(line + 1) + " " + std::to_string(20000 + i));
            notes.push_back(std::to_string(line + 2) + " ");  // unread, then its style
            notes.push_back(std::to_string(line + 2) + " 00555");
            line += 2;
        }
    }
    addRecords(many);
    writePriceList(list);
    openWindow();
    click("mnuPreviewChanges");
    ASSERT_EQ(windowsShown, 1);
    ASSERT_EQ(changes(rows).size(), 3u * 6000);
    std::vector<std::string> shownNotes;
    int last = 0;
    for (const QStringList& r : rows) {
        EXPECT_GE(r[0].toInt(), last) << "line " << r[0].toStdString() << " out of order";
        last = r[0].toInt();
        if (r[4].isEmpty()) shownNotes.push_back((r[0] + " " + r[3]).toStdString());
    }
    EXPECT_EQ(shownNotes, notes);
}

TEST_F(JournalMenuTest, AReportThatCannotBeWrittenIsToldOnceAndTheRunStands) {
    addStandardRecords();
    writePriceList(kPriceList);
    // A file where the Reports folder would be.
    std::ofstream(root() + "/Data/Reports") << "in the way";
    openWindow();
    dialogs.answer(Answer::Yes);
    dialogs.answer(Answer::Yes);
    dialogs.answer(Answer::Ok);
    dialogs.answer(Answer::Ok);
    click("cmdStart");
    ASSERT_EQ(dialogs.shown.size(), 4u);
    EXPECT_EQ(message(2).title, "Operation Complete");
    EXPECT_EQ(message(2).text, "3 Records were updated in your inventory.");
    EXPECT_EQ(message(3).title, "Report Not Written");
    EXPECT_EQ(record("A1")["Replacement Cost"], "5.00");
}

TEST_F(JournalMenuTest, UndoGivesBackTheExportByteForByteAndPassesOverWhatChangedSince) {
    addStandardRecords();
    writePriceList(kPriceList);
    const std::string before = exported("before");
    runOnce();
    dialogs.shown.clear();
    const std::string afterRun = exported("after-run");
    ASSERT_NE(afterRun, before);

    // A terminal's sale changes A2 after the run.
    ASSERT_TRUE(changeRecord("A2", 2, {{"Resale Price", "11.11"}}));

    openWindow();
    dialogs.answer(Answer::Ok);
    click("mnuUndoLastUpdate");
    ASSERT_EQ(windowsShown, 1);
    EXPECT_EQ(title, "Undo Last Update");
    // New value back to old for A1 and B1; A2 listed as left alone.
    Table undoChanges = changes(rows);
    std::sort(undoChanges.begin(), undoChanges.end());
    const Table restoring = {
        {"A1", "1", "00123", "MSRP", "12.5", "8.88"},
        {"A1", "1", "00123", "Replacement Cost", "5.00", "1.00"},
        {"A1", "1", "00123", "Resale Price", "12.50", "9.99"},
        {"B1", "1", "00456", "MSRP", "0", "8.88"},
    };
    EXPECT_EQ(undoChanges, restoring);
    bool leftAlone = false;
    for (const QStringList& r : rows) leftAlone = leftAlone || (r[1] == "A2" && r[4].isEmpty());
    EXPECT_TRUE(leftAlone) << "A2, changed since the run, is not listed";
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(message(0).title, "Undo Complete");
    EXPECT_TRUE(message(0).text.startsWith("2 Records were restored"))
        << message(0).text.toStdString();
    EXPECT_EQ(record("A1")["Replacement Cost"], "1.00");
    EXPECT_EQ(record("A2", 2)["Resale Price"], "11.11");
    EXPECT_EQ(reports().size(), 2u) << "the undo is a run with a report of its own";

    // Undo of the undo brings the run's values back to A1; then undoing that gives the
    // first state again except A2, which nobody restored: with A2 as before the run, the
    // export equals the one before the run byte for byte.
    dialogs.answer(Answer::Ok);
    click("mnuUndoLastUpdate");
    EXPECT_EQ(record("A1")["Replacement Cost"], "5.00");
    dialogs.answer(Answer::Ok);
    click("mnuUndoLastUpdate");
    ASSERT_TRUE(changeRecord(
        "A2", 2, {{"Replacement Cost", "1.00"}, {"Resale Price", "9.99"}, {"MSRP", "8.88"}}));
    EXPECT_EQ(exported("after-undo"), before);
}

TEST_F(JournalMenuTest, UndoOfARunStillGoingElsewhereIsRefusedNamingItsProgram) {
    addStandardRecords();
    writePriceList(kPriceList);
    runOnce();
    dialogs.shown.clear();
    const std::string afterRun = exported("after-run");
    // Another program's run on the inventory, begun and going on.
    ChildProcess going(commandLine(KX_RECORD_FILE_HELPER, {"run-held", dataFile(), "0", "0"}));
    ASSERT_EQ(going.readLine(), "ready");
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);

    openWindow();
    dialogs.answer(Answer::Ok);
    click("mnuUndoLastUpdate");
    EXPECT_EQ(windowsShown, 0);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(message(0).title, "Undo Last Update");
    EXPECT_EQ(message(0).text.toStdString(),
              "The last update cannot be undone: run 2 is still going (record_file_helper, pid " +
                  std::to_string(going.pid()) + " on " + host +
                  "); it can be undone once it has ended.  Nothing was changed.");
    EXPECT_EQ(exported("after-refusal"), afterRun);
    EXPECT_EQ(reports().size(), 1u);

    // Its report says it is going, and once its program is gone, that it never ended.
    click("mnuLastReport");
    EXPECT_TRUE(
        headingText.endsWith(QStringLiteral("still going (record_file_helper, pid %1 on %2).")
                                 .arg(going.pid())
                                 .arg(host)))
        << headingText.toStdString();
    going.kill();
    click("mnuLastReport");
    EXPECT_TRUE(headingText.endsWith(QStringLiteral("never ended (the program was stopped).")))
        << headingText.toStdString();
}

TEST_F(JournalMenuTest, UndoNotConfirmedWritesNothing) {
    addStandardRecords();
    writePriceList(kPriceList);
    runOnce();
    dialogs.shown.clear();
    const std::string afterRun = exported("after-run");
    confirm = false;
    openWindow();
    click("mnuUndoLastUpdate");
    EXPECT_EQ(windowsShown, 1);
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_EQ(exported("after-declined"), afterRun);
    EXPECT_EQ(reports().size(), 1u);
}

// A supplier's list somewhere else, in a layout of its own beside the dictionary.
class OpenPriceListTest : public JournalMenuTest {
protected:
    void SetUp() override {
        JournalMenuTest::SetUp();
        addStandardRecords();
        writePriceList(kPriceList);
        fs::create_directories(root() + "/pricelists");
        std::ofstream(root() + "/pricelists/eu.toml", std::ios::binary)
            << "separator = \";\"\ndecimal = \",\"\n"
               "[columns]\nstyle = \"Artikel\"\ncost = \"EK\"\nretail = \"UVP\"\n";
        fs::create_directories(root() + "/incoming");
    }
    QString supplierList(const std::string& bytes) {
        const std::string path = root() + "/incoming/eu.csv";
        std::ofstream(path, std::ios::binary) << bytes;
        return QString::fromStdString(path);
    }
    // Opens the window with --layout eu and chooses `list` with File > Open Price List.
    void openWithList(const QString& list) {
        openWindow();
        window->PriceLayoutName = QStringLiteral("eu");
        dialogs.answerText(list);
        click("mnuOpenPriceList");
        ASSERT_FALSE(dialogs.shown.empty());
        EXPECT_TRUE(dialogs.shown.back().isOpen);
    }
};

TEST_F(OpenPriceListTest, TheChosenListIsPreviewedAndRunByItsLayoutForThisSessionOnly) {
    // Cancel keeps the list beside the program.
    openWindow();
    dialogs.answerText(QString());
    click("mnuOpenPriceList");
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].open.title, "Open Price List");
    EXPECT_EQ(dialogs.shown[0].open.folder, QString::fromStdString(root() + "/program/"));
    click("mnuPreviewChanges");
    EXPECT_TRUE(
        headingText.startsWith("CVOCT2021COST.CSV in the specified layout, costs and "
                               "retail prices"))
        << headingText.toStdString();

    const QString list = supplierList("Artikel;EK;UVP\r\n123;6,00;13,50\r\n");
    dialogs.answerText(list);
    click("mnuOpenPriceList");
    window->PriceLayoutName = QStringLiteral("eu");
    click("mnuPreviewChanges");
    EXPECT_TRUE(headingText.startsWith(list + " in layout eu, costs and retail prices"))
        << headingText.toStdString();
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const QStringList& r) {
        return r.mid(0, 7) ==
               QStringList({"2", "A1", "1", "00123", "Replacement Cost", "1.00", "6.00"});
    })) << "the chosen list's line 2 sets A1's cost";

    dialogs.answer(Answer::Yes);
    dialogs.answer(Answer::Yes);
    dialogs.answer(Answer::Ok);
    click("cmdStart");
    ASSERT_TRUE(window->isUnloaded());
    EXPECT_EQ(record("A1")["Replacement Cost"], "6.00");
    EXPECT_EQ(record("A1")["Resale Price"], "13.50");
    EXPECT_EQ(dialogs.unanswered, 0);
    // Nothing of the choice outlives the session.
    EXPECT_EQ(setting("COSTUPDATER", "PriceList"), "<missing>");
}

TEST_F(OpenPriceListTest, AListThatDoesNotFitItsLayoutIsRefusedAtStartWithNothingWritten) {
    openWithList(supplierList("Artikel;EK;UVP\r\n123;6,00;13,50\r\n456;7.25;14,00\r\n"));
    const std::string before = exported("before");
    dialogs.answer(Answer::Yes);
    dialogs.answer(Answer::Yes);
    dialogs.answer(Answer::Ok);
    click("cmdStart");
    EXPECT_FALSE(window->isUnloaded());
    EXPECT_EQ(exported("after"), before);
    const MessageBoxSpec& refusal = dialogs.shown.back().message;
    EXPECT_EQ(refusal.icon, Icon::Critical);
    EXPECT_TRUE(refusal.text.contains("does not fit layout eu"));
    EXPECT_TRUE(refusal.text.contains(
        "line 3 of the price list does not fit layout eu: the cost \"7.25\" is not a number"))
        << refusal.text.toStdString();
    EXPECT_EQ(dialogs.unanswered, 0);
}

// The rows of item `item` among changes() rows, without the style, which a history
// has none of.
Table rowsOfItem(const Table& changeRows, const QString& item) {
    Table out;
    for (QStringList r : changeRows) {
        if (r[0] != item) continue;
        r[2].clear();
        out.push_back(r);
    }
    return out;
}

// File > Item History... asks for the item and lists what the journal holds of it, as
// the report shows the run's rows, each row naming its run; the report's Item History...
// opens the same for the row the cursor is on.
TEST_F(JournalMenuTest, ItemHistoryListsTheItemsChangesFromTheMenuAndFromTheReport) {
    addStandardRecords();
    writePriceList(kPriceList);
    runOnce();
    openWindow();
    click("mnuLastReport");
    ASSERT_EQ(windowsShown, 1);
    const Table ofA2 = rowsOfItem(changes(rows), "A2");
    ASSERT_FALSE(ofA2.empty());

    dialogs.answerText("A2");
    click("mnuItemHistory");
    ASSERT_EQ(windowsShown, 2);
    EXPECT_EQ(title, "Item History");
    ASSERT_FALSE(dialogs.shown.empty());
    EXPECT_TRUE(dialogs.shown.back().isInput);
    EXPECT_EQ(rowsOfItem(changes(rows), "A2"), ofA2);
    for (const QStringList& r : rows) {
        EXPECT_TRUE(r[7].startsWith("run 1, update, started ")) << r[7].toStdString();
    }

    // From the report: the cursor on A2's first row, then Item History...
    Table fromReport;
    QString nestedTitle;
    hook_.reset();
    hook_.emplace(ChangesWindow::hookService(), [&](ChangesWindow& w) {
        if (w.windowTitle() == "Item History") {
            nestedTitle = w.windowTitle();
            fromReport = shownRows(w);
            w.reject();
            return;
        }
        auto* view = w.findChild<QTableView*>(QStringLiteral("table"));
        const Table shown = shownRows(w);
        for (int r = 0; r < static_cast<int>(shown.size()); ++r) {
            if (shown[static_cast<std::size_t>(r)][1] == "A2") {
                view->setCurrentIndex(view->model()->index(r, 0));
                break;
            }
        }
        w.findChild<QPushButton*>(QStringLiteral("itemHistory"))->click();
        w.reject();
    });
    click("mnuLastReport");
    EXPECT_EQ(nestedTitle, "Item History");
    EXPECT_EQ(rowsOfItem(changes(fromReport), "A2"), ofA2);
}

TEST_F(JournalMenuTest, ItemHistoryOfAnItemWithNoRecordSaysSoAndShowsNoList) {
    addStandardRecords();
    openWindow();
    dialogs.answerText("ZZ9");
    dialogs.answer(Answer::Ok);
    click("mnuItemHistory");
    EXPECT_EQ(windowsShown, 0);
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(message(1).title, "Item History");
    EXPECT_TRUE(message(1).text.contains("no record of item ZZ9")) << message(1).text.toStdString();
}

}  // namespace
}  // namespace kx::test
