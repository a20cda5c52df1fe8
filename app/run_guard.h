#pragma once
// The guards of an unattended run: before a batch run writes anything, a check of the
// price list in one snapshot of the inventory (checkPriceList) says what the run would
// do, and a list that looks wrong stops the run there. An IT person's script cannot look
// at a preview every night; the guards look for it.

#include <QStringList>

#include "app/run_session.h"
#include "app/run_settings.h"

namespace kx {

struct GuardLimits {
    double unreadPercent = kDefaultGuardUnreadPercent;  // guardUnreadPercent()
    bool acceptFlagged = false;                         // --accept-flagged
};

// What stops the run, one sentence each without a final period, the list's own faults
// first: a list with no lines, one whose styles match no inventory record, one whose
// lines could not be read for more than `limits.unreadPercent` of them; then, unless
// flagged changes are accepted, each kind of flagged change with its count of records
// ("64 records would get a price of 0"). Empty when the run may go ahead. `check` is a
// completed check's summary.
QStringList guardStops(const RunSummary& check, const GuardLimits& limits);

}  // namespace kx
