// CheckRecordFile for a file on a server: the engine's promises, read in one snapshot.

#include "engine/key_codec.h"
#include "engine/record_backend.h"
#include "engine/record_schema.h"
#include "engine/run_journal.h"
#include "engine/server_file.h"
#include "engine/server_location.h"

namespace kx {
namespace {

constexpr int kCheckBatch = 1000;  // records read at a time

// Fills in the reason and hands back the status in one step, so a failed test can return straight
// away.
Status damaged(std::string& why, const std::string& detail) {
    why = "I/O error, the file is damaged: " + detail;
    return status::IoError;
}

}  // namespace

// Goes from cheap to costly: the indexes in the catalogue, then each record read against its
// length and keys, then repeated values, then the journal. The first fault found ends the check,
// with its reason in why.
Status ServerFile::Check(const std::string& location, std::string& why) {
    // Through a RecordFile, so that the journal's common check (run_journal.h) reads it.
    RecordFile holder;
    if (Status s = holder.Open(location, OpenMode::ReadOnly); s != status::Success) {
        why = holder.lastError();
        return s;
    }
    // The holder still owns the back end, so the pointer must not outlive it.
    auto* opened = dynamic_cast<ServerFile*>(&BackendAccess::of(holder));
    if (!opened) {
        why = "\"" + shownLocation(location) + "\" is not on a server";
        return status::InvalidFileName;
    }
    ServerFile& file = *opened;
    // Has to come before the first read: the batches below are separate statements, and another
    // user's write between two of them could otherwise look like damage.
    if (Status s = file.BeginSnapshot(); s != status::Success) {
        why = file.lastError();
        return s;
    }
    const FileSpec& spec = file.spec();
    const std::string& schema = file.schema();
    const auto failed = [&](Status s) {
        why = file.lastError();
        return s;
    };

    // Each key's index, unique where the key allows no duplicates.
    ServerResult r;
    if (Status s =
            file.readStatement("SELECT indexname, indexdef LIKE 'CREATE UNIQUE%' FROM pg_indexes"
                               " WHERE schemaname = $1 AND tablename = 'records'",
                               ServerParams().text(schema), r, "check");
        s != status::Success) {
        return failed(s);
    }
    for (const KeyDef& key : spec.keys) {
        const std::string name = "records_" + keyColumn(key.number);
        const std::string which = "the index of key " + std::to_string(key.number);
        int found = -1;
        for (int i = 0; i < r.rows(); ++i) {
            if (r.text(i, 0) == name) found = i;
        }
        if (found < 0) return damaged(why, which + " is missing");
        // Equal flags are the fault, since a unique index belongs to a key without duplicates:
        // unique true with duplicates true is refused, unique true with duplicates false passes.
        if (r.boolean(found, 1) == key.duplicates) {
            return damaged(why, which + " does not match the key's duplicates");
        }
    }

    std::string sql = "SELECT pos, data";
    // Keys are selected in the order of spec.keys, after pos and data, so key k of the loop below
    // is result column k + 2.
    for (const KeyDef& key : spec.keys) sql += ", " + keyColumn(key.number);
    sql += " FROM " + schema + ".records WHERE pos > $1 ORDER BY pos LIMIT $2";
    Bytes expected;
    // Each batch starts after the last position read, so gaps in the positions do no harm. With
    // 2500 records the batches hold 1000, 1000 and 500, and the short one ends the loop; exactly
    // 2000 take a third, empty read.
    for (std::int64_t after = 0;;) {
        if (Status s =
                file.readStatement(sql, ServerParams().int8(after).int8(kCheckBatch), r, "check");
            s != status::Success) {
            return failed(s);
        }
        for (int i = 0; i < r.rows(); ++i) {
            after = r.integer(i, 0);
            const std::string record = "record " + std::to_string(after);
            // A view into r's own memory, valid only until r takes the next result.
            const ByteView data = r.bytes(i, 1);
            if (data.size() != static_cast<std::size_t>(spec.recordLength)) {
                return damaged(why, record + " is " + std::to_string(data.size()) + " bytes, not " +
                                        std::to_string(spec.recordLength));
            }
            for (std::size_t k = 0; k < spec.keys.size(); ++k) {
                encodeKey(spec.keys[k], data, expected);
                const ByteView stored = r.bytes(i, static_cast<int>(k + 2));
                // The sizes are compared first because std::equal reads as many bytes from stored
                // as expected holds.
                if (stored.size() != expected.size() ||
                    !std::equal(expected.begin(), expected.end(), stored.begin())) {
                    return damaged(why, record + ": its value on key " +
                                            std::to_string(spec.keys[k].number) +
                                            " does not match its bytes");
                }
            }
        }
        if (r.rows() < kCheckBatch) break;
    }
    for (const KeyDef& key : spec.keys) {
        if (key.duplicates) continue;
        const std::string column = keyColumn(key.number);
        // Looks for repeats in the values themselves; one repeated value is enough to fail, hence
        // LIMIT 1.
        if (Status s = file.readStatement("SELECT 1 FROM " + schema + ".records GROUP BY " +
                                              column + " HAVING count(*) > 1 LIMIT 1",
                                          ServerParams(), r, "check");
            s != status::Success) {
            return failed(s);
        }
        if (r.rows() > 0) {
            return damaged(
                why, "key " + std::to_string(key.number) + " allows no duplicates but has some");
        }
    }
    // Runs while the snapshot is still open, so it must stay ahead of EndSnapshot.
    if (Status s = CheckJournal(holder, why); s != status::Success) return s;
    (void)file.EndSnapshot();
    why.clear();
    return holder.Close();
}

}  // namespace kx
