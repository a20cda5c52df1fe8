// The real error screen behind the status handler: what it is filled with, in which
// order, and how its answers come back.

#include "errorscreen/error_screen_adapter.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTimer>
#include <functional>

#include "errorscreen/btrieve_error.h"
#include "platform/dialogs.h"
#include "platform/event_pump.h"
#include "platform/windows.h"
#include "screen_testing.h"
#include "tests/support/scripted_table.h"

namespace kx {
namespace {

// The screen's fields at one moment.
struct ScreenState {
    // status is the bare number in txtStatus, shownStatus the worded text in Status; file and
    // inFile likewise come from txtFile and InFile.
    QString pPath, ddf, key, op, status, file, shownStatus, inFile;
};

ScreenState stateOf(const BtrieveError& s) {
    // The values are taken by position and must keep the order of the fields in ScreenState. All
    // are strings, so the compiler would not notice a swap.
    return {s.pPath(),           s.pDDFPathLocation(), s.KeyVal(),       s.txtOp->text(),
            s.txtStatus->text(), s.txtFile->text(),    s.Status->text(), s.InFile->text()};
}

BtrieveError* loadedScreen() {
    // Finds the screen even before it is visible, which the pump needs: the first yield comes
    // while the screen is still being filled.
    for (QWidget* w : LoadedWindows::instance().all()) {
        if (auto* screen = qobject_cast<BtrieveError*>(w)) return screen;
    }
    return nullptr;
}

// Answers the error screen once it is up, as an operator would.
void answerScreenWith(std::function<void(BtrieveError&)> answer) {
    // Must be called before the call that brings up the screen, as that one blocks until there is
    // an answer. The timer then fires inside the modal loop and tries again until the screen is
    // visible.
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, answer] {
        auto* screen = qobject_cast<BtrieveError*>(QApplication::activeModalWidget());
        if (!screen || !screen->isVisible()) return;
        // The timer is running this very function, so it may only be deleted later, once control
        // is back in the event loop.
        poll->deleteLater();
        answer(*screen);
    });
    poll->start(0);
}

// A pump that notes the screen's fields at each yield: writing txtStatus yields.
class WatchingPump : public EventPump {
public:
    void yield() override {
        // Only takes notes and handles no events, so the fields stay as they were at the yield.
        // Yields without a loaded screen are passed over.
        if (const BtrieveError* screen = loadedScreen()) atYield.push_back(stateOf(*screen));
    }
    std::vector<ScreenState> atYield;
};

class ErrorScreenAdapter : public ::testing::Test {
protected:
    ErrorScreenAdapter() {
        // The members exist before this body runs, so the handler gets a finished screen. The
        // retry count outlives a fixture and is set back for each test.
        setErrorScreen(&realScreen);
        LockRetryCount() = 0;
    }
    // Runs before the members are destroyed, so the handler never holds a pointer to a dead
    // screen.
    ~ErrorScreenAdapter() override { setErrorScreen(nullptr); }

    testing::ScreenEnvironment env;
    ScriptedDialogs dialogs;
    WatchingPump pump;
    BtrieveErrorScreen realScreen;
    // Declared after dialogs and pump, and so destroyed before the objects they refer to.
    ScopedService<Dialogs> useDialogs{dialogsService(), dialogs};
    ScopedService<EventPump> usePump{eventPumpService(), pump};
    ScriptedTable table;
};

TEST_F(ErrorScreenAdapter, TheStatusHandlerFillsTheScreenInItsOrder) {
    QDir().mkpath(env.folder() + QStringLiteral("data"));
    // Opening for writing creates the empty file, and the temporary closes it at the end of the
    // statement.
    QFile(env.folder() + QStringLiteral("data/inventory.btr")).open(QIODevice::WriteOnly);
    table.status = status::IoError;
    table.path = QStringLiteral("data\\inventory.btr");  // there, in the current folder
    ScreenState shown;
    answerScreenWith([&shown](BtrieveError& s) {
        shown = stateOf(s);
        s.btnRetry_Click();
    });
    // Returns only after the timer has answered the screen; Retry comes back as kRepeat.
    EXPECT_EQ(CheckStatus(Operation::Update, table), kRepeat);
    EXPECT_TRUE(dialogs.shown.empty());

    // At the status's yield the folders, the key and the operation are in, the file not yet.
    ASSERT_EQ(pump.atYield.size(), 1u);
    const ScreenState& early = pump.atYield[0];
    EXPECT_EQ(early.pPath, QStringLiteral("data\\"));
    EXPECT_EQ(early.ddf, QStringLiteral("C:\\KESTRIX"));
    EXPECT_EQ(early.key, QStringLiteral("CV-1001"));
    EXPECT_EQ(early.op, QStringLiteral("3"));
    EXPECT_EQ(early.status, QStringLiteral("2"));
    // The text txtFile holds until the handler writes the file name, which shows that the status
    // is set before the file.
    EXPECT_EQ(early.file, QStringLiteral("Text1"));
    EXPECT_EQ(early.inFile, QString());

    EXPECT_EQ(shown.pPath, QStringLiteral("data\\"));
    EXPECT_EQ(shown.ddf, QStringLiteral("C:\\KESTRIX"));
    EXPECT_EQ(shown.key, QStringLiteral("CV-1001"));
    EXPECT_EQ(shown.op, QStringLiteral("3"));
    EXPECT_EQ(shown.status, QStringLiteral("2"));
    EXPECT_EQ(shown.file, table.path);
    // The trailing blanks belong to the shown text.
    EXPECT_EQ(shown.shownStatus, QStringLiteral("2 = I/O Error.              "));
    EXPECT_EQ(shown.inFile, table.path);
    EXPECT_EQ(loadedScreen(), nullptr);  // unloaded once answered
}

TEST_F(ErrorScreenAdapter, OnlyRetryAsksForARepeat) {
    struct Case {
        const char* answer;
        std::function<void(BtrieveError&)> act;
        bool retry;
    };
    // The close box goes through reject() without any button handler, and must count as no repeat
    // just like Ignore and Cancel.
    const Case cases[] = {
        {"Retry", [](BtrieveError& s) { s.btnRetry_Click(); }, true},
        {"Ignore", [](BtrieveError& s) { s.btnContinue_Click(); }, false},
        {"Cancel", [](BtrieveError& s) { s.btnCancel_Click(); }, false},
        {"close box", [](BtrieveError& s) { s.reject(); }, false},
    };
    const ErrorScreenRequest request{
        Operation::Update, status::AccessDenied,          QStringLiteral("inventory.btr"),
        QString(),         QStringLiteral("C:\\KESTRIX"), QStringLiteral("CV-1001")};
    for (const Case& c : cases) {
        answerScreenWith(c.act);
        EXPECT_EQ(realScreen.askRetry(request), c.retry) << c.answer;
        // Each round has to unload its screen, or loadedScreen would find the old one in the next.
        EXPECT_EQ(loadedScreen(), nullptr) << c.answer;
    }
}

TEST_F(ErrorScreenAdapter, OpensCentredOnTheActiveWindow) {
    QWidget owner;
    owner.setGeometry(120, 90, 900, 700);
    owner.show();
    QApplication::setActiveWindow(&owner);
    ASSERT_EQ(QApplication::activeWindow(), &owner);
    // Starts far off, at a length of 2000, so the test fails if the answer never runs.
    QPoint offset(1000, 1000);
    answerScreenWith([&](BtrieveError& s) {
        offset = s.frameGeometry().center() - owner.frameGeometry().center();
        s.btnContinue_Click();
    });
    realScreen.askRetry(
        {Operation::Open, status::NotOpen, QStringLiteral("C:\\Kestrix\\Data\\inventory.btr"),
         QStringLiteral("C:\\Kestrix\\Data\\"), QStringLiteral("C:\\KESTRIX"), QString()});
    // Centres are whole pixels, so rounding may put each axis off by one: two in all.
    EXPECT_LE(offset.manhattanLength(), 2);
}

}  // namespace
}  // namespace kx
