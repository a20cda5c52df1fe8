#pragma once
// An installation of the price updater for one test: drive K: mapped to a temporary
// folder holding the dictionary (K:\), the Inventory file (K:\Data\inventory.btr) and
// the program's folder with the price list; settings in a temporary XDG_CONFIG_HOME;
// scripted dialogs, a stepped event pump and an event log in a file of its own.
//
// On the server back end the data folders are on drive S:, mapped to a fresh database
// of the private cluster (S:\Data\inventory.btr is URL#data/inventory.btr there); the
// dictionary and the program's folder stay on K:.

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "platform/dialogs.h"
#include "platform/environment.h"
#include "platform/event_pump.h"
#include "recordmgr/vaccess.h"
#include "tests/support/fixture.h"
#include "tests/support/record_place.h"

namespace kx::test {

class WindowTest : public ::testing::Test {
protected:
    explicit WindowTest(Backend backend = Backend::Sqlite) : backend_(backend) {}

    void SetUp() override;
    void TearDown() override;

    // A setting of application "POS".
    void setSetting(const QString& section, const QString& key, const QString& value);
    QString setting(const QString& section, const QString& key) const;  // "<missing>" when none
    // Settings of a normal installation: DDFPath K:\, Path dataFolder().
    void installSettings(const QString& busname = {});

    // Rows into the Inventory file of the data folder `folder` (made when missing).
    void addRecords(const std::vector<Row>& rows, const std::string& folder = "Data");
    void writePriceList(const std::string& bytes);

    // Makes and loads the main window (start-up runs; its messages go to `dialogs`).
    MainWindow& openWindow(const QString& commandLine = {});
    // Opens the window and runs Start with Yes to both questions and OK to the end; the
    // window then closes.
    void runOnce();
    // The record's field texts, read from the file by item and store.
    Row record(const std::string& item, int store = 1, const std::string& folder = "Data") const;

    // The event-log entries written so far (KESTRIX_EVENTLOG_FILE in the temporary folder).
    std::vector<QJsonObject> events() const;

    // Clicks a button or triggers a menu item of the window by object name.
    void click(const char* objectName);
    bool checked(const char* objectName) const;

    const MessageBoxSpec& message(std::size_t i) const;  // the i-th box shown, a message

    std::string root() const { return folder_.path(); }
    Backend backend() const { return backend_; }
    // The data folder `folder` as the suite names it: "K:\Data\", or "S:\Data\" on the
    // server.
    QString dataFolder(const std::string& folder = "Data") const;
    // Its Inventory file as the record engine opens it: a path in the temporary folder,
    // or the location on the server.
    std::string dataFile(const std::string& folder = "Data") const;
    // Opens the inventory in `folder` through the table control, as the program does; its
    // status.
    std::int16_t openInventory(VAccess& table, const std::string& folder = "Data") const;

    Backend backend_;
    TempFolder folder_;
    ScriptedDialogs dialogs;
    SteppedEventPump pump;
    std::unique_ptr<MainWindow> window;
    QStringList captions;  // every caption the window showed, in order

private:
    bool movedDataHome_ = false;  // to the temporary folder, for a run on the server
    std::optional<std::string> savedDataHome_;
    std::optional<ScopedService<const Environment>> useEnvironment_;
    std::optional<ScopedService<Dialogs>> useDialogs_;
    std::optional<ScopedService<EventPump>> usePump_;
};

}  // namespace kx::test
