/*
 * Judges a price list before an unattended run writes anything, in two separate ways that share no
 * state. checkListLayout() reads the list itself against a named layout; guardStops() reads no
 * file and weighs the counts of a check already made. Both give their findings as sentences, and
 * none means no objection, but after checkListLayout() the caller must look at readError first,
 * since a list that could not be read leaves stops empty too.
 */
#include "app/run_guard.h"

#include <QCryptographicHash>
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
    // With no lines read, no style can have matched either; the else keeps that second sentence
    // from being added to the first.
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
            // With a share of 10, 2 unread lines of 10 get here (200 is more than 100).
            // Multiplying both sides spares a division by the line count.
            stops << QStringLiteral(
                         "%1 of %2 lines of the price list could not be read (more "
                         "than %3%)")
                         .arg(grouped(o.linesUnread), grouped(o.linesRead),
                              QString::number(limits.unreadPercent, 'g', 6));
        }
    }
    // Accepting flagged changes waives only the tests below; the stops already gathered about the
    // list itself still hold.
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

LayoutCheck checkListLayout(const RunRequest& request, bool retail) {
    LayoutCheck check;
    // Nothing is opened in this case, so priceListSha256 stays empty as well as stops.
    if (request.layout.isSpecified()) return check;
    std::string why;
    QCryptographicHash sha(QCryptographicHash::Sha256);
    // The hash takes the bytes openStill hands to the callback, which spares a separate read of
    // the list for it.
    const auto file = FileSource::openStill(
        request.priceList, why, request.settle, [&sha](const char* data, std::size_t size) {
            sha.addData(QByteArrayView(data, static_cast<qsizetype>(size)));
        });
    if (!file) {
        check.readError = QString::fromStdString(why);
        return check;
    }
    // Set before the fit is checked, so the hash is there even when the list turns out not to fit.
    check.priceListSha256 = sha.result();
    const LayoutFit fit = checkLayoutFit(*file, request.layout, retail);
    if (fit.readFailed) {
        check.readError = QString::fromStdString(fit.error);
        return check;
    }
    const QString layout = QString::fromStdString(request.layout.name);
    // A bad header ends the check with its one sentence; counts of lines that do not fit would say
    // nothing more.
    if (!fit.headerFault.empty()) {
        check.headerFault = true;
        check.stops << QStringLiteral("the price list does not fit layout %1: %2")
                           .arg(layout, QString::fromStdString(fit.headerFault));
        return check;
    }
    for (const Misfit& m : fit.first) {
        check.stops << QStringLiteral("line %1 of the price list does not fit layout %2: %3")
                           .arg(grouped(m.line), layout, QString::fromStdString(m.why));
    }
    // The total follows the single lines because fit.first holds just the first misfits, while
    // fit.misfits counts them all.
    if (fit.misfits > 0) {
        check.stops << QStringLiteral("%1 of %2 lines of the price list do not fit layout %3")
                           .arg(grouped(fit.misfits), grouped(fit.records), layout);
    }
    return check;
}

}  // namespace kx
