#pragma once
// Per-user settings by application, section and key, as the suite keeps them:
// one INI file per application, $XDG_CONFIG_HOME/Kestrix/<application>.ini
// (~/.config/Kestrix/POS.ini), read and written as the Windows profile functions do
// (platform/ini_file.h): "DDFPath=C:\Kestrix\" is the text it shows, a share key
// "\\server\share" in [Drives] is spelled as it is, and names are found whatever
// their ASCII letter case. An empty section is the keys above the first section
// header. A save rewrites only the line of its key and keeps the rest of the file,
// comments and unknown keys too, byte for byte.

#include <QString>

#include "platform/services.h"

namespace kx {

class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    // The value, or `fallback` when the key is missing or the store cannot be read.
    virtual QString read(const QString& application, const QString& section, const QString& key,
                         const QString& fallback) const = 0;
    // Saves the value; false when the store cannot be written.
    virtual bool save(const QString& application, const QString& section, const QString& key,
                      const QString& value) = 0;
    // Why the application's store exists but cannot be read, so that its values all read
    // as their fallbacks: a sentence naming the store ("~/.config/Kestrix/POS.ini cannot
    // be read: Permission denied"). Empty when it reads, or does not exist.
    virtual QString unreadableReason(const QString& application) const {
        (void)application;
        return {};
    }
    // Why a save into the application's store is refused as the store stands (a
    // read-only file, ...), a sentence naming it; empty when a save may go ahead.
    virtual QString saveRefusal(const QString& application) const {
        (void)application;
        return {};
    }
};

class IniSettingsStore : public SettingsStore {
public:
    // `folder` empty: $XDG_CONFIG_HOME/Kestrix (or ~/.config/Kestrix).
    explicit IniSettingsStore(QString folder = {});
    // A file that is not text (IniFile::parse) counts as empty for reading and is not
    // written over (save gives false), so that a hand-edited file is never cut short;
    // unreadableReason says so. Save also gives false when the file cannot be read or
    // replaced, is read-only (no write permission, as Windows refuses a read-only file;
    // never replaced by a rename), or the names or the value cannot be written
    // (IniFile::set: a line break, a key with "="); the file is then unchanged. It
    // replaces the file whole, atomically, in the encoding it was read in.
    QString read(const QString& application, const QString& section, const QString& key,
                 const QString& fallback) const override;
    bool save(const QString& application, const QString& section, const QString& key,
              const QString& value) override;
    QString unreadableReason(const QString& application) const override;
    QString saveRefusal(const QString& application) const override;
    QString fileFor(const QString& application) const;

private:
    QString folder_;
};

// The process's settings store (an IniSettingsStore unless a test replaced it:
// platform/services.h).
SettingsStore& settings();
Service<SettingsStore>& settingsService();

}  // namespace kx
