// replcontrol as an administrator runs it: against the distributor program
// over a protected tree of the capture daemon (stop and start reach the
// capture, pause and resume the distribution), against the real node manager
// and repository program (freeze and thaw), and on a node with neither a
// distributor nor a repository, where every request fails.

#include "cli/common/tests/toolrun.h"
#include "replication/distributor/tests/distributortestnode.h"
#include "test/support/msgwait.h"

#include "filterdriver/fuse/tests/capturedaemon.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <fstream>

namespace {

QString const REPLCONTROL = QStringLiteral(QUARN_REPLCONTROL);
unsigned const RULE_SET = 7;

// Creates, writes and closes under the tree are captured for the journaled
// policy "Documents" (rules 1 to 3).
QByteArray const JOURNALED_RULES = [] {
    QByteArray text = "$" + QByteArray::number(RULE_SET) + "\n";
    int id = 1;
    for (char const* operation : {"create", "write", "close"})
        text += "[" + QByteArray::number(id++) + "]\naction=log_changed_and_data\npath=*/\noperation=" + operation +
                "\nmode=journaled\n";
    return text;
}();

bool writeSmallFile(std::string const& path, std::string const& text)
{
    std::ofstream file(path, std::ios::binary);
    file << text;
    file.close();
    return !file.fail();
}

// The lines "<source> <policy> <sequence>" the stand-in repository applied.
int appliedCount(QString const& path)
{
    int count = 0;
    for (QString const& line : DistributorTestNode::readLines(path)) {
        if (line.split(QLatin1Char(' ')).size() == 3)
            ++count;
    }
    return count;
}

// A protected node: the capture daemon over a tree, the distributor sending
// the journaled policy's entries to the stand-in repository.
class ReplControlDistributorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!captureDaemonPossible())
            GTEST_SKIP() << "needs root and /dev/fuse";
        ASSERT_TRUE(moNode.prepare());
        ASSERT_TRUE(DistributorTestNode::writeLocalRepositoryRuleSet(RULE_SET, QStringLiteral("Documents"), 1, 1,
                                                                     JOURNALED_RULES));
        moNode.setActiveRules(RULE_SET);
        moNode.beOwnMaster();
        ASSERT_TRUE(moNode.start());
        ASSERT_TRUE(moNode.startRepository());
        mpoDaemon.reset(new CaptureDaemon(QFileInfo(moNode.home()).path().toStdString()));
        mpoDaemon->setControl("DebugLevel=NONE\nDebugToFile=FALSE\n");
        ASSERT_TRUE(DistributorTestNode::writeFile(rulesFile(), JOURNALED_RULES));
        std::string failure;
        ASSERT_TRUE(mpoDaemon->start(failure)) << failure;
        ASSERT_TRUE(moNode.startDistributor() && moNode.waitDistributorReady());
    }

    void TearDown() override
    {
        moNode.stop();
        if (mpoDaemon)
            mpoDaemon->stop(SIGTERM);
        mpoDaemon.reset();
    }

    ToolRunS replcontrol(QStringList const& options) { return runTool(REPLCONTROL, options, moNode.node().environment()); }
    ToolRunS replcontrol(QString const& option) { return replcontrol(QStringList{option}); }

    QString applied() const { return moNode.home() + QStringLiteral("/Repository.applied"); }
    QString rulesFile() const { return moNode.home() + QStringLiteral("/filter/rules"); }
    std::string tree() const { return mpoDaemon->tree(); }

    DistributorTestNode moNode;
    std::unique_ptr<CaptureDaemon> mpoDaemon;
};

} // namespace

TEST_F(ReplControlDistributorTest, StopAndStartReachTheCapturePauseAndResumeTheDistribution)
{
    ASSERT_TRUE(pollUntil([&] { return QFile::exists(rulesFile()); }, DistributorTestNode::WAIT_MS));
    ASSERT_TRUE(writeSmallFile(tree() + "/before.txt", "before"));
    ASSERT_TRUE(pollUntil([&] { return appliedCount(applied()) >= 3; }, DistributorTestNode::WAIT_MS));
    int const first = appliedCount(applied());

    // Stop and start together: only the first, the stop, is done.
    ToolRunS run = replcontrol({QStringLiteral("--stop"), QStringLiteral("-s")});
    EXPECT_EQ(run.miCode, 0) << run.mqError.constData();
    EXPECT_EQ(run.mqOut, "Replication streams stopped\n");
    EXPECT_TRUE(run.mqError.isEmpty()) << run.mqError.constData();
    ASSERT_TRUE(moNode.waitForTrace(QStringLiteral("Data change agent stopped")));
    EXPECT_FALSE(QFile::exists(rulesFile()));
    // Not captured while stopped.
    ASSERT_TRUE(writeSmallFile(tree() + "/stopped.txt", "stopped"));

    // The default style takes a prefix of a long name.
    run = replcontrol(QStringLiteral("--star"));
    EXPECT_EQ(run.miCode, 0) << run.mqError.constData();
    EXPECT_EQ(run.mqOut, "Replication streams started\n");
    ASSERT_TRUE(pollUntil([&] { return QFile::exists(rulesFile()); }, DistributorTestNode::WAIT_MS));
    ASSERT_TRUE(writeSmallFile(tree() + "/after.txt", "after"));
    ASSERT_TRUE(pollUntil([&] { return appliedCount(applied()) >= first + 3; }, DistributorTestNode::WAIT_MS));
    // The file written while stopped made no records.
    EXPECT_EQ(appliedCount(applied()), first + 3);

    run = replcontrol(QStringLiteral("-p"));
    EXPECT_EQ(run.miCode, 0) << run.mqError.constData();
    EXPECT_EQ(run.mqOut, "Replication streams paused\n");
    ASSERT_TRUE(moNode.waitForTrace(QStringLiteral("IN::handlePauseReplication")));
    ASSERT_TRUE(writeSmallFile(tree() + "/paused.txt", "paused"));
    // Held at the distributor: a bounded look, since what is looked for is
    // that nothing comes.
    EXPECT_FALSE(pollUntil([&] { return appliedCount(applied()) > first + 3; }, 2000));

    run = replcontrol(QStringLiteral("--resume"));
    EXPECT_EQ(run.miCode, 0) << run.mqError.constData();
    EXPECT_EQ(run.mqOut, "Replication streams resumed\n");
    EXPECT_TRUE(pollUntil([&] { return appliedCount(applied()) >= first + 6; }, DistributorTestNode::WAIT_MS))
        << appliedCount(applied());
    EXPECT_TRUE(moNode.stop());
}

namespace {

// A node whose hub runs the node manager at start of day, with or without
// the repository program and the stand-in catalogue store.
class ReplControlNode {
public:
    explicit ReplControlNode(bool withRepository)
        : moNode(QStringLiteral("replctl@0001"), moDir.path(), QByteArray(64, 'r'))
    {
        Quarn::XmlList quarn = HubNode::emptyList();
        quarn.set(QStringLiteral("Master"), moNode.machine(), Quarn::XmlList::eSetModify);
        quarn.set(QStringLiteral("Authorized"), true, Quarn::XmlList::eSetModify);
        moNode.profile().set(QStringLiteral("Quarn"), quarn, Quarn::XmlList::eSetModify);
        moNode.addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
        if (withRepository) {
            QString const repository = moDir.filePath(QStringLiteral("repository"));
            QString const catalog = moDir.filePath(QStringLiteral("catalog"));
            QDir().mkpath(repository);
            QDir().mkpath(catalog);
            moNode.addRegistryValue(QStringLiteral("Repository"), repository);
            moNode.addRegistryValue(QStringLiteral("CatalogStore"), catalog);
            moNode.addService(QStringLiteral("Repository"), QStringLiteral(QUARN_REPOSITORY_PROGRAM), 2);
            moNode.addService(QStringLiteral("CatalogStore"), QStringLiteral(QUARN_CATALOGSTORE_HELPER), 3);
        }
    }
    ~ReplControlNode() { moNode.stop(); }

    bool start() { return moDir.isValid() && moNode.startHub(QStringLiteral(QUARN_HUB_PROGRAM)); }

    ToolRunS replcontrol(QString const& option) { return runTool(REPLCONTROL, {option}, moNode.environment()); }

    // The lines the stand-in catalogue store wrote from "ready" on.
    QStringList catalogLines() const
    {
        return DistributorTestNode::readLines(moNode.home() + QStringLiteral("/catalogstore_helper.log"));
    }

    // Whether a trace file of the node holds `text`.
    bool traced(QString const& text) const
    {
        QDir const directory(moNode.home() + QStringLiteral("/runtime/trace"));
        for (QString const& name : directory.entryList({QStringLiteral("*.tra")}, QDir::Files)) {
            QFile file(directory.filePath(name));
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(text.toUtf8()))
                return true;
        }
        return false;
    }

    HubNode& node() { return moNode; }

private:
    QTemporaryDir moDir;
    HubNode moNode;
};

} // namespace

TEST(ReplControlFreezeTest, FreezeAndThawTheRepositoryThroughTheNodeManager)
{
    ReplControlNode node(true);
    ASSERT_TRUE(node.start());
    ASSERT_TRUE(pollUntil([&] { return node.catalogLines().contains(QStringLiteral("ready")); },
                          HubNode::WAIT_MS));
    // While the repository starts, the node manager refuses a freeze: the
    // tool says so and fails, and is run again until the node is up.
    ToolRunS run;
    QDeadlineTimer const deadline(2 * HubNode::WAIT_MS);
    for (;;) {
        run = node.replcontrol(QStringLiteral("--freeze"));
        if (run.miCode != 1 || deadline.hasExpired())
            break;
        ASSERT_EQ(run.mqError, "Failed to freeze repository\n");
        ASSERT_TRUE(run.mqOut.isEmpty()) << run.mqOut.constData();
        QThread::msleep(200);
    }
    EXPECT_EQ(run.miCode, 0) << run.mqError.constData();
    EXPECT_EQ(run.mqOut, "Repository frozen\n");
    EXPECT_TRUE(run.mqError.isEmpty()) << run.mqError.constData();
    EXPECT_TRUE(node.catalogLines().contains(QStringLiteral("frozen")));
    EXPECT_TRUE(node.traced(QStringLiteral("requests to freeze the repository")));

    run = node.replcontrol(QStringLiteral("-T"));
    EXPECT_EQ(run.miCode, 0) << run.mqError.constData();
    EXPECT_EQ(run.mqOut, "Repository thawed\n");
    EXPECT_TRUE(run.mqError.isEmpty()) << run.mqError.constData();
    EXPECT_TRUE(node.catalogLines().contains(QStringLiteral("thawed")));

    // A thaw of a repository that is not frozen is refused.
    run = node.replcontrol(QStringLiteral("--thaw"));
    EXPECT_EQ(run.miCode, 1);
    EXPECT_EQ(run.mqError, "Failed to thaw repository\n");
    EXPECT_TRUE(run.mqOut.isEmpty()) << run.mqOut.constData();
    EXPECT_TRUE(node.node().stop());
}

TEST(ReplControlFreezeTest, ANodeWithoutDistributorOrRepositoryFailsEveryRequest)
{
    ReplControlNode node(false);
    ASSERT_TRUE(node.start());
    struct CaseS {
        char const* mpcOption;
        char const* mpcError;
    } const cases[] = {
        {"--stop", "Failed to send request Distributor\n"},
        {"-s", "Failed to send request Distributor\n"},
        {"--pause", "Failed to send request Distributor\n"},
        {"-r", "Failed to send request Distributor\n"},
        {"-F", "Failed to freeze repository\n"},
        {"--thaw", "Failed to thaw repository\n"},
    };
    for (CaseS const& c : cases) {
        ToolRunS const run = node.replcontrol(QString::fromLatin1(c.mpcOption));
        EXPECT_EQ(run.miCode, 1) << c.mpcOption;
        EXPECT_EQ(run.mqError, c.mpcError) << c.mpcOption;
        EXPECT_TRUE(run.mqOut.isEmpty()) << c.mpcOption << ": " << run.mqOut.constData();
    }
    // The node manager itself answered that it has no repository.
    EXPECT_TRUE(node.traced(QStringLiteral("No repository here to freeze")));
    EXPECT_TRUE(node.traced(QStringLiteral("No repository here to thaw")));
    EXPECT_TRUE(node.node().stop());
}
