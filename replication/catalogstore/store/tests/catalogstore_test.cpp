// The catalogue store program in a one-node suite: a real hub and node
// manager, the repository stand-in, the store's five search servers.

#include "replication/catalogstore/store/servicemanager.h"
#include "replication/catalogstore/store/tests/catalogstoretest.h"

#include "replication/catalogstore/mddb.h"

#include "baselibrary/config.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/netaddress.h"
#include "baselibrary/tcpsocketlisten.h"
#include "baselibrary/tests/lucenetest.h"

#include <QProcess>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <algorithm>
#include <csignal>
#include <unistd.h>

using namespace CatalogStoreTest;

namespace {

QString const PROGRAM = QStringLiteral(QUARN_CATALOGSTORE_PROGRAM);
QString const STARTED = QStringLiteral("%1s has started");
QString const STARTING = QStringLiteral("%1s is starting");
QString const STOPPING = QStringLiteral("%1s is shutting down");
QString const RETRYING = QStringLiteral("Database on port %1i did not start, trying again");
QString const HELD =
    QStringLiteral("The database port %2i is held by another program, %1s; the metadata store does not start");
// The servers end once the store's lock on their alive monitor goes; five
// Java processes closing their indexes take a while on a loaded machine.
int const SERVERS_END_MS = 60000;

#define SKIP_WITHOUT_JAVA()                                                                      \
    do {                                                                                         \
        if (!javaAvailable())                                                                    \
            GTEST_SKIP() << "No Java or no search server in this build";                        \
    } while (0)

// Waits until none of the servers `pids` on `ports` runs (an ended one that
// is not yet reaped has no command line). Only those processes are looked
// at, not every process of the machine.
bool serversEnd(QList<qint64> const& pids, QList<unsigned> const& ports, int timeoutMs)
{
    QDeadlineTimer const deadline(timeoutMs);
    auto const serves = [&ports](qint64 pid) {
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!file.open(QIODevice::ReadOnly))
            return false;
        QList<QByteArray> const words = file.readAll().split('\0');
        int const port = static_cast<int>(words.indexOf("-p"));
        return words.contains("indexsock.SocketServer") && port >= 0 && port + 1 < words.size() &&
               ports.contains(words[port + 1].toUInt());
    };
    while (std::any_of(pids.begin(), pids.end(), serves)) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
    return true;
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
    EXPECT_TRUE(error.startsWith("error: unrecognised option '--bogus'")) << error.constData();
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

    // Freeze and thaw through the node manager: the store prepares at most
    // once for each freeze asked for (one asked for just after start-up may
    // fail, and is asked again).
    int requests = 0;
    ASSERT_TRUE(freezeStore(store, &requests));
    EXPECT_TRUE(askNodeWarden(store.node(), QStringLiteral("NodeMgrRepositoryThawRequest"),
                              QStringLiteral("NodeMgrRepositoryThawReply")));
    ASSERT_TRUE(store.waitForEntry(QStringLiteral("Metadata store is thawed")));
    std::size_t const prepared = store.positions(QStringLiteral("Preparing to freeze metadata store")).size();
    EXPECT_GE(prepared, 1u);
    EXPECT_LE(prepared, static_cast<std::size_t>(requests));
    EXPECT_EQ(store.entry(QStringLiteral("Preparing to freeze metadata store")).muiLevel, 1u);
    EXPECT_EQ(store.entry(QStringLiteral("Metadata store is frozen")).muiLevel, 2u);

    // Records committed through the fast servers before the kill.
    QStringList const versions{QStringLiteral("kept+/v1=="), QStringLiteral("kept+/v2=="),
                               QStringLiteral("kept+/v3==")};
    QStringList const snapshots{QStringLiteral("kept+/s1=="), QStringLiteral("kept+/s2==")};
    {
        StoreIndexes indexes(store);
        ASSERT_TRUE(indexes.isValid());
        ASSERT_TRUE(StoreIndexes::add(eVersionDb, MdDbFields::eVersion, versions));
        ASSERT_TRUE(StoreIndexes::add(eSnapshotDb, MdDbFields::eSnapshot, snapshots));
        EXPECT_EQ(StoreIndexes::count(eMultiVersionDb, QStringLiteral("kept+/")), versions.size());
        EXPECT_EQ(StoreIndexes::count(eMultiSnapshotDb, QStringLiteral("kept+/")), snapshots.size());
    }

    // kill -9: the servers follow through their alive monitors, while the
    // hub starts its persistent store again at once (whose servers take the
    // same ports, so the first ones are known by their processes).
    QList<qint64> first;
    for (ServerS const& server : serverProcessesOn(store.ports()))
        first.append(server.pid);
    ASSERT_EQ(first.size(), 5);
    qint64 const pid = store.storePid();
    ASSERT_NE(pid, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(serversEnd(first, store.ports(), SERVERS_END_MS)) << "the servers outlived the store";

    // The store started again comes up on the indexes the first one made.
    ASSERT_TRUE(store.waitForEntry(STARTED, 2));
    qint64 const second = store.storePid();
    EXPECT_NE(second, 0);
    EXPECT_NE(second, pid);
    EXPECT_EQ(serversOn(store.ports()).size(), 5);
    EXPECT_EQ(store.positions(QStringLiteral("Failed to create database index")).size(), 0u);
    // The first run created each index once through a slow server and
    // opened it again through the fast one; the second opened all six.
    EXPECT_EQ(store.storeTrace(QStringLiteral("Open index with C")).size(), 3);
    EXPECT_EQ(store.storeTrace(QStringLiteral("Open index with WU")).size(), 3 + 6);

    // What was committed before the kill is found on every server of the
    // index.
    {
        StoreIndexes indexes(store);
        ASSERT_TRUE(indexes.isValid());
        for (unsigned int const kind : {eVersionDb, eMultiVersionDb})
            EXPECT_EQ(StoreIndexes::count(kind, QStringLiteral("kept+/")), versions.size()) << kind;
        for (unsigned int const kind : {eSnapshotDb, eMultiSnapshotDb})
            EXPECT_EQ(StoreIndexes::count(kind, QStringLiteral("kept+/")), snapshots.size()) << kind;
    }

    // The hub's stop ends it, and its servers with it.
    EXPECT_TRUE(store.stop());
    EXPECT_TRUE(store.waitForServers(0, SERVERS_END_MS));
}

// A search server killed while the store runs is started again, with its
// indexes opened again: searches are answered within a minute over what was
// committed before, and the system log says that it ended and runs again.
// The store itself goes on.
TEST(CatalogStoreProgram, AKilledServerIsStartedAgainAndAnswersWithinAMinute)
{
    SKIP_WITHOUT_JAVA();
    StoreNode store;
    ASSERT_TRUE(store.start(store.storeConfig()));
    ASSERT_TRUE(store.waitForEntry(STARTED, 1, 60000));
    QStringList const versions{QStringLiteral("before+/v1=="), QStringLiteral("before+/v2==")};
    {
        StoreIndexes indexes(store);
        ASSERT_TRUE(indexes.isValid());
        ASSERT_TRUE(StoreIndexes::add(eVersionDb, MdDbFields::eVersion, versions));
    }
    qint64 const storePid = store.storePid();
    QString const ended = QStringLiteral("The database server on port %1i ended; starting it again");
    QString const again = QStringLiteral("The database server on port %1i runs again");
    struct CaseS {
        char const* name;
        int server;
        unsigned kind;
    };
    // The version server (fast), then the multi-index server (slow).
    CaseS const cases[] = {{"version", 2, eVersionDb}, {"multi-index", 0, eMultiVersionDb}};
    int round = 0;
    for (CaseS const& each : cases) {
        SCOPED_TRACE(each.name);
        ++round;
        unsigned const port = store.ports()[each.server];
        qint64 victim = 0;
        for (ServerS const& server : serverProcessesOn({port}))
            victim = server.pid;
        ASSERT_NE(victim, 0);
        QElapsedTimer since;
        since.start();
        ASSERT_EQ(::kill(static_cast<pid_t>(victim), SIGKILL), 0);
        ASSERT_TRUE(store.waitForEntry(again, round, 60000));
        EXPECT_LT(since.elapsed(), 60000);
        StoreIndexes indexes(store);
        ASSERT_TRUE(indexes.isValid());
        EXPECT_EQ(StoreIndexes::count(each.kind, QStringLiteral("before+/")), versions.size());
        EXPECT_LT(since.elapsed(), 60000) << "searches answered again within a minute";
        EXPECT_EQ(store.positions(ended).size(), static_cast<std::size_t>(round));
    }
    EXPECT_EQ(store.entry(ended).muiLevel, 3u);
    EXPECT_EQ(store.storePid(), storePid);
    EXPECT_EQ(serversOn(store.ports()).size(), 5);
    EXPECT_TRUE(store.stop());
    EXPECT_TRUE(store.waitForServers(0, SERVERS_END_MS));
}

namespace {

// The store program of the node's start of day, until it has ended.
bool storeEnds(StoreNode& store)
{
    QDeadlineTimer const deadline(WAIT_MS);
    while (store.storePid() != 0) {
        if (deadline.hasExpired())
            return false;
        // Each look reads the status of every process of the machine.
        QThread::msleep(200);
    }
    return true;
}

} // namespace

// A port another program holds before the start gets no server: the store
// says who holds it, on its trace and in the system log, and ends start-up
// at once; the servers started before it end with the store, and the
// holder is never connected to (nothing, the token least of all, reaches it).
TEST(CatalogStoreStartUp, TakenPortEndsStartUp)
{
    SKIP_WITHOUT_JAVA();
    StoreNode store;
    Quarn::TCPSocketListen taken(QStringLiteral("Taken"),
                                 Quarn::NetAddress(QHostAddress::LocalHost, store.ports()[4]), 1);
    ASSERT_TRUE(taken.isValid());
    ASSERT_TRUE(store.start(store.storeConfig()));
    ASSERT_TRUE(store.waitForEntry(STOPPING));
    EntryS const held = store.entry(HELD);
    EXPECT_EQ(held.muiLevel, 4u);
    EXPECT_EQ(held.muiNumber, store.ports()[4]);
    EXPECT_TRUE(held.msString.contains(QStringLiteral("(pid %1, uid").arg(::getpid()))) << held.msString.toStdString();
    EXPECT_FALSE(store.storeTrace(QStringLiteral("is held by")).isEmpty());
    EXPECT_TRUE(store.positions(RETRYING).empty()) << "the same holder would meet a second start";
    EXPECT_EQ(store.entry(QStringLiteral("Failed to start slow retention database, exiting")).muiLevel, 4u);
    EXPECT_TRUE(store.positions(STARTED).empty());
    EXPECT_TRUE(storeEnds(store));
    EXPECT_TRUE(store.waitForServers(0, SERVERS_END_MS)) << "the servers started before outlived the store";
    EXPECT_FALSE(QFileInfo(store.catalog() + QStringLiteral("/VersionIndex")).exists()) << "no index was opened";
    EXPECT_FALSE(taken.accept(QStringLiteral("Squatted"), 0)) << "the store connected to the holder";
}

namespace {

// A Java runtime for the store whose first start, of whichever server, goes
// wrong in the way named (it ends at once, or it runs without ever
// listening); every later start runs the build's runtime.
QString runtimeFailingOnce(QString const& folder, bool silent)
{
    QString const bin = folder + QStringLiteral("/bin");
    QString const path = bin + QStringLiteral("/java");
    QFile file(path);
    if (!QDir().mkpath(bin) || !file.open(QIODevice::WriteOnly))
        return QString();
    // The store gives its servers a PATH of this folder only: nothing but
    // built-in commands and full paths.
    QByteArray const first = silent ? "  exec /bin/sleep 120\n" : "  exit 1\n";
    file.write("#!/bin/sh\n"
               "if [ ! -e \"$0.started\" ]; then\n"
               "  : > \"$0.started\"\n" +
               first +
               "fi\n"
               "exec " QUARN_JAVA_EXECUTABLE " \"$@\"\n");
    file.close();
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
        return QString();
    return path;
}

} // namespace

// A server whose first start fails for a passing reason is started again and
// the store comes up: one that ends at once, and one that never answers
// within the start time (it is ended first).
TEST(CatalogStoreStartUp, AServerThatFailsItsFirstStartIsStartedAgain)
{
    SKIP_WITHOUT_JAVA();
    struct CaseS {
        char const* name;
        bool silent;
        char const* trace;
    } const cases[] = {
        {"ends at once", false, "failed, exit code '1'"},
        {"never answers", true, "did not answer within 20 seconds"},
    };
    for (CaseS const& one : cases) {
        SCOPED_TRACE(one.name);
        StoreNode store;
        QString const java = runtimeFailingOnce(store.catalog() + QStringLiteral("-java"), one.silent);
        ASSERT_FALSE(java.isEmpty());
        Quarn::XmlList config = store.storeConfig();
        config.set(QStringLiteral("JavaExecutable"), java, Quarn::XmlList::eSetModify);
        // Long enough for a loaded machine's start of the real runtime, which
        // gets three tries.
        config.set(QStringLiteral("DatabaseStartSeconds"), 20u, Quarn::XmlList::eSetModify);
        ASSERT_TRUE(store.start(config));
        ASSERT_TRUE(store.waitForEntry(STARTED));
        std::vector<int> const retries = store.positions(RETRYING);
        ASSERT_GE(retries.size(), 1u);
        EXPECT_EQ(store.entry(RETRYING).muiLevel, 3u);
        EXPECT_EQ(store.entry(RETRYING).muiNumber, store.ports()[0]);
        EXPECT_LT(retries[0], store.positions(STARTED)[0]);
        EXPECT_EQ(store.storeTrace(QLatin1String(one.trace)).size(), 1);
        EXPECT_TRUE(store.positions(QStringLiteral("Failed to start database, exiting")).empty());
        EXPECT_EQ(serversOn(store.ports()).size(), 5);
        EXPECT_TRUE(store.stop());
        EXPECT_TRUE(store.waitForServers(0, SERVERS_END_MS));
    }
}

// Without a Java runtime no server starts.
TEST(CatalogStoreStartUp, MissingJavaEndsStartUp)
{
    StoreNode store;
    Quarn::XmlList config = store.storeConfig();
    config.set(QStringLiteral("JavaExecutable"), QStringLiteral("/nonexistent/bin/java"), Quarn::XmlList::eSetModify);
    ASSERT_TRUE(store.start(config));
    ASSERT_TRUE(store.waitForEntry(STOPPING));
    EntryS const failed = store.entry(QStringLiteral("Failed to start database on port %1i, exiting"));
    EXPECT_EQ(failed.muiLevel, 4u);
    EXPECT_EQ(failed.muiNumber, store.ports()[0]);
    EXPECT_EQ(store.entry(QStringLiteral("Failed to start main database engine, exiting")).muiLevel, 4u);
    EXPECT_TRUE(storeEnds(store));
    EXPECT_TRUE(serversOn(store.ports()).isEmpty());
}

// A node manager that never becomes ready: the store waits, with its servers
// up, registers nothing, and ends when the hub stops.
TEST(CatalogStoreProgram, WaitsForTheNodeManager)
{
    SKIP_WITHOUT_JAVA();
    StoreNode store;
    ASSERT_TRUE(store.start(store.storeConfig(), false));
    ASSERT_TRUE(store.waitForServers(5));
    QDeadlineTimer const deadline(WAIT_MS);
    while (store.storeTrace(QStringLiteral("Wait for the node manager to become ready")).isEmpty() &&
           !deadline.hasExpired())
        QThread::msleep(50);
    EXPECT_FALSE(store.storeTrace(QStringLiteral("Wait for the node manager to become ready")).isEmpty());
    EXPECT_TRUE(store.storeTrace(QStringLiteral("Metadata restore manager")).isEmpty());
    EXPECT_TRUE(store.stop());
    EXPECT_TRUE(storeEnds(store));
    EXPECT_TRUE(store.waitForServers(0, SERVERS_END_MS));
}

// A restore program that is configured but cannot start ends the store.
TEST(CatalogStoreStartUp, RestoreProgramThatCannotStartEndsTheStore)
{
    SKIP_WITHOUT_JAVA();
    StoreNode store;
    QString const notAProgram = store.catalog() + QStringLiteral("-not-a-program");
    QFile file(notAProgram);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a program\n");
    file.close();
    store.node().addService(QStringLiteral("catrestore"), notAProgram, 0);
    ASSERT_TRUE(store.start(store.storeConfig()));
    ASSERT_TRUE(store.waitForEntry(STOPPING));
    EXPECT_EQ(store.entry(QStringLiteral("Failed to start restore manager, exiting")).muiLevel, 4u);
    EXPECT_FALSE(store.storeTrace(QStringLiteral("Failed to start restore process")).isEmpty());
    EXPECT_TRUE(storeEnds(store));
    EXPECT_TRUE(store.waitForServers(0, SERVERS_END_MS));
}

// A stop that comes while the store is frozen ends it cleanly.
TEST(CatalogStoreProgram, StopDuringFreezeEndsTheStore)
{
    SKIP_WITHOUT_JAVA();
    StoreNode store;
    ASSERT_TRUE(store.start(store.storeConfig()));
    ASSERT_TRUE(store.waitForEntry(STARTED));
    ASSERT_TRUE(freezeStore(store));
    EXPECT_TRUE(store.positions(QStringLiteral("Metadata store is thawed")).empty());
    EXPECT_TRUE(store.stop());
    EXPECT_TRUE(storeEnds(store));
    EXPECT_TRUE(store.waitForServers(0, SERVERS_END_MS));
}

namespace {

// A program for the hub to start that never attaches to it, so that whoever
// asked for it waits for its context: each start appends its process id to
// `started`, and it ends once the hub that started it has.
QString neverAttaches(QString const& path, QString const& started)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.write("#!/bin/sh\n"
               "echo $$ >> '" + QFile::encodeName(started) + "'\n"
               "while kill -0 $PPID 2>/dev/null; do /bin/sleep 0.2; done\n");
    file.close();
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
        return QString();
    return path;
}

// How soon a store whose hub has gone ends, as the suite's own test of a
// killed hub holds it to.
int const STORE_END_MS = 10000;

// Waits until `path` holds `count` lines.
bool linesIn(QString const& path, int count, int timeoutMs = WAIT_MS)
{
    QDeadlineTimer const deadline(timeoutMs);
    for (;;) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly) && file.readAll().count('\n') >= count)
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
}

} // namespace

// The hub killed while the store waits for the restore program it asked the
// hub for, and while an event manager waits for the service it starts: the
// store ends within seconds, and its servers with it, as it does when its hub
// goes at any other time (not once the two minutes that the wait for the
// restore program may last are over).
TEST(CatalogStoreHubLoss, AHubKilledWhileTheStoreStartsEndsTheStoreAndItsServers)
{
    SKIP_WITHOUT_JAVA();
    StoreNode store;
    QString const started = store.catalog() + QStringLiteral("-started");
    QString const program = neverAttaches(store.catalog() + QStringLiteral("-never-attaches"), started);
    ASSERT_FALSE(program.isEmpty());
    store.node().addService(QStringLiteral("catrestore"), program, 0);
    store.node().addService(QStringLiteral("VersionServiceHelper"), program, 0);
    store.node().addConfig(QStringLiteral("slow.cfg"), versionServiceFile(QStringLiteral("Slow"), QString()));
    Quarn::XmlList list = HubNode::emptyList();
    list.set(QStringLiteral("service"), QStringLiteral("slow.cfg"), Quarn::XmlList::eSetCreate);
    store.node().addConfig(ServiceManager::LIST_FILE, list);
    ASSERT_TRUE(store.start(store.storeConfig(), true, false));
    // The store waits for its restore program.
    ASSERT_TRUE(linesIn(started, 1));
    HubLineProgram repository;
    ASSERT_TRUE(attachRepository(store, repository));
    Quarn::XmlList body = HubNode::emptyList();
    body.set(QStringLiteral("Details"),
             Quarn::Datachannel::sendDetails(store.repository() + QStringLiteral("/repository-events"), 1024 * 1024,
                                             32768),
             Quarn::XmlList::eSetModify);
    send(repository, QStringLiteral("CatalogStoreChannelReq"), body, QStringLiteral("c1"));
    // Its event manager waits for its service.
    ASSERT_TRUE(linesIn(started, 2));
    qint64 const pid = store.storePid();
    ASSERT_NE(pid, 0);
    QList<qint64> servers;
    for (ServerS const& server : serverProcessesOn(store.ports()))
        servers.append(server.pid);
    ASSERT_EQ(servers.size(), 5);

    QElapsedTimer since;
    since.start();
    store.node().kill();
    QDeadlineTimer const deadline(STORE_END_MS);
    while (!processtree::ended(pid) && !deadline.hasExpired())
        QThread::msleep(50);
    ASSERT_TRUE(processtree::ended(pid)) << "the store outlived its hub";
    std::printf("The store ended %.1f s after its hub\n", static_cast<double>(since.elapsed()) / 1000.0);
    EXPECT_TRUE(serversEnd(servers, store.ports(), SERVERS_END_MS)) << "the servers outlived the store";
}
