#ifndef QUARN_UI_REPOTREEMODEL_H
#define QUARN_UI_REPOTREEMODEL_H

#include "baselibrary/machinename.h"
#include "baselibrary/xmllist.h"

#include <QAbstractItemModel>
#include <QByteArray>
#include <QList>
#include <QString>
#include <QTreeView>
#include <QVariant>

#include <boost/shared_ptr.hpp>

#include <cstdint>

class QAction;
class QMenu;
class QWidget;

// The figures of one repository node's stream store, as its statistics
// thread reports them in a "Streams" item.
struct ReplayStreams {
    Quarn::MachineName Machine;
    std::uint64_t Total = 0;
    std::uint64_t TotalData = 0;
    std::uint64_t UsedData = 0;
    std::uint64_t DedupIndexed = 0;
    std::uint64_t DedupUnique = 0;
    std::uint64_t DedupIndexedData = 0;
    std::uint64_t DedupUniqueData = 0;
    std::uint64_t TotalIndirectData = 0;
    std::uint64_t UsedIndirectData = 0;

    void load(Quarn::XmlList const& item);
};

// One store of a repository node, from an "Instance" item.
struct ReplayInstance {
    Quarn::MachineName Destination;
    Quarn::MachineName Machine;
    QString Store;
    QString InstanceType;
    std::uint64_t Id = 0;
    std::uint32_t ReplayId = 0;
    bool Active = false;
    bool MarkedForDeletion = false;
    std::uint64_t FileCount = 0;
    std::uint64_t DirectoryCount = 0;
    std::uint64_t DirectoryCacheHits = 0;
    std::uint64_t DirectoryCacheMisses = 0;
    std::uint64_t DirectoryCacheSize = 0;
    std::uint64_t NodeCacheHits = 0;
    std::uint64_t NodeCacheMisses = 0;
    std::uint64_t NodeCacheSize = 0;
    std::uint64_t PointerCacheHits = 0;
    std::uint64_t PointerCacheMisses = 0;
    std::uint64_t PointerCacheSize = 0;

    void load(Quarn::XmlList const& item);
};

// One snapshot of a store, from a "Snapshot" item; Id is the snapshot's
// handle exactly as it arrived.
struct ReplaySnapshot {
    QByteArray Id;
    Quarn::MachineName Destination;
    Quarn::MachineName Machine;
    QString Store;
    QString InstanceType;
    std::uint32_t ReplayId = 0;
    QString Type;
    std::uint32_t Policy = 0;
    std::uint32_t OpId = 0;
    std::uint32_t Ruleset = 0;
    std::uint64_t FileCount = 0;
    std::uint64_t DirectoryCount = 0;
    std::uint64_t DedupStreamCount = 0;
    std::uint64_t UniqueStreamCount = 0;
    std::uint64_t DedupSize = 0;
    std::uint64_t UniqueSize = 0;
    std::uint64_t LogicalSize = 0;
    std::uint32_t SourceTime = 0;
    std::uint32_t RepositoryTime = 0;
    bool NeedResync = false;
    QString DedupState;
    QString Label;
    bool Analyzed = false;
    bool MarkedForDeletion = false;

    void load(Quarn::XmlList const& item);
};

using ReplayStreamsPtr = boost::shared_ptr<ReplayStreams>;
using ReplayInstancePtr = boost::shared_ptr<ReplayInstance>;
using ReplaySnapshotPtr = boost::shared_ptr<ReplaySnapshot>;

// One row of the statistics tree. An item owns its children; its column
// values are fixed when it is built and never change.
class RepoTreeItem {
public:
    enum ItemTypeE { eHeaderItem = 0, eDestinationItem = 1, eSourceItem = 2, eStoreItem = 3, eSnapshotItem = 4 };

    RepoTreeItem(QList<QVariant> columns, RepoTreeItem* parent);
    RepoTreeItem(RepoTreeItem const&) = delete;
    RepoTreeItem& operator=(RepoTreeItem const&) = delete;

    RepoTreeItem* child(int row) const;
    int childCount() const { return static_cast<int>(mtChildren.size()); }
    int columnCount() const { return static_cast<int>(mtColumns.size()); }
    QVariant data(int column) const;
    int row() const;
    RepoTreeItem* parent() const { return mpoParent; }
    void appendChild(RepoTreeItem* item) { mtChildren.append(item); }
    void prependChild(RepoTreeItem* item) { mtChildren.prepend(item); }

    virtual ~RepoTreeItem();
    virtual QVariant decoration(int column) const = 0;
    virtual QVariant toolTip(int) const { return QVariant(); }
    virtual ItemTypeE type() const = 0;
    virtual bool canAnalyze() const { return false; }
    virtual bool canDelete() const { return false; }
    virtual bool hasDetails() const { return false; }
    virtual bool canSnapshot() const { return false; }

private:
    QList<RepoTreeItem*> mtChildren;
    QList<QVariant> mtColumns;
    RepoTreeItem* mpoParent;
};

// The model's root: the column headings.
class HeaderTreeItem : public RepoTreeItem {
public:
    HeaderTreeItem();
    QVariant decoration(int column) const override;
    ItemTypeE type() const override { return eHeaderItem; }
};

// A repository node, with the volume list its details dialog shows.
class DestinationTreeItem : public RepoTreeItem {
public:
    DestinationTreeItem(ReplayStreamsPtr data, RepoTreeItem* parent);
    QVariant decoration(int column) const override;
    ItemTypeE type() const override { return eDestinationItem; }
    bool hasDetails() const override { return true; }

    ReplayStreamsPtr const& record() const { return mpoData; }
    Quarn::XmlList const& volumeList() const { return moVolumeList; }
    void setVolumeList(Quarn::XmlList list) { moVolumeList = list; }
    // Runs the volume details dialog modally.
    void showDetails(QWidget* parent) const;

private:
    ReplayStreamsPtr mpoData;
    Quarn::XmlList moVolumeList;
};

// A source node under a repository node.
class SourceTreeItem : public RepoTreeItem {
public:
    SourceTreeItem(ReplayInstancePtr data, RepoTreeItem* parent);
    QVariant decoration(int column) const override;
    ItemTypeE type() const override { return eSourceItem; }
    ReplayInstancePtr const& record() const { return mpoData; }

private:
    ReplayInstancePtr mpoData;
};

// A store of a source.
class StoreTreeItem : public RepoTreeItem {
public:
    StoreTreeItem(ReplayInstancePtr data, RepoTreeItem* parent);
    QVariant decoration(int column) const override;
    ItemTypeE type() const override { return eStoreItem; }
    bool canDelete() const override { return !mpoData->Active; }
    bool canSnapshot() const override { return mpoData->Active; }
    ReplayInstancePtr const& record() const { return mpoData; }

private:
    ReplayInstancePtr mpoData;
};

// A snapshot of a store.
class SnapshotTreeItem : public RepoTreeItem {
public:
    SnapshotTreeItem(ReplaySnapshotPtr data, RepoTreeItem* parent);
    QVariant decoration(int column) const override;
    // A snapshot taken while its store needed a resynchronisation says
    // what that means.
    QVariant toolTip(int column) const override;
    ItemTypeE type() const override { return eSnapshotItem; }
    bool canAnalyze() const override { return !mpoData->Analyzed; }
    bool canDelete() const override { return !mpoData->MarkedForDeletion; }
    ReplaySnapshotPtr const& record() const { return mpoData; }

private:
    ReplaySnapshotPtr mpoData;
};

// The statistics tree: repository nodes > sources > stores > snapshots,
// built from the portions of the statistics replies. The model owns the
// root and through it every item; clearData replaces the whole tree.
class RepoTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    explicit RepoTreeModel(QObject* parent = nullptr);
    ~RepoTreeModel() override;

    void clearData();
    // Adds the items of one reply portion; the portion's "More" flag.
    bool load(Quarn::XmlList body);

    RepoTreeItem* root() const { return mpoRoot; }
    static RepoTreeItem* item(QModelIndex const& index);

    QModelIndex index(int row, int column, QModelIndex const& parent = QModelIndex()) const override;
    QModelIndex parent(QModelIndex const& index) const override;
    int rowCount(QModelIndex const& parent = QModelIndex()) const override;
    int columnCount(QModelIndex const& parent = QModelIndex()) const override;
    QVariant data(QModelIndex const& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(QModelIndex const& index) const override;

private:
    DestinationTreeItem* destination(Quarn::MachineName const& machine) const;

    RepoTreeItem* mpoRoot;
};

// The tree view of the statistics page, with the context menu of the tab's
// four actions; a right press shows those the pressed row offers.
class RepoTreeView : public QTreeView {
public:
    RepoTreeView(QAction* analyze, QAction* deleteAction, QAction* details, QAction* snapshot,
                 QWidget* parent = nullptr);

    QMenu* menu() const { return mpoMenu; }
    // Sets the actions' visibility from an item (all hidden for none).
    void showActionsFor(RepoTreeItem const* item);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QMenu* mpoMenu;
    QAction* mpoAnalyze;
    QAction* mpoDelete;
    QAction* mpoDetails;
    QAction* mpoSnapshot;
};

#endif
