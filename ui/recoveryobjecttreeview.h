#ifndef QUARN_UI_RECOVERYOBJECTTREEVIEW_H
#define QUARN_UI_RECOVERYOBJECTTREEVIEW_H

#include "filtertools/capturebrowse/columncontextmenu.h"

#include <QSet>
#include <QSortFilterProxyModel>
#include <QTreeView>

#include <boost/shared_ptr.hpp>

class RecoveryObject;
class RecoveryObjectModel;
class RecoveryObjectModelGrouped;
class SizedColumns;
class TimelineDelegate;
class TimelineHeaderView;

// The result tree of a search or browse tab: shows the tab's plain or grouped
// model through its sort proxy, switches between the two keeping the
// expanded rows and the current row, draws the timeline column under the
// timeline header, and turns index signals into object signals.
//
// Invariants: the expanded set holds every object the user expanded together
// with its counterpart, and never an object whose parent's children were
// deleted; the current object and counterpart are null or alive. The
// delegate and header live as long as the view. GUI thread only.
class RecoveryObjectTreeView : public QTreeView {
    Q_OBJECT

public:
    RecoveryObjectTreeView();
    ~RecoveryObjectTreeView() override;

    void initialise(boost::shared_ptr<RecoveryObjectModel> plain, boost::shared_ptr<RecoveryObjectModelGrouped> grouped,
                    boost::shared_ptr<QSortFilterProxyModel> proxy);

    boost::shared_ptr<RecoveryObjectModel> currentModel() const { return mpoCurrentModel; }
    TimelineDelegate* timelineDelegate() const { return mpoTimelineDelegate; }
    TimelineHeaderView* timelineHeader() const { return mpoHeader; }
    bool isTimelineEnabled() const;
    RecoveryObject* objectAt(QModelIndex const& proxyIndex) const;
    QModelIndex proxyIndexOf(RecoveryObject const* object) const;
    RecoveryObject* currentObject() const { return mpoCurrentObject; }
    QSet<RecoveryObject*> const& expandedObjects() const { return mtExpanded; }
    // Sizes the columns to what they show: each to its contents and title,
    // none wider than half the view, the timeline given the width that is
    // left. Done by itself as results arrive and rows open, until the user
    // sizes a column himself.
    void fitColumns();

Q_SIGNALS:
    void currentItemChanged(RecoveryObject* object);
    void itemExpanded(RecoveryObject* object);
    void itemCollapsed(RecoveryObject* object);
    void itemsSelectedForRestore(bool selected);
    void timelineEnabled(bool enabled);

public Q_SLOTS:
    void collapseItem(RecoveryObject& object);
    void setGroupingEnabled(bool enabled);
    void setTimelineEnabled(bool enabled);

protected:
    // Moves over the timeline column reach its delegate, which reports the
    // dot under the mouse.
    void mouseMoveEvent(QMouseEvent* event) override;

protected Q_SLOTS:
    void dataChanged(QModelIndex const& topLeft, QModelIndex const& bottomRight,
                     QList<int> const& roles = QList<int>()) override;

private Q_SLOTS:
    void handleItemsAboutToBeDeleted(RecoveryObject const& parent);
    void updateDelegates();
    void repaintTimeline();
    void handleTimelineItemHover(QModelIndex index, int position);
    void handleTimelineItemClicked(QModelIndex index, int position);
    void reemitItemChangedSignal(QModelIndex const& index);
    void reemitItemExpandedSignal(QModelIndex const& index);
    void reemitItemCollapsedSignal(QModelIndex const& index);

private:
    void connectCurrentModel(bool connectIt);
    // Asks for fitColumns once the events of the moment are handled.
    void scheduleFit();

    ColumnContextMenu moColumnMenu;
    boost::shared_ptr<QSortFilterProxyModel> mpoProxy;
    boost::shared_ptr<RecoveryObjectModel> mpoPlainModel;
    boost::shared_ptr<RecoveryObjectModelGrouped> mpoGroupedModel;
    boost::shared_ptr<RecoveryObjectModel> mpoCurrentModel;
    TimelineDelegate* mpoTimelineDelegate;
    TimelineHeaderView* mpoHeader;
    QSet<RecoveryObject*> mtExpanded;
    RecoveryObject* mpoCurrentObject = nullptr;
    RecoveryObject* mpoCurrentCounterpart = nullptr;
    QList<QMetaObject::Connection> mtModelConnections;
    // Whether the user has sized a column (the view then leaves the sizes
    // alone), and whether a fit is pending.
    SizedColumns* mpoSizedColumns = nullptr;
    bool mbFitPending = false;
};

#endif
