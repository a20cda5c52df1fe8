/*
 * Runs one modal error screen per request and reduces the operator's answer to retry or not.
 */
#include "errorscreen/error_screen_adapter.h"

#include <QApplication>
#include <QLineEdit>

#include "errorscreen/btrieve_error.h"

namespace kx {

bool BtrieveErrorScreen::askRetry(const ErrorScreenRequest& request) {
    BtrieveError screen(QApplication::activeWindow());
    screen.setpPath(request.pPath);
    screen.setpDDFPathLocation(request.pDDFPathLocation);
    screen.setKeyVal(request.KeyVal);
    screen.txtOp->setText(QString::number(operationCode(request.operation)));
    screen.txtStatus->setText(QString::number(request.status));
    // Changing this text runs fill(), which reads txtOp and txtStatus, so both must be set before
    // it.
    screen.txtFile->setText(request.filePath);
    screen.exec();
    // Ignore, Cancel and the close box (None) all give false.
    return screen.choice() == BtrieveError::Choice::Retry;
}

}  // namespace kx
