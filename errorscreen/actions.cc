// The error screen's three answers: each is recorded in the event log, in
// "BTERROR.LOG" and in the notes before the screen goes away.

#include <QLabel>
#include <QLineEdit>

#include "errorscreen/btrieve_error.h"
#include "errorscreen/error_log.h"
#include "errorscreen/notify_host.h"
#include "eventlog/cls_event_log.h"
#include "platform/clock.h"
#include "platform/windows.h"

namespace kx {
namespace {

QString stamp() {
    const QDateTime now = clock().now();
    return dateText(now) + QLatin1Char('/') + timeText(now);
}

}  // namespace

QString BtrieveError::choiceLine(const QString& word) const {
    return stamp() + QStringLiteral(" Btrieve Status ") + txtStatus->text() +
           QStringLiteral(" in File ") + txtFile->text() + QStringLiteral(". User Chose ") + word +
           QLatin1Char('.');
}

QString BtrieveError::eventMessage(const QString& word) const {
    return QStringLiteral("\r\r:BtrieveError: ") + choiceLine(word);
}

// Retry and Ignore pass over every step that fails: the screen closes in any case.
void BtrieveError::recordAndUnload(Choice choice, const QString& word, void (*logEvent)(QString&),
                                   const QString& additional) {
    QString message = eventMessage(word);
    logEvent(message);
    ErrorLogFile log;
    log.open();
    log.writeLine(choiceLine(word));
    if (!additional.isEmpty())
        log.writeLine(stamp() + QStringLiteral(" Additional Information: ") + additional);
    log.close();
    WriteNote(word);
    unload(choice);
}

void BtrieveError::btnRetry_Click() {
    recordAndUnload(Choice::Retry, QStringLiteral("Retry"), LogWarningEvent, QString());
}

void BtrieveError::btnContinue_Click() {
    recordAndUnload(Choice::Ignore, QStringLiteral("Ignore"), LogErrorEvent,
                    lblAdditionalDescription->text());
}

// Cancel ends the program, so it goes only once its answer is on record; otherwise
// the host is told and the operator can choose again.
void BtrieveError::btnCancel_Click() {
    const QString word = QStringLiteral("Cancel");
    QString message = eventMessage(word);
    LogErrorEvent(message);
    ErrorLogFile log;
    const bool recorded = log.open() && log.writeLine(choiceLine(word)) && log.close();
    if (!recorded) {
        QString host = QStringLiteral("Kestrix");
        NotifyHost(host);
        return;
    }
    WriteNote(word);
    LoadedWindows::instance().unloadAll(this);
    unload(Choice::Cancel);
}

}  // namespace kx
