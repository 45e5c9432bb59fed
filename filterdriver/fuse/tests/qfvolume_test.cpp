#include "filterdriver/fuse/qfvolume.h"

#include "filterdriver/fuse/tests/qftesthelpers.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

void writeText(std::string const& path, std::string const& text)
{
    std::ofstream file(path);
    file << text << "\n";
}

// A disk with one partition as sysfs shows them: /sys/block/<disk> with
// "ro", "removable" and "dev", the partition below it with "partition",
// and the /sys/dev/block links.
void makeDisk(std::string const& sys, std::string const& disk, unsigned major, unsigned minor, bool readOnly,
              bool removable, char const* type = nullptr)
{
    std::string const diskDirectory = sys + "/block/" + disk;
    std::string const partition = diskDirectory + "/" + disk + "1";
    mkdir((sys + "/block").c_str(), 0755);
    mkdir((sys + "/dev").c_str(), 0755);
    mkdir((sys + "/dev/block").c_str(), 0755);
    mkdir(diskDirectory.c_str(), 0755);
    mkdir(partition.c_str(), 0755);
    std::string const numbers = std::to_string(major) + ":" + std::to_string(minor);
    std::string const partitionNumbers = std::to_string(major) + ":" + std::to_string(minor + 1);
    writeText(diskDirectory + "/ro", readOnly ? "1" : "0");
    writeText(diskDirectory + "/removable", removable ? "1" : "0");
    writeText(diskDirectory + "/dev", numbers);
    writeText(partition + "/ro", readOnly ? "1" : "0");
    writeText(partition + "/partition", "1");
    writeText(partition + "/dev", partitionNumbers);
    if (type != nullptr) {
        mkdir((diskDirectory + "/device").c_str(), 0755);
        writeText(diskDirectory + "/device/type", type);
    }
    symlink(diskDirectory.c_str(), (sys + "/dev/block/" + numbers).c_str());
    symlink(partition.c_str(), (sys + "/dev/block/" + partitionNumbers).c_str());
}

} // namespace

TEST(QfVolume, ClassesFromSysfsAndUdev)
{
    QTemporaryDir directory;
    std::string const sys = directory.filePath("sys").toStdString();
    std::string const udev = directory.filePath("udev").toStdString();
    mkdir(sys.c_str(), 0755);
    mkdir(udev.c_str(), 0755);
    makeDisk(sys, "sda", 8, 0, false, false);
    makeDisk(sys, "sdb", 8, 16, false, true);
    makeDisk(sys, "sdc", 8, 32, true, false);
    makeDisk(sys, "sdd", 8, 48, true, true);
    makeDisk(sys, "sde", 8, 64, false, false);  // a USB disk that says it is fixed
    makeDisk(sys, "sdf", 8, 80, false, false, "5");
    makeDisk(sys, "sr0", 11, 0, true, true);
    writeText(udev + "/b8:64", "S:disk/by-id/usb-x\nE:ID_BUS=usb\nE:ID_TYPE=disk");
    struct {
        unsigned major;
        unsigned minor;
        bool readOnlyMount;
        unsigned fsType;
        bool nonDisk;
    } const cases[] = {
        {8, 0, false, eQfFixedRw, false},  {8, 1, false, eQfFixedRw, false}, {8, 17, false, eQfTempRw, false},
        {8, 33, false, eQfFixedRom, false}, {8, 49, false, eQfTempRom, false}, {8, 65, false, eQfTempRw, false},
        {8, 64, false, eQfTempRw, false},  {8, 1, true, eQfFixedRom, false}, {8, 81, false, eQfFixedRw, true},
        {11, 0, true, eQfTempRom, true},
    };
    for (auto const& c : cases) {
        bool nonDisk = false;
        EXPECT_EQ(QfClassifyBlockDevice(sys, udev, c.major, c.minor, c.readOnlyMount, nonDisk), c.fsType)
            << c.major << ":" << c.minor;
        EXPECT_EQ(nonDisk, c.nonDisk) << c.major << ":" << c.minor;
    }
}

TEST(QfVolume, FileSystemsThatAreAttached)
{
    TraceCapture trace(QF_VERBOSE);
    EXPECT_TRUE(QFilterFileSystemSupported(0xEF53));      // ext4
    EXPECT_TRUE(QFilterFileSystemSupported(0x9123683E));  // btrfs
    EXPECT_TRUE(QFilterFileSystemSupported(0x01021994));  // tmpfs
    EXPECT_FALSE(QFilterFileSystemSupported(0x6969));     // nfs
    EXPECT_TRUE(trace.saw("Network file systems cannot be attached"));
    EXPECT_FALSE(QFilterFileSystemSupported(0x65735546));  // fuse
    EXPECT_FALSE(QFilterFileSystemSupported(0x1234));
    EXPECT_TRUE(trace.saw("Attempt to attach filesystem of unknown device type: 0x1234"));
}
