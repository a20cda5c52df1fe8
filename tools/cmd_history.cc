// kxutil history: every journalled change of one item, across the runs that made them
// (engine/item_history.h).
#include <optional>
#include <string>
#include <vector>

#include "engine/item_history.h"
#include "tools/csv.h"
#include "tools/table_io.h"

namespace kx::tool {
namespace {

// Parts the journal has no value for are left out with their labels: a row of run 7 with kind K
// and price list P, but no start or digest, gives "run 7: K, price list P".
std::string runHeading(const ItemHistoryRow& row) {
    std::string line = "run " + std::to_string(row.run) + ": " + row.kind;
    if (!row.started.empty()) line += ", started " + row.started;
    if (!row.priceList.empty()) line += ", price list " + row.priceList;
    if (!row.digest.empty()) line += ", sha256 " + row.digest;
    return line;
}

std::string fieldLine(const ItemHistoryRow& row) {
    std::string line =
        "  store " + row.store + ": " + row.field + " " + row.oldValue + " -> " + row.newValue;
    // Zero means that no run has restored the value. With 9 the line ends in "(restored by run
    // 9)".
    if (row.restoredBy != 0) line += " (restored by run " + std::to_string(row.restoredBy) + ")";
    return line;
}

void writeText(Io& io, const ItemHistoryResult& history) {
    std::string text;
    // Zero stands for no run yet. A heading is written whenever the run differs from that of the
    // row before, so rows of runs 3, 3, 5 give headings ahead of the first and third. This relies
    // on the rows of one run being adjacent; otherwise its heading would be repeated.
    std::int64_t run = 0;
    for (const ItemHistoryRow& row : history.rows) {
        if (row.run != run) text += runHeading(row) + "\n";
        run = row.run;
        text += fieldLine(row) + "\n";
    }
    io.out << text;
}

int writeCsv(Io& io, const std::string& item, const ItemHistoryResult& history) {
    Output output;
    if (!output.open(io, "-")) return kExitFailed;
    // The header and the data both go through here. Each cell is first passed through
    // spreadsheetCell, and csvRow then joins the results, so its quoting applies to the final text
    // of the cell.
    const auto row = [&output](const std::vector<std::string>& cells) {
        std::vector<std::string> safe;
        for (const std::string& c : cells) safe.push_back(spreadsheetCell(c));
        output.write(csvRow(safe) + "\r\n");
    };
    row({"Run", "Started", "Kind", "Price List", "Price List SHA-256", "Item Number",
         "Store Number", "Field", "Old Value", "New Value", "Restored By"});
    // There are no headings in this form, so the details of the run are repeated on each line. The
    // item is the one given on the command line, and an unrestored change leaves the last cell
    // empty, not "0".
    for (const ItemHistoryRow& r : history.rows) {
        row({std::to_string(r.run), r.started, r.kind, r.priceList, r.digest, item, r.store,
             r.field, r.oldValue, r.newValue,
             r.restoredBy != 0 ? std::to_string(r.restoredBy) : std::string()});
    }
    return output.finish(io);
}

}  // namespace

int runHistory(const Args& args, Io& io) {
    const std::string& path = args.positional[0];
    const std::string& item = args.positional[1];
    // Left empty, it asks for the item at every store, and the messages below then name the item
    // alone.
    std::optional<int> store;
    if (args.has("--store")) {
        long long n = 0;
        // The bounds are those of a signed 16-bit number, so 40000 is refused as a usage error and
        // the cast to int below cannot lose anything.
        if (!parseCount(args.option("--store"), -32768, n) || n > 32767) {
            io.err << "kxutil history: --store needs a store number, not \""
                   << args.option("--store") << "\" (kxutil history --help)\n";
            return kExitUsage;
        }
        store = static_cast<int>(n);
    }
    Dictionary dictionary;
    const TableDef* table =
        loadTable(io, args.option("--dictionary"), args.option("--table", "Inventory"), dictionary);
    if (!table) return kExitFailed;
    RecordFile file;
    if (!openRecordFile(io, path, OpenMode::ReadOnly, file)) return kExitFailed;
    // The table says where the fields lie in a record. Applied to records of another length it
    // would read the wrong bytes as item and store, so the run stops before the history is read.
    if (file.spec().recordLength != table->spec.recordLength) {
        return fail(io, path,
                    "records of " + std::to_string(file.spec().recordLength) + " bytes, table " +
                        table->name + " has " + std::to_string(table->spec.recordLength));
    }
    ItemHistoryResult history;
    std::string why;
    if (const Status s = ReadItemHistory(file, *table, item, store, history, why);
        s != status::Success) {
        return failStatus(io, path, s, why);
    }
    const std::string which =
        "item " + item + (store ? " at store " + std::to_string(*store) : std::string());
    // An item with no record is a failure, while one that has records but no journalled changes is
    // a success further down.
    if (history.records == 0) return fail(io, path, "no record of " + which);
    // This notice goes to the error stream, so it cannot end up among the lines of the CSV output.
    if (history.readThrough) {
        io.err << "kxutil: " << shown(io, path)
               << ": part of the change journal was written before its index of positions;"
                  " it was read through\n";
    }
    // Decided before the test for no rows, so that a CSV without changes is still a header line
    // and not a sentence.
    if (args.has("--csv")) return writeCsv(io, item, history);
    if (history.rows.empty()) {
        io.out << "no journalled changes of " << which << "\n";
        return kExitSuccess;
    }
    writeText(io, history);
    return kExitSuccess;
}

}  // namespace kx::tool
