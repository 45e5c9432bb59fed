#include "replication/distributor/fileloglist.h"

#include "replication/distributor/tests/testentries.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>

namespace {

struct FileLogListTest : ::testing::Test {
    QTemporaryDir moDir;
    QString journal(int n)
    {
        QString const path = moDir.filePath(QStringLiteral("%1.log").arg(n, 8, 10, QLatin1Char('0')));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        return path;
    }
    static LogListEntry item(std::uint64_t sequence, std::uint64_t position)
    {
        LogListEntry element;
        element.mpoDisLogEntry = testEntry(sequence);
        element.mpoDisLogEntry->setAckCount(0);
        element.mulPosition = position;
        return element;
    }
    static std::uint64_t nextSequence(FileLogList& list)
    {
        LogListEntry out;
        return list.next(out) ? out.mpoDisLogEntry->sequence() : 0;
    }
};

} // namespace

TEST_F(FileLogListTest, TheReaderCrossesFilesAndWaitsAtTheEndOfTheLast)
{
    FileLogList list(FileLogState(), 0, 0, false);
    LogListEntry none;
    EXPECT_FALSE(list.add(item(1, 0))) << "no file yet";
    QString const f1 = journal(1), f2 = journal(2), f3 = journal(3);
    list.nextFile(f1, 16);
    EXPECT_EQ(list.state().msCurrentFile, f1);
    EXPECT_EQ(list.state().mulCurrentPosition, 16u);
    EXPECT_TRUE(list.add(item(1, 16)));
    EXPECT_FALSE(list.add(item(2, 116)));
    EXPECT_EQ(nextSequence(list), 1u);
    EXPECT_EQ(nextSequence(list), 2u);
    EXPECT_EQ(nextSequence(list), 0u);
    // Every entry of the only file read: the reader moves to the new file.
    list.nextFile(f2, 0);
    EXPECT_EQ(list.readFileName(), f2);
    EXPECT_TRUE(list.add(item(3, 0)));
    EXPECT_EQ(nextSequence(list), 3u);
    // Two files listed: opening a third leaves the reader at the end of the second.
    list.nextFile(f3, 0);
    EXPECT_EQ(list.readFileName(), f2);
    EXPECT_EQ(nextSequence(list), 0u);
    LogListEntry unread = item(4, 0);
    unread.mpoDisLogEntry->setAckCount(1);
    EXPECT_FALSE(list.add(unread));
    EXPECT_EQ(list.lastAddedPosition(), 0u);
    bool stalled = true;
    EXPECT_TRUE(list.prune(stalled, false));
    EXPECT_EQ(list.fileCount(), 1);
    EXPECT_EQ(list.readFileName(), f3);
    EXPECT_EQ(nextSequence(list), 4u);
    EXPECT_FALSE(QFile::exists(f1));
    EXPECT_FALSE(QFile::exists(f2));
    EXPECT_EQ(list.state().msCurrentFile, f3);
    EXPECT_EQ(list.state().mulCurrentAck, 3u);
}

TEST_F(FileLogListTest, PruneKeepsTheLastFileAndStopsAtTheFirstUnacknowledgedEntry)
{
    FileLogList list(FileLogState(), 0, 0, false);
    QString const f1 = journal(1), f2 = journal(2);
    list.nextFile(f1, 0);
    list.add(item(1, 0));
    list.add(item(2, 100));
    bool stalled = false;
    EXPECT_TRUE(list.prune(stalled, false));
    EXPECT_EQ(list.fileCount(), 1) << "a fully acknowledged single file keeps its place";
    EXPECT_EQ(list.state().mulCurrentPosition, 100u);
    EXPECT_EQ(list.state().msCurrentFile, f1);
    LogListEntry held = item(3, 200);
    held.mpoDisLogEntry->setAckCount(1);
    list.add(held);
    list.nextFile(f2, 0);
    list.add(item(4, 0));
    EXPECT_FALSE(list.prune(stalled, false));
    EXPECT_EQ(list.fileCount(), 2);
    // Forced: everything goes, and every file but the last.
    EXPECT_TRUE(list.prune(stalled, true));
    EXPECT_EQ(list.fileCount(), 1);
    EXPECT_EQ(list.state().msCurrentFile, f2);
    EXPECT_EQ(list.state().mulCurrentPosition, 0u);
    EXPECT_EQ(list.state().mulCurrentAck, 4u);
    EXPECT_EQ(list.totalBytes(), 0u);
}

TEST_F(FileLogListTest, KeptAndHeldRemovals)
{
    QString const f1 = journal(1), f2 = journal(2), f3 = journal(3);
    {
        FileLogList keep(FileLogState(), 0, 0, true);
        keep.nextFile(f1, 0);
        keep.add(item(1, 0));
        keep.nextFile(f2, 0);
        bool stalled = false;
        EXPECT_TRUE(keep.prune(stalled, false));
        EXPECT_EQ(keep.fileCount(), 1);
        EXPECT_TRUE(QFile::exists(f1)) << "KeepFilterLogs";
    }
    FileLogList list(FileLogState(), 0, 0, false);
    list.nextFile(f1, 0);
    list.add(item(1, 0));
    list.nextFile(f2, 0);
    list.add(item(2, 0));
    list.nextFile(f3, 0);
    list.setKeepFilterLogs(true);
    bool stalled = false;
    EXPECT_TRUE(list.prune(stalled, false));
    EXPECT_TRUE(QFile::exists(f1));
    EXPECT_TRUE(QFile::exists(f2));
    list.setKeepFilterLogs(false);
    EXPECT_FALSE(QFile::exists(f1));
    EXPECT_FALSE(QFile::exists(f2));
    EXPECT_TRUE(QFile::exists(f3));
}

TEST_F(FileLogListTest, ResumePointWithALongPathSurvivesTheRecord)
{
    QString const deep = moDir.filePath(QString(120, QLatin1Char('a')) + QStringLiteral("/") +
                                        QString(120, QLatin1Char('b')));
    ASSERT_TRUE(QDir().mkpath(deep));
    QString const path = deep + QStringLiteral("/00000001.log");
    ASSERT_GE(path.toLocal8Bit().size(), 256);
    FileLogList list(FileLogState(), 0, 0, false);
    list.nextFile(path, 0);
    list.add(item(9, 4096));
    bool stalled = false;
    list.prune(stalled, false);
    FileLogState back;
    ASSERT_TRUE(back.decode(list.state().encode(), deep));
    EXPECT_EQ(back, list.state());
}

TEST_F(FileLogListTest, AStalledCollectorIsReleasedByPruning)
{
    FileLogList list(FileLogState(), 1, 0, false);
    list.nextFile(journal(1), 0);
    LogListEntry first = item(1, 0);
    std::thread producer([&] { list.add(first); });
    while (list.totalBytes() == 0)
        std::this_thread::yield();
    bool stalled = true;
    EXPECT_TRUE(list.prune(stalled, false));
    EXPECT_FALSE(stalled);
    producer.join();
}

TEST_F(FileLogListTest, ARunIsAddedWholeAndWakesOnlyAReaderThatHadCaughtUp)
{
    FileLogList list(FileLogState(), 0, 0, false);
    QList<LogListEntry> const first = {item(1, 100), item(2, 200), item(3, 300)};
    EXPECT_FALSE(list.add(first)) << "no file yet";
    EXPECT_EQ(list.totalBytes(), 0u);
    list.nextFile(journal(1), 0);
    EXPECT_FALSE(list.add(QList<LogListEntry>())) << "an empty run";
    EXPECT_FALSE(list.add(QList<LogListEntry>{item(1, 100), LogListEntry()})) << "an element without an entry";
    EXPECT_EQ(list.totalBytes(), 0u) << "a refused run adds nothing";
    EXPECT_TRUE(list.add(first));
    EXPECT_EQ(list.lastAddedPosition(), 300u);
    EXPECT_EQ(list.totalBytes(), 3 * first.first().mpoDisLogEntry->size());
    EXPECT_EQ(nextSequence(list), 1u);
    // Entries still unread: the reader needs no wake-up.
    EXPECT_FALSE(list.add(QList<LogListEntry>{item(4, 400)}));
    EXPECT_EQ(nextSequence(list), 2u);
    EXPECT_EQ(nextSequence(list), 3u);
    EXPECT_EQ(nextSequence(list), 4u);
    EXPECT_EQ(nextSequence(list), 0u);
    EXPECT_TRUE(list.add(QList<LogListEntry>{item(5, 500), item(6, 600)}));
    EXPECT_EQ(nextSequence(list), 5u);
    EXPECT_EQ(nextSequence(list), 6u);
    bool stalled = true;
    EXPECT_TRUE(list.prune(stalled, false));
    EXPECT_EQ(list.state().mulCurrentPosition, 600u);
    EXPECT_EQ(list.state().mulCurrentAck, 6u);
}

TEST_F(FileLogListTest, ARunPastTheHighWatermarkStallsUntilPruning)
{
    FileLogList list(FileLogState(), 1, 0, false);
    list.nextFile(journal(1), 0);
    QList<LogListEntry> const run = {item(1, 100), item(2, 200)};
    bool woken = false;
    std::thread producer([&] { woken = list.add(run); });
    while (list.totalBytes() == 0)
        std::this_thread::yield();
    bool stalled = true;
    EXPECT_TRUE(list.prune(stalled, false));
    EXPECT_FALSE(stalled);
    producer.join();
    EXPECT_TRUE(woken) << "the reader had read everything before the run";
    EXPECT_EQ(list.totalBytes(), 0u);
}
