#ifndef QUARN_PLATFORM_BENEATHROOT_H
#define QUARN_PLATFORM_BENEATHROOT_H

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace Quarn::Platform {

// Reaching a path below a root directory that others may write into,
// without being led out of it. The relative path must be made of plain
// names only: not absolute, no empty, "." or ".." component. It is resolved
// beneath the root with no symbolic link followed in any component, the
// last one included (openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS;
// a walk of the components with O_NOFOLLOW where the kernel lacks it), so
// a link planted anywhere in the chain fails the call instead of leading
// elsewhere. A root given by path is the caller's and is opened as given,
// on each call; a root given as a descriptor was opened once by the caller
// (openDirectoryPath), so that what was judged there is what every call
// reaches below.

// Whether a relative path is made of plain names only (an empty path is the
// root itself and is plain).
bool isPlainRelativePath(QString const& relative);
// Whether name is one plain component: not empty, ".", "..", and no "/".
bool isPlainName(QString const& name);

// Opens root/relative with open(2) flags (O_CLOEXEC is added); an empty
// relative path opens the root. The descriptor, or -1 with the system
// error in error: EINVAL for a path that is not plain, ELOOP for a symbolic
// link met on the way, EXDEV for a way out of the root.
int openBeneath(QString const& root, QString const& relative, int flags, unsigned mode, unsigned& error);

// Opens, beneath root, the directory that holds the last component of
// relative and gives that component's name: for the *at calls that create,
// link, rename or remove that name without following it. relative must
// have at least one component.
int openParentBeneath(QString const& root, QString const& relative, QByteArray& name, unsigned& error);

// The same beneath an open directory, which stays the caller's.
int openBeneath(int root, QString const& relative, int flags, unsigned mode, unsigned& error);
int openParentBeneath(int root, QString const& relative, QByteArray& name, unsigned& error);

// Opens the deepest directory of an absolute path that exists
// (O_RDONLY | O_DIRECTORY), one component after the other from "/" with no
// symbolic link followed in any of them (ENOTDIR for a link, as for
// anything else that is no directory), and gives the names of the
// components below it that do not exist (none when the whole path does). Names are the
// platform's bytes of the components (filenames.h). -1 on failure with
// error set (EINVAL for a path that is not absolute and clean).
int openDirectoryPath(QString const& path, QStringList& missing, unsigned& error);

} // namespace Quarn::Platform

#endif
