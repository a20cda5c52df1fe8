// A second process for the record file tests: it opens a record file and holds it,
// or changes it behind the test's back, and reports on stdout. FILE is whatever
// RecordFile::Open takes: a path, or a server's location (postgresql://...#name);
// fill, read-only-probe and the sqlite- commands are about files on a disk.
//
//   hold-exclusive FILE   open exclusively, print "ready", wait for stdin to close
//   hold-open FILE        open normally, likewise
//   hold-write FILE CODE  insert a record CODE inside an uncommitted group (holding the
//                         write lock), print "ready", wait for stdin to close
//   change-first FILE     change the first record's note, print the Update status
//   delete-first FILE     delete the first record, print the Delete status
//   count FILE            print the number of records (or the failing status)
//   fill FILE BYTES [group]  with files limited to BYTES, insert until a write fails,
//                         print "<records inserted> <status>"; in one group: then
//                         commit it and print "<inserted> <status> <commit status>"
//   fill FILE BYTES held  as "fill ... group", but after the failed write print
//                         "<inserted> <status>", wait for stdin to close, then commit
//                         and print the commit's status
//   read-only-probe FILE  (as an unprivileged user when run as root) open, read the
//                         first record, try an insert, begin a group locked now and
//                         read in it, check whether it is writable: print the six
//                         statuses
//   insert FILE CODE [MS] open (with a lock wait of MS), print "opened", insert a
//                         record CODE and print the Insert status (and why it failed)
//   hammer FILE CODE      print "ready", then change the record CODE in a group of
//                         its own again and again as fast as it can until stdin
//                         closes; print "<groups committed> <groups refused>"
//   sqlite-write FILE     another program's writer (plain SQLite, no queue): hold a
//                         write transaction open, print "ready", wait for stdin to close
//   sqlite-exclusive FILE likewise, but with SQLite's exclusive locking mode, in which
//                         no other connection can even read
//   update-at FILE POS TEXT  give the record at position POS the note TEXT, print the
//                         Update status (or the Get Direct status when it failed)
//   delete-at FILE POS    delete the record at position POS, print the status likewise
//   hold-update-at FILE POS TEXT  as update-at, inside an uncommitted group (holding the
//                         write lock, on a server that record's lock), print "ready",
//                         wait for stdin to close
//   run-held FILE N M     a program killed in the middle of a run: begin a journal run,
//                         change the note of the first N records along the code key in
//                         one committed group, the next M in a group left open, print
//                         "ready" and wait to be killed (should stdin close first, end
//                         at once without committing or ending the run)

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "engine/engine_start.h"
#include "tests/engine/record_layout.h"

using namespace kx;
using namespace kx::testing;

namespace {

void waitForStdinToClose() {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
}

int hold(const std::string& path, OpenMode mode) {
    RecordFile file;
    const Status s = file.Open(path, mode);
    if (s != status::Success) {
        std::cout << "open " << s << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;
    waitForStdinToClose();
    return 0;
}

int holdWrite(const std::string& path, const std::string& code) {
    RecordFile file;
    Status s = file.Open(path);
    if (s == status::Success) s = file.BeginGroup();
    if (s == status::Success) s = file.Insert(makeRecord({.code = code, .style = "HELD"}));
    if (s != status::Success) {
        std::cout << "failed " << s << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;
    waitForStdinToClose();
    return 0;
}

int changeFirst(const std::string& path, bool remove) {
    RecordFile file;
    Status s = file.Open(path);
    if (s == status::Success) s = file.GetFirst(kCodeKey);
    if (s == status::Success) {
        if (remove) {
            s = file.Delete();
        } else {
            Bytes record(file.currentRecord().begin(), file.currentRecord().end());
            putText(record, kNoteOffset, 10, "CHANGED");
            s = file.Update(record);
        }
    }
    std::cout << s << std::endl;
    return s == status::Success ? 0 : 1;
}

int count(const std::string& path) {
    RecordFile file;
    std::int64_t n = 0;
    Status s = file.Open(path);
    if (s == status::Success) s = file.RecordCount(n);
    std::cout << (s == status::Success ? std::to_string(n) : "status " + std::to_string(s))
              << std::endl;
    return 0;
}

int fill(const std::string& path, long limit, bool group, bool held) {
    ::signal(SIGXFSZ, SIG_IGN);  // writes past the limit fail with EFBIG instead
    const rlimit r{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    RecordFile file;
    Status s = file.Open(path);
    if (s != status::Success) {
        std::cout << "0 " << s << std::endl;
        return 1;
    }
    ::setrlimit(RLIMIT_FSIZE, &r);
    if (group) (void)file.BeginGroup();
    long inserted = 0;
    while (s == status::Success && inserted < 1000000) {
        const std::string code = std::to_string(inserted);
        s = file.Insert(
            makeRecord({.code = code, .style = "FILL" + code, .note = std::string(30, 'n')}));
        if (s == status::Success) ++inserted;
    }
    std::cout << inserted << " " << s;
    if (held) {
        std::cout << std::endl;
        waitForStdinToClose();
        std::cout << file.CommitGroup() << std::endl;
        return 0;
    }
    if (group) std::cout << " " << file.CommitGroup();
    std::cout << std::endl;
    return 0;
}

int readOnlyProbe(const std::string& path) {
    if (::geteuid() == 0) {
        const gid_t nogroup = 65534;
        if (::setgroups(1, &nogroup) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            std::cout << "cannot drop privileges" << std::endl;
            return 1;
        }
    }
    RecordFile file;
    const Status open = file.Open(path);
    const Status first = open == status::Success ? file.GetFirst(kCodeKey) : open;
    const Status insert = open == status::Success ? file.Insert(makeRecord({.code = "NEW"})) : open;
    // A group that would lock at its first read takes no lock on such a file.
    const Status group =
        open == status::Success ? file.BeginGroup(RecordFile::GroupStart::Now) : open;
    const Status inGroup = open == status::Success ? file.GetFirst(kCodeKey) : open;
    const Status writable = open == status::Success ? file.CheckWritable() : open;
    std::cout << open << " " << first << " " << insert << " " << group << " " << inGroup << " "
              << writable << std::endl;
    return 0;
}

int insertOne(const std::string& path, const std::string& code, const char* waitMs) {
    RecordFile file;
    if (waitMs) file.setLockWait(std::atoi(waitMs));
    Status s = file.Open(path);
    if (s != status::Success) {
        std::cout << "open " << s << std::endl;
        return 1;
    }
    std::cout << "opened" << std::endl;
    s = file.Insert(makeRecord({.code = code, .style = "ELSEWHERE"}));
    std::cout << s << (s == status::Success ? "" : " " + file.lastError()) << std::endl;
    return s == status::Success ? 0 : 1;
}

bool stdinClosed() {
    pollfd in{.fd = 0, .events = POLLIN};
    return ::poll(&in, 1, 0) > 0;
}

int hammer(const std::string& path, const std::string& code) {
    RecordFile file;
    Status s = file.Open(path);
    if (s != status::Success) {
        std::cout << "failed " << s << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;
    const Bytes key = makeRecord({.code = code});
    long committed = 0, refused = 0;
    while (!stdinClosed()) {
        s = file.BeginGroup(RecordFile::GroupStart::Now);
        if (s == status::Success) s = file.GetEqual(kCodeKey, key);
        if (s == status::Success) {
            Bytes record(file.currentRecord().begin(), file.currentRecord().end());
            putText(record, kNoteOffset, 20, std::to_string(committed));
            s = file.Update(record);
        }
        const Status commit = file.CommitGroup();
        if (s == status::Success) s = commit;
        if (s == status::Success) {
            ++committed;
        } else if (s == status::RecordInUse) {
            ++refused;
        } else {
            std::cout << "failed " << s << " " << file.lastError() << std::endl;
            return 1;
        }
    }
    std::cout << committed << " " << refused << std::endl;
    return 0;
}

// Plain SQLite, as another program would write the file.
int holdSqlite(const std::string& path, bool exclusive) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    const char* sql = exclusive ? "PRAGMA locking_mode = EXCLUSIVE;"
                                  "UPDATE kx_file SET page_size = page_size"
                                : "BEGIN IMMEDIATE";
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        std::cout << "failed " << sqlite3_errmsg(db) << std::endl;
        sqlite3_close(db);
        return 1;
    }
    std::cout << "ready" << std::endl;
    waitForStdinToClose();
    if (!exclusive) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return 0;
}

int atPosition(const std::string& path, std::int64_t position, const char* note) {
    RecordFile file;
    Status s = file.Open(path);
    if (s == status::Success) s = file.GetDirect(position);
    if (s == status::Success) {
        if (note) {
            Bytes record(file.currentRecord().begin(), file.currentRecord().end());
            putText(record, kNoteOffset, kRecordLength - kNoteOffset, note);
            s = file.Update(record);
        } else {
            s = file.Delete();
        }
    }
    std::cout << s << std::endl;
    return s == status::Success ? 0 : 1;
}

int holdUpdateAt(const std::string& path, std::int64_t position, const std::string& note) {
    RecordFile file;
    Status s = file.Open(path);
    if (s == status::Success) s = file.BeginGroup();
    if (s == status::Success) s = file.GetDirect(position);
    if (s == status::Success) {
        Bytes record(file.currentRecord().begin(), file.currentRecord().end());
        putText(record, kNoteOffset, kRecordLength - kNoteOffset, note);
        s = file.Update(record);
    }
    if (s != status::Success) {
        std::cout << "failed " << s << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;
    waitForStdinToClose();
    return 0;
}

// Changes the note of `count` records along the code key from the current one on.
Status changeNotes(RecordFile& file, int count, int& done) {
    for (int i = 0; i < count; ++i, ++done) {
        Status s = done == 0 ? file.GetFirst(kCodeKey) : file.GetNext(kCodeKey);
        if (s != status::Success) return s;
        Bytes record(file.currentRecord().begin(), file.currentRecord().end());
        putText(record, kNoteOffset, kRecordLength - kNoteOffset, "RUN " + std::to_string(done));
        if ((s = file.Update(record)) != status::Success) return s;
    }
    return status::Success;
}

int runHeld(const std::string& path, int committed, int held) {
    RecordFile file;
    std::int64_t run = 0;
    int done = 0;
    Status s = file.Open(path);
    if (s == status::Success) s = file.BeginRun("update", 0, "program=record_file_helper\n", run);
    if (s == status::Success) s = file.BeginGroup();
    if (s == status::Success) s = changeNotes(file, committed, done);
    if (s == status::Success) s = file.CommitGroup();
    if (s == status::Success) s = file.BeginGroup();
    if (s == status::Success) s = changeNotes(file, held, done);
    if (s != status::Success) {
        std::cout << "failed " << s << " " << file.lastError() << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;
    waitForStdinToClose();
    std::_Exit(3);  // as killed: the destructor would commit the open group
}

}  // namespace

int main(int argc, char** argv) {
    kx::startEngine();
    if (argc < 3) return 2;
    const std::string command = argv[1];
    const std::string path = argv[2];
    if (command == "hold-exclusive") return hold(path, OpenMode::Exclusive);
    if (command == "hold-open") return hold(path, OpenMode::Normal);
    if (command == "hold-write" && argc == 4) return holdWrite(path, argv[3]);
    if (command == "change-first") return changeFirst(path, false);
    if (command == "delete-first") return changeFirst(path, true);
    if (command == "count") return count(path);
    if (command == "fill" && argc >= 4) {
        const std::string how = argc == 5 ? argv[4] : "";
        return fill(path, std::atol(argv[3]), !how.empty(), how == "held");
    }
    if (command == "read-only-probe") return readOnlyProbe(path);
    if (command == "insert" && argc >= 4)
        return insertOne(path, argv[3], argc == 5 ? argv[4] : nullptr);
    if (command == "hammer" && argc == 4) return hammer(path, argv[3]);
    if (command == "sqlite-write") return holdSqlite(path, false);
    if (command == "sqlite-exclusive") return holdSqlite(path, true);
    if (command == "update-at" && argc == 5) return atPosition(path, std::atoll(argv[3]), argv[4]);
    if (command == "delete-at" && argc == 4) return atPosition(path, std::atoll(argv[3]), nullptr);
    if (command == "hold-update-at" && argc == 5)
        return holdUpdateAt(path, std::atoll(argv[3]), argv[4]);
    if (command == "run-held" && argc == 5)
        return runHeld(path, std::atoi(argv[3]), std::atoi(argv[4]));
    return 2;
}
