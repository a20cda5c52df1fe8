#include "tools/suite_path.h"

#include <sys/stat.h>

#include <QString>
#include <QStringList>

#include "platform/paths.h"
#include "platform/settings.h"

namespace kx::tool {
namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Where the operator finds the settings, for a message.
QString settingsName() {
    if (const auto* ini = dynamic_cast<const IniSettingsStore*>(&settings()))
        return ini->fileFor(QStringLiteral("POS"));
    return QStringLiteral("POS.ini");
}

// "\\server\share" of a share path, as [Drives] spells its key.
QString shareOf(const QString& path) {
    QString unified = path;
    unified.replace('/', '\\');
    const QStringList parts = unified.split('\\', Qt::SkipEmptyParts);
    return parts.size() < 2 ? QString() : "\\\\" + parts[0] + "\\" + parts[1];
}

bool isFolder(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool isSuitePath(const std::string& word) {
    if (word.size() >= 2 && word[0] == '\\' && isSeparator(word[1])) return true;
    return word.size() >= 2 && isAsciiLetter(word[0]) && word[1] == ':';
}

bool resolvePath(const std::string& word, std::string& local, std::string& why) {
    local = word;
    if (!isSuitePath(word)) return true;
    // Defaults in place of settings that exist but cannot be read would send the
    // command to another folder than the programs use.
    if (const QString reason = settings().unreadableReason(QStringLiteral("POS"));
        !reason.isEmpty()) {
        why = reason.toStdString() + ", so its [Drives] cannot say where " + word + " is";
        return false;
    }
    const QString path = QString::fromStdString(word);
    if (word[1] == ':') {
        const QString letter = path.left(1).toUpper();
        const bool mapped =
            !settings().read(QStringLiteral("POS"), QStringLiteral("Drives"), letter, {}).isEmpty();
        // An unmapped drive is the programs' default folder for it, when there is one:
        // kxutil never makes a file in a folder no installation set up.
        std::string root = localPath(letter + ":\\");
        if (root.size() > 1 && root.ends_with('/')) root.pop_back();
        if (!mapped && !isFolder(root)) {
            why = "drive " + letter.toStdString() +
                  ": is not mapped: " + settingsName().toStdString() + " has no " +
                  letter.toStdString() + "= in [Drives], and its default folder " + root +
                  " does not exist";
            return false;
        }
    } else if (shareOf(path).isEmpty()) {
        why = "names no share (\\\\SERVER\\SHARE\\...)";
        return false;
    } else if (settings()
                   .read(QStringLiteral("POS"), QStringLiteral("Drives"), shareOf(path), {})
                   .isEmpty()) {
        why = "share " + shareOf(path).toStdString() +
              " is not mapped: " + settingsName().toStdString() + " has no " +
              shareOf(path).toStdString() + "= in [Drives]";
        return false;
    }
    local = localPath(path);
    if (local.empty()) {
        why = "names no file here";
        return false;
    }
    return true;
}

}  // namespace kx::tool
