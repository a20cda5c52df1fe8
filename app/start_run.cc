// Start: the confirmations before the update run, its set-up and its end.

#include <QLabel>

#include "app/main_window.h"
#include "app/price_list.h"
#include "app/run_messages.h"
#include "platform/animation.h"
#include "platform/dialogs.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "platform/windows.h"

namespace kx {
namespace {

constexpr std::int16_t kLockedElsewhere = 84;

}  // namespace

QString MainWindow::priceListName() const {
    return PriceListFile.isEmpty() ? QString::fromLatin1(kPriceListName) : PriceListFile;
}

void MainWindow::cmdStart_Click() {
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
    endRun(applyPriceList(priceList), priceList);
}

MainWindow::Confirmation MainWindow::confirmRun() {
    setCurrentFolder(ProgramFolder);
    const QString priceList = priceListName();
    if (Exist(priceList) == 0) {
        MessageBoxSpec missing = priceListMissingMessage();
        missing.title = priceList + QStringLiteral(" Not Found");
        dialogs().messageBox(missing);
        return Confirmation::NoPriceList;
    }
    // A file that cannot be written at all is told before the operator is asked
    // anything, and nothing is written. A lock held elsewhere is no such thing: the
    // run waits for it. A table that is not open finds no records, as before.
    if (btrInventory.isOpen()) {
        const auto writable = btrInventory.CheckWritable();
        if (writable != 0 && writable != kLockedElsewhere) {
            dialogs().messageBox(inventoryNotUpdatedMessage(btrInventory.FilePath(), writable, 0));
            return Confirmation::Declined;
        }
    }
    if (dialogs().messageBox(backupQuestion()) != Answer::Yes) return Confirmation::Declined;
    if (mnuUpdateRetailPrice->isChecked()) {
        switch (dialogs().messageBox(resalePriceQuestion())) {
            case Answer::Yes:
                break;
            case Answer::No:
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
    CancelRequested = false;
    RunInProgress = true;
    lblExplanation->hide();
    Animation1->show();
    setWindowTitle(QStringLiteral("Working"));
    Animation1->open(DataFolder + QStringLiteral("filecopy.avi"));
    Animation1->play();
    setHourglass();
}

RunRequest MainWindow::runRequest(const std::string& priceList) const {
    RunRequest request;
    request.priceList = priceList;
    request.dataFolder = DataFolder;
    request.storeLimit = StoreLimit;
    request.markupMode = MarkupMode;
    request.lockWaitMs = runLockWaitMs();
    request.commitIntervalMs = runCommitIntervalMs();
    request.settle = priceListSettleTimes();
    return request;
}

RunSummary MainWindow::applyPriceList(const std::string& priceList) {
    return runPriceList(btrInventory, *this, runRequest(priceList));
}

void MainWindow::endRun(const RunSummary& summary, const std::string& priceList) {
    const RunOutcome& outcome = summary.outcome;
    setDefaultPointer();
    RunInProgress = false;
    switch (outcome.end) {
        case RunOutcome::End::Completed:
            dialogs().messageBox(runCompleteMessage(outcome.updateCount));
            break;
        case RunOutcome::End::ReadFailed:
            dialogs().messageBox(priceListUnreadableMessage(
                QString::fromStdString(priceList), QString::fromStdString(outcome.readError),
                outcome.updateCount));
            break;
        case RunOutcome::End::WriteFailed:
            dialogs().messageBox(inventoryNotUpdatedMessage(btrInventory.FilePath(),
                                                            outcome.writeStatus,
                                                            outcome.updateCount, outcome.inDoubt));
            break;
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

}  // namespace kx
