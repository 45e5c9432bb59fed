/*
 * Decides from a directory's mode bits whether a given user may write into it, and opens or makes
 * directories on that user's behalf. openDirectoryFor checks the nearest existing directory first,
 * takes the user's file-system identity only when levels are missing, and then goes down one level
 * at a time by descriptor. One descriptor is held at any time, and the last one is the caller's to
 * close.
 */
#include "platform/userdirectory.h"

#include "platform/beneathroot.h"
#include "platform/filenames.h"
#include "platform/filesystemidentity.h"

#include <QStringList>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quarn::Platform {

bool userMayWriteDirectory(int directory, unsigned uid, QList<unsigned> const& groups)
{
    struct stat status {};
    if (directory < 0 || ::fstat(directory, &status) != 0 || !S_ISDIR(status.st_mode))
        return false;
    if (uid == 0)
        return true;
    // Only one class of bits applies, as in the kernel: for mode 0570 the owner needs 0300 but has
    // 0100 of it, and is refused even if the group may write.
    mode_t need = 0;
    if (status.st_uid == uid)
        need = S_IWUSR | S_IXUSR;
    else if (groups.contains(static_cast<unsigned>(status.st_gid)))
        need = S_IWGRP | S_IXGRP;
    else
        need = S_IWOTH | S_IXOTH;
    return (status.st_mode & need) == need;
}

int openDirectoryFor(QString const& path, unsigned mode, unsigned uid, unsigned gid, QList<unsigned> const& groups,
                     unsigned& error)
{
    QStringList missing;
    int current = openDirectoryPath(path, missing, error);
    if (current < 0)
        return -1;
    if (!userMayWriteDirectory(current, uid, groups)) {
        error = EACCES;
        ::close(current);
        return -1;
    }
    if (!missing.isEmpty()) {
        // Lives until the end of this block, so the levels are made and opened, and the last one
        // judged, under the user's identity.
        FileSystemIdentity const identity(uid, gid, groups);
        if (!identity.isTaken()) {
            error = EPERM;
            ::close(current);
            return -1;
        }
        for (QString const& level : missing) {
            QByteArray const name = fileNameToBytes(level);
            if (::mkdirat(current, name.constData(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
                error = static_cast<unsigned>(errno);
                ::close(current);
                return -1;
            }
            int const next = ::openat(current, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // Saved because close may change errno.
            int const saved = errno;
            ::close(current);
            if (next < 0) {
                error = static_cast<unsigned>(saved);
                return -1;
            }
            current = next;
        }
        // A level someone else made meanwhile must still be one uid may
        // write into.
        if (!userMayWriteDirectory(current, uid, groups)) {
            error = EACCES;
            ::close(current);
            return -1;
        }
    }
    return current;
}

} // namespace Quarn::Platform
