#include "platform/windows.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <algorithm>

namespace kx {

Service<LoadedWindows>& loadedWindowsService() {
    static LoadedWindows program;
    static Service<LoadedWindows> service(program);
    return service;
}

LoadedWindows& LoadedWindows::instance() { return loadedWindowsService().get(); }

void LoadedWindows::loaded(QWidget* w) {
    if (!w) return;
    std::erase_if(windows_, [w](const QPointer<QWidget>& p) { return p.isNull() || p == w; });
    windows_.emplace_back(w);
}

void LoadedWindows::unloaded(QWidget* w) {
    std::erase_if(windows_, [w](const QPointer<QWidget>& p) { return p.isNull() || p == w; });
    if (!windows_.empty() || !quitWhenEmpty || !QCoreApplication::instance()) return;
    // Queued, so that the quit also ends a program whose last window unloads before
    // its event loop has started; a window loaded meanwhile keeps the program alive.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this] {
            if (all().empty() && quitWhenEmpty) QCoreApplication::quit();
        },
        Qt::QueuedConnection);
}

std::vector<QWidget*> LoadedWindows::all() const {
    std::vector<QWidget*> live;
    for (const QPointer<QWidget>& p : windows_)
        if (p) live.push_back(p.data());
    return live;
}

void LoadedWindows::unloadAll(QWidget* except) {
    std::vector<QWidget*> newestFirst = all();
    std::reverse(newestFirst.begin(), newestFirst.end());
    for (QPointer<QWidget> w : newestFirst) {
        if (!w || w == except) continue;  // an earlier close may have deleted it
        if (w->close()) unloaded(w);
    }
}

void setHourglass() {
    if (!qGuiApp) return;
    // One pointer for the application, as in the suite: setting it twice needs one reset.
    if (QGuiApplication::overrideCursor())
        QGuiApplication::changeOverrideCursor(Qt::WaitCursor);
    else
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
}

void setDefaultPointer() {
    if (!qGuiApp) return;
    while (QGuiApplication::overrideCursor()) QGuiApplication::restoreOverrideCursor();
}

}  // namespace kx
