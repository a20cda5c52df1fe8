#pragma once
// Inside the engine: what RecordFile hands its operations to (record_core.h), and the
// engine's own reach into a RecordFile's back end, for the journal's walks and a copy of
// a whole file.

#include "engine/record_core.h"
#include "engine/record_file.h"

namespace kx {

using RecordBackend = RecordCore;

struct BackendAccess {
    static RecordBackend& of(RecordFile& file) { return *file.backend_; }
};

}  // namespace kx
