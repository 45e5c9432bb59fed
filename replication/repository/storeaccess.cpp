/*
 * Sends each call on an opened store to one of two back ends. open() picks it once, the hook
 * installed at that moment or else a Store from the store layer, and the object keeps that choice
 * for its lifetime. Member functions then test mpoHook and pass the call on, adding the store id
 * for the hook. The file node reads at the end do more on the store side, where they go through
 * passive handles of a snapshot instance. The process-wide hook is read and replaced only under
 * gHookLock.
 */
#include "replication/repository/storeaccess.h"

#include "replication/repository/filenode.h"
#include "replication/repository/repositorytrace.h"
#include "replication/repository/streamhandle.h"

#include <algorithm>
#include <mutex>

namespace {

// Guards the pointer gHook only, not calls made into the hook.
std::mutex gHookLock;
boost::shared_ptr<StoreAccess::Hook> gHook;

} // namespace

void StoreAccess::setHook(boost::shared_ptr<Hook> const& hook)
{
    std::lock_guard<std::mutex> lock(gHookLock);
    gHook = hook;
}

StoreAccess::Pointer StoreAccess::open(std::uint64_t storeId, Store::PurposeE purpose)
{
    // The hook is copied under the lock and called after it is released. The copy keeps the hook
    // alive if setHook() replaces it meanwhile, and a hook that itself calls setHook() does not
    // deadlock.
    boost::shared_ptr<Hook> hook;
    {
        std::lock_guard<std::mutex> lock(gHookLock);
        hook = gHook;
    }
    if (hook) {
        if (!hook->open(storeId, purpose))
            return Pointer();
        // The store pointer stays empty here, so members must test mpoHook before they touch
        // mpoStore.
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
    // The hook gets neither the thread nor the buffer; only the store needs them.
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
    // Without a hook the list is left untouched and the result is false.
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

// ---- File nodes of a real store ------------------------------------------------
// The metadata store's releases and the snapshot analyser's walk: a release
// names a version's node number with the value 1 (a version) or 0 (a
// reference); the walk reads nodes of a snapshot instance through passive
// handles and their "Data" streams.

bool StoreAccess::releaseFileNode(std::uint64_t fileId, unsigned count)
{
    if (mpoHook)
        return mpoHook->releaseFileNode(muiStoreId, fileId, count);
    // Any count other than 0 means a version: 1 and 3 both give Store::Version.
    return mpoStore->releaseFileNode(fileId, count != 0 ? Store::Version : Store::DoNotVersion);
}

bool StoreAccess::node(std::uint64_t fileId, std::uint32_t instance, NodeS& node)
{
    if (mpoHook)
        return mpoHook->node(muiStoreId, fileId, instance, node);
    // Reset first, so a failure leaves kind 0, size 0 and data size -1 rather than values from an
    // earlier call. On the hook path the hook alone decides what is filled in.
    node = NodeS();
    if (instance == 0)
        return false;
    std::shared_ptr<FileNode> const object = mpoStore->passiveHandle(fileId, instance, Store::MustExist);
    if (!object)
        return false;
    node.muiKind = object->type();
    // A node without a "Data" stream still counts as found: mlDataSize stays -1, while an empty
    // stream gives 0.
    if (object->exists(NodeInfo::DATA)) {
        node.mulSize = object->dataSize();
        node.mlDataSize = static_cast<std::int64_t>(node.mulSize);
    }
    return true;
}

// An empty result covers several cases: instance 0, no such node, no "Data" stream, an offset at
// or past the end, or a read that got nothing.
QByteArray StoreAccess::readData(std::uint64_t fileId, std::uint32_t instance, std::uint64_t offset, unsigned length)
{
    if (mpoHook)
        return mpoHook->readData(muiStoreId, fileId, instance, offset, length);
    if (instance == 0)
        return QByteArray();
    std::shared_ptr<FileNode> const object = mpoStore->passiveHandle(fileId, instance, Store::MustExist);
    std::shared_ptr<StreamHandle> const stream = object ? object->findStream(NodeInfo::DATA, false) : nullptr;
    if (!stream)
        return QByteArray();
    std::uint64_t const size = stream->size();
    // Must come before the subtraction below, which is unsigned and would wrap for an offset past
    // the end.
    if (offset >= size)
        return QByteArray();
    // With size 1000, offset 900 and length 300 this is min(300, 100) = 100. The result never
    // exceeds length, so the cast to unsigned loses nothing.
    unsigned const wanted = static_cast<unsigned>(std::min<std::uint64_t>(length, size - offset));
    QByteArray bytes(static_cast<qsizetype>(wanted), '\0');
    unsigned const got = stream->read(offset, bytes.data(), wanted);
    // A short read cuts the array to the bytes received, so no zero padding passes for data.
    bytes.resize(static_cast<qsizetype>(std::min(got, wanted)));
    return bytes;
}
