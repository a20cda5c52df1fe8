#pragma once
// The price updater's main window "Update Wholesale Prices": the explanation, Start and
// Cancel, the File and Options menus, and the Inventory table it works on.

#include <QMainWindow>
#include <QString>
#include <cstdint>
#include <string>

#include "app/update_run.h"
#include "recordmgr/vaccess.h"

class QAction;
class QLabel;
class QMenu;
class QPushButton;

namespace kx {

class AnimationControl;

inline constexpr const char* kDefaultDictionaryFolder = "C:\\Kestrix\\";
inline constexpr const char* kDefaultDataFolder = "C:\\Kestrix\\Data\\";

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
    // The price list named on the command line (--price-list), looked for as given;
    // empty: kPriceListName in ProgramFolder.
    QString PriceListFile;

    VAccess btrInventory;

    void Form_Load();
    void Form_Unload();
    void cmdStart_Click();
    void cmdCancel_Click();
    void mnuExit_Click();
    void mnuSetDatabase_Click();
    void mnuUpdateRetailPrice_Click();
    void mnuLimitStore_Click();

    bool isUnloaded() const { return unloaded_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    enum class Confirmation { Go, Declined, NoPriceList };
    Confirmation confirmRun();
    void beginRun();
    RunOutcome applyPriceList(const std::string& priceList);
    void endRun(const RunOutcome& outcome, const std::string& priceList);
    void reopenInventory();

    // RunHost
    bool retailPriceChecked() const override;
    bool cancelRequested() const override;
    void setCaption(const QString& caption) override;
    LockAnswer tableLocked(std::int16_t operation) override;
    void tableUnlocked(std::int16_t operation) override;
    // How long the run waits for the Inventory file's write lock: setting
    // "LockWaitSeconds" of section "POS", 10 s unless set.
    int runLockWaitMs() const;

    void buildControls();
    void buildMenus();
    void placeControls();
    int twipsX(int twips) const;
    int twipsY(int twips) const;

    QString commandLine_;
    bool unloaded_ = false;

    QLabel* lblExplanation = nullptr;
    AnimationControl* Animation1 = nullptr;
    QPushButton* cmdCancel = nullptr;
    QPushButton* cmdStart = nullptr;
    QMenu* mnuFile = nullptr;
    QAction* mnuExit = nullptr;
    QMenu* mnuOptions = nullptr;
    QAction* mnuSetDatabase = nullptr;
    QAction* mnuUpdateRetailPrice = nullptr;
    QAction* mnuLimitStore = nullptr;
};

}  // namespace kx
