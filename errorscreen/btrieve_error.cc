#include "errorscreen/btrieve_error.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>

#include "errorscreen/status_tables.h"
#include "platform/event_pump.h"
#include "platform/module.h"
#include "platform/numtext.h"
#include "platform/windows.h"

namespace kx {
namespace {

// Form geometry is in twips: 1440 to the inch, 15 to the pixel at 96 dpi.
int twipsToPixels(int twips, int dpi) { return qRound(twips * dpi / 1440.0); }

// A string_view need not end in a zero byte, so the length goes along with the pointer.
QString fromLatin1(std::string_view text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// The background of the additional description.
const QColor kPaleBlue(236, 241, 255);

// Does nothing when called; its address tells RunningAsEXE which module holds this code.
void codeAnchor() {}

}  // namespace

// The owner is not made the Qt parent, so it does not delete this dialog; here it serves only to
// centre the window.
BtrieveError::BtrieveError(QWidget* owner) : QDialog(nullptr), owner_(owner) {
    setObjectName(QStringLiteral("BtrieveError"));
    setWindowTitle(QStringLiteral("BTRIEVE ERROR STATUS SCREEN"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    // At 96 dpi this gives 409 by 345 pixels (6135 / 15 and 5175 / 15).
    setFixedSize(twipsToPixels(6135, logicalDpiX()), twipsToPixels(5175, logicalDpiY()));
    buildControls();
    // The dialog filters itself as well as its controls, so a key is seen even when no control has
    // the focus.
    installEventFilter(this);

    LoadedWindows::instance().loaded(this);
    loaded_ = true;

    // Start-up. The caller may have left the hourglass up while it worked.
    update();
    setDefaultPointer();
    // Cancel unloads the program's windows, so its button is enabled only when this code is part
    // of the running executable and not of a library loaded by another program.
    if (RunningAsEXE() == 0) btnCancel->setEnabled(false);
}

// Covers a dialog destroyed without having been closed; after done, loaded_ is false and nothing
// is left to take off the list.
BtrieveError::~BtrieveError() {
    if (loaded_) LoadedWindows::instance().unloaded(this);
}

// Creates the controls as children of the dialog, which deletes them with itself. The helper
// lambdas take positions and sizes in twips, and each passes its widget to place.
void BtrieveError::buildControls() {
    QFont labelFont(QStringLiteral("Arial"));
    labelFont.setPointSizeF(9.75);
    labelFont.setBold(true);

    const auto place = [this](QWidget* w, const char* name, const QString& accessibleName, int left,
                              int top, int width, int height) {
        w->setObjectName(QLatin1String(name));
        w->setAccessibleName(accessibleName);
        const int dx = logicalDpiX();
        const int dy = logicalDpiY();
        w->setGeometry(twipsToPixels(left, dx), twipsToPixels(top, dy), twipsToPixels(width, dx),
                       twipsToPixels(height, dy));
        // Key presses go to the control with the focus, so each one needs the filter for the
        // letter keys to work everywhere.
        w->installEventFilter(this);
    };
    const auto label = [&](const char* name, const QString& text, const QString& accessibleName,
                           int left, int top, int width, int height) {
        auto* l = new QLabel(text, this);
        l->setFont(labelFont);
        l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        QPalette p = l->palette();
        // Fixed black, whatever text colour the desktop theme has.
        p.setColor(QPalette::WindowText, Qt::black);
        l->setPalette(p);
        place(l, name, accessibleName, left, top, width, height);
        return l;
    };
    const auto display = [&](const char* name, const QString& labelText, int left, int top,
                             int width, int height) {
        auto* e = new QLineEdit(this);
        e->setReadOnly(true);
        place(e, name, labelText, left, top, width, height);
        return e;
    };
    const auto button = [&](const char* name, const QString& caption, const QString& accessible,
                            int left, int top) {
        auto* b = new QPushButton(caption, this);
        place(b, name, accessible, left, top, 1155, 570);
        return b;
    };
    // These fields are never seen by the operator; they carry the caller's values, and their
    // change signals drive the screen.
    const auto hidden = [&](const char* name, const QString& accessible, int left, int top) {
        auto* e = new QLineEdit(QStringLiteral("Text1"), this);
        QPalette p = e->palette();
        p.setColor(QPalette::Base, p.color(QPalette::Button));
        e->setPalette(p);
        place(e, name, accessible, left, top, 255, 300);
        e->hide();
        return e;
    };

    Label1 = label(
        "Label1", QStringLiteral("  The Record Manager Has Reported The Following Error"),
        QStringLiteral("The Record Manager Has Reported The Following Error"), 195, 255, 5655, 390);
    lblStatus = label("lblStatus", QStringLiteral("Status: "), QStringLiteral("Status"), 225, 855,
                      690, 315);
    Status = display("Status", QStringLiteral("Status"), 2550, 795, 3270, 285);

    lblAdditionalDescription =
        label("lblAdditionalDescription", QString(), QStringLiteral("Additional Description"), 2550,
              1200, 3255, 1110);
    lblAdditionalDescription->setWordWrap(true);
    lblAdditionalDescription->setFrameStyle(QFrame::Box | QFrame::Plain);
    lblAdditionalDescription->setLineWidth(1);
    // Without this the label would not paint its own background, and the Window colour set below
    // would not show.
    lblAdditionalDescription->setAutoFillBackground(true);
    QPalette description = lblAdditionalDescription->palette();
    // Puts the dialog's own text colour back in place of the black that the label helper set.
    description.setColor(QPalette::WindowText, palette().color(QPalette::WindowText));
    description.setColor(QPalette::Window, kPaleBlue);
    lblAdditionalDescription->setPalette(description);

    lblInFile = label("lblInFile", QStringLiteral("In File: "), QStringLiteral("In File"), 240,
                      2505, 735, 315);
    InFile = display("InFile", QStringLiteral("In File"), 2550, 2505, 3270, 270);
    lblOperation = label("lblOperation", QStringLiteral("Performing Operation : "),
                         QStringLiteral("Performing Operation"), 270, 3030, 2295, 315);
    txtOperation =
        display("txtOperation", QStringLiteral("Performing Operation"), 2550, 3015, 3270, 270);
    lblCure =
        label("lblCure", QStringLiteral("Cure: "), QStringLiteral("Cure"), 240, 3525, 585, 315);
    txtCure = display("txtCure", QStringLiteral("Cure"), 2550, 3510, 3270, 270);
    lblDisposition = label("lblDisposition", QStringLiteral("Disposition: "),
                           QStringLiteral("Disposition"), 255, 4050, 1170, 315);
    Disposition = display("Disposition", QStringLiteral("Disposition"), 2550, 4020, 3270, 270);

    btnCancel = button("btnCancel", QStringLiteral("&Cancel"), QStringLiteral("Cancel"), 150, 4500);
    btnRetry = button("btnRetry", QStringLiteral("&Retry"), QStringLiteral("Retry"), 3465, 4500);
    btnContinue =
        button("btnContinue", QStringLiteral("&Ignore"), QStringLiteral("Ignore"), 4740, 4500);

    txtStatus = hidden("txtStatus", QStringLiteral("Status code"), 1860, 4530);
    txtOp = hidden("txtOp", QStringLiteral("Operation code"), 2175, 4545);
    txtFile = hidden("txtFile", QStringLiteral("File path"), 2475, 4545);

    connect(btnRetry, &QPushButton::clicked, this, &BtrieveError::btnRetry_Click);
    connect(btnContinue, &QPushButton::clicked, this, &BtrieveError::btnContinue_Click);
    connect(btnCancel, &QPushButton::clicked, this, &BtrieveError::btnCancel_Click);
    // Writing the status lets a repaint or a click through between the caller's writes.
    connect(txtStatus, &QLineEdit::textChanged, this, [] { eventPump().yield(); });
    // QLineEdit signals only when the text really changes, so writing the same path a second time
    // does not fill the screen again. The connection comes after the field has its first text, so
    // building the screen does not start a fill.
    connect(txtFile, &QLineEdit::textChanged, this, &BtrieveError::fill);

    // With the focus here, Space or Enter answers Retry.
    btnRetry->setFocus();
}

QString BtrieveError::KeyVal() const { return keyVal_; }
void BtrieveError::setKeyVal(const QString& value) { keyVal_ = value; }
QString BtrieveError::pPath() const { return path_; }
void BtrieveError::setpPath(const QString& value) { path_ = value; }
QString BtrieveError::pDDFPathLocation() const { return ddfPathLocation_; }
void BtrieveError::setpDDFPathLocation(const QString& value) { ddfPathLocation_ = value; }

// Returns -1 for true and 0 for false. Both paths are made canonical first, so a program started
// through a symbolic link still matches its real file.
std::int16_t BtrieveError::RunningAsEXE() {
    const QString module =
        QFileInfo(moduleFileName(reinterpret_cast<const void*>(&codeAnchor))).canonicalFilePath();
    const QString program = QFileInfo(executablePath()).canonicalFilePath();
    // canonicalFilePath is empty for a file that does not exist; without the first test, two
    // unresolved paths would compare equal and count as a match.
    return !module.isEmpty() && module == program ? -1 : 0;
}

// The fill turns the three inputs into the five display fields.
void BtrieveError::fill() {
    const QString statusText = txtStatus->text();
    // Set before the special cases below, because one of them overrides it.
    Disposition->setText(fromLatin1(kNonFatalList).contains(statusText)
                             ? QStringLiteral(" Non-Fatal Error")
                             : QStringLiteral(" Fatal Error"));
    txtOperation->setText(txtOp->text());

    const double value = numericPrefix(statusText);
    // This code counts as fatal whatever the list says, so Disposition is written a second time.
    if (value == 3012) {
        Status->setText(
            QStringLiteral("(3012) Local engine is not accessible to the MicroKernel router"));
        txtCure->setText(QStringLiteral("Disable Firewalls or Reinstall Pervasive"));
        Disposition->setText(QStringLiteral(" Fatal Error"));
    } else if (value == 164) {
        // Shows the bare code without a meaning after it, and leaves Disposition as the list
        // decided.
        Status->setText(statusText);
        txtCure->setText(QStringLiteral("Contact Korvel Software"));
    } else {
        // A code the tables do not know reads like one of their empty entries.
        const std::optional<std::int32_t> code = roundHalfEven32(value);
        // An empty code means the number has no 32-bit form; -1 then stands in for it in both
        // lookups. A status text of 5 with the value 5 shows "5 = " followed by StatusText(5).
        const int index = code ? *code : -1;
        Status->setText(statusText + QStringLiteral(" = ") + fromLatin1(StatusText(index)));
        txtCure->setText(fromLatin1(StatusCure(index)));
    }
    InFile->setText(txtFile->text());
}

namespace {

// The keys that answer the screen: the letters the preview takes, and the keys that
// press the button with the focus.
bool answersTheScreen(const QKeyEvent& key) {
    const QString typed = key.text().toUpper();
    if (typed == QLatin1String("R") || typed == QLatin1String("I") || typed == QLatin1String("C")) {
        return true;
    }
    switch (key.key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
        case Qt::Key_Select:
            return true;
        default:
            return false;
    }
}

// The last key release a screen saw (the program has one keyboard), with the window
// system's time of it.
struct Release {
    int key = 0;
    quint64 time = 0;
};
Release lastRelease;

// X sends each autorepeat of a held key as a release and a press of that key stamped
// with one time. Qt marks the pair as autorepeat only when the press has already come
// in from the display when it takes the release, which fails often on a busy machine,
// so the pair is told here from the times too. Events made without a time carry 0.
bool isAutoRepeat(const QKeyEvent& key) {
    if (key.isAutoRepeat()) return true;
    return key.type() == QEvent::KeyPress && key.timestamp() != 0 && key.key() == lastRelease.key &&
           key.timestamp() == lastRelease.time;
}

}  // namespace

// One key press answers one screen. After Retry the next screen comes up at once,
// usually while the key that answered is still down, so what follows a press must not
// answer again: the held key's autorepeat reaching the new screen, and the key events
// queued behind the press, which are still delivered to the screen it answered (that
// stays until the status handler has taken its answer).
bool BtrieveError::takesKey(const QKeyEvent& key) {
    const bool repeat = isAutoRepeat(key);
    if (key.type() == QEvent::KeyRelease) lastRelease = {key.key(), key.timestamp()};
    if (!loaded_) return false;
    return !repeat || !answersTheScreen(key);
}

// Key preview: the typed character is seen before the control with the focus gets it,
// and is passed on. An event bubbling up from a control is not previewed again.
bool BtrieveError::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
    if (!takesKey(*static_cast<QKeyEvent*>(event))) return true;
    if (event->type() != QEvent::KeyPress) return false;
    const bool firstReceiver = watched != this || focusWidget() == nullptr || focusWidget() == this;
    if (!firstReceiver) return false;
    const QString typed = static_cast<QKeyEvent*>(event)->text().toUpper();
    if (typed == QLatin1String("R")) {
        btnRetry_Click();
    } else if (typed == QLatin1String("C")) {
        btnCancel_Click();
    } else if (typed == QLatin1String("I")) {
        btnContinue_Click();
    }
    return false;
}

// No button is the screen's cancel button: Escape does not close it unanswered.
void BtrieveError::keyPressEvent(QKeyEvent* event) {
    // QDialog's own handler would reject the dialog on Escape, which ends it with no choice
    // recorded. Other keys go on to that handler, so Enter still presses the default button.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->ignore();
        return;
    }
    QDialog::keyPressEvent(event);
}

// The suite's host windows offer their customisation menu on a right click; this
// program has no such menu, so the screen only takes the focus.
void BtrieveError::mouseReleaseEvent(QMouseEvent* event) {
    // When the dialog itself has the focus, eventFilter accepts its key presses directly, so the
    // letters still answer.
    if (event->button() == Qt::RightButton) setFocus();
}

void BtrieveError::showEvent(QShowEvent* event) {
    // Only the first show centres the window; a later one leaves it where the operator moved it.
    if (!centred_) {
        centred_ = true;
        QRect area;
        if (owner_ && owner_->isVisible()) {
            area = owner_->frameGeometry();
        } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
            // The available area leaves out taskbars and docks. With neither a visible owner nor a
            // screen, area stays invalid and the window is not moved.
            area = screen->availableGeometry();
        }
        if (area.isValid()) {
            // The frame includes the title bar, and move() places the frame's corner too, so the
            // two agree. A frame of 409 by 345 in an area of 1000 by 800 at the origin goes to
            // 295, 227.
            QRect frame = frameGeometry();
            frame.moveCenter(area.center());
            move(frame.topLeft());
        }
    }
    QDialog::showEvent(event);
}

// The choice is stored before done, because done signals the end of the dialog and whoever reacts
// may read it.
void BtrieveError::unload(Choice choice) {
    choice_ = choice;
    // Ignore and Cancel both give Rejected, so the dialog result alone cannot tell them apart;
    // choice_ can.
    done(choice == Choice::Retry ? QDialog::Accepted : QDialog::Rejected);
}

// Closing from the title bar also arrives here, through QDialog's reject, without passing unload,
// so choice_ then keeps the value it had.
void BtrieveError::done(int result) {
    QDialog::done(result);
    if (loaded_) {
        // Cleared before the call, so a repeated done or the destructor does not take the window
        // off the list again.
        loaded_ = false;
        LoadedWindows::instance().unloaded(this);
    }
}

}  // namespace kx
