// The mirror program: its command line (--help, anything else refused) and
// its start as the distributor's child through a real hub: only the parent
// stops it, an exit notice counts only from the router, the parent's end
// ends it, and a start that is nobody's child does nothing.

#include "replication/distributor/tests/distributortestnode.h"

#include "baselibrary/tests/testhub.h"

#include "baselibrary/context.h"
#include "baselibrary/machinename.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/processcreate.h"

#include <QDeadlineTimer>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace {

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

struct ProgramRun {
    int miExit = -1;
    QByteArray mqOut;
    QByteArray mqErr;
};

ProgramRun runMirror(QStringList const& arguments)
{
    QProcess process;
    process.start(QStringLiteral(QUARN_MIRROR_PROGRAM), arguments);
    ProgramRun run;
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.miExit = process.exitCode();
    run.mqOut = process.readAllStandardOutput();
    run.mqErr = process.readAllStandardError();
    return run;
}

// The pids of the mirror processes that wrote a trace file on the node.
QList<pid_t> mirrorProcesses(DistributorTestNode const& node)
{
    QList<pid_t> pids;
    QDir const directory(node.runtime() + QStringLiteral("/trace"));
    for (QString const& name : directory.entryList({QStringLiteral("mirror-*.tra")}, QDir::Files)) {
        bool number = false;
        int const pid = name.mid(7, name.size() - 11).toInt(&number);
        if (number && pid > 0)
            pids.append(pid);
    }
    return pids;
}

// Runs body as one more context of this process, which ends with it.
void asOtherContext(QString const& title, std::function<void()> const& body)
{
    std::thread([&] {
        Quarn::Context::run(body, Quarn::Context::eContextAttached,
                            Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eAttachOnce, title);
    }).join();
}

// Asks the router to report the end of the context at address.
void notifyOnExit(MsgAddress const& address)
{
    XmlList body = HubNode::emptyList();
    body.set(QStringLiteral("Address"), address.toXml(), XmlList::eSetModify);
    Msg(MsgAddress(MsgAddress::Router), QStringLiteral("HubRtrRegisterNotifyOnExitPost"), body).send(true);
}

// Waits for the router's report that the context at address ended.
bool waitForExit(MsgAddress const& address, int seconds)
{
    QDeadlineTimer const deadline(seconds * 1000);
    while (!deadline.hasExpired()) {
        Msg const exited = Msg::wait(QStringLiteral("HubRtrProcessExitedPost"), 1);
        if (exited.isValid() && MsgAddress(exited.get(QStringLiteral("Address"), XmlList())) == address)
            return true;
    }
    return false;
}

bool traced(DistributorTestNode const& node, QString const& text)
{
    return node.waitForTrace(text, 1, DistributorTestNode::WAIT_MS, QStringLiteral("mirror-"));
}

class MirrorChildTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        moNode.node().addService(QStringLiteral("mirror"), QStringLiteral(QUARN_MIRROR_PROGRAM), 0, true);
        ASSERT_TRUE(moNode.start());
    }
    void TearDown() override { moNode.stop(); }

    DistributorTestNode moNode{QStringLiteral("hostb@0002")};
};

} // namespace

TEST(MirrorProgramTest, TheCommandLineIsHelpOrNothing)
{
    QuarnTest::HubEnvironment environment;
    ASSERT_TRUE(environment.isValid());
    ProgramRun const help = runMirror({QStringLiteral("--help")});
    EXPECT_EQ(help.miExit, 0);
    EXPECT_TRUE(help.mqOut.startsWith("usage: mirror")) << help.mqOut.toStdString();
    ProgramRun const bad = runMirror({QStringLiteral("--bogus")});
    EXPECT_EQ(bad.miExit, 2);
    EXPECT_TRUE(bad.mqErr.contains("usage: mirror")) << bad.mqErr.toStdString();
}

// A shutdown from another context than the parent and an exit notice that
// does not come from the router (even one naming the parent) leave the
// mirror running; the parent's shutdown ends it.
TEST_F(MirrorChildTest, OnlyItsParentStopsIt)
{
    Quarn::ProcessCreate const create(Quarn::MachineName(moNode.machine()), QStringLiteral("mirror"), QString(),
                                      QStringLiteral("mirror-hosta"), QString());
    ASSERT_TRUE(static_cast<bool>(create)) << create.error();
    MsgAddress const mirror = create.address();
    notifyOnExit(mirror);
    asOtherContext(QStringLiteral("Intruder"), [&] {
        Msg(mirror, QStringLiteral("ChildMgrShutdownPost"), HubNode::emptyList()).send(true);
    });
    EXPECT_TRUE(traced(moNode, QStringLiteral("Shutdown message from invalid source")));
    XmlList parent = HubNode::emptyList();
    parent.set(QStringLiteral("Address"), Quarn::Context::address().toXml(), XmlList::eSetModify);
    ASSERT_TRUE(Msg(mirror, QStringLiteral("HubRtrProcessExitedPost"), parent).send(true));
    EXPECT_TRUE(traced(moNode, QStringLiteral("ProcessExited message from invalid source")));
    QList<pid_t> const pids = mirrorProcesses(moNode);
    ASSERT_EQ(pids.size(), 1);
    EXPECT_EQ(::kill(pids.front(), 0), 0) << "the mirror ended";

    ASSERT_TRUE(Msg(mirror, QStringLiteral("ChildMgrShutdownPost"), HubNode::emptyList()).send(true));
    EXPECT_TRUE(waitForExit(mirror, 60));
    EXPECT_TRUE(moNode.traceLines(QStringLiteral("mirror-"), QStringLiteral("Parent process has exited")).isEmpty());
}

// A mirror whose parent ends before it sends the source's data ends too.
TEST_F(MirrorChildTest, TheEndOfItsParentEndsIt)
{
    MsgAddress mirror;
    asOtherContext(QStringLiteral("Parent"), [&] {
        Quarn::ProcessCreate const create(Quarn::MachineName(moNode.machine()), QStringLiteral("mirror"), QString(),
                                          QStringLiteral("mirror-hosta"), QString());
        EXPECT_TRUE(static_cast<bool>(create)) << create.error();
        mirror = create.address();
    });
    ASSERT_TRUE(mirror.isValid());
    EXPECT_TRUE(traced(moNode, QStringLiteral("Parent process has exited")));
    QList<pid_t> const pids = mirrorProcesses(moNode);
    ASSERT_EQ(pids.size(), 1);
    QDeadlineTimer const deadline(DistributorTestNode::WAIT_MS);
    while (::kill(pids.front(), 0) == 0 && !deadline.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(::kill(pids.front(), 0), 0) << "the mirror still runs";
}

// Started as nobody's child, it says so and does nothing.
TEST_F(MirrorChildTest, AStartThatIsNobodysChildDoesNothing)
{
    QProcess process;
    process.setProcessEnvironment(moNode.node().environment());
    process.start(QStringLiteral(QUARN_MIRROR_PROGRAM), QStringList());
    ASSERT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_TRUE(traced(moNode, QStringLiteral("Not a child process")));
}
