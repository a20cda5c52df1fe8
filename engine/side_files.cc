#include "engine/side_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

namespace kx {
namespace {

// Where SQLite's unix locks lie: the record file's lock bytes from 1 GiB on, and the
// byte of the shared-memory file that every connection holds while it uses it.
constexpr off_t kDatabaseLockBytes = 0x40000000;
constexpr off_t kDatabaseLockLength = 512 + 2;
constexpr off_t kSharedMemoryInUseByte = 128;

bool locked(const std::string& path, off_t start, off_t length) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = start;
    probe.l_len = length;
    const bool held = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    // Closing this descriptor drops no lock of SQLite's: this process has the file open
    // nowhere else yet.
    ::close(fd);
    return held;
}

// Whether SQLite's locks on the "-shm" beside `path` are held only by processes that
// do not have the file itself (`file`) open: the journal is then that of another file
// that had this name, replaced while a program still had it open (/proc/locks names
// the holders, /proc/PID/fd what they have open). A holder whose files cannot be seen
// counts as one of this file's.
// The processes that hold POSIX locks on the "-shm" beside `path` (SQLite's, one a
// connection), as /proc/locks names them; none when there is no "-shm".
std::vector<long> sharedMemoryHolders(const std::string& path) {
    std::vector<long> holders;
    struct stat shm {};
    if (::stat((path + "-shm").c_str(), &shm) != 0) return holders;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string id, kind, mode, access, where;
        long pid = 0;
        if (!(fields >> id >> kind >> mode >> access >> pid >> where) || kind != "POSIX") continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
        if (inode == shm.st_ino && major == ::major(shm.st_dev) && minor == ::minor(shm.st_dev))
            holders.push_back(pid);
    }
    return holders;
}

bool sharedMemoryOfAnotherFile(const std::string& path, const struct stat& file) {
    const std::vector<long> holders = sharedMemoryHolders(path);
    if (holders.empty()) return false;
    for (const long pid : holders) {
        // This process has no open of the file yet (the caller is alone with it): a lock
        // of its own on the "-shm" belongs to another file.
        if (pid == ::getpid()) continue;
        const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
        DIR* fds = ::opendir(folder.c_str());
        if (fds == nullptr) return false;
        bool hasIt = false;
        while (const dirent* entry = ::readdir(fds)) {
            struct stat open {};
            if (::stat((folder + "/" + entry->d_name).c_str(), &open) == 0 &&
                open.st_dev == file.st_dev && open.st_ino == file.st_ino) {
                hasIt = true;
                break;
            }
        }
        ::closedir(fds);
        if (hasIt) return false;
    }
    return true;
}

bool later(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

std::string stampNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

void setAside(const std::string& path, const char* why) {
    const std::string suffix = staleSuffix();
    for (const char* side : {"-wal", "-shm"}) {
        const std::string from = path + side;
        const std::string to = from + suffix;
        if (::access(from.c_str(), F_OK) != 0) continue;
        if (::rename(from.c_str(), to.c_str()) == 0) {
            std::fprintf(stderr, "kestrix: %s: %s; set aside as %s\n", path.c_str(), why,
                         to.c_str());
        }
    }
}

// Opens the file with SQLite, which applies the journal, and checkpoints it whole.
void foldIn(const std::string& path) {
    sqlite3* db = nullptr;
    const std::string name = path[0] == '/' ? path : "./" + path;
    if (sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) ==
            SQLITE_OK &&
        sqlite3_db_readonly(db, "main") == 0) {
        // SQLite's checkpoint at close would mark nothing if it stopped part way.
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_busy_timeout(db, 100);
        // A first read applies the journal; until then the connection knows no journal.
        if (sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr) == SQLITE_OK) {
            foldJournalIn(db);
        }
    }
    sqlite3_close(db);
}

}  // namespace

Status settleSideFiles(const std::string& path, std::string& why) {
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) return status::Success;
    if (sharedMemoryOfAnotherFile(path, file)) {
        why =
            "the journal beside it is in use by a program that has another file open under "
            "this name (one replaced while it was open); close that program first";
        return status::FileInUse;
    }
    const std::string wal = path + "-wal";
    struct stat journal {};
    if (::stat(wal.c_str(), &journal) != 0 || journal.st_size == 0) return status::Success;
    if (openBySqlite(path)) return status::Success;  // by a program not ours, this very file
    // A journal whose every record is in the file already passes for stale too: setting
    // it aside loses nothing, while SQLite would apply its frames again to a file put in
    // place since.
    if (later(file.st_ctim, journal.st_mtim)) {
        setAside(path,
                 "the journal beside it is older than the file's last change, so it is not its "
                 "own or holds nothing it lacks");
        return status::Success;
    }
    foldIn(path);
    return status::Success;
}

void markJournalNewer(sqlite3* db) {
    const char* file = sqlite3_db_filename(db, "main");
    if (file == nullptr || *file == '\0') return;
    ::utimensat(AT_FDCWD, sqlite3_filename_wal(file), nullptr, 0);
}

void markJournalAhead(sqlite3* db) {
    const char* file = sqlite3_db_filename(db, "main");
    if (file == nullptr || *file == '\0') return;
    // Far enough ahead that no write of the checkpoint's can pass it; the checkpoint's
    // end brings it back to its time (markJournalNewer).
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const timespec ahead[2] = {{0, UTIME_OMIT}, {now.tv_sec + 86400, 0}};
    ::utimensat(AT_FDCWD, sqlite3_filename_wal(file), ahead, 0);
}

void setAsideOrphanedJournal(const std::string& path) {
    const std::vector<long> holders = sharedMemoryHolders(path);
    for (const long pid : holders) {
        if (pid != ::getpid()) return;  // the last one of the old file's programs does it
    }
    setAside(path, "the file was replaced or removed while it was open; its journal");
}

std::string staleSuffix() { return ".stale-" + stampNow(); }

bool openBySqlite(const std::string& path) {
    return locked(path, kDatabaseLockBytes, kDatabaseLockLength) ||
           locked(path + "-shm", kSharedMemoryInUseByte, 1);
}

void foldJournalIn(sqlite3* db) {
    markJournalAhead(db);
    if (sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
        SQLITE_OK) {
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);  // side files go
    } else {
        markJournalNewer(db);  // part of it may be in the file now
    }
}

}  // namespace kx
