// The backup tests' second process, on a file of numbered records (numbered_records.h):
//   backup_helper hold FILE          opens FILE, says "open <pid>" and keeps it open
//                                    until its input ends
//   backup_helper sqlite FILE        the same, but as a program not of ours would: with
//                                    SQLite alone, without the record engine's flock
//   backup_helper insert FILE FIRST  inserts records FIRST, FIRST + 1, ..., each in its
//                                    own commit, and says each number once it is
//                                    committed, until its input ends
//   backup_helper run FILE COUNT     begins a run of the change journal, gives records
//                                    0 to COUNT - 1 new values, each in its own commit,
//                                    says "going <pid>" and keeps the run going until its
//                                    input ends (then ends it)
// Exits 1, with the status on stderr, when the file cannot be opened or a write fails.
#include <poll.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/engine_start.h"
#include "tests/tools/numbered_records.h"

namespace {

bool inputEnded() {
    pollfd input{0, POLLIN, 0};
    return ::poll(&input, 1, 0) != 0;  // the tests send nothing: readable means ended
}

void sayOpenAndWaitForTheEnd() {
    std::printf("open %d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
}

int failed(const char* what, kx::Status s, const kx::RecordFile& file) {
    std::fprintf(stderr, "backup_helper: %s: status %d: %s\n", what, s, file.lastError().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    kx::startEngine();
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "sqlite" && argc == 3) {
        sqlite3* db = nullptr;
        if (sqlite3_open(argv[2], &db) != SQLITE_OK ||
            sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) !=
                SQLITE_OK) {
            std::fprintf(stderr, "backup_helper: %s\n", sqlite3_errmsg(db));
            return 1;
        }
        sayOpenAndWaitForTheEnd();
        sqlite3_close(db);
        return 0;
    }
    if (!(mode == "hold" && argc == 3) && !((mode == "insert" || mode == "run") && argc == 4))
        return 2;
    kx::RecordFile file;
    if (kx::Status s = file.Open(argv[2]); s != kx::status::Success) return failed("open", s, file);
    if (mode == "hold") {
        sayOpenAndWaitForTheEnd();
        return 0;
    }
    if (mode == "run") {
        std::int64_t run = 0;
        if (kx::Status s = file.BeginRun("update", 0, "", run); s != kx::status::Success)
            return failed("begin the run", s, file);
        for (long long n = 0; n < std::atoll(argv[3]); ++n) {
            kx::Bytes record = kx::testing::numbered(n);
            const std::int64_t value = -1 - n;
            std::memcpy(record.data() + 8, &value, 8);
            kx::Status s = file.GetEqual(0, record);
            if (s == kx::status::Success) s = file.Update(record);
            if (s != kx::status::Success) return failed("update", s, file);
        }
        std::printf("going %d\n", static_cast<int>(::getpid()));
        std::fflush(stdout);
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        if (kx::Status s = file.EndRun("completed", ""); s != kx::status::Success)
            return failed("end the run", s, file);
        return 0;
    }
    for (long long n = std::atoll(argv[3]); !inputEnded(); ++n) {
        if (kx::Status s = file.Insert(kx::testing::numbered(n)); s != kx::status::Success)
            return failed("insert", s, file);
        std::printf("%lld\n", n);
        std::fflush(stdout);
    }
    if (kx::Status s = file.Close(); s != kx::status::Success) return failed("close", s, file);
    return 0;
}
