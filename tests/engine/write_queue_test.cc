// The writers' queue for a record file's write lock: first on its own, with separate
// open file descriptions of one file standing for separate writers (their locks
// conflict as between processes), then through RecordFile beside real second
// processes.

#include "engine/write_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "engine/record_file.h"
#include "tests/engine/record_layout.h"
#include "tests/support/child_process.h"
#include "tests/support/file_attributes.h"
#include "tests/support/temp_folder.h"

namespace kx {
namespace {

using namespace kx::testing;
using namespace std::chrono_literals;
using kx::test::setImmutable;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The signal that interrupts a blocked wait to look at its deadline.
int timerSignal() { return SIGRTMAX - 2; }

// Waits (5 s at most) until some writer is blocked in the kernel on a lock of the
// file. Its wait is interrupted now and then to look at its deadline, so it is
// looked for again and again.
bool someoneBlockedOn(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    const auto until = Clock::now() + 5s;
    while (Clock::now() < until) {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);) {
            if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos)
                return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// ---- The queue on its own ----

class WriteQueueTest : public ::testing::Test {
protected:
    void SetUp() override { std::ofstream(path) << "record file"; }
    void TearDown() override {
        for (int fd : fds) ::close(fd);
    }
    // A writer: the file opened anew, with an open file description of its own.
    int writer(int flags = O_RDWR) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        fds.push_back(fd);
        return fd;
    }

    test::TempFolder dir;
    std::string path = dir.file("QUEUE.BTR");
    std::vector<int> fds;
    std::string why;
};

TEST_F(WriteQueueTest, AWriterThatGivesTheTurnBackQueuesBehindTheOneWaiting) {
    const int mine = writer(), other = writer();
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(takeWriteTurn(mine, 0, why), status::Success) << why;
        std::atomic<bool> otherHadIt{false};
        Clock::time_point otherGaveBack;
        std::thread waiting([&] {
            std::string w;
            EXPECT_EQ(takeWriteTurn(other, 5000, w), status::Success) << w;
            otherHadIt = true;
            std::this_thread::sleep_for(100ms);
            otherGaveBack = Clock::now();
            giveWriteTurnBack(other);
        });
        ASSERT_TRUE(someoneBlockedOn(path));
        giveWriteTurnBack(mine);
        // Not straight back: the one waiting is first, though the kernel has only just
        // woken it.
        EXPECT_EQ(takeWriteTurn(mine, 0, why), status::RecordInUse) << "round " << round;
        EXPECT_EQ(takeWriteTurn(mine, 5000, why), status::Success) << why;
        const auto mineAgain = Clock::now();
        EXPECT_TRUE(otherHadIt);
        waiting.join();
        EXPECT_GE(mineAgain, otherGaveBack) << "round " << round;
        giveWriteTurnBack(mine);
    }
}

TEST_F(WriteQueueTest, AWaitEndsAtItsDeadlineAndLeavesItsPlaceInTheQueue) {
    const int holder = writer(), queued = writer(), late = writer();
    ASSERT_EQ(takeWriteTurn(holder, 0, why), status::Success) << why;
    for (const int waitMs : {0, 150}) {
        const auto start = Clock::now();
        EXPECT_EQ(takeWriteTurn(late, waitMs, why), status::RecordInUse) << waitMs;
        EXPECT_FALSE(why.empty());
        EXPECT_GE(msSince(start), waitMs);
        EXPECT_LT(msSince(start), waitMs + 2000);
    }
    // Again behind another waiter: it waits at the gate this time.
    auto waiting = std::async(std::launch::async, [&] {
        std::string w;
        const Status s = takeWriteTurn(queued, 10000, w);
        giveWriteTurnBack(queued);
        return s;
    });
    ASSERT_TRUE(someoneBlockedOn(path));
    const auto start = Clock::now();
    EXPECT_EQ(takeWriteTurn(late, 150, why), status::RecordInUse);
    EXPECT_GE(msSince(start), 150);
    giveWriteTurnBack(holder);
    EXPECT_EQ(waiting.get(), status::Success);
    // The writers that gave up hold nothing: anyone gets the turn at once.
    EXPECT_EQ(takeWriteTurn(holder, 0, why), status::Success) << why;
    giveWriteTurnBack(holder);
    EXPECT_EQ(takeWriteTurn(late, 0, why), status::Success) << why;
    giveWriteTurnBack(late);
}

TEST_F(WriteQueueTest, ADescriptorThatCannotLockGivesItsStatusAtOnce) {
    struct Case {
        const char* what;
        int fd;
        Status expected;
    };
    const Case cases[] = {
        {"no descriptor", -1, status::AccessDenied},
        {"a descriptor open for reading only", writer(O_RDONLY), status::IoError},
    };
    for (const Case& c : cases) {
        const auto start = Clock::now();
        why.clear();
        EXPECT_EQ(takeWriteTurn(c.fd, 5000, why), c.expected) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
        EXPECT_LT(msSince(start), 1000) << c.what;
    }
}

// The tick that bounds a blocked wait must not outlive it: a tick left pending or a
// timer left running would interrupt the caller's next blocking call (EINTR), or lie
// in wait for the moment the caller unblocks the signal.
TEST_F(WriteQueueTest, NoTimerSignalOutlivesAWait) {
    struct Case {
        const char* what;
        bool getsIn;        // the holder gives the turn back during the wait
        bool callerBlocks;  // the calling thread has the signal blocked
    };
    const Case cases[] = {
        {"a wait that timed out", false, false},
        {"a wait that got in after blocking", true, false},
        {"a wait that timed out, the signal blocked by the caller", false, true},
        {"a wait that got in after blocking, the signal blocked by the caller", true, true},
    };
    const int holder = writer(), waiter = writer();
    for (const Case& c : cases) {
        // A thread of its own, so that its signal mask is the case's alone.
        std::thread([&] {
            sigset_t timer;
            sigemptyset(&timer);
            sigaddset(&timer, timerSignal());
            ASSERT_EQ(::pthread_sigmask(c.callerBlocks ? SIG_BLOCK : SIG_UNBLOCK, &timer, nullptr),
                      0);
            ASSERT_EQ(takeWriteTurn(holder, 0, why), status::Success) << why;
            std::thread givesBack;
            if (c.getsIn) {
                givesBack = std::thread([&] {
                    std::this_thread::sleep_for(100ms);
                    giveWriteTurnBack(holder);
                });
            }
            std::string w;
            const auto start = Clock::now();
            EXPECT_EQ(takeWriteTurn(waiter, c.getsIn ? 10000 : 100, w),
                      c.getsIn ? status::Success : status::RecordInUse)
                << c.what << ": " << w;
            if (c.getsIn) {
                EXPECT_GE(msSince(start), 50) << c.what << ": it did not block";
                EXPECT_LT(msSince(start), 5000) << c.what << ": not woken when given back";
                givesBack.join();
            }

            sigset_t mask, pending;
            ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
            EXPECT_EQ(sigismember(&mask, timerSignal()), c.callerBlocks ? 1 : 0) << c.what;
            ASSERT_EQ(::sigpending(&pending), 0);
            EXPECT_EQ(sigismember(&pending, timerSignal()), 0) << c.what;

            // A blocking read in this thread is not interrupted.
            int pipeFds[2];
            ASSERT_EQ(::pipe(pipeFds), 0);
            std::thread later([&] {
                std::this_thread::sleep_for(100ms);
                EXPECT_EQ(::write(pipeFds[1], "x", 1), 1);
            });
            char byte = 0;
            errno = 0;
            const ssize_t got = ::read(pipeFds[0], &byte, 1);
            const int readError = errno;
            later.join();
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            EXPECT_EQ(got, 1) << c.what << ": " << std::strerror(readError);

            // Nor does a tick come later to a caller that has the signal blocked.
            ::pthread_sigmask(SIG_BLOCK, &timer, nullptr);
            std::this_thread::sleep_for(50ms);
            ::sigpending(&pending);
            EXPECT_EQ(sigismember(&pending, timerSignal()), 0) << c.what << ": the timer runs on";
            const timespec none{};
            while (::sigtimedwait(&timer, nullptr, &none) > 0) {
            }

            giveWriteTurnBack(waiter);
            giveWriteTurnBack(holder);
        }).join();
    }
}

// ---- Through RecordFile, beside other processes ----

class Helper : public kx::test::ChildProcess {
public:
    explicit Helper(std::vector<std::string> args)
        : ChildProcess(kx::test::commandLine(KX_RECORD_FILE_HELPER, std::move(args))) {}
};

class RecordFileQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("KESTRIX_LOCK_WAIT_MS", "200", 1);
        ASSERT_EQ(RecordFile::Create(path, itemSpec()), status::Success);
        ASSERT_EQ(file.Open(path), status::Success) << file.lastError();
        ASSERT_EQ(file.Insert(makeRecord({.code = "A"})), status::Success) << file.lastError();
    }

    // Inserts a record CODE in another process of ours (with the lock wait the
    // environment gives): its status, or what went wrong.
    std::string insertElsewhere(const std::string& code) {
        Helper other({"insert", path, code});
        const std::string opened = other.readLine();
        return opened == "opened" ? other.readLine() : opened;
    }

    std::vector<std::string> codes() {
        RecordFile reader;
        EXPECT_EQ(reader.Open(path, OpenMode::ReadOnly), status::Success);
        std::vector<std::string> found;
        for (Status s = reader.GetFirst(kCodeKey); s == status::Success;
             s = reader.GetNext(kCodeKey)) {
            found.push_back(codeOf(reader.currentRecord()));
        }
        return found;
    }

    // A checksum of a file's bytes, taken in a child process: closing a descriptor
    // of the record file here would drop the locks SQLite holds on it.
    static std::string checksum(const std::string& name) {
        std::string error, text;
        auto cksum = test::ChildProcess::start({"/usr/bin/cksum", name}, error,
                                               test::ChildProcess::Errors::WithOutput);
        if (!cksum) return "cannot run cksum: " + error;
        if (!cksum->readRest(text, test::kChildWait)) return "cksum did not finish: " + text;
        return text;
    }

    test::TempFolder dir;
    std::string path = dir.file("ITEMS.BTR");
    RecordFile file;
};

using Strings = std::vector<std::string>;

// Two other processes write back to back as fast as they can, each change its own
// group; ours, each waiting up to 2 s, all get in. With SQLite's busy wait alone
// (which polls with growing sleeps) a writer that comes while another holds the lock
// is passed over for as long as the others commit back to back.
TEST_F(RecordFileQueueTest, OurWritesGetInBesideTwoProcessesWritingBackToBack) {
    for (const char* code : {"H1", "H2"}) {
        ASSERT_EQ(file.Insert(makeRecord({.code = code})), status::Success) << file.lastError();
    }
    Helper first({"hammer", path, "H1"}), second({"hammer", path, "H2"});
    ASSERT_EQ(first.readLine(), "ready");
    ASSERT_EQ(second.readLine(), "ready");
    file.setLockWait(2000);
    Clock::duration worst{};
    int written = 0;
    for (; written < 300; ++written) {
        const auto start = Clock::now();
        const Status s = file.Insert(makeRecord({.code = "W" + std::to_string(written)}));
        worst = std::max(worst, Clock::now() - start);
        if (s != status::Success) {
            ADD_FAILURE() << "write " << written << " gave " << s << ": " << file.lastError();
            break;
        }
        std::this_thread::sleep_for(1ms);  // what a writer does between its writes
    }
    first.closeInput();
    second.closeInput();
    const std::string firstDid = first.readLine(), secondDid = second.readLine();
    std::cout << "[ figure ] " << written << " writes beside two processes writing back to back:"
              << " the longest waited "
              << std::chrono::duration_cast<std::chrono::microseconds>(worst).count() / 1000.0
              << " ms; the others committed (and were refused) " << firstDid << " and " << secondDid
              << " groups\n";
    EXPECT_EQ(first.finish(), 0) << firstDid;
    EXPECT_EQ(second.finish(), 0) << secondDid;
    EXPECT_EQ(static_cast<long>(codes().size()), written + 3);
}

TEST_F(RecordFileQueueTest, WithTheDefaultWaitAWriteBesideAHolderGives84AfterAboutTheWait) {
    ::unsetenv("KESTRIX_LOCK_WAIT_MS");
    RecordFile writer;
    ASSERT_EQ(writer.Open(path), status::Success);
    EXPECT_EQ(writer.lockWait(), 100);
    const std::vector<Strings> holders = {
        {"hold-write", path, "HELD"},  // our writer, in a group: it holds the turn
        {"sqlite-write", path},        // another program's: SQLite's own lock
    };
    for (const Strings& args : holders) {
        Helper holder(args);
        ASSERT_EQ(holder.readLine(), "ready") << args[0];
        const auto start = Clock::now();
        EXPECT_EQ(writer.Insert(makeRecord({.code = "B"})), status::RecordInUse) << args[0];
        const auto waited = msSince(start);
        EXPECT_GE(waited, 80) << args[0];
        EXPECT_LT(waited, 2000) << args[0];
    }
    EXPECT_EQ(writer.Insert(makeRecord({.code = "B"})), status::Success) << writer.lastError();
}

TEST_F(RecordFileQueueTest, AnOpenOfAFileAnotherProgramHoldsExclusivelyGives84Promptly) {
    ASSERT_EQ(file.Close(), status::Success);
    ::unsetenv("KESTRIX_LOCK_WAIT_MS");
    {
        Helper holder({"sqlite-exclusive", path});
        ASSERT_EQ(holder.readLine(), "ready");
        const auto start = Clock::now();
        EXPECT_EQ(file.Open(path), status::RecordInUse) << file.lastError();
        EXPECT_LT(msSince(start), 2000);
        EXPECT_FALSE(file.isOpen());
    }
    // Nothing of the file was set aside or lost meanwhile.
    ASSERT_EQ(file.Open(path), status::Success) << file.lastError();
    EXPECT_EQ(codes(), Strings{"A"});
    std::string why;
    EXPECT_EQ(CheckRecordFile(path, why), status::Success) << why;
}

// Every way out of a write, in or out of a group, gives the turn back: another
// process's write (waiting 200 ms) gets in after each. Another RecordFile of this
// process keeps the file's descriptors open throughout, so that no turn is given back
// merely because its descriptor was closed.
TEST_F(RecordFileQueueTest, EveryWayOutOfAWriteGivesTheTurnBack) {
    RecordFile keeper;
    ASSERT_EQ(keeper.Open(path), status::Success);
    const Bytes a = makeRecord({.code = "A"});
    struct Case {
        const char* what;
        std::function<Status()> run;
        Status expected;
    };
    const std::vector<Case> cases = {
        {"an insert of a duplicate key", [&] { return file.Insert(a); }, status::DuplicateKey},
        {"an insert of the wrong length", [&] { return file.Insert(Bytes(3, ' ')); },
         status::RecordBuffer},
        {"an update with no current record",
         [&] {
             (void)file.GetEqual(kCodeKey, makeRecord({.code = "NONE"}));
             return file.Update(a);
         },
         status::NoCurrentRecord},
        {"an update changing a key that may not change",
         [&] {
             (void)file.GetEqual(kCodeKey, a);
             return file.Update(makeRecord({.code = "Z"}));
         },
         status::NotModifiable},
        {"an update of a record changed elsewhere since it was read",
         [&] {
             (void)file.GetEqual(kCodeKey, a);
             EXPECT_EQ(Helper({"change-first", path}).readLine(), "0");
             return file.Update(makeRecord({.code = "A", .note = "lost"}));
         },
         status::Conflict},
        {"a delete of a record deleted elsewhere since it was read",
         [&] {
             (void)file.GetEqual(kCodeKey, a);
             EXPECT_EQ(Helper({"delete-first", path}).readLine(), "0");
             return file.Delete();
         },
         status::Conflict},
        {"a group rolled back",
         [&] {
             (void)file.BeginGroup();
             EXPECT_EQ(file.Insert(makeRecord({.code = "RB"})), status::Success);
             return file.RollbackGroup();
         },
         status::Success},
        {"a group committed after a write of it failed",
         [&] {
             (void)file.BeginGroup(RecordFile::GroupStart::FirstOperation);
             (void)file.GetFirst(kCodeKey);
             EXPECT_EQ(file.Insert(Bytes(3, ' ')), status::RecordBuffer);
             return file.CommitGroup();
         },
         status::Success},
        {"a group that could not begin beside another program's writer",
         [&] {
             Helper other({"sqlite-write", path});
             EXPECT_EQ(other.readLine(), "ready");
             return file.BeginGroup(RecordFile::GroupStart::Now);
         },
         status::RecordInUse},
        {"a check of whether the file can be written", [&] { return file.CheckWritable(); },
         status::Success},
        {"a check in a group that has not locked yet (the group stays open)",
         [&] {
             (void)file.BeginGroup();
             return file.CheckWritable();
         },
         status::Success},
        {"a close with a group open that wrote",
         [&] {
             EXPECT_EQ(file.Insert(makeRecord({.code = "G1"})), status::Success);
             return file.Close();
         },
         status::Success},
        {"a close with a group open that locked at once",
         [&] {
             (void)file.BeginGroup(RecordFile::GroupStart::Now);
             return file.Close();
         },
         status::Success},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(c.run(), c.expected) << c.what << ": " << file.lastError();
        EXPECT_EQ(insertElsewhere("E" + std::to_string(i)), "0") << "after " << c.what;
        if (!file.isOpen()) {
            ASSERT_EQ(file.Open(path), status::Success) << file.lastError();
        }
    }
    EXPECT_EQ(file.Insert(makeRecord({.code = "LAST"})), status::Success) << file.lastError();
    std::string why;
    EXPECT_EQ(CheckRecordFile(path, why), status::Success) << why;
}

// SQLite rolls a whole group back when the disk fills under it; the turn goes with it,
// although the group has not been ended yet.
TEST_F(RecordFileQueueTest, AGroupSQLiteRolledBackGivesTheTurnBack) {
    Helper filler({"fill", path, "1048576", "held"});
    std::istringstream failed(filler.readLine());
    long inserted = 0;
    int status = -1;
    failed >> inserted >> status;
    ASSERT_EQ(status, status::DiskFull) << inserted;
    EXPECT_EQ(file.Insert(makeRecord({.code = "B"})), status::Success) << file.lastError();
    filler.closeInput();
    EXPECT_EQ(filler.readLine(), "18");  // the commit tells that the group was lost
    EXPECT_EQ(codes(), (Strings{"A", "B"}));
}

TEST_F(RecordFileQueueTest, AProcessKilledWhileItHoldsOrAwaitsTheTurnLeavesTheQueueFree) {
    Helper holder({"hold-write", path, "HELD"});
    ASSERT_EQ(holder.readLine(), "ready");
    Helper waiter({"insert", path, "WAITER", "60000"});
    ASSERT_EQ(waiter.readLine(), "opened");
    ASSERT_TRUE(someoneBlockedOn(path));
    waiter.kill();
    holder.kill();
    EXPECT_EQ(file.Insert(makeRecord({.code = "B"})), status::Success) << file.lastError();
    EXPECT_EQ(insertElsewhere("C"), "0");
    EXPECT_EQ(codes(), (Strings{"A", "B", "C"}));
    std::string why;
    EXPECT_EQ(CheckRecordFile(path, why), status::Success) << why;
}

// A wait of ours that timed out, at the turn or behind another waiter at the gate,
// keeps no place in the queue.
TEST_F(RecordFileQueueTest, AWriteThatGave84KeepsNoPlaceInTheQueue) {
    {
        Helper holder({"hold-write", path, "HELD"});
        ASSERT_EQ(holder.readLine(), "ready");
        EXPECT_EQ(file.Insert(makeRecord({.code = "B"})), status::RecordInUse);
        Helper waiter({"insert", path, "WAITER", "60000"});
        ASSERT_EQ(waiter.readLine(), "opened");
        ASSERT_TRUE(someoneBlockedOn(path));
        EXPECT_EQ(file.Insert(makeRecord({.code = "B"})), status::RecordInUse);
        holder.kill();
        EXPECT_EQ(waiter.readLine(), "0");  // next in the queue
    }
    EXPECT_EQ(insertElsewhere("C"), "0");
    EXPECT_EQ(file.Insert(makeRecord({.code = "B"})), status::Success) << file.lastError();
    EXPECT_EQ(codes(), (Strings{"A", "B", "C", "WAITER"}));
}

TEST_F(RecordFileQueueTest, TwoRecordFilesInOneProcessTakeTurnsAsTwoProcessesDo) {
    RecordFile second;
    ASSERT_EQ(second.Open(path), status::Success);
    second.setLockWait(150);
    ASSERT_EQ(file.BeginGroup(RecordFile::GroupStart::Now), status::Success);
    ASSERT_EQ(file.Insert(makeRecord({.code = "G"})), status::Success);
    const auto start = Clock::now();
    EXPECT_EQ(second.Insert(makeRecord({.code = "S"})), status::RecordInUse);
    EXPECT_GE(msSince(start), 120);
    EXPECT_LT(msSince(start), 2000);
    ASSERT_EQ(file.CommitGroup(), status::Success);
    EXPECT_EQ(second.Insert(makeRecord({.code = "S"})), status::Success) << second.lastError();

    // A write waiting in another thread gets in once the group commits, long before
    // its wait is over.
    ASSERT_EQ(file.BeginGroup(RecordFile::GroupStart::Now), status::Success);
    second.setLockWait(20000);
    auto waiting = std::async(std::launch::async, [&] {
        const auto begun = Clock::now();
        const Status s = second.Insert(makeRecord({.code = "T"}));
        return std::make_pair(s, msSince(begun));
    });
    ASSERT_TRUE(someoneBlockedOn(path));
    ASSERT_EQ(file.Insert(makeRecord({.code = "H"})), status::Success);
    ASSERT_EQ(file.CommitGroup(), status::Success);
    const auto [s, waited] = waiting.get();
    EXPECT_EQ(s, status::Success) << second.lastError();
    EXPECT_LT(waited, 10000);
    EXPECT_EQ(codes(), (Strings{"A", "G", "H", "S", "T"}));
}

// Every 10,000 journal pages a commit leaves a checkpoint due. The writer runs it only
// after giving its turn back, so our other writers do not wait through it (70 to 400 ms
// here). The wait beside is 5 s, not the default: a commit that starts the journal
// over syncs its header while it holds the lock, and on a loaded machine such a sync
// took a writer past a second (strace: thousands of fdatasync, the slowest 0.4 s
// here); the figure shows the worst wait.
TEST_F(RecordFileQueueTest, AWriteBesideACommitThatCheckpointsIsNotKeptOutByIt) {
    RecordFile beside;
    beside.setLockWait(5000);
    ASSERT_EQ(beside.Open(path), status::Success);
    std::atomic<bool> done{false};
    auto besideWrites = std::async(std::launch::async, [&] {
        long long worst = 0;
        int refused = 0;
        for (int i = 0; !done; ++i) {
            const auto start = Clock::now();
            if (beside.Insert(makeRecord({.code = "B" + std::to_string(i)})) ==
                status::RecordInUse) {
                ++refused;
            }
            worst = std::max(worst, msSince(start));
            std::this_thread::sleep_for(1ms);
        }
        return std::make_pair(refused, worst);
    });
    int refused = 0;
    long long slowestCommit = 0;
    for (int i = 0; i < 6000; ++i) {  // about six checkpoints
        const auto start = Clock::now();
        if (file.Insert(makeRecord({.code = "C" + std::to_string(i)})) == status::RecordInUse)
            ++refused;
        slowestCommit = std::max(slowestCommit, msSince(start));
    }
    done = true;
    const auto [besideRefused, besideWorst] = besideWrites.get();
    std::cout << "[ figure ] the slowest commit took " << slowestCommit
              << " ms; the writer beside waited up to " << besideWorst << " ms\n";
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(besideRefused, 0);
}

TEST_F(RecordFileQueueTest, CheckWritableTakesTheLockWritingNothing) {
    EXPECT_EQ(RecordFile().CheckWritable(), status::NotOpen);
    const auto bytes = [&] { return checksum(path) + checksum(path + "-wal"); };
    std::string before = bytes();
    EXPECT_EQ(file.CheckWritable(), status::Success) << file.lastError();
    EXPECT_EQ(bytes(), before);

    struct Holder {
        Strings args;
        int waitMs;
    };
    const Holder holders[] = {
        {{"hold-write", path, "HELD1"}, 0},
        {{"hold-write", path, "HELD2"}, 50},
        {{"sqlite-write", path}, 0},
        {{"sqlite-write", path}, 50},
    };
    for (const Holder& h : holders) {
        Helper holder(h.args);
        ASSERT_EQ(holder.readLine(), "ready") << h.args[0];
        file.setLockWait(h.waitMs);
        before = bytes();
        const auto start = Clock::now();
        EXPECT_EQ(file.CheckWritable(), status::RecordInUse) << h.args[0] << ", " << h.waitMs;
        EXPECT_FALSE(file.lastError().empty());
        EXPECT_GE(msSince(start), h.waitMs * 8 / 10) << h.args[0];
        EXPECT_LT(msSince(start), 2000) << h.args[0];
        EXPECT_EQ(bytes(), before) << h.args[0];
    }
    EXPECT_EQ(file.CheckWritable(), status::Success) << file.lastError();
}

// A file or a journal's side file that cannot be written: CheckWritable says 46 as a
// write would, before anything is written.
TEST_F(RecordFileQueueTest, CheckWritableGives46WhenTheFileOrItsJournalIsImmutable) {
    for (const char* suffix : {"", "-shm", "-wal"}) {
        const std::string target = path + suffix;
        // Another process keeps the side files while this one opens the file anew.
        Helper keeper({"hold-open", path});
        ASSERT_EQ(keeper.readLine(), "ready");
        ASSERT_EQ(file.Close(), status::Success);
        ASSERT_TRUE(fs::exists(target)) << target;
        if (const auto error = setImmutable(target, true)) {
            ASSERT_EQ(file.Open(path), status::Success);
            GTEST_SKIP() << "the immutable attribute cannot be set here: " << *error;
        }
        const std::string before = checksum(path);
        const Status open = file.Open(path);
        const Status check = open == status::Success ? file.CheckWritable() : open;
        const std::string why = file.lastError();
        const Status write =
            open == status::Success ? file.Insert(makeRecord({.code = "NEW"})) : open;
        (void)file.Close();
        setImmutable(target, false);
        EXPECT_EQ(open, status::Success) << suffix << ": " << why;
        EXPECT_EQ(check, status::AccessDenied) << suffix << ": " << why;
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(write, status::AccessDenied) << suffix;
        EXPECT_EQ(checksum(path), before) << suffix;
        ASSERT_EQ(file.Open(path), status::Success) << file.lastError();
    }
    EXPECT_EQ(file.CheckWritable(), status::Success) << file.lastError();
    EXPECT_EQ(codes(), Strings{"A"});
}

}  // namespace
}  // namespace kx
