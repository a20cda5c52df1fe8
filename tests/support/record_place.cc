/*
 * Turns a record file's name into a path in a temporary folder or a location in a server database,
 * made on first need and shared by later names.
 */
#include "tests/support/record_place.h"

#include <algorithm>
#include <cctype>

namespace kx::test {

std::string backendName(Backend backend) {
    return backend == Backend::Sqlite ? "Sqlite" : "Server";
}

void PrintTo(Backend backend, std::ostream* out) { *out << backendName(backend); }

RecordPlace::RecordPlace(Backend backend) : backend_(backend) {
    if (backend_ == Backend::Sqlite) folder_.emplace();
}

std::string RecordPlace::file(const std::string& name) {
    if (folder_) return folder_->file(name);
    if (url_.empty()) {
        const std::string database = PgCluster::shared().freshDatabase();
        // `url_` stays empty, so the next call tries again.
        if (database.empty()) return {};
        url_ = PgCluster::shared().socketUrl(database);
    }
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // "ITEMS.BTR" becomes the URL followed by "#items.btr".
    return url_ + "#" + lower;
}

}  // namespace kx::test
