/*
 * Does the daemon's own file work with plain system calls and turns errno into QfStatus values. A
 * full path is first split into a directory handle and a relative name: the volume's backing
 * handle inside a mount point, the ordinary file system elsewhere. Open, delete and make-path
 * share that split; reading, writing and the queries then work on the descriptor kept in QfFile. A
 * successful open must be paired with a close, since QfFile has no destructor that does it.
 * QfOpenBeneath stands apart: it takes a base handle directly and returns a raw descriptor.
 */
#include "filterdriver/fuse/qffile.h"

#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qfvolume.h"

#include "platform/volumetable.h"

#include <QString>

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The directory handle and the path relative to it through which the daemon
// reaches path: the volume's backing handle for a path inside its mount
// point, the ordinary file system for any other.
int baseFor(std::string const& path, QfVolumeContext* instance, std::string& relative)
{
    // The full path is the default, and it stays in place whenever AT_FDCWD is returned.
    relative = path;
    if (instance == nullptr || instance->miBackingFd < 0)
        return AT_FDCWD;
    std::string const& mount = instance->msMountPoint;
    if (path == mount) {
        // The mount point itself becomes ".", because openat refuses an empty name.
        relative.assign(1, '.');
    } else if (mount == "/" && path.size() > 1 && path[0] == '/') {
        // A root mount needs its own case: its one character is already the separator, so the
        // general test would look for a second slash. "/etc/hosts" becomes "etc/hosts".
        relative = path.substr(1);
    } else if (path.size() > mount.size() && path.compare(0, mount.size(), mount) == 0 && path[mount.size()] == '/') {
        // The character after the prefix must be a slash. With mount "/srv/data", "/srv/data/a"
        // gives "a", while "/srv/database" shares the prefix but is treated as outside.
        relative = path.substr(mount.size() + 1);
    } else {
        return AT_FDCWD;
    }
    return instance->miBackingFd;
}

std::uint32_t seconds(struct statx_timestamp const& time)
{
    // Times before 1970 become 0 rather than wrapping to a huge unsigned number.
    return time.tv_sec < 0 ? 0 : static_cast<std::uint32_t>(time.tv_sec);
}

} // namespace

QfStatus QfCheckPrivateDirectory(std::string const& path)
{
    struct stat status {};
    // lstat looks at the name itself, so a symbolic link to a suitable directory is refused as not
    // being a directory.
    if (lstat(path.c_str(), &status) != 0) {
        QfStatus const failure = QfStatusFromErrno(errno);
        QF_TRACE(QF_NORMAL, "Directory %s cannot be used: 0x%x", path.c_str(), failure);
        return failure;
    }
    // The mask 022 picks out write permission for group and others. Mode 0750 leaves 0 and passes;
    // mode 0770 leaves 020 and is refused. Read access for others is not tested.
    if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & 022) != 0) {
        QF_TRACE(QF_NORMAL, "Directory %s is refused: not a directory of the daemon's user closed to others",
                 path.c_str());
        return STATUS_ACCESS_DENIED;
    }
    return STATUS_SUCCESS;
}

// The first match in list order wins. The pointer is borrowed from mtVolumes and the lock is
// released on return, so it is usable only while that volume stays attached.
QfVolumeContext* QfInstanceForPath(std::string const& path)
{
    QString const wanted = QString::fromStdString(path);
    std::lock_guard<std::mutex> lock(gQfDriverGlobals.moVolumesLock);
    for (auto const& volume : gQfDriverGlobals.mtVolumes) {
        if (Quarn::Platform::VolumeTable::pathIsInside(wanted, QString::fromStdString(volume->msMountPoint)))
            return volume.get();
    }
    return nullptr;
}

QfStatus QFilterFileOpenEx(std::string const& path, unsigned mode, unsigned createOptions, QfVolumeContext* instance,
                           QfFile& file)
{
    // A failed open therefore leaves the handle at -1. A descriptor already held in file is not
    // closed here, so the caller closes it before reusing the object.
    file = QfFile();
    if (path.empty())
        return STATUS_INVALID_PARAMETER;
    if (instance == nullptr)
        QF_TRACE(QF_NORMAL, "Open %s on unregistered volume", path.c_str());
    int flags = O_CLOEXEC;
    switch (mode) {
    case eQfOpenRead:
        flags |= O_RDONLY;
        break;
    case eQfOpenWrite:
        // O_EXCL works together with the unlink below: the result is a new file, not a truncated
        // old one, so other hard links and open readers keep the former contents. A name that
        // reappears in between makes the open fail.
        flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
        break;
    case eQfOpenAppend:
        flags |= O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW;
        break;
    case eQfOpenAttributes:
        // An O_PATH handle needs no read permission on the object and serves the size, time and
        // owner queries, but reads and writes on it fail.
        flags |= O_PATH | O_NOFOLLOW;
        break;
    default:
        QF_TRACE(QF_NORMAL, "Invalid open mode %d for QFilterFileOpen(%s)", mode, path.c_str());
        return STATUS_INVALID_PARAMETER;
    }
    if ((createOptions & QF_FILE_DIRECTORY_FILE) != 0)
        flags |= O_DIRECTORY;
    std::string relative;
    int const base = baseFor(path, instance, relative);
    // Only write mode removes the old name, and a name that was never there is no error.
    if (mode == eQfOpenWrite && unlinkat(base, relative.c_str(), 0) != 0 && errno != ENOENT)
        return QfStatusFromErrno(errno);
    // The mode counts only when the call creates the file, and the process umask still takes bits
    // away.
    int const handle = openat(base, relative.c_str(), flags, QF_FILE_MODE);
    if (handle < 0)
        return QfStatusFromErrno(errno);
    file.miHandle = handle;
    file.mpoInstance = instance;
    file.msPath = path;
    return STATUS_SUCCESS;
}

QfStatus QFilterFileOpen(std::string const& path, unsigned mode, unsigned createOptions, QfFile& file)
{
    QfStatus const status = QFilterFileOpenEx(path, mode, createOptions, QfInstanceForPath(path), file);
    if (!QfSuccess(status))
        QF_TRACE(QF_NORMAL, "Failed to open file '%s': 0x%x", path.c_str(), status);
    return status;
}

QfStatus QFilterFileClose(QfFile& file)
{
    if (file.miHandle < 0)
        return STATUS_INVALID_PARAMETER;
    int const result = close(file.miHandle);
    // errno is saved before the record is reset. The handle is forgotten even when close fails,
    // because Linux has released the number by then and a second close could hit a file opened
    // since.
    int const error = errno;
    file = QfFile();
    return result == 0 ? STATUS_SUCCESS : QfStatusFromErrno(error);
}

QfStatus QFilterFileRead(QfFile& file, void* buffer, std::uint64_t offset, std::size_t length, std::size_t& bytesRead)
{
    bytesRead = 0;
    if (buffer == nullptr || length == 0 || file.miHandle < 0)
        return STATUS_INVALID_PARAMETER;
    // Reads until the buffer is full or the file ends, so a short count with STATUS_SUCCESS means
    // end of file. Asking for 100 bytes at offset 20 of a 60-byte file gives 40. After an error
    // bytesRead still holds what arrived before it.
    while (bytesRead < length) {
        ssize_t const done = pread(file.miHandle, static_cast<char*>(buffer) + bytesRead, length - bytesRead,
                                   static_cast<off_t>(offset + bytesRead));
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0)
            return QfStatusFromErrno(errno);
        if (done == 0)
            break;
        bytesRead += static_cast<std::size_t>(done);
    }
    return STATUS_SUCCESS;
}

QfStatus QFilterFileWrite(QfFile& file, void const* buffer, std::size_t length)
{
    if (buffer == nullptr || length == 0 || file.miHandle < 0)
        return STATUS_INVALID_PARAMETER;
    std::size_t written = 0;
    while (written < length) {
        ssize_t const done = write(file.miHandle, static_cast<char const*>(buffer) + written, length - written);
        if (done < 0 && errno == EINTR)
            continue;
        // A write that makes no progress is reported as a full disk; otherwise the loop could spin
        // forever.
        if (done <= 0)
            return done < 0 ? QfStatusFromErrno(errno) : STATUS_DISK_FULL;
        written += static_cast<std::size_t>(done);
    }
    return STATUS_SUCCESS;
}

QfStatus QFilterFileQuerySize(QfFile& file, std::uint64_t& size)
{
    struct stat status {};
    if (file.miHandle < 0)
        return STATUS_INVALID_PARAMETER;
    if (fstat(file.miHandle, &status) != 0)
        return QfStatusFromErrno(errno);
    size = static_cast<std::uint64_t>(status.st_size);
    return STATUS_SUCCESS;
}

QfStatus QFilterFileQueryTimes(QfFile& file, std::uint32_t* creation, std::uint32_t* modification)
{
    struct statx status {};
    if (file.miHandle < 0)
        return STATUS_INVALID_PARAMETER;
    // The empty name with AT_EMPTY_PATH queries the open descriptor itself, so a rename since the
    // open does not matter.
    if (statx(file.miHandle, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &status) != 0)
        return QfStatusFromErrno(errno);
    // Not every file system records a birth time; the mask tells whether this one did, and the
    // last-write time stands in otherwise.
    if (creation != nullptr)
        *creation = (status.stx_mask & STATX_BTIME) != 0 ? seconds(status.stx_btime) : seconds(status.stx_mtime);
    if (modification != nullptr) {
        std::uint32_t time = seconds(status.stx_mtime);
        // Programs can set the last-write time freely, even into the future, while the kernel sets
        // the change time. A last-write time of 2000 with a change time of 1500 gives 1500.
        if (!gQfDriverGlobals.mbFileTimeFromModifyOnly && seconds(status.stx_ctime) < time)
            time = seconds(status.stx_ctime);
        *modification = time;
    }
    return STATUS_SUCCESS;
}

QfStatus QFilterFileQueryOwner(QfFile& file, std::vector<std::uint8_t>& owner)
{
    struct stat status {};
    if (file.miHandle < 0)
        return STATUS_INVALID_PARAMETER;
    if (fstat(file.miHandle, &status) != 0)
        return QfStatusFromErrno(errno);
    // Revision 1, two sub-authorities, authority 22 (Unix accounts), then
    // 1 (users) and the uid, little-endian.
    owner = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0};
    std::uint32_t const uid = status.st_uid;
    // Lowest byte first: uid 1000 (0x3E8) adds E8 03 00 00, making 16 bytes in all.
    for (int shift = 0; shift < 32; shift += 8)
        owner.push_back(static_cast<std::uint8_t>(uid >> shift));
    return STATUS_SUCCESS;
}

QfStatus QFilterFileDeleteEx(std::string const& path, QfVolumeContext* instance)
{
    if (instance == nullptr)
        QF_TRACE(QF_VERBOSE, "Open %s for deletion on unregistered volume", path.c_str());
    std::string relative;
    int const base = baseFor(path, instance, relative);
    int result = unlinkat(base, relative.c_str(), 0);
    // Linux answers EISDIR when a directory is unlinked as a file. The second call removes it only
    // if it is empty.
    if (result != 0 && errno == EISDIR)
        result = unlinkat(base, relative.c_str(), AT_REMOVEDIR);
    if (result != 0) {
        // A missing file is still returned as a failure, but it is not traced.
        int const error = errno;
        QfStatus const status = QfStatusFromErrno(error);
        if (error != ENOENT)
            QF_TRACE(QF_NORMAL, "Failed to open %s for deletion: 0x%x", path.c_str(), status);
        return status;
    }
    QF_TRACE(QF_INFORM, "Deleted %s", path.c_str());
    return STATUS_SUCCESS;
}

QfStatus QFilterFileMakePath(std::string const& path, QfVolumeContext* instance)
{
    std::string relative;
    int const base = baseFor(path, instance, relative);
    // Works from the end of the path upwards. For "/a/b/c" with only "/a" present, the probes of c
    // and b fail, "/a" is found, and then b and c are made as the recursion returns.
    int const probe = openat(base, relative.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (probe >= 0) {
        close(probe);
        QF_TRACE(QF_INFORM, "Dir %s exists", path.c_str());
        return STATUS_SUCCESS;
    }
    // Only a missing name leads on to creation; an obstacle such as a plain file in the way ends
    // the attempt.
    if (errno != ENOENT)
        return QfStatusFromErrno(errno);
    std::size_t const separator = path.find_last_of('/');
    if (separator == std::string::npos || separator == 0)
        return STATUS_SUCCESS;
    std::string const parent = path.substr(0, separator);
    QfStatus const status = QFilterFileMakePath(parent, instance);
    if (!QfSuccess(status))
        return status;
    // EEXIST is accepted because the directory may have appeared since the probe. It also covers a
    // trailing slash: for "/a/b/" the recursion has already made "/a/b".
    if (mkdirat(base, relative.c_str(), QF_DIRECTORY_MODE) != 0 && errno != EEXIST) {
        QfStatus const failure = QfStatusFromErrno(errno);
        QF_TRACE(QF_NORMAL, "Failed to create dir %s: 0x%x", path.c_str(), failure);
        return failure;
    }
    QF_TRACE(QF_NORMAL, "Created dir %s", path.c_str());
    return STATUS_SUCCESS;
}

int QfOpenBeneath(int base, char const* relative, int flags, unsigned mode)
{
    open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 rejects a non-zero mode when nothing is created. O_TMPFILE includes the O_DIRECTORY
    // bit, so the whole pattern is compared; a plain directory open must not count as creating.
    how.mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        long const handle = syscall(SYS_openat2, base, relative, &how, sizeof how);
        // Only an interrupted call is repeated; other failures, including EAGAIN, go to the caller
        // with errno intact.
        if (handle >= 0 || errno != EINTR)
            return static_cast<int>(handle);
    }
}
