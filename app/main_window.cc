/*
 * Builds the main window at a fixed size, opens the inventory table for it and decides what
 * closing or cancelling means. The constructor only makes and places widgets; load() then
 * registers the window, runs Form_Load to settle the folders and open the table, and shows it.
 * Buttons, menus and the close box share RunInProgress and CancelRequested: during a run a request
 * to leave only raises the flag, otherwise it goes through closeEvent, which unloads once. The
 * functions at the end answer the run through RunHost.
 */
#include "app/main_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QStringList>
#include <cstdio>

#include "app/run_events.h"
#include "app/run_messages.h"
#include "app/run_settings.h"
#include "engine/kept_journal.h"
#include "platform/animation.h"
#include "platform/dialogs.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "platform/windows.h"
#include "recordmgr/check_status.h"

namespace kx {
namespace {

const QString kExplanation = QStringLiteral(
    "This program is designed to take the latest (OCT 2021) Corvane and Plover Glen Wholesale "
    "prices and place them into Kestrix's Inventory Replacement  Cost Field.      PLEASE MAKE A "
    "BACKUP OF INVENTORY  BEFORE PROCEEDING.");

// Left, top, width, height in twips (1/1440 inch).
struct TwipRect {
    int left, top, width, height;
};
// At 96 dpi a pixel is 15 twips, so this label starts 29 pixels in and is 369 wide. It covers
// nearly the same area as kAnimationRect, and both end at 1095 twips, which is why the animation
// starts hidden.
constexpr TwipRect kLabelRect{435, 285, 5535, 810};
constexpr TwipRect kAnimationRect{120, 300, 6375, 795};
constexpr TwipRect kCancelRect{3975, 1530, 1215, 495};
constexpr TwipRect kStartRect{5265, 1530, 1215, 495};
constexpr int kFormWidth = 6585;
constexpr int kFormHeight = 2550;
// Room kept between the buttons and the window's right and bottom edges.
constexpr int kEdgeMargin = kFormWidth - (kStartRect.left + kStartRect.width);

}  // namespace

// Starts at 1 to skip the program's name. An unquoted path split at a blank comes together again:
// "C:\My" and "Data\" give "C:\My Data\". Without arguments the text is empty, and Form_Load then
// keeps the folder from the settings.
QString commandLineText(int argc, const char* const* argv) {
    QStringList words;
    for (int i = 1; i < argc; ++i) words << QString::fromLocal8Bit(argv[i]);
    return words.join(u' ');
}

// The controls and menus must exist before placeControls, which moves the controls and measures
// the menu bar. No file is opened here; commandLine_ waits for Form_Load.
MainWindow::MainWindow(QString commandLine, QWidget* parent)
    : QMainWindow(parent), ProgramFolder(programFolder()), commandLine_(std::move(commandLine)) {
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("Update Wholesale Prices"));
    setAccessibleName(windowTitle());
    buildControls();
    buildMenus();
    placeControls();
}

MainWindow::~MainWindow() = default;

void MainWindow::buildControls() {
    // As the central widget this lies below the menu bar, so the positions given to its children
    // count from there and not from the window's top.
    auto* form = new QWidget(this);
    form->setObjectName(QStringLiteral("frmMainClient"));
    setCentralWidget(form);

    lblExplanation = new QLabel(kExplanation, form);
    lblExplanation->setObjectName(QStringLiteral("lblExplanation"));
    lblExplanation->setTextFormat(Qt::PlainText);  // keeps the double blanks as they are
    lblExplanation->setWordWrap(true);
    lblExplanation->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblExplanation->setAccessibleName(kExplanation);

    Animation1 = new AnimationControl(form);
    Animation1->setObjectName(QStringLiteral("Animation1"));
    Animation1->setAccessibleName(QStringLiteral("Animation"));
    Animation1->hide();

    cmdCancel = new QPushButton(QStringLiteral("Cancel"), form);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));
    cmdCancel->setAccessibleName(cmdCancel->text());
    connect(cmdCancel, &QPushButton::clicked, this, [this] { cmdCancel_Click(); });

    cmdStart = new QPushButton(QStringLiteral("Start"), form);
    cmdStart->setObjectName(QStringLiteral("cmdStart"));
    cmdStart->setAccessibleName(cmdStart->text());
    connect(cmdStart, &QPushButton::clicked, this, [this] { cmdStart_Click(); });
    // Enter presses the focused button, as Space does: outside a dialog Qt's buttons
    // take Enter only when they are auto-default. Tab goes as they stand, left to right.
    cmdCancel->setAutoDefault(true);
    cmdStart->setAutoDefault(true);
    setTabOrder(cmdCancel, cmdStart);
}

void MainWindow::buildMenus() {
    mnuFile = menuBar()->addMenu(QStringLiteral("&File"));
    mnuFile->setObjectName(QStringLiteral("mnuFile"));
    mnuFile->setAccessibleName(QStringLiteral("File"));
    mnuPreviewChanges = mnuFile->addAction(QStringLiteral("&Preview Changes..."));
    mnuPreviewChanges->setObjectName(QStringLiteral("mnuPreviewChanges"));
    connect(mnuPreviewChanges, &QAction::triggered, this, [this] { mnuPreviewChanges_Click(); });
    mnuLastReport = mnuFile->addAction(QStringLiteral("Last Update &Report..."));
    mnuLastReport->setObjectName(QStringLiteral("mnuLastReport"));
    connect(mnuLastReport, &QAction::triggered, this, [this] { mnuLastReport_Click(); });
    mnuUndoLastUpdate = mnuFile->addAction(QStringLiteral("&Undo Last Update..."));
    mnuUndoLastUpdate->setObjectName(QStringLiteral("mnuUndoLastUpdate"));
    connect(mnuUndoLastUpdate, &QAction::triggered, this, [this] { mnuUndoLastUpdate_Click(); });
    mnuFile->addSeparator();
    mnuExit = mnuFile->addAction(QStringLiteral("&Exit"));
    mnuExit->setObjectName(QStringLiteral("mnuExit"));
    connect(mnuExit, &QAction::triggered, this, [this] { mnuExit_Click(); });

    mnuOptions = menuBar()->addMenu(QStringLiteral("&Options"));
    mnuOptions->setObjectName(QStringLiteral("mnuOptions"));
    mnuOptions->setAccessibleName(QStringLiteral("Options"));
    mnuSetDatabase = mnuOptions->addAction(QStringLiteral("Set Database Location to Update"));
    mnuSetDatabase->setObjectName(QStringLiteral("mnuSetDatabase"));
    connect(mnuSetDatabase, &QAction::triggered, this, [this] { mnuSetDatabase_Click(); });

    mnuUpdateRetailPrice = mnuOptions->addAction(QStringLiteral("Update Retail Price"));
    mnuUpdateRetailPrice->setObjectName(QStringLiteral("mnuUpdateRetailPrice"));
    mnuUpdateRetailPrice->setCheckable(true);
    // The mark itself is the option's only state: retailPriceChecked reads it whenever it is
    // asked.
    mnuUpdateRetailPrice->setChecked(true);
    // setChecked does not emit triggered, so the handler can set the mark itself without being
    // called again.
    connect(mnuUpdateRetailPrice, &QAction::triggered, this,
            [this] { mnuUpdateRetailPrice_Click(); });

    mnuLimitStore = mnuOptions->addAction(QStringLiteral("Limit to Store Number"));
    mnuLimitStore->setObjectName(QStringLiteral("mnuLimitStore"));
    mnuLimitStore->setCheckable(true);
    // Unchecked agrees with StoreLimit at -1, every store; mark and limit have to change together.
    mnuLimitStore->setChecked(false);
    connect(mnuLimitStore, &QAction::triggered, this, [this] { mnuLimitStore_Click(); });
}

// Rounds to the nearest pixel: 1215 twips are 81 pixels at 96 dpi and 101 (from 101.25) at 120
// dpi. Without a screen 96 dpi is taken.
int MainWindow::twipsX(int twips) const {
    const QScreen* s = screen();
    const double dpi = s ? s->logicalDotsPerInchX() : 96.0;
    return qRound(twips * dpi / 1440.0);
}

int MainWindow::twipsY(int twips) const {
    const QScreen* s = screen();
    const double dpi = s ? s->logicalDotsPerInchY() : 96.0;
    return qRound(twips * dpi / 1440.0);
}

void MainWindow::placeControls() {
    const auto place = [this](QWidget* w, const TwipRect& r) {
        w->setGeometry(twipsX(r.left), twipsY(r.top), twipsX(r.width), twipsY(r.height));
    };
    place(lblExplanation, kLabelRect);
    place(Animation1, kAnimationRect);
    place(cmdCancel, kCancelRect);
    place(cmdStart, kStartRect);

    // The label's text must show whole in the screen's font: let the label grow down
    // towards the buttons first, and only then make the font smaller.
    const int width = lblExplanation->width();
    // With the label at 285 twips and Cancel at 1530, less the margin of 105, this is 76 pixels at
    // 96 dpi, against the 54 the label was first given.
    const int room = twipsY(kCancelRect.top - kEdgeMargin) - lblExplanation->y();
    QFont font = lblExplanation->font();
    // Half-point steps end at 6 points even if the text is still too tall. A font sized in pixels
    // reports -1 points, so it is never shrunk here.
    while (lblExplanation->heightForWidth(width) > room && font.pointSizeF() > 6.0) {
        font.setPointSizeF(font.pointSizeF() - 0.5);
        lblExplanation->setFont(font);
    }
    const int needed = lblExplanation->heightForWidth(width);
    // The label only grows; a text that needs less keeps the height from kLabelRect.
    if (needed > lblExplanation->height()) lblExplanation->resize(width, needed);

    // The form measures 6585 x 2550 twips; it grows when the menu bar of this style
    // would leave the buttons short of room.
    const int clientWidth = twipsX(kFormWidth);
    const int menuHeight = menuBar()->sizeHint().height();
    // At 96 dpi the buttons need 142 pixels and the form has 170, so a menu bar up to 28 pixels
    // high changes nothing, while one of 32 makes the window 174 high.
    const int buttonsBottom = twipsY(kStartRect.top + kStartRect.height + kEdgeMargin);
    const int clientHeight = std::max(twipsY(kFormHeight), menuHeight + buttonsBottom);
    setFixedSize(clientWidth, clientHeight);
}

// Joining the loaded windows comes first and is undone in Form_Unload. The window is shown even
// when Form_Load could not open the table, so that the Options menu can be used to choose another
// folder.
void MainWindow::load() {
    LoadedWindows::instance().loaded(this);
    Form_Load();
    show();
}

void MainWindow::Form_Load() {
    // Settings that exist but cannot be read would leave every value at its default, and
    // the run in another folder: told before the defaults lead anywhere.
    if (const QString why = settings().unreadableReason(QStringLiteral("POS")); !why.isEmpty()) {
        tellSettingsUnreadable(why);
    }
    const InstallationSettings installation = installationSettings();
    DictionaryFolder = installation.dictionaryFolder;
    StoreLimit = -1;
    DataFolder = installation.dataFolder;
    MarkupMode = installation.markupMode;
    // The command line wins over the settings, so this must come after they are read. The file
    // name is appended with no separator: "D:\data\" gives "D:\data\inventory.btr".
    if (!commandLine_.isEmpty()) DataFolder = commandLine_;

    btrInventory.setDictionaryPath(DictionaryFolder);
    btrInventory.setTable(QStringLiteral("Inventory"));
    btrInventory.setFilePath(DataFolder + QStringLiteral("inventory.btr"));
    if (const Status opened = btrInventory.Open(); opened != status::Success) {
        MessageBoxSpec box;
        box.text = QStringLiteral(
            "Opening the inventory file failed.  Use the Options Menu to choose your inventory "
            "location.");
        box.title = QStringLiteral("Status ") + QString::number(opened);
        box.buttons = Buttons::Ok;
        box.icon = Icon::Critical;
        box.defaultAnswer = Answer::Ok;
        dialogs().messageBox(box);
        // With no table open there are no journals to look for; load() goes on to show the window.
        return;
    }
    std::string file;
    const QStringList kept = keptJournals(file);
    if (!kept.isEmpty())
        dialogs().messageBox(keptJournalMessage(QString::fromStdString(file), kept));
}

// `file` is filled even when the list comes back empty. The kx:: below is needed because this
// member hides the free function of the same name.
QStringList MainWindow::keptJournals(std::string& file) const {
    file = localPath(btrInventory.FilePath());
    QStringList kept;
    for (const std::string& journal : kx::keptJournals(file))
        kept << QString::fromStdString(journal);
    return kept;
}

void MainWindow::tellSettingsUnreadable(const QString& why) {
    // The line and the event go out before the message box, which waits for an answer.
    std::fputs(qPrintable(QStringLiteral("costupdater: ") + why + u'\n'), stderr);
    RunEvent(EventType::Error, kEventSettingsUnreadable, QStringLiteral("costupdater: ") + why)
        .field("PROGRAM", QStringLiteral("costupdater"))
        .field("REASON", why)
        .write();
    dialogs().messageBox(settingsUnreadableMessage(why));
}

// Reached only through closeEvent, which lets it run once.
void MainWindow::Form_Unload() {
    // The window closes only between runs, so no grouped write is left for the close.
    (void)btrInventory.Close();
    LoadedWindows::instance().unloaded(this);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The close box during a run asks the run to stop, as Cancel does; the run then
    // closes the window itself.
    if (RunInProgress) {
        CancelRequested = true;
        // Ignoring the event keeps the window and its open table in place for the run still using
        // them.
        event->ignore();
        return;
    }
    if (!unloaded_) {
        // Set before the unloading, so that another close event is simply accepted and the table
        // is not closed twice. reopenInventory also reads it to stop its retries.
        unloaded_ = true;
        Form_Unload();
    }
    event->accept();
}

// Outside a run this goes through close(), so that closeEvent does the unloading. File > Exit
// takes the same path and so also stops a run first.
void MainWindow::cmdCancel_Click() {
    if (RunInProgress) {
        CancelRequested = true;
        return;
    }
    close();
}

void MainWindow::mnuExit_Click() { cmdCancel_Click(); }

// The mark holds still during a run, because mnuUpdateRetailPrice_Click puts back Qt's flip and
// returns.
bool MainWindow::retailPriceChecked() const { return mnuUpdateRetailPrice->isChecked(); }

bool MainWindow::cancelRequested() const { return CancelRequested; }

void MainWindow::setCaption(const QString& caption) { setWindowTitle(caption); }

// Any answer but kRepeat ends the attempts. The retry count has to be read after CheckStatus,
// which changes it: a count of 2 means retry at once, 0 means wait again.
RunHost::LockAnswer MainWindow::tableLocked(Operation operation) {
    if (CheckStatus(operation, btrInventory) != kRepeat) return LockAnswer::GiveUp;
    // A quiet retry leaves the count of retries above 0; Retry on "Record Locked" sets
    // it back, and then the run waits its whole wait again.
    return LockRetryCount() > 0 ? LockAnswer::RetryAtOnce : LockAnswer::WaitAgain;
}

// CheckStatus's answer is dropped, since the run expects none here.
void MainWindow::tableUnlocked(Operation operation) { CheckStatus(operation, btrInventory); }

}  // namespace kx
