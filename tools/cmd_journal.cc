// kxutil runs and undo: the change journal a record file keeps of the runs that
// changed it (engine/run_journal.h), and the undo of one of them.
#include <sstream>
#include <vector>

#include "engine/field.h"
#include "engine/kept_journal.h"
#include "engine/run_journal.h"
#include "platform/codepage.h"
#include "tools/table_io.h"

namespace kx::tool {
namespace {

// Longer than an operator reads through; the count of the rest is enough.
constexpr std::size_t kMaxLeftAloneShown = 50;
// An undo beside terminals that sell waits its turn at the lock as the update run
// does (its LockWaitSeconds default), not the engine's tenth of a second.
constexpr int kUndoLockWaitMs = 10'000;
// The width counts the indent, since each line begins with it.
constexpr int kDetailsWidth = 100;
constexpr const char* kDetailsIndent = "    ";

// Only exactly 1 takes the singular, so zero gives "0 notes".
std::string plural(std::int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string runLine(const JournalRun& run) {
    std::string line = "run " + std::to_string(run.id) + ": " + run.kind;
    if (run.undoes != 0) line += " of run " + std::to_string(run.undoes);
    line += ", started " + run.started;
    switch (run.state) {
        case RunState::Ended:
            line += ", ended " + run.ended + ", " + run.outcome;
            break;
        case RunState::Going: {
            const std::string who = runProgram(run);
            line += ", going" + (who.empty() ? std::string() : " (" + who + ")");
            break;
        }
        case RunState::Stopped:
            line += ", not ended (killed, or closed before its end)";
            break;
        case RunState::Unknown:
            line += ", not ended (killed or still running)";
            break;
    }
    line += ", " + plural(run.changes, "record changed", "records changed");
    line += ", " + plural(run.notes, "note", "notes");
    return line;
}

// The run's "name=value" lines side by side, indented under its line, wrapped.
std::string detailsLines(const std::string& details) {
    std::istringstream lines(details);
    std::string item, text, line;
    while (std::getline(lines, item)) {
        // getline stops at the line feed, so details with CR LF line ends would otherwise keep the
        // CR.
        if (!item.empty() && item.back() == '\r') item.pop_back();
        if (item.empty()) continue;
        // The 2 is the gap between items. A line of 60 characters takes an item of 38, which makes
        // exactly 100, but one of 39 starts a new line. An item is never split: one too long for
        // the width stands alone on its line.
        if (!line.empty() && line.size() + 2 + item.size() > kDetailsWidth) {
            text += line + "\n";
            line.clear();
        }
        line += (line.empty() ? kDetailsIndent : "  ") + item;
    }
    // Writes the last line, which the loop leaves pending. Empty details give an empty text, so
    // nothing appears under the run.
    if (!line.empty()) text += line + "\n";
    return text;
}

// How the lines of an undo name a record: by its item and store, as the window's
// lists do, when the dictionary's table is given; else by its position in the file.
class RecordNames {
public:
    RecordNames() = default;
    explicit RecordNames(const TableDef& table)
        : item_(table.findField("Item Number")), store_(table.findField("Store Number")) {}

    std::string name(const JournalChange& change, ByteView now) const {
        const std::string position = "position " + std::to_string(change.position);
        if (!item_ && !store_) return position;
        // A record deleted since is named by what the run left in it.
        const ByteView record = now.empty() ? ByteView(change.after) : now;
        std::string text;
        if (item_) text = "item " + readField(*item_, record, CodePage::system());
        if (store_)
            text += (text.empty() ? "store " : ", store ") +
                    readField(*store_, record, CodePage::system());
        return text + " (" + position + ")";
    }

private:
    const FieldDef* item_ = nullptr;
    const FieldDef* store_ = nullptr;
};

// A record left alone by an undo, as its line says it.
std::string leftAloneLine(const RecordNames& names, const JournalChange& change, ByteView now) {
    return "  " + names.name(change, now) + ": " +
           (now.empty() ? "no longer there" : "changed since the run");
}

// `shown` stops growing at kMaxLeftAloneShown, while `count` goes on with every record left alone.
struct LeftAlone {
    std::vector<std::string> shown;
    std::int64_t count = 0;
};

void printUndo(Io& io, const UndoResult& result, const LeftAlone& leftAlone, bool dryRun) {
    std::ostringstream text;
    if (dryRun)
        text << plural(result.restored, "record", "records") << " would be restored, "
             << result.leftAlone << " would be left alone (changed since the run); nothing "
             << "was written\n";
    else
        text << plural(result.restored, "record", "records") << " restored, " << result.leftAlone
             << " left alone (changed since the run)\n";
    for (const std::string& line : leftAlone.shown) text << line << "\n";
    // With 120 records left alone, 50 are listed and this line says "and 70 more".
    if (leftAlone.count > static_cast<std::int64_t>(leftAlone.shown.size()))
        text << "  and " << leftAlone.count - static_cast<std::int64_t>(leftAlone.shown.size())
             << " more\n";
    if (result.undoRun != 0) text << "journalled as run " << result.undoRun << "\n";
    io.out << text.str();
}

}  // namespace

int runRuns(const Args& args, Io& io) {
    const std::string& path = args.positional[0];
    RecordFile file;
    if (!openRecordFile(io, path, OpenMode::ReadOnly, file)) return kExitFailed;
    std::vector<JournalRun> runs;
    if (const Status s = ListRuns(file, runs); s != status::Success)
        return failStatus(io, path, s, file.lastError());
    std::string text;
    for (const JournalRun& run : runs) text += runLine(run) + "\n" + detailsLines(run.details);
    io.out << (runs.empty() ? std::string("no runs\n") : text);
    return kExitSuccess;
}

int runUndo(const Args& args, Io& io) {
    const std::string& path = args.positional[0];
    long long run = 0;
    if (!parseCount(args.positional[1], 1, run)) {
        io.err << "kxutil undo: RUN needs a run number (kxutil runs FILE lists them), not \""
               << args.positional[1] << "\" (kxutil undo --help)\n";
        return kExitUsage;
    }
    const bool dryRun = args.has("--dry-run");
    Dictionary dictionary;
    const TableDef* table = nullptr;
    if (args.has("--table") && !args.has("--dictionary")) {
        io.err << "kxutil undo: --table names a table of --dictionary DIR (kxutil undo --help)\n";
        return kExitUsage;
    }
    if (args.has("--dictionary")) {
        table = loadTable(io, args.option("--dictionary"), args.option("--table", "Inventory"),
                          dictionary);
        if (!table) return kExitFailed;
    }
    RecordFile file;
    file.setLockWait(kUndoLockWaitMs);
    if (!openRecordFile(io, path, dryRun ? OpenMode::ReadOnly : OpenMode::Normal, file))
        return kExitNotOpened;
    if (table && file.spec().recordLength != table->spec.recordLength) {
        return fail(io, path,
                    "records of " + std::to_string(file.spec().recordLength) + " bytes, table " +
                        table->name + " has " + std::to_string(table->spec.recordLength) +
                        "; nothing was written");
    }
    const RecordNames names = table ? RecordNames(*table) : RecordNames();
    // A journal set aside beside the file waits for the operator's decision: until then
    // nothing is written to it, an undo no more than a run.
    if (const std::vector<std::string> kept = keptJournals(path); !kept.empty() && !dryRun) {
        return fail(io, path,
                    "the journal " + kept.front() +
                        " set aside beside it is kept, not decided on (kxutil kept " +
                        typedAs(io, path) + " applies or dismisses it); nothing was written");
    }

    LeftAlone leftAlone;
    UndoHandlers handlers;
    handlers.leftAlone = [&](const JournalChange& change, ByteView now) {
        if (leftAlone.shown.size() < kMaxLeftAloneShown)
            leftAlone.shown.push_back(leftAloneLine(names, change, now));
        ++leftAlone.count;
    };
    handlers.progress = [](std::int64_t, std::int64_t) { return true; };
    UndoResult result;
    const Status s = UndoRun(file, run, "tool=kxutil\n", dryRun, handlers, result);
    if (s == status::KeyNotFound)
        return fail(io, path,
                    "no run " + std::to_string(run) + " in the journal (kxutil runs " +
                        typedAs(io, path) + " lists them); nothing was written");
    if (s != status::Success) {
        const std::string done = dryRun || result.restored == 0
                                     ? "nothing was restored"
                                     : plural(result.restored, "record was", "records were") +
                                           " restored before the failure";
        return failStatus(io, path, s, result.why + "; " + done);
    }
    if (const Status closed = file.Close(); closed != status::Success)
        return failStatus(io, path, closed, file.lastError());
    printUndo(io, result, leftAlone, dryRun);
    return result.leftAlone == 0 ? kExitSuccess : kExitFailed;
}

}  // namespace kx::tool
