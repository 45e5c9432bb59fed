#include "ui/recoveryobjecttreeview.h"

#include "ui/recoveryobject.h"
#include "ui/recoveryobjectmodel.h"
#include "ui/recoveryobjectmodelgrouped.h"
#include "ui/timelinedelegate.h"
#include "ui/timelineheaderview.h"

#include "baselibrary/trace.h"

#include <QItemSelectionModel>
#include <QMouseEvent>

RecoveryObjectTreeView::RecoveryObjectTreeView()
    : mpoTimelineDelegate(new TimelineDelegate(nullptr)),
      mpoHeader(new TimelineHeaderView(mpoTimelineDelegate, Qt::Horizontal, nullptr))
{
    QTRACE_IN(Quarn::eTraceApplication, << "RecoveryObjectTreeView::RecoveryObjectTreeView");
    setHeader(mpoHeader);
    mpoHeader->setStretchLastSection(false);
    QTRACE_OUT(Quarn::eTraceApplication, << "RecoveryObjectTreeView::RecoveryObjectTreeView");
}

RecoveryObjectTreeView::~RecoveryObjectTreeView()
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "RecoveryObjectTreeView::~RecoveryObjectTreeView");
    connectCurrentModel(false);
    setModel(nullptr);
    mtExpanded.clear();
    delete mpoTimelineDelegate;
    mpoTimelineDelegate = nullptr;
}

void RecoveryObjectTreeView::initialise(boost::shared_ptr<RecoveryObjectModel> plain,
                                        boost::shared_ptr<RecoveryObjectModelGrouped> grouped,
                                        boost::shared_ptr<QSortFilterProxyModel> proxy)
{
    mpoPlainModel = plain;
    mpoGroupedModel = grouped;
    mpoProxy = proxy;
    setModel(mpoProxy.get());
    moColumnMenu.setHeader(mpoHeader);
    setAllColumnsShowFocus(true);
    setAlternatingRowColors(true);
    setSortingEnabled(true);
    setUniformRowHeights(true);
    connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &RecoveryObjectTreeView::reemitItemChangedSignal);
    connect(this, &QTreeView::expanded, this, &RecoveryObjectTreeView::reemitItemExpandedSignal);
    connect(this, &QTreeView::collapsed, this, &RecoveryObjectTreeView::reemitItemCollapsedSignal);
    connect(mpoTimelineDelegate, &TimelineDelegate::axisUpdated, this, &RecoveryObjectTreeView::repaintTimeline);
    connect(mpoTimelineDelegate, &TimelineDelegate::timelineItemHoveredOver, this,
            &RecoveryObjectTreeView::handleTimelineItemHover);
    connect(mpoTimelineDelegate, &TimelineDelegate::timelineItemClicked, this,
            &RecoveryObjectTreeView::handleTimelineItemClicked);
    connect(mpoPlainModel.get(), &RecoveryObjectModel::itemsAboutToBeDeleted, this,
            &RecoveryObjectTreeView::handleItemsAboutToBeDeleted);
    connect(mpoGroupedModel.get(), &RecoveryObjectModel::itemsAboutToBeDeleted, this,
            &RecoveryObjectTreeView::handleItemsAboutToBeDeleted);
    setGroupingEnabled(false);
}

bool RecoveryObjectTreeView::isTimelineEnabled() const
{
    return mpoCurrentModel && mpoCurrentModel->isTimelineEnabled();
}

RecoveryObject* RecoveryObjectTreeView::objectAt(QModelIndex const& proxyIndex) const
{
    if (!proxyIndex.isValid() || !mpoProxy)
        return nullptr;
    QModelIndex const source = mpoProxy->mapToSource(proxyIndex);
    return source.isValid() ? static_cast<RecoveryObject*>(source.internalPointer()) : nullptr;
}

QModelIndex RecoveryObjectTreeView::proxyIndexOf(RecoveryObject const* object) const
{
    if (object == nullptr || !mpoCurrentModel || !mpoProxy)
        return QModelIndex();
    return mpoProxy->mapFromSource(mpoCurrentModel->indexOf(object));
}

void RecoveryObjectTreeView::connectCurrentModel(bool connectIt)
{
    for (QMetaObject::Connection const& connection : mtModelConnections)
        disconnect(connection);
    mtModelConnections.clear();
    if (!connectIt || !mpoCurrentModel)
        return;
    RecoveryObjectModel* const model = mpoCurrentModel.get();
    mtModelConnections << connect(model, &RecoveryObjectModel::timelineEnabled, this,
                                  &RecoveryObjectTreeView::updateDelegates)
                       << connect(model, &RecoveryObjectModel::timelineEnabled, this,
                                  &RecoveryObjectTreeView::timelineEnabled)
                       << connect(model, &RecoveryObjectModel::timelineBoundsChanged, mpoTimelineDelegate,
                                  &TimelineDelegate::setDataBounds)
                       << connect(model, &QAbstractItemModel::modelAboutToBeReset, mpoTimelineDelegate,
                                  qOverload<>(&TimelineDelegate::resetView))
                       << connect(model, &RecoveryObjectModel::itemsSelectedForRestore, this,
                                  &RecoveryObjectTreeView::itemsSelectedForRestore);
}

void RecoveryObjectTreeView::setGroupingEnabled(bool enabled)
{
    if (!mpoPlainModel || !mpoGroupedModel || !mpoProxy)
        return;
    if (mpoCurrentModel) {
        if (!enabled)
            mpoCurrentModel->setTimelineEnabled(false);
        connectCurrentModel(false);
    }
    if (enabled)
        mpoCurrentModel = mpoGroupedModel;
    else
        mpoCurrentModel = mpoPlainModel;
    mpoProxy->setSourceModel(mpoCurrentModel.get());
    updateDelegates();
    connectCurrentModel(true);
    for (RecoveryObject* const object : std::as_const(mtExpanded)) {
        if (object->model() == mpoCurrentModel.get())
            expand(proxyIndexOf(object));
    }
    std::swap(mpoCurrentObject, mpoCurrentCounterpart);
    QModelIndex const current = proxyIndexOf(mpoCurrentObject);
    if (selectionModel() != nullptr)
        selectionModel()->setCurrentIndex(current, selectionCommand(current));
}

void RecoveryObjectTreeView::setTimelineEnabled(bool enabled)
{
    if (enabled)
        mpoHeader->setTimelineMode(true);
    if (mpoCurrentModel)
        mpoCurrentModel->setTimelineEnabled(enabled);
}

void RecoveryObjectTreeView::updateDelegates()
{
    bool timeline = false;
    if (mpoCurrentModel) {
        int const columns = mpoCurrentModel->columnCount();
        for (int i = 0; i < columns; ++i) {
            if (mpoCurrentModel->columnField(i).dataType == eDataTypeIgnored) {
                setItemDelegateForColumn(i, mpoTimelineDelegate);
                mpoHeader->setTimelineSection(i);
                timeline = true;
            } else {
                setItemDelegateForColumn(i, nullptr);
            }
        }
    }
    setMouseTracking(timeline);
    if (!timeline) {
        mpoHeader->setTimelineMode(false);
        unsetCursor();
    }
}

void RecoveryObjectTreeView::repaintTimeline()
{
    if (!mpoProxy || mpoHeader->timelineSection() < 0)
        return;
    int const rows = mpoProxy->rowCount();
    int const column = mpoHeader->timelineSection();
    if (rows == 0 || column >= mpoProxy->columnCount())
        return;
    dataChanged(mpoProxy->index(0, column), mpoProxy->index(rows - 1, column));
}

void RecoveryObjectTreeView::dataChanged(QModelIndex const& topLeft, QModelIndex const& bottomRight,
                                         QList<int> const& roles)
{
    // A one-cell change in the first row is widened by a neighbour, so that
    // the view repaints it rather than take it for a header-only change.
    if (topLeft == bottomRight && topLeft.isValid() && topLeft.row() == 0) {
        QAbstractItemModel const* const model = topLeft.model();
        int const last = model->columnCount(topLeft.parent()) - 1;
        if (topLeft.column() < last) {
            QTreeView::dataChanged(topLeft, topLeft.siblingAtColumn(topLeft.column() + 1), roles);
            return;
        }
        if (last > 0) {
            QTreeView::dataChanged(topLeft.siblingAtColumn(topLeft.column() - 1), topLeft, roles);
            return;
        }
    }
    QTreeView::dataChanged(topLeft, bottomRight, roles);
}

void RecoveryObjectTreeView::handleItemsAboutToBeDeleted(RecoveryObject const& parent)
{
    for (auto it = mtExpanded.begin(); it != mtExpanded.end();) {
        if ((*it)->isDescendantOf(&parent))
            it = mtExpanded.erase(it);
        else
            ++it;
    }
    if (mpoCurrentObject != nullptr && mpoCurrentObject->isDescendantOf(&parent))
        mpoCurrentObject = nullptr;
    if (mpoCurrentCounterpart != nullptr && mpoCurrentCounterpart->isDescendantOf(&parent))
        mpoCurrentCounterpart = nullptr;
}

void RecoveryObjectTreeView::handleTimelineItemHover(QModelIndex, int position)
{
    if (position < 0)
        unsetCursor();
    else
        setCursor(Qt::PointingHandCursor);
}

void RecoveryObjectTreeView::handleTimelineItemClicked(QModelIndex index, int position)
{
    RecoveryObject const* const host = objectAt(index);
    RecoveryObject* const entry = host ? host->timelineEntry(position) : nullptr;
    if (entry == nullptr || !mpoCurrentModel || !mpoCurrentModel->indexOf(entry).isValid())
        return;
    mpoCurrentModel->setTimelineEnabled(false);
    QModelIndex const target = proxyIndexOf(entry);
    selectionModel()->setCurrentIndex(target, selectionCommand(target));
}

void RecoveryObjectTreeView::reemitItemChangedSignal(QModelIndex const& index)
{
    mpoCurrentObject = objectAt(index);
    if (mpoCurrentObject != nullptr && mpoCurrentObject->redirectTarget() != nullptr)
        mpoCurrentCounterpart = mpoCurrentObject->redirectTarget();
    Q_EMIT currentItemChanged(mpoCurrentObject);
}

void RecoveryObjectTreeView::reemitItemExpandedSignal(QModelIndex const& index)
{
    RecoveryObject* const object = objectAt(index);
    if (object != nullptr) {
        mtExpanded.insert(object);
        if (object->redirectTarget() != nullptr)
            mtExpanded.insert(object->redirectTarget());
    }
    Q_EMIT itemExpanded(object);
}

void RecoveryObjectTreeView::reemitItemCollapsedSignal(QModelIndex const& index)
{
    RecoveryObject* const object = objectAt(index);
    if (object != nullptr) {
        mtExpanded.remove(object);
        if (object->redirectTarget() != nullptr)
            mtExpanded.remove(object->redirectTarget());
    }
    Q_EMIT itemCollapsed(object);
}

void RecoveryObjectTreeView::mouseMoveEvent(QMouseEvent* event)
{
    int const section = mpoHeader->timelineSection();
    if (hasMouseTracking() && section >= 0 && model() != nullptr) {
        QModelIndex const index = indexAt(event->position().toPoint());
        if (index.isValid() && index.column() == section) {
            QStyleOptionViewItem option;
            initViewItemOption(&option);
            option.rect = visualRect(index);
            mpoTimelineDelegate->editorEvent(event, model(), option, index);
        } else {
            unsetCursor();
        }
    }
    QTreeView::mouseMoveEvent(event);
}

void RecoveryObjectTreeView::collapseItem(RecoveryObject& object) { collapse(proxyIndexOf(&object)); }
