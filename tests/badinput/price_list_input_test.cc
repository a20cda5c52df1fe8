// Price lists no supplier should send, through the whole run: each gives a clear end,
// updates what its good lines name and nothing its bad lines only seem to name.

#include <sys/stat.h>

#include <filesystem>

#include "app/price_list.h"
#include "tests/badinput/bad_input.h"

namespace kx::test {
namespace {

constexpr std::size_t kTenMegabytes = 10 * 1024 * 1024;

struct PriceListCase {
    const char* name;
    std::string bytes;
    bool styleAUpdated;  // "00123" (records A1 and A2)
    bool styleBUpdated;  // "00456" (record B1)
};

std::ostream& operator<<(std::ostream& out, const PriceListCase& c) { return out << c.name; }

const std::string kGoodLine = "123,5,6\n";

std::vector<PriceListCase> priceListCases() {
    return {
        {"binary_bytes",
         std::string("\x01\x02\x1b[2J\x7f\xff\xfe,\x90\x91,\xa0\r\n") + kGoodLine +
             "00456\x1a,7,8\n\x80\x81\x8d\x8f\x90\x9d\n00456\x08,7,8",
         true, false},
        {"nul_bytes",
         std::string("00456\0,7,8\n", 11) + std::string(5, '\0') + "\n" +
             std::string("\0"
                         "00456,7,8\n",
                         11) +
             kGoodLine + std::string(1, '\0'),
         true, false},
        {"ten_megabyte_line", "00456" + std::string(kTenMegabytes, 'X') + ",7,8\n" + kGoodLine,
         true, false},
        {"ten_megabyte_last_line_without_end", kGoodLine + std::string(kTenMegabytes, 'z'), true,
         false},
        // The first 64 KiB of this style are "00456" and blanks: cut there and trimmed,
        // it would name a record it does not name.
        {"ten_megabytes_of_blanks_inside_a_style",
         "00456" + std::string(kTenMegabytes, ' ') + "X,7,8\n" + kGoodLine, true, false},
        // Blanks after an unquoted field are no part of it, however many.
        {"ten_megabytes_of_blanks_after_a_style",
         "123" + std::string(kTenMegabytes, ' ') + ",5" + std::string(kTenMegabytes, '\t') + ",6\n",
         true, false},
        {"unbalanced_quote", "\"00456,7,8\n" + kGoodLine + "00456\"x,7,8\n\"", true, false},
        {"invalid_utf8_after_byte_order_mark",
         "\xEF\xBB\xBF"
         "00456\xC3,7,8\n\xED\xA0\x80,1,1\n\xC0\xB0"
         "0456,7,8\n" +
             kGoodLine + "\xF4\x90\x80\x80",
         true, false},
        {"a_million_blank_lines",
         std::string(1'000'000, '\n') + kGoodLine + std::string(500'000, ' ') + "\r\n" +
             std::string(500'000, '\r'),
         true, false},
    };
}

class BadPriceListTest : public BadInputTest, public ::testing::WithParamInterface<PriceListCase> {
protected:
    void SetUp() override {
        BadInputTest::SetUp();
        installSettings();
        addRecords({a1, a2, b1});
    }
    const Row a1 = item("A1", 1, "00123");
    const Row a2 = item("A2", 2, "00123");
    const Row b1 = item("B1", 1, "00456");
};

TEST_P(BadPriceListTest, EndsWithTheCountAndChangesOnlyWhatItNames) {
    const PriceListCase& c = GetParam();
    writePriceList(c.bytes);
    MainWindow& w = openWindow();
    startAndConfirm();
    const int expected = (c.styleAUpdated ? 2 : 0) + (c.styleBUpdated ? 1 : 0);
    EXPECT_EQ(lastMessage().title, "Operation Complete");
    EXPECT_EQ(lastMessage().text,
              QString::number(expected) + " Records were updated in your inventory.");
    EXPECT_TRUE(w.isUnloaded());
    EXPECT_EQ(record("A1"), c.styleAUpdated ? updated(a1) : stored(a1));
    EXPECT_EQ(record("A2", 2), c.styleAUpdated ? updated(a2) : stored(a2));
    EXPECT_EQ(record("B1"), c.styleBUpdated ? updated(b1) : stored(b1));
}

INSTANTIATE_TEST_SUITE_P(PriceLists, BadPriceListTest, ::testing::ValuesIn(priceListCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A price list that is there but is no file to read: named, with the reason, and the
// run ends without touching a record (a pipe must not leave the run waiting).
TEST_F(BadInputTest, PriceListThatIsAPipeIsReportedWithoutWaiting) {
    installSettings();
    const Row a1 = item("A1", 1, "00123");
    addRecords({a1});
    const std::string path = root() + "/program/" + kPriceListName;
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    MainWindow& w = openWindow();
    startAndConfirm();
    EXPECT_EQ(lastMessage().title, "CVOCT2021COST.CSV Not Readable");
    EXPECT_EQ(lastMessage().text,
              "The file containing the updated costs and retail prices could not be read.  " +
                  QString::fromStdString(path) + ": it is not an ordinary file.");
    EXPECT_EQ(lastMessage().icon, Icon::Critical);
    EXPECT_TRUE(w.isUnloaded());
    EXPECT_EQ(record("A1"), stored(a1));
}

// A folder of that name is no price list at all: the missing-file message.
TEST_F(BadInputTest, PriceListThatIsAFolderCountsAsMissing) {
    installSettings();
    const Row a1 = item("A1", 1, "00123");
    addRecords({a1});
    std::filesystem::create_directory(root() + "/program/" + kPriceListName);
    MainWindow& w = openWindow();
    dialogs.answer(Answer::Ok);
    click("cmdStart");
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(message(0).title, "CVOCT2021COST.CSV Not Found");
    EXPECT_TRUE(w.isUnloaded());
    EXPECT_EQ(record("A1"), stored(a1));
}

}  // namespace
}  // namespace kx::test
