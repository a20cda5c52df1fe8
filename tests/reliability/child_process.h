#pragma once
// Real child processes for the reliability tests: started with their output on a
// pipe, waited on with a timeout, killed when the test is done with them (or when the
// test process itself dies: no straggler outlives a failed test).

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kx::test {

using Millis = std::chrono::milliseconds;

class ChildProcess {
public:
    // Starts argv[0] (a path) with the arguments that follow. Its standard output comes
    // to us; its standard error is ours, or comes to us with its output. Empty with
    // `error` set when it cannot be started.
    enum class Errors { Ours, WithOutput };
    static std::optional<ChildProcess> start(const std::vector<std::string>& argv,
                                             std::string& error, Errors errors = Errors::Ours);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ~ChildProcess();  // a child still running is killed (SIGKILL) and reaped

    pid_t pid() const { return pid_; }

    // The next line of output, without its line end. False at the end of the output or
    // when none came within `timeout`.
    bool readLine(std::string& line, Millis timeout);
    // Everything the child writes until it closes its output. False when it did not
    // close it within `timeout` (what came is kept in `out`).
    bool readRest(std::string& out, Millis timeout);

    void signal(int sig);
    // Waits for the child to end. True with its wait status (as waitpid gives it) when
    // it ended within `timeout`.
    bool wait(int& waitStatus, Millis timeout);
    bool running();

private:
    ChildProcess(pid_t pid, int outFd) : pid_(pid), out_(outFd) {}
    // Reads what is there into pending_; false at the end of the output or on timeout.
    bool fill(Millis timeout);

    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    bool outputEnded_ = false;
    std::string pending_;
};

// A wait status in words: "exit 0", "signal 9".
std::string describeWaitStatus(int waitStatus);

}  // namespace kx::test
