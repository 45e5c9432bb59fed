#include "platform/nofollowfile.h"

#include "platform/filenames.h"


#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quarn::Platform {

namespace {

int openNoFollow(QString const& path, int flags, unsigned mode, unsigned& error)
{
    QByteArray const name = Quarn::Platform::fileNameToBytes(path);
    if (name.isEmpty() || name.contains('\0')) {
        error = name.isEmpty() ? ENOENT : EINVAL;
        return -1;
    }
    int descriptor;
    do
        descriptor = ::open(name.constData(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, static_cast<mode_t>(mode));
    while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
        error = static_cast<unsigned>(errno);
    return descriptor;
}

} // namespace

int openForReadingNoFollow(QString const& path, unsigned& error)
{
    return openNoFollow(path, O_RDONLY | O_NONBLOCK, 0, error);
}

int openForWritingNoFollow(QString const& path, NoFollowWriteE how, unsigned mode, unsigned& error)
{
    int flags = O_WRONLY | O_CREAT;
    switch (how) {
    case eWriteAppend:
        flags |= O_APPEND;
        break;
    case eWriteTruncate:
        flags |= O_TRUNC;
        break;
    case eWriteKeep:
        break;
    case eWriteExclusive:
        flags = O_RDWR | O_CREAT | O_EXCL;
        break;
    }
    return openNoFollow(path, flags, mode, error);
}

bool setOpenFileMode(int descriptor, unsigned mode, unsigned& error)
{
    if (::fchmod(descriptor, static_cast<mode_t>(mode)) != 0) {
        error = static_cast<unsigned>(errno);
        return false;
    }
    return true;
}

bool setOpenFileGroup(int descriptor, unsigned gid, unsigned& error)
{
    if (::fchown(descriptor, static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0) {
        error = static_cast<unsigned>(errno);
        return false;
    }
    return true;
}

} // namespace Quarn::Platform
