#ifndef QUARN_PLATFORM_FILESYSTEMIDENTITY_H
#define QUARN_PLATFORM_FILESYSTEMIDENTITY_H

#include <QList>

namespace Quarn::Platform {

// A user's file-system identity for the calling thread: while an object
// lives, the kernel judges the thread's file-system calls (opens, makes,
// links, renames, removes, changes of owner and mode) as that user's, with
// that group and those supplementary groups, and what the thread makes
// belongs to that user. The process's other ids and its other threads keep
// theirs (a thread started meanwhile starts with the identity). The object puts back what the thread had when it was made, so
// objects may nest. Taking another identity needs root; a process that is
// not root, or an identity that is its own, leaves the thread as it is.
class FileSystemIdentity {
public:
    FileSystemIdentity(unsigned uid, unsigned gid, QList<unsigned> const& groups);
    ~FileSystemIdentity();
    FileSystemIdentity(FileSystemIdentity const&) = delete;
    FileSystemIdentity& operator=(FileSystemIdentity const&) = delete;

    // Whether the thread's file-system calls are now made as the identity
    // asked for.
    bool isTaken() const { return mbTaken; }

private:
    bool mbTaken = false;
    bool mbChanged = false;
    unsigned muiSavedUid = 0;
    unsigned muiSavedGid = 0;
    QList<unsigned> mtSavedGroups;
};

} // namespace Quarn::Platform

#endif
