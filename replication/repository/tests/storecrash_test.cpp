// A store whose writer is killed mid-loop: whatever the crash leaves, no
// block or stream may be referenced more often than its count says, and no
// node record names a stream the stream store does not hold.

#include "storefilestest.h"
#include "storetest.h"

#include "replication/repository/streamscheck.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>

#include <csignal>

namespace {

class StoreCrashTest : public StoreFilesTest {
protected:
    static constexpr std::uint64_t STORE = 0x5A;

    // Runs the child's write loop on store 0x5a, kills it after at least
    // that many rounds and checks what it left.
    void killMidLoop(unsigned seed, unsigned rounds, StreamsCheck::ReportS& report)
    {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QStringLiteral(QUARN_STREAMS_CHILD),
                    {QStringLiteral("store"), msStreams, msData, QString::number(seed)});
        ASSERT_TRUE(child.waitForStarted(60000));
        unsigned done = 0;
        while (done < rounds) {
            if (!child.canReadLine() && !child.waitForReadyRead(120000))
                break;
            while (child.canReadLine())
                done = child.readLine().trimmed().toUInt();
        }
        ASSERT_GE(done, rounds) << "the child stopped: " << child.exitCode();
        ASSERT_EQ(::kill(static_cast<pid_t>(child.processId()), SIGKILL), 0);
        ASSERT_TRUE(child.waitForFinished(60000));
        EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
        ASSERT_TRUE(StreamsCheck(msStreams, msData, {Store::directory(STORE)}).run(report))
            << report.mtProblems.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(report.mulStores, 1u);
        EXPECT_GT(report.mulFileNodes, 0u);
    }

    // The problems that a pattern matches, for a failure message.
    static QString matching(StreamsCheck::ReportS const& report, QString const& pattern)
    {
        return report.mtProblems.filter(QRegularExpression(pattern)).join(QLatin1Char('\n'));
    }

    void SetUp() override
    {
        StoreFilesTest::SetUp();
        // The child has the stream store to itself.
        closeAll();
    }
};

TEST_F(StoreCrashTest, AWriterKilledMidLoopLeavesNoCountTooLow)
{
    // Blocks counted too low or freed while named, and streams with fewer
    // users than the records that name them.
    QString const under =
        QStringLiteral("^Under-count|^Dangling|is on the free list|has \\d+ users, \\d+ node records name it");
    for (unsigned round = 0; round < 3; ++round) {
        StreamsCheck::ReportS report;
        killMidLoop(round, 40 + 180 * round, report);
        ASSERT_FALSE(HasFatalFailure());
        QString const found = matching(report, under);
        EXPECT_TRUE(found.isEmpty()) << "round " << round << ":\n" << found.toStdString();
        ASSERT_TRUE(QDir(Store::directory(STORE)).removeRecursively());
    }
}

// Node records are written through at once, while the streams they name
// reach the disk only at the stream store's next checkpoint: a record naming
// a new stream waits for that checkpoint, or a kill in between would leave it
// naming a stream that is not there, an id a later stream may take again.
TEST_F(StoreCrashTest, AWriterKilledMidLoopLeavesEveryNamedStream)
{
    for (unsigned round = 0; round < 3; ++round) {
        StreamsCheck::ReportS report;
        killMidLoop(round, 40 + 180 * round, report);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(report.ok()) << "round " << round << ": " << report.mulStreams << " streams, "
                                 << report.mulFileNodes << " node records\n"
                                 << report.mtProblems.join(QLatin1Char('\n')).toStdString();
        ASSERT_TRUE(QDir(Store::directory(STORE)).removeRecursively());
    }
}

// The files as a kill would leave them between two operations: node records
// are written at once, the stream store's changes wait for its checkpoint.
// The check reads the files in place; nothing writes while it runs.
class StoreOrderTest : public StoreTest {
protected:
    void expectConsistent(char const* step)
    {
        StreamsCheck::ReportS report;
        ASSERT_TRUE(StreamsCheck(msStreams, msData, {msStore}).run(report));
        EXPECT_EQ(report.mulFileNodes, 1u + muiCopiedNodes) << step;
        EXPECT_TRUE(report.ok()) << step << ":\n" << report.mtProblems.join(QLatin1Char('\n')).toStdString();
    }

    unsigned muiCopiedNodes = 0;
};

TEST_F(StoreOrderTest, BetweenOperationsTheRecordsNameOnlyStreamsTheDiskHolds)
{
    std::uint64_t const id = newFile();
    FileNode::Pointer node = live(id);
    FileNode::Pointer copy;
    std::shared_ptr<StreamHandle> handle = node->createActiveStream(copy, NodeInfo::DATA, true);
    ASSERT_TRUE(handle);
    expectConsistent("a new stream");
    ASSERT_TRUE(node->write(copy, handle, 100, 0, "abc", 3, false));
    ASSERT_TRUE(node->openActiveStream(copy, QStringLiteral("Ea"), true));
    expectConsistent("a second new stream");

    // A second holder: the next change copies the record, whose streams
    // gain its users.
    node->addReference();
    ASSERT_TRUE(node->owner(copy, QStringLiteral("someone")));
    ASSERT_TRUE(copy);
    ++muiCopiedNodes;
    expectConsistent("a copied record");

    // The copy's own stream replaces the one it shares.
    std::shared_ptr<StreamHandle> shared = copy->findStream(NodeInfo::DATA, false);
    ASSERT_TRUE(shared);
    FileNode::Pointer none;
    ASSERT_TRUE(copy->write(none, shared, 200, 0, "xyz", 3, false));
    EXPECT_NE(shared->id(), handle->id());
    expectConsistent("a private copy of a stream");

    ASSERT_TRUE(copy->removeStream(none, QStringLiteral("Ea")));
    EXPECT_FALSE(none);
    expectConsistent("a removed stream");
    EXPECT_EQ(readStream(*node, NodeInfo::DATA), QByteArray("abc"));
    EXPECT_EQ(readStream(*copy, NodeInfo::DATA), QByteArray("xyz"));
}

} // namespace
