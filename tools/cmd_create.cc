// kxutil create, stat and check: a record file's making, description and soundness.
#include <sstream>

#include "engine/dictionary.h"
#include "tools/table_io.h"

namespace kx::tool {

// The table is looked up before the file is made, so a wrong dictionary or table name leaves no
// new file behind. The record length and keys come from the table's spec, not from the command
// line.
int runCreate(const Args& args, Io& io) {
    Dictionary dictionary;
    const TableDef* table =
        loadTable(io, args.option("--dictionary"), args.option("--table"), dictionary);
    if (table == nullptr) return kExitFailed;
    const std::string& path = args.positional[0];
    const Status s = RecordFile::Create(path, table->spec);
    if (s != status::Success) return failStatus(io, path, s);
    io.out << shown(io, path) << ": created for table " << table->name << ", records of "
           << table->spec.recordLength << " bytes\n";
    return kExitSuccess;
}

namespace {

// Both properties are named either way, so a plain key reads "unique, not modifiable" and nothing
// has to be inferred from a missing word.
std::string keyFlags(const KeyDef& key) {
    std::string flags = key.duplicates ? "duplicates" : "unique";
    flags += key.modifiable ? ", modifiable" : ", not modifiable";
    // `collating` may be unset, in which case nothing is added; the test also guards the
    // dereference. The sequence is compared by its contents with the upper-case one, and any other
    // is called alternate.
    if (key.collating)
        flags += *key.collating == upperCaseCollating() ? ", upper-case collating sequence"
                                                        : ", alternate collating sequence";
    return flags;
}

}  // namespace

// The description is gathered in `text` and printed at the end, so a failure to open the file or
// count its records leaves no partial description on the output. The file is opened read-only, as
// nothing here changes it.
int runStat(const Args& args, Io& io) {
    const std::string& path = args.positional[0];
    RecordFile file;
    if (!openRecordFile(io, path, OpenMode::ReadOnly, file)) return kExitFailed;
    std::int64_t count = 0;
    const Status s = file.RecordCount(count);
    if (s != status::Success) return failStatus(io, path, s, file.lastError());
    const FileSpec& spec = file.spec();
    std::ostringstream text;
    text << shown(io, path) << "\n"
         << "  record length: " << spec.recordLength << "\n"
         << "  page size: " << spec.pageSize << "\n"
         << "  records: " << count << "\n"
         << "  keys: " << spec.keys.size() << "\n";
    for (const KeyDef& key : spec.keys) {
        text << "  key " << key.number << ": " << keyFlags(key) << "\n";
        for (std::size_t i = 0; i < key.segments.size(); ++i) {
            const KeySegment& seg = key.segments[i];
            // Segments are counted from 1 for the reader, so index 0 prints as "segment 1", while
            // the key number and the position are printed just as the spec holds them.
            text << "    segment " << i + 1 << ": position " << seg.position << ", length "
                 << seg.length << ", " << typeName(seg.type);
            if (seg.descending) text << ", descending";
            if (seg.caseInsensitive) text << ", case-insensitive";
            text << "\n";
        }
    }
    text << keptJournalLines(path, "  ");
    io.out << text.str();
    return kExitSuccess;
}

int runCheck(const Args& args, Io& io) {
    const std::string& path = args.positional[0];
    std::string why;
    const Status s = CheckRecordFile(path, why);
    int rc = kExitSuccess;
    // An I/O error from the check is taken as the verdict that the file is unsound and has its own
    // exit status, so what failStatus returns is dropped. Any other failure keeps the status
    // failStatus gives, so scripts can tell the two apart.
    if (s == status::IoError) {
        failStatus(io, path, s, why);
        rc = kExitUnsound;
    } else if (s != status::Success) {
        rc = failStatus(io, path, s, why);
    } else {
        io.out << shown(io, path) << ": sound\n";
    }
    // Said whatever the file's soundness, which alone gives the exit status: the kept
    // journals are the operator's to decide on.
    io.out << keptJournalLines(path, shown(io, path) + ": ");
    return rc;
}

}  // namespace kx::tool
