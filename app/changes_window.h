#pragma once
// The rows of a preview, a run's report or an undo in a dialog: a heading, the counts,
// a search box and the table, and Save as CSV. Confirm mode asks whether to go ahead.

#include <QDialog>
#include <QString>
#include <functional>

#include "app/change_list.h"
#include "platform/services.h"

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;
class QTimer;

namespace kx {

class ChangeModel;

class ChangesWindow : public QDialog {
    Q_OBJECT
public:
    enum class Mode { Preview, Report, Confirm };
    // title: the window title; heading: one line above the counts (e.g. the price
    // list's name and the options, or "Run 12, completed 2026-12-22 09:14"). The list is
    // the caller's, filled and finished, and must outlive the window.
    ChangesWindow(Mode mode, ChangeList& list, const QString& title, const QString& heading,
                  QWidget* parent = nullptr);
    ~ChangesWindow() override;

    // Shows it modal; Confirm mode: true when the operator confirmed. Others: false.
    // When a test has put a hook in place (platform/services.h) it is called instead of
    // the event loop with the window shown; the hook acts (clicks, types) and closes it
    // with accept() or reject(); ask() then returns as exec() would have.
    bool ask();
    using Hook = std::function<void(ChangesWindow&)>;
    static Service<Hook>& hookService();  // none by default

    // The file Save as CSV offers first (the home folder's "<title>.csv" unless set).
    void setSuggestedCsvPath(const QString& path) { suggestedCsvPath_ = path; }

    ChangeModel& model() { return *model_; }

    // Adds "Item History..." beside Save as CSV: `show` gets the item and store of the
    // row the cursor is on (nothing happens on a row without an item).
    using ShowHistory = std::function<void(const QString& item, const QString& store)>;
    void setItemHistory(ShowHistory show);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildControls(const QString& heading);
    void sizeColumns();
    void applySearch();
    void showRowCount();
    void saveCsv();
    void showViewFailure(const QString& why);
    // The orders of `column` to choose from, in a menu at `at` (global).
    void showSortMenu(int column, const QPoint& at);

    Mode mode_;
    ChangeList& list_;
    ChangeModel* model_ = nullptr;
    QString suggestedCsvPath_;

    QLabel* heading_ = nullptr;
    QLabel* counts_ = nullptr;
    QLineEdit* search_ = nullptr;
    QTimer* searchDelay_ = nullptr;
    QTableView* table_ = nullptr;
    QPushButton* saveCsv_ = nullptr;
    QHBoxLayout* buttons_ = nullptr;
    QLabel* shown_ = nullptr;
};

}  // namespace kx
