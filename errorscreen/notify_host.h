#pragma once
// Tells the point-of-sale host window that a failure could not be recorded.

#include <QString>
#include <functional>

#include "platform/services.h"

namespace kx {

// Finds the top-level window titled `windowTitle` and sends it message number 0,
// which changes nothing in the receiver. Where the display system cannot look up
// another program's window (X11, Wayland) nothing is found and nothing is sent.
// No result; every failure is passed over.
void NotifyHost(QString& windowTitle);

// What NotifyHost does, replaceable in tests (platform/services.h) to record the title.
using HostNotice = std::function<void(const QString& windowTitle)>;
Service<HostNotice>& notifyHostService();

}  // namespace kx
