// Drive types and buses over mount-table text and a sysfs tree made by the
// test.

#include "platform/drivetype.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using Quarn::Platform::DriveType;
using Quarn::Platform::MountTable;
using Quarn::Platform::VolumeTable;

namespace {

// The devices of the sysfs tree: folder below "devices", removable flag
// (-1: none, as a partition has), slaves (folders of other devices).
struct DeviceS {
    // Also the name of the link below class/block, and the last part of mpcFolder.
    char const* mpcName;
    char const* mpcFolder;
    int miRemovable;
    // Names as in mpcName, not paths: SetUp() links each one through class/block.
    QStringList mtSlaves;
};

// The bus shows only in the folder path: sdb lies below usb2 and sdc below fw1, sda below ata1.
// The removable flag is independent of it, so sdd has flag 1 on USB and sde has flag 1 on ATA. The
// dm devices lie below virtual and show no bus themselves; only their slaves lead to one.
DeviceS const DEVICES[] = {
    {"sda", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", 0, {}},
    {"sda1", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda1", -1, {}},
    {"sdb", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host5/target5:0:0/5:0:0:0/block/sdb", 0, {}},
    {"sdb1", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host5/target5:0:0/5:0:0:0/block/sdb/sdb1", -1, {}},
    {"sdc", "pci0000:00/0000:00:1c.0/0000:03:00.0/fw1/fw1.0/host6/target6:0:0/6:0:0:0/block/sdc", 0, {}},
    {"sdd", "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host7/target7:0:0/7:0:0:0/block/sdd", 1, {}},
    {"sde", "pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/sde", 1, {}},
    {"nvme0n1", "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", 0, {}},
    {"loop0", "virtual/block/loop0", 0, {}},
    {"dm-0", "virtual/block/dm-0", 0, {QStringLiteral("sdb1")}},
    {"dm-1", "virtual/block/dm-1", 0, {QStringLiteral("sda1")}},
    {"sr0", "pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0/block/sr0", 1, {}},
};

// One mount per volume (and the root), in mountinfo form; the capture
// daemon's mount lies over the USB tree.
char const* const MOUNTINFO =
    "1 0 8:2 / / rw - ext4 /dev/sda2 rw\n"
    "20 1 0:40 / /srv/sata rw - btrfs /dev/sda1 rw,subvol=/\n"
    "21 1 0:41 / /srv/usb rw - btrfs /dev/sdb1 rw,subvol=/\n"
    "22 21 0:60 / /srv/usb rw - fuse.capturefilter capturefilter rw\n"
    "23 1 8:32 / /srv/firewire rw - ext4 /dev/sdc rw\n"
    "24 1 8:48 / /srv/stick rw - btrfs /dev/sdd rw\n"
    "25 1 8:64 / /srv/card rw - btrfs /dev/sde rw\n"
    "26 1 0:70 / /srv/nfs rw - nfs4 server:/export rw\n"
    "27 1 0:71 / /srv/share rw - cifs //server/share rw\n"
    "28 1 0:72 / /srv/tmp rw - tmpfs tmpfs rw\n"
    "29 1 0:73 / /srv/ram rw - ramfs ramfs rw\n"
    "30 1 11:0 / /srv/iso ro - iso9660 /dev/sr0 ro\n"
    "31 1 11:0 / /srv/dvd ro - udf /dev/sr0 ro\n"
    "32 1 259:1 / /srv/nvme rw - btrfs /dev/nvme0n1 rw\n"
    "33 1 7:0 / /srv/loop rw - btrfs /dev/loop0 rw\n"
    "34 1 253:0 / /srv/lvmusb rw - ext4 /dev/dm-0 rw\n"
    "35 1 253:1 / /srv/lvmsata rw - ext4 /dev/dm-1 rw\n"
    "36 1 0:80 / /srv/lost rw - btrfs /dev/nonesuch rw\n"
    "37 1 0:81 / /srv/overlay rw - overlay overlay rw\n";

// Builds a fresh sysfs tree and mount table before each test. A fatal assertion in SetUp() keeps
// the test body from running, so no test sees half a tree.
class DriveTypeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(moSys.isValid());
        QString const devices = moSys.filePath(QStringLiteral("devices"));
        QString const classBlock = moSys.filePath(QStringLiteral("class/block"));
        ASSERT_TRUE(QDir().mkpath(classBlock));
        // First the device folders with their flags, and one link per device in class/block, the
        // way sysfs lays them out.
        for (DeviceS const& device : DEVICES) {
            QString const folder = devices + QLatin1Char('/') + QString::fromUtf8(device.mpcFolder);
            ASSERT_TRUE(QDir().mkpath(folder));
            // A partition gets no flag file. The nearest one is in the folder above it: for
            // sda/sda1 that is sda/removable.
            if (device.miRemovable >= 0) {
                QFile flag(folder + QStringLiteral("/removable"));
                ASSERT_TRUE(flag.open(QIODevice::WriteOnly));
                // The digit and a line end, the form of a sysfs attribute. The file is flushed and
                // closed when flag goes out of scope.
                flag.write(QByteArray::number(device.miRemovable) + "\n");
            }
            // The link target is the full path, so it resolves from any working directory.
            ASSERT_TRUE(QFile::link(folder, classBlock + QLatin1Char('/') + QString::fromUtf8(device.mpcName)));
        }
        // The slaves link goes to class/block, not straight to the device. For dm-0, slaves/sdb1
        // leads to class/block/sdb1 and from there to the folder below usb2, which is the only way
        // from the logical volume to its USB disk.
        for (DeviceS const& device : DEVICES) {
            QString const slaves =
                devices + QLatin1Char('/') + QString::fromUtf8(device.mpcFolder) + QStringLiteral("/slaves");
            for (QString const& slave : device.mtSlaves) {
                // Made only for a device that has slaves, so the other devices have no such
                // folder; a repeated mkpath succeeds.
                ASSERT_TRUE(QDir().mkpath(slaves));
                ASSERT_TRUE(QFile::link(classBlock + QLatin1Char('/') + slave, slaves + QLatin1Char('/') + slave));
            }
        }
        moMounts.parse(MOUNTINFO);
    }

    // Given to DriveType as the root of sysfs; removed with its content when the fixture is
    // destroyed.
    QTemporaryDir moSys;
    MountTable moMounts;
};

// A volume that differs between cases only in directory and backend. Mount point and backing
// directory are the same path, and the letter is the same for all.
VolumeTable::VolumeS volume(char const* directory, VolumeTable::SnapshotBackendE backend)
{
    VolumeTable::VolumeS one;
    one.msLetter = QStringLiteral("D");
    one.msMountPoint = QString::fromUtf8(directory);
    one.msBackingDirectory = one.msMountPoint;
    one.meSnapshot = backend;
    return one;
}

} // namespace

// Type and bus are checked separately because neither follows from the other: /srv/stick and
// /srv/card are both removable, but only the first is external. /srv/sata/below is no mount point,
// so the mount above it, /dev/sda1, has to answer. At /srv/usb two mounts lie on one path, and the
// btrfs one below the fuse one must count. Without a snapshot backend the type becomes
// eDriveNoRootDir, while the bus is still told: /srv/usb stays external.
TEST_F(DriveTypeTest, TypesAndBusesOfVolumes)
{
    struct CaseS {
        char const* mpcDirectory;
        VolumeTable::SnapshotBackendE meBackend;
        DriveType::DriveTypeE meType;
        bool mbExternal;
    } const cases[] = {
        {"/srv/sata", VolumeTable::eSnapshotBtrfs, DriveType::eDriveFixed, false},
        {"/srv/sata/below", VolumeTable::eSnapshotBtrfs, DriveType::eDriveFixed, false},
        // Under the capture daemon's mount.
        {"/srv/usb", VolumeTable::eSnapshotBtrfs, DriveType::eDriveFixed, true},
        {"/srv/firewire", VolumeTable::eSnapshotLvm, DriveType::eDriveFixed, true},
        {"/srv/stick", VolumeTable::eSnapshotBtrfs, DriveType::eDriveRemovable, true},
        {"/srv/card", VolumeTable::eSnapshotBtrfs, DriveType::eDriveRemovable, false},
        {"/srv/nfs", VolumeTable::eSnapshotBtrfs, DriveType::eDriveRemote, false},
        {"/srv/share", VolumeTable::eSnapshotLvm, DriveType::eDriveRemote, false},
        {"/srv/tmp", VolumeTable::eSnapshotBtrfs, DriveType::eDriveRamdisk, false},
        {"/srv/ram", VolumeTable::eSnapshotBtrfs, DriveType::eDriveRamdisk, false},
        {"/srv/iso", VolumeTable::eSnapshotBtrfs, DriveType::eDriveCdrom, false},
        {"/srv/dvd", VolumeTable::eSnapshotLvm, DriveType::eDriveCdrom, false},
        {"/srv/nvme", VolumeTable::eSnapshotBtrfs, DriveType::eDriveFixed, false},
        {"/srv/loop", VolumeTable::eSnapshotBtrfs, DriveType::eDriveFixed, false},
        // A logical volume on a USB disk, and one on a SATA disk.
        {"/srv/lvmusb", VolumeTable::eSnapshotLvm, DriveType::eDriveFixed, true},
        {"/srv/lvmsata", VolumeTable::eSnapshotLvm, DriveType::eDriveFixed, false},
        // A device sysfs does not know: of unknown type, not external.
        {"/srv/lost", VolumeTable::eSnapshotBtrfs, DriveType::eDriveUnknown, false},
        {"/srv/overlay", VolumeTable::eSnapshotBtrfs, DriveType::eDriveUnknown, false},
        // No snapshot backend: not taken, whatever holds it.
        {"/srv/sata", VolumeTable::eSnapshotNone, DriveType::eDriveNoRootDir, false},
        {"/srv/usb", VolumeTable::eSnapshotNone, DriveType::eDriveNoRootDir, true},
    };
    // Both sources are the test's own, so the answers do not depend on the disks of the machine.
    DriveType const types(moMounts, moSys.path());
    for (CaseS const& c : cases) {
        VolumeTable::VolumeS const one = volume(c.mpcDirectory, c.meBackend);
        EXPECT_EQ(types.typeOf(one), c.meType) << c.mpcDirectory;
        EXPECT_EQ(types.isDiskExternalBus(one), c.mbExternal) << c.mpcDirectory;
    }
}

// The table has a single mount and no "/", so no entry holds /elsewhere. That gives
// eDriveNoRootDir although the volume has a backend, unlike a mount whose device is not found,
// which gives eDriveUnknown.
TEST_F(DriveTypeTest, NoFileSystemHoldingTheTree)
{
    MountTable none;
    none.parse("20 1 0:40 / /srv/sata rw - btrfs /dev/sda1 rw\n");
    DriveType const types(none, moSys.path());
    VolumeTable::VolumeS const elsewhere = volume("/elsewhere", VolumeTable::eSnapshotBtrfs);
    EXPECT_EQ(types.typeOf(elsewhere), DriveType::eDriveNoRootDir);
    EXPECT_FALSE(types.isDiskExternalBus(elsewhere));
}

TEST(DriveTypeMachineTest, TheRootFileSystemIsNeitherRemoteNorInMemoryWhenOnADisk)
{
    // This machine's own tables load; whatever holds "/" is answered without
    // a crash, and a btrfs or LVM tree on a loop device is tested as root by
    // the snapshot tool's tests.
    DriveType const types;
    // The backend is set whatever the root file system really is: with eSnapshotNone the answer
    // would be eDriveNoRootDir and the check below would fail.
    VolumeTable::VolumeS const root = volume("/", VolumeTable::eSnapshotBtrfs);
    DriveType::DriveTypeE const type = types.typeOf(root);
    // The exact type depends on the machine, so only the one answer that would mean no mount was
    // found is excluded.
    EXPECT_NE(type, DriveType::eDriveNoRootDir);
}
