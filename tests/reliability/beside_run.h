#pragma once
// What the tests that put other processes beside an update run share: a demo
// installation made once per test program, the lines the helpers say, and the end
// the run's driver reports.

#include <gtest/gtest.h>

#include <string>

#include "tests/reliability/child_process.h"
#include "tests/support/fixture.h"

namespace kx::test {

// A demo installation of `records` Inventory records over `stores` stores; each test
// works on its own copy of the inventory file.
class DemoInstallation {
public:
    DemoInstallation(int records, int stores);

    std::string root() const { return folder_.file("install"); }  // the dictionary folder
    std::string original() const { return folder_.file("original.btr"); }
    std::string priceList() const;
    const std::string& error() const { return error_; }  // empty when it was made

    // A fresh copy of the inventory as the demo made it.
    std::string freshCopy(const std::string& name) const;

private:
    TempFolder folder_;
    std::string error_;
};

// The next line the child says is `want` (within 30 s).
::testing::AssertionResult expectLine(ChildProcess& child, const std::string& want,
                                      const std::string& who);

// Stops a helper with SIGTERM and gives its whole output; it must exit 0.
::testing::AssertionResult stopAndRead(ChildProcess& child, const std::string& who,
                                       std::string& output);

// Reads the rest of a child's output and waits for it to exit 0, within `timeout`.
::testing::AssertionResult finishChild(ChildProcess& child, const std::string& who, Millis timeout,
                                       std::string& output);

// The end of a run as crash_run_driver tells it.
struct RunEnd {
    long count = -1;           // records written; -1 when there was no "done" line
    std::string end;           // completed, cancelled, read-failed, write-failed
    std::string writeFailure;  // "STATUS TEXT" of the write that failed
    long locked = 0;           // times the lock was held beyond the run's wait
};
RunEnd parseRunEnd(const std::string& output);

// The run completed and wrote `records` records. A write that failed is told with
// its status and text.
::testing::AssertionResult completedWriting(const RunEnd& end, long records,
                                            const std::string& output);

}  // namespace kx::test
