#ifndef QUARN_PLATFORM_PROCESSAPI_H
#define QUARN_PLATFORM_PROCESSAPI_H

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <cstdio>

namespace Quarn::Platform {

// Child processes, process descriptors and the small file operations that
// starting them needs. Every descriptor these functions open is closed on exec;
// a child receives only its own standard input, output and error.

// The exit code that a process handle reports while the process runs.
inline constexpr unsigned PROCESS_STILL_ACTIVE = 259;

// Path checks for the calling process's effective user.
bool isExecutableFile(QString const& path);
bool isReadableFile(QString const& path);

// Opens an existing file read-only; -1 on failure, with error = errno.
int openForReading(QString const& path, unsigned& error);
// A pipe whose both ends are closed on exec; the system is asked for a buffer
// of bufferSize bytes (a refusal of the size is not a failure).
bool createPipe(int& readEnd, int& writeEnd, unsigned bufferSize, unsigned& error);
void closeDescriptor(int descriptor);
// A stream on descriptor ("wb" when forWriting, else "rb"); the stream owns the
// descriptor from then on. Null on failure (the descriptor stays the caller's).
FILE* openStream(int descriptor, bool forWriting);

// The account a child runs under, as logonUser finds it.
struct AccountS {
    unsigned muiUid = 0;
    unsigned muiGid = 0;
    QList<unsigned> mtGroups;   // supplementary groups, the primary one included
};

enum LogonResultE {
    eLogonOk = 0,
    eLogonNotPrivileged = 1,   // only root may start a process as another user
    eLogonNoSuchUser = 2,
    eLogonRefused = 3,         // the password or the account was not accepted
    eLogonUnavailable = 4      // no authentication service could be asked
};

// Checks user name and password with the system's authentication service
// (PAM service "quarn"; the system's "other" rules apply when it has no file of
// its own) and fills account. error holds errno or the service's own code.
// The password is never kept or traced.
LogonResultE logonUser(QString const& name, QString const& password, AccountS& account, unsigned& error);
// Whether passwords can be checked at all (the build has an authentication
// service); without one every logon is refused.
bool logonAvailable();
// Why a logon failed, for the trace.
QString logonFailureText(LogonResultE result, unsigned error);
// For tests: the PAM configuration directory to use in place of the system's.
void setLogonConfigDirectory(QString const& directory);

// What a new process is started with.
struct ProcessStartS {
    QString msProgram;                               // absolute path, becomes argv[0]
    QStringList mtArguments;                         // argv[1...], passed unchanged
    QList<QPair<QString, QString>> mtEnvironment;    // set over the caller's environment, in order
    QString msWorkingDirectory;                      // empty: the caller's
    int miStdin = -1;                                // -1: /dev/null
    int miStdout = -1;                               // standard output and error; -1: /dev/null
    AccountS const* mpoAccount = nullptr;            // null: the caller's own user
    bool mbNewSession = false;                       // a session of its own, away from the caller's terminal
    // A process group of its own in the caller's session, which what it
    // starts joins: the signals a terminal sends the caller's group (an
    // interrupt, a quit) do not reach it, so its starter stops it in order.
    bool mbNewProcessGroup = false;
};

enum StartResultE {
    eStartOk = 0,
    eStartFailed = 1,
    eStartAccountFailed = 2   // the child could not take the account's credentials
};

// Starts the program. On success pid is its process id and processDescriptor a
// process descriptor (pidfd) for it that the caller owns. On failure error is
// errno of the step that failed (exec errors included); nothing is left open.
// The caller's environment is read, never changed.
StartResultE startProcess(ProcessStartS const& start, unsigned& pid, int& processDescriptor, unsigned& error);

// The environment a child gets: the caller's, with the entries set in order
// (a later entry of the same name wins). Entries are "NAME=VALUE".
QList<QByteArray> childEnvironment(QList<QPair<QString, QString>> const& entries);

enum ProcessStateE { eProcessRunning = 0, eProcessExited = 1, eProcessUnknown = 2 };

// Asks without waiting whether the process has ended. An ended process is
// reaped and its exit code returned: the exit status, or 128 + the signal
// number for a process ended by a signal.
ProcessStateE processState(int processDescriptor, unsigned& exitCode, unsigned& error);
// Waits up to timeoutMilliseconds (negative: without limit) for the process to
// end; true when it has ended. It is not reaped.
bool waitForProcessEnd(int processDescriptor, int timeoutMilliseconds);

// A process descriptor for the process with this id, which need not be a
// child; -1 on failure with error = errno (ESRCH: no such process).
int openProcess(unsigned pid, unsigned& error);
// Asks the process to stop (SIGTERM), or ends it at once (SIGKILL).
bool askProcessToStop(int processDescriptor, unsigned& error);
bool killProcess(int processDescriptor, unsigned& error);
// True while a process with this id exists, an ended child not yet reaped
// included.
bool processExists(unsigned pid);
// The program file the process runs, or empty when it cannot be read.
QString processProgram(unsigned pid);
// True once the process that started this one has ended: this process's
// parent is no longer its starter, which startProcess names to what it starts
// (a process its starter left before it was loaded knows so at once).
bool starterHasEnded();
// The ids of the processes that exist now, in no particular order; processes
// of other users are listed too (their programs may not be readable).
QList<unsigned> runningProcesses();
// Ends at once (SIGKILL) every process of the process group groupId: a
// process started with mbNewSession leads a group whose id is its pid, so
// this reaches what it started as well. ESRCH when the group has no process.
bool killProcessGroup(unsigned groupId, unsigned& error);

// A file that marks a living owner: created if missing with mode 0600, never
// through a symbolic link. -1 on failure.
int openMonitorFile(QString const& path, unsigned& error);
// Takes an exclusive open-file-description lock on the first byte, failing at
// once when another open of the file (in any process) holds it.
bool lockFirstByte(int descriptor, unsigned& error);
void unlockFirstByte(int descriptor);
bool truncateFile(int descriptor, unsigned& error);

} // namespace Quarn::Platform

#endif
