#pragma once
// Another workstation: tests/support/file_holder in a child process, holding a file
// the way another program of the suite would (its modes are listed there). Killed and
// reaped when the object goes, whatever the test did; it also dies with the test
// process.

#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace kx::test {

class Holder {
public:
    // file_holder with these arguments: a mode and its files.
    explicit Holder(const std::vector<std::string>& arguments);
    // Killed, not let go: a write it holds is never committed behind the test's back.
    ~Holder() { release(); }

    // "ready" once the file is held, else what the holder said (or that it said nothing
    // in time).
    const std::string& state() const { return state_; }
    // Kills the holder and waits for it; true when it was gone in time.
    bool release();
    // Closes the holder's input, as a tool that finishes its work, and waits for it:
    // its last line ("committed", "rolled back", ...), or what went wrong.
    std::string letGo();

private:
    ChildProcess process_;
    std::string state_;
};

}  // namespace kx::test
