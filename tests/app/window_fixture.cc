/*
 * Gives each window test a small installation of its own under root(), with settings, a
 * dictionary, an inventory table and an event log, and puts scripted dialogs in place of real
 * ones. SetUp builds it, tests fill it with settings, records and a price list, and openWindow
 * loads a window that the fixture owns. Answers must be queued before the load or click that shows
 * their boxes. Afterwards the stored record, the logged events and the shown boxes tell what the
 * run did. The data lies in files on drive K or, with the server backend, in a fresh database on
 * drive S.
 */
#include "tests/app/window_fixture.h"

#include <QAction>
#include <QFile>
#include <QJsonDocument>
#include <QPushButton>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/price_list.h"
#include "engine/record_file.h"
#include "errorscreen/error_screen_adapter.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "recordmgr/vaccess.h"
#include "tests/support/pg_cluster.h"

namespace kx::test {

namespace fs = std::filesystem;

namespace {
// The window shows the real error screen, as in the program.
BtrieveErrorScreen realErrorScreen;
}  // namespace

void WindowTest::SetUp() {
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(root() + "/config"));
    // Set for the programs a test starts too; this process read its environment at start.
    qputenv("KESTRIX_EVENTLOG_FILE", QByteArray::fromStdString(root() + "/events.jsonl"));
    // Comes after the variables above are set, so that the environment read here holds the test's
    // own folders.
    useEnvironment_.emplace(environmentService(), Environment::read());
    useDialogs_.emplace(dialogsService(), dialogs);
    usePump_.emplace(eventPumpService(), pump);
    setErrorScreen(&realErrorScreen);
    if (backend_ == Backend::Server) {
        KX_NEED_PG_CLUSTER();
        const std::string database = PgCluster::shared().freshDatabase();
        ASSERT_FALSE(database.empty());
        setSetting("Drives", "S", QString::fromStdString(PgCluster::shared().socketUrl(database)));
        // The run's reports and journal are kept on this machine when the data is on a
        // server: here, not in the user's own.
        if (const char* home = std::getenv("XDG_DATA_HOME")) savedDataHome_ = home;
        // Kept apart from the saved value, because a variable that was not set before must be
        // unset again in TearDown, not put back as an empty one.
        movedDataHome_ = true;
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(root() + "/share"));
    }
    fs::create_directories(root() + "/Data");
    fs::create_directories(root() + "/program");
    ASSERT_TRUE(writeDemoDictionary(root()));
    ASSERT_TRUE(createTableFile("Inventory", dataFile()));
    // Needed with the server backend too: the data is then on S, but the dictionary stays in
    // root(), which the settings call K:\.
    setSetting("Drives", "K", QString::fromStdString(root()));
}

void WindowTest::TearDown() {
    // The window goes first, while the dialogs, event pump, error screen and environment it was
    // opened with are still in place.
    if (window) window->close();
    window.reset();
    useDialogs_.reset();
    usePump_.reset();
    setErrorScreen(nullptr);
    qunsetenv("KESTRIX_EVENTLOG_FILE");
    useEnvironment_.reset();
    if (movedDataHome_) {
        if (savedDataHome_) {
            qputenv("XDG_DATA_HOME", QByteArray::fromStdString(*savedDataHome_));
        } else {
            qunsetenv("XDG_DATA_HOME");
        }
    }
    EXPECT_EQ(dialogs.unanswered, 0) << "a box was shown that the test did not expect";
}

// A failed ASSERT leaves just this helper: the test is marked as failed, but its body goes on.
void WindowTest::setSetting(const QString& section, const QString& key, const QString& value) {
    ASSERT_TRUE(settings().save("POS", section, key, value));
}

QString WindowTest::setting(const QString& section, const QString& key) const {
    return settings().read("POS", section, key, "<missing>");
}

void WindowTest::installSettings(const QString& busname) {
    setSetting("POS", "DDFPath", "K:\\");
    setSetting("POS", "Path", dataFolder());
    setSetting("POS", "Busname", busname);
    // Lists written just before Start are taken at once.
    setSetting("POS", "PriceListSettleSeconds", "0");
    // Each price record committed and yielded on its own, so that a test can step the
    // run one record at a time; the grouping on a clock has tests of its own.
    setSetting("POS", "CommitMilliseconds", "0");
}

// Ends in a backslash because the window joins folder and file name without adding one.
QString WindowTest::dataFolder(const std::string& folder) const {
    return QString::fromStdString((backend_ == Backend::Server ? "S:\\" : "K:\\") + folder + "\\");
}

// With the server backend the name goes through localPath, which needs the mapping of drive S, so
// SetUp must have saved that first.
std::string WindowTest::dataFile(const std::string& folder) const {
    if (backend_ == Backend::Server) return localPath(dataFolder(folder) + "inventory.btr");
    return root() + "/" + folder + "/inventory.btr";
}

// Makes the table if the folder has none yet; further calls add to the same table. On a server the
// table is no local file, so RecordFile is asked instead of the file system.
void WindowTest::addRecords(const std::vector<Row>& rows, const std::string& folder) {
    if (backend_ == Backend::Server) {
        if (!RecordFile::Exists(dataFile(folder))) {
            ASSERT_TRUE(createTableFile("Inventory", dataFile(folder)));
        }
    } else if (!fs::exists(dataFile(folder))) {
        fs::create_directories(root() + "/" + folder);
        ASSERT_TRUE(createTableFile("Inventory", dataFile(folder)));
    }
    ASSERT_TRUE(insertRows(root(), "Inventory", dataFile(folder), rows));
}

void WindowTest::writePriceList(const std::string& bytes) {
    std::ofstream out(root() + "/program/" + kPriceListName, std::ios::binary);
    out << bytes;
    ASSERT_TRUE(out.good());
}

MainWindow& WindowTest::openWindow(const QString& commandLine) {
    window = std::make_unique<MainWindow>(commandLine);
    // The program folder and the title connection are set before load(), so that captions also
    // gets the titles set while loading. Assigning window above destroyed the previous one, and
    // references from earlier calls end with it.
    window->ProgramFolder = QString::fromStdString(root() + "/program/");
    QObject::connect(window.get(), &QWidget::windowTitleChanged,
                     [this](const QString& title) { captions << title; });
    window->load();
    return *window;
}

void WindowTest::runOnce() {
    openWindow();
    dialogs.answer(Answer::Yes);
    dialogs.answer(Answer::Yes);
    dialogs.answer(Answer::Ok);
    click("cmdStart");
    ASSERT_TRUE(window->isUnloaded());
}

std::int16_t WindowTest::openInventory(VAccess& table, const std::string& folder) const {
    table.setDictionaryPath(QString::fromStdString(root()));
    table.setTable("Inventory");
    table.setFilePath(QString::fromStdString(dataFile(folder)));
    return table.Open();
}

// Reads through a table object of its own, so it sees what is stored and not what the window
// holds. Item and store together pick the record by key 0. On failure the row comes back empty and
// the test is marked as failed.
Row WindowTest::record(const std::string& item, int store, const std::string& folder) const {
    VAccess table;
    Row row;
    if (openInventory(table, folder) != status::Success) {
        ADD_FAILURE() << "cannot open " << dataFile(folder) << ": "
                      << table.lastError().toStdString();
        return row;
    }
    table.setKeyIndex(0);
    table.setField("Item Number", QString::fromStdString(item));
    table.setField("Store Number", QString::number(store));
    if (table.GetEqual() != status::Success) {
        ADD_FAILURE() << "no record " << item << " in store " << store;
        return row;
    }
    for (const char* name :
         {"Style", "Replacement Cost", "Current Cost", "Mark Up", "Resale Price", "MSRP"}) {
        row[name] = table.Field(QString::fromLatin1(name)).toStdString();
    }
    return row;
}

// The log holds one JSON object to a line. No file means no events, and the empty piece after the
// last line break is skipped.
std::vector<QJsonObject> WindowTest::events() const {
    QFile file(QString::fromStdString(root() + "/events.jsonl"));
    std::vector<QJsonObject> entries;
    if (!file.open(QIODevice::ReadOnly)) return entries;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.isEmpty()) entries.push_back(QJsonDocument::fromJson(line).object());
    }
    return entries;
}

void WindowTest::click(const char* objectName) {
    if (auto* button = window->findChild<QPushButton*>(objectName)) {
        button->click();
    } else if (auto* item = window->findChild<QAction*>(objectName)) {
        item->trigger();
    } else {
        ADD_FAILURE() << "no control " << objectName;
    }
}

bool WindowTest::checked(const char* objectName) const {
    auto* item = window->findChild<QAction*>(objectName);
    EXPECT_NE(item, nullptr) << objectName;
    return item && item->isChecked();
}

// Input boxes are refused like an index past the end. The fallback is static because a reference
// is returned; a reference to a real box ends when dialogs.shown is cleared.
const MessageBoxSpec& WindowTest::message(std::size_t i) const {
    static const MessageBoxSpec none;
    if (i >= dialogs.shown.size() || dialogs.shown[i].isInput) {
        ADD_FAILURE() << "box " << i << " is not a message box (" << dialogs.shown.size()
                      << " shown)";
        return none;
    }
    return dialogs.shown[i].message;
}

}  // namespace kx::test
