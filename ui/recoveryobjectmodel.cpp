/*
 * Presents a tree of recovery objects to Qt views, one row per object and one column per
 * displayable field. Objects enter through addItem, which asks the virtual parentFor for a place
 * and leaves the insertion to addToModel; deleteChildren takes them out again after warning
 * listeners. Reading calls get the object back from the index's internal pointer, with an invalid
 * index standing for the root. Ticks spread downwards in setData and are summed up by
 * checkStateOf. The timeline adds one more column, and date bounds that widen as entries are
 * registered and start afresh when it is switched.
 */
#include "ui/recoveryobjectmodel.h"

#include "baselibrary/trace.h"

RecoveryObjectModel::RecoveryObjectModel() : moRoot(this, boost::shared_ptr<RestoreFieldData>())
{
    moRoot.setRoot();
}

RecoveryObjectModel::~RecoveryObjectModel()
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "RecoveryObjectModel::~RecoveryObjectModel");
    // The objects reach back to the model while they go; empty the tree while
    // the model is still whole.
    moRoot.deleteChildren();
}

void RecoveryObjectModel::setFieldData(boost::shared_ptr<RestoreFieldData> fieldData)
{
    mpoFieldData = std::move(fieldData);
    if (mpoFieldData)
        mtColumns += mpoFieldData->displayableFields();
}

bool RecoveryObjectModel::addItem(RecoveryObject* item)
{
    // The grouped model may insert group rows while it looks for the parent, so the place is
    // settled before addToModel counts the children. When the result is false, no parent has taken
    // the item and it stays with the caller.
    RecoveryObject* const parent = parentFor(item);
    if (!parent)
        return false;
    return addToModel(parent, item);
}

QList<RecoveryObject*> RecoveryObjectModel::restoreList() const
{
    return moRoot.createRestoreList();
}

RecoveryObject* RecoveryObjectModel::parentFor(RecoveryObject*)
{
    // Null in a fresh model, whose addItem then returns false until setProspectiveParent or
    // clear() has supplied a parent.
    return mpoProspectiveParent;
}

bool RecoveryObjectModel::addToModel(RecoveryObject* parent, RecoveryObject* item)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Adding to basic model");
    // Tested before beginInsertRows, because an announced insertion cannot be withdrawn.
    if (!parent || !parent->accepts(item)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Insert operation failed for new node");
        return false;
    }
    // New rows go last: with 3 children, the announced range is 3 to 3. The parent must already be
    // in the tree, since indexOf gives a detached object the same invalid index as the root and
    // views would take the row for a top-level one.
    int const n = parent->childCount();
    beginInsertRows(indexOf(parent), n, n);
    parent->addItem(item);
    endInsertRows();
    QTRACE(Quarn::eTraceApplication, TraceTesting, << "Created new tree node");
    return true;
}

bool RecoveryObjectModel::deleteChildren(RecoveryObject* object)
{
    if (!object)
        return false;
    if (object->childCount() == 0) {
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Nothing to delete");
        return true;
    }
    beginRemoveRows(indexOf(object), 0, object->childCount() - 1);
    // Listeners such as the tree view walk the parent links to find the pointers they must drop,
    // so the objects have to be alive at this point.
    Q_EMIT itemsAboutToBeDeleted(*object);
    // A prospective parent below the emptied object would be left dangling; the object itself
    // survives and takes over.
    if (mpoProspectiveParent && mpoProspectiveParent != object && mpoProspectiveParent->isDescendantOf(object))
        mpoProspectiveParent = object;
    object->deleteChildren();
    endRemoveRows();
    // The last ticked objects may have gone with the children, so the flag is worked out anew from
    // what is left.
    mbItemsSelected = !restoreList().isEmpty();
    Q_EMIT itemsSelectedForRestore(mbItemsSelected);
    QTRACE(Quarn::eTraceApplication, TraceTesting, << "Deleted items children");
    return true;
}

void RecoveryObjectModel::itemChanged(RecoveryObject* object)
{
    // The root and objects outside the tree have no row to announce, and without columns there is
    // no last cell.
    if (!object || object == &moRoot || !object->parentObject() || mtColumns.isEmpty())
        return;
    QModelIndex const first = indexOf(object);
    Q_EMIT dataChanged(first, first.siblingAtColumn(columnCount() - 1));
}

// Widens the bounds to hold the entry's date. Entries of 10, 5, 8 and 20 May, in that order, give
// lower 10 without an upper bound, then 5 to 10, then no change, then 5 to 20.
void RecoveryObjectModel::addTimelineDate(RecoveryObject* host, RecoveryObject* entry)
{
    if (!mbTimelineEnabled)
        return;
    QDateTime const t = entry->pointInTime();
    if (!moLowerBound.isValid() || t < moLowerBound) {
        // A lone date is held as the lower bound only; when an earlier one arrives, it moves up
        // instead of being lost.
        if (moLowerBound.isValid() && !moUpperBound.isValid())
            moUpperBound = moLowerBound;
        moLowerBound = t;
    } else if (!moUpperBound.isValid() || t > moUpperBound) {
        moUpperBound = t;
    } else {
        // No bounds signal goes out for a date inside the range, so the host's timeline cell is
        // announced by itself to show the new entry.
        if (host && host->parentObject() && !mtColumns.isEmpty()) {
            QModelIndex const cell = indexOf(host).siblingAtColumn(columnCount() - 1);
            Q_EMIT dataChanged(cell, cell);
        }
        return;
    }
    QTRACE(Quarn::eTraceApplication, TraceDebug,
           << "Timeline bounds updated:" << moLowerBound.toString() << moUpperBound.toString());
    Q_EMIT timelineBoundsChanged(moLowerBound, moUpperBound);
}

void RecoveryObjectModel::resetTimelineBounds()
{
    // Invalid dates stand for no bounds; if there are none already, listeners have nothing to
    // learn.
    if (!moLowerBound.isValid() && !moUpperBound.isValid())
        return;
    moLowerBound = QDateTime();
    moUpperBound = QDateTime();
    Q_EMIT timelineBoundsChanged(QDateTime(), QDateTime());
}

void RecoveryObjectModel::clear()
{
    // Set ahead of the deletion, so that the pointer does not refer to an object that is about to
    // go.
    mpoProspectiveParent = &moRoot;
    deleteChildren(&moRoot);
    resetTimelineBounds();
    // The rows are already gone, but the tree view resets its timeline delegate on
    // modelAboutToBeReset, which the removal does not send.
    beginResetModel();
    endResetModel();
}

void RecoveryObjectModel::setTimelineEnabled(bool enabled)
{
    // Without this, switching on twice would append a second timeline column.
    if (enabled == mbTimelineEnabled)
        return;
    mbTimelineEnabled = enabled;
    resetTimelineBounds();
    // The layout signals after the column change make sort proxies remap the
    // rows below the top level, whose column counts the column signals alone
    // leave stale.
    if (enabled) {
        int const n = static_cast<int>(mtColumns.size());
        beginInsertColumns(QModelIndex(), n, n);
        if (mpoFieldData) {
            FieldDefinition timeline;
            timeline.luceneName = QStringLiteral("Timeline");
            timeline.displayName = tr("Timeline");
            // The tree view's updateDelegates recognises the timeline column by this data type.
            timeline.dataType = eDataTypeIgnored;
            timeline.isDisplayable = true;
            mpoFieldData->addField(TIMELINE_FIELD, timeline);
        }
        // The column must stay last: addTimelineDate repaints the last cell, and switching off
        // removes the last column.
        mtColumns.append(TIMELINE_FIELD);
        endInsertColumns();
        Q_EMIT layoutAboutToBeChanged();
        Q_EMIT layoutChanged();
    } else if (!mtColumns.isEmpty() && mtColumns.last() == TIMELINE_FIELD) {
        int const n = static_cast<int>(mtColumns.size());
        beginRemoveColumns(QModelIndex(), n - 1, n - 1);
        if (mpoFieldData)
            mpoFieldData->removeField(TIMELINE_FIELD);
        mtColumns.removeLast();
        endRemoveColumns();
        Q_EMIT layoutAboutToBeChanged();
        Q_EMIT layoutChanged();
    } else {
        restoreAssertTrace("false");
    }
    // Sent after the column change, because the tree view looks through the columns when it hears
    // this.
    Q_EMIT timelineEnabled(enabled);
}

QModelIndex RecoveryObjectModel::indexOf(RecoveryObject const* object) const
{
    if (!object || object == &moRoot || !object->parentObject())
        return QModelIndex();
    return createIndex(object->row(), 0, const_cast<RecoveryObject*>(object));
}

// Sums up an object and its whole subtree. A version group counts as ticked itself, so its
// versions decide: 3 of 3 ticked gives Checked, 1 of 3 gives PartiallyChecked, none gives
// Unchecked. For other kinds the object's own tick counts too, so an unticked folder whose
// children are all ticked is PartiallyChecked.
int RecoveryObjectModel::checkStateOf(RecoveryObject const* object) const
{
    bool all = object->isChecked() || object->kind() == eVersionGroup;
    bool any = false;
    for (int i = 0; i < object->childCount(); ++i) {
        int const s = checkStateOf(object->child(i));
        all = all && s == Qt::Checked;
        any = any || s != Qt::Unchecked;
    }
    return all ? Qt::Checked : any ? Qt::PartiallyChecked : Qt::Unchecked;
}

FieldDefinition RecoveryObjectModel::columnField(int column) const
{
    if (!mpoFieldData || column < 0 || column >= mtColumns.size())
        return FieldDefinition();
    return mpoFieldData->fieldData(mtColumns.at(column));
}

QModelIndex RecoveryObjectModel::index(int row, int column, QModelIndex const& parent) const
{
    // hasIndex measures against rowCount and columnCount, so a parent index outside column 0
    // yields no children here either.
    if (!hasIndex(row, column, parent))
        return QModelIndex();
    RecoveryObject const* const p = parent.isValid() ? objectOf(parent) : &moRoot;
    RecoveryObject* const c = p->child(row);
    return c ? createIndex(row, column, c) : QModelIndex();
}

QModelIndex RecoveryObjectModel::parent(QModelIndex const& index) const
{
    if (!index.isValid()) {
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "This is the root node, which has no parent");
        return QModelIndex();
    }
    RecoveryObject* const p = objectOf(index)->parentObject();
    // Top-level objects hang under the root, which views know only as the invalid index.
    if (!p || p == &moRoot)
        return QModelIndex();
    return createIndex(p->row(), 0, p);
}

int RecoveryObjectModel::rowCount(QModelIndex const& parent) const
{
    if (parent.isValid())
        return parent.column() == 0 ? objectOf(parent)->childCount() : 0;
    return moRoot.childCount();
}

int RecoveryObjectModel::columnCount(QModelIndex const&) const
{
    return static_cast<int>(mtColumns.size());
}

bool RecoveryObjectModel::hasChildren(QModelIndex const& parent) const
{
    if (!parent.isValid())
        return moRoot.childCount() > 0;
    if (parent.column() != 0)
        return false;
    RecoveryObject const* const object = objectOf(parent);
    int const kind = object->effectiveType();
    // A directory or snapshot that is not fully browsed counts as having children, so a view lets
    // the user open it before any child is known.
    if (kind == eBackupDirectory || kind == eSnapshot)
        return object->childCount() > 0 || object->effectiveStatus() != eBrowseComplete;
    return object->childCount() > 0;
}

QVariant RecoveryObjectModel::data(QModelIndex const& index, int role) const
{
    if (!index.isValid() || index.column() >= mtColumns.size())
        return QVariant();
    RecoveryObject const* const object = objectOf(index);
    int const field = mtColumns.at(index.column());
    bool const timeline = field == TIMELINE_FIELD;
    switch (role) {
    case Qt::DisplayRole:
        return timeline ? QVariant(object->timelineValues(0)) : object->displayDatum(field);
    case Qt::DecorationRole:
        return index.column() == 0 ? QVariant(object->icon()) : QVariant();
    case Qt::ToolTipRole: {
        if (timeline)
            return object->timelineValues(1);
        QVariant const tip = object->toolTipDatum(field);
        // A tip that would only repeat the cell's text is withheld.
        return tip == object->displayDatum(field) ? QVariant() : tip;
    }
    case Qt::BackgroundRole:
        return timeline ? QVariant(object->timelineValues(2)) : QVariant();
    case Qt::CheckStateRole:
        return index.column() == 0 ? QVariant(checkStateOf(object)) : QVariant();
    case Qt::UserRole:
        return object->getDatum(field);
    default:
        return QVariant();
    }
}

bool RecoveryObjectModel::setData(QModelIndex const& index, QVariant const& value, int role)
{
    // UserRole marks the calls this method makes for descendants: they tick the object and
    // announce its own cell, but leave the ancestors and the selection signal to the outermost
    // call.
    if ((role != Qt::CheckStateRole && role != Qt::UserRole) || !index.isValid())
        return QAbstractItemModel::setData(index, value, role);
    RecoveryObject* const object = objectOf(index);
    bool const checked = value.toInt() == Qt::Checked;
    // In a snapshot, an object cannot be unticked under a ticked parent. Unticking the parent
    // still reaches its children, because its own tick is already off when they are visited.
    if (object->isInSnapshot() && object->parentObject()->isChecked() && !checked)
        return false;
    object->setChecked(checked);
    QModelIndex const own = index.siblingAtColumn(0);
    Q_EMIT dataChanged(own, own);
    if (role == Qt::CheckStateRole) {
        for (QModelIndex up = own.parent(); up.isValid(); up = up.parent())
            Q_EMIT dataChanged(up, up);
    }
    for (int i = 0; i < object->childCount(); ++i)
        setData(indexOf(object->child(i)), value, Qt::UserRole);
    if (role == Qt::CheckStateRole) {
        // One tick settles the answer; only unticking calls for a search through the rest of the
        // tree.
        if (checked)
            mbItemsSelected = true;
        else if (restoreList().isEmpty())
            mbItemsSelected = false;
        Q_EMIT itemsSelectedForRestore(mbItemsSelected);
    }
    return true;
}

QVariant RecoveryObjectModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < mtColumns.size())
        return columnField(section).displayName;
    return QVariant();
}

Qt::ItemFlags RecoveryObjectModel::flags(QModelIndex const& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags result = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    RecoveryObject const* const object = objectOf(index);
    if (!object)
        return result;
    int const kind = object->effectiveType();
    // Kinds are tested as bits here. Groupers can be selected but get no check box flags.
    if (kind & eGrouper)
        return result;
    if (!(kind & eVersionGroup))
        result |= Qt::ItemIsUserCheckable;
    if (!(kind & eItem))
        result |= Qt::ItemIsAutoTristate;
    return result;
}
