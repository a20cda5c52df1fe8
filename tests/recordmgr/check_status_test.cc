#include "recordmgr/check_status.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>

#include "errorscreen/btrieve_error.h"
#include "platform/dialogs.h"
#include "platform/event_pump.h"
#include "platform/settings.h"
#include "platform/windows.h"
#include "screen_testing.h"

namespace kx {
namespace {

// The table control as the status handler sees it after an operation.
class ScriptedTable : public TableControl {
public:
    std::int16_t StatusCode() const override { return status; }
    QString FilePath() const override { return path; }
    QString Field(int index) const override { return index == 0 ? firstField : QString(); }

    std::int16_t status = 0;
    QString path = QStringLiteral("C:\\Kestrix\\Data\\inventory.btr");
    QString firstField = QStringLiteral("CV-1001");
};

const QString kPrompt = QStringLiteral(
    "Kestrix requires a drive letter or a valid UNC \r\npath. Add a Logical Drive Letter or enter "
    "a "
    "valid UNC Path (ie. C:\\POS\\DATA\\  or \\\\server\\c-drive\\pos\\data\\) ");
const QString kLockedText = QStringLiteral(
    "The Record Manager has reported that this record is in use on another process!  Please check "
    "the other work stations or processes and unlock the record.");

class CheckStatusTest : public ::testing::Test {
protected:
    CheckStatusTest() : settingsStore(settingsDir.path()) {
        setDialogsForTesting(&dialogs);
        setEventPumpForTesting(&pump);
        setSettingsForTesting(&settingsStore);
        LockRetryCount() = 0;
    }
    ~CheckStatusTest() override {
        setSettingsForTesting(nullptr);
        setEventPumpForTesting(nullptr);
        setDialogsForTesting(nullptr);
    }

    std::int16_t check(std::int16_t status, std::int16_t op = 0) {
        table.status = status;
        return CheckStatus(op, table);
    }

    // A folder on drive C: (mapped to the test's folder), as the operator types it.
    QString driveFolder(const QString& name, bool withZpass) {
        settingsStore.save(QStringLiteral("POS"), QStringLiteral("Drives"), QStringLiteral("C"),
                           env.folder());
        QDir().mkpath(env.folder() + name);
        if (withZpass)
            QFile(env.folder() + name + QStringLiteral("/ZPASS.BTR")).open(QIODevice::WriteOnly);
        return QStringLiteral("C:\\") + name;
    }

    testing::ScreenEnvironment env;
    ScriptedDialogs dialogs;
    SteppedEventPump pump;
    QTemporaryDir settingsDir;
    IniSettingsStore settingsStore;
    ScriptedTable table;
};

TEST_F(CheckStatusTest, StatusZeroDoesNothing) {
    EXPECT_EQ(check(0), kNothingToRepeat);
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_EQ(pump.count, 0);
}

TEST_F(CheckStatusTest, ElevenLockedRecordsAreRetriedQuietlyTheTwelfthAsks) {
    for (int i = 1; i <= 11; ++i) {
        EXPECT_EQ(check(84), kRepeat) << i;
        EXPECT_EQ(pump.count, i);
        EXPECT_EQ(LockRetryCount(), i);
    }
    EXPECT_TRUE(dialogs.shown.empty());

    dialogs.answer(Answer::Retry);
    EXPECT_EQ(check(84), kRepeat);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    const MessageBoxSpec& box = dialogs.shown[0].message;
    EXPECT_EQ(box.title, QStringLiteral("Record Locked"));
    EXPECT_EQ(box.text, kLockedText);
    EXPECT_EQ(box.buttons, Buttons::RetryCancel);
    EXPECT_EQ(box.icon, Icon::Critical);
    EXPECT_EQ(LockRetryCount(), 0);
    EXPECT_EQ(pump.count, 11);

    for (int i = 1; i <= 11; ++i) EXPECT_EQ(check(84), kRepeat);
    EXPECT_EQ(dialogs.shown.size(), 1u);
    dialogs.answer(Answer::Cancel);
    EXPECT_EQ(check(84), kGiveUp);
    EXPECT_EQ(dialogs.unanswered, 0);
}

TEST_F(CheckStatusTest, ASuccessOrAnotherStatusStartsTheQuietRetriesAgain) {
    for (std::int16_t reset : {std::int16_t{0}, std::int16_t{9}}) {
        for (int i = 0; i < 5; ++i) check(84);
        if (reset == 9) dialogs.answer(Answer::Ok);
        check(reset);
        EXPECT_EQ(LockRetryCount(), 0) << reset;
        dialogs.shown.clear();
        for (int i = 0; i < 11; ++i) EXPECT_EQ(check(84), kRepeat);
        EXPECT_TRUE(dialogs.shown.empty()) << reset;
        dialogs.answer(Answer::Cancel);
        EXPECT_EQ(check(84), kGiveUp) << reset;  // the twelfth asks again
        EXPECT_EQ(dialogs.shown.size(), 1u) << reset;
    }
    EXPECT_EQ(dialogs.unanswered, 0);
}

TEST_F(CheckStatusTest, ALockedFileAsksAtOnce) {
    check(84);
    dialogs.answer(Answer::Retry);
    EXPECT_EQ(check(85), kRepeat);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].message.title, QStringLiteral("Record Locked"));
    EXPECT_EQ(dialogs.shown[0].message.text,
              QStringLiteral("The Record Manager has reported that the File is locked by another "
                             "process! Choose Retry to try again."));
    EXPECT_EQ(LockRetryCount(), 0);
    EXPECT_EQ(pump.count, 1);
    dialogs.answer(Answer::Cancel);
    EXPECT_EQ(check(85), kGiveUp);
}

TEST_F(CheckStatusTest, FixedMessagesGiveUp) {
    struct Case {
        std::int16_t status;
        QString title;
        QString text;
    };
    table.path = QStringLiteral("C:\\Kestrix\\Da ta\\inventory.btr");
    const Case cases[] = {
        {9, QStringLiteral("End of File Found"),
         QStringLiteral(
             "The Record Manager has reported that you have gone to the end of the file. "
             " There may not be any records in this file.  If you are sure that there "
             "are records in this file try the operation again.")},
        {11, QStringLiteral("File Name (C:\\Kestrix\\Da ta\\inventory.btr) is invalid"),
         QStringLiteral(
             "The Record Manager has reported that the file name is  Invalid.  If you "
             "are on a networked system, then please make sure that you are still "
             "connected to the network drive  and you are logged into it.  This could "
             "also mean that an Alias that you have set up is invalid.  Please check the "
             "Data Storage Location in the Configuration Program (KXCONFIG).")},
        {80, QStringLiteral("Record Manager Conflict"),
         QStringLiteral("This Record can not be saved because it has been modified by another "
                        "process since you retrieved it.  You will have to reload this record and "
                        "re-apply any changes again!")},
    };
    for (const Case& c : cases) {
        dialogs.shown.clear();
        dialogs.answer(Answer::Ok);
        EXPECT_EQ(check(c.status), kGiveUp) << c.status;
        ASSERT_EQ(dialogs.shown.size(), 1u);
        const MessageBoxSpec& box = dialogs.shown[0].message;
        EXPECT_EQ(box.title, c.title);
        EXPECT_EQ(box.text, c.text);
        EXPECT_EQ(box.buttons, Buttons::Ok);
        EXPECT_EQ(box.icon, Icon::Critical);
    }
}

// Answers the error screen once it is up, as an operator would.
void answerScreenWith(std::function<void(BtrieveError&)> answer) {
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, answer] {
        auto* screen = qobject_cast<BtrieveError*>(QApplication::activeModalWidget());
        if (!screen || !screen->isVisible()) return;
        poll->deleteLater();
        answer(*screen);
    });
    poll->start(0);
}

TEST_F(CheckStatusTest, AnIoErrorOnAFileThatIsThereShowsTheScreen) {
    QDir().mkpath(env.folder() + QStringLiteral("data"));
    QFile(env.folder() + QStringLiteral("data/inventory.btr")).open(QIODevice::WriteOnly);
    table.path = QStringLiteral("data\\inventory.btr");  // in the current folder
    struct Seen {
        QString path, ddf, key, op, status, file, shownStatus;
    } seen;
    answerScreenWith([&seen](BtrieveError& s) {
        seen = {s.pPath(),           s.pDDFPathLocation(), s.KeyVal(),      s.txtOp->text(),
                s.txtStatus->text(), s.txtFile->text(),    s.Status->text()};
        s.btnRetry_Click();
    });
    EXPECT_EQ(check(2, 3), kRepeat);
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_EQ(seen.path, QStringLiteral("data\\"));
    EXPECT_EQ(seen.ddf, QStringLiteral("C:\\KESTRIX"));
    EXPECT_EQ(seen.key, QStringLiteral("CV-1001"));
    EXPECT_EQ(seen.op, QStringLiteral("3"));
    EXPECT_EQ(seen.status, QStringLiteral("2"));
    EXPECT_EQ(seen.file, table.path);
    EXPECT_EQ(seen.shownStatus, QStringLiteral("2 = I/O Error.              "));
    EXPECT_EQ(pump.count, 1);  // writing the status yields once
}

TEST_F(CheckStatusTest, IgnoreOnTheScreenAsksForNoRepeat) {
    table.path = QStringLiteral("inventory.btr");
    QString path;
    answerScreenWith([&path](BtrieveError& s) {
        path = s.pPath();
        s.btnContinue_Click();
    });
    EXPECT_EQ(check(3), kNothingToRepeat);
    EXPECT_EQ(path, QString());  // no "\" in the path, no folder
}

TEST_F(CheckStatusTest, AnIoErrorOnAMissingFileAsksForTheDataFolder) {
    table.path = env.folder() + QStringLiteral("missing.btr");
    const QString folder = driveFolder(QStringLiteral("POS"), true);
    dialogs.answerText(folder);
    EXPECT_EQ(check(2), kNothingToRepeat);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_TRUE(dialogs.shown[0].isInput);
    EXPECT_EQ(dialogs.shown[0].input.prompt, kPrompt);
    EXPECT_EQ(dialogs.shown[0].input.title, QStringLiteral("Invalid Path to Data"));
    EXPECT_EQ(dialogs.shown[0].input.defaultText, QString());
    // Saved with the backslash it was given, in the sectionless group.
    EXPECT_EQ(settingsStore.read(QStringLiteral("POS"), QString(), QStringLiteral("AltPath"), {}),
              folder + QStringLiteral("\\"));
}

TEST_F(CheckStatusTest, TheDataFolderPromptComesBackUntilAFolderHoldsZpass) {
    const QString empty = driveFolder(QStringLiteral("EMPTY"), false) + QStringLiteral("\\");
    const QString good = driveFolder(QStringLiteral("POS"), true) + QStringLiteral("\\");
    dialogs.answerText(empty);
    dialogs.answerText(empty);
    dialogs.answerText(good);
    EXPECT_EQ(check(35), kNothingToRepeat);
    ASSERT_EQ(dialogs.shown.size(), 3u);
    for (const auto& shown : dialogs.shown) {
        EXPECT_EQ(shown.input.prompt, kPrompt);
        EXPECT_EQ(shown.input.defaultText, QString());
    }
    EXPECT_EQ(settingsStore.read(QStringLiteral("POS"), QString(), QStringLiteral("AltPath"), {}),
              good);
    EXPECT_EQ(dialogs.unanswered, 0);
}

TEST_F(CheckStatusTest, NoAnswerToTheDataFolderPromptUnloadsEveryWindowNewestFirst) {
    QStringList closed;
    testing::ProgramWindow main(QStringLiteral("frmMain"), &closed);
    testing::ProgramWindow second(QStringLiteral("frmSecond"), &closed);
    testing::ProgramWindow third(QStringLiteral("frmThird"), &closed);
    dialogs.answerText(QString());
    EXPECT_EQ(check(35), kNothingToRepeat);
    EXPECT_EQ(closed, (QStringList{QStringLiteral("frmThird"), QStringLiteral("frmSecond"),
                                   QStringLiteral("frmMain")}));
    EXPECT_TRUE(LoadedWindows::instance().all().empty());
    EXPECT_EQ(settingsStore.read(QStringLiteral("POS"), QString(), QStringLiteral("AltPath"),
                                 QStringLiteral("unset")),
              QStringLiteral("unset"));
}

}  // namespace
}  // namespace kx
