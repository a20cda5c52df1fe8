#include "app/run_guard.h"

#include <QLocale>

namespace kx {
namespace {

QString grouped(std::int64_t n) { return QLocale(QLocale::English).toString(qint64{n}); }

QString records(std::int64_t n) {
    return grouped(n) + (n == 1 ? QStringLiteral(" record") : QStringLiteral(" records"));
}

}  // namespace

QStringList guardStops(const RunSummary& check, const GuardLimits& limits) {
    const RunOutcome& o = check.outcome;
    QStringList stops;
    if (o.linesRead == 0) {
        stops << QStringLiteral("the price list has no lines to read");
    } else {
        if (o.stylesMatched == 0) {
            stops << QStringLiteral(
                         "no style of the price list matches an inventory record "
                         "(%1 lines read)")
                         .arg(grouped(o.linesRead));
        }
        // More than the share: 1 line of 10 is 10%, which a share of 10 lets through.
        if (o.linesUnread * 100 > limits.unreadPercent * o.linesRead) {
            stops << QStringLiteral(
                         "%1 of %2 lines of the price list could not be read (more "
                         "than %3%)")
                         .arg(grouped(o.linesUnread), grouped(o.linesRead),
                              QString::number(limits.unreadPercent, 'g', 6));
        }
    }
    if (limits.acceptFlagged) return stops;
    const FlagCounts& f = check.flagged;
    if (f.zeroPrice > 0) {
        stops << QStringLiteral("%1 would get a price of 0").arg(records(f.zeroPrice));
    }
    if (f.belowCost > 0) {
        stops
            << QStringLiteral("%1 would get a price below the new cost").arg(records(f.belowCost));
    }
    if (f.bigChange > 0) {
        stops << QStringLiteral("%1 would have a cost or price change by more than %2%")
                     .arg(records(f.bigChange), QString::number(f.changePercent, 'g', 6));
    }
    return stops;
}

}  // namespace kx
