#pragma once
// The operating system's event log, as the suite uses it: register a source,
// report one entry, deregister. On Linux the systemd journal (fields MESSAGE,
// SYSLOG_IDENTIFIER, PRIORITY 3 error / 4 warning, KESTRIX_EVENT_TYPE,
// KESTRIX_CATEGORY, KESTRIX_EVENT_ID); when KESTRIX_EVENTLOG_FILE names a file (read
// at start: platform/environment.h), one JSON object per line there instead ("source",
// "type", "category", "event_id", "text", and the entry's fields).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/services.h"

namespace kx {

using EventSourceHandle = std::intptr_t;  // 0 is no handle

// A field of an entry beside its text, for a reader that picks entries by it
// (journalctl KESTRIX_RUN=12): its name of capital letters, digits and "_", starting with
// a letter; its value a text in the 8-bit code page, or a whole number.
struct EventField {
    std::string name;
    std::string text;
    std::optional<std::int64_t> number;  // set: the value is this number, not `text`
};
using EventFields = std::vector<EventField>;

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
    // The same entry with `fields` beside its text: in the journal each as KESTRIX_NAME,
    // in the JSON-lines file each as a key of its own, the name in lower case ("run").
    // False as well when a field's name is not of the form above or would be one of the
    // entry's own keys. A log that keeps no fields writes the entry without them.
    virtual bool ReportEventWithFields(EventSourceHandle h, std::uint16_t type,
                                       std::uint16_t category, std::uint32_t eventId,
                                       const std::string& text, const EventFields& fields) {
        (void)fields;
        return ReportEvent(h, type, category, eventId, text);
    }
    // Releases the handle; false when it was not registered.
    virtual bool DeregisterEventSource(EventSourceHandle h) = 0;
};

// The journal, or the file that KESTRIX_EVENTLOG_FILE names.
EventLogApi& systemEventLog();
// One entry with its fields into eventLog() under `source`: registered, reported,
// deregistered. True when the log took it.
bool reportEntry(const std::string& source, std::uint16_t type, std::uint32_t eventId,
                 const std::string& text, const EventFields& fields);
// What clsEventLog and reportEntry write to: systemEventLog() unless a test replaced it
// (platform/services.h).
EventLogApi& eventLog();
Service<EventLogApi>& eventLogService();

}  // namespace kx
