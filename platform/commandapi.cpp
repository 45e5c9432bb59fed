#include "platform/commandapi.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace Quarn::Platform {

bool startCommand(QStringList const& command, unsigned& pid, unsigned& error)
{
    if (command.isEmpty() || command.first().isEmpty()) {
        error = EINVAL;
        return false;
    }
    std::vector<QByteArray> arguments;
    for (QString const& argument : command) {
        QByteArray const bytes = QFile::encodeName(argument);
        if (bytes.contains('\0')) {
            error = EINVAL;
            return false;
        }
        arguments.push_back(bytes);
    }
    std::vector<char*> argv;
    for (QByteArray& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    int const result = ::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ);
    if (result != 0) {
        error = static_cast<unsigned>(result);
        return false;
    }
    pid = static_cast<unsigned>(child);
    return true;
}

bool waitForCommand(unsigned pid, int& exitCode, unsigned& error)
{
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(static_cast<pid_t>(pid), &status, 0);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        error = static_cast<unsigned>(errno);
        return false;
    }
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return true;
}

} // namespace Quarn::Platform
