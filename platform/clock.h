#pragma once
// The current date and time, replaceable in tests.

#include <QDateTime>

namespace kx {

class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;
};

Clock& clock();
void setClockForTesting(Clock* c);

// "mm-dd-yyyy" and "hh:mm:ss" (24-hour clock).
QString dateText(const QDateTime& t);
QString timeText(const QDateTime& t);

}  // namespace kx
