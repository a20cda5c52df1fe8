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
constexpr int kDefaultRunLockWaitSeconds = 10;

// How long a price list modified just before Start must stand unmodified before the run
// reads it: setting "PriceListSettleSeconds" of section "POS", up to a minute; the wait
// is at most three times that. A value that is not such a number of seconds leaves the
// defaults (1 s, at most 3 s).
SettleTimes priceListSettleTimes() {
    const QString text = settings().read(QStringLiteral("POS"), QStringLiteral("POS"),
                                         QStringLiteral("PriceListSettleSeconds"), QString());
    bool ok = false;
    const double seconds = text.trimmed().toDouble(&ok);
    SettleTimes times;
    if (ok && seconds >= 0 && seconds <= 60) {
        times.quiet = std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        times.atMost = 3 * times.quiet;
    }
    return times;
}

// The price list as the run looks for it, relative to the program's folder.
QString priceListName(const QString& given) {
    return given.isEmpty() ? QString::fromLatin1(kPriceListName) : given;
}

}  // namespace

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
    const std::string priceList = localPath(priceListName(PriceListFile));
    beginRun();
    const RunOutcome outcome = applyPriceList(priceList);
    endRun(outcome, priceList);
}

MainWindow::Confirmation MainWindow::confirmRun() {
    setCurrentFolder(ProgramFolder);
    const QString priceList = priceListName(PriceListFile);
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

RunOutcome MainWindow::applyPriceList(const std::string& priceList) {
    RunOutcome outcome;
    std::string why;
    // Read through and found still first, so that a list still being copied in writes
    // nothing; the run's own pass fails at its end if the list changed anyway.
    const auto file = FileSource::openStill(priceList, why, priceListSettleTimes());
    if (!file) {
        outcome.end = RunOutcome::End::ReadFailed;
        outcome.readError = why;
        return outcome;
    }
    PriceListReader prices(*file);
    UpdateRun run(btrInventory, *this, StoreLimit, MarkupMode, runLockWaitMs());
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
        case RunOutcome::End::WriteFailed:
            dialogs().messageBox(inventoryNotUpdatedMessage(
                btrInventory.FilePath(), outcome.writeStatus, outcome.updateCount));
            break;
        case RunOutcome::End::Cancelled:
            break;
    }
    close();
}

int MainWindow::runLockWaitMs() const {
    const QString text = settings().read(QStringLiteral("POS"), QStringLiteral("POS"),
                                         QStringLiteral("LockWaitSeconds"),
                                         QString::number(kDefaultRunLockWaitSeconds));
    bool ok = false;
    const double seconds = text.trimmed().toDouble(&ok);
    // An hour at most; a value that is not a number of seconds is the default.
    if (!ok || !(seconds >= 0) || seconds > 3600) return kDefaultRunLockWaitSeconds * 1000;
    return static_cast<int>(seconds * 1000);
}

}  // namespace kx
