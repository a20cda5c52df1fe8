#pragma once
// The suite's paths on kxutil's command line: "C:\Kestrix\Data\inventory.btr",
// "\\server\share\...", turned into the file they name through [Drives] of POS.ini by
// the one path layer (platform/paths.h), as the suite's programs find them. A plain
// Linux path, "-" and a server location ("postgresql://...#name") are taken as they are.

#include <string>

namespace kx::tool {

// Whether `word` is written as a suite path: a drive ("C:\...", "c:file") or a share
// ("\\server\share\...").
bool isSuitePath(const std::string& word);

// The file a suite path names, in `local`; true. False with `why` when it names nothing
// on this machine: a share [Drives] does not map, a drive it does not map whose default
// folder (where the programs would look) does not exist either, or settings that cannot
// be read. A word that is no suite path comes back as it is.
bool resolvePath(const std::string& word, std::string& local, std::string& why);

}  // namespace kx::tool
