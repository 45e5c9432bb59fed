/*
 * Asks the kernel whether a write lock over the whole file would meet a lock held elsewhere,
 * without taking one.
 */
#include "platform/filelockprobe.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace Quarn::Platform {

bool fileLockHeld(QString const& path)
{
    QByteArray const name = path.toLocal8Bit();
    int descriptor;
    do {
        descriptor = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
        return false;
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    // F_OFD_GETLK sets l_type to F_UNLCK when nothing conflicts; read locks conflict with a write
    // request too.
    bool const held = ::fcntl(descriptor, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    ::close(descriptor);
    return held;
}

} // namespace Quarn::Platform
