// Start: the confirmations before the update run, its set-up and its end.

#include <QLabel>

#include "app/main_window.h"
#include "app/price_list.h"
#include "app/run_messages.h"
#include "platform/animation.h"
#include "platform/dialogs.h"
#include "platform/paths.h"
#include "platform/windows.h"

namespace kx {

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
    const std::string priceList = localPath(QString::fromLatin1(kPriceListName));
    beginRun();
    const RunOutcome outcome = applyPriceList(priceList);
    endRun(outcome, priceList);
}

MainWindow::Confirmation MainWindow::confirmRun() {
    setCurrentFolder(ProgramFolder);
    if (Exist(QString::fromLatin1(kPriceListName)) == 0) {
        dialogs().messageBox(priceListMissingMessage());
        return Confirmation::NoPriceList;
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

RunOutcome MainWindow::applyPriceList(const std::string& priceList) {
    RunOutcome outcome;
    std::string why;
    const auto file = FileSource::open(priceList, why);
    if (!file) {
        outcome.end = RunOutcome::End::ReadFailed;
        outcome.readError = why;
        return outcome;
    }
    PriceListReader prices(*file);
    UpdateRun run(btrInventory, *this, StoreLimit, MarkupMode);
    return run.apply(prices);
}

void MainWindow::endRun(const RunOutcome& outcome, const std::string& priceList) {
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
        case RunOutcome::End::Cancelled:
            break;
    }
    close();
}

}  // namespace kx
