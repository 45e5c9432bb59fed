#include "platform/sharedmemoryapi.h"

#include <QByteArray>
#include <QDir>

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quarn::Platform {

namespace {

QByteArray objectName(QString const& name)
{
    return "/" + name.toUtf8();
}

} // namespace

QString sharedMemoryPrefix()
{
    return QStringLiteral("Quarn_Shared_Memory_Buffer_for_");
}

QString sharedMemoryName(QString const& part)
{
    QString result = part;
    for (QChar& c : result) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('/') || c.isSpace())
            c = QLatin1Char('_');
    }
    return result;
}

SharedMemoryCreateE createSharedMemory(QString const& name, unsigned size, unsigned mode, int& handle,
                                       unsigned& error)
{
    handle = -1;
    error = 0;
    mode_t const permissions = mode != 0 ? static_cast<mode_t>(mode & 0777) : 0600;
    QByteArray const object = objectName(name);
    int const fd = ::shm_open(object.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, permissions);
    if (fd < 0) {
        error = static_cast<unsigned>(errno);
        return error == EEXIST ? eSharedMemoryExists : eSharedMemoryFailed;
    }
    // The creation mode passed through the umask; give the segment its bits.
    if (::fchmod(fd, permissions) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        error = static_cast<unsigned>(errno);
        ::close(fd);
        ::shm_unlink(object.constData());
        return eSharedMemoryFailed;
    }
    handle = fd;
    return eSharedMemoryCreated;
}

void releaseSharedMemory(QString const& name, int handle)
{
    if (handle < 0)
        return;
    ::close(handle);
    ::shm_unlink(objectName(name).constData());
}

int openSharedMemory(QString const& name, unsigned size, unsigned& error)
{
    error = 0;
    int const fd = ::shm_open(objectName(name).constData(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        error = static_cast<unsigned>(errno);
        return -1;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        error = static_cast<unsigned>(errno);
        ::close(fd);
        return -1;
    }
    if (status.st_size < static_cast<off_t>(size)) {
        error = EINVAL;
        ::close(fd);
        return -1;
    }
    return fd;
}

unsigned char* mapSharedMemory(int handle, unsigned size, unsigned& error)
{
    error = 0;
    if (size == 0) {
        error = EINVAL;
        return nullptr;
    }
    void* const base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, handle, 0);
    if (base == MAP_FAILED) {
        error = static_cast<unsigned>(errno);
        return nullptr;
    }
    return static_cast<unsigned char*>(base);
}

void unmapSharedMemory(unsigned char* base, unsigned size)
{
    if (base != nullptr)
        ::munmap(base, size);
}

void closeSharedMemory(int handle)
{
    if (handle >= 0)
        ::close(handle);
}

bool lockMemory(unsigned char* base, unsigned size, unsigned& error)
{
    error = 0;
    if (::mlock(base, size) != 0) {
        error = static_cast<unsigned>(errno);
        return false;
    }
    return true;
}

bool unlockMemory(unsigned char* base, unsigned size, unsigned& error)
{
    error = 0;
    if (::munlock(base, size) != 0) {
        error = static_cast<unsigned>(errno);
        return false;
    }
    return true;
}

unsigned sweepSharedMemory()
{
    unsigned removed = 0;
    QDir const directory(QStringLiteral("/dev/shm"));
    QStringList const names =
        directory.entryList(QStringList{sharedMemoryPrefix() + QLatin1Char('*')}, QDir::Files | QDir::System);
    for (QString const& name : names) {
        if (::shm_unlink(objectName(name).constData()) == 0)
            ++removed;
    }
    return removed;
}

} // namespace Quarn::Platform
