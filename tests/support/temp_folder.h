#pragma once
// A fresh folder under the system's temporary folder for one test's files.

#include <string>

namespace kx::test {

// Removed with everything in it when the object goes, even after a test took away
// its own permissions. path() has no trailing "/". Aborts the test program when no
// folder can be made: no test can go on without one.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace kx::test
