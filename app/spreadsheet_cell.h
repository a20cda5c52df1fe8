#pragma once
// The one rule by which every CSV file we write keeps a spreadsheet from running a cell
// as a formula: the runs' reports, the window's Save as CSV and kxutil's history. Qt-free
// and header-only, so that kxutil takes it as the window does.

#include <string_view>

namespace kx {

// Whether `text` is a plain decimal number ("-2.50", "+3", "-.50"): a spreadsheet reads
// it as that number, never as a formula, so it is written as it is.
inline bool isPlainNumber(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    bool digits = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) digits = true;
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) digits = true;
    }
    return digits && i == text.size();
}

// A cell a spreadsheet would take for a formula (its first character "=", "+", "-",
// "@", a tab or a CR) goes out behind an apostrophe, which makes a spreadsheet show it as
// the text it is; a plain number stays as it is. A cell that begins with an apostrophe
// gets one more, so that a reader taking one off always has the text back.
inline bool needsTextMark(std::string_view text) {
    if (text.empty()) return false;
    switch (text.front()) {
        case '\'':
        case '=':
        case '@':
        case '\t':
        case '\r':
            return true;
        case '+':
        case '-':
            return !isPlainNumber(text);
        default:
            return false;
    }
}

}  // namespace kx
