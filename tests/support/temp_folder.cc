/*
 * Makes a uniquely named folder and deletes it with its contents on destruction.
 */
#include "tests/support/temp_folder.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>

namespace kx::test {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "kx-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a modifiable buffer.
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

}  // namespace kx::test
