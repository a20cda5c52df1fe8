#pragma once
// "Yield once to pending window events", steppable in tests.

#include <functional>

#include "platform/services.h"

namespace kx {

class EventPump {
public:
    virtual ~EventPump() = default;
    // After the writes so far are committed: the window's events are served.
    virtual void yield() = 0;
    // The same where nothing was written since the last yield (a run reading its list
    // before it writes): the window's events are served as at yield(); a pump that counts
    // commits leaves it out.
    virtual void yieldBeforeWriting() { yield(); }
};

// QCoreApplication::processEvents().
class QtEventPump : public EventPump {
public:
    void yield() override;
};

// For tests: counts yields and runs a callback at each (given the yield's number, from 1).
class SteppedEventPump : public EventPump {
public:
    void yield() override;
    int count = 0;
    std::function<void(int)> onYield;
};

// The process's event pump (QtEventPump unless a test replaced it: platform/services.h).
EventPump& eventPump();
Service<EventPump>& eventPumpService();

}  // namespace kx
