#pragma once
// One entry at a time into the event log, under an event source name.

#include <QString>
#include <cstdint>

namespace kx {

class clsEventLog {
public:
    clsEventLog();  // Source starts as the program's name
    QString Source() const;
    void setSource(const QString& source);
    // Registers Source, reports sMessage with the given type (category 0, event 1),
    // deregisters. True (-1) when the event log accepted the entry, false (0) else.
    // sTitle does not reach the event log.
    std::int16_t Log(QString& sTitle, QString& sMessage, std::int32_t& eLogType);

private:
    QString source_;
};

// The 67-character terminal header put ahead of every message.
QString terminalHeader();

// Replace `message` with the terminal header followed by the message and write it
// under "KESTRIX" as an error (1) or a warning (2) entry. Every failure is ignored.
void LogErrorEvent(QString& message);
void LogWarningEvent(QString& message);

}  // namespace kx
