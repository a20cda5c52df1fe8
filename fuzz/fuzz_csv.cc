// kxutil's CSV reading on any bytes:
//  - rows come out in order of their lines, and reading stops (End or Error);
//  - the rows read, written again the way the export writes them (csvField, commas,
//    CR LF), read back as the same rows;
//  - text without a byte-order mark in the code page comes back to its bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codepage.h"
#include "tools/csv.h"

namespace {

using kx::tool::CsvReader;
using Rows = std::vector<std::vector<std::string>>;

CsvReader::Result readAll(std::string_view text, Rows& rows) {
    CsvReader reader(text);
    std::vector<std::string> row;
    int line = 0;
    CsvReader::Result r;
    while ((r = reader.next(row)) == CsvReader::Result::Row) {
        if (reader.line() <= line) __builtin_trap();
        line = reader.line();
        rows.push_back(row);
    }
    if (r == CsvReader::Result::Error && reader.error().empty()) __builtin_trap();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = kx::tool::csvText(bytes);
    if (!bytes.starts_with("\xEF\xBB\xBF")) {
        // The code page maps each byte to one character and back (undefined bytes aside).
        const auto& cp = kx::CodePage::system();
        const std::string back = cp.encode(text);
        if (text.find("\xEF\xBF\xBD") == std::string::npos && back != bytes) __builtin_trap();
    }

    Rows rows;
    readAll(text, rows);

    std::string again;
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i)
            again += (i ? "," : "") + kx::tool::csvField(row[i]);
        again += "\r\n";
    }
    Rows reread;
    if (readAll(again, reread) != CsvReader::Result::End) __builtin_trap();
    // A row of a single empty field is an empty line when written, which reading
    // skips; every other row must come back.
    Rows kept;
    for (const auto& row : rows)
        if (!(row.size() == 1 && row[0].empty())) kept.push_back(row);
    if (reread != kept) __builtin_trap();
    return 0;
}
