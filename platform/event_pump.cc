/*
 * Gives callers one shared event pump, Qt's own or a test's replacement, which is held but not
 * owned; setting null restores Qt's.
 */
#include "platform/event_pump.h"

#include <QCoreApplication>

namespace kx {

void QtEventPump::yield() { QCoreApplication::processEvents(); }

void SteppedEventPump::yield() {
    ++count;
    if (onYield) onYield(count);
}

namespace {
EventPump* testPump = nullptr;
}

EventPump& eventPump() {
    static QtEventPump real;
    return testPump ? *testPump : real;
}

void setEventPumpForTesting(EventPump* p) { testPump = p; }

}  // namespace kx
