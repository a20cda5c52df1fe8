#include "eventlog/event_log.h"

#define SD_JOURNAL_SUPPRESS_LOCATION  // where in our code an entry came from is no part of it
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/codepage.h"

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
        const char* file = std::getenv("KESTRIX_EVENTLOG_FILE");
        if (file && *file) {
            reg.fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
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
        std::lock_guard lock(mutex_);
        const auto it = registrations_.find(h);
        if (it == registrations_.end()) return false;
        const Registration& reg = it->second;
        if (reg.fd >= 0) return appendJsonLine(reg, type, category, eventId, text);
        const std::string message = CodePage::system().decode(text);
        const std::string identifier = CodePage::system().decode(reg.source);
        return sd_journal_send("MESSAGE=%s", message.c_str(), "SYSLOG_IDENTIFIER=%s",
                               identifier.c_str(), "PRIORITY=%d", journalPriority(type),
                               "KESTRIX_EVENT_TYPE=%u", unsigned{type}, "KESTRIX_CATEGORY=%u",
                               unsigned{category}, "KESTRIX_EVENT_ID=%u", unsigned{eventId},
                               nullptr) == 0;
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
                               std::uint32_t eventId, const std::string& text) {
        const std::string line =
            "{\"source\":" + jsonString(reg.source) + ",\"type\":" + std::to_string(type) +
            ",\"category\":" + std::to_string(category) +
            ",\"event_id\":" + std::to_string(eventId) + ",\"text\":" + jsonString(text) + "}\n";
        return ::write(reg.fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

    std::mutex mutex_;
    EventSourceHandle next_ = 1;
    std::map<EventSourceHandle, Registration> registrations_;
};

EventLogApi* testingOverride = nullptr;

}  // namespace

EventLogApi& systemEventLog() {
    static SystemEventLog log;
    return log;
}

void setEventLogForTesting(EventLogApi* api) { testingOverride = api; }

EventLogApi& eventLog() { return testingOverride ? *testingOverride : systemEventLog(); }

}  // namespace kx
