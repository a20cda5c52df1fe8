#pragma once
// Steps that several kxutil commands share: finding a table in a dictionary,
// opening a record file, choosing a key, walking records in key order, writing
// to a file or standard output, and storing a batch all or none.

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/dictionary.h"
#include "engine/record_file.h"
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

// Where export and save write: standard output for "-", else the file, made empty.
class Output {
public:
    // Opens `path`; on failure reports it and returns false.
    bool open(Io& io, const std::string& path);
    std::ostream& stream() { return *out_; }
    // Flushes and closes. Returns 0, or 1 after reporting that the output could not
    // be written.
    int finish(Io& io);

private:
    std::string path_;
    std::ofstream file_;
    std::ostream* out_ = nullptr;
};

// Inserts `records` into the open file, all or none, in one transaction that holds
// the file's write lock from before the check to the commit, then closes the file
// and says "<path>: <n> records <verb>" on out. Before the first write every record
// is checked: its length, and its value on each key without duplicates against the
// file and against the other records. A write that fails all the same (a full disk)
// takes back the records before it. `label(i)` names record i in messages
// ("record 3", "line 4"). Reports the first fault against `sourceName` (a bad
// record) or `path` (the lock, a failed write or commit), ending "nothing was
// <verb>", or a failed close. Returns the command's exit code, 0 or 1.
int storeAll(Io& io, const std::string& path, const std::string& sourceName, RecordFile& file,
             const std::vector<Bytes>& records,
             const std::function<std::string(std::size_t)>& label, const std::string& verb);

}  // namespace kx::tool
