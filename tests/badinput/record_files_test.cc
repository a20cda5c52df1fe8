// Inventory files and dictionaries that are not what they should be: the start-up
// message with the table control's status, the reason naming the file, a run that
// then changes nothing, and the file left byte for byte as it was.

#include <filesystem>

#include "recordmgr/vaccess.h"
#include "tests/badinput/bad_input.h"
#include "tools/demo_dictionary.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;

const QString kOpenFailed = QStringLiteral(
    "Opening the inventory file failed.  Use the Options Menu to choose your inventory "
    "location.");

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

class BadRecordFileTest : public BadInputTest {
protected:
    void SetUp() override {
        BadInputTest::SetUp();
        installSettings();
        writePriceList("123,5,6\n");
    }
    // Opens the window on what the test left in place: the start-up message must say
    // `status`, the reason must name `mentions`, and a run must find nothing to update
    // and leave the data file as it was.
    void expectRefusedAndUntouched(std::int16_t status, const std::string& mentions) {
        const std::string before = fileBytes(dataFile());
        dialogs.answer(Answer::Ok);
        MainWindow& w = openWindow();
        ASSERT_EQ(dialogs.shown.size(), 1u);
        EXPECT_EQ(message(0).text, kOpenFailed);
        EXPECT_EQ(message(0).title, "Status " + QString::number(status));
        EXPECT_EQ(message(0).icon, Icon::Critical);
        EXPECT_EQ(w.btrInventory.StatusCode(), status);
        EXPECT_FALSE(w.btrInventory.isOpen());
        EXPECT_TRUE(w.btrInventory.lastError().contains(QString::fromStdString(mentions)))
            << w.btrInventory.lastError().toStdString();
        EXPECT_TRUE(w.isVisible());

        startAndConfirm();
        EXPECT_EQ(lastMessage().text, "0 Records were updated in your inventory.");
        EXPECT_EQ(fileBytes(dataFile()), before) << "the data file changed";
    }
};

TEST_F(BadRecordFileTest, EmptyInventoryFile) {
    writeFile(dataFile(), "");
    expectRefusedAndUntouched(2, "inventory.btr");
}

TEST_F(BadRecordFileTest, InventoryFileThatIsNotARecordFile) {
    std::string text;
    for (int i = 0; i < 500; ++i) text += "Style,Cost,Retail\r\n00123,5.00,6.00\r\n";
    writeFile(dataFile(), text);
    expectRefusedAndUntouched(2, "inventory.btr");
}

TEST_F(BadRecordFileTest, InventoryFileOfAnotherTable) {
    fs::remove(dataFile());
    ASSERT_TRUE(createTableFile("POSNOTES", dataFile()));
    expectRefusedAndUntouched(2, "104");
}

TEST_F(BadRecordFileTest, TruncatedInventoryFile) {
    std::vector<Row> rows;
    for (int i = 0; i < 2000; ++i)
        rows.push_back(item("T" + std::to_string(i), 1, i % 2 ? "00123" : "00456"));
    addRecords(rows);
    const auto size = fs::file_size(dataFile());
    ASSERT_GT(size, 64u * 1024);
    fs::resize_file(dataFile(), size / 2);
    expectRefusedAndUntouched(2, "inventory.btr");
}

TEST_F(BadRecordFileTest, MissingDictionary) {
    fs::remove(root() + "/dictionary.toml");
    expectRefusedAndUntouched(12, "dictionary");
}

TEST_F(BadRecordFileTest, DictionaryThatIsAFolder) {
    fs::remove(root() + "/dictionary.toml");
    fs::create_directory(root() + "/dictionary.toml");
    expectRefusedAndUntouched(2, "dictionary.toml");
}

TEST_F(BadRecordFileTest, DictionaryThatIsNotToml) {
    writeFile(root() + "/dictionary.toml", "[[table]\nname = = \"Inventory\n\x01\xff\n");
    expectRefusedAndUntouched(2, "dictionary.toml:");
}

TEST_F(BadRecordFileTest, DictionaryWithAFieldPastTheEndOfItsRecord) {
    writeFile(root() + "/dictionary.toml",
              replaced(kDemoDictionary, "offset = 224, size = 146", "offset = 224, size = 156"));
    expectRefusedAndUntouched(2, "dictionary.toml:");
}

TEST_F(BadRecordFileTest, DictionaryWithALongerRecordThanTheFile) {
    // The dictionary's record and its last field reach past the file's 370 bytes.
    writeFile(root() + "/dictionary.toml",
              replaced(replaced(kDemoDictionary, "record_length = 370", "record_length = 380"),
                       "offset = 224, size = 146", "offset = 224, size = 156"));
    expectRefusedAndUntouched(2, "370");
}

TEST_F(BadRecordFileTest, DictionaryWithAShorterRecordThanTheFile) {
    writeFile(root() + "/dictionary.toml",
              replaced(replaced(kDemoDictionary, "record_length = 370", "record_length = 360"),
                       "offset = 224, size = 146", "offset = 224, size = 136"));
    expectRefusedAndUntouched(2, "370");
}

}  // namespace
}  // namespace kx::test
