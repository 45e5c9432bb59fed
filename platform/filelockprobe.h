#ifndef QUARN_PLATFORM_FILELOCKPROBE_H
#define QUARN_PLATFORM_FILELOCKPROBE_H

#include <QString>

namespace Quarn::Platform {

// Whether some process holds a record lock on any part of the file at path
// (the kind of lock a search server keeps on its index's write lock file).
// False when the file is missing or cannot be opened; the link at path is
// never followed.
bool fileLockHeld(QString const& path);

} // namespace Quarn::Platform

#endif
