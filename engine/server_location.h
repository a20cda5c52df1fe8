#pragma once
// Where a record file on a PostgreSQL server lives: "URL#NAME", a libpq connection
// URI ("postgresql://..." or "postgres://...", query parameters allowed), then "#",
// then the file's name on that server (up to kMaxServerNameLength bytes, never empty,
// kept as given). A URI holds no "#" of its own (libpq would take it for a fragment),
// so the first one ends it. Header-only and free of libpq, for the engine. Whether a text
// is a server location at all is the platform's plain test (platform/server_address.h),
// which the path layer below the engine shares; how a location is shown to the operator
// is shown_location.h, for everyone.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/shown_location.h"
#include "platform/server_address.h"

namespace kx {

inline constexpr std::size_t kMaxServerNameLength = 1000;

// Why the password of the URI `url` cannot be handed to libpq as typed: a raw "@", "/"
// or "?" in it, which libpq would read as the end of the user's part and the start of the
// host, port or database, and then quote, password and all, in its complaint. Empty when
// there is none.
inline std::string passwordFault(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    const std::size_t at = location_detail::userInfoEnd(url, scheme + 3);
    const std::size_t colon = url.find(':', scheme + 3);
    if (at == std::string::npos || colon == std::string::npos || colon > at) return {};
    const std::size_t raw = url.find_first_of("@/?", colon + 1);
    if (raw >= at) return {};
    return std::string("the password in the address holds a \"") + url[raw] +
           "\", which must be written percent-escaped there (%40 for \"@\", %2F for \"/\", "
           "%3F for \"?\")";
}

// `text` from elsewhere (libpq quotes the address, or a part of it, in its complaints)
// with the secrets of `location` masked: the address as typed replaced by what
// shownLocation shows, then each secret left as "***": in quotes, as libpq quotes it,
// and anywhere once it is 4 bytes or more (a shorter one could not be told from the
// words around it).
inline std::string withoutSecretsOf(const std::string& location, std::string text) {
    if (!isServerLocation(location)) return text;
    const std::string url = location.substr(0, location.find('#'));
    const auto replaceAll = [&text](const std::string& what, const std::string& with) {
        if (what.empty()) return;
        for (std::size_t at = text.find(what); at != std::string::npos;
             at = text.find(what, at + with.size())) {
            text.replace(at, what.size(), with);
        }
    };
    replaceAll(url, shownLocation(url));
    for (const std::string& secret : location_detail::cutUri(url).secrets) {
        replaceAll("\"" + secret + "\"", "\"***\"");
        if (secret.size() >= 4) replaceAll(secret, "***");
    }
    return text;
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

// A name for a file on a server that a folder of this machine can take (the reports of
// runs on it): the server, its port, the database and the file's name on the server
// ("store-server_5432_kestrix_data_inventory.btr"), without the user and every other
// parameter of the address, each byte that a file name should not hold as "_", at most
// 200 bytes. Files on other servers or in other databases get other names. Empty for a
// location that names no file on a server.
inline std::string serverFileFolderName(const std::string& location) {
    std::string url, name;
    if (!splitServerLocation(location, url, name)) return {};
    const location_detail::UriParts parts = location_detail::cutUri(url);
    std::string rest = parts.head.substr(parts.head.find("://") + 3);
    const std::size_t slash = rest.find('/');
    std::string database = slash == std::string::npos ? "" : rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    std::string host = rest.substr(rest.rfind('@') == std::string::npos ? 0 : rest.rfind('@') + 1);
    std::string port;
    for (const std::string& part : parts.query) {
        const std::size_t equals = part.find('=');
        const std::string key = part.substr(0, equals), value = part.substr(equals + 1);
        if (key == "host") host = value;
        if (key == "port") port = value;
        if (key == "dbname") database = value;
    }
    std::string folder = (host.empty() ? "localhost" : host) + (port.empty() ? "" : "_" + port) +
                         (database.empty() ? "" : "_" + database) + "_" + name;
    for (char& c : folder) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!kept) c = '_';
    }
    return folder.substr(0, 200);
}

}  // namespace kx
