#pragma once
// An installation of the price updater for one test: drive K: mapped to a temporary
// folder holding the dictionary (K:\), the Inventory file (K:\Data\inventory.btr) and
// the program's folder with the price list; settings in a temporary XDG_CONFIG_HOME;
// scripted dialogs and a stepped event pump.

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <memory>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "platform/dialogs.h"
#include "platform/event_pump.h"
#include "tests/support/fixture.h"

namespace kx::test {

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A setting of application "POS".
    void setSetting(const QString& section, const QString& key, const QString& value);
    QString setting(const QString& section, const QString& key) const;  // "<missing>" when none
    // Settings of a normal installation: DDFPath K:\, Path K:\Data\.
    void installSettings(const QString& busname = {});

    // Rows into K:\Data\inventory.btr (or another data folder under K:).
    void addRecords(const std::vector<Row>& rows, const std::string& folder = "Data");
    void writePriceList(const std::string& bytes);

    // Makes and loads the main window (start-up runs; its messages go to `dialogs`).
    MainWindow& openWindow(const QString& commandLine = {});
    // The record's field texts, read from the file by item and store.
    Row record(const std::string& item, int store = 1, const std::string& folder = "Data") const;

    // Clicks a button or triggers a menu item of the window by object name.
    void click(const char* objectName);
    bool checked(const char* objectName) const;

    const MessageBoxSpec& message(std::size_t i) const;  // the i-th box shown, a message

    std::string root() const { return folder_.path(); }
    std::string dataFile(const std::string& folder = "Data") const;

    TempFolder folder_;
    ScriptedDialogs dialogs;
    SteppedEventPump pump;
    std::unique_ptr<MainWindow> window;
    QStringList captions;  // every caption the window showed, in order
};

}  // namespace kx::test
