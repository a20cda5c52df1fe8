/*
 * Copies the records of one open record file into a new one, with or without its journal rows,
 * building the copy in a temporary that takes the destination's place only once it is filled.
 * CopyRecordFile opens the source, holds a read snapshot over it and lets the destination's
 * storage kind choose between the disk and the server path. Both paths fill their temporary
 * through fillWithRecords and CopyWholeFile, which write in a single group. Failures travel up as
 * a status, a text and a sourceFailed flag, and the flag decides which of the two paths the final
 * message names.
 */
#include "engine/file_copy.h"

#include "engine/file_access.h"
#include "engine/record_backend.h"
#include "engine/server_staging.h"
#include "engine/sqlite_file.h"
#include "engine/storage_kind.h"
#include "engine/temp_copy.h"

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
        // The key of the last row copied, from which the next read goes on; it starts again at
        // zero for each kind. Only an empty batch ends a kind, so 600 rows take reads of 256, 256
        // and 88 and then one more that finds nothing.
        std::int64_t run = 0, seq = 0;
        for (;;) {
            if (Status s = from.readJournalRows(kind, run, seq, kRowsAtOnce, rows);
                s != status::Success) {
                why = from.lastError();
                // Set for reads alone: a failed write leaves the flag false, and the message then
                // names the destination.
                sourceFailed = true;
                return s;
            }
            if (rows.empty()) break;
            if (Status s = to.writeJournalRows(rows); s != status::Success) {
                why = to.lastError();
                return s;
            }
            // The key moves on only after the batch is written. Calling back() relies on the batch
            // not being empty, checked above, and on its rows being of the kind asked for. Runs
            // are keyed by id alone, so seq stays 0 for them.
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

// Both files must be open already, and a source that others may be writing needs its snapshot
// begun by the caller, since none is taken here. On failure `copied` is back to zero and `why`
// holds the first error.
Status CopyWholeFile(RecordFile& source, RecordFile& dest, JournalCopy journal,
                     const std::function<void()>& onRecord, CopiedFile& copied, std::string& why,
                     bool& sourceFailed) {
    copied = CopiedFile{};
    sourceFailed = false;
    RecordBackend& from = BackendAccess::of(source);
    RecordBackend& to = BackendAccess::of(dest);
    // Records and journal rows share this one group, so a failure midway leaves neither behind. If
    // the group cannot start there is nothing to roll back, hence the plain return.
    if (Status s = dest.BeginGroup(RecordFile::GroupStart::Now); s != status::Success) {
        why = dest.lastError();
        return s;
    }
    // Callers fill `why` before calling this, so it tells of the error that stopped the copy; the
    // rollback's own status is dropped.
    const auto failed = [&](Status s) {
        (void)dest.RollbackGroup();
        copied = CopiedFile{};
        return s;
    };
    // Each record keeps its position, gaps included: records at 1, 2 and 5 are inserted at 1, 2
    // and 5, and the step after 5 gives EndOfFile, the normal way out.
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
        // Runs before the commit, so records told here may still be rolled back. An empty function
        // is allowed.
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

Status copyFailed(CopyFailure& failure, const std::string& file, Status s, std::string why,
                  bool withStatus) {
    failure = CopyFailure{file, s, withStatus, std::move(why)};
    return s;
}

// Opens the temporary as a record file of its own and closes it before returning, so the caller
// can then put it in place.
Status fillWithRecords(RecordFile& source, const std::string& temporary, OpenMode mode,
                       JournalCopy journal, CopyProgress& progress, CopiedFile& copied,
                       std::string& why, bool& sourceFailed) {
    copied = CopiedFile{};
    sourceFailed = false;
    RecordFile dest;
    Status s = dest.Open(temporary, mode);
    if (s != status::Success) {
        why = dest.lastError();
        return s;
    }
    s = CopyWholeFile(
        source, dest, journal, [&progress] { progress.reached(CopyStep::Record); }, copied, why,
        sourceFailed);
    // Close runs whether or not the copy succeeded, but its error counts only after a success, so
    // an earlier failure is not hidden. `copied` may still hold counts then; the callers clear it.
    if (const Status closed = dest.Close(); s == status::Success && closed != status::Success) {
        s = closed;
        why = dest.lastError();
    }
    return s;
}

namespace {

// A failure while building the copy: told of the source when it was a read of it.
Status buildFailed(CopyFailure& failure, const std::string& sourcePath, const std::string& destPath,
                   Status s, bool sourceFailed, const std::string& why, const std::string& undone) {
    return copyFailed(failure, sourceFailed ? sourcePath : destPath, s, why + "; " + undone);
}

}  // namespace

// Onto a disk: built in a temporary beside `destPath`, renamed into place where no file
// is.
Status DiskStorage::copyInto(RecordFile& source, const std::string& sourcePath,
                             const std::string& destPath, JournalCopy journal,
                             CopyProgress& progress, CopiedFile& copied,
                             CopyFailure& failure) const {
    std::string why;
    // Checked before anything is swept or made, so an unusable destination changes nothing on the
    // disk.
    Status s = checkFileName(destPath, why);
    if (s == status::Success) s = checkFolder(destPath, why);
    if (s != status::Success) return copyFailed(failure, destPath, s, why + "; nothing copied");
    for (const std::string& name : sweepLeftovers(destPath)) progress.swept(name);
    progress.reached(CopyStep::Begun);
    TempCopy copy;
    s = copy.make(destPath, nullptr, TempCopy::Owner::Mine, why);
    if (s == status::Success) s = SqliteFile::CreateInEmptyFile(copy.name(), source.spec(), &why);
    if (s != status::Success) return copyFailed(failure, destPath, s, why + "; nothing copied");
    progress.reached(CopyStep::Made);
    bool sourceFailed = false;
    s = fillWithRecords(source, copy.name(), OpenMode::Exclusive, journal, progress, copied, why,
                        sourceFailed);
    if (s == status::Success) {
        progress.reached(CopyStep::Filled);
        // CopyRecordFile looked for `destPath` before the copying began; Create, not Replace,
        // covers a file that has appeared there since.
        s = copy.publish(destPath, TempCopy::Put::Create, why);
    }
    if (s != status::Success) {
        copied = CopiedFile{};
        return buildFailed(failure, sourcePath, destPath, s, sourceFailed, why, "nothing copied");
    }
    progress.reached(CopyStep::InPlace);
    return status::Success;
}

Status ServerStorage::copyInto(RecordFile& source, const std::string& sourcePath,
                               const std::string& destPath, JournalCopy journal,
                               CopyProgress& progress, CopiedFile& copied,
                               CopyFailure& failure) const {
    return copyOntoServer(source, sourcePath, destPath, false, journal, progress, copied, failure);
}

// Serves copies and restores alike; `replacing` adds the hold on the file to be replaced and
// changes the wording of failures. The source must come open, with its snapshot begun.
Status copyOntoServer(RecordFile& source, const std::string& sourcePath,
                      const std::string& destPath, bool replacing, JournalCopy journal,
                      CopyProgress& progress, CopiedFile& copied, CopyFailure& failure) {
    const std::string undone = replacing ? "not restored" : "nothing copied";
    std::string why;
    ServerStaging staging;
    Status s = staging.connect(destPath, why);
    if (s == status::Success && replacing) {
        s = staging.holdReplaced(why);
        // A restore may also put a file where there is none, so a missing one is no failure.
        if (s == status::FileNotFound) s = status::Success;
        if (s == status::FileInUse)
            return copyFailed(failure, destPath, s, why + "; " + undone, false);
    }
    if (s != status::Success) return copyFailed(failure, destPath, s, why + "; " + undone);
    progress.reached(CopyStep::Begun);
    std::vector<std::string> swept;
    s = staging.make(source.spec(), swept, why);
    // Told before the status is looked at, so that names already swept are reported even when
    // make() fails.
    for (const std::string& name : swept) progress.swept(name);
    if (s != status::Success) return copyFailed(failure, destPath, s, why + "; " + undone);
    progress.reached(CopyStep::Made);
    bool sourceFailed = false;
    s = fillWithRecords(source, staging.temporary(), OpenMode::Normal, journal, progress, copied,
                        why, sourceFailed);
    if (s == status::Success) {
        progress.reached(CopyStep::Filled);
        s = staging.put(why);
    }
    if (s != status::Success) {
        copied = CopiedFile{};
        std::string left;
        // A failed drop changes neither the status nor `why`; it only adds a remark that names the
        // temporary left behind, after "nothing copied" or "not restored".
        if (staging.drop(left) != status::Success) {
            left = " (its unfinished copy " + staging.temporaryName() +
                   " stays on the server until the next copy there removes it)";
        }
        return buildFailed(failure, sourcePath, destPath, s, sourceFailed, why, undone + left);
    }
    progress.reached(CopyStep::InPlace);
    return status::Success;
}

Status CopyRecordFile(const std::string& sourcePath, const std::string& destPath,
                      JournalCopy journal, CopyProgress& progress, CopiedFile& copied,
                      CopyFailure& failure) {
    copied = CopiedFile{};
    const StorageKind& destKind = storageFor(destPath);
    if (destKind.exists(destPath)) {
        return copyFailed(failure, destPath, status::FileExists,
                          "exists already; a copy never overwrites a record file", false);
    }
    RecordFile source;
    if (Status s = source.Open(sourcePath, OpenMode::ReadOnly); s != status::Success) {
        return copyFailed(failure, sourcePath, s, source.lastError() + "; nothing copied");
    }
    // One state of the source, whatever its other programs write meanwhile.
    if (Status s = source.BeginSnapshot(); s != status::Success) {
        return copyFailed(failure, sourcePath, s, source.lastError() + "; nothing copied");
    }
    // The snapshot has to last through the whole of copyInto, which reads the source batch by
    // batch.
    const Status s =
        destKind.copyInto(source, sourcePath, destPath, journal, progress, copied, failure);
    // The copy is made or failed by now: a read snapshot that will not end changes neither.
    (void)source.EndSnapshot();
    return s;
}

}  // namespace kx
