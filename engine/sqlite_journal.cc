// The change journal's tables in an SQLite record file, and their readers.

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <set>

#include "engine/journal_pack.h"
#include "engine/journal_read.h"
#include "engine/record_schema.h"
#include "engine/sqlite_file.h"

namespace kx {
namespace {

// A NULL column comes back as an empty string, so callers can't tell the two apart here. The text
// is fetched before its length, since sqlite3_column_bytes then gives the size of that same UTF-8
// form. The bytes are copied because SQLite's pointer lasts only until the statement moves on.
std::string columnText(sqlite3_stmt* st, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
    return text ? std::string(text, sqlite3_column_bytes(st, column)) : std::string();
}

// A NULL column and a blob of length zero both give empty Bytes, since sqlite3_column_blob returns
// null for either. Like columnText, it copies, so the result outlives the next step.
Bytes columnBytes(sqlite3_stmt* st, int column) {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, column));
    return data ? Bytes(data, data + sqlite3_column_bytes(st, column)) : Bytes();
}

// Whether the file has the table `name` (the journal's are made at its first run; a
// file journalled before the lean form has no kx_edits until its next run).
Status hasTable(sqlite3* db, const char* name, bool& has, std::string& why) {
    Statement st;
    if (st.prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1") !=
        SQLITE_OK) {
        return sqliteStatus(db, "read", why);
    }
    sqlite3_bind_text(st.get(), 1, name, -1, SQLITE_STATIC);
    // A row means the table is there and SQLITE_DONE means it is not. Both are answers; other
    // codes are failures, and then `has` is left as it was.
    const int rc = sqlite3_step(st.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return sqliteStatus(db, "read", why);
    has = rc == SQLITE_ROW;
    return status::Success;
}

// Whether the file's kx_edits keeps each pack's span of positions (lo, hi).
Status hasSpans(sqlite3* db, bool& has, std::string& why) {
    Statement st;
    if (st.prepare(db, "SELECT 1 FROM pragma_table_info('kx_edits') WHERE name = 'lo'") !=
        SQLITE_OK) {
        return sqliteStatus(db, "read", why);
    }
    const int rc = sqlite3_step(st.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return sqliteStatus(db, "read", why);
    has = rc == SQLITE_ROW;
    return status::Success;
}

// Whether the file has a journal at all.
Status hasJournal(sqlite3* db, bool& has, std::string& why) {
    // kx_runs stands for kx_changes and kx_run_notes too: createJournal makes them in the same
    // script, and the readers name those two without asking again. Only kx_edits is asked for
    // separately.
    return hasTable(db, "kx_runs", has, why);
}

// The lean table of changes, or a stand-in with no rows for a file that has none yet.
Status leanTable(sqlite3* db, std::string& table, std::string& why) {
    bool has = false;
    if (Status s = hasTable(db, "kx_edits", has, why); s != status::Success) return s;
    table = has ? "kx_edits"
                : "(SELECT 0 AS run, 0 AS seq, 0 AS last, 0 AS again, x'' AS changes WHERE 0)";
    return status::Success;
}

// Fills `runs` in order of id; `only` is one run's id, or 0 for all of them. A file with no
// journal gives Success and an empty list, as does an id that isn't there.
Status readRunRows(sqlite3* db, std::int64_t only, std::vector<JournalRun>& runs,
                   std::string& why) {
    runs.clear();
    bool has = false;
    if (Status s = hasJournal(db, has, why); s != status::Success || !has) return s;
    std::string edits;
    if (Status s = leanTable(db, edits, why); s != status::Success) return s;
    Statement st;
    // A run's count of changes adds both forms. A pack counts as last - seq + 1, so packs 1 to 10
    // and 11 to 15 make 15 without being unpacked, and each kx_changes row counts as one. The
    // NULLs of a run still open, or of one that undoes nothing, are read as '' and 0.
    if (st.prepare(db,
                   "SELECT id, kind, coalesce(undoes, 0), started, coalesce(ended, ''),"
                   " coalesce(outcome, ''), details,"
                   " (SELECT coalesce(sum(e.last - e.seq + 1), 0) FROM " +
                       edits +
                       " e WHERE e.run = r.id)"
                       " + (SELECT count(*) FROM kx_changes c WHERE c.run = r.id),"
                       " (SELECT count(*) FROM kx_run_notes n WHERE n.run = r.id)"
                       " FROM kx_runs r WHERE ?1 = 0 OR id = ?1 ORDER BY id") != SQLITE_OK) {
        return sqliteStatus(db, "read", why);
    }
    sqlite3_bind_int64(st.get(), 1, only);
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        JournalRun r;
        r.id = sqlite3_column_int64(st.get(), 0);
        r.kind = columnText(st.get(), 1);
        r.undoes = sqlite3_column_int64(st.get(), 2);
        r.started = columnText(st.get(), 3);
        r.ended = columnText(st.get(), 4);
        r.outcome = columnText(st.get(), 5);
        r.details = columnText(st.get(), 6);
        r.changes = sqlite3_column_int64(st.get(), 7);
        r.notes = sqlite3_column_int64(st.get(), 8);
        runs.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) return sqliteStatus(db, "read", why);
    return status::Success;
}

}  // namespace

// Can be repeated on a file that already has a journal: what exists is kept, and what is missing
// is added. It opens no transaction itself, so the steps below belong together only if the caller
// has one open.
Status createJournal(sqlite3* db, std::string& why) {
    const char* sql =
        "CREATE TABLE IF NOT EXISTS kx_runs (id INTEGER PRIMARY KEY, kind TEXT NOT NULL,"
        " undoes INTEGER, started TEXT NOT NULL, ended TEXT, outcome TEXT,"
        " details TEXT NOT NULL);"
        // A commit's changes in one row (journal_pack.h): seq and last, its first and last.
        "CREATE TABLE IF NOT EXISTS kx_edits (run INTEGER NOT NULL, seq INTEGER NOT NULL,"
        // lo and hi: the lowest and highest position its changes name, so that an item's
        // history reads the few packs that can hold its record; NULL in a pack written
        // before they were kept.
        " last INTEGER NOT NULL, again INTEGER NOT NULL, changes BLOB NOT NULL, lo INTEGER,"
        " hi INTEGER);"
        "CREATE UNIQUE INDEX IF NOT EXISTS kx_edits_order ON kx_edits (run, seq);"
        // The older form, read for the runs journalled in it.
        "CREATE TABLE IF NOT EXISTS kx_changes (run INTEGER NOT NULL, seq INTEGER NOT NULL,"
        " pos INTEGER NOT NULL, ref INTEGER NOT NULL, before BLOB NOT NULL,"
        " after BLOB NOT NULL);"
        "CREATE UNIQUE INDEX IF NOT EXISTS kx_changes_order ON kx_changes (run, seq);"
        "CREATE TABLE IF NOT EXISTS kx_run_notes (run INTEGER NOT NULL, seq INTEGER NOT NULL,"
        " line INTEGER NOT NULL, kind TEXT NOT NULL, text TEXT NOT NULL,"
        " PRIMARY KEY (run, seq)) WITHOUT ROWID;";
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return sqliteStatus(db, "write", why);
    }
    // A journal made before the packs' spans were kept gets them now; its packs so far
    // keep none.
    bool spans = false;
    // CREATE TABLE IF NOT EXISTS leaves an existing kx_edits as it is, even when it lacks lo and
    // hi, so the columns have to be looked for after the script has run. A table just made has
    // them already, and adding them again would fail.
    if (Status s = hasSpans(db, spans, why); s != status::Success) return s;
    if (!spans && sqlite3_exec(db,
                               "ALTER TABLE kx_edits ADD COLUMN lo INTEGER;"
                               " ALTER TABLE kx_edits ADD COLUMN hi INTEGER",
                               nullptr, nullptr, nullptr) != SQLITE_OK) {
        return sqliteStatus(db, "write", why);
    }
    // This index can't be in the script above: on a kx_edits without the two columns it would fail
    // before they were added. It serves the search by position in readPositionChanges.
    if (sqlite3_exec(db, "CREATE INDEX IF NOT EXISTS kx_edits_span ON kx_edits (lo, hi)", nullptr,
                     nullptr, nullptr) != SQLITE_OK) {
        return sqliteStatus(db, "write", why);
    }
    return status::Success;
}

// Starts a run's row with ended and outcome left NULL, which is how an open run is told from a
// finished one. An `undoes` of 0 is stored as NULL, and readers turn it back into 0.
Status insertRun(sqlite3* db, const std::string& kind, std::int64_t undoes,
                 const std::string& details, std::int64_t& run, std::string& why) {
    Statement st;
    if (st.prepare(db,
                   "INSERT INTO kx_runs (kind, undoes, started, details)"
                   " VALUES (?1, nullif(?2, 0), ?3, ?4)") != SQLITE_OK) {
        return sqliteStatus(db, "write", why);
    }
    const std::string started = journalTimeNow();
    sqlite3_bind_text(st.get(), 1, kind.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st.get(), 2, undoes);
    sqlite3_bind_text(st.get(), 3, started.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st.get(), 4, details.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st.get()) != SQLITE_DONE) return sqliteStatus(db, "write", why);
    // The id is the rowid SQLite has just given on this connection, so it must be taken before
    // another insert there.
    run = sqlite3_last_insert_rowid(db);
    return status::Success;
}

// Takes away the kx_runs row alone. Changes or notes filed under the run would stay behind with no
// run to belong to, which checkJournal reports as damage. An id that isn't there is no failure.
Status removeRun(sqlite3* db, std::int64_t run, std::string& why) {
    Statement st;
    if (st.prepare(db, "DELETE FROM kx_runs WHERE id = ?1") != SQLITE_OK) {
        return sqliteStatus(db, "write", why);
    }
    sqlite3_bind_int64(st.get(), 1, run);
    if (sqlite3_step(st.get()) != SQLITE_DONE) return sqliteStatus(db, "write", why);
    return status::Success;
}

// Sets ended and outcome in one statement, because checkJournal takes a run with only one of them
// for damaged. `moreDetails` is appended to the details the run began with, so an empty string
// leaves them unchanged and a second call would append again.
Status endRun(sqlite3* db, std::int64_t run, const std::string& ended, const std::string& outcome,
              const std::string& moreDetails, std::string& why) {
    Statement st;
    if (st.prepare(db,
                   "UPDATE kx_runs SET ended = ?1, outcome = ?2, details = details || ?3"
                   " WHERE id = ?4") != SQLITE_OK) {
        return sqliteStatus(db, "write", why);
    }
    sqlite3_bind_text(st.get(), 1, ended.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st.get(), 2, outcome.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st.get(), 3, moreDetails.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st.get(), 4, run);
    if (sqlite3_step(st.get()) != SQLITE_DONE) return sqliteStatus(db, "write", why);
    return status::Success;
}

// The open group's changes go into the table first; otherwise the counts of changes would leave
// them out.
Status SqliteFile::readRuns(std::int64_t only, std::vector<JournalRun>& runs, std::string& why) {
    if (Status s = writePendingChanges(); s != status::Success) return s;
    return readRunRows(rawHandle(), only, runs, why);
}

namespace {

// A read transaction of its own while it lives, unless one is open already.
class ReadTransaction {
public:
    // Autocommit is off while a transaction is open, and a second BEGIN would then fail, so began_
    // stays false and the outer transaction is left to its owner. A plain BEGIN takes no lock yet;
    // the view of the file is fixed by the first read after it.
    explicit ReadTransaction(sqlite3* db)
        : db_(db),
          began_(sqlite3_get_autocommit(db) &&
                 sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK) {}
    ~ReadTransaction() {
        // SQLite can roll a transaction back by itself after some errors, which turns autocommit
        // on again. There is then nothing left to commit.
        if (began_ && !sqlite3_get_autocommit(db_))
            sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    }
    // A copy would hold began_ as well, and both would try to end the one transaction.
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    sqlite3* db_;
    bool began_;
};

// unpackAll over the packs `packs` reads (seq, last, changes): SQLITE_DONE once read
// through or stopped, else the step's failure.
template <typename Take, typename Each>
int unpackRows(sqlite3_stmt* packs, std::int64_t run, bool newestFirst, Take&& take, Each&& each) {
    int rc = SQLITE_DONE;
    const auto nextRow = [&](std::int64_t& first, std::int64_t& last, ByteView& pack) {
        if ((rc = sqlite3_step(packs)) != SQLITE_ROW) return false;
        first = sqlite3_column_int64(packs, 0);
        last = sqlite3_column_int64(packs, 1);
        // The view points into SQLite's own memory and is not a copy. It holds only until the next
        // step, so the pack has to be used up before the next row is asked for.
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(packs, 2));
        pack = ByteView(data, static_cast<std::size_t>(sqlite3_column_bytes(packs, 2)));
        return true;
    };
    // After an early stop rc is still SQLITE_ROW from the last pack, which callers would take for
    // a failure, so it is turned into SQLITE_DONE.
    return unpackAll(nextRow, run, newestFirst, take, each) ? rc : SQLITE_DONE;
}

// The records as they are now at the changes' positions, for the walk to rebuild them
// from. Positions close together (a run's changes mostly are) are read in one pass
// along the positions; scattered ones one by one.
Status readRecordsNow(sqlite3* db, std::vector<StoredChange>& batch, std::string& why) {
    if (batch.empty()) return status::Success;
    std::vector<std::pair<std::int64_t, std::size_t>> wanted;  // position, change
    wanted.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) wanted.emplace_back(batch[i].position, i);
    // Sorting puts changes of the same record side by side, so one read serves them all, and lets
    // the pass below move through records and changes together. The index kept with each position
    // leads back to the change, so the batch keeps its own order.
    std::sort(wanted.begin(), wanted.end());
    const std::int64_t first = wanted.front().first, last = wanted.back().first;
    // Gives the current row's data to each change at `position` and moves `at` past them. Both
    // statements below select data as column 0 so that this works for either. A change whose
    // record no longer exists is never reached here, so its `present` and `now` stay as they came.
    const auto found = [&](std::size_t& at, std::int64_t position, sqlite3_stmt* st) {
        for (; at < wanted.size() && wanted[at].first == position; ++at) {
            StoredChange& c = batch[wanted[at].second];
            c.present = true;
            c.now = columnBytes(st, 0);
        }
    };
    Statement st;
    // One pass is chosen when the distance from first to last is at most four times the number of
    // changes. Ten changes at positions 100 to 140 are 40 apart, just within 4 * 10, and are read
    // in one pass; at 100 to 141 they are looked up singly.
    if (static_cast<std::uint64_t>(last - first) <= 4 * static_cast<std::uint64_t>(batch.size())) {
        if (st.prepare(db,
                       "SELECT data, pos FROM kx_records WHERE pos BETWEEN ?1 AND ?2"
                       " ORDER BY pos") != SQLITE_OK) {
            return sqliteStatus(db, "read", why);
        }
        sqlite3_bind_int64(st.get(), 1, first);
        sqlite3_bind_int64(st.get(), 2, last);
        std::size_t at = 0;
        int rc;
        while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
            // Wanted positions below this row's have no record now and are passed over. With 105
            // and 107 wanted and 105 deleted, the row at 106 moves past 105 and matches nothing,
            // and the row at 107 then fills its change.
            const std::int64_t position = sqlite3_column_int64(st.get(), 1);
            while (at < wanted.size() && wanted[at].first < position) ++at;
            found(at, position, st.get());
        }
        if (rc != SQLITE_DONE) return statusFromSqlite(sqlite3_extended_errcode(db), 0);
        return status::Success;
    }
    if (st.prepare(db, "SELECT data FROM kx_records WHERE pos = ?1") != SQLITE_OK) {
        return sqliteStatus(db, "read", why);
    }
    // The loop has no step of its own: `found`, or the empty loop for a missing record, moves `at`
    // past every change at this position. A branch that did neither would repeat the same lookup
    // for ever.
    for (std::size_t at = 0; at < wanted.size();) {
        const std::int64_t position = wanted[at].first;
        sqlite3_bind_int64(st.get(), 1, position);
        const int rc = sqlite3_step(st.get());
        if (rc == SQLITE_ROW) {
            found(at, position, st.get());
        } else if (rc == SQLITE_DONE) {
            for (; at < wanted.size() && wanted[at].first == position; ++at) {
            }
        } else {
            return statusFromSqlite(sqlite3_extended_errcode(db), 0);
        }
        // The statement must be reset before the next position can be bound to it.
        st.reset();
    }
    return status::Success;
}

}  // namespace

// Reads up to `limit` changes of a run on one side of `cursor`: below it when newestFirst, above
// it otherwise. The caller goes on by passing the last seq it got. The batch is not cleared here:
// changes already in it would count towards the limit and keep the older table from being read.
Status SqliteFile::readChanges(std::int64_t run, bool newestFirst, std::int64_t cursor, int limit,
                               std::vector<StoredChange>& batch) {
    sqlite3* db = rawHandle();
    std::string why;
    bool has = false;
    // This comes before the look for tables and before the read transaction, since it may itself
    // write to the journal.
    if (Status s = writePendingChanges(); s != status::Success) return s;
    if (Status s = hasJournal(db, has, why); s != status::Success || !has) return s;
    // A run is journalled in one form: the lean one, or the older one when it has none.
    if (Status s = hasTable(db, "kx_edits", has, why); s != status::Success) return s;
    if (has) {
        // Packs and records are read from one view of the file, so that a record's present bytes
        // belong to the same moment as the changes. Being declared before `packs`, it is destroyed
        // after it.
        const ReadTransaction together(db);  // one for the batch, not one a record
        Statement packs;
        // Forward from the pack that holds the change after the cursor; back from the
        // one that holds the change before it.
        if (packs.prepare(db, newestFirst ? "SELECT seq, last, changes FROM kx_edits"
                                            " WHERE run = ?1 AND seq < ?2 ORDER BY seq DESC"
                                          : "SELECT seq, last, changes FROM kx_edits WHERE run = ?1"
                                            " AND seq >= coalesce((SELECT max(seq) FROM kx_edits"
                                            " WHERE run = ?1 AND seq <= ?2), 0) ORDER BY seq") !=
            SQLITE_OK) {
            return sqliteStatus(db, "read", why);
        }
        sqlite3_bind_int64(packs.get(), 1, run);
        sqlite3_bind_int64(packs.get(), 2, cursor);
        const int rc = unpackRows(
            packs.get(), run, newestFirst,
            [&](std::int64_t seq, const journal_pack::Change&) {
                // The first pack usually reaches across the cursor, so its changes are sifted one
                // by one. In the pack 11 to 15, cursor 12 going forward drops 11 and 12 and keeps
                // 13 onwards.
                return newestFirst ? seq < cursor : seq > cursor;
            },
            [&](StoredChange&& c) {
                batch.push_back(std::move(c));
                return batch.size() < static_cast<std::size_t>(limit);
            });
        if (rc != SQLITE_DONE) return statusFromSqlite(sqlite3_extended_errcode(db), 0);
        packs.finalize();
        if (Status s = readRecordsNow(db, batch, why); s != status::Success) return s;
        // An empty batch means either that the run is in the older form or that the lean one has
        // nothing past the cursor. The query below settles both, as it finds no rows for a run
        // journalled in packs.
        if (!batch.empty()) return status::Success;
    }
    Statement st;
    if (st.prepare(db, newestFirst
                           ? "SELECT seq, pos, ref, before, after FROM kx_changes"
                             " WHERE run = ?1 AND seq < ?2 ORDER BY seq DESC LIMIT ?3"
                           : "SELECT seq, pos, ref, before, after FROM kx_changes"
                             " WHERE run = ?1 AND seq > ?2 ORDER BY seq LIMIT ?3") != SQLITE_OK) {
        return sqliteStatus(db, "read", why);
    }
    sqlite3_bind_int64(st.get(), 1, run);
    sqlite3_bind_int64(st.get(), 2, cursor);
    sqlite3_bind_int(st.get(), 3, limit);
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        StoredChange c;
        // Marks the row as coming from kx_changes, whose `after` column is carried in `ranges`.
        // The record's present bytes are not looked up on this path, so `present` and `now` keep
        // their defaults.
        c.older = true;
        c.seq = sqlite3_column_int64(st.get(), 0);
        c.position = sqlite3_column_int64(st.get(), 1);
        c.reference = sqlite3_column_int64(st.get(), 2);
        c.before = columnBytes(st.get(), 3);
        c.ranges = columnBytes(st.get(), 4);
        batch.push_back(std::move(c));
    }
    if (rc != SQLITE_DONE) return statusFromSqlite(sqlite3_extended_errcode(db), 0);
    return status::Success;
}

// Collects into `rows` what journal_pack::Repeats picks out of the run's packs, which are walked
// from oldest to newest. Only kx_edits is read: a file without it gives Success and leaves `rows`
// alone, and kx_changes is not consulted.
Status SqliteFile::readRepeatedChanges(std::int64_t run, std::vector<StoredChange>& rows) {
    sqlite3* db = rawHandle();
    std::string why;
    bool has = false;
    if (Status s = writePendingChanges(); s != status::Success) return s;
    if (Status s = hasTable(db, "kx_edits", has, why); s != status::Success || !has) return s;
    journal_pack::Repeats repeats(rows);
    // The first pass reads only packs whose `again` is set. The second reads the whole run, and
    // only when the first has left repeats.any() true, so a run where nothing came up is spared
    // the full walk.
    for (const bool flaggedOnly : {true, false}) {
        if (!flaggedOnly && !repeats.any()) break;
        // `repeats` lives through both passes and carries what the first learnt into the second,
        // so it has to be told which one is running before take and keep are called.
        repeats.flaggedOnly = flaggedOnly;
        Statement packs;
        if (packs.prepare(db, flaggedOnly ? "SELECT seq, last, changes FROM kx_edits"
                                            " WHERE run = ?1 AND again ORDER BY seq"
                                          : "SELECT seq, last, changes FROM kx_edits"
                                            " WHERE run = ?1 ORDER BY seq") != SQLITE_OK) {
            return sqliteStatus(db, "read", why);
        }
        sqlite3_bind_int64(packs.get(), 1, run);
        const int rc = unpackRows(
            packs.get(), run, false,
            [&](std::int64_t, const journal_pack::Change& p) { return repeats.take(p); },
            [&](StoredChange&& c) { return repeats.keep(std::move(c)); });
        if (rc != SQLITE_DONE) return statusFromSqlite(sqlite3_extended_errcode(db), 0);
    }
    return status::Success;
}

// Gathers the changes of all runs at the given positions, from both forms of the journal, and then
// adds the records as they are now. Rows come in the order they were read, not by run or seq, so a
// caller that needs an order must sort them. `unindexed` tells whether some of the journal had to
// be read through.
Status SqliteFile::readPositionChanges(const std::vector<std::int64_t>& positions,
                                       std::vector<StoredChange>& rows, bool& unindexed) {
    sqlite3* db = rawHandle();
    std::string why;
    unindexed = false;
    bool has = false;
    if (Status s = writePendingChanges(); s != status::Success) return s;
    if (Status s = hasJournal(db, has, why); s != status::Success || !has) return s;
    // Held to the end of the method: the rowids found below, the packs read by them and the
    // records read last must all come from the same state of the file.
    const ReadTransaction together(db);
    // As a set, a position given twice is searched for once, and the test for each older row is a
    // quick lookup.
    const std::set<std::int64_t> wanted(positions.begin(), positions.end());
    const auto readPacks = [&](sqlite3_stmt* packs) {
        int rc;
        while ((rc = sqlite3_step(packs)) == SQLITE_ROW) {
            const std::int64_t run = sqlite3_column_int64(packs, 0);
            const std::int64_t first = sqlite3_column_int64(packs, 1);
            const std::int64_t last = sqlite3_column_int64(packs, 2);
            const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(packs, 3));
            const ByteView pack(data, static_cast<std::size_t>(sqlite3_column_bytes(packs, 3)));
            // A span only bounds a pack: one from 100 to 200 may hold nothing at 150. The wanted
            // positions therefore go along with every pack, together with its run and numbers.
            keepChangesAt(wanted, pack, run, first, last, rows);
        }
        return rc == SQLITE_DONE;
    };
    bool spans = false;
    if (Status s = hasTable(db, "kx_edits", has, why); s != status::Success) return s;
    if (has) {
        if (Status s = hasSpans(db, spans, why); s != status::Success) return s;
        // The packs whose span holds a wanted position, each read once.
        std::set<std::int64_t> found;
        if (spans) {
            Statement within;
            // A comparison with NULL is never true, so packs without a span don't turn up here.
            // They are left to the scan further down, and no pack is read by both.
            if (within.prepare(db, "SELECT rowid FROM kx_edits WHERE lo <= ?1 AND hi >= ?1") !=
                SQLITE_OK) {
                return sqliteStatus(db, "read", why);
            }
            for (const std::int64_t position : wanted) {
                sqlite3_bind_int64(within.get(), 1, position);
                int rc;
                while ((rc = sqlite3_step(within.get())) == SQLITE_ROW)
                    found.insert(sqlite3_column_int64(within.get(), 0));
                if (rc != SQLITE_DONE) return statusFromSqlite(sqlite3_extended_errcode(db), 0);
                within.reset();
            }
        }
        Statement packs;
        if (packs.prepare(db, "SELECT run, seq, last, changes FROM kx_edits WHERE rowid = ?1") !=
            SQLITE_OK) {
            return sqliteStatus(db, "read", why);
        }
        for (const std::int64_t rowid : found) {
            sqlite3_bind_int64(packs.get(), 1, rowid);
            if (!readPacks(packs.get())) return statusFromSqlite(sqlite3_extended_errcode(db), 0);
            packs.reset();
        }
        // Packs that keep no span are read through, one at a time.
        Statement unspanned;
        // Without the columns, `lo` can't be named at all, and every pack counts as having no
        // span; `found` is empty then, so nothing is read twice.
        if (unspanned.prepare(db, spans ? "SELECT run, seq, last, changes FROM kx_edits"
                                          " WHERE lo IS NULL"
                                        : "SELECT run, seq, last, changes FROM kx_edits") !=
            SQLITE_OK) {
            return sqliteStatus(db, "read", why);
        }
        // This step only asks whether there is a pack to scan, since `unindexed` should stay false
        // when there is none. The reset then takes the statement back to its start; without it
        // readPacks would begin at the second pack and lose the first.
        const int first = sqlite3_step(unspanned.get());
        if (first == SQLITE_ROW) {
            unindexed = true;
            unspanned.reset();
            if (!readPacks(unspanned.get())) {
                return statusFromSqlite(sqlite3_extended_errcode(db), 0);
            }
        } else if (first != SQLITE_DONE) {
            return statusFromSqlite(sqlite3_extended_errcode(db), 0);
        }
    }
    // The older form keeps a row a change, with its position, but no index on it.
    Statement older;
    if (older.prepare(db, "SELECT run, seq, pos, ref, before, after FROM kx_changes") !=
        SQLITE_OK) {
        return sqliteStatus(db, "read", why);
    }
    int rc;
    while ((rc = sqlite3_step(older.get())) == SQLITE_ROW) {
        // Set for each row seen, not just for matching ones: it reports that the table had to be
        // scanned, whatever the scan found.
        unindexed = true;
        const std::int64_t position = sqlite3_column_int64(older.get(), 2);
        if (!wanted.contains(position)) continue;
        StoredChange c;
        c.older = true;
        c.run = sqlite3_column_int64(older.get(), 0);
        c.seq = sqlite3_column_int64(older.get(), 1);
        c.position = position;
        c.reference = sqlite3_column_int64(older.get(), 3);
        c.before = columnBytes(older.get(), 4);
        c.ranges = columnBytes(older.get(), 5);
        rows.push_back(std::move(c));
    }
    if (rc != SQLITE_DONE) return statusFromSqlite(sqlite3_extended_errcode(db), 0);
    older.finalize();
    // Runs over all of `rows`, those from packs and those from the older table alike, and still
    // inside the read transaction.
    return readRecordsNow(db, rows, why);
}

// Appends up to `limit` notes with a seq above `cursor`, each paired with its seq so that the
// caller can pass the last one back to go on. Notes have a table of their own and are not among
// the pending changes, so nothing is written out first.
Status SqliteFile::readNotes(std::int64_t run, std::int64_t cursor, int limit,
                             std::vector<std::pair<std::int64_t, JournalNoteRow>>& batch) {
    sqlite3* db = rawHandle();
    std::string why;
    bool has = false;
    if (Status s = hasJournal(db, has, why); s != status::Success || !has) return s;
    Statement st;
    if (st.prepare(db,
                   "SELECT seq, line, kind, text FROM kx_run_notes WHERE run = ?1 AND seq > ?2"
                   " ORDER BY seq LIMIT ?3") != SQLITE_OK) {
        return sqliteStatus(db, "read", why);
    }
    sqlite3_bind_int64(st.get(), 1, run);
    sqlite3_bind_int64(st.get(), 2, cursor);
    sqlite3_bind_int(st.get(), 3, limit);
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        batch.push_back({sqlite3_column_int64(st.get(), 0),
                         {sqlite3_column_int64(st.get(), 1), columnText(st.get(), 2),
                          columnText(st.get(), 3)}});
    }
    if (rc != SQLITE_DONE) return statusFromSqlite(sqlite3_extended_errcode(db), 0);
    return status::Success;
}

// Looks at how the tables fit together, not inside the packs: each run has a known kind and
// outcome, and every change or note belongs to a listed run. A file with no journal passes. The
// first misfit found is enough for a report.
Status SqliteFile::checkJournal(std::string& why) {
    if (Status s = writePendingChanges(); s != status::Success) return s;
    sqlite3* db = rawHandle();
    bool has = false;
    if (Status s = hasJournal(db, has, why); s != status::Success || !has) return s;
    Statement runs;
    // An open run has a NULL outcome, which coalesce lets through as if completed. The last
    // condition then compares the two NULLs: an outcome without an ended time, or the reverse, is
    // a misfit, while both set or both NULL is not.
    if (runs.prepare(db,
                     "SELECT id FROM kx_runs WHERE kind NOT IN ('update', 'undo')"
                     " OR coalesce(outcome, 'completed') NOT IN"
                     " ('completed', 'cancelled', 'failed')"
                     " OR (outcome IS NULL) <> (ended IS NULL) LIMIT 1") != SQLITE_OK) {
        return sqliteStatus(db, "check", why);
    }
    if (sqlite3_step(runs.get()) == SQLITE_ROW) {
        return damagedJournal(why, "run " + std::to_string(sqlite3_column_int64(runs.get(), 0)) +
                                       " has an unknown kind or outcome");
    }
    std::string edits;
    if (Status s = leanTable(db, edits, why); s != status::Success) return s;
    Statement orphans;
    // LIMIT 1 applies to the whole union, so a single stray row from whichever table ends the
    // search. Ids in kx_runs can't be NULL, which matters because one NULL in the list would make
    // NOT IN match nothing.
    if (orphans.prepare(db, "SELECT run FROM " + edits +
                                " e WHERE run NOT IN (SELECT id FROM kx_runs)"
                                " UNION ALL SELECT run FROM kx_changes"
                                " WHERE run NOT IN (SELECT id FROM kx_runs)"
                                " UNION ALL SELECT run FROM kx_run_notes"
                                " WHERE run NOT IN (SELECT id FROM kx_runs) LIMIT 1") !=
        SQLITE_OK) {
        return sqliteStatus(db, "check", why);
    }
    if (sqlite3_step(orphans.get()) == SQLITE_ROW) {
        return damagedJournal(why, "changes of run " +
                                       std::to_string(sqlite3_column_int64(orphans.get(), 0)) +
                                       ", which it does not list");
    }
    return status::Success;
}

// ---- A copy's journal (file_copy.h)

Status SqliteFile::readJournalRows(JournalRows::Kind kind, std::int64_t run, std::int64_t seq,
                                   int limit, JournalRows& rows) {
    rows.clear();
    sqlite3* db = rawHandle();
    std::string why;
    bool has = false;
    if (Status s = writePendingChanges(); s != status::Success) return s;
    if (Status s = hasJournal(db, has, why); s != status::Success || !has) return s;
    using Kind = JournalRows::Kind;
    if (kind == Kind::Packs) {
        if (Status s = hasTable(db, "kx_edits", has, why); s != status::Success || !has) return s;
    }
    // The pairs compare by run first and then by seq: after (3, 20) come (3, 21) and the rest of
    // run 3, then run 4. Packs are read without lo and hi, which insertJournalRows works out
    // afresh from the pack itself.
    const char* sql =
        kind == Kind::Runs
            ? "SELECT id, kind, coalesce(undoes, 0), started, coalesce(ended, ''),"
              " coalesce(outcome, ''), details FROM kx_runs WHERE id > ?1 ORDER BY id"
              " LIMIT ?3"
        : kind == Kind::Packs
            ? "SELECT run, seq, last, again, changes FROM kx_edits WHERE (run, seq) > (?1, ?2)"
              " ORDER BY run, seq LIMIT ?3"
        : kind == Kind::Older
            ? "SELECT run, seq, pos, ref, before, after FROM kx_changes"
              " WHERE (run, seq) > (?1, ?2) ORDER BY run, seq LIMIT ?3"
            : "SELECT run, seq, line, kind, text FROM kx_run_notes WHERE (run, seq) > (?1, ?2)"
              " ORDER BY run, seq LIMIT ?3";
    Statement st;
    if (st.prepare(db, sql) != SQLITE_OK) return sqliteStatus(db, "read", why);
    sqlite3_bind_int64(st.get(), 1, run);
    // The query for runs has no ?2, but its ?3 makes the numbering reach that far, so this bind is
    // accepted and has no effect there.
    sqlite3_bind_int64(st.get(), 2, seq);
    sqlite3_bind_int(st.get(), 3, limit);
    sqlite3_stmt* r = st.get();
    int rc;
    while ((rc = sqlite3_step(r)) == SQLITE_ROW) {
        switch (kind) {
            case Kind::Runs:
                rows.runs.push_back({.id = sqlite3_column_int64(r, 0),
                                     .kind = columnText(r, 1),
                                     .undoes = sqlite3_column_int64(r, 2),
                                     .started = columnText(r, 3),
                                     .ended = columnText(r, 4),
                                     .outcome = columnText(r, 5),
                                     .details = columnText(r, 6)});
                break;
            case Kind::Packs:
                // The values are given by place, so the columns in the SELECT must stay in the
                // order of the struct's fields. The same holds for the older rows and the notes
                // below.
                rows.packs.push_back({sqlite3_column_int64(r, 0), sqlite3_column_int64(r, 1),
                                      sqlite3_column_int64(r, 2), sqlite3_column_int(r, 3) != 0,
                                      columnBytes(r, 4)});
                break;
            case Kind::Older:
                rows.older.push_back({sqlite3_column_int64(r, 0), sqlite3_column_int64(r, 1),
                                      sqlite3_column_int64(r, 2), sqlite3_column_int64(r, 3),
                                      columnBytes(r, 4), columnBytes(r, 5)});
                break;
            case Kind::Notes:
                rows.notes.push_back(
                    {sqlite3_column_int64(r, 0),
                     sqlite3_column_int64(r, 1),
                     {sqlite3_column_int64(r, 2), columnText(r, 3), columnText(r, 4)}});
                break;
        }
    }
    if (rc != SQLITE_DONE) return sqliteStatus(db, "read", why);
    return status::Success;
}

// Writes a batch as readJournalRows delivers it, with the runs' ids and the changes' numbers
// unchanged. The tables must be there, lo and hi included. An id or a (run, seq) already in the
// file breaks a unique key and ends the batch with a failure; rows written before it are undone
// only if the caller has a transaction to roll back.
Status insertJournalRows(sqlite3* db, const JournalRows& rows, std::string& why) {
    // Prepared once for the batch; a kind with no rows here costs nothing.
    Statement runs, packs, older, notes, reserve;
    // Prepares at the first row of a kind and does nothing afterwards, because a Statement that
    // holds something tests true.
    const auto prepared = [&](Statement& st, const char* sql) {
        return st || st.prepare(db, sql) == SQLITE_OK;
    };
    // Resetting straight after the step readies the statement for the next row's values; the
    // step's own result is kept and returned.
    const auto step = [&](Statement& st) {
        const int rc = sqlite3_step(st.get());
        st.reset();
        return rc == SQLITE_DONE;
    };
    // SQLITE_STATIC spares a copy and obliges the bytes to stay put until the step is done. They
    // belong to `rows`, which outlives every step here; a temporary must not be bound this way.
    // The same goes for `text`.
    const auto blob = [](Statement& st, int at, const Bytes& b) {
        sqlite3_bind_blob(st.get(), at, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
    };
    const auto text = [](Statement& st, int at, const std::string& t) {
        sqlite3_bind_text(st.get(), at, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
    };
    for (const JournalRun& r : rows.runs) {
        // nullif turns the reader's '' and 0 back into NULL. An open run stored with an outcome of
        // '' would no longer count as open, and checkJournal would report it as an unknown
        // outcome.
        if (!prepared(runs,
                      "INSERT INTO kx_runs (id, kind, undoes, started, ended, outcome, details)"
                      " VALUES (?1, ?2, nullif(?3, 0), ?4, nullif(?5, ''), nullif(?6, ''), ?7)")) {
            return sqliteStatus(db, "write", why);
        }
        sqlite3_bind_int64(runs.get(), 1, r.id);
        text(runs, 2, r.kind);
        sqlite3_bind_int64(runs.get(), 3, r.undoes);
        text(runs, 4, r.started);
        text(runs, 5, r.ended);
        text(runs, 6, r.outcome);
        text(runs, 7, r.details);
        if (!step(runs)) return sqliteStatus(db, "write", why);
    }
    // The positions the journal names, kept from every later insert: a change of a
    // record deleted since must not come to name another.
    std::int64_t named = 0;
    for (const JournalRows::Pack& p : rows.packs) {
        if (!prepared(packs,
                      "INSERT INTO kx_edits (run, seq, last, again, changes, lo, hi)"
                      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")) {
            return sqliteStatus(db, "write", why);
        }
        sqlite3_bind_int64(packs.get(), 1, p.run);
        sqlite3_bind_int64(packs.get(), 2, p.seq);
        sqlite3_bind_int64(packs.get(), 3, p.last);
        sqlite3_bind_int(packs.get(), 4, p.again ? 1 : 0);
        blob(packs, 5, p.changes);
        // The copy's packs get their spans, those of an older journal among them.
        std::int64_t low = 0, high = 0;
        // When no span can be had from the pack, both columns are NULL, and readPositionChanges
        // then reads that pack through instead of missing it.
        if (journal_pack::span(p.changes, low, high)) {
            sqlite3_bind_int64(packs.get(), 6, low);
            sqlite3_bind_int64(packs.get(), 7, high);
            named = std::max(named, high);
        } else {
            sqlite3_bind_null(packs.get(), 6);
            sqlite3_bind_null(packs.get(), 7);
        }
        if (!step(packs)) return sqliteStatus(db, "write", why);
    }
    for (const JournalRows::Older& c : rows.older) {
        if (!prepared(older,
                      "INSERT INTO kx_changes (run, seq, pos, ref, before, after)"
                      " VALUES (?1, ?2, ?3, ?4, ?5, ?6)")) {
            return sqliteStatus(db, "write", why);
        }
        sqlite3_bind_int64(older.get(), 1, c.run);
        sqlite3_bind_int64(older.get(), 2, c.seq);
        sqlite3_bind_int64(older.get(), 3, c.position);
        sqlite3_bind_int64(older.get(), 4, c.reference);
        blob(older, 5, c.before);
        blob(older, 6, c.after);
        if (!step(older)) return sqliteStatus(db, "write", why);
        named = std::max(named, c.position);
    }
    for (const JournalRows::Note& n : rows.notes) {
        if (!prepared(notes,
                      "INSERT INTO kx_run_notes (run, seq, line, kind, text)"
                      " VALUES (?1, ?2, ?3, ?4, ?5)")) {
            return sqliteStatus(db, "write", why);
        }
        sqlite3_bind_int64(notes.get(), 1, n.run);
        sqlite3_bind_int64(notes.get(), 2, n.seq);
        sqlite3_bind_int64(notes.get(), 3, n.row.line);
        text(notes, 4, n.row.kind);
        text(notes, 5, n.row.text);
        if (!step(notes)) return sqliteStatus(db, "write", why);
    }
    if (named > 0) {
        // max keeps the counter from going back. If the journal names position 900, a counter at
        // 700 becomes 900 and SQLite numbers from 901, while one at 1000 stays. This also lets
        // each batch of a copy do its own part, in whatever order the high positions come.
        if (!prepared(reserve,
                      "UPDATE sqlite_sequence SET seq = max(seq, ?1) WHERE name = 'kx_records'")) {
            return sqliteStatus(db, "write", why);
        }
        sqlite3_bind_int64(reserve.get(), 1, named);
        // The test that follows counts rows matched, not values altered, so a counter already high
        // enough still counts as one and gets no second row. It must come directly after this
        // step, before another write resets the count.
        if (!step(reserve)) return sqliteStatus(db, "write", why);
        // No record inserted yet: the table's counter has no row.
        if (sqlite3_changes(db) == 0) {
            // `prepared` leaves a statement that is already there alone, so without this the
            // UPDATE would simply run again and match nothing. The new statement starts with no
            // values, hence the second bind of `named`.
            reserve.finalize();
            if (!prepared(reserve,
                          "INSERT INTO sqlite_sequence (name, seq) VALUES ('kx_records', ?1)")) {
                return sqliteStatus(db, "write", why);
            }
            sqlite3_bind_int64(reserve.get(), 1, named);
            if (!step(reserve)) return sqliteStatus(db, "write", why);
        }
    }
    return status::Success;
}

}  // namespace kx
