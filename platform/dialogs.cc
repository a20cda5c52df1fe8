/*
 * Shows message, input and file boxes through one interface, either as modal Qt dialogs or from
 * answers queued in advance. Callers go through dialogs(), which asks a shared service for the
 * implementation in use. The Qt side maps the program's enums to Qt's, runs the dialog and maps
 * the clicked button back. The scripted side records each box, runs the onShow hook and only then
 * takes an answer from the front of a queue. Message boxes draw on one queue, while input boxes
 * and file names share another, so texts must be queued in the order those boxes will appear.
 */
#include "platform/dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>

namespace kx {
namespace {

// The program's texts break lines with CR LF or with CR alone.
QString withLineBreaks(QString text) {
    // The pair must go first: with the lone CR replaced before it, "a\r\nb" would become "a\n\nb"
    // and show a blank line.
    text.replace("\r\n", "\n");
    text.replace('\r', '\n');
    return text;
}

QMessageBox::StandardButtons qtButtons(Buttons buttons) {
    switch (buttons) {
        case Buttons::Ok:
            return QMessageBox::Ok;
        case Buttons::OkCancel:
            return QMessageBox::Ok | QMessageBox::Cancel;
        case Buttons::YesNo:
            return QMessageBox::Yes | QMessageBox::No;
        case Buttons::YesNoCancel:
            return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
        case Buttons::RetryCancel:
            return QMessageBox::Retry | QMessageBox::Cancel;
    }
    // Reached only by a value outside the enum; the switch has no default, so compilers can warn
    // when a new enumerator is left out.
    return QMessageBox::Ok;
}

QMessageBox::StandardButton qtButton(Answer answer) {
    switch (answer) {
        case Answer::Ok:
            return QMessageBox::Ok;
        case Answer::Cancel:
            return QMessageBox::Cancel;
        case Answer::Yes:
            return QMessageBox::Yes;
        case Answer::No:
            return QMessageBox::No;
        case Answer::Retry:
            return QMessageBox::Retry;
    }
    return QMessageBox::Ok;
}

QMessageBox::Icon qtIcon(Icon icon) {
    switch (icon) {
        case Icon::None:
            return QMessageBox::NoIcon;
        case Icon::Critical:
            return QMessageBox::Critical;
        case Icon::Information:
            return QMessageBox::Information;
        case Icon::Warning:
            return QMessageBox::Warning;
        case Icon::Question:
            return QMessageBox::Question;
    }
    return QMessageBox::NoIcon;
}

QWidget* activeWindow() {
    // A modal dialog comes first so that a box opened from within it is parented to it and not to
    // a window it blocks. With neither present the result is null and the box has no parent.
    if (QWidget* modal = QApplication::activeModalWidget()) return modal;
    return QApplication::activeWindow();
}

}  // namespace

Answer QtDialogs::messageBox(const MessageBoxSpec& box) {
    QMessageBox dialog(qtIcon(box.icon), box.title, withLineBreaks(box.text),
                       qtButtons(box.buttons), activeWindow());
    // The program's texts are plain: a "<" in a status text is no markup.
    dialog.setTextFormat(Qt::PlainText);
    // button() is null for a button the box lacks. A YesNo spec that leaves defaultAnswer at Ok is
    // such a case, and Qt then picks the default itself.
    if (dialog.button(qtButton(box.defaultAnswer)))
        dialog.setDefaultButton(qtButton(box.defaultAnswer));
    dialog.exec();
    // With no clicked button this yields NoButton, which falls to the default case and on to the
    // second switch.
    switch (dialog.standardButton(dialog.clickedButton())) {
        case QMessageBox::Ok:
            return Answer::Ok;
        case QMessageBox::Cancel:
            return Answer::Cancel;
        case QMessageBox::Yes:
            return Answer::Yes;
        case QMessageBox::No:
            return Answer::No;
        case QMessageBox::Retry:
            return Answer::Retry;
        default:
            break;
    }
    // Closed without a button: the answer Escape stands for.
    switch (box.buttons) {
        case Buttons::Ok:
            return Answer::Ok;
        case Buttons::YesNo:
            return Answer::No;
        // The remaining sets, OkCancel, YesNoCancel and RetryCancel, all contain Cancel.
        default:
            return Answer::Cancel;
    }
}

QString QtDialogs::inputBox(const InputBoxSpec& box) {
    bool accepted = false;
    QString text = QInputDialog::getText(activeWindow(), box.title, withLineBreaks(box.prompt),
                                         QLineEdit::Normal, box.defaultText, &accepted);
    // Cancel gives a null QString, which is also empty, so a caller testing isEmpty() sees OK on a
    // blank field the same way.
    return accepted ? text : QString();
}

QString QtDialogs::saveFileName(const SaveFileSpec& spec) {
    return QFileDialog::getSaveFileName(activeWindow(), spec.title, spec.suggestedPath,
                                        spec.filter);
}

QString QtDialogs::openFileName(const OpenFileSpec& spec) {
    return QFileDialog::getOpenFileName(activeWindow(), spec.title, spec.folder, spec.filter);
}

void ScriptedDialogs::answer(Answer a) { answers_.push_back(a); }

// An empty text queued here plays Cancel for an input or file box.
void ScriptedDialogs::answerText(const QString& text) { texts_.push_back(text); }

Answer ScriptedDialogs::messageBox(const MessageBoxSpec& box) {
    Shown record;
    record.message = box;
    shown.push_back(record);
    // The hook runs before the queue is checked, so it can still queue the answer to this very
    // box. It gets the local record, not shown.back(), because a box shown from inside the hook
    // may reallocate the vector.
    if (onShow) onShow(record);
    if (answers_.empty()) {
        ++unanswered;
        qWarning("ScriptedDialogs: no answer queued for message box \"%s\"",
                 qUtf8Printable(box.text));
        return box.defaultAnswer;
    }
    Answer a = answers_.front();
    answers_.pop_front();
    return a;
}

QString ScriptedDialogs::inputBox(const InputBoxSpec& box) {
    Shown record;
    record.isInput = true;
    record.input = box;
    shown.push_back(record);
    if (onShow) onShow(record);
    if (texts_.empty()) {
        ++unanswered;
        qWarning("ScriptedDialogs: no text queued for input box \"%s\"",
                 qUtf8Printable(box.prompt));
        return box.defaultText;
    }
    QString text = texts_.front();
    texts_.pop_front();
    return text;
}

QString ScriptedDialogs::saveFileName(const SaveFileSpec& spec) {
    Shown record;
    record.isSave = true;
    record.save = spec;
    return fileName(record, spec.title);
}

QString ScriptedDialogs::openFileName(const OpenFileSpec& spec) {
    Shown record;
    record.isOpen = true;
    record.open = spec;
    return fileName(record, spec.title);
}

// Common tail of the save and open boxes; the caller has already set the flag and spec that tell
// them apart in the record. Unlike inputBox, an empty queue yields an empty name, never the
// suggested path.
QString ScriptedDialogs::fileName(Shown record, const QString& title) {
    shown.push_back(record);
    if (onShow) onShow(record);
    if (texts_.empty()) {
        ++unanswered;
        qWarning("ScriptedDialogs: no file name queued for \"%s\"", qUtf8Printable(title));
        return QString();
    }
    QString text = texts_.front();
    texts_.pop_front();
    return text;
}

Service<Dialogs>& dialogsService() {
    // Declared before the service that refers to it, so it is built first and destroyed last.
    static QtDialogs qt;
    static Service<Dialogs> service(qt);
    return service;
}

Dialogs& dialogs() { return dialogsService().get(); }

}  // namespace kx
