#pragma once
// A location as the operator is shown it: a file on this machine's disks as it is, one on
// a server ("URL#NAME", server_location.h) without the password its address may hold.
// Header-only, for every program and message.

#include <cstddef>
#include <string>
#include <vector>

#include "platform/server_address.h"

namespace kx {

namespace location_detail {
// Where the user information of a URI ends (its "@", at or after `from`), or npos: the
// last "@" before the query. A password typed with a raw "?" (libpq wants it escaped)
// must not pass for the query's start and show the rest, so when what follows the first
// "?" is no query (no "=" before a later "@"), the last "@" of all.
inline std::size_t userInfoEnd(const std::string& url, std::size_t from) {
    const std::size_t query = url.find('?', from);
    const std::size_t before = url.rfind('@', query == std::string::npos ? query : query - 1);
    if (before != std::string::npos && before >= from) return before;
    const std::size_t last = url.rfind('@');
    if (query == std::string::npos || last == std::string::npos || last < query) {
        return std::string::npos;
    }
    return url.find('=', query) > last ? last : std::string::npos;
}

// A URI cut in the parts that matter here.
struct UriParts {
    std::string head;                  // up to the query, the user's password left out
    std::vector<std::string> query;    // the query's key=value parts that hold no secret
    std::vector<std::string> secrets;  // as typed: the password, each "...password"
                                       // parameter's value, each part that is no key=value
                                       // pair (a password with a raw "&" spills into one)
};

inline UriParts cutUri(const std::string& url) {
    UriParts parts;
    const std::size_t scheme = url.find("://");
    const std::size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t at = scheme == std::string::npos ? std::string::npos : userInfoEnd(url, from);
    const std::size_t query = url.find('?', at == std::string::npos ? from : at);
    parts.head = url.substr(0, query);
    if (at != std::string::npos) {
        const std::size_t colon = url.find(':', from);
        if (colon != std::string::npos && colon < at) {
            parts.secrets.push_back(url.substr(colon + 1, at - colon - 1));
            parts.head.erase(colon, at - colon);
        }
    }
    if (query == std::string::npos) return parts;
    for (std::size_t part = query + 1; part <= url.size();) {
        std::size_t end = url.find('&', part);
        if (end == std::string::npos) end = url.size();
        const std::string text = url.substr(part, end - part);
        const std::size_t equals = text.find('=');
        const std::string key = text.substr(0, equals);
        if (equals == std::string::npos) {
            if (!text.empty()) parts.secrets.push_back(text);
        } else if (key.size() >= 8 && key.compare(key.size() - 8, 8, "password") == 0) {
            parts.secrets.push_back(text.substr(equals + 1));
        } else {
            parts.query.push_back(text);
        }
        part = end + 1;
    }
    return parts;
}
}  // namespace location_detail

// A location as every message and stored text shows it: for a server location, its
// URI without the password (user:SECRET@ becomes user@; every "...password=" parameter
// and every query part that is no key=value pair is left out), the "#NAME" after it as
// it is; any other text unchanged. The one place that hides a password.
inline std::string shownLocation(const std::string& location) {
    if (!isServerLocation(location)) return location;
    const std::size_t hash = location.find('#');
    const location_detail::UriParts parts =
        location_detail::cutUri(hash == std::string::npos ? location : location.substr(0, hash));
    std::string shown = parts.head;
    for (std::size_t i = 0; i < parts.query.size(); ++i) {
        shown += (i == 0 ? "?" : "&") + parts.query[i];
    }
    return hash == std::string::npos ? shown : shown + location.substr(hash);
}

}  // namespace kx
