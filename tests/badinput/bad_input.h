#pragma once
// Shared by the bad-input tests: an installation with a few Inventory records, the
// update run started with every confirmation given, and files compared byte for byte.

#include <string>
#include <vector>

#include "tests/app/window_fixture.h"

namespace kx::test {

// A record with the fields the run may change set to known values.
Row item(const std::string& number, int store, const std::string& style);
// The fields record() reads back of such a record.
Row stored(const Row& row);
// The same record after the run applied cost 5 and retail 6 to it.
Row updated(const Row& row);

std::string fileBytes(const std::string& path);  // "<missing>" when it cannot be read
void writeFile(const std::string& path, const std::string& bytes);

class BadInputTest : public WindowTest {
protected:
    // Start with Yes to the backup and resale questions, and OK to the box at the end.
    void startAndConfirm();
    const MessageBoxSpec& lastMessage() const { return message(dialogs.shown.size() - 1); }
};

}  // namespace kx::test
