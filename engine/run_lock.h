#pragma once
// Inside the engine: the lock a run of the change journal holds on a record file on this
// machine's disks while it goes (run_journal.h). An open-file-description lock on one byte
// of the file chosen by the run's number, far above the bytes SQLite and the writers'
// queue lock (write_queue.h) and beyond the end of any record file: it goes with the
// descriptor, so with the program however it ends, and it is not a POSIX lock, whose
// release by another descriptor's close would take SQLite's locks with it.

#include <cstdint>
#include <string>

#include "engine/status.h"

namespace kx {

// Takes run `run`'s lock on `fd` (the record file, open for writing) without waiting.
// 0; IoError (2) with `why` when it cannot be taken (held by another open of the file).
[[nodiscard]] Status takeRunLock(int fd, std::int64_t run, std::string& why);
// Gives it back.
void dropRunLock(int fd, std::int64_t run);
// Whether another open of the file (in this process or another) holds run `run`'s lock,
// looked at through `fd`: true with `held`, or false when it cannot be looked at.
bool runLockHeld(int fd, std::int64_t run, bool& held);

}  // namespace kx
