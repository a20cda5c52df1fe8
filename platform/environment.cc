/*
 * Copies the process's variables into a function-local static on first use; environment() then
 * reaches that snapshot through the service.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace kx {
namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    // getenv gives null for an unset name, and a std::string must not be built from null; unset
    // and empty thus read alike.
    return value ? value : "";
}

}  // namespace

Environment Environment::read() {
    Environment e;
    e.codePage = variable("KESTRIX_CODEPAGE");
    e.eventLogFile = variable("KESTRIX_EVENTLOG_FILE");
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        if (!variable(name).empty()) e.displayNamed = true;
    }
    return e;
}

Service<const Environment>& environmentService() {
    static const Environment atStart = Environment::read();
    static Service<const Environment> service(atStart);
    return service;
}

const Environment& environment() { return environmentService().get(); }

}  // namespace kx
