#ifndef QUARN_PLATFORM_TREEREMOVAL_H
#define QUARN_PLATFORM_TREEREMOVAL_H

#include <QString>

namespace Quarn::Platform {

// Emptying a directory that other users may write into, without being led
// out of it: the directory is opened without following a link, and every
// entry below it is reached, examined and removed relative to its parent's
// handle. A symbolic link is removed as a link; nothing it points to is
// entered. A directory that lies on another mount (a file system mounted
// inside the tree) is left as it is, and so is anything deeper than
// MAXIMUM_REMOVAL_DEPTH levels. What cannot be removed (no right, busy) is left
// where it is and counted.
struct TreeRemovalS {
    unsigned muiRemoved = 0;  // entries removed
    unsigned muiLeft = 0;     // entries that could not be removed
};

constexpr unsigned MAXIMUM_REMOVAL_DEPTH = 256;

// Removes everything inside directory, keeping directory itself. False when
// directory cannot be opened as a directory (missing, a link, no right),
// with the system error in error; true otherwise, also when some entries
// were left (see removal).
bool emptyDirectory(QString const& directory, TreeRemovalS& removal, unsigned& error);

// Whether the file system that holds path is mounted read-only, or path
// cannot be written by this process; false for a path that does not exist.
bool isReadOnlyPlace(QString const& path);

} // namespace Quarn::Platform

#endif
