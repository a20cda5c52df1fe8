#pragma once
// What the tests that put other processes beside an update run share: a demo
// installation made once per test program, the lines the helpers say, and the end
// the run's driver reports.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/record_file.h"
#include "tests/support/child_process.h"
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

// Another store's installation (1,500 records over 3 stores), made once: a file from
// elsewhere to put in the place of one under test.
const DemoInstallation& otherInstallation();

// A record's "Quantity On Hand".
long quantityOf(ByteView record);

// The records of `file` as `kxutil export` writes them into `csv` (with the dictionary
// of `dictionaryFolder`), or "export failed: " and what kxutil said.
std::string exported(const std::string& file, const std::string& csv,
                     const std::string& dictionaryFolder);

// The next line the child says is `want` (within 30 s).
::testing::AssertionResult expectLine(ChildProcess& child, const std::string& want,
                                      const std::string& who);

// Stops a helper with SIGTERM and gives its whole output; it must exit 0.
::testing::AssertionResult stopAndRead(ChildProcess& child, const std::string& who,
                                       std::string& output);

// Reads the rest of a child's output and waits for it to exit 0, within `timeout`.
::testing::AssertionResult finishChild(ChildProcess& child, const std::string& who, Millis timeout,
                                       std::string& output);

// Runs a program (argv[0] a path) to its end, within `timeout`, its standard error
// with its output in `output`. Its exit code; -1 when it did not exit by itself in
// time (it is killed) or could not be started (`output` says so).
int runProgram(const std::vector<std::string>& argv, std::string& output,
               Millis timeout = Millis(60'000));

// What a store's operator or IT person does to a data folder's files after a crash,
// before any program opens them again: none of it changes what the file or its
// journal ("-wal") hold, every one moves the file's change time. `apply` gives an empty
// string, or what failed.
struct FileHandling {
    const char* name;
    std::string (*apply)(const std::string& dataFile);
};
const std::vector<FileHandling>& operatorHandlings();

// The size of the journal beside a record file (its "-wal"); -1 when there is none.
long long journalSize(const std::string& dataFile);

// What the journal's shared-memory index ("-shm") says, read from its header as
// SQLite's file format documents it: the journal's last valid frame, and how many of
// its frames are in the file already. False when there is no index to read. Call only
// while this process has no connection to the file: closing the descriptor read
// through would drop the locks SQLite holds on the index.
struct JournalIndex {
    std::uint32_t lastFrame = 0;
    std::uint32_t backfilled = 0;
};
bool readJournalIndex(const std::string& dataFile, JournalIndex& index);

// The whole content of a file; empty when it cannot be read.
std::string fileBytes(const std::string& path);

// Writes the keys of `records[i]` for each i of `items` as pos_terminal reads them.
void writeTerminalKeys(const std::vector<Bytes>& records, const std::vector<std::size_t>& items,
                       const std::string& path);

// A record file's place on the shared private server (tests/support/pg_cluster.h): a
// database of its own, so that every session in it is one the test started.
struct ServerPlace {
    std::string socketUrl, tcpUrl;  // the database's libpq URIs
    std::string overSocket(const std::string& name) const { return socketUrl + "#" + name; }
    std::string overTcp(const std::string& name) const { return tcpUrl + "#" + name; }
};
// A fresh database on the shared cluster, which must run (KX_NEED_PG_CLUSTER). From
// the test's main thread only, as the cluster wants.
::testing::AssertionResult freshServerPlace(ServerPlace& place);

// `kxutil copy FROM TO`: a record file from a folder to a server, or between servers.
::testing::AssertionResult copiedByKxutil(const std::string& from, const std::string& to);

// Every other session of the place's database has ended within `timeout`. A program
// killed while its session worked leaves the server finishing its statement (a commit
// that reached it is kept, the rest rolled back) for a moment after; once its session
// is gone, the file holds what it will hold.
::testing::AssertionResult sessionsEnded(const ServerPlace& place, Millis timeout);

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
