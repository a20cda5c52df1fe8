// The path layer maps any suite path to a local path or to nothing, never a crash.
#include <QString>
#include <cstddef>
#include <cstdint>

#include "platform/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString path = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    const std::string local = kx::localPath(path);
    if (local.find('\0') != std::string::npos) __builtin_trap();
    (void)kx::Exist(path);
    return 0;
}
