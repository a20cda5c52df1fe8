/*
 * Appends lines to the log through one QFile member that stays open between calls, so the order is
 * open, writeLine as often as needed, close.
 */
#include "errorscreen/error_log.h"

#include "platform/codepage.h"
#include "platform/paths.h"

namespace kx {

bool ErrorLogFile::open() {
    const std::string local = localPath(QStringLiteral("BTERROR.LOG"));
    if (local.empty()) return false;
    file_.setFileName(QString::fromStdString(local));
    return file_.open(QIODevice::WriteOnly | QIODevice::Append);
}

bool ErrorLogFile::writeLine(const QString& line) {
    if (!file_.isOpen()) return false;
    const std::string bytes = CodePage::system().encode(line.toStdString()) + "\r\n";
    return file_.write(bytes.data(), static_cast<qint64>(bytes.size())) ==
           static_cast<qint64>(bytes.size());
}

bool ErrorLogFile::close() {
    if (!file_.isOpen()) return false;
    // Buffered bytes may reach the disk only now, so a full disk can show here although the writes
    // succeeded.
    const bool flushed = file_.flush();
    file_.close();
    return flushed && file_.error() == QFileDevice::NoError;
}

}  // namespace kx
