#include "tools/csv.h"

#include "platform/codepage.h"

namespace kx::tool {

bool CsvReader::atLineEnd() const {
    return pos_ < text_.size() && (text_[pos_] == '\r' || text_[pos_] == '\n');
}

void CsvReader::skipLineEnd() {
    if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ++pos_;
    ++pos_;
    ++currentLine_;
}

bool CsvReader::readQuoted(std::string& field) {
    ++pos_;  // the opening quote
    for (;;) {
        if (pos_ == text_.size()) {
            error_ = "a quoted field does not end";
            return false;
        }
        const char c = text_[pos_];
        if (c == '"') {
            if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
                field += '"';
                pos_ += 2;
                continue;
            }
            ++pos_;
            if (pos_ < text_.size() && text_[pos_] != ',' && !atLineEnd()) {
                error_ = "text after the closing quote of a field";
                return false;
            }
            return true;
        }
        if (c == '\r' || c == '\n') {
            // A line break inside quotes belongs to the field, as written.
            const std::size_t start = pos_;
            skipLineEnd();
            field.append(text_.substr(start, pos_ - start));
            continue;
        }
        field += c;
        ++pos_;
    }
}

CsvReader::Result CsvReader::next(std::vector<std::string>& fields) {
    fields.clear();
    while (atLineEnd()) skipLineEnd();
    if (pos_ == text_.size()) return Result::End;
    rowLine_ = currentLine_;
    for (;;) {
        std::string field;
        if (pos_ < text_.size() && text_[pos_] == '"') {
            if (!readQuoted(field)) return Result::Error;
        } else {
            while (pos_ < text_.size() && text_[pos_] != ',' && !atLineEnd())
                field += text_[pos_++];
        }
        fields.push_back(std::move(field));
        if (pos_ < text_.size() && text_[pos_] == ',') {
            ++pos_;
            continue;
        }
        if (atLineEnd()) skipLineEnd();
        return Result::Row;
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

std::string csvRow(const std::vector<std::string>& fields) {
    if (fields.size() == 1 && fields[0].empty()) return "\"\"";
    std::string row;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) row += ',';
        row += csvField(fields[i]);
    }
    return row;
}

std::string csvText(std::string_view fileBytes) {
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (fileBytes.starts_with(kBom)) return std::string(fileBytes.substr(kBom.size()));
    return CodePage::system().decode(fileBytes);
}

}  // namespace kx::tool
