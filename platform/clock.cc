#include "platform/clock.h"

namespace kx {
namespace {

class SystemClock : public Clock {
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
};

}  // namespace

Service<Clock>& clockService() {
    static SystemClock system;
    static Service<Clock> service(system);
    return service;
}

Clock& clock() { return clockService().get(); }

// Built by hand rather than by QDateTime::toString so that no locale can change them.
QString dateText(const QDateTime& t) {
    QDate d = t.date();
    return QString::asprintf("%02d-%02d-%04d", d.month(), d.day(), d.year());
}

QString timeText(const QDateTime& t) {
    QTime time = t.time();
    return QString::asprintf("%02d:%02d:%02d", time.hour(), time.minute(), time.second());
}

}  // namespace kx
