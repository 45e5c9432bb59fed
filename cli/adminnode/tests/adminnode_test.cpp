// adminnode as an administrator runs it on a master: three hub programs on
// loopback, each with the real node manager - the master lists, discovers,
// admits and refuses nodes, also by a numbered choice, and its central
// director gives a node's statistics - and a node's real
// distributor whose rule set replicates to the stand-in repository, which
// takes path requests by their fields.

#include "cli/common/tests/toolrun.h"
#include "replication/distributor/tests/distributortestnode.h"
#include "test/support/hubnode.h"
#include "test/support/msgwait.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <memory>
#include <vector>

using Quarn::XmlList;

namespace {

QString const ADMINNODE = QStringLiteral(QUARN_ADMINNODE);
QByteArray const SUITE_KEY = QByteArray(64, 'f');
QString const MASTER = QStringLiteral("master@0001");
QString const NODE = QStringLiteral("node@0002");
QString const THIRD = QStringLiteral("third@0003");

// The runs of adminnode with `input` on its standard input (closed after).
ToolRunS adminnode(HubNode& on, QStringList const& arguments, QByteArray const& input = QByteArray())
{
    QProcess process;
    process.setProcessEnvironment(on.environment());
    process.start(ADMINNODE, arguments);
    ToolRunS out;
    if (!process.waitForStarted(HubNode::WAIT_MS))
        return out;
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(400000)) {
        process.kill();
        process.waitForFinished();
        return out;
    }
    out.miCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    out.mqOut = process.readAllStandardOutput();
    out.mqError = process.readAllStandardError();
    return out;
}

// The line of the listing that names `machine`; empty when none does.
QString lineOf(QByteArray const& listing, QString const& machine)
{
    for (QString const& line : QString::fromUtf8(listing).split(QLatin1Char('\n'))) {
        if (line.startsWith(machine + QLatin1Char(' ')))
            return line;
    }
    return QString();
}

class AdminNodeTest : public ::testing::Test {
protected:
    HubNode& hub(QString const& machine, bool master)
    {
        mtNodes.emplace_back(new HubNode(machine, moDir.filePath(machine), SUITE_KEY));
        HubNode& added = *mtNodes.back();
        added.reservePorts();
        added.addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
        added.addService(QStringLiteral("Distributor"), QStringLiteral(QUARN_DISTRIBUTOR_HELPER), 2);
        XmlList quarn = HubNode::emptyList();
        if (master)
            quarn.set(QStringLiteral("Master"), machine, XmlList::eSetModify);
        quarn.set(QStringLiteral("Authorized"), master, XmlList::eSetModify);
        added.profile().set(QStringLiteral("Quarn"), quarn, XmlList::eSetModify);
        XmlList os = HubNode::emptyList();
        os.set(QStringLiteral("Type"), 3u, XmlList::eSetModify);
        XmlList entry = HubNode::emptyList();
        entry.set(QStringLiteral("Name"), machine, XmlList::eSetModify);
        entry.set(QStringLiteral("OsDetails"), os, XmlList::eSetModify);
        added.profile().set(QStringLiteral("Machine"), entry, XmlList::eSetModify);
        added.profile().set(QStringLiteral("Version"), QStringLiteral("v-") + machine.section(QLatin1Char('@'), 0, 0),
                            XmlList::eSetModify);
        if (master) {
            added.addConfig(QStringLiteral("nodewarden.cfg"), HubNode::emptyList());
            added.addService(QStringLiteral("CentralDirector"), QStringLiteral(QUARN_CENTRALDIRECTOR_PROGRAM), 2);
            added.addService(QStringLiteral("localdirector"), QStringLiteral(QUARN_LOCALDIRECTOR_PROGRAM), 0);
        }
        return added;
    }

    void SetUp() override
    {
        ASSERT_TRUE(moDir.isValid());
        mpoMaster = &hub(MASTER, true);
        mpoNode = &hub(NODE, false);
        mpoThird = &hub(THIRD, false);
        for (HubNode* node : {mpoMaster, mpoNode, mpoThird}) {
            ASSERT_TRUE(node->startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
            ASSERT_TRUE(node->waitForLinkListener());
        }
    }

    void TearDown() override
    {
        for (auto& node : mtNodes)
            node->stop();
    }

    // Lists the nodes until `accept` likes the listing.
    ToolRunS listUntil(std::function<bool(ToolRunS const&)> const& accept, QStringList const& options = {QStringLiteral("-l")})
    {
        ToolRunS listed;
        pollUntil(
            [&] {
                listed = adminnode(*mpoMaster, options);
                return accept(listed);
            },
            60000);
        return listed;
    }

    QTemporaryDir moDir;
    std::vector<std::unique_ptr<HubNode>> mtNodes;
    HubNode* mpoMaster = nullptr;
    HubNode* mpoNode = nullptr;
    HubNode* mpoThird = nullptr;
};

} // namespace

TEST_F(AdminNodeTest, NodesAreDiscoveredListedAdmittedAndRefused)
{
    // Discovery by address: each node answers and is listed, not admitted.
    // The tool says which node answered.
    for (HubNode* node : {mpoNode, mpoThird}) {
        ToolRunS const discovered = adminnode(*mpoMaster, {QStringLiteral("-d"), node->address()});
        EXPECT_EQ(discovered.miCode, 0) << discovered.mqError.constData();
        EXPECT_TRUE(discovered.mqError.isEmpty()) << discovered.mqError.constData();
        EXPECT_TRUE(discovered.mqOut.startsWith("Asked the node manager to discover " + node->address().toUtf8() + "\n"))
            << discovered.mqOut.constData();
        EXPECT_TRUE(discovered.mqOut.contains(" answered and is listed as unauthorized; admit it with adminnode -a "))
            << discovered.mqOut.constData();
    }
    // An address where no hub listens: the tool waits for an answer, then
    // says none came.
    QString const nowhere = QStringLiteral("127.0.0.1 ") + QString::number(HubNode::freePort());
    ToolRunS const silent = adminnode(*mpoMaster, {QStringLiteral("-d"), nowhere});
    EXPECT_EQ(silent.miCode, 1);
    EXPECT_TRUE(silent.mqError.startsWith("No new node answered " + nowhere.toUtf8() + " within 30 seconds"))
        << silent.mqError.constData();
    ToolRunS const all = listUntil([](ToolRunS const& run) {
        return !lineOf(run.mqOut, NODE).isEmpty() && !lineOf(run.mqOut, THIRD).isEmpty();
    });
    ASSERT_EQ(all.miCode, 0) << all.mqError.constData();
    // Name, details, state, version, the operating system's name and
    // whether the node can be reached.
    QString const master = lineOf(all.mqOut, MASTER);
    EXPECT_TRUE(master.startsWith(MASTER + QLatin1Char(' '))) << all.mqOut.constData();
    EXPECT_TRUE(master.contains(QStringLiteral(" Authorized v-master "))) << all.mqOut.constData();
    EXPECT_TRUE(master.endsWith(QStringLiteral(" reachable"))) << all.mqOut.constData();
    QString const node = lineOf(all.mqOut, NODE);
    EXPECT_TRUE(node.endsWith(QStringLiteral("  Unauthorized v-node Linux reachable"))) << node.toStdString();
    EXPECT_GT(node.size(), NODE.size() + 28) << node.toStdString();

    // A node listed already is said at once, named by its full name or its
    // node name (or by its address, which here every node shares with the
    // hub's port beside it); nothing is asked of the network.
    for (QString const& again : {NODE, QStringLiteral("NODE")}) {
        QElapsedTimer timer;
        timer.start();
        ToolRunS const known = adminnode(*mpoMaster, {QStringLiteral("-d"), again});
        EXPECT_EQ(known.miCode, 0) << again.toStdString() << ": " << known.mqError.constData();
        EXPECT_LT(timer.elapsed(), 20000) << again.toStdString();
        EXPECT_EQ(known.mqOut.toStdString(),
                  "Node " + NODE.toStdString() + " is listed already (adminnode -l shows whether it is authorized)\n");
    }

    ToolRunS const authorized = adminnode(*mpoMaster, {QStringLiteral("-t")});
    EXPECT_EQ(authorized.miCode, 0);
    EXPECT_FALSE(lineOf(authorized.mqOut, MASTER).isEmpty()) << authorized.mqOut.constData();
    EXPECT_TRUE(lineOf(authorized.mqOut, NODE).isEmpty()) << authorized.mqOut.constData();
    ToolRunS const unauthorized = adminnode(*mpoMaster, {QStringLiteral("--list-unathorized")});
    EXPECT_EQ(unauthorized.miCode, 0);
    EXPECT_TRUE(lineOf(unauthorized.mqOut, MASTER).isEmpty()) << unauthorized.mqOut.constData();
    EXPECT_FALSE(lineOf(unauthorized.mqOut, NODE).isEmpty()) << unauthorized.mqOut.constData();
    EXPECT_FALSE(lineOf(unauthorized.mqOut, THIRD).isEmpty()) << unauthorized.mqOut.constData();

    // Admission waits for the node's confirmation; a second one is refused.
    ToolRunS const admitted = adminnode(*mpoMaster, {QStringLiteral("-a"), NODE});
    EXPECT_EQ(admitted.miCode, 0) << admitted.mqError.constData();
    EXPECT_TRUE(admitted.mqError.isEmpty()) << admitted.mqError.constData();
    EXPECT_EQ(admitted.mqOut, "Authorized " + NODE.toUtf8() + "\n");
    ToolRunS const listed = adminnode(*mpoMaster, {QStringLiteral("-t")});
    EXPECT_TRUE(lineOf(listed.mqOut, NODE).contains(QStringLiteral(" Authorized "))) << listed.mqOut.constData();
    ToolRunS const again = adminnode(*mpoMaster, {QStringLiteral("-a"), NODE});
    EXPECT_EQ(again.miCode, 1);
    EXPECT_EQ(again.mqError, QByteArray("Attempt to authorize authorized node\n"));
    ToolRunS const removed = adminnode(*mpoMaster, {QStringLiteral("-D"), NODE});
    EXPECT_EQ(removed.miCode, 1);
    EXPECT_EQ(removed.mqError, QByteArray("Attempt to remove authorized node\n"));
    ToolRunS const both = adminnode(*mpoMaster, {QStringLiteral("-a"), NODE, QStringLiteral("-u"), NODE});
    EXPECT_EQ(both.miCode, 1);
    EXPECT_EQ(both.mqError, QByteArray("Options cannot be used together\n"));

    // Interactive: the one node not admitted is offered as 0; a number not
    // offered, or no answer at all, sends nothing.
    for (QByteArray const& input : {QByteArray("7\n"), QByteArray()}) {
        ToolRunS const wrong = adminnode(*mpoMaster, {QStringLiteral("-i"), QStringLiteral("-a"), QStringLiteral("x")},
                                         input);
        EXPECT_EQ(wrong.miCode, 1);
        EXPECT_TRUE(wrong.mqOut.startsWith(("0  " + THIRD + " ").toUtf8())) << wrong.mqOut.constData();
        EXPECT_TRUE(wrong.mqOut.endsWith("\nEnter number to select node \n")) << wrong.mqOut.constData();
        EXPECT_EQ(wrong.mqError, "Node selection unrecognized " + input.trimmed() + "\n");
    }
    EXPECT_TRUE(lineOf(adminnode(*mpoMaster, {QStringLiteral("-o")}).mqOut, THIRD).contains(QStringLiteral(" Unauthorized ")));
    ToolRunS const chosen =
        adminnode(*mpoMaster, {QStringLiteral("-i"), QStringLiteral("-a"), QStringLiteral("x")}, QByteArray("0\n"));
    EXPECT_EQ(chosen.miCode, 0) << chosen.mqError.constData();
    EXPECT_TRUE(lineOf(adminnode(*mpoMaster, {QStringLiteral("-t")}).mqOut, THIRD).contains(QStringLiteral(" Authorized ")));

    // The central director's statistics of the admitted node, once it has
    // learnt from the node manager that the node is up; a node it has no
    // status for is refused.
    ToolRunS metrics;
    EXPECT_TRUE(pollUntil(
        [&] {
            metrics = adminnode(*mpoMaster, {QStringLiteral("--nodemetrics"), NODE});
            return metrics.miCode == 0 && metrics.mqOut.contains("Node State: 1\n");
        },
        60000))
        << metrics.mqOut.constData() << metrics.mqError.constData();
    QByteArray const rules = metrics.mqOut.contains("Out Of Date Rules: 1\n") ? "1" : "0";
    EXPECT_EQ(metrics.mqOut, "Staticstics for node " + NODE.toUtf8() +
                                 "\nResyncing: 0\nResync Required: 0\nGone Async: 0\nGot Error Logs: 0\n"
                                 "Out Of Date Rules: " + rules + "\nNode State: 1\nStopped Filter: 0\n"
                                 "Stopped Distribution: 0\n");
    EXPECT_TRUE(metrics.mqError.isEmpty()) << metrics.mqError.constData();
    ToolRunS const unknown = adminnode(*mpoMaster, {QStringLiteral("--nodemetrics"), QStringLiteral("nowhere@0404")});
    EXPECT_EQ(unknown.miCode, 1);
    EXPECT_TRUE(unknown.mqOut.isEmpty()) << unknown.mqOut.constData();
    EXPECT_EQ(unknown.mqError, QByteArray("Unable to find statistic for node\n"));

    // A node named as the screens show it, without its id.
    QString const third = THIRD.section(QLatin1Char('@'), 0, 0);
    ToolRunS const released = adminnode(*mpoMaster, {QStringLiteral("-u"), third});
    EXPECT_EQ(released.miCode, 0) << released.mqError.constData();
    EXPECT_EQ(released.mqOut, "Deauthorized " + THIRD.toUtf8() + "\n");
    ToolRunS const ghost = adminnode(*mpoMaster, {QStringLiteral("-a"), QStringLiteral("ghost")});
    EXPECT_EQ(ghost.miCode, 1);
    EXPECT_TRUE(ghost.mqError.startsWith("Unknown node ghost")) << ghost.mqError.constData();

    // An admitted node whose hub has gone is listed as one that cannot be
    // reached.
    mpoNode->stop();
    ToolRunS const gone = listUntil(
        [](ToolRunS const& run) { return lineOf(run.mqOut, NODE).endsWith(QStringLiteral(" unreachable")); });
    EXPECT_TRUE(lineOf(gone.mqOut, NODE).endsWith(QStringLiteral(" unreachable"))) << gone.mqOut.constData();
    EXPECT_TRUE(lineOf(gone.mqOut, MASTER).endsWith(QStringLiteral(" reachable"))) << gone.mqOut.constData();
}

namespace {

unsigned const RULE_SET = 9;

// The lines the stand-in repository wrote that are `line`, once there are
// `count` of them.
bool repositorySaid(DistributorTestNode& node, QString const& line, int count = 1)
{
    return pollUntil(
        [&] {
            return DistributorTestNode::readLines(node.home() + QStringLiteral("/repository_helper.log")).count(line) >=
                   count;
        },
        DistributorTestNode::WAIT_MS);
}

// A node whose distributor feeds its own stream to the stand-in repository.
class AdminNodeDistributorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(moNode.prepare());
        ASSERT_TRUE(DistributorTestNode::writeLocalRepositoryRuleSet(RULE_SET, QStringLiteral("Documents"), 1, 1));
        moNode.setActiveRules(RULE_SET);
        moNode.beOwnMaster();
        ASSERT_TRUE(moNode.start());
        ASSERT_TRUE(moNode.startRepository());
        ASSERT_TRUE(moNode.startDistributor() && moNode.waitDistributorReady());
        ASSERT_TRUE(repositorySaid(moNode, QStringLiteral("receiving ") + MACHINE));
    }

    void TearDown() override { moNode.stop(); }

    ToolRunS run(QStringList const& arguments) { return runTool(ADMINNODE, arguments, moNode.node().environment()); }

    QString const MACHINE = DistributorTestNode::MACHINE;
    QString const SOURCE = MACHINE.section(QLatin1Char('@'), 0, 0);
    DistributorTestNode moNode;
};

} // namespace

TEST_F(AdminNodeDistributorTest, PathRequestsReachTheDistributor)
{
    // Fewer fields are refused before anything is sent.
    QString const partialPath = MACHINE + QLatin1Char('%') + SOURCE + QStringLiteral("%Documents");
    ToolRunS const partial = run({QStringLiteral("-p"), partialPath});
    EXPECT_EQ(partial.miCode, 1);
    EXPECT_TRUE(partial.mqOut.isEmpty()) << partial.mqOut.constData();
    EXPECT_TRUE(partial.mqError.startsWith("Invalid path '" + partialPath.toUtf8() + "' for --validate-path"))
        << partial.mqError.constData();
    // No listing came before, so the distributor knows no store by these
    // names and says so in its trace.
    ToolRunS const unknown = run({QStringLiteral("-p"), MACHINE + QLatin1Char('%') + SOURCE +
                                                            QStringLiteral("%Documents%Nowhere%Repository")});
    EXPECT_EQ(unknown.miCode, 0) << unknown.mqError.constData();
    EXPECT_EQ(unknown.mqOut, "Sent validation request for Documents to Nowhere on machine " + SOURCE.toUtf8() + "\n");
    EXPECT_TRUE(moNode.waitForTrace(QStringLiteral("Failed to find store")));

    ToolRunS const one = run({QStringLiteral("-r"), MACHINE + QLatin1Char('%') + SOURCE + QStringLiteral("%%Repository ") +
                                                        MACHINE + QStringLiteral("%Repository")});
    EXPECT_EQ(one.miCode, 0) << one.mqError.constData();
    EXPECT_EQ(one.mqOut, "Sent resync request for (all paths) to Repository " + MACHINE.toUtf8() + " on machine " + SOURCE.toUtf8() + "\n");
    EXPECT_TRUE(moNode.waitForTrace(QStringLiteral("User has requested a resynchronization of %1, to Repository Repository %2")
                                        .arg(SOURCE, MACHINE)));

    // The path list of the node's own distributor, in the listing's form,
    // then one validation and one resynchronisation per path, each reaching
    // the store at the address the listing gave.
    QByteArray const listRequest = "Sent store list request for " + MACHINE.toUtf8() + "\n";
    // A repository store holds every path of its source: its source name is
    // empty, and shown so.
    QByteArray const path = "Repository " + SOURCE.toUtf8() + ": (all paths) -> Repository " + MACHINE.toUtf8() + "\n";
    ToolRunS const listed = run({QStringLiteral("-v"), MACHINE});
    EXPECT_EQ(listed.miCode, 0) << listed.mqError.constData();
    EXPECT_EQ(listed.mqOut, listRequest + "0" + path) << listed.mqOut.constData() << listed.mqError.constData();
    // The node name alone, as every screen shows it, names the same node;
    // a name no node has is said to be unknown.
    ToolRunS const byName = run({QStringLiteral("-v"), SOURCE.toUpper()});
    EXPECT_EQ(byName.miCode, 0) << byName.mqError.constData();
    EXPECT_EQ(byName.mqOut, listRequest + "0" + path) << byName.mqOut.constData() << byName.mqError.constData();
    ToolRunS const ghost = run({QStringLiteral("-v"), QStringLiteral("ghost")});
    EXPECT_EQ(ghost.miCode, 1);
    EXPECT_TRUE(ghost.mqOut.isEmpty()) << ghost.mqOut.constData();
    EXPECT_TRUE(ghost.mqError.startsWith("Unknown node ghost") ||
                ghost.mqError.startsWith("The node manager is not running"))
        << ghost.mqError.constData();
    ToolRunS const validated = run({QStringLiteral("-P"), MACHINE});
    EXPECT_EQ(validated.miCode, 0) << validated.mqError.constData();
    EXPECT_EQ(validated.mqOut, listRequest + "0" + path + "Sent validation request for (all paths) to Repository " +
                                   MACHINE.toUtf8() + " on machine " + SOURCE.toUtf8() + "\n");
    EXPECT_TRUE(repositorySaid(moNode, QStringLiteral("validate ") + MACHINE));
    ToolRunS const resynced = run({QStringLiteral("-R"), MACHINE});
    EXPECT_EQ(resynced.miCode, 0) << resynced.mqError.constData();
    EXPECT_EQ(resynced.mqOut, listRequest + "0" + path + "Sent resync request for (all paths) to Repository " +
                                  MACHINE.toUtf8() + " on machine " + SOURCE.toUtf8() + "\n");
    EXPECT_TRUE(repositorySaid(moNode, QStringLiteral("resync ") + MACHINE));
    QStringList const said = DistributorTestNode::readLines(moNode.home() + QStringLiteral("/repository_helper.log"));
    EXPECT_EQ(said.count(QStringLiteral("validate ") + MACHINE), 1);
    EXPECT_EQ(said.count(QStringLiteral("resync ") + MACHINE), 1) << said.join(u'\n').toStdString();

    // No central monitoring controller runs here: the statistics request
    // reaches nothing.
    ToolRunS const metrics = run({QStringLiteral("-q"), MACHINE});
    EXPECT_EQ(metrics.miCode, 1);
    EXPECT_EQ(metrics.mqError, QByteArray("The central monitoring controller is not running\n"));

    // A machine without a distributor: no path list comes.
    for (char const* option : {"-v", "-P", "-R"}) {
        ToolRunS const nowhere = run({QString::fromLatin1(option), QStringLiteral("nowhere@0404")});
        EXPECT_EQ(nowhere.miCode, 1) << option;
        EXPECT_EQ(nowhere.mqOut, QByteArray("Sent store list request for nowhere@0404\n"));
        EXPECT_FALSE(nowhere.mqError.isEmpty());
    }
}
