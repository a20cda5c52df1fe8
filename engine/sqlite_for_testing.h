#pragma once
// For tests and benchmarks only: the SQLite connection the engine itself uses for an
// open record file on a disk, to look at its statements or run reference statements on
// the same connection. Nothing a program does goes through it.

#include "engine/record_file.h"

struct sqlite3;

namespace kx {

// Null when `file` is not open on a disk.
::sqlite3* sqliteConnectionForTesting(RecordFile& file);

}  // namespace kx
