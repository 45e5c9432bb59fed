#include "platform/processapi.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

using namespace Quarn::Platform;

namespace {

// A child process ended and reaped at the end of the test, whatever happens.
struct ChildGuard {
    int miProcess = -1;
    ~ChildGuard()
    {
        if (miProcess < 0)
            return;
        unsigned error = 0;
        killProcess(miProcess, error);
        waitForProcessEnd(miProcess, -1);
        unsigned code = 0;
        processState(miProcess, code, error);
        closeDescriptor(miProcess);
    }
};

QString sleepProgram()
{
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
    start.mtArguments = {QStringLiteral("-c"), QStringLiteral("/bin/sleep 600 & echo $!; wait")};
    start.miStdout = writeEnd;
    start.mbNewSession = true;
    unsigned pid = 0;
    ChildGuard leader;
    StartResultE const started = startProcess(start, pid, leader.miProcess, error);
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
    below.miProcess = openProcess(grandchild, error);
    ASSERT_GE(below.miProcess, 0) << error;

    ASSERT_TRUE(killProcessGroup(pid, error)) << error;
    EXPECT_TRUE(waitForProcessEnd(leader.miProcess, 30000));
    EXPECT_TRUE(waitForProcessEnd(below.miProcess, 30000));
    unsigned code = 0;
    EXPECT_EQ(processState(leader.miProcess, code, error), eProcessExited);
    EXPECT_EQ(code, 128u + 9u);

    EXPECT_FALSE(killProcessGroup(0, error));
    EXPECT_EQ(error, unsigned(EINVAL));
    EXPECT_FALSE(killProcessGroup(1, error));
    EXPECT_EQ(error, unsigned(EINVAL));
}
