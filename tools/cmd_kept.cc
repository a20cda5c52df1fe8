// kxutil kept: the journals set aside beside a record file, and the operator's decision
// on each, applied to the file or dismissed (kept_journal.h).
#include <cerrno>
#include <cstring>

#include "engine/kept_journal.h"
#include "tools/command.h"

namespace kx::tool {
namespace {

// The kept journal of `path` that `name` names, by its path or by its name alone;
// empty when none.
std::string findKept(const std::string& path, const std::string& name) {
    // Only journals listed for this file can match, so a name from elsewhere never reaches apply
    // or dismiss. "/data/a.kept" is found by that path or by "a.kept", but not by part of the
    // name; a path with no slash is its own name. The first match wins.
    for (const std::string& journal : keptJournals(path)) {
        const auto slash = journal.rfind('/');
        const std::string alone = slash == std::string::npos ? journal : journal.substr(slash + 1);
        if (journal == name || alone == name) return journal;
    }
    return {};
}

// Both outcomes are a success: journals waiting for a decision do not show in the exit status,
// only in the text.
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
        io.out << "  " << journal << " (" << describeKeptJournal(journal) << ")\n";
    io.out << "kxutil kept " << typedAs(io, path)
           << " --apply NAME applies one (checked first); --dismiss NAME "
           << "keeps the file as it is\n";
    return kExitSuccess;
}

// Only the journal is renamed; the record file is not touched. `as` receives the new name, which
// the message passes on so that the operator can still find the journal.
int dismiss(const std::string& path, const std::string& journal, Io& io) {
    std::string as;
    if (!retireKeptJournal(journal, "dismissed", as))
        return fail(io, journal, std::string("cannot be renamed: ") + std::strerror(errno));
    io.out << journal << ": dismissed, kept as " << as << "; " << shown(io, path)
           << " stays as it is\n";
    return kExitSuccess;
}

// The changes go into the file first and the journal is renamed after, so a failed apply leaves it
// under its old name, still listed and open to another try or to dismissal.
int apply(const std::string& path, const std::string& journal, Io& io) {
    CopyFailure failure;
    ApplyFault fault;
    if (ApplyKeptJournal(path, journal, failure, fault) != status::Success) {
        // The fault chooses what is added to the reason: that nothing was applied, and for two of
        // the cases also what the operator can do next. Bare adds nothing, so the reason is
        // printed exactly as the engine gave it.
        switch (fault) {
            case ApplyFault::Plain:
                failure.why += "; nothing applied";
                break;
            case ApplyFault::Bare:
                break;
            case ApplyFault::OwnJournal:
                failure.why += "; open the file once (kxutil stat " + path +
                               ") and try again; nothing applied";
                break;
            case ApplyFault::NotSound:
                failure.why += "; nothing applied (kxutil kept " + path +
                               " --dismiss to keep the file as it is)";
                break;
        }
        return failCopy(io, failure);
    }
    std::string as;
    // By now the changes are in the file, so this failure must not read like the one above. It
    // exits as a failure all the same, because the journal keeps its old name and would be offered
    // again.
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

// `indent` is put before each line whatever it holds: stat passes two spaces, check passes the
// file's name and a colon. With no journal kept the result is empty, so callers can append it
// without a test.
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
    // Comes before any listing or lookup, so that a file on a server gets this reason and not "no
    // journal kept".
    if (!keepsJournalsBeside(path))
        return fail(io, path, "a file on a server keeps no journal beside it");
    const bool applying = args.has("--apply");
    // With neither option the command only lists, so a decision is never taken by default.
    if (!applying && !args.has("--dismiss")) return list(path, io);
    const std::string name = args.option(applying ? "--apply" : "--dismiss");
    // The path found in the list is what goes on to apply or dismiss, not the name as typed, which
    // may lack its folder.
    const std::string journal = findKept(path, name);
    if (journal.empty())
        return fail(io, name,
                    "is not a journal kept beside " + path + " (kxutil kept " + path + ")");
    return applying ? apply(path, journal, io) : dismiss(path, journal, io);
}

}  // namespace kx::tool
