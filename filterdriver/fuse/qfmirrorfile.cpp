/*
 * Carries out opens, writes, attribute changes and name changes on files in the volumes' backing
 * directories. A user path first goes through resolve, which picks the volume and gives a path
 * relative to it; opens and parent lookups then start from that volume's directory handle.
 * QfMirrorCreateFile leaves a QfMirrorHandle that owns the file and volume descriptors, and the
 * other operations work from it: data calls use the file descriptor, name calls look up the parent
 * of the handle's current name afresh. A rename must therefore update the stored name, and the
 * link flag must be set once the descriptor no longer stands for the name.
 */
#include "filterdriver/fuse/qfmirrorfile.h"

#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qffile.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qfvolume.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t DISPOSITION_SUPERSEDE = 0;
constexpr std::uint32_t DISPOSITION_OPEN = 1;
constexpr std::uint32_t DISPOSITION_CREATE = 2;
constexpr std::uint32_t DISPOSITION_OPEN_IF = 3;
constexpr std::uint32_t DISPOSITION_OVERWRITE = 4;
constexpr std::uint32_t DISPOSITION_OVERWRITE_IF = 5;
constexpr std::uint32_t NO_TIME = 0xFFFFFFFF;
constexpr QfStatus STATUS_FILE_IS_A_DIRECTORY = 0xC00000BA;

// A descriptor closed when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int handle = -1) : miHandle(handle) {}
    ~Descriptor()
    {
        if (miHandle >= 0)
            close(miHandle);
    }
    // Copying is barred because two owners would close the same number twice, and the second close
    // could hit a descriptor opened in between.
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    int get() const { return miHandle; }
    // Gives the descriptor up without closing it; the caller must close it from then on.
    int release()
    {
        int const handle = miHandle;
        miHandle = -1;
        return handle;
    }
    // Takes ownership of handle, even a negative one, which then marks the object as holding
    // nothing.
    void reset(int handle)
    {
        if (miHandle >= 0)
            close(miHandle);
        miHandle = handle;
    }

private:
    int miHandle;
};

// The status of a failed call; a way out of the volume is refused.
QfStatus failure(int error, char const* what, std::string const& name)
{
    // The error comes in as an argument, so the trace call cannot change it before it is
    // translated. EXDEV is read here as a path that left its volume and is not passed to the
    // general translation.
    if (error == EXDEV) {
        QF_TRACE(QF_NORMAL, "Mirror %s '%s' refused: it leads out of its volume", what, name.c_str());
        return QF_MIRROR_STATUS_OUTSIDE;
    }
    if (error == EISDIR)
        return STATUS_FILE_IS_A_DIRECTORY;
    return QfStatusFromErrno(error);
}

// Where a mirror path lies: a handle on its volume's backing directory and
// the path beneath it.
struct Target {
    // Owns a duplicate of the volume's descriptor, so the target stays usable after the volume
    // list is unlocked.
    Descriptor moVolume;
    std::string msVolume;
    std::string msRelative;
};

// Compares whole path components: with the mount "/mnt/a", the path "/mnt/a/x" is inside, while
// "/mnt/ab" has the prefix but is not, since 'b' and not '/' follows it. The root mount is taken
// first because its own '/' is the last byte and no second one follows.
bool inside(std::string const& path, std::string const& mount)
{
    if (mount == "/")
        return true;
    return path.size() >= mount.size() && path.compare(0, mount.size(), mount) == 0 &&
           (path.size() == mount.size() || path[mount.size()] == '/');
}

// Turns a user path into a volume handle and a relative path in three steps: check the text,
// choose the volume under the lock, then cut the mount point off. Symbolic links are not looked at
// here; that is left to the opens made beneath the volume.
QfStatus resolve(std::string const& path, Target& target)
{
    // A NUL inside the string would end the path early in the system calls, so the path checked
    // here and the path used there would differ.
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
        return STATUS_OBJECT_NAME_INVALID;
    // No ".." at all: a path that climbs would otherwise be matched against
    // the wrong mount point before it climbs.
    for (std::size_t at = 0; at <= path.size();) {
        // One component per round, the end of the string standing in for a missing slash. For
        // "/a/.." the components are "", "a" and "..", and the last is refused; "/a..b" passes
        // because only a component that is exactly ".." counts.
        std::size_t const end = std::min(path.find('/', at), path.size());
        if (path.compare(at, end - at, "..") == 0) {
            QF_TRACE(QF_NORMAL, "Mirror path '%s' refused: it holds '..'", path.c_str());
            return QF_MIRROR_STATUS_OUTSIDE;
        }
        at = end + 1;
    }
    {
        std::lock_guard<std::mutex> lock(gQfDriverGlobals.moVolumesLock);
        QfVolumeContext const* best = nullptr;
        for (auto const& volume : gQfDriverGlobals.mtVolumes) {
            // A volume without a backing descriptor has nothing to resolve against, so it cannot
            // be chosen even when its mount point matches.
            if (volume->miBackingFd < 0 || !inside(path, volume->msMountPoint))
                continue;
            // The longest mount point wins: "/data/x" lies in both "/" and "/data", and belongs to
            // "/data", whatever the order of the list.
            if (best == nullptr || volume->msMountPoint.size() > best->msMountPoint.size())
                best = volume.get();
        }
        if (best == nullptr) {
            QF_TRACE(QF_NORMAL, "Mirror path '%s' refused: it lies in no volume", path.c_str());
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
        // Must happen while the lock is held, since best points into the locked list and is not
        // used after it. The duplicate keeps the backing directory open on its own account, and
        // close-on-exec keeps it out of started programs.
        target.moVolume.reset(fcntl(best->miBackingFd, F_DUPFD_CLOEXEC, 0));
        if (target.moVolume.get() < 0)
            return QfStatusFromErrno(errno);
        target.msVolume = best->msMountPoint;
    }
    std::string const& mount = target.msVolume;
    std::string relative = mount == "/" ? path : path.substr(mount.size());
    // Leading slashes must go, or the rest would be an absolute path. With the mount "/data",
    // "/data//x/y" becomes "x/y", and "/data" itself becomes ".", the backing directory.
    std::size_t const first = relative.find_first_not_of('/');
    relative = first == std::string::npos ? std::string(".") : relative.substr(first);
    target.msRelative = relative;
    return STATUS_SUCCESS;
}

// The directory that holds relative (a path-only handle) and its last name.
QfStatus openParent(int volume, std::string const& relative, Descriptor& parent, std::string& name)
{
    std::string path = relative;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::size_t const slash = path.rfind('/');
    std::string const directory = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Refusing "." here is what keeps the backing directory itself from being renamed or deleted
    // by the callers.
    if (name.empty() || name == "." || name == "..")
        return STATUS_OBJECT_NAME_INVALID;
    // A path-only handle is enough, as it serves only as the starting directory of later calls and
    // is never read.
    parent.reset(QfOpenBeneath(volume, directory.empty() ? "." : directory.c_str(), O_PATH | O_DIRECTORY, 0));
    if (parent.get() < 0)
        return failure(errno, "path", relative);
    return STATUS_SUCCESS;
}

// Removes whatever is at relative: a file, a link or an empty directory.
QfStatus removeName(int volume, std::string const& relative)
{
    Descriptor parent;
    std::string name;
    QfStatus const status = openParent(volume, relative, parent, name);
    if (!QfSuccess(status))
        return status;
    // Tries the entry as a file first and turns to directory removal only when the error says it
    // may be a directory: Linux answers EISDIR, POSIX allows EPERM. A directory that still has
    // entries fails and is left alone.
    if (unlinkat(parent.get(), name.c_str(), 0) == 0)
        return STATUS_SUCCESS;
    int error = errno;
    if (error == EISDIR || error == EPERM) {
        if (unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0)
            return STATUS_SUCCESS;
        error = errno;
    }
    return failure(error, "delete", relative);
}

// Gives only the open flags that differ by disposition; the caller adds the access mode. Plain
// open falls to the default and adds none, so the file must exist and keeps its content.
int dispositionFlags(std::uint32_t disposition)
{
    switch (disposition) {
    case DISPOSITION_SUPERSEDE:
    case DISPOSITION_OVERWRITE_IF:
        return O_CREAT | O_TRUNC;
    case DISPOSITION_CREATE:
        return O_CREAT | O_EXCL;
    case DISPOSITION_OPEN_IF:
        return O_CREAT;
    case DISPOSITION_OVERWRITE:
        return O_TRUNC;
    default:
        return 0;
    }
}

// Needed for directories, which are made with mkdirat and not through open flags. True for 0, 2, 3
// and 5.
bool mayCreate(std::uint32_t disposition)
{
    return disposition != DISPOSITION_OPEN && disposition != DISPOSITION_OVERWRITE;
}

// Gives a time to set, or UTIME_OMIT, which makes the kernel leave that time as it is.
timespec timeOf(bool set, std::uint32_t seconds, timespec const& current, bool advanceOnly)
{
    timespec value{0, UTIME_OMIT};
    if (!set || seconds == NO_TIME)
        return value;
    // Equal seconds count as no advance: with a current time of 100.5, a request for 100 is
    // omitted, so the half second is not lost, while 101 is set. The signed 64-bit comparison also
    // holds for times before 1970.
    if (advanceOnly && static_cast<std::int64_t>(seconds) <= static_cast<std::int64_t>(current.tv_sec))
        return value;
    value.tv_sec = static_cast<time_t>(seconds);
    value.tv_nsec = 0;
    return value;
}

} // namespace

// Runs when the last reference goes, so the name is read without its lock. It goes by the name as
// the last rename left it.
QfMirrorHandle::~QfMirrorHandle()
{
    // The delete needs miVolume and so must come before the closes. An empty name means the create
    // never filled the handle in. A destructor has no status to return, so failures are only
    // traced.
    if ((muiOptions & QF_MIRROR_DELETE_ON_CLOSE) != 0 && miVolume >= 0 && !msRelative.empty()) {
        QfStatus const status = removeName(miVolume, msRelative);
        if (!QfSuccess(status))
            QF_TRACE(QF_NORMAL, "File %u: delete on close failed, 0x%x", muiFileId, status);
    }
    if (miFile >= 0 && close(miFile) != 0)
        QF_TRACE(QF_NORMAL, "Failed to force-close file, 0x%x", QfStatusFromErrno(errno));
    if (miVolume >= 0)
        close(miVolume);
}

// Opens by one of three ways (directory, symbolic link, file) that all leave their result in one
// local descriptor, so the error check and the filling of the handle are shared.
QfStatus QfMirrorCreateFile(std::string const& path, std::uint32_t fileId, std::uint32_t exists,
                            std::uint32_t attributes, std::uint32_t disposition, std::uint32_t options,
                            QfMirrorHandlePtr& handle)
{
    // Clearing first means a failed create leaves the caller with null. It also drops an earlier
    // reference, which may close and delete that file before the new open starts.
    handle.reset();
    if (disposition > DISPOSITION_OVERWRITE_IF)
        return STATUS_INVALID_PARAMETER;
    Target target;
    QfStatus status = resolve(path, target);
    if (!QfSuccess(status))
        return status;
    int const volume = target.moVolume.get();
    std::string const& relative = target.msRelative;
    // The directory option decides by itself; the directory attribute counts only if the options
    // do not ask for a file. Attributes 0x10 with options 0x40 therefore take the file way.
    bool const directory = (options & QF_MIRROR_DIRECTORY_FILE) != 0 ||
                           ((attributes & QF_MIRROR_ATTRIBUTE_DIRECTORY) != 0 &&
                            (options & QF_MIRROR_NON_DIRECTORY_FILE) == 0);

    // Only a path that leads out of the volume stops the create here. Another failure is at most
    // traced, as the open below meets whatever is still there and reports it by its disposition.
    // The backing directory "." is never removed.
    if (exists == 0 && relative != ".") {
        status = removeName(volume, relative);
        if (status == QF_MIRROR_STATUS_OUTSIDE)
            return status;
        if (!QfSuccess(status) && status != STATUS_OBJECT_NAME_NOT_FOUND)
            QF_TRACE(QF_VERBOSE, "File %u: nothing deleted before the create, 0x%x", fileId, status);
    }

    Descriptor file;
    bool openedDirectory = directory;
    bool openedLink = false;
    if (directory) {
        // Something already at the name is accepted except for a strict create. If it is not a
        // directory, the O_DIRECTORY open below fails.
        if (mayCreate(disposition) && relative != ".") {
            Descriptor parent;
            std::string name;
            status = openParent(volume, relative, parent, name);
            if (!QfSuccess(status))
                return status;
            if (mkdirat(parent.get(), name.c_str(), 0777) != 0 &&
                (errno != EEXIST || disposition == DISPOSITION_CREATE))
                return failure(errno, "directory", path);
        }
        file.reset(QfOpenBeneath(volume, relative.c_str(), O_RDONLY | O_DIRECTORY, 0));
    } else if (struct stat existing {};
               (disposition == DISPOSITION_OPEN || disposition == DISPOSITION_OPEN_IF) &&
               fstatat(volume, relative.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(existing.st_mode)) {
        // An open of a symbolic link is an open of the link itself, never
        // of what it points to: its times and name change, nothing else.
        file.reset(QfOpenBeneath(volume, relative.c_str(), O_PATH | O_NOFOLLOW, 0));
        // Remembered in the handle, because this descriptor is path-only and cannot be written or
        // given attributes like a file's.
        openedLink = true;
    } else {
        // The mode 0666 is cut by the process's umask and matters only when the disposition
        // creates the file.
        file.reset(QfOpenBeneath(volume, relative.c_str(), O_RDWR | dispositionFlags(disposition), 0666));
        // An existing directory opened without asking for a file.
        if (file.get() < 0 && errno == EISDIR && (options & QF_MIRROR_NON_DIRECTORY_FILE) == 0 &&
            (disposition == DISPOSITION_OPEN || disposition == DISPOSITION_OPEN_IF)) {
            // Directories cannot be opened for writing, hence the EISDIR and the second, read-only
            // try. Recording the kind makes a later QfMirrorDelete remove it as a directory.
            file.reset(QfOpenBeneath(volume, relative.c_str(), O_RDONLY | O_DIRECTORY, 0));
            openedDirectory = true;
        }
    }
    // errno is still that of the last open, as storing a failed descriptor in an empty Descriptor
    // calls nothing. A new call placed between them could overwrite it.
    if (file.get() < 0) {
        QfStatus const failed = failure(errno, "path", path);
        QF_TRACE(QF_NORMAL, "Failed to open '%s' %d: 0x%x", path.c_str(), static_cast<int>(fileId), failed);
        return failed;
    }
    // The descriptors move into the handle only after it is allocated; until then the local owners
    // close them on each way out.
    auto opened = std::make_shared<QfMirrorHandle>();
    opened->mbDirectory = openedDirectory;
    opened->mbLink = openedLink;
    opened->miFile = file.release();
    opened->miVolume = target.moVolume.release();
    opened->msVolume = target.msVolume;
    opened->setName(relative);
    opened->muiOptions = options | QF_MIRROR_BACKUP_INTENT;
    opened->muiFileId = fileId;
    handle = std::move(opened);
    return STATUS_SUCCESS;
}

// Loops until all bytes are written. If pwrite takes 6 of 10 bytes, the next round writes the
// remaining 4 at offset + 6. On an error, written still holds the bytes that went through.
QfStatus QfMirrorWriteAt(QfMirrorHandle const& handle, std::uint64_t offset, char const* data, std::uint32_t length,
                         std::uint32_t& written)
{
    written = 0;
    if ((length > 0 && data == nullptr) || handle.mbLink)
        return STATUS_INVALID_PARAMETER;
    // All ones cannot be a real offset, as the range check below would refuse it, so it is
    // replaced by the file size first. The size is read once, before the loop.
    if (offset == ~0ull) {
        struct stat status {};
        if (fstat(handle.miFile, &status) != 0) {
            QfStatus const failed = QfStatusFromErrno(errno);
            QF_TRACE(QF_NORMAL, "File %ld: Write to EOF failed to get file size: 0x%x",
                     static_cast<long>(handle.muiFileId), failed);
            return failed;
        }
        offset = static_cast<std::uint64_t>(status.st_size);
    }
    // Subtracting length from the limit avoids an overflow in offset + length, and keeps each
    // offset passed to pwrite within the signed range.
    if (offset > static_cast<std::uint64_t>(LLONG_MAX) - length)
        return STATUS_INVALID_PARAMETER;
    while (written < length) {
        ssize_t const done = pwrite(handle.miFile, data + written, length - written,
                                    static_cast<off_t>(offset + written));
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0)
            return QfStatusFromErrno(errno);
        // Ends the loop instead of spinning when nothing more is taken. The status is still
        // success, so callers must compare written with length.
        if (done == 0)
            break;
        written += static_cast<std::uint32_t>(done);
    }
    return STATUS_SUCCESS;
}

QfStatus QfMirrorSetTimes(QfMirrorHandle const& handle, bool setAccess, std::uint32_t accessTime, bool setWrite,
                          std::uint32_t writeTime, bool advanceOnly)
{
    struct stat status {};
    if (advanceOnly && !handle.mbLink && fstat(handle.miFile, &status) != 0)
        return QfStatusFromErrno(errno);
    // The order is fixed by the system calls: access time first, then modification time.
    timespec const times[2] = {timeOf(setAccess, accessTime, status.st_atim, advanceOnly),
                               timeOf(setWrite, writeTime, status.st_mtim, advanceOnly)};
    // With both times omitted there is nothing to change, so a link's parent is not looked up
    // either.
    if (times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT)
        return STATUS_SUCCESS;
    if (handle.mbLink) {
        // The name is a link now: its own times, reached by its name.
        Descriptor parent;
        // Without AT_SYMLINK_NOFOLLOW the call below would change the times of whatever the link
        // points to.
        std::string name;
        QfStatus const opened = openParent(handle.miVolume, handle.name(), parent, name);
        if (!QfSuccess(opened))
            return opened;
        if (utimensat(parent.get(), name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            return QfStatusFromErrno(errno);
        return STATUS_SUCCESS;
    }
    if (futimens(handle.miFile, times) != 0)
        return QfStatusFromErrno(errno);
    return STATUS_SUCCESS;
}

// Works by name in the parent directory, because the handle's descriptor may still be the file
// that the link replaced. Handles that are no link are refused.
QfStatus QfMirrorSetLinkOwner(QfMirrorHandle const& handle, std::uint32_t uid, std::uint32_t gid)
{
    if (!handle.mbLink)
        return STATUS_INVALID_PARAMETER;
    // All ones converts to -1, which fchownat reads as "leave unchanged"; with both so, no call is
    // needed.
    if (uid == ~0u && gid == ~0u)
        return STATUS_SUCCESS;
    Descriptor parent;
    std::string name;
    QfStatus const opened = openParent(handle.miVolume, handle.name(), parent, name);
    if (!QfSuccess(opened))
        return opened;
    if (fchownat(parent.get(), name.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid), AT_SYMLINK_NOFOLLOW) !=
        0)
        return QfStatusFromErrno(errno);
    return STATUS_SUCCESS;
}

// The size limit keeps the conversion to off_t from turning negative. Growing a file fills the new
// range with zeros.
QfStatus QfMirrorSetEndOfFile(QfMirrorHandle const& handle, std::uint64_t size, bool advanceOnly)
{
    if (size > static_cast<std::uint64_t>(LLONG_MAX) || handle.mbDirectory || handle.mbLink)
        return STATUS_INVALID_PARAMETER;
    if (advanceOnly) {
        struct stat status {};
        if (fstat(handle.miFile, &status) != 0)
            return QfStatusFromErrno(errno);
        // A request for 4096 on a file of 8192 bytes succeeds and changes nothing.
        if (static_cast<std::uint64_t>(status.st_size) >= size)
            return STATUS_SUCCESS;
    }
    if (ftruncate(handle.miFile, static_cast<off_t>(size)) != 0)
        return QfStatusFromErrno(errno);
    return STATUS_SUCCESS;
}

// Checks and applies one entry at a time, so when a later entry is refused the earlier ones have
// already taken effect.
QfStatus QfMirrorSetEa(QfMirrorHandle const& handle, char const* buffer, std::uint32_t length)
{
    if (buffer == nullptr || length == 0 || handle.mbLink)
        return STATUS_INVALID_PARAMETER;
    std::uint32_t at = 0;
    for (;;) {
        // The subtraction cannot wrap, since at only grows by a step that was checked against
        // length - at.
        if (length - at < 8)
            return STATUS_INVALID_PARAMETER;
        unsigned char const* entry = reinterpret_cast<unsigned char const*>(buffer + at);
        std::uint32_t next = 0;
        std::memcpy(&next, entry, 4);
        std::uint32_t const nameLength = entry[5];
        std::uint32_t const valueLength = std::uint32_t(entry[6]) | std::uint32_t(entry[7]) << 8;
        // Header, name, NUL and value: a 6-byte name with a 3-byte value takes 8 + 6 + 1 + 3 = 18
        // bytes, and the value starts at byte 15. The sum is 64-bit and cannot overflow.
        std::uint64_t const size = 8ull + nameLength + 1 + valueLength;
        // The size test must stand before the read of the NUL, which is inside the buffer only
        // once size is known to fit.
        if (nameLength == 0 || size > length - at || entry[8 + nameLength] != 0)
            return STATUS_INVALID_PARAMETER;
        std::string const name(reinterpret_cast<char const*>(entry + 8), nameLength);
        if (name.find('\0') != std::string::npos)
            return STATUS_INVALID_PARAMETER;
        int result = 0;
        // Removing an attribute that is not there counts as done, so the same chain can be applied
        // twice.
        if (valueLength == 0) {
            result = fremovexattr(handle.miFile, name.c_str());
            if (result != 0 && errno == ENODATA)
                result = 0;
        } else {
            result = fsetxattr(handle.miFile, name.c_str(), entry + 8 + nameLength + 1, valueLength, 0);
        }
        if (result != 0)
            return QfStatusFromErrno(errno);
        if (next == 0)
            return STATUS_SUCCESS;
        // The next entry may not overlap this one, though padding between them is allowed: after
        // 18 bytes, 20 is accepted and 16 refused. As size is at least 10, each round moves
        // forward and the loop ends.
        if (next < size || next > length - at)
            return STATUS_INVALID_PARAMETER;
        at += next;
    }
}

// Both names are looked up beneath the handle's own volume descriptor, which is why the two mount
// points must be equal first. The last component is never followed, so a symbolic link is renamed
// itself.
QfStatus QfMirrorRename(QfMirrorHandle& handle, std::string const& newPath)
{
    Target target;
    QfStatus status = resolve(newPath, target);
    if (!QfSuccess(status))
        return status;
    if (target.msVolume != handle.msVolume)
        return QF_MIRROR_STATUS_NOT_SAME_DEVICE;
    Descriptor from;
    Descriptor to;
    std::string fromName;
    std::string toName;
    std::string const oldName = handle.name();
    status = openParent(handle.miVolume, oldName, from, fromName);
    if (QfSuccess(status))
        status = openParent(handle.miVolume, target.msRelative, to, toName);
    if (!QfSuccess(status))
        return status;
    if (renameat(from.get(), fromName.c_str(), to.get(), toName.c_str()) != 0)
        return failure(errno, "rename", newPath);
    // Only after the rename has succeeded, so that on a failure the handle still names the old
    // place.
    handle.setName(target.msRelative);
    return STATUS_SUCCESS;
}

// Makes a hard link from the open descriptor, not from the handle's name, and leaves that name as
// it was.
QfStatus QfMirrorLink(QfMirrorHandle const& handle, std::string const& newPath)
{
    if (handle.mbDirectory || handle.mbLink)
        return STATUS_INVALID_PARAMETER;
    Target target;
    QfStatus status = resolve(newPath, target);
    if (!QfSuccess(status))
        return status;
    if (target.msVolume != handle.msVolume)
        return QF_MIRROR_STATUS_NOT_SAME_DEVICE;
    Descriptor to;
    std::string toName;
    status = openParent(handle.miVolume, target.msRelative, to, toName);
    if (!QfSuccess(status))
        return status;
    // What the new name held is replaced, unless it is a directory.
    if (unlinkat(to.get(), toName.c_str(), 0) != 0 && errno != ENOENT)
        return failure(errno, "link", newPath);
    // linkat does not replace an existing entry, hence the unlink before it. The empty path with
    // AT_EMPTY_PATH means the open file itself.
    if (linkat(handle.miFile, "", to.get(), toName.c_str(), AT_EMPTY_PATH) != 0)
        return failure(errno, "link", newPath);
    return STATUS_SUCCESS;
}

// Removes only the directory entry; the handle keeps its descriptors open. The kind noted at the
// open chooses between file and directory removal.
QfStatus QfMirrorDelete(QfMirrorHandle const& handle)
{
    Descriptor parent;
    std::string name;
    std::string const relative = handle.name();
    QfStatus const status = openParent(handle.miVolume, relative, parent, name);
    if (!QfSuccess(status))
        return status;
    if (unlinkat(parent.get(), name.c_str(), handle.mbDirectory ? AT_REMOVEDIR : 0) != 0)
        return failure(errno, "delete", relative);
    return STATUS_SUCCESS;
}

// The target text is stored as given and not resolved. It is counted, not terminated, and a NUL
// within it is refused because symlinkat would cut the text there.
QfStatus QfMirrorMakeSymlink(QfMirrorHandle& handle, char const* target, std::uint32_t length)
{
    if (target == nullptr || length == 0 || handle.mbDirectory || handle.mbLink ||
        std::memchr(target, 0, length) != nullptr)
        return STATUS_INVALID_PARAMETER;
    struct stat status {};
    if (fstat(handle.miFile, &status) != 0)
        return QfStatusFromErrno(errno);
    // Only the empty file the link's create made becomes the link.
    if (!S_ISREG(status.st_mode) || status.st_size != 0)
        return STATUS_INVALID_PARAMETER;
    Descriptor parent;
    std::string name;
    std::string const relative = handle.name();
    QfStatus const opened = openParent(handle.miVolume, relative, parent, name);
    if (!QfSuccess(opened))
        return opened;
    // The copy supplies the terminating NUL that symlinkat needs.
    std::string const text(target, length);
    // symlinkat fails if the name exists, so the empty file has to go first.
    if (unlinkat(parent.get(), name.c_str(), 0) != 0)
        return failure(errno, "symbolic link", relative);
    if (symlinkat(text.c_str(), parent.get(), name.c_str()) != 0)
        return failure(errno, "symbolic link", relative);
    // From here on miFile is the unlinked empty file, and the flag makes the other operations
    // refuse or go by name.
    handle.mbLink = true;
    return STATUS_SUCCESS;
}
