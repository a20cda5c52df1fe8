// "Set Database Location to Update" on a folder whose inventory file another
// workstation holds: a real second process keeps the file, the reopen goes through
// the status handler, and the operator answers the real "Record Locked" box. The
// engine's own lock wait is used, as operators get it: the box comes within 3 s, and
// the window is painted between the quiet retries.

#include <QAbstractButton>
#include <QEvent>
#include <QMessageBox>
#include <QTimer>
#include <set>

#include "platform/settings.h"
#include "program.h"
#include "recordmgr/check_status.h"

namespace kx::test {
namespace {

const QString kHeldFile = QStringLiteral("K:\\Held\\inventory.btr");

// How the other process holds the file, and what the reopen then meets.
struct Hold {
    const char* name;
    const char* holderMode;  // file_holder's mode
    std::int16_t status;     // what every Open gives while it holds
    int quietRetries;        // Opens repeated without a word before the box
    const char* text;        // the box's text
};

const Hold kExclusive{
    "OpenedExclusively", "exclusive", status::FileInUse, 0,
    "The Record Manager has reported that the File is locked by another process! Choose Retry "
    "to try again."};
// A process holding SQLite's exclusive lock (a maintenance tool's way): the engine
// cannot even read the file's description within the lock wait.
const Hold kLocked{
    "LockedForEveryone", "locking", status::RecordInUse, 11,
    "The Record Manager has reported that this record is in use on another process!  Please "
    "check the other work stations or processes and unlock the record."};

void PrintTo(const Hold& hold, std::ostream* os) { *os << hold.name; }

// Asks the main window for a repaint every 10 ms, as a window that shows progress
// does, and notes the yields in which it was painted.
class RepaintWatch : public QObject {
public:
    RepaintWatch(QWidget& window, const CountingEventPump& pump) : pump_(pump) {
        window.installEventFilter(this);
        ticker_.callOnTimeout([&window] { window.update(); });
        ticker_.start(10);
    }
    const std::set<int>& paintedAt() const { return painted_; }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && pump_.yielding()) painted_.insert(pump_.count);
        return false;
    }

private:
    const CountingEventPump& pump_;
    QTimer ticker_;
    std::set<int> painted_;
};

class HeldInventory : public ProgramTest, public ::testing::WithParamInterface<Hold> {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        makeInventory("Held");
    }
    std::vector<std::string> holderArguments() const {
        return {GetParam().holderMode, localFile("Held", "inventory.btr")};
    }
    // `box` came up `yieldsBefore` yields into the program, and promptly after `previous`
    // was answered (the folder chosen in D1, or Retry).
    void expectLockedBox(const Seen& box, const Seen& previous, int yieldsBefore) {
        EXPECT_EQ(box.kind, "QMessageBox");
        EXPECT_EQ(box.title, "Record Locked");
        EXPECT_EQ(box.text, GetParam().text);
        EXPECT_EQ(box.icon, QMessageBox::Critical);
        EXPECT_EQ(box.buttons, QMessageBox::Retry | QMessageBox::Cancel);
        EXPECT_EQ(box.yieldsBefore, yieldsBefore) << "quiet retries before the box";
        EXPECT_LT(box.msAt - previous.msAt, 3000) << "the box within 3 s";
    }
};

TEST_P(HeldInventory, RetryAsksAgainWhileHeldAndCancelEndsTheStep) {
    Holder holder(holderArguments());
    ASSERT_EQ(holder.state(), "ready");
    const int quiet = GetParam().quietRetries;

    thenInput("Database Location", "K:\\Held");
    thenMessage("Record Locked", QMessageBox::Retry);
    thenMessage("Record Locked", QMessageBox::Cancel);
    std::unique_ptr<RepaintWatch> watch;
    const bool ended = runProgram([&](MainWindow& w) {
        watch = std::make_unique<RepaintWatch>(w, pump);
        choose(w, "mnuSetDatabase");
        EXPECT_FALSE(w.isUnloaded()) << "Cancel ends the step, not the program";
        EXPECT_EQ(w.btrInventory.FilePath(), kHeldFile);
        EXPECT_FALSE(w.btrInventory.isOpen());
        EXPECT_EQ(w.btrInventory.StatusCode(), GetParam().status);
        EXPECT_EQ(settings().read("POS", "COSTUPDATER", "FOLDER", "<missing>"), "K:\\Held\\")
            << "saved before the reopen";
        w.close();
    });
    EXPECT_TRUE(ended);

    ASSERT_EQ(seen.size(), 3u);
    expectLockedBox(seen[1], seen[0], quiet);
    // Retry starts the quiet retries afresh.
    expectLockedBox(seen[2], seen[1], 2 * quiet);
    EXPECT_EQ(pump.count, 2 * quiet);
    // The window was served between the quiet retries: the repaint it asks for every
    // 10 ms came at each of them (at the first of a series the request may only be
    // taken up then, and served at the next).
    for (int y = 1; y <= 2 * quiet; ++y) {
        const bool firstOfSeries = y == 1 || y == quiet + 1;
        if (!firstOfSeries) {
            EXPECT_EQ(watch->paintedAt().count(y), 1u) << "no repaint at yield " << y;
        }
    }
    EXPECT_EQ(LockRetryCount(), 0);
    EXPECT_TRUE(holder.release());
}

TEST_P(HeldInventory, RetryOpensOnceTheOtherProcessLetsGo) {
    Holder holder(holderArguments());
    ASSERT_EQ(holder.state(), "ready");

    thenInput("Database Location", "K:\\Held\\");
    thenModal("QMessageBox", [&](QWidget* box) {
        ASSERT_TRUE(holder.release()) << "the other process is gone";
        static_cast<QMessageBox*>(box)->button(QMessageBox::Retry)->click();
    });
    const bool ended = runProgram([&](MainWindow& w) {
        choose(w, "mnuSetDatabase");
        EXPECT_TRUE(w.btrInventory.isOpen());
        EXPECT_EQ(w.btrInventory.StatusCode(), status::Success);
        EXPECT_EQ(w.btrInventory.FilePath(), kHeldFile);
        w.close();
    });
    EXPECT_TRUE(ended);

    ASSERT_EQ(seen.size(), 2u);
    expectLockedBox(seen[1], seen[0], GetParam().quietRetries);
    EXPECT_EQ(LockRetryCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Holds, HeldInventory, ::testing::Values(kExclusive, kLocked),
                         [](const ::testing::TestParamInfo<Hold>& info) {
                             return std::string(info.param.name);
                         });

class WrittenInventory : public ProgramTest {};

// Another workstation in the middle of a write holds the file's write lock, but
// readers go on: the reopen succeeds without a word, and only a write of ours waits
// for the lock and then meets 84.
TEST_F(WrittenInventory, AWriteElsewhereDoesNotStopTheReopen) {
    makeInventory("Held");
    Holder holder({"writing", root(), "Inventory", localFile("Held", "inventory.btr")});
    ASSERT_EQ(holder.state(), "ready");

    thenInput("Database Location", "K:\\Held");
    const bool ended = runProgram([&](MainWindow& w) {
        choose(w, "mnuSetDatabase");
        ASSERT_TRUE(w.btrInventory.isOpen());
        EXPECT_EQ(w.btrInventory.StatusCode(), status::Success);
        w.btrInventory.clearBuffer();
        w.btrInventory.setField("Item Number", "MINE");
        EXPECT_EQ(w.btrInventory.Insert(), status::RecordInUse);
        w.close();
    });
    EXPECT_TRUE(ended);
    EXPECT_EQ(seen.size(), 1u) << "D1 alone";
    EXPECT_EQ(pump.count, 0);
    EXPECT_TRUE(holder.release());
}

}  // namespace
}  // namespace kx::test
