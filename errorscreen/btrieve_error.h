#pragma once
// BtrieveError, the error screen: tells the operator which status an operation on a
// table ended with, what it means, what to do about it and whether it is fatal, and
// records the operator's answer (Retry, Ignore or Cancel).
//
// Use (the status handler's order): construct (the screen loads and joins the loaded
// windows), set pPath, pDDFPathLocation and KeyVal, write the text of txtOp, then
// txtStatus (which yields once to window events), then txtFile (which fills the
// display fields), and exec() it. choice() then says how the operator answered.

#include <QDialog>
#include <QPointer>
#include <QString>
#include <cstdint>

#include "recordmgr/vaccess.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace kx {

class BtrieveError : public QDialog {
    Q_OBJECT
    Q_PROPERTY(QString KeyVal READ KeyVal WRITE setKeyVal)
    Q_PROPERTY(QString pPath READ pPath WRITE setpPath)
    Q_PROPERTY(QString pDDFPathLocation READ pDDFPathLocation WRITE setpDDFPathLocation)

public:
    enum class Choice { None, Retry, Ignore, Cancel };

    // Loads the screen and runs its start-up. `owner` is only the window the screen is
    // centred on when shown (the screen centres on the desktop without one); it does
    // not own the screen.
    explicit BtrieveError(QWidget* owner = nullptr);
    ~BtrieveError() override;  // leaves the loaded windows if still there

    // The key value of the record involved, filed with the notes.
    QString KeyVal() const;
    void setKeyVal(const QString& value);
    // The failing data file's folder, ending with "\".
    QString pPath() const;
    void setpPath(const QString& value);
    // The data dictionary folder.
    QString pDDFPathLocation() const;
    void setpDDFPathLocation(const QString& value);

    // -1 when this code runs as part of the process's main program file, 0 when it was
    // loaded from a shared library (or its module cannot be told).
    static std::int16_t RunningAsEXE();

    // Adds notes on the failure to POSNOTES (in the current folder, through
    // btErrorNotes) when InFile names the inventory file; otherwise touches nothing.
    // Every failure is passed over quietly. `btnChoice`: "Retry", "Ignore" or "Cancel".
    void WriteNote(const QString& btnChoice);

    // The three answers; the buttons and the keys R, I and C run them. Retry and Ignore
    // record the answer as far as they can and always unload the screen. Cancel
    // records it and unloads every loaded window; when its error log line cannot be
    // written it calls NotifyHost("Kestrix") and leaves the screen open.
    void btnRetry_Click();
    void btnContinue_Click();  // Ignore
    void btnCancel_Click();

    // The answer that unloaded the screen; None while it is open or after the close box.
    Choice choice() const { return choice_; }

    // The controls, named as on the form.
    QLabel* Label1;
    QLabel* lblStatus;
    QLineEdit* Status;
    QLabel* lblAdditionalDescription;
    QLabel* lblInFile;
    QLineEdit* InFile;
    QLabel* lblOperation;
    QLineEdit* txtOperation;
    QLabel* lblCure;
    QLineEdit* txtCure;
    QLabel* lblDisposition;
    QLineEdit* Disposition;
    QPushButton* btnCancel;
    QPushButton* btnRetry;
    QPushButton* btnContinue;
    QLineEdit* txtStatus;
    QLineEdit* txtOp;
    QLineEdit* txtFile;
    VAccess btErrorNotes;

public slots:
    void done(int result) override;  // unloads the screen

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void buildControls();
    // False for a key event that must not reach the screen's controls: every key once
    // the screen has unloaded, and the autorepeat of a key that answers it. Called for
    // every key event the screen sees (it notes the releases).
    bool takesKey(const QKeyEvent& key);
    void fill();
    void unload(Choice choice);
    // Date "/" time, the status, the file and the choice, as the log line and the
    // event-log message share them.
    QString choiceLine(const QString& word) const;
    QString eventMessage(const QString& word) const;
    // Retry's and Ignore's record of `word`: the event-log entry through `logEvent`,
    // the "BTERROR.LOG" line and, when `additional` is not empty, its "Additional
    // Information" line, the note; then the screen unloads with `choice`.
    void recordAndUnload(Choice choice, const QString& word, void (*logEvent)(QString&),
                         const QString& additional);

    QString keyVal_;
    QString path_;
    QString ddfPathLocation_;
    QPointer<QWidget> owner_;
    Choice choice_ = Choice::None;
    bool loaded_ = false;
    bool centred_ = false;
};

}  // namespace kx
