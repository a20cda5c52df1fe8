// kxutil import and export: records as CSV rows, fields in the table control's
// text forms.
#include <optional>

#include "platform/codepage.h"
#include "tools/blank_record.h"
#include "tools/csv.h"
#include "tools/input_file.h"
#include "tools/table_io.h"

namespace kx::tool {
namespace {

// The open file must hold the table's records.
bool matchesTable(Io& io, const std::string& path, const RecordFile& file, const TableDef& table) {
    // Only the record length is compared; keys and fields play no part, so a table with another
    // layout but the same length passes.
    if (file.spec().recordLength == table.spec.recordLength) return true;
    fail(io, path,
         "records of " + std::to_string(file.spec().recordLength) + " bytes, table " + table.name +
             " has " + std::to_string(table.spec.recordLength));
    return false;
}

// The header row's fields; false with `why` for a name the table lacks or one
// named twice.
bool headerFields(const TableDef& table, const std::vector<std::string>& names,
                  std::vector<const FieldDef*>& columns, std::string& why) {
    // Columns are added in header order, so columns[i] is the field for value i of each later row.
    // A field the header leaves out is no fault.
    for (const std::string& name : names) {
        const FieldDef* field = table.findField(name);
        if (field == nullptr) {
            why = "no field \"" + name + "\" in table " + table.name;
            return false;
        }
        // The fields found are compared, not the names as written, so two names that lead to the
        // same field count as a repeat.
        for (const FieldDef* seen : columns)
            if (seen == field) {
                why = "field \"" + field->name + "\" is named twice";
                return false;
            }
        columns.push_back(field);
    }
    return true;
}

// The records of a CSV file's rows, made from the table's blank record.
class CsvRecords : public RecordSource {
public:
    // The blank record is made once and copied for each row. The table is held by reference and
    // must outlive this object, as columns_ points at its fields too.
    CsvRecords(std::string name, const TableDef& table)
        : name_(std::move(name)), table_(table), blank_(blankRecord(table)) {}

    // Opens the file and reads its header row; false with fault() when it cannot be
    // opened or the row is missing, malformed, or names a field the table lacks or one
    // twice.
    bool open() {
        // There is no reader yet at this point, so the message gives the name alone; at() would
        // need a line number from the reader.
        if (!in_.open(name_)) return refuse(name_ + ": " + in_.error());
        reader_.emplace(csvTextOf(in_));
        switch (reader_->next(row_)) {
            case CsvReader::Result::End:
                return refuse(name_ + ": no header row naming the fields");
            case CsvReader::Result::Error:
                return refuse(at() + reader_->error());
            case CsvReader::Result::Row:
                break;
        }
        std::string why;
        // restart() comes through here again and headerFields appends, so without the clear each
        // field of the second pass would be refused as named twice.
        columns_.clear();
        if (!headerFields(table_, row_, columns_, why)) return refuse(at() + why);
        return true;
    }

    const std::string& name() const override { return name_; }
    const std::string& fault() const override { return fault_; }
    // Needs the reader, so it may be called only after open() has got as far as making one.
    std::string label() const override { return "line " + std::to_string(reader_->line()); }

    Next next(ByteView& record) override {
        const CsvReader::Result r = reader_->next(row_);
        if (r == CsvReader::Result::End) return Next::End;
        if (r == CsvReader::Result::Error) return faulty(reader_->error());
        // Too few and too many values are both refused. With three fields in the header, a row of
        // two gives "2 values, the header names 3 fields".
        if (row_.size() != columns_.size())
            return faulty(std::to_string(row_.size()) + " values, the header names " +
                          std::to_string(columns_.size()) + " fields");
        // Starting from the blank record gives the fields the header does not name their blank
        // value and keeps the previous row's data out of this one.
        record_ = blank_;
        std::string why;
        for (std::size_t i = 0; i < columns_.size(); ++i)
            if (!writeField(*columns_[i], row_[i], record_, CodePage::system(), &why))
                return faulty("field \"" + columns_[i]->name + "\": \"" + row_[i] + "\": " + why);
        // The caller gets a view of record_, which the next call overwrites, so it must be done
        // with one record before asking for another.
        record = record_;
        return Next::Record;
    }

    // The input is asked first, so one that cannot be read twice is not opened again. Opening
    // again also reads past the header, leaving next() at the first data row.
    bool restart() override { return in_.rereadable() && open(); }

private:
    std::string at() const { return name_ + ":" + std::to_string(reader_->line()) + ": "; }
    bool refuse(std::string why) {
        fault_ = std::move(why);
        return false;
    }
    Next faulty(const std::string& why) {
        fault_ = at() + why;
        return Next::Fault;
    }

    std::string name_;
    const TableDef& table_;
    const Bytes blank_;
    InputFile in_;
    std::optional<CsvReader> reader_;
    std::vector<std::string> row_;
    std::vector<const FieldDef*> columns_;
    Bytes record_;
    std::string fault_;
};

}  // namespace

int runImport(const Args& args, Io& io) {
    const std::string& path = args.positional[0];
    Dictionary dictionary;
    const TableDef* table =
        loadTable(io, args.option("--dictionary"), args.option("--table"), dictionary);
    if (table == nullptr) return kExitFailed;
    CsvRecords records(args.positional[1], *table);
    // The header is checked before the record file is opened, so a bad CSV file ends the command
    // without touching the record file.
    if (!records.open()) return report(io, records.fault());

    RecordFile file;
    if (!openRecordFile(io, path, OpenMode::Normal, file)) return kExitFailed;
    if (!matchesTable(io, path, file, *table)) return kExitFailed;
    return storeAll(io, path, file, records, "imported");
}

int runExport(const Args& args, Io& io) {
    const std::string& path = args.positional[0];
    const std::string& csvPath = args.positional[1];
    Dictionary dictionary;
    const TableDef* table =
        loadTable(io, args.option("--dictionary"), args.option("--table"), dictionary);
    if (table == nullptr) return kExitFailed;
    RecordFile file;
    if (!openRecordFile(io, path, OpenMode::ReadOnly, file)) return kExitFailed;
    if (!matchesTable(io, path, file, *table)) return kExitFailed;
    int key = 0;
    if (!chooseKey(io, args, path, file.spec(), key)) return kExitFailed;

    Output output;
    // The output is opened last, so a wrong table or key is refused before anything is done to the
    // CSV path.
    if (!output.open(io, csvPath)) return kExitFailed;
    const CodePage& cp = CodePage::system();
    // One row serves for the header and then for each record. Its size stays the number of the
    // table's fields, so row[i] always belongs to table->fields[i].
    std::vector<std::string> row;
    for (const FieldDef& field : table->fields) row.push_back(field.name);
    // The lambda writes whatever `row` holds at the time of the call, so the row must be filled
    // first. Lines end in CR LF whatever the platform.
    const auto writeRow = [&] {
        output.write(cp.encode(csvRow(row)));
        output.write("\r\n");
    };
    writeRow();
    const Status s = forEachRecord(file, key, [&](ByteView record) {
        for (std::size_t i = 0; i < row.size(); ++i)
            row[i] = readField(table->fields[i], record, cp);
        writeRow();
    });
    if (s != status::Success) return failStatus(io, path, s, file.lastError());
    return output.finish(io);
}

}  // namespace kx::tool
