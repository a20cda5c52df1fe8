#pragma once
// A test's helper program in a second process, its standard input and output on
// pipes. Header-only, so that tests without Qt (the engine's) can use it too.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kx::test {

class PipedChild {
public:
    PipedChild(const char* program, std::vector<std::string> args) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            std::vector<char*> argv{const_cast<char*>(program)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;
    // Closing its input tells the child to finish; it is then waited for.
    ~PipedChild() {
        closeInput();
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        if (fromChild_ >= 0) ::close(fromChild_);
    }

    // The next line the child writes, without its line end; empty at the end.
    std::string readLine() {
        std::string line;
        char c;
        while (::read(fromChild_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    bool send(const std::string& text) {
        return ::write(toChild_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void closeInput() {
        if (toChild_ >= 0) ::close(toChild_);
        toChild_ = -1;
    }
    void kill() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Its exit code, or -1 when it did not exit normally.
    int wait() {
        closeInput();
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
};

}  // namespace kx::test
