// A second process for the record file tests: it opens a record file and holds it,
// or changes it behind the test's back, and reports on stdout.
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
//   read-only-probe FILE  (as an unprivileged user when run as root) open, read the
//                         first record, try an insert, begin a group locked now and
//                         read in it: print the five statuses

#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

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

int fill(const std::string& path, long limit, bool group) {
    ::signal(SIGXFSZ, SIG_IGN);  // writes past the limit fail with EFBIG instead
    const rlimit r{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    RecordFile file;
    Status s = file.Open(path);
    if (s != status::Success) {
        std::cout << "0 " << s << std::endl;
        return 1;
    }
    ::setrlimit(RLIMIT_FSIZE, &r);
    if (group) file.BeginGroup();
    long inserted = 0;
    while (s == status::Success && inserted < 1000000) {
        const std::string code = std::to_string(inserted);
        s = file.Insert(
            makeRecord({.code = code, .style = "FILL" + code, .note = std::string(30, 'n')}));
        if (s == status::Success) ++inserted;
    }
    std::cout << inserted << " " << s;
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
    std::cout << open << " " << first << " " << insert << " " << group << " " << inGroup
              << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string command = argv[1];
    const std::string path = argv[2];
    if (command == "hold-exclusive") return hold(path, OpenMode::Exclusive);
    if (command == "hold-open") return hold(path, OpenMode::Normal);
    if (command == "hold-write" && argc == 4) return holdWrite(path, argv[3]);
    if (command == "change-first") return changeFirst(path, false);
    if (command == "delete-first") return changeFirst(path, true);
    if (command == "count") return count(path);
    if (command == "fill" && argc >= 4) return fill(path, std::atol(argv[3]), argc == 5);
    if (command == "read-only-probe") return readOnlyProbe(path);
    return 2;
}
