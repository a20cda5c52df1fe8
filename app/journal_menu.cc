// The File menu's look before and after a run: Preview Changes, Last Update Report and
// Undo Last Update, each shown in the changes window.

#include <QAction>
#include <QPushButton>
#include <optional>

#include "app/change_list.h"
#include "app/changes_window.h"
#include "app/journal_runs.h"
#include "app/main_window.h"
#include "app/price_list.h"
#include "app/run_messages.h"
#include "app/run_report.h"
#include "engine/item_history.h"
#include "platform/dialogs.h"
#include "platform/paths.h"
#include "platform/windows.h"
#include "recordmgr/exist.h"

namespace kx {
namespace {

const QString kPreviewTitle = QStringLiteral("Preview Changes");
const QString kReportTitle = QStringLiteral("Last Update Report");
const QString kUndoTitle = QStringLiteral("Undo Last Update");
const QString kHistoryTitle = QStringLiteral("Item History");

MessageBoxSpec listFailedMessage(const QString& title, const QString& why) {
    return {QStringLiteral("The changes cannot be shown.  ") + why, title, Buttons::Ok,
            Icon::Critical, Answer::Ok};
}

// The options a preview runs with, in words, for its heading.
QString optionsText(const QString& priceList, const PriceLayout& layout, bool retail,
                    std::int16_t storeLimit) {
    QString text =
        priceList + QStringLiteral(" in ") + QString::fromStdString(layout.description()) +
        (retail ? QStringLiteral(", costs and retail prices") : QStringLiteral(", costs only"));
    if (storeLimit >= 0) text += QStringLiteral(", store ") + QString::number(storeLimit);
    return text + QStringLiteral("; nothing has been written.");
}

// What a history row tells of its run, in the Note column.
QString historyNote(const ItemHistoryRow& row) {
    QString note = QStringLiteral("run %1, %2, started %3")
                       .arg(row.run)
                       .arg(QString::fromStdString(row.kind), QString::fromStdString(row.started));
    if (!row.priceList.empty())
        note += QStringLiteral(", ") + QString::fromStdString(row.priceList);
    if (!row.digest.empty())
        note += QStringLiteral(" (SHA-256 ") + QString::fromStdString(row.digest) + u')';
    if (row.restoredBy != 0) note += QStringLiteral("; restored by run %1").arg(row.restoredBy);
    return note;
}

}  // namespace

void MainWindow::setBusy(bool busy) {
    CancelRequested = false;
    RunInProgress = busy;
    cmdStart->setEnabled(!busy);
    for (QAction* item : {mnuOpenPriceList, mnuPreviewChanges, mnuLastReport, mnuUndoLastUpdate,
                          mnuItemHistory, mnuSetDatabase, mnuLimitStore, mnuUpdateRetailPrice}) {
        item->setEnabled(!busy);
    }
    if (busy) {
        setHourglass();
        return;
    }
    setDefaultPointer();
    setWindowTitle(QStringLiteral("Update Wholesale Prices"));
}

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
    setCurrentFolder(ProgramFolder);
    const QString name = priceListName();
    if (Exist(name) == 0) {
        logPriceListMissing(name);
        MessageBoxSpec missing = priceListMissingMessage();
        missing.title = name + QStringLiteral(" Not Found");
        dialogs().messageBox(missing);
        return;
    }
    if (!choosePriceLayout(kPreviewTitle)) return;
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
                         optionsText(name, priceLayout_, retailPriceChecked(), StoreLimit), this);
    window.setItemHistory([this](const QString& item, const QString& store) {
        showItemHistory(item, store.toInt());
    });
    window.ask();
    // A preview is looked at before Start: the keyboard is there for it.
    cmdStart->setFocus(Qt::OtherFocusReason);
}

void MainWindow::mnuLastReport_Click() {
    if (!journalReady(kReportTitle)) return;
    const std::int64_t run = lastJournalRun(btrInventory);
    if (run == 0) {
        dialogs().messageBox(noRunMessage(kReportTitle));
        return;
    }
    ChangeList list;
    QString why;
    if (!list.open(&why) || !loadJournalRun(btrInventory, run, list, &why)) {
        dialogs().messageBox(listFailedMessage(kReportTitle, why));
        return;
    }
    ChangesWindow window(ChangesWindow::Mode::Report, list, kReportTitle,
                         describeRun(btrInventory, run), this);
    window.setItemHistory([this](const QString& item, const QString& store) {
        showItemHistory(item, store.toInt());
    });
    window.ask();
}

void MainWindow::mnuUndoLastUpdate_Click() {
    if (!journalReady(kUndoTitle)) return;
    std::string file;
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
    if (!window.ask()) return;

    setBusy(true);
    const RunSummary undo = undoJournalRun(btrInventory, *this, run, false, nullptr, DataFolder);
    setBusy(false);
    const RunOutcome& outcome = undo.outcome;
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
        case RunOutcome::End::Cancelled:
            dialogs().messageBox(undoCancelledMessage(outcome.changed, undo.reportPath));
            break;
        case RunOutcome::End::Completed:
            dialogs().messageBox(
                undoCompleteMessage(outcome.changed, undo.leftAlone, undo.reportPath));
            break;
    }
    if (!undo.reportError.isEmpty()) {
        dialogs().messageBox(reportNotWrittenMessage(undo.reportError));
    }
}

void MainWindow::mnuItemHistory_Click() {
    if (!journalReady(kHistoryTitle)) return;
    const QString item =
        dialogs().inputBox({QStringLiteral("Item Number:"), kHistoryTitle, QString()}).trimmed();
    if (item.isEmpty()) return;
    showItemHistory(item, StoreLimit);
}

void MainWindow::showItemHistory(const QString& item, int store) {
    const TableDef* table = btrInventory.tableDef();
    if (!table) {
        dialogs().messageBox(inventoryNotOpenMessage(kHistoryTitle));
        return;
    }
    ItemHistoryResult history;
    std::string failure;
    const Status s =
        ReadItemHistory(btrInventory.recordFile(), *table, item.toStdString(),
                        store >= 0 ? std::optional<int>(store) : std::nullopt, history, failure);
    const QString which = QStringLiteral("item ") + item +
                          (store >= 0 ? QStringLiteral(" at store %1").arg(store)
                                      : QStringLiteral(" at every store"));
    if (s != status::Success) {
        dialogs().messageBox(listFailedMessage(
            kHistoryTitle, QStringLiteral("The journal could not be read (status %1): %2")
                               .arg(s)
                               .arg(QString::fromStdString(failure))));
        return;
    }
    if (history.records == 0) {
        dialogs().messageBox({QStringLiteral("The inventory has no record of ") + which + u'.',
                              kHistoryTitle, Buttons::Ok, Icon::Information, Answer::Ok});
        return;
    }
    ChangeList list;
    QString why;
    if (!list.open(&why)) {
        dialogs().messageBox(listFailedMessage(kHistoryTitle, why));
        return;
    }
    for (const ItemHistoryRow& row : history.rows) {
        ChangeEntry e;
        e.item = item;
        e.store = QString::fromStdString(row.store);
        e.field = QString::fromStdString(row.field);
        e.oldValue = QString::fromStdString(row.oldValue);
        e.newValue = QString::fromStdString(row.newValue);
        e.note = historyNote(row);
        list.add(e);
    }
    if (!list.finish(&why)) {
        dialogs().messageBox(listFailedMessage(kHistoryTitle, why));
        return;
    }
    QString heading = QStringLiteral("Every journalled change of ") + which + u'.';
    if (history.rows.empty()) heading = QStringLiteral("No run has changed ") + which + u'.';
    if (history.readThrough)
        heading += QStringLiteral(
            "  Part of the journal was read through: it was written "
            "before its index of positions.");
    ChangesWindow window(ChangesWindow::Mode::Report, list, kHistoryTitle, heading, this);
    window.ask();
}

}  // namespace kx
