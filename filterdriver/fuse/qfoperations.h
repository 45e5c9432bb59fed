#ifndef FILTERDRIVER_FUSE_QFOPERATIONS_H
#define FILTERDRIVER_FUSE_QFOPERATIONS_H

#include "filterdriver/fuse/qfcontext.h"
#include "filterdriver/fuse/qffuse.h"

#include <dirent.h>
#include <sys/types.h>

struct QfVolumeContext;

// The daemon's registration with the kernel's file-system interface: one
// callback per request, each served in the request's thread on the
// volume's backing handles. Each request runs its pre-operation work (its
// context, the rules: refuse, rewrite or capture), the backing call and its
// post-operation work, then answers. Files, directories, links and nodes
// created through a mount are created under the caller's file-system
// identity; the kernel checks permissions against the backing files' modes
// before a request arrives.
fuse_lowlevel_ops const& QfOperationTable();
// What the daemon asks of the kernel when a mount starts (the capabilities
// it wants and leaves out, the largest write).
void QfAskTheKernel(fuse_conn_info* connection);

// One open of a file or directory (the kernel's file handle): the backing
// descriptor or directory stream and the open's context. Owned by the
// serving thread that made it until the kernel has it, then by the
// volume's list of opens until the kernel releases it.
struct QfOpenHandle {
    int miFd = -1;
    DIR* mpoDirectory = nullptr;
    dirent* mpoEntry = nullptr;
    off_t miOffset = 0;
    QfContextPtr mpoContext;
};

// Frees every node and open a volume's kernel side still held (after its
// session ended).
void QfFreeNodes(QfVolumeContext& volume);

#endif
