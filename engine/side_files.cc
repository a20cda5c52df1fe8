#include "engine/side_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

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

// Whether the shared-memory index (SQLite's wal-index, as its file format documents
// it) says that every frame of the journal is in the file already. Then the journal
// holds nothing to lose, whosever it is.
bool allCheckpointed(const std::string& path) {
    const int fd = ::open((path + "-shm").c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    unsigned char header[100];
    const bool whole = ::pread(fd, header, sizeof header, 0) == sizeof header;
    ::close(fd);
    if (!whole || std::memcmp(header, header + 48, 48) != 0) return false;
    std::uint32_t lastFrame = 0, backfilled = 0;  // mxFrame, nBackfill: native order
    std::memcpy(&lastFrame, header + 16, 4);
    std::memcpy(&backfilled, header + 96, 4);
    return backfilled >= lastFrame;
}

bool later(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

std::string stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

void setAside(const std::string& path) {
    const std::string suffix = ".stale-" + stamp();
    for (const char* side : {"-wal", "-shm"}) {
        const std::string from = path + side;
        const std::string to = from + suffix;
        if (::access(from.c_str(), F_OK) != 0) continue;
        if (::rename(from.c_str(), to.c_str()) == 0) {
            std::fprintf(stderr,
                         "kestrix: %s: the journal beside it is older than the file and does not "
                         "belong to it; set aside as %s\n",
                         path.c_str(), to.c_str());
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
        const bool folded =
            sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
                SQLITE_OK;
        if (folded) {
            sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);  // side files go
        } else {
            markJournalNewer(db);  // part of it may be in the file now
        }
    }
    sqlite3_close(db);
}

}  // namespace

void settleSideFiles(const std::string& path) {
    const std::string wal = path + "-wal";
    struct stat file {
    }, journal{};
    if (::stat(path.c_str(), &file) != 0 || ::stat(wal.c_str(), &journal) != 0) return;
    if (journal.st_size == 0) return;
    if (locked(path, kDatabaseLockBytes, kDatabaseLockLength) ||
        locked(path + "-shm", kSharedMemoryInUseByte, 1)) {
        return;  // in use by a program that is not ours
    }
    if (later(file.st_ctim, journal.st_mtim) && !allCheckpointed(path)) {
        setAside(path);
        return;
    }
    foldIn(path);
}

void markJournalNewer(sqlite3* db) {
    const char* file = sqlite3_db_filename(db, "main");
    if (file == nullptr || *file == '\0') return;
    ::utimensat(AT_FDCWD, sqlite3_filename_wal(file), nullptr, 0);
}

}  // namespace kx
