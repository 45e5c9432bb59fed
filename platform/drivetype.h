#ifndef QUARN_PLATFORM_DRIVETYPE_H
#define QUARN_PLATFORM_DRIVETYPE_H

#include "platform/mounttable.h"
#include "platform/volumetable.h"

#include <QString>

namespace Quarn::Platform {

// What kind of storage holds a volume's data, as the suite's snapshot tools
// sort volumes: the file system that holds the volume's backing directory
// (looking through the capture daemon's mount over it) and, for a block
// device, its entry under /sys/class/block.
//
// The mount table is a copy taken when the object is made; sysfs is read at
// each question. A device that cannot be resolved in sysfs tells nothing:
// its volume is of unknown type, and its bus is not taken for an external
// one. One thread uses an object.
class DriveType {
public:
    enum DriveTypeE {
        eDriveUnknown = 0,    // a file system on no block device the sysfs knows
        eDriveNoRootDir = 1,  // no snapshot backend, or no file system holds the tree
        eDriveRemovable = 2,
        eDriveFixed = 3,
        eDriveRemote = 4,     // a network file system
        eDriveCdrom = 5,
        eDriveRamdisk = 6     // a file system in memory
    };

    // This machine: the calling process's mounts and /sys.
    DriveType();
    // The mounts given and a sysfs tree at sysRoot.
    DriveType(MountTable const& mounts, QString const& sysRoot);

    DriveTypeE typeOf(VolumeTable::VolumeS const& volume) const;

    // Whether the disk under the volume's file system is attached through
    // USB or IEEE 1394 (for a device mapper or md device: whether any disk
    // beneath it is).
    bool isDiskExternalBus(VolumeTable::VolumeS const& volume) const;

    // The device's own folder in sysfs (links resolved), or empty when the
    // mount's source is no block device sysfs knows.
    QString deviceFolder(MountTable::MountS const& mount) const;

private:
    MountTable::MountS const* holder(VolumeTable::VolumeS const& volume) const;
    bool isRemovable(QString const& folder) const;
    bool isExternal(QString const& folder, int depth) const;

    MountTable moMounts;
    QString msSysRoot;
};

} // namespace Quarn::Platform

#endif
