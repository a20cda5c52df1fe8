#pragma once
// The path layer: the suite's Windows paths ("C:\Kestrix\Data\", "\\server\share\x")
// stay text everywhere and are turned into local paths only when a file is touched.
//   - "\" and "/" both separate folders;
//   - "X:\rest" maps through setting POS/Drives/X, else $XDG_DATA_HOME/kestrix/drive_x;
//   - "\\server\share\rest" maps through setting POS/Drives/"\\server\share"; an
//     unmapped one does not exist;
//   - "/..." (or "\...") is already local; anything else is relative to the current
//     folder;
//   - "." and ".." are settled on the text; ".." goes no higher than the root of a
//     drive, a share or "/";
//   - when the exact name is missing, each part is looked up again without regard to
//     ASCII case (the first such name in byte order when several match). The folders
//     that exist are found; from the first missing part on, the rest stays as written,
//     so a new file keeps the name as written.
// A path that ends with a separator keeps a final "/".
// A drive or share mapped to a database server ("S=postgresql://kestrix@host/kestrix")
// leads to a file there: the local path is the server's address, "#", and the rest of
// the path in lower case with "/" between its parts ("postgresql://...#data/inventory.btr");
// the record engine opens it on the server. Whether a file is there is the record
// manager's to tell (recordmgr/exist.h): this layer only names it.

#include <QString>
#include <cstdint>
#include <string>

#include "platform/server_address.h"  // isServerLocation: a path that names a file on a server

namespace kx {

// The local path for a suite path; empty when it cannot exist (unmapped UNC, NUL).
std::string localPath(const QString& suitePath);

// Whether a file (not a folder) is at the local path `local` on this machine's disks;
// false for a server location, which names no such file. The suite's file test, Exist,
// builds on it (recordmgr/exist.h).
bool localFileExists(const std::string& local);

// The folder of the running executable, ending with "/"; or the folder set below.
QString programFolder();
// Makes a local folder count as the program's folder from now on: an installed program
// working in a store's folder as the suite's installation there would (costupdater
// --store-folder).
void setProgramFolder(const QString& localFolder);
QString currentFolder();  // the process's working folder, without a final "/"
// Makes a local folder the working folder; false when it cannot (missing, no access).
bool setCurrentFolder(const QString& localFolder);

}  // namespace kx
