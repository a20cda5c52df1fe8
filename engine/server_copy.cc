// A copy's journal on a server file (file_copy.h): the stored rows read as they are, and
// put into a new file's journal as they came.

#include <algorithm>

#include "engine/journal_pack.h"
#include "engine/server_file.h"

namespace kx {
namespace {

// Moves a journal between files as stored rows: one half pages through a file's runs, packed
// changes, older single changes and notes, the other inserts such a page into another file under
// the same run and sequence numbers. Pack contents pass through undecoded and are only scanned on
// the way in, for their spans and for the positions they name. Both halves go through
// readStatement and writeStatement, which first send whatever an open group holds back. The insert
// also moves the target's run and position counters past the numbers it brought in, so neither is
// given out twice.
std::string asText(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// A view into the string, not a copy: the string must stay alive and unchanged until the statement
// that carries the view has run.
ByteView asBytes(const std::string& text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

// SQL text, not a value: it goes inside a larger statement, here and in the insert at a given
// position. The schema is spliced into a quoted literal as it stands, so it must need no quoting.
// For schema kx_f7 it names the sequence behind kx_f7.records.pos.
std::string server::positionCounter(const std::string& schema) {
    return "pg_get_serial_sequence('" + schema + ".records', 'pos')::regclass";
}

// Reads one page of one kind, strictly after the given place, so a caller goes on by passing the
// run and seq of the last row it got. For Runs the place is the run id alone and seq is ignored.
// Earlier contents of rows are dropped even when the read then fails.
Status ServerFile::readJournalRows(JournalRows::Kind kind, std::int64_t run, std::int64_t seq,
                                   int limit, JournalRows& rows) {
    using Kind = JournalRows::Kind;
    rows.clear();
    const std::string& s = schema();
    std::string edits;
    if (kind == Kind::Packs) {
        if (Status st = editsTable(edits); st != status::Success) return st;
    }
    // The pair is compared as a whole, in the same order as the sort: after (3, 5) come (3, 6) and
    // then (4, 1). Comparing run and seq separately would skip the low sequence numbers of later
    // runs.
    const std::string after = " WHERE (run, seq) > ($1, $2) ORDER BY run, seq LIMIT $3";
    // Nulls come out as 0 or empty text, and writeJournalRows turns them back with nullif. The two
    // must stay matched, or a run without an end would arrive as ended, which endRun's test for a
    // null end relies on.
    const std::string sql =
        kind == Kind::Runs ? "SELECT id, kind, coalesce(undoes, 0), started, coalesce(ended, ''),"
                             " coalesce(outcome, ''), details FROM " +
                                 s + ".runs WHERE id > $1 ORDER BY id LIMIT $2"
        : kind == Kind::Packs ? "SELECT run, seq, last, again, changes FROM " + edits + after
        : kind == Kind::Older
            ? "SELECT run, seq, pos, ref, before, after FROM " + s + ".changes" + after
            : "SELECT run, seq, line, kind, text FROM " + s + ".run_notes" + after;
    ServerResult r;
    ServerParams params;
    params.int8(run);
    // The Runs statement has only $1 and $2, so a seq sent here would take the place of its limit.
    if (kind != Kind::Runs) params.int8(seq);
    params.int4(limit);
    if (Status st = readStatement(sql, params, r, "read"); st != status::Success) {
        return st;
    }
    for (int i = 0; i < r.rows(); ++i) {
        switch (kind) {
            case Kind::Runs:
                rows.runs.push_back({.id = r.integer(i, 0),
                                     .kind = r.text(i, 1),
                                     .undoes = r.integer(i, 2),
                                     .started = r.text(i, 3),
                                     .ended = r.text(i, 4),
                                     .outcome = r.text(i, 5),
                                     .details = asText(r.bytes(i, 6))});
                break;
            case Kind::Packs: {
                // The view is copied into Bytes of the row's own, because the result it was read
                // from ends with this call.
                const ByteView changes = r.bytes(i, 4);
                rows.packs.push_back({r.integer(i, 0), r.integer(i, 1), r.integer(i, 2),
                                      r.boolean(i, 3), Bytes(changes.begin(), changes.end())});
                break;
            }
            case Kind::Older: {
                const ByteView before = r.bytes(i, 4), changed = r.bytes(i, 5);
                rows.older.push_back({r.integer(i, 0), r.integer(i, 1), r.integer(i, 2),
                                      r.integer(i, 3), Bytes(before.begin(), before.end()),
                                      Bytes(changed.begin(), changed.end())});
                break;
            }
            case Kind::Notes:
                rows.notes.push_back({r.integer(i, 0),
                                      r.integer(i, 1),
                                      {r.integer(i, 2), r.text(i, 3), asText(r.bytes(i, 4))}});
                break;
        }
    }
    return status::Success;
}

// Kinds without rows are skipped. The first failure returns at once, with the statements before it
// already carried out, so only a group opened by the caller makes the kinds stand or fall
// together.
Status ServerFile::writeJournalRows(const JournalRows& rows) {
    const std::string& s = schema();
    ServerResult r;
    // One statement a kind, the rows as arrays.
    if (!rows.runs.empty()) {
        // The arrays run parallel, one element per run in each, and unnest pairs them by index.
        // The statement then sets the id counter to the greater of the highest id inserted and its
        // last value: ids 3 and 7 over a last value of 5 give 7, while a last value of 9 stays. A
        // counter never used reads as null and counts as 0.
        std::vector<std::int64_t> ids, undoes;
        std::vector<std::string> kinds, started, ended, outcomes;
        std::vector<ByteView> details;
        for (const JournalRun& run : rows.runs) {
            ids.push_back(run.id);
            undoes.push_back(run.undoes);
            kinds.push_back(run.kind);
            started.push_back(run.started);
            ended.push_back(run.ended);
            outcomes.push_back(run.outcome);
            details.push_back(asBytes(run.details));
        }
        // The runs' ids as they were; the next run's after them.
        if (Status st = writeStatement(
                "WITH i AS (INSERT INTO " + s +
                    ".runs (id, kind, undoes, started, ended, outcome, details)"
                    " OVERRIDING SYSTEM VALUE SELECT id, kind, nullif(undoes, 0), started,"
                    " nullif(ended, ''), nullif(outcome, ''), details FROM unnest($1::int8[],"
                    " $2::text[], $3::int8[], $4::text[], $5::text[], $6::text[], $7::bytea[])"
                    " AS t(id, kind, undoes, started, ended, outcome, details) RETURNING id)"
                    " SELECT setval(pg_get_serial_sequence('" +
                    s +
                    ".runs', 'id')::regclass, greatest((SELECT max(id) FROM i),"
                    " coalesce(pg_sequence_last_value(pg_get_serial_sequence('" +
                    s + ".runs', 'id')::regclass), 0)))",
                ServerParams()
                    .int8Array(ids)
                    .textArray(kinds)
                    .int8Array(undoes)
                    .textArray(started)
                    .textArray(ended)
                    .textArray(outcomes)
                    .bytesArray(details),
                r, "write");
            st != status::Success) {
            return st;
        }
    }
    // The positions the journal names, kept from every later Insert: a change of a
    // record deleted since must not come to name another.
    std::int64_t named = 0;
    if (!rows.packs.empty()) {
        std::vector<std::int64_t> run, seq, last, again, low, high;
        std::vector<ByteView> changes;
        for (const JournalRows::Pack& p : rows.packs) {
            // The copy's packs get their spans (-1: a pack cut short keeps none).
            std::int64_t lo = -1, hi = -1;
            // Both ends are reset together, so a failed scan cannot leave half a span; the
            // statement stores -1 as null.
            if (!journal_pack::span(p.changes, lo, hi)) lo = hi = -1;
            low.push_back(lo);
            high.push_back(hi);
            run.push_back(p.run);
            seq.push_back(p.seq);
            last.push_back(p.last);
            // Sent as 0 or 1 in an integer array; the statement's again <> 0 makes it a boolean
            // again.
            again.push_back(p.again ? 1 : 0);
            changes.push_back(p.changes);
            // Both seq and last are included, hence the + 1: a pack from 5 to 8 holds 4 changes.
            journal_pack::forEach(p.changes, p.run, p.seq, p.last - p.seq + 1,
                                  [&](std::int64_t, const journal_pack::Change& c) {
                                      named = std::max(named, c.position);
                                      return true;
                                  });
        }
        if (Status st = writeStatement(
                "INSERT INTO " + s +
                    ".edits (run, seq, last, again, changes, lo, hi) SELECT run, seq, last,"
                    " again <> 0, changes, nullif(lo, -1), nullif(hi, -1) FROM unnest($1::int8[],"
                    " $2::int8[], $3::int8[], $4::int8[], $5::bytea[], $6::int8[], $7::int8[])"
                    " AS t(run, seq, last, again, changes, lo, hi)",
                ServerParams()
                    .int8Array(run)
                    .int8Array(seq)
                    .int8Array(last)
                    .int8Array(again)
                    .bytesArray(changes)
                    .int8Array(low)
                    .int8Array(high),
                r, "write");
            st != status::Success) {
            return st;
        }
    }
    if (!rows.older.empty()) {
        std::vector<std::int64_t> run, seq, pos, ref;
        std::vector<ByteView> before, changed;
        for (const JournalRows::Older& c : rows.older) {
            run.push_back(c.run);
            seq.push_back(c.seq);
            pos.push_back(c.position);
            ref.push_back(c.reference);
            before.push_back(c.before);
            changed.push_back(c.after);
            // Older changes raise the same maximum as the packs, so the counter is moved once,
            // past both.
            named = std::max(named, c.position);
        }
        // SELECT * matches columns by place alone: the order of the arrays, of the unnest
        // arguments and of the column list must change together.
        if (Status st = writeStatement(
                "INSERT INTO " + s +
                    ".changes (run, seq, pos, ref, before, after) SELECT * FROM unnest("
                    "$1::int8[], $2::int8[], $3::int8[], $4::int8[], $5::bytea[], $6::bytea[])",
                ServerParams()
                    .int8Array(run)
                    .int8Array(seq)
                    .int8Array(pos)
                    .int8Array(ref)
                    .bytesArray(before)
                    .bytesArray(changed),
                r, "write");
            st != status::Success) {
            return st;
        }
    }
    if (!rows.notes.empty()) {
        std::vector<std::int64_t> run, seq, line;
        std::vector<std::string> kinds;
        std::vector<ByteView> texts;
        for (const JournalRows::Note& n : rows.notes) {
            run.push_back(n.run);
            seq.push_back(n.seq);
            line.push_back(n.row.line);
            kinds.push_back(n.row.kind);
            // Note text travels as bytes, as details do, while the kind goes as text.
            texts.push_back(asBytes(n.row.text));
        }
        if (Status st = writeStatement("INSERT INTO " + s +
                                           ".run_notes (run, seq, line, kind, text) SELECT *"
                                           " FROM unnest($1::int8[], $2::int8[], $3::int8[],"
                                           " $4::text[], $5::bytea[])",
                                       ServerParams()
                                           .int8Array(run)
                                           .int8Array(seq)
                                           .int8Array(line)
                                           .textArray(kinds)
                                           .bytesArray(texts),
                                       r, "write");
            st != status::Success) {
            return st;
        }
    }
    // Still 0 when no pack or older change named a position, as with a page of runs or notes; the
    // counter is then left alone.
    if (named == 0) return status::Success;
    const std::string counter = server::positionCounter(s);
    // The counter only goes up: with 40 the highest position named, a last value of 25 becomes 40
    // and one of 60 stays. Pages can therefore arrive in any order. The server does not undo
    // setval on a rollback, which at worst leaves numbers unused.
    return writeStatement("SELECT setval(" + counter + ", greatest($1, coalesce(" +
                              "pg_sequence_last_value(" + counter + "), 0)))",
                          ServerParams().int8(named), r, "write");
}

}  // namespace kx
