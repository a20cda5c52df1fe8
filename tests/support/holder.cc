/*
 * Runs file_holder as a child and follows it by its output. The constructor waits up to ten
 * seconds for the first line, letGo() ends the child by closing its input, and release() ends it
 * by killing it.
 */
#include "tests/support/holder.h"

#include <sys/wait.h>

namespace kx::test {

Holder::Holder(const std::vector<std::string>& arguments)
    : process_(commandLine(KX_FILE_HOLDER, arguments)) {
    if (process_.pid() < 0) {
        state_ = "the holder did not start: " + process_.startError();
    } else if (!process_.readLine(state_, Millis(10'000))) {
        state_ = "no answer from the holder";
    }
}

std::string Holder::letGo() {
    if (!process_.running()) return "the holder had ended";
    process_.closeInput();
    std::string rest;
    int status = 0;
    if (!process_.readRest(rest, Millis(5000)) || !process_.wait(status, Millis(5000))) {
        return "the holder did not end in time";
    }
    std::string last;
    std::size_t from = 0;
    // Empty lines are passed over, and text after the final line end is not counted: a rest of
    // "committed\n" gives "committed".
    for (std::size_t eol; (eol = rest.find('\n', from)) != std::string::npos; from = eol + 1) {
        if (eol > from) last = rest.substr(from, eol - from);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the holder failed: " + last;
    return last;
}

bool Holder::release() {
    process_.kill();
    return !process_.running();
}

}  // namespace kx::test
