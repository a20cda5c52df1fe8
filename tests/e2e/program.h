#pragma once
// The price updater run as an operator runs it, for the end-to-end tests: the real
// main window in the program's own event loop, the real Qt dialogs and error screen,
// answered from a zero-delay timer that polls for the active modal window.
//
// Installation: drive K: mapped to a temporary folder holding the dictionary (K:\)
// and a sound inventory file in K:\Data\; a temporary current folder holding the
// dictionary and an empty POSNOTES.BTR (the notes table is found there), which is the
// program's folder too (the price list lies there); settings in a temporary
// XDG_CONFIG_HOME; the event log going to a JSON-lines file through
// KESTRIX_EVENTLOG_FILE; the clock fixed at 12-21-2021 14:03:59; NotifyHost recorded.
// Lock waits are the engine's own (KESTRIX_LOCK_WAIT_MS unset), as operators get them.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "errorscreen/notify_host.h"
#include "platform/environment.h"
#include "platform/event_pump.h"
#include "screen_testing.h"
#include "tests/support/child_process.h"
#include "tests/support/fixture.h"
#include "tests/support/holder.h"

// Failures show texts as text.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QByteArray& bytes, std::ostream* os) {
    *os << '"' << bytes.toStdString() << '"';
}

namespace kx {
class BtrieveError;
}

namespace kx::test {

// The real event pump, counting its yields. `onYield`, when set, is called at each
// yield (given its number, from 1) before the window's events are served.
class CountingEventPump : public EventPump {
public:
    void yield() override;
    int count = 0;
    std::function<void(int)> onYield;
    // True while the window's events are served in a yield.
    bool yielding() const { return yielding_; }

private:
    QtEventPump real_;
    bool yielding_ = false;
};

// The operator's keyboard on the test program's virtual X display: tests/e2e/x_keys
// in a second process, sending real key events through XTEST (its commands are
// listed there).
class Keyboard {
public:
    Keyboard();
    // "ready" once it reaches the display, else what it said.
    const std::string& state() const { return state_; }

    // Sends `command` and waits until the server has taken it.
    ::testing::AssertionResult operator()(const std::string& command);
    // Sends `command` without waiting, so that the program goes on serving its events
    // meanwhile; done() says when every command sent so far has been taken.
    void post(const std::string& command);
    bool done();

private:
    ::testing::AssertionResult answered(Millis timeout);

    ChildProcess process_;
    std::string state_;
    int pending_ = 0;
};

// One stored POSNOTES record: its fields as the table control reads them, and the
// record's bytes.
struct StoredNote {
    QString typeCode;
    QString index;
    int counter = 0;
    QString text;
    QString date;
    QByteArray bytes;
};

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // What the operator does with a modal window that comes up: the window, and the
    // number of quiet yields made before it came.
    using Answer = std::function<void(QWidget*)>;
    struct Seen {
        QString kind;     // the window's class name
        QString title;    // its caption
        QString text;     // a message box's text, an input box's prompt
        QString value;    // an input box's text as it came up
        int icon = -1;    // a message box's QMessageBox::Icon
        int buttons = 0;  // a message box's QMessageBox::StandardButtons
        int yieldsBefore = 0;
        qint64 msAt = 0;  // when it came up, in ms since the program started
    };

    // Queues the operator's answer to the next modal window; `kind` is its expected
    // class name (a different window fails the test and is turned away).
    void thenModal(const char* kind, Answer answer);
    // Common answers: D1 with `text`; a message box's `button`; on the error screen a
    // click on a button or a key typed to the control that has the focus.
    void thenInput(const QString& title, const QString& text);
    void thenMessage(const QString& title, int button);
    void thenScreen(std::function<void(BtrieveError&)> answer);

    // Starts the program (the main window loads: it opens K:\Data\inventory.btr), lets
    // the operator act once its event loop runs, and runs that loop until the last
    // window unloads. False (and the test fails) when the program had not ended after
    // `seconds`; then every window is turned away and closed.
    bool runProgram(const std::function<void(MainWindow&)>& operatorActs, int seconds = 10);

    // Triggers a menu item of the main window by its object name, as a click does.
    void choose(MainWindow& window, const char* item);
    // Clicks a button of the main window by its object name.
    void click(MainWindow& window, const char* button);
    // Milliseconds since the program started (runProgram).
    qint64 msSinceStart() const { return started_.elapsed(); }

    // An inventory file under K:\<folder>\ that fails to open with status 2: its
    // SQLite header is overwritten.
    void makeCorruptInventory(const std::string& folder);
    // A sound, empty inventory file under K:\<folder>\.
    void makeInventory(const std::string& folder);
    std::string localFile(const std::string& folder, const std::string& name) const;
    // The price list beside the program: the program's folder is the current folder.
    void writePriceList(const std::string& bytes);

    QByteArray errorLog() const;                    // BTERROR.LOG of the current folder, as bytes
    std::vector<StoredNote> notes() const;          // POSNOTES.BTR in key order
    std::vector<QJsonObject> eventEntries() const;  // the event-log file's lines

    std::string root() const { return root_.path(); }
    std::string currentFolder() const { return root_.path() + "/current"; }

    TempFolder root_;
    testing::FixedClock clock;
    CountingEventPump pump;
    QStringList notifiedHosts;
    std::unique_ptr<MainWindow> window;
    std::vector<Seen> seen;  // every modal window that came up, in order

private:
    struct Step {
        QString kind;
        Answer answer;
    };
    void poll();

    std::deque<Step> steps_;
    std::vector<QPointer<QWidget>> handled_;
    bool givingUp_ = false;
    QElapsedTimer started_;
    QString previousFolder_;
    std::optional<ScopedService<const Environment>> useEnvironment_;
    std::optional<ScopedService<EventPump>> usePump_;
    std::optional<ScopedService<Clock>> useClock_;
    std::optional<ScopedService<HostNotice>> recordHosts_;
};

}  // namespace kx::test
