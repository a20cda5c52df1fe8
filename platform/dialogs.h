#pragma once
// Message boxes and input boxes, behind one interface so that tests answer them.
// Texts are passed exactly as the program builds them (CR alone, CR LF); the Qt
// implementation shows either as a line break.

#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <vector>

#include "platform/services.h"

class QWidget;

namespace kx {

enum class Buttons { Ok, OkCancel, YesNo, YesNoCancel, RetryCancel };
enum class Answer { Ok, Cancel, Yes, No, Retry };
enum class Icon { None, Critical, Information, Warning, Question };

struct MessageBoxSpec {
    QString text;
    QString title;
    Buttons buttons = Buttons::Ok;
    Icon icon = Icon::None;
    Answer defaultAnswer = Answer::Ok;
};

struct InputBoxSpec {
    QString prompt;
    QString title;
    QString defaultText;
};

struct SaveFileSpec {
    QString title;
    QString suggestedPath;  // the folder and name offered first
    QString filter;         // "CSV files (*.csv)"
};

struct OpenFileSpec {
    QString title;
    QString folder;  // where the dialog opens
    QString filter;  // "Price lists (*.csv *.txt);;All files (*)"
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual Answer messageBox(const MessageBoxSpec& box) = 0;
    // The text entered; Cancel gives an empty text.
    virtual QString inputBox(const InputBoxSpec& box) = 0;
    // The path of the file to save to, chosen by the operator (who has agreed to replace
    // it when it exists); Cancel gives an empty text.
    virtual QString saveFileName(const SaveFileSpec& spec) = 0;
    // The path of an existing file chosen by the operator; Cancel gives an empty text.
    virtual QString openFileName(const OpenFileSpec& spec) = 0;
};

// QMessageBox, QInputDialog and QFileDialog, modal on the active window. Texts are
// shown plain (never as markup). Escape answers Cancel where there is one, else No
// (Yes/No) or OK (OK alone).
class QtDialogs : public Dialogs {
public:
    Answer messageBox(const MessageBoxSpec& box) override;
    QString inputBox(const InputBoxSpec& box) override;
    QString saveFileName(const SaveFileSpec& spec) override;
    QString openFileName(const OpenFileSpec& spec) override;
};

// For tests: answers queued in advance, and a record of every box shown. A box with
// no queued answer fails the test (the default answer, for an input box its default
// text, is given, counted in `unanswered` and logged as a warning). A file name is
// answered from the texts queued by answerText (with none: Cancel).
class ScriptedDialogs : public Dialogs {
public:
    struct Shown {
        bool isInput = false;
        bool isSave = false;
        bool isOpen = false;
        MessageBoxSpec message;
        InputBoxSpec input;
        SaveFileSpec save;
        OpenFileSpec open;
    };
    void answer(Answer a);
    void answerText(const QString& text);
    // Called when a box is shown, before the answer is taken (to act mid-dialog).
    std::function<void(const Shown&)> onShow;

    Answer messageBox(const MessageBoxSpec& box) override;
    QString inputBox(const InputBoxSpec& box) override;
    QString saveFileName(const SaveFileSpec& spec) override;
    QString openFileName(const OpenFileSpec& spec) override;

    std::vector<Shown> shown;
    int unanswered = 0;  // boxes shown with nothing queued

private:
    QString fileName(Shown record, const QString& title);
    std::deque<Answer> answers_;
    std::deque<QString> texts_;
};

// The process's dialogs (QtDialogs unless a test replaced them: platform/services.h).
Dialogs& dialogs();
Service<Dialogs>& dialogsService();

}  // namespace kx
