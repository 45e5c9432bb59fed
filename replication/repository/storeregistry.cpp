// The registry part of Store: the process-wide table of open stores, counted
// references, and the lifecycle flags (active, marked for deletion, deletion
// sent), erasing, freeze and thaw.

#include "replication/repository/store.h"

#include "replication/repository/filenode.h"
#include "replication/repository/repositorytrace.h"
#include "replication/repository/streams.h"

#include <QDir>
#include <QFileInfo>

namespace {

char const* purposeName(Store::PurposeE purpose)
{
    return purpose == Store::ForDeletion ? "ForDeletion" : "NotForDeletion";
}

// Removes every file of a directory and then the directory itself.
bool removeDirectoryFiles(QString const& path)
{
    QDir directory(path);
    bool ok = true;
    for (QString const& name : directory.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        REPOSITORY_TRACE(TraceNormal, << "Remove" << name);
        ok = directory.remove(name) && ok;
    }
    return QDir().rmdir(path) && ok;
}

} // namespace

// ---- Registry --------------------------------------------------------------

Store::Pointer Store::create(std::uint64_t storeId, StreamS const& stream, bool caseSensitive)
{
    std::lock_guard<std::mutex> lock(moHashLock);
    if (mtRegistry.contains(storeId))
        return Pointer();
    REPOSITORY_TRACE(TraceNormal, << "Create store" << Quarn::hex << storeId << "ReplayId" << stream.muiReplayId
                                  << stream.moSourceMachine.fullName() << "CaseSensitive" << caseSensitive);
    Store* store = new Store(storeId);
    if (!store->createFiles(stream, caseSensitive)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to create 'directories' files" << Quarn::hex << storeId);
        delete store;
        return Pointer();
    }
    Pointer result(store);
    mtRegistry.insert(storeId, store);
    REPOSITORY_TRACE(TraceNormal, << "Add store" << Quarn::hex << storeId << "ReplayId"
                                  << stream.muiReplayId << "to hash" << store->muiReferences);
    REPOSITORY_TRACE(TraceDebug, << "Added result to hash" << "decrementReference");
    return result;
}

Store::Pointer Store::open(std::uint64_t storeId, PurposeE purpose)
{
    std::lock_guard<std::mutex> lock(moHashLock);
    auto const found = mtRegistry.constFind(storeId);
    if (found != mtRegistry.constEnd()) {
        if (purpose == ForDeletion || found.value()->isOpen())
            return Pointer(found.value());
        return Pointer();
    }
    if (!QFileInfo(QDir(directory(storeId)).filePath(FILES)).exists()) {
        REPOSITORY_TRACE(TraceDebug, << "No store" << Quarn::hex << storeId);
        return Pointer();
    }
    Store* store = new Store(storeId);
    if (!store->openFiles() || !store->mbControl || (purpose != ForDeletion && !store->mbOpen)) {
        REPOSITORY_TRACE(TraceNormal, << "Store" << Quarn::hex << storeId << "cannot be opened"
                                      << purposeName(purpose));
        delete store;
        return Pointer();
    }
    Pointer result(store);
    mtRegistry.insert(storeId, store);
    REPOSITORY_TRACE(TraceNormal, << "Add store" << Quarn::hex << storeId << "ReplayId"
                                  << store->moControl.muiReplayId << "to hash" << store->muiReferences);
    REPOSITORY_TRACE(TraceDebug, << "Added result to hash" << "decrementReference");
    return result;
}

Store::Pointer Store::open(std::uint64_t storeId, StreamS const& stream)
{
    Pointer store = open(storeId, NotForDeletion);
    if (!store)
        return store;
    std::lock_guard<std::mutex> files(store->moFilesLock);
    if (store->moControl.muiReplayId != stream.muiReplayId)
        return Pointer();
    if (store->moControl.mbBatch != stream.mbBatch) {
        store->moControl.mbBatch = stream.mbBatch;
        store->writeControlLocked();
    }
    return store;
}

QList<Store::Pointer> Store::storeList()
{
    std::lock_guard<std::mutex> lock(moHashLock);
    QList<Pointer> stores;
    for (Store* store : mtRegistry)
        stores.append(Pointer(store));
    return stores;
}

void Store::shutdown()
{
    std::lock_guard<std::mutex> lock(moHashLock);
    for (Store* store : mtRegistry) {
        REPOSITORY_TRACE(TraceAlways, << "Store" << Quarn::hex << store->muiStoreId << "Reference count"
                                      << store->muiReferences);
        // Written while the stream store is still there to checkpoint.
        std::lock_guard<std::mutex> files(store->moFilesLock);
        store->writeHeldLocked(true);
    }
    mpoStreams.reset();
    mpoEventChannel.reset();
}

bool Store::decrementReference()
{
    std::lock_guard<std::mutex> lock(moReferenceLock);
    if (muiReferences == 0)
        return false;
    return --muiReferences == 0;
}

void Store::removeStore(Store* store)
{
    std::lock_guard<std::mutex> lock(moHashLock);
    // Only here, under the hash lock, may the count reach 0: an open, which
    // takes its reference under the same lock, can then not have found the
    // store meanwhile.
    if (!store->decrementReference())
        return;
    // A store opened outside the registry never removes another of its id.
    auto const found = mtRegistry.find(store->muiStoreId);
    if (found != mtRegistry.end() && found.value() == store)
        mtRegistry.erase(found);
    store->closed();
    delete store;
}

void Store::closed()
{
    bool raise = false;
    std::uint32_t replayId = 0;
    {
        std::lock_guard<std::mutex> files(moFilesLock);
        if (mbControl && muiStoreId != 0 && moControl.mbMarkedForDeletion && !moControl.mbDeletionSent) {
            moControl.mbDeletionSent = true;
            writeControlLocked();
            replayId = moControl.muiReplayId;
            raise = true;
        }
    }
    if (!raise)
        return;
    close();
    if (mpoEvent)
        mpoEvent->deleteStore(replayId, muiStoreId);
}

void intrusive_ptr_add_ref(Store* store)
{
    std::lock_guard<std::mutex> lock(store->moReferenceLock);
    ++store->muiReferences;
}

void intrusive_ptr_release(Store* store)
{
    {
        std::lock_guard<std::mutex> lock(store->moReferenceLock);
        if (store->muiReferences > 1) {
            --store->muiReferences;
            return;
        }
    }
    // Possibly the last reference: counted down under the hash lock.
    Store::removeStore(store);
}

// ---- Lifecycle flags -------------------------------------------------------

void Store::setActive(bool active)
{
    std::lock_guard<std::mutex> files(moFilesLock);
    if (!mbControl || moControl.mbActive == active)
        return;
    if (!active) {
        moControl.mbActive = false;
    } else if (!moControl.mbDeletionSent) {
        moControl.mbMarkedForDeletion = false;
        moControl.mbActive = true;
    }
    writeControlLocked();
}

bool Store::markForDeletion()
{
    std::lock_guard<std::mutex> files(moFilesLock);
    if (!mbControl) {
        REPOSITORY_TRACE(TraceAlways, << "Invalid store");
        return false;
    }
    if (moControl.mbActive) {
        REPOSITORY_TRACE(TraceAlways, << "Store" << Quarn::hex << muiStoreId << "ReplayId"
                                      << moControl.muiReplayId << "is active");
        return false;
    }
    moControl.mbMarkedForDeletion = true;
    // The store without an id is never announced.
    if (muiStoreId == 0)
        moControl.mbDeletionSent = true;
    writeControlLocked();
    return true;
}

bool Store::erase()
{
    {
        std::lock_guard<std::mutex> files(moFilesLock);
        if (!mbControl || !moControl.mbDeletionSent || mbOpen) {
            REPOSITORY_TRACE(TraceAlways, << "Invalid erase request");
            return false;
        }
        REPOSITORY_TRACE(TraceAlways, << "Erasing store" << Quarn::hex << muiStoreId << "ReplayId"
                                      << moControl.muiReplayId << "Location" << msDirectory);
    }
    QDir const snapshots(msSnapshotDirectory);
    if (snapshots.exists()) {
        QStringList const names = snapshots.entryList(QDir::Files | QDir::Hidden | QDir::System);
        REPOSITORY_TRACE(TraceNormal, << "Remove" << names.size() << "files from" << msSnapshotDirectory);
        removeDirectoryFiles(msSnapshotDirectory);
    } else {
        REPOSITORY_TRACE(TraceNormal, << "No snapshot directory" << msSnapshotDirectory);
    }
    std::uint64_t total = 0;
    {
        std::lock_guard<std::mutex> files(moFilesLock);
        writeHeldLocked(true);
        total = moFiles.totalBlockCount();
    }
    // The node extensions live in the stream store.
    if (mpoStreams) {
        Streams::Operation operation(*mpoStreams);
        StreamInfo::Context const& streams = mpoStreams->context();
        StreamInfo::initialise(mtExtension, streams.mpoCleanupQueue, streams.mpoData, streams.mpoIndirect,
                               EXTENSION_RECORD_SIZE);
    }
    bool complete = true;
    for (std::uint64_t block = moFiles.firstBlock() + 1; block < total; ++block) {
        if (block > moFiles.firstBlock() + 1 && mbStop.load()) {
            complete = false;
            break;
        }
        Quarn::Buffer extension;
        char* record = getNode(block, true, extension);
        if (record == nullptr)
            continue;
        FileNode::setWord(record, FileNode::REFERENCE_COUNT, 0);
        FileNode::setWord(record, FileNode::VERSION_COUNT, 0);
        // Dropping the node releases its streams and frees its block.
        FileNode const node(this, record, Quarn::Extent(extension.data(), extension.size()));
    }
    {
        std::lock_guard<std::mutex> files(moFilesLock);
        mbControl = false;
        moFiles.close();
    }
    if (complete && !removeDirectoryFiles(msDirectory)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to remove store directory" << msDirectory);
        return false;
    }
    return complete;
}

void Store::freeze()
{
    commitEvents();
    // Marked clean below: nothing the open would repair may wait.
    bool const indexed = writeIndexChanges();
    std::lock_guard<std::mutex> files(moFilesLock);
    if (!mbControl)
        return;
    writeHeldLocked(false);
    moFiles.flush();
    if (mbNodesOpen)
        moNodePointer.flush();
    moControl.mbInUse = !indexed;
    writeControlLocked();
}

void Store::thaw()
{
    std::lock_guard<std::mutex> files(moFilesLock);
    if (!mbControl)
        return;
    moControl.mbInUse = true;
    writeControlLocked();
}
