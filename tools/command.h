#pragma once
// What every kxutil command shares: its parsed arguments, its output streams and
// the one-line error report.

#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/file_copy.h"
#include "engine/record_file.h"
#include "engine/status.h"

namespace kx::tool {

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string, std::less<>> options;  // "--key" -> "7"

    // The option's value, or `fallback` when it was not given.
    std::string option(std::string_view name, std::string_view fallback = {}) const;
    bool has(std::string_view name) const;
};

// Where a copy, backup or restore has got to, told to a watcher as it goes
// (file_copy.h).
using CopyStep = kx::CopyStep;

class CopyWatch {
public:
    virtual void reached(CopyStep step) = 0;

protected:
    ~CopyWatch() = default;
};

// The suite paths of a command line ("C:\Kestrix\Data\inventory.btr"), each by the
// local path it was taken to.
using TypedPaths = std::map<std::string, std::string, std::less<>>;

struct Io {
    std::ostream& out;
    std::ostream& err;
    CopyWatch* watch = nullptr;
    const TypedPaths* typed = nullptr;
};

// How messages name `path`: a suite path as the operator typed it, with the file it
// maps to ("C:\Kestrix\Data\inv.btr (/srv/kestrix/c/Kestrix/Data/inv.btr)"); any
// other as it is.
std::string shown(const Io& io, std::string_view path);
// `path` as the operator typed it, for a command line a message suggests.
std::string typedAs(const Io& io, std::string_view path);

inline void tell(Io& io, CopyStep step) {
    if (io.watch) io.watch->reached(step);
}

// The process's exit codes.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailed = 1;   // the operation failed; the reason is on err
inline constexpr int kExitUsage = 2;    // a command line that does not fit the synopsis
inline constexpr int kExitUnsound = 3;  // check found the file not sound

// Undo's 3: the file could not be opened, so nothing was looked at.
inline constexpr int kExitNotOpened = 3;

// Writes "kxutil: TEXT" as one line on err (line breaks in TEXT become blanks)
// and returns kExitFailed.
int report(Io& io, std::string_view text);
// report(FILE + ": " + WHAT).
int fail(Io& io, std::string_view file, std::string_view what);
// As fail, with "status N (meaning)" and, when not empty, ": detail".
int failStatus(Io& io, std::string_view file, Status s, std::string_view detail = {});

// What a command's word names, for the check made before the command runs.
enum class Operand {
    RecordFile,  // a record file, existing or to be made
    Input,       // a file to read, "-" (standard input) or a pipe
    Output,      // a file to write, "-" (standard output), a pipe or a device
    Folder,      // left to the command
    Word,        // no path at all (a run number)
};
// Why `path` cannot be the operand (a folder or a device where a file belongs), or
// an empty text when it can or does not exist.
std::string misplaced(const std::string& path, Operand kind);

// Reads a whole number option; false when the text is not one or is below `min`.
bool parseCount(std::string_view text, long long min, long long& value);

// The commands. Each takes the arguments after its name, already checked against
// its synopsis, and returns the process's exit code.
int runCreate(const Args& args, Io& io);
int runLoad(const Args& args, Io& io);
int runSave(const Args& args, Io& io);
int runImport(const Args& args, Io& io);
int runExport(const Args& args, Io& io);
int runStat(const Args& args, Io& io);
int runCheck(const Args& args, Io& io);
int runBackup(const Args& args, Io& io);
int runRestore(const Args& args, Io& io);
int runDemo(const Args& args, Io& io);
int runRuns(const Args& args, Io& io);
int runUndo(const Args& args, Io& io);
int runCopy(const Args& args, Io& io);
int runKept(const Args& args, Io& io);
int runWhere(const Args& args, Io& io);
// A line for each journal kept beside the record file at `path` (kxutil kept), each
// after `indent`: what it is and what to do; empty when none is kept.
std::string keptJournalLines(const std::string& path, std::string_view indent);
// kxutil copy's work: SOURCE into the new record file DEST, all or nothing, the
// failure reported: its records at their positions and, unless left behind, its change
// journal (file_copy.h); what was copied in `copied`. DEST is built under a temporary
// name beside it and put in place in one step; temporaries that stopped copies left
// there are removed first, each told on err.
int copyRecordFile(const std::string& source, const std::string& dest, JournalCopy journal, Io& io,
                   CopiedFile& copied);
// Tells on err each temporary removed that a stopped copy had left.
void tellSwept(Io& io, const std::vector<std::string>& removed);

// What the engine tells of a copy, backup or restore as it goes, to `io`: each step to
// its watcher, each temporary removed and each note on err.
class IoProgress final : public CopyProgress {
public:
    explicit IoProgress(Io& io) : io_(io) {}
    void reached(CopyStep step) override { tell(io_, step); }
    void swept(const std::string& name) override { tellSwept(io_, {name}); }
    void note(const std::string& line) override;

private:
    Io& io_;
};
// The one line that tells a failed copy, backup or restore; kExitFailed.
int failCopy(Io& io, const CopyFailure& failure);

// The whole tool: `argv` without the program name. Prints usage (on err, exit
// kExitUsage) on a missing or unknown command or a word that does not fit the
// command's synopsis, the usage and each command's help on --help and the version on
// --version (on out, exit 0).
int runKxutil(std::span<const std::string> argv, Io& io);

}  // namespace kx::tool
