/*
 * Splits CSV text into rows and fields, and writes fields back in the same form. The reader scans
 * text_ by the index pos_; when the text comes in pieces, have() calls fetch() to append to held_
 * until enough characters are there. The start of held_ is dropped only between rows, so an index
 * taken within a row stays good through a fetch. csvTextOf supplies such pieces from a file,
 * already turned into UTF-8.
 */
#include "tools/csv.h"

#include "app/spreadsheet_cell.h"
#include "platform/codepage.h"
#include "tools/input_file.h"

namespace kx::tool {

// With no `more_` the reader was given its whole text at the start, and there is nothing to fetch.
bool CsvReader::fetch(std::size_t n) {
    if (!more_) return false;
    while (!ended_ && !failed_ && pos_ + n > held_.size()) {
        const std::size_t before = held_.size();
        if (!more_(held_, readError_)) failed_ = true;
        // A piece that adds nothing marks the end, and `more_` is not asked again.
        ended_ = held_.size() == before;
        // Appending may move held_'s storage, so the view is taken anew; pos_ is an index and
        // needs no change.
        text_ = held_;
    }
    return pos_ + n <= text_.size();
}

bool CsvReader::atLineEnd() { return have(1) && (text_[pos_] == '\r' || text_[pos_] == '\n'); }

void CsvReader::skipLineEnd() {
    // have(2) fetches the next piece if need be, so that a CR LF split between two pieces still
    // counts as one line.
    if (text_[pos_] == '\r' && have(2) && text_[pos_ + 1] == '\n') ++pos_;
    ++pos_;
    ++currentLine_;
}

// Appends the field without its outer quotes: "a""b" in the text gives a"b. False leaves the
// reason in error_.
bool CsvReader::readQuoted(std::string& field) {
    ++pos_;  // the opening quote
    for (;;) {
        if (!have(1)) {
            error_ = "a quoted field does not end";
            return false;
        }
        const char c = text_[pos_];
        if (c == '"') {
            // The second character decides whether this quote is doubled or closes the field, so
            // it must be fetched before the choice is made.
            if (have(2) && text_[pos_ + 1] == '"') {
                field += '"';
                pos_ += 2;
                continue;
            }
            ++pos_;
            if (have(1) && text_[pos_] != ',' && !atLineEnd()) {
                error_ = "text after the closing quote of a field";
                return false;
            }
            return true;
        }
        const std::size_t start = pos_;
        if (c == '\r' || c == '\n') {
            // A line break inside quotes belongs to the field, as written.
            skipLineEnd();
        } else {
            // Takes a run of ordinary characters at once. A run that ends with the held text is
            // appended, and the have(1) above fetches the rest.
            while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\r' &&
                   text_[pos_] != '\n')
                ++pos_;
        }
        field.append(text_.substr(start, pos_ - start));
    }
}

void CsvReader::readPlain(std::string& field) {
    const std::size_t start = pos_;
    // The inner loop also stops where the held text ends; the field goes on if have(1) can fetch
    // more. A quote inside such a field is an ordinary character.
    do {
        while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '\r' &&
               text_[pos_] != '\n')
            ++pos_;
    } while (pos_ == text_.size() && have(1));
    field.assign(text_.substr(start, pos_ - start));
}

CsvReader::Result CsvReader::next(std::vector<std::string>& fields) {
    // What earlier rows took goes once it is most of what is held, so that held_
    // stays about a piece long however long the text.
    if (more_ && pos_ >= (1 << 16) && pos_ * 2 >= held_.size()) {
        // At most half of held_ is left to move, so the work of moving stays in proportion to what
        // was read: at pos_ 70000 of 130000, 60000 characters move.
        held_.erase(0, pos_);
        pos_ = 0;
        text_ = held_;
    }
    const Result r = readRow(fields);
    // A source that fails looks like the end of the text to readRow, which may then return a row
    // cut short; the failure takes precedence over it.
    if (!failed_) return r;
    error_ = readError_;
    return Result::Error;
}

CsvReader::Result CsvReader::readRow(std::vector<std::string>& fields) {
    // The strings of the last row are written over, so that a row costs no allocation.
    std::size_t count = 0;
    const auto done = [&](Result r) {
        // Drops the strings left over from an earlier, longer row.
        fields.resize(count);
        return r;
    };
    while (atLineEnd()) skipLineEnd();
    if (!have(1)) return done(Result::End);
    // Taken after the empty lines are skipped and before a quoted field can move currentLine_ on.
    rowLine_ = currentLine_;
    for (;;) {
        if (count == fields.size()) fields.emplace_back();
        std::string& field = fields[count++];
        field.clear();
        if (have(1) && text_[pos_] == '"') {
            if (!readQuoted(field)) return done(Result::Error);
        } else {
            readPlain(field);
        }
        // A comma promises another field, so "a," gives two fields, the second empty.
        if (have(1) && text_[pos_] == ',') {
            ++pos_;
            continue;
        }
        if (atLineEnd()) skipLineEnd();
        return done(Result::Row);
    }
}

std::string csvField(std::string_view value) {
    if (value.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(value);
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string spreadsheetCell(std::string_view value) {
    // This adds only the apostrophe; a comma or quote in the value still needs csvField or csvRow.
    return needsTextMark(value) ? "'" + std::string(value) : std::string(value);
}

std::string csvRow(const std::vector<std::string>& fields) {
    if (fields.size() == 1 && fields[0].empty()) return "\"\"";
    std::string row;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) row += ',';
        row += csvField(fields[i]);
    }
    return row;
}

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

}  // namespace

std::string csvText(std::string_view fileBytes) {
    if (fileBytes.starts_with(kUtf8Bom)) return std::string(fileBytes.substr(kUtf8Bom.size()));
    return CodePage::system().decode(fileBytes);
}

CsvReader::More csvTextOf(InputFile& in) {
    bool first = true, utf8 = false;
    // The closure keeps `first` and `utf8` between calls, hence mutable: the mark is looked for
    // once, and the answer holds for all later pieces.
    return [&in, first, utf8](std::string& text, std::string& error) mutable {
        if (first) {
            first = false;
            utf8 = in.peek(kUtf8Bom.size()).starts_with(kUtf8Bom);
            if (utf8) in.skip(kUtf8Bom.size());
        }
        const std::string_view piece = in.read();
        // This must be told apart from the end of the file, which is true with nothing appended.
        if (in.failed()) {
            error = "could not be read: " + in.error();
            return false;
        }
        // A UTF-8 character cut between pieces is whole again in held_, and the reader looks only
        // for ASCII characters. In an 8-bit code page each byte is a character, so pieces can be
        // decoded separately.
        if (utf8)
            text.append(piece);
        else
            text += CodePage::system().decode(piece);
        return true;
    };
}

}  // namespace kx::tool
