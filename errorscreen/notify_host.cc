#include "errorscreen/notify_host.h"

namespace kx {
namespace {

std::function<void(const QString&)>& replacement() {
    static std::function<void(const QString&)> notify;
    return notify;
}

}  // namespace

void NotifyHost(QString& windowTitle) {
    if (replacement()) {
        replacement()(windowTitle);
        return;
    }
    // On Windows the host is found by its title and sent message number 0 (the number
    // was never given a value), which changes nothing in it. X11 and Wayland offer no
    // lookup of another program's window by title that could carry such a message, so
    // here the lookup finds nothing and the message has no receiver.
}

void setNotifyHostForTesting(std::function<void(const QString&)> notify) {
    replacement() = std::move(notify);
}

}  // namespace kx
