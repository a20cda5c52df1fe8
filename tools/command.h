#pragma once
// What every kxutil command shares: its parsed arguments, its output streams and
// the one-line error report.

#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/status.h"

namespace kx::tool {

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string, std::less<>> options;  // "--key" -> "7"

    // The option's value, or `fallback` when it was not given.
    std::string option(std::string_view name, std::string_view fallback = {}) const;
    bool has(std::string_view name) const;
};

struct Io {
    std::ostream& out;
    std::ostream& err;
};

// Writes "kxutil: TEXT" as one line on err (line breaks in TEXT become blanks)
// and returns the exit code 1.
int report(Io& io, std::string_view text);
// report(FILE + ": " + WHAT).
int fail(Io& io, std::string_view file, std::string_view what);
// As fail, with "status N (meaning)" and, when not empty, ": detail".
int failStatus(Io& io, std::string_view file, Status s, std::string_view detail = {});

// Reads a whole file ("-" is standard input). False with `why` set on failure.
bool readWholeFile(const std::string& path, std::string& data, std::string& why);

// Reads a whole number option; false when the text is not one or is below `min`.
bool parseCount(std::string_view text, long long min, long long& value);

// The commands. Each takes the arguments after its name, already checked against
// its synopsis, and returns the process's exit code (0 or 1).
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

// The whole tool: `argv` without the program name. Prints usage on a missing or
// unknown command and each command's help on --help.
int runKxutil(std::span<const std::string> argv, Io& io);

}  // namespace kx::tool
