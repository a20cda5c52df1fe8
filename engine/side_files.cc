#include "engine/side_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "engine/file_identity.h"
#include "engine/storage_kind.h"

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

std::string stampNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

std::mutex notifierMutex;
SetAsideNotifier& notifier() {
    static SetAsideNotifier installed;
    return installed;
}

void tellSetAside(const std::string& path, const std::string& keptAs, const std::string& why) {
    SetAsideNotifier tell;
    {
        std::lock_guard guard(notifierMutex);
        tell = notifier();
    }
    if (tell) tell(path, keptAs, why);
}

// False when the journal stays under its name (the folder cannot be written, say).
bool setAside(const std::string& path, const char* why) {
    const std::string suffix = staleSuffix();
    for (const char* side : {"-wal", "-shm"}) {
        const std::string from = path + side;
        std::string to;
        if (::access(from.c_str(), F_OK) != 0 || !renameAside(from, from + suffix, to)) continue;
        std::fprintf(stderr, "kestrix: %s: %s; set aside as %s\n", path.c_str(), why, to.c_str());
        if (std::strcmp(side, "-wal") == 0) tellSetAside(path, to, why);
    }
    return ::access((path + "-wal").c_str(), F_OK) != 0;
}

// Opens the file with SQLite, which applies the journal, and checkpoints it whole.
void foldIn(const std::string& path) {
    sqlite3* db = nullptr;
    const std::string name = path[0] == '/' ? path : "./" + path;
    if (sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) ==
            SQLITE_OK &&
        sqlite3_db_readonly(db, "main") == 0) {
        // Only a checkpoint that emptied the journal lets the close remove the side files.
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_busy_timeout(db, 100);
        // A first read applies the journal; until then the connection knows no journal.
        if (sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr) == SQLITE_OK) {
            foldJournalIn(db);
        }
    }
    sqlite3_close(db);
}

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The inode and size of a file, or none: what tells a private copy that the journal
// it copied stayed as it was (no writer came in between).
struct Seen {
    bool exists = false;
    ino_t inode = 0;
    off_t size = 0;
    bool operator==(const Seen&) const = default;
};

Seen seen(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {true, st.st_ino, st.st_size};
}

}  // namespace

JournalVerdict judgeJournal(const std::string& path) {
    const std::string wal = path + "-wal";
    if (::access(wal.c_str(), F_OK) != 0) return JournalVerdict::HoldsNothing;
    JournalContent journal;
    std::string why;
    if (!readJournalContent(wal, journal, why)) return JournalVerdict::Unreadable;
    if (journal.committedFrames == 0) return JournalVerdict::HoldsNothing;
    // Written by an older version of ours or by a program not ours: its commits carry no
    // state of the file, so nothing tells whose it is. SQLite applies such a journal;
    // so do we, rather than lose what may be the file's own last commits.
    if (journal.firstPages.empty()) return JournalVerdict::Unmarked;
    FileIdentity file;
    if (!readFileIdentity(path, file)) return JournalVerdict::Unreadable;
    // A kill with nothing checkpointed leaves the file as the first commit found it (its
    // parent); a checkpoint cut part way leaves page 1 (which it writes first) as some
    // later commit left it. A file no commit of ours has stamped (gen 0, an older
    // version's) matches a journal whose first commit's parent is 0 the same way. A byte
    // copy of the file as the journal found it is that state too: put back by hand after
    // the kill, it takes the journal (kxutil backup gives its copies a state of their own,
    // and kxutil restore sets the journal aside).
    for (const FileIdentity& page : journal.firstPages) {
        if (page.gen == file.gen || page.parent == file.gen) return JournalVerdict::Belongs;
    }
    return JournalVerdict::Foreign;
}

Status settleSideFiles(const std::string& path, std::string& why, bool& readAlone) {
    readAlone = false;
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
    if (judgeJournal(path) == JournalVerdict::Foreign) {
        readAlone = !setAside(path,
                              "the journal beside it belongs to another file: none of its commits "
                              "was made on the state this file holds");
        return status::Success;
    }
    foldIn(path);
    return status::Success;
}

void setAsideOrphanedJournal(const std::string& path) {
    const std::vector<long> holders = sharedMemoryHolders(path);
    for (const long pid : holders) {
        if (pid != ::getpid()) return;  // the last one of the old file's programs does it
    }
    setAside(path, "the file was replaced or removed while it was open; its journal");
}

std::string staleSuffix() { return ".stale-" + stampNow(); }

std::string timeSuffix(const std::string& label) { return "." + label + "-" + stampNow(); }

bool renameAside(const std::string& from, const std::string& name, std::string& to) {
    for (int n = 1; n < 1000; ++n) {
        to = name + (n == 1 ? "" : "-" + std::to_string(n));
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) return false;
        // File systems without RENAME_NOREPLACE: a hard link fails on an existing name too.
        if (::link(from.c_str(), to.c_str()) == 0) return ::unlink(from.c_str()) == 0;
        if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
}

void setSetAsideNotifier(SetAsideNotifier tell) {
    std::lock_guard guard(notifierMutex);
    notifier() = std::move(tell);
}

std::vector<std::string> keptJournals(const std::string& path) {
    std::vector<std::string> kept;
    if (!storageFor(path).isDatabaseFile()) return kept;
    const std::string folder = folderOf(path);
    const std::string prefix = nameOf(path) + "-wal.stale-";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return kept;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind(prefix, 0) != 0) continue;
        const std::string journal =
            path.find('/') == std::string::npos ? name : folder + "/" + name;
        struct stat st {};
        JournalContent content;
        std::string why;
        if (::stat(journal.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // One that cannot be read is listed: only the operator can tell what it is.
        if (readJournalContent(journal, content, why) && content.committedFrames == 0) continue;
        kept.push_back(journal);
    }
    ::closedir(dir);
    std::sort(kept.begin(), kept.end());
    return kept;
}

bool retireKeptJournal(const std::string& journal, const std::string& label,
                       std::string& renamedAs) {
    const std::string stale = ".stale-";
    const auto at = journal.rfind(stale);
    if (at == std::string::npos || at < 4 || journal.compare(at - 4, 4, "-wal") != 0) {
        errno = EINVAL;
        return false;
    }
    const std::string file = journal.substr(0, at - 4);
    const std::string when = journal.substr(at + stale.size());
    if (!renameAside(journal, file + "-wal." + label + "-" + when, renamedAs)) return false;
    // The index set aside with it says nothing of its own; it goes along where it is.
    const std::string index = file + "-shm" + stale + when;
    std::string indexAs;
    if (::access(index.c_str(), F_OK) == 0)
        renameAside(index, file + "-shm." + label + "-" + when, indexAs);
    return true;
}

Status makePrivateCopy(const std::string& path, std::string& folder, std::string& copy,
                       std::string& why) {
    folder.clear();
    std::error_code error;
    std::string base = std::filesystem::temp_directory_path(error).string();
    if (error) base = "/tmp";
    std::string made = base + "/kestrix-read-XXXXXX";
    if (::mkdtemp(made.data()) == nullptr) {
        why = "cannot make a folder for a private copy in " + base + ": " + std::strerror(errno);
        return statusFromErrno(errno);
    }
    const std::string wal = path + "-wal";
    const std::string into = made + "/" + nameOf(path);
    const Seen journalBefore = seen(wal), fileBefore = seen(path),
               indexBefore = seen(path + "-shm");
    namespace fs = std::filesystem;
    fs::copy_file(path, into, error);
    if (!error) fs::copy_file(wal, into + "-wal", error);
    if (error) {
        why =
            "cannot copy the file and its journal to " + made + " to read them: " + error.message();
        removePrivateCopy(made);
        return statusFromErrno(error.value());
    }
    // A program that opened the file meanwhile would have made the index, and may have
    // written: the copy would not be of one moment.
    if (!(seen(path + "-shm") == indexBefore) || !(seen(wal) == journalBefore) ||
        !(seen(path) == fileBefore)) {
        why =
            "the file was opened by another program while a private copy was made to read it "
            "with its journal; try again";
        removePrivateCopy(made);
        return status::FileInUse;
    }
    folder = made;
    copy = into;
    return status::Success;
}

void removePrivateCopy(const std::string& folder) {
    if (folder.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

bool openBySqlite(const std::string& path) {
    return locked(path, kDatabaseLockBytes, kDatabaseLockLength) ||
           locked(path + "-shm", kSharedMemoryInUseByte, 1);
}

void foldJournalIn(sqlite3* db) {
    if (sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
        SQLITE_OK) {
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);  // side files go
    }
}

}  // namespace kx
