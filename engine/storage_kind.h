#pragma once
// Inside the engine: the one place that tells, from a location, which storage keeps a
// record file there, and what that storage does with whole files. A path on this
// machine's disks leads to an SQLite database (sqlite_file.h), a "postgresql://...#NAME"
// to a PostgreSQL server (server_file.h); every decision the engine makes by location
// asks storageFor, so a third kind of storage is one more StorageKind here.

#include <memory>
#include <string>

#include "engine/file_backup.h"
#include "engine/file_copy.h"
#include "engine/record_backend.h"

struct sqlite3;

namespace kx {

class StorageKind {
public:
    virtual ~StorageKind() = default;

    // A closed per-file object of this kind, for RecordFile::Open to open.
    virtual std::unique_ptr<RecordBackend> newBackend() const = 0;
    // Whether `backend` is of this kind (a RecordFile reopened elsewhere changes kind).
    virtual bool made(const RecordBackend& backend) const = 0;

    // RecordFile::Create, Remove and Exists, and CheckRecordFile, for a location of this
    // kind: each returns what record_file.h says of it.
    virtual Status create(const std::string& location, const FileSpec& spec,
                          std::string* why) const = 0;
    virtual Status remove(const std::string& location, std::string* why) const = 0;
    virtual bool exists(const std::string& location) const = 0;
    virtual Status check(const std::string& location, std::string& why) const = 0;

    // Whether a file of this kind is one database file on this machine's disks: copied
    // whole page by page, with its journal's side files beside it (side_files.h).
    virtual bool isDatabaseFile() const = 0;

    // Texts kept where the record files are, under a name of their own (stored_text.h).
    virtual Status readText(const std::string& location, std::string& text,
                            std::string& why) const = 0;
    virtual Status writeText(const std::string& location, const std::string& text,
                             std::string& why) const = 0;

    // The new record file `dest` of this kind, made from `source` (open, in a snapshot)
    // and put in place whole where there is no file (CopyRecordFile, file_copy.h).
    virtual Status copyInto(RecordFile& source, const std::string& sourcePath,
                            const std::string& dest, JournalCopy journal, CopyProgress& progress,
                            CopiedFile& copied, CopyFailure& failure) const = 0;
    // RestoreRecordFile onto a location of this kind (file_backup.h).
    virtual Status restoreOnto(const std::string& backup, const std::string& path,
                               CopyProgress& progress, CopyFailure& failure) const = 0;
};

// The kind of storage `location` leads to.
const StorageKind& storageFor(const std::string& location);

// The two kinds there are.
class DiskStorage final : public StorageKind {
public:
    std::unique_ptr<RecordBackend> newBackend() const override;
    bool made(const RecordBackend& backend) const override;
    Status create(const std::string& location, const FileSpec& spec,
                  std::string* why) const override;
    Status remove(const std::string& location, std::string* why) const override;
    bool exists(const std::string& location) const override;
    Status check(const std::string& location, std::string& why) const override;
    bool isDatabaseFile() const override { return true; }
    Status readText(const std::string& location, std::string& text,
                    std::string& why) const override;
    Status writeText(const std::string& location, const std::string& text,
                     std::string& why) const override;
    Status copyInto(RecordFile& source, const std::string& sourcePath, const std::string& dest,
                    JournalCopy journal, CopyProgress& progress, CopiedFile& copied,
                    CopyFailure& failure) const override;
    Status restoreOnto(const std::string& backup, const std::string& path, CopyProgress& progress,
                       CopyFailure& failure) const override;
};

class ServerStorage final : public StorageKind {
public:
    std::unique_ptr<RecordBackend> newBackend() const override;
    bool made(const RecordBackend& backend) const override;
    Status create(const std::string& location, const FileSpec& spec,
                  std::string* why) const override;
    Status remove(const std::string& location, std::string* why) const override;
    bool exists(const std::string& location) const override;
    Status check(const std::string& location, std::string& why) const override;
    bool isDatabaseFile() const override { return false; }
    Status readText(const std::string& location, std::string& text,
                    std::string& why) const override;
    Status writeText(const std::string& location, const std::string& text,
                     std::string& why) const override;
    Status copyInto(RecordFile& source, const std::string& sourcePath, const std::string& dest,
                    JournalCopy journal, CopyProgress& progress, CopiedFile& copied,
                    CopyFailure& failure) const override;
    Status restoreOnto(const std::string& backup, const std::string& path, CopyProgress& progress,
                       CopyFailure& failure) const override;
};

// The SQLite connection of `file` when it is open on a disk; null otherwise.
::sqlite3* databaseOf(RecordFile& file);

// The SQLite checks of CheckRecordFile on a file on a disk (record_check.cc).
Status checkDatabaseFile(const std::string& path, std::string& why);

// The copy onto a server (server_staging.h): built under a temporary name there and put
// in place in one transaction; `replacing` the file there (a restore), whose mark it
// holds from the start, else only where there is none. Failures end "not restored" when
// replacing, else "nothing copied".
Status copyOntoServer(RecordFile& source, const std::string& sourcePath, const std::string& dest,
                      bool replacing, JournalCopy journal, CopyProgress& progress,
                      CopiedFile& copied, CopyFailure& failure);

// The failure `failure` set to `file`, `s` and `why`; `s`.
Status copyFailed(CopyFailure& failure, const std::string& file, Status s, std::string why,
                  bool withStatus = true);

// Every record of `source` (open, in a snapshot) at its position, and its journal
// unless left behind, into the record file without records at `temporary`, opened
// `mode`, in one group. 0, or the status with `why`; `sourceFailed` when it was the
// source that failed.
Status fillWithRecords(RecordFile& source, const std::string& temporary, OpenMode mode,
                       JournalCopy journal, CopyProgress& progress, CopiedFile& copied,
                       std::string& why, bool& sourceFailed);

}  // namespace kx
