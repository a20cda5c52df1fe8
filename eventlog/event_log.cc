#include "eventlog/event_log.h"

#define SD_JOURNAL_SUPPRESS_LOCATION  // where in our code an entry came from is no part of it
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/codepage.h"
#include "platform/environment.h"
#include "platform/utf8.h"

namespace kx {
namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// Whether a journal is listening: the socket sd_journal_send writes to accepts us.
bool journalReachable() {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, kJournalSocket, sizeof(addr.sun_path) - 1);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

// The journal's priority for a Windows event type: error 3, warning 4, the audit
// types notice 5, information and success 6.
int journalPriority(std::uint16_t type) {
    switch (type) {
        case 1:
            return LOG_ERR;
        case 2:
            return LOG_WARNING;
        case 8:
        case 16:
            return LOG_NOTICE;
        default:
            return LOG_INFO;
    }
}

// A JSON string of the text in the code page: UTF-8, with quotes, backslashes and
// control characters escaped, so that an entry stays on its line.
std::string jsonString(const std::string& codePageText) {
    std::string json = "\"";
    for (const char c : CodePage::system().decode(codePageText)) {
        switch (c) {
            case '"':
                json += "\\\"";
                break;
            case '\\':
                json += "\\\\";
                break;
            case '\n':
                json += "\\n";
                break;
            case '\r':
                json += "\\r";
                break;
            case '\t':
                json += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                    json += escaped;
                } else {
                    json += c;
                }
        }
    }
    return json + "\"";
}

// A name the journal takes after "KESTRIX_" and that is none of the JSON line's own keys.
bool validField(const EventField& f) {
    static const char* const kEntryKeys[] = {"SOURCE", "TYPE", "CATEGORY", "EVENT_ID", "TEXT"};
    const std::string& n = f.name;
    if (n.empty() || n.size() > 56 || n.front() < 'A' || n.front() > 'Z') return false;
    const auto allowed = [](char c) { return (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_'; };
    if (!std::all_of(n.begin(), n.end(), allowed)) return false;
    return std::none_of(std::begin(kEntryKeys), std::end(kEntryKeys),
                        [&n](const char* key) { return n == key; });
}

// One registered source: where its entries go. A file sink keeps its file open
// for appending until the source is deregistered.
struct Registration {
    std::string source;
    int fd = -1;  // -1: the journal
};

class SystemEventLog final : public EventLogApi {
public:
    EventSourceHandle RegisterEventSource(const std::string& server,
                                          const std::string& source) override {
        if (!server.empty()) return 0;  // only the local computer's log is within reach
        Registration reg{source, -1};
        if (const std::string& file = environment().eventLogFile; !file.empty()) {
            reg.fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (reg.fd < 0) return 0;
        } else if (!journalReachable()) {
            return 0;
        }
        std::lock_guard lock(mutex_);
        const EventSourceHandle h = next_++;
        registrations_.emplace(h, std::move(reg));
        return h;
    }

    bool ReportEvent(EventSourceHandle h, std::uint16_t type, std::uint16_t category,
                     std::uint32_t eventId, const std::string& text) override {
        return ReportEventWithFields(h, type, category, eventId, text, {});
    }

    bool ReportEventWithFields(EventSourceHandle h, std::uint16_t type, std::uint16_t category,
                               std::uint32_t eventId, const std::string& text,
                               const EventFields& fields) override {
        if (!std::all_of(fields.begin(), fields.end(), validField)) return false;
        std::lock_guard lock(mutex_);
        const auto it = registrations_.find(h);
        if (it == registrations_.end()) return false;
        const Registration& reg = it->second;
        if (reg.fd >= 0) return appendJsonLine(reg, type, category, eventId, text, fields);
        const CodePage& cp = CodePage::system();
        std::vector<std::string> lines = {
            "MESSAGE=" + cp.decode(text),
            "SYSLOG_IDENTIFIER=" + cp.decode(reg.source),
            "PRIORITY=" + std::to_string(journalPriority(type)),
            "KESTRIX_EVENT_TYPE=" + std::to_string(type),
            "KESTRIX_CATEGORY=" + std::to_string(category),
            "KESTRIX_EVENT_ID=" + std::to_string(eventId),
        };
        for (const EventField& f : fields) {
            lines.push_back("KESTRIX_" + f.name + "=" +
                            (f.number ? std::to_string(*f.number) : cp.decode(f.text)));
        }
        // A value may hold line breaks: sd_journal_sendv sends such a field as a length
        // and its bytes.
        std::vector<iovec> vector;
        for (std::string& line : lines) vector.push_back({line.data(), line.size()});
        return sd_journal_sendv(vector.data(), static_cast<int>(vector.size())) == 0;
    }

    bool DeregisterEventSource(EventSourceHandle h) override {
        std::lock_guard lock(mutex_);
        const auto it = registrations_.find(h);
        if (it == registrations_.end()) return false;
        if (it->second.fd >= 0) ::close(it->second.fd);
        registrations_.erase(it);
        return true;
    }

private:
    // One line per entry, written with a single write so that entries of several
    // processes appending to the same file never interleave.
    static bool appendJsonLine(const Registration& reg, std::uint16_t type, std::uint16_t category,
                               std::uint32_t eventId, const std::string& text,
                               const EventFields& fields) {
        std::string line =
            "{\"source\":" + jsonString(reg.source) + ",\"type\":" + std::to_string(type) +
            ",\"category\":" + std::to_string(category) +
            ",\"event_id\":" + std::to_string(eventId) + ",\"text\":" + jsonString(text);
        for (const EventField& f : fields) {
            std::string key = f.name;
            std::transform(key.begin(), key.end(), key.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            line += "," + jsonString(key) + ":" +
                    (f.number ? std::to_string(*f.number) : jsonString(f.text));
        }
        line += "}\n";
        return ::write(reg.fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

    std::mutex mutex_;
    EventSourceHandle next_ = 1;
    std::map<EventSourceHandle, Registration> registrations_;
};

}  // namespace

EventLogApi& systemEventLog() {
    static SystemEventLog log;
    return log;
}

Service<EventLogApi>& eventLogService() {
    static Service<EventLogApi> service(systemEventLog());
    return service;
}

EventLogApi& eventLog() { return eventLogService().get(); }

bool reportEntry(const std::string& source, std::uint16_t type, std::uint32_t eventId,
                 const std::string& text, const EventFields& fields) {
    EventLogApi& api = eventLog();
    const EventSourceHandle handle = api.RegisterEventSource(std::string(), source);
    if (handle == 0) return false;
    const bool written = api.ReportEventWithFields(handle, type, 0, eventId, text, fields);
    api.DeregisterEventSource(handle);
    return written;
}

}  // namespace kx
