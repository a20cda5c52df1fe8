/*
 * Implements the test doubles: an event log that keeps entries in memory, windows that note their
 * closing, and an environment that moves the process into a temporary folder and back.
 */
#include "screen_testing.h"

#include <QCloseEvent>
#include <QDir>
#include <QFile>

#include "errorscreen/notify_host.h"
#include "platform/paths.h"
#include "platform/windows.h"

namespace kx::testing {

EventSourceHandle RecordingEventLog::RegisterEventSource(const std::string&,
                                                         const std::string& source) {
    source_ = source;
    return 1;
}

// The handle is ignored and the entry gets the source registered last, so interleaved
// registrations would be mixed up. Category and event id are dropped.
bool RecordingEventLog::ReportEvent(EventSourceHandle, std::uint16_t type, std::uint16_t,
                                    std::uint32_t, const std::string& text) {
    entries.push_back({source_, type, text});
    return true;
}

bool RecordingEventLog::DeregisterEventSource(EventSourceHandle) { return true; }

ProgramWindow::ProgramWindow(const QString& name, QStringList* closed) : closed_(closed) {
    setObjectName(name);
    LoadedWindows::instance().loaded(this);
}

// A closed window is reported as unloaded twice, on closing and here; this call covers windows
// destroyed without being closed.
ProgramWindow::~ProgramWindow() { LoadedWindows::instance().unloaded(this); }

void ProgramWindow::closeEvent(QCloseEvent* event) {
    closed_->append(objectName());
    LoadedWindows::instance().unloaded(this);
    event->accept();
}

ScreenEnvironment::ScreenEnvironment() : previousFolder_(QDir::currentPath()) {
    setCurrentFolder(QString::fromStdString(dir_.path()));
    LoadedWindows::instance().quitWhenEmpty = false;
}

// Runs before the members are destroyed, so the process has left dir_ by the time dir_ goes.
ScreenEnvironment::~ScreenEnvironment() { setCurrentFolder(previousFolder_); }

QString ScreenEnvironment::folder() const {
    return QString::fromStdString(dir_.path()) + QLatin1Char('/');
}

QByteArray ScreenEnvironment::readFile(const QString& name) const {
    QFile f(folder() + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace kx::testing
