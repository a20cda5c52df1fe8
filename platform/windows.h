#pragma once
// The collection of loaded windows, in load order. A window joins when loaded and
// leaves when unloaded; when the last one unloads the program ends.

#include <QPointer>
#include <QString>
#include <QWidget>
#include <vector>

#include "platform/services.h"

namespace kx {

class LoadedWindows {
public:
    // The process's list (its own unless a test replaced it: platform/services.h).
    static LoadedWindows& instance();
    void loaded(QWidget* w);
    void unloaded(QWidget* w);          // quits the application when none is left
    std::vector<QWidget*> all() const;  // oldest first
    // Unloads (closes) each window, newest first, passing over any that refuses.
    // `except` is left alone.
    void unloadAll(QWidget* except = nullptr);
    bool quitWhenEmpty = true;  // tests turn this off

private:
    std::vector<QPointer<QWidget>> windows_;
};

Service<LoadedWindows>& loadedWindowsService();

// The application's mouse pointer: the hourglass and the default arrow.
void setHourglass();
void setDefaultPointer();

}  // namespace kx
