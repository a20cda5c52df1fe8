#include "engine/write_queue.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "engine/engine_start.h"

namespace kx {
namespace {

using Clock = std::chrono::steady_clock;

// SQLite locks bytes from 1 GiB on; these lie well above them, and beyond the end of
// any record file (which locks do not mind).
constexpr off_t kTurnByte = 0x7FFF0000;
constexpr off_t kGateByte = kTurnByte + 1;

// How often a blocked wait is interrupted to look at its deadline.
constexpr long kTickNs = 10'000'000;

bool setLock(int fd, off_t at, short type, bool wait) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = at;
    lock.l_len = 1;
    return ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0;
}

bool heldElsewhere(int err) { return err == EAGAIN || err == EACCES || err == EDEADLK; }

// A periodic timer that interrupts this thread's blocking lock call (the signal and its
// handler that startEngine() installed: engine/engine_start.h), so that a wait ends at
// its deadline. A tick that comes before the call blocks is caught by the next one. The
// signal is unblocked only while the timer lives; a tick still pending at its end is
// taken back, so it never interrupts anything else. Without the handler the timer is
// not armed: its signal would end the process.
class WaitTimer {
public:
    WaitTimer() {
        if (!engineStarted()) return;
        sigemptyset(&signal_);
        sigaddset(&signal_, writeQueueSignal());
        ::pthread_sigmask(SIG_UNBLOCK, &signal_, &saved_);
        unblocked_ = true;
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = writeQueueSignal();
        // glibc 2.36 has no name for the kernel's sigev_notify_thread_id but this field.
        event._sigev_un._tid = ::gettid();
        armed_ = ::timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
        if (armed_) {
            itimerspec ticks{};
            ticks.it_value.tv_nsec = kTickNs;
            ticks.it_interval.tv_nsec = kTickNs;
            armed_ = ::timer_settime(timer_, 0, &ticks, nullptr) == 0;
            if (!armed_) ::timer_delete(timer_);
        }
    }
    ~WaitTimer() {
        if (!unblocked_) return;
        ::pthread_sigmask(SIG_BLOCK, &signal_, nullptr);
        if (armed_) ::timer_delete(timer_);
        const timespec none{};
        while (::sigtimedwait(&signal_, nullptr, &none) > 0) {
        }
        ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    WaitTimer(const WaitTimer&) = delete;
    WaitTimer& operator=(const WaitTimer&) = delete;

    // Without a timer (no startEngine(), or none could be made) the wait falls back to
    // trying again every millisecond.
    bool armed() const { return armed_; }

private:
    sigset_t signal_{};
    sigset_t saved_{};
    timer_t timer_{};
    bool unblocked_ = false;
    bool armed_ = false;
};

Status lockFailure(int err, std::string& why) {
    why = std::string("cannot take the write lock: ") + std::strerror(err);
    return statusFromErrno(err);
}

// Locks the byte at `at` by the deadline.
Status lockBy(int fd, off_t at, Clock::time_point deadline, std::optional<WaitTimer>& timer,
              std::string& why) {
    if (setLock(fd, at, F_WRLCK, false)) return status::Success;
    if (!heldElsewhere(errno)) return lockFailure(errno, why);
    for (;;) {
        if (Clock::now() >= deadline) {
            why = "other writers kept the write lock beyond the wait";
            return status::RecordInUse;
        }
        if (!timer) timer.emplace();
        bool locked;
        if (timer->armed()) {
            locked = setLock(fd, at, F_WRLCK, true);
            if (!locked && errno != EINTR && !heldElsewhere(errno)) return lockFailure(errno, why);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            locked = setLock(fd, at, F_WRLCK, false);
            if (!locked && !heldElsewhere(errno)) return lockFailure(errno, why);
        }
        if (locked) return status::Success;
    }
}

}  // namespace

Status takeWriteTurn(int fd, int waitMs, std::string& why) {
    if (fd < 0) {
        why = "the file cannot be opened for writing";
        return status::AccessDenied;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    std::optional<WaitTimer> timer;
    if (Status s = lockBy(fd, kGateByte, deadline, timer, why); s != status::Success) return s;
    const Status s = lockBy(fd, kTurnByte, deadline, timer, why);
    setLock(fd, kGateByte, F_UNLCK, false);
    return s;
}

void giveWriteTurnBack(int fd) {
    if (fd >= 0) setLock(fd, kTurnByte, F_UNLCK, false);
}

}  // namespace kx
