/*
 * Maps a suite path to a local one, then asks the record engine about server locations and the
 * path layer about the rest.
 */
#include "recordmgr/exist.h"

#include "engine/record_file.h"
#include "platform/paths.h"

namespace kx {

std::int16_t Exist(const QString& suitePath) {
    const std::string local = localPath(suitePath);
    if (isServerLocation(local)) return RecordFile::Exists(local) ? -1 : 0;
    return localFileExists(local) ? -1 : 0;
}

}  // namespace kx
