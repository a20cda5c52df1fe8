#pragma once
// "Yield once to pending window events", steppable in tests.

#include <functional>

#include "platform/services.h"

namespace kx {

class EventPump {
public:
    virtual ~EventPump() = default;
    virtual void yield() = 0;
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
