/*
 * Serves pending events through Qt, or in the stepped pump counts the yields instead.
 */
#include "platform/event_pump.h"

#include <QCoreApplication>

namespace kx {

void QtEventPump::yield() { QCoreApplication::processEvents(); }

void SteppedEventPump::yield() {
    ++count;
    // Calling an empty std::function would throw.
    if (onYield) onYield(count);
}

Service<EventPump>& eventPumpService() {
    static QtEventPump qt;
    static Service<EventPump> service(qt);
    return service;
}

EventPump& eventPump() { return eventPumpService().get(); }

}  // namespace kx
