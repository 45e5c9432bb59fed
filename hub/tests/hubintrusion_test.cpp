// A real hub program, run as root, against what an unprivileged local user
// can send it: a link that never attached asking the manager to stop the
// hub, start a program or trace everything, and a compressed packet that
// would inflate to 64 MiB on either port. Each attempt is refused with the
// connection closed, and the hub keeps serving its attached contexts.

#include "test/support/hubnode.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

QByteArray const SUITE_KEY = QByteArray(64, 'a');
int const WAIT_MS = 30000;
unsigned const NOBODY = 65534;
QString const MACHINE = QStringLiteral("alpha@0001");

// The peak resident size of a process, in KiB; 0 when unknown.
qint64 peakResidentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (QByteArray const& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').front().toLongLong();
    }
    return 0;
}

class HubIntrusionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root, to run the hub as root and the intruder as another user";
        ASSERT_TRUE(mDir.isValid());
        mpoNode.reset(new HubNode(MACHINE, mDir.filePath(QStringLiteral("hub")), SUITE_KEY));
        // The hub's table names a program the intruder will ask for.
        ASSERT_TRUE(QDir().mkpath(mDir.filePath(QStringLiteral("hub/home/db/config"))));
        Quarn::XmlList entry;
        entry.clear();
        entry.set(QStringLiteral("WindowsProcessName"), QStringLiteral(QUARN_HUB_TEST_SERVICE),
                  Quarn::XmlList::eSetModify);
        Quarn::XmlList programs;
        programs.clear();
        programs.set(QStringLiteral("HubTestService"), entry, Quarn::XmlList::eSetModify);
        QFile file(mDir.filePath(QStringLiteral("hub/home/db/config/programinformation.cfg")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(programs.toBinary());
        file.close();
        ASSERT_TRUE(mpoNode->start(QStringLiteral(QUARN_HUB_PROGRAM), QStringLiteral(QUARN_HUB_AGENT), WAIT_MS))
            << mpoNode->failure().toStdString();
    }

    void TearDown() override
    {
        if (mpoNode)
            EXPECT_TRUE(mpoNode->stop());
    }

    // Runs the intruder as the unprivileged user; its output lines, joined
    // by "|".
    static std::string intrude(QStringList const& arguments)
    {
        QProcess intruder;
        intruder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        intruder.start(QStringLiteral(QUARN_HUB_INTRUDER), QStringList{QString::number(NOBODY)} + arguments);
        EXPECT_TRUE(intruder.waitForFinished(2 * WAIT_MS));
        return QString::fromUtf8(intruder.readAllStandardOutput()).trimmed().replace(QLatin1Char('\n'), QLatin1Char('|')).toStdString();
    }

    // The attached node manager still gets its answers through the hub.
    void expectServing(QString const& value)
    {
        mpoNode->command(QStringLiteral("echo %1 %2").arg(MACHINE, value));
        EXPECT_GE(mpoNode->waitFor(QStringLiteral("reply %1 %2").arg(MACHINE, value), WAIT_MS), 0);
    }

    QTemporaryDir mDir;
    std::unique_ptr<HubNode> mpoNode;
};

} // namespace

TEST_F(HubIntrusionTest, UnprivilegedUserCannotControlOrSwellTheHub)
{
    std::string const closed = QStringLiteral("uid %1 %1 %1|closed").arg(NOBODY).toStdString();
    expectServing(QStringLiteral("1"));

    // Messages for the manager from a link that never attached.
    for (QString const& name : {QStringLiteral("HubRouterDonePost"), QStringLiteral("HubMgrCreateProcessRequest"),
                                QStringLiteral("HubMgrGlobalTraceLevelPost"), QStringLiteral("HubMgrShutdownPost")}) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(intrude({QStringLiteral("unattached"), QString::number(mpoNode->routerPort()), name,
                           QStringLiteral("HubTestService")}),
                  closed);
        ASSERT_TRUE(mpoNode->hubRunning());
    }
    expectServing(QStringLiteral("2"));
    // Nothing was started for the intruder: the manager, which handles its
    // queue in order, knows only the node manager by name.
    mpoNode->command(QStringLiteral("named"));
    EXPECT_GE(mpoNode->waitFor(QStringLiteral("named NodeWarden"), WAIT_MS), 0);

    // A packet that would inflate to 64 MiB, on the loopback port before any
    // attach and on the port for other hubs before any proof.
    mpoNode->command(QStringLiteral("start"));
    ASSERT_GE(mpoNode->waitFor(QStringLiteral("started"), WAIT_MS), 0);
    ASSERT_TRUE(mpoNode->waitForLinkListener());
    qint64 const before = peakResidentKiB(mpoNode->hubPid());
    ASSERT_GT(before, 0);
    EXPECT_EQ(intrude({QStringLiteral("inflating"), QString::number(mpoNode->routerPort()), QStringLiteral("3/1"),
                       QString(), QStringLiteral("HubMgrAttachRequest")}),
              closed);
    for (QString const& name : {QStringLiteral("HubMpxAuthRequest"), QStringLiteral("HubMpxInstallPost")}) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(intrude({QStringLiteral("inflating"), QString::number(mpoNode->linkPort()),
                           QStringLiteral("1/3/") + MACHINE, QStringLiteral("1/6/intruder@0009"), name}),
                  closed);
    }
    expectServing(QStringLiteral("3"));
    EXPECT_LT(peakResidentKiB(mpoNode->hubPid()) - before, 32 * 1024) << "the hub's peak memory grew";
}
