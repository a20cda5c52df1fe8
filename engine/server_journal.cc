// The change journal's readers on a server file (run_journal.h says what they find).

#include "engine/server_file.h"

namespace kx {
namespace {

Status damagedJournal(std::string& why, const std::string& detail) {
    why = "I/O error, the change journal is damaged: " + detail;
    return status::IoError;
}

std::string asText(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

Status ServerFile::readRuns(std::int64_t only, std::vector<JournalRun>& runs, std::string& why) {
    runs.clear();
    ServerResult r;
    const std::string& s = schema();
    if (Status st =
            readStatement("SELECT id, kind, coalesce(undoes, 0), started, coalesce(ended, ''),"
                          " coalesce(outcome, ''), details,"
                          " (SELECT count(*) FROM " +
                              s + ".changes c WHERE c.run = r.id), (SELECT count(*) FROM " + s +
                              ".run_notes n WHERE n.run = r.id) FROM " + s +
                              ".runs r WHERE $1 = 0 OR id = $1 ORDER BY id",
                          ServerParams().int8(only), r, "read");
        st != status::Success) {
        why = lastError();
        return st;
    }
    for (int i = 0; i < r.rows(); ++i) {
        JournalRun run;
        run.id = r.integer(i, 0);
        run.kind = r.text(i, 1);
        run.undoes = r.integer(i, 2);
        run.started = r.text(i, 3);
        run.ended = r.text(i, 4);
        run.outcome = r.text(i, 5);
        run.details = asText(r.bytes(i, 6));
        run.changes = r.integer(i, 7);
        run.notes = r.integer(i, 8);
        runs.push_back(std::move(run));
    }
    return status::Success;
}

Status ServerFile::readChanges(std::int64_t run, bool newestFirst, std::int64_t cursor, int limit,
                               std::vector<StoredChange>& batch) {
    const std::string head = "SELECT seq, pos, ref, before, after FROM " + schema() + ".changes";
    ServerResult r;
    if (Status s = readStatement(newestFirst ? head + " WHERE run = $1 AND seq < $2"
                                                      " ORDER BY seq DESC LIMIT $3"
                                             : head + " WHERE run = $1 AND seq > $2"
                                                      " ORDER BY seq LIMIT $3",
                                 ServerParams().int8(run).int8(cursor).int8(limit), r, "read");
        s != status::Success) {
        return s;
    }
    for (int i = 0; i < r.rows(); ++i) {
        StoredChange c;
        c.older = true;
        c.seq = r.integer(i, 0);
        c.position = r.integer(i, 1);
        c.reference = r.integer(i, 2);
        const ByteView before = r.bytes(i, 3), ranges = r.bytes(i, 4);
        c.before.assign(before.begin(), before.end());
        c.ranges.assign(ranges.begin(), ranges.end());
        batch.push_back(std::move(c));
    }
    return status::Success;
}

// The server journals every change whole (before and its ranges): nothing to rebuild.
Status ServerFile::readRepeatedChanges(std::int64_t, std::vector<StoredChange>&) {
    return status::Success;
}

Status ServerFile::readNotes(std::int64_t run, std::int64_t cursor, int limit,
                             std::vector<std::pair<std::int64_t, JournalNoteRow>>& batch) {
    ServerResult r;
    if (Status s = readStatement("SELECT seq, line, kind, text FROM " + schema() +
                                     ".run_notes WHERE run = $1 AND seq > $2 ORDER BY seq LIMIT $3",
                                 ServerParams().int8(run).int8(cursor).int8(limit), r, "read");
        s != status::Success) {
        return s;
    }
    for (int i = 0; i < r.rows(); ++i) {
        batch.push_back({r.integer(i, 0), {r.integer(i, 1), r.text(i, 2), asText(r.bytes(i, 3))}});
    }
    return status::Success;
}

Status ServerFile::checkJournal(std::string& why) {
    const std::string& s = schema();
    ServerResult r;
    if (Status st = readStatement("SELECT id FROM " + s +
                                      ".runs WHERE kind NOT IN ('update', 'undo')"
                                      " OR coalesce(outcome, 'completed') NOT IN"
                                      " ('completed', 'cancelled', 'failed')"
                                      " OR (outcome IS NULL) <> (ended IS NULL) LIMIT 1",
                                  ServerParams(), r, "check");
        st != status::Success) {
        why = lastError();
        return st;
    }
    if (r.rows() > 0) {
        return damagedJournal(
            why, "run " + std::to_string(r.integer(0, 0)) + " has an unknown kind or outcome");
    }
    if (Status st =
            readStatement("SELECT run FROM " + s + ".changes WHERE run NOT IN (SELECT id FROM " +
                              s + ".runs) UNION ALL SELECT run FROM " + s +
                              ".run_notes WHERE run NOT IN (SELECT id FROM " + s + ".runs) LIMIT 1",
                          ServerParams(), r, "check");
        st != status::Success) {
        why = lastError();
        return st;
    }
    if (r.rows() > 0) {
        return damagedJournal(
            why, "changes of run " + std::to_string(r.integer(0, 0)) + ", which it does not list");
    }
    return status::Success;
}

}  // namespace kx
