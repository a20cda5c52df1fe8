// kxutil: the record manager's maintenance tool.
#include <iostream>
#include <string>
#include <vector>

#include "engine/engine_start.h"
#include "eventlog/set_aside_notice.h"
#include "tools/command.h"

// Runs the command given by the words after the program name, writing through cout and cerr, and
// makes its result the exit code.
int main(int argc, char** argv) {
    kx::startEngine();
    // Cout may now buffer apart from stdio, so mixing in printf could reorder the output.
    std::ios::sync_with_stdio(false);
    kx::installSetAsideNotice();
    const std::vector<std::string> words(argv + 1, argv + argc);
    kx::tool::Io io{std::cout, std::cerr};
    const int rc = kx::tool::runKxutil(words, io);
    std::cout.flush();
    return rc;
}
