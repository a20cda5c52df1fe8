#include "program.h"

#include <stdlib.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QInputDialog>
#include <QJsonDocument>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <fstream>

#include "app/price_list.h"
#include "errorscreen/btrieve_error.h"
#include "errorscreen/error_screen_adapter.h"
#include "errorscreen/notify_host.h"
#include "eventlog/event_log.h"
#include "platform/clock.h"
#include "platform/dialogs.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "platform/windows.h"
#include "recordmgr/check_status.h"
#include "recordmgr/vaccess.h"

namespace kx::test {

namespace fs = std::filesystem;

namespace {
// The program as an operator runs it shows the real error screen.
BtrieveErrorScreen realErrorScreen;
}  // namespace

// The count goes up before the hook, so a window that poll finds during the third yield is
// recorded with yieldsBefore 3. The flag is raised only around the real pump, so yielding() is
// still false while onYield runs.
void CountingEventPump::yield() {
    ++count;
    if (onYield) onYield(count);
    yielding_ = true;
    real_.yield();
    yielding_ = false;
}

Keyboard::Keyboard() : process_(commandLine(KX_X_KEYS, {})) {
    if (process_.pid() < 0) {
        state_ = "x_keys did not start: " + process_.startError();
    } else if (!process_.readLine(state_, kChildWait)) {
        state_ = "no answer from x_keys";
    }
}

::testing::AssertionResult Keyboard::operator()(const std::string& command) {
    post(command);
    return answered(kChildWait);
}

void Keyboard::post(const std::string& command) {
    ++pending_;
    if (!process_.send(command + "\n")) ADD_FAILURE() << "x_keys took no \"" << command << '"';
}

bool Keyboard::done() { return answered(Millis(0)); }

// Each command is answered "ok" or "error ...", in the order sent.
::testing::AssertionResult Keyboard::answered(Millis timeout) {
    for (; pending_ > 0; --pending_) {
        std::string answer;
        if (!process_.readLine(answer, timeout)) {
            return ::testing::AssertionFailure() << "x_keys has not answered";
        }
        if (answer != "ok") {
            ADD_FAILURE() << "x_keys: " << answer;
            return ::testing::AssertionFailure() << "x_keys: " << answer;
        }
    }
    return ::testing::AssertionSuccess();
}

void ProgramTest::SetUp() {
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(root() + "/config"));
    // Set for the programs a test starts too; this process read its environment at start.
    qputenv("KESTRIX_EVENTLOG_FILE", QByteArray::fromStdString(root() + "/events.jsonl"));
    useEnvironment_.emplace(environmentService(), Environment::read());
    // The engine's own lock wait, as operators get it, whatever the shell says.
    unsetenv("KESTRIX_LOCK_WAIT_MS");
    usePump_.emplace(eventPumpService(), pump);
    useClock_.emplace(clockService(), clock);
    recordHosts_.emplace(notifyHostService(),
                         [this](const QString& title) { notifiedHosts << title; });
    setErrorScreen(&realErrorScreen);
    LoadedWindows::instance().quitWhenEmpty = true;
    LockRetryCount() = 0;

    SettingsStore& store = settings();
    ASSERT_TRUE(store.save("POS", "Drives", "K", QString::fromStdString(root())));
    ASSERT_TRUE(store.save("POS", "POS", "DDFPath", "K:\\"));
    ASSERT_TRUE(store.save("POS", "POS", "Path", "K:\\Data\\"));
    // Each price record committed and yielded alone: the tests act between records.
    ASSERT_TRUE(store.save("POS", "POS", "CommitMilliseconds", "0"));
    ASSERT_TRUE(writeDemoDictionary(root()));
    makeInventory("Data");

    fs::create_directories(currentFolder());
    ASSERT_TRUE(writeDemoDictionary(currentFolder()));
    ASSERT_TRUE(createTableFile("POSNOTES", currentFolder() + "/POSNOTES.BTR"));
    previousFolder_ = QDir::currentPath();
    ASSERT_TRUE(setCurrentFolder(QString::fromStdString(currentFolder())));
}

void ProgramTest::TearDown() {
    if (window && !window->isUnloaded()) window->close();
    window.reset();
    EXPECT_TRUE(steps_.empty()) << steps_.size() << " answer(s) queued for windows that never came";
    EXPECT_TRUE(LoadedWindows::instance().all().empty()) << "a window of the program is loaded";
    for (QWidget* w : LoadedWindows::instance().all()) LoadedWindows::instance().unloaded(w);
    // A quit the last unloading posted finds no event loop to end.
    QCoreApplication::sendPostedEvents();

    if (!previousFolder_.isEmpty()) setCurrentFolder(previousFolder_);
    recordHosts_.reset();
    setErrorScreen(nullptr);
    useClock_.reset();
    usePump_.reset();
    pump.onYield = {};
    LockRetryCount() = 0;
    unsetenv("KESTRIX_EVENTLOG_FILE");
    useEnvironment_.reset();
}

// Answers are used first in, first out. The kind is compared with Qt's full class name, so a class
// in a namespace needs its prefix, as in kx::BtrieveError.
void ProgramTest::thenModal(const char* kind, Answer answer) {
    steps_.push_back({QString::fromLatin1(kind), std::move(answer)});
}

void ProgramTest::thenInput(const QString& title, const QString& text) {
    thenModal("QInputDialog", [title, text](QWidget* w) {
        auto* box = static_cast<QInputDialog*>(w);
        // A wrong title fails the test but does not stop the answer, so the dialog still closes
        // and the program goes on.
        EXPECT_EQ(box->windowTitle(), title);
        box->setTextValue(text);
        box->accept();
    });
}

void ProgramTest::thenMessage(const QString& title, int button) {
    thenModal("QMessageBox", [title, button](QWidget* w) {
        auto* box = static_cast<QMessageBox*>(w);
        EXPECT_EQ(box->windowTitle(), title);
        QAbstractButton* b = box->button(static_cast<QMessageBox::StandardButton>(button));
        ASSERT_NE(b, nullptr) << "no such button on \"" << title.toStdString() << "\"";
        b->click();
    });
}

// The cast is unchecked. It holds because poll compares the window's class name with the queued
// kind before it runs the answer.
void ProgramTest::thenScreen(std::function<void(BtrieveError&)> answer) {
    thenModal("kx::BtrieveError",
              [answer = std::move(answer)](QWidget* w) { answer(*static_cast<BtrieveError*>(w)); });
}

// A modal window is answered once, when it first comes up; one nobody expected is
// turned away so that the program goes on (and the test fails).
void ProgramTest::poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    // The timer ticks many times while one window is up, and without this list each tick would use
    // up another answer. A QPointer turns null when its widget is destroyed, so a new window at
    // the same address is not mistaken for an old one.
    for (const QPointer<QWidget>& done : handled_) {
        if (done == modal) return;
    }
    handled_.emplace_back(modal);

    // The window is described before it is answered, because the answer may change its text or
    // close it. Unexpected windows are recorded too, and count in the size of seen.
    Seen s;
    s.kind = QString::fromLatin1(modal->metaObject()->className());
    s.title = modal->windowTitle();
    s.yieldsBefore = pump.count;
    s.msAt = msSinceStart();
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        s.text = box->text();
        s.icon = box->icon();
        s.buttons = static_cast<int>(box->standardButtons());
    } else if (auto* input = qobject_cast<QInputDialog*>(modal)) {
        s.text = input->labelText();
        s.value = input->textValue();
    }
    seen.push_back(s);

    const auto turnAway = [modal] {
        if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->reject();
        } else {
            modal->close();
        }
    };
    // Once the watchdog has fired, windows are dismissed without using queued answers, so TearDown
    // will report those answers as well.
    if (givingUp_) return turnAway();
    if (steps_.empty()) {
        ADD_FAILURE() << "unexpected " << s.kind.toStdString() << " \"" << s.title.toStdString()
                      << "\": " << s.text.toStdString();
        return turnAway();
    }
    // The answer is used up even if the kind turns out wrong. With an input box and then a message
    // box queued, a message box that comes first takes the input step and is turned away.
    Step step = std::move(steps_.front());
    steps_.pop_front();
    if (step.kind != s.kind) {
        ADD_FAILURE() << "expected a " << step.kind.toStdString() << ", came a "
                      << s.kind.toStdString() << " \"" << s.title.toStdString()
                      << "\": " << s.text.toStdString();
        return turnAway();
    }
    step.answer(modal);
}

bool ProgramTest::runProgram(const std::function<void(MainWindow&)>& operatorActs, int seconds) {
    QTimer poller;
    // A zero interval fires whenever an event loop is idle, including the nested loop of a modal
    // dialog. That is how a dialog gets answered while the program waits inside it.
    poller.setInterval(0);
    QObject::connect(&poller, &QTimer::timeout, [this] { poll(); });
    poller.start();

    bool timedOut = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        timedOut = true;
        // Set before the windows are closed, so that a question raised by the closing is turned
        // away and not matched with a queued answer.
        givingUp_ = true;
        ADD_FAILURE() << "the program had not ended after " << seconds << " s";
        for (QWidget* w : LoadedWindows::instance().all()) w->close();
        QCoreApplication::exit(1);
    });
    watchdog.start(seconds * 1000);

    // Started before the window is built, so the times in seen include loading.
    started_.start();
    window = std::make_unique<MainWindow>(QString());
    window->ProgramFolder = QString::fromStdString(currentFolder() + "/");
    window->load();
    // Posted, not called, so the operator acts only once a loop is running. Capturing operatorActs
    // by reference holds because exec() returns before this function does.
    QTimer::singleShot(0, window.get(), [this, &operatorActs] { operatorActs(*window); });
    // Returns when the last window unloads, through quitWhenEmpty set in SetUp, or when the
    // watchdog calls exit.
    QApplication::exec();

    watchdog.stop();
    poller.stop();
    givingUp_ = false;
    return !timedOut;
}

void ProgramTest::choose(MainWindow& w, const char* item) {
    auto* options = w.findChild<QMenu*>(QStringLiteral("mnuOptions"));
    ASSERT_NE(options, nullptr);
    // Items are matched by object name, not caption, and only those directly in this menu are
    // looked at.
    for (QAction* action : options->actions()) {
        if (action->objectName() == QLatin1String(item)) return action->trigger();
    }
    ADD_FAILURE() << "no item " << item << " in the Options menu";
}

void ProgramTest::click(MainWindow& w, const char* button) {
    auto* b = w.findChild<QPushButton*>(QLatin1String(button));
    ASSERT_NE(b, nullptr) << "no button " << button;
    // A disabled button ignores the click without a failure here. Otherwise the call returns only
    // after the connected slots have run, including any dialog they wait for.
    b->click();
}

void ProgramTest::writePriceList(const std::string& bytes) {
    // Binary mode writes the line ends exactly as given, and an earlier list is replaced.
    std::ofstream out(currentFolder() + "/" + kPriceListName, std::ios::binary);
    out << bytes;
    ASSERT_TRUE(out.good());
}

std::string ProgramTest::localFile(const std::string& folder, const std::string& name) const {
    return root() + "/" + folder + "/" + name;
}

void ProgramTest::makeInventory(const std::string& folder) {
    fs::create_directories(root() + "/" + folder);
    ASSERT_TRUE(createTableFile("Inventory", localFile(folder, "inventory.btr")));
}

void ProgramTest::makeCorruptInventory(const std::string& folder) {
    makeInventory(folder);
    QFile file(QString::fromStdString(localFile(folder, "inventory.btr")));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_EQ(file.write(QByteArray(100, 'Z')), 100);
    file.close();

    VAccess probe;
    probe.setDictionaryPath(QStringLiteral("K:\\"));
    probe.setTable(QStringLiteral("Inventory"));
    probe.setFilePath(QStringLiteral("K:\\") + QString::fromStdString(folder) +
                      QStringLiteral("\\inventory.btr"));
    ASSERT_EQ(probe.Open(), status::IoError) << "the broken file must give an I/O error";
}

QByteArray ProgramTest::errorLog() const {
    // A log that does not exist reads the same as an empty one.
    QFile f(QString::fromStdString(currentFolder() + "/BTERROR.LOG"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

std::vector<StoredNote> ProgramTest::notes() const {
    VAccess table;
    table.setDictionaryPath(QString::fromStdString(currentFolder()));
    table.setTable(QStringLiteral("POSNOTES"));
    table.setFilePath(QString::fromStdString(currentFolder() + "/POSNOTES.BTR"));
    std::vector<StoredNote> all;
    if (table.Open() != status::Success) {
        ADD_FAILURE() << "POSNOTES: " << table.lastError().toStdString();
        return all;
    }
    table.setKeyIndex(0);
    for (std::int16_t s = table.GetFirst(); s == 0; s = table.GetNext()) {
        all.push_back(
            {table.Field(QStringLiteral("TypeCode")), table.Field(QStringLiteral("Index")),
             table.Field(QStringLiteral("Counter")).toInt(), table.Field(QStringLiteral("Text")),
             table.Field(QStringLiteral("Date")), table.recordBytes()});
    }
    return all;
}

std::vector<QJsonObject> ProgramTest::eventEntries() const {
    std::vector<QJsonObject> entries;
    QFile f(QString::fromStdString(root() + "/events.jsonl"));
    // No file means no entries, so a test can expect an empty list when nothing was logged.
    if (!f.open(QIODevice::ReadOnly)) return entries;
    const QByteArray all = f.readAll();
    EXPECT_TRUE(all.isEmpty() || all.endsWith('\n')) << "the last entry's line is complete";
    for (const QByteArray& line : all.split('\n')) {
        // The final newline leaves an empty last piece: two entries split into three parts. A line
        // that is not valid JSON fails the test but still adds an empty object, so later entries
        // keep their positions.
        if (line.isEmpty()) continue;
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
        entries.push_back(doc.object());
    }
    return entries;
}

}  // namespace kx::test
