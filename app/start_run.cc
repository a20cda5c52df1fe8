// Start: the confirmations before the update run, its set-up and its end.

#include <QLabel>
#include <cstdio>

#include "app/main_window.h"
#include "app/price_list.h"
#include "app/price_list_place.h"
#include "app/run_events.h"
#include "app/run_messages.h"
#include "app/run_settings.h"
#include "platform/animation.h"
#include "platform/dialogs.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "platform/windows.h"
#include "recordmgr/exist.h"

namespace kx {
namespace {

// The one nonzero status of CheckWritable that does not stop a start in confirmRun.
constexpr std::int16_t kLockedElsewhere = 84;

}  // namespace

// Worked out anew at each call, so confirmRun, cmdStart_Click and logRunEnd each ask for it again.
QString MainWindow::priceListName() const { return priceListPlace(PriceListFile, {}).path; }

void MainWindow::cmdStart_Click() {
    // UpdateRun yields to the event pump between groups of writes, so a second click can arrive
    // while the first is still inside applyPriceList.
    if (RunInProgress) return;
    switch (confirmRun()) {
        case Confirmation::NoPriceList:
            close();
            return;
        case Confirmation::Declined:
            return;
        case Confirmation::Go:
            break;
    }
    // Looked for in the current folder, which confirmRun made the program's folder.
    const std::string priceList = localPath(priceListName());
    beginRun();
    // The argument is evaluated first: the whole update has run before endRun is entered.
    endRun(applyPriceList(priceList), priceList);
}

// Checks what would stop the run before putting any question, and leaves the inventory's records
// as they are. NoPriceList makes the caller close the window; Declined leaves it open for another
// try.
MainWindow::Confirmation MainWindow::confirmRun() {
    setCurrentFolder(ProgramFolder);
    const QString priceList = priceListName();
    if (Exist(priceList) == 0) {
        logPriceListMissing(priceList);
        MessageBoxSpec missing = priceListMissingMessage();
        missing.title = priceList + QStringLiteral(" Not Found");
        dialogs().messageBox(missing);
        return Confirmation::NoPriceList;
    }
    // A file that cannot be written at all, or beside which a journal waits for the
    // operator's decision, is told before the operator is asked anything, and nothing is
    // written. A lock held elsewhere is no such thing: the run waits for it. A table that
    // is not open finds no records, as before.
    if (btrInventory.isOpen()) {
        std::string file;
        // `file` goes in empty and is read afterwards for the refusal, so the two calls must keep
        // this order.
        const QStringList kept = keptJournals(file);
        if (!kept.isEmpty()) {
            dialogs().messageBox(keptJournalRefusal(QString::fromStdString(file), kept));
            return Confirmation::Declined;
        }
        const auto writable = btrInventory.CheckWritable();
        if (writable != 0 && writable != kLockedElsewhere) {
            // The count is 0 because no run has begun.
            dialogs().messageBox(inventoryNotUpdatedMessage(btrInventory.FilePath(), writable, 0));
            return Confirmation::Declined;
        }
    }
    // Anything but Yes stops here, so a dismissed question never starts a run.
    if (dialogs().messageBox(backupQuestion()) != Answer::Yes) return Confirmation::Declined;
    if (mnuUpdateRetailPrice->isChecked()) {
        switch (dialogs().messageBox(resalePriceQuestion())) {
            case Answer::Yes:
                break;
            case Answer::No:
                // No does not stop the run, it only takes the retail prices out of it. The tick
                // stays off even if the notice is then cancelled, so the next Start skips this
                // question unless the item is ticked again.
                mnuUpdateRetailPrice->setChecked(false);
                if (dialogs().messageBox(retailOffNotice()) == Answer::Cancel) {
                    return Confirmation::Declined;
                }
                break;
            default:
                return Confirmation::Declined;
        }
    }
    return Confirmation::Go;
}

void MainWindow::beginRun() {
    // UpdateRun asks its host for a cancel at each price line; a request left over from earlier
    // would end the new run at its first line.
    CancelRequested = false;
    RunInProgress = true;
    lblExplanation->hide();
    Animation1->show();
    setWindowTitle(QStringLiteral("Working"));
    Animation1->open(DataFolder + QStringLiteral("filecopy.avi"));
    Animation1->play();
    setHourglass();
}

// Gathers what the run needs from the window's state and from the settings, which are asked again
// for each run. The unread guard is not passed on, as it concerns unattended runs.
RunRequest MainWindow::runRequest(const std::string& priceList) const {
    RunRequest request;
    request.priceList = priceList;
    request.dataFolder = DataFolder;
    request.storeLimit = StoreLimit;
    request.markupMode = MarkupMode;
    request.lockWaitMs = runLockWaitMs();
    request.commitIntervalMs = runCommitIntervalMs();
    request.settle = priceListSettleTimes();
    request.changePercent = guardChangePercent();
    return request;
}

RunSummary MainWindow::applyPriceList(const std::string& priceList) {
    // The window is the run's host: captions, progress, cancel requests and the question about a
    // locked table all come back to it while this call blocks.
    return runPriceList(btrInventory, *this, runRequest(priceList));
}

void MainWindow::endRun(const RunSummary& summary, const std::string& priceList) {
    const RunOutcome& outcome = summary.outcome;
    // Logged first, so that the event does not wait for the operator to answer a message box.
    logRunEnd(summary);
    setDefaultPointer();
    RunInProgress = false;
    switch (outcome.end) {
        case RunOutcome::End::Completed:
            dialogs().messageBox(runCompleteMessage(outcome.updateCount));
            break;
        case RunOutcome::End::ReadFailed:
            // Lines read before the list failed may already be in the inventory, so the count of
            // updated records is told along with the error.
            dialogs().messageBox(priceListUnreadableMessage(
                QString::fromStdString(priceList), QString::fromStdString(outcome.readError),
                outcome.updateCount));
            break;
        case RunOutcome::End::WriteFailed:
            // If 40 records were committed and the server cannot say what became of a last group
            // of 3, updateCount is 40 and inDoubt is 3.
            dialogs().messageBox(inventoryNotUpdatedMessage(btrInventory.FilePath(),
                                                            outcome.writeStatus,
                                                            outcome.updateCount, outcome.inDoubt));
            break;
        // No message: the operator cancelled, or gave up waiting for a lock.
        case RunOutcome::End::Cancelled:
            break;
    }
    // After the run's own message, so that it is never taken for the run's outcome.
    if (!summary.endError.isEmpty()) dialogs().messageBox(endNotRecordedMessage(summary.endError));
    if (!summary.reportError.isEmpty()) {
        dialogs().messageBox(reportNotWrittenMessage(summary.reportError));
    }
    close();
}

void MainWindow::logPriceListMissing(const QString& priceList) {
    const PriceListPlace place = priceListPlace(PriceListFile, {});
    const QString folder = lookedInFolder(priceList);
    // One arg call with all three texts fills the markers in a single pass, so a "%2" inside a
    // file name is not taken for a marker.
    const QString why = QStringLiteral("the price list %1 is not in %2 (%3)")
                            .arg(place.name(), folder, place.source);
    std::fputs(qPrintable(QStringLiteral("costupdater: ") + why + u'\n'), stderr);
    RunEvent(EventType::Error, kEventPriceListMissing, QStringLiteral("costupdater: ") + why)
        .field("PROGRAM", QStringLiteral("costupdater"))
        .field("DATA_FOLDER", DataFolder)
        .field("PRICE_LIST", priceList)
        .field("FOLDER", folder)
        .field("REASON", why)
        .write();
}

void MainWindow::logRunEnd(const RunSummary& summary) {
    const RunOutcome& o = summary.outcome;
    // A report that could not be written makes the run incomplete in the log, although endRun
    // still shows the completion message. With every price written and a report error "disk full",
    // the event is an Error with OUTCOME "incomplete" and the reason "the report was not written:
    // disk full".
    const bool completed = o.end == RunOutcome::End::Completed && summary.reportError.isEmpty();
    QString why;
    if (o.end == RunOutcome::End::Cancelled) why = QStringLiteral("cancelled");
    if (o.end == RunOutcome::End::ReadFailed) {
        why =
            QStringLiteral("the price list cannot be read: ") + QString::fromStdString(o.readError);
    }
    if (o.end == RunOutcome::End::WriteFailed) {
        // The error text goes in last, so a "%1" within it stays as it is.
        why = QStringLiteral("a write failed, status %1: %2").arg(o.writeStatus).arg(o.writeError);
    }
    if (!summary.reportError.isEmpty()) {
        // Joined to an earlier reason rather than replacing it: "cancelled; the report was not
        // written: ...".
        why += (why.isEmpty() ? QString() : QStringLiteral("; ")) +
               QStringLiteral("the report was not written: ") + summary.reportError;
    }
    EventType type = EventType::Information;
    // Flagged records turn a completed run into a Warning, though its event stays
    // kEventRunCompleted.
    if (completed && summary.flagged.records > 0) type = EventType::Warning;
    if (!completed) {
        // A cancelled run is a Warning even when its report failed as well; other incomplete runs
        // are Errors.
        type = o.end == RunOutcome::End::Cancelled ? EventType::Warning : EventType::Error;
    }
    const QString line = runSummaryText(btrInventory.FilePath(), summary);
    RunEvent(type, completed ? kEventRunCompleted : kEventRunIncomplete,
             QStringLiteral("costupdater: ") + line +
                 (why.isEmpty() ? QString() : QStringLiteral("; ") + why))
        .field("PROGRAM", QStringLiteral("costupdater"))
        .field("DATA_FOLDER", DataFolder)
        .field("INVENTORY", btrInventory.FilePath())
        .field("PRICE_LIST", priceListName())
        .field("OUTCOME", QLatin1String(completed ? "completed" : "incomplete"))
        .field("REASON", why)
        .counts(summary)
        .write();
}

}  // namespace kx
