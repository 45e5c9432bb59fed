#include "replication/repository/streams.h"

#include "replication/repository/repositorytrace.h"

#include "baselibrary/fixedpath.h"

#include <QDir>

using Quarn::XmlList;

namespace {

QString const STREAMS_CONFIGURATION = QStringLiteral("StreamsConfiguration");

bool makeDirectory(QString const& path)
{
    if (path.isEmpty() || !QDir().mkpath(path)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to create stream directory" << path);
        return false;
    }
    return true;
}

} // namespace

Streams::ConfigurationS Streams::mtSettings;

void Streams::configuration(XmlList const& repositoryConfiguration)
{
    ConfigurationS settings;
    XmlList group;
    if (repositoryConfiguration.get(group, STREAMS_CONFIGURATION)) {
        group.get(settings.muiDataGrowSize, QStringLiteral("DataGrowSize"));
        group.get(settings.mbDataRandomAccess, QStringLiteral("DataRandomAccess"));
        group.get(settings.muiNodeCacheSize, QStringLiteral("NodeCacheSize"));
        group.get(settings.muiNodeGrowSize, QStringLiteral("NodeGrowSize"));
        group.get(settings.mbNodeRandomAccess, QStringLiteral("NodeRandomAccess"));
        group.get(settings.muiDedupCacheSize, QStringLiteral("DedupCacheSize"));
        group.get(settings.muiReferenceCountCacheSize, QStringLiteral("ReferenceCountCacheSize"));
        group.get(settings.muiReferenceIndirectBlockCacheSize, QStringLiteral("ReferenceIndirectBlockCacheSize"));
    }
    mtSettings = settings;
}

Streams::Streams() : mbValid(false), mbShuttingDown(false), mbFrozen(false)
{
    REPOSITORY_TRACE_IN(<< "Streams");
    QString const streams = Quarn::FixedPath::repositoryStreams();
    if (makeDirectory(streams) && makeDirectory(Quarn::FixedPath::repositoryStreamData())) {
        moCleanupQueue = Quarn::PagedQueue(QDir(streams).filePath(CLEANUP_QUEUE), CLEANUP_PAGE_SIZE,
                                           CLEANUP_POLL_INTERVAL);
        if (moCleanupQueue) {
            moDedupQueue =
                Quarn::PagedQueue(QDir(streams).filePath(DEDUP_QUEUE), DEDUP_PAGE_SIZE, DEDUP_POLL_INTERVAL);
            mbValid = static_cast<bool>(moDedupQueue);
        }
        if (!mbValid)
            REPOSITORY_TRACE(TraceAlways, << "Failed to open the stream store's queues in" << streams);
    }
    REPOSITORY_TRACE_OUT(<< "Streams" << mbValid);
}

Streams::~Streams()
{
    REPOSITORY_TRACE(TraceDebug, << "Streams Destructor");
}

void Streams::beginThread() {}

void Streams::endThread() {}

void Streams::shutdown()
{
    mbShuttingDown.store(true);
}

void Streams::freeze(bool frozen)
{
    mbFrozen.store(frozen);
}

void Streams::flush() {}

bool Streams::deleteStream(std::uint64_t)
{
    return !isShuttingDown();
}

bool Streams::releaseStreamData(Quarn::Extent const&)
{
    return !isShuttingDown();
}

void Streams::statistics(QStringList&) const {}

void Streams::statistics(XmlList&) const {}
