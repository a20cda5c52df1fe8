#pragma once
// The price updater's main window "Update Wholesale Prices": the explanation, Start and
// Cancel, the File and Options menus, and the Inventory table it works on.

#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <string>

#include "app/run_session.h"
#include "app/update_run.h"
#include "recordmgr/vaccess.h"

class QAction;
class QLabel;
class QMenu;
class QPushButton;

namespace kx {

class AnimationControl;

// The text that follows the program's name: the arguments joined with single blanks,
// exactly as given.
QString commandLineText(int argc, const char* const* argv);

class MainWindow : public QMainWindow, private RunHost {
    Q_OBJECT
public:
    // `commandLine`: the text after the program's name; when not empty it names the data
    // folder (and must end with "\" to do so).
    explicit MainWindow(QString commandLine, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Loads the window: it joins the loaded windows, runs its start-up and is shown.
    void load();

    // State for the whole life of the program.
    QString DictionaryFolder;
    QString DataFolder;
    std::int16_t StoreLimit = -1;  // -1: every store
    bool MarkupMode = false;
    bool CancelRequested = false;
    bool RunInProgress = false;

    // The folder of the program file, where the price list lies; a local path ending
    // with "/". Tests point it at a folder of their own.
    QString ProgramFolder;
    // The price list named on the command line (--price-list) or chosen with File > Open
    // Price List for this session, looked for as given; empty: kPriceListName in
    // ProgramFolder.
    QString PriceListFile;
    // The layout named on the command line (--layout); empty: the setting PriceListLayout,
    // else the specified layout (choosePriceLayout).
    QString PriceLayoutName;

    VAccess btrInventory;

    void Form_Load();
    void Form_Unload();
    void mnuOpenPriceList_Click();
    void cmdStart_Click();
    void cmdCancel_Click();
    void mnuExit_Click();
    void mnuPreviewChanges_Click();
    void mnuLastReport_Click();
    void mnuUndoLastUpdate_Click();
    void mnuItemHistory_Click();
    // Every journalled change of `item` (at `store`, or at every store when negative) in
    // the changes window.
    void showItemHistory(const QString& item, int store);
    void mnuSetDatabase_Click();
    void mnuUpdateRetailPrice_Click();
    void mnuLimitStore_Click();

    bool isUnloaded() const { return unloaded_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    enum class Confirmation { Go, Declined, NoPriceList };
    Confirmation confirmRun();
    // The price list as the run looks for it, relative to the program's folder.
    QString priceListName() const;
    void beginRun();
    RunSummary applyPriceList(const RunRequest& request);
    void endRun(const RunSummary& summary, const std::string& priceList);
    // What the run, a preview and an undo are asked to do with the window's options, the
    // list read by the layout choosePriceLayout found.
    RunRequest runRequest(const std::string& priceList) const;
    // The layout of the list, into priceLayout_; false, told in a message under `title`,
    // when the one named cannot be used.
    bool choosePriceLayout(const QString& title);
    // Whether the list fits its layout, read through before anything is written; false,
    // told in a message, when it does not or cannot be read. `request` gets the digest
    // of the list as checked, so that the run reads that very list.
    bool listFitsLayout(RunRequest& request);
    // A preview or an undo at work: the window waits as in a run (Cancel stops it), with
    // its menus that start another out of reach; off again gives the window back.
    void setBusy(bool busy);
    bool journalReady(const QString& title);
    // The journals kept beside the open inventory (engine/side_files.h), and its local
    // path; none for a file on a server.
    QStringList keptJournals(std::string& file) const;
    void reopenInventory();
    // On standard error, in the event log and in a message.
    void tellSettingsUnreadable(const QString& why);
    // Where the list was looked for, on standard error and in the event log (the window's
    // own message names no folder).
    void logPriceListMissing(const QString& priceList);
    // The run's entry in the event log, with its counts and flagged records.
    void logRunEnd(const RunSummary& summary);

    // RunHost
    bool retailPriceChecked() const override;
    bool cancelRequested() const override;
    void setCaption(const QString& caption) override;
    LockAnswer tableLocked(Operation operation) override;
    void tableUnlocked(Operation operation) override;

    void buildControls();
    void buildMenus();
    void placeControls();
    int twipsX(int twips) const;
    int twipsY(int twips) const;

    QString commandLine_;
    bool unloaded_ = false;
    PriceLayout priceLayout_;

    QLabel* lblExplanation = nullptr;
    AnimationControl* Animation1 = nullptr;
    QPushButton* cmdCancel = nullptr;
    QPushButton* cmdStart = nullptr;
    QMenu* mnuFile = nullptr;
    QAction* mnuOpenPriceList = nullptr;
    QAction* mnuPreviewChanges = nullptr;
    QAction* mnuLastReport = nullptr;
    QAction* mnuUndoLastUpdate = nullptr;
    QAction* mnuItemHistory = nullptr;
    QAction* mnuExit = nullptr;
    QMenu* mnuOptions = nullptr;
    QAction* mnuSetDatabase = nullptr;
    QAction* mnuUpdateRetailPrice = nullptr;
    QAction* mnuLimitStore = nullptr;
};

}  // namespace kx
