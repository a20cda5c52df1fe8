#pragma once
// What the error screen's tests replace of the operating system: the clock, the
// event log, the current folder, the dialogs, the host notification, and the
// program ending when its last window closes.

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <string>
#include <vector>

#include "errorscreen/notify_host.h"
#include "eventlog/event_log.h"
#include "platform/clock.h"
#include "tests/support/temp_folder.h"

namespace kx::testing {

// 12-21-2021 14:03:59, unless a test moves it.
class FixedClock : public Clock {
public:
    QDateTime now() const override { return time; }
    QDateTime time{QDate(2021, 12, 21), QTime(14, 3, 59)};
};

class RecordingEventLog : public EventLogApi {
public:
    struct Entry {
        std::string source;
        std::uint16_t type = 0;
        std::string text;
    };
    EventSourceHandle RegisterEventSource(const std::string& server,
                                          const std::string& source) override;
    bool ReportEvent(EventSourceHandle h, std::uint16_t type, std::uint16_t category,
                     std::uint32_t eventId, const std::string& text) override;
    bool DeregisterEventSource(EventSourceHandle h) override;

    std::vector<Entry> entries;

private:
    std::string source_;
};

// A window of the program that records when it is closed.
class ProgramWindow : public QWidget {
public:
    ProgramWindow(const QString& name, QStringList* closed);
    ~ProgramWindow() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QStringList* closed_;
};

// Runs a test in a fresh temporary current folder with a fixed clock, a recording
// event log and a recorded host notification; the program does not end when its
// windows are gone. Everything is put back afterwards.
class ScreenEnvironment {
public:
    ScreenEnvironment();
    ~ScreenEnvironment();

    QString folder() const;                          // the current folder, ending with "/"
    QByteArray readFile(const QString& name) const;  // empty when missing

    FixedClock clock;
    RecordingEventLog eventLog;
    QStringList notifiedHosts;

private:
    test::TempFolder dir_;
    QString previousFolder_;
    ScopedService<Clock> useClock_{clockService(), clock};
    ScopedService<EventLogApi> useEventLog_{eventLogService(), eventLog};
    ScopedService<HostNotice> recordHosts_{
        notifyHostService(), [this](const QString& title) { notifiedHosts.append(title); }};
};

}  // namespace kx::testing
