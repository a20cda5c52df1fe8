// kxutil load and save: the record manager's unformatted sequential file.
#include <optional>

#include "engine/seqfile.h"
#include "tools/input_file.h"
#include "tools/seq_reader.h"
#include "tools/table_io.h"

namespace kx::tool {
namespace {

// The records of a sequential file. One longer than the record file's records is
// refused without being read into memory.
class SequentialRecords : public RecordSource {
public:
    explicit SequentialRecords(std::string name) : name_(std::move(name)) {}

    // False with fault() when the file cannot be opened.
    bool open() {
        if (!in_.open(name_)) {
            fault_ = name_ + ": " + in_.error();
            return false;
        }
        // Waits for the first bytes of a pipe before the record file is locked.
        in_.peek(1);
        return true;
    }
    // The record file the records are for; before the first next().
    void storeIn(const std::string& filePath, int length) {
        filePath_ = filePath;
        length_ = length;
        reader_.emplace(in_, static_cast<std::size_t>(length));
    }

    const std::string& name() const override { return name_; }
    const std::string& fault() const override { return fault_; }
    std::string label() const override { return "record " + std::to_string(reader_->number()); }

    Next next(ByteView& record) override {
        switch (reader_->next()) {
            case SequentialReader::Result::Record:
                record = reader_->record();
                return Next::Record;
            case SequentialReader::Result::End:
                return Next::End;
            case SequentialReader::Result::TooLong:
                fault_ = name_ + ": " + label() + ": " +
                         wrongLength(reader_->declaredLength(), filePath_, length_);
                return Next::Fault;
            case SequentialReader::Result::Fault:
                break;
        }
        fault_ = name_ + ": " + reader_->fault();
        return Next::Fault;
    }

    bool restart() override {
        if (!in_.rereadable() || !open()) return false;
        storeIn(filePath_, length_);
        return true;
    }

private:
    std::string name_;
    std::string filePath_;
    int length_ = 0;
    InputFile in_;
    std::optional<SequentialReader> reader_;
    std::string fault_;
};

}  // namespace

int runLoad(const Args& args, Io& io) {
    const std::string& path = args.positional[0];
    SequentialRecords records(args.positional[1]);
    if (!records.open()) return report(io, records.fault());
    RecordFile file;
    if (!openRecordFile(io, path, OpenMode::Normal, file)) return kExitFailed;
    records.storeIn(path, file.spec().recordLength);
    return storeAll(io, path, file, records, "loaded");
}

int runSave(const Args& args, Io& io) {
    const std::string& path = args.positional[0];
    RecordFile file;
    if (!openRecordFile(io, path, OpenMode::ReadOnly, file)) return kExitFailed;
    int key = 0;
    if (!chooseKey(io, args, path, file.spec(), key)) return kExitFailed;

    Output output;
    if (!output.open(io, args.positional[1])) return kExitFailed;
    std::string record;
    const Status s = forEachRecord(file, key, [&](ByteView r) {
        record.clear();
        appendSequentialRecord(record, r);
        output.write(record);
    });
    if (s != status::Success) return failStatus(io, path, s, file.lastError());
    output.write(std::string_view(&kSequentialEnd, 1));
    return output.finish(io);
}

}  // namespace kx::tool
