// kxutil backup and restore: a whole copy of a record file that programs may be
// writing, and putting one back over a file that no program has open (file_backup.h).
#include <cerrno>
#include <cstring>
#include <string>

#include "engine/file_backup.h"
#include "engine/kept_journal.h"
#include "tools/command.h"

namespace kx::tool {

int runBackup(const Args& args, Io& io) {
    const std::string& path = args.positional[0];
    const std::string& dest = args.positional[1];
    IoProgress progress(io);
    CopyFailure failure;
    if (BackupRecordFile(path, dest, progress, failure) != status::Success)
        return failCopy(io, failure);
    io.out << shown(io, dest) << ": backup of " << shown(io, path) << "\n";
    return kExitSuccess;
}

int runRestore(const Args& args, Io& io) {
    const std::string& backupPath = args.positional[0];
    const std::string& path = args.positional[1];
    IoProgress progress(io);
    CopyFailure failure;
    if (RestoreRecordFile(backupPath, path, progress, failure) != status::Success)
        return failCopy(io, failure);
    // Journals kept for the replaced file are no longer the operator's to decide on.
    for (const std::string& journal : keptJournals(path)) {
        std::string as;
        if (retireKeptJournal(journal, "dismissed", as)) {
            io.err << "kxutil: " << journal << ": dismissed as " << as
                   << " (kept for the replaced file)\n";
        } else {
            io.err << "kxutil: " << journal << ": cannot be dismissed (" << std::strerror(errno)
                   << "); kxutil kept " << path << " --dismiss it\n";
        }
    }
    io.out << shown(io, path) << ": restored from " << shown(io, backupPath) << "\n";
    return kExitSuccess;
}

}  // namespace kx::tool
