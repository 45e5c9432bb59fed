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

bool StoreAccess::dedupSnapshot(Quarn::ChildManager& thread, std::uint32_t instance, Quarn::Buffer& buffer)
{
    return mpoHook ? mpoHook->dedupSnapshot(muiStoreId, instance) : mpoStore->dedupSnapshot(thread, instance, buffer);
}

bool StoreAccess::freeSnapshot(std::uint32_t instance)
{
    return mpoHook ? mpoHook->freeSnapshot(muiStoreId, instance) : mpoStore->freeSnapshot(instance);
}

bool StoreAccess::dedupVersion(Quarn::ChildManager& thread, std::uint64_t version, Quarn::Buffer& buffer)
{
    return mpoHook ? mpoHook->dedupVersion(muiStoreId, version) : mpoStore->dedupVersion(thread, version, buffer);
}

bool StoreAccess::releaseFileNode(std::uint64_t fileId, unsigned count)
{
    return mpoHook ? mpoHook->releaseFileNode(muiStoreId, fileId, count)
                   : notKept("release a file node", muiStoreId);
}

bool StoreAccess::deleteSnapshot(std::uint32_t instance)
{
    return mpoHook ? mpoHook->deleteSnapshot(muiStoreId, instance) : mpoStore->deleteSnapshot(instance);
}

bool StoreAccess::updateSnapshot(std::uint32_t instance, SnapshotDetailsS const& details)
{
    return mpoHook ? mpoHook->updateSnapshot(muiStoreId, instance, details)
                   : mpoStore->updateSnapshot(instance, details.muiPolicy, details.muiOperationId, details.muiRuleSet,
                                              details.mbIndexed ? 1 : 0, details.msLabel);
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
                   : mpoStore->isSnapshotAnalyzed(figures.mulLogicalSize, figures.mulDirectoryCount,
                                                  figures.mulFileCount, instance);
}

void StoreAccess::snapshotAnalyzed(std::uint32_t instance, FiguresS const& figures)
{
    if (mpoHook)
        mpoHook->snapshotAnalyzed(muiStoreId, instance, figures);
    else
        mpoStore->snapshotAnalyzed(instance, figures.mulLogicalSize, figures.mulDirectoryCount, figures.mulFileCount);
}

bool StoreAccess::snapshotGone(std::uint32_t instance)
{
    return mpoHook ? mpoHook->snapshotGone(muiStoreId, instance) : mpoStore->isSnapshotRetiring(instance);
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
