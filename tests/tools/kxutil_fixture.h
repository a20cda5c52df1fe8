#pragma once
// A temporary folder (removed with everything in it) holding the demo dictionary, and kxutil run
// in-process on it.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace kx::testing {

struct Outcome {
    int code = 0;
    std::string out;
    std::string err;
};

class KxutilTest : public ::testing::Test {
protected:
    void SetUp() override;

    // Runs kxutil with these words (paths relative to the folder are made absolute
    // by the caller through path()).
    Outcome kxutil(const std::vector<std::string>& words);
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::string dictionaryDir() const { return dir_.string(); }
    void writeFile(const std::string& name, const std::string& bytes) const;
    std::string readFile(const std::string& name) const;
    // The records in the folder's record file `name`; a failure and -1 when it cannot
    // be opened or counted.
    std::int64_t recordCount(const std::string& name) const;

    test::TempFolder folder_;
    std::filesystem::path dir_{folder_.path()};
};

// The lines a run left on stderr.
int lineCount(const std::string& text);

}  // namespace kx::testing
