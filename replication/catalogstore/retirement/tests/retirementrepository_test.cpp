// Retirement against the repository program itself. The hub of a one-node
// suite starts the node manager, with a rule set in force whose one policy
// keeps each version of its files for three seconds, the repository program
// and the store program, whose version service stand-in writes the version
// and retention records of the repository's version events. The test is the
// sources' dispatcher: it hands the repository two sources, feeds each store
// a few saves of two files as a distributor does, and takes the collector's
// acknowledgements. The stores are read with the store listing and the
// repository checker while the node is stopped.
#include "replication/catalogstore/retirement/tests/retirementtest.h"
#include "replication/catalogstore/store/servicemanager.h"
#include "replication/catalogstore/store/terminator.h"
#include "replication/repository/tests/capturerecords.h"
#include "test/support/msgwait.h"

#include "replication/common/logheader.h"

#include "baselibrary/authorization.h"
#include "baselibrary/config.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/hashedstring.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgcondition.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>

#include <boost/make_shared.hpp>

#include <csignal>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

using namespace CatalogStoreTest;
using namespace RetirementTest;

namespace {

using R = CaptureRecord;

unsigned const RULE_SET = 1;
// The policy's id is its first rule.
unsigned const POLICY = 1;
unsigned const REPLICATE_OPERATION = 1;
unsigned const VERSION_OPERATION = 2;
// Create dispositions of the capture records: a new file, an existing one.
std::uint32_t const NEW_FILE = 2;
std::uint32_t const EXISTING_FILE = 1;
QString const STARTED = QStringLiteral("%1s has started");
QString const DELETE_FAILED = QStringLiteral("Metadata Store store delete failed, replay id %1i");
QString const PUT_BACK = QStringLiteral("Delete store failed, replay id %1i");
QString const STORE_DELETED = QStringLiteral("Store deleted, replay id %1i");

// A source of the node's rule set, the store its stream ends in (the store
// of a new stream takes the replay id as its id) and the policy's operation
// the stream carries out.
struct SourceS {
    QString msName;
    unsigned muiReplay;
    unsigned muiNode;
    unsigned muiOperation;
};

// The versioned store, and the replicated one that is deleted (without
// versions, which the repository's deduplication would keep open for a
// while after their store is deleted).
SourceS const KEPT{QStringLiteral("hosta@0001"), 5, 2, VERSION_OPERATION};
SourceS const DELETED{QStringLiteral("hostb@0001"), 6, 3, REPLICATE_OPERATION};

QString item(QString const& name, QString const& type, QString const& value)
{
    return QStringLiteral("<item name=\"%1\" argtype=\"single\"><value type=\"%2\">%3</value></item>")
        .arg(name, type, value);
}

QString listItem(QString const& name, QString const& content)
{
    return QStringLiteral("<item name=\"%1\" argtype=\"list\">%2</item>").arg(name, content);
}

QByteArray xmlList(QString const& content)
{
    return (QStringLiteral("<quarnxmllist>") + content + QStringLiteral("</quarnxmllist>")).toUtf8();
}

bool writeFile(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The rule set in the home of `node`: the policy "Docs" over rules 1 to 15,
// with a replication and a version operation that keeps a version three
// seconds, and a repository stream of it from each source to this machine.
bool writeRules(HubNode& node)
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
            item(QStringLiteral("Retention"), QStringLiteral("string"), QStringLiteral("3 Seconds")) +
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
    for (SourceS const& source : {KEPT, DELETED}) {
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
bool pumpUntil(std::function<bool()> const& met, int timeoutMs = WAIT_MS)
{
    return serveUntil(met, (timeoutMs + 999) / 1000);
}

Quarn::MsgAddress repositoryAddress()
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
    // last; the collector is nudged now and then, so that it looks.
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
        while (!pumpUntil([&] { return acknowledged() >= wanted; }, 1000)) {
            if (deadline.hasExpired())
                return false;
            Quarn::Msg(moCollector, QStringLiteral("DistribListStores"), HubNode::emptyList()).send(true);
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

    static inline QStringList const NAMES{QStringLiteral("AckLog"), QStringLiteral("DispatcherMirrorData"),
                                          QStringLiteral("RepStatsNotificationPost")};
    Quarn::MsgHandlerPointer const mpoHandler;
    QList<Quarn::Msg> mtReceived;
    std::unique_ptr<Quarn::Datachannel> mpoChannel;
    Quarn::MsgAddress moCollector;
    QString msSource;
};

// One line of the store listing: the node's object id, the instances that
// hold it, its version count and its path.
struct ListedS {
    QString msObject;
    QString msInstances;
    unsigned muiVersions = 0;
    QString msPath;
};

class RetirementRepository : public ::testing::Test {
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
    // in force, and the store with the version service stand-in and a
    // retirement interval of `interval`; the test's context and indexes.
    bool start(unsigned interval)
    {
        HubNode& node = moStore.node();
        if (!writeRules(node))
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

    // The store's retirement interval from its next start.
    bool setInterval(unsigned seconds)
    {
        Quarn::ConfigLocal config(MdDbIndexConfig::CONFIG_FILE);
        config.set(QStringLiteral("RetirementInterval"), seconds, Quarn::XmlList::eSetModify);
        return config.save();
    }

    // The system-log entries of any program of the node with that text.
    int entries(QString const& text)
    {
        int found = 0;
        for (EntryS const& entry : moStore.entries())
            found += entry.msText == text ? 1 : 0;
        return found;
    }

    // The source's entries as the capture daemon of run `run` numbers them,
    // stamped with times from `base` on: a folder with two files, a save of
    // each at +30 and of the first at +10. The clock moves past each save's
    // settling time at +20 and +50, each time with a file of its own.
    static QList<LogEntryPtr> firstEntries(NumberedRecords& number, std::uint32_t base)
    {
        return {number(R::createWin(1, "/src", false, NEW_FILE, true), base),
                number(R::close(1), base),
                number(R::createWin(10, "/src/a", false, NEW_FILE), base),
                number(R::write(10, 0, "a, first"), base),
                number(R::close(10), base),
                number(R::createWin(11, "/src/b", false, NEW_FILE), base),
                number(R::write(11, 0, "b, first"), base),
                number(R::close(11), base),
                number(R::createWin(12, "/src/a", true, EXISTING_FILE), base + 10),
                number(R::write(12, 0, "a, second"), base + 10),
                number(R::close(12), base + 10),
                number(R::createWin(13, "/src/tick1", false, NEW_FILE), base + 20),
                number(R::close(13), base + 20)};
    }
    static QList<LogEntryPtr> laterEntries(NumberedRecords& number, std::uint32_t base)
    {
        return {number(R::createWin(14, "/src/a", true, EXISTING_FILE), base + 30),
                number(R::write(14, 0, "a, third!"), base + 30),
                number(R::close(14), base + 30),
                number(R::createWin(15, "/src/b", true, EXISTING_FILE), base + 30),
                number(R::write(15, 0, "b, second"), base + 30),
                number(R::close(15), base + 30),
                number(R::createWin(16, "/src/tick2", false, NEW_FILE), base + 50),
                number(R::close(16), base + 50)};
    }

    // Feeds the source's store; with `snapshot` a user snapshot of it is
    // taken between the second and the third save of the first file.
    bool feed(SourceS const& source, std::uint64_t run, bool snapshot)
    {
        NumberedRecords number(run, RULE_SET);
        std::uint32_t const base = now() - 300;
        if (!mpoDispatcher->connect(source))
            return false;
        // A new store's first synchronisation needs the source's sender,
        // which this node does not have: until it has failed, the sink
        // takes the entries as that synchronisation's own.
        int const failed = ++miResyncsFailed;
        if (!pumpUntil([&] { return entries(QStringLiteral("%1s of %2m to %3s failed")) >= failed; }))
            return false;
        if (!mpoDispatcher->feed(firstEntries(number, base)))
            return false;
        if (snapshot) {
            Quarn::XmlList body = HubNode::emptyList();
            body.set(QStringLiteral("Label"), QStringLiteral("between"), Quarn::XmlList::eSetModify);
            body.set(QStringLiteral("ReplayId"), source.muiReplay, Quarn::XmlList::eSetModify);
            if (!Quarn::Msg(repositoryAddress(), QStringLiteral("RepositoryUserSnapshotRequest"), body).send(true))
                return false;
            Quarn::Msg const reply =
                Quarn::Msg::wait(QStringLiteral("RepositoryUserSnapshotReply"), repositoryAddress(), WAIT_MS / 1000);
            if (!reply.isValid() || !reply.get(QStringLiteral("Success"), false))
                return false;
        }
        return mpoDispatcher->feed(laterEntries(number, base));
    }

    // The version records of a store: object id -> file name.
    QMap<QString, QString> versions(unsigned store)
    {
        QMap<QString, QString> found;
        for (auto const& record : mpoIndexes->records(
                 mpoIndexes->moVersion,
                 {number(QStringLiteral("RecordType"), MdDbFields::eVersion), number(QStringLiteral("StoreId"), store)},
                 {QStringLiteral("ObjId"), QStringLiteral("FileName")}))
            found.insert(record.value(QStringLiteral("ObjId")), record.value(QStringLiteral("FileName")));
        return found;
    }

    unsigned retentions(unsigned store)
    {
        return mpoIndexes->count(mpoIndexes->moRetention,
                                 {number(QStringLiteral("RecordType"), MdDbFields::eVersionRetention),
                                  number(QStringLiteral("StoreId"), store)});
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
        output = QString::fromUtf8(process.readAll());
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
            listed.append({fields[0], fields[2], fields[7].toUInt(), fields[8]});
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

    // Whether the store's delete queue holds a store delete of `replay`.
    bool deleteQueued(unsigned replay) const
    {
        QByteArray const start = Terminator::packDelete(Terminator::eDeleteStore, replay, QString()).left(8);
        QDir const directory(moStore.catalog());
        for (QString const& name : directory.entryList({Terminator::QUEUE_FILE + QLatin1Char('*')}, QDir::Files)) {
            QFile file(directory.filePath(name));
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(start))
                return true;
        }
        return false;
    }

    // Registers the test's context for the repository statistics thread's
    // notices, once the thread answers.
    bool registerForNotices()
    {
        Quarn::MsgAddress const stats(QStringLiteral("RepStats"), QStringLiteral("Stats"));
        QDeadlineTimer const deadline(WAIT_MS);
        for (;;) {
            if (!Quarn::Msg(stats, QStringLiteral("RepStatsRequest"), HubNode::emptyList()).send(true))
                QThread::msleep(100);
            else if (Quarn::Msg::wait(QStringLiteral("RepStatsReply"), stats, 1).isValid())
                break;
            if (deadline.hasExpired())
                return false;
        }
        Quarn::XmlList stop = HubNode::emptyList();
        stop.set(QStringLiteral("Continue"), false, Quarn::XmlList::eSetModify);
        return Quarn::Msg(stats, QStringLiteral("RepStatsAckPost"), stop).send(true) &&
               Quarn::Msg(stats, QStringLiteral("RepStatsRegisterNotificationPost"), HubNode::emptyList()).send(true);
    }

    StoreNode moStore;
    std::unique_ptr<NodeContext> mpoContext;
    std::unique_ptr<Dispatcher> mpoDispatcher;
    std::unique_ptr<Indexes> mpoIndexes;
    int miResyncsFailed = 0;
};

} // namespace

TEST_F(RetirementRepository, ExpiredVersionsAreReleasedAndADeletedStoreIsErasedAfterAKillOfTheStore)
{
    // No pass before the kill below.
    ASSERT_TRUE(start(3600));
    ASSERT_TRUE(feed(KEPT, 1, true));
    ASSERT_TRUE(feed(DELETED, 2, false));
    // Each save in the versioned store announces a version once it has
    // settled: the creation and the two saves of the first file, the
    // creation and the save of the second, and the first file that moved
    // the clock (the last one is not settled yet). Each version has its
    // retention record.
    QStringList const saved{QStringLiteral("a"), QStringLiteral("a"), QStringLiteral("a"), QStringLiteral("b"),
                            QStringLiteral("b"), QStringLiteral("tick1")};
    auto const count = static_cast<unsigned>(saved.size());
    {
        QDeadlineTimer const deadline(WAIT_MS);
        while ((versions(KEPT.muiReplay).size() < saved.size() || retentions(KEPT.muiReplay) < count) &&
               !deadline.hasExpired())
            QThread::msleep(200);
    }
    QMap<QString, QString> const kept = versions(KEPT.muiReplay);
    QStringList names = kept.values();
    names.sort();
    EXPECT_EQ(names, saved);
    ASSERT_EQ(kept.size(), saved.size());
    EXPECT_EQ(retentions(KEPT.muiReplay), count);
    // The deleted store's records in the three indexes, kept for an hour.
    EXPECT_TRUE(versions(DELETED.muiReplay).isEmpty());
    ASSERT_TRUE(mpoIndexes->version(DELETED.muiReplay, objectId(60), 60));
    ASSERT_TRUE(mpoIndexes->retention(MdDbFields::eVersionRetention, DELETED.muiReplay, objectId(60), 60, 0,
                                      now() + 3600));
    ASSERT_TRUE(mpoIndexes->snapshot(DELETED.muiReplay, objectId(61), 1, true));
    ASSERT_TRUE(mpoIndexes->life(DELETED.muiReplay, 62, 1, 1));
    for (MdDb* index : {&mpoIndexes->moVersion, &mpoIndexes->moSnapshot, &mpoIndexes->moRetention})
        ASSERT_GT(mpoIndexes->storeRecords(*index, DELETED.muiReplay), 0u);

    // The source retires, which leaves its store inactive, and the store is
    // deleted: the repository marks it, and once it is closed its delete
    // reaches the catalogue store's queue.
    ASSERT_TRUE(mpoDispatcher->retire());
    {
        Quarn::XmlList body = HubNode::emptyList();
        body.set(QStringLiteral("ReplayId"), DELETED.muiReplay, Quarn::XmlList::eSetModify);
        QDeadlineTimer const deadline(WAIT_MS);
        bool marked = false;
        while (!marked && !deadline.hasExpired()) {
            ASSERT_TRUE(Quarn::Msg(repositoryAddress(), QStringLiteral("RepositoryDeleteStoreRequest"), body).send(true));
            Quarn::Msg const reply =
                Quarn::Msg::wait(QStringLiteral("RepositoryDeleteStoreReply"), repositoryAddress(), WAIT_MS / 1000);
            ASSERT_TRUE(reply.isValid());
            marked = reply.get(QStringLiteral("Success"), false);
            // Until its sink has ended the store is still in use.
            if (!marked) {
                ASSERT_EQ(reply.get(QStringLiteral("Reason"), QString()), QStringLiteral("The store is currently in use"));
                QThread::msleep(200);
            }
        }
        ASSERT_TRUE(marked);
    }
    ASSERT_TRUE(pumpUntil([&] { return deleteQueued(DELETED.muiReplay); }));

    // Killed before any pass; the hub starts the store again, whose first
    // pass comes soon. The repository opens its request channel only once
    // in its run, so nothing can be handed on: the delete stays queued and
    // the expired versions stay in the catalogue.
    ASSERT_TRUE(setInterval(2));
    qint64 const pid = moStore.storePid();
    ASSERT_NE(pid, 0);
    int const started = static_cast<int>(moStore.positions(STARTED).size());
    mpoIndexes.reset();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(moStore.waitForEntry(STARTED, started + 1));
    mpoIndexes = std::make_unique<Indexes>();
    ASSERT_TRUE(mpoIndexes->ready());
    // Both entries name the store's replay id.
    ASSERT_TRUE(moStore.waitForEntry(DELETE_FAILED));
    EXPECT_EQ(moStore.entry(DELETE_FAILED).muiNumber, DELETED.muiReplay);
    ASSERT_TRUE(moStore.waitForEntry(PUT_BACK));
    EXPECT_EQ(moStore.entry(PUT_BACK).muiNumber, DELETED.muiReplay);
    EXPECT_EQ(versions(KEPT.muiReplay), kept);
    EXPECT_EQ(retentions(KEPT.muiReplay), count);
    EXPECT_EQ(moStore.positions(STORE_DELETED).size(), 0u);

    // The node stops; its stores keep every version announced. The first
    // pass after the restart must come after the test has registered for
    // the repository's notices: its interval leaves time for a slow start.
    ASSERT_TRUE(setInterval(12));
    leave();
    ASSERT_TRUE(moStore.stop());
    QList<ListedS> const before = listing(KEPT.muiReplay);
    EXPECT_EQ(check(), QString());
    EXPECT_TRUE(QDir(storeDirectory(DELETED.muiReplay)).exists());
    // A node of a tree counts a version when the catalogue has its record;
    // the first file's first node, which no tree holds any more, is not
    // listed.
    QSet<QString> listed;
    for (ListedS const& line : before) {
        EXPECT_EQ(line.muiVersions != 0, kept.contains(line.msObject))
            << line.msPath.toStdString() << " " << line.msInstances.toStdString();
        listed.insert(line.msObject);
    }
    EXPECT_EQ(QSet<QString>(kept.keyBegin(), kept.keyEnd()).subtract(listed).size(), 1);

    // Started again, the repository opens its channels to the store. The
    // first pass hands on the releases of the expired versions and the
    // queued delete: the store is erased, and the statistics thread says so.
    ASSERT_TRUE(restart());
    ASSERT_TRUE(registerForNotices());
    ASSERT_TRUE(moStore.waitForEntry(STORE_DELETED));
    EXPECT_EQ(moStore.entry(STORE_DELETED).muiNumber, DELETED.muiReplay);
    EXPECT_TRUE(pumpUntil([&] { return mpoDispatcher->notices(QStringLiteral("StoreDeleted")) == 1; }));
    for (MdDb* index : {&mpoIndexes->moVersion, &mpoIndexes->moSnapshot, &mpoIndexes->moRetention}) {
        EXPECT_EQ(mpoIndexes->storeRecords(*index, DELETED.muiReplay), 0u);
    }
    EXPECT_TRUE(versions(KEPT.muiReplay).isEmpty());
    EXPECT_EQ(retentions(KEPT.muiReplay), 0u);

    // In the stopped node no node of the kept store counts a version any
    // more, and the store of the deleted source is gone.
    leave();
    ASSERT_TRUE(moStore.stop());
    QList<ListedS> const after = listing(KEPT.muiReplay);
    EXPECT_EQ(check(), QString());
    EXPECT_FALSE(QDir(storeDirectory(DELETED.muiReplay)).exists());
    QStringList paths;
    for (ListedS const& line : after) {
        EXPECT_EQ(line.muiVersions, 0u) << line.msPath.toStdString() << " " << line.msInstances.toStdString();
        paths.append(line.msInstances + QLatin1Char(' ') + line.msPath);
    }
    // The older version of the first file stays in the snapshot that holds
    // it, as does every other file.
    EXPECT_EQ(after.size(), before.size()) << paths.join(QLatin1Char('\n')).toStdString();
}
