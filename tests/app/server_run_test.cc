// The window's update run, its report and its undo on an inventory kept on a private
// PostgreSQL server: the data folder's drive mapped to the server in the settings.

#include <QTableView>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "app/changes_window.h"
#include "engine/record_file.h"
#include "engine/server_reply.h"
#include "platform/paths.h"
#include "recordmgr/exist.h"
#include "recordmgr/vaccess.h"
#include "tests/app/window_fixture.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/pg_cluster.h"
#include "tools/command.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;

Row item(const std::string& number, int store, const std::string& style) {
    return {{"Item Number", number},  {"Store Number", std::to_string(store)},
            {"Style", style},         {"Replacement Cost", "1.00"},
            {"Current Cost", "1.00"}, {"Mark Up", "0"},
            {"Resale Price", "9.99"}, {"MSRP", "8.88"}};
}

class ServerRunTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        KX_NEED_PG_CLUSTER();
        database = PgCluster::shared().freshDatabase();
        ASSERT_FALSE(database.empty());
        installSettings();
        setSetting("Drives", "S", QString::fromStdString(PgCluster::shared().tcpUrl(database)));
        setSetting("POS", "Path", "S:\\Store2\\Data\\");
        savedDataHome_ = qgetenv("XDG_DATA_HOME");
        hadDataHome_ = qEnvironmentVariableIsSet("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(root() + "/share"));
        // The records made here, then put on the server as kxutil copy would.
        addRecords({item("A1", 1, "00123"), item("A2", 2, "00123"), item("C1", 1, "00789")},
                   "Local");
        ASSERT_TRUE(copyRecordFile(dataFile("Local"), serverFile()));
        writePriceList("123,5.00,12.50\r\n999,1.00,2.00\r\n");
        acceptChanges_.emplace(ChangesWindow::hookService(), [](ChangesWindow& w) { w.accept(); });
    }
    void TearDown() override {
        acceptChanges_.reset();
        // The tests after this one in the process keep their own data home.
        if (hadDataHome_) {
            qputenv("XDG_DATA_HOME", savedDataHome_);
        } else {
            qunsetenv("XDG_DATA_HOME");
        }
        WindowTest::TearDown();
    }
    QByteArray savedDataHome_;
    bool hadDataHome_ = false;
    std::optional<ScopedService<ChangesWindow::Hook>> acceptChanges_;
    std::string database;

    std::string serverFile() const { return localPath("S:\\STORE2\\data\\Inventory.btr"); }

    // A field of a record on the server, read through the table control by its suite path.
    std::string field(const std::string& number, int store, const char* name) {
        VAccess table;
        table.setDictionaryPath(QString::fromStdString(root()));
        table.setTable("Inventory");
        table.setFilePath("S:\\Store2\\Data\\inventory.btr");
        if (table.Open() != status::Success) {
            ADD_FAILURE() << table.lastError().toStdString();
            return {};
        }
        table.setKeyIndex(0);
        table.setField("Item Number", QString::fromStdString(number));
        table.setField("Store Number", QString::number(store));
        if (table.GetEqual() != status::Success) return "<none>";
        return table.Field(QString::fromLatin1(name)).toStdString();
    }
};

TEST_F(ServerRunTest, StartWritesTheServersRecordsReportsThemHereAndUndoGivesThemBack) {
    EXPECT_EQ(Exist("S:\\Store2\\Data\\inventory.btr"), -1);
    EXPECT_EQ(Exist("S:\\Store2\\Data\\none.btr"), 0);
    runOnce();
    ASSERT_GE(dialogs.shown.size(), 3u);
    EXPECT_EQ(message(2).text, "2 Records were updated in your inventory.");
    EXPECT_EQ(field("A1", 1, "Replacement Cost"), "5.00");
    EXPECT_EQ(field("A2", 2, "Resale Price"), "12.50");
    EXPECT_EQ(field("C1", 1, "Replacement Cost"), "1.00");
    const fs::path reports = root() + "/share/kestrix/Reports";
    ASSERT_TRUE(fs::exists(reports)) << "no report on this machine";
    EXPECT_EQ(std::distance(fs::directory_iterator(reports), fs::directory_iterator()), 1);

    window.reset();
    dialogs.shown.clear();
    openWindow();
    dialogs.answer(Answer::Ok);
    click("mnuUndoLastUpdate");
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(message(0).title, "Undo Complete");
    EXPECT_EQ(field("A1", 1, "Replacement Cost"), "1.00");
    EXPECT_EQ(field("A2", 2, "Resale Price"), "9.99");
    std::string why;
    EXPECT_EQ(CheckRecordFile(serverFile(), why), status::Success) << why;
}

// A server gone between two price records: the next style's read fails, and the run
// ends as a failed write does, with the true count, instead of passing the rest over.
TEST_F(ServerRunTest, AServerGoneMidRunEndsTheRunAsFailedWithTheTrueCount) {
    setSetting("POS", "CommitMilliseconds", "0");
    writePriceList("123,5.00,12.50\r\n789,6.00,13.50\r\n");
    openWindow();
    pump.onYield = [](int yield) {
        std::string why;
        if (yield == 2) {
            EXPECT_TRUE(PgCluster::shared().stop(why)) << why;
        }
    };
    for (Answer a : {Answer::Yes, Answer::Yes, Answer::Ok, Answer::Ok, Answer::Ok}) {
        dialogs.answer(a);
    }
    click("cmdStart");
    pump.onYield = nullptr;
    std::string why;
    ASSERT_TRUE(PgCluster::shared().start(why)) << why;
    ASSERT_EQ(dialogs.shown.size(), 5u);
    EXPECT_EQ(message(2).title, "Inventory Not Updated") << message(2).text.toStdString();
    EXPECT_TRUE(message(2).text.contains("2 Records were updated"))
        << message(2).text.toStdString();
    // With the server gone, neither the run's end nor its report could be had.
    EXPECT_EQ(message(3).title, "Update End Not Recorded") << message(3).text.toStdString();
    EXPECT_EQ(message(4).title, "Report Not Written") << message(4).text.toStdString();
    EXPECT_EQ(field("A1", 1, "Replacement Cost"), "5.00");
    EXPECT_EQ(field("C1", 1, "Replacement Cost"), "1.00");
}

// A commit whose answer is lost, the server out of reach from then on: the run's message
// says what the inventory may also hold, and its end and its report wait for the server.
TEST_F(ServerRunTest, ACommitTheServerCannotBeAskedAboutIsShownAsWhatItMayAlsoHold) {
    FaultProxy proxy(PgCluster::shared().port());
    ASSERT_TRUE(proxy.listening());
    setSetting("Drives", "S", QString::fromStdString(proxy.url(database)));
    setServerReplyWait(1'000);
    openWindow();
    for (Answer a : {Answer::Yes, Answer::Yes, Answer::Ok, Answer::Ok, Answer::Ok}) {
        dialogs.answer(a);
    }
    // The commit after the run's row: the first price record's two records.
    proxy.withholdNextCommitReply(1, FaultProxy::AfterCut::Stall);
    click("cmdStart");
    ASSERT_EQ(dialogs.shown.size(), 5u);
    EXPECT_EQ(message(2).title, "Inventory Not Updated");
    EXPECT_TRUE(message(2).text.contains(
        "status 96, the server was lost before it said whether it kept the write"))
        << message(2).text.toStdString();
    EXPECT_TRUE(
        message(2).text.contains("No record is known to have been updated.  The "
                                 "inventory may also hold the 2 Records of the last "
                                 "commit"))
        << message(2).text.toStdString();
    EXPECT_EQ(message(3).title, "Update End Not Recorded");
    EXPECT_EQ(message(4).title, "Report Not Written");
    proxy.resume();
    window.reset();
    setServerReplyWait(0);
    EXPECT_EQ(field("A1", 1, "Replacement Cost"), "5.00") << "the server had kept them";
    EXPECT_EQ(field("A2", 2, "Resale Price"), "12.50");
}

// The data dictionary on the server too: taken up with kxutil copy, DDFPath on the
// server's drive, and the run reads the table's layout from there.
TEST_F(ServerRunTest, TheDictionaryCanLiveOnTheServerBesideTheData) {
    std::ostringstream out, err;
    tool::Io io{out, err};
    const std::vector<std::string> up = {"copy", root() + "/dictionary.toml",
                                         localPath("S:\\dictionary.toml")};
    ASSERT_EQ(tool::runKxutil(up, io), 0) << err.str();
    EXPECT_NE(tool::runKxutil(up, io), 0) << "copied over the server's dictionary";
    setSetting("POS", "DDFPath", "S:\\");
    openWindow();
    dialogs.answer(Answer::Yes);
    dialogs.answer(Answer::Yes);
    dialogs.answer(Answer::Ok);
    click("cmdStart");
    ASSERT_GE(dialogs.shown.size(), 3u);
    EXPECT_EQ(message(2).text, "2 Records were updated in your inventory.");
    EXPECT_EQ(field("A1", 1, "Replacement Cost"), "5.00");

    // And back down, byte for byte.
    const std::string down = root() + "/dictionary-back.toml";
    const std::vector<std::string> back = {"copy", localPath("S:\\dictionary.toml"), down};
    err.str("");
    ASSERT_EQ(tool::runKxutil(back, io), 0) << err.str();
    std::ifstream a(root() + "/dictionary.toml", std::ios::binary), b(down, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}),
              std::string(std::istreambuf_iterator<char>(b), {}));
}

}  // namespace
}  // namespace kx::test
