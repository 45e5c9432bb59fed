#include "platform/userdirectory.h"

#include <QByteArray>
#include <QFile>
#include <QStringList>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quarn::Platform {

namespace {

bool writableBy(struct stat const& status, unsigned uid, QList<unsigned> const& groups)
{
    if (!S_ISDIR(status.st_mode))
        return false;
    if (uid == 0)
        return true;
    mode_t need = 0;
    if (status.st_uid == uid)
        need = S_IWUSR | S_IXUSR;
    else if (groups.contains(static_cast<unsigned>(status.st_gid)))
        need = S_IWGRP | S_IXGRP;
    else
        need = S_IWOTH | S_IXOTH;
    return (status.st_mode & need) == need;
}

} // namespace

bool userMayWriteDirectory(QString const& path, unsigned uid, QList<unsigned> const& groups)
{
    QByteArray const name = QFile::encodeName(path);
    struct stat status {};
    return !name.isEmpty() && ::lstat(name.constData(), &status) == 0 && writableBy(status, uid, groups);
}

bool createDirectoriesFor(QString const& path, unsigned mode, unsigned uid, QList<unsigned> const& groups,
                          unsigned& error)
{
    if (!path.startsWith(QLatin1Char('/'))) {
        error = EINVAL;
        return false;
    }
    // The nearest existing ancestor, and the names below it.
    QStringList missing;
    QString existing = path;
    struct stat status {};
    while (::stat(QFile::encodeName(existing).constData(), &status) != 0) {
        if (errno != ENOENT || existing == QLatin1String("/")) {
            error = static_cast<unsigned>(errno);
            return false;
        }
        qsizetype const slash = existing.lastIndexOf(QLatin1Char('/'));
        missing.prepend(existing.mid(slash + 1));
        existing = slash == 0 ? QStringLiteral("/") : existing.left(slash);
    }
    int parent = ::open(QFile::encodeName(existing).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
        error = static_cast<unsigned>(errno);
        return false;
    }
    if (::fstat(parent, &status) != 0 || !writableBy(status, uid, groups)) {
        error = S_ISDIR(status.st_mode) ? EACCES : ENOTDIR;
        ::close(parent);
        return false;
    }
    gid_t const gid = groups.isEmpty() ? static_cast<gid_t>(-1) : static_cast<gid_t>(groups.first());
    for (QString const& level : missing) {
        QByteArray const name = QFile::encodeName(level);
        bool const madeHere = ::mkdirat(parent, name.constData(), static_cast<mode_t>(mode)) == 0;
        if (!madeHere && errno != EEXIST) {
            error = static_cast<unsigned>(errno);
            ::close(parent);
            return false;
        }
        int const made = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int const failure = errno;
        ::close(parent);
        if (made < 0) {
            error = static_cast<unsigned>(failure);
            return false;
        }
        parent = made;
        // A level someone else made meanwhile must still be one uid may
        // write into; one this call made becomes uid's.
        if (::fstat(parent, &status) != 0 ||
            (madeHere && uid != ::geteuid() && status.st_uid == ::geteuid() && ::fchown(parent, uid, gid) != 0) ||
            ::fstat(parent, &status) != 0 || !writableBy(status, uid, groups)) {
            error = EACCES;
            ::close(parent);
            return false;
        }
    }
    ::close(parent);
    return true;
}

} // namespace Quarn::Platform
