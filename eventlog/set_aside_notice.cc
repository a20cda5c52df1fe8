#include "eventlog/set_aside_notice.h"

#include <string>

#include "engine/kept_journal.h"
#include "eventlog/event_log.h"
#include "platform/codepage.h"

namespace kx {
namespace {

constexpr std::uint16_t kWarning = 2;
constexpr std::uint16_t kCategory = 0;
constexpr std::uint32_t kEventId = 1;

void logSetAside(const std::string& path, const std::string& keptAs, const std::string& why) {
    const std::string text = "The journal beside the record file " + path + " was set aside as " +
                             keptAs + ", not applied: " + why +
                             ". Until it is decided on, the update run writes nothing to the "
                             "file: kxutil kept " +
                             path +
                             " lists it; --apply NAME applies it, --dismiss NAME keeps the "
                             "file as it is.";
    EventLogApi& log = eventLog();
    const EventSourceHandle handle = log.RegisterEventSource(std::string(), "KESTRIX");
    if (handle == 0) return;
    log.ReportEvent(handle, kWarning, kCategory, kEventId, CodePage::system().encode(text));
    log.DeregisterEventSource(handle);
}

}  // namespace

void installSetAsideNotice() { setSetAsideNotifier(logSetAside); }

}  // namespace kx
