/*
 * Adapts the store layer to the interface the restore agent reads through. Opening a store asks
 * the installed hook first and otherwise wraps the opened store in a view; the view finds nodes by
 * number, file id or path and wraps each one found. Stores and nodes that are not found come back
 * as empty pointers, so the wrappers use what they hold without a null check. The hook is the only
 * state shared between callers, and its lock is held just long enough to copy or replace it.
 */
#include "replication/repository/restoresource.h"

#include "replication/repository/filenode.h"
#include "replication/repository/store.h"
#include "replication/repository/streamhandle.h"

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

namespace {

boost::mutex gHookLock;
RestoreSource::Hook gHook;

class StoreNode : public RestoreSource::Node {
public:
    explicit StoreNode(std::shared_ptr<FileNode> node) : mpoNode(std::move(node)) {}
    ~StoreNode() override { closeStream(); }

    std::uint64_t nodeNumber() const override { return mpoNode->nodeNumber(); }
    std::uint32_t type() const override { return mpoNode->type() & FileNode::TYPE_MASK; }
    std::uint32_t linkCount() override { return mpoNode->linkCount(); }
    bool placeHolder() const override { return mpoNode->placeHolder(); }

    QList<RestoreSource::StreamS> streamList() override
    {
        QList<RestoreSource::StreamS> list;
        for (NodeInfo::StreamListEntry const& entry : mpoNode->streamList())
            list.append(RestoreSource::StreamS{entry.msName, entry.muiSize});
        return list;
    }

    std::uint64_t streamSize(QString const& name) override { return mpoNode->size(name); }

    bool metadata(RepMetadata& metadata) override
    {
        // The store layer reports success as 0, which becomes true here.
        return mpoNode->metadata(RepMetadata::eBackup, metadata) == 0;
    }

    bool openStream(QString const& name) override
    {
        // Closing first keeps to one open stream and hands the old one back before the pointer is
        // overwritten. If the new stream is not found, none is open and read returns 0.
        closeStream();
        mpoStream = mpoNode->findStream(name, false);
        return static_cast<bool>(mpoStream);
    }

    unsigned read(std::uint64_t offset, void* buffer, unsigned length) override
    {
        return mpoStream ? mpoStream->read(offset, buffer, length) : 0;
    }

    // Harmless with nothing open, which the destructor relies on.
    void closeStream() override
    {
        if (mpoStream)
            mpoNode->closeStream(mpoStream);
        mpoStream.reset();
    }

private:
    std::shared_ptr<FileNode> mpoNode;
    std::shared_ptr<StreamHandle> mpoStream;
};

class LayerStore : public RestoreSource::StoreView {
public:
    explicit LayerStore(Store::Pointer store) : mpoStore(std::move(store)) {}

    std::uint64_t storeId() const override { return mpoStore->storeId(); }
    bool valid() const override { return mpoStore->isOpen(); }
    Quarn::MachineName sourceMachine() const override { return mpoStore->sourceMachine(); }
    bool isSnapshotRetiring(std::uint32_t instance) override { return mpoStore->isSnapshotRetiring(instance); }

    RestoreSource::NodePointer node(std::uint64_t nodeNumber) override
    {
        return wrap(mpoStore->passiveHandle(nodeNumber, Store::NeedNotExist));
    }

    RestoreSource::NodePointer fileId(std::uint64_t fileId, std::uint32_t instance) override
    {
        return wrap(mpoStore->passiveHandle(fileId, instance, Store::NeedNotExist));
    }

    RestoreSource::NodePointer path(QStringList const& path, std::uint32_t instance) override
    {
        std::uint64_t const id = mpoStore->pathFileIdInSnapshot(path, instance);
        // File id 0 stands for a path not found in that snapshot, so it is never looked up.
        return id == 0 ? RestoreSource::NodePointer() : fileId(id, instance);
    }

private:
    static RestoreSource::NodePointer wrap(std::shared_ptr<FileNode> node)
    {
        return node ? boost::make_shared<StoreNode>(std::move(node)) : RestoreSource::NodePointer();
    }

    Store::Pointer mpoStore;
};

} // namespace

RestoreSource::StorePointer RestoreSource::open(std::uint64_t storeId)
{
    Hook hook;
    {
        // Copied under the lock, called after it is released: boost::mutex is not recursive, so a
        // hook that itself called open or setHook would otherwise deadlock.
        boost::lock_guard<boost::mutex> lock(gHookLock);
        hook = gHook;
    }
    // The hook's answer is final; an empty pointer from it does not fall back to the store layer.
    if (hook)
        return hook(storeId);
    Store::Pointer const store = Store::open(storeId, Store::NotForDeletion);
    return store ? boost::make_shared<LayerStore>(store) : StorePointer();
}

void RestoreSource::setHook(Hook const& hook)
{
    boost::lock_guard<boost::mutex> lock(gHookLock);
    gHook = hook;
}
