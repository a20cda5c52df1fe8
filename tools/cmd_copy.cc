// kxutil copy: a record file from a folder to a server, back, or between two places
// of either kind, whole or not at all.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/dictionary.h"
#include "engine/file_access.h"
#include "engine/file_copy.h"
#include "engine/record_file.h"
#include "engine/server_file.h"
#include "engine/server_location.h"
#include "engine/server_staging.h"
#include "engine/sqlite_file.h"
#include "tools/command.h"
#include "tools/temp_copy.h"

namespace kx::tool {
namespace {

// A data dictionary is a .toml file (dictionary.toml); record files never are.
bool namesDictionary(const std::string& path) {
    const std::string suffix = ".toml";
    return path.size() >= suffix.size() &&
           path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The dictionary's text into a new file at `dest`, whole or not at all.
Status writeNewFile(const std::string& dest, const std::string& text, std::string& why) {
    if (Status s = checkFolder(dest, why); s != status::Success) return s;
    TempCopy copy;
    if (Status s = copy.make(dest, nullptr, TempCopy::Owner::Mine, why); s != status::Success)
        return s;
    for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = ::write(copy.descriptor(), text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::string("cannot be written: ") + std::strerror(errno);
            return statusFromErrno(errno);
        }
        at += static_cast<std::size_t>(n);
    }
    return copy.publish(dest, TempCopy::Put::Create, why);
}

// The data dictionary goes up to a server as a text beside its record files, and comes
// back down as the file it was; it must parse, so that no program meets a broken one.
int copyDictionary(const std::string& source, const std::string& dest, Io& io) {
    std::string text, why;
    if (isServerLocation(source)) {
        if (Status s = ServerFile::ReadText(source, text, why); s != status::Success) {
            return failStatus(io, source, s, why + "; nothing copied");
        }
    } else {
        std::ifstream in(source, std::ios::binary);
        if (!in) return fail(io, source, "cannot be read; nothing copied");
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    Dictionary parsed;
    if (auto fault = parseDictionary(text, source, parsed)) {
        return fail(io, source, fault->message() + "; nothing copied");
    }
    if (isServerLocation(dest)) {
        std::string existing;
        if (ServerFile::ReadText(dest, existing, why) == status::Success) {
            return fail(io, dest, "exists already; a copy never overwrites");
        }
        if (Status s = ServerFile::WriteText(dest, text, why); s != status::Success) {
            return failStatus(io, dest, s, why + "; nothing copied");
        }
    } else {
        std::ifstream there(dest);
        if (there) return fail(io, dest, "exists already; a copy never overwrites");
        tellSwept(io, sweepLeftovers(dest));
        if (Status s = writeNewFile(dest, text, why); s != status::Success) {
            return failStatus(io, dest, s, why + "; nothing copied");
        }
    }
    io.out << shownLocation(dest) << ": the data dictionary copied from " << shownLocation(source)
           << "\n";
    return kExitSuccess;
}

int copyFailed(Io& io, const std::string& sourcePath, const std::string& destPath, Status s,
               bool sourceFailed, const std::string& why, const std::string& undone) {
    return failStatus(io, sourceFailed ? sourcePath : destPath, s, why + "; " + undone);
}

// Onto a disk: built in a temporary beside `destPath`, renamed into place where no file
// is.
int copyToDisk(RecordFile& source, const std::string& sourcePath, const std::string& destPath,
               JournalCopy journal, Io& io, CopiedFile& copied) {
    std::string why;
    Status s = checkFileName(destPath, why);
    if (s == status::Success) s = checkFolder(destPath, why);
    if (s != status::Success) return failStatus(io, destPath, s, why + "; nothing copied");
    tellSwept(io, sweepLeftovers(destPath));
    tell(io, CopyStep::Begun);
    TempCopy copy;
    s = copy.make(destPath, nullptr, TempCopy::Owner::Mine, why);
    if (s == status::Success) s = SqliteFile::CreateInEmptyFile(copy.name(), source.spec(), &why);
    if (s != status::Success) return failStatus(io, destPath, s, why + "; nothing copied");
    tell(io, CopyStep::Made);
    bool sourceFailed = false;
    s = fillWithRecords(source, copy.name(), OpenMode::Exclusive, journal, io, copied, why,
                        sourceFailed);
    if (s == status::Success) {
        tell(io, CopyStep::Filled);
        s = copy.publish(destPath, TempCopy::Put::Create, why);
    }
    if (s != status::Success) {
        copied = CopiedFile{};
        return copyFailed(io, sourcePath, destPath, s, sourceFailed, why, "nothing copied");
    }
    tell(io, CopyStep::InPlace);
    return kExitSuccess;
}

// Onto a server: built under a temporary name there (server_staging.h), put in place in
// one transaction. `replacing` a file whose lock it holds from the start.
int copyToServer(RecordFile& source, const std::string& sourcePath, const std::string& destPath,
                 bool replacing, JournalCopy journal, Io& io, CopiedFile& copied) {
    const std::string undone = replacing ? "not restored" : "nothing copied";
    std::string why;
    ServerStaging staging;
    Status s = staging.connect(destPath, why);
    if (s == status::Success && replacing) {
        s = staging.holdReplaced(why);
        if (s == status::FileNotFound) s = status::Success;
        if (s == status::FileInUse) return fail(io, destPath, why + "; " + undone);
    }
    if (s != status::Success) return failStatus(io, destPath, s, why + "; " + undone);
    tell(io, CopyStep::Begun);
    std::vector<std::string> swept;
    s = staging.make(source.spec(), swept, why);
    tellSwept(io, swept);
    if (s != status::Success) return failStatus(io, destPath, s, why + "; " + undone);
    tell(io, CopyStep::Made);
    bool sourceFailed = false;
    s = fillWithRecords(source, staging.temporary(), OpenMode::Normal, journal, io, copied, why,
                        sourceFailed);
    if (s == status::Success) {
        tell(io, CopyStep::Filled);
        s = staging.put(why);
    }
    if (s != status::Success) {
        copied = CopiedFile{};
        std::string left;
        if (staging.drop(left) != status::Success) {
            left = " (its unfinished copy " + staging.temporaryName() +
                   " stays on the server until the next copy there removes it)";
        }
        return copyFailed(io, sourcePath, destPath, s, sourceFailed, why, undone + left);
    }
    tell(io, CopyStep::InPlace);
    return kExitSuccess;
}

}  // namespace

void tellSwept(Io& io, const std::vector<std::string>& removed) {
    for (const std::string& name : removed)
        io.err << "kxutil: " << name << ": removed, an unfinished copy left by a stopped run\n";
}

Status fillWithRecords(RecordFile& source, const std::string& temporary, OpenMode mode,
                       JournalCopy journal, Io& io, CopiedFile& copied, std::string& why,
                       bool& sourceFailed) {
    copied = CopiedFile{};
    sourceFailed = false;
    RecordFile dest;
    Status s = dest.Open(temporary, mode);
    if (s != status::Success) {
        why = dest.lastError();
        return s;
    }
    s = CopyWholeFile(
        source, dest, journal, [&io] { tell(io, CopyStep::Record); }, copied, why, sourceFailed);
    if (const Status closed = dest.Close(); s == status::Success && closed != status::Success) {
        s = closed;
        why = dest.lastError();
    }
    return s;
}

int runCopy(const Args& args, Io& io) {
    const std::string& source = args.positional[0];
    const std::string& dest = args.positional[1];
    if (namesDictionary(source) || namesDictionary(dest)) {
        if (args.has("--without-journal")) {
            io.err << "kxutil copy: --without-journal is for a record file; a data dictionary"
                      " has no change journal (kxutil copy --help)\n";
            return kExitUsage;
        }
        return copyDictionary(source, dest, io);
    }
    const JournalCopy journal =
        args.has("--without-journal") ? JournalCopy::LeaveBehind : JournalCopy::Keep;
    CopiedFile copied;
    const int rc = copyRecordFile(source, dest, journal, io, copied);
    if (rc != kExitSuccess) return rc;
    io.out << shownLocation(dest) << ": " << copied.records
           << (copied.records == 1 ? " record" : " records") << " copied from "
           << shownLocation(source);
    if (journal == JournalCopy::LeaveBehind) {
        io.out << ", without the change journal\n";
    } else {
        io.out << " with the change journal (" << copied.runs
               << (copied.runs == 1 ? " run" : " runs") << ")\n";
    }
    return rc;
}

int copyRecordFile(const std::string& sourcePath, const std::string& destPath, JournalCopy journal,
                   Io& io, CopiedFile& copied) {
    copied = CopiedFile{};
    if (RecordFile::Exists(destPath)) {
        return fail(io, destPath, "exists already; a copy never overwrites a record file");
    }
    RecordFile source;
    if (Status s = source.Open(sourcePath, OpenMode::ReadOnly); s != status::Success) {
        return failStatus(io, sourcePath, s, source.lastError() + "; nothing copied");
    }
    // One state of the source, whatever its other programs write meanwhile.
    if (Status s = source.BeginSnapshot(); s != status::Success) {
        return failStatus(io, sourcePath, s, source.lastError() + "; nothing copied");
    }
    const int rc = isServerLocation(destPath)
                       ? copyToServer(source, sourcePath, destPath, false, journal, io, copied)
                       : copyToDisk(source, sourcePath, destPath, journal, io, copied);
    (void)source.EndSnapshot();
    return rc;
}

int restoreOntoServer(RecordFile& source, const std::string& sourcePath, const std::string& dest,
                      Io& io, CopiedFile& copied) {
    return copyToServer(source, sourcePath, dest, true, JournalCopy::Keep, io, copied);
}

}  // namespace kx::tool
