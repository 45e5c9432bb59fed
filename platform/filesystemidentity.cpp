#include "platform/filesystemidentity.h"

#include <vector>

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Quarn::Platform {

namespace {

// The thread's own credentials: the system call, not the C library's
// wrapper, which would give every thread of the process the new groups.
bool setThreadGroups(QList<unsigned> const& groups)
{
    std::vector<gid_t> list(groups.begin(), groups.end());
    return ::syscall(SYS_setgroups, list.size(), list.empty() ? nullptr : list.data()) == 0;
}

bool threadGroups(QList<unsigned>& groups)
{
    int const count = ::getgroups(0, nullptr);
    if (count < 0)
        return false;
    std::vector<gid_t> list(static_cast<std::size_t>(count));
    int const got = count == 0 ? 0 : ::getgroups(count, list.data());
    if (got < 0)
        return false;
    groups.clear();
    for (int i = 0; i < got; ++i)
        groups.append(list[static_cast<std::size_t>(i)]);
    return true;
}

// The current value: a change to an id no one has (-1) changes nothing and
// answers the one in force.
unsigned currentFsUid()
{
    return static_cast<unsigned>(::setfsuid(static_cast<uid_t>(-1)));
}

unsigned currentFsGid()
{
    return static_cast<unsigned>(::setfsgid(static_cast<gid_t>(-1)));
}

} // namespace

FileSystemIdentity::FileSystemIdentity(unsigned uid, unsigned gid, QList<unsigned> const& groups)
{
    muiSavedUid = currentFsUid();
    muiSavedGid = currentFsGid();
    if (muiSavedUid == uid && muiSavedGid == gid) {
        mbTaken = true;
        return;
    }
    if (::geteuid() != 0 || !threadGroups(mtSavedGroups))
        return;
    mbChanged = true;
    // The user last, as the destructor gives the thread's own back first.
    if (!setThreadGroups(groups))
        return;
    ::setfsgid(static_cast<gid_t>(gid));
    ::setfsuid(static_cast<uid_t>(uid));
    mbTaken = currentFsUid() == uid && currentFsGid() == gid;
}

FileSystemIdentity::~FileSystemIdentity()
{
    if (!mbChanged)
        return;
    ::setfsuid(static_cast<uid_t>(muiSavedUid));
    ::setfsgid(static_cast<gid_t>(muiSavedGid));
    setThreadGroups(mtSavedGroups);
}

} // namespace Quarn::Platform
