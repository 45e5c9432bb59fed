// The catalogue store program in a one-node suite: a real hub and node
// manager, the repository stand-in, the store's five search servers.

#include "replication/catalogstore/store/tests/catalogstoretest.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>

using namespace CatalogStoreTest;

namespace {

QString const PROGRAM = QStringLiteral(QUARN_CATALOGSTORE_PROGRAM);
QString const STARTED = QStringLiteral("%1s has started");
QString const STARTING = QStringLiteral("%1s is starting");
QString const STOPPING = QStringLiteral("%1s is shutting down");

#define SKIP_WITHOUT_JAVA()                                                                      \
    do {                                                                                         \
        if (!javaAvailable())                                                                    \
            GTEST_SKIP() << "No Java or no search server in this build";                        \
    } while (0)

// A request to the node manager from a msg_helper of the node; its answer's
// "Success".
bool askNodeWarden(HubNode& node, QString const& request, QString const& reply)
{
    HubLineProgram helper;
    if (!node.attach(helper, QStringLiteral(QUARN_MSG_HELPER)) ||
        helper.waitFor([](QString const& line) { return line.startsWith(QStringLiteral("attached ")); }, WAIT_MS) < 0)
        return false;
    helper.command(QStringLiteral("send - NodeWarden NodeWarden %1 c1 -").arg(request));
    int const at = helper.waitFor([&](QString const& line) { return line.startsWith(QStringLiteral("got ") + reply); },
                                  WAIT_MS);
    if (at < 0)
        return false;
    Quarn::XmlList body;
    body.fromBinary(QByteArray::fromHex(helper.lines()[at].split(QLatin1Char(' ')).value(4).toLatin1()));
    bool success = false;
    body.get(success, QStringLiteral("Success"));
    return success;
}

} // namespace

TEST(CatalogStoreProgram, AnswersHelpAndRefusesUnknownArguments)
{
    QProcess help;
    help.start(PROGRAM, {QStringLiteral("--help")});
    ASSERT_TRUE(help.waitForFinished(WAIT_MS));
    EXPECT_EQ(help.exitCode(), 0);
    EXPECT_TRUE(help.readAllStandardOutput().startsWith("usage: catalogstore"));
    QProcess bad;
    bad.start(PROGRAM, {QStringLiteral("--bogus")});
    ASSERT_TRUE(bad.waitForFinished(WAIT_MS));
    EXPECT_EQ(bad.exitCode(), 2);
    QByteArray const error = bad.readAllStandardError();
    EXPECT_TRUE(error.startsWith("Invalid argument: --bogus")) << error.constData();
    EXPECT_TRUE(error.contains("usage: "));
}

// One store through its life: start-up, freeze and thaw, kill -9, a restart
// over the same indexes.
TEST(CatalogStoreProgram, StartsServersOpensIndexesFreezesAndSurvivesKill)
{
    SKIP_WITHOUT_JAVA();
    StoreNode store;
    ASSERT_TRUE(store.start(store.storeConfig()));
    ASSERT_TRUE(store.waitForEntry(STARTED, 1, 60000));

    // Five servers; only the fast ones keep writers and commit periodically.
    QMap<unsigned, QStringList> const servers = serversOn(store.ports());
    ASSERT_EQ(servers.size(), 5);
    QStringList const periodic{QStringLiteral("-m"), QStringLiteral("-c"), QStringLiteral("10")};
    for (int i = 0; i < StoreNode::SERVERS; ++i) {
        QStringList const arguments = servers.value(store.ports()[i]);
        bool const fast = i == 1 || i == 2 || i == 3;
        EXPECT_EQ(arguments.mid(arguments.size() - 3) == periodic, fast) << arguments.join(' ').toStdString();
        EXPECT_EQ(arguments.contains(QStringLiteral("-m")), fast) << i;
        EXPECT_TRUE(arguments.contains(store.catalog() + QStringLiteral("/AliveMonitor%1").arg(store.ports()[i])));
    }
    for (char const* index : {"SnapshotIndex", "VersionIndex", "RetentionIndex"})
        EXPECT_TRUE(QFileInfo(store.catalog() + QLatin1Char('/') + QLatin1String(index)).isDir()) << index;

    // States 1 then 2; the helper programs this node lacks are reported.
    std::vector<int> const starting = store.positions(STARTING);
    std::vector<int> const started = store.positions(STARTED);
    ASSERT_EQ(starting.size(), 1u);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_LT(starting[0], started[0]);
    EXPECT_EQ(store.entry(STARTED).msString, QStringLiteral("Metadata store"));
    EXPECT_EQ(store.positions(QStringLiteral("%1s is not installed, continuing without it")).size(), 2u);
    EXPECT_EQ(store.entry(QStringLiteral("%1s is not installed, continuing without it")).muiLevel, 3u);

    // Freeze and thaw through the node manager.
    QDeadlineTimer const deadline(WAIT_MS);
    bool frozen = false;
    while (!(frozen = askNodeWarden(store.node(), QStringLiteral("NodeMgrRepositoryFreezeRequest"),
                                    QStringLiteral("NodeMgrRepositoryFreezeReply"))) &&
           !deadline.hasExpired())
        QThread::msleep(200);
    ASSERT_TRUE(frozen);
    ASSERT_TRUE(store.waitForEntry(QStringLiteral("Metadata store is frozen")));
    EXPECT_TRUE(askNodeWarden(store.node(), QStringLiteral("NodeMgrRepositoryThawRequest"),
                              QStringLiteral("NodeMgrRepositoryThawReply")));
    ASSERT_TRUE(store.waitForEntry(QStringLiteral("Metadata store is thawed")));
    EXPECT_EQ(store.positions(QStringLiteral("Preparing to freeze metadata store")).size(), 1u);
    EXPECT_EQ(store.entry(QStringLiteral("Preparing to freeze metadata store")).muiLevel, 1u);
    EXPECT_EQ(store.entry(QStringLiteral("Metadata store is frozen")).muiLevel, 2u);

    // kill -9: the servers follow through their alive monitors.
    qint64 const pid = store.storePid();
    ASSERT_NE(pid, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(store.waitForServers(0, 20000)) << "the servers outlived the store";

    // A store started again comes up on the indexes the first one made.
    HubLineProgram again;
    ASSERT_TRUE(store.node().attach(again, PROGRAM));
    ASSERT_TRUE(store.waitForEntry(STARTED, 2));
    EXPECT_EQ(serversOn(store.ports()).size(), 5);
    EXPECT_EQ(store.positions(QStringLiteral("Failed to create database index")).size(), 0u);
    // The first run created each index once through a slow server and
    // opened it again through the fast one; the second opened all six.
    EXPECT_EQ(store.storeTrace(QStringLiteral("Open index with C")).size(), 3);
    EXPECT_EQ(store.storeTrace(QStringLiteral("Open index with WU")).size(), 3 + 6);

    // The hub's stop ends it, and its servers with it.
    EXPECT_TRUE(store.stop());
    EXPECT_TRUE(again.finish(WAIT_MS));
    EXPECT_TRUE(store.waitForServers(0, 20000));
}
