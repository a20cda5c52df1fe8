#include "tools/command.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace kx::tool {

std::string Args::option(std::string_view name, std::string_view fallback) const {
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
    return 1;
}

int fail(Io& io, std::string_view file, std::string_view what) {
    return report(io, std::string(file) + ": " + std::string(what));
}

int failStatus(Io& io, std::string_view file, Status s, std::string_view detail) {
    std::string what = "status " + std::to_string(s) + " (" + std::string(statusMeaning(s)) + ")";
    if (!detail.empty()) what += ": " + std::string(detail);
    return fail(io, file, what);
}

bool readWholeFile(const std::string& path, std::string& data, std::string& why) {
    if (path == "-") {
        std::ostringstream all;
        all << std::cin.rdbuf();
        data = all.str();
        return true;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = std::strerror(errno);
        return false;
    }
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

bool parseCount(std::string_view text, long long min, long long& value) {
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && p == end && value >= min;
}

}  // namespace kx::tool
