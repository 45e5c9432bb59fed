// The half of PolicySnapshot that asks the system: the drive type of each
// volume and the snapshot set.

#include "cli/snaprules/policysnapshot.h"

#include "baselibrary/trace.h"
#include "platform/drivetype.h"
#include "shadowcopylibrary/shadowcopy.h"

using Quarn::eTraceApplication;
using Quarn::Platform::DriveType;
using Quarn::Platform::VolumeTable;

namespace {

// The name the shadow-copy library knows a volume by: its letter root.
QString letterRoot(VolumeTable::VolumeS const& volume)
{
    // A volume with letter D gives "D:\" here, whatever folder it is mounted on; the mount point
    // never reaches the shadow-copy library through this name.
    return volume.msLetter + QStringLiteral(":\\");
}

} // namespace

// Narrows mtVolumes to the volumes that have a table entry, are of fixed type and do not sit on an
// external bus, keeping their order. The list can end up empty, which is no error here. Each
// verdict goes to the trace, the place to look when a volume is missing from a snapshot.
void PolicySnapshot::keepFixedVolumes()
{
    QStringList kept;
    for (QString const& volume : mtVolumes) {
        QTRACE(eTraceApplication, TraceTesting, << "Get drive type of:" << volume);
        VolumeTable::VolumeS const* const entry = moTable.volumeByMountPoint(volume);
        // Stays as it is in two cases: the table has no entry for the mount point, or the type is
        // eDriveNoRootDir.
        char const* text = "is not root";
        if (entry != nullptr) {
            switch (moTypes.typeOf(*entry)) {
            case DriveType::eDriveUnknown:
                text = "is unknown";
                break;
            case DriveType::eDriveNoRootDir:
                break;
            case DriveType::eDriveRemovable:
                text = "is removable";
                break;
            case DriveType::eDriveFixed:
                // A USB disk can report itself as fixed, so the type alone does not settle it and
                // the bus is asked as well.
                if (isDiskExternalBus(volume)) {
                    text = "is fixed, but external";
                } else {
                    text = "is fixed - adding to list";
                    kept.append(volume);
                }
                break;
            case DriveType::eDriveRemote:
                text = "is remote";
                break;
            case DriveType::eDriveCdrom:
                text = "is a cdrom";
                break;
            case DriveType::eDriveRamdisk:
                text = "is a ramdisk";
                break;
            }
        }
        QTRACE(eTraceApplication, TraceVerbose, << volume << text);
    }
    mtVolumes = kept;
}

// Looks the entry up again by its mount point. Without an entry the answer is false, so false
// alone does not prove an internal disk.
bool PolicySnapshot::isDiskExternalBus(QString const& volume) const
{
    VolumeTable::VolumeS const* const entry = moTable.volumeByMountPoint(volume);
    bool const external = entry != nullptr && moTypes.isDiskExternalBus(*entry);
    QTRACE(eTraceApplication, TraceDebug, << "OUT::isDiskExternalBus" << volume << external);
    return external;
}

bool PolicySnapshot::createSnapshot()
{
    Quarn::ShadowCopy copy;
    for (QString const& volume : mtVolumes) {
        if (VolumeTable::VolumeS const* const entry = moTable.volumeByMountPoint(volume))
            copy.addToSnapshotSet(letterRoot(*entry));
    }
    bool const created = copy.createSnapshotSet(nullptr, true);
    if (created) {
        QTRACE(eTraceApplication, TraceVerbose, << "Create snapshot results" << copy.results());
    } else {
        QTRACE(eTraceApplication, TraceVerbose, << "Failed to create snapshot" << copy.results());
        // Replaces the error text only on failure; after a success error() keeps what it held
        // before.
        msError = copy.results().trimmed();
    }
    return created;
}
