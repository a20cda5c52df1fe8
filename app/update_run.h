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
};

struct RunOutcome {
    enum class End { Completed, Cancelled, ReadFailed };
    End end = End::Completed;
    std::int32_t updateCount = 0;  // records for which an Update was issued
    std::string readError;         // why the price list could not be read (ReadFailed)
};

class UpdateRun {
public:
    // `storeLimit` -1 is every store. `inventory` is the open (or failed) Inventory table.
    UpdateRun(VAccess& inventory, RunHost& host, std::int16_t storeLimit, bool markupMode);

    // Applies every record of `prices` in file order, yielding to window events once per
    // price record through eventPump(). Ends at the last record, when Cancel was asked
    // for, or when the price list fails; the records updated until then stay updated.
    // No failure of the table is reported: a field that cannot be written keeps its
    // value, a failed Update still counts.
    RunOutcome apply(PriceListReader& prices);

private:
    // PriceRecord.Cost and .Retail as the text put into the fields (cost empty for 0).
    struct PriceTexts {
        QString cost;
        QString retail;
    };
    void applyToStyle(const PriceRecord& price, const QString& style);
    bool inChosenStore();
    void passOver();
    void writePrices(const PriceRecord& price, const PriceTexts& texts);
    void writeMarkupPrice(float cost);

    VAccess& inventory_;
    RunHost& host_;
    std::int16_t storeLimit_;
    bool markupMode_;
    QChar spinner_ = u'|';
    std::int32_t updateCount_ = 0;
};

}  // namespace kx
