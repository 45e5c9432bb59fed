#include "test/support/testguard.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testguard {

namespace {

// This program's end of the socket that is the guard's standard input, -1
// until a guard runs or when none could be started. Closed on exec, so that
// the programs the test starts do not hold the guard off: the socket closes
// when this program ends. A guard that is gone costs a failed send, never a
// SIGPIPE.
class Guard {
public:
    static Guard& instance()
    {
        static Guard guard;
        return guard;
    }

    bool send(char sign, std::string const& folder)
    {
        std::lock_guard<std::mutex> const lock(moLock);
        if (miSocket < 0)
            return false;
        std::string const line = sign + folder + '\n';
        return ::send(miSocket, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    }

private:
    Guard()
    {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
        // Nothing of the guard reaches the test's output, which a test
        // runner reads to its end.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::string const owner = std::to_string(::getpid());
        char* const arguments[] = {const_cast<char*>(QUARN_TESTGUARD_HELPER), const_cast<char*>(owner.c_str()), nullptr};
        pid_t child = 0;
        int const failed = posix_spawn(&child, QUARN_TESTGUARD_HELPER, &actions, nullptr, arguments, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[0]);
        int status = 0;
        // The helper's first process returns once the guard runs on its own.
        if (failed != 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "testguard: no guard (%s): a killed test leaves what it started\n",
                         QUARN_TESTGUARD_HELPER);
            ::close(ends[1]);
            return;
        }
        miSocket = ends[1];
        miOwner = ::getpid();
        std::atexit([] { Guard::instance().ended(); });
    }

    // This program ends by exit(): its own clean-up has run. A child forked
    // from it that exits too is not this program.
    void ended()
    {
        if (::getpid() == miOwner)
            send('=', std::string());
    }

    std::mutex moLock;
    int miSocket = -1;
    pid_t miOwner = 0;
};

} // namespace

bool clearAtEnd(std::string const& folder)
{
    return Guard::instance().send('+', folder);
}

void keep(std::string const& folder)
{
    Guard::instance().send('-', folder);
}

} // namespace testguard
