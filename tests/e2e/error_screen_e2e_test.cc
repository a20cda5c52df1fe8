// A broken inventory file chosen through "Set Database Location to Update": the
// reopen gives status 2 with the file present, the status handler shows the real
// error screen modally, and the operator's answer is recorded in BTERROR.LOG of the
// current folder, in POSNOTES.BTR there and in the event log (its JSON-lines file).

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "errorscreen/btrieve_error.h"
#include "platform/settings.h"
#include "platform/windows.h"
#include "program.h"

namespace kx::test {
namespace {

const QString kBrokenFile = QStringLiteral("K:\\Broken\\inventory.btr");

// The terminal header as the event log receives it: 67 characters.
const QString kHeader = QStringLiteral(
    "\r\nStore Number :\r\nTerminal ID :\r\nTSID :\r\nDateset :\r\nUserlevel :\r\n\r\n");

QByteArray logLine(const char* choice) {
    return QByteArray(
               "12-21-2021/14:03:59 Btrieve Status 2 in File K:\\Broken\\inventory.btr. "
               "User Chose ") +
           choice + ".\r\n";
}

QString eventText(const char* choice) {
    return kHeader +
           QStringLiteral(
               "\r\r:BtrieveError: 12-21-2021/14:03:59 Btrieve Status 2 in File "
               "K:\\Broken\\inventory.btr. User Chose ") +
           QLatin1String(choice) + QLatin1Char('.');
}

void expectEvent(const QJsonObject& entry, int type, const char* choice) {
    EXPECT_EQ(entry.value("source").toString(), "KESTRIX");
    EXPECT_EQ(entry.value("type").toInt(), type);
    EXPECT_EQ(entry.value("category").toInt(), 0);
    EXPECT_EQ(entry.value("event_id").toInt(), 1);
    EXPECT_EQ(entry.value("text").toString(), eventText(choice));
    EXPECT_EQ(entry.keys().size(), 5) << "source, type, category, event_id and text alone";
}

// The failure note and the choice note of one answer, as stored: the failing record's
// key is empty (nothing could be read from a file that did not open).
void expectNotes(const std::vector<StoredNote>& notes, std::size_t first, int counter,
                 const char* choice) {
    ASSERT_GE(notes.size(), first + 2);
    const QString failure = QStringLiteral("Record Manger Error Occurred 12-21-2021/14:03:59 in ");
    const QString choiceNote = QStringLiteral(" Status was 2 User Chose ") + QLatin1String(choice);
    const QString texts[] = {failure + QStringLiteral("Module "), choiceNote};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(::testing::Message() << "note " << first + i);
        const StoredNote& n = notes[first + i];
        EXPECT_EQ(n.typeCode, "IN");
        EXPECT_EQ(n.index, "");
        EXPECT_EQ(n.counter, counter + static_cast<int>(i));
        // The field reads back without its trailing blanks.
        QString shown = texts[i];
        while (shown.endsWith(u' ')) shown.chop(1);
        EXPECT_EQ(n.text, shown);
        EXPECT_EQ(n.date, "");
        // The record's bytes: type and key blank-padded, the counter little-endian, the
        // text padded to its 78 characters, the date empty, the spacer blank.
        QByteArray expected = QByteArray("IN").leftJustified(19, ' ');
        expected += static_cast<char>(counter + static_cast<int>(i));
        expected += '\0';
        expected += texts[i].toLatin1().leftJustified(78, ' ');
        expected += QByteArray(4, '\0');
        expected += ' ';
        EXPECT_EQ(n.bytes, expected);
    }
    EXPECT_EQ(texts[0].size(), 59);
}

// What the screen shows for the broken file, checked while it is up.
void expectScreenForBrokenFile(BtrieveError& screen) {
    EXPECT_EQ(screen.windowTitle(), "BTRIEVE ERROR STATUS SCREEN");
    EXPECT_TRUE(screen.isModal());
    EXPECT_EQ(QApplication::activeModalWidget(), &screen);
    EXPECT_EQ(screen.Status->text(), "2 = I/O Error.              ");
    EXPECT_EQ(screen.txtCure->text(), "Rebuild Data File.");
    EXPECT_EQ(screen.Disposition->text(), " Non-Fatal Error") << "\"2\" is found inside \"82\"";
    EXPECT_EQ(screen.txtOperation->text(), "0");
    EXPECT_EQ(screen.InFile->text(), kBrokenFile);
    EXPECT_EQ(screen.KeyVal(), "");
    EXPECT_EQ(screen.pPath(), "K:\\Broken\\");
    EXPECT_EQ(screen.pDDFPathLocation(), "C:\\KESTRIX");
    EXPECT_TRUE(screen.btnCancel->isEnabled()) << "the test program is an executable";
}

class BrokenInventory : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        makeCorruptInventory("Broken");
    }

    // After the step: the window still there, its table closed by the failed reopen.
    void expectStepOverWithTableClosed(MainWindow& w) {
        EXPECT_FALSE(w.isUnloaded());
        EXPECT_EQ(w.DataFolder, "K:\\Broken\\");
        EXPECT_EQ(w.btrInventory.FilePath(), kBrokenFile);
        EXPECT_FALSE(w.btrInventory.isOpen());
        EXPECT_EQ(w.btrInventory.StatusCode(), status::IoError);
        EXPECT_EQ(settings().read("POS", "COSTUPDATER", "FOLDER", "<missing>"), "K:\\Broken\\");
    }

    // Runs the program: the operator chooses the data folder and, once the step is
    // over with the table closed, closes the window. True when the program ended.
    bool chooseTheFolderThenClose() {
        return runProgram([&](MainWindow& w) {
            choose(w, "mnuSetDatabase");
            expectStepOverWithTableClosed(w);
            w.close();
        });
    }
};

enum class Press { Button, Key };

void PrintTo(Press press, std::ostream* os) { *os << (press == Press::Button ? "button" : "key"); }

class IgnoreOnBrokenInventory : public BrokenInventory,
                                public ::testing::WithParamInterface<Press> {};

TEST_P(IgnoreOnBrokenInventory, IsRecordedInTheLogTheNotesAndTheEventLog) {
    thenInput("Database Location", "K:\\Broken");
    thenScreen([](BtrieveError& screen) {
        expectScreenForBrokenFile(screen);
        if (GetParam() == Press::Button) {
            QTest::mouseClick(screen.btnContinue, Qt::LeftButton);
        } else {
            // Typed to the control that has the focus; the screen previews it.
            QTest::keyClick(screen.windowHandle(), 'i');
        }
        EXPECT_FALSE(screen.isVisible());
    });
    EXPECT_TRUE(chooseTheFolderThenClose());

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].text, "Enter Database Location");
    EXPECT_EQ(seen[0].value, "K:\\Data\\") << "D1 starts from the Path setting";
    EXPECT_EQ(seen[1].title, "BTRIEVE ERROR STATUS SCREEN");

    EXPECT_EQ(errorLog(), logLine("Ignore"));
    const std::vector<StoredNote> stored = notes();
    EXPECT_EQ(stored.size(), 2u);
    expectNotes(stored, 0, 2, "Ignore");
    const std::vector<QJsonObject> events = eventEntries();
    ASSERT_EQ(events.size(), 1u);
    expectEvent(events[0], 1, "Ignore");
    EXPECT_TRUE(notifiedHosts.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(ButtonAndKey, IgnoreOnBrokenInventory,
                         ::testing::Values(Press::Button, Press::Key),
                         [](const ::testing::TestParamInfo<Press>& info) {
                             return info.param == Press::Button ? "Button" : "KeyI";
                         });

TEST_F(BrokenInventory, RetryOpensAgainAndTheScreenComesBackUntilIgnored) {
    thenInput("Database Location", "K:\\Broken\\");
    thenScreen([](BtrieveError& screen) { QTest::mouseClick(screen.btnRetry, Qt::LeftButton); });
    thenScreen([](BtrieveError& screen) {
        expectScreenForBrokenFile(screen);
        QTest::mouseClick(screen.btnContinue, Qt::LeftButton);
    });
    EXPECT_TRUE(chooseTheFolderThenClose());

    ASSERT_EQ(seen.size(), 3u) << "D1 once, then the screen for each Open";
    EXPECT_EQ(seen[1].kind, "kx::BtrieveError");
    EXPECT_EQ(seen[2].kind, "kx::BtrieveError");

    EXPECT_EQ(errorLog(), logLine("Retry") + logLine("Ignore"));
    const std::vector<StoredNote> stored = notes();
    EXPECT_EQ(stored.size(), 4u);
    expectNotes(stored, 0, 2, "Retry");
    expectNotes(stored, 2, 4, "Ignore");
    const std::vector<QJsonObject> events = eventEntries();
    ASSERT_EQ(events.size(), 2u);
    expectEvent(events[0], 2, "Retry");
    expectEvent(events[1], 1, "Ignore");
}

// Records, in one list, the order in which the program's windows are closed.
class CloseRecorder : public QObject {
public:
    explicit CloseRecorder(QStringList* closed) : closed_(closed) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close) closed_->append(watched->objectName());
        return false;
    }

private:
    QStringList* closed_;
};

TEST_F(BrokenInventory, CancelWithAWritableFolderUnloadsEveryWindowAndEndsTheProgram) {
    QStringList closed;
    CloseRecorder recorder(&closed);
    std::unique_ptr<testing::ProgramWindow> other;

    thenInput("Database Location", "K:\\Broken");
    thenScreen([&](BtrieveError& screen) {
        expectScreenForBrokenFile(screen);
        QObject::connect(&screen, &QDialog::finished, [&] { closed << "BtrieveError"; });
        QTest::mouseClick(screen.btnCancel, Qt::LeftButton);
    });
    // The program must end by itself: the operator does nothing after Cancel.
    const bool ended = runProgram([&](MainWindow& w) {
        w.installEventFilter(&recorder);
        other = std::make_unique<testing::ProgramWindow>("frmOther", &closed);
        other->show();
        choose(w, "mnuSetDatabase");
    });
    EXPECT_TRUE(ended) << "the program ends when its last window unloads";

    EXPECT_EQ(closed, QStringList({"frmOther", "frmMain", "BtrieveError"})) << "newest first";
    EXPECT_TRUE(window->isUnloaded());
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->btrInventory.isOpen()) << "the main window's unloading closes its table";
    EXPECT_TRUE(LoadedWindows::instance().all().empty());

    EXPECT_EQ(errorLog(), logLine("Cancel"));
    const std::vector<StoredNote> stored = notes();
    EXPECT_EQ(stored.size(), 2u);
    expectNotes(stored, 0, 2, "Cancel");
    const std::vector<QJsonObject> events = eventEntries();
    ASSERT_EQ(events.size(), 1u);
    expectEvent(events[0], 1, "Cancel");
    EXPECT_TRUE(notifiedHosts.isEmpty());
}

TEST_F(BrokenInventory, CancelThatCannotBeLoggedTellsTheHostAndLeavesTheScreenOpen) {
    // Tests run as root, where permission bits stop nothing: a folder of that name does.
    ASSERT_TRUE(QDir(QString::fromStdString(currentFolder())).mkdir("BTERROR.LOG"));

    thenInput("Database Location", "K:\\Broken");
    thenScreen([&](BtrieveError& screen) {
        QTest::mouseClick(screen.btnCancel, Qt::LeftButton);
        EXPECT_EQ(notifiedHosts, QStringList{"Kestrix"});
        EXPECT_TRUE(screen.isVisible()) << "the operator can choose again";
        EXPECT_EQ(QApplication::activeModalWidget(), &screen);
        EXPECT_EQ(screen.choice(), BtrieveError::Choice::None);
        EXPECT_FALSE(window->isUnloaded());
        const std::vector<QJsonObject> events = eventEntries();
        ASSERT_EQ(events.size(), 1u) << "the entry comes before the log fails";
        expectEvent(events[0], 1, "Cancel");
        EXPECT_TRUE(notes().empty()) << "Cancel stops before its notes";

        QTest::mouseClick(screen.btnContinue, Qt::LeftButton);
        EXPECT_FALSE(screen.isVisible());
    });
    EXPECT_TRUE(chooseTheFolderThenClose());

    EXPECT_EQ(notifiedHosts, QStringList{"Kestrix"}) << "Ignore passes over the log quietly";
    EXPECT_TRUE(QFileInfo(QString::fromStdString(currentFolder() + "/BTERROR.LOG")).isDir());
    const std::vector<QJsonObject> events = eventEntries();
    ASSERT_EQ(events.size(), 2u);
    expectEvent(events[1], 1, "Ignore");
    const std::vector<StoredNote> stored = notes();
    EXPECT_EQ(stored.size(), 2u);
    expectNotes(stored, 0, 2, "Ignore");
}

}  // namespace
}  // namespace kx::test
