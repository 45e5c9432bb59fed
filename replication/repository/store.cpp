#include "replication/repository/store.h"

#include "replication/repository/eventchannel.h"
#include "replication/repository/repositorytrace.h"
#include "replication/repository/streams.h"

#include "baselibrary/fixedpath.h"

#include <QDir>

std::mutex Store::moHashLock;
QHash<std::uint64_t, Store*> Store::mtRegistry;
boost::shared_ptr<Streams> Store::mpoStreams;
boost::shared_ptr<EventChannel> Store::mpoEventChannel;

void Store::initialize(Quarn::XmlList const& configuration, boost::shared_ptr<Streams> const& streams,
                       boost::shared_ptr<EventChannel> const& eventChannel)
{
    Quarn::XmlList group;
    configuration.get(group, QStringLiteral("StoreConfiguration"));
    std::lock_guard<std::mutex> lock(moHashLock);
    mpoStreams = streams;
    mpoEventChannel = eventChannel;
}

Store::Pointer Store::open(std::uint64_t storeId, PurposeE purpose)
{
    std::lock_guard<std::mutex> lock(moHashLock);
    auto const found = mtRegistry.constFind(storeId);
    if (found != mtRegistry.constEnd() && (purpose == ForDeletion || found.value()->isOpen()))
        return Pointer(found.value());
    REPOSITORY_TRACE(TraceDebug, << "No store" << Quarn::hex << storeId);
    return Pointer();
}

Store::Pointer Store::create(std::uint64_t storeId, std::uint32_t replayId, Quarn::MachineName const& source,
                             bool posix)
{
    REPOSITORY_TRACE(TraceNormal, << "No store created" << Quarn::hex << storeId << "ReplayId" << replayId
                                  << source.fullName() << "Posix" << posix);
    return Pointer();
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
    for (Store* store : mtRegistry)
        REPOSITORY_TRACE(TraceAlways, << "Store" << Quarn::hex << store->muiStoreId << "Reference count"
                                      << store->muiReferences);
    mpoStreams.reset();
    mpoEventChannel.reset();
}

QString Store::directory(std::uint64_t storeId)
{
    return QDir(Quarn::FixedPath::repositoryStores())
        .filePath(QStringLiteral("%1").arg(storeId, 16, 16, QLatin1Char('0')));
}

Store::Store(std::uint64_t storeId)
    : muiReferences(0), muiStoreId(storeId), muiReplayId(0), muiFilterType(0), mbBatch(false), mbOpen(false),
      mbActive(false), mbMarkedForDeletion(false), msDirectory(directory(storeId)),
      meCaseSensitivity(NodeInfo::eCaseInsensitive), muiCurrentInstance(1), mulDirtyFileCount(0), mbNodesOpen(false)
{
}

Store::~Store()
{
    dropVersions();
    closeNodeFiles();
}

QString Store::filterName() const
{
    switch (muiFilterType) {
    case 1:
        return mbBatch ? QStringLiteral("BatchFilesystem") : QStringLiteral("Filesystem");
    case 2:
        return mbBatch ? QStringLiteral("BatchExchange") : QStringLiteral("Exchange");
    default:
        return QStringLiteral("Invalid");
    }
}

void Store::setActive(bool active)
{
    mbActive = active;
}

bool Store::markForDeletion()
{
    if (mbActive) {
        REPOSITORY_TRACE(TraceAlways, << "Store" << Quarn::hex << muiStoreId << "ReplayId" << muiReplayId
                                      << "is active");
        return false;
    }
    mbMarkedForDeletion = true;
    return true;
}

bool Store::erase()
{
    REPOSITORY_TRACE(TraceAlways, << "Invalid erase request");
    return false;
}

void Store::freeze() {}

void Store::thaw() {}

bool Store::deleteSnapshotById(QString& reason, std::uint32_t)
{
    reason = QStringLiteral("Invalid Id");
    return false;
}

void Store::statistics(QStringList&) const {}

void Store::statistics(Quarn::XmlList&) const {}

void intrusive_ptr_add_ref(Store* store)
{
    std::lock_guard<std::mutex> lock(store->moReferenceLock);
    ++store->muiReferences;
}

void intrusive_ptr_release(Store* store)
{
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(store->moReferenceLock);
        if (store->muiReferences > 0)
            last = --store->muiReferences == 0;
    }
    if (!last)
        return;
    std::lock_guard<std::mutex> lock(Store::moHashLock);
    // A store opened outside the registry never removes another of its id.
    auto const found = Store::mtRegistry.find(store->muiStoreId);
    if (found != Store::mtRegistry.end() && found.value() == store)
        Store::mtRegistry.erase(found);
    delete store;
}
