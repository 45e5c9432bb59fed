// Three real hub programs with the real node manager: the master has two of
// its nodes add each other as temporary contacts (their hubs link), then
// remove them again; with one node's hub down the request fails at once.

#include "nodewarden/tests/suiteconsole.h"
#include "test/support/hubnode.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace suite;

namespace {

QByteArray const SUITE_KEY = QByteArray(64, 'b');
QString const MASTER = QStringLiteral("master@0001");
QString const ALPHA = QStringLiteral("alpha@0002");
QString const BETA = QStringLiteral("beta@0003");

XmlList connectionBody(unsigned cookie, unsigned timeout)
{
    XmlList body = emptyList();
    body.set(QStringLiteral("TempNodeA"), ALPHA, XmlList::eSetModify);
    body.set(QStringLiteral("TempNodeB"), BETA, XmlList::eSetModify);
    body.set(QStringLiteral("TempCookie"), cookie, XmlList::eSetModify);
    body.set(QStringLiteral("Timeout"), timeout, XmlList::eSetModify);
    return body;
}

bool resultOf(XmlList const& reply)
{
    bool result = false;
    return reply.get(result, QStringLiteral("Result")) && result;
}

QString hubState(XmlList const& info, QString const& name)
{
    return stateOf(info, name, QStringLiteral("HubState"));
}

} // namespace

TEST(TempConnectionSuiteTest, NodesLinkForAWhileAndAnEnableWithANodeDownFailsAtOnce)
{
    QTemporaryDir dir;
    std::vector<std::unique_ptr<HubNode>> nodes = authorizedSuite(dir, {MASTER, ALPHA, BETA}, SUITE_KEY);
    HubNode& master = *nodes[0];
    HubNode& alpha = *nodes[1];
    HubNode& beta = *nodes[2];
    for (HubNode* node : {&master, &alpha, &beta}) {
        ASSERT_TRUE(node->startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
        ASSERT_TRUE(node->waitForLinkListener(WAIT_MS));
    }

    Console console;
    ASSERT_TRUE(console.start(master));
    XmlList info = console.nodeInfoUntil([](XmlList const& got) {
        return hubState(got, ALPHA) == QLatin1String("Connected") && hubState(got, BETA) == QLatin1String("Connected");
    });
    ASSERT_EQ(hubState(info, ALPHA), QStringLiteral("Connected"));
    ASSERT_EQ(hubState(info, BETA), QStringLiteral("Connected"));

    // Enable: each node adds the other and their hubs link.
    XmlList reply = console.ask(QStringLiteral("NodeMgrEnableTempConnectionRequest"), connectionBody(7, 5),
                                QStringLiteral("NodeMgrEnableTempConnectionReply"));
    EXPECT_TRUE(resultOf(reply));
    unsigned cookie = 0;
    reply.get(cookie, QStringLiteral("TempCookie"));
    EXPECT_EQ(cookie, 7u);
    // A context on each node: a message from one reaches the other.
    Console alphaConsole;
    Console betaConsole;
    ASSERT_TRUE(alphaConsole.start(alpha, {QStringLiteral("--name"), QStringLiteral("Probe"), QStringLiteral("--group"),
                                           QStringLiteral("Probe")}));
    ASSERT_TRUE(betaConsole.start(beta, {QStringLiteral("--name"), QStringLiteral("Probe"), QStringLiteral("--group"),
                                         QStringLiteral("Probe")}));
    alphaConsole.send(BETA, QStringLiteral("Probe"), QStringLiteral("TempProbe"));
    int const reached = betaConsole.waitForMessage(QStringLiteral("TempProbe"), ALPHA);
    EXPECT_GE(reached, 0) << betaConsole.lines().join(QLatin1Char('|')).toStdString();
    betaConsole.send(ALPHA, QStringLiteral("Probe"), QStringLiteral("TempProbe"));
    EXPECT_GE(alphaConsole.waitForMessage(QStringLiteral("TempProbe"), BETA), 0);

    // Disable: both contacts go again, and with them the route.
    reply = console.ask(QStringLiteral("NodeMgrDisableTempConnectionRequest"), connectionBody(8, 5),
                        QStringLiteral("NodeMgrDisableTempConnectionReply"));
    EXPECT_TRUE(resultOf(reply));
    alphaConsole.send(BETA, QStringLiteral("Probe"), QStringLiteral("LateProbe"));
    EXPECT_LT(betaConsole.waitForMessage(QStringLiteral("LateProbe"), ALPHA, reached + 1, 3000), 0);

    // With the second node's hub down the request fails without waiting.
    betaConsole.finish();
    ASSERT_TRUE(beta.stop());
    info = console.nodeInfoUntil([](XmlList const& got) { return hubState(got, BETA) != QLatin1String("Connected"); });
    ASSERT_NE(hubState(info, BETA), QStringLiteral("Connected"));
    QElapsedTimer clock;
    clock.start();
    reply = console.ask(QStringLiteral("NodeMgrEnableTempConnectionRequest"), connectionBody(9, 30),
                        QStringLiteral("NodeMgrEnableTempConnectionReply"));
    EXPECT_FALSE(resultOf(reply));
    EXPECT_FALSE(reply.isEmpty());
    EXPECT_LT(clock.elapsed(), 10000);

    alphaConsole.finish();
    console.finish();
    EXPECT_TRUE(alpha.stop());
    EXPECT_TRUE(master.stop());
}
