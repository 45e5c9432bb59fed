#ifndef FILTERDRIVER_FUSE_QFVOLUME_H
#define FILTERDRIVER_FUSE_QFVOLUME_H

#include "filterdriver/fuse/qfdescriptorcache.h"
#include "filterdriver/fuse/qfkerneldevice.h"
#include "filterdriver/fuse/qfnames.h"
#include "filterdriver/fuse/qfstatus.h"

#include "platform/volumetable.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <memory>
#include <sys/types.h>

struct fuse_session;

struct QfOpenHandle;

// The classes of volumes, as the rules' "fstype" names them.
enum QfFsTypeE : unsigned { eQfFixedRw = 0, eQfFixedRom = 1, eQfTempRw = 2, eQfTempRom = 3 };

// One protected tree: a volume of the volume table with the file system the
// daemon mounts over its mount point and the threads that serve it.
//
// miBackingFd is taken on the backing directory before the mount, so the
// daemon reaches the data under its own mount. moNodeLock guards mtNodes,
// the nodes' names, counts and contexts (qfnames.h) and mtOpenHandles
// (moDescriptors guards their descriptors and is taken after it);
// muiNameGeneration grows with every rename, under the node lock. The other
// fields are set while the volume is attached and read-only while it is
// served. moNoticeLock is held while the daemon sends the kernel a notice
// of the session (taken under the volumes' lock while the volume is
// listed) and by the detach before it ends the session.
struct QfVolumeContext {
    std::string msDosName;           // the volume's letter and ":", as record texts name drives
    std::string msMountPoint;        // where users see the tree
    std::string msBackingDirectory;  // where its data lie
    std::string msDeviceName;        // the block device under the backing directory ("" when none)
    unsigned muiFsType = eQfFixedRw;
    int miBackingFd = -1;
    fuse_session* mpoSession = nullptr;
    QfKernelDevice moKernelDevice;  // the session's reads and writes of the kernel's device
    std::mutex moNoticeLock;
    bool mbMounted = false;
    // What processes held inside the tree when it was mounted over itself,
    // one text each, until the logging thread has recorded them.
    std::vector<std::string> mtHeldBeforeMount;

    std::mutex moNodeLock;
    std::map<std::pair<dev_t, ino_t>, QfNode*> mtNodes;
    QfNode moRoot;
    QfDescriptorCache moDescriptors;  // the nodes' descriptors
    std::atomic<std::uint64_t> muiNameGeneration{0};
    std::set<QfOpenHandle*> mtOpenHandles;  // opens the kernel has not released

    std::mutex moWorkersLock;  // guards mtWorkers and mtWorkerHandles, and the start of a thread
    std::vector<std::thread> mtWorkers;
    std::vector<pthread_t> mtWorkerHandles;
    std::atomic<unsigned> muiRunningWorkers{0};
    std::atomic<unsigned> muiIdleWorkers{0};  // threads waiting for the kernel's next request
    unsigned muiMostWorkers = 1;              // set before serving starts
    std::atomic<bool> mbStopping{false};
    std::atomic<bool> mbEnded{false};  // its file system went away while served

    ~QfVolumeContext();
};

// The file-system type names of the mounts the daemon makes: the kernel
// lists them as "fuse.capturefilter" with the source "capturefilter".
extern char const* const QF_MOUNT_SOURCE;
extern char const* const QF_MOUNT_TYPE;

// The options a tree is mounted with: the caller's permissions checked by
// the kernel, every user admitted, and the set-id, device and execution
// rules of the file system that holds the backing directory; name is the
// mount's source and subtype.
std::string QfMountOptions(int backingFd, std::string const& name);

// Attaches every volume of the volume table: detaches mounts that a killed
// daemon left behind, refuses to go on when one of the daemon's own
// directories lies inside a mount point, takes the backing handles and
// mounts. A volume on a file system the daemon does not capture (network,
// unknown, a CD-ROM) is left unattached; any other failure detaches what
// was attached.
QfStatus QfScanAllVolumes();
// Attaches one volume at its (canonical) mount point: the backing handle,
// the classification and the mount; STATUS_FLT_DO_NOT_ATTACH for a volume
// that is not to be attached.
QfStatus QfAttachVolume(Quarn::Platform::VolumeTable::VolumeS const& entry, std::string const& mountPoint,
                        std::unique_ptr<QfVolumeContext>& attached);
// Whether the daemon captures on a file system of this type (statfs
// f_type); traces why not.
bool QFilterFileSystemSupported(unsigned long fileSystemType);
// The block device under a volume: its numbers, and whether its file system
// is mounted read-only. False when none (a file system without a device).
bool QfVolumeDevice(int backingFd, unsigned& major, unsigned& minor, bool& readOnlyMount);
// The class of a volume on block device major:minor as sysfs (its "ro" and
// "removable") and udev's data (ID_BUS: usb or ieee1394 make a fixed disk
// temporary) describe it; the roots are "/sys" and "/run/udev/data" but for
// tests. nonDisk is set for a device that is not a disk (a CD-ROM).
unsigned QfClassifyBlockDevice(std::string const& sysRoot, std::string const& udevRoot, unsigned major,
                               unsigned minor, bool readOnlyMount, bool& nonDisk);
// Starts serving every attached volume, each with one thread to begin with.
QfStatus QfStartFiltering();
// Called by a serving thread before it waits for what another request or
// another process must bring (a log reader's acknowledgement, the end of a
// quiesce, a delete or the operations of a closing file): when no other
// thread of its volume is free, another one is started to read the
// kernel's requests meanwhile. Does nothing on other threads.
void QfServingThreadBlocks();
// Records, once logging runs, what processes held inside each tree when it
// was mounted, and marks those trees for resynchronisation.
void QfLogHoldsFromBeforeMount();
// Unmounts every volume (lazily, so busy trees go too), stops its threads
// and frees it.
void QfDetachAllVolumes();
// Tears down volumes whose file system was unmounted from outside; returns
// how many volumes remain.
std::size_t QfReapEndedVolumes();

// The daemon's directories that may not lie inside a capture mount.
std::vector<std::string> QfOwnDirectories();
// Whether path lies inside the mount point of a volume of mountPoints (the
// path need not exist); mountPoint receives the one it lies in.
bool QfPathInsideMounts(std::string const& path, std::vector<std::string> const& mountPoints,
                        std::string& mountPoint);
// The mount points of the attached volumes.
std::vector<std::string> QfAttachedMountPoints();
// Makes the kernel forget the attributes it holds of every node of every
// mounted volume, so that its next attribute read of each reaches the
// daemon.
void QfDropCachedAttributes();

// Detaches the dead mounts of this daemon's type at mountPoint; fails when a
// live one is there (another daemon serves it).
QfStatus QfDetachStaleMounts(std::string const& mountPoint);
// The mount points in /proc/self/mountinfo that carry this daemon's type.
std::vector<std::string> QfListOwnMounts();

#endif
