#pragma once
// The environment variables of our programs, read in this one place, once: the first
// time any part asks, which in every program of ours is at its start. A variable changed
// later in the process's own environment is not seen; a test that wants other values
// puts an Environment of its own in place (platform/services.h).
//
// | variable              | meaning                                   | when unset or empty    |
// |-----------------------|-------------------------------------------|------------------------|
// | KESTRIX_CODEPAGE      | the 8-bit code page of exchanged files    | Windows-1252           |
// |                       | and stored texts, a single-byte iconv     |                        |
// |                       | name (platform/codepage.h)                |                        |
// | KESTRIX_EVENTLOG_FILE | the file the event log appends its        | the systemd journal    |
// |                       | entries to, one JSON object a line,       |                        |
// |                       | instead of the journal (event_log.h)      |                        |
// | QT_QPA_PLATFORM,      | whether a display is named, so that       | none: costupdater's    |
// | DISPLAY,              | costupdater's window can be opened (Qt    | window says it has no  |
// | WAYLAND_DISPLAY       | reads them itself)                        | display and ends       |
//
// Read elsewhere, by their own rules: KESTRIX_LOCK_WAIT_MS, how long a record file's
// lock held by another program is waited for, by the engine (engine/record_file.h);
// PGPASSFILE, libpq's own, which libpq reads at each connection, and the engine's
// message about a missing password reads it then too, to name the file libpq read;
// XDG_CONFIG_HOME and XDG_DATA_HOME, where the settings and the run's files go, read
// where a path is made, as the desktop's rules say.

#include <string>

#include "platform/services.h"

namespace kx {

struct Environment {
    std::string codePage;       // KESTRIX_CODEPAGE; empty: Windows-1252
    std::string eventLogFile;   // KESTRIX_EVENTLOG_FILE; empty: the journal
    bool displayNamed = false;  // QT_QPA_PLATFORM, DISPLAY or WAYLAND_DISPLAY set, not empty

    // The process's environment as it stands now.
    static Environment read();
};

// The program's environment, read once (or a test's replacement).
const Environment& environment();
Service<const Environment>& environmentService();

}  // namespace kx
