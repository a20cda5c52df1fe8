#pragma once
// Plain SQLite programs that apply a price list to an Inventory record file as the
// update run does (retail option on, all stores): what the run is measured against.
// None goes through the engine; each reads the list with the program's reader, writes
// the fields with the engine's field codec (the bytes of each line's fields made once)
// and runs as the engine's connections do (WAL, synchronous NORMAL, SQLite's default
// page cache), the whole list in one transaction, its close (the last checkpoint, the
// WAL removed) on its clock.

#include <string>

namespace kx::bench {

enum class ReferenceForm {
    // The list into a temporary table, then one UPDATE ... FROM through an SQL function
    // that writes the fields into each record.
    UpdateFrom,
    // Per price line a lookup along key 7 (the style, the run's key), each record of the
    // style patched in place and written back by position.
    KeyLoop,
    // The list held in a hash map by style, then every record read in position order,
    // those of a listed style patched and written back by position.
    PositionScan,
};

struct ReferenceResult {
    bool ok = false;  // false: the reason is on stderr
    long long updated = 0;
    double seconds = 0;
};

// Applies the price list at `priceList` to the record file at `path` (which must be in
// WAL mode, as the engine's files are) with the Inventory table of the dictionary file
// `dictionary`. Not ok when a file cannot be read or written, or when its close left
// the WAL behind (its last checkpoint would then fall outside the clock).
ReferenceResult runSqliteReference(ReferenceForm form, const std::string& dictionary,
                                   const std::string& priceList, const std::string& path);

}  // namespace kx::bench
