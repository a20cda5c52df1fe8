#pragma once
// The operating system's event log, as the suite uses it: register a source,
// report one entry, deregister. On Linux the systemd journal (fields MESSAGE,
// SYSLOG_IDENTIFIER, PRIORITY 3 error / 4 warning, KESTRIX_EVENT_TYPE,
// KESTRIX_CATEGORY, KESTRIX_EVENT_ID); when KESTRIX_EVENTLOG_FILE names a file,
// one JSON object per line there instead ("source", "type", "category",
// "event_id", "text").

#include <cstdint>
#include <string>

namespace kx {

using EventSourceHandle = std::intptr_t;  // 0 is no handle

// Texts are in the 8-bit code page, as the suite hands them over.
class EventLogApi {
public:
    virtual ~EventLogApi() = default;
    // A non-zero handle for writing under `source`; 0 when the log cannot be reached
    // (the system's: no journal, or KESTRIX_EVENTLOG_FILE cannot be opened for
    // appending, or a server other than the local one, "").
    virtual EventSourceHandle RegisterEventSource(const std::string& server,
                                                  const std::string& source) = 0;
    // True when the entry was written; false for handle 0 or one not registered.
    virtual bool ReportEvent(EventSourceHandle h, std::uint16_t type, std::uint16_t category,
                             std::uint32_t eventId, const std::string& text) = 0;
    // Releases the handle; false when it was not registered.
    virtual bool DeregisterEventSource(EventSourceHandle h) = 0;
};

// The journal, or the file that KESTRIX_EVENTLOG_FILE names.
EventLogApi& systemEventLog();
void setEventLogForTesting(EventLogApi* api);  // nullptr restores the system's
EventLogApi& eventLog();                       // what clsEventLog writes to

}  // namespace kx
