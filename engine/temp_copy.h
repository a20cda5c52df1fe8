#pragma once
// A new file made beside its destination under a temporary name ("DEST.kxcopy-XXXXXX"),
// filled, synced and put in place in one rename, so that nobody ever sees the
// destination half written: copies, backups and restores of record files onto a disk
// (file_backup.h), and kxutil's exports.
//
// Its maker holds a lock on it from the moment it exists until it is put in place or
// removed: an open-file-description lock on one byte far above SQLite's locks and the
// write queue's, which goes with the process however it ends and stands beside the
// record engine's own locks on the file. A temporary whose lock can be had was left by
// a process that is gone (killed, or its machine stopped): sweepLeftovers removes it,
// with the side files SQLite made for it.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine/status.h"

namespace kx {

class TempCopy {
public:
    TempCopy() = default;
    // Removes the temporary, with any side files SQLite made for it, unless it was put
    // in place.
    ~TempCopy();
    TempCopy(const TempCopy&) = delete;
    TempCopy& operator=(const TempCopy&) = delete;

    // Makes the empty temporary beside `target`, locked. With `like`, it gets like's
    // permissions, and its owner when `owner` says so and this process may give files
    // away (otherwise it keeps the file); without, the permissions of any new file
    // (0666 less the umask). 0, or the status of what failed with `why`.
    enum class Owner { Mine, Same };
    Status make(const std::string& target, const struct stat* like, Owner owner, std::string& why);
    const std::string& name() const { return name_; }
    // The temporary, open for reading and writing; -1 before make().
    int descriptor() const { return fd_; }

    // Syncs the temporary and puts it under `target`: only where there is no file (59
    // when one has appeared meanwhile), or over the one there; then syncs the folder.
    // Side files beside the temporary go first; a journal SQLite left with something in
    // it means the copy is not whole without it, and it is not put in place (2).
    enum class Put { Create, Replace };
    Status publish(const std::string& target, Put put, std::string& why);

private:
    std::string name_;
    int fd_ = -1;
};

// Removes the temporaries beside `target` that no live process holds, each with its
// side files; the names removed. Temporaries it cannot open or remove are left.
std::vector<std::string> sweepLeftovers(const std::string& target);

}  // namespace kx
