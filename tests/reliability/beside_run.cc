/*
 * Builds the inventory files, child processes and server databases that tests beside an update run
 * need, and reads back what they leave. runProgram and finishChild drain a child's output first
 * and ask for its exit status second; the copy, export and handling helpers rest on runProgram
 * where they need an outside tool. Helpers that can fail report it through an AssertionResult, an
 * error string or -1, so a test can print the cause. parseRunEnd turns a run's printed lines into
 * a RunEnd, which completedWriting then judges. Change times, journal files and server sessions
 * are handled by plain system and libpq calls.
 */
#include "tests/reliability/beside_run.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/codepage.h"
#include "tests/reliability/run_expectation.h"
#include "tests/support/pg_cluster.h"
#include "tools/demo_data.h"

namespace kx::test {

namespace fs = std::filesystem;

// When makeDemo fails, error_ holds the reason and original() is never written, so a test must
// look at error() before freshCopy(). On success the inventory is set aside at once, and later
// copies start from that file.
DemoInstallation::DemoInstallation(int records, int stores) {
    if (!makeDemo(root(), records, stores, error_)) return;
    fs::copy_file(root() + "/" + kDemoDataFolder + "/inventory.btr", original());
}

std::string DemoInstallation::priceList() const { return root() + "/" + kPriceListFileName; }

std::string DemoInstallation::freshCopy(const std::string& name) const {
    const std::string path = folder_.file(name);
    // copy_file throws if the target exists, so a copy left under the same name has to go first.
    // Removing a missing file is no error.
    fs::remove(path);
    fs::copy_file(original(), path);
    return path;
}

::testing::AssertionResult expectLine(ChildProcess& child, const std::string& want,
                                      const std::string& who) {
    std::string line;
    if (!child.readLine(line, Millis(30'000)) || line != want) {
        return ::testing::AssertionFailure() << who << " did not say \"" << want << "\": " << line;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult finishChild(ChildProcess& child, const std::string& who, Millis timeout,
                                       std::string& output) {
    std::string rest;
    // The output is read to its end before the wait: a child blocked on a full pipe could never
    // exit. What arrives is appended, so lines the caller already gathered stay in the failure
    // text.
    if (!child.readRest(rest, timeout)) {
        output += rest;
        return ::testing::AssertionFailure()
               << who << " did not end within " << timeout.count() / 1000 << " s: " << output;
    }
    output += rest;
    int waitStatus = 0;
    // Closing the output comes before exiting, so the exit gets 10 s of its own on top of
    // `timeout`. WEXITSTATUS means something only after WIFEXITED, and a death by signal counts as
    // a failure.
    if (!child.wait(waitStatus, Millis(10'000)) || !WIFEXITED(waitStatus) ||
        WEXITSTATUS(waitStatus) != 0) {
        return ::testing::AssertionFailure()
               << who << " ended badly (" << describeWaitStatus(waitStatus) << "): " << output;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult stopAndRead(ChildProcess& child, const std::string& who,
                                       std::string& output) {
    // The helper has to catch SIGTERM and exit 0 itself; the default action would end it by
    // signal, which finishChild reports as a bad end.
    child.signal(SIGTERM);
    output.clear();
    return finishChild(child, who, Millis(30'000), output);
}

int runProgram(const std::vector<std::string>& argv, std::string& output, Millis timeout) {
    std::string error;
    auto child = ChildProcess::start(argv, error, ChildProcess::Errors::WithOutput);
    output.clear();
    // -1 cannot be mistaken for an exit code, since those lie in 0 to 255. Returning while the
    // child still runs destroys `child`, which kills and reaps it.
    if (!child) {
        output = error;
        return -1;
    }
    const bool ended = child->readRest(output, timeout);
    int waitStatus = 0;
    if (!ended || !child->wait(waitStatus, Millis(10'000)) || !WIFEXITED(waitStatus)) return -1;
    return WEXITSTATUS(waitStatus);
}

namespace {

// Call it straight after the failing call, before anything else can overwrite errno.
std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string chmodAndBack(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return failed("stat");
    // Drops the group and other bits, then restores the full permission bits: 0644 becomes 0600
    // and then 0644 again. A file already at 0600 keeps its mode, yet a successful chmod still
    // moves the change time.
    if (::chmod(file.c_str(), st.st_mode & 0600) != 0) return failed("chmod");
    if (::chmod(file.c_str(), st.st_mode & 07777) != 0) return failed("chmod back");
    return {};
}

// To its own owner: what a `chown -R` of the data folder does to a file it already owns.
std::string chownToItsOwner(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return failed("stat");
    if (::chown(file.c_str(), st.st_uid, st.st_gid) != 0) return failed("chown");
    return {};
}

std::string touchAccessTime(const std::string& file) {
    // The first entry is the access time, set to now; the second is the modification time, left
    // alone. The change time moves with the call.
    const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
    if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) return failed("touch -a");
    return {};
}

// The link count goes from 1 to 2 and back, which changes the inode's status but neither its
// contents nor its name.
std::string hardLinkMadeAndGone(const std::string& file) {
    const std::string link = file + ".link";
    if (::link(file.c_str(), link.c_str()) != 0) return failed("link");
    if (::unlink(link.c_str()) != 0) return failed("unlink");
    return {};
}

std::string movedAwayAndBack(const std::string& file) {
    const std::string away = file + ".away";
    if (::rename(file.c_str(), away.c_str()) != 0) return failed("mv away");
    if (::rename(away.c_str(), file.c_str()) != 0) return failed("mv back");
    return {};
}

// `cp -a` of the folder put in the folder's place: every file a new one with the old
// times (the journal's too), the change times new.
std::string copiedWithTheirTimes(const std::string& file) {
    // The empty suffix is the record file itself. A side file that does not exist is skipped, and
    // renaming the copy over the old name gives that name a new inode.
    for (const char* side : {"", "-wal", "-shm"}) {
        const std::string from = file + side;
        if (::access(from.c_str(), F_OK) != 0) continue;
        const std::string copy = from + ".copy";
        std::string said;
        if (runProgram({"/bin/cp", "-a", from, copy}, said) != 0) return "cp -a: " + said;
        if (::rename(copy.c_str(), from.c_str()) != 0) return failed("mv the copy in place");
    }
    return {};
}

// A clock set back an hour since the journal was written, then the file's mode put
// right: the journal's last write looks older than the file's last change.
std::string clockSteppedBack(const std::string& file) {
    const std::string journal = file + "-wal";
    if (::access(journal.c_str(), F_OK) != 0) return {};
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Only the journal's modification time goes back 3600 s; its access time is kept. The chmod
    // comes afterwards, so the file's change time is about an hour later than the journal's last
    // write. Without a journal the function has already returned, leaving the file alone.
    const timespec times[2] = {{0, UTIME_OMIT}, {now.tv_sec - 3600, 0}};
    if (::utimensat(AT_FDCWD, journal.c_str(), times, 0) != 0) return failed("set the time");
    return chmodAndBack(file);
}

}  // namespace

const std::vector<FileHandling>& operatorHandlings() {
    static const std::vector<FileHandling> handlings{
        {"chmod", chmodAndBack},
        {"chown", chownToItsOwner},
        {"touch -a", touchAccessTime},
        {"a hard link", hardLinkMadeAndGone},
        {"mv away and back", movedAwayAndBack},
        {"cp -a", copiedWithTheirTimes},
        {"a clock stepped back", clockSteppedBack},
    };
    return handlings;
}

long long journalSize(const std::string& dataFile) {
    std::error_code ec;
    // The error_code overload keeps a missing journal from throwing. An empty journal gives 0,
    // which stays distinct from -1.
    const auto size = fs::file_size(dataFile + "-wal", ec);
    return ec ? -1 : static_cast<long long>(size);
}

bool readJournalIndex(const std::string& dataFile, JournalIndex& index) {
    std::ifstream in(dataFile + "-shm", std::ios::binary);
    unsigned char header[100];
    // 100 bytes reach just past the second field, at offsets 96 to 99. A shorter or missing index
    // gives false and leaves `index` as it was.
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return false;
    // Both numbers are in the machine's own byte order, so they are copied without swapping. With
    // lastFrame 40 and backfilled 25, frames 26 to 40 are not yet in the file; equal numbers mean
    // the whole journal has been carried over.
    std::memcpy(&index.lastFrame, header + 16, 4);
    std::memcpy(&index.backfilled, header + 96, 4);
    return true;
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// One line per entry of `items`, in that order and with repeats kept: item number, tab, store
// number. Indexes are not checked, so each must be below records.size(). The stream closes on
// return, so a program started afterwards finds the whole file.
void writeTerminalKeys(const std::vector<Bytes>& records, const std::vector<std::size_t>& items,
                       const std::string& path) {
    const InventoryLayout& l = inventoryLayout();
    std::ofstream out(path);
    for (std::size_t i : items) {
        out << readField(*l.itemNumber, records[i], CodePage::system()) << '\t'
            << readField(*l.storeNumber, records[i], CodePage::system()) << '\n';
    }
}

// Lines are told apart by their first word and others are ignored. "done 1500 completed" gives
// count 1500 and end "completed"; without a "done" line count stays -1, which completedWriting
// takes as a run that did not complete.
RunEnd parseRunEnd(const std::string& output) {
    RunEnd e;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "done") {
            words >> e.count >> e.end;
        } else if (word == "write-failure") {
            // The text may contain spaces, so the rest of the line is taken whole, less the blanks
            // before it.
            std::getline(words >> std::ws, e.writeFailure);
        } else if (word == "locked") {
            words >> e.locked;
        }
    }
    return e;
}

::testing::AssertionResult completedWriting(const RunEnd& end, long records,
                                            const std::string& output) {
    // Tested before the general case below, which would also catch this end but without the
    // write's status and text.
    if (end.end == "write-failed") {
        return ::testing::AssertionFailure()
               << "the run ended at a failed write, status and text: " << end.writeFailure
               << " (it wrote " << end.count << " of its " << records << " records)";
    }
    if (end.count < 0 || end.end != "completed") {
        // Its progress lines left out.
        std::string told;
        std::istringstream lines(output);
        std::string line;
        while (std::getline(lines, line)) {
            // rfind with position 0 matches only at the line's start, so a line with "at " further
            // in is kept. The kept lines are joined with "; ".
            if (line.rfind("at ", 0) != 0) told += (told.empty() ? "" : "; ") + line;
        }
        return ::testing::AssertionFailure()
               << "the run did not complete (it had " << records
               << " records to write): " << (told.empty() ? "it said nothing" : told);
    }
    if (end.count != records) {
        return ::testing::AssertionFailure() << "the run says it wrote " << end.count
                                             << " records; it had " << records << " to write";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult freshServerPlace(ServerPlace& place) {
    PgCluster& pg = PgCluster::shared();
    const std::string database = pg.freshDatabase();
    if (database.empty()) return ::testing::AssertionFailure() << "no database could be made";
    place.socketUrl = pg.socketUrl(database);
    place.tcpUrl = pg.tcpUrl(database);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult copiedByKxutil(const std::string& from, const std::string& to) {
    std::string said;
    if (runProgram({KX_KXUTIL, "copy", from, to}, said) != 0) {
        return ::testing::AssertionFailure() << "kxutil copy " << from << " " << to << ": " << said;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult sessionsEnded(const ServerPlace& place, Millis timeout) {
    // libpq hands back a connection object even when connecting failed, and it must still go
    // through PQfinish; the error text is read from it before that.
    const std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(place.socketUrl.c_str()),
                                                            &PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        return ::testing::AssertionFailure()
               << "no connection to look at the sessions: " << PQerrorMessage(conn.get());
    }
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Each poll is a statement in its own transaction, so it sees current activity rather than
        // a snapshot kept from the last one. This connection leaves itself out by its backend pid,
        // otherwise the count could never reach 0.
        const std::unique_ptr<PGresult, decltype(&PQclear)> r(
            PQexec(conn.get(),
                   "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                   "AND pid <> pg_backend_pid()"),
            &PQclear);
        if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) != 1) {
            return ::testing::AssertionFailure()
                   << "the sessions could not be read: " << PQerrorMessage(conn.get());
        }
        const std::string others = PQgetvalue(r.get(), 0, 0);
        if (others == "0") return ::testing::AssertionSuccess();
        // Checked after the query, so even a zero timeout looks once. The steady clock keeps the
        // deadline right if the system time is changed.
        if (std::chrono::steady_clock::now() > until) {
            return ::testing::AssertionFailure()
                   << others << " other sessions still open after " << timeout.count() << " ms";
        }
        std::this_thread::sleep_for(Millis(5));
    }
}

const DemoInstallation& otherInstallation() {
    // Built on the first call and then shared by its callers, so tests that never ask for it do
    // not pay for making it.
    static const DemoInstallation made(1'500, 3);
    return made;
}

long quantityOf(ByteView record) {
    // stol throws when the field's text does not begin with a number, so a record without a
    // readable quantity stops the test instead of counting as 0.
    return std::stol(readField(*inventoryLayout().quantityOnHand, record, CodePage::system()));
}

std::string exported(const std::string& file, const std::string& csv,
                     const std::string& dictionaryFolder) {
    std::string said;
    // The CSV is read only after an exit code of 0, so a file left at that path by an earlier
    // export is not returned as this one's result.
    if (runProgram({KX_KXUTIL, "export", file, csv, "--dictionary", dictionaryFolder, "--table",
                    "Inventory"},
                   said) != 0) {
        return "export failed: " + said;
    }
    return fileBytes(csv);
}

}  // namespace kx::test
