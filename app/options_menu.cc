// The Options menu: the data folder, the retail-price option and the store limit.

#include <QAction>

#include "app/main_window.h"
#include "app/run_messages.h"
#include "app/run_settings.h"
#include "platform/dialogs.h"
#include "platform/numtext.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "recordmgr/check_status.h"
#include "recordmgr/exist.h"

namespace kx {
namespace {

// Qt flips a checkable item's mark before its handler runs. These handlers set the mark
// themselves (and leave it alone during a run), so they start from the mark as it was.
bool markBeforeClick(QAction* item) {
    item->setChecked(!item->isChecked());
    return item->isChecked();
}

}  // namespace

void MainWindow::mnuSetDatabase_Click() {
    if (RunInProgress) return;
    for (;;) {
        DataFolder =
            settings().read(QStringLiteral("POS"), QStringLiteral("POS"), QStringLiteral("Path"),
                            QString::fromLatin1(kDefaultDataFolder));
        // No message when the folder holds no inventory file: the box simply comes again.
        do {
            DataFolder = dialogs().inputBox({QStringLiteral("Enter Database Location"),
                                             QStringLiteral("Database Location"), DataFolder});
            if (!DataFolder.isEmpty() && !DataFolder.endsWith(u'\\')) DataFolder += u'\\';
        } while (!DataFolder.isEmpty() && Exist(DataFolder + QStringLiteral("inventory.btr")) == 0);

        if (!DataFolder.isEmpty()) {
            reopenInventory();
            return;
        }
        const Answer quit = dialogs().messageBox(
            {QStringLiteral("Do you want to quit this program now?"),
             QStringLiteral("Quit Program?"), Buttons::YesNo, Icon::None, Answer::Yes});
        if (quit == Answer::Yes) {
            close();
            return;
        }
    }
}

void MainWindow::reopenInventory() {
    // Saved whatever the reopen brings; a settings file that refuses it (read-only, as
    // Windows refuses one) is told, and the folder serves this session all the same.
    if (!settings().save(QStringLiteral("POS"), QStringLiteral("COSTUPDATER"),
                         QStringLiteral("FOLDER"), DataFolder)) {
        QString why = settings().saveRefusal(QStringLiteral("POS"));
        if (why.isEmpty()) why = QStringLiteral("the settings file cannot be written");
        dialogs().messageBox(settingNotSavedMessage(QStringLiteral("database location"), why));
    }
    (void)btrInventory.Close();  // only between runs: nothing grouped to commit
    btrInventory.setDictionaryPath(DictionaryFolder);
    btrInventory.setTable(QStringLiteral("Inventory"));
    btrInventory.setFilePath(DataFolder + QStringLiteral("inventory.btr"));
    // The status handler may close every window (the operator gave up on the folder);
    // nothing is opened again for a window that is gone.
    do {
        (void)btrInventory.Open();  // CheckStatus reads its status from the table
    } while (CheckStatus(Operation::Open, btrInventory) == kRepeat && !unloaded_);
}

void MainWindow::mnuUpdateRetailPrice_Click() {
    const bool wasChecked = markBeforeClick(mnuUpdateRetailPrice);
    if (RunInProgress) return;
    mnuUpdateRetailPrice->setChecked(!wasChecked);
}

void MainWindow::mnuLimitStore_Click() {
    const bool wasChecked = markBeforeClick(mnuLimitStore);
    if (RunInProgress) return;
    if (wasChecked) {
        // All stores again, so that the menu tells the truth.
        mnuLimitStore->setChecked(false);
        StoreLimit = -1;
        return;
    }
    mnuLimitStore->setChecked(true);
    for (;;) {
        const QString answer = dialogs().inputBox(
            {QStringLiteral(
                 "Enter the Store Number to Run this Utility for (Use -1 for all Stores)"),
             QStringLiteral("Store Number"), QStringLiteral("-1")});
        if (const auto store = roundHalfEven16(numericPrefix(answer))) {
            StoreLimit = *store;
            return;
        }
        dialogs().messageBox({QStringLiteral("Store numbers go from -32768 to 32767."),
                              QStringLiteral("Store Number"), Buttons::Ok, Icon::Warning,
                              Answer::Ok});
    }
}

}  // namespace kx
