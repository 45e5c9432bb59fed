#ifndef QUARN_TEST_SUPPORT_PROCESSTREE_H
#define QUARN_TEST_SUPPORT_PROCESSTREE_H

// The processes of this machine as /proc shows them: the children of a
// process that run a given program, the members of a process group or a
// session, where
// a process's threads wait, and whether a process has ended; and a child
// that ends with its test.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace processtree {

// Whether the calling thread is the process's first one. The kernel tells a
// child of its parent's end when the thread that started it ends, so only a
// child the first thread starts may be bound to the test's life.
inline bool onFirstThread()
{
    return ::syscall(SYS_gettid) == ::getpid();
}

// Run in a child between fork and exec (a child process modifier): the child
// is sent SIGTERM when the test program that started it ends, however it
// ends, so that a test killed for its time leaves no suite running. parent is
// the test's process id, taken before the fork; boundToParent says whether
// the start came from the first thread (onFirstThread).
inline void endWithParent(pid_t parent, bool boundToParent)
{
    if (!boundToParent)
        return;
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent)
        ::raise(SIGTERM);
}

// The state letter and the parent of `pid` from its stat line ('\0' when
// there is no such process).
inline char stateOf(qint64 pid, qint64* parent = nullptr)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return '\0';
    QByteArray const line = stat.readAll();
    int const close = line.lastIndexOf(')');
    QList<QByteArray> const fields = line.mid(close + 2).split(' ');
    if (close < 0 || fields.size() < 2 || fields[0].isEmpty())
        return '\0';
    if (parent)
        *parent = fields[1].toLongLong();
    return fields[0].at(0);
}

// The children of `parent` whose executable's file name is `program`.
inline QList<qint64> childrenOf(qint64 parent, QString const& program)
{
    QList<qint64> out;
    QDir const proc(QStringLiteral("/proc"));
    for (QString const& entry : proc.entryList(QDir::Dirs)) {
        bool number = false;
        qint64 const pid = entry.toLongLong(&number);
        qint64 parentOf = 0;
        if (!number || stateOf(pid, &parentOf) == '\0' || parentOf != parent)
            continue;
        if (QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid))).fileName() == program)
            out << pid;
    }
    return out;
}

// The processes that have not ended whose stat field `field` (after the
// command: 2 the process group, 3 the session) is `value`.
inline QList<qint64> membersBy(int field, qint64 value)
{
    QList<qint64> out;
    QDir const proc(QStringLiteral("/proc"));
    for (QString const& entry : proc.entryList(QDir::Dirs)) {
        bool number = false;
        qint64 const pid = entry.toLongLong(&number);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!number || !stat.open(QIODevice::ReadOnly))
            continue;
        QByteArray const line = stat.readAll();
        int const close = line.lastIndexOf(')');
        QList<QByteArray> const fields = line.mid(close + 2).split(' ');
        if (close < 0 || fields.size() <= field || fields[0].isEmpty() || fields[field].toLongLong() != value)
            continue;
        if (fields[0].at(0) != 'Z' && fields[0].at(0) != 'X')
            out << pid;
    }
    return out;
}

// The processes of the process group `group` that have not ended.
inline QList<qint64> groupMembers(qint64 group)
{
    return membersBy(2, group);
}

// The processes of the session `session` that have not ended: what its
// leader started and what they started, whatever process groups they lead.
inline QList<qint64> sessionMembers(qint64 session)
{
    return membersBy(3, session);
}

// Each thread of `pid` as "<pid>/<thread id> <name> waits in <kernel
// function>": where a process that does not end stands.
inline QStringList threadWaits(qint64 pid)
{
    auto read = [](QString const& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll().trimmed()) : QString();
    };
    QStringList out;
    QDir const tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (QString const& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QString const at = tasks.filePath(task);
        out << QStringLiteral("%1/%2 %3 waits in %4")
                   .arg(pid)
                   .arg(task, read(at + QStringLiteral("/comm")), read(at + QStringLiteral("/wchan")));
    }
    return out;
}

// Each process of the session `session` as "<pid> (parent <ppid>) <state>
// waits in <kernel function>: <command line>", for a report of what a suite
// that stopped talking was doing.
inline QStringList sessionProcesses(qint64 session)
{
    auto read = [](QString const& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    QStringList out;
    for (qint64 pid : sessionMembers(session)) {
        qint64 parent = 0;
        char const state = stateOf(pid, &parent);
        QByteArray command = read(QStringLiteral("/proc/%1/cmdline").arg(pid)).left(300);
        command.replace('\0', ' ');
        out << QStringLiteral("%1 (parent %2) %3 waits in %4: %5")
                   .arg(pid)
                   .arg(parent)
                   .arg(QChar::fromLatin1(state))
                   .arg(QString::fromUtf8(read(QStringLiteral("/proc/%1/wchan").arg(pid))),
                        QString::fromUtf8(command.trimmed()));
    }
    return out;
}

// Ended: no such process, or one that is only waiting to be reaped.
inline bool ended(qint64 pid)
{
    char const state = stateOf(pid);
    return state == '\0' || state == 'Z' || state == 'X';
}

} // namespace processtree

#endif
