#include "platform/settings.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSettings>

namespace kx {
namespace {

QString defaultFolder() {
    // XDG: a relative XDG_CONFIG_HOME is to be ignored.
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base)) base = QDir::homePath() + "/.config";
    return base + "/Kestrix";
}

// The registry the suite keeps these in ignores letter case; QSettings does not.
// Exact names win; otherwise the first name equal without regard to case.
QString findIgnoringCase(const QStringList& names, const QString& wanted) {
    if (names.contains(wanted)) return wanted;
    for (const QString& name : names)
        if (name.compare(wanted, Qt::CaseInsensitive) == 0) return name;
    return {};
}

// Whether QSettings found the file malformed. It says so only when it parses the
// file, and it parses again only when the file's size or time changes, so later
// objects on the same unchanged file would report no error: remember it until then.
// It parses each section's lines only when they are first asked for, so all of them
// are asked for here: a bad line inside a section must count as well.
bool malformed(const QSettings& ini) {
    static QHash<QString, std::pair<qint64, QDateTime>> known;
    (void)ini.allKeys();
    QFileInfo info(ini.fileName());
    std::pair stamp{info.size(), info.lastModified()};
    if (ini.status() == QSettings::FormatError) {
        known.insert(ini.fileName(), stamp);
        return true;
    }
    auto it = known.find(ini.fileName());
    if (it == known.end()) return false;
    if (it.value() == stamp) return true;
    known.erase(it);
    return false;
}

// The QSettings path of a section's key; an empty section is the sectionless group.
QString keyPath(const QString& section, const QString& key) {
    return section.isEmpty() ? key : section + "/" + key;
}

}  // namespace

IniSettingsStore::IniSettingsStore(QString folder) : folder_(std::move(folder)) {}

QString IniSettingsStore::fileFor(const QString& application) const {
    return (folder_.isEmpty() ? defaultFolder() : folder_) + "/" + application + ".ini";
}

QString IniSettingsStore::read(const QString& application, const QString& section,
                               const QString& key, const QString& fallback) const {
    if (application.isEmpty() || key.isEmpty()) return fallback;
    // A file QSettings cannot parse is read as no settings at all.
    QSettings ini(fileFor(application), QSettings::IniFormat);
    if (malformed(ini)) return fallback;

    QString path = keyPath(section, key);
    if (!ini.contains(path)) {
        QString foundSection;
        if (!section.isEmpty()) {
            foundSection = findIgnoringCase(ini.childGroups(), section);
            if (foundSection.isEmpty()) return fallback;
            ini.beginGroup(foundSection);
        }
        QString foundKey = findIgnoringCase(ini.childKeys(), key);
        ini.endGroup();
        if (foundKey.isEmpty()) return fallback;
        path = keyPath(foundSection, foundKey);
    }
    // A hand-written value with an unquoted comma reads as a list: it was one text.
    QVariant value = ini.value(path);
    if (value.typeId() == QMetaType::QStringList) return value.toStringList().join(',');
    return value.toString();
}

bool IniSettingsStore::save(const QString& application, const QString& section, const QString& key,
                            const QString& value) {
    if (application.isEmpty() || key.isEmpty()) return false;
    QString file = fileFor(application);
    if (!QDir().mkpath(QFileInfo(file).absolutePath())) return false;
    QSettings ini(file, QSettings::IniFormat);
    // A file QSettings cannot parse is left as it is rather than rewritten without
    // the parts it could not read.
    if (malformed(ini)) return false;
    ini.setValue(keyPath(section, key), value);
    ini.sync();
    return ini.status() == QSettings::NoError;
}

namespace {
SettingsStore* testStore = nullptr;
}

SettingsStore& settings() {
    static IniSettingsStore store;
    return testStore ? *testStore : store;
}

void setSettingsForTesting(SettingsStore* store) { testStore = store; }

}  // namespace kx
