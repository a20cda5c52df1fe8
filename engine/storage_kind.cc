// The factory from a location to its storage, and each kind's own operations on whole
// files; their copies and restores are in file_copy.cc and file_backup.cc.

#include "engine/storage_kind.h"

#include <sys/stat.h>

#include "engine/server_file.h"
#include "engine/server_location.h"
#include "engine/sqlite_file.h"
#include "engine/sqlite_for_testing.h"
#include "engine/stored_text.h"

namespace kx {

// Every whole-file operation below starts from the object chosen here: a location goes in, and the
// kind that keeps it comes back as a shared object without state of its own. The two objects are
// function statics, built once on the first call even when threads race, so callers may keep the
// reference and must not delete it. Whatever isServerLocation turns down counts as a disk path;
// there is no error result.
const StorageKind& storageFor(const std::string& location) {
    static const DiskStorage disk;
    static const ServerStorage server;
    if (isServerLocation(location)) return server;
    return disk;
}

std::unique_ptr<RecordBackend> DiskStorage::newBackend() const {
    return std::make_unique<SqliteFile>();
}

// The pointer form of dynamic_cast yields null for another kind, where the reference form would
// throw.
bool DiskStorage::made(const RecordBackend& backend) const {
    return dynamic_cast<const SqliteFile*>(&backend) != nullptr;
}

Status DiskStorage::create(const std::string& location, const FileSpec& spec,
                           std::string* why) const {
    return SqliteFile::Create(location, spec, why);
}

Status DiskStorage::remove(const std::string& location, std::string* why) const {
    return SqliteFile::Remove(location, why);
}

bool DiskStorage::exists(const std::string& location) const {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts, while a folder, a device or
    // a dangling link does not. Any failure of stat, such as a folder that may not be searched,
    // also reads as false.
    return ::stat(location.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status DiskStorage::check(const std::string& location, std::string& why) const {
    return checkDatabaseFile(location, why);
}

// On a disk a text is a file of its own: not the engine's to keep.
Status DiskStorage::readText(const std::string& location, std::string&, std::string& why) const {
    // `text` is left as it was; only `why` and the status tell the caller.
    why = "\"" + location + "\" names no text kept by a server";
    return status::InvalidFileName;
}

Status DiskStorage::writeText(const std::string& location, const std::string&,
                              std::string& why) const {
    why = "\"" + location + "\" names no text kept by a server";
    return status::InvalidFileName;
}

std::unique_ptr<RecordBackend> ServerStorage::newBackend() const {
    return std::make_unique<ServerFile>();
}

bool ServerStorage::made(const RecordBackend& backend) const {
    return dynamic_cast<const ServerFile*>(&backend) != nullptr;
}

Status ServerStorage::create(const std::string& location, const FileSpec& spec,
                             std::string* why) const {
    return ServerFile::Create(location, spec, why);
}

Status ServerStorage::remove(const std::string& location, std::string* why) const {
    // ServerFile::Remove needs a string to write to, but `why` may be null here. A given `why` is
    // overwritten on success too.
    std::string reason;
    const Status s = ServerFile::Remove(location, reason);
    if (why) *why = reason;
    return s;
}

bool ServerStorage::exists(const std::string& location) const {
    bool exists = false;
    std::string why;
    // False also covers a server that could not be asked, and the reason is dropped, so false does
    // not prove that the name is free.
    return ServerFile::Exists(location, exists, why) == status::Success && exists;
}

Status ServerStorage::check(const std::string& location, std::string& why) const {
    return ServerFile::Check(location, why);
}

Status ServerStorage::readText(const std::string& location, std::string& text,
                               std::string& why) const {
    return ServerFile::ReadText(location, text, why);
}

Status ServerStorage::writeText(const std::string& location, const std::string& text,
                                std::string& why) const {
    return ServerFile::WriteText(location, text, why);
}

::sqlite3* databaseOf(RecordFile& file) {
    auto* sqlite = dynamic_cast<SqliteFile*>(&BackendAccess::of(file));
    return sqlite ? sqlite->rawHandle() : nullptr;
}

::sqlite3* sqliteConnectionForTesting(RecordFile& file) { return databaseOf(file); }

// Decided by the kind of location alone: true does not mean that the text exists.
bool isStoredText(const std::string& location) { return !storageFor(location).isDatabaseFile(); }

// No isStoredText check is needed first: a disk path reaches DiskStorage::readText, which answers
// 11.
Status ReadStoredText(const std::string& location, std::string& text, std::string& why) {
    return storageFor(location).readText(location, text, why);
}

Status WriteStoredText(const std::string& location, const std::string& text, std::string& why) {
    return storageFor(location).writeText(location, text, why);
}

}  // namespace kx
