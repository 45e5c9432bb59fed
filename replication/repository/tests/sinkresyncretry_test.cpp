// The repository program's sink asked for resynchronisations it cannot
// serve (this repository has no receiver for them): it asks again after a
// pause that doubles with every failure, and writes each failure once with
// a count afterwards, so that the trace and the system log stay small
// however long the store waits.

#include "capturerecords.h"
#include "sinkfeed.h"

#include "test/support/msgwait.h"

#include <gtest/gtest.h>

namespace {

using namespace SinkFeed;
using R = CaptureRecord;

char const CHILD_MODE[] = "QUARN_SINKRESYNCRETRY_CHILD";
QString const NO_RECEIVER = QStringLiteral("No resynchronisation receiver for");
QString const NOT_STARTED = QStringLiteral("Failed to start the sync receiver process");
QString const ASKED_AGAIN = QStringLiteral("Ask for the resynchronisation again in");
QString const NOT_STARTED_LOG = QStringLiteral("%1s process of %2m to %3s failed to start");

class Numbered : public NumberedRecords {
public:
    explicit Numbered(std::uint64_t run) : NumberedRecords(run, RULE_SET) {}
};

class SinkResyncRetryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qgetenv(CHILD_MODE).isEmpty())
            GTEST_SKIP();
        ASSERT_TRUE(mFeed.startHub());
    }

    void TearDown() override { mFeed.stop(); }

    int traced(QString const& text)
    {
        return static_cast<int>(mFeed.hub().traceLines(QStringLiteral("repository-"), text).size());
    }

    Feed mFeed;
};

} // namespace

TEST_F(SinkResyncRetryTest, DISABLED_ARequestWithoutAReceiverIsAskedForAgainWithBackOffAndRecordedOnce)
{
    // Far more than the records of a few failures; far fewer than a loop
    // that asks again at once writes in the same time.
    int const FLOOD = 200;
    Numbered number(0xA000);
    ASSERT_TRUE(asNodeManager([&] {
        ASSERT_TRUE(writeRules());
        mFeed.install();
        ASSERT_TRUE(mFeed.startRepository());
        ASSERT_TRUE(mFeed.connect());
        // The store's first synchronisation finds no receiver; a file the
        // source could not capture asks for a partial one on top.
        LogEntryPtr const lost = number(R::resyncWin("/src/lost.txt", 0xC0000001u));
        ASSERT_TRUE(mFeed.send(*lost));
        ASSERT_TRUE(mFeed.waitAcknowledged(lost->sequence()));
        // Three failures in a row, each pause twice the last.
        pollUntil([&] { return traced(ASKED_AGAIN) >= 3 || traced(NO_RECEIVER) > FLOOD; }, 120000);
    }));
    QStringList const pauses = mFeed.hub().traceLines(QStringLiteral("repository-"), ASKED_AGAIN);
    ASSERT_GE(pauses.size(), 3) << traced(NO_RECEIVER) << " records of no receiver";
    QList<int> milliseconds;
    for (QString const& line : pauses)
        milliseconds.append(line.section(ASKED_AGAIN, 1).simplified().section(QLatin1Char(' '), 0, 0).toInt());
    EXPECT_EQ(milliseconds.mid(0, 3), (QList<int>{1000, 2000, 4000})) << pauses.join(QLatin1Char('\n')).toStdString();
    // Every failure after the first is counted, not written.
    EXPECT_EQ(traced(NO_RECEIVER), 1);
    EXPECT_EQ(traced(NOT_STARTED), 1);
    EXPECT_TRUE(pollUntil([&] { return mFeed.logKeeper().count(NOT_STARTED_LOG) != 0; }, 30000));
    EXPECT_EQ(mFeed.logKeeper().count(NOT_STARTED_LOG), 1);
}

TEST(SinkResyncRetry, ARequestWithoutAReceiverIsAskedForAgainWithBackOffAndRecordedOnce)
{
    EXPECT_TRUE(runTestInChild(CHILD_MODE, "SinkResyncRetryTest",
                               "ARequestWithoutAReceiverIsAskedForAgainWithBackOffAndRecordedOnce", 600000));
}
