#pragma once
// The current date and time, replaceable in tests.

#include <QDateTime>

#include "platform/services.h"

namespace kx {

class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;
};

// The process's clock (the system's unless a test replaced it: platform/services.h).
Clock& clock();
Service<Clock>& clockService();

// "mm-dd-yyyy" and "hh:mm:ss" (24-hour clock).
QString dateText(const QDateTime& t);
QString timeText(const QDateTime& t);

}  // namespace kx
