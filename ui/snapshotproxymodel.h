#ifndef QUARN_UI_SNAPSHOTPROXYMODEL_H
#define QUARN_UI_SNAPSHOTPROXYMODEL_H

#include <QSortFilterProxyModel>

// The browse view's sort proxy over a recovery object model: rows of
// different kinds stay apart (snapshots, then directories, then files in
// ascending order), snapshots sort newest first in the first column, and an
// unbrowsed snapshot or directory keeps its expander. Holds no state of its
// own.
class SnapshotProxyModel : public QSortFilterProxyModel {
public:
    SnapshotProxyModel();
    ~SnapshotProxyModel() override;

    bool hasChildren(QModelIndex const& parent = QModelIndex()) const override;

protected:
    bool lessThan(QModelIndex const& left, QModelIndex const& right) const override;
};

#endif
