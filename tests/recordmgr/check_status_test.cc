#include "recordmgr/check_status.h"

#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QWidget>
#include <deque>
#include <vector>

#include "platform/dialogs.h"
#include "platform/event_pump.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "platform/windows.h"
#include "tests/support/scripted_table.h"
#include "tests/support/temp_folder.h"

namespace kx {
namespace {

// The error screen as a record of what it was handed, answering Retry or not as told
// (not, once the answers run out).
class RecordingScreen : public ErrorScreen {
public:
    // Records the request before looking for an answer, so it is kept even when the answers have
    // run out and the result is false.
    bool askRetry(const ErrorScreenRequest& request) override {
        asked.push_back(request);
        if (retries.empty()) return false;
        const bool retry = retries.front();
        retries.pop_front();
        return retry;
    }

    std::vector<ErrorScreenRequest> asked;
    std::deque<bool> retries;
};

// What the screen was handed, in the order the screen takes it.
QStringList handedOver(const ErrorScreenRequest& r) {
    return {QString::number(operationCode(r.operation)),
            QString::number(r.status),
            r.filePath,
            r.pPath,
            r.pDDFPathLocation,
            r.KeyVal};
}

// A window of the program that records when it is closed.
class ProgramWindow : public QWidget {
public:
    // Joins the list of loaded windows on construction, so the order of declaration in a test is
    // the order of loading. The list of names must outlive the window.
    ProgramWindow(const QString& name, QStringList* closed) : closed_(closed) {
        setObjectName(name);
        LoadedWindows::instance().loaded(this);
    }
    // Runs for a window that was closed before as well, so it may ask for a removal that has
    // already happened.
    ~ProgramWindow() override { LoadedWindows::instance().unloaded(this); }

protected:
    void closeEvent(QCloseEvent* event) override {
        closed_->append(objectName());
        // The window takes itself off the list while it is being closed, so the list must cope
        // with losing an entry in the middle of unloading everything.
        LoadedWindows::instance().unloaded(this);
        event->accept();
    }

private:
    QStringList* closed_;
};

// Compared character for character with the prompt shown, so the line break inside the sentence
// and the trailing space belong to it.
const QString kPrompt = QStringLiteral(
    "Kestrix requires a drive letter or a valid UNC \r\npath. Add a Logical Drive Letter or enter "
    "a "
    "valid UNC Path (ie. C:\\POS\\DATA\\  or \\\\server\\c-drive\\pos\\data\\) ");
const QString kLockedText = QStringLiteral(
    "The Record Manager has reported that this record is in use on another process!  Please check "
    "the other work stations or processes and unlock the record.");

// Each test runs in a fresh current folder, with scripted dialogs, a stepped event
// pump, its own settings and the recording screen installed.
class CheckStatusTest : public ::testing::Test {
protected:
    CheckStatusTest()
        : previousFolder(QDir::currentPath()),
          settingsStore(QString::fromStdString(settingsDir.path())) {
        setCurrentFolder(QString::fromStdString(currentDir.path()));
        setErrorScreen(&screen);
        LoadedWindows::instance().quitWhenEmpty = false;
        LockRetryCount() = 0;
    }
    ~CheckStatusTest() override {
        setErrorScreen(nullptr);
        setCurrentFolder(previousFolder);
    }

    std::int16_t check(std::int16_t status, Operation op = Operation::Open) {
        table.status = status;
        return CheckStatus(op, table);
    }

    QString folder() const { return QString::fromStdString(currentDir.path()) + QLatin1Char('/'); }

    // A folder on drive C: (mapped to the current folder), as the operator types it.
    QString driveFolder(const QString& name, bool withZpass) {
        // Maps drive C to the test's folder, so C:\POS leads to the POS folder inside it.
        settingsStore.save(QStringLiteral("POS"), QStringLiteral("Drives"), QStringLiteral("C"),
                           folder());
        QDir().mkpath(folder() + name);
        if (withZpass)
            QFile(folder() + name + QStringLiteral("/ZPASS.BTR")).open(QIODevice::WriteOnly);
        // Returned without a closing backslash; callers that want one add it themselves.
        return QStringLiteral("C:\\") + name;
    }

    test::TempFolder currentDir;
    QString previousFolder;
    ScriptedDialogs dialogs;
    SteppedEventPump pump;
    test::TempFolder settingsDir;
    IniSettingsStore settingsStore;
    RecordingScreen screen;
    ScriptedTable table;
    ScopedService<Dialogs> useDialogs{dialogsService(), dialogs};
    ScopedService<EventPump> usePump{eventPumpService(), pump};
    ScopedService<SettingsStore> useSettings{settingsService(), settingsStore};
};

TEST_F(CheckStatusTest, StatusZeroDoesNothing) {
    EXPECT_EQ(check(status::Success), kNothingToRepeat);
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_TRUE(screen.asked.empty());
    EXPECT_EQ(pump.count, 0);
}

TEST_F(CheckStatusTest, ElevenLockedRecordsAreRetriedQuietlyTheTwelfthAsks) {
    for (int i = 1; i <= 11; ++i) {
        EXPECT_EQ(check(status::RecordInUse), kRepeat) << i;
        EXPECT_EQ(pump.count, i);
        EXPECT_EQ(LockRetryCount(), i);
    }
    EXPECT_TRUE(dialogs.shown.empty());

    dialogs.answer(Answer::Retry);
    EXPECT_EQ(check(status::RecordInUse), kRepeat);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    const MessageBoxSpec& box = dialogs.shown[0].message;
    EXPECT_EQ(box.title, QStringLiteral("Record Locked"));
    EXPECT_EQ(box.text, kLockedText);
    EXPECT_EQ(box.buttons, Buttons::RetryCancel);
    EXPECT_EQ(box.icon, Icon::Critical);
    EXPECT_EQ(LockRetryCount(), 0);
    EXPECT_EQ(pump.count, 11);

    for (int i = 1; i <= 11; ++i) EXPECT_EQ(check(status::RecordInUse), kRepeat);
    EXPECT_EQ(dialogs.shown.size(), 1u);
    dialogs.answer(Answer::Cancel);
    EXPECT_EQ(check(status::RecordInUse), kGiveUp);
    EXPECT_EQ(dialogs.unanswered, 0);
    EXPECT_TRUE(screen.asked.empty());
}

TEST_F(CheckStatusTest, ASuccessOrAnotherStatusStartsTheQuietRetriesAgain) {
    for (std::int16_t reset : {std::int16_t{0}, std::int16_t{9}, std::int16_t{3}}) {
        for (int i = 0; i < 5; ++i) check(status::RecordInUse);
        if (reset == 9) dialogs.answer(Answer::Ok);
        check(reset);
        EXPECT_EQ(LockRetryCount(), 0) << reset;
        dialogs.shown.clear();
        for (int i = 0; i < 11; ++i) EXPECT_EQ(check(status::RecordInUse), kRepeat);
        EXPECT_TRUE(dialogs.shown.empty()) << reset;
        dialogs.answer(Answer::Cancel);
        EXPECT_EQ(check(status::RecordInUse), kGiveUp) << reset;  // the twelfth asks again
        EXPECT_EQ(dialogs.shown.size(), 1u) << reset;
    }
    EXPECT_EQ(dialogs.unanswered, 0);
    EXPECT_EQ(screen.asked.size(), 1u);  // the 3
}

TEST_F(CheckStatusTest, ALockedFileAsksAtOnce) {
    check(status::RecordInUse);
    dialogs.answer(Answer::Retry);
    EXPECT_EQ(check(status::FileInUse), kRepeat);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].message.title, QStringLiteral("Record Locked"));
    EXPECT_EQ(dialogs.shown[0].message.text,
              QStringLiteral("The Record Manager has reported that the File is locked by another "
                             "process! Choose Retry to try again."));
    EXPECT_EQ(LockRetryCount(), 0);
    EXPECT_EQ(pump.count, 1);
    dialogs.answer(Answer::Cancel);
    EXPECT_EQ(check(status::FileInUse), kGiveUp);
    EXPECT_TRUE(screen.asked.empty());
}

TEST_F(CheckStatusTest, FixedMessagesGiveUp) {
    struct Case {
        std::int16_t status;
        QString title;
        QString text;
    };
    table.path = QStringLiteral("C:\\Kestrix\\Da ta\\inventory.btr");
    const Case cases[] = {
        {status::EndOfFile, QStringLiteral("End of File Found"),
         QStringLiteral(
             "The Record Manager has reported that you have gone to the end of the file. "
             " There may not be any records in this file.  If you are sure that there "
             "are records in this file try the operation again.")},
        {status::InvalidFileName,
         QStringLiteral("File Name (C:\\Kestrix\\Da ta\\inventory.btr) is invalid"),
         QStringLiteral(
             "The Record Manager has reported that the file name is  Invalid.  If you "
             "are on a networked system, then please make sure that you are still "
             "connected to the network drive  and you are logged into it.  This could "
             "also mean that an Alias that you have set up is invalid.  Please check the "
             "Data Storage Location in the Configuration Program (KXCONFIG).")},
        {status::Conflict, QStringLiteral("Record Manager Conflict"),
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
    EXPECT_TRUE(screen.asked.empty());
}

TEST_F(CheckStatusTest, EveryOtherStatusGoesToTheScreenAlone) {
    for (std::int16_t status : {1, 3, 4, 5, 8, 12, 20, 22, 46, 81, 83, 86, 164, 3012, -1}) {
        screen.asked.clear();
        EXPECT_EQ(check(status, Operation::GetPrevious), kNothingToRepeat) << status;
        ASSERT_EQ(screen.asked.size(), 1u) << status;
        EXPECT_EQ(screen.asked[0].status, status);
        EXPECT_EQ(screen.asked[0].operation, Operation::GetPrevious);
    }
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_EQ(pump.count, 0);
}

TEST_F(CheckStatusTest, AnIoErrorOnAFileThatIsThereShowsTheScreen) {
    QDir().mkpath(folder() + QStringLiteral("data"));
    QFile(folder() + QStringLiteral("data/inventory.btr")).open(QIODevice::WriteOnly);
    table.path = QStringLiteral("data\\inventory.btr");  // in the current folder
    screen.retries = {true};
    EXPECT_EQ(check(status::IoError, Operation::Update), kRepeat);
    EXPECT_TRUE(dialogs.shown.empty());
    ASSERT_EQ(screen.asked.size(), 1u);
    EXPECT_EQ(
        handedOver(screen.asked[0]),
        (QStringList{QStringLiteral("3"), QStringLiteral("2"), table.path, QStringLiteral("data\\"),
                     QStringLiteral("C:\\KESTRIX"), QStringLiteral("CV-1001")}));
}

TEST_F(CheckStatusTest, TheScreenIsGivenTheFolderUpToTheLastBackslash) {
    struct Case {
        QString path, folder;
    };
    const Case cases[] = {
        {QStringLiteral("C:\\Kestrix\\Data\\inventory.btr"), QStringLiteral("C:\\Kestrix\\Data\\")},
        {QStringLiteral("\\\\server\\pos\\inventory.btr"), QStringLiteral("\\\\server\\pos\\")},
        {QStringLiteral("K:\\Data\\"), QStringLiteral("K:\\Data\\")},
        {QStringLiteral("inventory.btr"), QString()},  // no "\", no folder
        {QStringLiteral("/srv/kestrix/inventory.btr"), QString()},
        {QString(), QString()},
    };
    for (const Case& c : cases) {
        screen.asked.clear();
        table.path = c.path;
        check(status::NotOpen);
        ASSERT_EQ(screen.asked.size(), 1u) << c.path.toStdString();
        EXPECT_EQ(screen.asked[0].pPath, c.folder) << c.path.toStdString();
        EXPECT_EQ(screen.asked[0].filePath, c.path);
    }
}

TEST_F(CheckStatusTest, RetryOnTheScreenRepeatsAnyOtherAnswerDoesNot) {
    for (bool retry : {true, false}) {
        for (int i = 0; i < 4; ++i) check(status::RecordInUse);
        screen.retries = {retry};
        EXPECT_EQ(check(status::NotOpen), retry ? kRepeat : kNothingToRepeat) << retry;
        EXPECT_EQ(LockRetryCount(), 0) << retry;
    }
    EXPECT_EQ(screen.asked.size(), 2u);
    EXPECT_TRUE(dialogs.shown.empty());
}

// A missing screen counts as an answer of no, and the check does not fall back to a message box.
TEST_F(CheckStatusTest, WithNoScreenInstalledNothingIsRepeatedAndNothingAsked) {
    setErrorScreen(nullptr);
    for (std::int16_t status : {3, 46}) EXPECT_EQ(check(status), kNothingToRepeat) << status;
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_TRUE(screen.asked.empty());
}

TEST_F(CheckStatusTest, AnIoErrorOnAMissingFileAsksForTheDataFolder) {
    table.path = folder() + QStringLiteral("missing.btr");
    const QString folder = driveFolder(QStringLiteral("POS"), true);
    dialogs.answerText(folder);
    EXPECT_EQ(check(status::IoError), kNothingToRepeat);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_TRUE(dialogs.shown[0].isInput);
    EXPECT_EQ(dialogs.shown[0].input.prompt, kPrompt);
    EXPECT_EQ(dialogs.shown[0].input.title, QStringLiteral("Invalid Path to Data"));
    EXPECT_EQ(dialogs.shown[0].input.defaultText, QString());
    EXPECT_TRUE(screen.asked.empty());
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
    EXPECT_EQ(check(status::DirectoryError), kNothingToRepeat);
    ASSERT_EQ(dialogs.shown.size(), 3u);
    for (const auto& shown : dialogs.shown) {
        EXPECT_EQ(shown.input.prompt, kPrompt);
        EXPECT_EQ(shown.input.defaultText, QString());
    }
    EXPECT_EQ(settingsStore.read(QStringLiteral("POS"), QString(), QStringLiteral("AltPath"), {}),
              good);
    EXPECT_EQ(dialogs.unanswered, 0);
    EXPECT_TRUE(screen.asked.empty());
}

TEST_F(CheckStatusTest, NoAnswerToTheDataFolderPromptUnloadsEveryWindowNewestFirst) {
    QStringList closed;
    ProgramWindow main(QStringLiteral("frmMain"), &closed);
    ProgramWindow second(QStringLiteral("frmSecond"), &closed);
    ProgramWindow third(QStringLiteral("frmThird"), &closed);
    dialogs.answerText(QString());
    EXPECT_EQ(check(status::DirectoryError), kNothingToRepeat);
    EXPECT_EQ(closed, (QStringList{QStringLiteral("frmThird"), QStringLiteral("frmSecond"),
                                   QStringLiteral("frmMain")}));
    EXPECT_TRUE(LoadedWindows::instance().all().empty());
    EXPECT_EQ(settingsStore.read(QStringLiteral("POS"), QString(), QStringLiteral("AltPath"),
                                 QStringLiteral("unset")),
              QStringLiteral("unset"));
}

}  // namespace
}  // namespace kx
