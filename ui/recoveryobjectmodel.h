#ifndef QUARN_UI_RECOVERYOBJECTMODEL_H
#define QUARN_UI_RECOVERYOBJECTMODEL_H

#include "ui/recoveryobject.h"
#include "ui/restorefielddata.h"

#include <QAbstractItemModel>
#include <QDateTime>
#include <QList>

#include <boost/shared_ptr.hpp>

// The item model over one tree of recovery objects: columns are the
// displayable fields of the field data, plus the timeline column (pseudo
// field 1000, always last) while the timeline is on. The model owns its root
// and through it every object; an index's internal pointer is the object of
// its row. Check states are computed from the objects on every question; the
// timeline bounds are the envelope of the dates its hosts registered. GUI
// thread only.
class RecoveryObjectModel : public QAbstractItemModel {
    Q_OBJECT

public:
    static constexpr int TIMELINE_FIELD = 1000;

    RecoveryObjectModel();
    ~RecoveryObjectModel() override;

    void setFieldData(boost::shared_ptr<RestoreFieldData> fieldData);
    boost::shared_ptr<RestoreFieldData> fieldData() const { return mpoFieldData; }

    virtual bool addItem(RecoveryObject* item);
    virtual QList<RecoveryObject*> restoreList() const;
    virtual RecoveryObject* parentFor(RecoveryObject* item);
    bool addToModel(RecoveryObject* parent, RecoveryObject* item);

    void setProspectiveParent(RecoveryObject* parent) { mpoProspectiveParent = parent; }
    RecoveryObject* prospectiveParent() const { return mpoProspectiveParent; }
    void itemChanged(RecoveryObject* object);
    void addTimelineDate(RecoveryObject* host, RecoveryObject* entry);
    void resetTimelineBounds();
    bool isTimelineEnabled() const { return mbTimelineEnabled; }
    bool hasItemsSelected() const { return mbItemsSelected; }
    RecoveryObject& root() { return moRoot; }
    QDateTime timelineLowerBound() const { return moLowerBound; }
    QDateTime timelineUpperBound() const { return moUpperBound; }

    QModelIndex indexOf(RecoveryObject const* object) const;
    int checkStateOf(RecoveryObject const* object) const;
    FieldDefinition columnField(int column) const;
    QList<int> const& columns() const { return mtColumns; }

    QModelIndex index(int row, int column, QModelIndex const& parent = QModelIndex()) const override;
    QModelIndex parent(QModelIndex const& index) const override;
    int rowCount(QModelIndex const& parent = QModelIndex()) const override;
    int columnCount(QModelIndex const& parent = QModelIndex()) const override;
    bool hasChildren(QModelIndex const& parent = QModelIndex()) const override;
    QVariant data(QModelIndex const& index, int role = Qt::DisplayRole) const override;
    bool setData(QModelIndex const& index, QVariant const& value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(QModelIndex const& index) const override;

Q_SIGNALS:
    void itemsAboutToBeDeleted(RecoveryObject const& parent);
    void itemsSelectedForRestore(bool selected);
    void timelineEnabled(bool enabled);
    void timelineBoundsChanged(QDateTime lower, QDateTime upper);

public Q_SLOTS:
    virtual void clear();
    bool deleteChildren(RecoveryObject* object);
    virtual void setTimelineEnabled(bool enabled);

protected:
    static RecoveryObject* objectOf(QModelIndex const& index)
    {
        return static_cast<RecoveryObject*>(index.internalPointer());
    }

    RecoveryObject moRoot;
    boost::shared_ptr<RestoreFieldData> mpoFieldData;
    QList<int> mtColumns;
    bool mbItemsSelected = false;
    RecoveryObject* mpoProspectiveParent = nullptr;
    bool mbTimelineEnabled = false;
    QDateTime moLowerBound;
    QDateTime moUpperBound;
};

#endif
