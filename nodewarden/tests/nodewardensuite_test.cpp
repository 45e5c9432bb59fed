// Real hub programs on this machine, each starting the real node manager at
// start of day: a master and two nodes it admitted.

#include "test/support/hubnode.h"

#include "baselibrary/config.h"
#include "baselibrary/xmllist.h"

#include <QDomDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using Quarn::XmlList;

namespace {

QByteArray const SUITE_KEY = QByteArray(64, 'c');
int const WAIT_MS = 60000;
QString const MASTER = QStringLiteral("master@0001");
QString const ALPHA = QStringLiteral("alpha@0002");
QString const BETA = QStringLiteral("beta@0003");

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

XmlList details(QString const& address)
{
    XmlList list = emptyList();
    list.set(QStringLiteral("Address"), address, XmlList::eSetCreate);
    return list;
}

// A file's list without the version element a save stamps on it.
QByteArray contentOf(QString const& path)
{
    Quarn::Config file(path, QString());
    QDomDocument document = file.getXmlDoc();
    QDomElement version = document.documentElement().firstChildElement(Quarn::Config::VERSION_ELEMENT);
    if (!version.isNull())
        document.documentElement().removeChild(version);
    return file.toBinary();
}

class NodeWardenSuiteTest : public ::testing::Test {
protected:
    HubNode& node(QString const& machine)
    {
        mtNodes.emplace_back(new HubNode(machine, mDir.filePath(machine), SUITE_KEY));
        HubNode& added = *mtNodes.back();
        added.reservePorts();
        added.addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
        added.addService(QStringLiteral("Distributor"), QStringLiteral(QUARN_DISTRIBUTOR_HELPER), 2);
        return added;
    }

    // The master names itself; its node list admits the two nodes.
    static void makeMaster(HubNode& master, std::vector<HubNode*> const& nodes)
    {
        XmlList stanza = emptyList();
        stanza.set(QStringLiteral("Master"), master.machine(), XmlList::eSetModify);
        stanza.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
        master.profile().set(QStringLiteral("Quarn"), stanza, XmlList::eSetModify);
        XmlList list = emptyList();
        for (HubNode* node : nodes) {
            XmlList entry = emptyList();
            entry.set(QStringLiteral("Name"), node->machine(), XmlList::eSetModify);
            entry.set(QStringLiteral("NetDetails"), details(node->address()), XmlList::eSetModify);
            entry.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
            list.set(QStringLiteral("Machine"), entry, XmlList::eSetCreate);
        }
        master.addConfig(QStringLiteral("nodewarden.cfg"), list);
    }

    // The node knows its master by name and address and was admitted.
    static void makeNode(HubNode& node, HubNode const& master)
    {
        XmlList stanza = emptyList();
        stanza.set(QStringLiteral("Master"), master.machine(), XmlList::eSetModify);
        stanza.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
        stanza.set(QStringLiteral("MasterNetDetails"), details(master.address()), XmlList::eSetModify);
        node.profile().set(QStringLiteral("Quarn"), stanza, XmlList::eSetModify);
    }

    static void startHub(HubNode& node)
    {
        ASSERT_TRUE(node.startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
        // The network starts once the node manager and the hub are ready.
        ASSERT_TRUE(node.waitForLinkListener(WAIT_MS));
    }

    static int waitForMaster(HubLineProgram& watch, bool reachable, QString const& state, int from = 0)
    {
        QString const line = QStringLiteral("master %1 %2 %3").arg(reachable ? 1 : 0).arg(state, MASTER);
        return watch.waitFor(line, WAIT_MS, from);
    }

    // The watch's node manager finds the master reachable and connected: the
    // hub logger's traffic to the master's log keeper brings the link up.
    static int reachMaster(HubLineProgram& watch, int from = 0)
    {
        return waitForMaster(watch, true, QStringLiteral("Connected"), from);
    }

    QTemporaryDir mDir;
    std::vector<std::unique_ptr<HubNode>> mtNodes;
};

} // namespace

TEST_F(NodeWardenSuiteTest, NodesReachTheirMasterAcrossItsRestartAndKeepTheirFiles)
{
    HubNode& master = node(MASTER);
    HubNode& alpha = node(ALPHA);
    HubNode& beta = node(BETA);
    makeMaster(master, {&alpha, &beta});
    makeNode(alpha, master);
    makeNode(beta, master);
    startHub(master);
    startHub(alpha);
    startHub(beta);

    HubLineProgram alphaWatch;
    HubLineProgram betaWatch;
    ASSERT_TRUE(alpha.attach(alphaWatch, QStringLiteral(QUARN_MASTERWATCH_HELPER)));
    ASSERT_TRUE(beta.attach(betaWatch, QStringLiteral(QUARN_MASTERWATCH_HELPER)));
    int const connected = reachMaster(alphaWatch);
    ASSERT_GE(connected, 0) << alphaWatch.lines().join(QLatin1Char('|')).toStdString();
    EXPECT_GE(reachMaster(betaWatch), 0) << betaWatch.lines().join(QLatin1Char('|')).toStdString();

    // The master goes: its nodes lose it; it comes back: they reach it again.
    ASSERT_TRUE(master.stop());
    int const lost = alphaWatch.waitFor(
        [](QString const& line) { return line.startsWith(QStringLiteral("master 0 ")); }, WAIT_MS, connected + 1);
    ASSERT_GE(lost, 0) << alphaWatch.lines().join(QLatin1Char('|')).toStdString();
    startHub(master);
    EXPECT_GE(reachMaster(alphaWatch, lost + 1), 0) << alphaWatch.lines().join(QLatin1Char('|')).toStdString();

    // The node's own files come through a restart of its hub unchanged.
    QString const list = alpha.configPath(QStringLiteral("nodewarden.cfg"));
    QString const profile = alpha.configPath(QStringLiteral("profile.cfg"));
    QByteArray const listBefore = contentOf(list);
    QByteArray const profileBefore = contentOf(profile);
    EXPECT_TRUE(listBefore.contains(MASTER.toUtf8()));
    alphaWatch.finish(WAIT_MS);
    ASSERT_TRUE(alpha.stop());
    startHub(alpha);
    HubLineProgram again;
    ASSERT_TRUE(alpha.attach(again, QStringLiteral(QUARN_MASTERWATCH_HELPER)));
    EXPECT_GE(reachMaster(again), 0) << again.lines().join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(contentOf(list).toStdString(), listBefore.toStdString());
    EXPECT_EQ(contentOf(profile).toStdString(), profileBefore.toStdString());

    again.finish(WAIT_MS);
    betaWatch.finish(WAIT_MS);
    EXPECT_TRUE(beta.stop());
    EXPECT_TRUE(alpha.stop());
    EXPECT_TRUE(master.stop());
}
