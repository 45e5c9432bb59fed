#ifndef QUARN_UI_NOTIFICATIONCRITERIAMODEL_H
#define QUARN_UI_NOTIFICATIONCRITERIAMODEL_H

#include "ui/logfielddata.h"
#include "ui/notificationcriteriaobject.h"

#include <QAbstractTableModel>
#include <QIcon>
#include <QList>

// The table of notification conditions: one row per condition, in the
// management dialog's order; columns action, ignore further matches and
// methods, then one column per displayable field of the field data (column n
// shows displayable field n - 3). Cells are read-only. The rows are shared
// with the dialog, which keeps its own file form in the same order.
class NotificationCriteriaModel : public QAbstractTableModel {
    Q_OBJECT

public:
    // The role that gives a flag column as 1 or 0.
    static int const FLAG_ROLE = Qt::UserRole + 123;

    explicit NotificationCriteriaModel(LogFieldDataPtr const& fieldData);
    ~NotificationCriteriaModel() override;

    int rowCount(QModelIndex const& parent = QModelIndex()) const override;
    int columnCount(QModelIndex const& parent = QModelIndex()) const override;
    QVariant data(QModelIndex const& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    bool addItems(QList<NotificationCriteriaObjectPtr> const& items);
    void swapCriteria(int a, int b);
    void removeCriteria(int row);
    NotificationCriteriaObjectPtr criteriaAt(int row) const { return mtRows.at(row); }

private:
    QVariant fieldData(int column, NotificationCriteriaObject const& object, int role) const;

    QList<NotificationCriteriaObjectPtr> mtRows;
    LogFieldDataPtr mpoFieldData;
    QIcon moLevel1Icon;
    QIcon moLevel2Icon;
    QIcon moLevel3Icon;
    QIcon moLevel4Icon;
    QIcon moEmptyIcon;
};

#endif
