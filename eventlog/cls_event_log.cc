#include "eventlog/cls_event_log.h"

#include <optional>

#include "eventlog/event_log.h"
#include "platform/codepage.h"
#include "platform/module.h"

namespace kx {
namespace {

constexpr std::uint16_t kCategory = 0;
constexpr std::uint32_t kEventId = 1;

std::string toCodePage(const QString& text) {
    return CodePage::system().encode(text.toStdString());
}

// The recording procedures go on past a failing step, so each step runs alone.
template <typename Step>
void ignoringFailure(Step&& step) noexcept {
    try {
        step();
    } catch (...) {
    }
}

void logWithHeader(QString& message, std::int32_t type) noexcept {
    std::optional<clsEventLog> log;
    ignoringFailure([&] {
        log.emplace();
        log->setSource(QStringLiteral("KESTRIX"));
    });
    ignoringFailure([&] { message = terminalHeader() + message; });
    ignoringFailure([&] {
        if (!log) return;
        QString title = executableName();
        log->Log(title, message, type);
    });
}

}  // namespace

clsEventLog::clsEventLog() : source_(executableName()) {}

QString clsEventLog::Source() const { return source_; }

void clsEventLog::setSource(const QString& source) { source_ = source; }

std::int16_t clsEventLog::Log(QString& sTitle, QString& sMessage, std::int32_t& eLogType) {
    EventLogApi& api = eventLog();
    const EventSourceHandle handle = api.RegisterEventSource(std::string(), toCodePage(source_));
    // Reported even without a handle, as the suite does; the log then refuses it.
    const bool written = api.ReportEvent(handle, static_cast<std::uint16_t>(eLogType), kCategory,
                                         kEventId, toCodePage(sMessage));
    if (handle != 0) api.DeregisterEventSource(handle);
    return written ? -1 : 0;
}

QString terminalHeader() {
    // The suite fills these from the terminal's registration; this utility has none.
    const QString storeNumber, terminalId, tsid, dateset, userLevel;
    const QString crlf = QStringLiteral("\r\n");
    return crlf + "Store Number :" + storeNumber + crlf + "Terminal ID :" + terminalId + crlf +
           "TSID :" + tsid + crlf + "Dateset :" + dateset + crlf + "Userlevel :" + userLevel +
           crlf + crlf;
}

void LogErrorEvent(QString& message) { logWithHeader(message, 1); }

void LogWarningEvent(QString& message) { logWithHeader(message, 2); }

}  // namespace kx
