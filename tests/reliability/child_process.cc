/*
 * Starts a program with its output on a pipe and follows it until it ends. What the pipe delivers
 * is gathered by fill() in pending_, from which readLine and readRest take their text, so the two
 * can be mixed without loss. Exit is tracked apart from output: wait, running and the destructor
 * reap the process, and once reaped_ is set its pid, which the system may reuse, is no longer
 * signalled.
 */
#include "tests/reliability/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace kx::test {
namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    // Clamped at 0 because poll takes a negative timeout as waiting forever.
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::optional<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                std::string& error, Errors errors) {
    if (argv.empty()) {
        error = "no program named";
        return std::nullopt;
    }
    int pipeFds[2];
    // Close-on-exec keeps the pipe out of other children; a write end held there would delay the
    // end of output. The dup2 copies do not inherit the flag.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return std::nullopt;
    }
    std::vector<char*> args;
    // Built before the fork, since allocating memory in the child is not async-signal-safe.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would come; the changed
        // parent pid reveals it.
        if (::getppid() != parent) ::_exit(126);
        ::dup2(pipeFds[1], STDOUT_FILENO);
        if (errors == Errors::WithOutput) ::dup2(pipeFds[1], STDERR_FILENO);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    return ChildProcess(pid, pipeFds[0]);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      out_(other.out_),
      reaped_(other.reaped_),
      outputEnded_(other.outputEnded_),
      pending_(std::move(other.pending_)) {
    // The emptied source must neither kill the child nor close the pipe when it is destroyed.
    other.pid_ = -1;
    other.out_ = -1;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) ::close(out_);
}

bool ChildProcess::fill(Millis timeout) {
    if (outputEnded_) return false;
    pollfd p{out_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    // A timeout leaves outputEnded_ false, which is how callers tell it from the end of the
    // output.
    if (ready <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) {
        // An interrupted read counts as progress, so the caller tries again.
        if (n < 0 && errno == EINTR) return true;
        outputEnded_ = true;
        return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

bool ChildProcess::readLine(std::string& line, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto eol = pending_.find('\n');
        if (eol != std::string::npos) {
            line = pending_.substr(0, eol);
            pending_.erase(0, eol + 1);
            return true;
        }
        // An unfinished last line stays in pending_, where readRest finds it.
        if (!fill(Millis(remainingMs(deadline)))) return false;
    }
}

bool ChildProcess::readRest(std::string& out, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!outputEnded_ && Clock::now() < deadline) fill(Millis(remainingMs(deadline)));
    out = std::move(pending_);
    pending_.clear();
    return outputEnded_;
}

void ChildProcess::signal(int sig) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

// False also when the child was reaped earlier, by running() for instance, which discards the
// status. waitpid has no timeout, so it is polled every millisecond, at least once.
bool ChildProcess::wait(int& waitStatus, Millis timeout) {
    if (reaped_) return false;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const pid_t r = ::waitpid(pid_, &waitStatus, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            return true;
        }
        if (r < 0 && errno != EINTR) return false;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(Millis(1));
    }
}

bool ChildProcess::running() {
    if (reaped_) return false;
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

std::string describeWaitStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) return "exit " + std::to_string(WEXITSTATUS(waitStatus));
    if (WIFSIGNALED(waitStatus)) return "signal " + std::to_string(WTERMSIG(waitStatus));
    return "status " + std::to_string(waitStatus);
}

}  // namespace kx::test
