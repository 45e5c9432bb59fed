/*
 * Takes read-only snapshots of volumes through btrfs or LVM, shows each one as a directory in the
 * folder of its set, and takes them away again. A set is opened, which makes its folder, then
 * volumes are added one by one, and release removes everything. Each snapshot has a record, held
 * in memory and in the set's state file, and all cleaning up works from these records: undo after
 * a failed add, release at the end, and sweep for sets whose owner is gone.
 */
#include "platform/volumesnapshot.h"

#include "platform/filenames.h"

#include "baselibrary/xmllist.h"
#include "platform/atomicfile.h"
#include "platform/helperapi.h"
#include "platform/mounttable.h"
#include "platform/processapi.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quarn::Platform {

namespace {

// Used both as the backend name in the state file and as the file system type compared with the
// mount table, so it must stay equal to the kernel's name.
QString const BACKEND_BTRFS = QStringLiteral("btrfs");
QString const BACKEND_LVM = QStringLiteral("lvm");
// sweep finds sets by this prefix and reads the owner's process id right after it.
QString const SET_PREFIX = QStringLiteral("set-");
// The leading dot keeps private mount folders apart from the shown ones beside them: volume D may
// use .top-D or .lv-D while its snapshot appears at D.
QString const TOP_PREFIX = QStringLiteral(".top-");
QString const LVM_PREFIX = QStringLiteral(".lv-");

// A state file holds a few lines per volume.
constexpr qint64 MAXIMUM_STATE_BYTES = 1024 * 1024;
// What an LVM tool may print before it is cut off.
constexpr qsizetype MAXIMUM_TOOL_OUTPUT = 4 * 1024 * 1024;
// The root directory of every btrfs subvolume has this inode number.
constexpr ino_t BTRFS_SUBVOLUME_ROOT_INODE = 256;

// The result is often a temporary used as encoded(path).constData(), which is valid only until the
// end of the full expression. Keep it in a variable where the pointer is needed longer.
QByteArray encoded(QString const& path)
{
    return Quarn::Platform::fileNameToBytes(path);
}

// Fills in failure and returns false, so callers can write "return fail(...)". An error of 0
// becomes EIO, so a failure never carries the code for success.
bool fail(VolumeSnapshotSet::FailureS& failure, QString const& step, unsigned error)
{
    failure.msStep = step;
    failure.muiError = error != 0 ? error : EIO;
    return false;
}

unsigned lastErrno()
{
    return static_cast<unsigned>(errno);
}

// An existing entry counts as success, whatever its mode or type; where it is no directory, the
// mount, open or bind that follows fails. On failure errno is left for the caller to read.
bool makeDirectory(QString const& path, mode_t mode)
{
    return ::mkdir(encoded(path).constData(), mode) == 0 || errno == EEXIST;
}

// Unmounts path; a mount still in use is detached (it goes once its last user
// has gone). ENOENT and EINVAL (nothing mounted there) count as done.
bool unmount(QString const& path, unsigned& error)
{
    QByteArray const name = encoded(path);
    if (::umount2(name.constData(), UMOUNT_NOFOLLOW) == 0 || errno == EINVAL || errno == ENOENT)
        return true;
    if (errno == EBUSY && ::umount2(name.constData(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0)
        return true;
    error = lastErrno();
    return false;
}

// Unmounts everything mounted at or below directory, deepest first.
bool unmountBelow(QString const& directory, unsigned& error)
{
    MountTable table;
    if (!table.load(error))
        return false;
    bool ok = true;
    // One failure does not stop the others, and error then holds the code of the last one that
    // failed.
    for (QString const& mountPoint : table.mountPointsBelow(directory)) {
        if (!unmount(mountPoint, error))
            ok = false;
    }
    return ok;
}

// Reads the mount table anew on each call, so releaseRecord can loop on it until nothing is
// mounted at path. Mounts below path do not count.
bool isMounted(QString const& path)
{
    MountTable table;
    unsigned error = 0;
    return table.load(error) && table.mountPointsBelow(path).contains(path);
}

// Binds source read-only (no set-user-id, no devices) at target.
bool bindReadOnly(QString const& source, QString const& target, unsigned& error)
{
    QByteArray const from = encoded(source);
    QByteArray const to = encoded(target);
    if (::mount(from.constData(), to.constData(), nullptr, MS_BIND, nullptr) != 0) {
        error = lastErrno();
        return false;
    }
    // A plain bind ignores the read-only and other flags, so they need this second call on the new
    // mount. If it fails, the bind is taken off again, or the snapshot would stay visible without
    // these limits.
    if (::mount(nullptr, to.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) !=
        0) {
        // Read before umount2, which may change errno.
        error = lastErrno();
        ::umount2(to.constData(), MNT_DETACH);
        return false;
    }
    return true;
}

// A file system's top level (subvolume 5) mounted at a private folder for the
// life of the object.
class BtrfsTop {
public:
    // Mounts nothing yet. The folder is made by mount and removed by unmountNow.
    BtrfsTop(QString const& folder) : msFolder(folder), mbMounted(false) {}
    ~BtrfsTop() { unmountNow(); }

    bool mount(QString const& source, unsigned& error)
    {
        if (!makeDirectory(msFolder, 0700)) {
            error = lastErrno();
            return false;
        }
        // Subvolume 5 is the top of every btrfs file system. Through it the snapshot folder can be
        // reached, whichever subvolume the system itself has mounted.
        if (::mount(encoded(source).constData(), encoded(msFolder).constData(), "btrfs",
                    MS_NOSUID | MS_NODEV | MS_NOEXEC, "subvolid=5") != 0) {
            error = lastErrno();
            ::rmdir(encoded(msFolder).constData());
            return false;
        }
        mbMounted = true;
        return true;
    }

    // May be called early and again by the destructor: the second call finds mbMounted false, and
    // its rmdir merely fails on the missing folder. The unmount error is dropped, since a
    // destructor has no way to report it.
    void unmountNow()
    {
        if (mbMounted) {
            unsigned error = 0;
            unmount(msFolder, error);
            mbMounted = false;
        }
        ::rmdir(encoded(msFolder).constData());
    }

    // The file system's id in hex; empty when it cannot be read.
    QString fileSystemId() const
    {
        int const descriptor = ::open(encoded(msFolder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor < 0)
            return QString();
        btrfs_ioctl_fs_info_args info;
        std::memset(&info, 0, sizeof info);
        int const result = ::ioctl(descriptor, BTRFS_IOC_FS_INFO, &info);
        ::close(descriptor);
        if (result != 0)
            return QString();
        // The id has 16 bytes, which gives 32 hex digits. It is stored in the record and compared
        // as text by releaseRecord.
        return QString::fromLatin1(QByteArray(reinterpret_cast<char const*>(info.fsid), BTRFS_FSID_SIZE).toHex());
    }

    QString const& folder() const { return msFolder; }

private:
    QString msFolder;
    bool mbMounted;
};

bool openDirectory(QString const& path, int& descriptor, unsigned& error)
{
    // O_NOFOLLOW refuses a link in the last component, so a snapshot is never made or deleted
    // through a link put in place of the directory.
    descriptor = ::open(encoded(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        error = lastErrno();
        return false;
    }
    return true;
}

// The root of the subvolume holding path (both inside the mounted top level).
bool subvolumeRoot(QString const& top, QString const& path, QString& root, unsigned& error)
{
    // Walks up from path until a directory is a subvolume's root. For top/@data/a/b, with inode
    // numbers 900 for b, 300 for a and 256 for @data, it stops at top/@data.
    QString current = path;
    for (;;) {
        struct stat status;
        if (::lstat(encoded(current).constData(), &status) != 0) {
            error = lastErrno();
            return false;
        }
        // lstat does not follow links, so a link on the way ends here with ENOTDIR too.
        if (!S_ISDIR(status.st_mode)) {
            error = ENOTDIR;
            return false;
        }
        // Reaching top ends the walk whatever its inode number, so it cannot climb out of the
        // mounted file system.
        if (status.st_ino == BTRFS_SUBVOLUME_ROOT_INODE || current == top) {
            root = current;
            return true;
        }
        current = current.left(current.lastIndexOf(QLatin1Char('/')));
        if (!VolumeTable::pathIsInside(current, top)) {
            error = ENOENT;
            return false;
        }
    }
}

// Makes a read-only snapshot called name in store. It covers the one subvolume only: btrfs does
// not descend into subvolumes nested in it, which appear as empty directories.
bool btrfsSnapshot(QString const& store, QString const& name, QString const& source, unsigned& error)
{
    int storeDescriptor = -1, sourceDescriptor = -1;
    if (!openDirectory(store, storeDescriptor, error))
        return false;
    if (!openDirectory(source, sourceDescriptor, error)) {
        ::close(storeDescriptor);
        return false;
    }
    btrfs_ioctl_vol_args_v2 args;
    std::memset(&args, 0, sizeof args);
    args.fd = sourceDescriptor;
    args.flags = BTRFS_SUBVOL_RDONLY;
    QByteArray const bytes = encoded(name);
    // The array has one byte more than BTRFS_SUBVOL_NAME_MAX, and the structure was zeroed, so
    // even a name cut to the maximum ends in a zero byte.
    std::memcpy(args.name, bytes.constData(), static_cast<size_t>(qMin<qsizetype>(bytes.size(), BTRFS_SUBVOL_NAME_MAX)));
    int const result = ::ioctl(storeDescriptor, BTRFS_IOC_SNAP_CREATE_V2, &args);
    // Taken before the close calls, which may change errno.
    if (result != 0)
        error = lastErrno();
    ::close(sourceDescriptor);
    ::close(storeDescriptor);
    return result == 0;
}

// Deletes the snapshot at path inside the mounted top level; a snapshot that
// is not there counts as deleted.
bool btrfsDelete(QString const& path, unsigned& error)
{
    // The kernel wants an open parent directory and a bare name, so the path is split at its last
    // slash.
    qsizetype const slash = path.lastIndexOf(QLatin1Char('/'));
    QString const parent = path.left(slash);
    QByteArray const name = encoded(path.mid(slash + 1));
    int descriptor = -1;
    // Without the parent folder there can be no snapshot in it, so ENOENT counts as deleted here
    // as well.
    if (!openDirectory(parent, descriptor, error))
        return error == ENOENT;
    btrfs_ioctl_vol_args args;
    std::memset(&args, 0, sizeof args);
    std::memcpy(args.name, name.constData(), static_cast<size_t>(qMin<qsizetype>(name.size(), BTRFS_PATH_NAME_MAX)));
    int const result = ::ioctl(descriptor, BTRFS_IOC_SNAP_DESTROY, &args);
    if (result != 0)
        error = lastErrno();
    ::close(descriptor);
    return result == 0 || error == ENOENT;
}

// Runs the LVM tool with arguments; output gets its standard output and error.
bool runLvm(QStringList const& arguments, QByteArray& output, unsigned& exitCode, unsigned& error)
{
    output.clear();
    exitCode = 0;
    ProcessStartS start;
    start.msProgram = VolumeSnapshotSet::lvmProgram();
    if (start.msProgram.isEmpty()) {
        error = ENOENT;
        return false;
    }
    start.mtArguments = arguments;
    start.mtEnvironment.append(qMakePair(QStringLiteral("LVM_SUPPRESS_FD_WARNINGS"), QStringLiteral("1")));
    int readEnd = -1, writeEnd = -1;
    if (!createPipe(readEnd, writeEnd, 65536, error))
        return false;
    start.miStdout = writeEnd;
    unsigned pid = 0;
    int process = -1;
    StartResultE const started = startProcess(start, pid, process, error);
    // The parent must give up its copy of the write end. While it is open, read never reports the
    // end of the output, and the loop below would wait forever.
    closeDescriptor(writeEnd);
    if (started != eStartOk) {
        closeDescriptor(readEnd);
        return false;
    }
    char buffer[8192];
    for (;;) {
        ssize_t const done = ::read(readEnd, buffer, sizeof buffer);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            break;
        // Output beyond the limit is still read, only not kept: a tool facing a full pipe would
        // block and never end. The size is tested before appending, so output can pass the limit
        // by less than one buffer.
        if (output.size() < MAXIMUM_TOOL_OUTPUT)
            output.append(buffer, done);
    }
    closeDescriptor(readEnd);
    // Waits only after the output has ended. Waiting first could hang once the tool has filled the
    // pipe.
    waitForProcessEnd(process, -1);
    ProcessStateE const state = processState(process, exitCode, error);
    closeDescriptor(process);
    if (state != eProcessExited)
        return false;
    // A tool that ran but reported failure gives EIO, with its own code left in exitCode and its
    // messages in output.
    if (exitCode != 0) {
        error = EIO;
        return false;
    }
    return true;
}

// lvs exits with an error when the named volume does not exist, and runLvm reports that as false.
bool lvmExists(QString const& name)
{
    QByteArray output;
    unsigned exitCode = 0, error = 0;
    return runLvm({QStringLiteral("lvs"), QStringLiteral("--noheadings"), QStringLiteral("-o"),
                   QStringLiteral("lv_name"), name},
                  output, exitCode, error);
}

} // namespace

QString const VolumeSnapshotSet::STATE_FILE_NAME = QStringLiteral("state");
QString const VolumeSnapshotSet::BTRFS_FOLDER = QStringLiteral(".quarnsnapshots");

VolumeSnapshotSet::VolumeSnapshotSet(QString const& root)
    : msRoot(root), mbPersistent(false), muiOwner(0), muiOwnerStart(0)
{
}

QString VolumeSnapshotSet::lvmProgram()
{
    // The variable comes first, and the fixed places are tried only when it is unset or empty.
    // With no program found the result is empty, which runLvm turns into ENOENT.
    QString const configured = qEnvironmentVariable("QUARN_LVM_PROGRAM");
    if (!configured.isEmpty())
        return configured;
    for (QString const& candidate : {QStringLiteral("/usr/sbin/lvm"), QStringLiteral("/sbin/lvm")}) {
        if (isExecutableFile(candidate))
            return candidate;
    }
    return QString();
}

bool VolumeSnapshotSet::open(bool persistent, FailureS& failure)
{
    unsigned error = 0;
    if (!makePrivateDirectory(msRoot, error))
        return fail(failure, QStringLiteral("Make the snapshot folder ") + msRoot, error);
    mbPersistent = persistent;
    muiOwner = static_cast<unsigned>(::getpid());
    // A process id can be used again after its owner ends. Together with the start time it names
    // one process, which is how sweep tells a live owner from a later process with the same id.
    if (!processStartTime(muiOwner, muiOwnerStart))
        return fail(failure, QStringLiteral("Read the start time of this process"), ESRCH);
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Process 4242 with the random number 0xbeef gives "set-4242-0000beef". The padding keeps
        // the last part at eight digits.
        QString const name = SET_PREFIX + QString::number(muiOwner) + QLatin1Char('-') +
                             QString::number(QRandomGenerator::system()->generate(), 16).rightJustified(8, QLatin1Char('0'));
        QString const folder = msRoot + QLatin1Char('/') + name;
        // mkdir either makes a new folder or fails, so two sets can never share one. A name
        // already taken leads to another attempt with a new number, 16 in all.
        if (::mkdir(encoded(folder).constData(), 0750) == 0) {
            // The state is first written with the first record; until then
            // the folder's name says whose it is.
            msName = name;
            msFolder = folder;
            return true;
        }
        if (errno != EEXIST)
            return fail(failure, QStringLiteral("Make the snapshot set folder ") + folder, lastErrno());
    }
    return fail(failure, QStringLiteral("Make the snapshot set folder"), EEXIST);
}

bool VolumeSnapshotSet::saveState(FailureS& failure)
{
    XmlList list;
    list.set(QStringLiteral("Owner"), muiOwner, XmlList::eSetCreate);
    list.set(QStringLiteral("OwnerStart"), static_cast<unsigned long long>(muiOwnerStart), XmlList::eSetCreate);
    list.set(QStringLiteral("Persistent"), mbPersistent, XmlList::eSetCreate);
    // Each record becomes one more item under the same name, "Snapshot", and sweep reads them back
    // in turn. A field added here must be read there too.
    for (RecordS const& entry : mtRecords) {
        XmlList item;
        item.set(QStringLiteral("Letter"), entry.msLetter, XmlList::eSetCreate);
        item.set(QStringLiteral("Backend"), entry.msBackend, XmlList::eSetCreate);
        item.set(QStringLiteral("Source"), entry.msSource, XmlList::eSetCreate);
        item.set(QStringLiteral("FileSystem"), entry.msFileSystem, XmlList::eSetCreate);
        item.set(QStringLiteral("Name"), entry.msName, XmlList::eSetCreate);
        item.set(QStringLiteral("Type"), entry.msType, XmlList::eSetCreate);
        item.set(QStringLiteral("Exposure"), entry.msExposure, XmlList::eSetCreate);
        list.set(QStringLiteral("Snapshot"), item, XmlList::eSetCreate);
    }
    QString const path = msFolder + QLatin1Char('/') + STATE_FILE_NAME;
    unsigned error = 0;
    bool written = false;
    {
        // The lock is held only while the file is replaced. Its own error is reported when it
        // cannot be taken, because replaceFile is then not called and error would still be 0.
        FileLock lock(path);
        written = lock.isLocked() && replaceFile(path, list.toBinary(), 0600, error);
        if (!lock.isLocked())
            error = lock.error();
    }
    if (!written)
        return fail(failure, QStringLiteral("Write the snapshot set state ") + path, error);
    return true;
}

bool VolumeSnapshotSet::record(RecordS const& entry, FailureS& failure)
{
    // Appended first because saveState writes the whole of mtRecords. If saving fails the entry is
    // taken out again, so the list holds no record the file lacks.
    mtRecords.append(entry);
    if (saveState(failure))
        return true;
    mtRecords.removeLast();
    return false;
}

// Takes back a failed add at any stage, since releaseRecord treats a snapshot that was never made
// as gone. The entry must be the last record. If the release fails the record stays, in memory and
// in the file, so that release can try again.
void VolumeSnapshotSet::undo(RecordS const& entry)
{
    FailureS ignored;
    if (releaseRecord(entry, msFolder, ignored)) {
        mtRecords.removeLast();
        saveState(ignored);
    }
}

bool VolumeSnapshotSet::add(VolumeTable::VolumeS const& volume, QString& device, FailureS& failure)
{
    if (msFolder.isEmpty())
        return fail(failure, QStringLiteral("Open the snapshot set"), EBADF);
    // The letter names the shown folder, the private mount folder and the snapshot, so a second
    // volume with the same letter would collide with the first in all three.
    for (RecordS const& entry : mtRecords) {
        if (entry.msLetter == volume.msLetter)
            return fail(failure, QStringLiteral("Volume %1 is already in the snapshot set").arg(volume.msLetter), EEXIST);
    }
    switch (volume.meSnapshot) {
    case VolumeTable::eSnapshotBtrfs:
        return addBtrfs(volume, device, failure);
    case VolumeTable::eSnapshotLvm:
        return addLvm(volume, device, failure);
    default:
        return fail(failure, QStringLiteral("Volume %1 has no snapshot backend").arg(volume.msLetter), EOPNOTSUPP);
    }
}

bool VolumeSnapshotSet::addBtrfs(VolumeTable::VolumeS const& volume, QString& device, FailureS& failure)
{
    QString const& backing = volume.msBackingDirectory;
    unsigned error = 0;
    MountTable table;
    if (!table.load(error))
        return fail(failure, QStringLiteral("Read the mount table"), error);
    MountTable::MountS const* const holder = table.holderOf(backing, true);
    if (holder == nullptr || holder->msType != BACKEND_BTRFS)
        return fail(failure, QStringLiteral("Find the btrfs file system of ") + backing, EINVAL);
    QString const inside = MountTable::pathInFileSystem(*holder, backing);

    // Until the record is written, a plain return is enough on failure: the destructor unmounts
    // the top level and removes its folder.
    BtrfsTop top(msFolder + QLatin1Char('/') + TOP_PREFIX + volume.msLetter);
    if (!top.mount(holder->msSource, error))
        return fail(failure, QStringLiteral("Mount the file system of ") + backing, error);
    QString const fileSystem = top.fileSystemId();
    if (fileSystem.isEmpty())
        return fail(failure, QStringLiteral("Read the file system id of ") + backing, EINVAL);
    // For "/" nothing is added, so source equals the folder exactly. With a trailing slash
    // subvolumeRoot would not recognise it as the top.
    QString const source = top.folder() + (inside == QLatin1String("/") ? QString() : inside);
    QString subvolume;
    if (!subvolumeRoot(top.folder(), source, subvolume, error))
        return fail(failure, QStringLiteral("Find the subvolume of ") + backing, error);
    QString const store = top.folder() + QLatin1Char('/') + BTRFS_FOLDER;
    if (!makeDirectory(store, 0700))
        return fail(failure, QStringLiteral("Make the folder ") + BTRFS_FOLDER, lastErrno());

    RecordS entry;
    entry.msLetter = volume.msLetter;
    entry.msBackend = BACKEND_BTRFS;
    entry.msSource = holder->msSource;
    // For btrfs this is the file system's id, for LVM the volume group's name.
    entry.msFileSystem = fileSystem;
    // In set "set-4242-0000beef", volume D gets "/.quarnsnapshots/set-4242-0000beef-D". The path
    // starts at the top level, so it holds wherever that is mounted. sweep builds the same text
    // and drops records that differ.
    entry.msName = QLatin1Char('/') + BTRFS_FOLDER + QLatin1Char('/') + msName + QLatin1Char('-') + volume.msLetter;
    entry.msExposure = msFolder + QLatin1Char('/') + volume.msLetter;
    // Written before the snapshot exists: if the process ends in between, the state names a
    // snapshot that is not there, which counts as deleted. The other order could leave a snapshot
    // that no record names.
    if (!record(entry, failure))
        return false;
    if (!btrfsSnapshot(store, msName + QLatin1Char('-') + volume.msLetter, subvolume, error)) {
        // Must come before undo, which mounts the top level at this same folder through a BtrfsTop
        // of its own.
        top.unmountNow();
        undo(entry);
        return fail(failure, QStringLiteral("Snapshot ") + backing, error);
    }
    // Swaps the subvolume's part of the path for the snapshot's: with source top/@data/a and
    // subvolume top/@data, the rest "/a" is appended, so the view starts at the backing directory
    // and not at the subvolume's root.
    QString const shown = top.folder() + entry.msName + source.mid(subvolume.size());
    if (!makeDirectory(entry.msExposure, 0750) || !bindReadOnly(shown, entry.msExposure, error)) {
        // makeDirectory sets only errno while bindReadOnly fills in error, so 0 here means the
        // folder could not be made.
        if (error == 0)
            error = lastErrno();
        top.unmountNow();
        undo(entry);
        return fail(failure, QStringLiteral("Show the snapshot of ") + backing, error);
    }
    // The bind mount at msExposure holds the file system by itself, so the private mount can go
    // and the snapshot stays visible.
    top.unmountNow();
    device = entry.msExposure;
    return true;
}

bool VolumeSnapshotSet::addLvm(VolumeTable::VolumeS const& volume, QString& device, FailureS& failure)
{
    QString const& backing = volume.msBackingDirectory;
    unsigned error = 0;
    MountTable table;
    if (!table.load(error))
        return fail(failure, QStringLiteral("Read the mount table"), error);
    MountTable::MountS const* const holder = table.holderOf(backing, true);
    if (holder == nullptr)
        return fail(failure, QStringLiteral("Find the file system of ") + backing, ENOENT);
    // A btrfs file system seen twice (origin and snapshot) confuses its device
    // scan; such a volume takes the btrfs backend.
    if (holder->msType == BACKEND_BTRFS)
        return fail(failure, QStringLiteral("LVM snapshot of the btrfs file system of ") + backing, EINVAL);

    QByteArray output;
    unsigned exitCode = 0;
    if (!runLvm({QStringLiteral("lvs"), QStringLiteral("--noheadings"), QStringLiteral("--nosuffix"),
                 QStringLiteral("--separator"), QStringLiteral("|"), QStringLiteral("-o"),
                 QStringLiteral("vg_name,lv_name,lv_kernel_major,lv_kernel_minor")},
                output, exitCode, error))
        return fail(failure, QStringLiteral("List the logical volumes"), error);
    QString group, origin;
    // The volume is found by device number, as one device can have several names. The line
    // "vg0|home|253|3" matches a file system on device 253:3 and gives group vg0 and origin home.
    for (QByteArray const& line : output.split('\n')) {
        QList<QByteArray> const fields = line.trimmed().split('|');
        // Skips blank lines and messages the tool may print among its results.
        if (fields.size() != 4)
            continue;
        // A volume that is not active has -1 for its numbers, which toUInt rejects, so it can
        // never match.
        bool majorOk = false, minorOk = false;
        unsigned const major = fields.at(2).trimmed().toUInt(&majorOk);
        unsigned const minor = fields.at(3).trimmed().toUInt(&minorOk);
        if (majorOk && minorOk && major == holder->muiMajor && minor == holder->muiMinor) {
            group = QString::fromUtf8(fields.at(0).trimmed());
            origin = QString::fromUtf8(fields.at(1).trimmed());
            break;
        }
    }
    if (group.isEmpty() || origin.isEmpty())
        return fail(failure, QStringLiteral("Find the logical volume of ") + backing, ENODEV);

    // In set "set-4242-0000beef", volume D gives "quarn-set-4242-0000beef-D". sweep accepts an LVM
    // record only if its name ends this way.
    QString const snapshot = QStringLiteral("quarn-") + msName + QLatin1Char('-') + volume.msLetter;
    RecordS entry;
    entry.msLetter = volume.msLetter;
    entry.msBackend = BACKEND_LVM;
    entry.msSource = holder->msSource;
    entry.msFileSystem = group;
    entry.msName = group + QLatin1Char('/') + snapshot;
    entry.msType = holder->msType;
    entry.msExposure = msFolder + QLatin1Char('/') + volume.msLetter;
    if (!record(entry, failure))
        return false;

    // As large as the origin where the group has room, else all the room there is.
    bool created = false;
    // Each failed attempt replaces error, so when both fail the caller is told about the second.
    for (QString const& extents : {QStringLiteral("100%ORIGIN"), QStringLiteral("100%FREE")}) {
        if (runLvm({QStringLiteral("lvcreate"), QStringLiteral("--snapshot"), QStringLiteral("--extents"), extents,
                    QStringLiteral("--name"), snapshot, group + QLatin1Char('/') + origin},
                   output, exitCode, error)) {
            created = true;
            break;
        }
    }
    if (!created) {
        undo(entry);
        return fail(failure, QStringLiteral("Create the LVM snapshot of ") + group + QLatin1Char('/') + origin, error);
    }
    QString path;
    if (runLvm({QStringLiteral("lvs"), QStringLiteral("--noheadings"), QStringLiteral("-o"), QStringLiteral("lv_path"),
                entry.msName},
               output, exitCode, error))
        path = QString::fromUtf8(output.trimmed().split('\n').value(0).trimmed());
    // Covers both a failed query and one that printed nothing. In the second case error is 0 and
    // ENODEV is reported instead.
    if (path.isEmpty()) {
        undo(entry);
        return fail(failure, QStringLiteral("Find the device of ") + entry.msName, error != 0 ? error : ENODEV);
    }

    // The whole file system is mounted here privately first, because the backing directory may be
    // only a part of it and a device cannot be mounted from a subdirectory.
    QString const mounted = msFolder + QLatin1Char('/') + LVM_PREFIX + volume.msLetter;
    if (!makeDirectory(mounted, 0700)) {
        // Saved before undo, whose system calls change errno.
        error = lastErrno();
        undo(entry);
        return fail(failure, QStringLiteral("Make the folder ") + mounted, error);
    }
    // An XFS copy carries its origin's id, which XFS refuses to mount twice.
    QByteArray const options = entry.msType == QLatin1String("xfs") ? QByteArray("nouuid") : QByteArray();
    if (::mount(encoded(path).constData(), encoded(mounted).constData(), encoded(entry.msType).constData(),
                MS_RDONLY | MS_NOSUID | MS_NODEV, options.isEmpty() ? nullptr : options.constData()) != 0) {
        error = lastErrno();
        ::rmdir(encoded(mounted).constData());
        undo(entry);
        return fail(failure, QStringLiteral("Mount the LVM snapshot ") + path, error);
    }
    QString const inside = MountTable::pathInFileSystem(*holder, backing);
    QString const shown = mounted + (inside == QLatin1String("/") ? QString() : inside);
    // The folder is made first, as a bind mount needs an existing target.
    bool const shownOk = makeDirectory(entry.msExposure, 0750) && bindReadOnly(shown, entry.msExposure, error);
    if (!shownOk && error == 0)
        error = lastErrno();
    // A separate variable, so that a failure to unmount does not replace the error kept for the
    // report below. The bind mount, if made, keeps the file system in use without this mount.
    unsigned ignored = 0;
    // Must happen before undo as well: lvremove refuses a volume that is still mounted.
    unmount(mounted, ignored);
    ::rmdir(encoded(mounted).constData());
    if (!shownOk) {
        undo(entry);
        return fail(failure, QStringLiteral("Show the snapshot of ") + backing, error);
    }
    device = entry.msExposure;
    return true;
}

// Works from the record alone and not from what add did in this process, so undo, release and
// sweep can all use it. Things already gone count as released, which makes a second attempt after
// a partial failure possible.
bool VolumeSnapshotSet::releaseRecord(RecordS const& entry, QString const& folder, FailureS& failure)
{
    unsigned error = 0;
    // Mounts can be stacked on one folder, and each pass takes off the top one. The view has to go
    // first, since it keeps the snapshot in use.
    while (isMounted(entry.msExposure)) {
        if (!unmount(entry.msExposure, error))
            return fail(failure, QStringLiteral("Unmount ") + entry.msExposure, error);
    }
    ::rmdir(encoded(entry.msExposure).constData());

    if (entry.msBackend == BACKEND_LVM) {
        // The snapshot may never have been made, or may have been removed before, and lvremove
        // would report either as an error.
        if (!lvmExists(entry.msName))
            return true;
        QByteArray output;
        unsigned exitCode = 0;
        if (!runLvm({QStringLiteral("lvremove"), QStringLiteral("--yes"), entry.msName}, output, exitCode, error))
            return fail(failure, QStringLiteral("Remove the LVM snapshot ") + entry.msName, error);
        return true;
    }

    // The file system is found by its id: the device it was mounted from
    // first, then every btrfs file system mounted now.
    QStringList sources{entry.msSource};
    // If the table cannot be read, the recorded device alone is tried.
    MountTable table;
    if (table.load(error)) {
        for (MountTable::MountS const& mount : table.mounts()) {
            if (mount.msType == BACKEND_BTRFS && !sources.contains(mount.msSource))
                sources.append(mount.msSource);
        }
    }
    for (QString const& source : sources) {
        // Made anew for each source. Its destructor unmounts at the end of each pass, on continue
        // too, so the next source finds the folder free.
        BtrfsTop top(folder + QLatin1Char('/') + TOP_PREFIX + entry.msLetter);
        // A device name can come to stand for another file system, so the id decides. Without this
        // test a snapshot could be taken for deleted because it is missing on the wrong file
        // system.
        if (!top.mount(source, error) || top.fileSystemId() != entry.msFileSystem)
            continue;
        if (!btrfsDelete(top.folder() + entry.msName, error))
            return fail(failure, QStringLiteral("Delete the snapshot ") + entry.msName, error);
        return true;
    }
    return fail(failure, QStringLiteral("Find the file system of the snapshot ") + entry.msName, ENODEV);
}

bool VolumeSnapshotSet::removeSetFolder(QString const& folder)
{
    // Only what a set holds goes, and never across a mount: an empty
    // directory is removed, anything else stays for a later sweep.
    QDir const directory(folder);
    for (QString const& name : directory.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (name == STATE_FILE_NAME || name == STATE_FILE_NAME + QStringLiteral(".lock") ||
            name == QFileInfo(replaceFileTemporaryPath(folder + QLatin1Char('/') + STATE_FILE_NAME)).fileName())
            ::unlink(encoded(folder + QLatin1Char('/') + name).constData());
    }
    // rmdir removes neither a directory with something in it nor a mount point, so a snapshot
    // still shown here is not touched.
    for (QString const& name : directory.entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot))
        ::rmdir(encoded(folder + QLatin1Char('/') + name).constData());
    return ::rmdir(encoded(folder).constData()) == 0;
}

bool VolumeSnapshotSet::release(FailureS& failure)
{
    bool ok = true;
    // Newest first, the reverse of the order they were added. Going backwards also keeps the
    // remaining indexes right when removeAt shortens the list.
    for (qsizetype index = mtRecords.size() - 1; index >= 0; --index) {
        FailureS one;
        if (releaseRecord(mtRecords.at(index), msFolder, one)) {
            mtRecords.removeAt(index);
        } else if (ok) {
            // Only the first failure is reported, but the other records are still tried.
            failure = one;
            ok = false;
        }
    }
    if (msFolder.isEmpty())
        return ok;
    // The state is written again with just the records that failed, so a later release or sweep
    // deals with those alone.
    if (!ok) {
        FailureS ignored;
        saveState(ignored);
        return false;
    }
    unsigned error = 0;
    unmountBelow(msFolder, error);
    removeSetFolder(msFolder);
    // Marks the set as closed: add now fails with EBADF, and another release has nothing left to
    // do.
    msFolder.clear();
    return true;
}

// Releases the sets under root that no running process owns and returns how many snapshots went.
// Sets marked persistent stay, whether their owner runs or not. Each set is rebuilt in a temporary
// object, so the ordinary release does the work.
unsigned VolumeSnapshotSet::sweep(QString const& root)
{
    unsigned removed = 0;
    QDir const directory(root);
    for (QString const& name : directory.entryList({SET_PREFIX + QLatin1Char('*')}, QDir::Dirs | QDir::NoDotAndDotDot)) {
        QString const folder = root + QLatin1Char('/') + name;
        VolumeSnapshotSet set(root);
        set.msFolder = folder;
        set.msName = name;
        QByteArray bytes;
        unsigned error = 0;
        XmlList list;
        bool const haveState = readFile(folder + QLatin1Char('/') + STATE_FILE_NAME, MAXIMUM_STATE_BYTES, bytes, error) ==
                                   eReadFileOk &&
                               list.fromBinary(bytes);
        if (haveState) {
            list.get(set.muiOwner, QStringLiteral("Owner"));
            list.get(set.muiOwnerStart, QStringLiteral("OwnerStart"));
            list.get(set.mbPersistent, QStringLiteral("Persistent"));
            for (XmlListIterator it = list.first(QStringLiteral("Snapshot")); !it.isNull(); it.next(QStringLiteral("Snapshot"))) {
                RecordS entry;
                entry.msLetter = it.getString(QStringLiteral("Letter"));
                entry.msBackend = it.getString(QStringLiteral("Backend"));
                entry.msSource = it.getString(QStringLiteral("Source"));
                entry.msFileSystem = it.getString(QStringLiteral("FileSystem"));
                entry.msName = it.getString(QStringLiteral("Name"));
                entry.msType = it.getString(QStringLiteral("Type"));
                entry.msExposure = it.getString(QStringLiteral("Exposure"));
                // Records name only what this set made: its own folder and
                // snapshots named after it.
                QString const made = name + QLatin1Char('-') + entry.msLetter;
                // For btrfs the whole name must match, for LVM only its end, since the volume
                // group in front of it can be any.
                bool const named = entry.msBackend == BACKEND_BTRFS
                                       ? entry.msName == QLatin1Char('/') + BTRFS_FOLDER + QLatin1Char('/') + made
                                       : entry.msBackend == BACKEND_LVM &&
                                             entry.msName.endsWith(QStringLiteral("/quarn-") + made);
                // Such a record is passed over, so a state file cannot direct the release at
                // another folder or at a snapshot that is not this set's.
                if (entry.msLetter.size() != 1 || entry.msExposure != folder + QLatin1Char('/') + entry.msLetter || !named)
                    continue;
                set.mtRecords.append(entry);
            }
            if (set.mbPersistent)
                continue;
            quint64 start = 0;
            // Both must agree: a running process with the owner's id but another start time is a
            // later one, and the set is then released.
            if (processStartTime(set.muiOwner, start) && start == set.muiOwnerStart)
                continue;
        } else {
            // No state yet: the owner ended before it took anything, unless it still runs.
            bool number = false;
            // For "set-4242-0000beef" the text after the prefix is "4242-0000beef", and its first
            // section gives 4242. There is no start time to compare here, so any running process
            // with that id keeps the folder.
            unsigned const owner = name.mid(SET_PREFIX.size()).section(QLatin1Char('-'), 0, 0).toUInt(&number);
            if (number && processExists(owner))
                continue;
        }
        // An add cut short can leave its private .top- or .lv- mount behind. Such a mount would
        // keep an LVM snapshot in use and the set folder from being removed, so all mounts go
        // before the release.
        unmountBelow(folder, error);
        int const before = set.count();
        FailureS failure;
        set.release(failure);
        // Counts what was really released: if one of three records fails, the count drops from 3
        // to 1 and 2 is added.
        removed += static_cast<unsigned>(before - set.count());
    }
    return removed;
}

} // namespace Quarn::Platform
