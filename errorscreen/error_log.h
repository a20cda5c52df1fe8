#pragma once
// "BTERROR.LOG", the error log in the current folder: the error screen's actions
// append their lines to it, each action opening and closing it once.

#include <QFile>
#include <QString>

namespace kx {

class ErrorLogFile {
public:
    // Opens (creating when missing) the log for appending; false when it cannot be.
    bool open();
    // Appends one line ended by CR LF, in the 8-bit code page; false when the file is
    // not open or the line could not be written.
    bool writeLine(const QString& line);
    // Closes the file; false when it was not open or its lines could not be flushed.
    bool close();

private:
    QFile file_;
};

}  // namespace kx
