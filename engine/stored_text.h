#pragma once
// A text kept where record files are kept, under a name of its own: the data
// dictionary on a server ("URL#dictionary.toml"), beside the store's files there. On a
// disk, a text is an ordinary file, and none of this applies.

#include <string>

#include "engine/status.h"

namespace kx {

// Whether `location` names a text kept by the record engine's storage (a server), rather
// than a file of this machine's disks.
bool isStoredText(const std::string& location);

// Reads the text whole. 0; 11 a bad location, or one on a disk; 12 none of that name;
// 46; 2; `why` says what failed.
[[nodiscard]] Status ReadStoredText(const std::string& location, std::string& text,
                                    std::string& why);
// Writes the text whole in one transaction, replacing one of that name. As ReadStoredText.
[[nodiscard]] Status WriteStoredText(const std::string& location, const std::string& text,
                                     std::string& why);

}  // namespace kx
