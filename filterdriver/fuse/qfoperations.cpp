#include "filterdriver/fuse/qfoperations.h"

#include "filterdriver/fuse/qfcallbackdata.h"
#include "filterdriver/fuse/qfcallbacks.h"
#include "filterdriver/fuse/qfcreate.h"
#include "filterdriver/fuse/qfdatablock.h"
#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qflogging.h"
#include "filterdriver/fuse/qfnames.h"
#include "filterdriver/fuse/qfquiesce.h"
#include "filterdriver/fuse/qfrules.h"
#include "filterdriver/fuse/qfsynthetic.h"
#include "filterdriver/fuse/qfvolume.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Names are cached by the kernel this long (seconds): every change reaches
// the backing tree through the mount (and what the mirror port changes is
// dropped from the cache), so the cache only saves round trips. No rule
// watches a lookup.
constexpr double ENTRY_TIMEOUT = 30.0;
// Attributes likewise, unless rules watch getattr: then every one is asked,
// and a rule set that starts watching drops what was given out before.
constexpr double ATTRIBUTE_TIMEOUT = 30.0;
// A create races with others at most this often before it gives up.
constexpr int CREATE_ATTEMPTS = 16;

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

// A node's descriptor for the length of one use.
QfNodeFd fdOf(fuse_req_t request, QfNode const& node)
{
    return QfNodeFd(volumeOf(request).moDescriptors, &node);
}

QfOpenHandle* handleOf(fuse_file_info const* info)
{
    return info == nullptr ? nullptr : reinterpret_cast<QfOpenHandle*>(static_cast<std::uintptr_t>(info->fh));
}

int descriptorOf(QfOpenHandle const* handle)
{
    return handle->mpoDirectory != nullptr ? dirfd(handle->mpoDirectory) : handle->miFd;
}

// The name through which the system reopens a node's handle.
struct ProcName {
    char mszText[40];
    explicit ProcName(int fd) { std::snprintf(mszText, sizeof mszText, "/proc/self/fd/%d", fd); }
};

double attributeTimeout()
{
    std::shared_ptr<QfRuleSet const> set = QfRulesSetAcquire();
    bool const watched = set != nullptr && (set->muiOperationMask & (1u << eQfOpGetattr)) != 0;
    QfRulesSetRelease(set);
    return watched ? 0.0 : ATTRIBUTE_TIMEOUT;
}

// The file-system user and group of the calling thread, as CallerIdentity
// last set them (the only code that changes them): read from the kernel at
// the thread's first switch (an invalid id changes nothing and answers the
// one in force). mbNoGroups: the thread is known to hold no supplementary
// groups (once CallerIdentity has set them).
struct FileSystemIds {
    uid_t muiUid;
    gid_t muiGid;
    bool mbNoGroups;
};

FileSystemIds& threadFileSystemIds()
{
    thread_local FileSystemIds ids{static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))),
                                   static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))), false};
    return ids;
}

// Makes the serving thread's file-system identity the caller's for the
// backing call: what it creates is the caller's (owner, group, or the
// directory's group where the directory passes its own on), the kernel
// judges it by the caller's permissions, and the space a file system keeps
// for root is not the caller's to use. With groups, the caller's
// supplementary groups count too (read once per request). The groups call
// is the system call itself: the C library's would change every thread.
// An id the thread already has is not set again, nor an empty group list
// on a thread that holds none, so that a caller with the daemon's own ids
// (root) costs no system call: each set makes the kernel build new
// credentials, even for the id in force. The destructor puts back the ids
// the thread had, and no groups.
class CallerIdentity {
public:
    CallerIdentity(QfCallbackData& data, bool withGroups)
        : moIds(threadFileSystemIds()), moSaved(moIds), mbGroups(false)
    {
        QfProcessIdentity const* const process = withGroups ? QfReadOriginator(data) : nullptr;
        if (process != nullptr && !(process->mtGroups.empty() && moIds.mbNoGroups)) {
            std::vector<gid_t> const& groups = process->mtGroups;
            mbGroups = syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
            moIds.mbNoGroups = mbGroups && groups.empty();
        }
        setGroup(data.muiGid);
        setUser(data.muiUid);
    }
    ~CallerIdentity()
    {
        setUser(moSaved.muiUid);
        setGroup(moSaved.muiGid);
        if (mbGroups)
            moIds.mbNoGroups = syscall(SYS_setgroups, 0, nullptr) == 0;
    }
    CallerIdentity(CallerIdentity const&) = delete;
    CallerIdentity& operator=(CallerIdentity const&) = delete;

private:
    void setUser(uid_t uid)
    {
        if (moIds.muiUid != uid) {
            setfsuid(uid);
            moIds.muiUid = uid;
        }
    }
    void setGroup(gid_t gid)
    {
        if (moIds.muiGid != gid) {
            setfsgid(gid);
            moIds.muiGid = gid;
        }
    }

    FileSystemIds& moIds;
    FileSystemIds const moSaved;
    bool mbGroups;
};

// The mask the caller's creations get: the kernel hands it over instead of
// applying it, so that default access lists of directories can apply. Each
// serving thread has file-system attributes of its own.
void takeCallerMask(QfCallbackData const& data)
{
    umask(data.muiUmask);
}

// Looks a name up under parent and takes one kernel lookup on its node,
// which remembers the name.
int lookupEntry(fuse_req_t request, fuse_ino_t parent, char const* name, fuse_entry_param& entry)
{
    std::memset(&entry, 0, sizeof entry);
    entry.attr_timeout = attributeTimeout();
    entry.entry_timeout = ENTRY_TIMEOUT;
    QfNode& parentNode = nodeOf(request, parent);
    int fd = -1;
    {
        QfNodeFd const directory = fdOf(request, parentNode);
        if (directory.get() < 0)
            return directory.error();
        fd = openat(directory.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return errno;
    }
    if (fstatat(fd, "", &entry.attr, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
        int const error = errno;
        close(fd);
        return error;
    }
    QfVolumeContext& volume = volumeOf(request);
    std::pair<dev_t, ino_t> const key(entry.attr.st_dev, entry.attr.st_ino);
    QfNode* node = nullptr;
    bool adopted = false;
    {
        std::lock_guard<std::mutex> lock(volume.moNodeLock);
        auto const found = volume.mtNodes.find(key);
        if (found != volume.mtNodes.end()) {
            node = found->second;
            ++node->muiLookups;
        } else {
            node = new (std::nothrow) QfNode;
            if (node != nullptr) {
                volume.moDescriptors.adopt(node, fd);
                adopted = true;
                node->muiDevice = key.first;
                node->muiInode = key.second;
                node->muiLookups = 1;
                volume.mtNodes.emplace(key, node);
            }
        }
        if (node != nullptr) {
            node->muiType = entry.attr.st_mode & S_IFMT;
            QfNodeSetName(node, &parentNode, name);
        }
    }
    if (node == nullptr) {
        close(fd);
        return ENOMEM;
    }
    if (!adopted)
        volume.moDescriptors.offer(node, fd);
    entry.ino = reinterpret_cast<std::uintptr_t>(node);
    return 0;
}

void replyEntry(fuse_req_t request, fuse_ino_t parent, char const* name)
{
    fuse_entry_param entry;
    int const error = lookupEntry(request, parent, name, entry);
    if (error != 0)
        fuse_reply_err(request, error);
    else
        fuse_reply_entry(request, &entry);
}

// Lets go of a node QfFindChild pinned, at the end of the request.
class NodePin {
public:
    NodePin(QfVolumeContext& volume, QfNode* node) : moVolume(volume), mpoNode(node) {}
    ~NodePin()
    {
        if (mpoNode != nullptr)
            QfNodeForget(moVolume, mpoNode, 1);
    }
    NodePin(NodePin const&) = delete;
    NodePin& operator=(NodePin const&) = delete;

private:
    QfVolumeContext& moVolume;
    QfNode* mpoNode;
};

// The context of a request without an open: the node's, or for a name the
// kernel holds no node of, one made for the name.
QfContextPtr contextOfNode(QfCallbackData& data, QfNode* node)
{
    QfContextPtr context;
    if (node != nullptr) {
        QfNodeContext(data, node, context);
    } else {
        std::shared_ptr<QfRuleSet const> set = QfRulesSetAcquire();
        QfContextCreate(context, data, nullptr, set, false);
        QfRulesSetRelease(set);
    }
    return context;
}

// The context of one request: an open's when the request came with one,
// else the node's (or one made for the name) taken as if the file had been
// opened for this request alone. end(), called once the request's records
// are logged and before its answer (so that whatever the caller does next
// comes after it), closes the open the first logged record of such a
// context made, and the node lets the context go: the next request without
// an open logs an open of its own. Left open, the file would stay open to
// the repository, which would fold every later change of it into one
// version. A request that ends early (refused) is ended by the destructor.
class RequestContext {
public:
    RequestContext(QfCallbackData& data, QfNode* node, QfOpenHandle const* handle = nullptr)
        : moData(data), mpoNode(node), mbByName(handle == nullptr),
          mpoContext(handle != nullptr ? handle->mpoContext : contextOfNode(data, node))
    {
    }
    ~RequestContext() { end(); }
    RequestContext(RequestContext const&) = delete;
    RequestContext& operator=(RequestContext const&) = delete;

    QfContextPtr const& get() const { return mpoContext; }

    void end()
    {
        QfContextPtr const context = std::move(mpoContext);
        if (!mbByName || context == nullptr || !context->isFull() || !context->hasFlag(eQfContextOpenLogged))
            return;
        // Another request of the same caller still has an operation of it
        // under way: the last one to finish closes it.
        if (QfContextOutstandingOps(*context) != 0)
            return;
        std::uint32_t const before = context->muiFlags.fetch_or(eQfContextClosing);
        if ((before & (eQfContextClosing | eQfContextCloseLogged)) != 0)
            return;
        if (mpoNode != nullptr) {
            QfVolumeContext& volume = *moData.mpoVolume;
            std::lock_guard<std::mutex> lock(volume.moNodeLock);
            if (mpoNode->mpoContext == context)
                mpoNode->mpoContext.reset();
        }
        QFilterLogFileClose(*context);
    }

private:
    QfCallbackData& moData;
    QfNode* mpoNode;
    bool mbByName;
    QfContextPtr mpoContext;
};

// The pre-operation work of a request: false when it was refused (and
// answered).
bool preOperation(QfCallbackData& data, QfContextPtr const& context, QfOperationBufferPtr& buffer)
{
    if (context == nullptr)
        return true;
    if (QFilterPreOperationCB(data, context, buffer) != eQfPreOpComplete)
        return true;
    fuse_reply_err(data.mpoRequest, data.miError);
    return false;
}

void postOperation(QfCallbackData& data, QfOperationBufferPtr& buffer, int error)
{
    data.miError = error;
    QFilterPostOperationCB(data, buffer);
}

void registerHandle(QfVolumeContext& volume, QfOpenHandle* handle)
{
    std::lock_guard<std::mutex> lock(volume.moNodeLock);
    volume.mtOpenHandles.insert(handle);
}

void freeHandle(QfVolumeContext& volume, QfOpenHandle* handle)
{
    {
        std::lock_guard<std::mutex> lock(volume.moNodeLock);
        volume.mtOpenHandles.erase(handle);
    }
    if (handle->mpoDirectory != nullptr)
        closedir(handle->mpoDirectory);
    else if (handle->miFd >= 0)
        close(handle->miFd);
    delete handle;
}

// Whether the kernel may keep a file's cached pages across opens: only when
// no rule watches reads of it, since cached reads never reach the daemon.
bool mayKeepCache(QfContextPtr const& context)
{
    if (context == nullptr)
        return false;
    if (!context->isFull())
        return true;
    std::shared_ptr<QfCachedRules const> const rules = context->rules();
    return rules == nullptr || (rules->muiOperationMask & (1u << eQfOpRead)) == 0;
}

// Opens name in a directory as flags say, telling what it did: creates it
// (only a new file counts as created), opens an existing one, truncates it.
int backingOpen(int parentFd, char const* name, int flags, mode_t mode, int& fd, std::uint32_t& information)
{
    int const access = (flags & ~(O_CREAT | O_EXCL | O_TRUNC | O_NOCTTY)) | O_CLOEXEC | O_NOFOLLOW;
    fd = -1;
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
        if ((flags & O_CREAT) != 0) {
            fd = openat(parentFd, name, access | O_CREAT | O_EXCL, mode);
            if (fd >= 0) {
                information = eQfFileCreated;
                return 0;
            }
            if (errno != EEXIST) {
                information = eQfFileDoesNotExist;
                return errno;
            }
            if ((flags & O_EXCL) != 0) {
                information = eQfFileExists;
                return EEXIST;
            }
        }
        fd = openat(parentFd, name, access | (flags & O_TRUNC));
        if (fd >= 0) {
            information = (flags & O_TRUNC) != 0 ? eQfFileOverwritten : eQfFileOpened;
            return 0;
        }
        int const error = errno;
        if (error != ENOENT || (flags & O_CREAT) == 0) {
            information = error == ENOENT ? eQfFileDoesNotExist : eQfFileExists;
            return error;
        }
    }
    information = eQfFileDoesNotExist;
    return ENOENT;
}

void qfInit(void* userdata, fuse_conn_info* connection)
{
    (void)userdata;
    QfAskTheKernel(connection);
    QF_TRACE(QF_INFORM, "Connection: capable 0x%x, wanted 0x%x, writes of %u bytes, reads of %u, read-ahead %u",
             connection->capable, connection->want, connection->max_write, connection->max_read,
             connection->max_readahead);
}

void qfLookup(fuse_req_t request, fuse_ino_t parent, char const* name)
{
    replyEntry(request, parent, name);
}

void qfForget(fuse_req_t request, fuse_ino_t inode, std::uint64_t lookups)
{
    QfNodeForget(volumeOf(request), &nodeOf(request, inode), lookups);
    fuse_reply_none(request);
}

void qfForgetMulti(fuse_req_t request, std::size_t count, fuse_forget_data* forgets)
{
    QfVolumeContext& volume = volumeOf(request);
    for (std::size_t i = 0; i < count; ++i)
        QfNodeForget(volume, &nodeOf(request, forgets[i].ino), forgets[i].nlookup);
    fuse_reply_none(request);
}

// The attributes of a node's backing object, through the open when there is
// one; 0 or an errno.
int statNode(fuse_req_t request, QfNode const& node, QfOpenHandle const* handle, struct stat& attributes)
{
    if (handle != nullptr)
        return fstat(descriptorOf(handle), &attributes) != 0 ? errno : 0;
    QfNodeFd const fd = fdOf(request, node);
    if (fd.get() < 0)
        return fd.error();
    return fstatat(fd.get(), "", &attributes, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0 ? errno : 0;
}

void qfGetattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info)
{
    QfCallbackData data = QfCallbackData::forRequest(request, &volumeOf(request), eQfRequestGetattr);
    data.mpoNode = &nodeOf(request, inode);
    QfOperationBufferPtr buffer;
    RequestContext context(data, data.mpoNode, handleOf(info));
    if (!preOperation(data, context.get(), buffer))
        return;
    struct stat attributes {};
    int const error = statNode(request, *data.mpoNode, handleOf(info), attributes);
    postOperation(data, buffer, error);
    context.end();
    if (error != 0)
        fuse_reply_err(request, error);
    else
        fuse_reply_attr(request, &attributes, attributeTimeout());
}

// Answers a setattr with the attributes the backing object has now.
void replyAttributes(fuse_req_t request, QfNode const& node, QfOpenHandle const* handle)
{
    struct stat attributes {};
    int const error = statNode(request, node, handle, attributes);
    if (error != 0)
        fuse_reply_err(request, error);
    else
        fuse_reply_attr(request, &attributes, attributeTimeout());
}

// Whether a rule of the set in force names one of two operations.
bool watched(std::uint32_t first, std::uint32_t second)
{
    std::shared_ptr<QfRuleSet const> set = QfRulesSetAcquire();
    bool const found = set != nullptr && (set->muiOperationMask & ((1u << first) | (1u << second))) != 0;
    QfRulesSetRelease(set);
    return found;
}

// The set-id bits a write, truncation or owner change by a caller without
// the privilege to keep them clears from a regular file: set-user-id, and
// set-group-id where the group may execute.
mode_t killedBits(mode_t mode)
{
    if (!S_ISREG(mode))
        return 0;
    mode_t bits = mode & S_ISUID;
    if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
        bits |= S_ISGID;
    return bits;
}

char const CAPABILITY_ATTRIBUTE[] = "security.capability";

// One clearing the kernel would otherwise have asked for, as an operation
// of its own in the caller's name (a mode change to mode, or the removal of
// the capability attribute), then done on the backing object. 0, or the
// errno of a refusal or failure.
int clearingOperation(fuse_req_t request, QfNode& node, QfRequestE kind, mode_t mode)
{
    QfCallbackData data = QfCallbackData::forRequest(request, &volumeOf(request), kind);
    data.mpoNode = &node;
    if (kind == eQfRequestSetattr) {
        data.muiMinor = eQfChangeMode;
        data.muiMode = mode;
    } else {
        data.mszAttribute = CAPABILITY_ATTRIBUTE;
    }
    RequestContext context(data, &node);
    QfOperationBufferPtr buffer;
    if (context.get() != nullptr && QFilterPreOperationCB(data, context.get(), buffer) == eQfPreOpComplete)
        return data.miError;
    QfNodeFd const fd = fdOf(request, node);
    ProcName const proc(fd.get());
    int error = fd.get() < 0 ? fd.error() : 0;
    if (error == 0 && kind == eQfRequestSetattr)
        error = chmod(proc.mszText, mode) != 0 ? errno : 0;
    else if (error == 0)
        error = removexattr(proc.mszText, CAPABILITY_ATTRIBUTE) != 0 && errno != ENODATA ? errno : 0;
    postOperation(data, buffer, error);
    context.end();
    return error;
}

// Before a write, a truncation or an owner change, once the kernel has left
// clearing privileges to the daemon: each clearing the kernel would
// otherwise have sent first (clearingOperation). The set-id bits go when the
// kernel asks (setIdToo); a capability attribute goes whenever a rule
// watches its removal (else the backing file system drops it unseen, as a
// plain disk does). openFd is the request's open descriptor, or -1. 0, or
// the errno of a clearing refused or failed, which fails the request.
int clearPrivileges(fuse_req_t request, QfNode& node, int openFd, bool setIdToo)
{
    QfVolumeContext& volume = volumeOf(request);
    if (!volume.moKernelDevice.killsPrivileges())
        return 0;
    bool const capabilities = watched(eQfOpRemoveea, eQfOpSetsecurity);
    if (!setIdToo && !capabilities)
        return 0;
    // Without an open descriptor the checks go through the node's own.
    std::optional<QfNodeFd> own;
    if (openFd < 0) {
        own.emplace(volume.moDescriptors, &node);
        if (own->get() < 0)
            return own->error();
    }
    if (setIdToo) {
        struct stat status {};
        int const stated = openFd >= 0 ? fstat(openFd, &status) : fstatat(own->get(), "", &status, AT_EMPTY_PATH);
        if (stated != 0)
            return errno;
        mode_t const bits = killedBits(status.st_mode);
        if (bits != 0) {
            if (int const error = clearingOperation(request, node, eQfRequestSetattr, status.st_mode & ~bits & 07777);
                error != 0)
                return error;
        }
    }
    if (capabilities) {
        ssize_t const held = openFd >= 0 ? fgetxattr(openFd, CAPABILITY_ATTRIBUTE, nullptr, 0)
                                         : getxattr(ProcName(own->get()).mszText, CAPABILITY_ATTRIBUTE, nullptr, 0);
        if (held >= 0)
            return clearingOperation(request, node, eQfRequestRemovexattr, 0);
    }
    return 0;
}

void qfSetattr(fuse_req_t request, fuse_ino_t inode, struct stat* attributes, int valid, fuse_file_info* info)
{
    QfCallbackData data = QfCallbackData::forRequest(request, &volumeOf(request), eQfRequestSetattr);
    QfNode& node = nodeOf(request, inode);
    data.mpoNode = &node;
    QfOpenHandle* const handle = handleOf(info);
    if ((valid & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID | FUSE_SET_ATTR_SIZE)) != 0) {
        bool const setIdToo = QfRequestKillsSetId() && (valid & FUSE_SET_ATTR_MODE) == 0;
        int const cleared = clearPrivileges(request, node, handle != nullptr ? descriptorOf(handle) : -1, setIdToo);
        if (cleared != 0)
            return (void)fuse_reply_err(request, cleared);
    }
    QfNodeFd const nodeFd = fdOf(request, node);
    int const fd = nodeFd.get();
    ProcName const proc(fd);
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
    data.mpoTimes = times;
    data.muiMode = attributes->st_mode;
    data.muiNewUid = (valid & FUSE_SET_ATTR_UID) != 0 ? attributes->st_uid : static_cast<uid_t>(-1);
    data.muiNewGid = (valid & FUSE_SET_ATTR_GID) != 0 ? attributes->st_gid : static_cast<gid_t>(-1);
    data.miOffset = attributes->st_size;

    // Each change is an operation of its own; one refused refuses them all.
    struct Change {
        QfAttributeChangeE meChange;
        bool mbWanted;
        QfOperationBufferPtr mpoBuffer;
    };
    std::array<Change, 4> changes = {{
        {eQfChangeMode, (valid & FUSE_SET_ATTR_MODE) != 0, nullptr},
        {eQfChangeOwner, (valid & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0, nullptr},
        {eQfChangeSize, (valid & FUSE_SET_ATTR_SIZE) != 0, nullptr},
        {eQfChangeTimes, (valid & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) != 0, nullptr},
    }};
    RequestContext context(data, &node, handle);
    for (Change& change : changes) {
        if (!change.mbWanted)
            continue;
        data.muiMinor = change.meChange;
        if (!preOperation(data, context.get(), change.mpoBuffer)) {
            for (Change& made : changes)
                QfDecOutstandingOps(made.mpoBuffer);
            return;
        }
    }

    int error = fd < 0 && handle == nullptr ? nodeFd.error() : 0;
    if (error == 0 && changes[0].mbWanted) {
        int const result = handle != nullptr ? fchmod(descriptorOf(handle), data.muiMode) : chmod(proc.mszText, data.muiMode);
        error = result != 0 ? errno : 0;
    }
    if (error == 0 && changes[1].mbWanted &&
        fchownat(handle != nullptr ? descriptorOf(handle) : fd, "", data.muiNewUid, data.muiNewGid,
                 AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
        error = errno;
    if (error == 0 && changes[2].mbWanted) {
        int const opened = handle != nullptr ? -1 : open(proc.mszText, O_WRONLY | O_CLOEXEC);
        int const target = handle != nullptr ? descriptorOf(handle) : opened;
        if (target < 0) {
            error = errno;
        } else {
            CallerIdentity const identity(data, false);
            if (ftruncate(target, data.miOffset) != 0)
                error = errno;
        }
        if (opened >= 0)
            close(opened);
    }
    if (error == 0 && changes[3].mbWanted && (times[0].tv_nsec != UTIME_OMIT || times[1].tv_nsec != UTIME_OMIT)) {
        int const result = handle != nullptr ? futimens(descriptorOf(handle), times)
                                             : utimensat(fd, "", times, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
        if (result != 0)
            error = errno;
    }
    for (Change& change : changes) {
        data.muiMinor = change.meChange;
        postOperation(data, change.mpoBuffer, error);
    }
    context.end();
    if (error != 0)
        fuse_reply_err(request, error);
    else
        replyAttributes(request, node, handle);
}

void qfReadlink(fuse_req_t request, fuse_ino_t inode)
{
    QfCallbackData data = QfCallbackData::forRequest(request, &volumeOf(request), eQfRequestReadlink);
    data.mpoNode = &nodeOf(request, inode);
    QfOperationBufferPtr buffer;
    RequestContext context(data, data.mpoNode);
    if (!preOperation(data, context.get(), buffer))
        return;
    std::vector<char> target(PATH_MAX + 1);
    QfNodeFd const fd = fdOf(request, *data.mpoNode);
    ssize_t const length = readlinkat(fd.get(), "", target.data(), target.size());
    int error = length < 0 ? errno : 0;
    if (length >= 0 && static_cast<std::size_t>(length) == target.size())
        error = ENAMETOOLONG;
    postOperation(data, buffer, error);
    context.end();
    if (error != 0)
        return (void)fuse_reply_err(request, error);
    target[static_cast<std::size_t>(length)] = '\0';
    fuse_reply_readlink(request, target.data());
}

// A creation of a directory, link or node: the pre-create work on the new
// name, the backing call under the caller's identity, the post-create work,
// and the entry as the answer.
template <typename Create>
void createEntry(QfCallbackData& data, fuse_ino_t parent, char const* name, Create const& create,
                 QfRecordBuilderE extraOperation = eQfBuilderNone)
{
    fuse_req_t const request = data.mpoRequest;
    data.mpoParent = &nodeOf(request, parent);
    data.mszName = name;
    QfContextPtr context;
    if (QFilterPreCreateCB(data, nullptr, context) == eQfPreOpComplete)
        return (void)fuse_reply_err(request, data.miError);
    QfOperationBufferPtr buffer;
    if (extraOperation != eQfBuilderNone && context != nullptr &&
        QFilterPreOperationCB(data, context, buffer) == eQfPreOpComplete)
        return (void)fuse_reply_err(request, data.miError);
    int error = 0;
    {
        takeCallerMask(data);
        CallerIdentity const identity(data, true);
        QfNodeFd const directory = fdOf(request, *data.mpoParent);
        error = create(directory.get()) != 0 ? errno : 0;
    }
    data.miError = error;
    data.muiInformation = error == 0 ? eQfFileCreated : error == EEXIST ? eQfFileExists : eQfFileDoesNotExist;
    QFilterPostCreateCB(data, context, 0);
    postOperation(data, buffer, data.miError);
    if (data.miError != 0)
        return (void)fuse_reply_err(request, data.miError);
    replyEntry(request, parent, name);
}

void qfMknod(fuse_req_t request, fuse_ino_t parent, char const* name, mode_t mode, dev_t device)
{
    QfCallbackData data = QfCallbackData::forRequest(request, &volumeOf(request), eQfRequestMknod);
    data.muiMode = mode;
    auto const create = [name, mode, device](int parentFd) { return mknodat(parentFd, name, mode, device); };
    if (S_ISREG(mode))
        return createEntry(data, parent, name, create);
    // Device nodes, FIFOs and sockets hold nothing to protect.
    QF_TRACE(QF_VERBOSE, "Not protected: node %s of mode 0%o", name, static_cast<unsigned>(mode));
    int error = 0;
    {
        takeCallerMask(data);
        CallerIdentity const identity(data, true);
        QfNodeFd const directory = fdOf(request, nodeOf(request, parent));
        error = create(directory.get()) != 0 ? errno : 0;
    }
    if (error != 0)
        return (void)fuse_reply_err(request, error);
    data.mpoParent = &nodeOf(request, parent);
    data.mszName = name;
    QfLogNotProtected(data, mode);
    replyEntry(request, parent, name);
}

void qfMkdir(fuse_req_t request, fuse_ino_t parent, char const* name, mode_t mode)
{
    QfCallbackData data = QfCallbackData::forRequest(request, &volumeOf(request), eQfRequestMkdir);
    data.muiMode = S_IFDIR | mode;
    createEntry(data, parent, name, [name, mode](int parentFd) { return mkdirat(parentFd, name, mode); });
}

void qfSymlink(fuse_req_t request, char const* target, fuse_ino_t parent, char const* name)
{
    QfCallbackData data = QfCallbackData::forRequest(request, &volumeOf(request), eQfRequestSymlink);
    data.muiMode = S_IFLNK | 0777;
    data.mszLinkTarget = target;
    createEntry(data, parent, name, [target, name](int parentFd) { return symlinkat(target, parentFd, name); },
                eQfBuilderSymlink);
}

void qfLink(fuse_req_t request, fuse_ino_t inode, fuse_ino_t newParent, char const* newName)
{
    QfCallbackData data = QfCallbackData::forRequest(request, &volumeOf(request), eQfRequestLink);
    QfNode& node = nodeOf(request, inode);
    data.mpoNode = &node;
    data.mpoNewParent = &nodeOf(request, newParent);
    data.mszNewName = newName;
    QfOperationBufferPtr buffer;
    RequestContext context(data, &node);
    if (!preOperation(data, context.get(), buffer))
        return;
    QfNodeFd const source = fdOf(request, node);
    QfNodeFd const directory = fdOf(request, *data.mpoNewParent);
    int const result = linkat(source.get(), "", directory.get(), newName, AT_EMPTY_PATH);
    postOperation(data, buffer, result != 0 ? errno : 0);
    context.end();
    if (data.miError != 0)
        return (void)fuse_reply_err(request, data.miError);
    replyEntry(request, newParent, newName);
}

// An unlink or a rename over it took name in parent from a node the kernel
// knows. When that was the object's last name, the node keeps its
// descriptor: a handle no longer reaches the object, and the kernel may
// still ask about it while it is open. fd is the node's descriptor, taken
// before the name went.
void nameRemoved(QfVolumeContext& volume, QfNode* node, QfNode const* parent, char const* name, QfNodeFd const& fd)
{
    QfNodeUnlinked(volume, node, parent, name);
    struct stat attributes {};
    if (fd.get() >= 0 && fstat(fd.get(), &attributes) == 0 && attributes.st_nlink == 0)
        volume.moDescriptors.keep(node);
}

void removeEntry(fuse_req_t request, fuse_ino_t parent, char const* name, QfRequestE kind, int flags)
{
    QfVolumeContext& volume = volumeOf(request);
    QfCallbackData data = QfCallbackData::forRequest(request, &volume, kind);
    data.mpoParent = &nodeOf(request, parent);
    data.mszName = name;
    data.mpoNode = QfFindChild(volume, data.mpoParent, name);
    NodePin const pin(volume, data.mpoNode);
    QfOperationBufferPtr buffer;
    RequestContext context(data, data.mpoNode);
    if (!preOperation(data, context.get(), buffer))
        return;
    QfNodeFd const directory = fdOf(request, *data.mpoParent);
    std::optional<QfNodeFd> removed;
    if (data.mpoNode != nullptr)
        removed.emplace(volume.moDescriptors, data.mpoNode);
    int const result = unlinkat(directory.get(), name, flags);
    int const error = result != 0 ? errno : 0;
    if (error == 0 && removed)
        nameRemoved(volume, data.mpoNode, data.mpoParent, name, *removed);
    postOperation(data, buffer, error);
    context.end();
    fuse_reply_err(request, data.miError);
}

void qfUnlink(fuse_req_t request, fuse_ino_t parent, char const* name)
{
    removeEntry(request, parent, name, eQfRequestUnlink, 0);
}

void qfRmdir(fuse_req_t request, fuse_ino_t parent, char const* name)
{
    removeEntry(request, parent, name, eQfRequestRmdir, AT_REMOVEDIR);
}

void qfRename(fuse_req_t request, fuse_ino_t parent, char const* name, fuse_ino_t newParent, char const* newName,
              unsigned flags)
{
    QfVolumeContext& volume = volumeOf(request);
    QfCallbackData data = QfCallbackData::forRequest(request, &volume, eQfRequestRename);
    data.mpoParent = &nodeOf(request, parent);
    data.mszName = name;
    data.mpoNewParent = &nodeOf(request, newParent);
    data.mszNewName = newName;
    data.miFlags = static_cast<int>(flags);
    data.mpoNode = QfFindChild(volume, data.mpoParent, name);
    NodePin const pin(volume, data.mpoNode);
    // The node the rename replaces, or exchanges with the source.
    QfNode* const replaced = QfFindChild(volume, data.mpoNewParent, newName);
    NodePin const replacedPin(volume, replaced);
    QfOperationBufferPtr buffer;
    RequestContext context(data, data.mpoNode);
    if (!preOperation(data, context.get(), buffer))
        return;
    QfNodeFd const directory = fdOf(request, *data.mpoParent);
    QfNodeFd const newDirectory = fdOf(request, *data.mpoNewParent);
    std::optional<QfNodeFd> replacedFd;
    if (replaced != nullptr)
        replacedFd.emplace(volume.moDescriptors, replaced);
    int const result = renameat2(directory.get(), name, newDirectory.get(), newName, flags);
    int const error = result != 0 ? errno : 0;
    if (error == 0) {
        bool const exchanged = (flags & RENAME_EXCHANGE) != 0;
        // The replaced name is taken first: a rename between two names of
        // one file never reaches the daemon, so they are distinct objects.
        if (replaced != nullptr && replaced != data.mpoNode && !exchanged)
            nameRemoved(volume, replaced, data.mpoNewParent, newName, *replacedFd);
        if (data.mpoNode != nullptr)
            QfNodeRenamed(volume, data.mpoNode, data.mpoParent, name, data.mpoNewParent, newName);
        if (replaced != nullptr && exchanged)
            QfNodeRenamed(volume, replaced, data.mpoNewParent, newName, data.mpoParent, name);
    }
    postOperation(data, buffer, error);
    context.end();
    fuse_reply_err(request, error);
}

// The open of a file or directory that exists: pre-create work, the backing
// open, post-create work; the handle holds the open's context.
void openExisting(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info, QfRequestE kind)
{
    QfVolumeContext& volume = volumeOf(request);
    QfNode& node = nodeOf(request, inode);
    if (kind == eQfRequestOpen && (info->flags & O_TRUNC) != 0) {
        int const cleared = clearPrivileges(request, node, -1, QfRequestKillsSetId());
        if (cleared != 0)
            return (void)fuse_reply_err(request, cleared);
    }
    QfCallbackData data = QfCallbackData::forRequest(request, &volume, kind);
    data.mpoNode = &node;
    data.miFlags = kind == eQfRequestOpendir ? O_RDONLY | O_DIRECTORY : info->flags;
    QfContextPtr context;
    if (QFilterPreCreateCB(data, &node, context) == eQfPreOpComplete)
        return (void)fuse_reply_err(request, data.miError);
    auto* handle = new (std::nothrow) QfOpenHandle;
    if (handle == nullptr)
        return (void)fuse_reply_err(request, ENOMEM);
    QfNodeFd const nodeFd = fdOf(request, node);
    if (kind == eQfRequestOpendir) {
        int const fd = openat(nodeFd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        handle->mpoDirectory = fd < 0 ? nullptr : fdopendir(fd);
        data.miError = handle->mpoDirectory == nullptr ? errno : 0;
        if (handle->mpoDirectory == nullptr && fd >= 0)
            close(fd);
        data.muiInformation = eQfFileOpened;
    } else {
        ProcName const proc(nodeFd.get());
        int const flags = (data.miFlags & ~(O_NOFOLLOW | O_CREAT | O_EXCL | O_NOCTTY)) | O_CLOEXEC;
        handle->miFd = open(proc.mszText, flags);
        data.miError = handle->miFd < 0 ? errno : 0;
        data.miOpenedFd = handle->miFd;
        data.muiInformation = handle->miFd < 0 ? (data.miError == ENOENT ? eQfFileDoesNotExist : eQfFileExists)
                              : (flags & O_TRUNC) != 0 ? eQfFileOverwritten
                                                       : eQfFileOpened;
    }
    QFilterPostCreateCB(data, context, reinterpret_cast<std::uintptr_t>(handle));
    if (data.miError != 0) {
        int const error = data.miError;
        freeHandle(volume, handle);
        return (void)fuse_reply_err(request, error);
    }
    handle->mpoContext = std::move(context);
    registerHandle(volume, handle);
    info->fh = reinterpret_cast<std::uintptr_t>(handle);
    if (kind == eQfRequestOpen) {
        info->keep_cache = mayKeepCache(handle->mpoContext) ? 1 : 0;
        // Locks are the kernel's own and write errors are answered at once:
        // a close needs no word with the daemon.
        info->noflush = 1;
    }
    if (fuse_reply_open(request, info) != 0)
        freeHandle(volume, handle);
}

void qfOpen(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info)
{
    openExisting(request, inode, info, eQfRequestOpen);
}

void qfOpendir(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info)
{
    openExisting(request, inode, info, eQfRequestOpendir);
}

void qfCreate(fuse_req_t request, fuse_ino_t parent, char const* name, mode_t mode, fuse_file_info* info)
{
    QfVolumeContext& volume = volumeOf(request);
    QfCallbackData data = QfCallbackData::forRequest(request, &volume, eQfRequestCreate);
    data.mpoParent = &nodeOf(request, parent);
    data.mszName = name;
    data.miFlags = info->flags | O_CREAT;
    data.muiMode = mode;
    QfContextPtr context;
    if (QFilterPreCreateCB(data, nullptr, context) == eQfPreOpComplete)
        return (void)fuse_reply_err(request, data.miError);
    auto* handle = new (std::nothrow) QfOpenHandle;
    if (handle == nullptr)
        return (void)fuse_reply_err(request, ENOMEM);
    {
        takeCallerMask(data);
        CallerIdentity const identity(data, true);
        QfNodeFd const directory = fdOf(request, *data.mpoParent);
        data.miError = backingOpen(directory.get(), name, data.miFlags, mode, handle->miFd, data.muiInformation);
        data.miOpenedFd = handle->miFd;
    }
    QFilterPostCreateCB(data, context, reinterpret_cast<std::uintptr_t>(handle));
    fuse_entry_param entry;
    if (data.miError == 0)
        data.miError = lookupEntry(request, parent, name, entry);
    if (data.miError != 0) {
        int const error = data.miError;
        freeHandle(volume, handle);
        return (void)fuse_reply_err(request, error);
    }
    handle->mpoContext = std::move(context);
    registerHandle(volume, handle);
    info->fh = reinterpret_cast<std::uintptr_t>(handle);
    info->keep_cache = mayKeepCache(handle->mpoContext) ? 1 : 0;
    info->noflush = 1;
    if (fuse_reply_create(request, &entry, info) != 0)
        freeHandle(volume, handle);
}

void qfRead(fuse_req_t request, fuse_ino_t inode, std::size_t size, off_t offset, fuse_file_info* info)
{
    (void)inode;
    QfOpenHandle* const handle = handleOf(info);
    QfCallbackData data = QfCallbackData::forRequest(request, &volumeOf(request), eQfRequestRead);
    data.miOffset = offset;
    data.muiLength = size;
    QfOperationBufferPtr buffer;
    if (QFilterPreReadCB(data, handle->mpoContext, buffer) == eQfPreOpComplete)
        return (void)fuse_reply_err(request, data.miError);
    fuse_bufvec source = FUSE_BUFVEC_INIT(size);
    source.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    source.buf[0].fd = handle->miFd;
    source.buf[0].pos = offset;
    int const result = fuse_reply_data(request, &source, FUSE_BUF_SPLICE_MOVE);
    postOperation(data, buffer, result < 0 ? -result : 0);
}

void qfWriteBuf(fuse_req_t request, fuse_ino_t inode, fuse_bufvec* source, off_t offset, fuse_file_info* info)
{
    QfOpenHandle* const handle = handleOf(info);
    QfQuiesceWait(volumeOf(request));
    if (int const cleared = clearPrivileges(request, nodeOf(request, inode), handle->miFd, QfRequestKillsSetId());
        cleared != 0)
        return (void)fuse_reply_err(request, cleared);
    QfCallbackData data = QfCallbackData::forRequest(request, &volumeOf(request), eQfRequestWrite);
    data.miOffset = offset;
    data.muiLength = fuse_buf_size(source);
    QfOperationBufferPtr buffer;
    if (QFilterPreWriteCB(data, handle->mpoContext, buffer) == eQfPreOpComplete)
        return (void)fuse_reply_err(request, data.miError);
    // The data a rule captures are the request's own bytes: read them from
    // the kernel's pipe first when they came spliced.
    std::uint8_t const* bytes = nullptr;
    fuse_bufvec held = FUSE_BUFVEC_INIT(data.muiLength);
    bool const wantsData = buffer != nullptr && QfBufferWantsData(*buffer);
    if (wantsData) {
        fuse_buf const& first = source->buf[source->idx];
        if (source->count - source->idx == 1 && (first.flags & FUSE_BUF_IS_FD) == 0) {
            bytes = static_cast<std::uint8_t const*>(first.mem) + source->off;
            // The record keeps the bytes where the request was read: the
            // serving thread's block becomes the operation's.
            QfDataBlock* const receive = QfReceiveBlock();
            if (receive != nullptr && !receive->empty() && bytes >= receive->data() &&
                bytes + data.muiLength <= receive->data() + receive->size())
                buffer->moOwnedCopy = std::move(*receive);
        } else {
            if (!buffer->moOwnedCopy.take(data.muiLength))
                return (void)fuse_reply_err(request, ENOMEM);
            held.buf[0].mem = buffer->moOwnedCopy.data();
            ssize_t const got = fuse_buf_copy(&held, source, static_cast<fuse_buf_copy_flags>(0));
            if (got < 0)
                return (void)fuse_reply_err(request, static_cast<int>(-got));
            held.buf[0].size = static_cast<std::size_t>(got);
            source = &held;
            bytes = buffer->moOwnedCopy.data();
        }
    }
    fuse_bufvec target = FUSE_BUFVEC_INIT(fuse_buf_size(source));
    target.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    target.buf[0].fd = handle->miFd;
    target.buf[0].pos = offset;
    ssize_t written = 0;
    {
        CallerIdentity const identity(data, false);
        written = fuse_buf_copy(&target, source, static_cast<fuse_buf_copy_flags>(0));
    }
    if (buffer != nullptr && written > 0) {
        buffer->muiDataLength = static_cast<std::uint32_t>(written);
        buffer->mpoData = bytes;
        buffer->muiDataKind = QF_DATA_SYSTEM_BUFFER;
        buffer->muiDataStatus = STATUS_SUCCESS;
    }
    postOperation(data, buffer, written < 0 ? static_cast<int>(-written) : 0);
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
    int const duplicate = dup(handleOf(info)->miFd);
    int const result = duplicate < 0 ? -1 : close(duplicate);
    fuse_reply_err(request, result != 0 ? errno : 0);
}

void release(fuse_req_t request, fuse_file_info* info, QfRequestE kind)
{
    QfVolumeContext& volume = volumeOf(request);
    QfOpenHandle* const handle = handleOf(info);
    QfCallbackData data = QfCallbackData::forRequest(request, &volume, kind);
    QfOperationBufferPtr buffer;
    if (handle->mpoContext != nullptr)
        QFilterPreOperationCB(data, handle->mpoContext, buffer);
    QfContextPtr const context = std::move(handle->mpoContext);
    freeHandle(volume, handle);
    postOperation(data, buffer, 0);
    fuse_reply_err(request, 0);
}

void qfRelease(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info)
{
    (void)inode;
    release(request, info, eQfRequestRelease);
}

void qfReleasedir(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info)
{
    (void)inode;
    release(request, info, eQfRequestReleasedir);
}

void syncHandle(fuse_req_t request, int dataOnly, fuse_file_info* info, QfRequestE kind)
{
    QfOpenHandle* const handle = handleOf(info);
    QfCallbackData data = QfCallbackData::forRequest(request, &volumeOf(request), kind);
    QFilterPreFlushBuffersCB(data, handle->mpoContext);
    int const fd = descriptorOf(handle);
    fuse_reply_err(request, (dataOnly != 0 ? fdatasync(fd) : fsync(fd)) != 0 ? errno : 0);
}

void qfFsync(fuse_req_t request, fuse_ino_t inode, int dataOnly, fuse_file_info* info)
{
    (void)inode;
    syncHandle(request, dataOnly, info, eQfRequestFsync);
}

void qfFsyncdir(fuse_req_t request, fuse_ino_t inode, int dataOnly, fuse_file_info* info)
{
    (void)inode;
    syncHandle(request, dataOnly, info, eQfRequestFsync);
}

// Lists a directory from the handle's position: with plus, each entry with
// its node and attributes (a lookup the kernel counts), so that a listing
// followed by a look at every entry costs one request instead of one per
// entry. The attributes come with the timeout of any other reply, none
// while rules watch getattr.
void readDirectory(fuse_req_t request, fuse_ino_t directory, std::size_t size, off_t offset, fuse_file_info* info,
                   bool plus)
{
    QfOpenHandle* const handle = handleOf(info);
    QfCallbackData data = QfCallbackData::forRequest(request, &volumeOf(request), eQfRequestReaddir);
    data.miOffset = offset;
    data.muiLength = size;
    QfOperationBufferPtr buffer;
    if (!preOperation(data, handle->mpoContext, buffer))
        return;
    std::vector<char> entries(size);
    std::size_t used = 0;
    int error = 0;
    if (offset != handle->miOffset) {
        seekdir(handle->mpoDirectory, offset);
        handle->mpoEntry = nullptr;
        handle->miOffset = offset;
    }
    QfVolumeContext& volume = volumeOf(request);
    // The nodes the reply hands over, let go again when it cannot be sent.
    std::vector<fuse_ino_t> given;
    for (;;) {
        if (handle->mpoEntry == nullptr) {
            errno = 0;
            handle->mpoEntry = readdir(handle->mpoDirectory);
            if (handle->mpoEntry == nullptr) {
                if (errno != 0 && used == 0)
                    error = errno;
                break;
            }
        }
        char const* const name = handle->mpoEntry->d_name;
        off_t const next = handle->mpoEntry->d_off;
        std::size_t length = 0;
        if (plus) {
            fuse_entry_param entry;
            bool const dots = name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
            // An entry without a node (the dots, a name gone meanwhile) is
            // listed as a plain one.
            if (dots || lookupEntry(request, directory, name, entry) != 0) {
                std::memset(&entry, 0, sizeof entry);
                entry.attr.st_ino = handle->mpoEntry->d_ino;
                entry.attr.st_mode = static_cast<mode_t>(handle->mpoEntry->d_type) << 12;
            }
            length = fuse_add_direntry_plus(request, entries.data() + used, size - used, name, &entry, next);
            // What does not fit goes in the next request; its lookup is not
            // the kernel's.
            if (length > size - used && entry.ino != 0)
                QfNodeForget(volume, &nodeOf(request, entry.ino), 1);
            else if (entry.ino != 0)
                given.push_back(entry.ino);
        } else {
            struct stat attributes {};
            attributes.st_ino = handle->mpoEntry->d_ino;
            attributes.st_mode = static_cast<mode_t>(handle->mpoEntry->d_type) << 12;
            length = fuse_add_direntry(request, entries.data() + used, size - used, name, &attributes, next);
        }
        if (length > size - used)
            break;
        used += length;
        handle->mpoEntry = nullptr;
        handle->miOffset = next;
    }
    postOperation(data, buffer, error);
    if (error != 0) {
        fuse_reply_err(request, error);
    } else if (fuse_reply_buf(request, entries.data(), used) != 0) {
        for (fuse_ino_t node : given)
            QfNodeForget(volume, &nodeOf(request, node), 1);
    }
}

void qfReaddir(fuse_req_t request, fuse_ino_t inode, std::size_t size, off_t offset, fuse_file_info* info)
{
    readDirectory(request, inode, size, offset, info, false);
}

void qfReaddirplus(fuse_req_t request, fuse_ino_t inode, std::size_t size, off_t offset, fuse_file_info* info)
{
    readDirectory(request, inode, size, offset, info, true);
}

void qfStatfs(fuse_req_t request, fuse_ino_t inode)
{
    QfCallbackData data = QfCallbackData::forRequest(request, &volumeOf(request), eQfRequestStatfs);
    data.mpoNode = &nodeOf(request, inode);
    QfOperationBufferPtr buffer;
    RequestContext context(data, data.mpoNode);
    if (!preOperation(data, context.get(), buffer))
        return;
    struct statvfs status {};
    QfNodeFd const fd = fdOf(request, *data.mpoNode);
    int const error = fstatvfs(fd.get(), &status) != 0 ? errno : 0;
    postOperation(data, buffer, error);
    context.end();
    if (error != 0)
        fuse_reply_err(request, error);
    else
        fuse_reply_statfs(request, &status);
}

// The pre-operation work of an extended-attribute request on the node of
// data.
bool attributeOperation(QfCallbackData& data, RequestContext const& context, char const* name,
                        QfOperationBufferPtr& buffer)
{
    data.mszAttribute = name;
    return preOperation(data, context.get(), buffer);
}

void qfSetxattr(fuse_req_t request, fuse_ino_t inode, char const* name, char const* value, std::size_t size, int flags)
{
    QfCallbackData data = QfCallbackData::forRequest(request, &volumeOf(request), eQfRequestSetxattr);
    data.miFlags = flags;
    data.muiLength = size;
    QfOperationBufferPtr buffer;
    data.mpoNode = &nodeOf(request, inode);
    RequestContext context(data, data.mpoNode);
    if (!attributeOperation(data, context, name, buffer))
        return;
    data.mpoValue = value;
    QfNodeFd const fd = fdOf(request, *data.mpoNode);
    ProcName const proc(fd.get());
    int const error = setxattr(proc.mszText, name, value, size, flags) != 0 ? errno : 0;
    postOperation(data, buffer, error);
    context.end();
    fuse_reply_err(request, error);
}

// Answers a get or list of extended attributes: the size alone when the
// caller gave none, else the bytes.
template <typename Read>
void replyAttributeData(QfCallbackData& data, RequestContext& context, QfOperationBufferPtr& buffer, std::size_t size,
                        Read read)
{
    if (size == 0) {
        ssize_t const needed = read(nullptr, 0);
        postOperation(data, buffer, needed < 0 ? errno : 0);
        context.end();
        if (needed < 0)
            fuse_reply_err(data.mpoRequest, data.miError);
        else
            fuse_reply_xattr(data.mpoRequest, static_cast<std::size_t>(needed));
        return;
    }
    std::vector<char> value(size);
    ssize_t const length = read(value.data(), size);
    postOperation(data, buffer, length < 0 ? errno : 0);
    context.end();
    if (length < 0)
        fuse_reply_err(data.mpoRequest, data.miError);
    else
        fuse_reply_buf(data.mpoRequest, value.data(), static_cast<std::size_t>(length));
}


void qfGetxattr(fuse_req_t request, fuse_ino_t inode, char const* name, std::size_t size)
{
    // The kernel asks for a file's capabilities before writes to it (every
    // write, unless the daemon clears privileges for it). While no rule watches reads of attributes there is nothing to decide
    // or capture, and the backing file answers at once.
    if (!watched(eQfOpGetea, eQfOpGetsecurity) && !QfDriverClosingOrFailed()) {
        QfNodeFd const fd = fdOf(request, nodeOf(request, inode));
        ProcName const proc(fd.get());
        char value[256];
        std::vector<char> large;
        char* room = value;
        if (size > sizeof value) {
            large.resize(size);
            room = large.data();
        }
        ssize_t const length = getxattr(proc.mszText, name, size == 0 ? nullptr : room, size);
        if (length < 0)
            fuse_reply_err(request, errno);
        else if (size == 0)
            fuse_reply_xattr(request, static_cast<std::size_t>(length));
        else
            fuse_reply_buf(request, room, static_cast<std::size_t>(length));
        return;
    }
    QfCallbackData data = QfCallbackData::forRequest(request, &volumeOf(request), eQfRequestGetxattr);
    QfOperationBufferPtr buffer;
    data.mpoNode = &nodeOf(request, inode);
    RequestContext context(data, data.mpoNode);
    if (!attributeOperation(data, context, name, buffer))
        return;
    QfNodeFd const fd = fdOf(request, *data.mpoNode);
    ProcName const proc(fd.get());
    replyAttributeData(data, context, buffer, size, [&proc, name](char* value, std::size_t length) {
        return getxattr(proc.mszText, name, value, length);
    });
}

void qfListxattr(fuse_req_t request, fuse_ino_t inode, std::size_t size)
{
    QfCallbackData data = QfCallbackData::forRequest(request, &volumeOf(request), eQfRequestListxattr);
    QfOperationBufferPtr buffer;
    data.mpoNode = &nodeOf(request, inode);
    RequestContext context(data, data.mpoNode);
    if (!attributeOperation(data, context, nullptr, buffer))
        return;
    QfNodeFd const fd = fdOf(request, *data.mpoNode);
    ProcName const proc(fd.get());
    replyAttributeData(data, context, buffer, size,
                       [&proc](char* value, std::size_t length) { return listxattr(proc.mszText, value, length); });
}

void qfRemovexattr(fuse_req_t request, fuse_ino_t inode, char const* name)
{
    QfCallbackData data = QfCallbackData::forRequest(request, &volumeOf(request), eQfRequestRemovexattr);
    QfOperationBufferPtr buffer;
    data.mpoNode = &nodeOf(request, inode);
    RequestContext context(data, data.mpoNode);
    if (!attributeOperation(data, context, name, buffer))
        return;
    QfNodeFd const fd = fdOf(request, *data.mpoNode);
    ProcName const proc(fd.get());
    int const error = removexattr(proc.mszText, name) != 0 ? errno : 0;
    postOperation(data, buffer, error);
    context.end();
    fuse_reply_err(request, error);
}

void qfFallocate(fuse_req_t request, fuse_ino_t inode, int mode, off_t offset, off_t length, fuse_file_info* info)
{
    (void)inode;
    QfOpenHandle* const handle = handleOf(info);
    QfCallbackData data = QfCallbackData::forRequest(request, &volumeOf(request), eQfRequestFallocate);
    data.miFlags = mode;
    data.miOffset = offset;
    data.muiLength = static_cast<std::uint64_t>(length);
    QfOperationBufferPtr buffer;
    if (!preOperation(data, handle->mpoContext, buffer))
        return;
    int error = 0;
    {
        CallerIdentity const identity(data, false);
        error = fallocate(handle->miFd, mode, offset, length) != 0 ? errno : 0;
    }
    postOperation(data, buffer, error);
    fuse_reply_err(request, error);
}

void qfLseek(fuse_req_t request, fuse_ino_t inode, off_t offset, int whence, fuse_file_info* info)
{
    (void)inode;
    off_t const position = lseek(handleOf(info)->miFd, offset, whence);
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
    table.readdirplus = qfReaddirplus;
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

void QfAskTheKernel(fuse_conn_info* connection)
{
    // Set-id bits must fall on writes by other users. The older claim to
    // clear them leaves half the work to nobody; the newer one, which
    // libfuse cannot make, is made by the volume's device hooks where the
    // kernel offers it, and the kernel clears them otherwise.
    connection->want &= ~FUSE_CAP_HANDLE_KILLPRIV;
    // Caching written data in the kernel would hand writes over late, in
    // other callers' names and past the rules of the open that made them.
    connection->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    // A request must fit the block a serving thread reads it into.
    if (connection->max_write > QF_LARGEST_WRITE)
        connection->max_write = QF_LARGEST_WRITE;
    unsigned const wanted[] = {FUSE_CAP_DONT_MASK,   FUSE_CAP_POSIX_ACL,       FUSE_CAP_SPLICE_WRITE,
                               FUSE_CAP_SPLICE_MOVE, FUSE_CAP_ATOMIC_O_TRUNC,  FUSE_CAP_PARALLEL_DIROPS,
                               FUSE_CAP_ASYNC_READ,  FUSE_CAP_AUTO_INVAL_DATA};
    for (unsigned capability : wanted) {
        if ((connection->capable & capability) != 0)
            connection->want |= capability;
    }
}

fuse_lowlevel_ops const& QfOperationTable()
{
    static fuse_lowlevel_ops const table = makeTable();
    return table;
}

void QfFreeNodes(QfVolumeContext& volume)
{
    std::set<QfOpenHandle*> handles;
    std::map<std::pair<dev_t, ino_t>, QfNode*> nodes;
    QfContextPtr rootContext;
    {
        std::lock_guard<std::mutex> lock(volume.moNodeLock);
        handles.swap(volume.mtOpenHandles);
        nodes.swap(volume.mtNodes);
        rootContext = std::move(volume.moRoot.mpoContext);
    }
    for (QfOpenHandle* handle : handles) {
        if (handle->mpoDirectory != nullptr)
            closedir(handle->mpoDirectory);
        else if (handle->miFd >= 0)
            close(handle->miFd);
        delete handle;
    }
    for (auto& [key, node] : nodes) {
        if (volume.moDescriptors.forget(node))
            delete node;
    }
}
