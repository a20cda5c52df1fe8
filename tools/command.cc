/*
 * Looks up parsed options, checks operands and numbers, and words the failures that commands
 * report. A failure passes down a chain: failStatus words the status, fail puts the file's shown
 * name before it, and report writes the line and returns kExitFailed, so a command can return the
 * call itself. Names in messages are looked up in io.typed, when there is one, by the local path.
 */
#include "tools/command.h"

#include <sys/stat.h>

#include <charconv>

#include "engine/shown_location.h"

namespace kx::tool {

std::string Args::option(std::string_view name, std::string_view fallback) const {
    // An option given with an empty value yields that empty value; the fallback is only for an
    // option that is absent.
    auto it = options.find(name);
    return it == options.end() ? std::string(fallback) : it->second;
}

bool Args::has(std::string_view name) const { return options.find(name) != options.end(); }

int report(Io& io, std::string_view text) {
    std::string line = "kxutil: " + std::string(text);
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    io.err << line << "\n";
    io.err.flush();
    return kExitFailed;
}

// Both never show a password a server's address holds.
std::string shown(const Io& io, std::string_view path) {
    if (io.typed)
        if (auto it = io.typed->find(path); it != io.typed->end())
            return shownLocation(it->second) + " (" + shownLocation(it->first) + ")";
    return shownLocation(std::string(path));
}

std::string typedAs(const Io& io, std::string_view path) {
    if (io.typed)
        if (auto it = io.typed->find(path); it != io.typed->end()) return shownLocation(it->second);
    return shownLocation(std::string(path));
}

int fail(Io& io, std::string_view file, std::string_view what) {
    return report(io, shown(io, file) + ": " + std::string(what));
}

int failStatus(Io& io, std::string_view file, Status s, std::string_view detail) {
    std::string what = "status " + std::to_string(s) + " (" + std::string(statusMeaning(s)) + ")";
    if (!detail.empty()) what += ": " + std::string(detail);
    return fail(io, file, what);
}

std::string misplaced(const std::string& path, Operand kind) {
    const bool stream = kind == Operand::Input || kind == Operand::Output;
    struct stat st {};
    // A failed stat, whatever its cause, finds no fault here, so that a file still to be made
    // passes.
    if (kind == Operand::Folder || kind == Operand::Word || (stream && path == "-") ||
        ::stat(path.c_str(), &st) != 0)
        return {};
    if (S_ISDIR(st.st_mode)) return "is a folder, not a file";
    const bool device = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
    // A pipe or socket as record file gets the second text. An Output that is a device matches
    // neither test and passes.
    if (kind == Operand::RecordFile && !S_ISREG(st.st_mode))
        return device ? "is a device, not a file" : "is not a regular file";
    if (kind == Operand::Input && device) return "is a device, not a file";
    return {};
}

bool parseCount(std::string_view text, long long min, long long& value) {
    const char* end = text.data() + text.size();
    // The whole text must be used up: "12x" stops at the "x" and is refused. `value` may have been
    // written even then, so it counts only when the result is true.
    auto [p, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && p == end && value >= min;
}

// The path is taken through the path layer before any command runs: what is left is
// to say it.
int runWhere(const Args& args, Io& io) {
    io.out << args.positional[0] << "\n";
    return kExitSuccess;
}

}  // namespace kx::tool
