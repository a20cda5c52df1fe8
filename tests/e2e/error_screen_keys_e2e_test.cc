// The error screen answered from the keyboard, in the program's own virtual X display:
// real key presses and releases, sent from outside the program through XTEST, with the
// X server's own autorepeat. The broken inventory file fails every reopen, so Retry
// brings the screen back at once, while the key that answered may still be down. Each
// press answers one screen: the screen comes back once and waits, and C ends it.

#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include "errorscreen/btrieve_error.h"
#include "program.h"

namespace kx::test {
namespace {

// What follows the press of R that answers the first screen.
enum class Then {
    Release,            // a plain press and release
    PressAgain,         // released, pressed and released again at once
    HoldOnTheNextOne,   // held 120 ms more once the screen is back
    HoldUntilItRepeats  // held until its autorepeat has reached the program
};

struct KeyCase {
    const char* name;
    Then then;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

const KeyCase kCases[] = {
    {"PressAndRelease", Then::Release},
    {"PressedTwiceBeforeTheScreenIsBack", Then::PressAgain},
    {"HeldWhileTheScreenComesBack", Then::HoldOnTheNextOne},
    {"HeldUntilItRepeats", Then::HoldUntilItRepeats},
};

// Serves the program's events in an event loop of its own, as the program does while it
// waits for the operator, until `presses` more presses of R have reached its windows:
// a held key's autorepeat, whether Qt marks it so or not. False after 10 s without them.
bool servePressesOfR(int presses) {
    class Counter : public QObject {
    public:
        Counter(QEventLoop& loop, int presses) : loop_(loop), left_(presses) {
            qApp->installEventFilter(this);
        }
        bool done() const { return left_ <= 0; }

    protected:
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::KeyPress && watched->isWindowType() &&
                static_cast<QKeyEvent*>(event)->key() == Qt::Key_R && --left_ == 0) {
                loop_.quit();
            }
            return false;
        }

    private:
        QEventLoop& loop_;
        int left_;
    };
    QEventLoop loop;
    Counter counter(loop, presses);
    QTimer::singleShot(10'000, &loop, &QEventLoop::quit);
    loop.exec();
    return counter.done();
}

// The choices each record holds, in order: "User Chose <word>" in the log lines, the
// event-log entries and the notes.
QStringList choices(const QStringList& texts) {
    static const QRegularExpression chose(QStringLiteral("User Chose (\\w+)"));
    QStringList words;
    for (const QString& text : texts) {
        const QRegularExpressionMatch m = chose.match(text);
        if (m.hasMatch()) words << m.captured(1);
    }
    return words;
}

class KeysOnTheErrorScreen : public ProgramTest, public ::testing::WithParamInterface<KeyCase> {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        makeCorruptInventory("Broken");
        ASSERT_EQ(keys.state(), "ready");
        // The X server's own autorepeat: after 660 ms, 25 a second.
        ASSERT_TRUE(keys("repeat 660 40"));
    }
    Keyboard keys;
};

TEST_P(KeysOnTheErrorScreen, OnePressAnswersOneScreen) {
    const Then then = GetParam().then;
    thenInput("Database Location", "K:\\Broken");
    thenScreen([&](BtrieveError& screen) {
        ASSERT_TRUE(QTest::qWaitForWindowActive(&screen, 10'000));
        ASSERT_TRUE(keys("down r"));
        if (then == Then::Release) {
            ASSERT_TRUE(keys("up r"));
        }
        if (then == Then::PressAgain) {
            for (const char* command : {"up r", "down r", "up r"}) ASSERT_TRUE(keys(command));
        }
    });
    thenScreen([&](BtrieveError& screen) {
        ASSERT_TRUE(QTest::qWaitForWindowActive(&screen, 10'000));
        // The program serves its events while the key stays down.
        if (then == Then::HoldOnTheNextOne) {
            keys.post("hold 120");
            keys.post("up r");
            ASSERT_TRUE(QTest::qWaitFor([&] { return keys.done(); }, 10'000));
        }
        if (then == Then::HoldUntilItRepeats) {
            ASSERT_TRUE(servePressesOfR(3));
            ASSERT_TRUE(keys("up r"));
        }
        // Pressed after every event of R: the program has served them all when it gets C.
        ASSERT_TRUE(keys("down c"));
        ASSERT_TRUE(keys("up c"));
    });
    EXPECT_TRUE(runProgram([&](MainWindow& w) { choose(w, "mnuSetDatabase"); }))
        << "C ends the program";

    ASSERT_EQ(seen.size(), 3u) << "D1, then the screen twice";
    const QStringList once{"Retry", "Cancel"};
    EXPECT_EQ(choices(QString::fromLatin1(errorLog()).split(QStringLiteral("\r\n"))), once);
    QStringList eventTexts;
    for (const QJsonObject& entry : eventEntries()) eventTexts << entry.value("text").toString();
    EXPECT_EQ(choices(eventTexts), once);
    QStringList noteTexts;
    for (const StoredNote& note : notes()) noteTexts << note.text;
    EXPECT_EQ(choices(noteTexts), once);
}

INSTANTIATE_TEST_SUITE_P(Presses, KeysOnTheErrorScreen, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<KeyCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kx::test
