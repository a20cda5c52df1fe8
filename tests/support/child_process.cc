/*
 * Runs a helper program by fork and exec with pipes on its standard streams, and bounds reads and
 * waits by steady-clock deadlines. launch() makes the pipes and the child; fill() then moves
 * whatever bytes are ready into pending_ or errors_, and readLine() and readRest() take their text
 * from pending_. The calls that end or watch the child share reaped_, set once waitpid has
 * collected it.
 */
#include "tests/support/child_process.h"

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

// Never negative, because poll takes a negative timeout as "wait for ever": 40 ms past the
// deadline gives 0, not -40.
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

void closeBoth(int fds[2]) {
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace

std::optional<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                std::string& error, Errors errors, Input input) {
    ChildProcess child;
    if (!child.launch(argv, errors, input)) {
        error = child.startError_;
        return std::nullopt;
    }
    // Moved into the optional; the move leaves pid_ at -1 here, so this local's destructor does
    // not kill the child just started.
    return child;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Errors errors, Input input) {
    launch(argv, errors, input);
}

bool ChildProcess::launch(const std::vector<std::string>& argv, Errors errors, Input input) {
    if (argv.empty()) {
        startError_ = "no program named";
        return false;
    }
    int outFds[2];
    // -1 marks a pipe not made. The cleanup below tests it, and in_ and err_ take it over when no
    // such pipe was asked for.
    int inFds[2] = {-1, -1};
    int errFds[2] = {-1, -1};
    if (::pipe2(outFds, O_CLOEXEC) != 0) {
        startError_ = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // The errors pipe comes last, so when a step here fails only the output pipe and perhaps the
    // input pipe are open.
    if ((input == Input::Pipe && ::pipe2(inFds, O_CLOEXEC) != 0) ||
        (errors == Errors::Apart && ::pipe2(errFds, O_CLOEXEC) != 0)) {
        startError_ = std::string("pipe: ") + std::strerror(errno);
        closeBoth(outFds);
        if (inFds[0] >= 0) closeBoth(inFds);
        return false;
    }
    // Built before the fork, since allocating memory is not async-signal-safe in the child. The
    // pointers borrow argv's strings.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) {
        startError_ = std::string("fork: ") + std::strerror(errno);
        closeBoth(outFds);
        if (input == Input::Pipe) closeBoth(inFds);
        if (errors == Errors::Apart) closeBoth(errFds);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec. dup2 clears close-on-exec on
        // the copies, so the child keeps exactly its standard streams.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl took effect would never trigger the death signal; the
        // changed parent pid shows it.
        if (::getppid() != parent) ::_exit(126);
        ::dup2(outFds[1], STDOUT_FILENO);
        if (errors == Errors::WithOutput) ::dup2(outFds[1], STDERR_FILENO);
        if (errors == Errors::Apart) ::dup2(errFds[1], STDERR_FILENO);
        if (input == Input::Pipe) ::dup2(inFds[0], STDIN_FILENO);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(outFds[1]);
    if (input == Input::Pipe) ::close(inFds[0]);
    // With this write end still open here, the errors would never reach their end and readRest()
    // would run to its timeout.
    if (errors == Errors::Apart) ::close(errFds[1]);
    // A failed exec also gets this far: it shows later, as exit code 127.
    pid_ = pid;
    out_ = outFds[0];
    in_ = inFds[1];
    err_ = errFds[0];
    return true;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      out_(other.out_),
      in_(other.in_),
      err_(other.err_),
      reaped_(other.reaped_),
      outputEnded_(other.outputEnded_),
      pending_(std::move(other.pending_)),
      errors_(std::move(other.errors_)),
      startError_(std::move(other.startError_)) {
    other.pid_ = -1;
    other.out_ = -1;
    other.in_ = -1;
    other.err_ = -1;
}

ChildProcess::~ChildProcess() {
    if (in_ >= 0) {
        closeInput();
        int st;
        wait(st, kChildWait);
    }
    // Does nothing if the wait above reaped the child. Without an input pipe there was no wait,
    // and a running child is killed at once.
    kill();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
}

bool ChildProcess::fill(Millis timeout) {
    pollfd fds[2];
    nfds_t count = 0;
    if (!outputEnded_ && out_ >= 0) fds[count++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[count++] = {err_, POLLIN, 0};
    if (count == 0 || ::poll(fds, count, static_cast<int>(timeout.count())) <= 0) return false;
    for (nfds_t i = 0; i < count; ++i) {
        // A hang-up sets revents too, so a closed pipe is read as well and gives 0, its end.
        if (fds[i].revents == 0) continue;
        char buffer[65536];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        const bool isOutput = fds[i].fd == out_;
        if (n > 0) {
            (isOutput ? pending_ : errors_).append(buffer, static_cast<std::size_t>(n));
        } else if (isOutput) {
            outputEnded_ = true;
        } else {
            ::close(err_);
            err_ = -1;
        }
    }
    // True also when only errors or an end came, so callers must look at pending_ again.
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
        // Buffered lines are handed out before the end counts. For "a\nb" and then the end, the
        // first call gives "a", the next false, and "b" stays for readRest().
        if (outputEnded_ || !fill(Millis(remainingMs(deadline)))) return false;
    }
}

std::string ChildProcess::readLine(Millis timeout) {
    std::string line;
    return readLine(line, timeout) ? line : std::string();
}

bool ChildProcess::readRest(std::string& out, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    // Reads both pipes together, so a child cannot block on a full errors pipe while its output is
    // awaited.
    while ((!outputEnded_ || err_ >= 0) && out_ >= 0 && Clock::now() < deadline)
        fill(Millis(remainingMs(deadline)));
    out = std::move(pending_);
    pending_.clear();
    return outputEnded_ && err_ < 0;
}

bool ChildProcess::send(const std::string& text) {
    return in_ >= 0 && ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void ChildProcess::closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

void ChildProcess::signal(int sig) {
    // kill with pid -1 would signal every process it may, and a reaped pid may belong to another
    // process by now.
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

void ChildProcess::kill() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    reaped_ = true;
}

bool ChildProcess::wait(int& waitStatus, Millis timeout) {
    if (pid_ <= 0 || reaped_) return false;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // waitpid has no timeout, so it is polled each millisecond. It comes before the deadline
        // test, so a zero timeout still checks once.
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

int ChildProcess::finish(Millis timeout) {
    closeInput();
    int status = 0;
    // Nothing reads the output during this wait: a child that writes more than the pipe holds must
    // be drained with readRest() first.
    if (!wait(status, timeout)) {
        kill();
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ChildProcess::running() {
    if (pid_ <= 0 || reaped_) return false;
    int st;
    // This reaps an ended child and drops its status, so a later wait() gives false and finish()
    // -1.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

std::vector<std::string> commandLine(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    return args;
}

std::string describeWaitStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) return "exit " + std::to_string(WEXITSTATUS(waitStatus));
    if (WIFSIGNALED(waitStatus)) return "signal " + std::to_string(WTERMSIG(waitStatus));
    return "status " + std::to_string(waitStatus);
}

}  // namespace kx::test
