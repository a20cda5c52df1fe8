/*
 * Turns parsed data dictionaries into shared read-only objects with a field index per table.
 * loadCached holds those read from local paths in a map and parses again when no entry matches the
 * file's time and size. loadFromText takes the same parse and index steps without the map.
 */
#include "recordmgr/dictionary_cache.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

namespace kx {

namespace {

namespace fs = std::filesystem;

// Field names match without regard to letter case.
char32_t foldedCodePoint(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    return QChar::toCaseFolded(c);
}

std::shared_ptr<const LoadedDictionary> indexDictionary(Dictionary&& parsed) {
    auto loaded = std::make_shared<LoadedDictionary>();
    // Moved into its final place before the loop, because each layout keeps a pointer into these
    // tables.
    loaded->dictionary = std::move(parsed);
    for (const TableDef& table : loaded->dictionary.tables) {
        TableLayout layout;
        layout.def = &table;
        for (std::size_t i = 0; i < table.fields.size(); ++i) {
            layout.byName.emplace(QString::fromStdString(table.fields[i].name),
                                  static_cast<int>(i));
        }
        loaded->layouts.push_back(std::move(layout));
    }
    return loaded;
}

// Reopening a table (the Options menu, every note written) reads the dictionary
// again only when the file changed.
struct CacheEntry {
    fs::file_time_type modified;
    std::uintmax_t size = 0;
    std::shared_ptr<const LoadedDictionary> loaded;
};

std::mutex cacheMutex;
std::map<std::string, CacheEntry> dictionaryCache;

}  // namespace

// Names that FoldedEqual calls equal must hash alike or the map would miss them, so a surrogate
// pair is joined and folded as one code point.
std::size_t FoldedHash::operator()(const QString& s) const noexcept {
    std::size_t h = 1469598103934665603ull;
    const qsizetype n = s.size();
    for (qsizetype i = 0; i < n; ++i) {
        char32_t c = s.at(i).unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < n && s.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(s.at(i), s.at(i + 1));
            ++i;
        }
        h = (h ^ foldedCodePoint(c)) * 1099511628211ull;
    }
    return h;
}

std::shared_ptr<const LoadedDictionary> loadCached(const std::string& path, std::string& error) {
    std::error_code ec;
    // Read before the parse: if the file changes in between, the entry carries the older time and
    // the next call loads again.
    const auto modified = fs::last_write_time(path, ec);
    const auto size = ec ? 0 : fs::file_size(path, ec);
    // Held through the parse as well, so a second thread asking for the same new path waits and
    // then finds the entry.
    std::lock_guard lock(cacheMutex);
    if (!ec) {
        auto it = dictionaryCache.find(path);
        if (it != dictionaryCache.end() && it->second.modified == modified &&
            it->second.size == size) {
            return it->second.loaded;
        }
    }
    Dictionary parsed;
    if (auto fault = loadDictionary(path, parsed)) {
        error = fault->message();
        dictionaryCache.erase(path);
        return nullptr;
    }
    auto loaded = indexDictionary(std::move(parsed));
    if (!ec) dictionaryCache[path] = CacheEntry{modified, size, loaded};
    return loaded;
}

std::shared_ptr<const LoadedDictionary> loadFromText(std::string_view text, const std::string& name,
                                                     std::string& error) {
    Dictionary parsed;
    if (auto fault = parseDictionary(text, name, parsed)) {
        error = fault->message();
        return nullptr;
    }
    return indexDictionary(std::move(parsed));
}

}  // namespace kx
