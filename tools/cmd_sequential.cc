// kxutil load and save: the record manager's unformatted sequential file.
#include "engine/seqfile.h"
#include "tools/table_io.h"

namespace kx::tool {

int runLoad(const Args& args, Io& io) {
    const std::string& path = args.positional[0];
    const std::string& seqPath = args.positional[1];
    std::string data, why;
    if (!readWholeFile(seqPath, data, why)) return fail(io, seqPath, why);
    std::vector<Bytes> records;
    if (auto fault = parseSequential(data, records)) return fail(io, seqPath, *fault);
    data = std::string();  // the records hold their own copy

    RecordFile file;
    if (!openRecordFile(io, path, OpenMode::Normal, file)) return 1;
    const auto label = [](std::size_t i) { return "record " + std::to_string(i + 1); };
    return storeAll(io, path, seqPath, file, records, label, "loaded");
}

int runSave(const Args& args, Io& io) {
    const std::string& path = args.positional[0];
    const std::string& seqPath = args.positional[1];
    RecordFile file;
    if (!openRecordFile(io, path, OpenMode::ReadOnly, file)) return 1;
    int key = 0;
    if (!chooseKey(io, args, path, file.spec(), key)) return 1;

    Output output;
    if (!output.open(io, seqPath)) return 1;
    std::ostream& out = output.stream();
    std::string chunk;
    const Status s = forEachRecord(file, key, [&](ByteView record) {
        appendSequentialRecord(chunk, record);
        if (chunk.size() >= (1 << 16)) {
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            chunk.clear();
        }
    });
    if (s != status::Success) return failStatus(io, path, s, file.lastError());
    chunk += kSequentialEnd;
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    return output.finish(io);
}

}  // namespace kx::tool
