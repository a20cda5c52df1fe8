/*
 * Turns TOML text that describes record tables into a Dictionary, checking it along the way and
 * stopping at the first fault. Control runs from loadDictionary, which fetches the text, to
 * parseDictionary, and from there through readTable to readFields and readKey. One Reader is
 * passed down the whole way: a reading step that fails stores its fault there and returns false,
 * and its callers pass that up until parseDictionary returns the stored error. Order matters
 * within a table, because fields are checked against the record length and keys look up fields.
 * The caller's Dictionary is replaced only when the whole text passes.
 */
#include "engine/dictionary.h"

#include <toml++/toml.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>

#include "engine/key_codec.h"

namespace kx {

namespace {

// Folds a to z only, whatever the locale: 'a' (97) becomes 97 - 97 + 65 = 65, while digits and
// bytes above 127 come back unchanged.
char foldAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Compares names without regard to ASCII case. The length test comes first so that indexing b by
// a's size stays in range.
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (foldAscii(a[i]) != foldAscii(b[i])) return false;
    return true;
}

std::string quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

int lineOf(const toml::node& n) { return static_cast<int>(n.source().begin.line); }

// Reads one table's entries, reporting the first fault with its line.
class Reader {
public:
    explicit Reader(const std::string& file) : file_(file) {}

    // Returns false so that a caller can record the fault and fail in one expression. A later call
    // overwrites the stored fault, so callers must stop at the first false.
    bool fault(int line, std::string what) {
        error_ = DictionaryError{file_, line, std::move(what)};
        return false;
    }
    const DictionaryError& error() const { return error_; }

    // Every entry of `t` is one of `allowed`.
    bool onlyKnown(const toml::table& t, std::initializer_list<std::string_view> allowed,
                   const std::string& where) {
        for (const auto& [key, node] : t) {
            bool known = false;
            // Entry names are matched exactly, case included, unlike table and field names.
            for (const std::string_view a : allowed) known = known || key.str() == a;
            if (!known) return fault(lineOf(node), where + ": unknown entry " + quote(key.str()));
        }
        return true;
    }

    // A string entry; `required` ones must be present.
    bool text(const toml::table& t, std::string_view key, const std::string& where,
              std::string& out, bool required = true) {
        const toml::node* n = t.get(key);
        // A missing optional entry counts as success and leaves out untouched, so the caller's
        // default stands. A missing required entry has no node of its own, so the fault gets the
        // line of the table around it.
        if (!n) return !required || fault(lineOf(t), where + " has no " + std::string(key));
        if (!n->is_string())
            return fault(lineOf(*n), where + ": " + std::string(key) + " must be a string");
        out = n->as_string()->get();
        return true;
    }

    // An integer entry from `min` to `max`; `required` ones must be present.
    bool number(const toml::table& t, std::string_view key, const std::string& where,
                std::int64_t min, std::int64_t max, int& out, bool required = true) {
        const toml::node* n = t.get(key);
        if (!n) return !required || fault(lineOf(t), where + " has no " + std::string(key));
        if (!n->is_integer())
            return fault(lineOf(*n), where + ": " + std::string(key) + " must be a whole number");
        const std::int64_t v = n->as_integer()->get();
        // The range is checked on the 64-bit value, before the cast to int, so a huge number is
        // reported rather than cut down to one that looks valid.
        if (v < min || v > max)
            return fault(lineOf(*n), where + ": " + std::string(key) + " " + std::to_string(v) +
                                         " is not " + std::to_string(min) + " to " +
                                         std::to_string(max));
        out = static_cast<int>(v);
        return true;
    }

    // An optional true/false entry.
    bool flag(const toml::table& t, std::string_view key, const std::string& where, bool& out) {
        const toml::node* n = t.get(key);
        // Absence is success and leaves out as the caller set it.
        if (!n) return true;
        if (!n->is_boolean())
            return fault(lineOf(*n), where + ": " + std::string(key) + " must be true or false");
        out = n->as_boolean()->get();
        return true;
    }

    // An entry that must be an array whose elements are all tables.
    const toml::array* tables(const toml::table& t, std::string_view key, const std::string& where,
                              const char* form) {
        const toml::node* n = t.get(key);
        // Null has two meanings here: an absent entry stores no fault, a malformed one does.
        // Callers tell them apart by asking t.get(key) again, and must store their own fault if
        // the entry is required.
        if (!n) return nullptr;
        const toml::array* a = n->as_array();
        bool ok = a != nullptr;
        // Testing ok first keeps a null array from being dereferenced and ends the loop at the
        // first element that is not a table. An empty array passes.
        for (std::size_t i = 0; ok && i < a->size(); ++i) ok = (*a)[i].is_table();
        if (!ok) fault(lineOf(*n), where + ": " + std::string(key) + " must be " + form);
        return ok ? a : nullptr;
    }

private:
    // Held by reference, so the file name must outlive the Reader.
    const std::string& file_;
    DictionaryError error_;
};

// Reads the name before the rest so that later messages can say which field is at fault; until
// then they say only "a field".
bool readFieldDef(Reader& r, const toml::table& t, const std::string& table, FieldDef& f) {
    const std::string where = "table " + quote(table) + ": a field";
    if (!r.onlyKnown(t, {"name", "type", "offset", "size", "decimals"}, where) ||
        !r.text(t, "name", where, f.name))
        return false;
    if (f.name.empty()) return r.fault(lineOf(t), where + " has an empty name");
    const std::string named = "table " + quote(table) + ": field " + quote(f.name);
    std::string type;
    if (!r.text(t, "type", named, type)) return false;
    if (!typeFromName(type, f.type))
        return r.fault(lineOf(*t.get("type")), named + ": unknown type " + quote(type));
    // Offsets count from 0. Only decimals is optional, and without it f.decimals keeps its
    // default.
    if (!r.number(t, "offset", named, 0, kMaxRecordLength, f.offset) ||
        !r.number(t, "size", named, 1, kMaxRecordLength, f.size) ||
        !r.number(t, "decimals", named, 0, kMaxDecimals, f.decimals, false))
        return false;
    // Which sizes are valid depends on the type, so this has to follow typeFromName.
    if (!validFieldSize(f.type, f.size))
        return r.fault(lineOf(*t.get("size")), named + ": a " + type + " field cannot be " +
                                                   std::to_string(f.size) + " bytes");
    const bool numeric = f.type == FieldType::Integer || f.type == FieldType::Unsigned ||
                         f.type == FieldType::Float || f.type == FieldType::Money ||
                         f.type == FieldType::Decimal;
    // An explicit decimals = 0 is accepted for every type; only a nonzero count needs a numeric
    // one.
    if (f.decimals != 0 && !numeric)
        return r.fault(lineOf(*t.get("decimals")),
                       named + ": a " + type + " field has no decimals");
    return true;
}

// Needs def.name and def.spec.recordLength to be set already. Fields are kept in the order they
// are listed, which need not be offset order.
bool readFields(Reader& r, const toml::table& t, TableDef& def) {
    const std::string where = "table " + quote(def.name);
    const toml::array* fields = r.tables(t, "fields", where, "a list of fields { name = ... }");
    // If the entry exists, tables has already stored a more exact fault, which must not be
    // overwritten.
    if (!fields) return t.get("fields") ? false : r.fault(lineOf(t), where + " has no fields");
    std::map<int, std::size_t> byOffset;  // fields placed so far, to find overlaps
    for (const toml::node& node : *fields) {
        FieldDef f;
        if (!readFieldDef(r, *node.as_table(), def.name, f)) return false;
        const std::string named = where + ": field " + quote(f.name);
        // Names that differ only in ASCII case count as duplicates, because findField ignores case
        // and could never reach the second one.
        for (const FieldDef& other : def.fields)
            if (sameName(other.name, f.name))
                return r.fault(lineOf(node), where + ": a second field named " + quote(f.name));
        // A field may end exactly at the record's end: offset 96 with size 4 fits a 100-byte
        // record, offset 97 does not.
        if (f.offset + f.size > def.spec.recordLength)
            return r.fault(lineOf(node),
                           named + " (offset " + std::to_string(f.offset) + ", size " +
                               std::to_string(f.size) + ") lies outside the " +
                               std::to_string(def.spec.recordLength) + "-byte record");
        // Fields placed so far do not overlap, so only the neighbours can.
        auto next = byOffset.lower_bound(f.offset);
        const FieldDef* clash = nullptr;
        // next is the nearest field starting at or after this one. With a field placed at 10, a
        // new one at offset 6 of size 5 ends at 11, and 10 < 11 is a clash; size 4 would just
        // touch it.
        if (next != byOffset.end() && next->first < f.offset + f.size)
            clash = &def.fields[next->second];
        // The nearest field starting earlier clashes if it reaches past this offset: one at 0 of
        // size 4 blocks offset 3 but not offset 4. If both neighbours clash, this one is named.
        if (next != byOffset.begin()) {
            const FieldDef& before = def.fields[std::prev(next)->second];
            if (before.offset + before.size > f.offset) clash = &before;
        }
        if (clash) return r.fault(lineOf(node), named + " overlaps field " + quote(clash->name));
        // Stores the index the field is about to get, so this must come before push_back. An index
        // stays good when the vector reallocates; a pointer would not.
        byOffset.emplace(f.offset, def.fields.size());
        def.fields.push_back(std::move(f));
    }
    return true;
}

// Accepts either the exact word "upper" or an explicit table, where the value at list place i,
// counted from 0, belongs to byte i.
bool readCollating(Reader& r, const toml::node& n, const std::string& where, KeyDef& key) {
    if (const auto* name = n.as_string()) {
        if (name->get() != "upper")
            return r.fault(lineOf(n), where + ": unknown collating sequence " + quote(name->get()) +
                                          " (\"upper\" or a list of 256 byte values)");
        key.collating = upperCaseCollating();
        return true;
    }
    const toml::array* values = n.as_array();
    if (!values)
        return r.fault(lineOf(n),
                       where + ": collating must be \"upper\" or a list of 256 byte values");
    if (values->size() != 256)
        return r.fault(lineOf(n), where + ": a collating table has 256 values, not " +
                                      std::to_string(values->size()));
    CollatingTable table{};
    for (std::size_t i = 0; i < 256; ++i) {
        const auto* v = (*values)[i].as_integer();
        // v is null for anything but an integer, so 65.0 is refused as well. The message counts
        // from 1, so a bad first entry is "collating value 1".
        if (!v || v->get() < 0 || v->get() > 255)
            return r.fault(lineOf((*values)[i]), where + ": collating value " +
                                                     std::to_string(i + 1) + " is not 0 to 255");
        table[i] = static_cast<std::uint8_t>(v->get());
    }
    // Set only once all 256 values have passed, so a bad list leaves the key's collating as it
    // was.
    key.collating = table;
    return true;
}

// A segment takes its place and type either from a named field or from its own position, length
// and type. Both forms then go through the same checks below.
bool readSegment(Reader& r, const toml::table& t, const TableDef& def, const std::string& where,
                 KeySegment& s) {
    if (!r.onlyKnown(t, {"field", "position", "length", "type", "descending", "case_insensitive"},
                     where) ||
        !r.flag(t, "descending", where, s.descending) ||
        !r.flag(t, "case_insensitive", where, s.caseInsensitive))
        return false;
    if (t.get("field")) {
        // Mixing the two forms is refused, since the entries could contradict the field.
        if (t.get("position") || t.get("length") || t.get("type"))
            return r.fault(lineOf(t), where + " names a field and gives a position too");
        std::string name;
        if (!r.text(t, "field", where, name)) return false;
        const FieldDef* f = def.findField(name);
        if (!f) return r.fault(lineOf(t), where + ": no field named " + quote(name));
        // Field offsets count from 0 and segment positions from 1, so a field at offset 20 of size
        // 4 becomes position 21, length 4.
        s.position = f->offset + 1;
        s.length = f->size;
        s.type = f->type;
    } else {
        std::string type;
        if (!r.number(t, "position", where, 1, kMaxRecordLength, s.position) ||
            !r.number(t, "length", where, 1, kMaxRecordLength, s.length) ||
            !r.text(t, "type", where, type))
            return false;
        if (!typeFromName(type, s.type))
            return r.fault(lineOf(*t.get("type")), where + ": unknown type " + quote(type));
    }
    if (!validSegmentLength(s.type, s.length))
        return r.fault(lineOf(t), where + ": a " + std::string(typeName(s.type)) +
                                      " segment cannot be " + std::to_string(s.length) + " bytes");
    // Position goes back to a 0-based start before the sum. In a 100-byte record, position 98 with
    // length 3 gives 97 + 3 = 100 and fits; position 99 gives 101 and fails.
    if (s.position - 1 + s.length > def.spec.recordLength)
        return r.fault(lineOf(t), where + " (position " + std::to_string(s.position) + ", length " +
                                      std::to_string(s.length) + ") runs past the end of the " +
                                      std::to_string(def.spec.recordLength) + "-byte record");
    if (s.caseInsensitive && s.type != KeyType::String && s.type != KeyType::ZString)
        return r.fault(lineOf(t), where + ": case_insensitive applies to string segments only");
    return true;
}

// Reads the key number first, since later messages name the key by it. The key joins def only
// after every check has passed.
bool readKey(Reader& r, const toml::table& t, TableDef& def) {
    const std::string table = "table " + quote(def.name);
    KeyDef key;
    if (!r.onlyKnown(t, {"number", "duplicates", "modifiable", "collating", "segments"},
                     table + ": a key") ||
        !r.number(t, "number", table + ": a key", 0, kMaxKeyNumber, key.number))
        return false;
    const std::string where = table + ": key " + std::to_string(key.number);
    for (const KeyDef& other : def.spec.keys)
        if (other.number == key.number) return r.fault(lineOf(t), where + " is defined twice");
    if (!r.flag(t, "duplicates", where, key.duplicates) ||
        !r.flag(t, "modifiable", where, key.modifiable))
        return false;
    if (const toml::node* c = t.get("collating"); c && !readCollating(r, *c, where, key))
        return false;
    const toml::array* segments =
        r.tables(t, "segments", where, "a list of segments { field = ... }");
    if (!segments)
        return t.get("segments") ? false : r.fault(lineOf(t), where + " has no segments");
    // tables accepts an empty list, so a key without segments has to be caught here.
    if (segments->empty()) return r.fault(lineOf(*t.get("segments")), where + " has no segments");
    for (std::size_t i = 0; i < segments->size(); ++i) {
        KeySegment s;
        if (!readSegment(r, *(*segments)[i].as_table(), def,
                         where + " segment " + std::to_string(i + 1), s))
            return false;
        key.segments.push_back(s);
    }
    std::string why;
    // Segments were checked one by one above; this checks the assembled key as a whole, and why
    // carries the reason into the message.
    if (validateKey(key, def.spec.recordLength, why) != status::Success)
        return r.fault(lineOf(t), table + ": " + why);
    def.spec.keys.push_back(std::move(key));
    return true;
}

bool readTable(Reader& r, const toml::table& t, TableDef& def) {
    const std::string where = "a table";
    if (!r.onlyKnown(t, {"name", "file", "record_length", "page_size", "fields", "key"}, where) ||
        !r.text(t, "name", where, def.name))
        return false;
    if (def.name.empty()) return r.fault(lineOf(t), "a table has an empty name");
    const std::string named = "table " + quote(def.name);
    // The record length must be known before readFields and readKey run, as both measure against
    // it.
    if (!r.text(t, "file", named, def.file) ||
        !r.number(t, "record_length", named, 1, kMaxRecordLength, def.spec.recordLength) ||
        !r.number(t, "page_size", named, 512, 65536, def.spec.pageSize, false))
        return false;
    const int page = def.spec.pageSize;
    // A power of two has a single bit set, so clearing its lowest set bit leaves zero: 4096 & 4095
    // is 0, but 1536 & 1535 is 1024.
    if ((page & (page - 1)) != 0)
        return r.fault(lineOf(*t.get("page_size")),
                       named + ": page_size " + std::to_string(page) + " is not a power of two");
    if (def.file.empty()) return r.fault(lineOf(*t.get("file")), named + " has an empty file name");
    // Fields come before keys because a segment may name a field, which readSegment looks up in
    // def.
    if (!readFields(r, t, def)) return false;
    // Keys are optional; a table without them is complete at this point.
    if (!t.get("key")) return true;
    const toml::array* keys = r.tables(t, "key", named, "a list of keys ([[table.key]])");
    if (!keys) return false;
    for (const toml::node& k : *keys)
        if (!readKey(r, *k.as_table(), def)) return false;
    return true;
}

}  // namespace

// Returns a pointer into fields, which adding to that list can invalidate, or null if no name
// matches. ASCII case is ignored.
const FieldDef* TableDef::findField(std::string_view name) const {
    for (const FieldDef& f : fields)
        if (sameName(f.name, name)) return &f;
    return nullptr;
}

// Same matching and pointer lifetime as findField, here for the tables list.
const TableDef* Dictionary::findTable(std::string_view name) const {
    for (const TableDef& t : tables)
        if (sameName(t.name, name)) return &t;
    return nullptr;
}

std::string DictionaryError::message() const {
    return line > 0 ? file + ":" + std::to_string(line) + ": " + what : file + ": " + what;
}

std::optional<DictionaryError> parseDictionary(std::string_view text, const std::string& fileName,
                                               Dictionary& out) {
    toml::table root;
#if TOML_EXCEPTIONS
    // toml++ reports syntax errors by throwing or through its result, depending on this build
    // setting. Both branches turn them into the same DictionaryError.
    try {
        root = toml::parse(text, fileName);
    } catch (const toml::parse_error& e) {
        return DictionaryError{fileName, static_cast<int>(e.source().begin.line),
                               std::string(e.description())};
    }
#else
    toml::parse_result parsed = toml::parse(text, fileName);
    if (!parsed)
        return DictionaryError{fileName, static_cast<int>(parsed.error().source().begin.line),
                               std::string(parsed.error().description())};
    root = std::move(parsed).table();
#endif
    Reader r(fileName);
    if (!r.onlyKnown(root, {"table"}, "the dictionary")) return r.error();
    const toml::array* tables = r.tables(root, "table", "the dictionary", "a list of [[table]]");
    if (!tables) {
        if (!root.get("table")) r.fault(0, "the dictionary names no table ([[table]])");
        return r.error();
    }
    Dictionary dictionary;
    for (const toml::node& node : *tables) {
        TableDef def;
        if (!readTable(r, *node.as_table(), def)) return r.error();
        // Checked after the table has been read, so a fault inside a repeated table is reported
        // ahead of the repetition.
        if (dictionary.findTable(def.name))
            return DictionaryError{fileName, lineOf(node),
                                   "a second table named " + quote(def.name)};
        dictionary.tables.push_back(std::move(def));
    }
    // Reached only when every table has passed; on an error the caller's dictionary keeps its old
    // content.
    out = std::move(dictionary);
    return std::nullopt;
}

std::optional<DictionaryError> loadDictionary(const std::string& path, Dictionary& out) {
    std::error_code ec;
    // Some platforms open a folder as a stream and fail only on reading, so it is caught first.
    // The ec form does not throw; for a missing path it yields false, and the open below reports
    // the failure.
    if (std::filesystem::is_directory(path, ec))
        return DictionaryError{path, 0, "is a folder, not a dictionary file"};
    // Binary mode hands the parser the file's bytes with no line-end translation.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return DictionaryError{path, 0, std::string("cannot be read: ") + std::strerror(errno)};
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return DictionaryError{path, 0, "cannot be read"};
    return parseDictionary(text.str(), path, out);
}

// Built on foldAscii, so this table and name matching fold the same letters: entry 97 ('a') holds
// 65 ('A'), while entry 200 holds 200.
CollatingTable upperCaseCollating() {
    CollatingTable table{};
    for (int i = 0; i < 256; ++i)
        table[i] = static_cast<std::uint8_t>(foldAscii(static_cast<char>(i)));
    return table;
}

}  // namespace kx
