#pragma once
// Comma-separated values as spreadsheets write them: fields separated by commas,
// rows by CR LF, LF or CR; a field in double quotes may hold commas, line breaks
// and doubled quotes ("" for "). Blanks are part of a field.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::tool {

class InputFile;

class CsvReader {
public:
    // Reads the whole of `text`, which must outlive the reader.
    explicit CsvReader(std::string_view text) : text_(text) {}
    // Reads the text that `more` hands over piece by piece: it appends the next piece
    // to `text` and returns true (appending nothing at the end), or returns false with
    // `error` when the text could not be had.
    using More = std::function<bool(std::string& text, std::string& error)>;
    explicit CsvReader(More more) : more_(std::move(more)) {}

    enum class Result { Row, End, Error };
    // Reads the next row into `fields`. Lines with nothing on them are skipped.
    // Error: a quoted field that never closes, text after a closing quote, or the
    // text could not be had; error() says which.
    Result next(std::vector<std::string>& fields);

    int line() const { return rowLine_; }  // the line (from 1) the last row began on
    const std::string& error() const { return error_; }

private:
    Result readRow(std::vector<std::string>& fields);
    // Whether `n` characters from pos_ are there, asking `more` for them if need be.
    bool have(std::size_t n) { return pos_ + n <= text_.size() || fetch(n); }
    bool fetch(std::size_t n);
    bool atLineEnd();
    void skipLineEnd();
    bool readQuoted(std::string& field);
    void readPlain(std::string& field);

    More more_;
    std::string held_;  // what `more` gave, from about the start of the row being read
    bool ended_ = false, failed_ = false;
    std::string readError_;
    std::string_view text_;  // the whole text, or held_
    std::size_t pos_ = 0;
    int currentLine_ = 1;
    int rowLine_ = 0;
    std::string error_;
};

// The field as it must be written: in quotes, with its quotes doubled, when it
// holds a comma, a quote or a line break; unchanged otherwise.
std::string csvField(std::string_view value);

// The row as it must be written, without its line end: each field as csvField
// writes it, separated by commas. A row whose only field is empty is written as ""
// so that it is not an empty line, which a reader skips.
std::string csvRow(const std::vector<std::string>& fields);

// The value as a spreadsheet must get it, by the rule of the runs' reports: one it
// would take for a formula (it begins with "=", "+", "-", "@", a tab or a CR, and is not
// a plain number such as "-2.50"), or one that begins with an apostrophe, behind an
// apostrophe, which makes a spreadsheet show it as the text it is.
std::string spreadsheetCell(std::string_view value);

// The text of a CSV file as UTF-8: a file beginning with the UTF-8 byte-order mark
// is UTF-8 (the mark is dropped); any other is in the 8-bit code page.
std::string csvText(std::string_view fileBytes);

// The text of the CSV file open in `in`, as csvText makes it, piece by piece for a
// CsvReader. `in` must outlive the reader.
CsvReader::More csvTextOf(InputFile& in);

}  // namespace kx::tool
