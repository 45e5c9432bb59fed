#include "ui/stablesortproxymodel.h"

StableSortProxyModel::StableSortProxyModel() = default;

StableSortProxyModel::~StableSortProxyModel() = default;

bool StableSortProxyModel::lessThan(QModelIndex const& left, QModelIndex const& right) const
{
    if (QSortFilterProxyModel::lessThan(left, right))
        return true;
    if (QSortFilterProxyModel::lessThan(right, left))
        return false;
    // Equal keys: the source's order, the same whichever way the list sorts.
    // (A descending sort asks with the two the other way round.)
    return sortOrder() == Qt::AscendingOrder ? left.row() < right.row() : left.row() > right.row();
}
