#pragma once
// How a price list is laid out. The specified layout (PriceLayout{}) is the suite's own
// supplier's: three fields (style, cost, retail) and no header, commas, a point for the
// decimals, the 8-bit code page (UTF-8 behind its byte-order mark). A named layout is a
// small TOML file, pricelists/NAME.toml in the dictionary folder, for a list another
// supplier sends:
//
//   encoding = "utf-8"        # "codepage" (as the specified layout), "utf-8", "utf-16"
//   separator = ";"           # one character, not a letter, digit, quote or line end
//   decimal = ","             # "." or ","
//   thousands = "."           # "" (none), or one character: "," "." " " "'" U+00A0 U+202F
//   quote = "\""              # "\"", "'" or "" (none); a doubled quote inside is one
//   skip_lines = 0            # lines before the records (or before the header)
//   [columns]                 # each a position from 1, or a name of the header line
//   style = "Article"         # that follows the skipped lines
//   cost = "Cost"
//   retail = "RRP"
//
// Every key may be left out (the specified layout's value stands); a key or a value the
// program does not know is refused with the file, the line and why. No Qt here.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

class ByteSource;

// The folder of the named layouts inside the dictionary folder, and their extension.
inline constexpr const char* kLayoutFolder = "pricelists";
inline constexpr const char* kLayoutExtension = ".toml";
// The most columns a layout may name by position, and the most a header may hold.
inline constexpr int kMaxLayoutColumn = 1000;

struct LayoutColumn {
    int position = 0;    // from 1; 0 when found by `header`
    std::string header;  // the header line's name for it (UTF-8), matched without regard
                         // to ASCII case and blanks around it
    bool byName() const { return position == 0; }
};

struct PriceLayout {
    enum class Encoding { CodePage, Utf8, Utf16 };
    std::string name;  // empty: the specified layout
    Encoding encoding = Encoding::CodePage;
    char separator = ',';
    char decimal = '.';
    std::string thousands;  // UTF-8, one character; empty: none
    char quote = '"';       // 0: none
    int skipLines = 0;
    LayoutColumn style{1, {}}, cost{2, {}}, retail{3, {}};

    bool isSpecified() const { return name.empty(); }
    // Whether a line after the skipped ones names the columns.
    bool hasHeader() const { return style.byName() || cost.byName() || retail.byName(); }
    // How the operator reads it: "the specified layout", or "layout eu-supplier".
    std::string description() const;
};

// Whether `name` may name a layout: 1 to 64 letters, digits, "-" and "_" (never a path).
bool isLayoutName(std::string_view name);

// Whether two header names are the same, letter case aside (ASCII: header names of a
// list are matched so).
bool sameHeaderName(std::string_view a, std::string_view b);

struct LayoutError {
    std::string file;
    int line = 0;  // from 1; 0 when the fault is the whole file's
    std::string what;
    std::string text() const;  // "FILE:LINE: WHAT"
};

// Reads the layout `name` from the TOML `text` (named `file` in errors). False with
// `error` set on a TOML syntax error, an unknown key, a value of the wrong kind or out of
// its set, or a layout that cannot read a list (two columns in one place, a separator
// that is also the decimal or thousands mark where no quote can hold it).
bool parseLayout(std::string_view text, const std::string& name, const std::string& file,
                 PriceLayout& out, LayoutError& error);
// The same from the local file `path`; a file that cannot be read is an error of line 0.
bool readLayoutFile(const std::string& path, const std::string& name, PriceLayout& out,
                    LayoutError& error);
// The TOML of `layout`, every key written, which parseLayout reads back to it.
std::string layoutToml(const PriceLayout& layout);

// A number field of a named layout: blanks around it dropped, the thousands marks
// between groups of three digits of the whole part, the layout's decimal mark; otherwise
// as the specified layout reads numbers. False (value 0) when it holds no number so.
bool readLayoutNumber(std::string_view utf8, const PriceLayout& layout, float& value);

// A line that does not fit its layout, and why.
struct Misfit {
    std::int64_t line = 0;
    std::string why;
};
struct LayoutFit {
    bool readFailed = false;  // the source failed
    std::string error;        // why, when it did
    std::string headerFault;  // the header lacks a column the layout names: why
    std::vector<Misfit> first;
    std::int64_t misfits = 0;  // lines that do not fit, all told
    std::int64_t records = 0;  // lines read as records
};
// Reads `source` through by `layout` and gives the first `shown` lines that do not fit:
// a style, a cost or (with `retail`, as the run takes it) a retail price that is not
// read as written; or the header's fault, which leaves no line read.
LayoutFit checkLayoutFit(ByteSource& source, const PriceLayout& layout, bool retail,
                         std::size_t shown = 5);

}  // namespace kx
