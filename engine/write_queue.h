#pragma once
// The queue in which our writers wait for a record file's write lock.
//
// SQLite's own busy wait polls with growing sleeps, so a writer that waits can be
// passed over for as long as others commit back to back. Every writer of ours
// therefore takes a turn here before SQLite's write lock: an open-file-description
// lock on a byte of the record file (far from the bytes SQLite locks), taken
// blocking, so the kernel wakes a waiter the moment the turn is given back. A second
// byte is a gate: a writer holds it while it waits for the turn and lets it go once
// it has the turn, so a writer that gives the turn back and wants it again queues
// behind the one already waiting instead of taking it straight back.
//
// The locks go with the descriptor (or the process) that took them, however it ends.
// Writers that are not ours (another SQLite program) do not queue here; SQLite's
// lock still keeps them apart from ours.
//
// Process-wide: a blocked wait is cut at its deadline by a per-thread timer that sends
// the real-time signal SIGRTMAX - 2 to the waiting thread (through glibc's private
// sigevent field `_sigev_un._tid`), whose do-nothing handler kx::startEngine() installs;
// engine/engine_start.h says what a program embedding the engine must then not do. In a
// process that never called startEngine() a wait polls every millisecond instead.

#include <string>

#include "engine/status.h"

namespace kx {

// Takes the write turn on `fd` (the record file, open for writing) within `waitMs`.
// 0 when the turn is ours; RecordInUse (84) when other writers of ours kept it
// beyond the wait; the error's status (46, 2) with `why` when the lock cannot be
// taken at all.
[[nodiscard]] Status takeWriteTurn(int fd, int waitMs, std::string& why);

// Gives the turn back.
void giveWriteTurnBack(int fd);

}  // namespace kx
