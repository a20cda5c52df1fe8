#pragma once
// Steps that several kxutil commands share: finding a table in a dictionary,
// opening a record file, choosing a key, walking records in key order, writing
// to a file or standard output, and storing a stream of records all or none.

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "engine/dictionary.h"
#include "engine/record_file.h"
#include "engine/temp_copy.h"
#include "tools/command.h"

namespace kx::tool {

// Loads DIR's data dictionary and finds table `name` in it. On failure reports it
// (the dictionary file, the line and the fault) and returns nullptr.
const TableDef* loadTable(Io& io, const std::string& dictionaryDir, const std::string& name,
                          Dictionary& dictionary);

// Opens `path`; on failure reports the file and the status and returns false.
bool openRecordFile(Io& io, const std::string& path, OpenMode mode, RecordFile& file);

// The key named by --key, or the file's first key when none is given. On failure
// reports it and returns false.
bool chooseKey(Io& io, const Args& args, const std::string& path, const FileSpec& spec, int& key);

// Calls `visit` with every record of the open file in the order of `key`. Returns
// 0 when all were visited, otherwise the status that stopped the walk.
Status forEachRecord(RecordFile& file, int key, const std::function<void(ByteView)>& visit);

// Where export and save write: standard output for "-", else the file, made empty,
// through one buffer.
class Output {
public:
    Output();
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Opens `path` ("-" standard output). Into a file the text goes to a temporary
    // beside it and takes the name only once whole (finish), so a kill leaves the old
    // file or none; a character device or a pipe takes it as it comes. A path that is a
    // link, a block device, a folder or a record file is refused: it is not the
    // output's to replace. On failure reports it and returns false.
    bool open(Io& io, const std::string& path);
    void write(std::string_view bytes) {
        buffer_.append(bytes);
        if (buffer_.size() >= kFlushAt) flush();
    }
    // Flushes and closes. Returns 0, or 1 after reporting that the output could not
    // be written.
    int finish(Io& io);

private:
    static constexpr std::size_t kFlushAt = 1 << 18;
    void flush();

    std::string path_;
    std::string buffer_;
    TempCopy temporary_;
    int fd_ = -1;                     // the temporary's, or the device's or pipe's
    bool direct_ = false;             // fd_ is a device's or a pipe's
    std::ostream* stream_ = nullptr;  // for "-"
    int error_ = 0;                   // errno of the first failed write
};

// The records that load and import store, read one at a time from their input.
class RecordSource {
public:
    virtual ~RecordSource() = default;

    // The input as messages name it.
    virtual const std::string& name() const = 0;
    enum class Next { Record, End, Fault };
    // The next record, valid until the next call. Fault: the input is malformed or
    // could not be read; fault() says where and why.
    virtual Next next(ByteView& record) = 0;
    virtual const std::string& fault() const = 0;
    // The record last read as messages name it ("record 3", "line 4").
    virtual std::string label() const = 0;
    // Reads again from the first record; false when the input cannot be read twice
    // (standard input, a pipe) or no longer opens.
    virtual bool restart() = 0;
};

// The words for a record of `got` bytes given to a file whose records are `length`.
std::string wrongLength(std::size_t got, const std::string& path, int length);

// Inserts every record of `source` into the open file, all or none, in one
// transaction that holds the file's write lock from before the first record is read
// to the commit, then closes the file and says "<path>: <n> records <verb>" on out.
// The first bad record takes back those before it: one the input cannot give
// (malformed), one of the wrong length, or one whose value on a key without
// duplicates is in the file already or repeats that of an earlier record. So does a
// write that fails all the same (a full disk). Reports the first fault against the
// input (a bad record) or `path` (the lock, a failed write or commit), ending
// "nothing was <verb>", or a failed close. Returns the command's exit code, 0 or 1.
int storeAll(Io& io, const std::string& path, RecordFile& file, RecordSource& source,
             const std::string& verb);

}  // namespace kx::tool
