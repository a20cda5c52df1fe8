#include "engine/file_copy.h"

#include "engine/record_backend.h"

namespace kx {
namespace {

// Journal rows read and written at a time: bounded memory, whatever the journal's size.
constexpr int kRowsAtOnce = 256;

// Every stored row of the journal, kind by kind in (run, seq) order, from `from` into
// `to`; the runs counted. 0, or the status with `why`.
Status copyJournal(RecordBackend& from, RecordBackend& to, std::int64_t& runs, std::string& why,
                   bool& sourceFailed) {
    using Kind = JournalRows::Kind;
    JournalRows rows;
    for (const Kind kind : {Kind::Runs, Kind::Packs, Kind::Older, Kind::Notes}) {
        std::int64_t run = 0, seq = 0;
        for (;;) {
            if (Status s = from.readJournalRows(kind, run, seq, kRowsAtOnce, rows);
                s != status::Success) {
                why = from.lastError();
                sourceFailed = true;
                return s;
            }
            if (rows.empty()) break;
            if (Status s = to.writeJournalRows(rows); s != status::Success) {
                why = to.lastError();
                return s;
            }
            switch (kind) {
                case Kind::Runs:
                    runs += static_cast<std::int64_t>(rows.runs.size());
                    run = rows.runs.back().id;
                    break;
                case Kind::Packs:
                    run = rows.packs.back().run;
                    seq = rows.packs.back().seq;
                    break;
                case Kind::Older:
                    run = rows.older.back().run;
                    seq = rows.older.back().seq;
                    break;
                case Kind::Notes:
                    run = rows.notes.back().run;
                    seq = rows.notes.back().seq;
                    break;
            }
        }
    }
    return status::Success;
}

}  // namespace

Status CopyWholeFile(RecordFile& source, RecordFile& dest, JournalCopy journal,
                     const std::function<void()>& onRecord, CopiedFile& copied, std::string& why,
                     bool& sourceFailed) {
    copied = CopiedFile{};
    sourceFailed = false;
    RecordBackend& from = BackendAccess::of(source);
    RecordBackend& to = BackendAccess::of(dest);
    if (Status s = dest.BeginGroup(RecordFile::GroupStart::Now); s != status::Success) {
        why = dest.lastError();
        return s;
    }
    const auto failed = [&](Status s) {
        (void)dest.RollbackGroup();
        copied = CopiedFile{};
        return s;
    };
    for (std::int64_t position = 0;;) {
        const Status s = source.StepAfter(position);
        if (s == status::EndOfFile) break;
        if (s != status::Success) {
            why = source.lastError();
            sourceFailed = true;
            return failed(s);
        }
        position = source.currentPosition();
        if (Status w = to.InsertAt(position, source.currentRecord()); w != status::Success) {
            why = dest.lastError();
            return failed(w);
        }
        ++copied.records;
        if (onRecord) onRecord();
    }
    if (journal == JournalCopy::Keep) {
        if (Status s = copyJournal(from, to, copied.runs, why, sourceFailed); s != status::Success)
            return failed(s);
    }
    if (Status s = dest.CommitGroup(); s != status::Success) {
        why = dest.lastError();
        copied = CopiedFile{};
        return s;
    }
    return status::Success;
}

}  // namespace kx
