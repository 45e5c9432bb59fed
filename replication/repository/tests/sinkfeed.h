#ifndef REPLICATION_REPOSITORY_TESTS_SINKFEED_H
#define REPLICATION_REPOSITORY_TESTS_SINKFEED_H

// The repository program fed as a distributor feeds it: the test's node
// manager context also plays the source's dispatcher. It writes the rules of
// one Linux source whose repository stream ends at this machine, hands the
// repository the source ("DispatcherSourceData"), and sends capture records
// over the data channel the collector opens; the collector starts the
// stream's sink and acknowledges to the dispatcher ("AckLog"). The test
// stops the repository cleanly, or kills it, and reads the store with the
// export tool and the checker once it has ended.

#include "repositorytest.h"

#include "replication/common/logentry.h"
#include "replication/common/logheader.h"

#include "baselibrary/authorization.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/hashedstring.h"
#include "baselibrary/msghandler.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>

#include <sys/stat.h>

namespace SinkFeed {

using namespace RepositoryTest;

unsigned const RULE_SET = 1;
unsigned const REPLAY_ID = 5;
// The policy's id is its first rule.
unsigned const POLICY = 1;
unsigned const RULE_COUNT = 15;
unsigned const BACKUP_OPERATION = 2;
QString const SOURCE = QStringLiteral("hosta@0001");
QString const POLICY_NAME = QStringLiteral("Docs");

inline QString item(QString const& name, QString const& type, QString const& value)
{
    return QStringLiteral("<item name=\"%1\" argtype=\"single\"><value type=\"%2\">%3</value></item>")
        .arg(name, type, value);
}

inline QString listItem(QString const& name, QString const& content)
{
    return QStringLiteral("<item name=\"%1\" argtype=\"list\">%2</item>").arg(name, content);
}

inline QString xmlList(QString const& content)
{
    return QStringLiteral("<quarnxmllist>") + content + QStringLiteral("</quarnxmllist>");
}

// Rule set RULE_SET: one journaled policy over rules 1 to RULE_COUNT with a
// backup operation, and the repository stream of REPLAY_ID from the Linux
// source `source` to this machine (run on a context, which names the
// machine).
inline bool writeRules(QString const& source = SOURCE)
{
    QString const directory = Quarn::FixedPath::rules(RULE_SET);
    if (!QDir().mkpath(directory))
        return false;
    QString const backup =
        listItem(QStringLiteral("Backup"),
                 item(QStringLiteral("OperationId"), QStringLiteral("uint32"), QString::number(BACKUP_OPERATION)) +
                     item(QStringLiteral("Name"), QStringLiteral("string"), QStringLiteral("backup")) +
                     item(QStringLiteral("Retention"), QStringLiteral("string"), QStringLiteral("30 days")) +
                     item(QStringLiteral("RecoveryPointObjective"), QStringLiteral("string"), QStringLiteral("1 hour")) +
                     item(QStringLiteral("RecoveryTimeObjective"), QStringLiteral("string"), QStringLiteral("4 hours")));
    QString const policy = listItem(
        QStringLiteral("Policy"),
        item(QStringLiteral("Policy"), QStringLiteral("string"), POLICY_NAME) +
            item(QStringLiteral("FirstRule"), QStringLiteral("uint32"), QString::number(POLICY)) +
            item(QStringLiteral("RuleCount"), QStringLiteral("uint32"), QString::number(RULE_COUNT)) +
            item(QStringLiteral("Mode"), QStringLiteral("string"), QStringLiteral("journaled")) +
            item(QStringLiteral("FilterType"), QStringLiteral("string"), QStringLiteral("FileSystem")) + backup);
    QString const stream = listItem(
        QStringLiteral("ReplayStream"),
        item(QStringLiteral("ReplayId"), QStringLiteral("uint32"), QString::number(REPLAY_ID)) +
            item(QStringLiteral("NodeId"), QStringLiteral("uint32"), QStringLiteral("2")) +
            listItem(QStringLiteral("SourceMachine"),
                     item(QStringLiteral("Name"), QStringLiteral("string"), source) +
                         item(QStringLiteral("OsType"), QStringLiteral("uint32"), QStringLiteral("3"))) +
            listItem(QStringLiteral("Route"), item(QStringLiteral("Name"), QStringLiteral("string"),
                                                   Quarn::Context::machineName().fullName())) +
            listItem(QStringLiteral("Policies"),
                     listItem(POLICY_NAME, item(QStringLiteral("DataOp"), QStringLiteral("uint32"),
                                                QString::number(BACKUP_OPERATION)))) +
            listItem(QStringLiteral("Repository"),
                     item(QStringLiteral("StoreName"), QStringLiteral("string"), QStringLiteral("Store R")) +
                         item(QStringLiteral("Target"), QStringLiteral("string"), QStringLiteral("/repo/r"))));
    return writeFile(directory + QStringLiteral("/policyrules.cfg"), xmlList(policy).toUtf8()) &&
           writeFile(directory + QStringLiteral("/dispatcherrules.cfg"), xmlList(QString()).toUtf8()) &&
           writeFile(directory + QStringLiteral("/forwardrules.cfg"), xmlList(QString()).toUtf8()) &&
           writeFile(directory + QStringLiteral("/replayrules.cfg"), xmlList(stream).toUtf8());
}

// The store directory of a store id.
inline QString storeDirectory(std::uint64_t storeId)
{
    return Quarn::FixedPath::repositoryStores() + QLatin1Char('/') +
           QStringLiteral("%1").arg(storeId, 16, 16, QLatin1Char('0'));
}

// Runs a program of the build; its exit code (-1 when it did not end
// normally), with what it printed.
inline int runProgram(QString const& program, QStringList const& arguments, QString& output, int timeoutMs = 300000)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        output = QStringLiteral("did not finish");
        return -1;
    }
    output = QString::fromUtf8(process.readAll());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// The export tool's copy of the live tree (instance 0) or of one snapshot.
inline int exportStore(std::uint64_t storeId, std::uint32_t instance, QString const& target, QString& output)
{
    QStringList arguments;
    if (instance != 0)
        arguments << QStringLiteral("--snapshot") << QString::number(instance);
    arguments << QString::number(storeId, 16) << target;
    return runProgram(QStringLiteral(QUARN_STOREEXPORT), arguments, output);
}

// What rsync would change to make `built` like `exported`: nothing when
// they match (contents by checksum, hard links, ACLs, extended attributes,
// owners, modes and file times).
inline QString differences(QString const& exported, QString const& built)
{
    QString output;
    int const code = runProgram(QStringLiteral("rsync"),
                                {QStringLiteral("-aHAXcO"), QStringLiteral("--dry-run"),
                                 QStringLiteral("--itemize-changes"), exported + QLatin1Char('/'),
                                 built + QLatin1Char('/')},
                                output);
    if (code != 0)
        return QStringLiteral("rsync failed (%1): %2").arg(code).arg(output);
    return output;
}

// The snapshot instances of a store, from its snapshot directory's file
// names ("snapshot" and the decimal instance), ascending.
inline QList<std::uint32_t> snapshotFiles(std::uint64_t storeId)
{
    QList<std::uint32_t> instances;
    for (QString const& name : QDir(storeDirectory(storeId) + QStringLiteral("/snapshot")).entryList(QDir::Files)) {
        bool ok = false;
        std::uint32_t const value = name.startsWith(QStringLiteral("snapshot")) ? name.mid(8).toUInt(&ok, 10) : 0;
        if (ok)
            instances.append(value);
    }
    std::sort(instances.begin(), instances.end());
    return instances;
}

// The hub, the log keeper, the stand-in catalogue store and the repository
// program, with the test's thread as the node manager and the source's
// dispatcher (run the test body inside `asNodeManager`).
class Feed {
public:
    ~Feed() { stop(); }

    // The machine the feed's entries come from (SOURCE unless set before
    // the channel is opened).
    void setSource(QString const& source) { msSource = source; }

    // services: start-of-day and on-demand programs of the hub besides its
    // own (a resynchronisation's sender and the distributor's stand-in).
    bool startHub(std::vector<ServiceS> const& services = {})
    {
        if (!mHub.start(true, services) || !mLogKeeper.start())
            return false;
        return mCatalogStore.start(QStringLiteral(QUARN_CATALOGSTORE_HELPER)) &&
               mCatalogStore.waitForLine(QStringLiteral("ready"));
    }

    // On the node manager's context.
    void install()
    {
        mNodeManager = std::make_unique<NodeManager>(RULE_SET);
        mNodeManager->install();
        for (QString const& name : {QStringLiteral("AckLog"), QStringLiteral("NakLog"), QStringLiteral("ResyncRequired"),
                                    QStringLiteral("DispatcherMirrorData")}) {
            Quarn::MsgHandlerPointer const handler(new Quarn::MsgHandlerFunction([this](Quarn::Msg const& msg) {
                mtReceived.append(msg);
                return Quarn::eMsgResultHandled;
            }));
            Quarn::Msg::addHandler(name, handler);
        }
    }

    // Starts the repository program and waits until it has started.
    bool startRepository()
    {
        int const before = mLogKeeper.count(QStringLiteral("%1s has started"), REPOSITORY);
        mRepository = std::make_unique<Program>();
        if (!mRepository->start(QStringLiteral(QUARN_REPOSITORY_PROGRAM)))
            return false;
        return pumpUntil([&] { return mLogKeeper.count(QStringLiteral("%1s has started"), REPOSITORY) > before; });
    }

    // Hands the repository the source and opens the channel the collector
    // offers in return.
    bool connect()
    {
        mpoChannel.reset();
        int const before = count(QStringLiteral("DispatcherMirrorData"));
        for (int attempt = 0; attempt < WAIT_SECONDS; ++attempt) {
            Quarn::XmlList const details = Quarn::Datachannel::sendDetails(
                Quarn::Datachannel::eTransportMemory, repositoryAddress(), Quarn::Datachannel::eSynchronizationDefault,
                0, 0, Quarn::Datachannel::eCompressionDefault);
            Quarn::Msg request(repositoryAddress(), QStringLiteral("DispatcherSourceData"), Quarn::XmlList());
            request.set(QStringLiteral("Source"), msSource, Quarn::XmlList::eSetModify);
            request.set(QStringLiteral("RuleSet"), RULE_SET, Quarn::XmlList::eSetModify);
            request.set(QStringLiteral("DatachannelDetails"), details, Quarn::XmlList::eSetModify);
            if (request.send(true) &&
                pumpUntil([&] { return count(QStringLiteral("DispatcherMirrorData")) > before; }))
                break;
            Quarn::Datachannel::discard(details);
        }
        Quarn::Msg reply;
        for (Quarn::Msg const& msg : mtReceived)
            if (msg.name() == QStringLiteral("DispatcherMirrorData"))
                reply = msg;
        if (count(QStringLiteral("DispatcherMirrorData")) == before)
            return false;
        moCollector = reply.source();
        mpoChannel = std::make_unique<Quarn::Datachannel>(boost::make_shared<Quarn::MsgCondition>(),
                                                          reply.get(QStringLiteral("DatachannelDetails"),
                                                                    Quarn::XmlList()),
                                                          Quarn::Authorization());
        return static_cast<bool>(*mpoChannel);
    }

    // Sends one entry for the policy; `flush` pushes the channel's buffers.
    bool send(LogEntry& entry, bool flush = true)
    {
        mulLastSent = entry.sequence();
        LogHeader header;
        header.setSourceMachine(Quarn::HashedString(msSource));
        header.setPolicyIds({POLICY});
        if (!entry.send(*mpoChannel, header))
            return false;
        return !flush || mpoChannel->flushPolled() == Quarn::Datachannel::eOk;
    }

    bool flush() { return mpoChannel && mpoChannel->flushPolled() == Quarn::Datachannel::eOk; }

    // The highest sequence number the collector acknowledged for the policy.
    std::uint64_t acknowledged() const
    {
        std::uint64_t highest = 0;
        for (Quarn::Msg const& msg : mtReceived)
            if (msg.name() == QStringLiteral("AckLog") && msg.get(QStringLiteral("Policy"), 0u) == POLICY)
                highest = qMax(highest, static_cast<std::uint64_t>(msg.get(QStringLiteral("SequenceNumber"), 0ull)));
        return highest;
    }

    // Every acknowledged sequence number, in the order they came.
    QList<std::uint64_t> acknowledgements() const
    {
        QList<std::uint64_t> out;
        for (Quarn::Msg const& msg : mtReceived)
            if (msg.name() == QStringLiteral("AckLog") && msg.get(QStringLiteral("Policy"), 0u) == POLICY)
                out.append(msg.get(QStringLiteral("SequenceNumber"), 0ull));
        return out;
    }

    // Waits until the collector has acknowledged `sequence`; the collector
    // is nudged with a store listing now and then, so that it checks.
    bool waitAcknowledged(std::uint64_t sequence, int seconds = 120)
    {
        for (int round = 0; round < seconds; ++round) {
            if (pumpUntil([&] { return acknowledged() >= sequence; }, 1))
                return true;
            if (moCollector.isValid())
                Quarn::Msg(moCollector, QStringLiteral("DistribListStores"), Quarn::XmlList()).send(true);
        }
        return acknowledged() >= sequence;
    }

    bool resyncRequested() const
    {
        for (Quarn::Msg const& msg : mtReceived)
            if (msg.name() == QStringLiteral("ResyncRequired") &&
                msg.get(QStringLiteral("ResyncRequiredValue"), false))
                return true;
        return false;
    }

    // A user snapshot of the stream's store; true when the repository
    // answers that it took it.
    // A store that needs a resynchronisation asks for one again and again:
    // a snapshot asked for while such a run starts is refused for the
    // store's state, and asked for again.
    bool userSnapshot(QString const& label)
    {
        Quarn::XmlList body;
        body.set(QStringLiteral("Label"), label, Quarn::XmlList::eSetModify);
        body.set(QStringLiteral("ReplayId"), REPLAY_ID, Quarn::XmlList::eSetModify);
        QDeadlineTimer const deadline(120000);
        for (;;) {
            Quarn::Msg const reply = ask(QStringLiteral("RepositoryUserSnapshotRequest"), body,
                                         QStringLiteral("RepositoryUserSnapshotReply"), 120);
            if (reply.isValid() && reply.get(QStringLiteral("Success"), false))
                return true;
            if (!reply.isValid() || !reply.get(QStringLiteral("Reason"), QString()).contains(QStringLiteral("wrong state")) ||
                deadline.hasExpired())
                return false;
            QThread::msleep(100);
        }
    }

    // Stops the repository as the system does; true when it ended cleanly.
    bool stopRepository()
    {
        mpoChannel.reset();
        if (!mRepository)
            return true;
        Quarn::Msg(repositoryAddress(), QStringLiteral("ChildMgrShutdownPost"), Quarn::XmlList()).send(true);
        int const code = mRepository->waitForExit(120000);
        mRepository.reset();
        return code == 0;
    }

    // Stops the repository program with SIGTERM; true when it ended cleanly.
    bool terminateRepository()
    {
        mpoChannel.reset();
        if (!mRepository)
            return true;
        mRepository->terminate();
        int const code = mRepository->waitForExit(120000);
        mRepository.reset();
        return code == 0;
    }

    // Waits for the repository program to end by itself; its exit code, -1
    // when it did not end normally within the time.
    int waitRepositoryExit(int timeoutMs)
    {
        mpoChannel.reset();
        if (!mRepository)
            return -1;
        int const code = mRepository->waitForExit(timeoutMs);
        if (code != -1)
            mRepository.reset();
        return code;
    }

    // Kills the repository program outright.
    void killRepository()
    {
        mpoChannel.reset();
        if (mRepository)
            mRepository->kill();
        mRepository.reset();
    }

    void stop()
    {
        killRepository();
        mHub.stop();
        mLogKeeper.join();
        mCatalogStore.kill();
    }

    int count(QString const& name) const
    {
        int n = 0;
        for (Quarn::Msg const& msg : mtReceived)
            n += msg.name() == name ? 1 : 0;
        return n;
    }

    std::uint64_t lastSent() const { return mulLastSent; }
    // The collector that offered the channel (after connect()).
    Quarn::MsgAddress const& collector() const { return moCollector; }
    Hub& hub() { return mHub; }
    LogKeeper& logKeeper() { return mLogKeeper; }

private:
    Hub mHub;
    LogKeeper mLogKeeper;
    Program mCatalogStore;
    std::unique_ptr<Program> mRepository;
    std::unique_ptr<NodeManager> mNodeManager;
    std::unique_ptr<Quarn::Datachannel> mpoChannel;
    Quarn::MsgAddress moCollector;
    QList<Quarn::Msg> mtReceived;
    std::uint64_t mulLastSent = 0;
    QString msSource = SOURCE;
};

} // namespace SinkFeed

#endif
