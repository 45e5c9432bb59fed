#include "filterdriver/fuse/qfmirrorcache.h"

#include "filterdriver/fuse/qffuse.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qfmirrorfile.h"
#include "filterdriver/fuse/qfnames.h"
#include "filterdriver/fuse/qfvolume.h"

#include <cstdint>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// Tells the kernel notify(session, node) about the node of the backing
// object (dev, ino) in the volume mounted at mountPoint; nothing when the
// kernel has no node for it. The notice is sent under the volume's notice
// lock alone: the kernel may wait for requests in flight on the object's
// directory, and their serving threads may take the volumes' lock. A
// detach takes the notice lock before it ends the session, so the session
// outlives the notice.
template <typename Notify>
void withNode(std::string const& mountPoint, struct stat const& object, Notify const& notify)
{
    std::unique_lock<std::mutex> notices;
    fuse_session* session = nullptr;
    fuse_ino_t node = 0;
    {
        std::lock_guard<std::mutex> lock(gQfDriverGlobals.moVolumesLock);
        for (auto const& volume : gQfDriverGlobals.mtVolumes) {
            if (volume->msMountPoint != mountPoint || volume->mpoSession == nullptr || !volume->mbMounted ||
                volume->mbEnded.load())
                continue;
            {
                std::lock_guard<std::mutex> nodes(volume->moNodeLock);
                if (volume->moRoot.muiDevice == object.st_dev && volume->moRoot.muiInode == object.st_ino) {
                    node = FUSE_ROOT_ID;
                } else {
                    auto const found = volume->mtNodes.find(std::make_pair(object.st_dev, object.st_ino));
                    if (found != volume->mtNodes.end())
                        node = static_cast<fuse_ino_t>(reinterpret_cast<std::uintptr_t>(found->second));
                }
            }
            if (node != 0) {
                // A volume still listed is not being detached.
                notices = std::unique_lock<std::mutex>(volume->moNoticeLock);
                session = volume->mpoSession;
            }
            break;
        }
    }
    // A node forgotten meanwhile is one the kernel no longer caches: it
    // answers the notice with an error, which changes nothing.
    if (session != nullptr)
        notify(session, node);
}

} // namespace

void QfMirrorDropCachedObject(QfMirrorHandle const& handle)
{
    struct stat object {};
    if (handle.miFile < 0 || fstat(handle.miFile, &object) != 0)
        return;
    withNode(handle.msVolume, object,
             [](fuse_session* session, fuse_ino_t node) { fuse_lowlevel_notify_inval_inode(session, node, 0, 0); });
}

void QfMirrorDropCachedName(QfMirrorHandle const& handle, std::string const& relative)
{
    if (handle.miVolume < 0 || relative.empty() || relative == ".")
        return;
    std::string path = relative;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::size_t const slash = path.rfind('/');
    std::string const parent = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    std::string const name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return;
    struct stat directory {};
    if (fstatat(handle.miVolume, parent.c_str(), &directory, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(directory.st_mode))
        return;
    // The name's entry, then the directory's attributes and listing. The
    // kernel may forget the entry's node at once, while a request still
    // uses it: the node's descriptor cache frees it only after that use.
    withNode(handle.msVolume, directory, [&name](fuse_session* session, fuse_ino_t node) {
        fuse_lowlevel_notify_inval_entry(session, node, name.c_str(), name.size());
        fuse_lowlevel_notify_inval_inode(session, node, 0, 0);
    });
}

void QfMirrorDropCachedPath(QfMirrorHandle const& handle, std::string const& path)
{
    std::string const& mount = handle.msVolume;
    if (mount.empty() || path.compare(0, mount.size(), mount) != 0)
        return;
    std::string relative = mount == "/" ? path : path.substr(mount.size());
    std::size_t const first = relative.find_first_not_of('/');
    if (first == std::string::npos)
        return;
    QfMirrorDropCachedName(handle, relative.substr(first));
}
