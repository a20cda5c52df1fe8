// The path layer maps any suite path to a local path or to nothing, never a crash:
//  - a local path holds no NUL and no "." or ".." part;
//  - a drive path stays inside the drive's folder, however many ".." it holds;
//  - "/..." stays absolute.
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/paths.h"

namespace {

std::string dataHome;

bool hasDotPart(const std::string& path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "." || part == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Drive letters map under a folder of our own, which is empty, with no settings
    // that could map them elsewhere.
    char folder[] = "/tmp/kx-fuzz-paths-XXXXXX";
    if (mkdtemp(folder) == nullptr) std::abort();
    dataHome = folder;
    setenv("XDG_DATA_HOME", folder, 1);
    setenv("XDG_CONFIG_HOME", folder, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString path = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    const std::string local = kx::localPath(path);
    (void)kx::localFileExists(local);
    if (local.empty()) return 0;
    if (local.find('\0') != std::string::npos || hasDotPart(local)) __builtin_trap();
    if (path.size() >= 2 && path[1] == ':' && path[0].isLetter() && path[0].unicode() < 128) {
        const std::string drive = dataHome + "/kestrix/drive_" + char(path[0].toLower().unicode());
        if (local.compare(0, drive.size(), drive) != 0 ||
            (local.size() > drive.size() && local[drive.size()] != '/'))
            __builtin_trap();
    }
    if ((path.startsWith('/') || path.startsWith('\\')) && !path.startsWith("\\\\") &&
        !path.startsWith("//") && local[0] != '/')
        __builtin_trap();
    return 0;
}
