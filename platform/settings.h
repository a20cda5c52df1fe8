#pragma once
// Per-user settings by application, section and key, as the suite keeps them:
// one INI file per application, $XDG_CONFIG_HOME/Kestrix/<application>.ini
// (~/.config/Kestrix/POS.ini). An empty section is the INI's sectionless group,
// which QSettings writes under "[General]" (a section named "General" becomes
// "[%General]"). Names are stored in QSettings' INI form: characters other than
// letters, digits, "_", "-" and "." as %XX, so the share "\\server\share" is the key
// "%5C%5Cserver%5Cshare"; values double their backslashes. Like the registry the
// suite uses elsewhere, names are found whatever their letter case.

#include <QString>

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
};

class IniSettingsStore : public SettingsStore {
public:
    // `folder` empty: $XDG_CONFIG_HOME/Kestrix (or ~/.config/Kestrix).
    explicit IniSettingsStore(QString folder = {});
    // A file QSettings cannot parse counts as empty for reading and is not written
    // over (save gives false), so that a hand-edited file is never cut short.
    QString read(const QString& application, const QString& section, const QString& key,
                 const QString& fallback) const override;
    bool save(const QString& application, const QString& section, const QString& key,
              const QString& value) override;
    QString fileFor(const QString& application) const;

private:
    QString folder_;
};

// The process's settings store (an IniSettingsStore unless a test replaced it).
SettingsStore& settings();
void setSettingsForTesting(SettingsStore* store);  // nullptr restores the default

}  // namespace kx
