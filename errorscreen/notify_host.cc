#include "errorscreen/notify_host.h"

namespace kx {
namespace {

// On Windows the host is found by its title and sent message number 0 (the number was
// never given a value), which changes nothing in it. X11 and Wayland offer no lookup of
// another program's window by title that could carry such a message, so here the lookup
// finds nothing and the message has no receiver.
void noticeToNoHost(const QString&) {}

}  // namespace

Service<HostNotice>& notifyHostService() {
    static HostNotice display = noticeToNoHost;
    static Service<HostNotice> service(display);
    return service;
}

void NotifyHost(QString& windowTitle) { notifyHostService().get()(windowTitle); }

}  // namespace kx
