/*
 * Orders rows by object kind first and by the base class's comparison within a kind.
 */
#include "ui/snapshotproxymodel.h"

#include "ui/recoveryobject.h"

SnapshotProxyModel::SnapshotProxyModel() : QSortFilterProxyModel(nullptr) {}

SnapshotProxyModel::~SnapshotProxyModel() = default;

bool SnapshotProxyModel::hasChildren(QModelIndex const& parent) const
{
    // Asks the source directly, since the base class also looks at the rows present, and an
    // unbrowsed item has none yet.
    return sourceModel() ? sourceModel()->hasChildren(mapToSource(parent)) : false;
}

bool SnapshotProxyModel::lessThan(QModelIndex const& left, QModelIndex const& right) const
{
    auto const* const l = static_cast<RecoveryObject const*>(left.isValid() ? left.internalPointer() : nullptr);
    auto const* const r = static_cast<RecoveryObject const*>(right.isValid() ? right.internalPointer() : nullptr);
    if (!l)
        restoreAssertTrace("poLeft");
    if (!r)
        restoreAssertTrace("poRight");
    if (!l || !r)
        return QSortFilterProxyModel::lessThan(left, right);
    int const lk = l->effectiveType();
    int const rk = r->effectiveType();
    if (lk == rk) {
        if (lk == eSnapshot && left.column() == 0)
            return !QSortFilterProxyModel::lessThan(left, right);
        return QSortFilterProxyModel::lessThan(left, right);
    }
    // The operands are swapped on purpose: the kind with the larger effectiveType() comes first in
    // ascending order.
    return rk < lk;
}
