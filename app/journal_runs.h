#pragma once
// The journal's runs as the window browses them: which run came last, and one line about
// a run for the heading of the window that shows it. No widgets.

#include <QString>
#include <cstdint>

namespace kx {

class VAccess;

// The journal's last run of the inventory (an update or an undo), 0 when none.
std::int64_t lastJournalRun(VAccess& inventory);

// One line about a journalled run, for the heading of the window that shows it:
// "Update 12 of 22 Dec 2026 09:14:03: CVOCT2021COST.CSV, retail prices, store 2;
// completed." Empty when the journal has no such run.
QString describeRun(VAccess& inventory, std::int64_t run);

}  // namespace kx
