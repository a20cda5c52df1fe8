#pragma once
// A record file: fixed-length records with keys, held in one SQLite database.
//
// Durability: every Insert, Update and Delete is atomic. It runs in its own
// transaction (WAL journal, synchronous NORMAL) unless the caller groups writes
// with BeginGroup/CommitGroup. A write acknowledged with status 0 outside a group,
// or a group acknowledged by CommitGroup, survives a kill of the process at any
// moment; a record is never torn. A power loss may lose the last commits but never
// corrupts the file. Readers in other processes are never blocked by our writes
// and never see half of a group.
//
// Concurrency: other processes may open the same file (unless it is opened
// Exclusive). A write waits a short, bounded time for another writer, then gives
// RecordInUse (84). Update of a record that another process changed since we read
// it gives Conflict (80) and writes nothing.
//
// No text from a caller ever becomes part of an SQL statement: values are bound.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/status.h"

struct sqlite3;  // SQLite's connection, for rawHandle()

namespace kx {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The record manager's key (and field) types, with their stored layouts.
enum class KeyType : std::uint8_t {
    String = 0,    // blank-padded characters
    Integer = 1,   // little-endian signed, 1, 2, 4 or 8 bytes
    Float = 2,     // IEEE 754, 4 or 8 bytes
    Date = 3,      // day, month, year (2 bytes little-endian); all zero is empty
    Time = 4,      // hundredths, seconds, minutes, hours
    Decimal = 5,   // packed BCD, sign in the last nibble (F/C positive, D negative)
    Money = 6,     // as Decimal
    Logical = 7,   // 1 or 2 bytes, 0 false
    ZString = 11,  // NUL-terminated characters
    Unsigned = 14  // little-endian unsigned binary, 1, 2, 4 or 8 bytes
};

using CollatingTable = std::array<std::uint8_t, 256>;

struct KeySegment {
    int position = 1;  // counted from 1, as the record manager counts
    int length = 1;
    KeyType type = KeyType::String;
    bool descending = false;
    bool caseInsensitive = false;  // string types only; ignored when the key has a collating table
};

struct KeyDef {
    int number = 0;  // need not be contiguous (0 to 118)
    std::vector<KeySegment> segments;
    bool duplicates = false;
    bool modifiable = true;
    std::optional<CollatingTable> collating;  // alternate collating sequence for string segments
};

struct FileSpec {
    int recordLength = 0;
    int pageSize = 4096;
    std::vector<KeyDef> keys;
};

enum class OpenMode { Normal, ReadOnly, Exclusive };

class RecordFile {
public:
    RecordFile();
    ~RecordFile();  // closes the file; an open group is committed
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    // Makes a new, empty record file. 0; 11 bad name; 35 no such folder; 59 the file
    // exists; 27 a key outside the record or with no segments; 22 bad record length;
    // 18 disk full; 46 folder not writable; 2 other I/O failure.
    static Status Create(const std::string& path, const FileSpec& spec);

    // Opens an existing record file. 0; 11 bad name; 12 not found; 35 no such folder;
    // 2 unreadable or not a record file of ours (lastError() says which); 85 another
    // process holds it exclusively (or, for Exclusive, has it open at all); 46 an
    // Exclusive or Normal open of a file that cannot be written is still opened, but
    // every write gives 46.
    Status Open(const std::string& path, OpenMode mode = OpenMode::Normal);
    // Commits an open group and closes. 0, or 3 when not open.
    Status Close();
    bool isOpen() const;
    const FileSpec& spec() const;  // valid while open

    // Positioning reads. keyImage is a record-sized buffer from which the key's
    // segments are taken. Each sets the current record (and the key it was found
    // along) on success and clears it on failure. 3 not open; 6 no such key;
    // 22 keyImage shorter than the record.
    Status GetEqual(int key, ByteView keyImage);           // first duplicate; 4 when none
    Status GetGreaterOrEqual(int key, ByteView keyImage);  // 9 when none
    Status GetFirst(int key);                              // 9 when empty
    Status GetLast(int key);                               // 9 when empty
    // Along the key of the current record's position (or another key: the current
    // record's value on that key is used). 8 with no current record; 9 past the end.
    Status GetNext(int key);
    Status GetPrevious(int key);

    // Writes. Insert makes the new record current. Update rewrites the current record
    // in place (its position on every key stays); 8 no current record; 10 a changed
    // non-modifiable key; 5 duplicate on a unique key; 80 changed (or deleted) in
    // another process since read; 84 write lock held elsewhere beyond the wait;
    // 46 read-only; 18 disk full; 22 wrong length.
    Status Insert(ByteView record);
    Status Update(ByteView record);
    Status Delete();

    Status RecordCount(std::int64_t& count);

    // The current record's bytes; empty when there is none.
    ByteView currentRecord() const;

    // Write grouping: between BeginGroup and CommitGroup the writes share one
    // transaction, taken with the write lock at the first write. CommitGroup with
    // nothing written is 0. A failed write inside a group rolls back only itself.
    Status BeginGroup();
    Status CommitGroup();

    // What went wrong in the last operation that did not give 0, in words.
    const std::string& lastError() const;

    // The SQLite handle, for the benchmark's reference statements and kxutil check.
    ::sqlite3* rawHandle() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Checks a record file's structure and contents: 0 when sound, otherwise a status
// with the reason in `why`.
Status CheckRecordFile(const std::string& path, std::string& why);

}  // namespace kx
