#include "platform/settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/ini_file.h"

namespace kx {
namespace {

QString defaultFolder() {
    // XDG: a relative XDG_CONFIG_HOME is to be ignored.
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base)) base = QDir::homePath() + "/.config";
    return base + "/Kestrix";
}

// The file's bytes: empty for a missing file, nothing for one that cannot be read.
std::optional<std::string> readFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? std::optional<std::string>(std::string()) : std::nullopt;
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Replaces the file at `path` by `bytes` so that a reader, or a crash, sees the old
// file or the new one whole: a new file in the same folder, flushed to disk, renamed
// over the old one. The file keeps its permissions; a new one gets the umask's.
bool replaceFile(const std::string& path, const std::string& bytes) {
    const auto slash = path.rfind('/');
    const std::string folder = path.substr(0, slash);
    struct stat old {};
    const bool existed = ::stat(path.c_str(), &old) == 0;
    std::string temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp = folder + "/." + path.substr(slash + 1) + "." + std::to_string(::getpid()) + "." +
               std::to_string(attempt);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    bool ok = (!existed || ::fchmod(fd, old.st_mode & 07777) == 0) && writeAll(fd, bytes) &&
              ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

// Held while a save reads, changes and replaces the file, so that two programs of
// the suite saving at once both keep their values. Readers need no lock: they see
// the old file or the new one.
class SaveLock {
public:
    explicit SaveLock(const std::string& file)
        : fd_(::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~SaveLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    SaveLock(const SaveLock&) = delete;
    SaveLock& operator=(const SaveLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

QString reason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// The file a save changes: the target of a symbolic link, so that the link stays.
std::string fileToReplace(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

}  // namespace

IniSettingsStore::IniSettingsStore(QString folder) : folder_(std::move(folder)) {}

QString IniSettingsStore::fileFor(const QString& application) const {
    return (folder_.isEmpty() ? defaultFolder() : folder_) + "/" + application + ".ini";
}

QString IniSettingsStore::read(const QString& application, const QString& section,
                               const QString& key, const QString& fallback) const {
    if (application.isEmpty() || key.isEmpty()) return fallback;
    const std::optional<std::string> bytes =
        readFile(QFile::encodeName(fileFor(application)).toStdString());
    if (!bytes) return fallback;
    const std::optional<IniFile> ini = IniFile::parse(*bytes);
    if (!ini) return fallback;
    const std::optional<std::string> value = ini->value(section.toStdString(), key.toStdString());
    return value ? QString::fromStdString(*value) : fallback;
}

bool IniSettingsStore::save(const QString& application, const QString& section, const QString& key,
                            const QString& value) {
    if (application.isEmpty() || key.isEmpty()) return false;
    const QString name = fileFor(application);
    if (!QDir().mkpath(QFileInfo(name).absolutePath())) return false;
    const std::string file = fileToReplace(QFile::encodeName(name).toStdString());
    const SaveLock lock(file);
    if (!lock.held()) return false;
    if (!saveRefusal(application).isEmpty()) return false;
    const std::optional<std::string> bytes = readFile(file);
    if (!bytes) return false;
    std::optional<IniFile> ini = IniFile::parse(*bytes);
    if (!ini || !ini->set(section.toStdString(), key.toStdString(), value.toStdString()))
        return false;
    const std::string changed = ini->bytes();
    return changed == *bytes || replaceFile(file, changed);
}

QString IniSettingsStore::unreadableReason(const QString& application) const {
    if (application.isEmpty()) return {};
    const QString name = fileFor(application);
    const std::string file = QFile::encodeName(name).toStdString();
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return QStringLiteral("%1 cannot be read: %2").arg(name, reason(errno));
    }
    if (S_ISDIR(st.st_mode)) return QStringLiteral("%1 cannot be read: it is a folder").arg(name);
    const std::optional<std::string> bytes = readFile(file);
    if (!bytes) return QStringLiteral("%1 cannot be read: %2").arg(name, reason(errno));
    if (!IniFile::parse(*bytes)) {
        return QStringLiteral(
                   "%1 cannot be read as settings: it holds NUL bytes (a file saved as "
                   "Unicode needs its byte-order mark)")
            .arg(name);
    }
    return {};
}

QString IniSettingsStore::saveRefusal(const QString& application) const {
    if (application.isEmpty()) return QStringLiteral("no settings file is named");
    if (const QString unread = unreadableReason(application); !unread.isEmpty()) return unread;
    const QString name = fileFor(application);
    const std::string file = fileToReplace(QFile::encodeName(name).toStdString());
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};  // a new file
    // Read-only as Windows has it: no one may write it. A file this user may not write
    // is no file of his to replace either.
    if ((st.st_mode & 0222) == 0 || ::access(file.c_str(), W_OK) != 0) {
        return QStringLiteral("%1 is read-only").arg(name);
    }
    if (const std::optional<std::string> bytes = readFile(file)) {
        const std::optional<IniFile> ini = IniFile::parse(*bytes);
        if (ini && !ini->writable()) {
            return QStringLiteral(
                       "%1 is not well-formed UTF-16 and cannot be written back as it "
                       "is")
                .arg(name);
        }
    }
    return {};
}

Service<SettingsStore>& settingsService() {
    static IniSettingsStore ini;
    static Service<SettingsStore> service(ini);
    return service;
}

SettingsStore& settings() { return settingsService().get(); }

}  // namespace kx
