/*
 * Opens files and directories below a root so that neither a symbolic link nor a ".." in the
 * relative path can lead elsewhere. Names are checked as text first, then the kernel resolves the
 * whole path in one openat2 call, or walk() opens it step by step where that call does not exist.
 * The overloads that take a root path open it, delegate to the descriptor overloads and close it
 * again. Returned descriptors belong to the caller, while a root passed as a descriptor is never
 * closed here.
 */
#include "platform/beneathroot.h"

#include "platform/filenames.h"

#include <QStringList>

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Quarn::Platform {

namespace {

QChar const SEPARATOR = QLatin1Char('/');

int openRoot(QString const& root, unsigned& error)
{
    int const handle = ::open(Quarn::Platform::fileNameToBytes(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle < 0)
        error = static_cast<unsigned>(errno);
    return handle;
}

// One component at a time, never following a link: for kernels without
// openat2.
int walk(int base, QStringList const& components, int flags, unsigned mode)
{
    int current = base;
    for (qsizetype i = 0; i < components.size(); ++i) {
        QByteArray const name = Quarn::Platform::fileNameToBytes(components.at(i));
        bool const last = i + 1 == components.size();
        // Intermediate directories are opened with O_PATH, which needs search permission but no
        // read permission; only the last component gets the caller's flags.
        int const stepFlags = last ? flags | O_NOFOLLOW | O_CLOEXEC : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int const next = ::openat(current, name.constData(), stepFlags, mode);
        // close() may overwrite errno, so the result of openat is kept first.
        int const saved = errno;
        // base is the caller's, so only descriptors opened by this loop are closed.
        if (current != base)
            ::close(current);
        if (next < 0) {
            errno = saved;
            return -1;
        }
        current = next;
    }
    return current;
}

int resolve(int base, QString const& relative, int flags, unsigned mode)
{
    open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 fails with EINVAL for a nonzero mode when nothing can be created. O_TMPFILE includes
    // the O_DIRECTORY bit, so the full mask is compared; a plain O_DIRECTORY open would otherwise
    // match.
    how.mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    QByteArray const path = Quarn::Platform::fileNameToBytes(relative);
    for (;;) {
        long const handle = syscall(SYS_openat2, base, path.constData(), &how, sizeof how);
        if (handle >= 0)
            return static_cast<int>(handle);
        if (errno == EINTR || errno == EAGAIN)
            continue;
        if (errno == ENOSYS)
            return walk(base, relative.split(SEPARATOR), flags, static_cast<unsigned>(how.mode));
        return -1;
    }
}

} // namespace

// A NUL is refused because the system call would stop at it: "a", NUL, "b" would open "a".
bool isPlainName(QString const& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") && !name.contains(SEPARATOR) &&
           !name.contains(QChar(0));
}

bool isPlainRelativePath(QString const& relative)
{
    if (relative.isEmpty())
        return true;
    // split keeps empty parts, so "/a", "a//b" and "a/" each give an empty component and are
    // refused.
    for (QString const& component : relative.split(SEPARATOR)) {
        if (!isPlainName(component))
            return false;
    }
    return true;
}

int openBeneath(int root, QString const& relative, int flags, unsigned mode, unsigned& error)
{
    error = 0;
    // Any negative root is refused, AT_FDCWD included, so a path is never resolved against the
    // working directory.
    if (root < 0 || !isPlainRelativePath(relative)) {
        error = root < 0 ? EBADF : EINVAL;
        return -1;
    }
    int const handle = resolve(root, relative.isEmpty() ? QStringLiteral(".") : relative, flags, mode);
    if (handle < 0)
        error = static_cast<unsigned>(errno);
    return handle;
}

int openBeneath(QString const& root, QString const& relative, int flags, unsigned mode, unsigned& error)
{
    error = 0;
    if (!isPlainRelativePath(relative)) {
        error = EINVAL;
        return -1;
    }
    int const base = openRoot(root, error);
    if (base < 0)
        return -1;
    int const handle = openBeneath(base, relative, flags, mode, error);
    ::close(base);
    return handle;
}

int openParentBeneath(int root, QString const& relative, QByteArray& name, unsigned& error)
{
    name.clear();
    if (relative.isEmpty() || !isPlainRelativePath(relative)) {
        error = EINVAL;
        return -1;
    }
    // "a/b/c" opens "a/b" and names "c"; for "c" alone last is -1, so the root itself is opened
    // and mid(0) gives the whole string.
    qsizetype const last = relative.lastIndexOf(SEPARATOR);
    int const handle =
        openBeneath(root, last < 0 ? QString() : relative.left(last), O_RDONLY | O_DIRECTORY, 0, error);
    if (handle >= 0)
        name = Quarn::Platform::fileNameToBytes(relative.mid(last + 1));
    return handle;
}

int openParentBeneath(QString const& root, QString const& relative, QByteArray& name, unsigned& error)
{
    name.clear();
    // Checked before the root is opened, so a bad path gives EINVAL even when the root does not
    // exist.
    if (relative.isEmpty() || !isPlainRelativePath(relative)) {
        error = EINVAL;
        return -1;
    }
    int const base = openRoot(root, error);
    if (base < 0)
        return -1;
    int const handle = openParentBeneath(base, relative, name, error);
    ::close(base);
    return handle;
}

int openDirectoryPath(QString const& path, QStringList& missing, unsigned& error)
{
    error = 0;
    missing.clear();
    if (!path.startsWith(SEPARATOR) || !isPlainRelativePath(path.mid(1))) {
        error = EINVAL;
        return -1;
    }
    int current = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (current < 0) {
        error = static_cast<unsigned>(errno);
        return -1;
    }
    // For "/" the remainder is empty; skipping empty parts leaves no components, and the root
    // directory is returned.
    QStringList const components = path.mid(1).split(SEPARATOR, Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < components.size(); ++i) {
        QByteArray const name = Quarn::Platform::fileNameToBytes(components.at(i));
        // O_RDONLY rather than O_PATH, since any of these directories may be the one returned.
        int const next = ::openat(current, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // With only /srv present, "/srv/a/b" returns /srv still open and missing as "a", "b". This
        // counts as success, so callers must look at missing as well as the descriptor.
        if (next < 0 && errno == ENOENT) {
            missing = components.mid(i);
            return current;
        }
        int const saved = errno;
        ::close(current);
        if (next < 0) {
            error = static_cast<unsigned>(saved);
            return -1;
        }
        current = next;
    }
    return current;
}

} // namespace Quarn::Platform
