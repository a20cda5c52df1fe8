// The change journal's tables in an SQLite record file, and their readers.

#include <sqlite3.h>

#include <climits>

#include "engine/record_schema.h"
#include "engine/sqlite_file.h"

namespace kx {
namespace {

std::string columnText(sqlite3_stmt* st, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
    return text ? std::string(text, sqlite3_column_bytes(st, column)) : std::string();
}

Bytes columnBytes(sqlite3_stmt* st, int column) {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, column));
    return data ? Bytes(data, data + sqlite3_column_bytes(st, column)) : Bytes();
}

Status damagedJournal(std::string& why, const std::string& detail) {
    why = "I/O error, the change journal is damaged: " + detail;
    return status::IoError;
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
    const int rc = sqlite3_step(st.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return sqliteStatus(db, "read", why);
    has = rc == SQLITE_ROW;
    return status::Success;
}

// Whether the file has a journal at all.
Status hasJournal(sqlite3* db, bool& has, std::string& why) {
    return hasTable(db, "kx_runs", has, why);
}

// The lean table of changes, or a stand-in with no rows for a file that has none yet.
Status leanTable(sqlite3* db, std::string& table, std::string& why) {
    bool has = false;
    if (Status s = hasTable(db, "kx_edits", has, why); s != status::Success) return s;
    table = has ? "kx_edits"
                : "(SELECT 0 AS run, 0 AS seq, 0 AS pos, 0 AS ref, 0 AS again, x'' AS edits,"
                  " x'' AS digest WHERE 0)";
    return status::Success;
}

Status readRunRows(sqlite3* db, std::int64_t only, std::vector<JournalRun>& runs,
                   std::string& why) {
    runs.clear();
    bool has = false;
    if (Status s = hasJournal(db, has, why); s != status::Success || !has) return s;
    std::string edits;
    if (Status s = leanTable(db, edits, why); s != status::Success) return s;
    Statement st;
    if (st.prepare(db,
                   "SELECT id, kind, coalesce(undoes, 0), started, coalesce(ended, ''),"
                   " coalesce(outcome, ''), details,"
                   " (SELECT count(*) FROM " +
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

Status createJournal(sqlite3* db, std::string& why) {
    const char* sql =
        "CREATE TABLE IF NOT EXISTS kx_runs (id INTEGER PRIMARY KEY, kind TEXT NOT NULL,"
        " undoes INTEGER, started TEXT NOT NULL, ended TEXT, outcome TEXT,"
        " details TEXT NOT NULL);"
        // A change's row is small and written in key order: kept in its key's own tree.
        "CREATE TABLE IF NOT EXISTS kx_edits (run INTEGER NOT NULL, seq INTEGER NOT NULL,"
        " pos INTEGER NOT NULL, ref INTEGER NOT NULL, again INTEGER NOT NULL,"
        " edits BLOB NOT NULL, digest BLOB NOT NULL, PRIMARY KEY (run, seq)) WITHOUT ROWID;"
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
    return status::Success;
}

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
    run = sqlite3_last_insert_rowid(db);
    return status::Success;
}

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

Status SqliteFile::readRuns(std::int64_t only, std::vector<JournalRun>& runs, std::string& why) {
    return readRunRows(rawHandle(), only, runs, why);
}

Status SqliteFile::readChanges(std::int64_t run, bool newestFirst, std::int64_t cursor, int limit,
                               std::vector<StoredChange>& batch) {
    sqlite3* db = rawHandle();
    std::string why;
    bool has = false;
    if (Status s = hasJournal(db, has, why); s != status::Success || !has) return s;
    // A run is journalled in one form: the lean one, or the older one when it has none.
    std::string edits;
    if (Status s = leanTable(db, edits, why); s != status::Success) return s;
    const std::string lean =
        "SELECT e.seq, e.pos, e.ref, e.again, e.edits, e.digest, r.data FROM " + edits +
        " e LEFT JOIN kx_records r ON r.pos = e.pos WHERE e.run = ?1 AND " +
        (newestFirst ? "e.seq < ?2 ORDER BY e.seq DESC LIMIT ?3"
                     : "e.seq > ?2 ORDER BY e.seq LIMIT ?3");
    const char* older = newestFirst ? "SELECT seq, pos, ref, before, after FROM kx_changes"
                                      " WHERE run = ?1 AND seq < ?2 ORDER BY seq DESC LIMIT ?3"
                                    : "SELECT seq, pos, ref, before, after FROM kx_changes"
                                      " WHERE run = ?1 AND seq > ?2 ORDER BY seq LIMIT ?3";
    Statement st;
    for (const bool olderForm : {false, true}) {
        if (st.prepare(db, olderForm ? std::string(older) : lean) != SQLITE_OK) {
            return sqliteStatus(db, "read", why);
        }
        sqlite3_bind_int64(st.get(), 1, run);
        sqlite3_bind_int64(st.get(), 2, cursor);
        sqlite3_bind_int(st.get(), 3, limit);
        int rc;
        while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
            StoredChange c;
            c.seq = sqlite3_column_int64(st.get(), 0);
            c.position = sqlite3_column_int64(st.get(), 1);
            c.reference = sqlite3_column_int64(st.get(), 2);
            if (olderForm) {
                c.older = true;
                c.before = columnBytes(st.get(), 3);
                c.ranges = columnBytes(st.get(), 4);
            } else {
                c.again = sqlite3_column_int(st.get(), 3) != 0;
                c.edits = columnBytes(st.get(), 4);
                c.digest = columnBytes(st.get(), 5);
                c.present = sqlite3_column_type(st.get(), 6) != SQLITE_NULL;
                if (c.present) c.now = columnBytes(st.get(), 6);
            }
            batch.push_back(std::move(c));
        }
        if (rc != SQLITE_DONE) return statusFromSqlite(sqlite3_extended_errcode(db), 0);
        if (!batch.empty()) break;
    }
    return status::Success;
}

Status SqliteFile::readRepeatedChanges(std::int64_t run, std::vector<StoredChange>& rows) {
    sqlite3* db = rawHandle();
    std::string why;
    bool has = false;
    if (Status s = hasTable(db, "kx_edits", has, why); s != status::Success || !has) return s;
    Statement st;
    if (st.prepare(db,
                   "SELECT seq, pos, edits FROM kx_edits WHERE run = ?1 AND pos IN"
                   " (SELECT pos FROM kx_edits WHERE run = ?1 AND again) ORDER BY seq") !=
        SQLITE_OK) {
        return sqliteStatus(db, "read", why);
    }
    sqlite3_bind_int64(st.get(), 1, run);
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        StoredChange c;
        c.seq = sqlite3_column_int64(st.get(), 0);
        c.position = sqlite3_column_int64(st.get(), 1);
        c.edits = columnBytes(st.get(), 2);
        rows.push_back(std::move(c));
    }
    if (rc != SQLITE_DONE) return statusFromSqlite(sqlite3_extended_errcode(db), 0);
    return status::Success;
}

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

Status SqliteFile::checkJournal(std::string& why) {
    sqlite3* db = rawHandle();
    bool has = false;
    if (Status s = hasJournal(db, has, why); s != status::Success || !has) return s;
    Statement runs;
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

}  // namespace kx
