#pragma once
// A table model over a ChangeList: rows are asked of the list as the view shows them,
// a page at a time, and sorting and searching are the list's own (one sort in SQLite).
// Deliberately no QSortFilterProxyModel: a proxy maps every row in memory.

#include <QAbstractTableModel>
#include <QString>

#include "app/change_list.h"

namespace kx {

class ChangeModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // The list is the caller's and must outlive the model.
    explicit ChangeModel(ChangeList& list, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    // The list sorted by `column` (-1: the order added), the search kept.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

    // Only the rows holding `text` (empty: every row), the sort kept.
    void setSearch(const QString& text);
    // The rows the view has been given so far (of list.rowCount()).
    int fetchedRows() const { return fetched_; }

signals:
    // The list could not be sorted or searched; it shows what it showed before.
    void viewFailed(const QString& why);

private:
    void setView(int column, Qt::SortOrder order, const QString& search);
    int firstPage() const;

    ChangeList& list_;
    int fetched_ = 0;
};

}  // namespace kx
