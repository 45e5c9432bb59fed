// The repository program's sink asked for resynchronisations that cannot
// run (the source is a machine the hub does not know, so no sender can be
// started there): each run fails at once, the store's captured entries are
// acknowledged meanwhile, and the sink asks again after a pause that doubles
// with every failure, so that the traces and the system log stay small
// however long the store waits.

#include "capturerecords.h"
#include "sinkfeed.h"

#include "test/support/msgwait.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace {

using namespace SinkFeed;
using R = CaptureRecord;

char const CHILD_MODE[] = "QUARN_SINKRESYNCRETRY_CHILD";
QString const NO_SENDER = QStringLiteral("Got ResyncAbort 'Peer machine failed to come up'");
// Far below the two minutes a sender's start waits for an answer.
qint64 const FAST_MS = 60000;
QString const NOT_STARTED = QStringLiteral("Failed to start the sync receiver process");
QString const ASKED_AGAIN = QStringLiteral("Ask for the resynchronisation again in");
QString const FAILED_LOG = QStringLiteral("%1s of %2m to %3s failed");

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

    int traced(QString const& text, QString const& stem = QStringLiteral("repository-"))
    {
        return static_cast<int>(mFeed.hub().traceLines(stem, text).size());
    }
    // The runs of the store's receiver thread that found no sender.
    int withoutSender() { return traced(NO_SENDER, QStringLiteral("resyncacceptor-")); }

    Feed mFeed;
};

} // namespace

TEST_F(SinkResyncRetryTest, DISABLED_ARunWhoseSenderCannotStartIsAskedForAgainWithBackOff)
{
    // Far more than the runs of a few failures; far fewer than a loop that
    // asks again at once makes in the same time.
    int const FLOOD = 200;
    Numbered number(0xA000);
    ASSERT_TRUE(asNodeManager([&] {
        ASSERT_TRUE(writeRules());
        mFeed.install();
        ASSERT_TRUE(mFeed.startRepository());
        QElapsedTimer clock;
        clock.start();
        ASSERT_TRUE(mFeed.connect());
        // The store's first synchronisation finds no sender; a file the
        // source could not capture asks for a partial one on top.
        ASSERT_TRUE(waitResyncFailed(mFeed.logKeeper()));
        EXPECT_LT(clock.elapsed(), FAST_MS) << "the failed run took its time";
        LogEntryPtr const lost = number(R::resyncWin("/src/lost.txt", 0xC0000001u));
        clock.restart();
        ASSERT_TRUE(mFeed.send(*lost));
        ASSERT_TRUE(mFeed.waitAcknowledged(lost->sequence()));
        EXPECT_LT(clock.elapsed(), FAST_MS) << "the acknowledgement waited";
        // Two failures in a row (the first synchronisation, then the
        // partial one for the lost file), the second pause twice the first.
        pollUntil([&] { return (traced(ASKED_AGAIN) >= 2 && withoutSender() >= 2) || withoutSender() > FLOOD; },
                  120000);
    }));
    QStringList const pauses = mFeed.hub().traceLines(QStringLiteral("repository-"), ASKED_AGAIN);
    ASSERT_GE(pauses.size(), 2) << withoutSender() << " runs without a sender";
    QList<int> milliseconds;
    for (QString const& line : pauses)
        milliseconds.append(line.section(ASKED_AGAIN, 1).simplified().section(QLatin1Char(' '), 0, 0).toInt());
    EXPECT_EQ(milliseconds.mid(0, 2), (QList<int>{1000, 2000})) << pauses.join(QLatin1Char('\n')).toStdString();
    // The receiver itself started every time: each run failed for its
    // sender, one run per pause and the first.
    EXPECT_EQ(traced(NOT_STARTED), 0);
    EXPECT_GE(withoutSender(), 2);
    EXPECT_LE(withoutSender(), pauses.size() + 1);
    EXPECT_LE(mFeed.logKeeper().count(FAILED_LOG), pauses.size() + 1);
}

TEST(SinkResyncRetry, ARunWhoseSenderCannotStartIsAskedForAgainWithBackOff)
{
    EXPECT_TRUE(runTestInChild(CHILD_MODE, "SinkResyncRetryTest", "ARunWhoseSenderCannotStartIsAskedForAgainWithBackOff",
                               600000));
}
