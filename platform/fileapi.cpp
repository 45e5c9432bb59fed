/*
 * Wraps the POSIX and Linux file calls in plain functions that signal failure by their return
 * value and put the errno number in error. Paths become bytes on the way in, openFile hands out a
 * descriptor, and the transfer, length, space and sync calls work on that descriptor until
 * closeFile ends it. Nothing is kept here between calls, so what two of them share, such as the
 * file position, lies in the kernel. The transfer calls restart after a signal but do not loop
 * over short transfers, which is left to the caller.
 */
#include "platform/fileapi.h"

#include "platform/filenames.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace Quarn::Platform {

namespace {

unsigned currentError()
{
    return static_cast<unsigned>(errno);
}

// Offset 0 with length 0 covers the whole file. eFileHintNone returns before the call, so advice
// given earlier stays in force.
void advise(int fd, FileHintE hint)
{
    int advice = POSIX_FADV_NORMAL;
    switch (hint) {
    case eFileHintRandom:
        advice = POSIX_FADV_RANDOM;
        break;
    case eFileHintSequential:
        advice = POSIX_FADV_SEQUENTIAL;
        break;
    case eFileHintNoCache:
        advice = POSIX_FADV_NOREUSE;
        break;
    case eFileHintNone:
        return;
    }
    // Advice only: a device or file system that ignores it is no failure.
    (void)::posix_fadvise(fd, 0, 0, advice);
}

// Runs one fallocate for both reserving and punching; mode alone tells them apart. A length of 0
// succeeds without a call, because the kernel refuses an empty range with EINVAL.
bool changeFileSpace(int fd, int mode, std::uint64_t offset, std::uint64_t length, unsigned& error)
{
    if (length == 0)
        return true;
    // The offset is tested first so that the subtraction cannot wrap, and no sum is formed that
    // could overflow. With offset INT64_MAX - 10 a length of 10 passes and 11 gives EFBIG.
    if (offset > static_cast<std::uint64_t>(INT64_MAX) || length > static_cast<std::uint64_t>(INT64_MAX) - offset) {
        error = EFBIG;
        return false;
    }
    int result;
    do
        result = ::fallocate(fd, mode, static_cast<off_t>(offset), static_cast<off_t>(length));
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        // A kernel without the call and a file system without the feature both come out as
        // EOPNOTSUPP, so callers need to compare with errorNotSupported() alone.
        error = currentError() == ENOSYS ? static_cast<unsigned>(EOPNOTSUPP) : currentError();
        return false;
    }
    return true;
}

} // namespace

void adviseFile(FileHandle file, FileHintE hint)
{
    if (file != invalidFile)
        advise(file, hint);
}

FileHandle openFile(QString const& path, bool write, bool create, FileHintE hint, unsigned& error)
{
    QByteArray const name = Quarn::Platform::fileNameToBytes(path);
    if (name.isEmpty()) {
        error = ENOENT;
        return invalidFile;
    }
    int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    if (create)
        flags |= O_CREAT;
    int fd = -1;
    if (hint == eFileHintNoCache) {
        do
            fd = ::open(name.constData(), flags | O_DIRECT, 0666);
        while (fd < 0 && errno == EINTR);
        // File systems without direct transfers (tmpfs among them) refuse the
        // flag; the file is then opened through the cache with advice instead.
        if (fd < 0 && errno != EINVAL) {
            error = currentError();
            return invalidFile;
        }
    }
    // Reached with fd still -1 in two cases: no direct transfer was asked for, or the open with
    // O_DIRECT was refused with EINVAL.
    if (fd < 0) {
        do
            fd = ::open(name.constData(), flags, 0666);
        while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) {
        error = currentError();
        return invalidFile;
    }
    advise(fd, hint);
    return fd;
}

bool closeFile(FileHandle file, unsigned& error)
{
    // The descriptor is gone after close even when it reports an error, so
    // close is never repeated.
    if (::close(file) != 0 && errno != EINTR) {
        error = currentError();
        return false;
    }
    return true;
}

// A result below n is no error: a pipe or the last part of a file gives fewer bytes, so a caller
// wanting all n must call again until it has them or gets 0.
std::int64_t readFile(FileHandle file, void* data, unsigned n, unsigned& error)
{
    ssize_t done;
    do
        done = ::read(file, data, n);
    while (done < 0 && errno == EINTR);
    if (done < 0) {
        error = currentError();
        return -1;
    }
    return done;
}

std::int64_t writeFile(FileHandle file, void const* data, unsigned n, unsigned& error)
{
    ssize_t done;
    do
        done = ::write(file, data, n);
    while (done < 0 && errno == EINTR);
    if (done < 0) {
        error = currentError();
        return -1;
    }
    if (done == 0 && n != 0) {
        // A write that moves nothing without an error: the device is full.
        error = ENOSPC;
        return -1;
    }
    return done;
}

std::int64_t readFileAt(FileHandle file, void* data, unsigned n, std::uint64_t offset, unsigned& error)
{
    // A larger value would turn negative as off_t.
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
        error = EINVAL;
        return -1;
    }
    ssize_t done;
    do
        done = ::pread(file, data, n, static_cast<off_t>(offset));
    while (done < 0 && errno == EINTR);
    if (done < 0) {
        error = currentError();
        return -1;
    }
    return done;
}

std::int64_t writeFileAt(FileHandle file, void const* data, unsigned n, std::uint64_t offset, unsigned& error)
{
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
        error = EINVAL;
        return -1;
    }
    ssize_t done;
    do
        done = ::pwrite(file, data, n, static_cast<off_t>(offset));
    while (done < 0 && errno == EINTR);
    if (done < 0) {
        error = currentError();
        return -1;
    }
    // Reporting this as a failure keeps a caller that loops over the remaining bytes from spinning
    // on a call that makes no progress.
    if (done == 0 && n != 0) {
        error = ENOSPC;
        return -1;
    }
    return done;
}

// The offset may be negative when counted from the current position or the end: -10 from the end
// of a 100-byte file gives position 90. A result before the start fails and leaves position as it
// was.
bool seekFile(FileHandle file, std::int64_t offset, FileOriginE origin, std::uint64_t& position, unsigned& error)
{
    int whence = SEEK_SET;
    if (origin == eFileOriginCurrent)
        whence = SEEK_CUR;
    else if (origin == eFileOriginEnd)
        whence = SEEK_END;
    off_t const result = ::lseek(file, static_cast<off_t>(offset), whence);
    if (result < 0) {
        error = currentError();
        return false;
    }
    position = static_cast<std::uint64_t>(result);
    return true;
}

bool fileLength(FileHandle file, std::uint64_t& length, unsigned& error)
{
    struct stat status;
    if (::fstat(file, &status) != 0) {
        error = currentError();
        return false;
    }
    length = static_cast<std::uint64_t>(status.st_size);
    return true;
}

bool setFileLength(FileHandle file, std::uint64_t length, unsigned& error)
{
    if (length > static_cast<std::uint64_t>(INT64_MAX)) {
        error = EFBIG;
        return false;
    }
    int result;
    do
        result = ::ftruncate(file, static_cast<off_t>(length));
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        error = currentError();
        return false;
    }
    return true;
}

bool allocateFile(FileHandle file, std::uint64_t offset, std::uint64_t length, unsigned& error)
{
    // FALLOC_FL_KEEP_SIZE lets the reservation reach past the end of the file without lengthening
    // it.
    return changeFileSpace(file, FALLOC_FL_KEEP_SIZE, offset, length, error);
}

bool releaseFileSpace(FileHandle file, std::uint64_t offset, std::uint64_t length, unsigned& error)
{
    // The kernel accepts hole punching only together with FALLOC_FL_KEEP_SIZE.
    return changeFileSpace(file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length, error);
}

bool syncFileData(FileHandle file, unsigned& error)
{
    int result;
    do
        result = ::fdatasync(file);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        error = currentError();
        return false;
    }
    return true;
}

bool fileSystemSpace(QString const& path, std::uint64_t& available, std::uint64_t& total, unsigned& error)
{
    struct statvfs status {};
    int result;
    do
        result = ::statvfs(QFile::encodeName(path).constData(), &status);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        error = currentError();
        return false;
    }
    // Block counts are in units of f_frsize, not f_bsize. The cast widens before multiplying:
    // 2000000 blocks of 4096 bytes make 8192000000, more than 32 bits hold.
    available = static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
    total = static_cast<std::uint64_t>(status.f_blocks) * status.f_frsize;
    return true;
}

bool syncDirectoryOf(QString const& path, unsigned& error)
{
    QByteArray const directory = Quarn::Platform::fileNameToBytes(QFileInfo(path).absolutePath());
    int const fd = ::open(directory.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = currentError();
        return false;
    }
    int result;
    do
        result = ::fsync(fd);
    while (result != 0 && errno == EINTR);
    // Taken before the close, which may set errno itself.
    if (result != 0)
        error = currentError();
    ::close(fd);
    return result == 0;
}

bool deleteFile(QString const& path, unsigned& error)
{
    QByteArray const name = Quarn::Platform::fileNameToBytes(path);
    if (name.isEmpty() || ::unlink(name.constData()) != 0) {
        // For an empty name unlink is never called and errno would be stale, so ENOENT is given
        // directly.
        error = name.isEmpty() ? ENOENT : currentError();
        return false;
    }
    return true;
}

bool createDirectory(QString const& path, unsigned mode, unsigned& error)
{
    QByteArray const name = Quarn::Platform::fileNameToBytes(path);
    if (name.isEmpty() || ::mkdir(name.constData(), static_cast<mode_t>(mode)) != 0) {
        error = name.isEmpty() ? ENOENT : currentError();
        return false;
    }
    return true;
}

// Works in two walks: up to something that exists, then up while the device number stays the same.
// For /mnt/data/new/file with /mnt/data mounted and new missing, the first walk ends at /mnt/data
// and the second stops there because /mnt is on another device.
QString volumeOf(QString const& path)
{
    if (path.isEmpty())
        return QString();
    // The path is made absolute and cleaned of . and .. so that each step up by path() shortens it
    // and both loops can end at the root.
    QString current = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    struct stat status;
    // Walk up to the nearest existing ancestor.
    while (::stat(Quarn::Platform::fileNameToBytes(current).constData(), &status) != 0) {
        if (current == QLatin1String("/"))
            return QString();
        current = QFileInfo(current).path();
    }
    // Then on up while the parent lies on the same device.
    while (current != QLatin1String("/")) {
        QString const parent = QFileInfo(current).path();
        struct stat parentStatus;
        if (::stat(Quarn::Platform::fileNameToBytes(parent).constData(), &parentStatus) != 0 || parentStatus.st_dev != status.st_dev)
            break;
        current = parent;
    }
    return current;
}

unsigned errorInvalidArgument()
{
    return EINVAL;
}

unsigned errorNotSupported()
{
    return EOPNOTSUPP;
}

unsigned errorFileNotFound()
{
    return ENOENT;
}

} // namespace Quarn::Platform
