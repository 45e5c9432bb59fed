#ifndef FILTERDRIVER_FUSE_QFCALLBACKDATA_H
#define FILTERDRIVER_FUSE_QFCALLBACKDATA_H

#include "filterdriver/fuse/qffuse.h"
#include "filterdriver/fuse/qfprocesscache.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

struct QfNode;
struct QfVolumeContext;

// The kernel's requests as the pre- and post-operation work tells them
// apart (the request's "major function").
enum QfRequestE : unsigned {
    eQfRequestNone = 0,
    eQfRequestOpen,
    eQfRequestCreate,
    eQfRequestOpendir,
    eQfRequestRelease,
    eQfRequestReleasedir,
    eQfRequestRead,
    eQfRequestReaddir,
    eQfRequestWrite,
    eQfRequestFlush,
    eQfRequestFsync,
    eQfRequestRename,
    eQfRequestLink,
    eQfRequestSymlink,
    eQfRequestUnlink,
    eQfRequestRmdir,
    eQfRequestMkdir,
    eQfRequestMknod,
    eQfRequestSetattr,
    eQfRequestGetattr,
    eQfRequestReadlink,
    eQfRequestGetxattr,
    eQfRequestListxattr,
    eQfRequestSetxattr,
    eQfRequestRemovexattr,
    eQfRequestStatfs,
    eQfRequestFallocate
};

// The one change of a setattr that an operation stands for (its "minor
// function"): a setattr that changes several things is several operations.
enum QfAttributeChangeE : unsigned { eQfChangeNone = 0, eQfChangeMode, eQfChangeOwner, eQfChangeSize, eQfChangeTimes };

// One request of the kernel, as the pre-operation work before the backing
// call and the post-operation work after it see it. The handlers fill the
// fields their request has; pre-operation routines may change the request
// (mbDirty) and the post-operation side reads the outcome. The record
// lives on the serving thread's stack for one request.
struct QfCallbackData {
    fuse_req_t mpoRequest = nullptr;  // null for work the daemon does itself
    QfVolumeContext* mpoVolume = nullptr;
    QfRequestE meRequest = eQfRequestNone;
    unsigned muiMinor = eQfChangeNone;

    QfNode* mpoNode = nullptr;             // the object of the request, when it has a node
    QfNode* mpoParent = nullptr;           // creations, unlink, rmdir, rename: the directory
    char const* mszName = nullptr;         // ... and the name in it
    QfNode* mpoNewParent = nullptr;        // rename, link: the target directory
    char const* mszNewName = nullptr;      // ... and the name in it
    char const* mszLinkTarget = nullptr;   // symlink: the text of the link
    char const* mszAttribute = nullptr;    // extended-attribute requests: the attribute's name
    char const* mpoValue = nullptr;        // setxattr: the value (muiLength bytes)

    int miFlags = 0;                  // open flags; rename flags; xattr flags; fallocate mode
    mode_t muiMode = 0;               // creations: type and permissions; chmod: the new mode
    off_t miOffset = 0;               // read, write, fallocate: where; truncate: the new size
    std::uint64_t muiLength = 0;      // read, write, fallocate: how much
    uid_t muiNewUid = static_cast<uid_t>(-1);  // chown: the new owner and group (-1: unchanged)
    gid_t muiNewGid = static_cast<gid_t>(-1);
    struct timespec* mpoTimes = nullptr;  // times: [0] access, [1] modification (UTIME_OMIT: unchanged)

    // The caller, from the request.
    uid_t muiUid = 0;
    gid_t muiGid = 0;
    pid_t miPid = 0;
    mode_t muiUmask = 0;
    // What the kernel vouches for of the caller's process beyond that,
    // looked up at most once per request (QfReadOriginator).
    bool mbOriginatorRead = false;
    std::shared_ptr<QfProcessIdentity const> mpoOriginator;

    bool mbDirty = false;        // a pre-operation routine changed the request
    int miError = 0;             // outcome of the backing call: 0 or an errno
    int miOpenedFd = -1;         // opens of files: the backing file's open descriptor, while the request runs
    std::uint32_t muiInformation = 0;  // outcome of an open: FILE_CREATED, FILE_OPENED ...

    // A record for request with its caller filled in.
    static QfCallbackData forRequest(fuse_req_t request, QfVolumeContext* volume, QfRequestE kind);
};

// The caller's process (its program, thread group and groups) from the
// daemon's process cache, once per request; null when the caller cannot be
// read (it may have gone).
QfProcessIdentity const* QfReadOriginator(QfCallbackData& data);

#endif
