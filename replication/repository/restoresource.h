#ifndef REPLICATION_REPOSITORY_RESTORESOURCE_H
#define REPLICATION_REPOSITORY_RESTORESOURCE_H

#include "replication/common/repmetadata.h"

#include "baselibrary/machinename.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>

// The stores as the restore agent reads them: a store by id, its nodes by
// node number, by file id or by path in a snapshot, and a node's streams.
// Behind it is the store layer, or, while a hook is installed, whatever the
// hook opens: tests script stores through it. The agent only reads.
//
// The hook is process-wide and guarded by a lock; each opened store keeps
// what it was opened with. A node and a store belong to the thread that
// opened them.
class RestoreSource {
public:
    // One stream of a node's stream list.
    struct StreamS {
        QString msName;
        std::uint64_t mulSize = 0;
    };

    // One stored object. At most one stream is open at a time.
    class Node {
    public:
        virtual ~Node() = default;
        // The node number (the first 8 bytes of the node's record).
        virtual std::uint64_t nodeNumber() const = 0;
        // The object's type: 2 a directory, 10 a mount entry.
        virtual std::uint32_t type() const = 0;
        virtual std::uint32_t linkCount() = 0;
        virtual bool placeHolder() const = 0;
        virtual QList<StreamS> streamList() = 0;
        // The size of the named stream (0 without one); also of a
        // directory's "Data", which its stream list leaves out.
        virtual std::uint64_t streamSize(QString const& name) = 0;
        // The metadata of the object and every stream; false when it cannot
        // be had.
        virtual bool metadata(RepMetadata& metadata) = 0;
        // Opens the named stream for reading; false when it does not open.
        virtual bool openStream(QString const& name) = 0;
        // Up to length bytes of the open stream from offset; the count read.
        virtual unsigned read(std::uint64_t offset, void* buffer, unsigned length) = 0;
        virtual void closeStream() = 0;
    };
    using NodePointer = boost::shared_ptr<Node>;

    // One open store.
    class StoreView {
    public:
        virtual ~StoreView() = default;
        virtual std::uint64_t storeId() const = 0;
        // Open and usable.
        virtual bool valid() const = 0;
        virtual Quarn::MachineName sourceMachine() const = 0;
        // True also for an instance the store does not hold.
        virtual bool isSnapshotRetiring(std::uint32_t instance) = 0;
        // Empty pointers when there is no such node.
        virtual NodePointer node(std::uint64_t nodeNumber) = 0;
        virtual NodePointer fileId(std::uint64_t fileId, std::uint32_t instance) = 0;
        virtual NodePointer path(QStringList const& path, std::uint32_t instance) = 0;
    };
    using StorePointer = boost::shared_ptr<StoreView>;
    using Hook = boost::function<StorePointer(std::uint64_t storeId)>;

    // The store of that id, open for reading; empty when it does not open.
    static StorePointer open(std::uint64_t storeId);
    // Installs a hook for the stores opened from now on; an empty hook goes
    // back to the store layer.
    static void setHook(Hook const& hook);
};

#endif
