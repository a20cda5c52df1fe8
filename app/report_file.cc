#include "app/report_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QRandomGenerator>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "app/change_list.h"
#include "engine/file_access.h"
#include "engine/server_location.h"

namespace kx {
namespace {

constexpr std::string_view kRecordFileHeader("SQLite format 3\0", 16);
constexpr int kTemporaryNameTries = 100;
// A report's temporary is locked while it is written: an open-file-description lock on
// one byte far beyond any report's end, which goes with the process however it ends. A
// temporary whose lock can be had was left by a writer that is gone (killed, its machine
// stopped), and the next report to the same name removes it.
constexpr off_t kTemporaryLockByte = off_t(1) << 40;

bool lockTemporary(int fd) { return lockByte(fd, kTemporaryLockByte, F_WRLCK); }

// Whether `entry` is a name open() gives a temporary of the report `name`.
bool isTemporaryOf(std::string_view entry, const std::string& name) {
    if (entry.size() < name.size() + 3 || entry[0] != '.' ||
        entry.compare(1, name.size(), name) != 0 || entry[name.size() + 1] != '.') {
        return false;
    }
    const std::string_view tail = entry.substr(name.size() + 2);
    return tail.size() <= 13 && std::all_of(tail.begin(), tail.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
           });
}

// Removes the temporaries of the report `name` in `folder` that no live writer holds.
void sweepTemporaries(int folder, const std::string& name) {
    const int listing = ::dup(folder);
    if (listing < 0) return;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return;
    }
    std::vector<std::string> left;
    while (const dirent* e = ::readdir(dir)) {
        if (isTemporaryOf(e->d_name, name)) left.emplace_back(e->d_name);
    }
    ::closedir(dir);
    for (const std::string& entry : left) {
        const int fd =
            ::openat(folder, entry.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lockTemporary(fd) &&
            stillNamed(fd, entry, folder)) {
            ::unlinkat(folder, entry.c_str(), 0);
        }
        ::close(fd);
    }
}

QString systemReason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

QString shown(const std::string& path) {
    return QFile::decodeName(QByteArray::fromStdString(path));
}

// The first line of every report we write, with its line end, and of the reports of
// earlier versions, which had a column less: both are reports of ours.
const std::array<std::string, 2>& reportHeads() {
    static const std::array<std::string, 2> heads = {csvHeader().toStdString() + "\r\n",
                                                     earlierCsvHeader().toStdString() + "\r\n"};
    return heads;
}

std::size_t longestReportHead() {
    std::size_t longest = 0;
    for (const std::string& head : reportHeads()) longest = std::max(longest, head.size());
    return longest;
}

bool isReportHead(const std::string& head) {
    for (const std::string& h : reportHeads()) {
        if (head.compare(0, h.size(), h) == 0) return true;
    }
    return false;
}

// What stands at the target's name.
enum class Standing { Free, EarlierReport, Refused };

// The target's folder, opened without following a link in its last part. -1 with errno
// and `why` set when it cannot be.
int openFolder(const std::string& folder, QString* why) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    const int error = errno;
    struct stat st {};
    // O_DIRECTORY meets a link before O_NOFOLLOW does: a link to a folder is ENOTDIR.
    const bool link = (error == ELOOP || error == ENOTDIR) && ::lstat(folder.c_str(), &st) == 0 &&
                      S_ISLNK(st.st_mode);
    if (link) {
        *why = QStringLiteral("its folder %1 is a symbolic link").arg(shown(folder));
    } else if (error == ENOTDIR) {
        *why = QStringLiteral("%1 is not a folder").arg(shown(folder));
    } else {
        *why = QStringLiteral("its folder %1 cannot be opened: %2")
                   .arg(shown(folder), systemReason(error));
    }
    errno = error;
    return -1;
}

// Reads the start of the regular file `name` in `folder`, never blocking and never
// following a link: enough to tell a report from anything else.
Standing readHead(int folder, const std::string& name, const struct stat& seen, QString* why) {
    const int fd =
        ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = QStringLiteral("it cannot be read to see whether it is a report: ") +
               systemReason(errno);
        return Standing::Refused;
    }
    struct stat now {};
    std::string head(longestReportHead(), '\0');
    std::size_t got = 0;
    bool same = ::fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == seen.st_dev &&
                now.st_ino == seen.st_ino;
    while (same && got < head.size()) {
        const ssize_t n =
            ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = QStringLiteral("it cannot be read to see whether it is a report: ") +
                   systemReason(errno);
            ::close(fd);
            return Standing::Refused;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    head.resize(got);
    if (!same) {
        *why = QStringLiteral("it changed while it was looked at");
        return Standing::Refused;
    }
    if (isReportHead(head)) return Standing::EarlierReport;
    if (head.compare(0, kRecordFileHeader.size(), kRecordFileHeader) == 0) {
        *why = QStringLiteral("it is a record file, not a report");
    } else if (head.empty()) {
        *why = QStringLiteral("it is an empty file, not a report");
    } else {
        *why = QStringLiteral("it is not a report (its first line is not a report's header)");
    }
    return Standing::Refused;
}

// What stands at `name` in `folder`, looked at without following a link.
Standing examine(int folder, const std::string& name, QString* why, mode_t* mode = nullptr) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return Standing::Free;
        *why = QStringLiteral("it cannot be looked at: ") + systemReason(errno);
        return Standing::Refused;
    }
    if (mode) *mode = st.st_mode & 0777;
    if (S_ISLNK(st.st_mode)) {
        *why = QStringLiteral("it is a symbolic link");
    } else if (S_ISDIR(st.st_mode)) {
        *why = QStringLiteral("it is a folder");
    } else if (S_ISFIFO(st.st_mode)) {
        *why = QStringLiteral("it is a pipe (FIFO)");
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        *why = QStringLiteral("it is a device");
    } else if (S_ISSOCK(st.st_mode)) {
        *why = QStringLiteral("it is a socket");
    } else if (!S_ISREG(st.st_mode)) {
        *why = QStringLiteral("it is not a regular file");
    } else {
        return readHead(folder, name, st, why);
    }
    return Standing::Refused;
}

// The local path split into its folder and its last name; false (with `why`) when it
// names no file a report could be.
bool splitTarget(const QString& path, std::string& folder, std::string& name, QString* why) {
    const std::string local = QFile::encodeName(path).toStdString();
    if (isServerLocation(local)) {
        *why = QStringLiteral("it names a file on a database server; a report goes to a folder");
        return false;
    }
    const std::size_t slash = local.rfind('/');
    name = slash == std::string::npos ? local : local.substr(slash + 1);
    folder = slash == std::string::npos ? std::string(".")
             : slash == 0               ? std::string("/")
                                        : local.substr(0, slash);
    if (name.empty() || name == "." || name == "..") {
        *why = QStringLiteral("it names a folder, not a file");
        return false;
    }
    return true;
}

// The time a run's report name says it began (local time), or an invalid time for any
// other name: "CostUpdate-20261222-091403.csv", "CostUpdate-20261222-091403-2.csv".
QDateTime reportNameTime(const std::string& name) {
    constexpr std::string_view kStem = "CostUpdate-";
    constexpr std::string_view kEnd = ".csv";
    constexpr std::size_t kStamp = 15;  // YYYYMMDD-HHMMSS
    const auto digits = [&name](std::size_t at, std::size_t count) {
        int value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (name[i] < '0' || name[i] > '9') return -1;
            value = value * 10 + (name[i] - '0');
        }
        return value;
    };
    if (name.size() < kStem.size() + kStamp + kEnd.size() || name.rfind(kStem, 0) != 0 ||
        name.compare(name.size() - kEnd.size(), kEnd.size(), kEnd) != 0) {
        return {};
    }
    const std::size_t at = kStem.size();
    if (name[at + 8] != '-') return {};
    // What follows the stamp: nothing, or "-" and a number from 2.
    const std::size_t rest = at + kStamp;
    const std::size_t restSize = name.size() - kEnd.size() - rest;
    if (restSize > 0 && (restSize < 2 || name[rest] != '-' || name[rest + 1] == '0' ||
                         digits(rest + 1, restSize - 1) < 2)) {
        return {};
    }
    const QDate date(digits(at, 4), digits(at + 4, 2), digits(at + 6, 2));
    const QTime time(digits(at + 9, 2), digits(at + 11, 2), digits(at + 13, 2));
    if (!date.isValid() || !time.isValid()) return {};
    return QDateTime(date, time);
}

}  // namespace

QStringList removeReportsBefore(const QString& folder, const QDateTime& before,
                                QStringList* failures) {
    QStringList removed;
    QString why;
    const std::string folderPath = QFile::encodeName(folder).toStdString();
    const int fd = openFolder(folderPath, &why);
    if (fd < 0) {
        if (errno != ENOENT && failures) failures->append(why);
        return removed;
    }
    const auto failed = [&](const std::string& name, int error) {
        if (failures) {
            failures->append(QStringLiteral("the old report %1/%2 cannot be removed: %3")
                                 .arg(folder, shown(name), systemReason(error)));
        }
    };
    std::vector<std::string> due;
    if (DIR* listing = ::fdopendir(::dup(fd))) {
        while (const dirent* entry = ::readdir(listing)) {
            const QDateTime at = reportNameTime(entry->d_name);
            if (at.isValid() && at < before) due.emplace_back(entry->d_name);
        }
        ::closedir(listing);
    }
    std::sort(due.begin(), due.end());
    for (const std::string& name : due) {
        if (examine(fd, name, &why) != Standing::EarlierReport) continue;
        // Aside first, then looked at again: what goes is the report that was looked at,
        // whatever came to its name meanwhile.
        const std::string aside =
            '.' + name + ".old-" +
            QString::number(QRandomGenerator::global()->generate(), 36).toStdString();
        if (::renameat2(fd, name.c_str(), fd, aside.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno != ENOENT) failed(name, errno);
            continue;
        }
        if (examine(fd, aside, &why) == Standing::EarlierReport) {
            if (::unlinkat(fd, aside.c_str(), 0) == 0) {
                removed << QString::fromStdString(name);
                continue;
            }
            failed(name, errno);
        }
        // Back under its name, unless something new has that name now.
        (void)::renameat2(fd, aside.c_str(), fd, name.c_str(), RENAME_NOREPLACE);
    }
    if (!removed.isEmpty()) (void)::fsync(fd);
    ::close(fd);
    return removed;
}

bool isStandardOutput(const QString& path) { return path == QLatin1String("-"); }

QString reportTargetRefusal(const QString& path) {
    if (isStandardOutput(path)) return {};
    std::string folder, name;
    QString why;
    if (!splitTarget(path, folder, name, &why)) return why;
    const int fd = openFolder(folder, &why);
    if (fd < 0) return errno == ENOENT ? QString() : why;
    const Standing standing = examine(fd, name, &why);
    ::close(fd);
    return standing == Standing::Refused ? why : QString();
}

ReportFile::~ReportFile() { discard(); }

bool ReportFile::fail(QString* why, const QString& reason) {
    discard();
    if (why) *why = reason;
    return false;
}

void ReportFile::discard() {
    if (file_ >= 0 && !standardOutput_) ::close(file_);
    if (folder_ >= 0) {
        if (!temporary_.empty()) ::unlinkat(folder_, temporary_.c_str(), 0);
        ::close(folder_);
    }
    folder_ = file_ = -1;
    folderPath_.clear();
    name_.clear();
    temporary_.clear();
    standardOutput_ = false;
    writeError_ = 0;
}

bool ReportFile::open(const QString& path, QString* why) {
    discard();
    if (isStandardOutput(path)) {
        standardOutput_ = true;
        file_ = STDOUT_FILENO;
        return true;
    }
    QString reason;
    if (!splitTarget(path, folderPath_, name_, &reason)) return fail(why, reason);
    folder_ = openFolder(folderPath_, &reason);
    if (folder_ < 0) return fail(why, reason);
    // A new report gets the usual permissions; one written over an earlier report keeps
    // that report's.
    mode_t mode = 0666;
    if (examine(folder_, name_, &reason, &mode) == Standing::Refused) return fail(why, reason);
    sweepTemporaries(folder_, name_);
    for (int tries = 0; file_ < 0 && tries < kTemporaryNameTries; ++tries) {
        temporary_ = '.' + name_ + '.' +
                     QString::number(QRandomGenerator::global()->generate(), 36).toStdString();
        file_ = ::openat(folder_, temporary_.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (file_ < 0) {
            const int error = errno;
            temporary_.clear();
            if (error != EEXIST) {
                return fail(why, QStringLiteral("it cannot be written in %1: %2")
                                     .arg(shown(folderPath_), systemReason(error)));
            }
            continue;
        }
        // Locked once it exists: another writer's sweep may have it first and remove it,
        // or have removed it by the time the lock is ours. Then another name.
        if (!lockTemporary(file_) || !stillNamed(file_, temporary_, folder_)) {
            ::close(file_);
            file_ = -1;
            temporary_.clear();
        }
    }
    if (file_ < 0) {
        return fail(why, QStringLiteral("no temporary name is free in ") + shown(folderPath_));
    }
    if (mode != 0666) (void)::fchmod(file_, mode);  // past the umask, as the report was
    return true;
}

bool ReportFile::write(const char* data, std::size_t size) {
    if (file_ < 0 || writeError_ != 0) return false;
    while (size > 0) {
        const ssize_t n = ::write(file_, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            writeError_ = n < 0 ? errno : EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool ReportFile::commit(QString* why) {
    if (file_ < 0) return fail(why, QStringLiteral("the file was not opened"));
    if (writeError_ != 0) {
        const QString reason = systemReason(writeError_);
        return fail(why, standardOutput_ ? QStringLiteral("standard output: ") + reason
                                         : QStringLiteral("it cannot be written: ") + reason);
    }
    if (standardOutput_) {
        discard();
        return true;
    }
    // Synced, and kept open (its lock held) until it is put in place, so that no other
    // writer's sweep takes it for a leftover.
    if (::fsync(file_) != 0) {
        return fail(why, QStringLiteral("it cannot be written: ") + systemReason(errno));
    }
    // Whatever came to the name since open() is looked at again: only an earlier report
    // is written over, and a new name stays new (RENAME_NOREPLACE).
    QString reason;
    Standing standing = examine(folder_, name_, &reason);
    bool renamed = false;
    if (standing == Standing::Free) {
        if (::renameat2(folder_, temporary_.c_str(), folder_, name_.c_str(), RENAME_NOREPLACE) ==
            0) {
            renamed = true;
        } else if (errno == EEXIST) {
            standing = examine(folder_, name_, &reason);  // it came in the meantime
        } else if (errno != EINVAL && errno != ENOSYS) {  // else a file system without it
            return fail(why, QStringLiteral("it cannot be put in place: ") + systemReason(errno));
        }
    }
    if (standing == Standing::Refused) return fail(why, reason);
    if (!renamed && ::renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) != 0) {
        return fail(why, QStringLiteral("it cannot be put in place: ") + systemReason(errno));
    }
    temporary_.clear();
    const bool closed = ::close(file_) == 0;
    file_ = -1;
    if (!closed) {
        return fail(why, QStringLiteral("it was put in place, but closing it failed: ") +
                             systemReason(errno));
    }
    // The rename is kept only once the folder is synced; a file system that cannot sync
    // a folder (EINVAL) keeps it as it keeps any rename.
    if (::fsync(folder_) != 0 && errno != EINVAL) {
        return fail(why, QStringLiteral("it was put in place, but its folder cannot be synced: ") +
                             systemReason(errno));
    }
    discard();
    return true;
}

}  // namespace kx
