// The repository program as the hub starts it at start of day, with the
// stand-in catalogue store and the test as node manager.

#include "replication/common/filehandle.h"
#include "replication/repository/tests/repositorytest.h"

#include "baselibrary/datachannel.h"
#include "baselibrary/msgcondition.h"

#include <gtest/gtest.h>

#include <QMap>

#include <future>
#include <thread>

using namespace RepositoryTest;
using Quarn::Context;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

QString const REPOSITORY_PROGRAM = QStringLiteral(QUARN_REPOSITORY_PROGRAM);
QString const CATALOGSTORE_HELPER = QStringLiteral(QUARN_CATALOGSTORE_HELPER);

// Keeps the repository's answers by name and cookie ("Name/cookie").
class Replies {
public:
    void install(QStringList const& names)
    {
        for (QString const& name : names) {
            Msg::addHandler(name, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction([this](Msg const& msg) {
                                mtOrder.append(msg.name() + QLatin1Char('/') + msg.getCookie());
                                mtReplies.insert(mtOrder.last(), msg);
                                return Quarn::eMsgResultNotHandled;
                            })));
        }
    }

    int size() const { return static_cast<int>(mtReplies.size()); }
    Msg get(QString const& name, QString const& cookie) const
    {
        return mtReplies.value(name + QLatin1Char('/') + cookie);
    }
    QString reason(QString const& name, QString const& cookie) const
    {
        return get(name, cookie).get(QStringLiteral("Reason"), QString());
    }

private:
    QMap<QString, Msg> mtReplies;
    QStringList mtOrder;
};

void send(QString const& name, XmlList const& body, QString const& cookie = QString())
{
    Msg msg(repositoryAddress(), name, body);
    msg.setCookie(cookie);
    msg.send(true);
}

XmlList replayId(unsigned id)
{
    XmlList body;
    body.set(QStringLiteral("ReplayId"), id, XmlList::eSetModify);
    return body;
}

XmlList handleId(QByteArray const& bytes)
{
    XmlList body;
    body.set(QStringLiteral("Id"), bytes, XmlList::eSetModify);
    return body;
}

// A dispatcher's offer of a Memory channel, so that the collector it starts
// waits for entries.
XmlList sourceData(QString const& source, unsigned ruleSet = 0)
{
    XmlList body;
    body.set(QStringLiteral("Source"), source, XmlList::eSetModify);
    body.set(QStringLiteral("RuleSet"), ruleSet, XmlList::eSetModify);
    body.set(QStringLiteral("DatachannelDetails"),
             Quarn::Datachannel::sendDetails(Quarn::Datachannel::eTransportMemory, repositoryAddress(),
                                             Quarn::Datachannel::eSynchronizationDefault, 0, 0,
                                             Quarn::Datachannel::eCompressionDefault),
             XmlList::eSetModify);
    return body;
}

// Rule set `id` with one repository stream (replay id 41) of a Linux source
// replicated to this machine.
bool writeLinuxRuleSet(unsigned id, QString const& source)
{
    QString const directory = Quarn::FixedPath::rules(id);
    if (!QDir().mkpath(directory))
        return false;
    QString const fixtures = QStringLiteral(QUARN_SOURCE_DIR "/replication/common/tests/fixtures/ruleset/");
    for (QString const& name : {QStringLiteral("policyrules.cfg"), QStringLiteral("dispatcherrules.cfg"),
                                QStringLiteral("forwardrules.cfg")}) {
        if (!QFile::copy(fixtures + name, directory + QLatin1Char('/') + name))
            return false;
    }
    QFile replay(directory + QStringLiteral("/replayrules.cfg"));
    if (!replay.open(QIODevice::WriteOnly))
        return false;
    replay.write(QStringLiteral(
                     "<quarnxmllist><item name=\"ReplayStream\" argtype=\"list\">"
                     "<item name=\"ReplayId\" argtype=\"single\"><value type=\"uint32\">41</value></item>"
                     "<item name=\"NodeId\" argtype=\"single\"><value type=\"uint32\">2</value></item>"
                     "<item name=\"SourceMachine\" argtype=\"list\">"
                     "<item name=\"Name\" argtype=\"single\"><value type=\"string\">%1</value></item>"
                     "<item name=\"OsType\" argtype=\"single\"><value type=\"uint32\">3</value></item></item>"
                     "<item name=\"Route\" argtype=\"list\">"
                     "<item name=\"Name\" argtype=\"single\"><value type=\"string\">%2</value></item></item>"
                     "<item name=\"Policies\" argtype=\"list\"><item name=\"Logs\" argtype=\"list\"></item></item>"
                     "<item name=\"Repository\" argtype=\"list\">"
                     "<item name=\"StoreName\" argtype=\"single\"><value type=\"string\">Linux store</value></item>"
                     "<item name=\"Target\" argtype=\"single\"><value type=\"string\">/repo/linux</value></item>"
                     "</item></item></quarnxmllist>\n")
                     .arg(source, Context::machineName().fullName())
                     .toUtf8());
    return true;
}

} // namespace

TEST(RepositoryProgramTest, AnswersHelpAndRefusesUnknownArguments)
{
    for (QString const& program : {REPOSITORY_PROGRAM, CATALOGSTORE_HELPER}) {
        QProcess help;
        help.start(program, {QStringLiteral("--help")});
        ASSERT_TRUE(help.waitForFinished(WAIT_MS));
        EXPECT_EQ(help.exitCode(), 0);
        EXPECT_TRUE(help.readAllStandardOutput().startsWith("usage: "));
        QProcess bad;
        bad.start(program, {QStringLiteral("--bogus")});
        ASSERT_TRUE(bad.waitForFinished(WAIT_MS));
        EXPECT_EQ(bad.exitCode(), 2);
        QByteArray const error = bad.readAllStandardError();
        EXPECT_TRUE(error.startsWith("error: unrecognised option '--bogus'\n")) << error.constData();
        EXPECT_TRUE(error.contains("usage: "));
    }
}

TEST(RepositoryProgramTest, StartOfDayServiceWaitsForTheCatalogStoreAndThenAnswers)
{
    Hub hub;
    ASSERT_TRUE(hub.start(true, {ServiceS{REPOSITORY, REPOSITORY_PROGRAM, 1}}));
    LogKeeper logKeeper;
    ASSERT_TRUE(logKeeper.start()) << logKeeper.failure();
    Program catalogStore;
    ASSERT_TRUE(asNodeManager([&] {
        NodeManager node;
        node.install();
        Replies replies;
        replies.install({QStringLiteral("RepositoryStoreListReply"), QStringLiteral("RepositoryStatisticsReply"),
                         QStringLiteral("RepositoryDeleteStoreReply"), QStringLiteral("RepositoryDeleteSnapshotReply"),
                         QStringLiteral("RepositoryUserSnapshotReply")});
        // The repository has learnt the rules in force and waits for the
        // catalogue store.
        ASSERT_TRUE(pumpUntil([&] { return node.registrations() > 0; }));
        // The repository does not hold the hub's start of day while it
        // waits: a tool that waits for start of day attaches.
        {
            std::promise<bool> attached;
            std::future<bool> done = attached.get_future();
            std::thread tool([&attached] {
                attached.set_value(
                    Context::run([] {}, Context::eContextAttached, 0, QStringLiteral("Test Tool")));
            });
            bool const inTime = done.wait_for(std::chrono::milliseconds(WAIT_MS)) == std::future_status::ready;
            EXPECT_TRUE(inTime);
            if (!inTime)
                hub.stop();
            tool.join();
            EXPECT_TRUE(done.get());
        }

        send(QStringLiteral("RepositoryStoreListRequest"), XmlList());
        send(QStringLiteral("RepositoryStatisticsRequest"), XmlList(), QStringLiteral("text"));
        XmlList binary;
        binary.set(QStringLiteral("Binary"), true, XmlList::eSetModify);
        send(QStringLiteral("RepositoryStatisticsRequest"), binary, QStringLiteral("binary"));
        send(QStringLiteral("RepositoryDeleteStoreRequest"), replayId(0), QStringLiteral("zero"));
        send(QStringLiteral("RepositoryDeleteStoreRequest"), XmlList(), QStringLiteral("absent"));
        send(QStringLiteral("RepositoryDeleteStoreRequest"), replayId(5), QStringLiteral("five"));
        FileHandle const snapshot(2, 5, FileHandle::eSnapshot, 3);
        send(QStringLiteral("RepositoryDeleteSnapshotRequest"), handleId(snapshot.toBytes().left(31)),
             QStringLiteral("short"));
        send(QStringLiteral("RepositoryDeleteSnapshotRequest"),
             handleId(FileHandle(0, 5, FileHandle::eFileId, 0).toBytes()), QStringLiteral("fileid"));
        send(QStringLiteral("RepositoryDeleteSnapshotRequest"), handleId(snapshot.toBytes()),
             QStringLiteral("snapshot"));
        send(QStringLiteral("RepositoryUserSnapshotRequest"), replayId(0), QStringLiteral("zero"));
        send(QStringLiteral("RepositoryUserSnapshotRequest"), replayId(7), QStringLiteral("seven"));
        send(QStringLiteral("RepositoryRestorePost"), XmlList());
        // Answered at once while starting: everything sent before it has
        // been taken and held.
        Msg const starting = ask(QStringLiteral("ChildMgrFreezeRequest"), XmlList(), QStringLiteral("ChildMgrFreezeReply"));
        EXPECT_EQ(starting.get(QStringLiteral("Reason"), QString()), QStringLiteral("Starting"));
        EXPECT_EQ(replies.size(), 0);

        ASSERT_TRUE(catalogStore.start(CATALOGSTORE_HELPER));
        ASSERT_TRUE(pumpUntil([&] { return replies.size() == 11; }));

        Msg const list = replies.get(QStringLiteral("RepositoryStoreListReply"), QString());
        ASSERT_TRUE(list.isValid());
        EXPECT_TRUE(list.body().isEmpty());
        Msg const text = replies.get(QStringLiteral("RepositoryStatisticsReply"), QStringLiteral("text"));
        ASSERT_TRUE(text.isValid());
        EXPECT_EQ(text.get(QStringLiteral("Line"), QString()), QStringLiteral("<H2>Repository Streams</H2>"));
        Msg const structured = replies.get(QStringLiteral("RepositoryStatisticsReply"), QStringLiteral("binary"));
        ASSERT_TRUE(structured.isValid());
        EXPECT_TRUE(structured.body().first(QStringLiteral("MachineList")).isNull());

        QString const deleteStore = QStringLiteral("RepositoryDeleteStoreReply");
        EXPECT_EQ(replies.reason(deleteStore, QStringLiteral("zero")), QStringLiteral("Invalid ReplayId"));
        EXPECT_EQ(replies.reason(deleteStore, QStringLiteral("absent")), QStringLiteral("Invalid ReplayId"));
        EXPECT_EQ(replies.reason(deleteStore, QStringLiteral("five")), QStringLiteral("The store is unavailable"));
        EXPECT_FALSE(replies.get(deleteStore, QStringLiteral("five")).get(QStringLiteral("Success"), false));
        QString const deleteSnapshot = QStringLiteral("RepositoryDeleteSnapshotReply");
        EXPECT_EQ(replies.reason(deleteSnapshot, QStringLiteral("short")), QStringLiteral("Invalid Id"));
        EXPECT_EQ(replies.reason(deleteSnapshot, QStringLiteral("fileid")), QStringLiteral("Invalid ReplayId"));
        EXPECT_EQ(replies.reason(deleteSnapshot, QStringLiteral("snapshot")),
                  QStringLiteral("The snapshot is unavailable, it may have already been retied"));
        QString const userSnapshot = QStringLiteral("RepositoryUserSnapshotReply");
        EXPECT_EQ(replies.reason(userSnapshot, QStringLiteral("zero")), QStringLiteral("Invalid ReplayId"));
        // No collector to ask: answered at once.
        EXPECT_EQ(replies.reason(userSnapshot, QStringLiteral("seven")), QStringLiteral("Invalid ReplayId"));

        // A restore post from anyone but the catalogue's restore program
        // starts nothing.
        EXPECT_TRUE(hub.waitForTrace(QStringLiteral("repository-"), QStringLiteral("Refused 'RepositoryRestorePost'")));
        EXPECT_TRUE(hub.traceLines(QStringLiteral("repository-"), QStringLiteral("No restore agent")).isEmpty());

        // Started only once the clean-up thread has connected.
        ASSERT_TRUE(logKeeper.waitFor(QStringLiteral("%1s has started"), REPOSITORY));
        int const startingEntry = logKeeper.indexOf(QStringLiteral("%1s is starting"), REPOSITORY);
        EXPECT_GE(startingEntry, 0);
        EXPECT_LT(startingEntry, logKeeper.indexOf(QStringLiteral("%1s has started"), REPOSITORY));

        // One collector per source: the second request for a source stops
        // the first collector before its successor starts.
        send(QStringLiteral("DispatcherSourceData"), sourceData(QStringLiteral("alpha@0102")));
        send(QStringLiteral("DispatcherSourceData"), sourceData(QStringLiteral("alpha@0102")));
        EXPECT_TRUE(hub.waitForTrace(QStringLiteral("repository-"), QStringLiteral("before its successor starts")));
        EXPECT_TRUE(hub.waitForTrace(QStringLiteral("repository-"), QStringLiteral("Start 'Repository Collector alpha "), 2));
        EXPECT_TRUE(hub.waitForTrace(QStringLiteral("repository-collector-alpha-"), QStringLiteral("Collector runs"), 2));
        // A collector that does not serve the replay id answers without a
        // reason; the requester then hears that no one serves it.
        Msg const served = ask(QStringLiteral("RepositoryUserSnapshotRequest"), replayId(9),
                               QStringLiteral("RepositoryUserSnapshotReply"));
        EXPECT_EQ(served.get(QStringLiteral("Reason"), QString()), QStringLiteral("Invalid ReplayId"));
        EXPECT_FALSE(hub.traceLines(QStringLiteral("repository-"), QStringLiteral("No collector serves 9")).isEmpty());

        // A Linux source's stream is replayed on a case-sensitive store of
        // the Windows kind, whose sink starts.
        ASSERT_TRUE(writeLinuxRuleSet(5, QStringLiteral("alpha@0102")));
        send(QStringLiteral("DispatcherSourceData"), sourceData(QStringLiteral("alpha@0102"), 5));
        EXPECT_TRUE(hub.waitForTrace(QStringLiteral("repository-"), QStringLiteral("Start 'Repository Collector alpha "), 3));
        EXPECT_TRUE(hub.waitForTrace(QStringLiteral("repository-collector-alpha-"), QStringLiteral("data sink is ready")));
        EXPECT_FALSE(hub.traceLines(QStringLiteral("repository-"), QStringLiteral("CaseSensitive true")).isEmpty());
    }));
    // The hub's stop ends the repository in order.
    EXPECT_TRUE(hub.stop());
    EXPECT_FALSE(hub.traceLines(QStringLiteral("repository-"), QStringLiteral("All stores have saved state")).isEmpty());
    logKeeper.join();
}

TEST(RepositoryProgramTest, EmptyRepositoryPathEndsIt)
{
    Hub hub;
    ASSERT_TRUE(hub.start(false));
    LogKeeper logKeeper;
    ASSERT_TRUE(logKeeper.start()) << logKeeper.failure();
    ASSERT_TRUE(asNodeManager([&] {
        NodeManager node;
        node.install();
        Program repository;
        ASSERT_TRUE(repository.start(REPOSITORY_PROGRAM));
        EXPECT_EQ(repository.waitForExit(), 1);
        EXPECT_TRUE(logKeeper.waitFor(QStringLiteral("Repository configuratiion is invalid, shutting down")));
        EXPECT_TRUE(logKeeper.waitFor(QStringLiteral("%1s is shutting down"), REPOSITORY));
        // Nothing waits for it: whoever asks hears it will not be ready.
        EXPECT_FALSE(waitReady(repositoryAddress()));
        EXPECT_EQ(node.registrations(), 0);
    }));
    EXPECT_TRUE(hub.waitForTrace(QStringLiteral("repository-"), QStringLiteral("!!!!!!! Invalid Configuration !!!!!!!!!!")));
    EXPECT_TRUE(hub.stop());
    logKeeper.join();
}

TEST(RepositoryProgramTest, RunsWithTheNodeManagerAtStartOfDay)
{
    Hub hub;
    ASSERT_TRUE(hub.start(true, {ServiceS{NODE_WARDEN, QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1},
                                 ServiceS{REPOSITORY, REPOSITORY_PROGRAM, 2}}));
    LogKeeper logKeeper;
    ASSERT_TRUE(logKeeper.start()) << logKeeper.failure();
    Program catalogStore;
    ASSERT_TRUE(catalogStore.start(CATALOGSTORE_HELPER));
    ASSERT_TRUE(catalogStore.waitForLine(QStringLiteral("ready")));
    ASSERT_TRUE(logKeeper.waitFor(QStringLiteral("%1s has started"), REPOSITORY));
    ASSERT_TRUE(Context::run(
        [&] {
            Msg const list = ask(QStringLiteral("RepositoryStoreListRequest"), XmlList(),
                                 QStringLiteral("RepositoryStoreListReply"));
            ASSERT_TRUE(list.isValid());
            EXPECT_TRUE(list.body().isEmpty());
        },
        Context::eContextAttached, Context::eDoNotWaitAtStartOfDay, QStringLiteral("Test Console")));
    EXPECT_TRUE(hub.stop());
    EXPECT_FALSE(hub.traceLines(QStringLiteral("repository-"), QStringLiteral("All stores have saved state")).isEmpty());
    logKeeper.join();
}
