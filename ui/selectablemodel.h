#ifndef QUARN_UI_SELECTABLEMODEL_H
#define QUARN_UI_SELECTABLEMODEL_H

#include <QAbstractListModel>
#include <QList>
#include <QMetaObject>
#include <QPersistentModelIndex>
#include <QPointer>

// A list model that shows another list model behind one leading "<Select>"
// row, for a combo box that starts with no choice. Row n > 0 is the source's
// row n - 1; the source's row, layout, data and reset notifications are
// passed on shifted by that row, so a view's current row keeps naming the
// same source row when the source re-sorts or grows. The source is not
// owned. GUI thread only.
class SelectableModel : public QAbstractListModel {
    Q_OBJECT

public:
    SelectableModel();
    ~SelectableModel() override;

    void setSourceModel(QAbstractItemModel* source);
    QAbstractItemModel* sourceModel() const { return mpoSource; }

    int rowCount(QModelIndex const& parent = QModelIndex()) const override;
    QVariant data(QModelIndex const& index, int role = Qt::DisplayRole) const override;

private:
    void connectSource();
    void sourceLayoutAboutToBeChanged();
    void sourceLayoutChanged();

    QPointer<QAbstractItemModel> mpoSource;
    QList<QMetaObject::Connection> mtConnections;
    // While the source's layout changes: our persistent indexes and the
    // source rows they stood for.
    QModelIndexList mtLayoutOwn;
    QList<QPersistentModelIndex> mtLayoutSource;
};

#endif
