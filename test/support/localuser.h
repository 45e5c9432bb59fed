#ifndef TEST_SUPPORT_LOCALUSER_H
#define TEST_SUPPORT_LOCALUSER_H

// What tests that play an unprivileged local user against programs run as
// root share: a child process that has become user and group 65534, and the
// owner and mode of a path as the system has them.

#include "platform/filenames.h"

#include <QString>

#include <functional>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace localuser {

constexpr unsigned NOBODY = 65534;

// Runs body in a child process that has become user and group 65534 and
// answers its exit code (100 when the child could not drop to that user).
// The body runs after fork in a process that may have threads: it makes only
// system calls on what the parent prepared.
inline int asNobody(std::function<int()> const& body)
{
    pid_t const child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
            ::setresuid(NOBODY, NOBODY, NOBODY) != 0)
            ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        return 101;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 102;
}

// The owner and permission bits of a path, its last component not
// followed; an owner of ~0 when there is nothing there.
struct StatusS {
    unsigned muiOwner = ~0u;
    unsigned muiMode = 0;
};

inline StatusS statusOf(QString const& path)
{
    struct stat status {};
    if (::lstat(Quarn::Platform::fileNameToBytes(path).constData(), &status) != 0)
        return StatusS();
    return StatusS{status.st_uid, static_cast<unsigned>(status.st_mode & 07777)};
}

} // namespace localuser

#endif
