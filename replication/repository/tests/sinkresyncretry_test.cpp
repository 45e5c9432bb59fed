// The repository program's sink asked for resynchronisations that cannot
// run (the source is a machine the hub does not know, so no sender can be
// started there): each run fails at once, the store's captured entries are
// acknowledged meanwhile, and the sink asks again after a pause that doubles
// with every failure, so that the traces and the system log stay small
// however long the store waits. And runs whose sender hangs, so that each
// fails only after a while: what the source sends meanwhile is in the store
// once it is acknowledged.

#include "capturerecords.h"
#include "sinkfeed.h"

#include "test/support/msgwait.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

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

// The sender the hub starts on this machine is a stand-in that never
// attaches and ends after HANG_SECONDS: the receiver waits for it that long,
// then fails the run.
class SinkHangingSenderTest : public SinkResyncRetryTest {
protected:
    static constexpr int HANG_SECONDS = 3;

    void SetUp() override
    {
        if (qgetenv(CHILD_MODE).isEmpty())
            GTEST_SKIP();
        ASSERT_TRUE(moScratch.isValid());
        QString const sender = moScratch.filePath(QStringLiteral("hanging-sender"));
        ASSERT_TRUE(writeFile(sender, "#!/bin/sh\nexec sleep " + QByteArray::number(HANG_SECONDS) + "\n"));
        ASSERT_EQ(::chmod(QFile::encodeName(sender).constData(), 0755), 0);
        ASSERT_TRUE(mFeed.startHub({{QStringLiteral("resyncemitter"), sender, 0}}));
    }

    QTemporaryDir moScratch;
};

QByteArray content(int window, int file) { return QByteArray(2000 + 97 * file, char('a' + (window * 7 + file) % 26)); }

QByteArray readAll(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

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

// The source is this machine, so the store's runs start the hub's sender,
// which hangs: the first synchronisation, then the whole resynchronisations
// the marked store asks for after each failure, each wait HANG_SECONDS for
// their sender before they fail. A batch of new files goes in while each of
// the first three runs waits; each batch is acknowledged, and every file of
// every batch is in the store.
TEST_F(SinkHangingSenderTest, DISABLED_WhatComesWhileARunsSenderHangsIsInTheStoreOnceAcknowledged)
{
    int const WINDOWS = 3;
    int const FILES = 4;
    std::uint32_t const CREATE = 2;
    QString const WAITING = QStringLiteral("Change state from eRunning to eResyncNeedSnapshotCompleteMsg");
    QString const TAKEN = QStringLiteral("when performing a sync eResyncNeedSnapshotCompleteMsg");
    Numbered number(0xB000);
    ASSERT_TRUE(asNodeManager([&] {
        QString const machine = Quarn::Context::machineName().fullName();
        mFeed.setSource(machine);
        ASSERT_TRUE(writeRules(machine));
        mFeed.install();
        ASSERT_TRUE(mFeed.startRepository());
        ASSERT_TRUE(mFeed.connect());
        for (int window = 0; window < WINDOWS; ++window) {
            // The run has started and waits for its sender.
            ASSERT_TRUE(pollUntil([&] { return traced(WAITING, QStringLiteral("repository-store")) > window; },
                                  120000))
                << "run " << window;
            QList<LogEntryPtr> batch;
            if (window == 0)
                batch << number(R::createWin(1, "/src", false, CREATE, true)) << number(R::close(1));
            for (int file = 0; file < FILES; ++file) {
                std::uint32_t const handle = 10 + static_cast<std::uint32_t>(file);
                batch << number(R::createWin(handle, QStringLiteral("/src/w%1-f%2").arg(window).arg(file).toUtf8(),
                                             false, CREATE))
                      << number(R::write(handle, 0, content(window, file))) << number(R::close(handle));
            }
            for (LogEntryPtr const& entry : batch)
                ASSERT_TRUE(entry && mFeed.send(*entry, false));
            ASSERT_TRUE(mFeed.flush());
            ASSERT_TRUE(mFeed.waitAcknowledged(batch.last()->sequence())) << "run " << window;
            ASSERT_TRUE(waitResyncFailed(mFeed.logKeeper(), window + 1)) << "run " << window;
        }
        ASSERT_TRUE(mFeed.stopRepository());
    }));
    // The first synchronisation held its batch until it ended; each whole
    // resynchronisation took its batch while it waited.
    EXPECT_EQ(traced(TAKEN, QStringLiteral("repository-store")), (WINDOWS - 1) * 3 * FILES);
    QString const exported = moScratch.filePath(QStringLiteral("export"));
    QString output;
    ASSERT_EQ(exportStore(REPLAY_ID, 0, exported, output), 0) << output.toStdString();
    for (int window = 0; window < WINDOWS; ++window)
        for (int file = 0; file < FILES; ++file)
            EXPECT_TRUE(readAll(exported + QStringLiteral("/src/w%1-f%2").arg(window).arg(file)) ==
                        content(window, file))
                << "run " << window << " file " << file << " is missing or differs";
}

TEST(SinkResyncRetry, WhatComesWhileARunsSenderHangsIsInTheStoreOnceAcknowledged)
{
    EXPECT_TRUE(runTestInChild(CHILD_MODE, "SinkHangingSenderTest",
                               "WhatComesWhileARunsSenderHangsIsInTheStoreOnceAcknowledged", 600000));
}
