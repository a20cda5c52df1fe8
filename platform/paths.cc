#include "platform/paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <vector>

#include "platform/module.h"
#include "platform/server_address.h"
#include "platform/settings.h"

namespace kx {
namespace {

bool isSeparator(QChar c) { return c == '\\' || c == '/'; }

std::vector<QString> splitParts(const QString& text) {
    std::vector<QString> parts;
    QString part;
    for (QChar c : text) {
        if (isSeparator(c)) {
            if (!part.isEmpty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.isEmpty()) parts.push_back(part);
    return parts;
}

QString dataHome() {
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base)) base = QDir::homePath() + "/.local/share";
    return base;
}

// A mapped folder from the settings may itself be relative: to the current folder.
QString absoluteFolder(const QString& folder) {
    return QDir::isAbsolutePath(folder) ? folder : QDir::current().absoluteFilePath(folder);
}

// Where the path starts on this machine, and the rest of it still to walk.
struct Start {
    bool exists = true;  // false: an unmapped share, which names nothing
    std::string root;    // a local folder, taken as it is; or a server's address
    QString rest;
    bool server = false;  // root is a server's address: the rest names a file there
};

// A drive or share mapped to a database server rather than a folder.
bool isServerAddress(const QString& mapped) { return isServerLocation(mapped.toStdString()); }

Start mappedStart(const QString& mapped, const QString& rest) {
    if (isServerAddress(mapped)) return {true, mapped.toStdString(), rest, true};
    return {true, absoluteFolder(mapped).toStdString(), rest};
}

Start startOf(const QString& path) {
    if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
        std::vector<QString> parts = splitParts(path);
        if (parts.size() < 2) return {false, {}, {}};
        QString share = "\\\\" + parts[0] + "\\" + parts[1];
        QString folder = settings().read("POS", "Drives", share, {});
        if (folder.isEmpty()) return {false, {}, {}};
        QString rest;
        for (size_t i = 2; i < parts.size(); ++i) rest += parts[i] + "/";
        return mappedStart(folder, rest);
    }
    if (path.size() >= 2 && path[1] == ':' && path[0].isLetter() && path[0].unicode() < 128) {
        QString letter = path[0].toUpper();
        QString folder = settings().read("POS", "Drives", letter, {});
        if (folder.isEmpty()) folder = dataHome() + "/kestrix/drive_" + letter.toLower();
        return mappedStart(folder, path.mid(2));
    }
    if (!path.isEmpty() && isSeparator(path[0])) return {true, "/", path};
    // Relative to the current folder, whose own parents ".." may reach.
    return {true, "/", QDir::currentPath() + "/" + path};
}

bool existsLocally(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool equalIgnoringAsciiCase(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// The entry of `folder` whose name equals `name` without regard to ASCII case; the
// first in name order when several do, so that the choice does not change between runs.
std::string findIgnoringCase(const std::string& folder, const std::string& name) {
    std::string found;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return found;
    while (dirent* entry = readdir(dir)) {
        std::string candidate = entry->d_name;
        if (equalIgnoringAsciiCase(candidate, name) && (found.empty() || candidate < found))
            found = candidate;
    }
    closedir(dir);
    return found;
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

std::string localPath(const QString& suitePath) {
    if (suitePath.isEmpty() || suitePath.contains(QChar(0))) return {};
    // A server's own location (kxutil's, a setting's) is already where the file is.
    if (isServerAddress(suitePath)) return suitePath.toStdString();
    Start start = startOf(suitePath);
    if (!start.exists) return {};

    // "." and ".." are settled on the text, as Windows does; ".." stops at the root
    // of the drive or share, where it would mean nothing.
    std::vector<std::string> parts;
    for (const QString& part : splitParts(start.rest)) {
        if (part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part.toStdString());
    }

    if (start.server) {
        // A file on a server is named by the rest of its path, folded as the folders
        // here are found: S:\Data\INVENTORY.BTR and s:\data\inventory.btr are one.
        std::string name;
        for (const std::string& part : parts) {
            if (!name.empty()) name += '/';
            for (char c : part) name += c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
        }
        if (isSeparator(suitePath.back()) && !name.empty()) name += '/';
        return start.root + '#' + name;
    }

    std::string path = start.root;
    bool walking = true;  // false once a part is missing: the rest stays as written
    for (const std::string& part : parts) {
        std::string exact = joined(path, part);
        if (walking && !existsLocally(exact)) {
            std::string other = findIgnoringCase(path, part);
            if (!other.empty()) {
                path = joined(path, other);
                continue;
            }
            walking = false;
        }
        path = exact;
    }
    if (isSeparator(suitePath.back()) && !path.ends_with('/')) path += '/';
    return path;
}

bool localFileExists(const std::string& local) {
    struct stat st;
    return !local.empty() && !isServerLocation(local) && stat(local.c_str(), &st) == 0 &&
           !S_ISDIR(st.st_mode);
}

namespace {
QString programFolderSet;
}  // namespace

QString programFolder() {
    QString folder = !programFolderSet.isEmpty()    ? programFolderSet
                     : QCoreApplication::instance() ? QCoreApplication::applicationDirPath()
                                                    : QFileInfo(executablePath()).absolutePath();
    return folder.endsWith('/') ? folder : folder + "/";
}

void setProgramFolder(const QString& localFolder) { programFolderSet = localFolder; }

QString currentFolder() { return QDir::currentPath(); }

bool setCurrentFolder(const QString& localFolder) {
    return !localFolder.isEmpty() && chdir(localFolder.toStdString().c_str()) == 0;
}

}  // namespace kx
