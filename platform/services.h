#pragma once
// The process-wide services, listed in one place, and the one way a test replaces any
// of them.
//
// Each service is an interface with one default behind it for the whole process. Code
// reaches it through its accessor, which gives the replacement a test has put in place,
// or else the default. A test replaces a service for as long as a ScopedService lives;
// its end gives back what stood before, so guards nest:
//
//     ScriptedDialogs answers;
//     ScopedService useAnswers(dialogsService(), answers);
//
// The service's type comes from the accessor, so a replacement of a derived class needs
// no template argument.
//
// A hook that is a function is replaced by a function the guard keeps itself:
//
//     ScopedService recordHosts(notifyHostService(), [&](const QString& t) { ... });
//
// Every one, with its accessor and header, and the default behind it:
// - the clock: clock(), clockService() (platform/clock.h); the system's local time.
// - message and input boxes: dialogs(), dialogsService() (platform/dialogs.h); QtDialogs,
//   QMessageBox, QInputDialog and QFileDialog.
// - the event pump: eventPump(), eventPumpService() (platform/event_pump.h); QtEventPump,
//   QCoreApplication::processEvents().
// - the settings store: settings(), settingsService() (platform/settings.h); an
//   IniSettingsStore on $XDG_CONFIG_HOME/Kestrix.
// - the loaded windows: LoadedWindows::instance(), loadedWindowsService()
//   (platform/windows.h); the program's own list, in load order (a test that keeps the
//   program's list turns its quitWhenEmpty off instead).
// - the event log: eventLog(), eventLogService() (eventlog/event_log.h); systemEventLog(),
//   the journal or the file KESTRIX_EVENTLOG_FILE names.
// - the notice to the host window: NotifyHost(), notifyHostService()
//   (errorscreen/notify_host.h); a lookup that finds nothing on X11 or Wayland.
// - the changes window's hook: ChangesWindow::hookService() (app/changes_window.h); none,
//   the dialog runs its own event loop.
// - the program's environment: environment(), environmentService()
//   (platform/environment.h); the KESTRIX_* variables read once from the process's own.
//
// The libraries: the clock, the event pump and the settings store are in
// kx_platform_qtcore; the dialogs and the loaded windows in kx_platform (Qt Widgets); the
// environment in kx_platform_core and the event log in kx_eventlog_core, both without Qt,
// which kxutil links.
//
// Set by each program at start-up through a setter of their own (a test sets them the
// same way), not replaced by a guard:
// - the engine's process-wide set-up, kx::startEngine(): engine/engine_start.h;
// - the status handler's error screen, setErrorScreen(): recordmgr/check_status.h;
// - how long a server's answer is waited for, and who hears of a long wait,
//   setServerReplyWait() and setServerWaitObserver(): engine/server_reply.h;
// - the event-log notice of a journal set aside, installSetAsideNotice():
//   eventlog/set_aside_notice.h;
// - the 8-bit code page, CodePage::system(): platform/codepage.h, made once from the
//   environment.
//
// Replacements are put in place and ended on the main thread while no other thread
// uses the service, as a test's set-up and tear-down are.

#include <memory>
#include <type_traits>
#include <utility>

namespace kx {

template <class Interface>
class ScopedService;

// One process-wide service: the default, and the replacement in place (if any).
template <class Interface>
class Service {
public:
    explicit Service(Interface& standard) : standard_(standard) {}
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    Interface& get() const { return replacement_ ? *replacement_ : standard_; }

private:
    friend class ScopedService<Interface>;
    Interface& standard_;
    Interface* replacement_ = nullptr;
};

// A test's replacement of a service while the guard lives.
template <class Interface>
class [[nodiscard]] ScopedService {
public:
    // `replacement` is the caller's and must outlive the guard.
    ScopedService(Service<Interface>& service, std::type_identity_t<Interface>& replacement)
        : service_(service), previous_(std::exchange(service.replacement_, &replacement)) {}
    // A replacement the guard keeps (a function for a hook).
    ScopedService(Service<Interface>& service, std::type_identity_t<Interface>&& replacement)
        : kept_(std::make_unique<Interface>(std::move(replacement))),
          service_(service),
          previous_(std::exchange(service.replacement_, kept_.get())) {}
    ~ScopedService() { service_.replacement_ = previous_; }
    ScopedService(const ScopedService&) = delete;
    ScopedService& operator=(const ScopedService&) = delete;

private:
    std::unique_ptr<Interface> kept_;
    Service<Interface>& service_;
    Interface* previous_;
};

}  // namespace kx
