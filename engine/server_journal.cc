// The change journal's readers on a server file (run_journal.h says what they find).

#include <algorithm>
#include <set>

#include "engine/journal_pack.h"
#include "engine/journal_read.h"
#include "engine/server_file.h"

namespace kx {
namespace {

// Packs read at a time: each holds a commit's changes (or a flush's), many at once.
constexpr int kPacksAtOnce = 16;

// Copies the bytes, zero bytes included, so the string no longer depends on the result it came
// from.
std::string asText(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// unpackAll over the packs in `r` (seq, last, changes).
template <typename Take, typename Each>
bool unpackRows(const ServerResult& r, std::int64_t run, bool newestFirst, Take&& take,
                Each&& each) {
    // The row counter lives outside the lambda, so each call hands unpackAll the next row in the
    // order the query returned them. The query's ORDER BY must therefore agree with newestFirst.
    // An empty result ends the walk at the first call.
    int i = 0;
    const auto nextRow = [&](std::int64_t& first, std::int64_t& last, ByteView& pack) {
        if (i == r.rows()) return false;
        first = r.integer(i, 0);
        last = r.integer(i, 1);
        pack = r.bytes(i, 2);
        ++i;
        return true;
    };
    // The answer tells the caller whether to go on: readChanges reads false as a full batch and
    // asks for no more packs.
    return unpackAll(nextRow, run, newestFirst, take, each);
}

}  // namespace

Status ServerFile::editsTable(std::string& table) {
    ServerResult r;
    // to_regclass yields NULL for a table that does not exist instead of failing, so a missing
    // table is an ordinary false here and not an error.
    if (Status s = readStatement("SELECT to_regclass($1) IS NOT NULL",
                                 ServerParams().text(schema() + ".edits"), r, "read");
        s != status::Success) {
        return s;
    }
    // A file journalled before the lean form has none until its next run.
    table = r.boolean(0, 0) ? schema() + ".edits"
                            : "(SELECT 0::int8 AS run, 0::int8 AS seq, 0::int8 AS last,"
                              " false AS again, ''::bytea AS changes WHERE false)";
    return status::Success;
}

// Lists the runs in order of id, or just one when `only` is not 0. An id that no run has leaves
// `runs` empty and still succeeds, so the caller must look at the size.
Status ServerFile::readRuns(std::int64_t only, std::vector<JournalRun>& runs, std::string& why) {
    runs.clear();
    ServerResult r;
    const std::string& s = schema();
    std::string edits;
    Status st = editsTable(edits);
    if (st == status::Success) {
        // A pack covers the changes seq to last, both included, so seq 5 and last 9 count as 5.
        // The older form adds one for each row. The sum of int8 is numeric in PostgreSQL, hence
        // the cast back. A run without an end or outcome shows them as empty strings.
        st = readStatement(
            "SELECT id, kind, coalesce(undoes, 0), started, coalesce(ended, ''),"
            " coalesce(outcome, ''), details,"
            " (SELECT coalesce(sum(e.last - e.seq + 1), 0) FROM " +
                edits + " e WHERE e.run = r.id)::int8 + (SELECT count(*) FROM " + s +
                ".changes c WHERE c.run = r.id), (SELECT count(*) FROM " + s +
                ".run_notes n WHERE n.run = r.id) FROM " + s +
                ".runs r WHERE $1 = 0 OR id = $1 ORDER BY id",
            ServerParams().int8(only), r, "read");
    }
    // Both statements end here: when editsTable fails the second is never sent, so lastError still
    // speaks of the first failure.
    if (st != status::Success) {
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

// Appends up to `limit` changes strictly past the cursor: above it going forward, below it going
// back. The batch must come in empty, because its size is measured against the limit and its being
// empty is what sends the read on to the older form.
Status ServerFile::readChanges(std::int64_t run, bool newestFirst, std::int64_t cursor, int limit,
                               std::vector<StoredChange>& batch) {
    std::string edits;
    if (Status s = editsTable(edits); s != status::Success) return s;
    // A run is journalled in one form: the lean one, or the older one when it has none.
    // Forward from the pack that holds the change at the cursor, back from the one
    // before it; a few packs at a time until the batch is full.
    bool damaged = false;
    const std::string head = "SELECT seq, last, changes FROM " + edits + " p WHERE run = $1 AND ";
    std::int64_t from = cursor;
    // With packs 1 to 40 and 41 to 80 and the cursor at 50, the first forward query starts at pack
    // 41, the highest seq not above 50. Going back, "seq < 50" finds pack 41 first as well. Later
    // rounds compare with the last pack's own seq, so no pack is read twice.
    for (bool first = true;; first = false) {
        ServerResult r;
        if (Status s = readStatement(
                head + (newestFirst ? "seq < $2 ORDER BY seq DESC LIMIT $3"
                        : first     ? "seq >= coalesce((SELECT max(seq) FROM " + edits +
                                      " q WHERE run = $1 AND seq <= $2), 0) ORDER BY seq LIMIT $3"
                                : "seq > $2 ORDER BY seq LIMIT $3"),
                ServerParams().int8(run).int8(from).int8(kPacksAtOnce), r, "read");
            s != status::Success) {
            return s;
        }
        const bool going = unpackRows(
            r, run, newestFirst,
            [&](std::int64_t seq, const journal_pack::Change&) {
                // The queries choose whole packs, so the pack around the cursor also brings
                // changes already handed out. In a pack of 41 to 80 with the cursor at 50, forward
                // takes from 51 and backward takes 49 and below.
                return newestFirst ? seq < cursor : seq > cursor;
            },
            [&](StoredChange&& c) {
                damaged = damaged || c.damaged;
                batch.push_back(std::move(c));
                // The change that fills the batch is kept, and false then stops the unpacking.
                return batch.size() < static_cast<std::size_t>(limit);
            });
        // Fewer packs than asked for means the run has no more in this direction.
        if (!going || r.rows() < kPacksAtOnce) break;
        // Then the packs past the last one read.
        from = r.integer(r.rows() - 1, 0);
    }
    if (!batch.empty()) {
        // A batch with a damaged change goes back without the records' present bytes; the caller
        // learns of it from the change's own flag, not from the status.
        if (damaged) return status::Success;
        // The records as they are now, in one read, for the walk to rebuild them from.
        std::vector<std::int64_t> positions;
        positions.reserve(batch.size());
        for (const StoredChange& c : batch) positions.push_back(c.position);
        ServerResult r;
        if (Status s =
                readStatement("SELECT pos, data FROM " + schema() + ".records WHERE pos = ANY($1)",
                              ServerParams().int8Array(positions), r, "read");
            s != status::Success) {
            return s;
        }
        std::unordered_map<std::int64_t, int> rowOf;
        // The query returns a record once even if several changes in the batch name its position,
        // so the rows are looked up by position and each change gets its own copy.
        for (int i = 0; i < r.rows(); ++i) rowOf.emplace(r.integer(i, 0), i);
        for (StoredChange& c : batch) {
            const auto it = rowOf.find(c.position);
            // A record that is no longer there leaves `present` as it was, which tells it apart
            // from one that is there but empty.
            if (it == rowOf.end()) continue;
            const ByteView now = r.bytes(it->second, 1);
            c.present = true;
            c.now.assign(now.begin(), now.end());
        }
        return status::Success;
    }
    // Also reached at the end of a lean run, when no change lies past the cursor; such a run has
    // no rows here, so the batch stays empty and the walk ends.
    const std::string older = "SELECT seq, pos, ref, before, after FROM " + schema() + ".changes";
    ServerResult r;
    if (Status s = readStatement(newestFirst ? older + " WHERE run = $1 AND seq < $2"
                                                       " ORDER BY seq DESC LIMIT $3"
                                             : older + " WHERE run = $1 AND seq > $2"
                                                       " ORDER BY seq LIMIT $3",
                                 ServerParams().int8(run).int8(cursor).int8(limit), r, "read");
        s != status::Success) {
        return s;
    }
    for (int i = 0; i < r.rows(); ++i) {
        StoredChange c;
        // Marks that the change carries its stored bytes in `before` and `ranges`, the latter from
        // the column named after. The records' present bytes are not read for this form.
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

Status ServerFile::readRepeatedChanges(std::int64_t run, std::vector<StoredChange>& rows) {
    std::string edits;
    if (Status s = editsTable(edits); s != status::Success) return s;
    // The records a flagged change names, then every change of theirs.
    journal_pack::Repeats repeats(rows);
    // The first pass reads only packs marked `again` and lets `repeats` gather from them. If it
    // found nothing the second is skipped; otherwise every pack of the run is read, since earlier
    // changes of the same records may lie in packs without the mark.
    for (const bool flaggedOnly : {true, false}) {
        if (!flaggedOnly && !repeats.any()) break;
        repeats.flaggedOnly = flaggedOnly;
        ServerResult r;
        if (Status s =
                readStatement("SELECT seq, last, changes FROM " + edits + " p WHERE run = $1" +
                                  (flaggedOnly ? " AND again" : "") + " ORDER BY seq",
                              ServerParams().int8(run), r, "read");
            s != status::Success) {
            return s;
        }
        unpackRows(
            r, run, false,
            [&](std::int64_t, const journal_pack::Change& p) { return repeats.take(p); },
            [&](StoredChange&& c) { return repeats.keep(std::move(c)); });
    }
    return status::Success;
}

// Collects the changes of all runs at the given positions, in both forms. Rows are appended form
// by form and the pack queries by span have no ORDER BY, so the caller must not rely on their
// order. `unindexed` reports that something had to be read without an index.
Status ServerFile::readPositionChanges(const std::vector<std::int64_t>& positions,
                                       std::vector<StoredChange>& rows, bool& unindexed) {
    unindexed = false;
    const std::string& s = schema();
    ServerResult r;
    if (Status st = readStatement("SELECT to_regclass($1) IS NOT NULL, to_regclass($2) IS NOT NULL,"
                                  " EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid ="
                                  " to_regclass($2) AND attname = 'lo' AND NOT attisdropped)",
                                  ServerParams().text(s + ".runs").text(s + ".edits"), r, "read");
        st != status::Success) {
        return st;
    }
    // A file without a runs table has no journal, which is success with no rows. The statements on
    // the changes table further down rely on this return, as they do not test for that table.
    if (!r.boolean(0, 0)) return status::Success;
    // `spans` is asked first because a query that names lo on a table without that column would
    // fail. With no edits table the test compares with NULL and gives false.
    const bool hasEdits = r.boolean(0, 1), spans = r.boolean(0, 2);
    const std::set<std::int64_t> wanted(positions.begin(), positions.end());
    // Both pack queries must select run, seq, last and changes in this order. A span only says
    // that a position may be inside: a pack with lo 10 and hi 90 is found for 50 even if it
    // changed just 10 and 90, so the wanted set goes along.
    const auto keep = [&](const ServerResult& packs) {
        for (int i = 0; i < packs.rows(); ++i) {
            keepChangesAt(wanted, packs.bytes(i, 3), packs.integer(i, 0), packs.integer(i, 1),
                          packs.integer(i, 2), rows);
        }
    };
    const std::string edits = s + ".edits";
    const std::string columns = "SELECT run, seq, last, changes FROM " + edits;
    if (hasEdits && spans) {
        // The packs whose span holds a wanted position, found along the span's index,
        // then read a few at a time.
        ServerResult found;
        // DISTINCT matters: a pack spanning 10 to 90 joins twice when 20 and 50 are both wanted,
        // and without it its key would be listed twice, perhaps in two different rounds, adding
        // its changes again.
        if (Status st = readStatement(
                "SELECT DISTINCT e.run, e.seq FROM unnest($1::int8[]) AS p(pos) JOIN " + edits +
                    " e ON e.lo <= p.pos AND e.hi >= p.pos ORDER BY 1, 2",
                ServerParams().int8Array(positions), found, "read");
            st != status::Success) {
            return st;
        }
        for (int from = 0; from < found.rows(); from += kPacksAtOnce) {
            std::vector<std::int64_t> runs, seqs;
            for (int i = from; i < std::min(found.rows(), from + kPacksAtOnce); ++i) {
                runs.push_back(found.integer(i, 0));
                seqs.push_back(found.integer(i, 1));
            }
            ServerResult packs;
            // unnest over two arrays pairs them element by element, so only the listed run and seq
            // pairs match, not every mix of the two.
            if (Status st =
                    readStatement(columns + " WHERE (run, seq) IN (SELECT * FROM"
                                            " unnest($1::int8[], $2::int8[]))",
                                  ServerParams().int8Array(runs).int8Array(seqs), packs, "read");
                st != status::Success) {
                return st;
            }
            keep(packs);
        }
    }
    if (hasEdits) {
        // Packs that keep no span are read through, a few at a time.
        std::int64_t run = 0, seq = 0;
        for (;;) {
            ServerResult packs;
            // Pairs compare by run first, then seq, so after (3, 41) come the rest of run 3 and
            // then run 4. Where spans exist, "lo IS NULL" leaves out the packs already read above,
            // whose changes would otherwise be added twice.
            if (Status st = readStatement(columns + (spans ? " WHERE lo IS NULL AND" : " WHERE") +
                                              " (run, seq) > ($1, $2) ORDER BY run, seq LIMIT $3",
                                          ServerParams().int8(run).int8(seq).int8(kPacksAtOnce),
                                          packs, "read");
                st != status::Success) {
                return st;
            }
            if (packs.rows() > 0) unindexed = true;
            keep(packs);
            if (packs.rows() < kPacksAtOnce) break;
            run = packs.integer(packs.rows() - 1, 0);
            seq = packs.integer(packs.rows() - 1, 1);
        }
    }
    // The older form keeps a row a change, with its position, but no index on it.
    ServerResult older;
    if (Status st = readStatement("SELECT EXISTS (SELECT 1 FROM " + s + ".changes)", ServerParams(),
                                  older, "read");
        st != status::Success) {
        return st;
    }
    // Any row in the older table counts, even if none matches, because the next query has to go
    // through the table either way.
    unindexed = unindexed || older.boolean(0, 0);
    if (Status st = readStatement(
            "SELECT run, seq, pos, ref, before, after FROM " + s + ".changes WHERE pos = ANY($1)",
            ServerParams().int8Array(positions), older, "read");
        st != status::Success) {
        return st;
    }
    for (int i = 0; i < older.rows(); ++i) {
        StoredChange c;
        c.older = true;
        // Set here, unlike in readChanges, because these rows come from many runs.
        c.run = older.integer(i, 0);
        c.seq = older.integer(i, 1);
        c.position = older.integer(i, 2);
        c.reference = older.integer(i, 3);
        const ByteView before = older.bytes(i, 4), ranges = older.bytes(i, 5);
        c.before.assign(before.begin(), before.end());
        c.ranges.assign(ranges.begin(), ranges.end());
        rows.push_back(std::move(c));
    }
    if (rows.empty()) return status::Success;
    ServerResult now;
    if (Status st = readStatement("SELECT pos, data FROM " + s + ".records WHERE pos = ANY($1)",
                                  ServerParams().int8Array(positions), now, "read");
        st != status::Success) {
        return st;
    }
    for (int i = 0; i < now.rows(); ++i) {
        const ByteView data = now.bytes(i, 1);
        // Goes on after a match, since several changes may share one position and each needs the
        // record's bytes.
        for (StoredChange& c : rows) {
            if (c.position != now.integer(i, 0)) continue;
            c.present = true;
            c.now.assign(data.begin(), data.end());
        }
    }
    return status::Success;
}

// Appends up to `limit` notes after the cursor, each paired with its seq, so the last pair's seq
// can serve as the next cursor.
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

// Stops at the first fault found and names one run for it. The runs are tested on their own first,
// then the rows that refer to them.
Status ServerFile::checkJournal(std::string& why) {
    const std::string& s = schema();
    ServerResult r;
    // An unfinished run passes: its missing outcome counts as completed and its end is missing
    // too. One with an end but no outcome, or the reverse, is caught by the last condition and
    // reported under the same message.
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
    std::string edits;
    Status st = editsTable(edits);
    if (st == status::Success) {
        // LIMIT 1 applies to the whole union, so a single row comes back whether a pack, an older
        // change or a note names an unlisted run.
        st =
            readStatement("SELECT run FROM " + edits + " e WHERE run NOT IN (SELECT id FROM " + s +
                              ".runs) UNION ALL SELECT run FROM " + s +
                              ".changes WHERE run NOT IN (SELECT id FROM " + s +
                              ".runs) UNION ALL SELECT run FROM " + s +
                              ".run_notes WHERE run NOT IN (SELECT id FROM " + s + ".runs) LIMIT 1",
                          ServerParams(), r, "check");
    }
    if (st != status::Success) {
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
