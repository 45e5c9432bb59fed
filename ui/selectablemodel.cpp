/*
 * Presents a source model's top-level rows one row lower, leaving row 0 for the prompt.
 * setSourceModel() swaps the source inside a model reset, and connectSource() forwards the
 * source's signals, keeping the connections for the next swap or the destructor. Qt needs each
 * begin call matched by its end call, so both handlers of a pair apply the same parent test. A
 * layout change is carried by two member lists, filled when it is announced and used up when it is
 * done.
 */
#include "ui/selectablemodel.h"

#include "baselibrary/trace.h"

#include <QApplication>

SelectableModel::SelectableModel()
{
    QTRACE_IN(Quarn::eTraceApplication, << "SelectableModel::SelectableModel");
    QTRACE_OUT(Quarn::eTraceApplication, << "SelectableModel::SelectableModel");
}

// The handlers use this class's members, which are already gone when QObject's own destructor
// would drop the connections, so they are cut here.
SelectableModel::~SelectableModel()
{
    for (auto const& connection : std::as_const(mtConnections))
        disconnect(connection);
}

// A null source is accepted and leaves just the prompt row. The old connections go first, or the
// former source would still shift rows here.
void SelectableModel::setSourceModel(QAbstractItemModel* source)
{
    beginResetModel();
    for (auto const& connection : std::as_const(mtConnections))
        disconnect(connection);
    mtConnections.clear();
    mpoSource = source;
    if (mpoSource)
        connectSource();
    endResetModel();
}

void SelectableModel::connectSource()
{
    QAbstractItemModel* const s = mpoSource;
    auto add = [this](QMetaObject::Connection c) { mtConnections.append(c); };
    // Source rows 0 to 1 are announced as rows 1 to 2. Rows inserted below a parent are ignored,
    // because this list shows top-level rows only.
    add(connect(s, &QAbstractItemModel::rowsAboutToBeInserted, this,
                [this](QModelIndex const& parent, int first, int last) {
                    if (!parent.isValid())
                        beginInsertRows(QModelIndex(), first + 1, last + 1);
                }));
    add(connect(s, &QAbstractItemModel::rowsInserted, this, [this](QModelIndex const& parent, int, int) {
        if (!parent.isValid())
            endInsertRows();
    }));
    add(connect(s, &QAbstractItemModel::rowsAboutToBeRemoved, this,
                [this](QModelIndex const& parent, int first, int last) {
                    if (!parent.isValid())
                        beginRemoveRows(QModelIndex(), first + 1, last + 1);
                }));
    add(connect(s, &QAbstractItemModel::rowsRemoved, this, [this](QModelIndex const& parent, int, int) {
        if (!parent.isValid())
            endRemoveRows();
    }));
    // The destination shifts too: moving source row 2 before row 0 becomes moving row 3 before row
    // 1.
    add(connect(s, &QAbstractItemModel::rowsAboutToBeMoved, this,
                [this](QModelIndex const& from, int start, int end, QModelIndex const& to, int row) {
                    if (!from.isValid() && !to.isValid())
                        beginMoveRows(QModelIndex(), start + 1, end + 1, QModelIndex(), row + 1);
                }));
    add(connect(s, &QAbstractItemModel::rowsMoved, this,
                [this](QModelIndex const& from, int, int, QModelIndex const& to, int) {
                    if (!from.isValid() && !to.isValid())
                        endMoveRows();
                }));
    add(connect(s, &QAbstractItemModel::layoutAboutToBeChanged, this,
                [this] { sourceLayoutAboutToBeChanged(); }));
    add(connect(s, &QAbstractItemModel::layoutChanged, this, [this] { sourceLayoutChanged(); }));
    add(connect(s, &QAbstractItemModel::dataChanged, this,
                [this](QModelIndex const& topLeft, QModelIndex const& bottomRight, QList<int> const& roles) {
                    if (topLeft.parent().isValid())
                        return;
                    // Both corners use column 0, the list's only column, whichever source columns
                    // changed. Source rows 4 to 6 go out as 5 to 7.
                    Q_EMIT dataChanged(index(topLeft.row() + 1, 0), index(bottomRight.row() + 1, 0), roles);
                }));
    add(connect(s, &QAbstractItemModel::modelAboutToBeReset, this, [this] { beginResetModel(); }));
    add(connect(s, &QAbstractItemModel::modelReset, this, [this] { endResetModel(); }));
}

void SelectableModel::sourceLayoutAboutToBeChanged()
{
    // Emitted before the persistent indexes are read, so that any a view creates in response are
    // included.
    Q_EMIT layoutAboutToBeChanged();
    mtLayoutOwn.clear();
    mtLayoutSource.clear();
    QModelIndexList const own = persistentIndexList();
    for (QModelIndex const& index : own) {
        // The prompt row does not move when the source is sorted, so its indexes need no update.
        if (index.row() == 0)
            continue;
        mtLayoutOwn.append(index);
        mtLayoutSource.append(QPersistentModelIndex(mpoSource->index(index.row() - 1, index.column())));
    }
}

// Moves each remembered index to where its source row went: row 3 stood for source row 2, and if
// that is now source row 7 the index becomes row 8. An index whose source row has gone becomes
// invalid. layoutChanged comes last, so views see the corrected indexes.
void SelectableModel::sourceLayoutChanged()
{
    for (int i = 0; i < mtLayoutOwn.size(); ++i) {
        QPersistentModelIndex const& source = mtLayoutSource.at(i);
        changePersistentIndex(mtLayoutOwn.at(i),
                              source.isValid() ? index(source.row() + 1, source.column()) : QModelIndex());
    }
    mtLayoutOwn.clear();
    mtLayoutSource.clear();
    Q_EMIT layoutChanged();
}

int SelectableModel::rowCount(QModelIndex const& parent) const
{
    if (parent.isValid())
        return 0;
    // An empty or absent source still gives 1, the prompt.
    return (mpoSource ? mpoSource->rowCount() : 0) + 1;
}

QVariant SelectableModel::data(QModelIndex const& index, int role) const
{
    if (!index.isValid())
        return QVariant();
    // The prompt answers the display role alone; a caller asking for user data gets an invalid
    // value, unlike a source row that has some.
    if (index.row() == 0)
        return role == Qt::DisplayRole ? QVariant(QApplication::tr("<Select>")) : QVariant();
    if (!mpoSource)
        return QVariant();
    return mpoSource->data(mpoSource->index(index.row() - 1, index.column(), index.parent()), role);
}
