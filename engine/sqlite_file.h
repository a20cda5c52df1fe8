#pragma once
// The record file on this machine's disks: one SQLite database (record_file.h says
// what each operation promises; record_schema.h holds its tables).

#include <memory>
#include <string>

#include "engine/record_backend.h"

struct sqlite3;

namespace kx {

class SqliteFile final : public RecordBackend {
public:
    SqliteFile();
    ~SqliteFile() override;  // closes the file; an open group is committed

    [[nodiscard]] static Status Create(const std::string& path, const FileSpec& spec,
                                       std::string* why);
    [[nodiscard]] static Status Remove(const std::string& path, std::string* why);
    // Makes a new, empty record file in the empty file at `path`, one the caller has just
    // made under a name of its own to put in place itself (kxutil's copies): RecordFile's
    // Create without a temporary of its own. 0; 11; 59 `path` is not an empty file; 27,
    // 22, 24 as validateSpec says; 18, 46, 2 as Create.
    [[nodiscard]] static Status CreateInEmptyFile(const std::string& path, const FileSpec& spec,
                                                  std::string* why);

    Status Open(const std::string& path, OpenMode mode) override;
    Status Close() override;
    bool isOpen() const override;
    const FileSpec& spec() const override;

    Status GetEqual(int key, ByteView keyImage) override;
    Status GetGreaterOrEqual(int key, ByteView keyImage) override;
    Status GetFirst(int key) override;
    Status GetLast(int key) override;
    Status GetNext(int key) override;
    Status GetPrevious(int key) override;
    Status GetDirect(std::int64_t position) override;
    Status StepAfter(std::int64_t position) override;
    ByteView currentRecord() const override;
    std::int64_t currentPosition() const override;

    Status Insert(ByteView record) override;
    Status InsertAt(std::int64_t position, ByteView record) override;
    Status Update(ByteView record) override;
    Status Delete() override;

    void setLockWait(int ms) override;
    int lockWait() const override;
    Status CheckWritable() override;
    Status RecordCount(std::int64_t& count) override;

    Status BeginGroup(RecordFile::GroupStart start) override;
    Status CommitGroup() override;
    Status RollbackGroup() override;
    Status BeginSnapshot() override;
    Status EndSnapshot() override;

    Status BeginRun(const std::string& kind, std::int64_t undoes, const std::string& details,
                    std::int64_t& run) override;
    Status EndRun(const std::string& outcome, const std::string& moreDetails) override;
    std::int64_t journalRun() const override;
    Status runState(std::int64_t run, RunState& state) override;
    void setJournalReference(std::int64_t reference) override;
    Status JournalNote(std::int64_t line, const std::string& kind,
                       const std::string& text) override;

    const std::string& lastError() const override;
    // The file's SQLite connection, for the engine's own SQLite-only work (its checks,
    // its backups, its journal reader); null while closed.
    ::sqlite3* rawHandle() const;

    Status readRuns(std::int64_t only, std::vector<JournalRun>& runs, std::string& why) override;
    Status readChanges(std::int64_t run, bool newestFirst, std::int64_t cursor, int limit,
                       std::vector<StoredChange>& batch) override;
    Status readRepeatedChanges(std::int64_t run, std::vector<StoredChange>& rows) override;
    Status readNotes(std::int64_t run, std::int64_t cursor, int limit,
                     std::vector<std::pair<std::int64_t, JournalNoteRow>>& batch) override;
    Status checkJournal(std::string& why) override;
    Status readJournalRows(JournalRows::Kind kind, std::int64_t run, std::int64_t seq, int limit,
                           JournalRows& rows) override;
    Status writeJournalRows(const JournalRows& rows) override;

private:
    using GroupStart = RecordFile::GroupStart;
    // Puts the open group's changes, still in memory, into the journal's table, so that
    // the journal's readers see them too.
    Status writePendingChanges();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kx
