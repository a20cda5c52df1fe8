/*
 * Lets a test call kxutil in its own process on files in a temporary folder, where SetUp puts the
 * dictionary first, and then look at the exit code, the captured output and the files left behind.
 */
#include "tests/tools/kxutil_fixture.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "engine/dictionary.h"
#include "engine/record_file.h"
#include "tools/command.h"
#include "tools/demo_dictionary.h"

namespace kx::testing {

void KxutilTest::SetUp() { writeFile(kDictionaryFileName, kDemoDictionary); }

Outcome KxutilTest::kxutil(const std::vector<std::string>& argv) {
    std::ostringstream out, err;
    tool::Io io{out, err};
    Outcome run;
    run.code = tool::runKxutil(argv, io);
    run.out = out.str();
    run.err = err.str();
    return run;
}

void KxutilTest::writeFile(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
}

std::string KxutilTest::readFile(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::int64_t KxutilTest::recordCount(const std::string& name) const {
    RecordFile file;
    // No file can hold -1 records, and EXPECT_EQ carries on after a failure, so this value can
    // reach the caller.
    std::int64_t n = -1;
    EXPECT_EQ(file.Open(path(name)), 0);
    EXPECT_EQ(file.RecordCount(n), 0);
    return n;
}

int lineCount(const std::string& text) {
    int n = 0;
    // Counts newlines, so text after the last one adds nothing: "a", newline, "b" gives 1.
    for (char c : text) n += c == '\n';
    return n;
}

}  // namespace kx::testing
