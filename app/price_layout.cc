/*
 * Turns the TOML text of a price list's layout into a PriceLayout and back, reads number fields by
 * such a layout, and tries a layout on a list. readLayoutFile bounds the file's size and hands its
 * text to parseLayout, where a LayoutReader checks the keys and fills a local PriceLayout that
 * starts from the defaults. Checks that compare one value with another run last, and the caller's
 * layout is replaced only when they pass. PriceListReader calls readLayoutNumber for the number
 * fields of a named layout, and checkLayoutFit runs that same reader over a source, so a trial
 * judges a list by the rules a real read uses.
 */
#include "app/price_layout.h"

#include <toml++/toml.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include "app/price_list.h"
#include "platform/utf8.h"

namespace kx {
namespace {

// A layout file is a few lines; anything much larger is no layout.
constexpr std::size_t kMaxLayoutBytes = 64 * 1024;

// Two bytes here and three in the next: a thousands mark can be longer than one char, so it is
// kept and matched as a string.
constexpr const char* kNoBreakSpace = "\xC2\xA0";
constexpr const char* kNarrowNoBreakSpace = "\xE2\x80\xAF";

int lineOf(const toml::node& n) { return static_cast<int>(n.source().begin.line); }

// For messages only: nothing is escaped. Text that TOML has to read back goes through tomlString.
std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The TOML string for `s`, escaped as TOML's basic strings need.
std::string tomlString(std::string_view s) {
    std::string out = "\"";
    // Bytes from 0x80 up fall through to the last branch unchanged, so UTF-8 sequences stay whole.
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\t') {
            out += "\\t";
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out += "\\u00";
            out += kHex[(c >> 4) & 0xF];
            out += kHex[c & 0xF];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// These words must stay the ones parseLayout accepts for "encoding", or a layout written by
// layoutToml is refused when read back.
const char* encodingWord(PriceLayout::Encoding e) {
    switch (e) {
        case PriceLayout::Encoding::Utf8:
            return "utf-8";
        case PriceLayout::Encoding::Utf16:
            return "utf-16";
        case PriceLayout::Encoding::CodePage:
            break;
    }
    return "codepage";
}

// Checks one layout's keys and stores the good values in the PriceLayout it was given, which must
// outlive it. Each check returns true when its key is absent, leaving the default, and false with
// error() set on a fault, so checks can be chained with && and the first fault is the one told.
class LayoutReader {
public:
    LayoutReader(const std::string& file, PriceLayout& out) : file_(file), out_(out) {}

    // Returns false so that a check can record its fault and fail in one return statement.
    bool fault(int line, std::string what) {
        error_ = LayoutError{file_, line, std::move(what)};
        return false;
    }
    const LayoutError& error() const { return error_; }

    bool onlyKnown(const toml::table& t, std::initializer_list<std::string_view> allowed,
                   std::string_view where) {
        // toml++ keeps a table's keys sorted, so of several unknown keys the first in that order
        // is told, not the first in the file.
        for (const auto& [key, node] : t) {
            bool known = false;
            for (const std::string_view a : allowed) known = known || key.str() == a;
            if (!known) {
                return fault(lineOf(node), std::string(where) + ": unknown key " +
                                               quoted(key.str()) + " (known: " + list(allowed) +
                                               ")");
            }
        }
        return true;
    }

    // A string key of one of `choices` (the empty string among them where it may be).
    bool choice(const toml::table& t, std::string_view key,
                std::initializer_list<std::string_view> choices, std::string& value) {
        const toml::node* n = t.get(key);
        if (!n) return true;
        if (!n->is_string()) return fault(lineOf(*n), std::string(key) + " must be a string");
        // Stored before it is checked: after a refusal `value` holds the refused text, and the
        // caller must drop it.
        value = n->as_string()->get();
        for (const std::string_view c : choices)
            if (value == c) return true;
        std::string shown;
        for (const std::string_view c : choices) {
            shown += (shown.empty() ? "" : ", ") + tomlString(c);
        }
        return fault(lineOf(*n),
                     std::string(key) + " " + tomlString(value) + " is not one of " + shown);
    }

    bool separator(const toml::table& t) {
        const toml::node* n = t.get("separator");
        if (!n) return true;
        if (!n->is_string()) return fault(lineOf(*n), "separator must be a string");
        const std::string& s = n->as_string()->get();
        // A string of no bytes or of several becomes '\0', which the test below refuses. So a
        // character outside ASCII cannot separate fields: the reader compares single bytes.
        const char c = s.size() == 1 ? s[0] : '\0';
        const bool usable =
            c == '\t' || (c > ' ' && c < 0x7F && !isDigit(c) &&
                          !std::isalpha(static_cast<unsigned char>(c)) && c != '"' && c != '\'');
        if (!usable) {
            return fault(lineOf(*n), "separator " + tomlString(s) +
                                         " is not one character other than a letter, a digit, "
                                         "a quote, a blank or a line end");
        }
        out_.separator = c;
        return true;
    }

    bool skipLines(const toml::table& t) {
        const toml::node* n = t.get("skip_lines");
        if (!n) return true;
        // The range is checked on TOML's 64-bit integer, before the cast to int could cut it.
        if (!n->is_integer() || n->as_integer()->get() < 0 || n->as_integer()->get() > 1000) {
            return fault(lineOf(*n), "skip_lines must be a whole number from 0 to 1000");
        }
        out_.skipLines = static_cast<int>(n->as_integer()->get());
        return true;
    }

    // The TOML type decides: an integer is a position, a string is a header's name. So 2 means the
    // second column, while "2" means the column whose header reads 2.
    bool column(const toml::table& t, std::string_view key, LayoutColumn& column) {
        const toml::node* n = t.get(key);
        if (!n) return true;
        if (n->is_integer()) {
            const std::int64_t v = n->as_integer()->get();
            if (v < 1 || v > kMaxLayoutColumn) {
                return fault(lineOf(*n), "columns." + std::string(key) + " " + std::to_string(v) +
                                             " is no position from 1 to " +
                                             std::to_string(kMaxLayoutColumn));
            }
            column = {static_cast<int>(v), {}};
            return true;
        }
        if (n->is_string()) {
            // Trimmed because the reader trims the header's fields before it compares them; a name
            // kept with its blanks would match none.
            const std::string name(trimBlanks(n->as_string()->get()));
            if (name.empty() || sanitizeUtf8(name) != name) {
                return fault(lineOf(*n), "columns." + std::string(key) +
                                             " names no header (an empty or ill-formed name)");
            }
            // Position 0 is what byName() tests, so a named column must not keep its default
            // position.
            column = {0, name};
            return true;
        }
        return fault(lineOf(*n), "columns." + std::string(key) +
                                     " must be a position (1, 2, ...) or a header's name");
    }

    // What no list could be read with: refused as the file's own fault.
    bool consistent(int line) {
        // A mark that is also the separator stands only inside quotes.
        if (out_.quote == 0 && out_.separator == out_.decimal) {
            return fault(line, "the separator is also the decimal mark, and there is no quote");
        }
        // Only a mark of one byte can equal the separator or the decimal mark, which are single
        // chars; the no-break spaces cannot.
        if (out_.quote == 0 && out_.thousands.size() == 1 && out_.thousands[0] == out_.separator) {
            return fault(line, "the separator is also the thousands mark, and there is no quote");
        }
        if (out_.thousands.size() == 1 && out_.thousands[0] == out_.decimal) {
            return fault(line, "the decimal mark is also the thousands mark");
        }
        if (out_.quote != 0 && out_.quote == out_.separator) {
            return fault(line, "the separator is also the quote");
        }
        const LayoutColumn* columns[] = {&out_.style, &out_.cost, &out_.retail};
        // Compares the pairs 0-1, 0-2 and 1-2. Defaults count here as well: a file that only sets
        // cost = 1 is refused, because style still stands at 1.
        for (int i = 0; i < 3; ++i) {
            for (int j = i + 1; j < 3; ++j) {
                const LayoutColumn& a = *columns[i];
                const LayoutColumn& b = *columns[j];
                // Asking `a` alone is enough for positions: if `b` goes by name its position is 0,
                // which no numbered column has.
                if ((!a.byName() && a.position == b.position) ||
                    (a.byName() && b.byName() && sameHeaderName(a.header, b.header))) {
                    return fault(line, "two columns are the same column");
                }
            }
        }
        return true;
    }

private:
    static std::string list(std::initializer_list<std::string_view> names) {
        std::string s;
        for (const std::string_view n : names) s += (s.empty() ? "" : ", ") + std::string(n);
        return s;
    }

    std::string file_;
    PriceLayout& out_;
    LayoutError error_;
};

}  // namespace

// Compares byte by byte, so lengths must agree in bytes: "RRP" matches "rrp", but in the C locale
// accented letters match only in the same case. The casts are needed because tolower is undefined
// for a negative char.
bool sameHeaderName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string PriceLayout::description() const {
    return isSpecified() ? std::string("the specified layout") : "layout " + name;
}

// With no dot or slash allowed, a name cannot leave the layouts' folder when a path is made from
// it.
bool isLayoutName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name) {
        if (!isDigit(c) && !std::isalpha(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
            return false;
        }
    }
    return true;
}

std::string LayoutError::text() const {
    return line > 0 ? file + ":" + std::to_string(line) + ": " + what : file + ": " + what;
}

bool parseLayout(std::string_view text, const std::string& name, const std::string& file,
                 PriceLayout& out, LayoutError& error) {
    toml::table root;
#if TOML_EXCEPTIONS
    // toml++ either throws or returns a result, depending on how it is built; both branches give
    // the same error and leave the parsed table in `root`.
    try {
        root = toml::parse(text, file);
    } catch (const toml::parse_error& e) {
        error = {file, static_cast<int>(e.source().begin.line), std::string(e.description())};
        return false;
    }
#else
    toml::parse_result parsed = toml::parse(text, file);
    if (!parsed) {
        error = {file, static_cast<int>(parsed.error().source().begin.line),
                 std::string(parsed.error().description())};
        return false;
    }
    root = std::move(parsed).table();
#endif
    PriceLayout layout;
    layout.name = name;
    LayoutReader r(file, layout);
    std::string encoding, decimal, quote;
    // Stops at the first check that fails. Unknown keys come first, so a misspelt key is told
    // before any bad value.
    const bool read =
        r.onlyKnown(
            root,
            {"encoding", "separator", "decimal", "thousands", "quote", "skip_lines", "columns"},
            "the layout") &&
        r.choice(root, "encoding", {"codepage", "utf-8", "utf-16"}, encoding) &&
        r.separator(root) && r.choice(root, "decimal", {".", ","}, decimal) &&
        r.choice(root, "thousands", {"", ",", ".", " ", "'", kNoBreakSpace, kNarrowNoBreakSpace},
                 layout.thousands) &&
        r.choice(root, "quote", {"\"", "'", ""}, quote) && r.skipLines(root);
    if (!read) {
        error = r.error();
        return false;
    }
    if (encoding == "utf-8") layout.encoding = PriceLayout::Encoding::Utf8;
    if (encoding == "utf-16") layout.encoding = PriceLayout::Encoding::Utf16;
    // Empty only when the key is absent, as "" is not among the choices for "decimal".
    if (!decimal.empty()) layout.decimal = decimal[0];
    // Here "" is a valid choice meaning no quote, so an empty string does not show whether the key
    // was given; the table is asked instead.
    if (root.get("quote")) layout.quote = quote.empty() ? '\0' : quote[0];
    if (const toml::node* columns = root.get("columns")) {
        const toml::table* t = columns->as_table();
        if (!t) {
            error = {file, lineOf(*columns), "columns must be a table ([columns])"};
            return false;
        }
        if (!r.onlyKnown(*t, {"style", "cost", "retail"}, "[columns]") ||
            !r.column(*t, "style", layout.style) || !r.column(*t, "cost", layout.cost) ||
            !r.column(*t, "retail", layout.retail)) {
            error = r.error();
            return false;
        }
    }
    if (!r.consistent(0)) {
        error = r.error();
        return false;
    }
    out = std::move(layout);
    return true;
}

bool readLayoutFile(const std::string& path, const std::string& name, PriceLayout& out,
                    LayoutError& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = {path, 0, std::strerror(errno)};
        return false;
    }
    // One byte more than the limit, so that a file over it shows: a full buffer means too large,
    // without reading the rest.
    std::string text(kMaxLayoutBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Not fail(): a file shorter than the buffer sets that too, by reaching its end early.
    if (in.bad()) {
        error = {path, 0, "it cannot be read"};
        return false;
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxLayoutBytes) {
        error = {path, 0, "it is larger than a layout can be"};
        return false;
    }
    return parseLayout(text, name, path, out, error);
}

// The layout's name is not written; parseLayout takes it from its caller. [columns] has to come
// last, because in TOML every key after a table's header belongs to that table.
std::string layoutToml(const PriceLayout& layout) {
    std::ostringstream s;
    s << "encoding = " << tomlString(encodingWord(layout.encoding)) << "\n"
      << "separator = " << tomlString(std::string(1, layout.separator)) << "\n"
      << "decimal = " << tomlString(std::string(1, layout.decimal)) << "\n"
      << "thousands = " << tomlString(layout.thousands) << "\n"
      << "quote = " << tomlString(layout.quote ? std::string(1, layout.quote) : std::string())
      << "\n"
      << "skip_lines = " << layout.skipLines << "\n\n[columns]\n";
    const auto column = [&s](const char* key, const LayoutColumn& c) {
        s << key << " = ";
        if (c.byName()) {
            s << tomlString(c.header);
        } else {
            s << c.position;
        }
        s << "\n";
    };
    column("style", layout.style);
    column("cost", layout.cost);
    column("retail", layout.retail);
    return s.str();
}

// Rewrites the field as a plain number with a point and leaves the final judgement to
// readPriceNumber. With "." for thousands and "," for decimals, "1.234,50" becomes "1234.50".
// Blanks inside the field are not dropped, unless they are the thousands mark.
bool readLayoutNumber(std::string_view utf8, const PriceLayout& layout, float& value) {
    value = 0;
    const std::string_view s = trimBlanks(utf8);
    // The mark is tried before the decimal mark in the loop below; consistent() has made sure that
    // the two differ.
    const std::string_view mark = layout.thousands;
    std::string plain;
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) plain += s[i++];
    // The whole part: digits, in groups of three behind the first when marked.
    int group = 0;
    int groups = 0;
    while (i < s.size()) {
        if (isDigit(s[i])) {
            plain += s[i++];
            ++group;
        } else if (!mark.empty() && s.substr(i).starts_with(mark)) {
            // The first group holds one to three digits and each later one exactly three:
            // "1234.567" fails with four before its first mark, "12.34.567" with two before its
            // second.
            if (group == 0 || group > 3 || (groups > 0 && group != 3)) return false;
            ++groups;
            group = 0;
            i += mark.size();
        } else {
            break;
        }
    }
    // The last group has no mark behind it, so it is checked here: "1.23" fails. Without marks any
    // number of digits passes.
    if (groups > 0 && group != 3) return false;
    if (i < s.size() && s[i] == layout.decimal) {
        plain += '.';
        ++i;
    }
    for (; i < s.size(); ++i) {
        // A point that is not the layout's decimal mark is no part of its numbers.
        if (s[i] == '.' || s[i] == ',') return false;
        // Anything else is copied as it stands, so an exponent still works ("1,5e3" gives 1500)
        // and stray characters are left for readPriceNumber to refuse.
        plain += s[i];
    }
    return readPriceNumber(plain, value);
}

LayoutFit checkLayoutFit(ByteSource& source, const PriceLayout& layout, bool retail,
                         std::size_t shown) {
    LayoutFit fit;
    PriceListReader reader(source, layout);
    PriceRecord record;
    for (;;) {
        const PriceListReader::Result r = reader.next(record);
        // A list that ends before its header line comes here too: no records and no fault.
        if (r == PriceListReader::Result::End) break;
        if (r == PriceListReader::Result::Failed) {
            (reader.headerFailed() ? fit.headerFault : fit.error) = reader.error();
            // A header without a wanted column is a misfit of the layout, not a failure to read
            // the source, so readFailed stays false.
            fit.readFailed = !reader.headerFailed();
            break;
        }
        ++fit.records;
        const PriceListReader::Problems& p = reader.problems();
        std::string why;
        // An empty cost leaves no problem text, so it is no misfit.
        for (const std::string* part : {&p.style, &p.cost, retail ? &p.retail : nullptr}) {
            if (!part || part->empty()) continue;
            std::string_view text = *part;
            // A list that does not fit is refused, so nothing is read as 0.
            constexpr std::string_view kReadAsZero = ": read as 0";
            // The text cut off must match the ending PriceListReader::readNumber adds; if that
            // wording changes, change both.
            if (text.ends_with(kReadAsZero)) text.remove_suffix(kReadAsZero.size());
            why += (why.empty() ? "" : "; ") + std::string(text);
        }
        if (why.empty()) continue;
        ++fit.misfits;
        // Only the list of examples is bounded, not the count: with `shown` 5 and 12 bad lines,
        // `first` holds 5 and `misfits` is 12.
        if (fit.first.size() < shown) fit.first.push_back({reader.line(), why});
    }
    return fit;
}

}  // namespace kx
