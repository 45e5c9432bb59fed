#include "platform/atomicfile.h"

#include "platform/filenames.h"


#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quarn::Platform {

namespace {

std::atomic<BeforeRenameHookT> sBeforeRenameHook{nullptr};

unsigned errorNumber()
{
    return static_cast<unsigned>(errno);
}

bool writeAll(int descriptor, QByteArray const& data)
{
    char const* next = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        ssize_t written = ::write(descriptor, next, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        next += written;
        left -= written;
    }
    return true;
}

// Flushes the directory that holds path, so that a rename in it is on disk.
// Some file systems cannot flush a directory; the rename stands all the same.
void syncDirectory(QByteArray const& path)
{
    qsizetype slash = path.lastIndexOf('/');
    QByteArray directory = slash < 0 ? QByteArray(".") : (slash == 0 ? QByteArray("/") : path.left(slash));
    int descriptor = ::open(directory.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return;
    ::fsync(descriptor);
    ::close(descriptor);
}

} // namespace

FileLock::FileLock(QString const& path) : miDescriptor(-1), muiError(0)
{
    QByteArray lockPath = Quarn::Platform::fileNameToBytes(path) + ".lock";
    int descriptor = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (descriptor < 0) {
        muiError = errorNumber();
        return;
    }
    while (::flock(descriptor, LOCK_EX) != 0) {
        if (errno == EINTR)
            continue;
        muiError = errorNumber();
        ::close(descriptor);
        return;
    }
    miDescriptor = descriptor;
}

FileLock::~FileLock()
{
    // Closing the only descriptor of the open file releases the lock.
    if (miDescriptor >= 0)
        ::close(miDescriptor);
}

ReadFileResultE readFile(QString const& path, qint64 maxBytes, QByteArray& data, unsigned& error)
{
    data.clear();
    error = 0;
    QByteArray name = Quarn::Platform::fileNameToBytes(path);
    int descriptor = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        error = errorNumber();
        return error == ENOENT ? eReadFileMissing : eReadFileFailed;
    }
    struct stat status;
    if (::fstat(descriptor, &status) != 0) {
        error = errorNumber();
        ::close(descriptor);
        return eReadFileFailed;
    }
    if (!S_ISREG(status.st_mode)) {
        error = EISDIR;
        ::close(descriptor);
        return eReadFileFailed;
    }
    if (status.st_size > maxBytes) {
        error = EFBIG;
        ::close(descriptor);
        return eReadFileTooLarge;
    }
    // The file may grow while it is read: read at most maxBytes + 1 bytes.
    QByteArray content;
    content.reserve(static_cast<qsizetype>(status.st_size));
    char chunk[65536];
    for (;;) {
        ssize_t got = ::read(descriptor, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            error = errorNumber();
            ::close(descriptor);
            return eReadFileFailed;
        }
        if (got == 0)
            break;
        if (content.size() + got > maxBytes) {
            error = EFBIG;
            ::close(descriptor);
            return eReadFileTooLarge;
        }
        content.append(chunk, static_cast<qsizetype>(got));
    }
    ::close(descriptor);
    data = content;
    return eReadFileOk;
}

QString replaceFileTemporaryPath(QString const& path)
{
    return path + QStringLiteral(".tmp");
}

namespace {

// replaceFile, the new file's mode and group either the old file's (keep)
// or those given (a negative gid: the writer's).
bool replaceWhole(QString const& path, QByteArray const& data, unsigned newFileMode, bool keep, long long gid,
                  unsigned& error)
{
    error = 0;
    QByteArray target = Quarn::Platform::fileNameToBytes(path);
    QString temporaryPath = replaceFileTemporaryPath(path);
    QByteArray temporary = Quarn::Platform::fileNameToBytes(temporaryPath);

    struct stat old;
    bool replacing = keep && ::stat(target.constData(), &old) == 0 && S_ISREG(old.st_mode);
    mode_t mode = replacing ? (old.st_mode & 07777) : static_cast<mode_t>(newFileMode & 07777);

    // A stale temporary file of an interrupted writer is simply overwritten:
    // the caller's lock makes this writer the only user of the name.
    int descriptor = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) {
        error = errorNumber();
        return false;
    }
    bool written = ::fchmod(descriptor, mode) == 0;
    if (written && replacing && ::geteuid() == 0) {
        // Only root may give the file back to its owner; nobody else needs to.
        if (::fchown(descriptor, old.st_uid, old.st_gid) != 0)
            written = false;
    }
    if (written && !keep && gid >= 0 && ::fchown(descriptor, static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0)
        written = false;
    written = written && writeAll(descriptor, data) && ::fsync(descriptor) == 0;
    if (!written)
        error = errorNumber();
    if (::close(descriptor) != 0 && written) {
        error = errorNumber();
        written = false;
    }
    if (!written) {
        ::unlink(temporary.constData());
        return false;
    }

    BeforeRenameHookT hook = sBeforeRenameHook.load();
    if (hook != nullptr && !hook(temporaryPath)) {
        error = EINTR;
        return false;
    }

    if (::rename(temporary.constData(), target.constData()) != 0) {
        error = errorNumber();
        ::unlink(temporary.constData());
        return false;
    }
    syncDirectory(target);
    return true;
}

} // namespace

bool replaceFile(QString const& path, QByteArray const& data, unsigned newFileMode, unsigned& error)
{
    return replaceWhole(path, data, newFileMode, true, -1, error);
}

bool replaceFile(QString const& path, QByteArray const& data, unsigned mode, long long gid, unsigned& error)
{
    return replaceWhole(path, data, mode, false, gid, error);
}

void setBeforeRenameHook(BeforeRenameHookT hook)
{
    sBeforeRenameHook.store(hook);
}

} // namespace Quarn::Platform
