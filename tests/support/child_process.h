#pragma once
// A test's helper program in a second process: its standard output (and error, when
// asked) on a pipe, its standard input on a pipe when asked, every wait and read with
// a timeout, so that a hung helper fails its test instead of holding it. The pipes
// are close-on-exec: a helper started later never holds an earlier one's ends. The
// child dies with the test process, so no straggler outlives a failed test.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kx::test {

using Millis = std::chrono::milliseconds;

// Long enough for a loaded machine under the sanitizers, far below ctest's limit.
inline constexpr Millis kChildWait{30'000};

class ChildProcess {
public:
    // Its standard error: ours, on the pipe with its output, or on a pipe of its own
    // that errorOutput() gives.
    enum class Errors { Ours, WithOutput, Apart };
    // Its standard input: ours, or a pipe that send() writes and closeInput() closes.
    enum class Input { Ours, Pipe };

    // Starts argv[0] (a path) with the arguments that follow. Empty with `error` set
    // when it cannot be started.
    static std::optional<ChildProcess> start(const std::vector<std::string>& argv,
                                             std::string& error, Errors errors = Errors::Ours,
                                             Input input = Input::Ours);
    // The same for a helper the test talks to on its input: when it cannot be
    // started, pid() is -1, startError() says why, and every read finds the end.
    explicit ChildProcess(const std::vector<std::string>& argv, Errors errors = Errors::Ours,
                          Input input = Input::Pipe);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    // A child with an input pipe is told to finish by its closing and given kChildWait
    // to do so; one still running then is killed (SIGKILL) and reaped.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    const std::string& startError() const { return startError_; }

    // The next line of output, without its line end. False at the end of the output or
    // when none came within `timeout`.
    bool readLine(std::string& line, Millis timeout);
    // The same, empty at the end of the output or on timeout.
    std::string readLine(Millis timeout = kChildWait);
    // Everything the child writes until it closes its output (and its errors, when
    // apart). False when it did not close them within `timeout` (what came is kept in
    // `out`).
    bool readRest(std::string& out, Millis timeout);
    // What it wrote on its standard error, with Errors::Apart, so far as read.
    const std::string& errorOutput() const { return errors_; }

    // Writes to the child's input pipe; false when it is closed or not all was written.
    bool send(const std::string& text);
    void closeInput();

    void signal(int sig);
    // SIGKILL, then reaps it.
    void kill();
    // Waits for the child to end. True with its wait status (as waitpid gives it) when
    // it ended within `timeout`.
    bool wait(int& waitStatus, Millis timeout);
    // Closes its input and waits for it to end: its exit code, or -1 when it did not
    // exit normally within `timeout` (it is killed then).
    int finish(Millis timeout = kChildWait);
    bool running();

private:
    ChildProcess() = default;
    bool launch(const std::vector<std::string>& argv, Errors errors, Input input);
    // Reads what is there into pending_ (and errors_); false when nothing came within
    // `timeout` or both have ended.
    bool fill(Millis timeout);

    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    int err_ = -1;
    bool reaped_ = false;
    bool outputEnded_ = false;
    std::string pending_;
    std::string errors_;
    std::string startError_;
};

// `program` followed by `args`: an argv for ChildProcess.
std::vector<std::string> commandLine(const std::string& program, std::vector<std::string> args);

// A wait status in words: "exit 0", "signal 9".
std::string describeWaitStatus(int waitStatus);

}  // namespace kx::test
