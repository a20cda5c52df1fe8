#pragma once
// Whether a location names a file on a database server rather than a path on this
// machine's disks: a plain test of its text (the scheme of a libpq connection URI), for
// the path layer and the record engine alike. Header-only, free of Qt and of libpq.

#include <cstddef>
#include <string>
#include <string_view>

namespace kx {

namespace server_address_detail {
inline bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}
}  // namespace server_address_detail

// Whether `location` names a server at all (its scheme), well formed or not: such a
// location is never a path on this machine's disks.
inline bool isServerLocation(const std::string& location) {
    using server_address_detail::startsWithNoCase;
    return startsWithNoCase(location, "postgresql://") || startsWithNoCase(location, "postgres://");
}

}  // namespace kx
