#include "hubroutingscenario.h"
#include "hubtesthome.h"

#include "baselibrary/msghandlerattached.h"
#include "baselibrary/netaddress.h"
#include "baselibrary/tcpsocketlisten.h"
#include "test/support/freeport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

using Quarn::Context;
using Quarn::XmlList;

namespace {

// The hub program as a child of the test, in the test's home directory,
// with its router on a free loopback port; the test's threads attach to it
// as contexts.
class HubProgramTest : public HubHomeTest {
protected:
    void SetUp() override
    {
        HubHomeTest::SetUp();
        XmlList machine = emptyList();
        machine.set(QStringLiteral("Name"), QStringLiteral("beta@0002"), XmlList::eSetModify);
        XmlList profile = emptyList();
        profile.set(QStringLiteral("Machine"), machine, XmlList::eSetModify);
        writeConfig(QStringLiteral("profile.cfg"), profile);
        // The link port is one the system picks: a hub on the default one
        // exits when another hub of the machine holds it.
        XmlList hubConfig = emptyList();
        hubConfig.set(QStringLiteral("Port Id"), 0u, XmlList::eSetModify);
        writeConfig(QStringLiteral("hub.cfg"), hubConfig);
        unsigned const port = freeListenPort();
        ASSERT_NE(port, 0u);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUARN_HUB_PORT"), QString::number(port));
        mHub.setProcessEnvironment(environment);
        mHub.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mHub.start(QStringLiteral(QUARN_HUB_PROGRAM), QStringList());
        ASSERT_TRUE(mHub.waitForStarted(30000));
        Quarn::MsgHandlerAttached::setHubPort(port);
    }

    void TearDown() override
    {
        if (mHub.state() != QProcess::NotRunning) {
            mHub.kill();
            mHub.waitForFinished(30000);
        }
        Quarn::MsgHandlerAttached::setHubPort(Quarn::MsgHandlerAttached::DEFAULT_HUB_PORT);
        HubHomeTest::TearDown();
    }

    // Stops the hub as the system would, and checks that it ended cleanly.
    void stop()
    {
        mHub.terminate();
        ASSERT_TRUE(mHub.waitForFinished(30000));
        EXPECT_EQ(mHub.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(mHub.exitCode(), 0);
    }

    QProcess mHub;
};

} // namespace

TEST_F(HubProgramTest, ContextsTalkThroughTheHubProgram)
{
    // Without eAttachOnce the first contexts wait for the hub to come up.
    HubRoutingScenario::exchange(0);

    // An attach without the hub's secret is refused; the hub goes on.
    QString const path = Quarn::MsgHandlerAttached::secretPath();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray const secret = file.readAll();
    file.close();
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("not the secret");
    file.close();
    std::atomic<bool> ran{true};
    HubRoutingScenario::attached(QStringLiteral("Intruder"), [] {}, &ran, Context::eAttachOnce).join();
    EXPECT_FALSE(ran.load());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(secret);
    file.close();

    HubRoutingScenario::ring(10, 100, Context::eAttachOnce);
    stop();
    EXPECT_FALSE(QFile::exists(path));
}

TEST_F(HubProgramTest, StopsInItsPromisedTimeAfterAFloodOfLogRecords)
{
    // No log keeper is known: every record goes to the hub's log buffer.
    constexpr int RECORDS = 20000;
    std::atomic<bool> ran{false};
    HubRoutingScenario::attached(
        QStringLiteral("Flood"),
        [] {
            // Where every context's log records go: the logger of its hub.
            Quarn::MsgAddress const logging(Context::machineName(), Quarn::MsgAddress::Logger);
            for (int i = 0; i < RECORDS; ++i) {
                XmlList body;
                body.set(QStringLiteral("Category"), QStringLiteral("Test"), XmlList::eSetModify);
                body.set(QStringLiteral("Level"), 2, XmlList::eSetModify);
                body.set(QStringLiteral("Arg"), QStringLiteral("Flood record %1").arg(i), XmlList::eSetModify);
                Quarn::Msg(logging, QStringLiteral("LogKeeperLocalWriteLog"), body).send(i + 1 == RECORDS);
            }
        },
        &ran, 0)
        .join();
    ASSERT_TRUE(ran.load());
    // The README promises a stop within 10 seconds.
    QElapsedTimer timer;
    timer.start();
    stop();
    EXPECT_LT(timer.elapsed(), 10000);
}
