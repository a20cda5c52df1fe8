/*
 * Proposes a layout for an unknown price list from the first part of its bytes. The bytes become
 * UTF-8 text and then numbered lines, which are split by each pair of quote and separator on
 * trial; the best split is kept. From it come, in this order, the header, the number marks, the
 * price columns and the style column, each step resting on the ones before. The finished proposal
 * is then run over the same text to count what it misreads. A step that finds nothing usable
 * returns early with the reason in `why`.
 */
#include "app/price_sniff.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <map>

#include "app/price_list.h"
#include "platform/codepage.h"
#include "platform/utf8.h"

namespace kx {
namespace {

// A column is one of numbers when this share of its values (empty ones aside) are.
constexpr double kNumericShare = 0.8;

struct Line {
    int number = 0;  // from 1, as the reader counts them
    std::string text;
};

// `text` cut after its last line end (the rest may be a line cut short).
std::string_view wholeLines(std::string_view text) {
    const std::size_t end = text.find_last_of("\r\n");
    // Text without a line end is given back whole, so a head that is one long line cut short still
    // leaves something to look at.
    return end == std::string_view::npos ? text : text.substr(0, end + 1);
}

std::vector<Line> splitLines(std::string_view text) {
    std::vector<Line> lines;
    int number = 1;
    std::size_t i = 0;
    while (i < text.size() && static_cast<int>(lines.size()) < kSniffLines) {
        const std::size_t end = std::min(text.find_first_of("\r\n", i), text.size());
        const std::string_view line = text.substr(i, end - i);
        if (!trimBlanks(line).empty()) lines.push_back({number, std::string(line)});
        i = end;
        // CR LF is stepped over as one line end; taken as two it would add a line to the count
        // each time.
        if (i < text.size()) i += text.substr(i).starts_with("\r\n") ? 2 : 1;
        ++number;
    }
    return lines;
}

// A line's fields by the rules the reader keeps for a named layout.
std::vector<std::string> splitFields(std::string_view line, char separator, char quote) {
    std::vector<std::string> fields;
    std::size_t i = 0;
    // Each round adds one field before it tests for the end, so "a,b," gives three fields, the
    // last one empty. The skipping of blanks stops at the separator because a tab may be both:
    // otherwise an empty field between two tabs would vanish.
    for (;;) {
        while (i < line.size() && isBlank(line[i]) && line[i] != separator) ++i;
        std::string value;
        if (i < line.size() && line[i] == quote) {
            ++i;
            for (;;) {
                while (i < line.size() && line[i] != quote) value += line[i++];
                // A doubled quote stands for one quote in the value and does not close the field:
                // "5"" pipe" in its outer quotes reads as 5" pipe.
                if (i + 1 < line.size() && line[i] == quote && line[i + 1] == quote) {
                    value += quote;
                    i += 2;
                    continue;
                }
                // Steps over the closing quote. A quote left open has run to the end of the line,
                // where there is nothing to step over.
                if (i < line.size()) ++i;
                break;
            }
            while (i < line.size() && line[i] != separator) ++i;
        } else {
            while (i < line.size() && line[i] != separator) value += line[i++];
            value = std::string(trimBlanks(value));
        }
        fields.push_back(std::move(value));
        if (i >= line.size()) break;
        ++i;  // the separator
    }
    return fields;
}

// Whether `s` looks like a number in some layout: digits with marks between them.
bool looksNumeric(std::string_view s) {
    s = trimBlanks(s);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    // The last character must be a digit, so "12-" and "5 EUR" are turned down here, as is a sign
    // standing alone, which the cut above leaves empty.
    if (s.empty() || !isDigit(s.back())) return false;
    bool digit = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (isDigit(c)) {
            digit = true;
        } else if (c == '.' || c == ',' || c == '\'' || c == ' ') {
            // A number may begin with a point or comma, as ".5" does, but not with an apostrophe
            // or a blank; the blank can still come up after a sign, as in "- 5".
            if (i == 0 && c != '.' && c != ',') return false;
        } else if (s.substr(i).starts_with("\xC2\xA0")) {
            // Together with the loop's own step this passes both bytes of the no-break space; the
            // narrow one below has three bytes and needs one step more.
            ++i;
        } else if (s.substr(i).starts_with("\xE2\x80\xAF")) {
            i += 2;
        } else {
            return false;
        }
    }
    return digit;
}

// Finds a word anywhere in the name, inside longer words too, so "net" fits "Netto". The name is
// lowered byte by byte, so `words` must be given in lower case to match.
bool containsWord(std::string_view name, std::initializer_list<std::string_view> words) {
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string_view w : words) {
        if (lower.find(w) != std::string::npos) return true;
    }
    return false;
}

// How the columns of the lines split by one separator look.
struct Split {
    char separator = ',';
    char quote = '"';
    int fields = 0;  // the most common count of fields
    // Points into the lines given to splitBy(), which must outlive the split. Entry i here belongs
    // to entry i of `values`.
    std::vector<const Line*> rows;
    std::vector<std::vector<std::string>> values;  // of `rows`
    std::vector<int> numeric;                      // columns of numbers (the first row aside)
};

Split splitBy(const std::vector<Line>& lines, char separator, char quote) {
    Split split;
    split.separator = separator;
    split.quote = quote;
    std::vector<std::vector<std::string>> all;
    std::map<int, int> counts;
    for (const Line& line : lines) {
        all.push_back(splitFields(line.text, separator, quote));
        ++counts[static_cast<int>(all.back().size())];
    }
    int most = 0;
    for (const auto& [fields, n] : counts) {
        // When two counts of fields are equally common the larger wins: four lines of 3 fields and
        // four of 5 give 5.
        if (n > most || (n == most && fields > split.fields)) most = n, split.fields = fields;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Lines with another count of fields, such as a title above the table, take no further
        // part, so every row kept can be indexed by any column below `fields`.
        if (static_cast<int>(all[i].size()) != split.fields) continue;
        split.rows.push_back(&lines[i]);
        split.values.push_back(std::move(all[i]));
    }
    for (int column = 0; column < split.fields; ++column) {
        int numbers = 0, others = 0;
        // Starts at the second row because the first may be a header, whose words would count
        // against a column of numbers.
        for (std::size_t r = 1; r < split.values.size(); ++r) {
            const std::string& v = split.values[r][std::size_t(column)];
            if (v.empty()) continue;
            (looksNumeric(v) ? numbers : others)++;
        }
        // A list of one line has nothing below a header to tell from.
        if (split.values.size() == 1) {
            (looksNumeric(split.values[0][std::size_t(column)]) ? numbers : others)++;
        }
        // With 10 filled values, 8 numbers are enough and 7 are not. The test for more than zero
        // keeps out a column that is empty throughout, where 0 >= 0 would hold.
        if (numbers > 0 && numbers >= kNumericShare * (numbers + others)) {
            split.numeric.push_back(column);
        }
    }
    return split;
}

std::string shownChar(const std::string& mark) {
    if (mark.empty()) return "none";
    if (mark == " ") return "a blank";
    if (mark == "\t") return "a tab";
    if (mark == "\xC2\xA0") return "a no-break space";
    if (mark == "\xE2\x80\xAF") return "a narrow no-break space";
    return "\"" + mark + "\"";
}

std::string columnText(const LayoutColumn& c, int index) {
    return "column " + std::to_string(index + 1) + (c.byName() ? " (\"" + c.header + "\")" : "");
}

}  // namespace

// `whole` says that `head` is the entire list. Otherwise, or when `head` is longer than
// kSniffBytes, its last line may be incomplete and is left out where an earlier line end allows
// it. `found` is set at the very end, so a caller that sees it unset should turn to `why`.
SniffResult sniffLayout(std::string_view head, bool whole) {
    SniffResult result;
    PriceLayout& layout = result.layout;
    layout.name = "proposed";
    const bool cut = !whole || head.size() > kSniffBytes;
    head = head.substr(0, kSniffBytes);

    // The text as UTF-8, by what its first bytes and its bytes say.
    std::string text;
    if (head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF")) {
        layout.encoding = PriceLayout::Encoding::Utf16;
        // Rounds the length down to an even count, 4097 to 4096, since the decoder gives half a
        // code unit at the end as the byte 0xFF, as if the text were damaged.
        MemorySource bytes(head.substr(0, head.size() & ~std::size_t(1)));
        Utf16Source decoded(bytes);
        char buffer[4096];
        std::ptrdiff_t n;
        while ((n = decoded.read(buffer, sizeof buffer)) > 0) text.append(buffer, std::size_t(n));
        text = sanitizeUtf8(text);
        result.notes.push_back("encoding: UTF-16 behind its byte-order mark");
    } else if (head.starts_with("\xEF\xBB\xBF")) {
        layout.encoding = PriceLayout::Encoding::Utf8;
        // The three bytes of the mark are left out, or they would stick to the first field and so
        // to the first column's name.
        text = sanitizeUtf8(head.substr(3));
        result.notes.push_back("encoding: UTF-8 behind its byte-order mark");
    } else {
        // The cut may fall inside a character of several bytes. Dropping the incomplete last line
        // before the test keeps that from making good UTF-8 look like code page text.
        const std::string_view bytes = cut ? wholeLines(head) : head;
        const bool ascii = std::all_of(bytes.begin(), bytes.end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        // Bytes that sanitizeUtf8() leaves unchanged are taken for UTF-8. Plain ASCII would pass
        // as well but proves nothing, so it goes to the other branch, which leaves the layout's
        // encoding at its default.
        if (!ascii && sanitizeUtf8(bytes) == bytes) {
            layout.encoding = PriceLayout::Encoding::Utf8;
            text = std::string(bytes);
            result.notes.push_back("encoding: UTF-8 (every byte beyond ASCII is UTF-8)");
        } else {
            text = CodePage::system().decode(bytes);
            result.notes.push_back("encoding: the 8-bit code page " + CodePage::system().name() +
                                   (ascii ? " (the lines looked at are plain ASCII)" : ""));
        }
    }
    // The branches with a byte-order mark have not dropped the incomplete last line yet; for the
    // third branch this changes nothing.
    if (cut) text = std::string(wholeLines(text));
    const std::vector<Line> lines = splitLines(text);
    result.linesLooked = static_cast<int>(lines.size());
    if (lines.empty()) {
        result.why = "the list has no lines to look at";
        return result;
    }

    // The separator that gives the lines one count of fields, at least three, with two
    // columns of numbers among them: a decimal comma splits a comma list into fields
    // that are no numbers.
    Split best;
    bool have = false;
    for (const char quote : {'"', '\''}) {
        for (const char separator : {',', ';', '\t', '|'}) {
            Split s = splitBy(lines, separator, quote);
            if (s.fields < 3) continue;
            const auto score = [](const Split& x) {
                // Compared from left to right: two columns of numbers first, then the lines that
                // fit, then the count of number columns. For "A1;12,50;20,00" the comma also gives
                // three fields, but of "A1;12", "50;20" and "00" just one is a number, so the
                // semicolon wins with two.
                return std::tuple(x.numeric.size() >= 2, x.rows.size(), x.numeric.size());
            };
            // A later split must score strictly higher, so in a tie the pair tried first stays,
            // beginning with the double quote and the comma.
            if (!have || score(s) > score(best)) best = std::move(s), have = true;
        }
    }
    // Two columns of numbers lead the score, so when the best split lacks them no other split had
    // them.
    if (!have || best.numeric.size() < 2) {
        result.why =
            "no separator (\",\", \";\", a tab, \"|\") splits its lines into three or more "
            "fields with two columns of numbers";
        return result;
    }
    layout.separator = best.separator;
    layout.quote = best.quote;
    result.notes.push_back("separator: " + shownChar(std::string(1, best.separator)) + " (" +
                           std::to_string(best.rows.size()) + " of " +
                           std::to_string(lines.size()) + " lines have " +
                           std::to_string(best.fields) + " fields)");

    // A header: a first line with words where the numbers stand below it.
    const std::vector<std::string>& first = best.values.front();
    bool header = false;
    // "Style,Cost,Retail" above "A1,10,20" is a header because "Cost" stands in a column of
    // numbers. An empty cell there is no evidence either way.
    for (const int column : best.numeric) {
        const std::string& v = first[std::size_t(column)];
        header = header || (!v.empty() && !looksNumeric(v));
    }
    header = header && best.rows.size() > 1;
    // Index of the first record in best.values. The later loops over values start here, which
    // keeps the header's names out of the counts.
    const int firstData = header ? 1 : 0;

    // The marks that read the most numbers; of equals, no thousands mark and then a point.
    std::vector<std::string> numbers;
    for (std::size_t r = std::size_t(firstData); r < best.values.size(); ++r) {
        for (const int column : best.numeric) {
            if (!best.values[r][std::size_t(column)].empty()) {
                numbers.push_back(best.values[r][std::size_t(column)]);
            }
        }
    }
    std::size_t bestRead = 0;
    bool marked = false;
    for (const char decimal : {'.', ','}) {
        for (const char* thousands : {"", ",", ".", " ", "'", "\xC2\xA0", "\xE2\x80\xAF"}) {
            // One mark cannot serve as both decimal and thousands mark. The second test makes sure
            // the thousands mark is that single character and not the start of a longer one.
            if (thousands[0] == decimal && thousands[1] == '\0') continue;
            PriceLayout trial = layout;
            trial.decimal = decimal;
            trial.thousands = thousands;
            std::size_t read = 0;
            float ignored;
            for (const std::string& n : numbers) read += readLayoutNumber(n, trial, ignored);
            // `marked` lets the first trial in even if it reads nothing, so the layout ends up
            // with a pair that was tried; after that a pair must read more numbers to replace it.
            if (!marked || read > bestRead) {
                bestRead = read;
                layout.decimal = decimal;
                layout.thousands = thousands;
                marked = true;
            }
        }
    }
    result.notes.push_back("decimal mark " + shownChar(std::string(1, layout.decimal)) +
                           ", thousands mark " + shownChar(layout.thousands) + " (they read " +
                           std::to_string(bestRead) + " of " + std::to_string(numbers.size()) +
                           " numbers)");

    // The price columns: by the header's words where it has them, else the columns of
    // numbers with decimals (the style's numbers have none), the lower of the two the cost.
    const auto value = [&](std::size_t row, int column) {
        float v = 0;
        readLayoutNumber(best.values[row][std::size_t(column)], layout, v);
        return v;
    };
    // Column indexes from 0, with -1 for not found yet. The steps below fill in what is still -1
    // and leave a column that is already chosen alone.
    int style = -1, cost = -1, retail = -1;
    if (header) {
        for (const int c : best.numeric) {
            const std::string& name = first[std::size_t(c)];
            // Retail is tested first, so a name with words of both kinds, such as "Net Retail",
            // becomes the retail price while that is still open. For each price the leftmost
            // fitting column is kept.
            if (retail < 0 && containsWord(name, {"retail", "rrp", "msrp", "srp", "uvp", "vk",
                                                  "verkauf", "pvp", "vente", "list", "sell"})) {
                retail = c;
            } else if (cost < 0 &&
                       containsWord(name, {"cost", "wholesale", "net", "ek", "einkauf", "buy",
                                           "purchase", "dealer", "achat", "coste"})) {
                cost = c;
            }
        }
        for (int c = 0; c < best.fields && style < 0; ++c) {
            // A price column is passed over even if its name fits: "Item Cost" contains "item" but
            // stays the cost. Unlike the prices, the style may be in a column that is not numeric.
            if (c != cost && c != retail &&
                containsWord(first[std::size_t(c)], {"style", "sku", "article", "artikel", "item",
                                                     "code", "ref", "part", "product", "model"})) {
                style = c;
            }
        }
    }
    if (cost < 0 || retail < 0) {
        std::vector<int> prices;
        for (const int c : best.numeric) {
            if (c == cost || c == retail || c == style) continue;
            bool fraction = false;
            for (std::size_t r = std::size_t(firstData); r < best.values.size(); ++r) {
                const std::string& v = best.values[r][std::size_t(c)];
                // One value with the decimal mark is enough for the column, as a price list may
                // hold "12" beside "12.50".
                fraction = fraction || v.find(layout.decimal) != std::string::npos;
            }
            if (fraction) prices.push_back(c);
        }
        // The comparisons add 1 for each price already named, so one candidate is enough beside a
        // known cost. With too few, the prices may be whole numbers, and the number columns are
        // gathered again without the decimals test; the first column is left out as the likely
        // style.
        if (prices.size() + (cost >= 0) + (retail >= 0) < 2) {
            prices.clear();
            for (const int c : best.numeric) {
                if (c != 0 && c != cost && c != retail && c != style) prices.push_back(c);
            }
        }
        if (cost < 0 && retail < 0 && prices.size() >= 2) {
            // Each record votes on which of the first two candidates is lower, and equal prices
            // give no vote. With 20 and 12, 30 and 18, 5 and 6 the second column is lower twice
            // against once and becomes the cost. A tied vote makes the left one the cost.
            int lower = 0, higher = 0;
            for (std::size_t r = std::size_t(firstData); r < best.values.size(); ++r) {
                const float a = value(r, prices[0]);
                const float b = value(r, prices[1]);
                if (a < b) ++lower;
                if (a > b) ++higher;
            }
            cost = higher > lower ? prices[1] : prices[0];
            retail = higher > lower ? prices[0] : prices[1];
        } else if (!prices.empty()) {
            (cost < 0 ? cost : retail) = prices[0];
        }
    }
    // A single candidate with neither price named has gone to the cost, which leaves the retail
    // price at -1 and ends the search here.
    if (cost < 0 || retail < 0) {
        result.why = "no two columns of numbers to take for the cost and the retail price";
        return result;
    }
    // Else the style is the column that is filled most often beside the prices.
    int filledMost = -1;
    // Noted before the loop because the loop sets `style` itself; a test of `style` there would
    // stop it at the first free column.
    const bool styleNamed = style >= 0;
    for (int c = 0; c < best.fields && !styleNamed; ++c) {
        if (c == cost || c == retail) continue;
        int filled = 0;
        for (std::size_t r = std::size_t(firstData); r < best.values.size(); ++r) {
            filled += !best.values[r][std::size_t(c)].empty();
        }
        // The leftmost column wins a tie. As the count starts at -1 and at least three columns
        // exist, one beside the two prices is sure to be taken.
        if (filled > filledMost) filledMost = filled, style = c;
    }

    // By the header's names where they tell the columns apart, so that a list with its
    // columns moved reads the same; else by position, the header a line to skip.
    const std::int64_t firstLine = best.rows.front()->number;
    const auto name = [&](int c) { return first[std::size_t(c)]; };
    // The three names must be filled and differ from one another, or a name could not tell which
    // column it means.
    const bool byName = header && !name(style).empty() && !name(cost).empty() &&
                        !name(retail).empty() && name(style) != name(cost) &&
                        name(style) != name(retail) && name(cost) != name(retail);
    if (byName) {
        layout.skipLines = static_cast<int>(firstLine - 1);
        layout.style = {0, name(style)};
        layout.cost = {0, name(cost)};
        layout.retail = {0, name(retail)};
    } else {
        layout.skipLines = static_cast<int>(firstLine - 1 + (header ? 1 : 0));
        // Positions in a layout count from 1, the indexes here from 0. In the branch above, 0 goes
        // with a column that is found by its name.
        layout.style = {style + 1, {}};
        layout.cost = {cost + 1, {}};
        layout.retail = {retail + 1, {}};
    }
    if (header) {
        result.notes.push_back("a header on line " + std::to_string(firstLine));
    } else {
        result.notes.push_back("no header: the first line holds numbers where the others do");
    }
    if (firstLine > 1) {
        result.notes.push_back(std::to_string(firstLine - 1) + " line(s) before the " +
                               (header ? "header" : "first record") + " skipped");
    }
    result.notes.push_back("style: " + columnText(layout.style, style) +
                           "; cost: " + columnText(layout.cost, cost) +
                           "; retail price: " + columnText(layout.retail, retail));

    // The proposal read back over the very lines looked at, as the run would read them.
    PriceLayout check = layout;
    check.encoding = PriceLayout::Encoding::Utf8;  // `text` is UTF-8 already
    MemorySource source(text);
    const LayoutFit fit = checkLayoutFit(source, check, true, 1);
    const bool unread = fit.readFailed || !fit.headerFault.empty();
    // A proposal that could not be read at all counts every line as a misfit, so that it does not
    // pass for one without faults.
    result.misfits = unread ? result.linesLooked : fit.misfits;
    if (unread) {
        result.notes.push_back("it does not read these lines: " + fit.error + fit.headerFault);
    } else if (fit.misfits > 0) {
        result.notes.push_back("it reads " + std::to_string(fit.records - fit.misfits) + " of " +
                               std::to_string(fit.records) + " records as written; line " +
                               std::to_string(fit.first.front().line) +
                               " does not fit: " + fit.first.front().why);
    } else {
        result.notes.push_back("it reads all " + std::to_string(fit.records) +
                               " records looked at as written");
    }
    // Set even when some records did not fit, so a caller has to look at `misfits` as well to
    // judge the proposal.
    result.found = true;
    return result;
}

}  // namespace kx
