#ifndef QUARN_PLATFORM_NOFOLLOWFILE_H
#define QUARN_PLATFORM_NOFOLLOWFILE_H

#include <QString>

namespace Quarn::Platform {

// Opening files by a path whose last component another local user may have
// replaced by a symbolic link: that component is never followed (a link there
// fails the open with ELOOP, or with EEXIST for an exclusive creation), and no
// terminal opened this way becomes the process's controlling terminal. Links
// in the folders above are followed as usual. Descriptors are closed on exec;
// the caller closes them with closeDescriptor (processapi.h) and reads and
// writes them with the calls of fileapi.h. Every call returns its failure's
// system error number in error.

// Opens an existing file read-only. The open never waits for the other end of
// a FIFO or for a device; callers that want a regular file check its status.
int openForReadingNoFollow(QString const& path, unsigned& error);

// How openForWritingNoFollow treats the file it opens.
enum NoFollowWriteE {
    eWriteAppend = 0,     // created when missing; every write goes to its end
    eWriteTruncate = 1,   // created when missing; emptied when it exists
    eWriteKeep = 2,       // created when missing; contents kept, position at the start
    eWriteExclusive = 3   // created new and opened for reading too; any entry of the name fails
};

// Opens path for writing as how says. A file it creates gets mode less the
// process's file-creation mask; an existing file keeps its mode.
int openForWritingNoFollow(QString const& path, NoFollowWriteE how, unsigned mode, unsigned& error);

// Sets the permission bits of an open file to exactly mode (no creation mask
// applies).
bool setOpenFileMode(int descriptor, unsigned mode, unsigned& error);
// Gives an open file to the group gid, its owner unchanged. Without privilege
// only a group the process belongs to can be given.
bool setOpenFileGroup(int descriptor, unsigned gid, unsigned& error);

} // namespace Quarn::Platform

#endif
