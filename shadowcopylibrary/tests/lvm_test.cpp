// Snapshot sets of volumes on logical volumes: through the real LVM tools on
// a loop-backed volume group where device-mapper is there, and always through
// a stand-in LVM tool that copies a loop device.

#include "shadowcopylibrary/shadowcopy.h"
#include "shadowcopytesthome.h"

#include "platform/volumesnapshot.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using namespace shadowcopytest;
using Quarn::Platform::VolumeTable;

namespace {

// Checks shared by both: a snapshot of the tree under "data" that holds the
// earlier state, is read-only and goes with backupComplete, with the death of
// the caller, and with the sweep after the helper's death.
class LvmScenario {
public:
    // The count comes as a function because the two fixtures find their snapshots in different
    // ways, and because it must be taken anew at each check. The home is kept by reference, so a
    // scenario must not outlive its fixture.
    LvmScenario(TestHome& home, QString const& data, std::function<int()> const& snapshotCount)
        : moHome(home), msData(data), mtSnapshotCount(snapshotCount)
    {
    }

    // Writes after.txt only now, when the snapshot exists: before.txt must be there and after.txt
    // must not. The file is removed again at the end. A failed ASSERT leaves this method only; the
    // steps of the caller go on.
    void expectSnapshotOf(QString const& device)
    {
        ASSERT_FALSE(device.isEmpty());
        writeFile(msData + QStringLiteral("/after.txt"), "after");
        EXPECT_EQ(readFile(device + QStringLiteral("/before.txt")), QByteArray("before"));
        EXPECT_FALSE(QFileInfo::exists(device + QStringLiteral("/after.txt")));
        // The error must be EROFS, so that a refusal for another reason, such as missing rights,
        // does not pass for a read-only file system.
        int const file = ::open(QFile::encodeName(device + QStringLiteral("/new.txt")).constData(),
                                O_WRONLY | O_CREAT, 0600);
        EXPECT_LT(file, 0);
        EXPECT_EQ(errno, EROFS);
        if (file >= 0)
            ::close(file);
        EXPECT_EQ(mtSnapshotCount(), 1);
        QFile::remove(msData + QStringLiteral("/after.txt"));
    }

    // All three traces of a set must be gone: its folder, the snapshot itself and the set's entry
    // in the test home. Nothing is waited for here, so a caller whose release happens in another
    // process has to wait first.
    void expectReleased(QString const& device)
    {
        EXPECT_FALSE(QFileInfo::exists(device));
        EXPECT_EQ(mtSnapshotCount(), 0);
        EXPECT_TRUE(moHome.sets().isEmpty());
    }

    // The release in good order. The checks follow without a wait, so backupComplete() must not
    // return before the helper has cleaned up.
    void backupComplete()
    {
        Quarn::ShadowCopy copy;
        copy.addToSnapshotSet(QStringLiteral("L:\\"));
        ASSERT_TRUE(copy.createSnapshotSet(nullptr, false)) << copy.results().toStdString();
        QString const device = copy.snapshotName(QStringLiteral("L:\\"));
        expectSnapshotOf(device);
        copy.backupComplete(nullptr);
        expectReleased(device);
    }

    // SIGKILL gives the caller no chance to run a destructor or to send the release byte, so the
    // helper has to notice by itself that its caller has gone.
    void killedCaller()
    {
        QProcess caller;
        caller.start(QStringLiteral(QUARN_CALLER), {QStringLiteral("L:\\")});
        ASSERT_TRUE(caller.waitForStarted(10000));
        QByteArray out;
        ASSERT_TRUE(waitFor([&]() {
            caller.waitForReadyRead(100);
            out += caller.readAllStandardOutput();
            // One volume gives two lines, "OK" and the folder. A failure also ends the wait, so
            // that the next check can show the results at once.
            return out.count('\n') >= 2 || out.startsWith("FAILED");
        }));
        ASSERT_TRUE(out.startsWith("OK\n")) << out.toStdString();
        // For "OK", a line end, the folder and a line end, the split gives "OK" at 0 and the
        // folder at 1.
        QString const device = QString::fromLocal8Bit(out.split('\n').value(1));
        expectSnapshotOf(device);
        ::kill(static_cast<pid_t>(caller.processId()), SIGKILL);
        caller.waitForFinished(10000);
        // The cleanup runs in the helper after the caller's death and takes time. The checks that
        // follow do not wait, so they rely on the set's entry being the last thing to go.
        EXPECT_TRUE(waitFor([&]() { return moHome.sets().isEmpty(); }));
        expectReleased(device);
    }

    // Plays the library's part itself, without a ShadowCopy object that would clean up: it sends
    // the request and reads the reply, but never sends the release byte, so the helper is still
    // holding the set when it is killed.
    void killedHelper()
    {
        QProcess helper;
        helper.start(QStringLiteral(QUARN_VOLSNAPSHOT), {QStringLiteral("QuarnVolSnapshotPipe-1-0")});
        ASSERT_TRUE(helper.waitForStarted(10000));
        helper.write("L\n");
        QByteArray reply;
        // The closing tag and its line end: 16 characters of two bytes each, hence 32. The length
        // is explicit because of the zero bytes.
        QByteArray const end("<\0/\0q\0u\0a\0r\0n\0x\0m\0l\0l\0i\0s\0t\0>\0\n\0", 32);
        ASSERT_TRUE(waitFor([&]() {
            helper.waitForReadyRead(100);
            reply += helper.readAllStandardOutput();
            return reply.endsWith(end);
        }));
        ASSERT_EQ(moHome.sets().size(), 1);
        // There is no object to ask for the name, so the path is put together here: the snapshots
        // folder, the set's entry, then the volume's letter.
        QString const device = moHome.snapshots() + QLatin1Char('/') + moHome.sets().first() + QStringLiteral("/L");
        EXPECT_EQ(readFile(device + QStringLiteral("/before.txt")), QByteArray("before"));
        ::kill(static_cast<pid_t>(helper.processId()), SIGKILL);
        // The helper must really be gone before the sweep looks for sets without one.
        ASSERT_TRUE(helper.waitForFinished(10000));
        // The snapshot outlives its helper, which shows that it is the sweep, and not the kill,
        // that removes it.
        EXPECT_EQ(mtSnapshotCount(), 1);
        EXPECT_EQ(Quarn::ShadowCopy::sweepAbandonedSnapshots(), 1u);
        expectReleased(device);
    }

private:
    TestHome& moHome;
    QString msData;
    std::function<int()> mtSnapshotCount;
};

class FakeLvmTest : public ::testing::Test {
protected:
    // A machine that cannot make or mount loop devices skips the tests. The steps stop at the
    // first one that fails, and its reason is what the skip shows.
    void SetUp() override
    {
        QString why;
        if (!moFileSystem.makeDevice(64, why) ||
            !moFileSystem.format(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q")}, moFileSystem.device(), why) ||
            !moFileSystem.mount(moFileSystem.device(), why))
            GTEST_SKIP() << "No file system on a loop device here (loop devices cannot be made): " << why.toStdString();
        // The volume's root is a folder below the mount point, not the mount point itself. The
        // snapshot covers the whole file system, so the library has to lead the snapshot's folder
        // to the same place inside it.
        msData = moFileSystem.mountPoint() + QStringLiteral("/data");
        QDir().mkpath(msData);
        writeFile(msData + QStringLiteral("/before.txt"), "before");
        msLvm = moHome.path(QStringLiteral("lvm"));
        QDir().mkpath(msLvm);
        writeFile(msLvm + QStringLiteral("/origin"), QFile::encodeName(moFileSystem.device()));
        writeFile(msLvm + QStringLiteral("/image"), QFile::encodeName(moFileSystem.image()));
        writeFile(msLvm + QStringLiteral("/mountpoint"), QFile::encodeName(moFileSystem.mountPoint()));
        // Both variables are set for this process, and the helpers it starts need them too.
        // TearDown takes them back so that the LvmTest cases find the real tools.
        qputenv("QUARN_LVM_PROGRAM", QUARN_FAKE_LVM);
        qputenv("QUARN_FAKE_LVM_DIR", QFile::encodeName(msLvm));
        moHome.writeVolumes({volume(QStringLiteral("L"), msData, VolumeTable::eSnapshotLvm)});
    }

    void TearDown() override
    {
        // Mounts go first: a loop device that is still mounted stays in use and cannot be freed.
        unmountBelow(moHome.snapshots());
        // Each such file holds the name of a loop device. After a test that passed there are none
        // left, so this clears up after failures.
        for (QString const& device : QDir(msLvm).entryList({QStringLiteral("*.dev")}, QDir::Files))
            run(QStringLiteral("losetup"), {QStringLiteral("-d"), QString::fromUtf8(readFile(msLvm + QLatin1Char('/') + device).trimmed())});
        qunsetenv("QUARN_LVM_PROGRAM");
        qunsetenv("QUARN_FAKE_LVM_DIR");
    }

    int snapshotCount() const
    {
        return static_cast<int>(QDir(msLvm).entryList({QStringLiteral("*.dev")}, QDir::Files).size());
    }

    LvmScenario scenario()
    {
        return LvmScenario(moHome, msData, [this]() { return snapshotCount(); });
    }

    TestHome moHome;
    // Declared after moHome, whose path it needs, and so destroyed before it, while the folder
    // with its image still exists.
    LoopFileSystem moFileSystem{moHome.path(QStringLiteral("ext4"))};
    QString msData;
    QString msLvm;
};

TEST_F(FakeLvmTest, SnapshotUntilBackupComplete)
{
    scenario().backupComplete();
    QByteArray const calls = readFile(msLvm + QStringLiteral("/calls"));
    EXPECT_TRUE(calls.contains("lvcreate --snapshot --extents 100%ORIGIN --name quarn-set-")) << calls.toStdString();
    // The line end in the text shows that the origin is the last argument of a call.
    EXPECT_TRUE(calls.contains(" fakevg/origin\n"));
    EXPECT_TRUE(calls.contains("lvremove --yes fakevg/quarn-set-"));
}

TEST_F(FakeLvmTest, KilledCallerReleasesItsSet)
{
    scenario().killedCaller();
}

TEST_F(FakeLvmTest, SetOfAKilledHelperIsSwept)
{
    scenario().killedHelper();
}

TEST_F(FakeLvmTest, RefusedSnapshotFailsAndLeavesNothing)
{
    writeFile(msLvm + QStringLiteral("/refuse"), "");
    Quarn::ShadowCopy copy;
    copy.addToSnapshotSet(QStringLiteral("L:\\"));
    EXPECT_FALSE(copy.createSnapshotSet(nullptr, false));
    // The tool's refusal is reported as a warning, yet the call as a whole returns false.
    EXPECT_TRUE(copy.results().contains(QStringLiteral("Warning:Create the LVM snapshot of fakevg/origin")))
        << copy.results().toStdString();
    // Both sizes were tried.
    EXPECT_TRUE(readFile(msLvm + QStringLiteral("/calls")).contains("--extents 100%FREE"));
    EXPECT_EQ(snapshotCount(), 0);
    EXPECT_TRUE(moHome.sets().isEmpty());
}

// The table asks for an LVM snapshot of a plain folder in the test home. The set must fail with a
// warning that names the folder and leave no entry behind.
TEST_F(FakeLvmTest, VolumeNotOnALogicalVolumeIsRefused)
{
    QString const elsewhere = moHome.path(QStringLiteral("elsewhere"));
    QDir().mkpath(elsewhere);
    moHome.writeVolumes({volume(QStringLiteral("L"), elsewhere, VolumeTable::eSnapshotLvm)});
    Quarn::ShadowCopy copy;
    copy.addToSnapshotSet(QStringLiteral("L:\\"));
    EXPECT_FALSE(copy.createSnapshotSet(nullptr, false));
    EXPECT_TRUE(copy.results().contains(QStringLiteral("Warning:Find the logical volume of ") + elsewhere))
        << copy.results().toStdString();
    EXPECT_TRUE(moHome.sets().isEmpty());
}

// The real LVM tools on a volume group over a loop device.
class LvmTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!readFile(QStringLiteral("/proc/misc")).contains("device-mapper"))
            GTEST_SKIP() << "device-mapper is not available in this kernel: LVM cannot run here";
        if (Quarn::Platform::VolumeSnapshotSet::lvmProgram().isEmpty())
            GTEST_SKIP() << "no lvm program (lvm2 is not installed)";
        QString why;
        if (!moFileSystem.makeDevice(160, why))
            GTEST_SKIP() << "loop devices cannot be made here: " << why.toStdString();
        // The process id keeps test runs that go on at the same time from using the same group
        // name.
        msGroup = QStringLiteral("quarntest%1").arg(::getpid());
        QString const lvm = Quarn::Platform::VolumeSnapshotSet::lvmProgram();
        QByteArray out;
        if (run(lvm, {QStringLiteral("vgcreate"), QStringLiteral("--yes"), msGroup, moFileSystem.device()}, &out) != 0)
            GTEST_SKIP() << "LVM cannot run here: " << out.toStdString();
        // Set before the next step, which may skip the test: TearDown runs after a skip too and
        // must then remove the group.
        mbGroup = true;
        // The origin takes only part of the group, since the snapshot needs free space in the same
        // group.
        if (run(lvm, {QStringLiteral("lvcreate"), QStringLiteral("--yes"), QStringLiteral("--size"), QStringLiteral("64m"),
                      QStringLiteral("--name"), QStringLiteral("origin"), msGroup},
                &out) != 0)
            GTEST_SKIP() << "LVM cannot make a logical volume here: " << out.toStdString();
        QString const origin = QStringLiteral("/dev/%1/origin").arg(msGroup);
        // From here on LVM is known to work, so a failure is an error and no longer a reason to
        // skip.
        ASSERT_TRUE(moFileSystem.format(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q")}, origin, why))
            << why.toStdString();
        ASSERT_TRUE(moFileSystem.mount(origin, why)) << why.toStdString();
        msData = moFileSystem.mountPoint() + QStringLiteral("/data");
        QDir().mkpath(msData);
        writeFile(msData + QStringLiteral("/before.txt"), "before");
        moHome.writeVolumes({volume(QStringLiteral("L"), msData, VolumeTable::eSnapshotLvm)});
    }

    // From the top down: the snapshot mounts, then the origin's mount, then the group. LVM does
    // not remove volumes that are still mounted, and the loop device under the group stays in use
    // until the group is gone.
    void TearDown() override
    {
        unmountBelow(moHome.snapshots());
        if (!moFileSystem.mountPoint().isEmpty())
            unmountBelow(moFileSystem.mountPoint());
        if (mbGroup)
            run(Quarn::Platform::VolumeSnapshotSet::lvmProgram(),
                {QStringLiteral("vgremove"), QStringLiteral("--yes"), QStringLiteral("--force"), msGroup});
    }

    // Counts the names with the prefix the library gives its snapshots, so the origin, which lvs
    // lists too, is left out.
    int snapshotCount() const
    {
        QByteArray out;
        run(Quarn::Platform::VolumeSnapshotSet::lvmProgram(),
            {QStringLiteral("lvs"), QStringLiteral("--noheadings"), QStringLiteral("-o"), QStringLiteral("lv_name"), msGroup},
            &out);
        return static_cast<int>(out.count("quarn-set-"));
    }

    LvmScenario scenario()
    {
        return LvmScenario(moHome, msData, [this]() { return snapshotCount(); });
    }

    TestHome moHome;
    LoopFileSystem moFileSystem{moHome.path(QStringLiteral("pv"))};
    QString msGroup;
    bool mbGroup = false;
    QString msData;
};

TEST_F(LvmTest, SnapshotUntilBackupComplete)
{
    scenario().backupComplete();
}

TEST_F(LvmTest, KilledCallerReleasesItsSet)
{
    scenario().killedCaller();
}

TEST_F(LvmTest, SetOfAKilledHelperIsSwept)
{
    scenario().killedHelper();
}

} // namespace
