/*
 * Works out what an update run makes of an Inventory record and compares files and the change
 * journal with it. A price list is parsed into lines found by style; targetLine picks the line for
 * a record, applyRun builds the bytes the run would write, and classify tells which of the two
 * versions a record is. Field places come from one layout, built at first use and shared. Whole
 * files are walked by position and handed to a callback. JournalComparison keeps state between
 * calls: read first, then next for each record, then finish for the faults.
 */
#include "tests/reliability/run_expectation.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/packed.h"
#include "engine/record_schema.h"
#include "engine/server_location.h"
#include "engine/sqlite_for_testing.h"
#include "platform/codepage.h"
#include "platform/numtext.h"
#include "tools/demo_dictionary.h"

namespace kx::test {
namespace {

// Takes digits, a point and exactly two digits: "12.50" has its point at 2 and size 5, so 5 - 2 =
// 3 passes and the digits give 1250. A sign, ".50", "12.5" or a second point is refused, and cents
// is then left as it was.
bool parseCents(const std::string& text, std::int64_t& cents) {
    const auto point = text.find('.');
    if (point == std::string::npos || point == 0 || text.size() - point != 3) return false;
    std::int64_t value = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == point) continue;
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    cents = value;
    return true;
}

std::string trimmedText(const FieldDef& field, ByteView record) {
    return readField(field, record, CodePage::system());
}

// A view into the record itself, so writing through it changes the record; it must not outlive a
// resize of the vector.
std::span<std::uint8_t> bytesOf(Bytes& record, const FieldDef& field) {
    return std::span(record).subspan(static_cast<std::size_t>(field.offset),
                                     static_cast<std::size_t>(field.size));
}

void putMoney(Bytes& record, const FieldDef& field, std::int64_t cents) {
    encodePacked(cents, bytesOf(record, field));
}

// Copies the bytes of the float as the machine holds them, since a field's offset need not be
// aligned for a float. The field must be at least four bytes long.
void putSingle(Bytes& record, const FieldDef& field, float value) {
    std::memcpy(bytesOf(record, field).data(), &value, sizeof value);
}

float singleAt(ByteView record, const FieldDef& field) {
    float value;
    std::memcpy(&value, record.data() + field.offset, sizeof value);
    return value;
}

}  // namespace

// The sign is written apart from the number because whole units lose it: -5 / 100 is 0, yet the
// text must be "-0.05".
std::string moneyText(std::int64_t cents) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%lld.%02lld", cents < 0 ? "-" : "",
                  static_cast<long long>(std::llabs(cents) / 100),
                  static_cast<long long>(std::llabs(cents) % 100));
    return text;
}

// Stops at the first bad line, with the lines before it already in the list. An empty line is a
// bad line, while an empty file gives an empty list and true.
bool readPriceList(const std::string& path, PriceList& list, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be read";
        return false;
    }
    list = PriceList{};
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto a = line.find(',');
        const auto b = a == std::string::npos ? a : line.find(',', a + 1);
        PriceLine p;
        // The test for a missing comma comes first, so that the substr calls after it have valid
        // positions. A third comma is refused, even one inside quotes.
        if (b == std::string::npos || line.find(',', b + 1) != std::string::npos || a == 0 ||
            !parseCents(line.substr(a + 1, b - a - 1), p.costCents) ||
            !parseCents(line.substr(b + 1), p.retailCents)) {
            error = path + ":" + std::to_string(number) + ": not style,cost,retail: " + line;
            return false;
        }
        p.style = line.substr(0, a);
        if (p.style.size() >= 2 && p.style.front() == '"' && p.style.back() == '"') {
            p.style = p.style.substr(1, p.style.size() - 2);
        }
        // Styles are compared as text, so a short one is filled up to five characters: "42"
        // becomes "00042". This comes before the lookup table is filled, so "42" and "00042" in
        // one list count as the same style named twice.
        if (p.style.size() < 5) p.style.insert(0, 5 - p.style.size(), '0');
        // The size before push_back is the index this line is about to get, which is what
        // targetLine returns.
        if (!list.lineOf.emplace(p.style, static_cast<int>(list.lines.size())).second) {
            error = path + ":" + std::to_string(number) + ": style " + p.style + " named twice";
            return false;
        }
        list.lines.push_back(std::move(p));
    }
    return true;
}

bool writePriceList(const std::string& path, const std::vector<PriceLine>& lines,
                    std::string& error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const PriceLine& p : lines) {
        out << p.style << ',' << moneyText(p.costCents) << ',' << moneyText(p.retailCents)
            << "\r\n";
    }
    // Closing flushes the buffer, so a write that fails only then is still seen by the test below;
    // a file that could not be opened is reported there too.
    out.close();
    if (!out) error = path + ": could not be written";
    return static_cast<bool>(out);
}

std::string describe(const RunRules& rules) {
    std::string text =
        rules.storeLimit == -1 ? "every store" : "store " + std::to_string(rules.storeLimit);
    if (rules.retail) text += ", retail";
    if (rules.markup) text += ", markup";
    return text;
}

const InventoryLayout& inventoryLayout() {
    // The layout holds pointers into the dictionary, which is therefore static as well. A missing
    // table or field aborts, so callers use the pointers without a check.
    static const InventoryLayout layout = [] {
        static Dictionary dictionary;
        if (auto fault = parseDictionary(kDemoDictionary, "demo", dictionary)) std::abort();
        InventoryLayout l;
        l.table = dictionary.findTable("Inventory");
        const auto field = [&](const char* name) {
            const FieldDef* f = l.table ? l.table->findField(name) : nullptr;
            if (!f) std::abort();
            return f;
        };
        l.itemNumber = field("Item Number");
        l.storeNumber = field("Store Number");
        l.style = field("Style");
        l.replacementCost = field("Replacement Cost");
        l.currentCost = field("Current Cost");
        l.markUp = field("Mark Up");
        l.resalePrice = field("Resale Price");
        l.msrp = field("MSRP");
        l.quantityOnHand = field("Quantity On Hand");
        l.lastSold = field("Last Sold");
        return l;
    }();
    return layout;
}

// Gives an index into list.lines, or -1 when the record is outside the store limit or its style is
// not listed. A limit of -1 takes in every store.
int targetLine(ByteView record, const PriceList& list, const RunRules& rules) {
    const InventoryLayout& l = inventoryLayout();
    if (rules.storeLimit != -1 &&
        trimmedText(*l.storeNumber, record) != std::to_string(rules.storeLimit)) {
        return -1;
    }
    const auto it = list.lineOf.find(trimmedText(*l.style, record));
    return it == list.lineOf.end() ? -1 : it->second;
}

// Works on a copy. A cost of zero in the line leaves both cost fields alone, but the retail or
// markup rule still applies; with both options set, retail wins.
Bytes applyRun(ByteView record, const PriceLine& line, const RunRules& rules) {
    const InventoryLayout& l = inventoryLayout();
    Bytes out(record.begin(), record.end());
    if (line.costCents != 0) {
        putMoney(out, *l.replacementCost, line.costCents);
        std::int64_t current = -1;
        // Current Cost is filled in only where it decodes to zero; a field that does not decode is
        // left as it is.
        if (decodePacked(record.subspan(l.currentCost->offset, l.currentCost->size), current) &&
            current == 0) {
            putMoney(out, *l.currentCost, line.costCents);
        }
    }
    if (rules.retail) {
        putMoney(out, *l.resalePrice, line.retailCents);
        // classify compares bytes, so the float must match to the last bit. Parsing the decimal
        // text gives the float nearest to that amount.
        putSingle(out, *l.msrp, std::strtof(moneyText(line.retailCents).c_str(), nullptr));
    } else if (rules.markup) {
        const float m = singleAt(record, *l.markUp);
        const float cost = std::strtof(moneyText(line.costCents).c_str(), nullptr);
        if (m != 0.0f && std::isfinite(m)) {
            // Below 100 the mark up is a percentage of the resulting price: cost 10.00 with 50
            // gives 10 / (1 - 0.5) = 20.00. From 100 on it multiplies, so 100 gives 1000.00 and
            // never a division by zero.
            const float v = m < 100.0f ? cost / (1.0f - m / 100.0f) : cost * m;
            const QString text = fixed2Text(v);
            if (!text.isEmpty())
                putSingle(out, *l.msrp, std::strtof(text.toLatin1().constData(), nullptr));
        }
    }
    return out;
}

// One range from the start of Quantity On Hand to the end of Last Sold, taking in whatever lies
// between them. It relies on that order of the fields.
ByteRange terminalFields() {
    const InventoryLayout& l = inventoryLayout();
    return {l.quantityOnHand->offset, l.lastSold->offset + l.lastSold->size};
}

// A record mixing both versions is Neither: before AB, after CD, seen AD fails one comparison at
// each byte. Where before and after agree outside the skipped range, a match counts as AsBefore,
// so a run that changes nothing in a record is not seen as an update. The after bytes must be no
// shorter than before.
RecordState classify(ByteView before, ByteView after, ByteView seen, ByteRange others) {
    if (seen.size() != before.size()) return RecordState::Neither;
    bool asBefore = true, updated = true;
    for (std::size_t i = 0; i < seen.size() && (asBefore || updated); ++i) {
        if (others.contains(static_cast<int>(i))) continue;
        asBefore = asBefore && seen[i] == before[i];
        updated = updated && seen[i] == after[i];
    }
    if (asBefore) return RecordState::AsBefore;
    return updated ? RecordState::Updated : RecordState::Neither;
}

// Names only fields that lie whole within both records; differing bytes outside every field are
// not reported.
std::string differingFields(ByteView a, ByteView b) {
    std::string names;
    for (const FieldDef& f : inventoryLayout().table->fields) {
        if (f.offset + f.size > static_cast<int>(std::min(a.size(), b.size()))) continue;
        if (std::memcmp(a.data() + f.offset, b.data() + f.offset,
                        static_cast<std::size_t>(f.size)) != 0) {
            names += (names.empty() ? "" : ", ") + f.name;
        }
    }
    if (a.size() != b.size()) names += (names.empty() ? "" : ", ") + std::string("record length");
    return names;
}

std::string describeRecord(ByteView record) {
    const InventoryLayout& l = inventoryLayout();
    return "item " + trimmedText(*l.itemNumber, record) + " store " +
           trimmedText(*l.storeNumber, record) + " style " + trimmedText(*l.style, record);
}

namespace {

// A file on a server, walked by position through the engine (its rows come in batches)
// in one snapshot, whatever other programs commit meanwhile.
bool forEachServerRecord(RecordFile& file, const std::string& path,
                         const std::function<void(std::int64_t, ByteView)>& visit,
                         std::string& error) {
    if (const Status s = file.BeginSnapshot(); s != status::Success) {
        error = path + ": snapshot gave " + std::to_string(s) + ": " + file.lastError();
        return false;
    }
    std::size_t count = 0;
    Status s;
    // Each step starts from the position just read, and the status that ends the loop is judged
    // below: only EndOfFile means the walk was complete.
    for (std::int64_t at = 0; (s = file.StepAfter(at)) == status::Success;
         at = file.currentPosition()) {
        visit(file.currentPosition(), file.currentRecord());
        ++count;
    }
    (void)file.EndSnapshot();
    if (s != status::EndOfFile) {
        error = path + ": reading gave " + std::to_string(s) + ": " + file.lastError() + " after " +
                std::to_string(count) + " records";
        return false;
    }
    return true;
}

}  // namespace

// On failure the callback may already have had some of the records, so a caller must not use what
// it gathered when this returns false.
bool forEachPositionedRecord(const std::string& path,
                             const std::function<void(std::int64_t, ByteView)>& visit,
                             std::string& error) {
    RecordFile file;
    const Status s = file.Open(path, OpenMode::ReadOnly);
    if (s != status::Success) {
        error = path + ": open gave " + std::to_string(s) + ": " + file.lastError();
        return false;
    }
    if (isServerLocation(path)) return forEachServerRecord(file, path, visit, error);
    // One statement for the whole file: a quarter of a million Get Next calls would
    // take most of the time of the tests that compare whole files again and again.
    Statement all;
    // The statement is declared after the file, so it is destroyed before the file and its
    // connection.
    if (all.prepare(sqliteConnectionForTesting(file),
                    "SELECT pos, data FROM kx_records ORDER BY pos") != SQLITE_OK) {
        error = path + ": " + sqlite3_errmsg(sqliteConnectionForTesting(file));
        return false;
    }
    std::size_t count = 0;
    int rc;
    while ((rc = sqlite3_step(all.get())) == SQLITE_ROW) {
        // These bytes belong to SQLite and last only until the next step, so a callback that keeps
        // a record must copy it, as readAllRecords does.
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(all.get(), 1));
        visit(sqlite3_column_int64(all.get(), 0),
              ByteView(data, static_cast<std::size_t>(sqlite3_column_bytes(all.get(), 1))));
        ++count;
    }
    if (rc != SQLITE_DONE) {
        error = path + ": reading gave " + sqlite3_errmsg(sqliteConnectionForTesting(file)) +
                " after " + std::to_string(count) + " records";
        return false;
    }
    return true;
}

bool forEachRecord(const std::string& path, const std::function<void(ByteView)>& visit,
                   std::string& error) {
    return forEachPositionedRecord(
        path, [&](std::int64_t, ByteView r) { visit(r); }, error);
}

bool readAllRecords(const std::string& path, std::vector<Bytes>& records, std::string& error) {
    records.clear();
    return forEachRecord(
        path, [&](ByteView r) { records.emplace_back(r.begin(), r.end()); }, error);
}

// Keeps for each position the indexes of its first and last change: changes 0, 4 and 7 of one
// record give (0,0), (0,4), then (0,7). Each later change must begin with the bytes the earlier
// one left. A break in that chain is a fault for finish, not a failed read, so the result is still
// true.
bool JournalComparison::read(RecordFile& file, std::int64_t run, std::string& error) {
    changes_.clear();
    ofPosition_.clear();
    met_ = 0;
    faults_.clear();
    const Status s = ForEachChange(file, run, false, [&](const JournalChange& c) {
        const std::size_t at = changes_.size();
        const auto [it, first] = ofPosition_.try_emplace(c.position, at, at);
        if (!first) {
            const JournalChange& earlier = changes_[it->second.second];
            if (earlier.after != c.before) {
                fault("change " + std::to_string(c.seq) + " of run " + std::to_string(run) +
                      " does not go on from change " + std::to_string(earlier.seq) +
                      " of the same record (" + describeRecord(c.before) + "): it differs in " +
                      differingFields(earlier.after, c.before));
            }
            it->second.second = at;
        }
        changes_.push_back(c);
        return true;
    });
    if (s != status::Success) {
        error = "the changes of run " + std::to_string(run) + " could not be read: status " +
                std::to_string(s) + ": " + file.lastError();
        return false;
    }
    return true;
}

// Call once for each record of the file. Since read has checked the links between changes, only
// the ends matter here: the first change's before and the last one's after. A record without
// changes must be the same in both files.
void JournalComparison::next(std::int64_t position, ByteView before, ByteView now) {
    const auto it = ofPosition_.find(position);
    const auto same = [](ByteView a, ByteView b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    };
    if (it == ofPosition_.end()) {
        if (!same(before, now)) {
            fault(describeRecord(before) + " changed in its " + differingFields(before, now) +
                  ", yet the journal has no change of it");
        }
        return;
    }
    ++met_;
    const JournalChange& first = changes_[it->second.first];
    const JournalChange& last = changes_[it->second.second];
    if (!same(first.before, before)) {
        fault("the journal's bytes before the run of " + describeRecord(before) + " (change " +
              std::to_string(first.seq) + ") are not what it held: they differ in " +
              differingFields(first.before, before));
    }
    if (!same(last.after, now)) {
        fault("the journal's bytes after the run of " + describeRecord(now) + " (change " +
              std::to_string(last.seq) + ") are not what it holds: they differ in " +
              differingFields(last.after, now));
    }
}

std::vector<std::string> JournalComparison::finish() {
    // Positions never passed to next are left over: 82 in the journal and 80 met gives 2. Passing
    // a position twice would upset this count.
    if (met_ != ofPosition_.size()) {
        fault("the journal changed " + std::to_string(ofPosition_.size() - met_) +
              " records at positions the file does not hold");
    }
    return faults_;
}

void JournalComparison::fault(std::string text) {
    // Keeps the first ten, so one widespread error does not flood the output; the list is still
    // not empty, which is what marks a failure.
    if (faults_.size() < 10) faults_.push_back(std::move(text));
}

}  // namespace kx::test
