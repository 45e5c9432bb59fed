/*
 * Tests the stream store as a whole over its two directories: creating, reopening and refusing it,
 * deleting idle streams, checkpoints, shutdown, statistics and settings. The clean-up tests share
 * one path: a stream loses its last user, its handle closes, a checkpoint puts the delete request
 * on the clean-up queue, and drain or the test itself works the queue off. The outcome is measured
 * by used data blocks, by looking streams up by id and by check. Handles have to be released
 * before their stream can be deleted, and the store is closed before check runs or its files are
 * moved or removed.
 */
#include "streamstest.h"

#include <QCryptographicHash>
#include <QFile>
#include <QDateTime>
#include <QFileInfo>

#include <chrono>
#include <map>
#include <thread>

namespace {

class StreamStoreTest : public StreamsTest {};

// What shows that a file was left alone: its size, its modification time
// and its first MiB.
QMap<QString, QByteArray> digestsOf(QString const& directory)
{
    QMap<QString, QByteArray> files;
    for (QFileInfo const& info : QDir(directory).entryInfoList(QDir::Files)) {
        QFile file(info.filePath());
        // A file that cannot be opened gets no entry, so it shows up in a comparison as a missing
        // key.
        if (file.open(QIODevice::ReadOnly))
            files[info.fileName()] = QByteArray::number(info.size()) + ' ' +
                                     QByteArray::number(info.lastModified().toMSecsSinceEpoch()) + ' ' +
                                     QCryptographicHash::hash(file.read(1 << 20), QCryptographicHash::Sha1);
    }
    return files;
}

TEST_F(StreamStoreTest, AFirstStartCreatesEverythingAndASecondOpensIt)
{
    {
        Streams& streams = open();
        ASSERT_TRUE(streams);
        EXPECT_EQ(0u, streams.instance());
        // The full set has to exist as soon as the store is open, before any stream is made,
        // because a later start refuses a store that has only some of its files.
        for (QString const& name : {QStringLiteral("indirectdata.blocks"), QStringLiteral("indirectdata.refs"),
                                    QStringLiteral("nodes"), QStringLiteral("dedup.tree"),
                                    QStringLiteral("cleanupqueue.state"), QStringLiteral("dedupqueue.state")})
            EXPECT_TRUE(QFileInfo::exists(QDir(msStreams).filePath(name))) << name.toStdString();
        for (QString const& name : {QStringLiteral("data.blocks"), QStringLiteral("data.refs"),
                                    QStringLiteral("data.free")})
            EXPECT_TRUE(QFileInfo::exists(QDir(msData).filePath(name))) << name.toStdString();
        // The text is 20 characters long, the size of a SHA-1 digest. The index of a new store
        // holds no key yet, so any digest is unknown.
        EXPECT_FALSE(streams.dedupKeyExists(1, StreamHandle::eRepDigestSha1,
                                            reinterpret_cast<unsigned char const*>("01234567890123456789")));
        std::uint64_t const id = streams.newStream();
        // An id of 0 is how newStream reports failure, as a refused store does.
        EXPECT_NE(0u, id);
        std::shared_ptr<StreamHandle> handle = streams.handle(id, false);
        ASSERT_TRUE(handle);
        ASSERT_TRUE(handle->write(0, "hello", 5, false));
    }
    close();
    Streams& streams = open();
    ASSERT_TRUE(streams);
    EXPECT_EQ(0u, streams.instance());
    StreamsCheck::ReportS const report = check();
    EXPECT_TRUE(report.ok()) << describe(report).toStdString();
}

TEST_F(StreamStoreTest, AStoreWithSomeFilesMissingIsRefusedAndLeftAlone)
{
    std::uint64_t id = 0;
    {
        Streams& streams = open();
        id = streams.newStream();
        auto handle = streams.handle(id, false);
        ASSERT_TRUE(writeAll(*handle, QByteArray(100000, 'a')));
    }
    close();
    struct CaseS {
        QString msDirectory;
        QString msFile;
    };
    // One file at a time goes missing, taken from the nodes, the indirect blocks and the data
    // reference counts, so that each absence alone must be enough for a refusal.
    CaseS const cases[] = {{msStreams, QStringLiteral("nodes")},
                           {msStreams, QStringLiteral("indirectdata.blocks")},
                           {msData, QStringLiteral("data.refs")}};
    for (CaseS const& damage : cases) {
        QString const path = QDir(damage.msDirectory).filePath(damage.msFile);
        // The file is moved aside and not deleted, so that the store is whole again for the next
        // case and for the final open.
        QString const aside = path + QStringLiteral(".aside");
        ASSERT_TRUE(QFile::rename(path, aside));
        // The state is recorded after the rename, so that a difference later can come only from
        // the refused start.
        QMap<QString, QByteArray> const streamsBefore = digestsOf(msStreams);
        QMap<QString, QByteArray> const dataBefore = digestsOf(msData);
        {
            // Built directly because this store is expected to come up unusable. The inner block
            // ends its life before the directories are compared, so anything its destructor wrote
            // would show as well.
            Streams refused(msStreams, msData);
            EXPECT_FALSE(refused) << damage.msFile.toStdString();
            // Calls on a refused store fail softly, with id 0 and an empty handle.
            EXPECT_EQ(0u, refused.newStream());
            EXPECT_FALSE(refused.handle(id, true));
        }
        EXPECT_EQ(streamsBefore, digestsOf(msStreams)) << damage.msFile.toStdString();
        EXPECT_EQ(dataBefore, digestsOf(msData)) << damage.msFile.toStdString();
        ASSERT_TRUE(QFile::rename(aside, path));
    }
    Streams& streams = open();
    ASSERT_TRUE(streams);
    auto handle = streams.handle(id, false);
    ASSERT_TRUE(handle);
    // The three refused starts did no harm: with the files back in place, the stream reads as it
    // was written.
    EXPECT_EQ(QByteArray(100000, 'a'), readAll(*handle));
}

TEST_F(StreamStoreTest, DataWithoutNodesIsRefusedAndLeftUntouched)
{
    // Only the data directory of an earlier store is there: the streams
    // directory is empty (another disk, not mounted).
    {
        Streams& streams = open();
        auto handle = streams.handle(streams.newStream(), false);
        ASSERT_TRUE(handle->write(0, "x", 1, false));
    }
    close();
    ASSERT_TRUE(QDir(msStreams).removeRecursively());
    QMap<QString, QByteArray> const before = digestsOf(msData);
    {
        Streams refused(msStreams, msData);
        EXPECT_FALSE(refused);
    }
    EXPECT_EQ(before, digestsOf(msData));
    // A directory that does not exist lists as empty too, so this holds whether or not the start
    // made the directory again. What must not appear is a new set of store files next to the old
    // data.
    EXPECT_TRUE(QDir(msStreams).entryList(QDir::Files).isEmpty());
}

TEST_F(StreamStoreTest, OneHandlePerStream)
{
    Streams& streams = open();
    std::uint64_t const id = streams.newStream();
    std::shared_ptr<StreamHandle> first = streams.handle(id, false);
    std::shared_ptr<StreamHandle> second = streams.handle(id, false);
    // Both lookups must give the same object, so that all holders of a stream work on one shared
    // state.
    EXPECT_EQ(first.get(), second.get());
    StreamHandle* const old = first.get();
    first.reset();
    second.reset();
    // No holder is left by now, so the store has to make a new handle for the id and must not hand
    // out the one that is gone.
    std::shared_ptr<StreamHandle> third = streams.handle(id, false);
    ASSERT_TRUE(third);
    EXPECT_EQ(id, third->id());
    (void)old;
}

TEST_F(StreamStoreTest, HandlesOfIdsThatAreNoStreamsAreEmpty)
{
    Streams& streams = open();
    EXPECT_FALSE(streams.handle(1, true));
    EXPECT_FALSE(streams.handle(0, true));
    EXPECT_FALSE(streams.handle(12345, true));
    EXPECT_FALSE(streams.handle(12345, false));
    // Adding 2^40 to this id keeps the low 40 bits, which pick the node, and changes only the bits
    // above. A lookup that ignored those would wrongly find this stream.
    std::uint64_t const id = streams.newStream();
    // Another life of the same node is another stream.
    EXPECT_FALSE(streams.handle(id + (std::uint64_t(1) << 40), true));
    EXPECT_TRUE(streams.handle(id, true));
}

TEST_F(StreamStoreTest, AnIdleInlineStreamGoesAtOnceAndOneWithBlocksThroughTheCleanupQueue)
{
    Streams& streams = open();
    std::uint64_t const small = streams.newStream();
    std::uint64_t const large = streams.newStream();
    // Taken while both streams are still empty, so the later differences are due to their content
    // alone.
    std::uint64_t const blocksBefore = usedDataBlocks(streams);
    {
        auto handle = streams.handle(small, false);
        // Four bytes are kept inline and use no data block. There is nothing to release, so the
        // stream is gone as soon as its handle closes, without a checkpoint.
        ASSERT_TRUE(handle->write(0, "tiny", 4, false));
        ASSERT_TRUE(handle->dropReference());
    }
    EXPECT_FALSE(streams.handle(small, true));
    {
        auto handle = streams.handle(large, false);
        ASSERT_TRUE(writeAll(*handle, QByteArray(50000, 'z')));
        ASSERT_TRUE(handle->dropReference());
    }
    // 50000 bytes need 13 blocks of 4096, as 12 hold only 49152. They all still count as used
    // although the stream has no user and no handle.
    EXPECT_EQ(blocksBefore + 13, usedDataBlocks(streams));
    // The delete request goes out with the next checkpoint.
    std::uint64_t waiting = 0;
    streams.cleanupQueue().available(waiting);
    EXPECT_EQ(0u, waiting);
    streams.flush();
    streams.cleanupQueue().available(waiting);
    EXPECT_EQ(1u, waiting);
    // Opening the idle stream again asks for its deletion once more; the
    // second request finds it gone.
    EXPECT_TRUE(streams.handle(large, true));
    // The handle looked up just before was a temporary; its closing made the second request, so
    // two records are taken for one stream.
    EXPECT_EQ(2u, drain(streams));
    EXPECT_FALSE(streams.handle(large, true));
    EXPECT_EQ(blocksBefore, usedDataBlocks(streams));
    close();
    StreamsCheck::ReportS const report = check();
    EXPECT_TRUE(report.ok() && report.mtLeaks.isEmpty()) << describe(report).toStdString();
}

// Work an operation leaves for after a checkpoint waits for the next
// operation to end, or for a thread that looks while the store is idle: the
// clean-up thread's look, once a checkpoint is due, queues it without
// another operation, and so does the store's own idle look. A frozen store
// runs none, neither for a look nor when an operation ends.
TEST_F(StreamStoreTest, AnIdleStoreWritesOutWhatItsLastOperationLeftOnceACheckpointIsDue)
{
    Streams& streams = open();
    auto const waiting = [&streams] {
        std::uint64_t count = 0;
        streams.cleanupQueue().available(count);
        return count;
    };
    // Looks, as the clean-up thread does, until the queue holds `count`
    // records; the first look that finds a checkpoint due runs it.
    auto const lookUntil = [&](std::uint64_t count) {
        // The time limit turns a checkpoint that never comes into a wrong count instead of a test
        // that hangs.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (waiting() < count && std::chrono::steady_clock::now() < deadline) {
            streams.checkpointWhenIdle();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return waiting();
    };
    std::uint64_t const first = streams.newStream();
    std::uint64_t const second = streams.newStream();
    std::uint64_t const third = streams.newStream();
    ASSERT_TRUE(streams.flush());
    for (std::uint64_t const id : {first, second, third}) {
        auto handle = streams.handle(id, false);
        // 9000 bytes take three blocks, 8192 in the first two and 808 in the third, so each
        // deletion below lowers the count by 3.
        ASSERT_TRUE(writeAll(*handle, QByteArray(9000, 'i')));
    }
    ASSERT_TRUE(streams.flush());
    std::uint64_t const blocksBefore = usedDataBlocks(streams);
    {
        auto handle = streams.handle(first, false);
        // No flush and no other operation follows this drop, so only a look at the idle store can
        // bring the request to the queue.
        ASSERT_TRUE(handle->dropReference());
    }
    EXPECT_EQ(1u, lookUntil(1));
    EXPECT_EQ(1u, drain(streams));
    EXPECT_EQ(blocksBefore - 3, usedDataBlocks(streams));

    // Frozen, the store writes nothing, however long it has been.
    streams.freeze(true);
    {
        auto handle = streams.handle(second, false);
        ASSERT_TRUE(handle->dropReference());
    }
    auto const frozenAt = std::chrono::steady_clock::now();
    // Half as long again as the interval, so that a checkpoint is due well before the loop ends.
    // After a shorter wait an empty queue would prove nothing about the freeze.
    while (std::chrono::steady_clock::now() - frozenAt < Streams::CHECKPOINT_INTERVAL * 3 / 2) {
        streams.checkpointWhenIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(0u, waiting());
    streams.freeze(false);
    // The request made while frozen was held back and not lost: the first due look after the thaw
    // queues it.
    EXPECT_EQ(1u, lookUntil(1));
    EXPECT_EQ(1u, drain(streams));
    EXPECT_EQ(blocksBefore - 6, usedDataBlocks(streams));

    // The store's own idle look does the same without a caller.
    streams.startIdleCheckpoints();
    {
        auto handle = streams.handle(third, false);
        ASSERT_TRUE(handle->dropReference());
    }
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waiting() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(1u, waiting());
    streams.stopIdleCheckpoints();
    EXPECT_EQ(1u, drain(streams));
    EXPECT_EQ(blocksBefore - 9, usedDataBlocks(streams));
    close();
    StreamsCheck::ReportS const report = check();
    EXPECT_TRUE(report.ok() && report.mtLeaks.isEmpty()) << describe(report).toStdString();
}

// Stream data records taken from the head of the clean-up queue together are
// released after one checkpoint, and the mark names them all: when the
// process stops before they leave the queue, the first release after the
// restart skips exactly them, also when more records have joined them since,
// and the check counts them as released.
TEST_F(StreamStoreTest, StreamDataReleasedTogetherBeforeAStopIsNotReleasedAgain)
{
    // One record and a batch of three, since the mark has to name every record that was released
    // and not just the first.
    for (int together : {1, 3}) {
        SCOPED_TRACE(together);
        // Each round begins with empty directories, so that the record and block counts of one do
        // not carry over into the next.
        close();
        ASSERT_TRUE(QDir(msStreams).removeRecursively() && QDir(msData).removeRecursively());
        Streams& streams = open();
        // Every stream three blocks long, truncated to nothing: one record
        // on the queue each.
        auto const truncated = [&streams](int count) {
            for (int i = 0; i < count; ++i) {
                std::uint64_t const id = streams.newStream();
                auto handle = streams.handle(id, false);
                ASSERT_TRUE(writeAll(*handle, QByteArray(9000, char('a' + i))));
                ASSERT_TRUE(handle->truncate(0, 0));
            }
            ASSERT_TRUE(streams.flush());
        };
        truncated(together);
        ASSERT_FALSE(HasFatalFailure());
        // Counted after the truncations: the blocks cut off still count as used while their
        // records wait on the queue.
        std::uint64_t const blocksBefore = usedDataBlocks(streams);
        {
            Quarn::PagedQueue queue = streams.cleanupQueue();
            QList<QByteArray> batch;
            Quarn::Extent first;
            // receive takes the record at the head and receiveFurther the ones behind it, all held
            // until they are confirmed or given back.
            ASSERT_EQ(Quarn::PagedQueue::eOk, queue.receive(first));
            // releaseStreamData wants the records without their first 8 bytes, here and for the
            // further ones below.
            batch.append(QByteArray(first.data() + 8, first.size() - 8));
            while (batch.size() < together) {
                void* data = nullptr;
                unsigned size = 0;
                ASSERT_EQ(Quarn::PagedQueue::eOk, queue.receiveFurther(data, size));
                batch.append(QByteArray(static_cast<char const*>(data) + 8, size - 8));
            }
            ASSERT_TRUE(streams.releaseStreamData(batch));
            // Stopped before the records left the queue.
            ASSERT_EQ(Quarn::PagedQueue::eOk, queue.relinquish());
        }
        EXPECT_EQ(blocksBefore - 3u * together, usedDataBlocks(streams));
        // One more record joins behind those already released, and the mark must not be taken to
        // cover it.
        truncated(1);
        ASSERT_FALSE(HasFatalFailure());
        close();
        StreamsCheck::ReportS report = check();
        EXPECT_TRUE(report.ok()) << describe(report).toStdString();
        // The released records are still on the queue next to the new one: 2 in the first round, 4
        // in the second.
        EXPECT_EQ(std::uint64_t(together + 1), report.mulQueuedRecords);
        EXPECT_TRUE(report.mtDataExcess.empty()) << describe(report).toStdString();

        Streams& again = reopen();
        std::uint64_t const blocksAfter = usedDataBlocks(again);
        EXPECT_EQ(unsigned(together + 1), drain(again));
        // Every record is taken, but only the one that joined later frees blocks. In the second
        // round 4 records release 3 blocks and not 12; releasing the rest again would take
        // references from blocks that may be in use by then.
        EXPECT_EQ(blocksAfter - 3u, usedDataBlocks(again));
        close();
        report = check();
        EXPECT_TRUE(report.ok() && report.mtLeaks.isEmpty()) << describe(report).toStdString();
        EXPECT_EQ(0u, report.mulQueuedRecords);
    }
}

TEST_F(StreamStoreTest, StreamsReleasedWhileShuttingDownAreQueuedAtTheEndUnlessKept)
{
    std::uint64_t kept = 0;
    std::uint64_t dropped = 0;
    {
        Streams& streams = open();
        kept = streams.newStream();
        dropped = streams.newStream();
        // Shutdown comes before the users are dropped, so both streams turn idle while the store
        // no longer queues deletions.
        streams.shutdown();
        for (std::uint64_t const id : {kept, dropped}) {
            auto handle = streams.handle(id, false);
            ASSERT_TRUE(writeAll(*handle, QByteArray(9000, 'k')));
            ASSERT_TRUE(handle->dropReference());
            if (id == kept) {
                // Asking twice must have the same effect as asking once.
                handle->keepIfIdle();
                handle->keepIfIdle();
            }
        }
        streams.flush();
        std::uint64_t waiting = 0;
        streams.cleanupQueue().available(waiting);
        // Even a checkpoint queues nothing during shutdown. The request for the dropped stream is
        // written when the store closes, as the count of 1 after the restart shows.
        EXPECT_EQ(0u, waiting);
        // A deletion during shutdown is turned down with false, whereas a stream that is merely in
        // use gives true.
        EXPECT_FALSE(streams.deleteStream(dropped));
    }
    close();
    Streams& streams = open();
    std::uint64_t waiting = 0;
    streams.cleanupQueue().available(waiting);
    EXPECT_EQ(1u, waiting);
    EXPECT_EQ(1u, drain(streams));
    EXPECT_FALSE(streams.handle(dropped, true));
    // The kept stream has no user either, yet it outlives the restart with its content because no
    // request was queued for it.
    auto handle = streams.handle(kept, true);
    ASSERT_TRUE(handle);
    EXPECT_EQ(QByteArray(9000, 'k'), readAll(*handle));
}

TEST_F(StreamStoreTest, DeleteStreamLeavesStreamsThatAreInUse)
{
    Streams& streams = open();
    std::uint64_t const id = streams.newStream();
    auto handle = streams.handle(id, false);
    ASSERT_TRUE(writeAll(*handle, QByteArray(9000, 'u')));
    // A stream with a user, or one that is open, is not deleted.
    EXPECT_TRUE(streams.deleteStream(id));
    EXPECT_TRUE(streams.handle(id, true));
    ASSERT_TRUE(handle->dropReference());
    // There is no user any more, but the open handle alone is enough to keep the stream and its
    // bytes.
    EXPECT_TRUE(streams.deleteStream(id));
    EXPECT_EQ(QByteArray(9000, 'u'), readAll(*handle));
    handle.reset();
    streams.flush();
    // Only the closing of the handle made a request; the two refused deletions above added none.
    EXPECT_EQ(1u, drain(streams));
    EXPECT_FALSE(streams.handle(id, true));
    // Delivered again, the request finds nothing to do.
    EXPECT_TRUE(streams.deleteStream(id));
}

// Deletions taken from the queue together free every idle stream and its
// blocks after one checkpoint; one that gained a user again meanwhile stays.
TEST_F(StreamStoreTest, StreamsDeletedTogetherShareOneCheckpoint)
{
    Streams& streams = open();
    std::uint64_t const blocksBefore = usedDataBlocks(streams);
    QList<std::uint64_t> ids;
    for (int i = 0; i < 5; ++i) {
        std::uint64_t const id = streams.newStream();
        auto handle = streams.handle(id, false);
        ASSERT_TRUE(writeAll(*handle, QByteArray(9000, char('d' + i))));
        ASSERT_TRUE(handle->dropReference());
        ids.append(id);
    }
    ASSERT_TRUE(streams.flush());
    std::uint64_t waiting = 0;
    streams.cleanupQueue().available(waiting);
    ASSERT_EQ(5u, waiting);
    // This stream gains a user when its delete request is on the queue already, so the deletion
    // has to look at the count again and not rely on the request.
    auto kept = streams.handle(ids[2], true);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(kept->addReference());
    kept.reset();
    std::uint64_t const checkpoints = streams.checkpoints();
    ASSERT_TRUE(streams.deleteStreams(ids));
    // Five streams share a single checkpoint; deleting them one by one could take one for each.
    EXPECT_EQ(checkpoints + 1, streams.checkpoints());
    for (std::uint64_t const id : ids)
        EXPECT_EQ(id == ids[2], static_cast<bool>(streams.handle(id, true))) << id;
    // Four of the five streams gave back their 3 blocks, and the kept one still holds its own 3.
    EXPECT_EQ(blocksBefore + 3, usedDataBlocks(streams));
    // The records, done already, find nothing more to do.
    EXPECT_EQ(5u, drain(streams));
    EXPECT_TRUE(streams.handle(ids[2], true));
    close();
    StreamsCheck::ReportS const report = check();
    EXPECT_TRUE(report.ok() && report.mtLeaks.isEmpty()) << describe(report).toStdString();
}

TEST_F(StreamStoreTest, StatisticsNameEveryFigure)
{
    Streams& streams = open();
    auto handle = streams.handle(streams.newStream(), false);
    ASSERT_TRUE(writeAll(*handle, QByteArray(300000, 's')));
    QStringList html;
    streams.statistics(html);
    ASSERT_GE(html.size(), 3);
    EXPECT_EQ(QStringLiteral("<H2>Repository Streams</H2>"), html.first());
    EXPECT_EQ(QStringLiteral("<TABLE>"), html[1]);
    EXPECT_EQ(QStringLiteral("</TABLE>"), html.last());
    EXPECT_EQ(QStringLiteral("<TR><TD>Total Streams<TD align=\"right\">3"), html[2]);
    // 28 lines of figures plus the heading and the two table tags. A figure added to or removed
    // from the page changes the 28.
    EXPECT_EQ(28 + 3, html.size());
    EXPECT_TRUE(html.contains(QStringLiteral("<TR><TD>Cleanup Queue Length<TD align=\"right\">0")));

    Quarn::XmlList body;
    streams.statistics(body);
    Quarn::XmlList figures;
    ASSERT_TRUE(body.get(figures, QStringLiteral("Streams")));
    // These figures are read as 64-bit values and the cache sizes below as plain unsigned ones.
    // Only their presence is checked, so a renamed figure fails here by name.
    for (char const* name : {"NodeCount", "TotalNodeData", "UsedNodeData", "StreamsNodeCacheHits",
                             "StreamsNodeCacheMisses", "StreamsIndexedStreams", "StreamsUniqueStreams",
                             "StreamsIndexedData", "StreamsUniqueData", "StreamsDedupCacheHits",
                             "StreamsDedupCacheMisses", "StreamsTotalStreamData", "StreamsUsedStreamData",
                             "StreamsRefCountCacheHits", "StreamsRefCountCacheMisses", "StreamsIndirectTotalSize",
                             "StreamsIndirectUsedSize", "StreamsIndirectBlockCacheHits",
                             "StreamsIndirectBlockCacheMisses", "StreamsIndirectRefCountCacheHits",
                             "StreamsIndirectRefCountCacheMisses", "StreamsDedupQueueLength",
                             "StreamsCleanupQueueLength"}) {
        unsigned long long value = 0;
        EXPECT_TRUE(figures.get(value, QString::fromLatin1(name))) << name;
    }
    for (char const* name : {"StreamsNodeCacheSize", "StreamsDedupCacheSize", "StreamsRefCountCacheSize",
                             "StreamsIndirectBlockCacheSize", "StreamsIndirectRefCountCacheSize"}) {
        unsigned value = 0;
        EXPECT_TRUE(figures.get(value, QString::fromLatin1(name))) << name;
    }
    unsigned long long used = 0;
    figures.get(used, QStringLiteral("StreamsUsedStreamData"));
    // 74 data blocks and block 0.
    EXPECT_EQ(75ull * 4096, used);

    QList<Quarn::XmlList> lists;
    streams.repositoryStatistics(lists);
    ASSERT_EQ(1, lists.size());
    unsigned long long total = 0;
    EXPECT_TRUE(lists.first().get(total, QStringLiteral("Total")));
    EXPECT_TRUE(lists.first().get(total, QStringLiteral("UsedIndirectData")));
}

TEST_F(StreamStoreTest, ConfigurationKeepsDefaultsForMissingKeys)
{
    // The settings are static and shared by the whole process, so an empty list is applied first
    // to bring back the defaults.
    Streams::configuration(Quarn::XmlList());
    EXPECT_EQ(0u, Streams::settings().muiDataGrowSize);
    EXPECT_EQ(1024u, Streams::settings().muiNodeCacheSize);
    Quarn::XmlList group;
    group.set(QStringLiteral("DataRandomAccess"), true, Quarn::XmlList::eSetCreate);
    group.set(QStringLiteral("DedupCacheSize"), 77u, Quarn::XmlList::eSetCreate);
    Quarn::XmlList configuration;
    configuration.set(QStringLiteral("StreamsConfiguration"), group, Quarn::XmlList::eSetCreate);
    // configure takes the outer list and looks up the StreamsConfiguration group in it.
    Streams::configure(configuration);
    EXPECT_TRUE(Streams::settings().mbDataRandomAccess);
    EXPECT_EQ(77u, Streams::settings().muiDedupCacheSize);
    // The group does not name this key, so it keeps its default of 1024 while the two named ones
    // change.
    EXPECT_EQ(1024u, Streams::settings().muiReferenceCountCacheSize);
}

} // namespace

namespace {

// The stream store's files copied as they are on disk now: what a kill at
// this moment would leave.
void copyFiles(QString const& from, QString const& to)
{
    ASSERT_TRUE(QDir().mkpath(to));
    for (QFileInfo const& info : QDir(from).entryInfoList(QDir::Files))
        ASSERT_TRUE(QFile::copy(info.filePath(), QDir(to).filePath(info.fileName())));
}

// Data written over a stream after a checkpoint goes to new blocks until the
// next one: a kill in between leaves the stream as the checkpoint wrote it,
// never old bytes under the new data or new bytes under the old length.
TEST_F(StreamStoreTest, AKillBetweenCheckpointsLeavesTheBytesOfTheLastOne)
{
    // 12388 bytes: three full blocks and 100 bytes in a fourth.
    QByteArray const before(3 * 4096 + 100, 'a');
    std::uint64_t id = 0;
    Streams& streams = open();
    ASSERT_TRUE(streams);
    id = streams.newStream();
    std::shared_ptr<StreamHandle> handle = streams.handle(id, false);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(handle->write(0, before.constData(), unsigned(before.size()), false));
    // This checkpoint fixes the state that the copy must show; everything after it is meant to be
    // lost.
    ASSERT_TRUE(streams.flush());
    // Part of a block, whole blocks, and the end zeroed by a truncation.
    QByteArray const after(2 * 4096, 'b');
    // Covers bytes 100 to 8291: the rest of block 0, all of block 1 and the first 100 bytes of
    // block 2.
    ASSERT_TRUE(handle->write(100, after.constData(), unsigned(after.size()), false));
    // Cuts the stream to 12298 bytes, inside its last block, where 10 of the 100 bytes remain.
    ASSERT_TRUE(handle->truncate(3 * 4096 + 10, 0));
    // The copy has to be made while the store is open and before any flush, because closing would
    // write the new data out.
    copyFiles(msStreams, moDirectory.filePath(QStringLiteral("killed/streams")));
    copyFiles(msData, moDirectory.filePath(QStringLiteral("killed/data")));
    handle.reset();
    close();

    // open uses these two members, so from here on the fixture works on the copied files.
    msStreams = moDirectory.filePath(QStringLiteral("killed/streams"));
    msData = moDirectory.filePath(QStringLiteral("killed/data"));
    Streams& killed = open();
    ASSERT_TRUE(killed);
    std::shared_ptr<StreamHandle> reopened = killed.handle(id, false);
    ASSERT_TRUE(reopened);
    // The buffer is 10 bytes longer than the old content, so that a stream that came back too long
    // would show in the count returned.
    QByteArray read(before.size() + 10, '\0');
    EXPECT_EQ(reopened->read(0, read.data(), unsigned(read.size())), unsigned(before.size()));
    read.truncate(before.size());
    EXPECT_EQ(read, before);
}

} // namespace
