#include "app/change_model.h"

#include <QApplication>
#include <QBrush>
#include <QColor>
#include <QIcon>
#include <QStyle>
#include <algorithm>

namespace kx {
namespace {

// The view asks for more when its last row comes into sight: one page of the list.
constexpr int kFetchRows = 200;

bool isNumberColumn(int column) {
    return column == kColumnLine || column == kColumnStore || column == kColumnOld ||
           column == kColumnNew;
}

}  // namespace

ChangeModel::ChangeModel(ChangeList& list, QObject* parent)
    : QAbstractTableModel(parent), list_(list), fetched_(firstPage()) {}

// A view shown on an empty model draws nothing until it scrolls: the first page is
// there from the start.
int ChangeModel::firstPage() const {
    return static_cast<int>(std::min<std::int64_t>(kFetchRows, list_.rowCount()));
}

int ChangeModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : fetched_;
}

int ChangeModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant ChangeModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= fetched_) return {};
    if (role == Qt::TextAlignmentRole) {
        return QVariant::fromValue(
            Qt::AlignVCenter | (isNumberColumn(index.column()) ? Qt::AlignRight : Qt::AlignLeft));
    }
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::BackgroundRole &&
        role != Qt::ForegroundRole && role != Qt::DecorationRole) {
        return {};
    }
    ChangeEntry e;
    if (!list_.row(index.row(), e)) return {};
    switch (role) {
        case Qt::DisplayRole:
            return columnText(e, index.column());
        case Qt::ToolTipRole:
            // A warning's note on every cell of its row; otherwise what a narrow column
            // cuts short.
            return e.warning ? e.note : columnText(e, index.column());
        case Qt::BackgroundRole:
            if (e.warning) return QBrush(QColor(0xff, 0xf1, 0xc7));
            return {};
        case Qt::ForegroundRole:
            // Dark text on the light tint, whatever the theme's text colour.
            if (e.warning) return QBrush(QColor(0x20, 0x20, 0x20));
            return {};
        case Qt::DecorationRole:
            if (e.warning && index.column() == kColumnFlag) {
                return QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning);
            }
            return {};
    }
    return {};
}

QVariant ChangeModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal) return {};
    if (role == Qt::DisplayRole) return columnName(section);
    if (role == Qt::TextAlignmentRole) {
        return QVariant::fromValue(Qt::AlignVCenter |
                                   (isNumberColumn(section) ? Qt::AlignRight : Qt::AlignLeft));
    }
    return {};
}

bool ChangeModel::canFetchMore(const QModelIndex& parent) const {
    return !parent.isValid() && fetched_ < list_.rowCount();
}

void ChangeModel::fetchMore(const QModelIndex& parent) {
    if (parent.isValid()) return;
    const auto more = static_cast<int>(
        std::min<std::int64_t>(kFetchRows, list_.rowCount() - static_cast<std::int64_t>(fetched_)));
    if (more <= 0) return;
    beginInsertRows(QModelIndex(), fetched_, fetched_ + more - 1);
    fetched_ += more;
    endInsertRows();
}

void ChangeModel::sort(int column, Qt::SortOrder order) { setView(column, order, list_.filter()); }

void ChangeModel::setSearch(const QString& text) {
    setView(list_.sortColumn(), list_.sortOrder(), text);
}

void ChangeModel::setView(int column, Qt::SortOrder order, const QString& search) {
    if (column == list_.sortColumn() && (column == -1 || order == list_.sortOrder()) &&
        search == list_.filter()) {
        return;  // as shown: keep the rows the view has and where it is
    }
    beginResetModel();
    QString why;
    const bool shown = list_.setView(column, order, search, &why);
    fetched_ = firstPage();
    endResetModel();
    if (!shown) emit viewFailed(why);
}

}  // namespace kx
