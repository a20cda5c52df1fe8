#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <memory>

#include "platform/dialogs.h"
#include "platform/event_pump.h"
#include "platform/windows.h"

namespace kx {
namespace {

// A window that notes its close and may refuse it, as a window with unsaved work does.
class Window : public QWidget {
public:
    // Keeps a reference to the caller's vector, which must outlive the window. The fixture owns
    // that vector, and the windows are destroyed inside the test bodies.
    Window(QString name, std::vector<QString>& closes, bool refuses = false)
        : name_(std::move(name)), closes_(closes), refuses_(refuses) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        // Noted before the refusal, so a refused close counts in the recorded order too.
        closes_.push_back(name_);
        if (refuses_) event->ignore();
    }

private:
    QString name_;
    std::vector<QString>& closes_;
    bool refuses_;
};

// Keeps the application from quitting while tests fill and empty the shared list. Left-over
// windows are removed while quitWhenEmpty is still false; setting it back to true first would let
// the last removal ask the application to quit.
class Windows : public testing::Test {
protected:
    void SetUp() override { LoadedWindows::instance().quitWhenEmpty = false; }
    void TearDown() override {
        for (QWidget* w : LoadedWindows::instance().all()) LoadedWindows::instance().unloaded(w);
        LoadedWindows::instance().quitWhenEmpty = true;
    }
    std::vector<QString> closes;
};

TEST_F(Windows, UnloadAllClosesNewestFirstAndKeepsThoseThatRefuse) {
    Window main("main", closes), refusing("refusing", closes, true), error("error", closes);
    LoadedWindows& loaded = LoadedWindows::instance();
    for (QWidget* w : {&main, &refusing, &error}) {
        w->show();
        loaded.loaded(w);
    }
    loaded.loaded(&main);  // loading again does not make a second entry
    // Loading main again moved it from the front to the end, so it now counts as the newest and
    // closes first below.
    EXPECT_EQ(loaded.all(), (std::vector<QWidget*>{&refusing, &error, &main}));

    // The argument is the window to spare: refusing gets no close event here, so its name is not
    // recorded yet.
    loaded.unloadAll(&refusing);
    EXPECT_EQ(closes, (std::vector<QString>{"main", "error"}));
    EXPECT_EQ(loaded.all(), (std::vector<QWidget*>{&refusing}));

    // With no window spared, refusing is asked too. Its close is recorded, but the ignored event
    // leaves it visible and in the list.
    loaded.unloadAll();
    EXPECT_EQ(closes.back(), "refusing");
    EXPECT_EQ(loaded.all(), (std::vector<QWidget*>{&refusing}));
    EXPECT_TRUE(refusing.isVisible());
}

TEST_F(Windows, DeletedWindowsLeaveTheList) {
    auto* w = new Window("gone", closes);
    LoadedWindows::instance().loaded(w);
    // No unloaded() call comes first. The list has to notice the destruction itself, or it would
    // keep a dangling pointer.
    delete w;
    EXPECT_TRUE(LoadedWindows::instance().all().empty());
}

// The program ends when its last window unloads, even before the event loop runs.
TEST_F(Windows, LastUnloadQuitsTheApplication) {
    QApplication::setQuitOnLastWindowClosed(false);  // only our list may end the loop
    LoadedWindows& loaded = LoadedWindows::instance();
    loaded.quitWhenEmpty = true;
    Window first("first", closes), second("second", closes);
    QTimer guard;  // a quit that never comes fails the test instead of hanging it
    guard.callOnTimeout([] { QCoreApplication::exit(99); });
    loaded.loaded(&first);
    loaded.loaded(&second);
    // Takes the window off the list without closing it, so "second" is absent from closes at the
    // end. With first still listed, no quit may follow.
    loaded.unloaded(&second);
    QTimer::singleShot(0, [&] {
        EXPECT_EQ(loaded.all().size(), 1u);  // still running: one window is left
        loaded.unloadAll();
    });
    guard.start(5000);
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_EQ(closes, (std::vector<QString>{"first"}));

    // Qt's exit() does nothing while no event loop runs, so a quit asked for here has to be held
    // until exec() starts. If it were lost, the guard would end the loop with 99.
    loaded.loaded(&first);
    loaded.unloaded(&first);  // before the loop starts
    guard.start(5000);
    EXPECT_EQ(QApplication::exec(), 0);
    QApplication::setQuitOnLastWindowClosed(true);
}

TEST_F(Windows, HourglassIsOnePointerSetAndReset) {
    setHourglass();
    // Qt stacks override cursors, so two plain pushes would need two pops. A single
    // setDefaultPointer() has to clear the pointer, so this second call must not add a layer.
    setHourglass();
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
    setDefaultPointer();
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    setDefaultPointer();
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST(EventPump, SteppedPumpCountsAndCalls) {
    SteppedEventPump stepped;
    std::vector<int> seen;
    stepped.onYield = [&](int n) { seen.push_back(n); };
    {
        ScopedService useStepped(eventPumpService(), stepped);
        eventPump().yield();
        eventPump().yield();
    }
    eventPump().yield();  // the real one
    EXPECT_EQ(stepped.count, 2);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(EventPump, RealPumpServesPendingEvents) {
    bool served = false;
    QTimer::singleShot(0, [&] { served = true; });
    eventPump().yield();
    EXPECT_TRUE(served);
}

TEST(ScriptedDialogsTest, RecordsEveryBoxAndGivesQueuedAnswers) {
    ScriptedDialogs scripted;
    scripted.answer(Answer::No);
    scripted.answerText("7");
    std::vector<QString> duringShow;
    scripted.onShow = [&](const ScriptedDialogs::Shown& s) {
        duringShow.push_back(s.isInput ? s.input.prompt : s.message.text);
    };
    ScopedService useScripted(dialogsService(), scripted);

    MessageBoxSpec box{"Backup?", "Confirm", Buttons::YesNo, Icon::Question, Answer::Yes};
    EXPECT_EQ(dialogs().messageBox(box), Answer::No);
    EXPECT_EQ(dialogs().inputBox({"Store Number", "Limit", "1"}), "7");
    EXPECT_EQ(scripted.unanswered, 0);
    // Nothing queued: the default answer, and the test can see it was not planned.
    EXPECT_EQ(dialogs().messageBox(box), Answer::Yes);
    EXPECT_EQ(dialogs().inputBox({"Folder", "Set", "C:\\"}), "C:\\");
    EXPECT_EQ(scripted.unanswered, 2);

    ASSERT_EQ(scripted.shown.size(), 4u);
    EXPECT_FALSE(scripted.shown[0].isInput);
    EXPECT_EQ(scripted.shown[0].message.title, "Confirm");
    EXPECT_EQ(scripted.shown[0].message.buttons, Buttons::YesNo);
    EXPECT_TRUE(scripted.shown[1].isInput);
    EXPECT_EQ(scripted.shown[1].input.defaultText, "1");
    EXPECT_EQ(duringShow, (std::vector<QString>{"Backup?", "Store Number", "Backup?", "Folder"}));
}

// Acts on the next modal dialog once it is up, from the event loop that runs it.
void whenDialogShows(std::function<void(QWidget*)> act, int triesLeft = 500) {
    // Queue this before the call that opens the dialog, since that call blocks until the dialog
    // closes. A look that finds no modal widget queues another one; the default of 500 allows 501
    // looks, after which it stops without running act.
    QTimer::singleShot(0, [act = std::move(act), triesLeft] {
        if (QWidget* modal = QApplication::activeModalWidget())
            act(modal);
        else if (triesLeft > 0)
            whenDialogShows(act, triesLeft - 1);
    });
}

TEST(QtDialogsTest, MessageBoxShowsTheSpecAndReturnsTheClickedButton) {
    QtDialogs real;
    bool seen = false;
    whenDialogShows([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        seen = true;
        EXPECT_EQ(box->windowTitle(), "Status 20");
        EXPECT_EQ(box->icon(), QMessageBox::Critical);
        // A lone \r and a \r\n both arrive as one \n, and the plain text format keeps <three> from
        // being read as a tag.
        EXPECT_EQ(box->text(), "line one\nline two\nline <three>");
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_EQ(box->standardButtons(), QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
        // Cancel is not the default button, so getting it back shows that the answer comes from
        // the click.
        box->button(QMessageBox::Cancel)->click();
    });
    Answer a = real.messageBox({"line one\rline two\r\nline <three>", "Status 20",
                                Buttons::YesNoCancel, Icon::Critical, Answer::No});
    EXPECT_TRUE(seen);
    EXPECT_EQ(a, Answer::Cancel);

    whenDialogShows([](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->standardButtons(), QMessageBox::Retry | QMessageBox::Cancel);
        box->button(QMessageBox::Retry)->click();
    });
    EXPECT_EQ(real.messageBox(
                  {"Locked", "Record Locked", Buttons::RetryCancel, Icon::Critical, Answer::Retry}),
              Answer::Retry);
}

TEST(QtDialogsTest, InputBoxGivesTheTextOrEmptyOnCancel) {
    QtDialogs real;
    whenDialogShows([](QWidget* modal) {
        auto* input = qobject_cast<QInputDialog*>(modal);
        ASSERT_NE(input, nullptr);
        EXPECT_EQ(input->windowTitle(), "Limit to Store");
        EXPECT_EQ(input->labelText(), "Enter\nStore Number");
        EXPECT_EQ(input->textValue(), "-1");
        input->setTextValue("12");
        input->accept();
    });
    EXPECT_EQ(real.inputBox({"Enter\r\nStore Number", "Limit to Store", "-1"}), "12");

    whenDialogShows([](QWidget* modal) {
        auto* input = qobject_cast<QInputDialog*>(modal);
        ASSERT_NE(input, nullptr);
        input->setTextValue("typed, then cancelled");
        input->reject();
    });
    // Cancel gives an empty string, neither the typed text nor the default.
    EXPECT_EQ(real.inputBox({"Folder", "Set Database", "C:\\"}), "");
}

}  // namespace
}  // namespace kx
