/*
 * Puts a real BtrieveError screen through its Retry, Ignore and Cancel answers, by handler call,
 * key press and mouse click, and checks what each answer leaves behind. The fixture's env supplies
 * the folder of BTERROR.LOG, the clock, the recorded event log and the list of notified hosts, and
 * the screen under test writes to all of these. A test fills a screen with screenFor, answers it,
 * then compares the log text, the event entries, the visibility and choice(). Several tests make
 * BTERROR.LOG a folder, so that the log cannot be opened.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "errorscreen/btrieve_error.h"
#include "eventlog/cls_event_log.h"
#include "platform/codepage.h"
#include "platform/windows.h"
#include "screen_testing.h"

namespace kx {
namespace {

// Entry types as the event log receives them: Ignore and Cancel file an error, Retry only a
// warning.
constexpr std::uint16_t kErrorEntry = 1;
constexpr std::uint16_t kWarningEntry = 2;

const QString kInventory = QStringLiteral("C:\\Kestrix\\Data\\inventory.btr");

// GoogleTest builds a new fixture for each test, so env is set up again and no event entry carries
// over.
class ScreenActions : public ::testing::Test {
protected:
    // A screen filled as the status handler fills it.
    std::unique_ptr<BtrieveError> screenFor(const QString& status,
                                            const QString& file = kInventory) {
        // The caller owns the screen. It is filled but not shown, so a test that checks visibility
        // has to call show() first.
        auto screen = std::make_unique<BtrieveError>();
        screen->setKeyVal(QStringLiteral("CV-1001"));
        screen->txtOp->setText(QStringLiteral("0"));
        screen->txtStatus->setText(status);
        screen->txtFile->setText(file);
        return screen;
    }
    // Latin-1 turns each byte into one character, so the CR LF pairs stay in the text and can be
    // counted or split on.
    QString log() const { return QString::fromLatin1(env.readFile(QStringLiteral("BTERROR.LOG"))); }
    // at() throws when there is no such entry, so tests check the number of entries first.
    std::string eventText(std::size_t i) const { return env.eventLog.entries.at(i).text; }

    testing::ScreenEnvironment env;
};

TEST_F(ScreenActions, RetryAppendsOneChoiceLineAndAWarningEntry) {
    auto screen = screenFor(QStringLiteral("84"));
    screen->show();
    screen->btnRetry_Click();

    EXPECT_EQ(log(), QStringLiteral("12-21-2021/14:03:59 Btrieve Status 84 in File "
                                    "C:\\Kestrix\\Data\\inventory.btr. User Chose Retry.\r\n"));
    ASSERT_EQ(env.eventLog.entries.size(), 1u);
    EXPECT_EQ(env.eventLog.entries[0].type, kWarningEntry);
    // The event text repeats the log line without its CR LF, after two carriage returns and the
    // name of the screen. The terminal header stands in front of it, encoded in the system code
    // page.
    const std::string message =
        "\r\r:BtrieveError: 12-21-2021/14:03:59 Btrieve Status 84 in File "
        "C:\\Kestrix\\Data\\inventory.btr. User Chose Retry.";
    EXPECT_EQ(eventText(0), CodePage::system().encode(terminalHeader().toStdString()) + message);
    EXPECT_FALSE(screen->isVisible());
    EXPECT_EQ(screen->choice(), BtrieveError::Choice::Retry);
}

TEST_F(ScreenActions, IgnoreWritesOneLineWithoutADescriptionAndTwoWithOne) {
    auto plain = screenFor(QStringLiteral("2"));
    // btnContinue is the button behind the answer Ignore; both the log and choice() use that word.
    plain->btnContinue_Click();
    EXPECT_EQ(log(), QStringLiteral("12-21-2021/14:03:59 Btrieve Status 2 in File "
                                    "C:\\Kestrix\\Data\\inventory.btr. User Chose Ignore.\r\n"));
    ASSERT_EQ(env.eventLog.entries.size(), 1u);
    EXPECT_EQ(env.eventLog.entries[0].type, kErrorEntry);
    EXPECT_TRUE(eventText(0).ends_with(". User Chose Ignore."));
    EXPECT_EQ(plain->choice(), BtrieveError::Choice::Ignore);

    // 61 seconds take the clock from 14:03:59 to 14:05:00, so the lines of the second screen can
    // be told from the first one's.
    env.clock.time = env.clock.time.addSecs(61);
    auto described = screenFor(QStringLiteral("2"));
    described->lblAdditionalDescription->setText(QStringLiteral("Disk was removed"));
    described->btnContinue_Click();
    // The log now holds three lines: one from the plain screen and two from the described one. The
    // additional line has its own time stamp and names neither status nor file.
    EXPECT_EQ(log(), QStringLiteral("12-21-2021/14:03:59 Btrieve Status 2 in File "
                                    "C:\\Kestrix\\Data\\inventory.btr. User Chose Ignore.\r\n"
                                    "12-21-2021/14:05:00 Btrieve Status 2 in File "
                                    "C:\\Kestrix\\Data\\inventory.btr. User Chose Ignore.\r\n"
                                    "12-21-2021/14:05:00 Additional Information: "
                                    "Disk was removed\r\n"));
}

TEST_F(ScreenActions, TwoActionsAppendToTheSameFile) {
    QFile existing(env.folder() + QStringLiteral("BTERROR.LOG"));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("earlier line\r\n");
    // The text may sit in QFile's buffer until the file is closed, so it has to be closed before a
    // screen appends to it.
    existing.close();

    // The temporary screen lives until the end of the statement, long enough for the handler to
    // write its line.
    screenFor(QStringLiteral("84"))->btnRetry_Click();
    screenFor(QStringLiteral("5"), QStringLiteral("C:\\Kestrix\\Data\\vendor.btr"))
        ->btnContinue_Click();
    const QStringList lines = log().split(QStringLiteral("\r\n"));
    ASSERT_EQ(lines.size(), 4);  // three lines and what follows the last CR LF
    EXPECT_EQ(lines[0], QStringLiteral("earlier line"));
    EXPECT_TRUE(
        lines[1].endsWith(QStringLiteral("84 in File C:\\Kestrix\\Data\\inventory.btr. "
                                         "User Chose Retry.")));
    EXPECT_TRUE(lines[2].endsWith(
        QStringLiteral("5 in File C:\\Kestrix\\Data\\vendor.btr. User Chose Ignore.")));
    EXPECT_EQ(lines[3], QString());
}

TEST_F(ScreenActions, LogTextIsInTheEightBitCodePage) {
    screenFor(QStringLiteral("2"), QStringLiteral("C:\\Daten\\Bestände\\inventory.btr"))
        ->btnRetry_Click();
    const QByteArray bytes = env.readFile(QStringLiteral("BTERROR.LOG"));
    // In the code page ä is the single byte E4, where UTF-8 would give C3 A4. The escape ends
    // before the n, as n is no hexadecimal digit.
    EXPECT_TRUE(bytes.contains("Best\xe4nde")) << bytes.toStdString();
}

TEST_F(ScreenActions, RetryAndIgnoreCloseEvenWhenTheLogCannotBeOpened) {
    // A folder under the log's name makes every attempt to open the log for writing fail.
    ASSERT_TRUE(QDir(env.folder()).mkdir(QStringLiteral("BTERROR.LOG")));
    auto retry = screenFor(QStringLiteral("84"));
    retry->show();
    retry->btnRetry_Click();
    EXPECT_FALSE(retry->isVisible());
    auto ignore = screenFor(QStringLiteral("84"));
    ignore->show();
    ignore->btnContinue_Click();
    EXPECT_FALSE(ignore->isVisible());
    // Both answers still reach the event log, one entry each, and no host is told. Only a Cancel
    // that cannot be recorded does that.
    EXPECT_EQ(env.eventLog.entries.size(), 2u);
    EXPECT_TRUE(env.notifiedHosts.isEmpty());
}

TEST_F(ScreenActions, CancelClosesEveryWindowNewestFirst) {
    // The windows keep a pointer to this list, so it is declared before them and destroyed after
    // them.
    QStringList closed;
    auto main = std::make_unique<testing::ProgramWindow>(QStringLiteral("frmMain"), &closed);
    auto other = std::make_unique<testing::ProgramWindow>(QStringLiteral("frmOther"), &closed);
    main->show();
    other->show();
    auto screen = screenFor(QStringLiteral("2"));
    screen->show();
    screen->btnCancel_Click();

    // frmOther was shown last and is closed first.
    EXPECT_EQ(closed, (QStringList{QStringLiteral("frmOther"), QStringLiteral("frmMain")}));
    // The error screen counts as a loaded window too, so the list is empty only when it has gone
    // with the others.
    EXPECT_TRUE(LoadedWindows::instance().all().empty());
    EXPECT_FALSE(screen->isVisible());
    EXPECT_EQ(screen->choice(), BtrieveError::Choice::Cancel);
    EXPECT_TRUE(log().endsWith(QStringLiteral(". User Chose Cancel.\r\n")));
    ASSERT_EQ(env.eventLog.entries.size(), 1u);
    EXPECT_EQ(env.eventLog.entries[0].type, kErrorEntry);
    EXPECT_TRUE(env.notifiedHosts.isEmpty());
}

TEST_F(ScreenActions, CancelThatCannotBeRecordedTellsTheHostAndStaysOpen) {
    // The same blocked log as for Retry and Ignore, but here the answer must not take effect:
    // Cancel would end the program without a trace in the log.
    ASSERT_TRUE(QDir(env.folder()).mkdir(QStringLiteral("BTERROR.LOG")));
    QStringList closed;
    testing::ProgramWindow main(QStringLiteral("frmMain"), &closed);
    main.show();
    auto screen = screenFor(QStringLiteral("2"));
    screen->show();
    screen->btnCancel_Click();

    // The event entry is written although the log line fails, so it alone does not show that the
    // program was closed.
    ASSERT_EQ(env.eventLog.entries.size(), 1u);
    EXPECT_EQ(env.eventLog.entries[0].type, kErrorEntry);
    EXPECT_TRUE(eventText(0).ends_with(". User Chose Cancel."));
    EXPECT_EQ(env.notifiedHosts, QStringList{QStringLiteral("Kestrix")});
    EXPECT_TRUE(closed.isEmpty());
    EXPECT_TRUE(screen->isVisible());
    // The choice stays None, so the screen can still be answered.
    EXPECT_EQ(screen->choice(), BtrieveError::Choice::None);
    // The two are frmMain and the error screen itself.
    EXPECT_EQ(LoadedWindows::instance().all().size(), 2u);
    // The screen is still up at this point, so the test ends it by hand.
    screen->done(0);
}

// The keys reach the screen as an operator types them: to the control with the focus.
void type(BtrieveError& screen, char key) {
    // Focus follows the active window, so the screen is activated before the focus widget is asked
    // for. If nothing has the focus, the key goes to the screen itself.
    QApplication::setActiveWindow(&screen);
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &screen;
    QTest::keyClick(target, key);
}

TEST_F(ScreenActions, KeysRunTheirActionsOncePerPress) {
    struct Case {
        char key;
        const char* ending;
        BtrieveError::Choice choice;
    };
    // The letters come in both cases, as the screen takes either.
    const Case cases[] = {{'r', ". User Chose Retry.", BtrieveError::Choice::Retry},
                          {'I', ". User Chose Ignore.", BtrieveError::Choice::Ignore},
                          {'c', ". User Chose Cancel.", BtrieveError::Choice::Cancel}};
    // All three screens append to one log, so the expected count grows from 1 to 3. A key that ran
    // its action twice would put it one ahead.
    int lines = 0;
    for (const Case& c : cases) {
        auto screen = screenFor(QStringLiteral("84"));
        screen->show();
        type(*screen, c.key);
        EXPECT_EQ(screen->choice(), c.choice) << c.key;
        EXPECT_FALSE(screen->isVisible()) << c.key;
        ++lines;
        EXPECT_EQ(log().count(QStringLiteral("\r\n")), lines) << c.key;
        EXPECT_TRUE(log().endsWith(QLatin1String(c.ending) + QStringLiteral("\r\n"))) << c.key;
    }
}

TEST_F(ScreenActions, KeysOnADisplayFieldAndWithCancelDisabled) {
    auto screen = screenFor(QStringLiteral("84"));
    // The C key does not depend on the button: it cancels although btnCancel is disabled and the
    // focus is on a display field.
    screen->btnCancel->setEnabled(false);
    screen->show();
    QApplication::setActiveWindow(screen.get());
    screen->InFile->setFocus();
    type(*screen, 'C');
    EXPECT_EQ(screen->choice(), BtrieveError::Choice::Cancel);
    EXPECT_EQ(log().count(QStringLiteral("\r\n")), 1);
}

// A key that was down before the screen came (it answered the screen before this one)
// reaches it only as autorepeat: pairs of a release and a press, which Qt marks as
// autorepeat, or not when the press was late, though the window system stamped both
// with one time. The key answers once it is pressed again.
TEST_F(ScreenActions, AKeyHeldFromBeforeTheScreenAnswersOnlyWhenPressedAgain) {
    struct Case {
        Qt::Key key;
        const char* text;
        BtrieveError::Choice choice;
    };
    const Case cases[] = {{Qt::Key_R, "r", BtrieveError::Choice::Retry},
                          {Qt::Key_I, "I", BtrieveError::Choice::Ignore},
                          {Qt::Key_C, "c", BtrieveError::Choice::Cancel},
                          // Enter presses the button with the focus: Retry's, as the screen comes.
                          {Qt::Key_Return, "\r", BtrieveError::Choice::Retry}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto screen = screenFor(QStringLiteral("84"));
        screen->show();
        QApplication::setActiveWindow(screen.get());
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        // Four pairs of a release and a press, stamped 1000, 1040, 1080 and 1120. The first and
        // third are marked as autorepeat, the second and fourth are not, so those two can be known
        // as repeats only by the time that release and press share.
        for (int i = 0; i < 4; ++i) {
            const bool marked = i % 2 == 0;
            for (const QEvent::Type type : {QEvent::KeyRelease, QEvent::KeyPress}) {
                QKeyEvent repeat(type, c.key, Qt::NoModifier, QLatin1String(c.text), marked);
                repeat.setTimestamp(1000 + 40 * i);
                QApplication::sendEvent(focused, &repeat);
            }
        }
        QKeyEvent release(QEvent::KeyRelease, c.key, Qt::NoModifier, QLatin1String(c.text));
        // The real release: no press carries the time 1150, the last one having come at 1120. It
        // must not answer the screen either, but it makes the next press count.
        release.setTimestamp(1150);
        QApplication::sendEvent(focused, &release);
        EXPECT_TRUE(screen->isVisible());
        EXPECT_EQ(screen->choice(), BtrieveError::Choice::None);
        EXPECT_TRUE(log().isEmpty());

        QTest::keyClick(focused, c.key);
        EXPECT_EQ(screen->choice(), c.choice);
        EXPECT_EQ(log().count(QStringLiteral("\r\n")), 1);
        // The next case expects an empty log before its key and a single line after it.
        QFile::remove(env.folder() + QStringLiteral("BTERROR.LOG"));
    }
}

// Keys queued behind the one that answered still reach the screen until the status
// handler has its answer; they answer nothing more.
TEST_F(ScreenActions, AnAnsweredScreenTakesNoMoreKeys) {
    QStringList closed;
    // A loaded window for Cancel to close: if the C below were still taken, its name would turn up
    // in closed.
    testing::ProgramWindow main(QStringLiteral("frmMain"), &closed);
    auto screen = screenFor(QStringLiteral("84"));
    screen->show();
    QApplication::setActiveWindow(screen.get());
    QWidget* focused = QApplication::focusWidget();
    // Retry has the focus as the screen comes, so the Return below would press it a second time if
    // the screen still took keys.
    ASSERT_EQ(focused, screen->btnRetry);
    QTest::keyClick(focused, 'r');
    ASSERT_EQ(screen->choice(), BtrieveError::Choice::Retry);
    for (const Qt::Key key : {Qt::Key_R, Qt::Key_I, Qt::Key_Return, Qt::Key_C}) {
        QTest::keyClick(focused, key);
    }
    EXPECT_EQ(screen->choice(), BtrieveError::Choice::Retry);
    EXPECT_EQ(log().count(QStringLiteral("\r\n")), 1);
    EXPECT_EQ(env.eventLog.entries.size(), 1u);
    EXPECT_TRUE(closed.isEmpty()) << "C unloaded the windows";
}

TEST_F(ScreenActions, OtherKeysAndTheEscapeKeyDoNothing) {
    auto screen = screenFor(QStringLiteral("84"));
    screen->show();
    type(*screen, 'x');
    // Qt lets Escape reject a dialog by default. Here it must leave the screen up and write
    // nothing.
    QTest::keyClick(screen.get(), Qt::Key_Escape);
    EXPECT_TRUE(screen->isVisible());
    EXPECT_TRUE(log().isEmpty());
    screen->done(0);
}

TEST_F(ScreenActions, ButtonsRunTheirActions) {
    auto screen = screenFor(QStringLiteral("84"));
    screen->show();
    // A mouse click goes through the button's signal, so this also covers the connection to the
    // handler, which the direct calls above leave out.
    QTest::mouseClick(screen->btnContinue, Qt::LeftButton);
    EXPECT_EQ(screen->choice(), BtrieveError::Choice::Ignore);
}

}  // namespace
}  // namespace kx
