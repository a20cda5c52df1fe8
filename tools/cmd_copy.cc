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
#include "engine/shown_location.h"
#include "engine/stored_text.h"
#include "engine/temp_copy.h"
#include "tools/command.h"

namespace kx::tool {
namespace {

// A data dictionary is a .toml file (dictionary.toml); record files never are.
bool namesDictionary(const std::string& path) {
    const std::string suffix = ".toml";
    // The size test has to come first: for a three-character path the unsigned subtraction would
    // wrap, and compare() throws when its start lies past the end. The match is on exact case, so
    // "DICTIONARY.TOML" counts as a record file.
    return path.size() >= suffix.size() &&
           path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The dictionary's text into a new file at `dest`, whole or not at all.
Status writeNewFile(const std::string& dest, const std::string& text, std::string& why) {
    if (Status s = checkFolder(dest, why); s != status::Success) return s;
    TempCopy copy;
    // The text goes into a temporary copy, and `dest` is named again only at publish(). Each
    // failure before that returns early, so a half-written text is never published.
    if (Status s = copy.make(dest, nullptr, TempCopy::Owner::Mine, why); s != status::Success)
        return s;
    // write() may take fewer bytes than it is offered, so `at` moves on by what was taken. With
    // 10000 bytes and a first write of 4096, the next call offers the 5904 left. An empty text
    // skips the loop and is published as an empty file.
    for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = ::write(copy.descriptor(), text.data() + at, text.size() - at);
        // A signal that interrupts the call before a byte is written is no failure: the same bytes
        // are offered again. This test must precede the general one, which would give up the copy.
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
    // Both branches leave the whole dictionary in `text`, so the parse and the writing below need
    // not know what kind of place it came from.
    if (isStoredText(source)) {
        if (Status s = ReadStoredText(source, text, why); s != status::Success) {
            return failStatus(io, source, s, why + "; nothing copied");
        }
    } else {
        std::ifstream in(source, std::ios::binary);
        if (!in) return fail(io, source, "cannot be read; nothing copied");
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // `parsed` is only the proof that the text parses and is dropped afterwards. What gets written
    // is `text` itself, so comments and layout survive the copy. The parse comes before anything
    // is done at the destination, so a dictionary with a fault leaves it untouched.
    Dictionary parsed;
    if (auto fault = parseDictionary(text, source, parsed)) {
        return fail(io, source, fault->message() + "; nothing copied");
    }
    if (isStoredText(dest)) {
        std::string existing;
        if (ReadStoredText(dest, existing, why) == status::Success) {
            return fail(io, dest, "exists already; a copy never overwrites");
        }
        if (Status s = WriteStoredText(dest, text, why); s != status::Success) {
            return failStatus(io, dest, s, why + "; nothing copied");
        }
    } else {
        // This refusal comes before the sweep and before a temporary copy is made, so a run that
        // is turned away here has changed nothing beside `dest`.
        std::ifstream there(dest);
        if (there) return fail(io, dest, "exists already; a copy never overwrites");
        // The sweep runs before writeNewFile makes its own temporary copy, so that copy cannot be
        // among the leftovers taken away.
        tellSwept(io, sweepLeftovers(dest));
        if (Status s = writeNewFile(dest, text, why); s != status::Success) {
            return failStatus(io, dest, s, why + "; nothing copied");
        }
    }
    io.out << shownLocation(dest) << ": the data dictionary copied from " << shownLocation(source)
           << "\n";
    return kExitSuccess;
}

}  // namespace

// Goes to the error stream, one line for each name, so that the output stream carries just the
// result of the copy. An empty list prints nothing.
void tellSwept(Io& io, const std::vector<std::string>& removed) {
    for (const std::string& name : removed)
        io.err << "kxutil: " << name << ": removed, an unfinished copy left by a stopped run\n";
}

void IoProgress::note(const std::string& line) { io_.err << "kxutil: " << line << "\n"; }

// `status` is read only when `withStatus` is set; otherwise the reason stands alone. The value
// returned is the exit status, so callers can return it directly.
int failCopy(Io& io, const CopyFailure& failure) {
    return failure.withStatus ? failStatus(io, failure.file, failure.status, failure.why)
                              : fail(io, failure.file, failure.why);
}

int runCopy(const Args& args, Io& io) {
    const std::string& source = args.positional[0];
    const std::string& dest = args.positional[1];
    // One name ending in .toml is enough, whichever side it is on: copying "dictionary.toml" to
    // "saved" is still a dictionary copy, parsed and written as text, and never reaches
    // copyRecordFile.
    if (namesDictionary(source) || namesDictionary(dest)) {
        // Refused, not ignored, and before either place is read, so that the operator does not
        // take the option to have had an effect.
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
    // copyRecordFile has already reported a failure through failCopy, so only its exit status is
    // passed on here. `copied` is read on success alone.
    const int rc = copyRecordFile(source, dest, journal, io, copied);
    if (rc != kExitSuccess) return rc;
    io.out << shownLocation(dest) << ": " << copied.records
           << (copied.records == 1 ? " record" : " records") << " copied from "
           << shownLocation(source);
    // The line begun above is finished in one of two ways. One record and two runs end as "1
    // record copied from ... with the change journal (2 runs)"; without the journal no count of
    // runs is given.
    if (journal == JournalCopy::LeaveBehind) {
        io.out << ", without the change journal\n";
    } else {
        io.out << " with the change journal (" << copied.runs
               << (copied.runs == 1 ? " run" : " runs") << ")\n";
    }
    return rc;
}

// Prints progress and failures but no success line: that is left to the caller, which gets the
// counts for it in `copied`.
int copyRecordFile(const std::string& sourcePath, const std::string& destPath, JournalCopy journal,
                   Io& io, CopiedFile& copied) {
    IoProgress progress(io);
    CopyFailure failure;
    if (CopyRecordFile(sourcePath, destPath, journal, progress, copied, failure) != status::Success)
        return failCopy(io, failure);
    return kExitSuccess;
}

}  // namespace kx::tool
