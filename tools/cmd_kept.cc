// kxutil kept: the journals set aside beside a record file, and the operator's decision
// on each, applied to the file or dismissed.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "engine/file_access.h"
#include "engine/file_identity.h"
#include "engine/record_file.h"
#include "engine/record_schema.h"
#include "engine/server_location.h"
#include "engine/side_files.h"
#include "tools/command.h"

namespace kx::tool {
namespace {

std::string describe(const std::string& journal) {
    JournalContent content;
    std::string why;
    if (!readJournalContent(journal, content, why)) return "cannot be read: " + why;
    return std::to_string(content.committedFrames) + " committed pages, " +
           std::to_string(content.firstPages.size()) + " commits of ours";
}

// The kept journal of `path` that `name` names, by its path or by its name alone;
// empty when none.
std::string findKept(const std::string& path, const std::string& name) {
    for (const std::string& journal : keptJournals(path)) {
        const auto slash = journal.rfind('/');
        const std::string alone = slash == std::string::npos ? journal : journal.substr(slash + 1);
        if (journal == name || alone == name) return journal;
    }
    return {};
}

// The copy of the file with the journal applied, beside it under a temporary name,
// removed with its side files unless it was put in place.
class AppliedCopy {
public:
    ~AppliedCopy() {
        if (name_.empty()) return;
        for (const char* side : {"", "-journal", "-wal", "-shm"}) ::unlink((name_ + side).c_str());
    }

    // The file's bytes and the journal's, with the file's permissions (and owner, when
    // this process may give files away), then the journal folded in by SQLite as its
    // own recovery would.
    Status make(const std::string& path, const struct stat& like, const std::string& journal,
                std::string& why) {
        std::string name = path + ".kxkept-XXXXXX";
        const int fd = ::mkstemp(name.data());
        if (fd < 0) return osFailure("cannot make a file beside \"" + path + "\"", why);
        name_ = name;
        if (like.st_uid != ::geteuid() || like.st_gid != ::getegid())
            (void)::fchown(fd, like.st_uid, like.st_gid);
        const bool modeSet = ::fchmod(fd, like.st_mode & 07777) == 0;
        ::close(fd);
        if (!modeSet) return osFailure("\"" + name_ + "\"", why);
        namespace fs = std::filesystem;
        std::error_code error;
        fs::copy_file(path, name_, fs::copy_options::overwrite_existing, error);
        if (!error) fs::copy_file(journal, name_ + "-wal", error);
        if (error) {
            why = "cannot copy the file and the journal: " + error.message();
            return statusFromErrno(error.value());
        }
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(sqliteName(name_).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK)
            rc =
                sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        if (rc != SQLITE_OK) why = std::string("cannot apply the journal: ") + sqlite3_errmsg(db);
        if (sqlite3_close(db) != SQLITE_OK && rc == SQLITE_OK) {
            rc = SQLITE_IOERR;
            why = "cannot apply the journal: the copy could not be closed";
        }
        return rc == SQLITE_OK ? status::Success : status::IoError;
    }

    // Puts the synced copy in the file's place in one rename.
    Status publish(const std::string& path, std::string& why) {
        if (!syncPath(name_, O_RDONLY)) return osFailure("cannot sync \"" + name_ + "\"", why);
        if (::rename(name_.c_str(), path.c_str()) != 0)
            return osFailure("cannot put the file in place", why);
        name_.clear();
        const auto slash = path.rfind('/');
        syncPath(slash == std::string::npos ? "." : path.substr(0, slash + 1),
                 O_RDONLY | O_DIRECTORY);
        return status::Success;
    }

    const std::string& name() const { return name_; }

private:
    static Status osFailure(const std::string& what, std::string& why) {
        const int err = errno;
        why = what + ": " + std::strerror(err);
        return statusFromErrno(err);
    }

    std::string name_;
};

int list(const std::string& path, Io& io) {
    const std::vector<std::string> kept = keptJournals(path);
    if (kept.empty()) {
        io.out << shown(io, path) << ": no journal kept\n";
        return kExitSuccess;
    }
    io.out << shown(io, path) << ": " << kept.size()
           << (kept.size() == 1 ? " journal" : " journals")
           << " set aside and kept, not applied:\n";
    for (const std::string& journal : kept)
        io.out << "  " << journal << " (" << describe(journal) << ")\n";
    io.out << "kxutil kept " << typedAs(io, path)
           << " --apply NAME applies one (checked first); --dismiss NAME "
           << "keeps the file as it is\n";
    return kExitSuccess;
}

int dismiss(const std::string& path, const std::string& journal, Io& io) {
    std::string as;
    if (!retireKeptJournal(journal, "dismissed", as))
        return fail(io, journal, std::string("cannot be renamed: ") + std::strerror(errno));
    io.out << journal << ": dismissed, kept as " << as << "; " << shown(io, path)
           << " stays as it is\n";
    return kExitSuccess;
}

int apply(const std::string& path, const std::string& journal, Io& io) {
    std::string why;
    FileLock lock;
    const Status locked = lock.acquire(path, true, why);
    if (locked == status::FileInUse || (locked == status::Success && openBySqlite(path)))
        return fail(io, path, "open in another program; close it first; nothing applied");
    if (locked != status::Success) return failStatus(io, path, locked, why + "; nothing applied");
    // A journal of the file's own would be lost under the copy.
    if (judgeJournal(path) != JournalVerdict::HoldsNothing) {
        return fail(
            io, path,
            "has a journal of its own with commits in it; open the file once (kxutil stat " + path +
                ") and try again; nothing applied");
    }
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) return fail(io, path, std::strerror(errno));
    AppliedCopy copy;
    if (Status s = copy.make(path, file, journal, why); s != status::Success)
        return failStatus(io, journal, s, why + "; nothing applied");
    if (Status s = CheckRecordFile(copy.name(), why); s != status::Success) {
        return failStatus(io, journal, s,
                          "with it applied the file would not be sound: " + why +
                              "; nothing applied (kxutil kept " + path +
                              " --dismiss to keep the "
                              "file as it is)");
    }
    if (Status s = copy.publish(path, why); s != status::Success)
        return failStatus(io, path, s, why + "; nothing applied");
    std::string as;
    if (!retireKeptJournal(journal, "applied", as)) {
        return fail(io, journal,
                    std::string("applied, but cannot be renamed (") + std::strerror(errno) +
                        "): dismiss it now, or it will be listed again");
    }
    io.out << journal << ": applied to " << shown(io, path) << ", which checks sound; kept as "
           << as << "\n";
    return kExitSuccess;
}

}  // namespace

std::string keptJournalLines(const std::string& path, std::string_view indent) {
    std::string lines;
    for (const std::string& journal : keptJournals(path)) {
        lines += std::string(indent) + "kept journal: " + journal +
                 " (set aside as not this file's, not applied; kxutil kept " + path +
                 " --apply or --dismiss it)\n";
    }
    return lines;
}

int runKept(const Args& args, Io& io) {
    const std::string& path = args.positional[0];
    if (args.has("--apply") && args.has("--dismiss")) {
        io.err << "kxutil kept: --apply and --dismiss are one decision each (kxutil kept --help)\n";
        return kExitUsage;
    }
    if (isServerLocation(path))
        return fail(io, path, "a file on a server keeps no journal beside it");
    const bool applying = args.has("--apply");
    if (!applying && !args.has("--dismiss")) return list(path, io);
    const std::string name = args.option(applying ? "--apply" : "--dismiss");
    const std::string journal = findKept(path, name);
    if (journal.empty())
        return fail(io, name,
                    "is not a journal kept beside " + path + " (kxutil kept " + path + ")");
    return applying ? apply(path, journal, io) : dismiss(path, journal, io);
}

}  // namespace kx::tool
