#include "replication/repository/storeaccess.h"

#include "replication/repository/repositorytrace.h"

#include <mutex>

namespace {

std::mutex gHookLock;
boost::shared_ptr<StoreAccess::Hook> gHook;

// The store layer does not yet keep the snapshots, versions and file nodes
// these operations work on; no store opens, so they are not reached.
bool notKept(char const* operation, std::uint64_t storeId)
{
    REPOSITORY_TRACE(TraceAlways, << "The store layer cannot" << operation << "in store" << Quarn::hex << storeId);
    return false;
}

} // namespace

void StoreAccess::setHook(boost::shared_ptr<Hook> const& hook)
{
    std::lock_guard<std::mutex> lock(gHookLock);
    gHook = hook;
}

StoreAccess::Pointer StoreAccess::open(std::uint64_t storeId, Store::PurposeE purpose)
{
    boost::shared_ptr<Hook> hook;
    {
        std::lock_guard<std::mutex> lock(gHookLock);
        hook = gHook;
    }
    if (hook) {
        if (!hook->open(storeId, purpose))
            return Pointer();
        return Pointer(new StoreAccess(storeId, Store::Pointer(), hook));
    }
    Store::Pointer const store = Store::open(storeId, purpose);
    if (!store)
        return Pointer();
    return Pointer(new StoreAccess(storeId, store, hook));
}

StoreAccess::StoreAccess(std::uint64_t storeId, Store::Pointer const& store, boost::shared_ptr<Hook> const& hook)
    : muiStoreId(storeId), mpoStore(store), mpoHook(hook)
{
}

std::uint32_t StoreAccess::replayId() const
{
    return mpoHook ? mpoHook->replayId(muiStoreId) : mpoStore->replayId();
}

bool StoreAccess::isMarkedForDeletion() const
{
    return mpoHook ? mpoHook->isMarkedForDeletion(muiStoreId) : mpoStore->isMarkedForDeletion();
}

bool StoreAccess::dedupSnapshot(Quarn::ChildManager&, std::uint32_t instance, Quarn::Buffer&)
{
    return mpoHook ? mpoHook->dedupSnapshot(muiStoreId, instance) : notKept("dedup a snapshot", muiStoreId);
}

bool StoreAccess::freeSnapshot(std::uint32_t instance)
{
    return mpoHook ? mpoHook->freeSnapshot(muiStoreId, instance) : notKept("free a snapshot", muiStoreId);
}

bool StoreAccess::dedupVersion(Quarn::ChildManager&, std::uint64_t version, Quarn::Buffer&)
{
    return mpoHook ? mpoHook->dedupVersion(muiStoreId, version) : notKept("dedup a version", muiStoreId);
}

bool StoreAccess::releaseFileNode(std::uint64_t fileId, unsigned count)
{
    return mpoHook ? mpoHook->releaseFileNode(muiStoreId, fileId, count)
                   : notKept("release a file node", muiStoreId);
}

bool StoreAccess::deleteSnapshot(std::uint32_t instance)
{
    return mpoHook ? mpoHook->deleteSnapshot(muiStoreId, instance) : notKept("delete a snapshot", muiStoreId);
}

bool StoreAccess::updateSnapshot(std::uint32_t instance, SnapshotDetailsS const& details)
{
    return mpoHook ? mpoHook->updateSnapshot(muiStoreId, instance, details)
                   : notKept("update a snapshot", muiStoreId);
}

bool StoreAccess::erase()
{
    return mpoHook ? mpoHook->erase(muiStoreId) : mpoStore->erase();
}

bool StoreAccess::hookStoreIds(QList<std::uint64_t>& ids)
{
    boost::shared_ptr<Hook> hook;
    {
        std::lock_guard<std::mutex> lock(gHookLock);
        hook = gHook;
    }
    return hook && hook->storeIds(ids);
}

void StoreAccess::statistics(std::uint32_t from, std::uint32_t to, ItemList& items)
{
    if (mpoHook)
        mpoHook->statistics(muiStoreId, from, to, items);
    else
        mpoStore->statistics(items, from, to);
}

bool StoreAccess::isSnapshotAnalyzed(std::uint32_t instance, FiguresS& figures)
{
    return mpoHook ? mpoHook->isSnapshotAnalyzed(muiStoreId, instance, figures)
                   : notKept("hold snapshot figures", muiStoreId);
}

void StoreAccess::snapshotAnalyzed(std::uint32_t instance, FiguresS const& figures)
{
    if (mpoHook)
        mpoHook->snapshotAnalyzed(muiStoreId, instance, figures);
    else
        notKept("keep snapshot figures", muiStoreId);
}

bool StoreAccess::snapshotGone(std::uint32_t instance)
{
    return mpoHook ? mpoHook->snapshotGone(muiStoreId, instance) : !notKept("find a snapshot", muiStoreId);
}

bool StoreAccess::node(std::uint64_t fileId, std::uint32_t instance, NodeS& node)
{
    return mpoHook ? mpoHook->node(muiStoreId, fileId, instance, node) : notKept("find a node", muiStoreId);
}

QByteArray StoreAccess::readData(std::uint64_t fileId, std::uint32_t instance, std::uint64_t offset, unsigned length)
{
    if (mpoHook)
        return mpoHook->readData(muiStoreId, fileId, instance, offset, length);
    notKept("read a node", muiStoreId);
    return QByteArray();
}
