// kxutil import and export: records as CSV rows, fields in the table control's
// text forms.
#include "platform/codepage.h"
#include "tools/blank_record.h"
#include "tools/csv.h"
#include "tools/table_io.h"

namespace kx::tool {
namespace {

// The open file must hold the table's records.
bool matchesTable(Io& io, const std::string& path, const RecordFile& file, const TableDef& table) {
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
    for (const std::string& name : names) {
        const FieldDef* field = table.findField(name);
        if (field == nullptr) {
            why = "no field \"" + name + "\" in table " + table.name;
            return false;
        }
        for (const FieldDef* seen : columns)
            if (seen == field) {
                why = "field \"" + field->name + "\" is named twice";
                return false;
            }
        columns.push_back(field);
    }
    return true;
}

}  // namespace

int runImport(const Args& args, Io& io) {
    const std::string& path = args.positional[0];
    const std::string& csvPath = args.positional[1];
    Dictionary dictionary;
    const TableDef* table =
        loadTable(io, args.option("--dictionary"), args.option("--table"), dictionary);
    if (table == nullptr) return 1;
    std::string bytes, why;
    if (!readWholeFile(csvPath, bytes, why)) return fail(io, csvPath, why);
    const std::string text = csvText(bytes);

    CsvReader reader(text);
    std::vector<std::string> row;
    const auto at = [&](int line) { return csvPath + ":" + std::to_string(line); };
    CsvReader::Result r = reader.next(row);
    if (r == CsvReader::Result::End) return fail(io, csvPath, "no header row naming the fields");
    if (r == CsvReader::Result::Error) return fail(io, at(reader.line()), reader.error());
    std::vector<const FieldDef*> columns;
    if (!headerFields(*table, row, columns, why)) return fail(io, at(reader.line()), why);

    const Bytes blank = blankRecord(*table);
    std::vector<Bytes> records;
    std::vector<int> lines;
    while ((r = reader.next(row)) == CsvReader::Result::Row) {
        if (row.size() != columns.size())
            return fail(io, at(reader.line()),
                        std::to_string(row.size()) + " values, the header names " +
                            std::to_string(columns.size()) + " fields");
        Bytes record = blank;
        for (std::size_t i = 0; i < columns.size(); ++i)
            if (!writeField(*columns[i], row[i], record, CodePage::system(), &why))
                return fail(io, at(reader.line()),
                            "field \"" + columns[i]->name + "\": \"" + row[i] + "\": " + why);
        records.push_back(std::move(record));
        lines.push_back(reader.line());
    }
    if (r == CsvReader::Result::Error) return fail(io, at(reader.line()), reader.error());

    RecordFile file;
    if (!openRecordFile(io, path, OpenMode::Normal, file)) return 1;
    if (!matchesTable(io, path, file, *table)) return 1;
    const auto label = [&](std::size_t i) { return "line " + std::to_string(lines[i]); };
    return storeAll(io, path, csvPath, file, records, label, "imported");
}

int runExport(const Args& args, Io& io) {
    const std::string& path = args.positional[0];
    const std::string& csvPath = args.positional[1];
    Dictionary dictionary;
    const TableDef* table =
        loadTable(io, args.option("--dictionary"), args.option("--table"), dictionary);
    if (table == nullptr) return 1;
    RecordFile file;
    if (!openRecordFile(io, path, OpenMode::ReadOnly, file)) return 1;
    if (!matchesTable(io, path, file, *table)) return 1;
    int key = 0;
    if (!chooseKey(io, args, path, file.spec(), key)) return 1;

    Output output;
    if (!output.open(io, csvPath)) return 1;
    std::ostream& out = output.stream();
    const CodePage& cp = CodePage::system();
    std::vector<std::string> row;
    for (const FieldDef& field : table->fields) row.push_back(field.name);
    out << cp.encode(csvRow(row)) << "\r\n";
    const Status s = forEachRecord(file, key, [&](ByteView record) {
        for (std::size_t i = 0; i < row.size(); ++i)
            row[i] = readField(table->fields[i], record, cp);
        out << cp.encode(csvRow(row)) << "\r\n";
    });
    if (s != status::Success) return failStatus(io, path, s, file.lastError());
    return output.finish(io);
}

}  // namespace kx::tool
