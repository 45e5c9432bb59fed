// The repository program's sink across restarts, fed as a distributor feeds
// it: a clean stop between an open and its writes keeps the open, so that
// the writes after the restart reach the file, and so does a kill once the
// open is acknowledged; a kill in the middle of a batch loses nothing that
// was acknowledged, leaves counts the checker accepts and no directory entry
// without its key, and makes the sink ask for a resynchronisation.

#include "capturerecords.h"
#include "sinkfeed.h"

#include "replication/common/statefile.h"

#include <QTemporaryDir>

#include <cstdio>

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace SinkFeed;
using R = CaptureRecord;

char const CHILD_MODE[] = "QUARN_SINKRESTART_CHILD";
constexpr std::uint32_t CREATE = 2;
QString const SINK_NAME = QStringLiteral("repository-hosta-%1").arg(REPLAY_ID, 10, 10, QLatin1Char('0'));
QString const RESYNC_LOG = QStringLiteral("A resynchronization of %1m to %2s is required, %3s");

// Numbers entries as the capture daemon of one run does, which also stamps
// every record with its rule set.
class Numbered : public NumberedRecords {
public:
    explicit Numbered(std::uint64_t run) : NumberedRecords(run, RULE_SET) {}
};

QByteArray content(int index) { return QByteArray(3000 + index * 7, char('a' + index % 26)); }

QByteArray readAll(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The sink's state file as the sink left it.
std::uint32_t stateFlags()
{
    StateFile state(Quarn::FixedPath::runtime() + QLatin1Char('/') + SINK_NAME);
    if (!state.open(Quarn::RawFile::eReadOnly))
        return 0xFFFFFFFFu;
    std::uint32_t const flags = state.flags();
    state.close();
    return flags;
}

// Clears the resynchronisation the first start asked for (the store never
// had its first synchronisation), so that a later request shows.
bool clearResyncRequired()
{
    StateFile state(Quarn::FixedPath::runtime() + QLatin1Char('/') + SINK_NAME);
    return state.open(Quarn::RawFile::eReadWrite) && state.flag(StateFile::RESYNC_REQUIRED, false) && state.close();
}

class SinkRestartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qgetenv(CHILD_MODE).isEmpty())
            GTEST_SKIP();
        ASSERT_TRUE(moScratch.isValid());
        ASSERT_TRUE(mFeed.startHub());
    }

    void TearDown() override { mFeed.stop(); }

    bool sendAll(QList<LogEntryPtr> const& entries)
    {
        for (LogEntryPtr const& entry : entries) {
            if (!entry || !mFeed.send(*entry, false))
                return false;
        }
        return mFeed.flush();
    }

    QString exportLive(QString const& name)
    {
        QString const target = moScratch.filePath(name);
        QString output;
        EXPECT_EQ(exportStore(REPLAY_ID, 0, target, output), 0) << output.toStdString();
        return target;
    }

    // The entries of a copy of `files` small files into /src, numbered from
    // `run`: the directory's open and close, then each file's open, data
    // and close.
    static QList<LogEntryPtr> copyOf(int files, std::uint64_t run)
    {
        Numbered number(run);
        QList<LogEntryPtr> entries{number(R::createWin(1, "/src", false, CREATE, true)), number(R::close(1))};
        for (int i = 0; i < files; ++i) {
            std::uint32_t const handle = 100 + std::uint32_t(i);
            entries.append(number(R::createWin(handle, QStringLiteral("/src/f%1").arg(i).toUtf8(), false, CREATE)));
            entries.append(number(R::write(handle, 0, content(i))));
            entries.append(number(R::close(handle)));
        }
        return entries;
    }

    // The files of copyOf whose every entry is acknowledged, as the live
    // tree of the store holds them; a failure for each that differs.
    void expectCopied(int files, QString const& exported)
    {
        for (int i = 0; i < files; ++i)
            EXPECT_EQ(readAll(exported + QStringLiteral("/src/f%1").arg(i)), content(i)) << "file " << i;
    }

    // Starts a repository on a fresh store and has it acknowledge the open
    // of /src/open.txt (handle 7) and its first write, "before ".
    void openAndWriteBefore(Numbered& number)
    {
        ASSERT_TRUE(writeRules());
        mFeed.install();
        ASSERT_TRUE(mFeed.startRepository());
        ASSERT_TRUE(mFeed.connect());
        ASSERT_TRUE(waitResyncFailed(mFeed.logKeeper()));
        QList<LogEntryPtr> const before{number(R::createWin(1, "/src", false, CREATE, true)), number(R::close(1)),
                                        number(R::createWin(7, "/src/open.txt", false, CREATE)),
                                        number(R::write(7, 0, "before "))};
        ASSERT_TRUE(sendAll(before));
        ASSERT_TRUE(mFeed.waitAcknowledged(before.last()->sequence()));
    }

    QTemporaryDir moScratch;
    Feed mFeed;
};

} // namespace

TEST_F(SinkRestartTest, DISABLED_WhatIsAcknowledgedIsInTheStoreFilesWhenTheRepositoryIsKilledAtOnce)
{
    // Acknowledged means written out: the store's files hold the whole copy
    // the moment its last entry is acknowledged, with no later traffic to
    // push it out, and a kill then loses none of it.
    int const FILES = 300;
    QList<LogEntryPtr> const entries = copyOf(FILES, 0x8000);
    ASSERT_TRUE(asNodeManager([&] {
        ASSERT_TRUE(writeRules());
        mFeed.install();
        ASSERT_TRUE(mFeed.startRepository());
        ASSERT_TRUE(mFeed.connect());
        ASSERT_TRUE(waitResyncFailed(mFeed.logKeeper()));
        ASSERT_TRUE(sendAll(entries));
        ASSERT_TRUE(mFeed.waitAcknowledged(entries.last()->sequence()));
        mFeed.killRepository();
    }));
    expectCopied(FILES, exportLive(QStringLiteral("live")));
}

TEST_F(SinkRestartTest, DISABLED_AStopSignalWritesOutWhatWasAcknowledgedAndClosesTheStoreCleanly)
{
    int const FILES = 100;
    QList<LogEntryPtr> const entries = copyOf(FILES, 0x9000);
    Numbered later(0x9001);
    ASSERT_TRUE(asNodeManager([&] {
        ASSERT_TRUE(writeRules());
        mFeed.install();
        ASSERT_TRUE(mFeed.startRepository());
        ASSERT_TRUE(mFeed.connect());
        ASSERT_TRUE(waitResyncFailed(mFeed.logKeeper()));
        ASSERT_TRUE(sendAll(entries));
        ASSERT_TRUE(mFeed.waitAcknowledged(entries.last()->sequence()));
        EXPECT_TRUE(mFeed.terminateRepository()) << "a stop signal ends the repository in order";

        // The next start finds the store stopped cleanly.
        ASSERT_TRUE(mFeed.startRepository());
        ASSERT_TRUE(mFeed.connect());
        QList<LogEntryPtr> const after{later(R::createWin(7, "/src/after.txt", false, CREATE)),
                                       later(R::write(7, 0, "after")), later(R::close(7))};
        ASSERT_TRUE(sendAll(after));
        ASSERT_TRUE(mFeed.waitAcknowledged(after.last()->sequence()));
        ASSERT_TRUE(mFeed.stopRepository());
    }));
    EXPECT_TRUE(mFeed.hub()
                    .traceLines(QStringLiteral("repository-"), QStringLiteral("The store was not stopped cleanly"))
                    .isEmpty());
    EXPECT_TRUE(mFeed.hub().traceLines(QString(), QStringLiteral("Store was not shutdown correctly")).isEmpty());
    QString const exported = exportLive(QStringLiteral("live"));
    expectCopied(FILES, exported);
    EXPECT_EQ(readAll(exported + QStringLiteral("/src/after.txt")), QByteArray("after"));
}

TEST_F(SinkRestartTest, DISABLED_AnOpenKeptOverACleanStopTakesTheWritesAfterTheRestart)
{
    Numbered number(0x6000);
    ASSERT_TRUE(asNodeManager([&] {
        ASSERT_NO_FATAL_FAILURE(openAndWriteBefore(number));
        ASSERT_TRUE(mFeed.stopRepository());
        EXPECT_TRUE(mFeed.hub().waitForTrace(QStringLiteral("repository-"), QStringLiteral("Save valid handle")));

        ASSERT_TRUE(mFeed.startRepository());
        ASSERT_TRUE(mFeed.connect());
        QList<LogEntryPtr> const after{number(R::write(7, 7, "and after the restart")), number(R::close(7))};
        ASSERT_TRUE(sendAll(after));
        ASSERT_TRUE(mFeed.waitAcknowledged(after.last()->sequence()));
        ASSERT_TRUE(mFeed.stopRepository());
    }));
    EXPECT_FALSE(mFeed.hub().traceLines(QStringLiteral("repository-"), QStringLiteral("Reopened SeqNo")).isEmpty());
    // No handle was marked as needing a resynchronisation; the collector's
    // store listings (asked for while an acknowledgement is awaited) name
    // the store's own flag, "StoreNeedsResync", which is not one.
    QStringList marked = mFeed.hub().traceLines(QStringLiteral("repository-"), QStringLiteral("NeedsResync"));
    marked.removeIf([](QString const& line) { return line.contains(QStringLiteral("StoreNeedsResync")); });
    EXPECT_TRUE(marked.isEmpty()) << marked.join(QLatin1Char('\n')).toStdString();
    QString const exported = exportLive(QStringLiteral("live"));
    EXPECT_EQ(readAll(exported + QStringLiteral("/src/open.txt")), QByteArray("before and after the restart"));
}

TEST_F(SinkRestartTest, DISABLED_AnOpenAcknowledgedBeforeAKillTakesTheWritesAfterTheRestart)
{
    // The kill comes between a file's open and its last writes, once the
    // open and the first write are acknowledged: the distributor sends the
    // rest again on the same handle, and the restarted sink must still have
    // it open.
    Numbered number(0x6100);
    ASSERT_TRUE(asNodeManager([&] {
        ASSERT_NO_FATAL_FAILURE(openAndWriteBefore(number));
        mFeed.killRepository();

        ASSERT_TRUE(mFeed.startRepository());
        ASSERT_TRUE(mFeed.connect());
        QList<LogEntryPtr> const after{number(R::write(7, 7, "and after ")), number(R::write(7, 17, "the kill")),
                                       number(R::close(7))};
        ASSERT_TRUE(sendAll(after));
        ASSERT_TRUE(mFeed.waitAcknowledged(after.last()->sequence()));
        ASSERT_TRUE(mFeed.stopRepository());
    }));
    QStringList const lost = mFeed.hub().traceLines(QStringLiteral("repository-"), QStringLiteral("never opened"));
    EXPECT_TRUE(lost.isEmpty()) << lost.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(mFeed.hub().traceLines(QStringLiteral("repository-"), QStringLiteral("Reopened SeqNo")).isEmpty());
    QString const exported = exportLive(QStringLiteral("live"));
    EXPECT_EQ(readAll(exported + QStringLiteral("/src/open.txt")), QByteArray("before and after the kill"));
}

TEST_F(SinkRestartTest, DISABLED_AKillMidBatchLosesNothingAcknowledgedAndAsksForAResynchronisation)
{
    int const FILES = 600;
    Numbered number(0x7000);
    // Each file: its open, its data, its close. The entry that closes file
    // i is the last of its three.
    QList<LogEntryPtr> entries{number(R::createWin(1, "/src", false, CREATE, true)), number(R::close(1))};
    std::map<std::uint64_t, int> closedBy;
    for (int i = 0; i < FILES; ++i) {
        std::uint32_t const handle = 100 + std::uint32_t(i);
        entries.append(number(R::createWin(handle, QStringLiteral("/src/f%1").arg(i).toUtf8(), false, CREATE)));
        entries.append(number(R::write(handle, 0, content(i))));
        entries.append(number(R::close(handle)));
        closedBy[entries.last()->sequence()] = i;
    }
    std::uint64_t acknowledgedAtKill = 0;
    ASSERT_TRUE(asNodeManager([&] {
        ASSERT_TRUE(writeRules());
        mFeed.install();
        ASSERT_TRUE(mFeed.startRepository());
        ASSERT_TRUE(mFeed.connect());
        ASSERT_TRUE(waitResyncFailed(mFeed.logKeeper()));
        // The first start asks for the first synchronisation; a clean stop,
        // and the request is taken back, as a finished one would.
        ASSERT_TRUE(sendAll(entries.mid(0, 2)));
        ASSERT_TRUE(mFeed.waitAcknowledged(entries[1]->sequence()));
        ASSERT_TRUE(mFeed.stopRepository());
        ASSERT_TRUE(clearResyncRequired());
        ASSERT_EQ(stateFlags() & StateFile::RESYNC_REQUIRED, 0u);
        int const resyncLogs = mFeed.logKeeper().count(RESYNC_LOG);

        ASSERT_TRUE(mFeed.startRepository());
        ASSERT_TRUE(mFeed.connect());
        // Killed once a part of the batch is acknowledged, while the rest
        // comes: a steady flow is made durable in few points, which could
        // otherwise cover the whole batch before the kill.
        qsizetype const half = entries.size() / 2;
        ASSERT_TRUE(sendAll(entries.mid(2, half - 2)));
        std::uint64_t const part = entries[entries.size() / 4]->sequence();
        ASSERT_TRUE(mFeed.waitAcknowledged(part));
        ASSERT_TRUE(sendAll(entries.mid(half)));
        mFeed.killRepository();
        acknowledgedAtKill = mFeed.acknowledged();
        std::printf("killed with %llx of %llx acknowledged\n", static_cast<unsigned long long>(acknowledgedAtKill),
                    static_cast<unsigned long long>(entries.last()->sequence()));
        EXPECT_LT(acknowledgedAtKill, entries.last()->sequence()) << "killed mid-batch";

        // The distributor sends again what was not acknowledged.
        ASSERT_TRUE(mFeed.startRepository());
        ASSERT_TRUE(mFeed.connect());
        QList<LogEntryPtr> rest;
        for (LogEntryPtr const& entry : entries)
            if (entry->sequence() > acknowledgedAtKill)
                rest.append(entry);
        ASSERT_TRUE(sendAll(rest));
        ASSERT_TRUE(mFeed.waitAcknowledged(entries.last()->sequence()));
        EXPECT_TRUE(pumpUntil([&] { return mFeed.logKeeper().count(RESYNC_LOG) > resyncLogs; }));
        ASSERT_TRUE(mFeed.stopRepository());
    }));
    EXPECT_NE(stateFlags() & StateFile::RESYNC_REQUIRED, 0u) << "a resynchronisation is required";
    EXPECT_FALSE(mFeed.hub()
                     .traceLines(QStringLiteral("repository-"), QStringLiteral("The store was not stopped cleanly"))
                     .isEmpty());

    // Every file closed by an acknowledged entry is whole.
    QString const exported = exportLive(QStringLiteral("live"));
    int whole = 0;
    for (auto const& [sequence, index] : closedBy) {
        if (sequence > acknowledgedAtKill)
            break;
        EXPECT_EQ(readAll(exported + QStringLiteral("/src/f%1").arg(index)), content(index)) << "file " << index;
        ++whole;
    }
    EXPECT_GT(whole, 0);
    // The stream store holds no block counted too low, and no other damage;
    // the store's file and directory counts, recounted when it reopened after
    // the kill, agree with its tree.
    QString output;
    runProgram(QStringLiteral(QUARN_REPOSITORYCHECK), {}, output);
    EXPECT_TRUE(output.contains(QStringLiteral(" 0 problems, "))) << output.toStdString();
    // Nor does a kill leave a directory entry its index lost, which the
    // replayed create would have added a second time.
    for (QString const& line : output.split(QLatin1Char('\n'))) {
        if (line.startsWith(QStringLiteral("Problem:")))
            ADD_FAILURE() << line.toStdString();
    }
}

TEST(SinkRestart, AnOpenKeptOverACleanStopTakesTheWritesAfterTheRestart)
{
    EXPECT_TRUE(runTestInChild(CHILD_MODE, "SinkRestartTest", "AnOpenKeptOverACleanStopTakesTheWritesAfterTheRestart",
                               600000));
}

TEST(SinkRestart, AnOpenAcknowledgedBeforeAKillTakesTheWritesAfterTheRestart)
{
    EXPECT_TRUE(runTestInChild(CHILD_MODE, "SinkRestartTest",
                               "AnOpenAcknowledgedBeforeAKillTakesTheWritesAfterTheRestart", 600000));
}

TEST(SinkRestart, AKillMidBatchLosesNothingAcknowledgedAndAsksForAResynchronisation)
{
    EXPECT_TRUE(runTestInChild(CHILD_MODE, "SinkRestartTest",
                               "AKillMidBatchLosesNothingAcknowledgedAndAsksForAResynchronisation", 600000));
}

TEST(SinkRestart, WhatIsAcknowledgedIsInTheStoreFilesWhenTheRepositoryIsKilledAtOnce)
{
    EXPECT_TRUE(runTestInChild(CHILD_MODE, "SinkRestartTest",
                               "WhatIsAcknowledgedIsInTheStoreFilesWhenTheRepositoryIsKilledAtOnce", 600000));
}

TEST(SinkRestart, AStopSignalWritesOutWhatWasAcknowledgedAndClosesTheStoreCleanly)
{
    EXPECT_TRUE(runTestInChild(CHILD_MODE, "SinkRestartTest",
                               "AStopSignalWritesOutWhatWasAcknowledgedAndClosesTheStoreCleanly", 600000));
}
