#ifndef REPLICATION_CATALOGSTORE_RETIREMENT_TESTS_REPOSITORYSCENE_H
#define REPLICATION_CATALOGSTORE_RETIREMENT_TESTS_REPOSITORYSCENE_H

// The catalogue against the repository program itself, as the tests of
// this folder set it up: the hub of a one-node suite starts the node
// manager, with a rule set in force whose one policy keeps versions of its
// files, the repository program and the store program, whose version
// service stand-in writes the version and retention records of the
// repository's version events. The test is the sources' dispatcher: it
// hands the repository a source and feeds its store as a distributor does,
// taking the collector's acknowledgements. The stores are read with the
// store listing and the repository checker while the node is stopped.

#include "replication/catalogstore/retirement/tests/retirementtest.h"
#include "replication/catalogstore/store/servicemanager.h"
#include "test/support/msgwait.h"

#include "replication/common/logentry.h"
#include "replication/common/logheader.h"

#include "baselibrary/authorization.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/hashedstring.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgcondition.h"

#include "platform/filenames.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

namespace RepositoryScene {

using namespace CatalogStoreTest;
using namespace RetirementTest;

unsigned const RULE_SET = 1;
// The policy's id is its first rule.
unsigned const POLICY = 1;
unsigned const RULE_COUNT = 15;
unsigned const REPLICATE_OPERATION = 1;
unsigned const VERSION_OPERATION = 2;
inline QString const STARTED = QStringLiteral("%1s has started");
// What the sinks log of their resynchronisation runs, and the sink's answer
// to a user snapshot asked for while one is under way.
inline QString const RUN_FAILED = QStringLiteral("%1s of %2m to %3s failed");
inline QString const RUN_SUCCEEDED = QStringLiteral("%1s of %2m to %3s succeeded");
inline QString const RUN_MISSED_START = QStringLiteral("%1s of %2m to %3s failed, missing snapshot log");
inline QString const FIRST_RUN = QStringLiteral("Initial synchronization");
inline QString const WRONG_STATE = QStringLiteral("The store is in the wrong state to create a user snapshot");

// A source of the node's rule set, the store its stream ends in (the store
// of a new stream takes the replay id as its id) and the policy's operation
// the stream carries out.
struct SourceS {
    QString msName;
    unsigned muiReplay;
    unsigned muiNode;
    unsigned muiOperation;
};

inline QString item(QString const& name, QString const& type, QString const& value)
{
    return QStringLiteral("<item name=\"%1\" argtype=\"single\"><value type=\"%2\">%3</value></item>")
        .arg(name, type, value);
}

inline QString listItem(QString const& name, QString const& content)
{
    return QStringLiteral("<item name=\"%1\" argtype=\"list\">%2</item>").arg(name, content);
}

inline QByteArray xmlList(QString const& content)
{
    return (QStringLiteral("<quarnxmllist>") + content + QStringLiteral("</quarnxmllist>")).toUtf8();
}

inline bool writeFile(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The rule set in the home of `node`: the policy "Docs" over rules 1 to 15,
// with a replication and a version operation whose versions are kept for
// `retention` ("3 Seconds", "10 Versions"), and a repository stream of it
// from each source to this machine.
inline bool writeRules(HubNode& node, QList<SourceS> const& sources, QString const& retention)
{
    QString const directory = node.home() + QStringLiteral("/db/rules/%1").arg(RULE_SET);
    if (!QDir().mkpath(directory))
        return false;
    QString const replicate = listItem(
        QStringLiteral("Replicate"),
        item(QStringLiteral("OperationId"), QStringLiteral("uint32"), QString::number(REPLICATE_OPERATION)) +
            item(QStringLiteral("Name"), QStringLiteral("string"), QStringLiteral("copies")) +
            item(QStringLiteral("Retention"), QStringLiteral("string"), QStringLiteral("30 Days")) +
            item(QStringLiteral("RecoveryPointObjective"), QStringLiteral("string"), QStringLiteral("Realtime")) +
            item(QStringLiteral("RecoveryTimeObjective"), QStringLiteral("string"), QStringLiteral("Disk")));
    QString const version = listItem(
        QStringLiteral("Version"),
        item(QStringLiteral("OperationId"), QStringLiteral("uint32"), QString::number(VERSION_OPERATION)) +
            item(QStringLiteral("Name"), QStringLiteral("string"), QStringLiteral("versions")) +
            item(QStringLiteral("Retention"), QStringLiteral("string"), retention) +
            item(QStringLiteral("RecoveryPointObjective"), QStringLiteral("string"), QStringLiteral("Realtime")) +
            item(QStringLiteral("RecoveryTimeObjective"), QStringLiteral("string"), QStringLiteral("Disk")));
    QString const policy = listItem(
        QStringLiteral("Policy"),
        item(QStringLiteral("Policy"), QStringLiteral("string"), QStringLiteral("Docs")) +
            item(QStringLiteral("FirstRule"), QStringLiteral("uint32"), QString::number(POLICY)) +
            item(QStringLiteral("RuleCount"), QStringLiteral("uint32"), QStringLiteral("15")) +
            item(QStringLiteral("Mode"), QStringLiteral("string"), QStringLiteral("journaled")) +
            item(QStringLiteral("FilterType"), QStringLiteral("string"), QStringLiteral("FileSystem")) + replicate +
            version);
    QString streams;
    for (SourceS const& source : sources) {
        streams += listItem(
            QStringLiteral("ReplayStream"),
            item(QStringLiteral("ReplayId"), QStringLiteral("uint32"), QString::number(source.muiReplay)) +
                item(QStringLiteral("NodeId"), QStringLiteral("uint32"), QString::number(source.muiNode)) +
                listItem(QStringLiteral("SourceMachine"),
                         item(QStringLiteral("Name"), QStringLiteral("string"), source.msName) +
                             item(QStringLiteral("OsType"), QStringLiteral("uint32"), QStringLiteral("3"))) +
                listItem(QStringLiteral("Route"), item(QStringLiteral("Name"), QStringLiteral("string"), node.machine())) +
                listItem(QStringLiteral("Policies"),
                         listItem(QStringLiteral("Docs"), item(QStringLiteral("DataOp"), QStringLiteral("uint32"),
                                                               QString::number(source.muiOperation)))) +
                listItem(QStringLiteral("Repository"),
                         item(QStringLiteral("StoreName"), QStringLiteral("string"), source.msName) +
                             item(QStringLiteral("Target"), QStringLiteral("string"),
                                  QStringLiteral("/repo/%1").arg(source.muiReplay))));
    }
    return writeFile(directory + QStringLiteral("/policyrules.cfg"), xmlList(policy)) &&
           writeFile(directory + QStringLiteral("/dispatcherrules.cfg"), xmlList(QString())) &&
           writeFile(directory + QStringLiteral("/forwardrules.cfg"), xmlList(QString())) &&
           writeFile(directory + QStringLiteral("/replayrules.cfg"), xmlList(streams));
}

// Handles the test context's messages until `met` holds; false when it did
// not within the wait.
inline bool pumpUntil(std::function<bool()> const& met, int timeoutMs = WAIT_MS)
{
    return serveUntil(met, (timeoutMs + 999) / 1000);
}

inline Quarn::MsgAddress repositoryAddress()
{
    return Quarn::MsgAddress(QStringLiteral("Repository"), QStringLiteral("Repository"));
}

// The sources' dispatcher, on the test thread's context for as long as the
// object lives: it hands the repository a source, sends the source's entries
// over the channel the collector offers, and keeps what the repository
// sends back (acknowledgements, the collector's channel, the statistics
// thread's notices).
class Dispatcher {
public:
    Dispatcher()
        : mpoHandler(new Quarn::MsgHandlerFunction([this](Quarn::Msg const& msg) {
              mtReceived.append(msg);
              return Quarn::eMsgResultHandled;
          }))
    {
        for (QString const& name : NAMES)
            Quarn::Msg::addHandler(name, mpoHandler);
    }
    ~Dispatcher()
    {
        mpoChannel.reset();
        for (QString const& name : NAMES)
            Quarn::Msg::removeHandler(name, mpoHandler);
    }

    // Hands the repository `source` and opens the channel its collector
    // offers; the repository may still be starting.
    bool connect(SourceS const& source)
    {
        msSource = source.msName;
        mpoChannel.reset();
        int const before = count(QStringLiteral("DispatcherMirrorData"));
        QDeadlineTimer const deadline(WAIT_MS);
        while (count(QStringLiteral("DispatcherMirrorData")) == before) {
            if (deadline.hasExpired())
                return false;
            Quarn::XmlList const details = Quarn::Datachannel::sendDetails(
                Quarn::Datachannel::eTransportMemory, repositoryAddress(), Quarn::Datachannel::eSynchronizationDefault,
                0, 0, Quarn::Datachannel::eCompressionDefault);
            Quarn::Msg request(repositoryAddress(), QStringLiteral("DispatcherSourceData"), HubNode::emptyList());
            request.set(QStringLiteral("Source"), source.msName, Quarn::XmlList::eSetModify);
            request.set(QStringLiteral("RuleSet"), RULE_SET, Quarn::XmlList::eSetModify);
            request.set(QStringLiteral("DatachannelDetails"), details, Quarn::XmlList::eSetModify);
            if (request.send(true) &&
                pumpUntil([&] { return count(QStringLiteral("DispatcherMirrorData")) > before; }, 5000))
                break;
            Quarn::Datachannel::discard(details);
        }
        Quarn::Msg const reply = last(QStringLiteral("DispatcherMirrorData"));
        moCollector = reply.source();
        mpoChannel = std::make_unique<Quarn::Datachannel>(
            boost::make_shared<Quarn::MsgCondition>(), reply.get(QStringLiteral("DatachannelDetails"), Quarn::XmlList()),
            Quarn::Authorization());
        return static_cast<bool>(*mpoChannel);
    }

    // Sends `entries` and waits until the collector has acknowledged the
    // last; the collector is nudged meanwhile, so that it looks.
    bool feed(QList<LogEntryPtr> const& entries)
    {
        LogHeader header;
        header.setSourceMachine(Quarn::HashedString(msSource));
        header.setPolicyIds({POLICY});
        for (LogEntryPtr const& entry : entries) {
            if (!entry || !entry->send(*mpoChannel, header))
                return false;
        }
        if (mpoChannel->flushPolled() != Quarn::Datachannel::eOk)
            return false;
        std::uint64_t const wanted = entries.last()->sequence();
        QDeadlineTimer const deadline(WAIT_MS);
        while (acknowledged() < wanted) {
            if (deadline.hasExpired())
                return false;
            // The collector looks at its sinks' progress when it handles a
            // message: a store listing asked every NUDGE_MS, each once the
            // last is answered.
            int const answers = count(QStringLiteral("DistribListStoresReply"));
            Quarn::Msg(moCollector, QStringLiteral("DistribListStores"), HubNode::emptyList()).send(true);
            if (!pumpUntil([&] {
                    return acknowledged() >= wanted || count(QStringLiteral("DistribListStoresReply")) > answers;
                }, 1000) ||
                acknowledged() < wanted)
                QThread::msleep(NUDGE_MS);
        }
        return true;
    }

    // Tells the collector that the source's dispatcher retires: its sinks
    // end and its stores are no longer active.
    bool retire()
    {
        mpoChannel.reset();
        return Quarn::Msg(moCollector, QStringLiteral("DispatcherRetire"), HubNode::emptyList()).send(true);
    }

    std::uint64_t acknowledged() const
    {
        std::uint64_t highest = 0;
        for (Quarn::Msg const& msg : mtReceived)
            if (msg.name() == QLatin1String("AckLog") && msg.get(QStringLiteral("Policy"), 0u) == POLICY)
                highest = qMax(highest, static_cast<std::uint64_t>(msg.get(QStringLiteral("SequenceNumber"), 0ull)));
        return highest;
    }

    // The statistics thread's notices of the `type` given.
    int notices(QString const& type) const
    {
        int found = 0;
        for (Quarn::Msg const& msg : mtReceived)
            found += msg.name() == QLatin1String("RepStatsNotificationPost") &&
                             msg.get(QStringLiteral("Type"), QString()) == type && msg.get(QStringLiteral("Successful"), false)
                         ? 1
                         : 0;
        return found;
    }

private:
    int count(QString const& name) const
    {
        int found = 0;
        for (Quarn::Msg const& msg : mtReceived)
            found += msg.name() == name ? 1 : 0;
        return found;
    }

    Quarn::Msg last(QString const& name) const
    {
        for (auto it = mtReceived.crbegin(); it != mtReceived.crend(); ++it)
            if (it->name() == name)
                return *it;
        return Quarn::Msg();
    }

    static constexpr unsigned long NUDGE_MS = 100;
    static inline QStringList const NAMES{QStringLiteral("AckLog"), QStringLiteral("DispatcherMirrorData"),
                                          QStringLiteral("RepStatsNotificationPost"),
                                          QStringLiteral("DistribListStoresReply")};
    Quarn::MsgHandlerPointer const mpoHandler;
    QList<Quarn::Msg> mtReceived;
    std::unique_ptr<Quarn::Datachannel> mpoChannel;
    Quarn::MsgAddress moCollector;
    QString msSource;
};

// One line of the store listing: the node's object id, the instances that
// hold it, the source's modified time, its version count and its path.
struct ListedS {
    QString msObject;
    QString msInstances;
    unsigned muiSourceModified = 0;
    unsigned muiVersions = 0;
    QString msPath;
};

// The scene's node, the test's context on it, the sources' dispatcher and
// the store's indexes, as a fixture; a build without the search server
// skips.
class RepositorySceneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!javaAvailable())
            GTEST_SKIP() << "No Java or no search server in this build";
    }

    void TearDown() override
    {
        leave();
        moStore.stop();
    }

    // The node with the real repository, the node list naming the rule set
    // of `sources` and `retention` in force, and the store with the version
    // service stand-in and a retirement interval of `interval`; the test's
    // context and indexes.
    bool startScene(QList<SourceS> const& sources, QString const& retention, unsigned interval)
    {
        HubNode& node = moStore.node();
        if (!writeRules(node, sources, retention))
            return false;
        Quarn::XmlList machine = HubNode::emptyList();
        machine.set(QStringLiteral("Name"), node.machine(), Quarn::XmlList::eSetModify);
        machine.set(QStringLiteral("ActiveRules"), RULE_SET, Quarn::XmlList::eSetModify);
        machine.set(QStringLiteral("LatestRules"), RULE_SET, Quarn::XmlList::eSetModify);
        Quarn::XmlList nodes = HubNode::emptyList();
        nodes.set(QStringLiteral("Machine"), machine, Quarn::XmlList::eSetModify);
        node.addConfig(QStringLiteral("nodewarden.cfg"), nodes);
        Quarn::XmlList services = HubNode::emptyList();
        services.set(QStringLiteral("service"), QStringLiteral("versions.cfg"), Quarn::XmlList::eSetCreate);
        node.addConfig(QStringLiteral("versions.cfg"), versionServiceFile(QStringLiteral("Versions"), QString()));
        node.addConfig(ServiceManager::LIST_FILE, services);
        node.addService(QStringLiteral("VersionServiceHelper"), QStringLiteral(QUARN_VERSIONSERVICE_HELPER), 0);
        node.addService(QStringLiteral("Repository"), QStringLiteral(QUARN_REPOSITORY_PROGRAM), 2);
        Quarn::XmlList config = moStore.storeConfig();
        config.set(QStringLiteral("RetirementInterval"), interval, Quarn::XmlList::eSetModify);
        return moStore.start(config, true, false) && enter();
    }

    // The node started again on its home.
    bool restart()
    {
        return moStore.start(moStore.storeConfig(), true, false) && enter();
    }

    bool enter()
    {
        if (!moStore.waitForEntry(STARTED))
            return false;
        mpoContext = std::make_unique<NodeContext>(moStore.node());
        if (!mpoContext->isValid())
            return false;
        mpoDispatcher = std::make_unique<Dispatcher>();
        mpoIndexes = std::make_unique<Indexes>();
        return mpoIndexes->ready();
    }

    void leave()
    {
        mpoIndexes.reset();
        mpoDispatcher.reset();
        mpoContext.reset();
    }

    // Hands the repository `source` and waits, as its new store's first
    // synchronisation needs the source's sender, which this node does not
    // have, until that synchronisation has failed: until then the sink
    // takes the entries as the synchronisation's own. The stores of the
    // sources handed over before ask for their runs again meanwhile, so the
    // failures counted are those of first synchronisations.
    bool connect(SourceS const& source)
    {
        if (!mpoDispatcher->connect(source))
            return false;
        int const failed = ++miFirstRunsFailed;
        return pumpUntil([&] { return entries(RUN_FAILED, FIRST_RUN) >= failed; });
    }

    // A user snapshot of the source's store; true once the repository
    // answers that it took it. A store that has never been in step asks for
    // a resynchronisation again and again (the first after a second, each
    // pause twice the last), and here each fails at once for want of a
    // sender; while one is under way the sink refuses a snapshot for the
    // store's state, as it must. Such a refusal is asked again once a run
    // has ended since the refused request was sent; any other answer is the
    // test's failure.
    bool userSnapshot(SourceS const& source, QString const& label)
    {
        Quarn::XmlList body = HubNode::emptyList();
        body.set(QStringLiteral("Label"), label, Quarn::XmlList::eSetModify);
        body.set(QStringLiteral("ReplayId"), source.muiReplay, Quarn::XmlList::eSetModify);
        QDeadlineTimer const deadline(WAIT_MS);
        for (;;) {
            int const ended = runsEnded();
            if (!Quarn::Msg(repositoryAddress(), QStringLiteral("RepositoryUserSnapshotRequest"), body).send(true)) {
                ADD_FAILURE() << "the snapshot request \"" << label.toStdString() << "\" was not sent";
                return false;
            }
            int const seconds = std::max(1, static_cast<int>(deadline.remainingTime() / 1000));
            Quarn::Msg const reply =
                Quarn::Msg::wait(QStringLiteral("RepositoryUserSnapshotReply"), repositoryAddress(), seconds);
            if (reply.isValid() && reply.get(QStringLiteral("Success"), false))
                return true;
            QString const reason =
                reply.isValid() ? reply.get(QStringLiteral("Reason"), QString()) : QStringLiteral("no answer");
            if (reason != WRONG_STATE ||
                !pumpUntil([&] { return runsEnded() > ended; }, static_cast<int>(deadline.remainingTime()))) {
                ADD_FAILURE() << "the snapshot \"" << label.toStdString() << "\" was refused: " << reason.toStdString();
                return false;
            }
        }
    }

    // The resynchronisation runs of the node's stores that have ended.
    int runsEnded()
    {
        int found = 0;
        for (EntryS const& entry : moStore.entries())
            found += entry.msText == RUN_FAILED || entry.msText == RUN_SUCCEEDED || entry.msText == RUN_MISSED_START
                         ? 1
                         : 0;
        return found;
    }

    // The system-log entries of any program of the node with that text and,
    // when given, that first string.
    int entries(QString const& text, QString const& string = QString())
    {
        int found = 0;
        for (EntryS const& entry : moStore.entries())
            found += entry.msText == text && (string.isNull() || entry.msString == string) ? 1 : 0;
        return found;
    }

    // Runs a tool of the build on the node's home; its exit code (-1 when it
    // did not end normally) and what it wrote.
    int run(QString const& program, QStringList const& arguments, QString& output)
    {
        QProcess process;
        process.setProcessEnvironment(moStore.node().environment());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        if (!process.waitForFinished(WAIT_MS)) {
            process.kill();
            process.waitForFinished();
            output = QStringLiteral("did not finish");
            return -1;
        }
        // The listing's paths are the names' bytes on disk.
        output = Quarn::Platform::fileNameFromBytes(process.readAll());
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    // Every version the stopped store keeps, by the store's own listing.
    QList<ListedS> listing(unsigned store)
    {
        QString output;
        int const code = run(QStringLiteral(QUARN_STORELISTING), {QString::number(store, 16)}, output);
        EXPECT_EQ(code, 0) << output.toStdString();
        QList<ListedS> listed;
        for (QString const& line : output.split(QLatin1Char('\n'))) {
            QStringList const fields = line.split(QLatin1Char('\t'));
            if (fields.size() < 9)
                continue;
            listed.append({fields[0], fields[2], fields[3].toUInt(), fields[7].toUInt(), fields[8]});
        }
        return listed;
    }

    // What the repository checker says of the stopped node's stores; empty
    // when it finds nothing wrong.
    QString check()
    {
        QString output;
        int const code = run(QStringLiteral(QUARN_REPOSITORYCHECK), {QStringLiteral("--quiet")}, output);
        return code == 0 ? QString() : QStringLiteral("exit %1: %2").arg(code).arg(output);
    }

    QString storeDirectory(unsigned store) const
    {
        return moStore.repository() + QStringLiteral("/stores/%1").arg(store, 16, 16, QLatin1Char('0'));
    }

    StoreNode moStore;
    std::unique_ptr<NodeContext> mpoContext;
    std::unique_ptr<Dispatcher> mpoDispatcher;
    std::unique_ptr<Indexes> mpoIndexes;
    int miFirstRunsFailed = 0;
};

} // namespace RepositoryScene

#endif
