#include "filterdriver/fuse/qfoperations.h"

#include "filterdriver/fuse/qfvolume.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Attributes and names are cached by the kernel this long (seconds). All
// changes reach the backing tree through the mount, so the cache only saves
// round trips.
constexpr double CACHE_TIMEOUT = 1.0;

QfVolumeContext& volumeOf(fuse_req_t request)
{
    return *static_cast<QfVolumeContext*>(fuse_req_userdata(request));
}

QfNode& nodeOf(fuse_req_t request, fuse_ino_t inode)
{
    if (inode == FUSE_ROOT_ID)
        return volumeOf(request).moRoot;
    return *reinterpret_cast<QfNode*>(static_cast<std::uintptr_t>(inode));
}

int fdOf(fuse_req_t request, fuse_ino_t inode)
{
    return nodeOf(request, inode).miFd;
}

// The name through which the system reopens a node's handle.
struct ProcName {
    char mszText[40];
    explicit ProcName(int fd) { std::snprintf(mszText, sizeof mszText, "/proc/self/fd/%d", fd); }
};

// An open directory.
struct DirectoryHandle {
    DIR* mpoDirectory = nullptr;
    dirent* mpoEntry = nullptr;
    off_t miOffset = 0;
};

DirectoryHandle* directoryOf(fuse_file_info* info)
{
    return reinterpret_cast<DirectoryHandle*>(static_cast<std::uintptr_t>(info->fh));
}

// Makes the serving thread's file-system identity the caller's while data
// are written for it, so that the space a file system keeps for root is not
// the caller's to use (the kernel judges by the writer's identity).
class CallerIdentity {
public:
    explicit CallerIdentity(fuse_req_t request)
    {
        fuse_ctx const* caller = fuse_req_ctx(request);
        setfsgid(caller->gid);
        setfsuid(caller->uid);
    }
    ~CallerIdentity()
    {
        setfsuid(0);
        setfsgid(0);
    }
    CallerIdentity(CallerIdentity const&) = delete;
    CallerIdentity& operator=(CallerIdentity const&) = delete;
};

// Looks a name up under parent and takes one kernel lookup on its node.
int lookupEntry(fuse_req_t request, fuse_ino_t parent, char const* name, fuse_entry_param& entry)
{
    std::memset(&entry, 0, sizeof entry);
    entry.attr_timeout = CACHE_TIMEOUT;
    entry.entry_timeout = CACHE_TIMEOUT;
    int const fd = openat(fdOf(request, parent), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    if (fstatat(fd, "", &entry.attr, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
        int const error = errno;
        close(fd);
        return error;
    }
    QfVolumeContext& volume = volumeOf(request);
    std::pair<dev_t, ino_t> const key(entry.attr.st_dev, entry.attr.st_ino);
    QfNode* node = nullptr;
    {
        std::lock_guard<std::mutex> lock(volume.moNodeLock);
        auto const found = volume.mtNodes.find(key);
        if (found != volume.mtNodes.end()) {
            node = found->second;
            ++node->muiLookups;
        } else {
            node = new (std::nothrow) QfNode;
            if (node != nullptr) {
                node->miFd = fd;
                node->muiDevice = key.first;
                node->muiInode = key.second;
                node->muiLookups = 1;
                volume.mtNodes.emplace(key, node);
            }
        }
    }
    if (node == nullptr) {
        close(fd);
        return ENOMEM;
    }
    if (node->miFd != fd)
        close(fd);
    entry.ino = reinterpret_cast<std::uintptr_t>(node);
    return 0;
}

void forgetOne(fuse_req_t request, fuse_ino_t inode, std::uint64_t lookups)
{
    if (inode == FUSE_ROOT_ID)
        return;
    QfVolumeContext& volume = volumeOf(request);
    QfNode* node = &nodeOf(request, inode);
    std::lock_guard<std::mutex> lock(volume.moNodeLock);
    node->muiLookups = lookups >= node->muiLookups ? 0 : node->muiLookups - lookups;
    if (node->muiLookups == 0) {
        volume.mtNodes.erase({node->muiDevice, node->muiInode});
        close(node->miFd);
        delete node;
    }
}

// Files the daemon creates for a caller become the caller's: owner the
// caller, group the caller's unless the directory passes its own on
// (set-group-id directories). Set-id bits that the change of owner cleared
// are put back when the caller keeps the group. fd is the new object's own
// descriptor, or -1 to change it by name under parentFd.
int giveToCaller(fuse_req_t request, int parentFd, char const* name, int fd, mode_t mode)
{
    fuse_ctx const* caller = fuse_req_ctx(request);
    struct stat parent {};
    struct stat created {};
    if (fstat(parentFd, &parent) != 0)
        return errno;
    int const result = fd >= 0 ? fstat(fd, &created) : fstatat(parentFd, name, &created, AT_SYMLINK_NOFOLLOW);
    if (result != 0)
        return errno;
    uid_t const uid = caller->uid;
    gid_t const gid = (parent.st_mode & S_ISGID) != 0 ? created.st_gid : caller->gid;
    if (created.st_uid == uid && created.st_gid == gid)
        return 0;
    int const changed = fd >= 0 ? fchown(fd, uid, gid) : fchownat(parentFd, name, uid, gid, AT_SYMLINK_NOFOLLOW);
    if (changed != 0)
        return errno;
    mode_t const setIds = mode & (S_ISUID | S_ISGID) & ~caller->umask;
    if (setIds != 0 && !S_ISLNK(created.st_mode) && gid == caller->gid) {
        mode_t const wanted = (created.st_mode & 07777) | setIds;
        int const restored = fd >= 0 ? fchmod(fd, wanted) : fchmodat(parentFd, name, wanted, 0);
        if (restored != 0)
            return errno;
    }
    return 0;
}

// The mask the caller's creations get: the kernel hands it over instead of
// applying it, so that default access lists of directories can apply. Each
// serving thread has file-system attributes of its own.
void takeCallerMask(fuse_req_t request)
{
    umask(fuse_req_ctx(request)->umask);
}

void replyEntryAfterCreate(fuse_req_t request, fuse_ino_t parent, char const* name)
{
    fuse_entry_param entry;
    int const error = lookupEntry(request, parent, name, entry);
    if (error != 0)
        fuse_reply_err(request, error);
    else
        fuse_reply_entry(request, &entry);
}

void qfInit(void* userdata, fuse_conn_info* connection)
{
    (void)userdata;
    // Set-id bits must fall on writes by other users: the kernel takes care
    // of it only when the file system does not claim to.
    connection->want &= ~FUSE_CAP_HANDLE_KILLPRIV;
    if ((connection->capable & FUSE_CAP_DONT_MASK) != 0)
        connection->want |= FUSE_CAP_DONT_MASK;
    if ((connection->capable & FUSE_CAP_POSIX_ACL) != 0)
        connection->want |= FUSE_CAP_POSIX_ACL;
    if ((connection->capable & FUSE_CAP_SPLICE_WRITE) != 0)
        connection->want |= FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE;
}

void qfLookup(fuse_req_t request, fuse_ino_t parent, char const* name)
{
    fuse_entry_param entry;
    int const error = lookupEntry(request, parent, name, entry);
    if (error != 0)
        fuse_reply_err(request, error);
    else
        fuse_reply_entry(request, &entry);
}

void qfForget(fuse_req_t request, fuse_ino_t inode, std::uint64_t lookups)
{
    forgetOne(request, inode, lookups);
    fuse_reply_none(request);
}

void qfForgetMulti(fuse_req_t request, std::size_t count, fuse_forget_data* forgets)
{
    for (std::size_t i = 0; i < count; ++i)
        forgetOne(request, forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(request);
}

void qfGetattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info)
{
    (void)info;
    struct stat attributes {};
    if (fstatat(fdOf(request, inode), "", &attributes, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
        fuse_reply_err(request, errno);
    else
        fuse_reply_attr(request, &attributes, CACHE_TIMEOUT);
}

void qfSetattr(fuse_req_t request, fuse_ino_t inode, struct stat* attributes, int valid, fuse_file_info* info)
{
    int const fd = fdOf(request, inode);
    ProcName const proc(fd);
    if ((valid & FUSE_SET_ATTR_MODE) != 0) {
        int const result = info != nullptr ? fchmod(static_cast<int>(info->fh), attributes->st_mode)
                                           : chmod(proc.mszText, attributes->st_mode);
        if (result != 0)
            return (void)fuse_reply_err(request, errno);
    }
    if ((valid & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0) {
        uid_t const uid = (valid & FUSE_SET_ATTR_UID) != 0 ? attributes->st_uid : static_cast<uid_t>(-1);
        gid_t const gid = (valid & FUSE_SET_ATTR_GID) != 0 ? attributes->st_gid : static_cast<gid_t>(-1);
        if (fchownat(fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
            return (void)fuse_reply_err(request, errno);
    }
    if ((valid & FUSE_SET_ATTR_SIZE) != 0) {
        int const opened = info != nullptr ? -1 : open(proc.mszText, O_WRONLY | O_CLOEXEC);
        int const target = info != nullptr ? static_cast<int>(info->fh) : opened;
        if (target < 0)
            return (void)fuse_reply_err(request, errno);
        int result = 0;
        {
            CallerIdentity const identity(request);
            result = ftruncate(target, attributes->st_size);
        }
        int const error = errno;
        if (opened >= 0)
            close(opened);
        if (result != 0)
            return (void)fuse_reply_err(request, error);
    }
    if ((valid & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) != 0) {
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = 0;
        times[0].tv_nsec = times[1].tv_nsec = UTIME_OMIT;
        if ((valid & FUSE_SET_ATTR_ATIME_NOW) != 0)
            times[0].tv_nsec = UTIME_NOW;
        else if ((valid & FUSE_SET_ATTR_ATIME) != 0)
            times[0] = attributes->st_atim;
        if ((valid & FUSE_SET_ATTR_MTIME_NOW) != 0)
            times[1].tv_nsec = UTIME_NOW;
        else if ((valid & FUSE_SET_ATTR_MTIME) != 0)
            times[1] = attributes->st_mtim;
        int const result = info != nullptr ? futimens(static_cast<int>(info->fh), times)
                                           : utimensat(fd, "", times, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
        if (result != 0)
            return (void)fuse_reply_err(request, errno);
    }
    qfGetattr(request, inode, info);
}

void qfReadlink(fuse_req_t request, fuse_ino_t inode)
{
    std::vector<char> target(PATH_MAX + 1);
    ssize_t const length = readlinkat(fdOf(request, inode), "", target.data(), target.size());
    if (length < 0)
        return (void)fuse_reply_err(request, errno);
    if (static_cast<std::size_t>(length) == target.size())
        return (void)fuse_reply_err(request, ENAMETOOLONG);
    target[static_cast<std::size_t>(length)] = '\0';
    fuse_reply_readlink(request, target.data());
}

void qfMknod(fuse_req_t request, fuse_ino_t parent, char const* name, mode_t mode, dev_t device)
{
    int const parentFd = fdOf(request, parent);
    takeCallerMask(request);
    if (mknodat(parentFd, name, mode, device) != 0)
        return (void)fuse_reply_err(request, errno);
    int const error = giveToCaller(request, parentFd, name, -1, mode);
    if (error != 0)
        return (void)fuse_reply_err(request, error);
    replyEntryAfterCreate(request, parent, name);
}

void qfMkdir(fuse_req_t request, fuse_ino_t parent, char const* name, mode_t mode)
{
    int const parentFd = fdOf(request, parent);
    takeCallerMask(request);
    if (mkdirat(parentFd, name, mode) != 0)
        return (void)fuse_reply_err(request, errno);
    int const error = giveToCaller(request, parentFd, name, -1, S_IFDIR | mode);
    if (error != 0)
        return (void)fuse_reply_err(request, error);
    replyEntryAfterCreate(request, parent, name);
}

void qfSymlink(fuse_req_t request, char const* target, fuse_ino_t parent, char const* name)
{
    int const parentFd = fdOf(request, parent);
    if (symlinkat(target, parentFd, name) != 0)
        return (void)fuse_reply_err(request, errno);
    int const error = giveToCaller(request, parentFd, name, -1, S_IFLNK | 0777);
    if (error != 0)
        return (void)fuse_reply_err(request, error);
    replyEntryAfterCreate(request, parent, name);
}

void qfLink(fuse_req_t request, fuse_ino_t inode, fuse_ino_t newParent, char const* newName)
{
    QfNode& node = nodeOf(request, inode);
    if (linkat(node.miFd, "", fdOf(request, newParent), newName, AT_EMPTY_PATH) != 0)
        return (void)fuse_reply_err(request, errno);
    fuse_entry_param entry;
    std::memset(&entry, 0, sizeof entry);
    entry.attr_timeout = CACHE_TIMEOUT;
    entry.entry_timeout = CACHE_TIMEOUT;
    if (fstatat(node.miFd, "", &entry.attr, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
        return (void)fuse_reply_err(request, errno);
    {
        QfVolumeContext& volume = volumeOf(request);
        std::lock_guard<std::mutex> lock(volume.moNodeLock);
        ++node.muiLookups;
    }
    entry.ino = inode;
    fuse_reply_entry(request, &entry);
}

void qfUnlink(fuse_req_t request, fuse_ino_t parent, char const* name)
{
    fuse_reply_err(request, unlinkat(fdOf(request, parent), name, 0) != 0 ? errno : 0);
}

void qfRmdir(fuse_req_t request, fuse_ino_t parent, char const* name)
{
    fuse_reply_err(request, unlinkat(fdOf(request, parent), name, AT_REMOVEDIR) != 0 ? errno : 0);
}

void qfRename(fuse_req_t request, fuse_ino_t parent, char const* name, fuse_ino_t newParent, char const* newName,
              unsigned flags)
{
    int const result = renameat2(fdOf(request, parent), name, fdOf(request, newParent), newName, flags);
    fuse_reply_err(request, result != 0 ? errno : 0);
}

void qfOpen(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info)
{
    ProcName const proc(fdOf(request, inode));
    int const flags = (info->flags & ~(O_NOFOLLOW | O_CREAT | O_EXCL | O_NOCTTY)) | O_CLOEXEC;
    int const fd = open(proc.mszText, flags);
    if (fd < 0)
        return (void)fuse_reply_err(request, errno);
    info->fh = static_cast<std::uint64_t>(fd);
    if (fuse_reply_open(request, info) != 0)
        close(fd);
}

void qfCreate(fuse_req_t request, fuse_ino_t parent, char const* name, mode_t mode, fuse_file_info* info)
{
    int const parentFd = fdOf(request, parent);
    takeCallerMask(request);
    int const flags = ((info->flags | O_CREAT) & ~(O_NOFOLLOW | O_NOCTTY)) | O_CLOEXEC;
    int const fd = openat(parentFd, name, flags, mode);
    if (fd < 0)
        return (void)fuse_reply_err(request, errno);
    int error = giveToCaller(request, parentFd, name, fd, mode);
    fuse_entry_param entry;
    if (error == 0)
        error = lookupEntry(request, parent, name, entry);
    if (error != 0) {
        close(fd);
        return (void)fuse_reply_err(request, error);
    }
    info->fh = static_cast<std::uint64_t>(fd);
    if (fuse_reply_create(request, &entry, info) != 0)
        close(fd);
}

void qfRead(fuse_req_t request, fuse_ino_t inode, std::size_t size, off_t offset, fuse_file_info* info)
{
    (void)inode;
    fuse_bufvec buffer = FUSE_BUFVEC_INIT(size);
    buffer.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buffer.buf[0].fd = static_cast<int>(info->fh);
    buffer.buf[0].pos = offset;
    fuse_reply_data(request, &buffer, FUSE_BUF_SPLICE_MOVE);
}

void qfWriteBuf(fuse_req_t request, fuse_ino_t inode, fuse_bufvec* data, off_t offset, fuse_file_info* info)
{
    (void)inode;
    fuse_bufvec out = FUSE_BUFVEC_INIT(fuse_buf_size(data));
    out.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    out.buf[0].fd = static_cast<int>(info->fh);
    out.buf[0].pos = offset;
    ssize_t written = 0;
    {
        CallerIdentity const identity(request);
        written = fuse_buf_copy(&out, data, static_cast<fuse_buf_copy_flags>(0));
    }
    if (written < 0)
        fuse_reply_err(request, static_cast<int>(-written));
    else
        fuse_reply_write(request, static_cast<std::size_t>(written));
}

void qfFlush(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info)
{
    (void)inode;
    // Closing a duplicate reports delayed write errors and drops the
    // caller's locks, as the close the caller made.
    int const duplicate = dup(static_cast<int>(info->fh));
    int const result = duplicate < 0 ? -1 : close(duplicate);
    fuse_reply_err(request, result != 0 ? errno : 0);
}

void qfRelease(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info)
{
    (void)inode;
    close(static_cast<int>(info->fh));
    fuse_reply_err(request, 0);
}

void qfFsync(fuse_req_t request, fuse_ino_t inode, int dataOnly, fuse_file_info* info)
{
    (void)inode;
    int const fd = static_cast<int>(info->fh);
    fuse_reply_err(request, (dataOnly != 0 ? fdatasync(fd) : fsync(fd)) != 0 ? errno : 0);
}

void qfOpendir(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info)
{
    int const fd = openat(fdOf(request, inode), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return (void)fuse_reply_err(request, errno);
    auto* handle = new (std::nothrow) DirectoryHandle;
    if (handle == nullptr) {
        close(fd);
        return (void)fuse_reply_err(request, ENOMEM);
    }
    handle->mpoDirectory = fdopendir(fd);
    if (handle->mpoDirectory == nullptr) {
        int const error = errno;
        close(fd);
        delete handle;
        return (void)fuse_reply_err(request, error);
    }
    info->fh = reinterpret_cast<std::uintptr_t>(handle);
    if (fuse_reply_open(request, info) != 0) {
        closedir(handle->mpoDirectory);
        delete handle;
    }
}

void qfReaddir(fuse_req_t request, fuse_ino_t inode, std::size_t size, off_t offset, fuse_file_info* info)
{
    (void)inode;
    DirectoryHandle* handle = directoryOf(info);
    std::vector<char> buffer(size);
    std::size_t used = 0;
    if (offset != handle->miOffset) {
        seekdir(handle->mpoDirectory, offset);
        handle->mpoEntry = nullptr;
        handle->miOffset = offset;
    }
    for (;;) {
        if (handle->mpoEntry == nullptr) {
            errno = 0;
            handle->mpoEntry = readdir(handle->mpoDirectory);
            if (handle->mpoEntry == nullptr) {
                if (errno != 0 && used == 0)
                    return (void)fuse_reply_err(request, errno);
                break;
            }
        }
        struct stat attributes {};
        attributes.st_ino = handle->mpoEntry->d_ino;
        attributes.st_mode = static_cast<mode_t>(handle->mpoEntry->d_type) << 12;
        off_t const next = handle->mpoEntry->d_off;
        std::size_t const length =
            fuse_add_direntry(request, buffer.data() + used, size - used, handle->mpoEntry->d_name, &attributes, next);
        if (length > size - used)
            break;
        used += length;
        handle->mpoEntry = nullptr;
        handle->miOffset = next;
    }
    fuse_reply_buf(request, buffer.data(), used);
}

void qfReleasedir(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info)
{
    (void)inode;
    DirectoryHandle* handle = directoryOf(info);
    closedir(handle->mpoDirectory);
    delete handle;
    fuse_reply_err(request, 0);
}

void qfFsyncdir(fuse_req_t request, fuse_ino_t inode, int dataOnly, fuse_file_info* info)
{
    (void)inode;
    int const fd = dirfd(directoryOf(info)->mpoDirectory);
    fuse_reply_err(request, (dataOnly != 0 ? fdatasync(fd) : fsync(fd)) != 0 ? errno : 0);
}

void qfStatfs(fuse_req_t request, fuse_ino_t inode)
{
    struct statvfs status {};
    if (fstatvfs(fdOf(request, inode), &status) != 0)
        fuse_reply_err(request, errno);
    else
        fuse_reply_statfs(request, &status);
}

void qfSetxattr(fuse_req_t request, fuse_ino_t inode, char const* name, char const* value, std::size_t size, int flags)
{
    ProcName const proc(fdOf(request, inode));
    fuse_reply_err(request, setxattr(proc.mszText, name, value, size, flags) != 0 ? errno : 0);
}

// Answers a get or list of extended attributes: the size alone when the
// caller gave none, else the bytes.
template <typename Read>
void replyAttributes(fuse_req_t request, std::size_t size, Read read)
{
    if (size == 0) {
        ssize_t const needed = read(nullptr, 0);
        if (needed < 0)
            fuse_reply_err(request, errno);
        else
            fuse_reply_xattr(request, static_cast<std::size_t>(needed));
        return;
    }
    std::vector<char> value(size);
    ssize_t const length = read(value.data(), size);
    if (length < 0)
        fuse_reply_err(request, errno);
    else
        fuse_reply_buf(request, value.data(), static_cast<std::size_t>(length));
}

void qfGetxattr(fuse_req_t request, fuse_ino_t inode, char const* name, std::size_t size)
{
    ProcName const proc(fdOf(request, inode));
    replyAttributes(request, size,
                    [&proc, name](char* value, std::size_t length) { return getxattr(proc.mszText, name, value, length); });
}

void qfListxattr(fuse_req_t request, fuse_ino_t inode, std::size_t size)
{
    ProcName const proc(fdOf(request, inode));
    replyAttributes(request, size,
                    [&proc](char* value, std::size_t length) { return listxattr(proc.mszText, value, length); });
}

void qfRemovexattr(fuse_req_t request, fuse_ino_t inode, char const* name)
{
    ProcName const proc(fdOf(request, inode));
    fuse_reply_err(request, removexattr(proc.mszText, name) != 0 ? errno : 0);
}

void qfFallocate(fuse_req_t request, fuse_ino_t inode, int mode, off_t offset, off_t length, fuse_file_info* info)
{
    (void)inode;
    int result = 0;
    {
        CallerIdentity const identity(request);
        result = fallocate(static_cast<int>(info->fh), mode, offset, length);
    }
    fuse_reply_err(request, result != 0 ? errno : 0);
}

void qfLseek(fuse_req_t request, fuse_ino_t inode, off_t offset, int whence, fuse_file_info* info)
{
    (void)inode;
    off_t const position = lseek(static_cast<int>(info->fh), offset, whence);
    if (position < 0)
        fuse_reply_err(request, errno);
    else
        fuse_reply_lseek(request, position);
}

fuse_lowlevel_ops makeTable()
{
    fuse_lowlevel_ops table;
    std::memset(&table, 0, sizeof table);
    table.init = qfInit;
    table.lookup = qfLookup;
    table.forget = qfForget;
    table.forget_multi = qfForgetMulti;
    table.getattr = qfGetattr;
    table.setattr = qfSetattr;
    table.readlink = qfReadlink;
    table.mknod = qfMknod;
    table.mkdir = qfMkdir;
    table.symlink = qfSymlink;
    table.link = qfLink;
    table.unlink = qfUnlink;
    table.rmdir = qfRmdir;
    table.rename = qfRename;
    table.open = qfOpen;
    table.create = qfCreate;
    table.read = qfRead;
    table.write_buf = qfWriteBuf;
    table.flush = qfFlush;
    table.release = qfRelease;
    table.fsync = qfFsync;
    table.opendir = qfOpendir;
    table.readdir = qfReaddir;
    table.releasedir = qfReleasedir;
    table.fsyncdir = qfFsyncdir;
    table.statfs = qfStatfs;
    table.setxattr = qfSetxattr;
    table.getxattr = qfGetxattr;
    table.listxattr = qfListxattr;
    table.removexattr = qfRemovexattr;
    table.fallocate = qfFallocate;
    table.lseek = qfLseek;
    return table;
}

} // namespace

fuse_lowlevel_ops const& QfOperationTable()
{
    static fuse_lowlevel_ops const table = makeTable();
    return table;
}

void QfFreeNodes(QfVolumeContext& volume)
{
    std::lock_guard<std::mutex> lock(volume.moNodeLock);
    for (auto& [key, node] : volume.mtNodes) {
        close(node->miFd);
        delete node;
    }
    volume.mtNodes.clear();
}
