#pragma once
// Where a record file on a PostgreSQL server lives: "URL#NAME", a libpq connection
// URI ("postgresql://..." or "postgres://...", query parameters allowed), then "#",
// then the file's name on that server (up to kMaxServerNameLength bytes, never empty,
// kept as given). A URI holds no "#" of its own (libpq would take it for a fragment),
// so the first one ends it. Header-only and free of libpq, for the path layer and
// RecordFile.

#include <cstddef>
#include <string>
#include <string_view>

namespace kx {

inline constexpr std::size_t kMaxServerNameLength = 1000;

namespace server_location_detail {
inline bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}
}  // namespace server_location_detail

// Whether `location` names a server at all (its scheme), well formed or not: such a
// location is never a path on this machine's disks.
inline bool isServerLocation(const std::string& location) {
    using server_location_detail::startsWithNoCase;
    return startsWithNoCase(location, "postgresql://") || startsWithNoCase(location, "postgres://");
}

// Splits a server location into its URI (the scheme in lower case, as libpq wants it)
// and the file's name. False when it is not a server location, has no "#", or its
// name is empty or longer than kMaxServerNameLength.
inline bool splitServerLocation(const std::string& location, std::string& url, std::string& name) {
    if (!isServerLocation(location)) return false;
    const std::size_t hash = location.find('#');
    if (hash == std::string::npos) return false;
    const std::size_t nameLength = location.size() - hash - 1;
    if (nameLength == 0 || nameLength > kMaxServerNameLength) return false;
    url = location.substr(0, hash);
    const std::size_t colon = url.find(':');
    for (std::size_t i = 0; i < colon; ++i) {
        if (url[i] >= 'A' && url[i] <= 'Z') url[i] = static_cast<char>(url[i] - 'A' + 'a');
    }
    name = location.substr(hash + 1);
    return true;
}

}  // namespace kx
