/*
 * Shows either the plain or the grouped model through one proxy that stays in place while its
 * source is swapped. Indexes do not survive a swap, so the view remembers its open rows and
 * current row as object pointers, together with their redirect targets, and turns them back into
 * proxy indexes afterwards. These pointers are dropped when a model announces a deletion. The
 * timeline column is drawn by a delegate of its own, which the view installs, repaints and feeds
 * with mouse moves as the current model's signals require. initialise must run before grouping can
 * be switched.
 */
#include "ui/recoveryobjecttreeview.h"

#include "ui/recoveryobject.h"
#include "ui/recoveryobjectmodel.h"
#include "ui/recoveryobjectmodelgrouped.h"
#include "ui/sizedcolumns.h"
#include "ui/timelinedelegate.h"
#include "ui/timelineheaderview.h"

#include "baselibrary/trace.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMouseEvent>
#include <QTimer>

#include <algorithm>

RecoveryObjectTreeView::RecoveryObjectTreeView()
    : mpoTimelineDelegate(new TimelineDelegate(nullptr)),
      mpoHeader(new TimelineHeaderView(mpoTimelineDelegate, Qt::Horizontal, nullptr))
{
    QTRACE_IN(Quarn::eTraceApplication, << "RecoveryObjectTreeView::RecoveryObjectTreeView");
    setHeader(mpoHeader);
    // fitColumns sets the widths itself and gives the spare room to the timeline, which a
    // stretched last section would override.
    mpoHeader->setStretchLastSection(false);
    QTRACE_OUT(Quarn::eTraceApplication, << "RecoveryObjectTreeView::RecoveryObjectTreeView");
}

RecoveryObjectTreeView::~RecoveryObjectTreeView()
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "RecoveryObjectTreeView::~RecoveryObjectTreeView");
    // The models are shared and may outlive the view, so their signals are cut first. The model is
    // then detached before the delegate goes, leaving no rows to paint with it. Qt views do not
    // own their item delegates, hence the delete.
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
    // setModel creates the selection model, so the connection to currentRowChanged below has to
    // come after it. As the proxy is not exchanged later, that connection holds through every
    // change of grouping.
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
    // Both models are watched at all times, unlike the signals in connectCurrentModel, because the
    // remembered open rows and the counterpart may belong to the model that is not shown.
    connect(mpoPlainModel.get(), &RecoveryObjectModel::itemsAboutToBeDeleted, this,
            &RecoveryObjectTreeView::handleItemsAboutToBeDeleted);
    connect(mpoGroupedModel.get(), &RecoveryObjectModel::itemsAboutToBeDeleted, this,
            &RecoveryObjectTreeView::handleItemsAboutToBeDeleted);
    // Results and opened rows bring text the columns were not sized for.
    connect(mpoProxy.get(), &QAbstractItemModel::rowsInserted, this, &RecoveryObjectTreeView::scheduleFit);
    connect(mpoProxy.get(), &QAbstractItemModel::modelReset, this, &RecoveryObjectTreeView::scheduleFit);
    connect(mpoProxy.get(), &QAbstractItemModel::layoutChanged, this, &RecoveryObjectTreeView::scheduleFit);
    connect(this, &QTreeView::expanded, this, &RecoveryObjectTreeView::scheduleFit);
    mpoSizedColumns = new SizedColumns(mpoHeader);
    // Comes last, as it needs all three pointers; it picks the plain model, gives it to the proxy
    // and connects it.
    setGroupingEnabled(false);
}

// Gathers requests into one fit per pass of the event loop: 500 insertions in a row start one
// timer, and the other 499 return at the pending flag. Once the user has sized a column, no more
// fits are made.
void RecoveryObjectTreeView::scheduleFit()
{
    if (mbFitPending || (mpoSizedColumns && mpoSizedColumns->userSized()))
        return;
    mbFitPending = true;
    QTimer::singleShot(0, this, [this] {
        mbFitPending = false;
        // Asked again, since the user may have dragged a column between the request and the timer.
        if (!mpoSizedColumns || !mpoSizedColumns->userSized())
            fitColumns();
    });
}

// Sizes the columns to their content within a cap of half the viewport, but at least 120. In a
// viewport 1000 wide the cap is 500: hints of 180 for the cells and 90 for the header give 188,
// while a hint of 700 is cut to 500.
void RecoveryObjectTreeView::fitColumns()
{
    if (!model())
        return;
    int const widest = std::max(120, viewport()->width() / 2);
    int const timeline = mpoHeader->timelineSection();
    // updateDelegates sets the header's section but does not clear it when the column goes, so the
    // number is checked against the present columns.
    bool const withTimeline = timeline >= 0 && timeline < model()->columnCount() && !isColumnHidden(timeline) &&
                              isTimelineEnabled();
    int used = 0;
    for (int column = 0; column < model()->columnCount(); ++column) {
        if (isColumnHidden(column) || (withTimeline && column == timeline))
            continue;
        int const width =
            std::min(widest, std::max(sizeHintForColumn(column), mpoHeader->sectionSizeHint(column)) + 8);
        setColumnWidth(column, width);
        used += width;
    }
    // The timeline takes what the others leave, 400 of 1000 if they use 600, but keeps its
    // header's hint when they fill the viewport.
    if (withTimeline)
        setColumnWidth(timeline, std::max(mpoHeader->sectionSizeHint(timeline), viewport()->width() - used));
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
    // Source indexes come from a RecoveryObjectModel, which stores the row's object in the
    // internal pointer.
    return source.isValid() ? static_cast<RecoveryObject*>(source.internalPointer()) : nullptr;
}

// The object must belong to the current model, as indexOf does not check this. The root and
// detached objects give an invalid index.
QModelIndex RecoveryObjectTreeView::proxyIndexOf(RecoveryObject const* object) const
{
    if (object == nullptr || !mpoCurrentModel || !mpoProxy)
        return QModelIndex();
    return mpoProxy->mapFromSource(mpoCurrentModel->indexOf(object));
}

void RecoveryObjectTreeView::connectCurrentModel(bool connectIt)
{
    // Dropping the old connections first also keeps a repeated call from delivering signals twice.
    for (QMetaObject::Connection const& connection : mtModelConnections)
        disconnect(connection);
    mtModelConnections.clear();
    if (!connectIt || !mpoCurrentModel)
        return;
    RecoveryObjectModel* const model = mpoCurrentModel.get();
    // Qt calls slots in the order of connection, so the delegates are up to date before the view
    // passes timelineEnabled on to its own listeners.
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
        // Done while the model is still connected, so that updateDelegates hears of it and takes
        // the header out of timeline mode.
        if (!enabled)
            mpoCurrentModel->setTimelineEnabled(false);
        connectCurrentModel(false);
    }
    if (enabled)
        mpoCurrentModel = mpoGroupedModel;
    else
        mpoCurrentModel = mpoPlainModel;
    // A new source resets the proxy, and with it the view's open rows and current index; both are
    // restored below from the remembered objects.
    mpoProxy->setSourceModel(mpoCurrentModel.get());
    updateDelegates();
    connectCurrentModel(true);
    for (RecoveryObject* const object : std::as_const(mtExpanded)) {
        if (object->model() == mpoCurrentModel.get())
            expand(proxyIndexOf(object));
    }
    // The two trade places: with A current and B its counterpart, B becomes current and A waits
    // for the way back. Without a counterpart the current index becomes invalid, but A is still
    // kept.
    std::swap(mpoCurrentObject, mpoCurrentCounterpart);
    QModelIndex const current = proxyIndexOf(mpoCurrentObject);
    if (selectionModel() != nullptr)
        selectionModel()->setCurrentIndex(current, selectionCommand(current));
}

void RecoveryObjectTreeView::setTimelineEnabled(bool enabled)
{
    // Only switching on is done here. When the model drops the column, its signal leads to
    // updateDelegates, which switches the header's mode off.
    if (enabled)
        mpoHeader->setTimelineMode(true);
    if (mpoCurrentModel)
        mpoCurrentModel->setTimelineEnabled(enabled);
    scheduleFit();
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
                // A null delegate returns the column to the view's default one.
                setItemDelegateForColumn(i, nullptr);
            }
        }
    }
    // Tracking delivers mouse moves without a pressed button, which hovering over timeline entries
    // needs. mouseMoveEvent also takes it as the sign that a timeline is shown.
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
    // The axis belongs to the delegate and no model data has changed, so the view's own slot is
    // called directly instead of having the model emit a signal.
    dataChanged(mpoProxy->index(0, column), mpoProxy->index(rows - 1, column));
}

void RecoveryObjectTreeView::dataChanged(QModelIndex const& topLeft, QModelIndex const& bottomRight,
                                         QList<int> const& roles)
{
    // A one-cell change in the first row is widened by a neighbour, so that
    // the view repaints it rather than take it for a header-only change.
    if (topLeft == bottomRight && topLeft.isValid() && topLeft.row() == 0) {
        // With 6 columns, a change in column 2 is reported as 2 to 3, and one in the last column,
        // 5, as 4 to 5. A model with a single column has no neighbour and passes unchanged.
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

// Runs from the model's deleteChildren while the objects still exist, since isDescendantOf has to
// follow their links. A pointer left behind here would be used at the next change of grouping.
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
    // A negative position means that the pointer is over no entry.
    if (position < 0)
        unsetCursor();
    else
        setCursor(Qt::PointingHandCursor);
}

// Jumps from a timeline mark to the row of the object behind it. Nothing happens if the position
// yields no entry or the entry has no row in the current model.
void RecoveryObjectTreeView::handleTimelineItemClicked(QModelIndex index, int position)
{
    RecoveryObject const* const host = objectAt(index);
    RecoveryObject* const entry = host ? host->timelineEntry(position) : nullptr;
    if (entry == nullptr || !mpoCurrentModel || !mpoCurrentModel->indexOf(entry).isValid())
        return;
    mpoCurrentModel->setTimelineEnabled(false);
    // Looked up only after the timeline is off, because removing the column changes the proxy's
    // layout; the entry pointer outlasts that, whereas the index passed in may not.
    QModelIndex const target = proxyIndexOf(entry);
    selectionModel()->setCurrentIndex(target, selectionCommand(target));
}

void RecoveryObjectTreeView::reemitItemChangedSignal(QModelIndex const& index)
{
    mpoCurrentObject = objectAt(index);
    // The redirect target is remembered as the object to make current when setGroupingEnabled
    // swaps the two.
    if (mpoCurrentObject != nullptr && mpoCurrentObject->redirectTarget() != nullptr)
        mpoCurrentCounterpart = mpoCurrentObject->redirectTarget();
    Q_EMIT currentItemChanged(mpoCurrentObject);
}

void RecoveryObjectTreeView::reemitItemExpandedSignal(QModelIndex const& index)
{
    RecoveryObject* const object = objectAt(index);
    if (object != nullptr) {
        // The target is recorded along with the object, so that a row opened in one model is also
        // open after a change to the other. Collapsing removes both again.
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
            // The delegate needs the cell's rectangle to relate the pointer's position to the
            // entries drawn in it; initViewItemOption does not know the cell.
            option.rect = visualRect(index);
            mpoTimelineDelegate->editorEvent(event, model(), option, index);
        } else {
            // Off the timeline column the delegate hears nothing, so a hand cursor left from an
            // entry is taken back here.
            unsetCursor();
        }
    }
    QTreeView::mouseMoveEvent(event);
}

// QTreeView emits collapsed for a row it closes, which also takes the object out of the remembered
// open rows; an invalid index is ignored.
void RecoveryObjectTreeView::collapseItem(RecoveryObject& object) { collapse(proxyIndexOf(&object)); }
