// A price list that is still arriving when Start is pressed, or that changes while the
// run applies it: the run takes a list only whole and still.

#include <QString>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "app/price_list.h"
#include "tests/app/window_fixture.h"

namespace kx::test {
namespace {

using namespace std::chrono_literals;

// One line a style, each priced 5.25 and 7.50.
std::string priceLines(int from, int count) {
    std::string text;
    for (int style = from; style < from + count; ++style) {
        text += std::to_string(style) + ",5.25,7.5\r\n";
    }
    return text;
}

Row item(const std::string& number, const std::string& style) {
    return {{"Item Number", number},  {"Store Number", "1"},
            {"Style", style},         {"Replacement Cost", "1.00"},
            {"Current Cost", "0.00"}, {"Resale Price", "9.99"},
            {"MSRP", "8.88"}};
}

// Writes the list as a slow copy does: 2 KB every 50 ms, cut anywhere, from its own
// thread, until the list is whole or it is told to stop.
class SlowCopy {
public:
    SlowCopy(std::string path, const std::string& text) : path_(std::move(path)) {
        thread_ = std::thread([this, text] {
            std::ofstream out(path_, std::ios::binary | std::ios::trunc);
            for (std::size_t at = 0; at < text.size() && !stop_; at += 2048) {
                out << text.substr(at, 2048) << std::flush;
                written_ = at + 2048;
                std::this_thread::sleep_for(50ms);
            }
            done_ = true;
        });
    }
    ~SlowCopy() { stop(); }
    void stop() {
        stop_ = true;
        finish();
    }
    void finish() {
        if (thread_.joinable()) thread_.join();
    }
    // Waits until at least `bytes` are written.
    void waitFor(std::size_t bytes) const {
        while (written_ < bytes && !done_) std::this_thread::sleep_for(5ms);
    }
    bool done() const { return done_; }

private:
    std::string path_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::atomic<std::size_t> written_{0};
    std::thread thread_;
};

class ArrivingListTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        installSettings();
        addRecords({item("A1", "20000"), item("A2", "20001"), item("Z1", "40999")});
    }
    std::string listPath() const { return root() + "/program/" + kPriceListName; }
    // Start with Yes to both questions; the box that ends the run is answered OK.
    void start() {
        dialogs.answer(Answer::Yes);
        dialogs.answer(Answer::Yes);
        dialogs.answer(Answer::Ok);
        click("cmdStart");
    }
    QString unreadableText(const QString& tail) const {
        return "The file containing the updated costs and retail prices could not be read.  " +
               QString::fromStdString(listPath()) + ": the file changed while it was being read." +
               tail;
    }
    const MessageBoxSpec& lastMessage() const { return message(dialogs.shown.size() - 1); }
};

// The measured case: a run started while the copy was coming in read what was there
// and wrote prices from its cut last line. Now it writes nothing, with the product's
// own settle time.
TEST_F(ArrivingListTest, AListStillBeingCopiedInWritesNothing) {
    // A few hundred kilobytes, as a supplier's list is, with the styles of the Inventory
    // records at its start.
    setSetting("POS", "PriceListSettleSeconds", "1");  // the product's default
    SlowCopy copy(listPath(), priceLines(20000, 21000));
    copy.waitFor(16 * 1024);
    MainWindow& w = openWindow();
    start();
    EXPECT_FALSE(copy.done()) << "the copy was still going when the run ended";
    copy.stop();
    EXPECT_EQ(lastMessage().title, "CVOCT2021COST.CSV Not Readable");
    EXPECT_EQ(lastMessage().text, unreadableText(""));
    EXPECT_EQ(pump.count, 0) << "no price record was applied";
    EXPECT_TRUE(w.isUnloaded());
    for (const char* number : {"A1", "A2"}) {
        EXPECT_EQ(record(number)["Replacement Cost"], "1.00") << number;
        EXPECT_EQ(record(number)["Resale Price"], "9.99") << number;
    }
}

// The same copy, finished just before Start: once it has stood still for the settle
// time, the list is applied whole, its last record included.
TEST_F(ArrivingListTest, AListCopiedInJustBeforeStartIsAppliedWhole) {
    setSetting("POS", "PriceListSettleSeconds", "0.3");
    SlowCopy(listPath(), priceLines(40000, 1000)).finish();
    openWindow();
    start();
    EXPECT_EQ(lastMessage().text, "1 Records were updated in your inventory.");
    EXPECT_EQ(record("Z1")["Replacement Cost"], "5.25");
    EXPECT_EQ(record("Z1")["Resale Price"], "7.50");
}

// A list that changes after it was found still, while the run applies it: the run
// ends as a read failure at the end of its pass, and says how many records it wrote.
TEST_F(ArrivingListTest, AListChangedDuringTheRunEndsItAsAReadFailureWithTheCount) {
    setSetting("POS", "PriceListSettleSeconds", "0");
    std::ofstream(listPath(), std::ios::binary) << "20000,5.25,7.5\n20001,6,8\n";
    openWindow();
    pump.onYield = [&](int yield) {
        if (yield != 1) return;
        const std::string other = root() + "/program/incoming";
        std::ofstream(other, std::ios::binary) << "20000,1,1\n";
        ASSERT_EQ(std::rename(other.c_str(), listPath().c_str()), 0);
    };
    start();
    pump.onYield = nullptr;
    EXPECT_EQ(lastMessage().text,
              unreadableText("  2 Records were updated in your inventory before the failure."));
    EXPECT_EQ(record("A1")["Replacement Cost"], "5.25");
    EXPECT_EQ(record("A2")["Replacement Cost"], "6.00");
}

}  // namespace
}  // namespace kx::test
