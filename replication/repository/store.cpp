/*
 * Sets up what all stores share and answers simple questions about one store. Start-up settings,
 * the stream store and the event channel are put in statics under moHashLock, and leak reclaiming
 * and the constructor read them from there, so initialize has to run first. A Store is built
 * closed, with only its paths and cache sizes worked out, and its destructor settles versions
 * before closing files. The small queries read a copy of the control block.
 */
#include "replication/repository/store.h"

#include "replication/repository/dedupfile.h"
#include "replication/repository/eventchannel.h"
#include "replication/repository/repositorytrace.h"
#include "replication/repository/snapshotfile.h"
#include "replication/repository/streams.h"

#include "baselibrary/fixedpath.h"

#include <QDir>

std::mutex Store::moHashLock;
QHash<std::uint64_t, Store*> Store::mtRegistry;
boost::shared_ptr<Streams> Store::mpoStreams;
boost::shared_ptr<EventChannel> Store::mpoEventChannel;
Store::ConfigurationS Store::mtConfiguration;

void Store::initialize(Quarn::XmlList const& configuration, boost::shared_ptr<Streams> const& streams,
                       boost::shared_ptr<EventChannel> const& eventChannel)
{
    // Settings are read into a local copy before the lock is taken, so the lock covers only the
    // three assignments. A missing group or setting leaves the defaults of ConfigurationS.
    Quarn::XmlList group;
    group.clear();
    ConfigurationS read;
    if (configuration.get(group, QStringLiteral("StoreConfiguration"))) {
        unsigned long long grow = read.mulFileNodeGrowSize;
        group.get(read.muiDirectoryCacheSize, QStringLiteral("DirectoryCacheSize"));
        group.get(read.muiFileNodeCacheSize, QStringLiteral("FileNodeCacheSize"));
        if (group.get(grow, QStringLiteral("FileNodeGrowSize")))
            read.mulFileNodeGrowSize = grow;
        group.get(read.mbFileNodeRandomAccess, QStringLiteral("FileNodeRandomAccess"));
        group.get(read.muiFilePointerCacheSize, QStringLiteral("FilePointerCacheSize"));
    }
    std::lock_guard<std::mutex> lock(moHashLock);
    mtConfiguration = read;
    mpoStreams = streams;
    mpoEventChannel = eventChannel;
}

QStringList Store::directories()
{
    QStringList stores;
    QDir const top(Quarn::FixedPath::repositoryStores());
    for (QString const& entry : top.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        QDir const store(top.filePath(entry));
        // A subdirectory without a "files" entry is left out, so it is not handed to reclaimLeaks
        // as a store.
        if (store.exists(FILES))
            stores << store.path();
    }
    return stores;
}

int Store::reclaimLeakedBlocks()
{
    boost::shared_ptr<Streams> streams;
    {
        // Only the pointer is copied under the lock; the copy keeps the stream store alive while
        // the reclaim runs unlocked.
        std::lock_guard<std::mutex> lock(moHashLock);
        streams = mpoStreams;
    }
    if (!streams || !streams->leftOpen())
        return 0;
    return streams->reclaimLeaks(directories());
}

Store::ConfigurationS Store::configuration()
{
    std::lock_guard<std::mutex> lock(moHashLock);
    return mtConfiguration;
}

QString Store::directory(std::uint64_t storeId)
{
    // Zero-padded to 16 digits, so id 0x2a gives "000000000000002a" and sorting by name in
    // directories() also sorts by id.
    return QDir(Quarn::FixedPath::repositoryStores())
        .filePath(QStringLiteral("%1").arg(storeId, 16, 16, QLatin1Char('0')));
}

// Reads mtConfiguration directly: configuration() would lock moHashLock, which a thread already
// holding it must not lock again.
Store::Store(std::uint64_t storeId)
    : muiReferences(0), muiStoreId(storeId), mbOpen(false),
      msSnapshotDirectory(QDir(directory(storeId)).filePath(SNAPSHOT)),
      msStatePath(QDir(directory(storeId)).filePath(STATE)), mbControl(false), mbUpgraded(false),
      mbUncleanStop(false), mbStateLoaded(false), mbStop(false), muiTimeStamp(0), muiOptionWord(0),
      mbIndexSnapshots(true), mbDedupSnapshots(true), mbDedupVersions(true),
      moDirectoryIndex(mtConfiguration.muiDirectoryCacheSize), mbIndexOpen(false), msDirectory(directory(storeId)),
      meCaseSensitivity(NodeInfo::eCaseSensitive), muiCurrentInstance(0), mulDirtyFileCount(0),
      moFiles(mtConfiguration.muiFileNodeCacheSize), moNodePointer(mtConfiguration.muiFilePointerCacheSize),
      mbNodesOpen(false)
{
}

Store::~Store()
{
    REPOSITORY_TRACE(TraceNormal, << "Active handles" << mtActiveHandles.size() << "Passive handles"
                                  << mtFileNodes.size() << "Retired versioned files" << mtRetireList.size());
    // Taken by a save that was never committed: no state file keeps them.
    announceSaved();
    // The retired versions hold FileNode references, so they go while the node files are still
    // open.
    dropVersions();
    // A store over its node files alone holds no control block and skips close().
    if (mbControl)
        close();
    closeNodeFiles();
}

std::uint32_t Store::replayId() const
{
    return control().muiReplayId;
}

std::uint32_t Store::type() const
{
    return control().muiFilterType;
}

// Without a held control block the default answers, which is true here.
bool Store::isActive() const
{
    return control().mbActive;
}

bool Store::isMarkedForDeletion() const
{
    return control().mbMarkedForDeletion;
}

bool Store::isDeletionSent() const
{
    return control().mbDeletionSent;
}

char const* Store::filterTypeName(std::uint32_t type)
{
    switch (type) {
    case eFilterInvalid:
        return "eFilterInvalid";
    case eFilterFilesystem:
        return "eFilterFilesystem";
    case eFilterExchange:
        return "eFilterExchange";
    default:
        return "";
    }
}

QString Store::filterName() const
{
    ControlS const block = control();
    // The default block says eFilterFilesystem, so hasControl() is checked to get "Invalid" for a
    // store without one.
    switch (hasControl() ? block.muiFilterType : 0) {
    case eFilterFilesystem:
        return block.mbBatch ? QStringLiteral("BatchFilesystem") : QStringLiteral("Filesystem");
    case eFilterExchange:
        return block.mbBatch ? QStringLiteral("BatchExchange") : QStringLiteral("Exchange");
    default:
        return QStringLiteral("Invalid");
    }
}

QString Store::caseName(QString const& name) const
{
    // When case is ignored, "Readme.TXT" and "README.txt" both become "readme.txt" and so name the
    // same entry.
    return caseSensitive() ? name : name.toLower();
}
