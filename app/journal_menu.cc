// The File menu's look before and after a run: Preview Changes, Last Update Report and
// Undo Last Update, each shown in the changes window.

#include <QAction>
#include <QPushButton>

#include "app/change_list.h"
#include "app/changes_window.h"
#include "app/journal_runs.h"
#include "app/main_window.h"
#include "app/price_list.h"
#include "app/run_messages.h"
#include "app/run_report.h"
#include "platform/dialogs.h"
#include "platform/paths.h"
#include "platform/windows.h"
#include "recordmgr/exist.h"

namespace kx {
namespace {

const QString kPreviewTitle = QStringLiteral("Preview Changes");
const QString kReportTitle = QStringLiteral("Last Update Report");
const QString kUndoTitle = QStringLiteral("Undo Last Update");

MessageBoxSpec listFailedMessage(const QString& title, const QString& why) {
    return {QStringLiteral("The changes cannot be shown.  ") + why, title, Buttons::Ok,
            Icon::Critical, Answer::Ok};
}

// The options a preview runs with, in words, for its heading.
QString optionsText(const QString& priceList, bool retail, std::int16_t storeLimit) {
    // With retail on and a limit of store 2 this gives "LIST.CSV, costs and retail prices, store
    // 2; nothing has been written."
    QString text = priceList + (retail ? QStringLiteral(", costs and retail prices")
                                       : QStringLiteral(", costs only"));
    // A negative limit means every store and adds nothing to the text. Store 0 is a real limit, so
    // the test is for 0 and up.
    if (storeLimit >= 0) text += QStringLiteral(", store ") + QString::number(storeLimit);
    return text + QStringLiteral("; nothing has been written.");
}

}  // namespace

// Brackets each run below: true before the engine is called, false straight after it returns and
// before the outcome is looked at, so that no early return leaves the menu items and Start
// disabled. RunInProgress, set here, is what makes journalReady() turn a second command away.
void MainWindow::setBusy(bool busy) {
    // Cleared at both ends of a run, so that a request to cancel left over from one run is not
    // still standing when the next begins.
    CancelRequested = false;
    RunInProgress = busy;
    cmdStart->setEnabled(!busy);
    for (QAction* item : {mnuPreviewChanges, mnuLastReport, mnuUndoLastUpdate, mnuSetDatabase,
                          mnuLimitStore, mnuUpdateRetailPrice}) {
        item->setEnabled(!busy);
    }
    if (busy) {
        setHourglass();
        return;
    }
    setDefaultPointer();
    setWindowTitle(QStringLiteral("Update Wholesale Prices"));
}

// The common gate of the three commands, asked before they touch anything. A run in progress is
// turned away without a word; an inventory that is not open is told in a box under the command's
// own title. The caller only has to return on false.
bool MainWindow::journalReady(const QString& title) {
    if (RunInProgress) return false;
    if (!btrInventory.isOpen()) {
        dialogs().messageBox(inventoryNotOpenMessage(title));
        return false;
    }
    return true;
}

void MainWindow::mnuPreviewChanges_Click() {
    if (!journalReady(kPreviewTitle)) return;
    // Done before the list is named and looked for, so that a name without a folder does not
    // depend on whichever folder happened to be current.
    setCurrentFolder(ProgramFolder);
    const QString name = priceListName();
    if (Exist(name) == 0) {
        logPriceListMissing(name);
        MessageBoxSpec missing = priceListMissingMessage();
        missing.title = name + QStringLiteral(" Not Found");
        dialogs().messageBox(missing);
        return;
    }
    // Declared ahead of the window, which keeps only a reference to it: locals are destroyed in
    // reverse order, so the list outlives the window as ChangesWindow requires.
    ChangeList list;
    QString why;
    if (!list.open(&why)) {
        dialogs().messageBox(listFailedMessage(kPreviewTitle, why));
        return;
    }
    const std::string priceList = localPath(name);
    setBusy(true);
    const RunSummary preview = previewPriceList(btrInventory, *this, runRequest(priceList), list);
    setBusy(false);
    const RunOutcome& outcome = preview.outcome;
    // Only a completed preview goes on to the window. A cancelled one ends silently, since the
    // operator asked for it and nothing was written; the two failures each say why, and the rows
    // gathered so far are dropped with the list.
    switch (outcome.end) {
        case RunOutcome::End::Cancelled:
            return;
        case RunOutcome::End::ReadFailed:
            dialogs().messageBox(priceListUnreadableMessage(
                QString::fromStdString(priceList), QString::fromStdString(outcome.readError), 0));
            return;
        case RunOutcome::End::WriteFailed:
            dialogs().messageBox(listFailedMessage(kPreviewTitle, outcome.writeError));
            return;
        case RunOutcome::End::Completed:
            break;
    }
    // The flagged rows first, each flag's rows in the order the run met them: what wants
    // a look before Start.
    if (list.warningCount() > 0 && !list.setView(kColumnFlag, Qt::DescendingOrder, {}, &why)) {
        dialogs().messageBox(listFailedMessage(kPreviewTitle, why));
        return;
    }
    ChangesWindow window(ChangesWindow::Mode::Preview, list, kPreviewTitle,
                         optionsText(name, retailPriceChecked(), StoreLimit), this);
    window.ask();
    // A preview is looked at before Start: the keyboard is there for it.
    cmdStart->setFocus(Qt::OtherFocusReason);
}

void MainWindow::mnuLastReport_Click() {
    if (!journalReady(kReportTitle)) return;
    // lastJournalRun() also gives 0 when the journal cannot be listed, so the message for "no run"
    // covers that case too.
    const std::int64_t run = lastJournalRun(btrInventory);
    if (run == 0) {
        dialogs().messageBox(noRunMessage(kReportTitle));
        return;
    }
    ChangeList list;
    QString why;
    // The order matters: the rows are loaded only into a list that opened, and whichever step
    // fails first leaves its reason in why for the one message.
    if (!list.open(&why) || !loadJournalRun(btrInventory, run, list, &why)) {
        dialogs().messageBox(listFailedMessage(kReportTitle, why));
        return;
    }
    ChangesWindow window(ChangesWindow::Mode::Report, list, kReportTitle,
                         describeRun(btrInventory, run), this);
    window.ask();
}

// Undo goes through the engine twice with the same run number: first as a look that fills the list
// and writes nothing, then, once the operator has confirmed those rows, for real. Every way out
// before the second call leaves the inventory as it was.
void MainWindow::mnuUndoLastUpdate_Click() {
    if (!journalReady(kUndoTitle)) return;
    std::string file;
    // The call also fills file, which the refusal names. Any journal kept there ends the command
    // before a run is even looked up.
    if (const QStringList kept = keptJournals(file); !kept.isEmpty()) {
        dialogs().messageBox(keptJournalRefusal(QString::fromStdString(file), kept, kUndoTitle));
        return;
    }
    const std::int64_t run = lastJournalRun(btrInventory);
    if (run == 0) {
        dialogs().messageBox(noRunMessage(kUndoTitle));
        return;
    }
    ChangeList list;
    QString why;
    if (!list.open(&why)) {
        dialogs().messageBox(listFailedMessage(kUndoTitle, why));
        return;
    }
    // What the undo would do now, written nowhere: the operator confirms what he sees.
    setBusy(true);
    const RunSummary look = undoJournalRun(btrInventory, *this, run, true, &list, DataFolder);
    setBusy(false);
    if (look.outcome.end == RunOutcome::End::Cancelled) return;
    // A refusal has a message of its own, so it is tested before the general check for a run that
    // did not complete, which would otherwise report it as a list that cannot be shown.
    if (look.undoRefused) {
        dialogs().messageBox(undoRefusedMessage(look.outcome.writeError));
        return;
    }
    if (look.outcome.end != RunOutcome::End::Completed) {
        dialogs().messageBox(listFailedMessage(kUndoTitle, look.outcome.writeError));
        return;
    }
    ChangesWindow window(ChangesWindow::Mode::Confirm, list, kUndoTitle,
                         describeRun(btrInventory, run) +
                             QStringLiteral("  Undo gives these records back their values "
                                            "from before it."),
                         this);
    // True only for a click on Undo; Cancel, Escape and closing the window all come back as false.
    if (!window.ask()) return;

    setBusy(true);
    // The run number is the one the operator was shown, not looked up again. This time the flag is
    // false, so records are written, and no list is passed because no window follows.
    const RunSummary undo = undoJournalRun(btrInventory, *this, run, false, nullptr, DataFolder);
    setBusy(false);
    const RunOutcome& outcome = undo.outcome;
    // Tested anew: this is a separate pass over the inventory, and the look's verdict does not
    // carry over to it.
    if (undo.undoRefused) {
        dialogs().messageBox(undoRefusedMessage(outcome.writeError));
        return;
    }
    switch (outcome.end) {
        case RunOutcome::End::WriteFailed:
        case RunOutcome::End::ReadFailed:
            dialogs().messageBox(inventoryNotUpdatedMessage(
                btrInventory.FilePath(), outcome.writeStatus, outcome.updateCount));
            break;
        // Unlike the cancelled look, this one is reported, because records may already have been
        // changed before the stop; the message gets their count and the report's path.
        case RunOutcome::End::Cancelled:
            dialogs().messageBox(undoCancelledMessage(outcome.changed, undo.reportPath));
            break;
        case RunOutcome::End::Completed:
            dialogs().messageBox(
                undoCompleteMessage(outcome.changed, undo.leftAlone, undo.reportPath));
            break;
    }
    // Told in a second box after the outcome's, whichever outcome that was: a report that failed
    // does not alter what happened to the records.
    if (!undo.reportError.isEmpty()) {
        dialogs().messageBox(reportNotWrittenMessage(undo.reportError));
    }
}

}  // namespace kx
