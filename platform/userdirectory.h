#ifndef QUARN_PLATFORM_USERDIRECTORY_H
#define QUARN_PLATFORM_USERDIRECTORY_H

#include <QList>
#include <QString>

namespace Quarn::Platform {

// Directories judged and made for a user other than the process's own, as
// that user's own calls would be: a user may write into a directory when
// the owner's, the group's (any of its groups) or the others' bits that
// apply to it grant write and search. Root may write anywhere.

// Whether uid, whose groups are given (primary first; may be empty), may
// make and remove entries in the open directory; anything that is not a
// directory is refused.
bool userMayWriteDirectory(int directory, unsigned uid, QList<unsigned> const& groups);

// Opens the directory at an absolute, clean path for uid (root for the
// process's own use), reached with no symbolic link followed in any
// component (beneathroot.h), and returns the descriptor, which is what the
// caller judged: the path may name something else a moment later. Missing
// levels are made where uid could make them itself: the nearest existing
// directory must be one uid may write into, and each level is made (mode,
// less the file-creation mask) with uid's file-system identity (gid and
// groups), so it is uid's. The directory opened must be one uid may write
// into. -1 on failure with error set: EACCES where uid may not write,
// ENOTDIR for a link or anything else that is no directory on the way; the
// levels made before a failure stay.
int openDirectoryFor(QString const& path, unsigned mode, unsigned uid, unsigned gid, QList<unsigned> const& groups,
                     unsigned& error);

} // namespace Quarn::Platform

#endif
