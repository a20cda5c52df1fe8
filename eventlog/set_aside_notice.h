#pragma once
// The event-log warning of a journal that the engine set aside beside a record file
// (engine/side_files.h), for every program of ours to install at start-up.

namespace kx {

// Installs the engine's set-aside notifier: each journal set aside becomes a warning
// entry under the source "KESTRIX" naming the file, the journal as kept and what to do.
// A log that cannot be reached loses the entry; the engine's line on standard error
// stays.
void installSetAsideNotice();

}  // namespace kx
