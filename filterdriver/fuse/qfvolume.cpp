#include "filterdriver/fuse/qfvolume.h"

#include "filterdriver/fuse/qfconfig.h"
#include "filterdriver/fuse/qfdatablock.h"
#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qffile.h"
#include "filterdriver/fuse/qffuse.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qflogging.h"
#include "filterdriver/fuse/qfoperations.h"
#include "filterdriver/fuse/qfport.h"

#include "baselibrary/fixedpath.h"
#include "platform/processholders.h"
#include "platform/volumetable.h"

#include <QString>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

char const* const QF_MOUNT_SOURCE = "capturefilter";
char const* const QF_MOUNT_TYPE = "fuse.capturefilter";

namespace {

using Quarn::Platform::VolumeTable;

// Threads serving one volume: each takes one request at a time. A volume
// starts with one and gains another, up to one per core, when requests
// callers wait for keep waiting with no thread free to read them, or when a
// thread is about to wait on what another request or process must bring:
// for one writer a single thread answers each request on its way back to
// the device, where more threads would take turns reading it and hand the
// writer over among themselves.
constexpr unsigned LEAST_WORKERS = 2;
unsigned mostWorkers()
{
    return std::max(LEAST_WORKERS, std::thread::hardware_concurrency());
}
// The volume the calling serving thread serves.
thread_local QfVolumeContext* tServedVolume = nullptr;
// A stacked pile of stale mounts is not expected; this bounds the clean-up.
constexpr int MAXIMUM_STALE_MOUNTS = 16;
// The signal that interrupts a serving thread's wait for the next request.
constexpr int WAKE_SIGNAL = SIGUSR2;

char const SYS_ROOT[] = "/sys";
char const UDEV_ROOT[] = "/run/udev/data";
constexpr unsigned SCSI_CDROM_MAJOR = 11;

// Local disk file systems (statfs magic numbers): ext2/3/4, xfs, btrfs,
// f2fs, jfs, reiserfs, fat, exfat, ntfs (two drivers), hfs, hfs+, nilfs,
// bcachefs, zfs, udf, squashfs, erofs, and the memory and overlay file
// systems a tree may live on.
unsigned long const LOCAL_FILE_SYSTEMS[] = {
    0xEF53,     0x58465342, 0x9123683E, 0xF2F52010, 0x3153464A, 0x52654973, 0x4D44,     0x2011BAB0,
    0x5346544E, 0x7366746E, 0x4244,     0x482B,     0x3434,     0xCA451A4E, 0x2FC12FC1, 0x15013346,
    0x73717368, 0xE0F5E1E2, 0x01021994, 0x858458F6, 0x794C7630};
// Network and cluster file systems: nfs, smb, cifs, smb2, ceph, afs, coda,
// ncp, 9p, fuse (sshfs and the like), gfs2, ocfs2, lustre.
unsigned long const NETWORK_FILE_SYSTEMS[] = {0x6969,     0x517B,     0xFF534D42, 0xFE534D42, 0x00C36400,
                                              0x5346414F, 0x73757245, 0x564C,     0x01021997, 0x65735546,
                                              0x01161970, 0x7461636F, 0x0BD00BD0};

// The first line of a small file ("" when it cannot be read).
std::string readLine(std::string const& path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

struct MountS {
    std::uint64_t muiId = 0;
    std::string msMountPoint;
    std::string msType;
    std::string msSource;
};

// The octal escapes of mountinfo fields ("\040" for a blank).
std::string unescape(std::string const& field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
            field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::vector<MountS> readMounts()
{
    std::vector<MountS> mounts;
    std::ifstream file("/proc/self/mountinfo");
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        std::string part;
        while (fields >> part)
            parts.push_back(part);
        auto const separator = std::find(parts.begin(), parts.end(), "-");
        if (parts.size() < 5 || separator == parts.end() || parts.end() - separator < 3)
            continue;
        mounts.push_back({std::strtoull(parts[0].c_str(), nullptr, 10), unescape(parts[4]), unescape(*(separator + 1)),
                          unescape(*(separator + 2))});
    }
    return mounts;
}

// The canonical form of a mount point: its parent resolved, so that a dead
// mount on the point itself does not stand in the way.
bool canonicalMountPoint(std::string const& path, std::string& canonical)
{
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) {
        canonical = resolved;
        return true;
    }
    std::size_t const separator = path.find_last_of('/');
    if (separator == std::string::npos)
        return false;
    std::string const parent = separator == 0 ? std::string("/") : path.substr(0, separator);
    if (realpath(parent.c_str(), resolved) == nullptr)
        return false;
    canonical = std::string(resolved) + (std::string(resolved) == "/" ? "" : "/") + path.substr(separator + 1);
    return true;
}

// The canonical form of a path that need not exist: its longest existing
// head resolved, the rest appended.
std::string canonicalPath(std::string const& path)
{
    std::string head = path;
    std::string tail;
    for (;;) {
        char resolved[PATH_MAX];
        if (realpath(head.c_str(), resolved) != nullptr) {
            std::string result = resolved;
            if (!tail.empty())
                result += (result == "/" ? "" : "/") + tail;
            return result;
        }
        std::size_t const separator = head.find_last_of('/');
        if (separator == std::string::npos || head == "/")
            return path;
        std::string const last = head.substr(separator + 1);
        tail = tail.empty() ? last : last + "/" + tail;
        head = separator == 0 ? std::string("/") : head.substr(0, separator);
    }
}

void wakeHandler(int)
{
}

void installWakeHandler()
{
    static bool const installed = [] {
        struct sigaction action {};
        action.sa_handler = wakeHandler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no restart: a blocked read returns EINTR
        return sigaction(WAKE_SIGNAL, &action, nullptr) == 0;
    }();
    (void)installed;
}

// Drops the calling thread's right to exceed disk quotas and to use the
// blocks a file system reserves for root: what it writes for callers is
// limited as their own writes are.
bool dropResourceOverride()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    unsigned const word = CAP_SYS_RESOURCE / 32;
    std::uint32_t const bit = 1u << (CAP_SYS_RESOURCE % 32);
    data[word].effective &= ~bit;
    data[word].permitted &= ~bit;
    data[word].inheritable &= ~bit;
    return syscall(SYS_capset, &header, data) == 0;
}

void QfServeVolume(QfVolumeContext* volume);

// Starts one more serving thread for volume, unless it has as many as it
// may have or is stopping; pending asks that the request the calling
// thread has just read, with the kernel's requests waiting meanwhile, make
// a backlog (QfKernelDevice::backlogWantsThread()).
void addWorker(QfVolumeContext& volume, bool pending)
{
    if (volume.muiRunningWorkers.load() >= volume.muiMostWorkers || volume.mbStopping.load())
        return;
    if (pending) {
        unsigned const opcode = QfRequestOpcode();
        bool waiting = false;
        if (QfKernelDevice::callerWaits(opcode)) {
            pollfd device{fuse_session_fd(volume.mpoSession), POLLIN, 0};
            waiting = poll(&device, 1, 0) == 1 && (device.revents & POLLIN) != 0;
        }
        if (!volume.moKernelDevice.backlogWantsThread(opcode, waiting))
            return;
    }
    std::lock_guard<std::mutex> lock(volume.moWorkersLock);
    if (volume.muiRunningWorkers.load() >= volume.muiMostWorkers || volume.mbStopping.load())
        return;
    try {
        ++volume.muiRunningWorkers;
        volume.mtWorkers.emplace_back(QfServeVolume, &volume);
        volume.mtWorkerHandles.push_back(volume.mtWorkers.back().native_handle());
    } catch (std::exception const&) {
        --volume.muiRunningWorkers;
        QF_TRACE(QF_NORMAL, "Failed to start another serving thread of %s", volume.msMountPoint.c_str());
    }
}

void QfServeVolume(QfVolumeContext* volume)
{
    tServedVolume = volume;
    // The mask of the caller's creations is set per request: this thread's
    // file-system attributes become its own.
    if (unshare(CLONE_FS) != 0)
        QF_TRACE(QF_NORMAL, "Failed to separate the serving thread of %s: %s", volume->msMountPoint.c_str(),
                 std::strerror(errno));
    if (!dropResourceOverride())
        QF_TRACE(QF_NORMAL, "Failed to limit the serving thread of %s to the callers' quotas: %s",
                 volume->msMountPoint.c_str(), std::strerror(errno));
    // Requests are read into a pooled block, which a captured write may
    // take over with its data; the next request then goes into another.
    QfDataBlock receive;
    QfSetReceiveBlock(&receive);
    fuse_buf buffer;
    std::memset(&buffer, 0, sizeof buffer);
    while (!volume->mbStopping && fuse_session_exited(volume->mpoSession) == 0) {
        if (receive.empty()) {
            if (!receive.take(QF_RECEIVE_SIZE)) {
                QF_TRACE(QF_NORMAL, "No memory to read the next request of %s", volume->msMountPoint.c_str());
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            buffer.mem = receive.data();
            buffer.size = QF_RECEIVE_SIZE;
        }
        ++volume->muiIdleWorkers;
        int const received = fuse_session_receive_buf(volume->mpoSession, &buffer);
        bool const othersIdle = --volume->muiIdleWorkers > 0;
        if (received == -EINTR || received == -EAGAIN)
            continue;
        if (received <= 0)
            break;
        if (!othersIdle || !QfKernelDevice::callerWaits(QfRequestOpcode()))
            addWorker(*volume, true);
        fuse_session_process_buf(volume->mpoSession, &buffer);
    }
    QfSetReceiveBlock(nullptr);
    if (--volume->muiRunningWorkers == 0 && !volume->mbStopping) {
        volume->mbEnded = true;
        gQfDriverGlobals.moWake.set();
    }
}

// Stops the serving threads: each finishes the request in hand, and a wait
// for the next one is interrupted.
void QfStopServing(QfVolumeContext& volume)
{
    {
        // No thread is added once this is seen.
        std::lock_guard<std::mutex> lock(volume.moWorkersLock);
        volume.mbStopping = true;
    }
    if (volume.mpoSession != nullptr)
        fuse_session_exit(volume.mpoSession);
    while (volume.muiRunningWorkers > 0) {
        {
            std::lock_guard<std::mutex> lock(volume.moWorkersLock);
            for (pthread_t handle : volume.mtWorkerHandles)
                pthread_kill(handle, WAKE_SIGNAL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard<std::mutex> lock(volume.moWorkersLock);
    for (std::thread& worker : volume.mtWorkers)
        worker.join();
    volume.mtWorkers.clear();
    volume.mtWorkerHandles.clear();
}

// Unmounts (lazily: a busy tree goes too, its open files fail) and frees the
// session and every node.
void QfDetachVolume(QfVolumeContext& volume)
{
    QfStopServing(volume);
    if (volume.mpoSession != nullptr) {
        // A notice under way ends before its session does.
        std::lock_guard<std::mutex> notices(volume.moNoticeLock);
        if (volume.mbMounted)
            fuse_session_unmount(volume.mpoSession);
        QF_TRACE(QF_INFORM, "Requests of Volume '%s': %s", volume.msDosName.c_str(),
                 volume.moKernelDevice.requestCounts().c_str());
        volume.mbMounted = false;
        fuse_session_destroy(volume.mpoSession);
        volume.mpoSession = nullptr;
    }
    QfFreeNodes(volume);
    QF_TRACE(QF_INFORM, "Volume '%s' detached (%s)", volume.msDosName.c_str(), volume.msMountPoint.c_str());
}

// Mount options: the caller's permissions checked by the kernel, every user
// admitted, and the set-id, device and execution rules of the file system
// that holds the backing directory.
// How many descriptors of files not in use a volume keeps open: a share of
// the open-file limit, leaving the rest to open files, journals and ports.
std::size_t idleDescriptorLimit()
{
    constexpr std::size_t LEAST = 32;
    constexpr std::size_t MOST = 16384;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return MOST;
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 8, LEAST, MOST);
}

std::string mountOptions(int backingFd)
{
    return QfMountOptions(backingFd, QF_MOUNT_SOURCE);
}

// What processes hold inside a tree just mounted over itself: their handles
// reach the data past the mount, so what they write is not captured. Read
// from names only, so nothing asks the mount before it is served.
std::vector<std::string> holdsBeforeMount(std::string const& tree)
{
    using Quarn::Platform::ProcessHolders;
    std::vector<std::string> holds;
    for (ProcessHolders::HolderS const& holder : ProcessHolders::inside(QString::fromStdString(tree))) {
        std::string const text = "Process " + holder.msProgram.toStdString() + " (pid " +
                                 std::to_string(holder.miPid) + ") holds its " +
                                 ProcessHolders::holdName(holder.meHold).toStdString() + " " +
                                 holder.msPath.toStdString() + " from before the capture mount of " + tree;
        QF_TRACE(QF_NORMAL, "Process %s (pid %lld) holds %s inside %s from before the mount",
                 holder.msProgram.toUtf8().constData(), holder.miPid, holder.msPath.toUtf8().constData(), tree.c_str());
        holds.push_back(text);
    }
    return holds;
}

} // namespace

QfStatus QfAttachVolume(Quarn::Platform::VolumeTable::VolumeS const& entry, std::string const& mountPoint,
                        std::unique_ptr<QfVolumeContext>& attached)
{
    auto volume = std::make_unique<QfVolumeContext>();
    volume->msDosName = entry.msLetter.toStdString() + ":";
    volume->msMountPoint = mountPoint;
    volume->msBackingDirectory = entry.msBackingDirectory.toStdString();
    volume->miBackingFd = open(volume->msBackingDirectory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (volume->miBackingFd < 0) {
        QfStatus const status = QfStatusFromErrno(errno);
        QF_TRACE(QF_NORMAL, "Failed to open backing directory %s of '%s': 0x%x", volume->msBackingDirectory.c_str(),
                 volume->msDosName.c_str(), status);
        return status;
    }
    struct stat root {};
    if (fstat(volume->miBackingFd, &root) != 0)
        return QfStatusFromErrno(errno);
    struct statfs fileSystem {};
    if (fstatfs(volume->miBackingFd, &fileSystem) != 0)
        return QfStatusFromErrno(errno);
    if (!QFilterFileSystemSupported(static_cast<unsigned long>(fileSystem.f_type)))
        return STATUS_FLT_DO_NOT_ATTACH;
    unsigned major = 0;
    unsigned minor = 0;
    bool readOnlyMount = false;
    if (QfVolumeDevice(volume->miBackingFd, major, minor, readOnlyMount)) {
        bool nonDisk = false;
        volume->muiFsType = QfClassifyBlockDevice(SYS_ROOT, UDEV_ROOT, major, minor, readOnlyMount, nonDisk);
        volume->msDeviceName = std::to_string(major) + ":" + std::to_string(minor);
        if (nonDisk) {
            QF_TRACE(QF_INFORM, "Ignore non-disk/removable '%s' (%s)", volume->msDosName.c_str(),
                     volume->msDeviceName.c_str());
            return STATUS_FLT_DO_NOT_ATTACH;
        }
    } else {
        volume->muiFsType = readOnlyMount ? eQfFixedRom : eQfFixedRw;
    }
    volume->moRoot.miFd = volume->miBackingFd;
    volume->moRoot.muiDevice = root.st_dev;
    volume->moRoot.muiInode = root.st_ino;
    volume->moRoot.muiLookups = 2;
    volume->moDescriptors.setRoot(&volume->moRoot, idleDescriptorLimit());

    std::string const options = mountOptions(volume->miBackingFd);
    char program[] = "capturefilter";
    char optionSwitch[] = "-o";
    std::vector<char> optionText(options.begin(), options.end());
    optionText.push_back('\0');
    char* arguments[] = {program, optionSwitch, optionText.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, arguments);
    fuse_lowlevel_ops const& table = QfOperationTable();
    volume->mpoSession = fuse_session_new(&args, &table, sizeof table, volume.get());
    fuse_opt_free_args(&args);
    if (volume->mpoSession == nullptr) {
        QF_TRACE(QF_NORMAL, "Error 0x%x attaching Volume '%s' type %d (%s)", STATUS_INSUFFICIENT_RESOURCES,
                 volume->msDosName.c_str(), volume->muiFsType, mountPoint.c_str());
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Resolved before the mount: afterwards the path leads into the mount,
    // which nobody serves yet.
    bool const overItself = canonicalPath(volume->msBackingDirectory) == mountPoint;
    if (fuse_session_mount(volume->mpoSession, mountPoint.c_str()) != 0) {
        QF_TRACE(QF_NORMAL, "Error 0x%x attaching Volume '%s' type %d (%s)", STATUS_UNSUCCESSFUL,
                 volume->msDosName.c_str(), volume->muiFsType, mountPoint.c_str());
        return STATUS_UNSUCCESSFUL;
    }
    volume->mbMounted = true;
    if (!volume->moKernelDevice.install(volume->mpoSession))
        QF_TRACE(QF_NORMAL, "Volume '%s': the kernel's requests are read without the daemon's hooks",
                 volume->msDosName.c_str());
    if (overItself)
        volume->mtHeldBeforeMount = holdsBeforeMount(mountPoint);
    QF_TRACE(QF_INFORM, "Volume '%s' attached type %d (%s)", volume->msDosName.c_str(), volume->muiFsType,
             volume->msDeviceName.empty() ? mountPoint.c_str() : volume->msDeviceName.c_str());
    attached = std::move(volume);
    return STATUS_SUCCESS;
}


bool QFilterFileSystemSupported(unsigned long fileSystemType)
{
    for (unsigned long local : LOCAL_FILE_SYSTEMS) {
        if (local == fileSystemType)
            return true;
    }
    for (unsigned long network : NETWORK_FILE_SYSTEMS) {
        if (network == fileSystemType) {
            QF_TRACE(QF_VERBOSE, "Network file systems cannot be attached");
            return false;
        }
    }
    QF_TRACE(QF_INFORM, "Attempt to attach filesystem of unknown device type: 0x%lx", fileSystemType);
    return false;
}

bool QfVolumeDevice(int backingFd, unsigned& major, unsigned& minor, bool& readOnlyMount)
{
    struct statvfs status {};
    readOnlyMount = fstatvfs(backingFd, &status) == 0 && (status.f_flag & ST_RDONLY) != 0;
    struct statx identity {};
    if (statx(backingFd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &identity) != 0)
        return false;
    if (identity.stx_dev_major != 0) {
        major = identity.stx_dev_major;
        minor = identity.stx_dev_minor;
        return true;
    }
    // A file system whose numbers are not its device's (btrfs): the device
    // its mount names.
    if ((identity.stx_mask & STATX_MNT_ID) == 0)
        return false;
    for (MountS const& mount : readMounts()) {
        if (mount.muiId != identity.stx_mnt_id)
            continue;
        struct stat source {};
        if (mount.msSource.empty() || mount.msSource[0] != '/' || stat(mount.msSource.c_str(), &source) != 0 ||
            !S_ISBLK(source.st_mode))
            return false;
        major = ::major(source.st_rdev);
        minor = ::minor(source.st_rdev);
        return true;
    }
    return false;
}

unsigned QfClassifyBlockDevice(std::string const& sysRoot, std::string const& udevRoot, unsigned major,
                               unsigned minor, bool readOnlyMount, bool& nonDisk)
{
    std::string const numbers = std::to_string(major) + ":" + std::to_string(minor);
    std::string device = sysRoot + "/dev/block/" + numbers;
    char resolved[PATH_MAX];
    if (realpath(device.c_str(), resolved) != nullptr)
        device = resolved;
    bool const partition = access((device + "/partition").c_str(), F_OK) == 0;
    std::string const disk = partition ? device.substr(0, device.find_last_of('/')) : device;
    nonDisk = major == SCSI_CDROM_MAJOR || readLine(disk + "/device/type") == "5";
    bool const readOnly = readOnlyMount || readLine(device + "/ro") == "1" || readLine(disk + "/ro") == "1";
    bool const removable = readLine(disk + "/removable") == "1";
    // The bus is a property of the disk; udev records it for the disk and
    // its partitions alike.
    std::string diskNumbers = readLine(disk + "/dev");
    bool bus = false;
    for (std::string const& each : {numbers, diskNumbers}) {
        if (each.empty())
            continue;
        std::ifstream file(udevRoot + "/b" + each);
        std::string line;
        while (std::getline(file, line)) {
            if (line == "E:ID_BUS=usb" || line == "E:ID_BUS=ieee1394")
                bus = true;
        }
    }
    if (readOnly)
        return removable ? eQfTempRom : eQfFixedRom;
    return removable || bus ? eQfTempRw : eQfFixedRw;
}

QfVolumeContext::~QfVolumeContext()
{
    if (mpoSession != nullptr)
        QfDetachVolume(*this);
    QfFreeNodes(*this);
    if (miBackingFd >= 0)
        close(miBackingFd);
}

std::vector<std::string> QfListOwnMounts()
{
    std::vector<std::string> points;
    for (MountS const& mount : readMounts()) {
        if (mount.msType == QF_MOUNT_TYPE)
            points.push_back(mount.msMountPoint);
    }
    return points;
}

QfStatus QfDetachStaleMounts(std::string const& mountPoint)
{
    for (int round = 0; round < MAXIMUM_STALE_MOUNTS; ++round) {
        std::vector<std::string> const own = QfListOwnMounts();
        if (std::find(own.begin(), own.end(), mountPoint) == own.end())
            return STATUS_SUCCESS;
        // A mount whose daemon is gone answers "not connected". statfs is
        // always passed to the daemon, where a stat of the mount point may be
        // answered from the kernel's attribute cache for a while after the
        // daemon's end.
        struct statfs volume {};
        if (statfs(mountPoint.c_str(), &volume) == 0 || errno != ENOTCONN) {
            QF_TRACE(QF_NORMAL, "Mount point %s is served by another capture daemon", mountPoint.c_str());
            return STATUS_DEVICE_BUSY;
        }
        if (umount2(mountPoint.c_str(), MNT_DETACH) != 0) {
            QfStatus const status = QfStatusFromErrno(errno);
            QF_TRACE(QF_NORMAL, "Failed to detach the stale mount on %s: 0x%x", mountPoint.c_str(), status);
            return status;
        }
        QF_TRACE(QF_NORMAL, "Detached the stale mount on %s", mountPoint.c_str());
    }
    return STATUS_UNSUCCESSFUL;
}

std::vector<std::string> QfOwnDirectories()
{
    std::vector<std::string> directories = {QfLogDirectory(), QfDbgDirectory(), QfControlDirectory(),
                                            Quarn::FixedPath::config().toStdString(), QfPortDirectory()};
    std::string const rules = QfRulesFile();
    std::size_t const separator = rules.find_last_of('/');
    if (separator != std::string::npos)
        directories.push_back(separator == 0 ? std::string("/") : rules.substr(0, separator));
    directories.erase(std::remove(directories.begin(), directories.end(), std::string()), directories.end());
    return directories;
}

bool QfPathInsideMounts(std::string const& path, std::vector<std::string> const& mountPoints, std::string& mountPoint)
{
    QString const canonical = QString::fromStdString(canonicalPath(path));
    for (std::string const& point : mountPoints) {
        if (VolumeTable::pathIsInside(canonical, QString::fromStdString(point))) {
            mountPoint = point;
            return true;
        }
    }
    return false;
}

std::vector<std::string> QfAttachedMountPoints()
{
    std::vector<std::string> points;
    std::lock_guard<std::mutex> lock(gQfDriverGlobals.moVolumesLock);
    for (auto const& volume : gQfDriverGlobals.mtVolumes)
        points.push_back(volume->msMountPoint);
    return points;
}

void QfDropCachedAttributes()
{
    // One volume at a time, under its notice lock alone while the kernel
    // is told (as every notice is sent), so that a detach waits for it.
    for (std::string const& mountPoint : QfAttachedMountPoints()) {
        std::unique_lock<std::mutex> notices;
        fuse_session* session = nullptr;
        std::vector<fuse_ino_t> nodes;
        {
            std::lock_guard<std::mutex> lock(gQfDriverGlobals.moVolumesLock);
            for (auto const& volume : gQfDriverGlobals.mtVolumes) {
                if (volume->msMountPoint != mountPoint || volume->mpoSession == nullptr || !volume->mbMounted ||
                    volume->mbEnded.load())
                    continue;
                {
                    std::lock_guard<std::mutex> held(volume->moNodeLock);
                    nodes.reserve(volume->mtNodes.size() + 1);
                    nodes.push_back(FUSE_ROOT_ID);
                    for (auto const& [key, node] : volume->mtNodes)
                        nodes.push_back(static_cast<fuse_ino_t>(reinterpret_cast<std::uintptr_t>(node)));
                }
                notices = std::unique_lock<std::mutex>(volume->moNoticeLock);
                session = volume->mpoSession;
                break;
            }
        }
        if (session == nullptr)
            continue;
        // A negative offset drops the attributes alone: the notice waits
        // for nothing in flight. A node the kernel forgot meanwhile answers
        // with an error and changes nothing. An attribute reply under way
        // for a node the kernel holds is older than the notice, and the
        // kernel does not keep it; only a lookup answered in the same
        // instant for a node the kernel did not hold yet may keep its
        // attributes for the timeout it was given.
        for (fuse_ino_t node : nodes)
            fuse_lowlevel_notify_inval_inode(session, node, -1, 0);
        QF_TRACE(QF_INFORM, "Dropped the cached attributes of %zu nodes of %s", nodes.size(), mountPoint.c_str());
    }
}

QfStatus QfScanAllVolumes()
{
    // Whoever may write the volume table chooses what is mounted.
    QfStatus const safe = QfCheckPrivateDirectory(Quarn::FixedPath::config().toStdString());
    if (!QfSuccess(safe))
        return safe;
    VolumeTable table;
    switch (table.load()) {
    case VolumeTable::eVolumeTableOk:
        break;
    case VolumeTable::eVolumeTableMissing:
        QF_TRACE(QF_NORMAL, "No volume table %s: no tree is protected", table.path().toUtf8().constData());
        return STATUS_SUCCESS;
    default:
        QF_TRACE(QF_NORMAL, "Volume table %s: %s", table.path().toUtf8().constData(),
                 table.errorText().toUtf8().constData());
        return STATUS_UNSUCCESSFUL;
    }

    std::vector<std::string> mountPoints;
    for (VolumeTable::VolumeS const& entry : table.volumes()) {
        std::string mountPoint;
        if (!canonicalMountPoint(entry.msMountPoint.toStdString(), mountPoint)) {
            QF_TRACE(QF_NORMAL, "Failed to get mount point for '%s': %s", entry.msLetter.toUtf8().constData(),
                     entry.msMountPoint.toUtf8().constData());
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
        QfStatus const status = QfDetachStaleMounts(mountPoint);
        if (!QfSuccess(status))
            return status;
        mountPoints.push_back(mountPoint);
    }
    // A mount point inside a backing directory would be reached from that
    // tree's own handle: the daemon would serve itself.
    for (VolumeTable::VolumeS const& entry : table.volumes()) {
        QString const backing = QString::fromStdString(canonicalPath(entry.msBackingDirectory.toStdString()));
        for (std::string const& mountPoint : mountPoints) {
            QString const point = QString::fromStdString(mountPoint);
            if (point != backing && VolumeTable::pathIsInside(point, backing)) {
                QF_TRACE(QF_NORMAL, "Mount point %s lies inside the backing directory %s", mountPoint.c_str(),
                         backing.toUtf8().constData());
                return STATUS_ACCESS_DENIED;
            }
        }
    }
    // The daemon never captures its own files.
    for (std::string const& directory : QfOwnDirectories()) {
        std::string mountPoint;
        if (QfPathInsideMounts(directory, mountPoints, mountPoint)) {
            QF_TRACE(QF_NORMAL, "Directory %s lies inside the capture mount %s", directory.c_str(), mountPoint.c_str());
            return STATUS_ACCESS_DENIED;
        }
    }
    for (int i = 0; i < table.volumes().size(); ++i) {
        std::unique_ptr<QfVolumeContext> volume;
        QfStatus const status = QfAttachVolume(table.volumes().at(i), mountPoints.at(static_cast<std::size_t>(i)), volume);
        if (status == STATUS_FLT_DO_NOT_ATTACH) {
            QF_TRACE(QF_NORMAL, "Volume '%s' (%s) is not captured", table.volumes().at(i).msLetter.toUtf8().constData(),
                     mountPoints.at(static_cast<std::size_t>(i)).c_str());
            continue;
        }
        if (!QfSuccess(status)) {
            QfDetachAllVolumes();
            return status;
        }
        std::lock_guard<std::mutex> lock(gQfDriverGlobals.moVolumesLock);
        gQfDriverGlobals.mtVolumes.push_back(std::move(volume));
    }
    return STATUS_SUCCESS;
}

void QfServingThreadBlocks()
{
    QfVolumeContext* const volume = tServedVolume;
    if (volume != nullptr && volume->muiIdleWorkers.load() == 0)
        addWorker(*volume, false);
}

QfStatus QfStartFiltering()
{
    installWakeHandler();
    std::lock_guard<std::mutex> lock(gQfDriverGlobals.moVolumesLock);
    for (auto const& volume : gQfDriverGlobals.mtVolumes) {
        QfVolumeContext* raw = volume.get();
        raw->muiMostWorkers = mostWorkers();
        std::lock_guard<std::mutex> workers(raw->moWorkersLock);
        try {
            ++raw->muiRunningWorkers;
            raw->mtWorkers.emplace_back(QfServeVolume, raw);
            raw->mtWorkerHandles.push_back(raw->mtWorkers.back().native_handle());
        } catch (std::exception const&) {
            --raw->muiRunningWorkers;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    return STATUS_SUCCESS;
}

void QfLogHoldsFromBeforeMount()
{
    std::lock_guard<std::mutex> lock(gQfDriverGlobals.moVolumesLock);
    for (auto const& volume : gQfDriverGlobals.mtVolumes) {
        QfLogTreeHeldBeforeMount(volume->msMountPoint, volume->mtHeldBeforeMount);
        volume->mtHeldBeforeMount.clear();
    }
}

void QfDetachAllVolumes()
{
    std::vector<std::unique_ptr<QfVolumeContext>> volumes;
    {
        std::lock_guard<std::mutex> lock(gQfDriverGlobals.moVolumesLock);
        volumes.swap(gQfDriverGlobals.mtVolumes);
    }
    for (auto& volume : volumes)
        QfDetachVolume(*volume);
}

std::size_t QfReapEndedVolumes()
{
    std::vector<std::unique_ptr<QfVolumeContext>> ended;
    std::size_t remaining = 0;
    {
        std::lock_guard<std::mutex> lock(gQfDriverGlobals.moVolumesLock);
        auto& volumes = gQfDriverGlobals.mtVolumes;
        for (auto it = volumes.begin(); it != volumes.end();) {
            if ((*it)->mbEnded) {
                ended.push_back(std::move(*it));
                it = volumes.erase(it);
            } else {
                ++it;
            }
        }
        remaining = volumes.size();
    }
    for (auto& volume : ended) {
        QF_TRACE(QF_NORMAL, "The file system of '%s' (%s) was unmounted", volume->msDosName.c_str(),
                 volume->msMountPoint.c_str());
        QfDetachVolume(*volume);
    }
    return remaining;
}

std::string QfMountOptions(int backingFd, std::string const& name)
{
    std::string options = "default_permissions,allow_other,fsname=" + name + ",subtype=" + name;
    struct statvfs status {};
    if (fstatvfs(backingFd, &status) == 0) {
        if ((status.f_flag & ST_NOSUID) == 0)
            options += ",suid";
        if ((status.f_flag & ST_NODEV) == 0)
            options += ",dev";
        if ((status.f_flag & ST_NOEXEC) != 0)
            options += ",noexec";
        if ((status.f_flag & ST_RDONLY) != 0)
            options += ",ro";
    }
    return options;
}
