// A stream store on a small file system (a tmpfs mounted for the test;
// skipped where the test may not mount one) whose checkpoint fails once the
// file system is full: the store stops, and once space is back it opens as
// one not stopped cleanly, at its last whole checkpoint.

#include "smallfilesystem.h"
#include "streamstest.h"

#include <QFile>

namespace {

class StreamsFullDiskTest : public StreamsTest {
protected:
    static void SetUpTestSuite() { gsMount = SmallFileSystem::mount("size=24m,mode=0700"); }
    static void TearDownTestSuite() { SmallFileSystem::unmount(gsMount); }

    void SetUp() override
    {
        if (gsMount.isEmpty())
            GTEST_SKIP() << "needs root to mount a small tmpfs";
        StreamsTest::SetUp();
        SmallFileSystem::place(gsMount, msStreams, msData, msFiller);
    }

    void TearDown() override
    {
        StreamsTest::TearDown();
        if (gsMount.isEmpty())
            return;
        SmallFileSystem::clear(msStreams, msData, msFiller);
    }

    static inline QByteArray gsMount;
    QString msFiller;
};

// The data file's counts cannot reach the disk, so the checkpoint stops
// before the streams journal's batch, whose trees name the blocks they
// count. Closing the store must not commit that batch either.
TEST_F(StreamsFullDiskTest, AStoreClosedAfterAFailedCheckpointKeepsNoTreeWithoutItsCounts)
{
    QByteArray const kept(5 * 4096, 'k');
    std::uint64_t keptId = 0;
    {
        Streams& streams = open();
        ASSERT_TRUE(streams);
        keptId = streams.newStream();
        {
            std::shared_ptr<StreamHandle> handle = streams.handle(keptId, false);
            ASSERT_TRUE(handle);
            ASSERT_TRUE(writeAll(*handle, kept));
        }
        ASSERT_TRUE(streams.flush());
        // No checkpoint but the one asked for below.
        streams.freeze(true);
        // Written while there is room: only the counts of its blocks, more
        // than any checkpoint wrote so far, are left to go out.
        std::uint64_t const lost = streams.newStream();
        {
            std::shared_ptr<StreamHandle> handle = streams.handle(lost, false);
            ASSERT_TRUE(handle);
            ASSERT_TRUE(writeAll(*handle, QByteArray(2000 * 4096, 'l')));
        }
        ASSERT_TRUE(SmallFileSystem::fill(msFiller));
        EXPECT_FALSE(streams.flush()) << "the file system never filled";
        EXPECT_FALSE(streams.isValid());
    }
    close();

    ASSERT_TRUE(QFile::remove(msFiller));
    StreamsCheck::ReportS const left = check();
    EXPECT_TRUE(left.ok()) << describe(left).toStdString();
    {
        Streams& streams = open();
        ASSERT_TRUE(streams);
        EXPECT_TRUE(streams.leftOpen());
        EXPECT_GE(streams.reclaimLeaks({}), 0);
        std::shared_ptr<StreamHandle> handle = streams.handle(keptId, false);
        ASSERT_TRUE(handle);
        EXPECT_EQ(readAll(*handle), kept);
        handle.reset();
        settle(streams);
    }
    close();
    StreamsCheck::ReportS const report = check();
    EXPECT_TRUE(report.ok()) << describe(report).toStdString();
}

// A whole block rewritten where the disk has no room for its copy: the
// stream keeps the block it had, which is not let go, so that neither the
// stream's reads nor the next checkpoint lose what it held.
TEST_F(StreamsFullDiskTest, AWholeBlockThatCannotBeWrittenLeavesTheStreamAsItWas)
{
    QByteArray const before = QByteArray(4096, 'a') + QByteArray(4096, 'b');
    std::uint64_t id = 0;
    {
        Streams& streams = open();
        ASSERT_TRUE(streams);
        id = streams.newStream();
        std::shared_ptr<StreamHandle> handle = streams.handle(id, false);
        ASSERT_TRUE(handle);
        ASSERT_TRUE(writeAll(*handle, before));
        // Its blocks now belong to a checkpoint: a rewrite copies them.
        ASSERT_TRUE(streams.flush());
        ASSERT_TRUE(SmallFileSystem::fill(msFiller));
        // Another stream takes the blocks the data file has room for, until
        // its writes are refused.
        std::shared_ptr<StreamHandle> other = streams.handle(streams.newStream(), false);
        ASSERT_TRUE(other);
        QByteArray const chunk(64 * 4096, 'o');
        std::uint64_t at = 0;
        while (at < (64u << 20) && other->write(at, chunk.constData(), static_cast<unsigned>(chunk.size()), false))
            at += static_cast<std::uint64_t>(chunk.size());
        ASSERT_LT(at, 64u << 20) << "the file system never refused a block";
        EXPECT_FALSE(handle->write(0, QByteArray(4096, 'c').constData(), 4096, false));
        EXPECT_EQ(readAll(*handle), before);
        other.reset();
        ASSERT_TRUE(QFile::remove(msFiller));
        handle.reset();
        EXPECT_TRUE(streams.flush()) << "the stream store goes on once space is back";
    }
    close();
    {
        Streams& streams = open();
        ASSERT_TRUE(streams);
        std::shared_ptr<StreamHandle> handle = streams.handle(id, false);
        ASSERT_TRUE(handle);
        EXPECT_EQ(readAll(*handle), before);
        handle.reset();
        settle(streams);
    }
    close();
    StreamsCheck::ReportS const report = check();
    EXPECT_TRUE(report.ok()) << describe(report).toStdString();
}

} // namespace
