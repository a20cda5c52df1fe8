// The main window: start-up from the settings and the command line, its controls and
// menus, Cancel, Exit and the close box while idle.

#include <QAccessible>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <filesystem>
#include <fstream>

#include "platform/paths.h"
#include "platform/windows.h"
#include "tests/app/window_fixture.h"

namespace kx::test {
namespace {

const QString kOpenFailed = QStringLiteral(
    "Opening the inventory file failed.  Use the Options Menu to choose your inventory "
    "location.");

// Without installSettings no folder is set; SetUp has saved just the drive mappings, so the window
// falls back to its own defaults under C:\Kestrix\. The one answer is queued first because load()
// runs inside openWindow and shows the box before it returns.
TEST_F(WindowTest, StartsWithTheDefaultsWhenNothingIsSet) {
    dialogs.answer(Answer::Ok);
    MainWindow& w = openWindow();
    EXPECT_EQ(w.DictionaryFolder, "C:\\Kestrix\\");
    EXPECT_EQ(w.DataFolder, "C:\\Kestrix\\Data\\");
    EXPECT_EQ(w.StoreLimit, -1);
    EXPECT_FALSE(w.MarkupMode);
    EXPECT_FALSE(w.CancelRequested);
    EXPECT_FALSE(w.RunInProgress);
    EXPECT_EQ(w.btrInventory.FilePath(), "C:\\Kestrix\\Data\\inventory.btr");
    EXPECT_FALSE(w.btrInventory.isOpen());
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(message(0).text, kOpenFailed);
    EXPECT_EQ(message(0).title, "Status " + QString::number(w.btrInventory.StatusCode()));
    EXPECT_NE(w.btrInventory.StatusCode(), status::Success);
    EXPECT_TRUE(w.isVisible()) << "the window opens all the same";
    EXPECT_EQ(setting("POS", "Path"), "<missing>") << "nothing is written at start-up";
}

TEST_F(WindowTest, StartsFromTheSettings) {
    installSettings();
    MainWindow& w = openWindow();
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_EQ(w.DictionaryFolder, "K:\\");
    EXPECT_EQ(w.DataFolder, "K:\\Data\\");
    EXPECT_EQ(w.btrInventory.DictionaryPath(), "K:\\");
    EXPECT_EQ(w.btrInventory.Table(), "Inventory");
    EXPECT_EQ(w.btrInventory.FilePath(), "K:\\Data\\inventory.btr");
    EXPECT_TRUE(w.btrInventory.isOpen());
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.windowTitle(), "Update Wholesale Prices");
    const auto loaded = LoadedWindows::instance().all();
    EXPECT_NE(std::find(loaded.begin(), loaded.end(), &w), loaded.end());
}

TEST_F(WindowTest, MarkupModeOnlyForTheExactBusname) {
    const std::pair<const char*, bool> cases[] = {
        {"M & T Boots", true},   {"m & t boots", false},  {"M & T BOOTS", false},
        {"M & T Boots ", false}, {" M & T Boots", false}, {"", false},
    };
    for (const auto& [busname, markup] : cases) {
        SCOPED_TRACE(busname);
        installSettings(QString::fromLatin1(busname));
        EXPECT_EQ(openWindow().MarkupMode, markup);
        // openWindow constructs the new window before the old one is destroyed, so without this
        // close the previous round's window would still be loaded at that moment.
        window->close();
    }
}

// The setting is pointed at a folder that the fixture does not create, so the table can open only
// if the folder from the command line was used.
TEST_F(WindowTest, CommandLineReplacesThePathSetting) {
    installSettings();
    setSetting("POS", "Path", "K:\\Elsewhere\\");
    MainWindow& w = openWindow("K:\\Data\\");
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_EQ(w.DataFolder, "K:\\Data\\");
    EXPECT_TRUE(w.btrInventory.isOpen());
}

TEST_F(WindowTest, CommandLineWithoutFinalBackslashFailsToOpen) {
    installSettings();
    dialogs.answer(Answer::Ok);
    MainWindow& w = openWindow("K:\\Data");
    EXPECT_EQ(w.DataFolder, "K:\\Data");
    EXPECT_EQ(w.btrInventory.FilePath(), "K:\\Datainventory.btr");
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(message(0).text, kOpenFailed);
    EXPECT_EQ(message(0).title, "Status 12");
    EXPECT_EQ(message(0).icon, Icon::Critical);
    EXPECT_EQ(message(0).buttons, Buttons::Ok);
    EXPECT_FALSE(w.btrInventory.isOpen());
    EXPECT_TRUE(w.isVisible());
}

// The program's name is left out, one blank goes between the words and nothing is trimmed: "Data\"
// followed by " x" gives two blanks, the joining one and the word's own. With no words the text is
// empty.
TEST(CommandLine, IsTheArgumentsJoinedWithSingleBlanks) {
    const char* none[] = {"costupdater"};
    EXPECT_EQ(commandLineText(1, none), "");
    const char* one[] = {"costupdater", "K:\\Data\\"};
    EXPECT_EQ(commandLineText(2, one), "K:\\Data\\");
    const char* split[] = {"costupdater", "K:\\My", "Data\\", " x"};
    EXPECT_EQ(commandLineText(4, split), "K:\\My Data\\  x");
}

TEST_F(WindowTest, CancelExitAndCloseBoxWhileIdleUnloadAndCloseTheTable) {
    installSettings();
    // click looks for a push button first and then for a menu action, so the first two ways go
    // through the same helper. For the close box the test calls close() itself.
    for (const char* way : {"cmdCancel", "mnuExit", "close box"}) {
        SCOPED_TRACE(way);
        MainWindow& w = openWindow();
        ASSERT_TRUE(w.btrInventory.isOpen());
        if (std::string(way) == "close box") {
            EXPECT_TRUE(w.close());
        } else {
            click(way);
        }
        // The window object lives on after it is unloaded, because the fixture owns it until the
        // next openWindow or TearDown; that is why w can still be asked here.
        EXPECT_TRUE(w.isUnloaded());
        EXPECT_FALSE(w.isVisible());
        EXPECT_FALSE(w.btrInventory.isOpen());
        const auto loaded = LoadedWindows::instance().all();
        EXPECT_EQ(std::find(loaded.begin(), loaded.end(), &w), loaded.end());
    }
}

// Turns twips, 1440 to the inch, into pixels. At 96 dpi 1215 twips are 1215 * 96 / 1440 = 81
// pixels; at 120 dpi they are 101.25, rounded to 101.
int scaled(int twips, double dpi) { return qRound(twips * dpi / 1440.0); }

TEST_F(WindowTest, ControlsSitAtTheirPlacesAndShowWhole) {
    installSettings();
    MainWindow& w = openWindow();
    const double dpiX = w.screen()->logicalDotsPerInchX();
    const double dpiY = w.screen()->logicalDotsPerInchY();
    const auto at = [&](int l, int t, int wd, int h) {
        return QRect(scaled(l, dpiX), scaled(t, dpiY), scaled(wd, dpiX), scaled(h, dpiY));
    };
    auto* label = w.findChild<QLabel*>("lblExplanation");
    auto* animation = w.findChild<QWidget*>("Animation1");
    auto* cancel = w.findChild<QPushButton*>("cmdCancel");
    auto* start = w.findChild<QPushButton*>("cmdStart");
    ASSERT_TRUE(label && animation && cancel && start);

    EXPECT_EQ(label->text(),
              "This program is designed to take the latest (OCT 2021) Corvane and Plover Glen "
              "Wholesale prices and place them into Kestrix's Inventory Replacement  Cost Field."
              "      PLEASE MAKE A BACKUP OF INVENTORY  BEFORE PROCEEDING.");
    EXPECT_EQ(cancel->text(), "Cancel");
    EXPECT_EQ(start->text(), "Start");
    EXPECT_EQ(animation->geometry(), at(120, 300, 6375, 795));
    EXPECT_EQ(cancel->geometry(), at(3975, 1530, 1215, 495));
    EXPECT_EQ(start->geometry(), at(5265, 1530, 1215, 495));
    // The label may be taller than its design height, since the text wraps differently with the
    // font in use. Position and width are exact, the height is a minimum, and the label may not
    // run into the buttons: at 96 dpi it starts at 19, is 54 pixels high or more, and its bottom
    // row may reach 102, where the buttons begin.
    const QRect labelAt = at(435, 285, 5535, 810);
    EXPECT_EQ(label->pos(), labelAt.topLeft());
    EXPECT_EQ(label->width(), labelAt.width());
    EXPECT_GE(label->height(), labelAt.height());
    EXPECT_LE(label->heightForWidth(label->width()), label->height()) << "the text shows whole";
    EXPECT_LE(label->geometry().bottom(), cancel->geometry().top());

    // Label and animation take up nearly the same area, so while idle the label shows and the
    // animation stays hidden.
    EXPECT_TRUE(label->isVisible());
    EXPECT_FALSE(animation->isVisible());
    // geometry() is relative to the parent widget, so this comparison relies on the controls being
    // direct children of the central widget.
    const QRect client = w.centralWidget()->rect();
    for (QWidget* control : {static_cast<QWidget*>(label), animation, static_cast<QWidget*>(cancel),
                             static_cast<QWidget*>(start)}) {
        EXPECT_TRUE(client.contains(control->geometry())) << control->objectName().toStdString();
    }
    EXPECT_GE(w.width(), scaled(6585, dpiX));
    EXPECT_GE(w.height(), scaled(2550, dpiY));
}

TEST_F(WindowTest, MenusHoldTheirItemsWithTheStartingMarks) {
    installSettings();
    MainWindow& w = openWindow();
    auto* file = w.findChild<QMenu*>("mnuFile");
    auto* options = w.findChild<QMenu*>("mnuOptions");
    ASSERT_TRUE(file && options);
    EXPECT_EQ(file->title(), "&File");
    EXPECT_EQ(options->title(), "&Options");
    // The list to read, the run's look before and after, then Exit as it always was.
    QStringList fileItems;
    // Separators become "-" and every other entry its object name and text, so a single list
    // comparison covers the order, the names, the wording and the shortcut letters.
    for (QAction* a : file->actions()) {
        fileItems << (a->isSeparator() ? QStringLiteral("-") : a->objectName() + u' ' + a->text());
    }
    EXPECT_EQ(fileItems, QStringList({"mnuOpenPriceList &Open Price List...", "-",
                                      "mnuPreviewChanges &Preview Changes...",
                                      "mnuLastReport Last Update &Report...",
                                      "mnuUndoLastUpdate &Undo Last Update...",
                                      "mnuItemHistory Item &History...", "-", "mnuExit &Exit"}));
    const QStringList names = {"mnuSetDatabase", "mnuUpdateRetailPrice", "mnuLimitStore"};
    const QStringList texts = {"Set Database Location to Update", "Update Retail Price",
                               "Limit to Store Number"};
    ASSERT_EQ(options->actions().size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(options->actions()[i]->objectName(), names[i]);
        EXPECT_EQ(options->actions()[i]->text(), texts[i]);
    }
    EXPECT_TRUE(checked("mnuUpdateRetailPrice"));
    EXPECT_FALSE(checked("mnuLimitStore"));
}

// An object without an accessible interface gives an empty name, so the caller's comparison fails
// instead of the test crashing on a null pointer.
QString accessibleName(QObject* o) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(o);
    return a ? a->text(QAccessible::Name) : QString();
}

// Names the direct children in order. The null test sits in the loop condition, so an object
// without an interface gives an empty list. Menu separators count as children too and show up as
// empty names.
QStringList childNames(QObject* o) {
    QStringList names;
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(o);
    for (int i = 0; a && i < a->childCount(); ++i) names << a->child(i)->text(QAccessible::Name);
    return names;
}

TEST_F(WindowTest, EveryControlAndMenuItemHasAnAccessibleName) {
    installSettings();
    MainWindow& w = openWindow();
    auto* label = w.findChild<QLabel*>("lblExplanation");
    EXPECT_EQ(accessibleName(label), label->text());
    EXPECT_EQ(accessibleName(w.findChild<QPushButton*>("cmdCancel")), "Cancel");
    EXPECT_EQ(accessibleName(w.findChild<QPushButton*>("cmdStart")), "Start");
    EXPECT_FALSE(accessibleName(w.findChild<QWidget*>("Animation1")).isEmpty());
    EXPECT_EQ(childNames(w.menuBar()), QStringList({"File", "Options"}));
    EXPECT_EQ(childNames(w.findChild<QMenu*>("mnuFile")),
              QStringList({"Open Price List...", "", "Preview Changes...", "Last Update Report...",
                           "Undo Last Update...", "Item History...", "", "Exit"}));
    EXPECT_EQ(childNames(w.findChild<QMenu*>("mnuOptions")),
              QStringList({"Set Database Location to Update", "Update Retail Price",
                           "Limit to Store Number"}));
}

// The program itself, as started from a shell: it lies beside this test in the build.
struct ProgramRun {
    // False both when the program could not be started and when it ran out of time, so tests
    // assert it before they look at the other members.
    bool finished = false;
    bool crashed = false;
    int exitCode = -1;
    QString out, err;
};

// Unusable names a display platform that does not exist; NoneSet names none and takes away the
// session's display variables as well.
enum class Display { Unusable, NoneSet };

// Runs the program and waits for its end. The child gets a copy of this process's environment,
// including what SetUp put there with qputenv, so that inside a WindowTest it reads the settings
// saved by the test.
ProgramRun runCostupdater(const QStringList& args, Display display = Display::Unusable) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // No usable display platform: a program that made its QApplication would fail.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("no-such-platform"));
    if (display == Display::NoneSet) {
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(QString::fromLatin1(name));
    }
    process.setProcessEnvironment(env);
    process.start(programFolder() + QStringLiteral("costupdater"), args);
    ProgramRun run;
    // Waits up to 60 seconds. If the program is still running then, the QProcess kills it when it
    // goes out of scope at the end of this function.
    run.finished = process.waitForFinished(60000);
    run.crashed = process.exitStatus() == QProcess::CrashExit;
    run.exitCode = process.exitCode();
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

// With runCostupdater's default display no window can open, so exit code 0 with the right output
// shows that the flag was answered without one. Exit code 2 marks words that are refused, and 1 a
// display that cannot be opened.
TEST(CommandLineFlags, AnsweredBeforeAnyWindow) {
    const QString version = QStringLiteral("costupdater " KX_VERSION "\n");
    const QString usage = QStringLiteral(
        "usage: costupdater [--store-folder] [--price-list FILE] [--layout NAME] "
        "[DATA-FOLDER]\n");
    // An empty errStart asks for an empty standard error, while an empty outStart asks nothing of
    // standard output, as every text starts with the empty one.
    struct Case {
        QStringList args;
        int exitCode;
        QString outStart;  // standard output begins with it (all of it for --version)
        QString errStart;
    };
    const Case cases[] = {
        {{"--version"}, 0, version, {}},
        {{"K:\\Data\\", "--version"}, 0, version, {}},
        {{"--help"}, 0, usage, {}},
        {{"--price-list", "/tmp/list.csv", "--help"}, 0, usage, {}},
        {{"-h"}, 0, usage, {}},
        {{"--price-list"}, 2, {}, "costupdater: --price-list needs a FILE"},
        {{"--price-list="}, 2, {}, "costupdater: --price-list needs a FILE"},
        {{"--layout"}, 2, {}, "costupdater: --layout needs a NAME"},
        {{"--layout=../eu"}, 2, {}, "costupdater: --layout needs a plain name"},
        {{"--batch", "--layout", "eu.toml"}, 2, {}, "costupdater: --layout needs a plain name"},
        // A word that looks like an option is one, in either mode, never the data folder.
        {{"--bogus"}, 2, {}, "costupdater: unknown option --bogus\nusage: costupdater"},
        {{"-x", "K:\\Data\\"}, 2, {}, "costupdater: unknown option -x\n"},
        {{"K:\\Data\\", "--versions"}, 2, {}, "costupdater: unknown option --versions\n"},
        {{"--Help"}, 2, {}, "costupdater: unknown option --Help\n"},
        {{"-"}, 2, {}, "costupdater: unknown option -\n"},
        {{"--store-folder=yes"}, 2, {}, "costupdater: --store-folder takes no value\n"},
        {{"--batch", "--bogus"}, 2, {}, "costupdater: unknown option --bogus"},
        {{"--batch", "-h5"}, 2, {}, "costupdater: unknown option -h5"},
        {{"--batch", "--dry-run=1"}, 2, {}, "costupdater: --dry-run takes no value"},
        {{"--batch", "--store-folder=1"}, 2, {}, "costupdater: --store-folder takes no value"},
        {{"--batch", "--store=x"}, 2, {}, "costupdater: --store needs a store number"},
        // Read as given, the window's words get as far as the display.
        {{"--price-list=/tmp/list.csv", "K:\\Data\\"},
         1,
         {},
         "costupdater: no display can be opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        const ProgramRun run = runCostupdater(c.args);
        ASSERT_TRUE(run.finished);
        EXPECT_FALSE(run.crashed) << run.err.toStdString();
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
        EXPECT_TRUE(run.out.startsWith(c.outStart)) << run.out.toStdString();
        // A comparison of the start would let extra lines after the version pass, so it is
        // compared in full. The help is longer than its usage line, so one line from further down
        // is looked for as well.
        if (c.outStart == version) {
            EXPECT_EQ(run.out, version);
        } else if (c.outStart == usage) {
            EXPECT_TRUE(run.out.contains("--price-list FILE  the price list"));
        }
        if (c.errStart.isEmpty()) {
            EXPECT_EQ(run.err, QString());
        } else {
            EXPECT_TRUE(run.err.startsWith(c.errStart)) << run.err.toStdString();
        }
    }
}

// --store-folder makes the dictionary folder (K:\ here) the program's folder: the list is
// read there, not beside the program in the build, and a store folder that is not there
// is told before anything is read.
TEST_F(WindowTest, TheStoreFolderIsTheProgramsFolderWhenAskedFor) {
    installSettings();
    // The style is stored as 00123 and the list says 123; the two must match for the run to find
    // its one record to change.
    addRecords({{{"Item Number", "A1"}, {"Store Number", "1"}, {"Style", "00123"}}});
    // Written straight into root(), which is K:\, and not into the program folder that
    // writePriceList uses. The stream is a temporary, closed at the end of the statement, so the
    // file is complete before the program starts.
    std::ofstream(root() + "/CVOCT2021COST.CSV", std::ios::binary) << "123,5,9\r\n";
    struct Case {
        QString dictionaryFolder;
        int exitCode;
        QString says;  // on standard error
    };
    const Case cases[] = {
        {"K:\\", 0, QString::fromStdString(" from " + root() + "/CVOCT2021COST.CSV\n")},
        {"K:\\Missing\\", 3,
         QString::fromStdString("the store folder K:\\Missing\\ (" + root() +
                                "/Missing/) cannot be entered: No such file or directory")},
        {"\\\\nowhere\\share\\", 3,
         "the store folder \\\\nowhere\\share\\ (setting DDFPath) is no folder on this "
         "machine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dictionaryFolder.toStdString());
        // Saved before the run, because the child is a separate process and its arguments do not
        // name the folder.
        setSetting("POS", "DDFPath", c.dictionaryFolder);
        const ProgramRun run = runCostupdater({"--batch", "--dry-run", "--store-folder"});
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(c.says)) << run.err.toStdString();
        if (c.exitCode == 0) {
            EXPECT_TRUE(run.out.startsWith("1 record to change")) << run.out.toStdString();
        }
    }
}

TEST(CommandLineFlags, TheWindowWithoutADisplaySaysSoInOneLine) {
    for (const Display display : {Display::NoneSet, Display::Unusable}) {
        const ProgramRun run = runCostupdater({"K:\\Data\\"}, display);
        ASSERT_TRUE(run.finished);
        EXPECT_FALSE(run.crashed) << run.err.toStdString();
        EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
        EXPECT_TRUE(run.err.startsWith("costupdater: no display")) << run.err.toStdString();
        // Exactly one line break, so nothing else, such as Qt's own messages about its platform
        // plugins, may reach the user.
        EXPECT_EQ(run.err.count(u'\n'), 1) << run.err.toStdString();
        EXPECT_EQ(run.out, QString());
    }
}

// Holds one inventory record and a list beside the program that would set its cost to 99.00. The
// lists named by the tests carry other costs, so the cost found afterwards tells which list was
// read, and 1.00 that none was.
class PriceListFileTest : public WindowTest {
protected:
    // The base SetUp goes first: it makes the folders, the drive mapping and the table that the
    // calls after it write to.
    void SetUp() override {
        WindowTest::SetUp();
        installSettings();
        addRecords({{{"Item Number", "A1"},
                     {"Store Number", "1"},
                     {"Style", "00123"},
                     {"Replacement Cost", "1.00"},
                     {"Current Cost", "0.00"},
                     {"Mark Up", "0"},
                     {"Resale Price", "9.99"},
                     {"MSRP", "8.88"}}});
        // The list beside the program, which a list named on the command line replaces.
        writePriceList("123,99,99\n");
    }
    void writeFile(const std::string& relative, const std::string& bytes) {
        const std::filesystem::path path = root() + "/" + relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // Start run to its end with the price list `given` (none: as the window found it),
    // answering every question Yes; its one record updated.
    MainWindow& startWith(const QString& given) {
        MainWindow& w = openWindow();
        w.PriceListFile = given;
        // The boxes come up inside click, so their answers are queued before it and used in this
        // order: Yes, Yes, then Ok for the closing message.
        dialogs.answer(Answer::Yes);
        dialogs.answer(Answer::Yes);
        dialogs.answer(Answer::Ok);
        click("cmdStart");
        // Had no box been shown, the index would wrap round to the largest size_t, which message()
        // reports as a failure instead of reading there.
        EXPECT_EQ(message(dialogs.shown.size() - 1).text,
                  "1 Records were updated in your inventory.");
        dialogs.shown.clear();
        return w;
    }
};

TEST_F(PriceListFileTest, TheNamedListIsTheOneRead) {
    struct Case {
        const char* name;
        std::string written;  // under the test's root, which is drive K:
        QString given;        // the name as the command line gave it
        const char* cost;
    };
    // The record keeps its cost from round to round, 1.00, 5.00, 6.00, 7.00, so each row needs a
    // cost of its own to prove that its list was read. In the last row the letters of folder and
    // file differ from those on disk, and the list must still be found.
    const Case cases[] = {
        {"local path", "lists/new.csv", QString::fromStdString(root() + "/lists/new.csv"), "5.00"},
        {"suite path", "lists/october.csv", "K:\\lists\\october.csv", "6.00"},
        {"letters in another case", "Prices/NOVEMBER.CSV", "K:\\prices\\november.csv", "7.00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.written, std::string("123,") + c.cost + ",6\n");
        MainWindow& w = startWith(c.given);
        EXPECT_EQ(record("A1")["Replacement Cost"], c.cost);
        EXPECT_TRUE(w.isUnloaded());
    }
}

// Without a list on the command line, the setting PriceList of [COSTUPDATER] names it,
// a suite path as the data folder is; without either, the list beside the program.
TEST_F(PriceListFileTest, TheSettingNamesTheListWhenTheCommandLineDoesNot) {
    writeFile("lists/set.csv", "123,4,6\n");
    writeFile("lists/named.csv", "123,3,6\n");
    struct Case {
        const char* name;
        QString setting, given;
        const char* cost;
    };
    // LISTS in the first row must find the folder lists. In the last row the setting is saved
    // empty, not removed, and that counts as no setting: the list beside the program gives 99.00.
    const Case cases[] = {
        {"the setting", "K:\\LISTS\\set.csv", {}, "4.00"},
        {"the command line over the setting", "K:\\lists\\set.csv", "K:\\lists\\named.csv", "3.00"},
        {"beside the program", {}, {}, "99.00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setSetting("COSTUPDATER", "PriceList", c.setting);
        startWith(c.given);
        EXPECT_EQ(record("A1")["Replacement Cost"], c.cost);
    }
}

// The window's message stays as it is; where the list was looked for goes to the event
// log, for whoever looks there.
TEST_F(PriceListFileTest, AMissingListLeavesTheFolderItWasLookedForInInTheEventLog) {
    std::filesystem::remove(root() + "/program/" + kPriceListName);
    setSetting("COSTUPDATER", "PriceList", "K:\\lists\\gone.csv");
    openWindow();
    dialogs.answer(Answer::Ok);
    click("cmdStart");
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(message(0).title, "K:\\lists\\gone.csv Not Found");
    const auto entries = events();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].value("event_id").toInt(), 105);
    EXPECT_EQ(entries[0].value("folder").toString(), QString::fromStdString(root() + "/lists/"));
    EXPECT_TRUE(entries[0].value("text").toString().contains(
        "the price list gone.csv is not in " + QString::fromStdString(root()) +
        "/lists/ (the setting PriceList of section [COSTUPDATER] in POS.ini)"))
        << entries[0].value("text").toString().toStdString();
}

TEST_F(PriceListFileTest, AMissingNamedListIsToldByTheNameGiven) {
    const QString cases[] = {QString::fromStdString(root() + "/lists/none.csv"),
                             "K:\\lists\\none.csv"};
    for (const QString& given : cases) {
        SCOPED_TRACE(given.toStdString());
        MainWindow& w = openWindow();
        w.PriceListFile = given;
        dialogs.answer(Answer::Ok);
        click("cmdStart");
        ASSERT_EQ(dialogs.shown.size(), 1u);
        EXPECT_EQ(message(0).title, given + " Not Found");
        EXPECT_EQ(message(0).icon, Icon::Critical);
        EXPECT_TRUE(w.isUnloaded());
        EXPECT_EQ(record("A1")["Replacement Cost"], "1.00") << "nothing is read or written";
        // Emptied because each round asserts that exactly one box was shown.
        dialogs.shown.clear();
    }
}

}  // namespace
}  // namespace kx::test
