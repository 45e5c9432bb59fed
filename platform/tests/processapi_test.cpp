/*
 * Starts real child processes and watches them through a process descriptor and a pid: finding
 * them in the list of running processes, ending a whole group, and choosing the group they start
 * in. The children sleep for ten minutes, far longer than a test needs, so each one is handed to a
 * guard that ends it on every way out of the test.
 */
#include "platform/processapi.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

using namespace Quarn::Platform;

namespace {

// A child process ended and reaped at the end of the test, whatever happens.
struct ChildGuard {
    // Negative until a process has been started or opened; the guard then does nothing.
    int miProcess = -1;
    ~ChildGuard()
    {
        if (miProcess < 0)
            return;
        unsigned error = 0;
        killProcess(miProcess, error);
        // Waits without a time limit, as the kill has been sent. The descriptor is closed last
        // because the calls before it work through it.
        waitForProcessEnd(miProcess, -1);
        unsigned code = 0;
        processState(miProcess, code, error);
        closeDescriptor(miProcess);
    }
};

QString sleepProgram()
{
    // /bin or sleep itself may be a symbolic link, while the program of a running process is
    // compared as a resolved path.
    return QFileInfo(QStringLiteral("/bin/sleep")).canonicalFilePath();
}

} // namespace

TEST(ProcessApi, RunningProcessesFindAChildByItsProgram)
{
    ProcessStartS start;
    start.msProgram = sleepProgram();
    start.mtArguments = {QStringLiteral("600")};
    unsigned pid = 0;
    ChildGuard child;
    unsigned error = 0;
    ASSERT_EQ(startProcess(start, pid, child.miProcess, error), eStartOk) << error;

    QList<unsigned> const pids = runningProcesses();
    EXPECT_TRUE(pids.contains(pid));
    EXPECT_TRUE(pids.contains(unsigned(::getpid())));
    unsigned found = 0;
    // Other sleeps may be running on the machine, so the pid has to match along with the program.
    for (unsigned const each : pids)
        if (processProgram(each) == start.msProgram && each == pid)
            found = each;
    EXPECT_EQ(found, pid);
}

TEST(ProcessApi, KillingAProcessGroupEndsWhatItsLeaderStarted)
{
    // The leader starts a second sleep in its own group and tells its pid.
    int readEnd = -1;
    int writeEnd = -1;
    unsigned error = 0;
    ASSERT_TRUE(createPipe(readEnd, writeEnd, 0, error)) << error;
    ProcessStartS start;
    start.msProgram = QStringLiteral("/bin/sh");
    // The shell prints the pid of its background sleep and then waits, so the leader is still
    // alive when the group is killed.
    start.mtArguments = {QStringLiteral("-c"), QStringLiteral("/bin/sleep 600 & echo $!; wait")};
    start.miStdout = writeEnd;
    // The leader of a new session also leads a new process group whose number is its pid, which is
    // why pid can be passed to killProcessGroup below.
    start.mbNewSession = true;
    unsigned pid = 0;
    ChildGuard leader;
    StartResultE const started = startProcess(start, pid, leader.miProcess, error);
    // Closed before the result is checked and before reading: while this process held a write end,
    // fgets would never see end of file if the shell died without printing.
    closeDescriptor(writeEnd);
    ASSERT_EQ(started, eStartOk) << error;

    FILE* const output = openStream(readEnd, false);
    ASSERT_NE(output, nullptr);
    char line[32] = {};
    ASSERT_NE(std::fgets(line, sizeof line, output), nullptr);
    std::fclose(output);
    unsigned const grandchild = QByteArray(line).trimmed().toUInt();
    ASSERT_NE(grandchild, 0u);
    ChildGuard below;
    // Opened while the sleep still runs, so that its end can be waited for although it is not a
    // direct child.
    below.miProcess = openProcess(grandchild, error);
    ASSERT_GE(below.miProcess, 0) << error;

    ASSERT_TRUE(killProcessGroup(pid, error)) << error;
    EXPECT_TRUE(waitForProcessEnd(leader.miProcess, 30000));
    EXPECT_TRUE(waitForProcessEnd(below.miProcess, 30000));
    unsigned code = 0;
    EXPECT_EQ(processState(leader.miProcess, code, error), eProcessExited);
    // 128 + 9 = 137, the shell's way of reporting an end by signal 9, SIGKILL.
    EXPECT_EQ(code, 128u + 9u);

    // To the kernel's kill call, group 0 means the caller's own group, and the negated 1 means
    // every process it may signal. Both have to be refused before any signal goes out.
    EXPECT_FALSE(killProcessGroup(0, error));
    EXPECT_EQ(error, unsigned(EINVAL));
    EXPECT_FALSE(killProcessGroup(1, error));
    EXPECT_EQ(error, unsigned(EINVAL));
}

namespace {

// The process group and the session of a running process, from its stat line.
bool groupAndSession(unsigned pid, long long& group, long long& session)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    QByteArray const line = stat.readAll();
    // The command name stands in parentheses and may itself hold blanks and parentheses, so the
    // split starts after the last one. "12 (a) b) S 1 12 9" leaves "S 1 12 9": field 2 is the
    // group 12 and field 3 the session 9.
    qsizetype const close = line.lastIndexOf(')');
    QList<QByteArray> const fields = line.mid(close + 2).split(' ');
    if (close < 0 || fields.size() < 4)
        return false;
    group = fields[2].toLongLong();
    session = fields[3].toLongLong();
    return true;
}

} // namespace

// A child asked to lead a process group of its own does, in the caller's
// session, whether it is spawned or forked to take an account; without the
// ask it stays in the caller's group.
TEST(ProcessApi, AChildMayLeadAProcessGroupOfItsOwnInTheCallersSession)
{
    // The caller's own ids, so that taking the account changes nothing but the way the child is
    // started.
    AccountS root;
    root.muiUid = static_cast<unsigned>(::getuid());
    root.muiGid = static_cast<unsigned>(::getgid());
    root.mtGroups = {root.muiGid};
    struct Case {
        char const* name;
        bool newGroup;
        AccountS const* account;
    } const cases[] = {{"spawned, own group", true, nullptr},
                       {"spawned, caller's group", false, nullptr},
                       {"forked for an account, own group", true, &root},
                       {"forked for an account, caller's group", false, &root}};
    for (Case const& each : cases) {
        // Taking an account is tried only as root; for other users these two cases are passed
        // over.
        if (each.account != nullptr && ::geteuid() != 0)
            continue;
        ProcessStartS start;
        start.msProgram = sleepProgram();
        start.mtArguments = {QStringLiteral("600")};
        start.mbNewProcessGroup = each.newGroup;
        start.mpoAccount = each.account;
        unsigned pid = 0;
        unsigned error = 0;
        ChildGuard child;
        ASSERT_EQ(startProcess(start, pid, child.miProcess, error), eStartOk) << each.name << ": " << error;
        long long group = 0;
        long long session = 0;
        ASSERT_TRUE(groupAndSession(pid, group, session)) << each.name;
        // A group's number is its leader's pid, so a child leading its own group shows its pid
        // here.
        EXPECT_EQ(group, each.newGroup ? static_cast<long long>(pid) : static_cast<long long>(::getpgrp()))
            << each.name;
        EXPECT_EQ(session, static_cast<long long>(::getsid(0))) << each.name;
    }
}
