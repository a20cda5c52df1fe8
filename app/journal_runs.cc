/*
 * Reads the inventory's run journal and turns it into what the menu commands need: the number of
 * the latest run, and a sentence describing a run. A caller takes the number from the first
 * function and hands it to the second for a window's heading. Neither keeps any state or shows a
 * message; a closed inventory or a failed read comes back as 0 or as an empty string.
 */
#include "app/journal_runs.h"

#include <QDateTime>
#include <QStringList>
#include <vector>

#include "app/run_details.h"
#include "engine/run_journal.h"
#include "recordmgr/vaccess.h"

namespace kx {

std::int64_t lastJournalRun(VAccess& inventory) {
    if (!inventory.isOpen()) return 0;
    std::vector<JournalRun> runs;
    // Relies on ListRuns giving the runs oldest first, so that the last element is the latest.
    if (ListRuns(inventory.recordFile(), runs) != status::Success || runs.empty()) return 0;
    return runs.back().id;
}

QString describeRun(VAccess& inventory, std::int64_t run) {
    JournalRun info;
    if (!inventory.isOpen() || ReadRun(inventory.recordFile(), run, info) != status::Success) {
        return QString();
    }
    const auto details = parseDetails(info.details);
    // A time that does not parse is shown as the journal holds it, rather than left out.
    const auto localTime = [](const std::string& utc) {
        const QDateTime at = QDateTime::fromString(QString::fromStdString(utc), Qt::ISODateWithMs);
        return at.isValid() ? at.toLocalTime().toString(QStringLiteral("d MMM yyyy HH:mm:ss"))
                            : QString::fromStdString(utc);
    };
    QString text =
        (info.kind == "undo" ? QStringLiteral("Undo %1 of %2") : QStringLiteral("Update %1 of %2"))
            .arg(info.id)
            .arg(localTime(info.started));
    QStringList parts;
    if (info.kind == "undo") {
        parts << QStringLiteral("undoing run %1").arg(info.undoes);
    } else {
        if (const auto it = details.find("price_list"); it != details.end()) {
            parts << QString::fromStdString(it->second);
        }
        parts << (detailNumber(details, "retail") != 0 ? QStringLiteral("retail prices")
                                                       : QStringLiteral("costs only"));
        // A missing entry and "-1" both mean no limit and add nothing; "0" does name a store and
        // gives "store 0".
        if (const auto it = details.find("store_limit");
            it != details.end() && it->second != "-1") {
            parts << QStringLiteral("store ") + QString::fromStdString(it->second);
        }
    }
    text += QStringLiteral(": ") + parts.join(QStringLiteral(", ")) + QStringLiteral("; ");
    switch (info.state) {
        case RunState::Ended:
            text += QString::fromStdString(info.outcome);
            break;
        case RunState::Going:
            text +=
                QStringLiteral("still going (%1)").arg(QString::fromStdString(runProgram(info)));
            break;
        case RunState::Stopped:
            text += QStringLiteral("never ended (the program was stopped)");
            break;
        case RunState::Unknown:
            text += QStringLiteral("not ended");
            break;
    }
    // Each state above leaves its text without a full stop, so this one ends them all.
    return text + u'.';
}

}  // namespace kx
