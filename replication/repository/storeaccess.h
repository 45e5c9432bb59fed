#ifndef REPLICATION_REPOSITORY_STOREACCESS_H
#define REPLICATION_REPOSITORY_STOREACCESS_H

#include "replication/repository/store.h"

#include "baselibrary/buffer.h"
#include "baselibrary/childmanager.h"
#include "baselibrary/xmllist.h"

#include <QList>
#include <QPair>
#include <QString>

#include <boost/shared_ptr.hpp>

#include <cstdint>

// One open store as the repository's housekeeping threads (deduplication,
// catalogue requests, statistics, snapshot analysis) use it. Behind it is the store layer's Store, or, while
// a hook is installed, the hook, which answers every call in the store's
// place: tests script fixture stores through it and record what the threads
// ask of them.
//
// The hook is process-wide; installing and reading it are guarded by a lock,
// and each StoreAccess keeps the hook it was opened with.
class StoreAccess {
public:
    // What an update of a snapshot's policy details carries.
    struct SnapshotDetailsS {
        std::uint32_t muiPolicy = 0;
        std::uint32_t muiOperationId = 0;
        std::uint32_t muiRuleSet = 0;
        bool mbIndexed = false;
        QString msLabel;
    };

    // A snapshot's figures, as the analyser counts them.
    struct FiguresS {
        std::uint64_t mulLogicalSize = 0;
        std::uint64_t mulDirectoryCount = 0;
        std::uint64_t mulFileCount = 0;
    };

    // A node of a snapshot as the analyser reads it: its kind (2 a
    // directory), its size and the size of its "Data" stream (-1 without).
    struct NodeS {
        std::uint32_t muiKind = 0;
        std::uint64_t mulSize = 0;
        std::int64_t mlDataSize = -1;
    };

    using ItemList = QList<QPair<QString, Quarn::XmlList>>;

    // Answers in a store's place; every call names the store by id.
    class Hook {
    public:
        virtual ~Hook() = default;
        // Whether the store opens for that purpose.
        virtual bool open(std::uint64_t storeId, Store::PurposeE purpose) = 0;
        virtual bool isMarkedForDeletion(std::uint64_t storeId) = 0;
        virtual std::uint32_t replayId(std::uint64_t storeId) = 0;
        virtual bool dedupSnapshot(std::uint64_t storeId, std::uint32_t instance) = 0;
        virtual bool freeSnapshot(std::uint64_t storeId, std::uint32_t instance) = 0;
        virtual bool dedupVersion(std::uint64_t storeId, std::uint64_t version) = 0;
        virtual bool releaseFileNode(std::uint64_t storeId, std::uint64_t fileId, unsigned count) = 0;
        virtual bool deleteSnapshot(std::uint64_t storeId, std::uint32_t instance) = 0;
        virtual bool updateSnapshot(std::uint64_t storeId, std::uint32_t instance,
                                    SnapshotDetailsS const& details) = 0;
        virtual bool erase(std::uint64_t storeId) = 0;
        // The statistics items of the store for the snapshot time range.
        virtual void statistics(std::uint64_t storeId, std::uint32_t from, std::uint32_t to, ItemList& items) = 0;
        // The stores to report; false leaves them to the manager's table.
        virtual bool storeIds(QList<std::uint64_t>& ids) = 0;
        virtual bool isSnapshotAnalyzed(std::uint64_t storeId, std::uint32_t instance, FiguresS& figures) = 0;
        virtual void snapshotAnalyzed(std::uint64_t storeId, std::uint32_t instance, FiguresS const& figures) = 0;
        // Whether the snapshot is retired or no longer in the store.
        virtual bool snapshotGone(std::uint64_t storeId, std::uint32_t instance) = 0;
        virtual bool node(std::uint64_t storeId, std::uint64_t fileId, std::uint32_t instance, NodeS& node) = 0;
        // Up to `length` bytes of the node's "Data" stream from `offset`.
        virtual QByteArray readData(std::uint64_t storeId, std::uint64_t fileId, std::uint32_t instance,
                                    std::uint64_t offset, unsigned length) = 0;
    };

    using Pointer = boost::shared_ptr<StoreAccess>;

    // Installs `hook` for the stores opened from now on; an empty pointer
    // goes back to the store layer.
    static void setHook(boost::shared_ptr<Hook> const& hook);
    // The store of that id; empty when it does not open for `purpose`.
    static Pointer open(std::uint64_t storeId, Store::PurposeE purpose);
    // The stores the hook names, else false.
    static bool hookStoreIds(QList<std::uint64_t>& ids);

    std::uint64_t storeId() const { return muiStoreId; }
    std::uint32_t replayId() const;
    bool isMarkedForDeletion() const;
    // Each false when the work was not done (the deduplications only while
    // the repository shuts down).
    bool dedupSnapshot(Quarn::ChildManager& thread, std::uint32_t instance, Quarn::Buffer& work);
    bool freeSnapshot(std::uint32_t instance);
    bool dedupVersion(Quarn::ChildManager& thread, std::uint64_t version, Quarn::Buffer& work);
    bool releaseFileNode(std::uint64_t fileId, unsigned count);
    bool deleteSnapshot(std::uint32_t instance);
    bool updateSnapshot(std::uint32_t instance, SnapshotDetailsS const& details);
    bool erase();
    void statistics(std::uint32_t from, std::uint32_t to, ItemList& items);
    bool isSnapshotAnalyzed(std::uint32_t instance, FiguresS& figures);
    void snapshotAnalyzed(std::uint32_t instance, FiguresS const& figures);
    bool snapshotGone(std::uint32_t instance);
    bool node(std::uint64_t fileId, std::uint32_t instance, NodeS& node);
    QByteArray readData(std::uint64_t fileId, std::uint32_t instance, std::uint64_t offset, unsigned length);

private:
    StoreAccess(std::uint64_t storeId, Store::Pointer const& store, boost::shared_ptr<Hook> const& hook);

    std::uint64_t muiStoreId;
    Store::Pointer mpoStore;
    boost::shared_ptr<Hook> mpoHook;
};

#endif
