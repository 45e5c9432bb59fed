// The snapshot service's update of a kept resync snapshot when the store
// never answers: the wait is bounded, the loss is logged and the service
// goes on. The service object runs on the test's own context of a scripted
// hub, where nothing answers the repository message.
#include "replication/catalogstore/service/snapshot/snapshot.h"

#include "catalogtest.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace {

class ShortWait : public Snapshot {
public:
    explicit ShortWait(int seconds) { miReplyLimitSeconds = seconds; }
    bool loadRules(unsigned ruleSet, unsigned replayId)
    {
        bool reload = false;
        return moRules.loadRules(ruleSet, reload) && moRules.loadMachine(replayId, reload);
    }
};

QByteArray resyncRecord()
{
    QByteArray const header = CatalogTest::eventHeader(MdEvent::eSnapshotResync, 1, 7,
                                                       CatalogTest::handleBytes(0, 3, 2), QByteArray(32, '\0'), 7, {});
    AlignedPackBuffer buffer;
    buffer.append(header.constData(), static_cast<unsigned>(header.size()));
    buffer.append(4321u);
    buffer.append(2u);
    return CatalogTest::packed(buffer);
}

} // namespace

TEST(SnapshotResync, AnUpdateNobodyAnswersIsGivenUpAfterTheLimitAndLogged)
{
    CatalogTest::MasterContext master;
    ASSERT_TRUE(master.isValid());
    CatalogTest::TraceFile trace;
    ASSERT_TRUE(CatalogTest::writeRuleSet(7));
    ShortWait service(2);
    ASSERT_TRUE(service.loadRules(7, 1));
    service.initialize(Quarn::ChildManager::CMRunning, Quarn::ChildManager::eDoNotHonorHubShutdown);
    QByteArray const record = resyncRecord();
    SnapshotEvent const event(record.constData(), static_cast<unsigned>(record.size()));
    ASSERT_TRUE(event.isValid());
    QElapsedTimer timer;
    timer.start();
    service.updateResyncSnapshot(event);
    qint64 const took = timer.elapsed();
    service.release();
    EXPECT_GE(took, 1500);
    EXPECT_LT(took, 20000);
    EXPECT_EQ(trace.count(QStringLiteral("Failed to get repository rpo snapshot update message reply")), 1);
    EXPECT_EQ(trace.count(QStringLiteral("Sending repository rpo snapshot update message")), 1);
    EXPECT_EQ(Snapshot::REPLY_LIMIT_SECONDS, 60);
}

TEST(SnapshotStart, AStoreGetsItsRecordAtStartOnlyWhenItsQueueHoldsData)
{
    CatalogTest::MasterContext master;
    ASSERT_TRUE(master.isValid());
    QString const directory = Quarn::FixedPath::catalogStoreSnap();
    ASSERT_TRUE(QDir().mkpath(directory));
    {
        // Store 7 queues one snapshot; store 8's queue was made and emptied.
        StoreRec seven(7);
        bool wasEmpty = false;
        QByteArray const item = Snapshot::queueItem(CatalogTest::snapshotRecord(7, 3, 136, 1, 1), nullptr);
        ASSERT_TRUE(seven.addEvent(wasEmpty, Quarn::Extent(item.constData(), static_cast<unsigned>(item.size()))));
        EXPECT_TRUE(wasEmpty);
        StoreRec eight(8);
    }
    QDir const snap(directory);
    for (QString const& name : snap.entryList({QStringLiteral("queued_snaps_8*")}, QDir::Files))
        if (!name.endsWith(QLatin1String(".state")))
            ASSERT_TRUE(QFile::remove(snap.filePath(name)));
    ASSERT_TRUE(QFileInfo::exists(snap.filePath(QStringLiteral("queued_snaps_8.state"))));

    Snapshot service;
    ASSERT_TRUE(service.loadEventFiles());
    boost::shared_ptr<StoreRec> const seven = service.serviceRecs()->record(7, false);
    ASSERT_TRUE(seven);
    EXPECT_EQ(seven->availableCount(), 1u);
    EXPECT_FALSE(service.serviceRecs()->record(8, false));
    // Without the keys the pool gets 10 writers and 3 errors per store.
    EXPECT_EQ(service.maxThreads(), 10u);
    EXPECT_EQ(service.maxErrors(), 3u);
    EXPECT_EQ(service.poolName(), QStringLiteral("Metadata Store Service Snapshot Writer Pool "));
}
