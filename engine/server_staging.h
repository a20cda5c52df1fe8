#pragma once
// A new record file built on a PostgreSQL server under a temporary name and put under
// its own in one transaction, so that no program ever finds it there half made:
// kxutil's copy, backup and restore onto a server.
//
// The temporary is the record file "NAME.kxcopy-XXXXXX" (X a letter or digit), made
// empty in one transaction; the caller fills it through RecordFile (opened Normal) and
// commits. The staging marks the temporary open (server_mark.h, shared) as soon as it
// can be seen and holds the mark until the staging ends, so a temporary that can be
// marked exclusively is one whose maker is gone (killed, or cut off by a server that
// stopped): make() drops those of NAME before it makes its own. A sweep that finds the
// new temporary in the moment before its maker marks it drops it; the maker then makes
// another.
//
// A file's tables are named by its id, not by its name, so putting the temporary in
// place is one change to the catalog: its row takes NAME. In place of an existing file,
// that file's row takes a temporary's name in the same transaction, and its tables are
// dropped after it (or, when another session reads them still, by the next sweep); its
// mark, taken exclusively by holdReplaced() before the copy begins, keeps every program
// out of it until then. The old file is whole until that commit, the new one from it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/record_file.h"

namespace kx {

class ServerStaging {
public:
    ServerStaging();
    // Drops the temporary unless it was put in place. One the server cannot be asked to
    // drop (gone away) stays for the next make() of NAME to sweep.
    ~ServerStaging();
    ServerStaging(const ServerStaging&) = delete;
    ServerStaging& operator=(const ServerStaging&) = delete;

    // Connects to the server of `location` ("URL#NAME"). 0; 11 a bad location, or NAME
    // too long to take the temporary's suffix; 46; 2.
    [[nodiscard]] Status connect(const std::string& location, std::string& why);
    // Marks the file now under NAME exclusively, for put() to replace it, and holds the
    // mark until the staging ends. 0; 12 there is no such file (put() then makes
    // NAME); 85 a program has it open, `why` naming the server's sessions that do; 2.
    [[nodiscard]] Status holdReplaced(std::string& why);
    // Drops the temporaries of NAME that no session holds (their names in `swept`), then
    // makes this one's, empty, with `spec`. 0; 27, 22, 24 as validateSpec says; 46; 18; 2.
    [[nodiscard]] Status make(const FileSpec& spec, std::vector<std::string>& swept,
                              std::string& why);
    // The temporary's location, for RecordFile::Open; its name on the server, for
    // messages. Empty before make().
    const std::string& temporary() const;
    const std::string& temporaryName() const;
    // Puts the temporary under NAME, in one transaction: where there is no file (59 when
    // one has appeared since), or in place of the one holdReplaced() holds, which goes
    // aside in it and is dropped after. The staging's marks are given up. 0; 59; 2.
    [[nodiscard]] Status put(std::string& why);
    // Drops the temporary now. 0, also when there is none; 2 when the server cannot be
    // asked (gone away), and the temporary stays for a later sweep.
    [[nodiscard]] Status drop(std::string& why);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kx
