/*
 * Turns statistics replies into a tree of rows and shows it in a view with a context menu.
 * RepoTreeModel::load walks a reply body, fills a record from each item through the small typed
 * readers, formats the row's column texts once and hangs the row under a parent found by machine
 * name or ReplayId. Rows of earlier portions stay, so later portions can attach to them, but a
 * parent has to arrive before its children. Model indexes carry raw item pointers, so load and
 * clearData change the tree inside a model reset. On a right press the view asks the row which
 * actions it offers.
 */
#include "ui/repotreemodel.h"

#include "ui/iconcache.h"
#include "ui/repodetails.h"

#include "baselibrary/convertabledatasize.h"
#include "baselibrary/trace.h"

#include <QAction>
#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <QMenu>
#include <QMouseEvent>

#include <boost/make_shared.hpp>

namespace {

// A machine name up to its first "@".
QString displayName(Quarn::MachineName const& machine)
{
    QString const& full = machine.fullName();
    // With no "@" the index is -1 and the whole name is used; "alpha@beta" gives "alpha", and a
    // name that starts with "@" gives an empty text.
    int const at = full.indexOf(QLatin1Char('@'));
    return at < 0 ? full : full.left(at);
}

// Counts arrive as 32- or 64-bit numbers, as the sender's field is wide.
std::uint64_t number64(Quarn::XmlList const& item, QString const& name)
{
    // The 64-bit form is tried first and the 32-bit form second; an item with neither reads as 0,
    // so callers can't tell a missing count from a real zero.
    unsigned long long wide = 0;
    if (item.get(wide, name))
        return wide;
    unsigned int narrow = 0;
    if (item.get(narrow, name))
        return narrow;
    return 0;
}

// The mirror of number64 for 32-bit fields. A value that arrives wide keeps only its low 32 bits,
// so 4294967298 would read as 2.
std::uint32_t number32(Quarn::XmlList const& item, QString const& name)
{
    unsigned int narrow = 0;
    if (item.get(narrow, name))
        return narrow;
    unsigned long long wide = 0;
    if (item.get(wide, name))
        return static_cast<std::uint32_t>(wide);
    return 0;
}

// A missing field and a false one look the same to the caller: an "Instance" item without "Active"
// is shown as an inactive store.
bool flag(Quarn::XmlList const& item, QString const& name)
{
    bool value = false;
    return item.get(value, name) && value;
}

QString text(Quarn::XmlList const& item, QString const& name)
{
    QString value;
    item.get(value, name);
    return value;
}

// Accepts a name sent either as a typed machine name or as plain text. Rows are matched by
// comparing these values, so both forms have to end up as a MachineName.
Quarn::MachineName machine(Quarn::XmlList const& item, QString const& name)
{
    Quarn::MachineName value;
    if (!item.get(value, name)) {
        QString plain;
        if (item.get(plain, name))
            value = Quarn::MachineName(plain);
    }
    return value;
}

// The cached icon may be null; an invalid QVariant then tells the view to draw no icon.
QVariant icon(boost::shared_ptr<QIcon> const& cached)
{
    return cached ? QVariant(*cached) : QVariant();
}

QString size(std::uint64_t bytes)
{
    return Quarn::ConvertableDataSize::normalised(bytes);
}

QString translate(char const* context, char const* source)
{
    return QCoreApplication::translate(context, source);
}

// Like the other column builders, this returns exactly seven values in the order of the
// HeaderTreeItem headings, with empty texts where a row has nothing to show. Column 5 adds direct
// and indirect used data, column 6 direct and indirect total data: UsedData 300 with
// UsedIndirectData 20 is formatted as 320 bytes.
QList<QVariant> destinationColumns(ReplayStreams const& data)
{
    return {displayName(data.Machine), translate("DestinationTreeItem", "Repository"), QString(), QString(),
            QString(), size(data.UsedData + data.UsedIndirectData), size(data.TotalData + data.TotalIndirectData)};
}

QList<QVariant> sourceColumns(ReplayInstance const& data)
{
    return {displayName(data.Machine), translate("SourceTreeItem", "Data Source"), QString(), QString(),
            QString(), QString(), QString()};
}

QList<QVariant> storeColumns(ReplayInstance const& data)
{
    // The type is known only at run time, so it is looked up as a translation key of its own and
    // then put into the translated "%1" pattern; a type without a translation is shown as it came.
    QString const type = QCoreApplication::translate("StoreTreeItem", data.InstanceType.toUtf8().constData());
    // The order of the tests decides the text: a store marked for deletion reads "Deleting"
    // whether or not it is still active.
    QString state;
    if (data.MarkedForDeletion)
        state = translate("StoreTreeItem", "%1 Store (Deleting)").arg(type);
    else if (data.Active)
        state = translate("StoreTreeItem", "%1 Store").arg(type);
    else
        state = translate("StoreTreeItem", "%1 Store (Inactive)").arg(type);
    return {data.Store, state, QString::number(data.FileCount), QString::number(data.DirectoryCount),
            translate("StoreTreeItem", "(Live)"), QString(), QString()};
}

QList<QVariant> snapshotColumns(ReplaySnapshot const& data)
{
    // Deletion outranks the resync state here, while SnapshotTreeItem::decoration looks at
    // NeedResync alone, so a snapshot with both flags reads "Deleting" but has the yellow icon.
    QString state;
    if (data.MarkedForDeletion)
        state = translate("SnapshotTreeItem", "Snapshot (Deleting)");
    else if (data.NeedResync)
        state = translate("SnapshotTreeItem", "Snapshot (Out of Sync)");
    else
        state = translate("SnapshotTreeItem", "Snapshot");
    // SourceTime counts seconds since the Unix epoch and is shown in local time; an item without
    // the field has 0 and shows the epoch itself.
    QString const when =
        QLocale().toString(QDateTime::fromSecsSinceEpoch(data.SourceTime), QLocale::ShortFormat);
    // The logical size is shown only once the snapshot is analyzed; until then the column carries
    // a hint, in step with canAnalyze, which offers the action for the same rows.
    QString const logical = data.Analyzed ? size(data.LogicalSize) : translate("SnapshotTreeItem", "Analyze for size");
    return {when, state, QString::number(data.FileCount), QString::number(data.DirectoryCount), data.Label, logical,
            QString()};
}

} // namespace

// ---------------------------------------------------------------- records

void ReplayStreams::load(Quarn::XmlList const& item)
{
    Machine = machine(item, QStringLiteral("Machine"));
    Total = number64(item, QStringLiteral("Total"));
    TotalData = number64(item, QStringLiteral("TotalData"));
    UsedData = number64(item, QStringLiteral("UsedData"));
    DedupIndexed = number64(item, QStringLiteral("DedupIndexed"));
    DedupUnique = number64(item, QStringLiteral("DedupUnique"));
    DedupIndexedData = number64(item, QStringLiteral("DedupIndexedData"));
    DedupUniqueData = number64(item, QStringLiteral("DedupUniqueData"));
    TotalIndirectData = number64(item, QStringLiteral("TotalIndirectData"));
    UsedIndirectData = number64(item, QStringLiteral("UsedIndirectData"));
}

// Missing counts become 0 and missing flags false, so an incomplete item still fills a record.
// Destination, Machine and ReplayId decide where the store lands in the tree; Id plays no part in
// that.
void ReplayInstance::load(Quarn::XmlList const& item)
{
    Destination = machine(item, QStringLiteral("Destination"));
    Machine = machine(item, QStringLiteral("Machine"));
    Store = text(item, QStringLiteral("Store"));
    InstanceType = text(item, QStringLiteral("InstanceType"));
    Id = number64(item, QStringLiteral("Id"));
    ReplayId = number32(item, QStringLiteral("ReplayId"));
    Active = flag(item, QStringLiteral("Active"));
    MarkedForDeletion = flag(item, QStringLiteral("MarkedForDeletion"));
    FileCount = number64(item, QStringLiteral("FileCount"));
    DirectoryCount = number64(item, QStringLiteral("DirectoryCount"));
    DirectoryCacheHits = number64(item, QStringLiteral("DirectoryCacheHits"));
    DirectoryCacheMisses = number64(item, QStringLiteral("DirectoryCacheMisses"));
    DirectoryCacheSize = number64(item, QStringLiteral("DirectoryCacheSize"));
    NodeCacheHits = number64(item, QStringLiteral("NodeCacheHits"));
    NodeCacheMisses = number64(item, QStringLiteral("NodeCacheMisses"));
    NodeCacheSize = number64(item, QStringLiteral("NodeCacheSize"));
    PointerCacheHits = number64(item, QStringLiteral("PointerCacheHits"));
    PointerCacheMisses = number64(item, QStringLiteral("PointerCacheMisses"));
    PointerCacheSize = number64(item, QStringLiteral("PointerCacheSize"));
}

void ReplaySnapshot::load(Quarn::XmlList const& item)
{
    // Id is read straight into the member, not through a helper that starts from a fresh value, so
    // a failed read clears it explicitly and a reused record can't keep an older handle.
    if (!item.get(Id, QStringLiteral("Id")))
        Id.clear();
    Destination = machine(item, QStringLiteral("Destination"));
    Machine = machine(item, QStringLiteral("Machine"));
    Store = text(item, QStringLiteral("Store"));
    InstanceType = text(item, QStringLiteral("InstanceType"));
    ReplayId = number32(item, QStringLiteral("ReplayId"));
    Type = text(item, QStringLiteral("Type"));
    Policy = number32(item, QStringLiteral("Policy"));
    OpId = number32(item, QStringLiteral("OpId"));
    Ruleset = number32(item, QStringLiteral("Ruleset"));
    FileCount = number64(item, QStringLiteral("FileCount"));
    DirectoryCount = number64(item, QStringLiteral("DirectoryCount"));
    DedupStreamCount = number64(item, QStringLiteral("DedupStreamCount"));
    UniqueStreamCount = number64(item, QStringLiteral("UniqueStreamCount"));
    DedupSize = number64(item, QStringLiteral("DedupSize"));
    UniqueSize = number64(item, QStringLiteral("UniqueSize"));
    LogicalSize = number64(item, QStringLiteral("LogicalSize"));
    SourceTime = number32(item, QStringLiteral("SourceTime"));
    RepositoryTime = number32(item, QStringLiteral("RepositoryTime"));
    NeedResync = flag(item, QStringLiteral("NeedResync"));
    DedupState = text(item, QStringLiteral("DedupState"));
    Label = text(item, QStringLiteral("Label"));
    Analyzed = flag(item, QStringLiteral("Analyzed"));
    MarkedForDeletion = flag(item, QStringLiteral("MarkedForDeletion"));
}

// ---------------------------------------------------------------- items

RepoTreeItem::RepoTreeItem(QList<QVariant> columns, RepoTreeItem* parent)
    : mtColumns(std::move(columns)), mpoParent(parent)
{
}

// Deleting an item deletes its whole subtree, as each child's virtual destructor does the same.
// The item does not remove itself from its parent's list, so deleting a single child directly
// would leave a dangling pointer there.
RepoTreeItem::~RepoTreeItem()
{
    qDeleteAll(mtChildren);
}

// Returns null for a row outside the list; RepoTreeModel::index relies on this instead of checking
// the row itself.
RepoTreeItem* RepoTreeItem::child(int row) const
{
    return row >= 0 && row < mtChildren.size() ? mtChildren.at(row) : nullptr;
}

QVariant RepoTreeItem::data(int column) const
{
    return column >= 0 && column < mtColumns.size() ? mtColumns.at(column) : QVariant();
}

// Found by a linear search of the parent's children, so it stays right when prependChild shifts
// the rows. An item that was built but not yet added to its parent gives -1; the root gives 0.
int RepoTreeItem::row() const
{
    if (!mpoParent)
        return 0;
    // The cast only matches the list's element type for the search; the item is not modified.
    return static_cast<int>(mpoParent->mtChildren.indexOf(const_cast<RepoTreeItem*>(this)));
}

HeaderTreeItem::HeaderTreeItem()
    : RepoTreeItem({translate("HeaderTreeItem", "Item"), translate("HeaderTreeItem", "Information"),
                    translate("HeaderTreeItem", "File count"), translate("HeaderTreeItem", "Directory Count"),
                    translate("HeaderTreeItem", "Policy"), translate("HeaderTreeItem", "Logical Size"),
                    translate("HeaderTreeItem", "Physical Size")},
                   nullptr)
{
}

QVariant HeaderTreeItem::decoration(int) const
{
    return QVariant();
}

// The base class is initialised before mpoData, so the columns are read from data before it is
// moved away; the other row types depend on the same order. The parent pointer alone does not link
// the row: the caller must also append or prepend it. The volume list is empty until setVolumeList
// is called.
DestinationTreeItem::DestinationTreeItem(ReplayStreamsPtr data, RepoTreeItem* parent)
    : RepoTreeItem(destinationColumns(*data), parent), mpoData(std::move(data))
{
    moVolumeList.clear();
}

QVariant DestinationTreeItem::decoration(int column) const
{
    return column == 0 ? icon(repositoryTreeIcon()) : QVariant();
}

// exec runs its own event loop and returns when the dialog closes; other events go on being
// handled meanwhile.
void DestinationTreeItem::showDetails(QWidget* parent) const
{
    RepoDetailsDialog dialog(parent, mpoData, moVolumeList);
    dialog.exec();
}

// The record is that of the first store seen for this source. Only its Machine describes the
// source; the store fields in it belong to that one store.
SourceTreeItem::SourceTreeItem(ReplayInstancePtr data, RepoTreeItem* parent)
    : RepoTreeItem(sourceColumns(*data), parent), mpoData(std::move(data))
{
}

QVariant SourceTreeItem::decoration(int column) const
{
    return column == 0 ? icon(workstationNodeUpIcon()) : QVariant();
}

// The state text is fixed here, whereas canDelete and canSnapshot read the record on each call.
// Changing the record later would change the offered actions but not the text.
StoreTreeItem::StoreTreeItem(ReplayInstancePtr data, RepoTreeItem* parent)
    : RepoTreeItem(storeColumns(*data), parent), mpoData(std::move(data))
{
}

QVariant StoreTreeItem::decoration(int column) const
{
    return column == 0 ? icon(storeTreeIcon()) : QVariant();
}

SnapshotTreeItem::SnapshotTreeItem(ReplaySnapshotPtr data, RepoTreeItem* parent)
    : RepoTreeItem(snapshotColumns(*data), parent), mpoData(std::move(data))
{
}

QVariant SnapshotTreeItem::decoration(int column) const
{
    if (column != 0)
        return QVariant();
    // The resync warning comes first, so a "User" snapshot that needs a resync is yellow, not
    // blue.
    if (mpoData->NeedResync)
        return icon(formYellowIcon());
    if (mpoData->Type == QLatin1String("User"))
        return icon(formBlueIcon());
    return icon(formGreenIcon());
}

// The column is ignored, so the hint appears anywhere on the row; an invalid QVariant means no
// tooltip.
QVariant SnapshotTreeItem::toolTip(int) const
{
    if (!mpoData->NeedResync)
        return QVariant();
    return translate("SnapshotTreeItem", "Taken while the store needed a resynchronization: changes made on the "
                                         "source may be missing from this snapshot");
}

// ---------------------------------------------------------------- model

RepoTreeModel::RepoTreeModel(QObject* parent) : QAbstractItemModel(parent), mpoRoot(new HeaderTreeItem()) {}

RepoTreeModel::~RepoTreeModel()
{
    delete mpoRoot;
}

// The old tree is deleted inside the reset because indexes held by views point into it;
// endResetModel makes them drop those indexes. Item pointers taken earlier from item() or root()
// are dangling after this call.
void RepoTreeModel::clearData()
{
    beginResetModel();
    delete mpoRoot;
    mpoRoot = new HeaderTreeItem();
    endResetModel();
}

// The pointer was stored by index() or parent(), so the index must come from a RepoTreeModel whose
// tree has not been replaced since; neither is checked.
RepoTreeItem* RepoTreeModel::item(QModelIndex const& index)
{
    return index.isValid() ? static_cast<RepoTreeItem*>(index.internalPointer()) : nullptr;
}

DestinationTreeItem* RepoTreeModel::destination(Quarn::MachineName const& machine) const
{
    for (int i = 0; i < mpoRoot->childCount(); ++i) {
        // The cast holds because load puts nothing but DestinationTreeItem objects directly under
        // the root. sourceOf and storeOf rely on the same fixed type for each level.
        auto* const found = static_cast<DestinationTreeItem*>(mpoRoot->child(i));
        if (found->record()->Machine == machine)
            return found;
    }
    return nullptr;
}

namespace {

SourceTreeItem* sourceOf(RepoTreeItem const* destination, Quarn::MachineName const& machine)
{
    for (int i = 0; i < destination->childCount(); ++i) {
        auto* const found = static_cast<SourceTreeItem*>(destination->child(i));
        if (found->record()->Machine == machine)
            return found;
    }
    return nullptr;
}

// ReplayId is compared only among the stores of one source, so two sources may use the same number
// without clashing.
StoreTreeItem* storeOf(RepoTreeItem const* source, std::uint32_t replayId)
{
    for (int i = 0; i < source->childCount(); ++i) {
        auto* const found = static_cast<StoreTreeItem*>(source->child(i));
        if (found->record()->ReplayId == replayId)
            return found;
    }
    return nullptr;
}

} // namespace

// For example, a "Streams" item for A, an "Instance" with Destination A, Machine B and ReplayId 3,
// and a "Snapshot" with the same three values build A > B > store 3 > snapshot. A further
// "Instance" for A and B with ReplayId 4 reuses B and adds a second store.
bool RepoTreeModel::load(Quarn::XmlList body)
{
    // The rows are announced as one reset: the tab expands the whole tree
    // once a node's answer is complete.
    beginResetModel();
    // Stays false when the portion has no boolean "More" item, which the caller sees as the last
    // portion.
    bool more = false;
    for (Quarn::XmlListIterator it = body.first(); !it.isNull(); it.next()) {
        QString const name = it.name();
        if (it.type() == Quarn::XmlList::eTypeList) {
            Quarn::XmlList entry;
            body.get(entry, it);
            if (name == QLatin1String("Snapshot")) {
                auto const data = boost::make_shared<ReplaySnapshot>();
                data->load(entry);
                // Each lookup runs only if the one before succeeded. A snapshot whose node, source
                // or store is not in the tree yet is dropped without a trace message.
                DestinationTreeItem* const node = destination(data->Destination);
                SourceTreeItem* const source = node ? sourceOf(node, data->Machine) : nullptr;
                StoreTreeItem* const store = source ? storeOf(source, data->ReplayId) : nullptr;
                // Prepending reverses the order of arrival: snapshots received as 1, 2, 3 are
                // listed as 3, 2, 1. Unlike nodes and stores, snapshots are not checked for
                // duplicates, so a repeated item adds another row.
                if (store)
                    store->prependChild(new SnapshotTreeItem(data, store));
            } else if (name == QLatin1String("Instance")) {
                auto const data = boost::make_shared<ReplayInstance>();
                data->load(entry);
                DestinationTreeItem* const node = destination(data->Destination);
                if (!node) {
                    QTRACE(Quarn::eTraceApplication, TraceNormal,
                           << "Failed to find destination node" << displayName(data->Destination));
                    // Continuing still advances the iterator, so one unmatched store does not stop
                    // the rest of the portion from loading.
                    continue;
                }
                // Source rows have no item of their own in the reply; the first store of a machine
                // creates its source, and later ones find it here.
                SourceTreeItem* source = sourceOf(node, data->Machine);
                if (!source) {
                    source = new SourceTreeItem(data, node);
                    node->appendChild(source);
                }
                // A store that is already listed keeps its first record; the repeated item's newer
                // figures are ignored.
                if (!storeOf(source, data->ReplayId))
                    source->appendChild(new StoreTreeItem(data, source));
            } else if (name == QLatin1String("Streams")) {
                auto const data = boost::make_shared<ReplayStreams>();
                data->load(entry);
                // A node that repeats its "Streams" item in a later portion keeps its row, and
                // with it the children and volume list loaded so far.
                if (destination(data->Machine))
                    continue;
                auto* const node = new DestinationTreeItem(data, mpoRoot);
                Quarn::XmlList volumes;
                // The volume list is taken from the reply body, beside the "Streams" item and not
                // inside it. Without one the node is still added and its details show an empty
                // list.
                if (body.get(volumes, QStringLiteral("VolumeList")))
                    node->setVolumeList(volumes);
                else
                    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Failed to get disk usage from repo stats");
                mpoRoot->appendChild(node);
            }
        } else if (name == QLatin1String("More") && it.type() == Quarn::XmlList::eTypeBool) {
            body.get(more, it);
        }
    }
    endResetModel();
    return more;
}

QModelIndex RepoTreeModel::index(int row, int column, QModelIndex const& parent) const
{
    // Only column 0 has children, the usual Qt convention for trees. The column is checked against
    // the root's count, which fits every level because all row types have seven columns.
    if (column < 0 || column >= mpoRoot->columnCount() || (parent.isValid() && parent.column() != 0))
        return QModelIndex();
    RepoTreeItem const* const owner = parent.isValid() ? item(parent) : mpoRoot;
    RepoTreeItem* const found = owner->child(row);
    // All columns of a row share one item pointer; the column is kept in the index alone.
    return found ? createIndex(row, column, found) : QModelIndex();
}

QModelIndex RepoTreeModel::parent(QModelIndex const& index) const
{
    RepoTreeItem const* const child = item(index);
    if (!child)
        return QModelIndex();
    RepoTreeItem* const owner = child->parent();
    // The root is never exposed as an index. Its children, the repository nodes, report an invalid
    // parent, which index() and rowCount() translate back to the root.
    if (!owner || owner == mpoRoot)
        return QModelIndex();
    return createIndex(owner->row(), 0, owner);
}

int RepoTreeModel::rowCount(QModelIndex const& parent) const
{
    // An invalid parent has column -1 and so passes this test to get the root's count; cells
    // beside column 0 report no children.
    if (parent.column() > 0)
        return 0;
    RepoTreeItem const* const owner = parent.isValid() ? item(parent) : mpoRoot;
    return owner->childCount();
}

int RepoTreeModel::columnCount(QModelIndex const& parent) const
{
    RepoTreeItem const* const owner = parent.isValid() ? item(parent) : mpoRoot;
    return owner->columnCount();
}

QVariant RepoTreeModel::data(QModelIndex const& index, int role) const
{
    RepoTreeItem const* const found = item(index);
    if (!found)
        return QVariant();
    switch (role) {
    case Qt::DisplayRole:
        return found->data(index.column());
    case Qt::DecorationRole:
        return found->decoration(index.column());
    case Qt::ToolTipRole:
        return found->toolTip(index.column());
    case Qt::TextAlignmentRole: {
        int const column = index.column();
        // Columns 2, 3 and 5 are the file count, the directory count and the logical size; they
        // are right-aligned so that figures line up.
        bool const right = column == 2 || column == 3 || column == 5;
        return QVariant(static_cast<int>((right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter));
    }
    default:
        return QVariant();
    }
}

// The headings are the root item's own columns, so clearData rebuilds them together with the tree;
// a section out of range gives an invalid QVariant.
QVariant RepoTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole)
        return mpoRoot->data(section);
    return QVariant();
}

Qt::ItemFlags RepoTreeModel::flags(QModelIndex const& index) const
{
    return index.isValid() ? Qt::ItemIsSelectable | Qt::ItemIsEnabled : Qt::NoItemFlags;
}

// ---------------------------------------------------------------- view

RepoTreeView::RepoTreeView(QAction* analyze, QAction* deleteAction, QAction* details, QAction* snapshot,
                           QWidget* parent)
    : QTreeView(parent), mpoMenu(new QMenu(this)), mpoAnalyze(analyze), mpoDelete(deleteAction),
      mpoDetails(details), mpoSnapshot(snapshot)
{
    // Adding an action to a menu does not transfer ownership. The view keeps using these pointers
    // in showActionsFor, so the caller must keep the actions alive as long as the view is in use.
    mpoMenu->addAction(mpoAnalyze);
    mpoMenu->addAction(mpoDelete);
    mpoMenu->addAction(mpoDetails);
    mpoMenu->addAction(mpoSnapshot);
}

// The actions are shared objects, so hiding one here hides it wherever else it is shown. A source
// row hides all four, as SourceTreeItem overrides none of the four queries.
void RepoTreeView::showActionsFor(RepoTreeItem const* item)
{
    mpoAnalyze->setVisible(item && item->canAnalyze());
    mpoDelete->setVisible(item && item->canDelete());
    mpoDetails->setVisible(item && item->hasDetails());
    mpoSnapshot->setVisible(item && item->canSnapshot());
}

void RepoTreeView::mousePressEvent(QMouseEvent* event)
{
    // The base class goes first so that the pressed row is selected before the menu appears and
    // the row the user sees marked is the one the menu was set up for.
    QTreeView::mousePressEvent(event);
    if (event->button() != Qt::RightButton)
        return;
    // Mouse events of an item view arrive in viewport coordinates, which is what indexAt expects;
    // the popup needs the global position instead. A press on the empty area below the rows opens
    // no menu.
    QModelIndex const pressed = indexAt(event->position().toPoint());
    if (!pressed.isValid())
        return;
    showActionsFor(RepoTreeModel::item(pressed));
    // popup returns at once, unlike exec, so the chosen action is delivered later through its own
    // signal.
    mpoMenu->popup(event->globalPosition().toPoint());
}
