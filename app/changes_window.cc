#include "app/changes_window.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include "app/change_model.h"
#include "platform/dialogs.h"

namespace kx {
namespace {

// Typing waits this long for the next key before the list is searched again: a search
// over millions of rows is one SQL pass, not one per key.
constexpr int kSearchDelayMs = 250;

// Groups digits the English way whatever the system's locale: 2570 gives "2,570".
QString number(std::int64_t n) { return QLocale(QLocale::English).toString(qlonglong(n)); }

}  // namespace

ChangesWindow::ChangesWindow(Mode mode, ChangeList& list, const QString& title,
                             const QString& heading, QWidget* parent)
    : QDialog(parent), mode_(mode), list_(list) {
    setWindowTitle(title);
    setObjectName(QStringLiteral("changesWindow"));
    suggestedCsvPath_ = QDir::homePath() + u'/' + title + QStringLiteral(".csv");
    model_ = new ChangeModel(list_, this);
    connect(model_, &ChangeModel::viewFailed, this, &ChangesWindow::showViewFailure);
    connect(model_, &QAbstractItemModel::modelReset, this, &ChangesWindow::showRowCount);
    buildControls(heading);
    showRowCount();
    resize(1060, 540);
}

ChangesWindow::~ChangesWindow() = default;

Service<ChangesWindow::Hook>& ChangesWindow::hookService() {
    static Hook none;
    static Service<Hook> service(none);
    return service;
}

void ChangesWindow::buildControls(const QString& heading) {
    auto* layout = new QVBoxLayout(this);

    heading_ = new QLabel(heading, this);
    heading_->setObjectName(QStringLiteral("heading"));
    heading_->setTextFormat(Qt::PlainText);
    heading_->setWordWrap(true);
    QFont bold = heading_->font();
    bold.setBold(true);
    heading_->setFont(bold);
    layout->addWidget(heading_);

    QString counts = countsText(
        list_.counts(), mode_ == Mode::Report ? CountsOf::WhatChanged : CountsOf::WhatWouldChange);
    if (list_.warningCount() > 0) {
        counts +=
            QStringLiteral("  ") + number(list_.warningCount()) +
            (list_.warningCount() == 1 ? QStringLiteral(" row is") : QStringLiteral(" rows are")) +
            QStringLiteral(
                " marked: a new price of 0 or below the new cost, or a change beyond "
                "the set share (the Flag column).");
    }
    counts_ = new QLabel(counts, this);
    counts_->setObjectName(QStringLiteral("counts"));
    counts_->setTextFormat(Qt::PlainText);
    counts_->setWordWrap(true);
    // Selectable from the keyboard as by the mouse, so that the counts can be copied.
    counts_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    counts_->setFocusPolicy(Qt::StrongFocus);
    layout->addWidget(counts_);

    auto* searchRow = new QHBoxLayout;
    auto* searchLabel = new QLabel(QStringLiteral("&Search:"), this);
    search_ = new QLineEdit(this);
    search_->setObjectName(QStringLiteral("search"));
    search_->setPlaceholderText(QStringLiteral("Text in any column"));
    search_->setClearButtonEnabled(true);
    searchLabel->setBuddy(search_);
    searchDelay_ = new QTimer(this);
    searchDelay_->setSingleShot(true);
    searchDelay_->setInterval(kSearchDelayMs);
    connect(searchDelay_, &QTimer::timeout, this, &ChangesWindow::applySearch);
    connect(search_, &QLineEdit::textChanged, searchDelay_, qOverload<>(&QTimer::start));
    connect(search_, &QLineEdit::returnPressed, this, &ChangesWindow::applySearch);
    searchRow->addWidget(searchLabel);
    searchRow->addWidget(search_, 1);
    layout->addLayout(searchRow);

    table_ = new QTableView(this);
    table_->setObjectName(QStringLiteral("table"));
    table_->setModel(model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setAlternatingRowColors(true);
    table_->setWordWrap(false);
    table_->verticalHeader()->setVisible(false);
    // Every row one line high, so the view never measures rows it has not fetched.
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 8);
    table_->horizontalHeader()->setSortIndicatorClearable(true);
    // Shown as the list is sorted (the order the run met them, or the flagged rows
    // first) until a column is clicked.
    table_->horizontalHeader()->setSortIndicator(list_.sortColumn(), list_.sortOrder());
    table_->setSortingEnabled(true);
    // Tab leaves the table for the buttons, as the layout goes; the arrows move in it.
    table_->setTabKeyNavigation(false);
    // What a click on a column's header does, from the keyboard: the menu key (or
    // Shift+F10) offers the orders of the current cell's column (a right click makes
    // its cell current); the header's own menu those of its column.
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(table_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        showSortMenu(table_->currentIndex().column(), table_->mapToGlobal(at));
    });
    QHeaderView* header = table_->horizontalHeader();
    header->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(header, &QWidget::customContextMenuRequested, this, [this, header](const QPoint& at) {
        showSortMenu(header->logicalIndexAt(at), header->mapToGlobal(at));
    });
    table_->installEventFilter(this);
    layout->addWidget(table_, 1);

    auto* bottom = buttons_ = new QHBoxLayout;
    shown_ = new QLabel(this);
    shown_->setObjectName(QStringLiteral("shown"));
    bottom->addWidget(shown_, 1);
    saveCsv_ = new QPushButton(QStringLiteral("Save &as CSV..."), this);
    saveCsv_->setObjectName(QStringLiteral("saveCsv"));
    saveCsv_->setAutoDefault(false);
    connect(saveCsv_, &QPushButton::clicked, this, &ChangesWindow::saveCsv);
    bottom->addWidget(saveCsv_);
    if (mode_ == Mode::Confirm) {
        auto* confirm = new QPushButton(QStringLiteral("&Undo"), this);
        confirm->setObjectName(QStringLiteral("confirm"));
        auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
        cancel->setObjectName(QStringLiteral("cancel"));
        // Neither is the default: Enter in the search box must not start an undo.
        confirm->setAutoDefault(false);
        cancel->setAutoDefault(false);
        connect(confirm, &QPushButton::clicked, this, &QDialog::accept);
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        bottom->addWidget(confirm);
        bottom->addWidget(cancel);
    } else {
        auto* close = new QPushButton(QStringLiteral("&Close"), this);
        close->setObjectName(QStringLiteral("close"));
        close->setAutoDefault(false);
        connect(close, &QPushButton::clicked, this, &QDialog::reject);
        bottom->addWidget(close);
    }
    layout->addLayout(bottom);

    sizeColumns();
}

void ChangesWindow::sizeColumns() {
    // Wide enough for the header or a typical value, whichever is wider; the note takes
    // what is left, so that the flags beyond it stay in sight. Measured on text, not on
    // rows, so it costs nothing on a long list.
    const QFontMetrics metrics(table_->font());
    const QString typical[kColumnCount] = {QStringLiteral("000000"),
                                           QStringLiteral("0000000000"),
                                           QStringLiteral("000"),
                                           QStringLiteral("AAAAAAAAAA"),
                                           QStringLiteral("Replacement Cost"),
                                           QStringLiteral("00000.00"),
                                           QStringLiteral("00000.00"),
                                           QString(),
                                           QStringLiteral("zero-price")};
    QHeaderView* header = table_->horizontalHeader();
    const QFontMetrics headerMetrics(header->font());
    for (int c = 0; c < kColumnCount; ++c) {
        if (c == kColumnNote) {
            header->setSectionResizeMode(c, QHeaderView::Stretch);
            continue;
        }
        // The flags' column has the warning icon before its text.
        const int icon =
            c == kColumnFlag ? table_->style()->pixelMetric(QStyle::PM_SmallIconSize) + 12 : 0;
        const int width = std::max(metrics.horizontalAdvance(typical[c]) + icon,
                                   headerMetrics.horizontalAdvance(columnName(c)) + 24);
        header->resizeSection(c, width + 16);
    }
}

void ChangesWindow::showRowCount() {
    const std::int64_t shown = list_.rowCount();
    // Reads the list's filter, not the search box, so the label describes the rows shown even
    // while typed text is still waiting or after a search failed.
    if (list_.filter().isEmpty()) {
        shown_->setText(number(shown) +
                        (shown == 1 ? QStringLiteral(" row") : QStringLiteral(" rows")));
    } else {
        shown_->setText(number(shown) + QStringLiteral(" of the rows hold \"") + list_.filter() +
                        QStringLiteral("\""));
    }
}

void ChangesWindow::applySearch() {
    // Enter can come before the delay is over; without this the timer would run the search again.
    searchDelay_->stop();
    // Spaces around the text are dropped, so a box holding only spaces shows every row.
    model_->setSearch(search_->text().trimmed());
    // A search equal to the current one causes no model reset, so the label is rewritten here as
    // well.
    showRowCount();
}

void ChangesWindow::saveCsv() {
    const QString path = dialogs().saveFileName(
        {QStringLiteral("Save as CSV"), suggestedCsvPath_, QStringLiteral("CSV files (*.csv)")});
    if (path.isEmpty()) return;
    QString why;
    // Refused as the batch run's --report is (the inventory, a link, a device, ...).
    if (!list_.writeCsv(path, &why)) {
        dialogs().messageBox({QStringLiteral("The rows were not saved to %1: %2.")
                                  .arg(QDir::toNativeSeparators(path), why),
                              QStringLiteral("Save as CSV"), Buttons::Ok, Icon::Critical,
                              Answer::Ok});
        return;
    }
    suggestedCsvPath_ = path;
    shown_->setText(shown_->text() + QStringLiteral("; saved to ") +
                    QDir::toNativeSeparators(path));
}

void ChangesWindow::showViewFailure(const QString& why) {
    dialogs().messageBox({QStringLiteral("The rows cannot be sorted or searched.  ") + why,
                          windowTitle(), Buttons::Ok, Icon::Critical, Answer::Ok});
}

void ChangesWindow::keyPressEvent(QKeyEvent* event) {
    // Enter searches where the search box has the focus and presses a focused button;
    // elsewhere it does nothing: a dialog's default would close it, or in Confirm mode
    // start the undo.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (search_->hasFocus()) applySearch();
        if (auto* button = qobject_cast<QPushButton*>(focusWidget())) button->click();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool ChangesWindow::eventFilter(QObject* watched, QEvent* event) {
    // The menu key comes as a context menu event of its own; Shift+F10 does not.
    if (watched == table_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier) {
            const QRect cell = table_->visualRect(table_->currentIndex());
            const QPoint at =
                cell.isValid() ? table_->viewport()->mapTo(table_, cell.center()) : QPoint();
            emit table_->customContextMenuRequested(at);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void ChangesWindow::showSortMenu(int column, const QPoint& at) {
    if (column < 0) column = 0;
    // Not exec(): the window's events go on being served while the menu is open.
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("sortMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const QString name = columnName(column);
    const auto sortBy = [this, column](int by, Qt::SortOrder order) {
        table_->sortByColumn(by, order);
        // The rows come anew: the keyboard stays in the column it was in.
        table_->setCurrentIndex(model_->index(0, column));
    };
    connect(menu->addAction(QStringLiteral("Sort by %1, &Ascending").arg(name)),
            &QAction::triggered, this, [sortBy, column] { sortBy(column, Qt::AscendingOrder); });
    connect(menu->addAction(QStringLiteral("Sort by %1, &Descending").arg(name)),
            &QAction::triggered, this, [sortBy, column] { sortBy(column, Qt::DescendingOrder); });
    connect(menu->addAction(QStringLiteral("In the Order the Run &Met Them")), &QAction::triggered,
            this, [sortBy] { sortBy(-1, Qt::AscendingOrder); });
    menu->popup(at);
}

void ChangesWindow::setItemHistory(ShowHistory show) {
    auto* button = new QPushButton(QStringLiteral("Item &History..."), this);
    button->setObjectName(QStringLiteral("itemHistory"));
    button->setAutoDefault(false);
    connect(button, &QPushButton::clicked, this, [this, show = std::move(show)] {
        ChangeEntry entry;
        const int row = table_->currentIndex().row();
        if (row < 0 || !list_.row(row, entry) || entry.item.isEmpty()) return;
        show(entry.item, entry.store);
    });
    // After the count of rows shown and Save as CSV, and reached from it by Tab.
    buttons_->insertWidget(2, button);
    setTabOrder(saveCsv_, button);
}

bool ChangesWindow::ask() {
    if (const Hook& hook = hookService().get()) {
        setResult(QDialog::Rejected);
        show();
        QApplication::processEvents();
        hook(*this);
        if (isVisible()) reject();
    } else {
        exec();
    }
    return mode_ == Mode::Confirm && result() == QDialog::Accepted;
}

}  // namespace kx
