#pragma once
// VAccess, the table-access control: one table of the data dictionary, one data
// file and one current record, reached by field name.
//
// Use: set DictionaryPath, Table and FilePath, then Open. Set KeyIndex and the key
// fields with setField, then GetEqual; GetNext walks on along the key. setField on
// the current record and Update rewrite it; setField on a fresh buffer and Insert
// add one. Every operation returns its status, which StatusCode also holds (the
// record manager's codes, engine/status.h).
//
// Paths are the suite's Windows paths ("C:\Kestrix\Data\inventory.btr"), turned into
// local paths by the path layer. An empty DictionaryPath and a FilePath without a
// folder are taken in the current folder.

#include <QString>
#include <cstdint>
#include <memory>

#include "engine/record_file.h"
#include "recordmgr/table_control.h"

namespace kx {

struct TableDef;

class VAccess : public TableControl {
public:
    VAccess();
    ~VAccess() override;  // closes the table (committing grouped writes)

    void setDictionaryPath(const QString& folder);
    QString DictionaryPath() const;
    void setTable(const QString& name);
    QString Table() const;
    void setFilePath(const QString& path);
    QString FilePath() const override;

    // Opens FilePath as Table of the dictionary in DictionaryPath. 0; 12 the file or
    // the dictionary is not there; 35 no such folder; 11 bad name; 2 a file or
    // dictionary that is not sound, a table the dictionary does not name, or a file
    // whose record length differs from the table's (lastError() says which); 85 held
    // exclusively elsewhere. An open table is closed first. On success the buffer is
    // blank (clearBuffer) and there is no current record; on failure no table is
    // open and every field is unknown.
    [[nodiscard]] Status Open();
    // Closes the table; 0, or 3 when it was not open. Grouped writes are committed
    // first (a failed commit gives its status; the table is closed all the same).
    // The buffer and its fields stay readable.
    [[nodiscard]] Status Close();
    bool isOpen() const;

    // The key GetEqual and GetNext follow. Invalid numbers show at the next Get (6).
    void setKeyIndex(std::int16_t key);
    std::int16_t KeyIndex() const;

    // Field text of the current record buffer, by name (without regard to letter
    // case) or by number (0 the first field, in dictionary order). Reads give the
    // engine's text forms (engine/field.h); an unknown field reads as empty text.
    QString Field(const QString& name) const;
    QString Field(int index) const override;
    // Stores text into the buffer. False (and nothing changes) for an unknown field
    // or a value the field cannot take; lastError() says why. StatusCode is untouched.
    bool setField(const QString& name, const QString& value);
    bool setField(int index, const QString& value);
    // Blanks the buffer: strings blank, numbers and dates zero.
    void clearBuffer();

    // Field handles for loops over many records, which should not look a name up or
    // pass through text for every record. The calls below with an index that names no
    // field of the open table do nothing and give empty or false.
    //
    // The field's number (as Field(int) takes it), without regard to letter case; -1
    // for a name the table lacks or when no table is open. Valid until the next Open.
    int fieldIndex(const QString& name) const;
    // The field's stored bytes in the buffer, valid until the buffer next changes.
    ByteView fieldBytes(int index) const;
    // The bytes setField(index, value) would store, whatever the buffer holds; false
    // (and `bytes` unspecified) when setField would refuse the value. Neither the
    // buffer nor lastError() changes.
    bool encodeField(int index, const QString& value, Bytes& bytes) const;
    // Stores bytes made by encodeField into the buffer; false (and nothing changes)
    // when their size is not the field's.
    bool putFieldBytes(int index, ByteView bytes);
    // Whether the field's text reads as the number zero (wholeNumber(Field(index)) == 0,
    // platform/numtext.h), found from its bytes where its type allows. False for any
    // other number and for a text that is no number ("" of an unreadable money field).
    bool fieldIsZero(int index) const;
    // Appends Field(index) to `text`, without a string between for a plain string field.
    void appendField(int index, QString& text) const;

    // Positioning along KeyIndex, with the record manager's statuses (engine/
    // record_file.h): GetEqual and GetGreaterOrEqual take the key from the buffer's
    // key fields. On 0 the buffer holds the record read; on any other status the
    // buffer keeps what it held (the key fields set stay) and there is no current
    // record. 3 when no table is open.
    [[nodiscard]] Status GetEqual();
    [[nodiscard]] Status GetGreaterOrEqual();
    [[nodiscard]] Status GetNext();
    [[nodiscard]] Status GetPrevious();
    [[nodiscard]] Status GetFirst();
    [[nodiscard]] Status GetLast();
    // Get Direct: reads the record at `position` (Position() of a record read before),
    // as the other Gets do; 43 when no record is there (deleted since). Get Next then
    // goes on along KeyIndex from it.
    [[nodiscard]] Status GetDirect(std::int64_t position);
    // The current record's position: fixed for its life, never reused; 0 when none.
    std::int64_t Position() const;
    // Writes of the buffer: Update rewrites the current record (its position on the
    // key stays, so GetNext goes on from it), Insert adds the buffer as a new record
    // and makes it current, Delete removes the current record. 3 when not open.
    [[nodiscard]] Status Update();
    [[nodiscard]] Status Insert();
    [[nodiscard]] Status Delete();
    [[nodiscard]] Status RecordCount(std::int64_t& count);

    // How long the operations wait for a lock held by another process before they give
    // 84, in milliseconds (engine/record_file.h: 100 ms unless set). Kept across Open.
    void setLockWait(int ms);
    int lockWait() const;
    // Whether the open table's file can be written, found without writing: 0; 46 it
    // cannot (permissions, a read-only mount, a journal that cannot be written); 84 the
    // lock is held elsewhere beyond the wait; 3 not open. Sets StatusCode.
    [[nodiscard]] Status CheckWritable();

    [[nodiscard]] Status StatusCode() const override;
    // The last failure (of an operation or a setField) in words, naming the file or
    // the field; empty before any failure. Not cleared by later successes.
    QString lastError() const;

    // Write grouping for long runs: while on, the operations from the first one after
    // a flush (a read or a write) until the next flushWrites() form one group, which
    // holds the file's write lock from that first operation on (engine/record_file.h,
    // GroupStart::FirstOperation). So what the group reads stays as read until the
    // flush: no other process changes a record between our Get Equal or Get Next and
    // our Update of it, so the Update never gives 80 and never overwrites a change it
    // did not see. Other processes' writes wait meanwhile (their reads do not), for at
    // most one group's work: the caller must flush before every yield to window
    // events. A first operation that cannot take the lock within the bounded wait
    // gives 84 and does nothing (a Get then leaves no current record); the next
    // operation tries again. A write acknowledged with 0 inside a group is durable
    // only once flushWrites() gives 0. Close flushes, and turning grouping off flushes
    // too (a commit that fails there sets StatusCode and lastError()). flushWrites returns the
    // status of the commit (0 when nothing was grouped) and leaves StatusCode as the last operation
    // set it.
    void setWriteGrouping(bool on);
    [[nodiscard]] Status flushWrites();

    // The record buffer's bytes (for tools and tests).
    QByteArray recordBytes() const;

    // Whether an Update now would change the current record's bytes: the buffer differs
    // from the record read (true when there is no current record).
    bool bufferChanged() const;

    // The engine's file under the table, for what the table control does not offer: the
    // change journal, snapshots, undo (engine/record_file.h, engine/run_journal.h).
    // What is done through it leaves the buffer as it was.
    RecordFile& recordFile();
    // The open table's definition (its fields); nullptr when no table is open.
    const TableDef* tableDef() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kx
