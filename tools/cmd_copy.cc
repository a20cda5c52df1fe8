// kxutil copy: a record file from a folder to a server, back, or between two places
// of either kind, whole or not at all.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/dictionary.h"
#include "engine/record_file.h"
#include "engine/server_file.h"
#include "engine/server_location.h"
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

// A data dictionary is a .toml file (dictionary.toml); record files never are.
bool namesDictionary(const std::string& path) {
    const std::string suffix = ".toml";
    return path.size() >= suffix.size() &&
           path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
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
        std::ofstream out(dest, std::ios::binary);
        out << text;
        out.close();
        if (!out) {
            std::remove(dest.c_str());
            return fail(io, dest, "cannot be written; nothing copied");
        }
    }
    io.out << dest << ": the data dictionary copied from " << source << "\n";
    return kExitSuccess;
}

}  // namespace

int runCopy(const Args& args, Io& io) {
    if (namesDictionary(args.positional[0]) || namesDictionary(args.positional[1])) {
        return copyDictionary(args.positional[0], args.positional[1], io);
    }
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
