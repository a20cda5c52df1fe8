// A second process for the Options tests: holds a record file open exclusively, as
// another workstation's program would, until its standard input closes.
//
//   inventory_holder FILE    prints "ready" once the file is held, "open <status>" if not

#include <iostream>
#include <string>

#include "engine/record_file.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    kx::RecordFile file;
    const kx::Status s = file.Open(argv[1], kx::OpenMode::Exclusive);
    if (s != kx::status::Success) {
        std::cout << "open " << s << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
