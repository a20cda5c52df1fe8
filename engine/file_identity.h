#pragma once
// The identity of a record file's state, which tells whether a journal ("-wal") left
// beside a file is that file's own (side_files.h) without looking at file times.
//
// Two fields of SQLite's database header that SQLite leaves to the application carry
// it: `gen` (user_version, offset 60), a random non-zero value naming the state the
// file's journal began from or the commits of ours made on it, and `parent`
// (application_id, offset 68), the gen that stamp replaced. The first commit of ours in
// every journal (where the file holds all of the journal before it) sets them inside
// its own transaction, so that page 1 is part of that commit's frames; later commits
// into the same journal leave them, as the file's page 1 is then the first commit's or
// later one's until the journal is folded in whole. A journal belongs to the file whose
// header names one of the states its committed copies of page 1 name.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/record_schema.h"
#include "engine/status.h"

namespace kx {

struct FileIdentity {
    std::uint32_t gen = 0;  // 0 in a file that no commit of ours has stamped
    std::uint32_t parent = 0;
    bool operator==(const FileIdentity&) const = default;
};

// Inside the open write transaction of `db`, just before its COMMIT: parent := the
// current gen (read in the transaction, as other processes commit too), gen := a
// fresh random non-zero value; with WhenAJournalBegins only when the commit is the
// first of a journal (every earlier frame is in the file), which spares a terminal's
// sale the extra page. `read` is the caller's statement slot, prepared at its first
// use. 0, or the status of the failed statement with `why`.
enum class Stamp { Always, WhenAJournalBegins };
[[nodiscard]] Status stampCommit(sqlite3* db, Statement& read, std::string& why, Stamp when);

// Gives the record file at `path`, which no program has open (a copy not yet put in
// place), a state of its own with one stamped commit. 0, or the status with `why`.
[[nodiscard]] Status stampFile(const std::string& path, std::string& why);

// The identity in the header of the record file at `path`; false when its first 100
// bytes cannot be read.
bool readFileIdentity(const std::string& path, FileIdentity& identity);

// What a journal holds, read by SQLite's documented format without SQLite: a 32-byte
// header (magic, page size, salts, checksum), then frames of a 24-byte header and a
// page. A frame counts while its salts are the header's and the running checksum
// holds; only frames up to the last valid commit frame are committed.
struct JournalContent {
    std::size_t committedFrames = 0;
    // The identity in each committed frame of page 1, in the journal's order.
    std::vector<FileIdentity> firstPages;
};

// Reads the journal at `path` into `content`. A journal too short or with a header
// that does not hold holds nothing (SQLite ignores it likewise). False with `why` when
// the file cannot be opened or read.
bool readJournalContent(const std::string& path, JournalContent& content, std::string& why);

}  // namespace kx
