#include "platform/treeremoval.h"

#include "platform/filenames.h"


#include <cerrno>
#include <cstdint>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace Quarn::Platform {

namespace {

bool isDots(char const* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The type and mount of name under directory (the directory itself for an
// empty name), never following a link.
bool look(int directory, char const* name, struct statx& status)
{
    int const flags = AT_SYMLINK_NOFOLLOW | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
    return statx(directory, name, flags, STATX_TYPE | STATX_MNT_ID, &status) == 0 &&
           (status.stx_mask & STATX_MNT_ID) != 0;
}

// Empties the open directory handle (taken over and closed here), which
// lies on mount. Entries are removed while the listing runs, which never
// skips one that was there when it began.
void emptyOpen(int handle, std::uint64_t mount, unsigned depth, TreeRemovalS& removal)
{
    DIR* const stream = fdopendir(handle);
    if (stream == nullptr) {
        ::close(handle);
        ++removal.muiLeft;
        return;
    }
    int const directory = dirfd(stream);
    while (dirent const* entry = readdir(stream)) {
        char const* name = entry->d_name;
        if (isDots(name))
            continue;
        struct statx status {};
        if (!look(directory, name, status)) {
            ++removal.muiLeft;
            continue;
        }
        if (!S_ISDIR(status.stx_mode)) {
            if (unlinkat(directory, name, 0) == 0)
                ++removal.muiRemoved;
            else
                ++removal.muiLeft;
            continue;
        }
        if (status.stx_mnt_id != mount || depth + 1 >= MAXIMUM_REMOVAL_DEPTH) {
            ++removal.muiLeft;
            continue;
        }
        // The entry may have been swapped for a link since it was looked at:
        // opening never follows one, and what opened must still be a
        // directory of this mount.
        int const child = openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct statx opened {};
        if (child < 0 || !look(child, "", opened) || !S_ISDIR(opened.stx_mode) || opened.stx_mnt_id != mount) {
            if (child >= 0)
                ::close(child);
            ++removal.muiLeft;
            continue;
        }
        emptyOpen(child, mount, depth + 1, removal);
        if (unlinkat(directory, name, AT_REMOVEDIR) == 0)
            ++removal.muiRemoved;
        else
            ++removal.muiLeft;
    }
    closedir(stream);
}

} // namespace

bool emptyDirectory(QString const& directory, TreeRemovalS& removal, unsigned& error)
{
    removal = TreeRemovalS();
    error = 0;
    QByteArray const path = Quarn::Platform::fileNameToBytes(directory);
    int const handle = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0) {
        error = static_cast<unsigned>(errno);
        return false;
    }
    struct statx status {};
    if (!look(handle, "", status)) {
        error = static_cast<unsigned>(errno == 0 ? ENOTSUP : errno);
        ::close(handle);
        return false;
    }
    emptyOpen(handle, status.stx_mnt_id, 0, removal);
    return true;
}

bool isReadOnlyPlace(QString const& path)
{
    QByteArray const name = Quarn::Platform::fileNameToBytes(path);
    struct statvfs system {};
    if (statvfs(name.constData(), &system) != 0)
        return false;
    if ((system.f_flag & ST_RDONLY) != 0)
        return true;
    return access(name.constData(), W_OK) != 0;
}

} // namespace Quarn::Platform
