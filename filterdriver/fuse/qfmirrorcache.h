#ifndef FILTERDRIVER_FUSE_QFMIRRORCACHE_H
#define FILTERDRIVER_FUSE_QFMIRRORCACHE_H

#include <string>

struct QfMirrorHandle;

// What the mirror port changes beneath a volume's backing directory shows
// through the volume's mount at once: after an operation the daemon tells
// the kernel to drop what it caches of the handle's object (its pages and
// attributes) and, for name operations, of the names changed and their
// directories (the entries, and the directories' attributes and
// listings). The kernel
// knows an object only by the node the daemon gave it, found here by the
// backing object's device and inode; what the kernel never looked up has
// nothing cached and is left alone.

// The object's pages and attributes.
void QfMirrorDropCachedObject(QfMirrorHandle const& handle);
// The entry of relative (a name beneath the handle's volume, as the
// handle's name is) in its directory, and that directory's attributes and
// listing.
void QfMirrorDropCachedName(QfMirrorHandle const& handle, std::string const& relative);
// The same for a path as users see it, in the handle's volume.
void QfMirrorDropCachedPath(QfMirrorHandle const& handle, std::string const& path);

#endif
