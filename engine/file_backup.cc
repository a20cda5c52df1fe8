// Backups and restores of whole record files: on a disk, SQLite's own copy of the
// database and a rename into place; where a server is a side, a record copy
// (file_copy.cc).

#include "engine/file_backup.h"

#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/file_access.h"
#include "engine/file_identity.h"
#include "engine/server_location.h"
#include "engine/side_files.h"
#include "engine/sqlite_file.h"
#include "engine/storage_kind.h"
#include "engine/temp_copy.h"

namespace kx {
namespace {

// How long a copy keeps asking when it cannot start for another process's lock.
constexpr auto kBusyPatience = std::chrono::seconds(10);

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

Status osFailure(const std::string& what, std::string& why) {
    const int err = errno;
    why = what + ": " + std::strerror(err);
    return statusFromErrno(err);
}

// Copies the database of `source` into the empty file `target` with SQLite's
// backup API, in one step: the step holds one read transaction on the source from
// its first page to its last, so the copy is the file as it stood at one commit,
// however busy its writers are (they write on into the journal meanwhile), and it
// never starts over. The copy takes the source's journal mode (WAL for ours), with
// every page in the file itself and no side files.
Status copyDatabase(sqlite3* source, const std::string& target, std::string& why) {
    sqlite3* copy = nullptr;
    const std::string name = target[0] == '/' ? target : "./" + target;
    int rc =
        sqlite3_open_v2(name.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // The copy's own journal stays in memory: a copy that fails is thrown away.
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(copy, "PRAGMA journal_mode = MEMORY", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_backup* backup = sqlite3_backup_init(copy, "main", source, "main");
        if (backup) {
            const auto giveUp = std::chrono::steady_clock::now() + kBusyPatience;
            int stepped;
            do {
                stepped = sqlite3_backup_step(backup, -1);
                if ((stepped == SQLITE_BUSY || stepped == SQLITE_LOCKED) &&
                    std::chrono::steady_clock::now() < giveUp) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    stepped = SQLITE_OK;
                }
            } while (stepped == SQLITE_OK);
            // finish reports the step's I/O errors, but not a step that gave up busy.
            const int finished = sqlite3_backup_finish(backup);
            rc = stepped == SQLITE_DONE ? finished : stepped;
        } else {
            rc = sqlite3_extended_errcode(copy);
        }
    }
    Status s = status::Success;
    if (rc != SQLITE_OK) {
        const bool told = copy && sqlite3_errcode(copy) != SQLITE_OK;
        s = statusFromSqlite(told ? sqlite3_extended_errcode(copy) : rc,
                             copy ? sqlite3_system_errno(copy) : 0);
        why = std::string("copy: ") + (told ? sqlite3_errmsg(copy) : sqlite3_errstr(rc));
    }
    if (sqlite3_close(copy) != SQLITE_OK && s == status::Success) {
        why = "copy: the copy could not be closed";
        s = status::IoError;
    }
    return s;
}

// The other processes holding locks on any of the files (our flock, SQLite's fcntl
// locks), from /proc/locks: "pid 12 (costupdater), pid 40 (kxutil)"; empty when none is found.
std::string lockHolders(const std::vector<std::string>& paths) {
    std::set<std::tuple<unsigned, unsigned, unsigned long long>> files;
    for (const std::string& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0)
            files.insert({major(st.st_dev), minor(st.st_dev), st.st_ino});
    }
    std::ifstream locks("/proc/locks");
    std::set<long> pids;
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string index, type, kind, access, where;
        long pid = 0;
        fields >> index >> type;
        if (type == "->") continue;  // waiting for the lock, not holding it
        fields >> kind >> access >> pid >> where;
        unsigned devMajor = 0, devMinor = 0;
        unsigned long long inode = 0;
        if (!fields || std::sscanf(where.c_str(), "%x:%x:%llu", &devMajor, &devMinor, &inode) != 3)
            continue;
        // Open-file-description locks show no pid (-1); our own lock is not the one.
        if (pid > 0 && pid != ::getpid() && files.count({devMajor, devMinor, inode}))
            pids.insert(pid);
    }
    std::string names;
    for (long pid : pids) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string program;
        std::getline(comm, program);
        if (!names.empty()) names += ", ";
        names += "pid " + std::to_string(pid);
        if (!program.empty()) names += " (" + program + ")";
    }
    return names;
}

struct SetAside {
    std::string from, to;
};

// Renames the journal's side files of `path` to "<side>.replaced-<time>", so that none
// is ever applied to the file put in its place, and none is kept for the operator to
// decide on: the restore was the decision. On failure puts back what it moved.
bool setSideFilesAside(const std::string& path, std::vector<SetAside>& moved, std::string& why) {
    const std::string suffix = timeSuffix("replaced");
    for (const char* side : {"-wal", "-shm", "-journal"}) {
        const std::string from = path + side;
        if (!exists(from)) continue;
        std::string to;
        if (!renameAside(from, from + suffix, to)) {
            osFailure("cannot set \"" + from + "\" aside", why);
            for (const SetAside& m : moved) ::rename(m.to.c_str(), m.from.c_str());
            moved.clear();
            return false;
        }
        moved.push_back({from, to});
    }
    return true;
}

// Whether a file can be put at `path`: a usable name in a folder that exists.
Status checkPlace(const std::string& path, CopyFailure& failure) {
    std::string why;
    Status s = checkFileName(path, why);
    if (s == status::Success) s = checkFolder(path, why);
    return s == status::Success ? s : copyFailed(failure, path, s, why);
}

// The backup must check sound before anything of the file it replaces is touched.
Status checkBackup(const std::string& backup, const std::string& path, CopyFailure& failure) {
    std::string why;
    const Status s = CheckRecordFile(backup, why);
    if (s == status::Success) return s;
    if (s == status::IoError) why = "not a sound record file: " + why;
    return copyFailed(failure, backup, s, why + "; " + shownLocation(path) + " left as it was");
}

// The backup's records into the temporary of a restore onto a disk, from a backup that
// is no database file to copy whole (one on a server).
Status fillFromRecords(RecordFile& source, const std::string& temporary, CopyProgress& progress,
                       std::string& why, bool& sourceFailed) {
    sourceFailed = true;
    if (Status s = source.BeginSnapshot(); s != status::Success) {
        why = source.lastError();
        return s;
    }
    sourceFailed = false;
    Status s = SqliteFile::CreateInEmptyFile(temporary, source.spec(), &why);
    if (s == status::Success) progress.reached(CopyStep::Made);
    CopiedFile copied;
    if (s == status::Success) {
        s = fillWithRecords(source, temporary, OpenMode::Exclusive, JournalCopy::Keep, progress,
                            copied, why, sourceFailed);
    }
    // The copy is made or failed by now: a read snapshot that will not end changes neither.
    (void)source.EndSnapshot();
    return s;
}

// A backup between two database files on disks, page for page.
Status backupDatabase(const std::string& path, const std::string& dest, CopyProgress& progress,
                      CopyFailure& failure) {
    std::string why;
    if (Status s = checkPlace(dest, failure); s != status::Success) return s;
    if (exists(dest)) {
        return copyFailed(failure, dest, status::FileExists,
                          "exists already; a backup never overwrites a file", false);
    }
    RecordFile file;
    if (Status s = file.Open(path, OpenMode::ReadOnly); s != status::Success)
        return copyFailed(failure, path, s, file.lastError() + "; no backup made");
    struct stat source {};
    if (::stat(path.c_str(), &source) != 0) {
        return copyFailed(failure, path, statusFromErrno(errno), std::strerror(errno), false);
    }
    for (const std::string& name : sweepLeftovers(dest)) progress.swept(name);
    progress.reached(CopyStep::Begun);
    TempCopy copy;
    if (Status s = copy.make(dest, &source, TempCopy::Owner::Mine, why); s != status::Success)
        return copyFailed(failure, dest, s, why + "; no backup made");
    progress.reached(CopyStep::Made);
    if (Status s = copyDatabase(databaseOf(file), copy.name(), why); s != status::Success)
        return copyFailed(failure, path, s, why + "; no backup made");
    (void)file.Close();  // opened read-only: the copy is whole whatever closing says
    // A state of its own, so that the file's journal is never taken for the backup's.
    if (Status s = stampFile(copy.name(), why); s != status::Success)
        return copyFailed(failure, dest, s, why + "; no backup made");
    progress.reached(CopyStep::Filled);
    if (Status s = copy.publish(dest, TempCopy::Put::Create, why); s != status::Success)
        return copyFailed(failure, dest, s, why + "; no backup made");
    progress.reached(CopyStep::InPlace);
    return status::Success;
}

}  // namespace

Status BackupRecordFile(const std::string& path, const std::string& dest, CopyProgress& progress,
                        CopyFailure& failure) {
    if (storageFor(path).isDatabaseFile() && storageFor(dest).isDatabaseFile())
        return backupDatabase(path, dest, progress, failure);
    // A server keeps no side files to set in order: a copy of the records.
    CopiedFile copied;
    return CopyRecordFile(path, dest, JournalCopy::Keep, progress, copied, failure);
}

Status RestoreRecordFile(const std::string& backup, const std::string& path, CopyProgress& progress,
                         CopyFailure& failure) {
    return storageFor(path).restoreOnto(backup, path, progress, failure);
}

Status ServerStorage::restoreOnto(const std::string& backupPath, const std::string& path,
                                  CopyProgress& progress, CopyFailure& failure) const {
    if (backupPath == path) {
        return copyFailed(failure, path, status::FileExists,
                          "is the backup itself; nothing restored", false);
    }
    if (Status s = checkBackup(backupPath, path, failure); s != status::Success) return s;
    RecordFile source;
    if (Status s = source.Open(backupPath, OpenMode::ReadOnly); s != status::Success)
        return copyFailed(failure, backupPath, s, source.lastError() + "; nothing restored");
    if (Status s = source.BeginSnapshot(); s != status::Success)
        return copyFailed(failure, backupPath, s, source.lastError() + "; nothing restored");
    CopiedFile copied;
    return copyOntoServer(source, backupPath, path, true, JournalCopy::Keep, progress, copied,
                          failure);
}

Status DiskStorage::restoreOnto(const std::string& backupPath, const std::string& path,
                                CopyProgress& progress, CopyFailure& failure) const {
    std::string why;
    if (Status s = checkPlace(path, failure); s != status::Success) return s;
    struct stat backup {};
    struct stat current {};
    const bool replacing = ::stat(path.c_str(), &current) == 0;
    const bool backupFound = ::stat(backupPath.c_str(), &backup) == 0;
    if (replacing && backupFound && backup.st_dev == current.st_dev &&
        backup.st_ino == current.st_ino) {
        return copyFailed(failure, path, status::FileExists,
                          "is the backup itself; nothing restored", false);
    }
    // A damaged inventory to be replaced may be cut to nothing; anything else is no
    // record file for a restore to replace.
    if (const FileHead head = fileHead(path);
        replacing && head != FileHead::RecordFile && head != FileHead::Empty) {
        return copyFailed(failure, path, status::IoError,
                          "is not a record file; a restore replaces only one", false);
    }
    if (Status s = checkBackup(backupPath, path, failure); s != status::Success) return s;

    // Exclusive from here until the copy is in place: no program opens the file between.
    FileLock lock;
    if (replacing) {
        const Status s = lock.acquire(path, true, why);
        if (s == status::FileInUse || (s == status::Success && openBySqlite(path))) {
            const std::string holders = lockHolders({path, path + "-shm"});
            return copyFailed(
                failure, path, status::FileInUse,
                "open in " +
                    (holders.empty() ? "another process (/proc/locks names none)" : holders) +
                    "; not restored",
                false);
        }
        if (s != status::Success) return copyFailed(failure, path, s, why + "; not restored");
    }

    RecordFile source;
    if (Status s = source.Open(backupPath, OpenMode::ReadOnly); s != status::Success)
        return copyFailed(failure, backupPath, s, source.lastError() + "; nothing restored");
    for (const std::string& name : sweepLeftovers(path)) progress.swept(name);
    progress.reached(CopyStep::Begun);
    // The restored file keeps the permissions and owner of the one it replaces.
    TempCopy copy;
    if (Status s = replacing     ? copy.make(path, &current, TempCopy::Owner::Same, why)
                   : backupFound ? copy.make(path, &backup, TempCopy::Owner::Mine, why)
                                 : copy.make(path, nullptr, TempCopy::Owner::Mine, why);
        s != status::Success)
        return copyFailed(failure, path, s, why + "; not restored");
    if (!storageFor(backupPath).isDatabaseFile()) {
        bool sourceFailed = false;
        if (Status s = fillFromRecords(source, copy.name(), progress, why, sourceFailed);
            s != status::Success)
            return copyFailed(failure, sourceFailed ? backupPath : path, s,
                              why + "; nothing restored");
    } else {
        progress.reached(CopyStep::Made);
        if (Status s = copyDatabase(databaseOf(source), copy.name(), why); s != status::Success)
            return copyFailed(failure, backupPath, s, why + "; nothing restored");
    }
    (void)source.Close();  // opened read-only: the copy is whole whatever closing says
    if (Status s = stampFile(copy.name(), why); s != status::Success)
        return copyFailed(failure, path, s, why + "; not restored");
    progress.reached(CopyStep::Filled);

    std::vector<SetAside> moved;
    if (!setSideFilesAside(path, moved, why)) {
        return copyFailed(failure, path, status::IoError, why + "; not restored", false);
    }
    if (Status s =
            copy.publish(path, replacing ? TempCopy::Put::Replace : TempCopy::Put::Create, why);
        s != status::Success) {
        for (const SetAside& m : moved) ::rename(m.to.c_str(), m.from.c_str());
        return copyFailed(failure, path, s, why + "; not restored");
    }
    progress.reached(CopyStep::InPlace);
    for (const SetAside& m : moved)
        progress.note(m.from + ": set aside as " + m.to +
                      " (the replaced file's journal, not applied)");
    return status::Success;
}

}  // namespace kx
