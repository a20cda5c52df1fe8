/*
 * Finds the positions of one item's records through a key that starts with the item's bytes, asks
 * the journal for the changes at those positions, and splits each change into one row per field
 * whose bytes differ. The key walk and the journal read share one snapshot, which ends before the
 * rows are built from the images in memory. Failures leave through the returned status, while an
 * item with no records is a success with no rows.
 */
#include "engine/item_history.h"

#include <map>

#include "engine/field.h"
#include "platform/codepage.h"

namespace kx {
namespace {

// A key whose first segment is the field's bytes: the item's records lie together
// along it.
int keyBeginningWith(const FileSpec& spec, const FieldDef& field) {
    // Key positions count from 1 and field offsets from 0, so a field at offset 0 matches a
    // segment at position 1. A descending first segment is passed over, since the walk starts at
    // the lowest store number and goes upward.
    for (const KeyDef& k : spec.keys) {
        if (!k.segments.empty() && k.segments.front().position == field.offset + 1 &&
            k.segments.front().length == field.size && !k.segments.front().descending) {
            return k.number;
        }
    }
    return -1;
}

// The value after "name=" up to the line's end, or empty when no line has it. The "=" is part of
// the match, so "price_list" does not pick up a "price_list_sha256=" line.
std::string detailOf(const std::string& details, const std::string& name) {
    const std::string prefix = name + "=";
    for (std::size_t at = 0; at < details.size();) {
        std::size_t end = details.find('\n', at);
        if (end == std::string::npos) end = details.size();
        if (details.compare(at, prefix.size(), prefix) == 0)
            return details.substr(at + prefix.size(), end - at - prefix.size());
        at = end + 1;
    }
    return {};
}

// The positions of the item's records: along the key from the item's first record
// (the lowest store number), while the item's bytes hold.
Status itemPositions(RecordFile& file, int key, const FieldDef& itemField,
                     const FieldDef* storeField, const std::string& item, std::optional<int> store,
                     std::vector<std::int64_t>& positions) {
    const CodePage& cp = CodePage::system();
    Bytes image(static_cast<std::size_t>(file.spec().recordLength), 0);
    if (!writeField(itemField, item, image, cp)) return status::Success;  // no such item
    if (storeField && store) {
        if (!writeField(*storeField, std::to_string(*store), image, cp)) return status::Success;
    } else if (storeField) {
        // The lowest store number the field holds, so that the item's first record is
        // at or after the image.
        for (const char* lowest : {"-9223372036854775808", "-2147483648", "-32768", "-128", "0"})
            if (writeField(*storeField, lowest, image, cp)) break;
    }
    // The item is compared as raw bytes, in the form writeField gave it in the image.
    const auto at = static_cast<std::size_t>(itemField.offset);
    const auto size = static_cast<std::size_t>(itemField.size);
    const auto sameItem = [&](ByteView record) {
        return record.size() >= at + size &&
               std::equal(image.begin() + at, image.begin() + at + size, record.begin() + at);
    };
    if (store) {
        const Status s = file.GetEqual(key, image);
        if (s == status::KeyNotFound) return status::Success;
        if (s != status::Success) return s;
        positions.push_back(file.currentPosition());
        return status::Success;
    }
    // The walk stops at the first record of another item, with the status still Success, or at the
    // end of the file; both are normal ends.
    Status s = file.GetGreaterOrEqual(key, image);
    for (; s == status::Success && sameItem(file.currentRecord()); s = file.GetNext(key))
        positions.push_back(file.currentPosition());
    return s == status::Success || s == status::EndOfFile ? status::Success : s;
}

}  // namespace

Status ReadItemHistory(RecordFile& file, const TableDef& table, const std::string& item,
                       std::optional<int> store, ItemHistoryResult& result, std::string& why) {
    result = {};
    if (!file.isOpen()) return status::NotOpen;
    const FieldDef* itemField = table.findField("Item Number");
    const FieldDef* storeField = table.findField("Store Number");
    const int key = itemField ? keyBeginningWith(file.spec(), *itemField) : -1;
    if (key < 0) {
        why = "table " + table.name + " has no key that begins with its field Item Number";
        return status::InvalidKeyNumber;
    }
    // The records found and the journal read are of one state of the file.
    if (Status s = file.BeginSnapshot(); s != status::Success) {
        why = file.lastError();
        return s;
    }
    std::vector<std::int64_t> positions;
    History history;
    Status s = itemPositions(file, key, *itemField, storeField, item, store, positions);
    // Without positions the journal is not read, and `history` stays empty.
    if (s == status::Success && !positions.empty()) s = ItemHistory(file, positions, history, why);
    // The file's error text is fetched before the snapshot ends, and only when ItemHistory left no
    // words of its own.
    if (s != status::Success && why.empty()) why = file.lastError();
    (void)file.EndSnapshot();
    if (s != status::Success) return s;
    result.records = static_cast<std::int64_t>(positions.size());
    result.readThrough = history.readThrough;

    // The map points into `history.runs`, which must not change while the rows are built.
    std::map<std::int64_t, const JournalRun*> runOf;
    for (const JournalRun& r : history.runs) runOf[r.id] = &r;
    const CodePage& cp = CodePage::system();
    for (const HistoryChange& h : history.changes) {
        // A change whose run is not listed still gives rows, with its start, kind and price list
        // empty.
        const JournalRun* run = runOf.count(h.change.run) ? runOf[h.change.run] : nullptr;
        ItemHistoryRow row;
        row.run = h.change.run;
        row.restoredBy = h.restoredBy;
        if (run) {
            row.started = run->started;
            row.kind = run->kind;
            row.priceList = detailOf(run->details, "price_list");
            row.digest = detailOf(run->details, "price_list_sha256");
        }
        row.store = storeField ? readField(*storeField, h.change.after, cp) : std::string();
        for (const FieldDef& f : table.fields) {
            const auto at = static_cast<std::size_t>(f.offset);
            const auto size = static_cast<std::size_t>(f.size);
            // A field must lie whole within both images: one at offset 10 of size 4 needs 14 bytes
            // in each. Bytes decide, not the text shown.
            if (at + size > h.change.before.size() || at + size > h.change.after.size() ||
                std::equal(h.change.before.begin() + at, h.change.before.begin() + at + size,
                           h.change.after.begin() + at)) {
                continue;
            }
            row.field = f.name;
            row.oldValue = readField(f, h.change.before, cp);
            row.newValue = readField(f, h.change.after, cp);
            // The row is copied, so the run and store set above serve each changed field: three
            // changed fields give three rows.
            result.rows.push_back(row);
        }
    }
    return status::Success;
}

}  // namespace kx
