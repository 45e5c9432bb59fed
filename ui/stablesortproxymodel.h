#ifndef QUARN_UI_STABLESORTPROXYMODEL_H
#define QUARN_UI_STABLESORTPROXYMODEL_H

#include <QSortFilterProxyModel>

// A sort proxy in which rows whose keys are equal keep the order of the
// source model: a row that changes (an item ticked for restore) is sorted in
// again among its equals at its own place, where the plain proxy put it after
// them, so that a list whose keys tie moved under the pointer with each tick.
// Holds no state of its own.
class StableSortProxyModel : public QSortFilterProxyModel {
public:
    StableSortProxyModel();
    ~StableSortProxyModel() override;

protected:
    bool lessThan(QModelIndex const& left, QModelIndex const& right) const override;
};

#endif
