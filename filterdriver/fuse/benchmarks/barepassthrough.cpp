/*
 * Mirrors a backing directory through a FUSE mount by passing requests on to the matching system
 * calls. start() opens the backing root, mounts and starts threads in serve(), where libfuse
 * decodes a request and calls a bare function, which replies before it returns. An inode number is
 * the address of a Node, counted by lookup() and released by forget(). If the INIT exchange
 * settles on io_uring, one more thread per processor serves a ring, and the thread-local tEntry
 * steers replies into it. stop() joins the threads before it destroys the session and frees the
 * nodes.
 */
#include "filterdriver/fuse/benchmarks/barepassthrough.h"

#include "filterdriver/fuse/qfdatablock.h"
#include "filterdriver/fuse/qffuse.h"
#include "filterdriver/fuse/qfoperations.h"
#include "filterdriver/fuse/qfvolume.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>

#include <dirent.h>
#ifdef QF_BENCH_URING
#include <liburing.h>
#endif
#include <sched.h>
#include <sys/sysinfo.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <pthread.h>
#include <unistd.h>

namespace {

// What the capture daemon gives the kernel where no rule watches.
constexpr double TIMEOUT = 30.0;
// The signal that interrupts a serving thread's wait at the stop.
constexpr int WAKE_SIGNAL = SIGUSR2;

// The user data is the object that start() handed to fuse_session_new.
BarePassthrough& fileSystemOf(fuse_req_t request)
{
    return *static_cast<BarePassthrough*>(fuse_req_userdata(request));
}

// Apart from the root's fixed number, an inode number is a Node's address as replyEntry gave it
// out. It stays valid while the kernel holds lookups on it, so a node must not be freed before its
// count is used up.
BarePassthrough::Node& nodeOf(fuse_req_t request, fuse_ino_t inode)
{
    if (inode == FUSE_ROOT_ID)
        return fileSystemOf(request).root();
    return *reinterpret_cast<BarePassthrough::Node*>(static_cast<std::uintptr_t>(inode));
}

// The descriptor is opened with O_PATH: it serves as a base for the *at calls and for fstatat, but
// not for reading, writing, fchmod or the f*xattr calls. Those go through an open Handle or a
// ProcPath.
int fdOf(fuse_req_t request, fuse_ino_t inode)
{
    return nodeOf(request, inode).miFd;
}

// Names an O_PATH descriptor for calls that want a path; the kernel resolves the name to the very
// file, even after a rename. The prefix has 14 characters and an int at most 11, so 26 bytes with
// the terminator fit.
struct ProcPath {
    char mszText[40];
    explicit ProcPath(int fd) { std::snprintf(mszText, sizeof mszText, "/proc/self/fd/%d", fd); }
};

// An open file or directory of the kernel's.
struct Handle {
    // In a directory's handle this descriptor belongs to mpoDirectory once fdopendir has
    // succeeded, and closedir closes it; only a file's handle closes it directly.
    int miFd = -1;
    DIR* mpoDirectory = nullptr;
    // Position of the directory stream after the last entry handed out, as a d_off value.
    // listDirectory compares it with the kernel's offset to save a seek.
    off_t miOffset = 0;
};

// The pointer was stored in fh by bareOpen, bareCreate or bareOpendir and is valid until the
// matching release.
Handle* handleOf(fuse_file_info const* info)
{
    return reinterpret_cast<Handle*>(static_cast<std::uintptr_t>(info->fh));
}

// Creations belong to their caller.
class AsCaller {
public:
    // The file-system ids belong to the calling thread alone, so the other serving threads keep
    // theirs while this object lives.
    explicit AsCaller(fuse_req_t request)
    {
        fuse_ctx const* caller = fuse_req_ctx(request);
        setfsgid(caller->gid);
        setfsuid(caller->uid);
    }
    // Goes back to root's ids. The creating functions end the object's block before they call
    // replyEntry, so the lookup of the new name does not depend on the caller's rights.
    ~AsCaller()
    {
        setfsuid(0);
        setfsgid(0);
    }
};

// Applies the caller's umask, which the kernel sends with the request: mode 0666 under umask 022
// becomes 0644.
mode_t maskedMode(fuse_req_t request, mode_t mode)
{
    return mode & ~fuse_req_ctx(request)->umask;
}

// Answers a lookup, and also ends the creating functions, which need the new name's node and
// attributes. It takes one lookup on the node, which the kernel gives back later by a forget.
void replyEntry(fuse_req_t request, fuse_ino_t parent, char const* name)
{
    fuse_entry_param entry;
    std::memset(&entry, 0, sizeof entry);
    BarePassthrough::Node* node = fileSystemOf(request).lookup(fdOf(request, parent), name, entry.attr);
    // lookup() leaves the cause in errno on each of its failing paths.
    if (node == nullptr)
        return (void)fuse_reply_err(request, errno);
    entry.ino = reinterpret_cast<std::uintptr_t>(node);
    entry.attr_timeout = TIMEOUT;
    entry.entry_timeout = TIMEOUT;
    // When the reply does not arrive, the kernel never learns of the node and will send no forget
    // for it, so the lookup is given back here.
    if (fuse_reply_entry(request, &entry) != 0)
        fileSystemOf(request).forget(node, 1);
}

void bareInit(void* userdata, fuse_conn_info* connection)
{
    (void)userdata;
    QfAskTheKernel(connection);
}

void bareLookup(fuse_req_t request, fuse_ino_t parent, char const* name)
{
    replyEntry(request, parent, name);
}

void bareForget(fuse_req_t request, fuse_ino_t inode, std::uint64_t lookups)
{
    fileSystemOf(request).forget(&nodeOf(request, inode), lookups);
    fuse_reply_none(request);
}

// One message carries many forgets, each with its own count, and the whole batch is finished by a
// single fuse_reply_none.
void bareForgetMulti(fuse_req_t request, std::size_t count, fuse_forget_data* forgets)
{
    for (std::size_t i = 0; i < count; ++i)
        fileSystemOf(request).forget(&nodeOf(request, forgets[i].ino), forgets[i].nlookup);
    fuse_reply_none(request);
}

void bareGetattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info)
{
    struct stat attributes {};
    // With an open file the handle's descriptor is asked. Otherwise the empty name with
    // AT_EMPTY_PATH asks about the node itself, and a symbolic link is described rather than
    // followed.
    int const result = info != nullptr ? fstat(handleOf(info)->miFd, &attributes)
                                       : fstatat(fdOf(request, inode), "", &attributes,
                                                 AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
    if (result != 0)
        return (void)fuse_reply_err(request, errno);
    fuse_reply_attr(request, &attributes, TIMEOUT);
}

// Applies just the parts named in valid, in turn, and answers with the resulting attributes. The
// first failure ends the request with its error; parts applied before it stay applied.
void bareSetattr(fuse_req_t request, fuse_ino_t inode, struct stat* attributes, int valid, fuse_file_info* info)
{
    int const fd = fdOf(request, inode);
    ProcPath const path(fd);
    int const open = info != nullptr ? handleOf(info)->miFd : -1;
    // fchmod refuses an O_PATH descriptor, so without an open handle the change goes through the
    // /proc name.
    if ((valid & FUSE_SET_ATTR_MODE) != 0 &&
        (open >= 0 ? fchmod(open, attributes->st_mode) : chmod(path.mszText, attributes->st_mode)) != 0)
        return (void)fuse_reply_err(request, errno);
    if ((valid & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0) {
        // An id of -1 tells fchownat to leave that one alone: a request that sets only the group
        // passes uid -1 and the new gid.
        uid_t const uid = (valid & FUSE_SET_ATTR_UID) != 0 ? attributes->st_uid : static_cast<uid_t>(-1);
        gid_t const gid = (valid & FUSE_SET_ATTR_GID) != 0 ? attributes->st_gid : static_cast<gid_t>(-1);
        if (fchownat(fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
            return (void)fuse_reply_err(request, errno);
    }
    if ((valid & FUSE_SET_ATTR_SIZE) != 0 &&
        (open >= 0 ? ftruncate(open, attributes->st_size) : truncate(path.mszText, attributes->st_size)) != 0)
        return (void)fuse_reply_err(request, errno);
    // Times come after the size, since a truncation sets the modification time itself and would
    // overwrite a value set before it.
    if ((valid & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) != 0) {
        struct timespec times[2];
        // For each time, "now" wins over a given value, and a time not asked for is omitted. With
        // only FUSE_SET_ATTR_MTIME set, times[0] is UTIME_OMIT and times[1] is the given st_mtim.
        times[0] = (valid & FUSE_SET_ATTR_ATIME_NOW) != 0 ? timespec{0, UTIME_NOW}
                   : (valid & FUSE_SET_ATTR_ATIME) != 0   ? attributes->st_atim
                                                          : timespec{0, UTIME_OMIT};
        times[1] = (valid & FUSE_SET_ATTR_MTIME_NOW) != 0 ? timespec{0, UTIME_NOW}
                   : (valid & FUSE_SET_ATTR_MTIME) != 0   ? attributes->st_mtim
                                                          : timespec{0, UTIME_OMIT};
        int const result = open >= 0 ? futimens(open, times) : utimensat(fd, "", times, AT_EMPTY_PATH);
        if (result != 0)
            return (void)fuse_reply_err(request, errno);
    }
    // The reply is made from a fresh stat, so the kernel caches what the backing file really has
    // after the changes.
    bareGetattr(request, inode, info);
}

void bareReadlink(fuse_req_t request, fuse_ino_t inode)
{
    // Room for 4096 bytes and the terminator, which readlinkat does not write; the call gets one
    // byte less than the array so that target[length] stays inside it.
    char target[4097];
    ssize_t const length = readlinkat(fdOf(request, inode), "", target, sizeof target - 1);
    if (length < 0)
        return (void)fuse_reply_err(request, errno);
    target[length] = '\0';
    fuse_reply_readlink(request, target);
}

// The node is created under the caller's ids and then looked up as root. An error is replied
// inside the block, so errno is read before the ids are switched back.
void bareMknod(fuse_req_t request, fuse_ino_t parent, char const* name, mode_t mode, dev_t device)
{
    {
        AsCaller const caller(request);
        if (mknodat(fdOf(request, parent), name, maskedMode(request, mode), device) != 0)
            return (void)fuse_reply_err(request, errno);
    }
    replyEntry(request, parent, name);
}

void bareMkdir(fuse_req_t request, fuse_ino_t parent, char const* name, mode_t mode)
{
    {
        AsCaller const caller(request);
        if (mkdirat(fdOf(request, parent), name, maskedMode(request, mode)) != 0)
            return (void)fuse_reply_err(request, errno);
    }
    replyEntry(request, parent, name);
}

void bareSymlink(fuse_req_t request, char const* target, fuse_ino_t parent, char const* name)
{
    {
        AsCaller const caller(request);
        if (symlinkat(target, fdOf(request, parent), name) != 0)
            return (void)fuse_reply_err(request, errno);
    }
    replyEntry(request, parent, name);
}

// Links through the /proc name, and AT_SYMLINK_FOLLOW makes linkat take the file behind that name
// instead of the /proc entry. The new name has the same device and inode number, so replyEntry
// finds the existing node and raises its count.
void bareLink(fuse_req_t request, fuse_ino_t inode, fuse_ino_t parent, char const* name)
{
    ProcPath const path(fdOf(request, inode));
    if (linkat(AT_FDCWD, path.mszText, fdOf(request, parent), name, AT_SYMLINK_FOLLOW) != 0)
        return (void)fuse_reply_err(request, errno);
    replyEntry(request, parent, name);
}

// Removes the name only. A node for the file keeps its descriptor, and with it the inode, until
// the kernel forgets it. fuse_reply_err with 0 is the reply for success.
void bareUnlink(fuse_req_t request, fuse_ino_t parent, char const* name)
{
    fuse_reply_err(request, unlinkat(fdOf(request, parent), name, 0) == 0 ? 0 : errno);
}

void bareRmdir(fuse_req_t request, fuse_ino_t parent, char const* name)
{
    fuse_reply_err(request, unlinkat(fdOf(request, parent), name, AT_REMOVEDIR) == 0 ? 0 : errno);
}

// The flags, such as RENAME_NOREPLACE, go to renameat2 unchanged. No node needs an update, because
// nodes are found by device and inode number and their descriptors follow the file to its new
// name.
void bareRename(fuse_req_t request, fuse_ino_t parent, char const* name, fuse_ino_t newParent, char const* newName,
                unsigned flags)
{
    int const result = renameat2(fdOf(request, parent), name, fdOf(request, newParent), newName, flags);
    fuse_reply_err(request, result == 0 ? 0 : errno);
}

void bareOpen(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info)
{
    auto* handle = new (std::nothrow) Handle;
    if (handle == nullptr)
        return (void)fuse_reply_err(request, ENOMEM);
    ProcPath const path(fdOf(request, inode));
    // Opens the file anew through /proc, since the node's O_PATH descriptor can't carry data. The
    // /proc name is itself a symbolic link, so O_NOFOLLOW would make the open fail with ELOOP and
    // is removed.
    handle->miFd = open(path.mszText, (info->flags & ~O_NOFOLLOW) | O_CLOEXEC);
    if (handle->miFd < 0) {
        // Saved first, because delete may change errno.
        int const error = errno;
        delete handle;
        return (void)fuse_reply_err(request, error);
    }
    info->fh = reinterpret_cast<std::uintptr_t>(handle);
    // Keeps the pages cached from earlier opens; the next flag spares the flush request at each
    // close, for which the table has no operation.
    info->keep_cache = 1;
    info->noflush = 1;
    // A failed reply means that the kernel dropped the open and sends no release, so the handle is
    // freed here.
    if (fuse_reply_open(request, info) != 0) {
        close(handle->miFd);
        delete handle;
    }
}

// Creates and opens in one request, so the reply carries both an entry and a handle, and each
// failing path must give back whatever exists by then: the handle, its descriptor and the lookup.
void bareCreate(fuse_req_t request, fuse_ino_t parent, char const* name, mode_t mode, fuse_file_info* info)
{
    auto* handle = new (std::nothrow) Handle;
    if (handle == nullptr)
        return (void)fuse_reply_err(request, ENOMEM);
    {
        AsCaller const caller(request);
        // O_CREAT is added whatever flags came in, because openat reads the mode only with it.
        // Without O_EXCL among the flags, a file already there is simply opened.
        handle->miFd = openat(fdOf(request, parent), name, (info->flags | O_CREAT) & ~O_NOFOLLOW,
                              maskedMode(request, mode));
    }
    fuse_entry_param entry;
    std::memset(&entry, 0, sizeof entry);
    BarePassthrough::Node* node =
        handle->miFd < 0 ? nullptr : fileSystemOf(request).lookup(fdOf(request, parent), name, entry.attr);
    // Covers a failed open as well as a failed lookup; the descriptor tells them apart, and only
    // an opened one is closed. A file just created stays in the backing directory.
    if (node == nullptr) {
        int const error = errno;
        if (handle->miFd >= 0)
            close(handle->miFd);
        delete handle;
        return (void)fuse_reply_err(request, error);
    }
    entry.ino = reinterpret_cast<std::uintptr_t>(node);
    entry.attr_timeout = TIMEOUT;
    entry.entry_timeout = TIMEOUT;
    info->fh = reinterpret_cast<std::uintptr_t>(handle);
    info->keep_cache = 1;
    info->noflush = 1;
    // As in bareOpen no release follows a failed reply, and here the node's lookup must be given
    // back too.
    if (fuse_reply_create(request, &entry, info) != 0) {
        fileSystemOf(request).forget(node, 1);
        close(handle->miFd);
        delete handle;
    }
}

// Hands libfuse the descriptor and the range instead of reading into a buffer here.
// FUSE_BUF_FD_SEEK makes it read at pos and not at the descriptor's own position, so parallel
// reads of one handle don't disturb each other. At the end of the file the reply is shorter than
// size.
void bareRead(fuse_req_t request, fuse_ino_t inode, std::size_t size, off_t offset, fuse_file_info* info)
{
    (void)inode;
    fuse_bufvec source = FUSE_BUFVEC_INIT(size);
    source.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    source.buf[0].fd = handleOf(info)->miFd;
    source.buf[0].pos = offset;
    fuse_reply_data(request, &source, FUSE_BUF_SPLICE_MOVE);
}

void bareWriteBuf(fuse_req_t request, fuse_ino_t inode, fuse_bufvec* source, off_t offset, fuse_file_info* info)
{
    (void)inode;
    fuse_bufvec target = FUSE_BUFVEC_INIT(fuse_buf_size(source));
    target.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    target.buf[0].fd = handleOf(info)->miFd;
    target.buf[0].pos = offset;
    // The source may be memory or a pipe, and fuse_buf_copy deals with both. It returns a negative
    // error number rather than setting errno, hence the sign change below; a short count is
    // reported as it is.
    ssize_t const written = fuse_buf_copy(&target, source, static_cast<fuse_buf_copy_flags>(0));
    if (written < 0)
        return (void)fuse_reply_err(request, static_cast<int>(-written));
    fuse_reply_write(request, static_cast<std::size_t>(written));
}

// Sent once for a handle, after its last use; the handle must not be touched afterwards.
void bareRelease(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info)
{
    (void)inode;
    Handle* const handle = handleOf(info);
    close(handle->miFd);
    delete handle;
    fuse_reply_err(request, 0);
}

void bareFsync(fuse_req_t request, fuse_ino_t inode, int dataOnly, fuse_file_info* info)
{
    (void)inode;
    int const fd = handleOf(info)->miFd;
    // With dataOnly, fdatasync leaves out metadata that is not needed to read the data back.
    fuse_reply_err(request, (dataOnly != 0 ? fdatasync(fd) : fsync(fd)) == 0 ? 0 : errno);
}

void bareOpendir(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info)
{
    auto* handle = new (std::nothrow) Handle;
    if (handle == nullptr)
        return (void)fuse_reply_err(request, ENOMEM);
    // Opening "." gives a readable descriptor with a position of its own, so two listings of one
    // directory don't share a position.
    handle->miFd = openat(fdOf(request, inode), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    handle->mpoDirectory = handle->miFd < 0 ? nullptr : fdopendir(handle->miFd);
    if (handle->mpoDirectory == nullptr) {
        int const error = errno;
        // A descriptor that fdopendir did not take over is still ours to close.
        if (handle->miFd >= 0)
            close(handle->miFd);
        delete handle;
        return (void)fuse_reply_err(request, error);
    }
    info->fh = reinterpret_cast<std::uintptr_t>(handle);
    if (fuse_reply_open(request, info) != 0) {
        closedir(handle->mpoDirectory);
        delete handle;
    }
}

// Fills one reply with as many entries as fit in size bytes, for both kinds of listing. With plus,
// each entry except the dots also takes a lookup on its node, as if the kernel had asked for the
// name. An empty reply tells the kernel that the directory has ended.
void listDirectory(fuse_req_t request, fuse_ino_t inode, std::size_t size, off_t offset, fuse_file_info* info,
                   bool plus)
{
    Handle* const handle = handleOf(info);
    std::vector<char> reply(size);
    // The kernel passes back the d_off of the last entry it took. In a listing read straight
    // through it equals miOffset and the stream is already in place; a rewind or a repeated part
    // makes it differ.
    if (offset != handle->miOffset) {
        seekdir(handle->mpoDirectory, offset);
        handle->miOffset = offset;
    }
    std::size_t used = 0;
    for (;;) {
        errno = 0;
        dirent* const entry = readdir(handle->mpoDirectory);
        if (entry == nullptr)
            break;
        bool const dots = std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0;
        std::size_t added = 0;
        if (plus) {
            fuse_entry_param child;
            std::memset(&child, 0, sizeof child);
            BarePassthrough::Node* node = nullptr;
            if (!dots) {
                node = fileSystemOf(request).lookup(fdOf(request, inode), entry->d_name, child.attr);
                // A name that no longer resolves, for instance removed since readdir returned it,
                // is left out and the listing goes on.
                if (node == nullptr)
                    continue;
                child.ino = reinterpret_cast<std::uintptr_t>(node);
                child.attr_timeout = TIMEOUT;
                child.entry_timeout = TIMEOUT;
            } else {
                // The dots keep an ino of 0, so the kernel takes no node and no lookup for them
                // and no forget is due.
                child.attr.st_ino = entry->d_ino;
                // A directory entry's type is the file-type part of a mode, shifted by 12 bits:
                // DT_DIR, 4, becomes 0040000 and DT_REG, 8, becomes 0100000.
                child.attr.st_mode = static_cast<mode_t>(entry->d_type) << 12;
            }
            added = fuse_add_direntry_plus(request, reply.data() + used, size - used, entry->d_name, &child,
                                           entry->d_off);
            // The add function returns the space the entry needs and writes nothing when that is
            // more than the space left: with 20 bytes left and 32 needed it returns 32. The lookup
            // is then given back and the stream set back, so that the next request begins with
            // this entry.
            if (added > size - used) {
                if (node != nullptr)
                    fileSystemOf(request).forget(node, 1);
                seekdir(handle->mpoDirectory, handle->miOffset);
                break;
            }
        } else {
            struct stat attributes {};
            attributes.st_ino = entry->d_ino;
            attributes.st_mode = static_cast<mode_t>(entry->d_type) << 12;
            added = fuse_add_direntry(request, reply.data() + used, size - used, entry->d_name, &attributes,
                                      entry->d_off);
            if (added > size - used) {
                seekdir(handle->mpoDirectory, handle->miOffset);
                break;
            }
        }
        used += added;
        // Moves on only once the entry is in the reply, so that the seeks above return to the
        // entry that did not fit.
        handle->miOffset = entry->d_off;
    }
    fuse_reply_buf(request, reply.data(), used);
}

void bareReaddir(fuse_req_t request, fuse_ino_t inode, std::size_t size, off_t offset, fuse_file_info* info)
{
    listDirectory(request, inode, size, offset, info, false);
}

void bareReaddirplus(fuse_req_t request, fuse_ino_t inode, std::size_t size, off_t offset, fuse_file_info* info)
{
    listDirectory(request, inode, size, offset, info, true);
}

void bareReleasedir(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info)
{
    (void)inode;
    Handle* const handle = handleOf(info);
    closedir(handle->mpoDirectory);
    delete handle;
    fuse_reply_err(request, 0);
}

void bareStatfs(fuse_req_t request, fuse_ino_t inode)
{
    struct statvfs status {};
    if (fstatvfs(fdOf(request, inode), &status) != 0)
        return (void)fuse_reply_err(request, errno);
    fuse_reply_statfs(request, &status);
}

// Extended attributes of regular files and directories, through their
// descriptor's name; a link has none here.
bool hasAttributes(fuse_req_t request, fuse_ino_t inode)
{
    struct stat attributes {};
    return fstatat(fdOf(request, inode), "", &attributes, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0 &&
           (S_ISREG(attributes.st_mode) || S_ISDIR(attributes.st_mode));
}

// Finishes the two-step protocol of getxattr and listxattr. For a value of 12 bytes a request with
// size 0 is answered with the number 12, and one with size 12 gets the bytes; a size of 4 makes
// the system call fail with ERANGE, which is passed on.
void replySized(fuse_req_t request, std::size_t size, ssize_t length, std::vector<char> const& value)
{
    if (length < 0)
        return (void)fuse_reply_err(request, errno);
    if (size == 0)
        return (void)fuse_reply_xattr(request, static_cast<std::size_t>(length));
    fuse_reply_buf(request, value.data(), static_cast<std::size_t>(length));
}

// Uses the /proc name because fgetxattr refuses an O_PATH descriptor. A file kind without
// attributes here answers ENODATA, as for a name that is not set.
void bareGetxattr(fuse_req_t request, fuse_ino_t inode, char const* name, std::size_t size)
{
    if (!hasAttributes(request, inode))
        return (void)fuse_reply_err(request, ENODATA);
    ProcPath const path(fdOf(request, inode));
    std::vector<char> value(size);
    replySized(request, size, getxattr(path.mszText, name, size == 0 ? nullptr : value.data(), size), value);
}

void bareListxattr(fuse_req_t request, fuse_ino_t inode, std::size_t size)
{
    // No attributes is a valid, empty list: length 0 for the size query, no bytes otherwise.
    if (!hasAttributes(request, inode))
        return (void)(size == 0 ? fuse_reply_xattr(request, 0) : fuse_reply_buf(request, nullptr, 0));
    ProcPath const path(fdOf(request, inode));
    std::vector<char> value(size);
    replySized(request, size, listxattr(path.mszText, size == 0 ? nullptr : value.data(), size), value);
}

void bareSetxattr(fuse_req_t request, fuse_ino_t inode, char const* name, char const* value, std::size_t size,
                  int flags)
{
    if (!hasAttributes(request, inode))
        return (void)fuse_reply_err(request, ENOTSUP);
    ProcPath const path(fdOf(request, inode));
    fuse_reply_err(request, setxattr(path.mszText, name, value, size, flags) == 0 ? 0 : errno);
}

void bareRemovexattr(fuse_req_t request, fuse_ino_t inode, char const* name)
{
    if (!hasAttributes(request, inode))
        return (void)fuse_reply_err(request, ENODATA);
    ProcPath const path(fdOf(request, inode));
    fuse_reply_err(request, removexattr(path.mszText, name) == 0 ? 0 : errno);
}

void bareFallocate(fuse_req_t request, fuse_ino_t inode, int mode, off_t offset, off_t length, fuse_file_info* info)
{
    (void)inode;
    fuse_reply_err(request, fallocate(handleOf(info)->miFd, mode, offset, length) == 0 ? 0 : errno);
}

// The kernel's first request and the answer to it: the daemon claims the
// clearing of set-id bits and capabilities on writes where the kernel
// offers it (qfkerneldevice.h), so that the kernel does not ask for a
// file's capability attribute before each write; the bare mount claims it
// too. (Its trees hold no set-id files: it clears nothing.) Over io_uring
// the answer also takes the kernel's offer of it.
std::atomic<std::uint64_t> gInitUnique{0};
// Written by readRequest when INIT arrives and read by writeReply when it is answered.
std::atomic<bool> gInitOffersUring{false};

// FUSE over io_uring, as the kernel's interface has it (not in this
// system's headers yet).
constexpr std::uint32_t OVER_IO_URING = 1u << (41 - 32);  // in the INIT words' second half
// The first command hands an entry to the kernel for its first request; the second returns a reply
// and waits for the next request in one step.
constexpr std::uint32_t URING_CMD_REGISTER = 1;
constexpr std::uint32_t URING_CMD_COMMIT_AND_FETCH = 2;
// Goes into the command area of a submission entry; 8 + 8 + 2 + 6 makes 24 bytes. These three
// structures are shared with the kernel, so sizes and order of their fields must stay.
struct UringCmdReq {
    std::uint64_t muiFlags;
    std::uint64_t muiCommitId;
    std::uint16_t muiQueue;
    std::uint8_t mtPadding[6];
};
struct UringEntInOut {
    std::uint64_t muiFlags;
    std::uint64_t muiCommitId;
    std::uint32_t muiPayloadSize;
    std::uint32_t muiPadding;
    std::uint64_t muiReserved;
};
// 128 + 128 + 32 bytes. mtInOut holds the request's header on the way in and the reply's header on
// the way out, so the request's must be copied before a reply is written.
struct UringReqHeader {
    char mtInOut[128];
    char mtOpIn[128];
    UringEntInOut moEntry;
};

// One entry of a queue: its headers and its request block, whose payload
// part the kernel fills (placed so that a write's data need not move).
constexpr std::size_t PAYLOAD_AT = sizeof(fuse_in_header) + sizeof(fuse_write_in);
// The largest payload that one entry takes in either direction; ringReply holds replies to it.
constexpr std::size_t PAYLOAD_SIZE = QF_RECEIVE_SIZE;
struct RingEntry {
    UringReqHeader moHeader{};
    // Room for the header, the largest operation header of 128 bytes and a full payload, so the
    // payload still fits when serveQueue moves it behind a longer operation header.
    std::vector<char> mtBlock = std::vector<char>(sizeof(fuse_in_header) + 128 + PAYLOAD_SIZE);
    iovec mtVectors[2];
    // Set by ringReply; serveQueue clears it before each request to see whether the handler has
    // answered.
    bool mbReplied = false;
    char* payload() { return mtBlock.data() + PAYLOAD_AT; }
};
// The entry whose request the calling thread serves.
thread_local RingEntry* tEntry = nullptr;

// The session's read hook: passes the bytes on untouched and notes the number and the offer of an
// INIT. Both structures are copied out because buffer has no alignment promised.
ssize_t readRequest(int fd, void* buffer, std::size_t length, void* userdata)
{
    (void)userdata;
    ssize_t const got = ::read(fd, buffer, length);
    if (got >= static_cast<ssize_t>(sizeof(fuse_in_header) + sizeof(fuse_init_in))) {
        fuse_in_header header;
        std::memcpy(&header, buffer, sizeof header);
        fuse_init_in init;
        std::memcpy(&init, static_cast<char const*>(buffer) + sizeof header, sizeof init);
        if (header.opcode == FUSE_INIT) {
            gInitUnique = header.unique;
            // flags2 has a meaning only when FUSE_INIT_EXT is set, so both are tested.
            gInitOffersUring = (init.flags & FUSE_INIT_EXT) != 0 && (init.flags2 & OVER_IO_URING) != 0;
        }
    }
    return got;
}

// A reply over io_uring: its header into the entry's header, the rest into
// its payload.
ssize_t ringReply(RingEntry& entry, iovec* pieces, int count)
{
    // The first piece must hold the whole reply header, since that much is copied from it.
    if (count < 1 || pieces[0].iov_len < sizeof(fuse_out_header))
        return -EINVAL;
    std::memcpy(entry.moHeader.mtInOut, pieces[0].iov_base, sizeof(fuse_out_header));
    std::size_t used = 0;
    for (int i = 1; i < count; ++i) {
        // Checked before each copy, so a reply that is too long is refused before it can run past
        // the block; mbReplied then stays false and serveQueue sends a refusal.
        if (used + pieces[i].iov_len > PAYLOAD_SIZE)
            return -EINVAL;
        std::memmove(entry.payload() + used, pieces[i].iov_base, pieces[i].iov_len);
        used += pieces[i].iov_len;
    }
    entry.moHeader.moEntry.muiPayloadSize = static_cast<std::uint32_t>(used);
    entry.mbReplied = true;
    // Counts header and data, as writev would: a read reply of 4096 bytes gives 16 + 4096 = 4112.
    return static_cast<ssize_t>(sizeof(fuse_out_header) + used);
}

// The session's write hook. On a ring thread the reply goes into the current entry; elsewhere it
// goes to the device, and only the answer to INIT is altered on the way. This relies on handlers
// replying on the thread that runs them, before they return.
ssize_t writeReply(int fd, iovec* pieces, int count, void* userdata)
{
    if (tEntry != nullptr)
        return ringReply(*tEntry, pieces, count);
    std::uint64_t const init = gInitUnique.load();
    // Lets through whatever can't be the INIT answer. The body must reach to the end of flags2, 36
    // bytes, for the changes below to be sent at all.
    if (init == 0 || count != 2 || pieces[0].iov_len != sizeof(fuse_out_header) ||
        pieces[1].iov_len < offsetof(fuse_init_out, flags2) + sizeof(std::uint32_t))
        return ::writev(fd, pieces, count);
    fuse_out_header header;
    std::memcpy(&header, pieces[0].iov_base, sizeof header);
    if (header.unique != init || header.error != 0)
        return ::writev(fd, pieces, count);
    // Cleared so that later replies take the short way out above.
    gInitUnique = 0;
    fuse_init_out reply;
    std::memset(&reply, 0, sizeof reply);
    // The patched copy is sent with the original length, so the kernel sees the reply size that
    // libfuse chose.
    std::size_t const length = std::min(pieces[1].iov_len, sizeof reply);
    std::memcpy(&reply, pieces[1].iov_base, length);
    reply.flags = (reply.flags | FUSE_HANDLE_KILLPRIV_V2) & ~FUSE_HANDLE_KILLPRIV;
    auto* const fileSystem = static_cast<BarePassthrough*>(userdata);
    bool const uring = gInitOffersUring.load() && fileSystem->wantsUring() && (reply.flags & FUSE_INIT_EXT) != 0;
    if (uring)
        reply.flags2 |= OVER_IO_URING;
    iovec patched[2] = {pieces[0], {&reply, length}};
    ssize_t const written = ::writev(fd, patched, 2);
    // Announced only after the answer is written, so the queues are not registered before the
    // kernel knows of the agreement.
    if (written > 0 && uring)
        fileSystem->setUringAgreed();
    return written;
}

#ifdef QF_BENCH_URING
// Queues a command of entry on ring.
void submitEntry(io_uring& ring, int fd, RingEntry& entry, unsigned queue, std::uint32_t command)
{
    io_uring_sqe* const sqe = io_uring_get_sqe(&ring);
    // The ring is set up with IORING_SETUP_SQE128, so a submission entry has 128 bytes and all of
    // them are cleared.
    std::memset(sqe, 0, 128);
    sqe->opcode = IORING_OP_URING_CMD;
    sqe->fd = fd;
    sqe->cmd_op = command;
    // The command points to these two vectors, headers first and payload second; they live in the
    // entry so that the addresses outlast this call.
    entry.mtVectors[0] = {&entry.moHeader, sizeof entry.moHeader};
    entry.mtVectors[1] = {entry.payload(), PAYLOAD_SIZE};
    sqe->addr = reinterpret_cast<std::uintptr_t>(entry.mtVectors);
    sqe->len = 2;
    io_uring_sqe_set_data(sqe, &entry);
    UringCmdReq request{};
    request.muiQueue = static_cast<std::uint16_t>(queue);
    // The commit id names the request being answered. The kernel put it into the entry's header
    // along with the request; a first registration has none.
    request.muiCommitId = command == URING_CMD_COMMIT_AND_FETCH ? entry.moHeader.moEntry.muiCommitId : 0;
    std::memcpy(sqe->cmd, &request, sizeof request);
}

#endif

// Built once, on first use. The table is cleared first, so operations not set here are null and
// libfuse deals with them itself.
fuse_lowlevel_ops const& operations()
{
    static fuse_lowlevel_ops const table = [] {
        fuse_lowlevel_ops ops;
        std::memset(&ops, 0, sizeof ops);
        ops.init = bareInit;
        ops.lookup = bareLookup;
        ops.forget = bareForget;
        ops.forget_multi = bareForgetMulti;
        ops.getattr = bareGetattr;
        ops.setattr = bareSetattr;
        ops.readlink = bareReadlink;
        ops.mknod = bareMknod;
        ops.mkdir = bareMkdir;
        ops.symlink = bareSymlink;
        ops.link = bareLink;
        ops.unlink = bareUnlink;
        ops.rmdir = bareRmdir;
        ops.rename = bareRename;
        ops.open = bareOpen;
        ops.create = bareCreate;
        ops.read = bareRead;
        ops.write_buf = bareWriteBuf;
        ops.release = bareRelease;
        ops.fsync = bareFsync;
        ops.opendir = bareOpendir;
        ops.readdir = bareReaddir;
        ops.readdirplus = bareReaddirplus;
        ops.releasedir = bareReleasedir;
        ops.statfs = bareStatfs;
        ops.setxattr = bareSetxattr;
        ops.getxattr = bareGetxattr;
        ops.listxattr = bareListxattr;
        ops.removexattr = bareRemovexattr;
        ops.fallocate = bareFallocate;
        return ops;
    }();
    return table;
}

} // namespace

// Opens nothing yet, that is for start(). A thread count of 0 becomes 1, since without a serving
// thread the mount would never answer.
BarePassthrough::BarePassthrough(std::string const& backing, std::string const& mountPoint, unsigned threads,
                                 TransportE transport)
    : msBacking(backing), msMountPoint(mountPoint), muiThreads(threads == 0 ? 1 : threads), meTransport(transport)
{
}

// Reads the kernel module's switch. A missing or unreadable file leaves value empty, which counts
// as not offered.
bool BarePassthrough::uringOffered()
{
#ifndef QF_BENCH_URING
    return false;
#endif
    std::ifstream parameter("/sys/module/fuse/parameters/enable_uring");
    std::string value;
    parameter >> value;
    return value == "Y" || value == "1";
}

BarePassthrough::~BarePassthrough()
{
    stop();
}

// The root comes first because the mount options are derived from it, and the hooks come after the
// mount because they need the session's descriptor. On failure the text is set and what was opened
// stays until stop(), which the destructor also calls.
bool BarePassthrough::start(std::string& failure)
{
    moRoot.miFd = open(msBacking.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (moRoot.miFd < 0) {
        failure = msBacking + ": " + std::strerror(errno);
        return false;
    }
    std::string const options = QfMountOptions(moRoot.miFd, "barepassthrough");
    // libfuse takes its arguments as writable char pointers, so the options are copied into a
    // terminated buffer.
    std::vector<char> text(options.begin(), options.end());
    text.push_back('\0');
    char program[] = "barepassthrough";
    char optionSwitch[] = "-o";
    char* arguments[] = {program, optionSwitch, text.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, arguments);
    mpoSession = fuse_session_new(&args, &operations(), sizeof(fuse_lowlevel_ops), this);
    fuse_opt_free_args(&args);
    if (mpoSession == nullptr) {
        failure = "no FUSE session";
        return false;
    }
    if (fuse_session_mount(mpoSession, msMountPoint.c_str()) != 0) {
        failure = "cannot mount " + msMountPoint;
        return false;
    }
    // From here on stop() has something to unmount, even if a later step fails.
    mbMounted = true;
    // Interrupts a serving thread's wait at the stop (no restart: the read
    // returns EINTR).
    static bool const handled = [] {
        // The handler is empty: it exists so that the signal breaks off a blocking read instead of
        // ending the process.
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        return sigaction(WAKE_SIGNAL, &action, nullptr) == 0;
    }();
    (void)handled;
    fuse_custom_io io;
    std::memset(&io, 0, sizeof io);
    io.read = readRequest;
    io.writev = writeReply;
    if (fuse_session_custom_io(mpoSession, &io, fuse_session_fd(mpoSession)) != 0) {
        failure = "no hooks on the FUSE session";
        return false;
    }
    for (unsigned i = 0; i < muiThreads; ++i) {
        // Counted before the thread exists, so stop() can't find 0 while a thread is still on its
        // way into serve().
        ++muiServing;
        mtThreads.emplace_back([this] { serve(); });
    }
    return true;
}

void BarePassthrough::serve()
{
    // Lowers the count on whichever way serve() ends; stop() waits for 0.
    struct Serving {
        std::atomic<unsigned>& muiCount;
        ~Serving() { --muiCount; }
    } const serving{muiServing};
    std::vector<char> block(QF_RECEIVE_SIZE);
    fuse_buf buffer;
    std::memset(&buffer, 0, sizeof buffer);
    buffer.mem = block.data();
    buffer.size = block.size();
    while (fuse_session_exited(mpoSession) == 0) {
        int const received = fuse_session_receive_buf(mpoSession, &buffer);
        // An interrupted read goes back to the loop's condition, which is how the wake signal lets
        // a thread notice the session's end.
        if (received == -EINTR || received == -EAGAIN)
            continue;
        if (received <= 0)
            break;
        fuse_session_process_buf(mpoSession, &buffer);
        // Tested after each request, so the thread that has just answered INIT normally gets here
        // first. The exchange lets exactly one thread start the queues.
        if (mbUringAgreed.load() && !mbQueuesStarted.exchange(true))
            startQueues();
    }
}

// One thread for each configured processor: with 8 of them, queues 0 to 7. The serving threads on
// the device go on beside them.
void BarePassthrough::startQueues()
{
    unsigned const queues = static_cast<unsigned>(get_nprocs_conf());
    std::lock_guard<std::mutex> lock(moQueueLock);
    for (unsigned queue = 0; queue < queues; ++queue)
        mtQueueThreads.emplace_back([this, queue] { serveQueue(queue); });
    meServing = eUring;
}

void BarePassthrough::serveQueue(unsigned queue)
{
#ifdef QF_BENCH_URING
    // Pins the thread to the processor whose number the queue carries, so a request is served
    // where it was made.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(queue, &cpus);
    sched_setaffinity(0, sizeof cpus, &cpus);
    constexpr unsigned ENTRIES = 2;
    io_uring ring;
    // Room for 4 submissions, while each of the 2 entries has at most one command outstanding, so
    // a free submission slot is there whenever submitEntry asks.
    if (io_uring_queue_init(2 * ENTRIES, &ring, IORING_SETUP_SQE128) != 0)
        return;
    int const fd = fuse_session_fd(mpoSession);
    std::vector<std::unique_ptr<RingEntry>> entries;
    for (unsigned i = 0; i < ENTRIES; ++i) {
        // Held by pointer, because the kernel keeps addresses inside an entry, which must not move
        // when the vector grows.
        entries.push_back(std::make_unique<RingEntry>());
        submitEntry(ring, fd, *entries.back(), queue, URING_CMD_REGISTER);
    }
    io_uring_submit(&ring);
    ++muiQueuesReady;
    while (fuse_session_exited(mpoSession) == 0) {
        io_uring_cqe* cqe = nullptr;
        // Waits 100 ms at a time, so that an idle queue sees the session's end soon and stop() can
        // join its thread.
        __kernel_timespec wait{0, 100 * 1000 * 1000};
        int const waited = io_uring_wait_cqe_timeout(&ring, &cqe, &wait);
        if (waited == -ETIME || waited == -EINTR)
            continue;
        if (waited < 0) {
            std::fprintf(stderr, "bare io_uring queue %u stopped: %s\n", queue, std::strerror(-waited));
            break;
        }
        auto* const entry = static_cast<RingEntry*>(io_uring_cqe_get_data(cqe));
        // Read before the completion is marked as seen, since the kernel may reuse its slot
        // afterwards.
        int const result = cqe->res;
        io_uring_cqe_seen(&ring, cqe);
        if (result < 0) {
            if (fuse_session_exited(mpoSession) == 0)
                std::fprintf(stderr, "bare io_uring queue %u stopped: %s\n", queue, std::strerror(-result));
            break;
        }
        // The request as /dev/fuse would have given it: its header, its
        // operation's header, its payload.
        fuse_in_header header;
        std::memcpy(&header, entry->moHeader.mtInOut, sizeof header);
        std::size_t const payload = entry->moHeader.moEntry.muiPayloadSize;
        char* const block = entry->mtBlock.data();
        // The length covers header, operation header and payload; the rest after header and
        // payload is the operation header, which may have at most 128 bytes. The first test keeps
        // that subtraction from wrapping below zero.
        bool valid = header.len >= sizeof header + payload && header.len - sizeof header - payload <= 128;
        if (valid) {
            std::size_t const operation = header.len - sizeof header - payload;
            // The payload already lies right for a write: 40 + 40 = 80 is PAYLOAD_AT. With an
            // operation header of 16 bytes it has to begin at 56 and is moved; this comes before
            // the copies below, which a longer operation header would otherwise spread over it.
            if (sizeof header + operation != PAYLOAD_AT)
                std::memmove(block + sizeof header + operation, entry->payload(), payload);
            std::memcpy(block, &header, sizeof header);
            std::memcpy(block + sizeof header, entry->moHeader.mtOpIn, operation);
            fuse_buf buffer;
            std::memset(&buffer, 0, sizeof buffer);
            buffer.mem = block;
            buffer.size = header.len;
            entry->mbReplied = false;
            muiRingRequests.fetch_add(1, std::memory_order_relaxed);
            // Set only for the duration of the call, so that writeReply sends this request's
            // answer into the entry.
            tEntry = entry;
            fuse_session_process_buf(mpoSession, &buffer);
            tEntry = nullptr;
        }
        // A request with unfitting sizes or without an accepted reply is answered with ENOSYS,
        // because the entry can fetch the next request only by committing this one.
        if (!entry->mbReplied) {
            fuse_out_header refusal{sizeof(fuse_out_header), -ENOSYS, header.unique};
            iovec piece{&refusal, sizeof refusal};
            ringReply(*entry, &piece, 1);
        }
        submitEntry(ring, fd, *entry, queue, URING_CMD_COMMIT_AND_FETCH);
        io_uring_submit(&ring);
    }
    io_uring_queue_exit(&ring);
#else
    (void)queue;
#endif
}

// May be called again: a second call finds no session, no nodes and a root descriptor of -1. The
// order matters, as the threads use the session and the nodes and so must end before either is
// released.
void BarePassthrough::stop()
{
    if (mpoSession != nullptr) {
        fuse_session_exit(mpoSession);
        if (mbMounted)
            fuse_session_unmount(mpoSession);
        mbMounted = false;
        // The unmount ends the connection and every waiting read with it;
        // with io_uring queues registered it may not at once, so a read
        // still waiting is interrupted (and sees the session's end).
        while (muiServing.load() > 0) {
            // The signal is repeated every 10 ms, since one that arrives just before a thread
            // enters its read would interrupt nothing.
            for (std::thread& thread : mtThreads)
                pthread_kill(thread.native_handle(), WAKE_SIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (std::thread& thread : mtThreads)
            thread.join();
        mtThreads.clear();
        // No serving thread is left to add queues by now. The queue threads end by their timed
        // wait, and they use the session's descriptor, so they are joined before it is destroyed.
        std::lock_guard<std::mutex> lock(moQueueLock);
        for (std::thread& thread : mtQueueThreads)
            thread.join();
        mtQueueThreads.clear();
        fuse_session_destroy(mpoSession);
        mpoSession = nullptr;
    }
    // Frees the nodes that the kernel has not forgotten. No lock is taken because all threads have
    // been joined.
    for (auto& [key, node] : mtNodes) {
        close(node->miFd);
        delete node;
    }
    mtNodes.clear();
    if (moRoot.miFd >= 0)
        close(moRoot.miFd);
    moRoot.miFd = -1;
}

// Returns the node for a name with one more lookup on it, or null with errno set. Nodes are keyed
// by device and inode number, so two hard links share one node, and O_NOFOLLOW gives a symbolic
// link a node of its own.
BarePassthrough::Node* BarePassthrough::lookup(int parentFd, char const* name, struct stat& attributes)
{
    int const fd = openat(parentFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    if (fstatat(fd, "", &attributes, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
        // close may change errno, and the callers reply with it.
        int const error = errno;
        close(fd);
        errno = error;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(moNodeLock);
    auto const found = mtNodes.find({attributes.st_dev, attributes.st_ino});
    if (found != mtNodes.end()) {
        // The node already holds a descriptor of the same file, so the new one is not needed.
        close(fd);
        ++found->second->muiLookups;
        return found->second;
    }
    auto* node = new (std::nothrow) Node;
    if (node == nullptr) {
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    // The node now owns the descriptor, which keeps the file's inode in use for as long as the
    // node is in the map.
    node->miFd = fd;
    node->muiDevice = attributes.st_dev;
    node->muiInode = attributes.st_ino;
    node->muiLookups = 1;
    mtNodes.emplace(std::make_pair(attributes.st_dev, attributes.st_ino), node);
    return node;
}

// Gives back lookups and frees the node when none are left: of 3 lookups a forget of 2 leaves 1,
// and a further forget of 1 frees it. Counting and removal share one lock with lookup(), so that
// can't hand out a node which is being deleted.
void BarePassthrough::forget(Node* node, std::uint64_t lookups)
{
    // The root is a member, not in the map and not counted; it lasts until stop().
    if (node == &moRoot)
        return;
    std::lock_guard<std::mutex> lock(moNodeLock);
    if (node->muiLookups > lookups) {
        node->muiLookups -= lookups;
        return;
    }
    mtNodes.erase({node->muiDevice, node->muiInode});
    close(node->miFd);
    delete node;
}
