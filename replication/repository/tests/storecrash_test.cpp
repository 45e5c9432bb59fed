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
    // Problems that mean something is counted too low: they would free what
    // is still in use. Leaks and notes are allowed after a crash.
    static QStringList underCounts(StreamsCheck::ReportS const& report)
    {
        static QRegularExpression const pattern(QStringLiteral(
            "^Under-count|^Dangling|is on the free list|users, \\d+ node records name it|is not a stream"));
        return report.mtProblems.filter(pattern);
    }
};

// Disabled until the store's node records wait for the stream store: they are
// written through at once, while the streams they name reach the disk only at
// the stream store's next checkpoint. A kill in between leaves records naming
// streams that are not there ("Stream ... is named by 1 node records and is
// not a stream"), ids that a later stream may take again.
TEST_F(StoreCrashTest, DISABLED_AWriterKilledMidLoopLeavesNoUnderCount)
{
    // The child has the stream store to itself.
    closeAll();
    for (unsigned round = 0; round < 3; ++round) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QStringLiteral(QUARN_STREAMS_CHILD),
                    {QStringLiteral("store"), msStreams, msData, QString::number(round)});
        ASSERT_TRUE(child.waitForStarted(60000));
        // Kill it while it is busy: after a number of rounds that differs
        // from run to run of this loop.
        unsigned const rounds = 40 + 180 * round;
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

        StreamsCheck::ReportS report;
        ASSERT_TRUE(StreamsCheck(msStreams, msData, {Store::directory(0x5A)}).run(report))
            << report.mtProblems.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(report.mulStores, 1u);
        EXPECT_GT(report.mulFileNodes, 0u);
        QStringList const under = underCounts(report);
        EXPECT_TRUE(under.isEmpty()) << "round " << round << " after " << done << " rounds: " << report.mulStreams
                                     << " streams, " << report.mulFileNodes << " node records\n"
                                     << report.mtNotes.join(QLatin1Char('\n')).toStdString() << "\n"
                                     << under.join(QLatin1Char('\n')).toStdString();
        // Every problem, for the record.
        EXPECT_TRUE(report.ok()) << "round " << round << ":\n"
                                 << report.mtProblems.join(QLatin1Char('\n')).toStdString();
        // The next round goes on from a fresh store.
        ASSERT_TRUE(QDir(Store::directory(0x5A)).removeRecursively());
    }
}

} // namespace
