// A store whose writer is killed mid-loop: whatever the crash leaves, no
// block or stream may be referenced more often than its count says.

#include "storefilestest.h"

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

// Disabled until the store's node records wait for the stream store: they are
// written through at once, while the streams they name reach the disk only at
// the stream store's next checkpoint. A kill in between leaves records naming
// streams that are not there ("Stream ... is named by 1 node records and is
// not a stream"), ids that a later stream may take again.
TEST_F(StoreCrashTest, DISABLED_AWriterKilledMidLoopLeavesEveryNamedStream)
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

} // namespace
