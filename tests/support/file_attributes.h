#pragma once
// File attributes that tests set on real files to make them unwritable even for root.

#include <optional>
#include <string>

namespace kx::test {

// Sets or clears the immutable attribute (which stops root as well). The system's
// reason when the file system or this process's capabilities do not allow it.
std::optional<std::string> setImmutable(const std::string& path, bool on);

}  // namespace kx::test
