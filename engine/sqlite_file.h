#pragma once
// The record file on this machine's disks: one SQLite database (record_file.h says
// what each operation promises; record_schema.h holds its tables).

#include <memory>
#include <string>

#include "engine/record_backend.h"

struct sqlite3;

namespace kx {

class SqliteFile final : public RecordCore {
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

    // The file's SQLite connection, for the engine's own SQLite-only work (its checks,
    // its backups, its journal reader); null while closed.
    ::sqlite3* rawHandle() const;

    [[nodiscard]] Status runState(std::int64_t run, RunState& state) override;
    [[nodiscard]] Status readRuns(std::int64_t only, std::vector<JournalRun>& runs,
                                  std::string& why) override;
    [[nodiscard]] Status readChanges(std::int64_t run, bool newestFirst, std::int64_t cursor,
                                     int limit, std::vector<StoredChange>& batch) override;
    [[nodiscard]] Status readRepeatedChanges(std::int64_t run,
                                             std::vector<StoredChange>& rows) override;
    [[nodiscard]] Status readNotes(
        std::int64_t run, std::int64_t cursor, int limit,
        std::vector<std::pair<std::int64_t, JournalNoteRow>>& batch) override;
    [[nodiscard]] Status checkJournal(std::string& why) override;
    [[nodiscard]] Status readJournalRows(JournalRows::Kind kind, std::int64_t run, std::int64_t seq,
                                         int limit, JournalRows& rows) override;
    [[nodiscard]] Status writeJournalRows(const JournalRows& rows) override;

private:
    struct Impl;
    explicit SqliteFile(std::unique_ptr<Impl> impl);

    [[nodiscard]] Status openStorage(const std::string& path, OpenMode mode) override;
    void closeStorage() override;
    void startRead(int slot, Read read) override;
    [[nodiscard]] Status beginTransaction(const char* what) override;
    [[nodiscard]] Status commitTransaction() override;
    [[nodiscard]] Status rollbackTransaction() override;
    [[nodiscard]] Status readyForLoneWrite() override;
    void finishLoneWrite() override;
    [[nodiscard]] Status readAlongKey(int slot, Seek seek, Status none) override;
    [[nodiscard]] Status readNext(int slot, bool forward) override;
    [[nodiscard]] Status readAtPosition(std::int64_t position, bool after) override;
    [[nodiscard]] Status countRecords(std::int64_t& count) override;
    [[nodiscard]] Status insertRecord(std::int64_t position, ByteView record) override;
    [[nodiscard]] Status updateRecord(ByteView record, const KeyMask& changed,
                                      bool journalled) override;
    [[nodiscard]] Status deleteRecord() override;
    [[nodiscard]] Status checkWritable() override;
    [[nodiscard]] Status beginSnapshot() override;
    void endSnapshot() override;
    void lockWaitChanged() override;
    [[nodiscard]] Status writeRunRow(const std::string& kind, std::int64_t undoes,
                                     const std::string& details, std::int64_t& run) override;
    [[nodiscard]] Status writeRunEnd(const RecordState::PendingEnd& end) override;
    void releaseRunLock(std::int64_t run) override;
    [[nodiscard]] Status writeNote(std::int64_t line, const std::string& kind,
                                   const std::string& text) override;

    // Puts the open group's changes, still in memory, into the journal's table, so that
    // the journal's readers see them too.
    [[nodiscard]] Status writePendingChanges();
    std::unique_ptr<Impl> impl_;
};

}  // namespace kx
