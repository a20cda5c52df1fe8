#pragma once
// The update run's work: each record of the price list is applied to the Inventory
// records of its style. The main window asks the confirmations, sets the window up
// and reports the end; this part needs no window, so a driver can run it as well.

#include <QString>
#include <cstdint>
#include <string>

namespace kx {

class VAccess;
class PriceListReader;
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
    // the operation with the record manager's code `operation`. The window hands that
    // to the status handler: try again at once (a quiet retry), wait again (the
    // operator chose Retry), or give up (the run then ends as a cancelled run does).
    enum class LockAnswer { RetryAtOnce, WaitAgain, GiveUp };
    virtual LockAnswer tableLocked(std::int16_t operation) = 0;
    // The operation went through after tableLocked asked to repeat it: the window hands
    // that to the status handler too, whose quiet retries then count from 0 again.
    virtual void tableUnlocked(std::int16_t operation) = 0;
};

struct RunOutcome {
    enum class End { Completed, Cancelled, ReadFailed, WriteFailed };
    End end = End::Completed;
    std::int32_t updateCount = 0;  // records written: Updates that succeeded and were committed
    std::string readError;         // why the price list could not be read (ReadFailed)
    std::int16_t writeStatus = 0;  // the status of the Update or commit that failed (WriteFailed)
    QString writeError;            // the table control's words for it
};

class UpdateRun {
public:
    // `storeLimit` -1 is every store. `inventory` is the open (or failed) Inventory table.
    // `lockWaitMs`: how long the run waits for the table's write lock while other
    // processes hold it, before it asks the host.
    UpdateRun(VAccess& inventory, RunHost& host, std::int16_t storeLimit, bool markupMode,
              int lockWaitMs);

    // Applies every record of `prices` in file order, yielding to window events once per
    // price record through eventPump(). Ends at the last record, when Cancel was asked
    // for, when the price list fails, or at the first Update or commit that fails; the
    // records written until then stay written. A style is never passed over because
    // another process holds the lock: the run waits, then asks the host. A field that
    // cannot be written keeps its value.
    RunOutcome apply(PriceListReader& prices);

private:
    // PriceRecord.Cost and .Retail as the text put into the fields (cost empty for 0).
    struct PriceTexts {
        QString cost;
        QString retail;
    };
    // False when the run must end: a write failed, or the host gave up on a lock.
    bool applyToStyle(const PriceRecord& price, const QString& style);
    bool getEqualWaiting();
    bool commitWrites();
    void writeFailed(std::int16_t status);
    bool inChosenStore();
    void passOver();
    void writePrices(const PriceRecord& price, const PriceTexts& texts);
    void writeMarkupPrice(float cost);

    VAccess& inventory_;
    RunHost& host_;
    std::int16_t storeLimit_;
    bool markupMode_;
    int lockWaitMs_;
    int promptWaitMs_ = 0;  // the table's own wait, for the status handler's quiet retries
    QChar spinner_ = u'|';
    std::int32_t written_ = 0;  // committed
    std::int32_t pending_ = 0;  // succeeded, in the group not committed yet
    bool gaveUp_ = false;
    std::int16_t failedStatus_ = 0;
    QString failedError_;
};

}  // namespace kx
