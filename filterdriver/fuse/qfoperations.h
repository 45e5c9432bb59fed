#ifndef FILTERDRIVER_FUSE_QFOPERATIONS_H
#define FILTERDRIVER_FUSE_QFOPERATIONS_H

#include "filterdriver/fuse/qffuse.h"

// The daemon's registration with the kernel's file-system interface: one
// callback per operation, each served in the request's thread on the
// volume's backing handles. Files, directories, links and nodes created
// through a mount belong to the caller; the kernel checks permissions
// against the backing files' modes before a request arrives.
fuse_lowlevel_ops const& QfOperationTable();

// Frees every node a volume's kernel side still held (after its session
// ended).
struct QfVolumeContext;
void QfFreeNodes(QfVolumeContext& volume);

#endif
