/*
 * Turns a run's facts into text for the journal and back: detail() makes one line of a name and a
 * value, and parseDetails() splits the joined lines into a map that detailNumber() looks in.
 */
#include "app/run_details.h"

namespace kx {

std::string detail(const char* name, const QString& value) {
    std::string text = value.toStdString();
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return std::string(name) + "=" + text + "\n";
}

std::string detail(const char* name, std::int64_t value) {
    return std::string(name) + "=" + std::to_string(value) + "\n";
}

std::map<std::string, std::string> parseDetails(const std::string& details) {
    std::map<std::string, std::string> out;
    std::size_t at = 0;
    while (at < details.size()) {
        std::size_t end = details.find('\n', at);
        if (end == std::string::npos) end = details.size();
        const std::string line = details.substr(at, end - at);
        if (const auto eq = line.find('='); eq != std::string::npos) {
            // Split at the first "=", so "a=b=c" gives a the value "b=c"; a name that comes twice
            // keeps its last value.
            out[line.substr(0, eq)] = line.substr(eq + 1);
        }
        // For a last line without a break this is size + 1, which also ends the loop.
        at = end + 1;
    }
    return out;
}

std::int64_t detailNumber(const std::map<std::string, std::string>& details, const char* name) {
    const auto it = details.find(name);
    if (it == details.end()) return 0;
    return QString::fromStdString(it->second).toLongLong();
}

}  // namespace kx
