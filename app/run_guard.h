#pragma once
// The guards of an unattended run: before a batch run writes anything, a check of the
// price list in one snapshot of the inventory (checkPriceList) says what the run would
// do, and a list that looks wrong stops the run there. An IT person's script cannot look
// at a preview every night; the guards look for it.

#include <QByteArray>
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

// A price list read through by its named layout before anything is written, since a
// list that does not fit its layout would be read as something else or not at all.
struct LayoutCheck {
    QString readError;  // the list could not be read (then nothing else holds)
    // One sentence each, as guardStops gives them: the first lines that do not fit and
    // why, then how many lines do not fit in all; or the header's fault. Empty when every
    // line fits.
    QStringList stops;
    bool headerFault = false;    // the stop is the header's: no line can be read
    QByteArray priceListSha256;  // of the list as read
};
// Checks the list of `request` against `request.layout` (`retail`: the run writes retail
// prices, so they must read). The specified layout reads nothing: its unread lines are
// the unread guard's, as they always were.
LayoutCheck checkListLayout(const RunRequest& request, bool retail);

}  // namespace kx
