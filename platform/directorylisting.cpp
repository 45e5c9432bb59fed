#include "platform/directorylisting.h"

#include "platform/filenames.h"


#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quarn::Platform {

namespace {

bool isDots(char const* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

int openDirectory(QString const& directory, unsigned& error)
{
    QByteArray const path = Quarn::Platform::fileNameToBytes(directory);
    int const handle = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0)
        error = static_cast<unsigned>(errno);
    return handle;
}

void fill(struct stat const& data, DirectoryEntryS& entry)
{
    entry.muiMode = data.st_mode;
    entry.muiSize = static_cast<std::uint64_t>(data.st_size);
    entry.muiAllocated = static_cast<std::uint64_t>(data.st_blocks) * 512u;
    entry.muiDevice = data.st_dev;
    entry.muiInode = data.st_ino;
    entry.muiLinks = static_cast<unsigned>(data.st_nlink);
    entry.miModified = data.st_mtim.tv_sec;
    entry.muiModifiedNanoseconds = static_cast<unsigned>(data.st_mtim.tv_nsec);
    entry.muiOwner = data.st_uid;
}

bool status(int directory, char const* name, DirectoryEntryS& entry)
{
    struct stat data {};
    if (fstatat(directory, name, &data, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    fill(data, entry);
    return true;
}

} // namespace

bool isDirectoryEntry(DirectoryEntryS const& entry)
{
    return S_ISDIR(entry.muiMode);
}

bool isRegularFileEntry(DirectoryEntryS const& entry)
{
    return S_ISREG(entry.muiMode);
}

bool isSymbolicLinkEntry(DirectoryEntryS const& entry)
{
    return S_ISLNK(entry.muiMode);
}

QString specialFileKind(unsigned mode)
{
    if (S_ISFIFO(mode))
        return QStringLiteral("FIFO");
    if (S_ISSOCK(mode))
        return QStringLiteral("socket");
    if (S_ISCHR(mode))
        return QStringLiteral("character device");
    if (S_ISBLK(mode))
        return QStringLiteral("block device");
    return QString();
}

bool listDirectory(QString const& directory, QList<DirectoryEntryS>& entries, unsigned& error)
{
    entries.clear();
    error = 0;
    int const handle = openDirectory(directory, error);
    if (handle < 0)
        return false;
    DIR* const stream = fdopendir(handle);
    if (stream == nullptr) {
        error = static_cast<unsigned>(errno);
        ::close(handle);
        return false;
    }
    int const descriptor = dirfd(stream);
    for (;;) {
        errno = 0;
        dirent const* const item = readdir(stream);
        if (item == nullptr) {
            error = static_cast<unsigned>(errno);
            break;
        }
        if (isDots(item->d_name))
            continue;
        DirectoryEntryS entry;
        entry.mqName = QByteArray(item->d_name);
        if (!status(descriptor, item->d_name, entry)) {
            if (errno == ENOENT)
                continue;
            error = static_cast<unsigned>(errno);
            break;
        }
        entries.append(std::move(entry));
    }
    closedir(stream);
    if (error != 0) {
        entries.clear();
        return false;
    }
    return true;
}

bool lookUpEntry(QString const& directory, QByteArray const& name, DirectoryEntryS& entry, unsigned& error)
{
    error = 0;
    if (name.isEmpty() || name.contains('/') || name == "." || name == "..") {
        error = EINVAL;
        return false;
    }
    int const handle = openDirectory(directory, error);
    if (handle < 0)
        return false;
    entry = DirectoryEntryS();
    entry.mqName = name;
    bool const found = status(handle, name.constData(), entry);
    if (!found)
        error = static_cast<unsigned>(errno);
    ::close(handle);
    return found;
}

bool pathStatus(QString const& path, bool followLink, DirectoryEntryS& entry, unsigned& error)
{
    QByteArray const name = Quarn::Platform::fileNameToBytes(path);
    if (name.isEmpty() || name.contains('\0')) {
        error = name.isEmpty() ? ENOENT : EINVAL;
        return false;
    }
    struct stat data {};
    int const result = followLink ? ::stat(name.constData(), &data) : ::lstat(name.constData(), &data);
    if (result != 0) {
        error = static_cast<unsigned>(errno);
        return false;
    }
    entry = DirectoryEntryS();
    qsizetype const slash = name.lastIndexOf('/');
    entry.mqName = slash < 0 ? name : name.mid(slash + 1);
    fill(data, entry);
    return true;
}

bool openFileStatus(int descriptor, DirectoryEntryS& entry, unsigned& error)
{
    struct stat data {};
    if (::fstat(descriptor, &data) != 0) {
        error = static_cast<unsigned>(errno);
        return false;
    }
    entry = DirectoryEntryS();
    fill(data, entry);
    return true;
}

} // namespace Quarn::Platform
