/*
 * Keeps client objects as files by walking descriptors instead of joining path strings. Client
 * paths are cut into checked components, openFolder goes down from the root through application
 * and user to the parent folder, and the last component is then handled relative to that
 * descriptor. Uploads pass through begin, append and commit, or abandon, with the state in a
 * Pending that the caller holds; write does the whole sequence for data already in memory. The
 * store itself keeps just the root's descriptor. System errors are turned into ResultE close to
 * the call that failed, since a later call may change errno.
 */
#include "quarncloud/objectstore.h"

#include <QFile>

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The slash test matters for application and user, which reach openFolder without going through
// split. Length is counted in UTF-8 bytes, not characters: 128 letters of two bytes each make 256
// and are refused.
bool safeComponent(QString const& component)
{
    return !component.isEmpty() && component != QLatin1String(".") && component != QLatin1String("..") &&
           !component.contains(QChar(0)) && !component.contains(QLatin1Char('/')) && component.toUtf8().size() <= 255;
}

// Reads the current errno, so it has to run before a close or another call that could overwrite
// it.
ObjectStore::ResultE fromErrno()
{
    switch (errno) {
    case ENOENT:
    case ENOTDIR:
        return ObjectStore::eNotFound;
    case ELOOP:
        return ObjectStore::eBadPath;
    case ENOTEMPTY:
    case EEXIST:
        return ObjectStore::eNotEmpty;
    default:
        return ObjectStore::eIoError;
    }
}

// Removes everything below the folder fd, never following a link.
bool removeTree(int fd)
{
    // On success the stream takes over fd and closedir closes it; on failure it is still ours to
    // close. Either way the caller must not use or close fd after the call.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        // Examined without following links, so a link to a folder falls in the last branch and is
        // itself unlinked while its target stays.
        struct stat info {};
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            int const child = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // The recursive call stands before ok, so that an earlier failure doesn't stop it: as
            // much as possible is removed and the failure is still reported. O_NOFOLLOW above
            // covers an entry replaced by a link since it was examined.
            ok = child >= 0 && removeTree(child) && ok;
            ok = ::unlinkat(::dirfd(dir), entry->d_name, AT_REMOVEDIR) == 0 && ok;
        } else {
            ok = ::unlinkat(::dirfd(dir), entry->d_name, 0) == 0 && ok;
        }
    }
    ::closedir(dir);
    return ok;
}

} // namespace

// A root that can't be opened leaves miRoot at -1, which the caller finds out through isValid.
ObjectStore::ObjectStore(QString const& root)
{
    miRoot = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

ObjectStore::~ObjectStore()
{
    if (miRoot >= 0)
        ::close(miRoot);
}

// Repeated, leading and trailing slashes are dropped: "/a//b/" gives a and b. Both "" and "/" give
// an empty list and true, meaning the account's own folder, so methods that need a last component
// must test for that. After false the list may hold the components before the bad one.
bool ObjectStore::split(QString const& path, QStringList& components)
{
    components.clear();
    if (path.contains(QLatin1Char('\\')) || path.contains(QChar(0)))
        return false;
    for (QString const& component : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (!safeComponent(component))
            return false;
        components << component;
    }
    return true;
}

// Holds one descriptor at a time, opening the next folder relative to it and then closing it. On
// success the caller owns the returned descriptor. With create, missing folders are made along the
// way, including those of the application and the user, and those made before a failure stay.
int ObjectStore::openFolder(QString const& application, QString const& user, QStringList const& components,
                            bool create, ResultE& result)
{
    result = eOk;
    if (!safeComponent(application) || !safeComponent(user)) {
        result = eBadPath;
        return -1;
    }
    QStringList const all = QStringList{application, user} + components;
    // A duplicate, so that the loop can close its current descriptor without closing the root.
    // With an invalid root this is -1, and the first step below fails with eIoError.
    int fd = ::dup(miRoot);
    for (QString const& component : all) {
        QByteArray const name = QFile::encodeName(component);
        // An existing entry is fine at this point; whether it is really a folder is settled by the
        // openat that follows.
        if (create && ::mkdirat(fd, name.constData(), 0750) != 0 && errno != EEXIST) {
            result = fromErrno();
            ::close(fd);
            return -1;
        }
        int const next = ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Saved because the close may change errno before the failure is judged.
        int const saved = errno;
        ::close(fd);
        if (next < 0) {
            errno = saved;
            // Opening a link with O_DIRECTORY and O_NOFOLLOW can fail with either code, depending
            // on the system, so both count as a bad path.
            result = (saved == ELOOP || saved == ENOTDIR) ? eBadPath : fromErrno();
            if (saved == ENOTDIR) {
                // A file or a link where a folder should be.
                result = eBadPath;
            }
            return -1;
        }
        fd = next;
    }
    return fd;
}

// Creating a folder that already exists succeeds, and missing parents are made too. The empty path
// creates the account's folder.
ObjectStore::ResultE ObjectStore::createDir(QString const& application, QString const& user, QString const& path)
{
    QStringList components;
    if (!split(path, components))
        return eBadPath;
    ResultE result = eOk;
    int const fd = openFolder(application, user, components, true, result);
    if (fd >= 0)
        ::close(fd);
    return result;
}

ObjectStore::ResultE ObjectStore::deleteDir(QString const& application, QString const& user, QString const& path)
{
    QStringList components;
    // The empty path is refused, so a client can't delete its whole account folder this way.
    if (!split(path, components) || components.isEmpty())
        return eBadPath;
    QString const last = components.takeLast();
    ResultE result = eOk;
    int const parent = openFolder(application, user, components, false, result);
    if (parent < 0)
        return result;
    QByteArray const name = QFile::encodeName(last);
    int const fd = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A plain file or a link under this name gives eBadPath, not eNotFound.
        result = errno == ENOENT ? eNotFound : eBadPath;
        ::close(parent);
        return result;
    }
    // The folder itself goes last, as it must be empty by then. A failure partway gives eIoError
    // with the contents possibly already partly removed.
    bool const ok = removeTree(fd) && ::unlinkat(parent, name.constData(), AT_REMOVEDIR) == 0;
    ::close(parent);
    return ok ? eOk : eIoError;
}

ObjectStore::ResultE ObjectStore::deleteFile(QString const& application, QString const& user, QString const& path)
{
    QStringList components;
    if (!split(path, components) || components.isEmpty())
        return eBadPath;
    QString const last = components.takeLast();
    ResultE result = eOk;
    int const parent = openFolder(application, user, components, false, result);
    if (parent < 0)
        return result;
    QByteArray const name = QFile::encodeName(last);
    struct stat info {};
    // The type is checked first in order to tell the cases apart: a link is a bad path, while a
    // folder is reported as not found.
    if (::fstatat(parent, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        ::close(parent);
        return eNotFound;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(parent);
        return S_ISLNK(info.st_mode) ? eBadPath : eNotFound;
    }
    result = ::unlinkat(parent, name.constData(), 0) == 0 ? eOk : fromErrno();
    ::close(parent);
    return result;
}

ObjectStore::ResultE ObjectStore::info(QString const& application, QString const& user, QString const& path,
                                       bool& isFile, quint64& size, QString& name)
{
    QStringList components;
    if (!split(path, components))
        return eBadPath;
    // The account's folder has no last component to look up, so it is answered here as "/". It
    // isn't created by asking: an account that has stored nothing yet gets eNotFound.
    if (components.isEmpty()) {
        ResultE result = eOk;
        int const fd = openFolder(application, user, components, false, result);
        if (fd < 0)
            return result;
        ::close(fd);
        isFile = false;
        size = 0;
        name = QStringLiteral("/");
        return eOk;
    }
    QString const last = components.takeLast();
    ResultE result = eOk;
    int const parent = openFolder(application, user, components, false, result);
    if (parent < 0)
        return result;
    struct stat info {};
    int const rc = ::fstatat(parent, QFile::encodeName(last).constData(), &info, AT_SYMLINK_NOFOLLOW);
    ::close(parent);
    if (rc != 0)
        return eNotFound;
    if (S_ISLNK(info.st_mode))
        return eBadPath;
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
        return eNotFound;
    isFile = S_ISREG(info.st_mode);
    // Folders report 0, as the size the system keeps for a directory says nothing about its
    // contents.
    size = isFile ? static_cast<quint64>(info.st_size) : 0;
    name = last;
    return eOk;
}

// On eOk the Pending owns two descriptors and a temporary file, and has to be ended by commit or
// abandon. On another result it is left untouched. Folders made for the upload remain even when it
// is abandoned.
ObjectStore::ResultE ObjectStore::begin(QString const& application, QString const& user, QString const& folder,
                                        QString const& name, Pending& pending)
{
    QStringList components;
    QStringList nameParts;
    // The name must come down to one component: "a/b" is refused, while "/a" passes as a.
    if (!split(folder, components) || !split(name, nameParts) || nameParts.size() != 1)
        return eBadPath;
    ResultE result = eOk;
    int const parent = openFolder(application, user, components, true, result);
    if (parent < 0)
        return result;
    QByteArray const target = QFile::encodeName(nameParts.first());
    struct stat existing {};
    // An existing regular file is allowed and stays readable until the rename in commit replaces
    // it. A folder of that name gives eExists.
    if (::fstatat(parent, target.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(existing.st_mode)) {
        ::close(parent);
        return S_ISLNK(existing.st_mode) ? eBadPath : eExists;
    }
    unsigned char random[8];
    RAND_bytes(random, sizeof random);
    QByteArray const temporary =
        ".upload-" + QByteArray(reinterpret_cast<char const*>(random), sizeof random).toHex() + ".tmp";
    // Created in the target's own folder, so the later rename stays within one file system. O_EXCL
    // makes a name already in use fail instead of overwriting another upload.
    int const fd = ::openat(parent, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        ::close(parent);
        return eIoError;
    }
    pending.folder = parent;
    pending.file = fd;
    pending.temporary = temporary;
    pending.target = target;
    pending.failed = false;
    return eOk;
}

// Reports nothing itself: a write error sets failed, later data is then ignored, and commit
// returns the error. Callers can go on feeding data without checking.
void ObjectStore::append(Pending& pending, char const* data, qsizetype size)
{
    qsizetype done = 0;
    while (!pending.failed && pending.file >= 0 && done < size) {
        // A write may take less than asked for, so the next one goes on from done.
        ssize_t const n = ::write(pending.file, data + done, static_cast<size_t>(size - done));
        if (n <= 0 && errno != EINTR)
            pending.failed = true;
        done += n > 0 ? n : 0;
    }
}

ObjectStore::ResultE ObjectStore::commit(Pending& pending)
{
    if (pending.file < 0)
        return eIoError;
    // Synced before the rename, so that the final name isn't given to data still waiting to be
    // written.
    bool ok = !pending.failed && ::fsync(pending.file) == 0;
    // The close stands first so that it runs even when the sync has failed.
    ok = ::close(pending.file) == 0 && ok;
    pending.file = -1;
    ok = ok && ::renameat(pending.folder, pending.temporary.constData(), pending.folder, pending.target.constData()) == 0;
    if (!ok)
        ::unlinkat(pending.folder, pending.temporary.constData(), 0);
    ::close(pending.folder);
    // With both descriptors at -1, a later abandon does nothing.
    pending.folder = -1;
    return ok ? eOk : eIoError;
}

// May be called twice, or on a Pending that was never begun, as both descriptors are tested and
// then reset.
void ObjectStore::abandon(Pending& pending)
{
    if (pending.file >= 0)
        ::close(pending.file);
    if (pending.folder >= 0) {
        ::unlinkat(pending.folder, pending.temporary.constData(), 0);
        ::close(pending.folder);
    }
    pending.file = -1;
    pending.folder = -1;
}

ObjectStore::ResultE ObjectStore::write(QString const& application, QString const& user, QString const& folder,
                                        QString const& name, char const* data, qsizetype size)
{
    Pending pending;
    ResultE const result = begin(application, user, folder, name, pending);
    if (result != eOk)
        return result;
    // Errors in here surface in commit, which also removes the temporary file, so abandon isn't
    // needed.
    append(pending, data, size);
    return commit(pending);
}

// On eOk the caller owns fd and must close it; size is set only then.
ObjectStore::ResultE ObjectStore::open(QString const& application, QString const& user, QString const& path, int& fd,
                                       quint64& size)
{
    fd = -1;
    QStringList components;
    if (!split(path, components) || components.isEmpty())
        return eBadPath;
    QString const last = components.takeLast();
    ResultE result = eOk;
    int const parent = openFolder(application, user, components, false, result);
    if (parent < 0)
        return result;
    fd = ::openat(parent, QFile::encodeName(last).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    int const saved = errno;
    ::close(parent);
    if (fd < 0)
        return saved == ELOOP ? eBadPath : eNotFound;
    struct stat info {};
    // Asked of the open descriptor and not of the name, so type and size belong to the very file
    // that will be read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        fd = -1;
        return eNotFound;
    }
    size = static_cast<quint64>(info.st_size);
    return eOk;
}
