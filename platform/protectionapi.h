#ifndef QUARN_PLATFORM_PROTECTIONAPI_H
#define QUARN_PLATFORM_PROTECTIONAPI_H

#include <QString>

#include <cstdint>

namespace Quarn::Platform {

// What keeps the suite's own files and names out of other local users'
// reach: the file-creation mask of its processes, the checks of the
// directories it writes into, the way it creates trace and dump files, and
// the random parts of the names of its shared objects.

// The suite's processes create nothing that others may read or the group may
// write.
constexpr unsigned SUITE_FILE_MASK = 027;
constexpr unsigned PRIVATE_DIRECTORY_MODE = 0750;
constexpr unsigned PRIVATE_FILE_MODE = 0640;

// Sets the process's file-creation mask to SUITE_FILE_MASK.
void restrictFileCreation();

enum DirectoryTrustE {
    eDirectoryTrusted = 0,  // a directory no other user can change
    eDirectoryRefused = 1,  // it, or the way to it, is open to other users
    eDirectoryMissing = 2   // it does not exist and could not be made
};

// Whether path names a directory that no user other than root and the
// effective user can change, nor swap for another: walking from "/", every
// directory on the way must belong to root or the effective user and be
// writable by group or others only when it is sticky; every symbolic link
// on the way must belong to one of them too; the directory itself must belong
// to one of them and be writable by neither group nor others. With create,
// what is missing is made (mode 0750) on the way, and a last entry that is
// not a directory (nor a trusted link to one) is removed first. problem
// explains any answer but eDirectoryTrusted in a sentence.
DirectoryTrustE checkPrivateDirectory(QString const& path, bool create, QString& problem);

// Creates path as a new file for writing (mode 0640, O_EXCL, never following
// a link), after removing whatever entry had the name: a stale file or a link
// planted there is unlinked, never written through. -1 on failure, with the
// system error in error.
int createPrivateFile(QString const& path, unsigned& error);

// A number from the system's random source, for names that no other user may
// guess ahead of their creation; never 0.
std::uint64_t randomNumber();
// randomNumber as 16 lower-case hexadecimal digits: the random part of a name.
QString randomNamePart();

// For tests: replaces the system's random source behind randomNumber (null
// puts it back), so that a test can make a name collide on purpose.
using RandomSourceF = std::uint64_t (*)();
void setRandomSource(RandomSourceF source);

} // namespace Quarn::Platform

#endif
