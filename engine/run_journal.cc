// The change journal: its tables, its readers, its check and the undo of a run.

#include "engine/run_journal.h"

#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "engine/record_schema.h"

namespace kx {
namespace {

constexpr int kBatch = 256;  // changes read at a time

std::string utcNow() {
    const auto now = std::chrono::system_clock::now();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm t {};
    gmtime_r(&seconds, &t);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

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

// Whether the file has a journal at all (made at its first run).
Status hasJournal(sqlite3* db, bool& has, std::string& why) {
    Statement st;
    if (st.prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'kx_runs'") !=
        SQLITE_OK) {
        return sqliteStatus(db, "read", why);
    }
    const int rc = sqlite3_step(st.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return sqliteStatus(db, "read", why);
    has = rc == SQLITE_ROW;
    return status::Success;
}

Status readRuns(sqlite3* db, std::int64_t only, std::vector<JournalRun>& runs, std::string& why) {
    runs.clear();
    bool has = false;
    if (Status s = hasJournal(db, has, why); s != status::Success || !has) return s;
    Statement st;
    if (st.prepare(db,
                   "SELECT id, kind, coalesce(undoes, 0), started, coalesce(ended, ''),"
                   " coalesce(outcome, ''), details,"
                   " (SELECT count(*) FROM kx_changes c WHERE c.run = r.id),"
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

void putU16(Bytes& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

std::size_t getU16(ByteView in, std::size_t at) { return in[at] | (std::size_t{in[at + 1]} << 8); }

}  // namespace

Bytes changedRanges(ByteView before, ByteView after) {
    // Runs of differing bytes; a gap of a few equal bytes is kept inside a range, as
    // its offset and length would cost more than the bytes.
    constexpr std::size_t kGap = 4;
    Bytes out;
    const std::size_t n = std::min(before.size(), after.size());
    std::size_t i = 0;
    while (i < n) {
        if (before[i] == after[i]) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        std::size_t equalRun = 0;
        for (std::size_t j = end; j < n && equalRun <= kGap; ++j) {
            if (before[j] == after[j]) {
                ++equalRun;
            } else {
                equalRun = 0;
                end = j + 1;
            }
        }
        putU16(out, i);
        putU16(out, end - i);
        out.insert(out.end(), after.begin() + static_cast<std::ptrdiff_t>(i),
                   after.begin() + static_cast<std::ptrdiff_t>(end));
        i = end;
    }
    return out;
}

bool applyRanges(ByteView before, ByteView ranges, Bytes& after) {
    after.assign(before.begin(), before.end());
    std::size_t at = 0;
    while (at < ranges.size()) {
        if (ranges.size() - at < 4) return false;
        const std::size_t offset = getU16(ranges, at);
        const std::size_t length = getU16(ranges, at + 2);
        at += 4;
        if (length == 0 || offset + length > after.size() || ranges.size() - at < length) {
            return false;
        }
        std::copy_n(ranges.begin() + static_cast<std::ptrdiff_t>(at), length,
                    after.begin() + static_cast<std::ptrdiff_t>(offset));
        at += length;
    }
    return true;
}

Status createJournal(sqlite3* db, std::string& why) {
    const char* sql =
        "CREATE TABLE IF NOT EXISTS kx_runs (id INTEGER PRIMARY KEY, kind TEXT NOT NULL,"
        " undoes INTEGER, started TEXT NOT NULL, ended TEXT, outcome TEXT,"
        " details TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS kx_changes (run INTEGER NOT NULL, seq INTEGER NOT NULL,"
        " pos INTEGER NOT NULL, ref INTEGER NOT NULL, before BLOB NOT NULL,"
        " after BLOB NOT NULL, PRIMARY KEY (run, seq)) WITHOUT ROWID;"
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
    const std::string started = utcNow();
    sqlite3_bind_text(st.get(), 1, kind.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st.get(), 2, undoes);
    sqlite3_bind_text(st.get(), 3, started.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st.get(), 4, details.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st.get()) != SQLITE_DONE) return sqliteStatus(db, "write", why);
    run = sqlite3_last_insert_rowid(db);
    return status::Success;
}

std::string journalTimeNow() { return utcNow(); }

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

Status ListRuns(RecordFile& file, std::vector<JournalRun>& runs) {
    runs.clear();
    if (!file.isOpen()) return status::NotOpen;
    std::string why;
    return readRuns(file.rawHandle(), 0, runs, why);
}

Status ReadRun(RecordFile& file, std::int64_t id, JournalRun& run) {
    if (!file.isOpen()) return status::NotOpen;
    if (id <= 0) return status::KeyNotFound;
    std::vector<JournalRun> runs;
    std::string why;
    if (Status s = readRuns(file.rawHandle(), id, runs, why); s != status::Success) return s;
    if (runs.empty()) return status::KeyNotFound;
    run = std::move(runs.front());
    return status::Success;
}

Status ForEachChange(RecordFile& file, std::int64_t run, bool newestFirst,
                     const std::function<bool(const JournalChange&)>& each) {
    if (!file.isOpen()) return status::NotOpen;
    sqlite3* db = file.rawHandle();
    std::string why;
    bool has = false;
    if (Status s = hasJournal(db, has, why); s != status::Success || !has) return s;
    Statement st;
    const char* sql = newestFirst ? "SELECT seq, pos, ref, before, after FROM kx_changes"
                                    " WHERE run = ?1 AND seq < ?2 ORDER BY seq DESC LIMIT ?3"
                                  : "SELECT seq, pos, ref, before, after FROM kx_changes"
                                    " WHERE run = ?1 AND seq > ?2 ORDER BY seq LIMIT ?3";
    if (st.prepare(db, sql) != SQLITE_OK) return sqliteStatus(db, "read", why);
    std::int64_t cursor = newestFirst ? INT64_MAX : 0;
    std::vector<JournalChange> batch;
    for (;;) {
        batch.clear();
        sqlite3_bind_int64(st.get(), 1, run);
        sqlite3_bind_int64(st.get(), 2, cursor);
        sqlite3_bind_int(st.get(), 3, kBatch);
        int rc;
        while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
            JournalChange c;
            c.run = run;
            c.seq = sqlite3_column_int64(st.get(), 0);
            c.position = sqlite3_column_int64(st.get(), 1);
            c.reference = sqlite3_column_int64(st.get(), 2);
            c.before = columnBytes(st.get(), 3);
            const Bytes ranges = columnBytes(st.get(), 4);
            if (!applyRanges(c.before, ranges, c.after)) {
                st.reset();
                return status::IoError;
            }
            batch.push_back(std::move(c));
        }
        const bool failed = rc != SQLITE_DONE;
        st.reset();
        if (failed) return statusFromSqlite(sqlite3_extended_errcode(db), 0);
        // The statement is reset before the changes are handed on: the caller may write.
        for (const JournalChange& c : batch) {
            if (!each(c)) return status::Success;
        }
        if (batch.size() < static_cast<std::size_t>(kBatch)) return status::Success;
        cursor = batch.back().seq;
    }
}

Status ForEachNote(RecordFile& file, std::int64_t run,
                   const std::function<bool(const JournalNoteRow&)>& each) {
    if (!file.isOpen()) return status::NotOpen;
    sqlite3* db = file.rawHandle();
    std::string why;
    bool has = false;
    if (Status s = hasJournal(db, has, why); s != status::Success || !has) return s;
    Statement st;
    if (st.prepare(db,
                   "SELECT seq, line, kind, text FROM kx_run_notes WHERE run = ?1 AND seq > ?2"
                   " ORDER BY seq LIMIT ?3") != SQLITE_OK) {
        return sqliteStatus(db, "read", why);
    }
    std::int64_t cursor = 0;
    std::vector<JournalNoteRow> batch;
    for (;;) {
        batch.clear();
        sqlite3_bind_int64(st.get(), 1, run);
        sqlite3_bind_int64(st.get(), 2, cursor);
        sqlite3_bind_int(st.get(), 3, kBatch);
        int rc;
        while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
            cursor = sqlite3_column_int64(st.get(), 0);
            batch.push_back({sqlite3_column_int64(st.get(), 1), columnText(st.get(), 2),
                             columnText(st.get(), 3)});
        }
        const bool failed = rc != SQLITE_DONE;
        st.reset();
        if (failed) return statusFromSqlite(sqlite3_extended_errcode(db), 0);
        for (const JournalNoteRow& n : batch) {
            if (!each(n)) return status::Success;
        }
        if (batch.size() < static_cast<std::size_t>(kBatch)) return status::Success;
    }
}

Status CheckJournal(RecordFile& file, std::string& why) {
    if (!file.isOpen()) return status::NotOpen;
    sqlite3* db = file.rawHandle();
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
    Statement orphans;
    if (orphans.prepare(db,
                        "SELECT run FROM kx_changes WHERE run NOT IN (SELECT id FROM kx_runs)"
                        " UNION ALL SELECT run FROM kx_run_notes"
                        " WHERE run NOT IN (SELECT id FROM kx_runs) LIMIT 1") != SQLITE_OK) {
        return sqliteStatus(db, "check", why);
    }
    if (sqlite3_step(orphans.get()) == SQLITE_ROW) {
        return damagedJournal(why, "changes of run " +
                                       std::to_string(sqlite3_column_int64(orphans.get(), 0)) +
                                       ", which it does not list");
    }
    Statement changes;
    if (changes.prepare(db, "SELECT run, seq, before, after FROM kx_changes") != SQLITE_OK) {
        return sqliteStatus(db, "check", why);
    }
    const auto length = static_cast<std::size_t>(file.spec().recordLength);
    Bytes after;
    int rc;
    while ((rc = sqlite3_step(changes.get())) == SQLITE_ROW) {
        const Bytes before = columnBytes(changes.get(), 2);
        const Bytes ranges = columnBytes(changes.get(), 3);
        if (before.size() != length || !applyRanges(before, ranges, after)) {
            return damagedJournal(
                why, "change " + std::to_string(sqlite3_column_int64(changes.get(), 1)) +
                         " of run " + std::to_string(sqlite3_column_int64(changes.get(), 0)) +
                         " does not fit the record");
        }
    }
    if (rc != SQLITE_DONE) return sqliteStatus(db, "check", why);
    return status::Success;
}

namespace {

// The undo's walk over the run's changes, newest first.
class Undo {
public:
    Undo(RecordFile& file, bool dryRun, const UndoHandlers& handlers, UndoResult& result,
         int groupSize, std::int64_t total)
        : file_(file),
          dryRun_(dryRun),
          handlers_(handlers),
          result_(result),
          groupSize_(std::max(1, groupSize)),
          total_(total) {}

    // False to stop: failure_ then says why, or the undo was cancelled.
    bool step(const JournalChange& change) {
        if (!dryRun_ && !groupOpen_) {
            if (Status s = file_.BeginGroup(RecordFile::GroupStart::FirstOperation);
                s != status::Success) {
                return failed(s);
            }
            groupOpen_ = true;
        }
        file_.setJournalReference(change.reference);
        Status s = file_.GetDirect(change.position);
        for (int tries = 0; s == status::RecordInUse && tries < 3; ++tries) {
            s = file_.GetDirect(change.position);
        }
        if (s != status::Success && s != status::InvalidPosition) return failed(s);
        Bytes now;
        if (s == status::Success) {
            const ByteView current = file_.currentRecord();
            now.assign(current.begin(), current.end());
        }
        if (dryRun_) {
            // What earlier steps would have written stands in for the file.
            if (auto it = simulated_.find(change.position); it != simulated_.end()) {
                now = it->second;
            }
        }
        if (!now.empty() && now == change.after) {
            if (dryRun_) {
                simulated_[change.position] = change.before;
            } else if (Status w = file_.Update(change.before); w != status::Success) {
                return failed(w);
            }
            ++result_.restored;
            if (handlers_.restored) handlers_.restored(change, now);
        } else {
            ++result_.leftAlone;
            if (handlers_.leftAlone) handlers_.leftAlone(change, now);
        }
        ++done_;
        if (++inGroup_ >= groupSize_) {
            if (!commit()) return false;
            if (handlers_.progress && !handlers_.progress(done_, total_)) {
                result_.cancelled = true;
                return false;
            }
        }
        return true;
    }

    bool commit() {
        inGroup_ = 0;
        if (!groupOpen_) return true;
        groupOpen_ = false;
        if (Status s = file_.CommitGroup(); s != status::Success) {
            // What the group wrote is gone with it.
            return failed(s);
        }
        return true;
    }

    Status failure() const { return failure_; }

private:
    bool failed(Status s) {
        failure_ = s;
        inGroup_ = 0;
        // Closed even when the failure came before its first write (a lock not granted
        // for its first read): the caller's next write must not be held in it. What
        // went before the failure is kept.
        if (groupOpen_) {
            groupOpen_ = false;
            (void)file_.CommitGroup();
        }
        return false;
    }

    RecordFile& file_;
    bool dryRun_;
    const UndoHandlers& handlers_;
    UndoResult& result_;
    int groupSize_;
    std::int64_t total_;
    std::int64_t done_ = 0;
    int inGroup_ = 0;
    bool groupOpen_ = false;
    Status failure_ = status::Success;
    std::map<std::int64_t, Bytes> simulated_;
};

}  // namespace

Status UndoRun(RecordFile& file, std::int64_t run, const std::string& details, bool dryRun,
               const UndoHandlers& handlers, UndoResult& result, int groupSize) {
    result = {};
    JournalRun undone;
    if (Status s = ReadRun(file, run, undone); s != status::Success) return s;
    if (dryRun) {
        if (Status s = file.BeginSnapshot(); s != status::Success) return s;
    } else if (Status s = file.BeginRun("undo", run, details, result.undoRun);
               s != status::Success) {
        return s;
    }
    Undo undo(file, dryRun, handlers, result, groupSize, undone.changes);
    Status s = ForEachChange(file, run, true,
                             [&undo](const JournalChange& change) { return undo.step(change); });
    if (s == status::Success && undo.failure() == status::Success && !result.cancelled) {
        undo.commit();
    }
    if (s == status::Success) s = undo.failure();
    if (dryRun) {
        file.EndSnapshot();
        return s;
    }
    const std::string outcome =
        s != status::Success ? "failed" : (result.cancelled ? "cancelled" : "completed");
    const std::string counts = "restored=" + std::to_string(result.restored) +
                               "\nleft_alone=" + std::to_string(result.leftAlone) + "\n";
    const Status ended = file.EndRun(outcome, counts);
    return s != status::Success ? s : ended;
}

}  // namespace kx
