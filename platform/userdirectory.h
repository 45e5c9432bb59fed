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
// make and remove entries in the directory at path. A symbolic link in the
// last component, or anything that is not a directory, is refused.
bool userMayWriteDirectory(QString const& path, unsigned uid, QList<unsigned> const& groups);

// Makes the directories of the absolute, clean path that do not exist yet,
// where uid could make them itself: the nearest existing ancestor (reached
// as the path names it) must be a directory that uid may write into. Each
// missing level is made in the one above it, opened without following a
// link, with mode less the process's file-creation mask, and given to uid
// and its primary group. True when the path is a directory at the end;
// false with error set (EACCES when uid may not write into the ancestor,
// ENOTDIR when a component is not a directory, ELOOP for a link met on a
// level it makes); the levels made before a failure stay.
bool createDirectoriesFor(QString const& path, unsigned mode, unsigned uid, QList<unsigned> const& groups,
                          unsigned& error);

} // namespace Quarn::Platform

#endif
