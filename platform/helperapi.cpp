/*
 * Gathers small Linux helpers: the standard descriptors, writes to pipes that may break, output
 * files, process start times, and checks of ownership and mode. The functions keep no state of
 * their own between calls, and those with an error argument set it only on failure. Broken pipes
 * are handled at two levels: ignoreBrokenPipe changes the whole process, while writePipe alters
 * just the calling thread's signal mask and restores it.
 */
#include "platform/helperapi.h"

#include "platform/filenames.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Quarn::Platform {

int standardInput()
{
    return STDIN_FILENO;
}

int standardOutput()
{
    return STDOUT_FILENO;
}

int streamDescriptor(FILE* stream)
{
    return stream != nullptr ? ::fileno(stream) : -1;
}

void ignoreBrokenPipe()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_IGN;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

bool writePipe(int descriptor, char const* data, qsizetype n, unsigned& error)
{
    // SIGPIPE is blocked on this thread for the write; one raised by it is
    // taken back before the mask is restored, unless one was already pending.
    sigset_t pipeSignal, previous, pending;
    ::sigemptyset(&pipeSignal);
    ::sigaddset(&pipeSignal, SIGPIPE);
    ::sigpending(&pending);
    // SIGPIPE does not queue, so one pending from before merges with a new one; taking it back
    // then would swallow a signal this write did not raise.
    bool const wasPending = ::sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    bool ok = true;
    while (n > 0) {
        ssize_t const done = ::write(descriptor, data, static_cast<size_t>(n));
        if (done < 0) {
            if (errno == EINTR)
                continue;
            error = static_cast<unsigned>(errno);
            ok = false;
            break;
        }
        data += done;
        n -= done;
    }
    if (!ok && error == EPIPE && !wasPending) {
        timespec const zero{0, 0};
        // The zero timeout only polls: the pending signal is consumed, or the call fails with
        // EAGAIN at once and the loop ends.
        while (::sigtimedwait(&pipeSignal, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

unsigned currentThreadId()
{
    return static_cast<unsigned>(::syscall(SYS_gettid));
}

int openTraceFile(QString const& path, unsigned& error)
{
    QByteArray const name = Quarn::Platform::fileNameToBytes(path);
    // A zero byte inside would end the C string early and name a different file.
    if (name.isEmpty() || name.contains('\0')) {
        error = EINVAL;
        return -1;
    }
    int descriptor = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0640);
    // An existing entry is opened in a second step, without O_CREAT. O_NONBLOCK keeps that open
    // from hanging on a FIFO that has no reader.
    if (descriptor < 0 && errno == EEXIST)
        descriptor = ::open(name.constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0) {
        error = static_cast<unsigned>(errno);
        return -1;
    }
    struct stat status;
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        error = EINVAL;
        ::close(descriptor);
        return -1;
    }
    int const flags = ::fcntl(descriptor, F_GETFL);
    if (flags >= 0)
        ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
    // Emptied only now, after the check for a regular file, which is why the open does not use
    // O_TRUNC.
    if (::ftruncate(descriptor, 0) != 0) {
        error = static_cast<unsigned>(errno);
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// Unlike openTraceFile this follows links and takes devices and pipes, so /dev/null works as a
// target.
int createOutputFile(QString const& path, unsigned& error)
{
    QByteArray const name = Quarn::Platform::fileNameToBytes(path);
    if (name.isEmpty() || name.contains('\0')) {
        error = EINVAL;
        return -1;
    }
    int const descriptor = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0640);
    if (descriptor < 0)
        error = static_cast<unsigned>(errno);
    return descriptor;
}

bool processStartTime(unsigned pid, quint64& ticks)
{
    if (pid == 0)
        return false;
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray const text = file.read(4096);
    // The command name, in parentheses, may hold blanks and parentheses: the
    // fields are counted after its last ')'. The start time is field 22.
    qsizetype const end = text.lastIndexOf(')');
    if (end < 0)
        return false;
    // Adding 2 skips the parenthesis and the blank after it, so index 0 is field 3 and field 22 is
    // index 19.
    QList<QByteArray> const fields = text.mid(end + 2).split(' ');
    if (fields.size() < 20)
        return false;
    bool ok = false;
    ticks = fields.at(19).toULongLong(&ok);
    return ok;
}

bool makePrivateDirectory(QString const& directory, unsigned& error)
{
    QByteArray const name = Quarn::Platform::fileNameToBytes(directory);
    if (!name.startsWith('/') || name.contains('\0')) {
        error = EINVAL;
        return false;
    }
    // Each missing component is made in turn.
    QByteArray partial;
    for (QByteArray const& component : name.split('/')) {
        // Doubled and trailing slashes give empty parts: /run//app/ makes /run and then /run/app.
        if (component.isEmpty())
            continue;
        partial += '/' + component;
        if (::mkdir(partial.constData(), 0750) != 0 && errno != EEXIST) {
            error = static_cast<unsigned>(errno);
            return false;
        }
    }
    struct stat status;
    if (::lstat(name.constData(), &status) != 0) {
        error = static_cast<unsigned>(errno);
        return false;
    }
    // A directory that was already there may have another owner or mode: with the right owner 0750
    // passes, while 0770 fails with EPERM.
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = EPERM;
        return false;
    }
    return true;
}

bool isTrustedFile(QString const& path)
{
    struct stat status;
    if (::stat(Quarn::Platform::fileNameToBytes(path).constData(), &status) != 0)
        return false;
    // Owner and mode are those of the file a link leads to, as stat follows links. For a file of
    // root, 0644 passes and 0664 does not.
    return (status.st_uid == 0 || status.st_uid == ::geteuid()) && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace Quarn::Platform
