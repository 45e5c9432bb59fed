#ifndef FILTERDRIVER_FUSE_QFVOLUME_H
#define FILTERDRIVER_FUSE_QFVOLUME_H

#include "filterdriver/fuse/qfstatus.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <sys/types.h>

struct fuse_session;

// One file or directory of a volume that the kernel knows: an O_PATH handle
// on the backing object and the number of lookups the kernel holds on it.
// Its address is the node id the kernel uses (the root's is 1).
struct QfNode {
    int miFd = -1;
    dev_t muiDevice = 0;
    ino_t muiInode = 0;
    std::uint64_t muiLookups = 0;
};

// One protected tree: a volume of the volume table with the file system the
// daemon mounts over its mount point and the threads that serve it.
//
// miBackingFd is taken on the backing directory before the mount, so the
// daemon reaches the data under its own mount. moNodeLock guards mtNodes and
// the lookup counts; the other fields are set while the volume is attached
// and read-only while it is served.
struct QfVolumeContext {
    std::string msDosName;           // the volume's letter and ":", as record texts name drives
    std::string msMountPoint;        // where users see the tree
    std::string msBackingDirectory;  // where its data lie
    unsigned muiFsType = 0;          // fixedrw
    int miBackingFd = -1;
    fuse_session* mpoSession = nullptr;
    bool mbMounted = false;

    std::mutex moNodeLock;
    std::map<std::pair<dev_t, ino_t>, QfNode*> mtNodes;
    QfNode moRoot;

    std::vector<std::thread> mtWorkers;
    std::vector<pthread_t> mtWorkerHandles;
    std::atomic<unsigned> muiRunningWorkers{0};
    std::atomic<bool> mbStopping{false};
    std::atomic<bool> mbEnded{false};  // its file system went away while served

    ~QfVolumeContext();
};

// The file-system type names of the mounts the daemon makes: the kernel
// lists them as "fuse.capturefilter" with the source "capturefilter".
extern char const* const QF_MOUNT_SOURCE;
extern char const* const QF_MOUNT_TYPE;

// Attaches every volume of the volume table: detaches mounts that a killed
// daemon left behind, refuses to go on when one of the daemon's own
// directories lies inside a mount point, takes the backing handles and
// mounts. Any failure detaches what was attached.
QfStatus QfScanAllVolumes();
// Starts serving every attached volume.
QfStatus QfStartFiltering();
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

// Detaches the dead mounts of this daemon's type at mountPoint; fails when a
// live one is there (another daemon serves it).
QfStatus QfDetachStaleMounts(std::string const& mountPoint);
// The mount points in /proc/self/mountinfo that carry this daemon's type.
std::vector<std::string> QfListOwnMounts();

#endif
