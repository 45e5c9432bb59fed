// Snapshot sets on a btrfs file system made by the test on a loop device.

#include "shadowcopylibrary/shadowcopy.h"
#include "shadowcopytesthome.h"

#include "platform/processapi.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using namespace shadowcopytest;
using Quarn::Platform::VolumeTable;

namespace {

class BtrfsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QString why;
        if (!moFileSystem.makeBtrfs(why))
            GTEST_SKIP() << "No btrfs on a loop device here (loop devices cannot be made): " << why.toStdString();
        msData = moFileSystem.mountPoint() + QStringLiteral("/data");
        ASSERT_EQ(run(QStringLiteral("btrfs"), {QStringLiteral("subvolume"), QStringLiteral("create"), msData}), 0);
        writeFile(msData + QStringLiteral("/before.txt"), "before");
        moHome.writeVolumes({volume(QStringLiteral("D"), msData, VolumeTable::eSnapshotBtrfs)});
    }

    // The snapshots the file system holds (paths of its subvolumes).
    QStringList snapshotSubvolumes() const
    {
        QByteArray out;
        run(QStringLiteral("btrfs"), {QStringLiteral("subvolume"), QStringLiteral("list"), moFileSystem.mountPoint()},
            &out);
        QStringList found;
        for (QByteArray const& line : out.split('\n')) {
            if (line.contains(".quarnsnapshots/"))
                found.append(QString::fromUtf8(line));
        }
        return found;
    }

    // Snapshot taken, later writes absent from it, earlier ones present, and
    // nothing can be written there.
    void expectSnapshotOf(QString const& device)
    {
        ASSERT_FALSE(device.isEmpty());
        EXPECT_TRUE(device.startsWith(moHome.snapshots() + QLatin1Char('/'))) << device.toStdString();
        writeFile(msData + QStringLiteral("/after.txt"), "after");
        writeFile(msData + QStringLiteral("/before.txt"), "changed");
        EXPECT_EQ(readFile(device + QStringLiteral("/before.txt")), QByteArray("before"));
        EXPECT_FALSE(QFileInfo::exists(device + QStringLiteral("/after.txt")));
        int const file = ::open(QFile::encodeName(device + QStringLiteral("/new.txt")).constData(),
                                O_WRONLY | O_CREAT, 0600);
        EXPECT_LT(file, 0);
        EXPECT_EQ(errno, EROFS);
        if (file >= 0)
            ::close(file);
        EXPECT_EQ(snapshotSubvolumes().size(), 1);
    }

    void expectReleased(QString const& device)
    {
        EXPECT_FALSE(QFileInfo::exists(device)) << device.toStdString();
        EXPECT_TRUE(snapshotSubvolumes().isEmpty()) << snapshotSubvolumes().join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(moHome.sets().isEmpty()) << moHome.sets().join(QLatin1Char(' ')).toStdString();
    }

    TestHome moHome;
    LoopFileSystem moFileSystem{moHome.path(QStringLiteral("btrfs"))};
    QString msData;
};

TEST_F(BtrfsTest, SnapshotHoldsTheTreeAsItWasUntilBackupComplete)
{
    Quarn::ShadowCopy copy;
    copy.addToSnapshotSet(QStringLiteral("d:\\"));
    ASSERT_TRUE(copy.createSnapshotSet(nullptr, false)) << copy.results().toStdString();
    QString const device = copy.snapshotName(QStringLiteral("D:\\"));
    expectSnapshotOf(device);
    EXPECT_TRUE(copy.results().contains(QStringLiteral("Snapshot Created\n"))) << copy.results().toStdString();
    copy.backupComplete(nullptr);
    expectReleased(device);
}

TEST_F(BtrfsTest, DestroyingTheObjectReleasesTheSet)
{
    QString device;
    {
        Quarn::ShadowCopy copy;
        copy.addToSnapshotSet(QStringLiteral("D:\\"));
        ASSERT_TRUE(copy.createSnapshotSet(nullptr, false)) << copy.results().toStdString();
        device = copy.snapshotName(QStringLiteral("D:\\"));
        ASSERT_TRUE(QFileInfo::exists(device + QStringLiteral("/before.txt")));
    }
    expectReleased(device);
}

TEST_F(BtrfsTest, DirectoryInsideASubvolumeAndSeveralVolumes)
{
    QString const inner = msData + QStringLiteral("/inner");
    QDir().mkpath(inner);
    writeFile(inner + QStringLiteral("/x.txt"), "x");
    QString const other = moFileSystem.mountPoint() + QStringLiteral("/other");
    ASSERT_EQ(run(QStringLiteral("btrfs"), {QStringLiteral("subvolume"), QStringLiteral("create"), other}), 0);
    writeFile(other + QStringLiteral("/y.txt"), "y");
    moHome.writeVolumes({volume(QStringLiteral("E"), inner, VolumeTable::eSnapshotBtrfs),
                         volume(QStringLiteral("F"), other, VolumeTable::eSnapshotBtrfs)});

    Quarn::ShadowCopy copy;
    copy.addToSnapshotSet(QStringLiteral("F:\\"));
    copy.addToSnapshotSet(QStringLiteral("E:\\"));
    ASSERT_TRUE(copy.createSnapshotSet(nullptr, false)) << copy.results().toStdString();
    QString const e = copy.snapshotName(QStringLiteral("E:\\"));
    QString const f = copy.snapshotName(QStringLiteral("F:\\"));
    EXPECT_EQ(readFile(e + QStringLiteral("/x.txt")), QByteArray("x"));
    EXPECT_FALSE(QFileInfo::exists(e + QStringLiteral("/before.txt")));
    EXPECT_EQ(readFile(f + QStringLiteral("/y.txt")), QByteArray("y"));
    EXPECT_EQ(snapshotSubvolumes().size(), 2);
    copy.backupComplete(nullptr);
    expectReleased(e);
    expectReleased(f);
}

TEST_F(BtrfsTest, KilledCallerReleasesItsSet)
{
    QProcess caller;
    caller.start(QStringLiteral(QUARN_CALLER), {QStringLiteral("D:\\")});
    ASSERT_TRUE(caller.waitForStarted(10000));
    QByteArray out;
    ASSERT_TRUE(waitFor([&]() {
        caller.waitForReadyRead(100);
        out += caller.readAllStandardOutput();
        return out.count('\n') >= 2 || out.startsWith("FAILED");
    }));
    QList<QByteArray> const lines = out.split('\n');
    ASSERT_EQ(lines.value(0), QByteArray("OK")) << out.toStdString();
    QString const device = QString::fromLocal8Bit(lines.value(1));
    expectSnapshotOf(device);

    ::kill(static_cast<pid_t>(caller.processId()), SIGKILL);
    caller.waitForFinished(10000);
    EXPECT_TRUE(waitFor([&]() { return !QFileInfo::exists(device) && moHome.sets().isEmpty(); }));
    expectReleased(device);
}

TEST_F(BtrfsTest, SetOfAKilledHelperIsSweptAtHubStart)
{
    QProcess helper;
    helper.start(QStringLiteral(QUARN_VOLSNAPSHOT), {QStringLiteral("QuarnVolSnapshotPipe-1-0")});
    ASSERT_TRUE(helper.waitForStarted(10000));
    helper.write("D\n");
    QByteArray reply;
    QByteArray const end("<\0/\0q\0u\0a\0r\0n\0x\0m\0l\0l\0i\0s\0t\0>\0\n\0", 32);
    ASSERT_TRUE(waitFor([&]() {
        helper.waitForReadyRead(100);
        reply += helper.readAllStandardOutput();
        return reply.endsWith(end);
    }));
    ASSERT_EQ(moHome.sets().size(), 1);
    QString const device = moHome.snapshots() + QLatin1Char('/') + moHome.sets().first() + QStringLiteral("/D");
    ASSERT_TRUE(QFileInfo::exists(device + QStringLiteral("/before.txt")));

    // A sweep leaves the sets of living helpers alone.
    EXPECT_EQ(Quarn::ShadowCopy::sweepAbandonedSnapshots(), 0u);
    EXPECT_TRUE(QFileInfo::exists(device + QStringLiteral("/before.txt")));

    ::kill(static_cast<pid_t>(helper.processId()), SIGKILL);
    ASSERT_TRUE(helper.waitForFinished(10000));
    EXPECT_EQ(snapshotSubvolumes().size(), 1);
    EXPECT_EQ(Quarn::ShadowCopy::sweepAbandonedSnapshots(), 1u);
    expectReleased(device);
}

TEST_F(BtrfsTest, PersistentSetOutlivesItsCallerAndTheSweep)
{
    QString device;
    {
        Quarn::ShadowCopy copy;
        copy.addToSnapshotSet(QStringLiteral("D:\\"));
        ASSERT_TRUE(copy.createSnapshotSet(nullptr, true)) << copy.results().toStdString();
        device = copy.snapshotName(QStringLiteral("D:\\"));
    }
    EXPECT_EQ(readFile(device + QStringLiteral("/before.txt")), QByteArray("before"));
    EXPECT_EQ(Quarn::ShadowCopy::sweepAbandonedSnapshots(), 0u);
    EXPECT_EQ(snapshotSubvolumes().size(), 1);
    // Taken away by hand: the mount, the snapshot and the set's folder.
    unmountBelow(moHome.snapshots());
    QString const snapshot = moFileSystem.mountPoint() + QStringLiteral("/.quarnsnapshots/") + moHome.sets().first() +
                             QStringLiteral("-D");
    EXPECT_EQ(run(QStringLiteral("btrfs"), {QStringLiteral("subvolume"), QStringLiteral("delete"), snapshot}), 0);
}

TEST_F(BtrfsTest, BackingDirectoryOffBtrfsFailsAndLeavesNothing)
{
    QString const plain = moHome.path(QStringLiteral("plain"));
    QDir().mkpath(plain);
    moHome.writeVolumes({volume(QStringLiteral("D"), msData, VolumeTable::eSnapshotBtrfs),
                         volume(QStringLiteral("E"), plain, VolumeTable::eSnapshotBtrfs)});
    Quarn::ShadowCopy copy;
    copy.addToSnapshotSet(QStringLiteral("D:\\"));
    copy.addToSnapshotSet(QStringLiteral("E:\\"));
    EXPECT_FALSE(copy.createSnapshotSet(nullptr, false));
    EXPECT_TRUE(copy.results().contains(QStringLiteral("Warning:Find the btrfs file system of ") + plain))
        << copy.results().toStdString();
    EXPECT_TRUE(copy.results().contains(QStringLiteral("Error:Failed to create snapshot : (22)")))
        << copy.results().toStdString();
    EXPECT_TRUE(snapshotSubvolumes().isEmpty());
    EXPECT_TRUE(moHome.sets().isEmpty());
}

} // namespace
