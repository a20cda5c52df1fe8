#pragma once
// The update run's work: each record of the price list is applied to the Inventory
// records of its style. The main window asks the confirmations, sets the window up
// and reports the end; this part needs no window, so a driver can run it as well.

#include <QByteArray>
#include <QString>
#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "engine/record_file.h"
#include "recordmgr/operation.h"

namespace kx {

class VAccess;
class PriceListReader;
class RunPlan;
struct PriceRecord;

// What the run asks of the window while it works.
class RunHost {
public:
    virtual ~RunHost() = default;
    // The check mark of "Update Retail Price", read at every record.
    virtual bool retailPriceChecked() const = 0;
    // Set by Cancel, which can only be served at the run's yield.
    virtual bool cancelRequested() const = 0;
    virtual void setCaption(const QString& caption) = 0;

    // The Inventory table stayed locked by another process beyond the run's wait, at
    // `operation`. The window hands that
    // to the status handler: try again at once (a quiet retry), wait again (the
    // operator chose Retry), or give up (the run then ends as a cancelled run does).
    enum class LockAnswer { RetryAtOnce, WaitAgain, GiveUp };
    virtual LockAnswer tableLocked(Operation operation) = 0;
    // The operation went through after tableLocked asked to repeat it: the window hands
    // that to the status handler too, whose quiet retries then count from 0 again.
    virtual void tableUnlocked(Operation operation) = 0;

    // At each yield: the share of the run done (0 to 1: the price list read, or, when the
    // run writes in the file's order, the planned records written) and the records
    // updated so far.
    virtual void progressed(double fractionRead, std::int32_t updated) {
        (void)fractionRead;
        (void)updated;
    }
};

// What the run tells beyond its writes: to the change journal in a real run, to the
// list of a preview. A status other than 0 from a note ends the run as a failed write.
class RunLog {
public:
    virtual ~RunLog() = default;
    // A record the run would change, before and after (a preview only: a real run's
    // changes are journalled by the record file with their writes).
    virtual void change(std::int64_t line, const QByteArray& before, const QByteArray& after) {
        (void)line;
        (void)before;
        (void)after;
    }
    // A style of the list that no inventory record has.
    virtual std::int16_t unmatched(std::int64_t line, const std::string& style) = 0;
    // A line not read as written (a number field that held no number, ...).
    virtual std::int16_t unread(std::int64_t line, const std::string& why) = 0;
};

struct RunOutcome {
    enum class End { Completed, Cancelled, ReadFailed, WriteFailed };
    End end = End::Completed;
    std::int32_t updateCount = 0;  // records written: Updates that succeeded and were committed
    // Of those, the records whose bytes changed and those left as they were.
    std::int64_t changed = 0;
    std::int64_t unchanged = 0;
    std::int64_t stylesMatched = 0;    // styles of the list that inventory records have
    std::int64_t stylesUnmatched = 0;  // styles of the list that no inventory record has
    std::int64_t linesRead = 0;        // lines of the list read as records (not blank ones)
    std::int64_t linesUnread = 0;      // of those, the lines not read as written
    std::int64_t commits = 0;          // transactions committed that held writes
    std::string readError;             // why the price list could not be read (ReadFailed)
    Status writeStatus =
        status::Success;  // the status of the Update or commit that failed (WriteFailed)
    QString writeError;   // the table control's words for it
    // Records of the last group whose commit the server never confirmed nor could be
    // asked about (status 96): not in updateCount, yet the inventory may also hold them.
    std::int32_t inDoubt = 0;
};

class UpdateRun {
public:
    // `storeLimit` -1 is every store. `inventory` is the open (or failed) Inventory table.
    // `lockWaitMs`: how long the run waits for the table's write lock while other
    // processes hold it, before it asks the host.
    // `log` (may be null) hears of unmatched styles and unread lines. With `dryRun`
    // nothing is written: every Update the run would issue is told to `log` as a change
    // (or counted as unchanged) instead, and counted as if it had succeeded.
    UpdateRun(VAccess& inventory, RunHost& host, std::int16_t storeLimit, bool markupMode,
              int lockWaitMs, RunLog* log = nullptr, bool dryRun = false);

    // The run's writes are committed together until `interval` has passed since the
    // first of them (0, the default: after every price record); the window's events are
    // served (eventPump()) only after a commit, so that a Cancel or a close never finds
    // the lock held or a write not in the file.
    void setCommitInterval(std::chrono::milliseconds interval) { commitInterval_ = interval; }

    // Applies every record of `prices`, yielding to window events after each commit
    // through eventPump(). Ends at the last record, when Cancel was asked for, when the
    // price list fails, or at the first Update or commit that fails; the records written
    // until then stay written. A style is never passed over because another process
    // holds the lock: the run waits, then asks the host. A field that cannot be written
    // keeps its value.
    //
    // A real run on a record file on disk first plans: it reads the list through (up to
    // the plan's budget, then the rest afresh), finding each style's records and telling
    // the log of unmatched styles and unread lines, and writes nothing; then it writes the
    // records it found in the order they lie in the file, each read again by its position
    // in its group, so that what other processes changed since is kept (a record since
    // deleted, or whose style is no longer the line's, is left alone and not counted). A
    // record two lines match is written by both, in the list's order. The plan's groups
    // hand the lock on as the writes' do, and the window is served after each of their
    // commits (yieldBeforeWriting: nothing of the list is written yet), so that a Cancel
    // ends the run at the next price record. A Cancel or a lock given up while it
    // plans leaves that stretch of the list unwritten; a list that fails while it plans
    // has the lines before the failure written. A preview, a run without a commit
    // interval (each price line committed alone) and a file on a server apply the list
    // line by line in its order instead.
    // `totalBytes`: the price list's size, for the host's progress.
    RunOutcome apply(PriceListReader& prices, std::int64_t totalBytes = 0);

private:
    // A field the run sets from the price line: found once a run, its bytes made once a
    // line. A text the field cannot take goes to setField at every record, so that its
    // refusal reaches lastError() as it always did.
    struct PriceField {
        QString name;
        int index = -1;
        QString text;
        Bytes bytes;
        bool encoded = false;
    };
    // The two ways through the list (apply).
    void applyInListOrder(PriceListReader& prices, std::int64_t totalBytes, RunOutcome& outcome);
    void applyInFileOrder(PriceListReader& prices, std::int64_t totalBytes, RunOutcome& outcome);
    bool nextLine(PriceListReader& prices, PriceRecord& price, RunOutcome& outcome);
    void findFields();
    void prepare(PriceField& field, const QString& text);
    void put(const PriceField& field);
    void setText(int index, const QString& name, const QString& text);
    bool styleMatches() const;
    // False when the run must end: a write failed, or the host gave up on a lock.
    bool applyToStyle(const PriceRecord& price, const QString& style,
                      const PriceListReader& prices);
    bool noteUnread(const PriceListReader& prices);
    bool updateRecord();
    bool noted(std::int16_t status);
    bool getEqualWaiting();
    template <typename Get>
    bool getWaiting(Operation operation, Get get);
    // The plan (applyInFileOrder): a record found is kept for later rather than written.
    bool planRecord(const PriceRecord& price);
    void putLine(std::span<std::uint8_t> line, const PriceRecord& price) const;
    void readLine(std::span<const std::uint8_t> line);
    bool writePlan(RunPlan& plan, double fromShare, double toShare);
    bool writePlanned(std::int64_t position);
    bool stillOfLine();
    void putFromLine(const PriceField& field, int slot, float value);
    void writeLinePrices();
    bool commitWrites();
    void writeFailed(std::int16_t status);
    void keepPending();
    void dropPending(std::int16_t failed);
    bool inChosenStore();
    void showUpdating();
    void passOver();
    std::array<PriceField*, 4> priceFields() {
        return {&replacementCost_, &currentCost_, &resale_, &msrp_};
    }
    std::array<const PriceField*, 4> priceFields() const {
        return {&replacementCost_, &currentCost_, &resale_, &msrp_};
    }
    void writePrices(const PriceRecord& price);
    void writeMarkupPrice(float cost);

    VAccess& inventory_;
    RunHost& host_;
    std::int16_t storeLimit_;
    bool markupMode_;
    int lockWaitMs_;
    int promptWaitMs_ = 0;  // the table's own wait, for the status handler's quiet retries
    QChar spinner_ = u'|';
    QString caption_;  // "Updating " and the item, made again in place for every record
    RunLog* log_;
    bool dryRun_;
    // The fields, found once a run (-1 for one the table lacks).
    int style_ = -1;
    int item_ = -1;
    int store_ = -1;
    int markup_ = -1;
    PriceField replacementCost_, currentCost_, resale_, msrp_;
    // The line's style as Field("Style") reads it, and the bytes it is stored as.
    QString wantedStyle_;
    Bytes styleBytes_;
    bool styleBytesTell_ = false;  // whether those bytes read as wantedStyle_
    std::int64_t line_ = 0;

    // What a line of the plan keeps: its number, cost and retail price, which of the
    // four price fields took the line's texts and their bytes, and the style's bytes.
    struct LineLayout {
        std::size_t fieldAt[4] = {};
        std::size_t styleAt = 0;
        std::size_t size = 0;
    };
    LineLayout lineLayout_;
    RunPlan* plan_ = nullptr;   // while the run plans
    bool linePlanned_ = false;  // the current line has its place in the plan
    std::chrono::steady_clock::time_point planGroupStarted_;
    // The line being written, read back from the plan.
    std::int64_t lineNumber_ = 0;
    float lineCost_ = 0, lineRetail_ = 0;
    std::uint8_t lineEncoded_ = 0;
    std::span<const std::uint8_t> lineBytes_;
    Bytes styleRecord_;  // a record holding only the line's style, to read it as text
    // Updates committed, and those that succeeded in the group not committed yet: all of
    // them, and those that changed the record's bytes.
    std::int32_t written_ = 0;
    std::int32_t pending_ = 0;
    std::int32_t inDoubt_ = 0;
    std::chrono::milliseconds commitInterval_{0};
    std::chrono::steady_clock::time_point groupStarted_;  // the first pending write
    std::int64_t writtenChanged_ = 0;
    std::int64_t pendingChanged_ = 0;
    std::int64_t commits_ = 0;
    std::int64_t stylesMatched_ = 0;
    std::int64_t stylesUnmatched_ = 0;
    std::int64_t linesRead_ = 0;
    std::int64_t linesUnread_ = 0;
    bool gaveUp_ = false;
    Status failedStatus_ = status::Success;
    QString failedError_;
};

}  // namespace kx
