// The layout of demo and benchmark installations.
#include "tools/demo_data.h"

#include <filesystem>
#include <fstream>
#include <functional>

#include "engine/dictionary.h"
#include "engine/record_file.h"
#include "platform/avi.h"
#include "platform/codepage.h"
#include "tools/demo_dictionary.h"
#include "tools/demo_inventory.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

// Gives "path: status N (meaning)", and adds ": detail" only when detail is not empty.
std::string statusText(const fs::path& path, Status s, const std::string& detail) {
    std::string text = path.string() + ": status " + std::to_string(s) + " (" +
                       std::string(statusMeaning(s)) + ")";
    return detail.empty() ? text : text + ": " + detail;
}

// The stream remembers a failure to open, write or close, so one test after close covers all
// three. Closing comes first because buffered data may fail to reach the disk only then. Binary
// mode keeps line ends and encoded bytes as given.
bool writeFile(const fs::path& path, std::string_view data, std::string& error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (out) return true;
    error = path.string() + ": could not be written";
    return false;
}

bool createTable(const fs::path& path, const TableDef& table, std::string& error) {
    const Status s = RecordFile::Create(path.string(), table.spec);
    if (s == status::Success) return true;
    error = statusText(path, s, {});
    return false;
}

const TableDef* findTable(const Dictionary& d, const char* name, const fs::path& dictionary,
                          std::string& error) {
    const TableDef* t = d.findTable(name);
    if (t == nullptr) error = dictionary.string() + ": no table \"" + name + "\"";
    return t;
}

using Generate = std::function<bool(const demo::ItemSink&, std::string&, DemoSummary&)>;

// Creates the inventory file and fills it with the generated items in one
// transaction; the generator also gives the price list and the summary.
bool fillInventory(const fs::path& path, const TableDef& inventory, const Generate& generate,
                   std::string& priceList, DemoSummary& summary, std::string& error) {
    if (!createTable(path, inventory, error)) return false;
    demo::RecordMaker maker;
    if (!maker.init(inventory, error)) return false;
    RecordFile file;
    Status s = file.Open(path.string());
    if (s == status::Success) s = file.BeginGroup();
    Bytes record;
    // Called by the generator for each item; false makes it stop. A record that cannot be made
    // sets error and leaves s at Success, while a failed insert shows in s alone, and the two are
    // told apart after the generator returns.
    const demo::ItemSink insert = [&](const demo::Item& item) {
        if (!maker.make(item, record, error)) {
            error = path.string() + ": item " + item.itemNumber + ": " + error;
            return false;
        }
        s = file.Insert(record);
        return s == status::Success;
    };
    const bool generated = s == status::Success && generate(insert, priceList, summary);
    // Commits only when all items went in; a generator that stopped early leaves the group
    // uncommitted and skips the explicit Close.
    if (s == status::Success && generated) s = file.CommitGroup();
    if (s == status::Success && generated) s = file.Close();
    // Only a file status replaces error, so the text about a record that could not be made
    // survives.
    if (s != status::Success) error = statusText(path, s, file.lastError());
    return s == status::Success && generated;
}

// Everything but the generated contents, which `generate` supplies.
bool makeInstallation(const std::string& dir, const Generate& generate, std::string& error,
                      DemoSummary* summaryOut) {
    std::error_code ec;
    const fs::path root(dir);
    if (fs::exists(root, ec)) {
        if (!fs::is_directory(root, ec))
            error = dir + ": not a folder";
        else if (!fs::is_empty(root, ec))
            error = dir + ": the folder is not empty";
        // The checks report through error itself, so callers pass it in empty.
        if (!error.empty()) return false;
    }
    const fs::path data = root / kDemoDataFolder;
    // Makes the root as well, since data lies beneath it.
    fs::create_directories(data, ec);
    if (ec) {
        error = data.string() + ": " + ec.message();
        return false;
    }

    const fs::path dictionaryPath = root / kDictionaryFileName;
    if (!writeFile(dictionaryPath, kDemoDictionary, error)) return false;
    Dictionary dictionary;
    // Loads the file just written, so that the record files are created from the very layout the
    // folder's dictionary gives.
    if (auto fault = loadDictionary(dictionaryPath.string(), dictionary)) {
        error = fault->message();
        return false;
    }
    // All three are looked up before any record file is made; if several are missing, error names
    // the last of them.
    const TableDef* inventory = findTable(dictionary, "Inventory", dictionaryPath, error);
    const TableDef* notes = findTable(dictionary, "POSNOTES", dictionaryPath, error);
    const TableDef* zpass = findTable(dictionary, "ZPASS", dictionaryPath, error);
    if (!inventory || !notes || !zpass) return false;

    std::string priceList;
    DemoSummary summary;
    // The order counts: the generator fills priceList while fillInventory runs, and only then can
    // it be encoded and written. The chain stops at the first failure. POSNOTES and ZPASS get no
    // records here.
    if (!createTable(root / notes->file, *notes, error) ||
        !createTable(data / zpass->file, *zpass, error) ||
        !fillInventory(data / inventory->file, *inventory, generate, priceList, summary, error) ||
        !writeFile(root / kPriceListFileName, CodePage::system().encode(priceList), error) ||
        !writeFile(data / kClipFileName, makeDemoClip(), error))
        return false;
    // Set only on success; a failed call leaves the caller's summary as it was.
    if (summaryOut) *summaryOut = summary;
    return true;
}

}  // namespace

bool makeDemo(const std::string& dir, int records, int stores, std::string& error,
              DemoSummary* summary) {
    if (records < 1 || stores < 1 || stores > 999) {
        error = dir + ": a demo needs at least one record and 1 to 999 stores";
        return false;
    }
    // The lambda may capture by reference because makeInstallation runs it before returning.
    return makeInstallation(
        dir,
        [&](const demo::ItemSink& sink, std::string& list, DemoSummary& sum) {
            return demo::generateDemo(records, stores, sink, list, sum);
        },
        error, summary);
}

bool makeBenchData(const std::string& dir, const BenchDataOptions& options, std::string& error,
                   DemoSummary* summary) {
    // Fewer records than recordsPerStyle would round down to no styles at all: 3 / 4 is 0.
    // missingEvery may be 0, which leaves no style out.
    if (options.inventoryRecords < 1 || options.priceLines < 1 || options.recordsPerStyle < 1 ||
        options.recordsPerStyle > 999 || options.missingEvery < 0 ||
        options.inventoryRecords < options.recordsPerStyle) {
        error = dir +
                ": benchmark data needs at least one record, one price line and 1 to 999 "
                "records a style";
        return false;
    }
    return makeInstallation(
        dir,
        [&](const demo::ItemSink& sink, std::string& list, DemoSummary& sum) {
            return demo::generateBench(options, sink, list, sum);
        },
        error, summary);
}

}  // namespace kx
