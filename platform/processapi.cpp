#include "platform/processapi.h"

#include "platform/errortext.h"

#include <QFile>
#include <QHash>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#if defined(QUARN_HAVE_PAM)
#include <security/pam_appl.h>
#endif

extern char** environ;

namespace Quarn::Platform {

namespace {

constexpr char const DEV_NULL[] = "/dev/null";
// Names the starter's process id in the environment of what it starts.
constexpr char const STARTER_VARIABLE[] = "QUARN_STARTER_PID";

// Argument and environment vectors as execve wants them; the byte arrays own
// the texts the pointers point into.
class ExecVector {
public:
    void append(QByteArray const& text)
    {
        mtTexts.append(text);
    }
    char** pointers()
    {
        mtPointers.clear();
        for (QByteArray& text : mtTexts)
            mtPointers.push_back(text.data());
        mtPointers.push_back(nullptr);
        return mtPointers.data();
    }

private:
    QList<QByteArray> mtTexts;
    std::vector<char*> mtPointers;
};

bool hasNul(QByteArray const& text)
{
    return text.contains('\0');
}

int openPidfd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Reaps a child that could not be given a process descriptor.
void reapChild(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void closeIfOpen(int descriptor)
{
    if (descriptor >= 0)
        ::close(descriptor);
}

// A descriptor that the child's dup2 onto 0, 1 and 2 cannot overwrite: one
// below 3 (the caller's own standard descriptors were closed) is copied above
// them; the copy is recorded in owned for closing. -1 on failure.
int aboveStandard(int descriptor, int& owned)
{
    if (descriptor >= 3)
        return descriptor;
    owned = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
    return owned;
}

// What the forked child reports when it does not reach the program.
struct ChildFailureS {
    int miStage;   // 1: taking the account's credentials, 2: any other step
    int miError;
};

// Starts the program under another account: only fork can change the child's
// credentials before exec. Between fork and exec the child uses only
// async-signal-safe system calls on data prepared here; a failure before the
// program runs goes back to the parent through a close-on-exec pipe.
StartResultE forkAndExec(ProcessStartS const& start, QByteArray const& program, char** argv, char** envp,
                         int stdinDescriptor, int stdoutDescriptor, pid_t& pid, unsigned& error)
{
    AccountS const& account = *start.mpoAccount;
    std::vector<gid_t> groups;
    for (unsigned group : account.mtGroups)
        groups.push_back(static_cast<gid_t>(group));
    QByteArray const directory = QFile::encodeName(start.msWorkingDirectory);
    bool const changeDirectory = !start.msWorkingDirectory.isEmpty();

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = static_cast<unsigned>(errno);
        return eStartFailed;
    }
    int ownedRead = -1;
    int ownedWrite = -1;
    int const reportRead = aboveStandard(report[0], ownedRead);
    int const reportWrite = aboveStandard(report[1], ownedWrite);
    if (reportRead < 0 || reportWrite < 0) {
        error = static_cast<unsigned>(errno);
        closeIfOpen(report[0]);
        closeIfOpen(report[1]);
        closeIfOpen(ownedRead);
        closeIfOpen(ownedWrite);
        return eStartFailed;
    }
    if (ownedRead >= 0)
        ::close(report[0]);
    if (ownedWrite >= 0)
        ::close(report[1]);

    pid_t const child = ::fork();
    if (child < 0) {
        error = static_cast<unsigned>(errno);
        ::close(reportRead);
        ::close(reportWrite);
        return eStartFailed;
    }
    if (child == 0) {
        ChildFailureS failure{0, 0};
        struct sigaction defaultAction;
        std::memset(&defaultAction, 0, sizeof defaultAction);
        defaultAction.sa_handler = SIG_DFL;
        for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber)
            ::sigaction(signalNumber, &defaultAction, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);

        if (start.mbNewSession && ::setsid() < 0)
            failure = {2, errno};
        if (failure.miStage == 0 && !start.mbNewSession && start.mbNewProcessGroup && ::setpgid(0, 0) != 0)
            failure = {2, errno};
        if (failure.miStage == 0 && (::dup2(stdinDescriptor, 0) < 0 || ::dup2(stdoutDescriptor, 1) < 0 || ::dup2(stdoutDescriptor, 2) < 0))
            failure = {2, errno};
        // Raw system calls: the library's wrappers of the credential calls
        // synchronise threads that do not exist in this child.
        if (failure.miStage == 0 && ::syscall(SYS_setgroups, groups.size(), groups.data()) != 0)
            failure = {1, errno};
        if (failure.miStage == 0 && ::syscall(SYS_setresgid, account.muiGid, account.muiGid, account.muiGid) != 0)
            failure = {1, errno};
        if (failure.miStage == 0 && ::syscall(SYS_setresuid, account.muiUid, account.muiUid, account.muiUid) != 0)
            failure = {1, errno};
        if (failure.miStage == 0 && changeDirectory && ::chdir(directory.constData()) != 0)
            failure = {2, errno};
        // Everything but the standard descriptors goes at exec, the report
        // pipe with it.
        if (failure.miStage == 0 && ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
            failure = {2, errno};
        if (failure.miStage == 0) {
            ::execve(program.constData(), argv, envp);
            failure = {2, errno};
        }
        ssize_t const written = ::write(reportWrite, &failure, sizeof failure);
        (void)written;
        ::_exit(127);
    }

    ::close(reportWrite);
    ChildFailureS failure{0, 0};
    ssize_t got;
    do {
        got = ::read(reportRead, &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    ::close(reportRead);
    if (got != 0) {
        // A report (or a broken one): the program is not running.
        reapChild(child);
        error = got == static_cast<ssize_t>(sizeof failure) ? static_cast<unsigned>(failure.miError) : EIO;
        return got == static_cast<ssize_t>(sizeof failure) && failure.miStage == 1 ? eStartAccountFailed
                                                                                     : eStartFailed;
    }
    pid = child;
    return eStartOk;
}

QString& logonConfigDirectory()
{
    static QString directory;
    return directory;
}

} // namespace

bool isExecutableFile(QString const& path)
{
    QByteArray const name = QFile::encodeName(path);
    return !hasNul(name) && ::faccessat(AT_FDCWD, name.constData(), X_OK, AT_EACCESS) == 0;
}

bool isReadableFile(QString const& path)
{
    QByteArray const name = QFile::encodeName(path);
    return !hasNul(name) && ::faccessat(AT_FDCWD, name.constData(), R_OK, AT_EACCESS) == 0;
}

int openForReading(QString const& path, unsigned& error)
{
    QByteArray const name = QFile::encodeName(path);
    if (hasNul(name)) {
        error = EINVAL;
        return -1;
    }
    int descriptor;
    do {
        descriptor = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
        error = static_cast<unsigned>(errno);
    return descriptor;
}

bool createPipe(int& readEnd, int& writeEnd, unsigned bufferSize, unsigned& error)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        error = static_cast<unsigned>(errno);
        readEnd = writeEnd = -1;
        return false;
    }
    if (bufferSize > 0)
        ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(bufferSize));
    readEnd = ends[0];
    writeEnd = ends[1];
    return true;
}

void closeDescriptor(int descriptor)
{
    closeIfOpen(descriptor);
}

FILE* openStream(int descriptor, bool forWriting)
{
    if (descriptor < 0)
        return nullptr;
    return ::fdopen(descriptor, forWriting ? "wb" : "rb");
}

void setLogonConfigDirectory(QString const& directory)
{
    logonConfigDirectory() = directory;
}

#if defined(QUARN_HAVE_PAM)
namespace {

// Answers the service's password prompts with the one password; any other
// prompt gets an empty answer, and texts shown to the user are dropped.
int answerPrompts(int count, pam_message const** messages, pam_response** responses, void* data)
{
    if (count <= 0 || count > PAM_MAX_NUM_MSG)
        return PAM_CONV_ERR;
    auto* answers = static_cast<pam_response*>(::calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (answers == nullptr)
        return PAM_BUF_ERR;
    char const* password = static_cast<char const*>(data);
    for (int i = 0; i < count; ++i) {
        int const style = messages[i]->msg_style;
        if (style == PAM_PROMPT_ECHO_OFF || style == PAM_PROMPT_ECHO_ON) {
            answers[i].resp = ::strdup(style == PAM_PROMPT_ECHO_OFF ? password : "");
            if (answers[i].resp == nullptr) {
                for (int j = 0; j < i; ++j)
                    ::free(answers[j].resp);
                ::free(answers);
                return PAM_BUF_ERR;
            }
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

LogonResultE authenticate(QByteArray const& name, QByteArray& password, unsigned& error)
{
    pam_conv conversation{answerPrompts, password.data()};
    pam_handle_t* handle = nullptr;
    QByteArray const directory = QFile::encodeName(logonConfigDirectory());
    int result = ::pam_start_confdir("quarn", name.constData(), &conversation,
                                     directory.isEmpty() ? nullptr : directory.constData(), &handle);
    if (result != PAM_SUCCESS) {
        error = static_cast<unsigned>(result);
        return eLogonUnavailable;
    }
    result = ::pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (result == PAM_SUCCESS)
        result = ::pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    ::pam_end(handle, result);
    if (result != PAM_SUCCESS) {
        error = static_cast<unsigned>(result);
        return eLogonRefused;
    }
    return eLogonOk;
}

} // namespace
#endif

bool logonAvailable()
{
#if defined(QUARN_HAVE_PAM)
    return true;
#else
    return false;
#endif
}

QString logonFailureText(LogonResultE result, unsigned error)
{
    switch (result) {
    case eLogonOk:
        return QString();
    case eLogonNotPrivileged:
        return QStringLiteral("only root may start a process as another user");
    case eLogonNoSuchUser:
        return QStringLiteral("no such user (%1)").arg(errorText(error));
    case eLogonRefused:
#if defined(QUARN_HAVE_PAM)
        return QStringLiteral("authentication refused: %1").arg(QString::fromLocal8Bit(::pam_strerror(nullptr, static_cast<int>(error))));
#else
        return QStringLiteral("authentication refused");
#endif
    case eLogonUnavailable:
#if defined(QUARN_HAVE_PAM)
        return QStringLiteral("authentication service unavailable: %1").arg(QString::fromLocal8Bit(::pam_strerror(nullptr, static_cast<int>(error))));
#else
        return QStringLiteral("passwords cannot be checked: built without an authentication service");
#endif
    }
    return QString();
}

LogonResultE logonUser(QString const& name, QString const& password, AccountS& account, unsigned& error)
{
    error = 0;
    if (::geteuid() != 0) {
        error = EPERM;
        return eLogonNotPrivileged;
    }
    QByteArray const userName = name.toUtf8();
    if (userName.isEmpty() || hasNul(userName)) {
        error = EINVAL;
        return eLogonNoSuchUser;
    }

    passwd entry;
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    int result;
    while ((result = ::getpwnam_r(userName.constData(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (result != 0 || found == nullptr) {
        error = result != 0 ? static_cast<unsigned>(result) : ENOENT;
        return eLogonNoSuchUser;
    }

#if defined(QUARN_HAVE_PAM)
    {
        QByteArray secret = password.toUtf8();
        LogonResultE const checked = hasNul(secret) ? eLogonRefused : authenticate(userName, secret, error);
        secret.fill('\0');
        if (checked != eLogonOk)
            return checked;
    }
#else
    (void)password;
    error = ENOSYS;
    return eLogonUnavailable;
#endif

    account.muiUid = found->pw_uid;
    account.muiGid = found->pw_gid;
    account.mtGroups.clear();
    // The supplementary groups are found here, not in the child: looking them
    // up is not safe between fork and exec.
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    while (::getgrouplist(userName.constData(), found->pw_gid, groups.data(), &count) < 0) {
        if (count <= static_cast<int>(groups.size()) || count > 65536) {
            error = EINVAL;
            return eLogonNoSuchUser;
        }
        groups.resize(static_cast<size_t>(count));
    }
    for (int i = 0; i < count; ++i)
        account.mtGroups.append(groups[static_cast<size_t>(i)]);
    return eLogonOk;
}

QList<QByteArray> childEnvironment(QList<QPair<QString, QString>> const& entries)
{
    QList<QByteArray> environment;
    QHash<QByteArray, qsizetype> positions;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        QByteArray const text(*entry);
        qsizetype const equals = text.indexOf('=');
        QByteArray const name = equals < 0 ? text : text.left(equals);
        if (!positions.contains(name))
            positions.insert(name, environment.size());
        environment.append(text);
    }
    for (auto const& entry : entries) {
        QByteArray const name = entry.first.toLocal8Bit();
        QByteArray const text = name + '=' + entry.second.toLocal8Bit();
        auto const at = positions.constFind(name);
        if (at != positions.constEnd()) {
            environment[at.value()] = text;
        } else {
            positions.insert(name, environment.size());
            environment.append(text);
        }
    }
    return environment;
}

StartResultE startProcess(ProcessStartS const& start, unsigned& pid, int& processDescriptor, unsigned& error)
{
    error = 0;
    QByteArray const program = QFile::encodeName(start.msProgram);
    if (program.isEmpty() || hasNul(program)) {
        error = EINVAL;
        return eStartFailed;
    }
    ExecVector argv;
    argv.append(program);
    for (QString const& argument : start.mtArguments) {
        QByteArray const text = argument.toLocal8Bit();
        if (hasNul(text)) {
            error = EINVAL;
            return eStartFailed;
        }
        argv.append(text);
    }
    for (auto const& entry : start.mtEnvironment) {
        QByteArray const name = entry.first.toLocal8Bit();
        if (name.isEmpty() || name.contains('=') || hasNul(name) || hasNul(entry.second.toLocal8Bit())) {
            error = EINVAL;
            return eStartFailed;
        }
    }
    QList<QPair<QString, QString>> entries = start.mtEnvironment;
    entries.append({QString::fromLatin1(STARTER_VARIABLE), QString::number(::getpid())});
    ExecVector envp;
    for (QByteArray const& text : childEnvironment(entries))
        envp.append(text);
    QByteArray const directory = QFile::encodeName(start.msWorkingDirectory);
    if (hasNul(directory)) {
        error = EINVAL;
        return eStartFailed;
    }

    // Missing standard descriptors become /dev/null, so that the child's first
    // own files never take their numbers.
    int nullDescriptor = -1;
    if (start.miStdin < 0 || start.miStdout < 0) {
        nullDescriptor = ::open(DEV_NULL, O_RDWR | O_CLOEXEC);
        if (nullDescriptor < 0) {
            error = static_cast<unsigned>(errno);
            return eStartFailed;
        }
    }
    int ownedStdin = -1;
    int ownedStdout = -1;
    int const stdinDescriptor = aboveStandard(start.miStdin >= 0 ? start.miStdin : nullDescriptor, ownedStdin);
    int const stdoutDescriptor = aboveStandard(start.miStdout >= 0 ? start.miStdout : nullDescriptor, ownedStdout);

    pid_t child = -1;
    StartResultE started = eStartFailed;
    if (stdinDescriptor < 0 || stdoutDescriptor < 0) {
        error = static_cast<unsigned>(errno);
    } else if (start.mpoAccount != nullptr) {
        started = forkAndExec(start, program, argv.pointers(), envp.pointers(), stdinDescriptor, stdoutDescriptor,
                              child, error);
    } else {
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        int result = ::posix_spawn_file_actions_init(&actions);
        if (result == 0) {
            result = ::posix_spawnattr_init(&attributes);
            if (result != 0)
                ::posix_spawn_file_actions_destroy(&actions);
        }
        if (result == 0) {
            sigset_t none;
            sigset_t all;
            sigemptyset(&none);
            sigfillset(&all);
            // dup2 onto the standard numbers clears close-on-exec there; every
            // other descriptor is closed in the child.
            if (result == 0)
                result = ::posix_spawn_file_actions_adddup2(&actions, stdinDescriptor, 0);
            if (result == 0)
                result = ::posix_spawn_file_actions_adddup2(&actions, stdoutDescriptor, 1);
            if (result == 0)
                result = ::posix_spawn_file_actions_adddup2(&actions, stdoutDescriptor, 2);
            if (result == 0 && !directory.isEmpty())
                result = ::posix_spawn_file_actions_addchdir_np(&actions, directory.constData());
            if (result == 0)
                result = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
            if (result == 0)
                result = ::posix_spawnattr_setsigmask(&attributes, &none);
            if (result == 0)
                result = ::posix_spawnattr_setsigdefault(&attributes, &all);
            bool const newGroup = start.mbNewProcessGroup && !start.mbNewSession;
            if (result == 0 && newGroup)
                result = ::posix_spawnattr_setpgroup(&attributes, 0);
            if (result == 0)
                result = ::posix_spawnattr_setflags(
                    &attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                    (start.mbNewSession ? POSIX_SPAWN_SETSID : 0) |
                                                    (newGroup ? POSIX_SPAWN_SETPGROUP : 0)));
            if (result == 0)
                result = ::posix_spawn(&child, program.constData(), &actions, &attributes, argv.pointers(),
                                       envp.pointers());
            ::posix_spawnattr_destroy(&attributes);
            ::posix_spawn_file_actions_destroy(&actions);
        }
        started = result == 0 ? eStartOk : eStartFailed;
        if (result != 0)
            error = static_cast<unsigned>(result);
    }
    closeIfOpen(nullDescriptor);
    closeIfOpen(ownedStdin);
    closeIfOpen(ownedStdout);
    if (started != eStartOk)
        return started;

    int const descriptor = openPidfd(child);
    if (descriptor < 0) {
        // Without a descriptor the process cannot be watched; it has been
        // started, so it is waited for rather than left as a zombie.
        error = static_cast<unsigned>(errno);
        ::kill(child, SIGKILL);
        reapChild(child);
        return eStartFailed;
    }
    pid = static_cast<unsigned>(child);
    processDescriptor = descriptor;
    return eStartOk;
}

ProcessStateE processState(int processDescriptor, unsigned& exitCode, unsigned& error)
{
    if (processDescriptor < 0) {
        error = EBADF;
        return eProcessUnknown;
    }
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int result;
    do {
        result = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(processDescriptor), &info,
                          WEXITED | WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        error = static_cast<unsigned>(errno);
        return eProcessUnknown;
    }
    if (info.si_pid == 0) {
        exitCode = PROCESS_STILL_ACTIVE;
        return eProcessRunning;
    }
    if (info.si_code == CLD_EXITED)
        exitCode = static_cast<unsigned>(info.si_status) & 0xFFu;
    else
        exitCode = 128u + static_cast<unsigned>(info.si_status);
    return eProcessExited;
}

bool waitForProcessEnd(int processDescriptor, int timeoutMilliseconds)
{
    if (processDescriptor < 0)
        return false;
    pollfd entry{processDescriptor, POLLIN, 0};
    int result;
    do {
        result = ::poll(&entry, 1, timeoutMilliseconds);
    } while (result < 0 && errno == EINTR);
    return result > 0;
}

int openProcess(unsigned pid, unsigned& error)
{
    if (pid == 0 || pid > static_cast<unsigned>(INT_MAX)) {
        error = ESRCH;
        return -1;
    }
    int const descriptor = openPidfd(static_cast<pid_t>(pid));
    if (descriptor < 0)
        error = static_cast<unsigned>(errno);
    return descriptor;
}

namespace {

bool sendSignal(int processDescriptor, int signalNumber, unsigned& error)
{
    if (::syscall(SYS_pidfd_send_signal, processDescriptor, signalNumber, nullptr, 0) != 0) {
        error = static_cast<unsigned>(errno);
        return false;
    }
    return true;
}

} // namespace

bool askProcessToStop(int processDescriptor, unsigned& error)
{
    return sendSignal(processDescriptor, SIGTERM, error);
}

bool killProcess(int processDescriptor, unsigned& error)
{
    return sendSignal(processDescriptor, SIGKILL, error);
}

bool processExists(unsigned pid)
{
    if (pid == 0 || pid > static_cast<unsigned>(INT_MAX))
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

namespace {

// The process that started this one. A process started here is told its
// starter's id in STARTER_VARIABLE, as its parent may already have ended and
// handed it on by the time it is loaded; the entry is taken out of the
// environment so that this process's own children never read it as theirs.
// Anything started otherwise takes its parent at load.
pid_t starterAtLoad()
{
    char const* const named = ::getenv(STARTER_VARIABLE);
    pid_t starter = ::getppid();
    if (named != nullptr) {
        char* end = nullptr;
        errno = 0;
        long const pid = std::strtol(named, &end, 10);
        if (errno == 0 && end != named && *end == '\0' && pid > 0 && pid <= INT_MAX)
            starter = static_cast<pid_t>(pid);
        ::unsetenv(STARTER_VARIABLE);
    }
    return starter;
}

pid_t const STARTER = starterAtLoad();

} // namespace

bool starterHasEnded()
{
    return ::getppid() != STARTER;
}

QString processProgram(unsigned pid)
{
    QByteArray const link = "/proc/" + QByteArray::number(pid) + "/exe";
    char target[4096];
    ssize_t const length = ::readlink(link.constData(), target, sizeof target - 1);
    if (length <= 0)
        return QString();
    QString program = QFile::decodeName(QByteArray(target, static_cast<qsizetype>(length)));
    // A program file replaced since the start keeps its old name with a mark.
    QString const replaced = QStringLiteral(" (deleted)");
    if (program.endsWith(replaced))
        program.chop(replaced.size());
    return program;
}

QList<unsigned> runningProcesses()
{
    QList<unsigned> pids;
    DIR* const listing = ::opendir("/proc");
    if (listing == nullptr)
        return pids;
    while (dirent const* const entry = ::readdir(listing)) {
        bool number = false;
        unsigned const pid = QByteArray(entry->d_name).toUInt(&number);
        if (number && pid != 0)
            pids.append(pid);
    }
    ::closedir(listing);
    return pids;
}

bool killProcessGroup(unsigned groupId, unsigned& error)
{
    // Group 0 and 1 would mean the caller's own group and every process.
    if (groupId <= 1 || groupId > static_cast<unsigned>(INT_MAX)) {
        error = EINVAL;
        return false;
    }
    if (::kill(-static_cast<pid_t>(groupId), SIGKILL) != 0) {
        error = static_cast<unsigned>(errno);
        return false;
    }
    return true;
}

int openMonitorFile(QString const& path, unsigned& error)
{
    QByteArray const name = QFile::encodeName(path);
    if (name.isEmpty() || hasNul(name)) {
        error = EINVAL;
        return -1;
    }
    int descriptor;
    do {
        descriptor = ::open(name.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
        error = static_cast<unsigned>(errno);
    return descriptor;
}

bool lockFirstByte(int descriptor, unsigned& error)
{
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    if (::fcntl(descriptor, F_OFD_SETLK, &lock) != 0) {
        error = static_cast<unsigned>(errno);
        return false;
    }
    return true;
}

void unlockFirstByte(int descriptor)
{
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    ::fcntl(descriptor, F_OFD_SETLK, &lock);
}

bool truncateFile(int descriptor, unsigned& error)
{
    if (::ftruncate(descriptor, 0) != 0) {
        error = static_cast<unsigned>(errno);
        return false;
    }
    return true;
}

} // namespace Quarn::Platform
