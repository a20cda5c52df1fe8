// kxutil copy: a record file from a folder to a server, back, or between two places
// of either kind, whole or not at all.
#include <string>

#include "engine/record_file.h"
#include "tools/command.h"

namespace kx::tool {
namespace {

// Every record of `source`, in the order they were inserted (so that duplicates keep
// their order on every key), into `dest`, in one group: all of them or none.
Status copyRecords(RecordFile& source, RecordFile& dest, std::int64_t& copied, std::string& why,
                   std::string& where) {
    copied = 0;
    if (Status s = dest.BeginGroup(RecordFile::GroupStart::Now); s != status::Success) {
        why = dest.lastError();
        where = "dest";
        return s;
    }
    std::int64_t position = 0;
    for (;;) {
        const Status s = source.StepAfter(position);
        if (s == status::EndOfFile) break;
        if (s != status::Success) {
            why = source.lastError();
            where = "source";
            (void)dest.RollbackGroup();
            return s;
        }
        position = source.currentPosition();
        if (Status w = dest.Insert(source.currentRecord()); w != status::Success) {
            why = dest.lastError();
            where = "dest";
            (void)dest.RollbackGroup();
            return w;
        }
        ++copied;
    }
    if (Status s = dest.CommitGroup(); s != status::Success) {
        why = dest.lastError();
        where = "dest";
        return s;
    }
    return status::Success;
}

}  // namespace

int runCopy(const Args& args, Io& io) {
    std::int64_t copied = 0;
    const int rc = copyRecordFile(args.positional[0], args.positional[1], io, copied);
    if (rc == kExitSuccess) {
        io.out << args.positional[1] << ": " << copied << (copied == 1 ? " record" : " records")
               << " copied from " << args.positional[0] << " (its change journal stays with it)\n";
    }
    return rc;
}

int copyRecordFile(const std::string& sourcePath, const std::string& destPath, Io& io,
                   std::int64_t& copied) {
    copied = 0;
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
    std::string why;
    if (Status s = RecordFile::Create(destPath, source.spec(), &why); s != status::Success) {
        return failStatus(io, destPath, s, why + "; nothing copied");
    }
    RecordFile dest;
    std::string where = "dest";
    Status s = dest.Open(destPath, OpenMode::Exclusive);
    if (s != status::Success) {
        why = dest.lastError();
    } else {
        s = copyRecords(source, dest, copied, why, where);
        if (const Status closed = dest.Close(); s == status::Success && closed != status::Success) {
            s = closed;
            why = dest.lastError();
        }
    }
    source.EndSnapshot();
    if (s != status::Success) {
        std::string removeWhy;
        const Status removed = RecordFile::Remove(destPath, &removeWhy);
        const std::string left =
            removed == status::Success
                ? "; nothing copied"
                : "; nothing copied, but " + destPath + " could not be removed: " + removeWhy;
        return failStatus(io, where == "source" ? sourcePath : destPath, s, why + left);
    }
    return kExitSuccess;
}

}  // namespace kx::tool
