// A store whose stream store lies on a small file system (a tmpfs mounted for
// the test; skipped where the test may not mount one) that fills up, while
// the node file lies elsewhere and can still be written.

#include "smallfilesystem.h"
#include "storetest.h"

namespace {

class StoreFullDiskTest : public StoreTest {
protected:
    static void SetUpTestSuite() { gsMount = SmallFileSystem::mount("size=24m,mode=0700"); }
    static void TearDownTestSuite() { SmallFileSystem::unmount(gsMount); }

    void SetUp() override
    {
        if (gsMount.isEmpty())
            GTEST_SKIP() << "needs root to mount a small tmpfs";
        StoreTest::SetUp();
        if (HasFatalFailure())
            return;
        // Only the stream store moves to the small file system.
        closeAll();
        ASSERT_TRUE(QDir(msStore).removeRecursively());
        SmallFileSystem::place(gsMount, msStreams, msData, msFiller);
        openStreams();
        mpoStore = Store::openNodes(STORE_ID, msStore, NodeInfo::eCaseInsensitive, 1, true);
        ASSERT_TRUE(mpoStore);
    }

    void TearDown() override
    {
        StoreTest::TearDown();
        if (gsMount.isEmpty())
            return;
        SmallFileSystem::clear(msStreams, msData, msFiller);
    }

    // Written while there is room, with no checkpoint but those asked for
    // after it: counts, more than any checkpoint wrote so far, that the next
    // checkpoint must put in its journal batch. The data file grew by a
    // whole step, leaving blocks of it free for a node info. Then the disk
    // fills.
    void fillBehindCounts()
    {
        mpoShared->freeze(true);
        std::uint64_t const lost = mpoShared->newStream();
        {
            std::shared_ptr<StreamHandle> handle = mpoShared->handle(lost, false);
            ASSERT_TRUE(handle);
            ASSERT_TRUE(writeAll(*handle, QByteArray(1900 * 4096, 'l')));
        }
        ASSERT_TRUE(SmallFileSystem::fill(msFiller));
    }

    // After the close: nothing dangles, and once the space is free again and
    // the leaks are given back the file's node info is the old one.
    void expectOldNodeInfo(std::uint64_t id, QString const& old)
    {
        ASSERT_TRUE(QFile::remove(msFiller));
        StreamsCheck::ReportS const left = checkStores();
        EXPECT_TRUE(left.ok()) << describe(left).toStdString();
        EXPECT_EQ(left.mulFileNodes, 1u) << describe(left).toStdString();
        openStreams();
        EXPECT_TRUE(mpoShared->leftOpen());
        EXPECT_GE(mpoShared->reclaimLeaks({msStore}), 0);
        mpoStore = Store::openNodes(STORE_ID, msStore, NodeInfo::eCaseInsensitive, 1, false);
        ASSERT_TRUE(mpoStore);
        QString const owner = live(id)->nodeInfo().owner();
        EXPECT_TRUE(owner == old) << owner.size() << " characters: " << owner.left(8).toStdString();
        closeAll();
        StreamsCheck::ReportS const report = checkStores();
        EXPECT_TRUE(report.ok()) << describe(report).toStdString();
    }

    static inline QByteArray gsMount;
    QString msFiller;
};

// The new node info's blocks fit in space the data file already holds, but
// the checkpoint that would count them cannot reach the full disk: the record
// must keep naming the old node info, whose blocks stay counted. A record
// whose change removes a stream entry is written at once, after the
// checkpoint its change runs.
TEST_F(StoreFullDiskTest, ANodeInfoWhoseCountsCannotBeWrittenLeavesTheRecordAsItWas)
{
    QString const old(3 * 4096, QLatin1Char('o'));
    std::uint64_t const id = newFile();
    {
        FileNode::Pointer node = live(id);
        FileNode::Pointer copy;
        ASSERT_TRUE(node->owner(copy, old));
        ASSERT_TRUE(node->createActiveStream(copy, QStringLiteral("Ea"), false));
        ASSERT_FALSE(copy);
        ASSERT_TRUE(mpoShared->flush());
        ASSERT_TRUE(mpoStore->flush());
        ASSERT_NO_FATAL_FAILURE(fillBehindCounts());
        EXPECT_FALSE(node->removeStream(copy, QStringLiteral("Ea")));
        ASSERT_FALSE(copy);
        EXPECT_FALSE(mpoShared->isValid()) << "the file system never filled";
        // A later write of the record, for a change that names no block,
        // must not take the new tree along.
        EXPECT_TRUE(node->attr(copy, true, 12345, false, 0, false, 0));
        ASSERT_FALSE(copy);
    }
    closeAll();
    ASSERT_NO_FATAL_FAILURE(expectOldNodeInfo(id, old));
}

// A file's record waits in memory for the checkpoint instead. When the flush
// that runs it cannot reach the full disk, neither a later write of the
// record nor the close puts the new node info on disk.
TEST_F(StoreFullDiskTest, AHeldRecordWhoseCheckpointFailsKeepsItsOldNodeInfoOnDisk)
{
    QString const old(3 * 4096, QLatin1Char('o'));
    std::uint64_t const id = newFile();
    {
        FileNode::Pointer node = live(id);
        FileNode::Pointer copy;
        ASSERT_TRUE(node->owner(copy, old));
        ASSERT_TRUE(mpoShared->flush());
        ASSERT_TRUE(mpoStore->flush());
        ASSERT_NO_FATAL_FAILURE(fillBehindCounts());
        EXPECT_TRUE(node->owner(copy, QString(3 * 4096, QLatin1Char('n'))));
        ASSERT_FALSE(copy);
        EXPECT_EQ(mpoStore->heldRecords(), 1u);
        EXPECT_FALSE(mpoStore->flush());
        EXPECT_FALSE(mpoShared->isValid()) << "the file system never filled";
        EXPECT_TRUE(node->attr(copy, true, 12345, false, 0, false, 0));
        ASSERT_FALSE(copy);
    }
    closeAll();
    ASSERT_NO_FATAL_FAILURE(expectOldNodeInfo(id, old));
}

} // namespace
