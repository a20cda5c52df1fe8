// A second process for the table control tests: a point-of-sale terminal on the
// Inventory table, talking over stdin and stdout. FILE is a suite path, as a terminal
// has it: a drive the settings map to a server leads to the file there.
//
//   sell DICTIONARY FILE ITEM STORE
//     Opens the table and prints "ready", waits for a line on stdin, then sells one
//     of the record (ITEM, STORE) as a terminal does: reads it by key 0, adds 1 to
//     "Quantity On Hand" and updates it (printing "writing" before the first
//     Update); on 80 (changed elsewhere since read) it reads it again and sells
//     again. Prints "sold <80s met> <last status>".
//   hold DICTIONARY FILE
//     Opens the table with write grouping, reads the first record (which takes the
//     write lock; on a server, the lock of the records read), prints the status, and
//     waits for stdin to close.

#include <QString>
#include <cstdio>
#include <iostream>
#include <string>

#include "engine/engine_start.h"
#include "recordmgr/vaccess.h"

namespace {

void open(kx::VAccess& inventory, const char* dictionary, const char* file) {
    inventory.setDictionaryPath(QString::fromLocal8Bit(dictionary));
    inventory.setTable(QStringLiteral("Inventory"));
    inventory.setFilePath(QString::fromLocal8Bit(file));
    if (const auto s = inventory.Open(); s != kx::status::Success) {
        std::cout << "open " << s << std::endl;
        std::exit(1);
    }
}

int sell(char** argv) {
    kx::VAccess inventory;
    open(inventory, argv[2], argv[3]);
    std::cout << "ready" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    int conflicts = 0;
    std::int16_t s = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        inventory.clearBuffer();
        inventory.setField(QStringLiteral("Item Number"), QString::fromLocal8Bit(argv[4]));
        inventory.setField(QStringLiteral("Store Number"), QString::fromLocal8Bit(argv[5]));
        if ((s = inventory.GetEqual()) != 0) break;
        if (attempt == 0) std::cout << "writing" << std::endl;
        const int quantity = inventory.Field(QStringLiteral("Quantity On Hand")).toInt();
        inventory.setField(QStringLiteral("Quantity On Hand"), QString::number(quantity + 1));
        if ((s = inventory.Update()) != 80) break;
        ++conflicts;
    }
    std::cout << "sold " << conflicts << " " << s << std::endl;
    return 0;
}

int hold(char** argv) {
    kx::VAccess inventory;
    open(inventory, argv[2], argv[3]);
    inventory.setKeyIndex(0);
    inventory.setWriteGrouping(true);
    std::cout << inventory.GetFirst() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    kx::startEngine();
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "sell" && argc == 6) return sell(argv);
    if (command == "hold" && argc == 4) return hold(argv);
    return 2;
}
