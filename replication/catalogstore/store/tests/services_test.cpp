// The metadata services of the real store: versionservice_helper processes
// started through the hub from "mdservices.cfg", fed by the event manager of
// a repository's channel (the test thread holds its sending end, a msg_helper
// context stands in for the repository).
#include "replication/catalogstore/store/servicemanager.h"
#include "replication/catalogstore/store/tests/catalogstoretest.h"
#include "replication/catalogstore/tests/catalogtest.h"

#include "replication/catalogstore/mddb.h"
#include "replication/catalogstore/mddbfields.h"

#include "baselibrary/authorization.h"
#include "baselibrary/datachannel.h"

#include <QSet>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

using namespace CatalogStoreTest;

namespace {

unsigned const RULE_SET = 7;

// A version of its own object for every sequence number; with `size`, its
// directory's name is long enough to make the record that large.
QByteArray versionEvent(std::uint64_t sequence, int size = 0)
{
    QString directory = QStringLiteral("data/dir");
    for (;;) {
        QByteArray record = CatalogTest::versionRecord(MdEvent::eVersion, 1, sequence, {5},
                                                       directory + QStringLiteral("/file %1.txt").arg(sequence),
                                                       QByteArray(32, '\0'), CatalogTest::fileMetadata());
        qToLittleEndian<quint64>(0x5000 + sequence, record.data() + 16);
        QByteArray const longer = CatalogTest::versionRecord(MdEvent::eVersion, 1, sequence, {5},
                                                             directory + QStringLiteral("d/file %1.txt").arg(sequence),
                                                             QByteArray(32, '\0'), CatalogTest::fileMetadata());
        if (size == 0 || longer.size() > size)
            return record;
        directory += QString(static_cast<int>(qMax<qsizetype>(1, (size - record.size()) / 2 - 8)), QLatin1Char('d'));
    }
}

QByteArray deleteStoreEvent(std::uint64_t sequence)
{
    return CatalogTest::eventHeader(MdEvent::eDeleteStore, 1, sequence, CatalogTest::handleBytes(0, 1),
                                    QByteArray(32, '\0'), 0, {});
}

bool sendEvent(Quarn::Datachannel& channel, QByteArray const& record)
{
    unsigned sent = 0;
    return channel.send(sent, record.constData(), static_cast<unsigned>(record.size()), true) ==
               Quarn::Datachannel::eOk &&
           sent == static_cast<unsigned>(record.size());
}

Quarn::XmlList channelRequest(HubLineProgram& repository, Quarn::XmlList const& details)
{
    Quarn::XmlList body = HubNode::emptyList();
    body.set(QStringLiteral("Details"), details, Quarn::XmlList::eSetModify);
    Quarn::XmlList const reply =
        ask(repository, QStringLiteral("CatalogStoreChannelReq"), body, QStringLiteral("CatalogStoreChannelReply"));
    Quarn::XmlList receive = HubNode::emptyList();
    if (!reply.isValid() || !reply.get(receive, QStringLiteral("Details")))
        return Quarn::XmlList();
    return receive;
}

// The sequence numbers in a service's record file, in order.
QList<unsigned> recorded(QString const& path)
{
    QList<unsigned> found;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return found;
    for (QByteArray const& line : file.readAll().split('\n')) {
        QList<QByteArray> const words = line.split(' ');
        if (words.size() == 4)
            found.append(words[2].toUInt());
    }
    return found;
}

bool waitForRecords(QString const& path, QSet<unsigned> const& wanted, int timeoutMs = WAIT_MS)
{
    QDeadlineTimer const deadline(timeoutMs);
    for (;;) {
        QList<unsigned> const found = recorded(path);
        if (QSet<unsigned>(found.begin(), found.end()).contains(wanted))
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
}

// The process ids of the versionservice_helper programs of the node's hub
// that run (an ended one its hub has not yet reaped does not count).
QList<qint64> helpers(StoreNode& store)
{
    return store.hubChildren("versionservice");
}

// Version records of store 1 in the version index, by sequence number.
QMap<unsigned, int> versionRecords(StoreNode& store)
{
    QMap<unsigned, int> found;
    MdDb index;
    MdDbIndexConfig const config;
    if (!index.indexAndPort(boost::make_shared<Quarn::MsgCondition>(), config, eVersionDb))
        return found;
    index.commit();
    Quarn::LuceneComm::Command query(MdDbFields().fieldOptions(eVersionDb));
    query.addField(QStringLiteral("RecordType"), 1u, QString());
    query.addField(QStringLiteral("StoreId"), 1u, QString());
    query.resultsPerPage(500);
    query.maximumResults(100000);
    query.addReturn();
    Quarn::LuceneComm::Reply reply;
    QList<Quarn::LuceneComm::Reply> results;
    if (index.searchCommand(reply, query, true))
        while (index.searchResultsLeft(reply) > 0 && index.searchResultList(results, reply, true))
            continue;
    for (auto const& result : results) {
        bool ok = true;
        ++found[result.field(&ok, QStringLiteral("EventSeqNum")).toUInt()];
    }
    index.disconnect();
    (void)store;
    return found;
}

class Services : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!javaAvailable())
            GTEST_SKIP() << "No Java or no search server in this build";
    }

    // The store with the services of `files` (name -> configuration) listed
    // in "mdservices.cfg", restarted at most once a second. With `freezable`
    // the repository stand-in that the node manager freezes runs, and the
    // test's repository context has a name of its own.
    bool start(QList<QPair<QString, Quarn::XmlList>> const& files, bool freezable = false)
    {
        Quarn::XmlList list = HubNode::emptyList();
        for (auto const& file : files) {
            list.set(QStringLiteral("service"), file.first, Quarn::XmlList::eSetCreate);
            moStore.node().addConfig(file.first, file.second);
        }
        moStore.node().addConfig(ServiceManager::LIST_FILE, list);
        moStore.node().addService(QStringLiteral("VersionServiceHelper"),
                                  QStringLiteral(QUARN_VERSIONSERVICE_HELPER), 0);
        Quarn::XmlList config = moStore.storeConfig();
        config.set(QStringLiteral("ServiceRestartSeconds"), 1u, Quarn::XmlList::eSetModify);
        if (!moStore.start(config, true, freezable) || !moStore.waitForEntry(QStringLiteral("%1s has started")))
            return false;
        if (freezable ? !attachHelper(moStore, moRepository, {QStringLiteral("--name"), QStringLiteral("EventSource")})
                      : !attachRepository(moStore, moRepository))
            return false;
        mpoContext = std::make_unique<NodeContext>(moStore.node());
        if (!mpoContext->isValid() || !CatalogTest::writeRuleSet(RULE_SET))
            return false;
        // The fixture's repository streams end on its master: here, on this
        // node.
        QDir const rules(Quarn::FixedPath::rules(RULE_SET));
        for (QString const& name : rules.entryList(QDir::Files)) {
            QFile file(rules.filePath(name));
            if (!file.open(QIODevice::ReadOnly))
                return false;
            QByteArray text = file.readAll();
            file.close();
            text.replace(CatalogTest::MASTER.toUtf8(), moStore.node().machine().toUtf8());
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
                return false;
        }
        return true;
    }

    // Opens the event channel of the test's repository.
    bool openChannel(QString const& name = QStringLiteral("repository-events"))
    {
        QString const path = moStore.repository() + QLatin1Char('/') + name;
        Quarn::XmlList const details = Quarn::Datachannel::sendDetails(path, 4 * 1024 * 1024, 32768);
        moSender = Quarn::Datachannel(boost::make_shared<Quarn::MsgCondition>(), details, Quarn::Authorization());
        if (!moSender.isValid())
            return false;
        Quarn::XmlList const receive = channelRequest(moRepository, details);
        return receive.isValid() && moSender.connect(receive) == Quarn::Datachannel::eOk;
    }

    void TearDown() override
    {
        moSender.close();
        mpoContext.reset();
        moStore.stop();
    }

    QString file(QString const& name) const { return moStore.catalog() + QLatin1Char('/') + name; }

    StoreNode moStore;
    HubLineProgram moRepository;
    std::unique_ptr<NodeContext> mpoContext;
    Quarn::Datachannel moSender;
};

// The kills, each a suite of its own so that the shares of the test program
// run them beside each other and the other cases.
class ServicesKilled : public Services {
};

class ServicesStoreKilled : public Services {
};

} // namespace

TEST_F(Services, TheOtherGoesOnWhileOneIsRestartedAndGetsTheEventsOfTheMeantime)
{
    QString const first = file(QStringLiteral("first.records"));
    QString const second = file(QStringLiteral("second.records"));
    ASSERT_TRUE(start({{QStringLiteral("first.cfg"), versionServiceFile(QStringLiteral("First"), first, 2)},
                       {QStringLiteral("second.cfg"), versionServiceFile(QStringLiteral("Second"), second, 0, false)}}));
    ASSERT_TRUE(openChannel());
    EXPECT_EQ(helpers(moStore).size(), 2);
    QByteArray const largest = versionEvent(8, 32768);
    EXPECT_LE(largest.size(), 32768);
    EXPECT_GT(largest.size(), 32760);
    EXPECT_TRUE(QFileInfo(Quarn::FixedPath::catalogStoreService()).isDir());

    // The first ends after its second event; the second goes on, and the
    // first, started again, gets what came meanwhile. The largest event the
    // repository sends fits a service's queue with its frame.
    QSet<unsigned> all;
    for (unsigned sequence = 1; sequence <= 8; ++sequence) {
        ASSERT_TRUE(sendEvent(moSender, sequence == 8 ? largest : versionEvent(sequence))) << sequence;
        all.insert(sequence);
    }
    ASSERT_TRUE(waitForRecords(second, all));
    ASSERT_TRUE(waitForRecords(first, all));
    EXPECT_TRUE(QFile::exists(first + QStringLiteral(".exited")));
    EXPECT_TRUE(moStore.waitForEntry(QStringLiteral("Restarting service %1s")));
    EXPECT_EQ(moStore.entry(QStringLiteral("Restarting service %1s")).msString, QStringLiteral("First"));
    QList<unsigned> const seconds = recorded(second);
    EXPECT_EQ(seconds, (QList<unsigned>{1, 2, 3, 4, 5, 6, 7, 8}));
    for (EntryS const& entry : moStore.entries())
        EXPECT_FALSE(entry.msText.startsWith(QStringLiteral("Failed to add event to service"))) << qPrintable(entry.msText);

    // The first wrote every version once, the event it was taking when it
    // ended (read again after its start) too.
    QMap<unsigned, int> const records = versionRecords(moStore);
    for (unsigned sequence = 1; sequence <= 8; ++sequence)
        EXPECT_EQ(records.value(sequence), 1) << sequence;

    // A second channel request of the repository ends the old event manager
    // and its services before the new one starts its own.
    ASSERT_TRUE(openChannel(QStringLiteral("repository-events-2")));
    EXPECT_EQ(moStore.storeTrace(QStringLiteral("Event manager exiting")).size(), 1);
    EXPECT_EQ(helpers(moStore).size(), 2);
    ASSERT_TRUE(sendEvent(moSender, versionEvent(9)));
    all.insert(9);
    EXPECT_TRUE(waitForRecords(second, all));
}

TEST_F(Services, AStoreDeletionDropsTheEventsQueuedBeforeItsEventAndOnlyTheParentMayDeleteAStore)
{
    QString const records = file(QStringLiteral("only.records"));
    ASSERT_TRUE(start({{QStringLiteral("only.cfg"), versionServiceFile(QStringLiteral("Only"), records, 0, false, 1)}}));
    ASSERT_TRUE(openChannel());
    QList<qint64> const running = helpers(moStore);
    ASSERT_EQ(running.size(), 1);

    // Another context of this machine may not delete a store in the
    // service's name.
    Quarn::XmlList body = HubNode::emptyList();
    body.set(QStringLiteral("replay"), 1u, Quarn::XmlList::eSetModify);
    moRepository.command(QStringLiteral("send - versionservice_helper-%1 CatalogStore MdsDeleteStorePost - %2")
                             .arg(running.first())
                             .arg(QString::fromLatin1(body.toBinary().toHex())));

    // The store's post comes while the service takes its first event (each
    // takes a second); those queued before the deletion's event are then
    // dropped, and the events after it are taken again.
    for (unsigned sequence = 1; sequence <= 4; ++sequence)
        ASSERT_TRUE(sendEvent(moSender, versionEvent(sequence)));
    ASSERT_TRUE(sendEvent(moSender, deleteStoreEvent(5)));
    ASSERT_TRUE(sendEvent(moSender, versionEvent(6)));
    ASSERT_TRUE(waitForRecords(records, {6}));
    QList<unsigned> const taken = recorded(records);
    EXPECT_FALSE(taken.contains(3)) << "taken" << taken.size();
    EXPECT_FALSE(taken.contains(4));
    EXPECT_EQ(taken.last(), 6u);
    QString const deleted = QStringLiteral("Service %1s received delete store message for replay id %2i, events will "
                                           "be discarded");
    ASSERT_TRUE(moStore.waitForEntry(deleted));
    EXPECT_EQ(moStore.positions(deleted).size(), 1u);
    EXPECT_EQ(moStore.entry(deleted).msString, QStringLiteral("Only"));
    EXPECT_EQ(moStore.entry(deleted).muiNumber, 1u);
    EXPECT_EQ(moStore.entry(deleted).muiLevel, 2u);
    // The list is empty again once the deletion's event is taken.
    QFile list(Quarn::FixedPath::catalogStoreService() + QStringLiteral("/Only_deleted_stores"));
    EXPECT_TRUE(!list.exists() || list.size() == 0);
    QStringList refused;
    QDir const traces(moStore.node().home() + QStringLiteral("/runtime/trace"));
    for (QString const& name : traces.entryList({QStringLiteral("version-service-helper-*.tra")}, QDir::Files)) {
        QFile trace(traces.filePath(name));
        if (trace.open(QIODevice::ReadOnly) && trace.readAll().contains("Refused 'MdsDeleteStorePost'"))
            refused.append(name);
    }
    EXPECT_EQ(refused.size(), 1);
}

// A freeze of the store reaches its event manager and, through it, the
// services: the event a service has in hand is finished before the store
// reports frozen, no event is taken while it is frozen, and after the thaw
// the events sent meanwhile flow in order.
TEST_F(Services, AFreezeWaitsForTheEventInHandAndHoldsTheOthersUntilTheThaw)
{
    QString const records = file(QStringLiteral("held.records"));
    ASSERT_TRUE(start({{QStringLiteral("held.cfg"), versionServiceFile(QStringLiteral("Held"), records, 0, false, 3)}},
                      true));
    ASSERT_TRUE(openChannel());
    ASSERT_TRUE(sendEvent(moSender, versionEvent(1)));
    // The service has the event in hand (for three seconds) when the
    // freeze comes; on a loaded machine it may be done with it already.
    auto const serviceTrace = [this](QByteArray const& text) {
        QDir const traces(moStore.node().home() + QStringLiteral("/runtime/trace"));
        for (QString const& name : traces.entryList({QStringLiteral("version-service-helper-*.tra")}, QDir::Files)) {
            QFile trace(traces.filePath(name));
            if (trace.open(QIODevice::ReadOnly) && trace.readAll().contains(text))
                return true;
        }
        return false;
    };
    QDeadlineTimer const deadline(WAIT_MS);
    while (!serviceTrace("Got event: ") && !deadline.hasExpired())
        QThread::msleep(20);
    ASSERT_TRUE(freezeStore(moStore));
    EXPECT_EQ(recorded(records), QList<unsigned>{1});

    // Frozen: what comes now waits in the channel.
    ASSERT_TRUE(sendEvent(moSender, versionEvent(2)));
    ASSERT_TRUE(sendEvent(moSender, versionEvent(3)));
    EXPECT_FALSE(waitForRecords(records, {2}, 2000));
    EXPECT_EQ(recorded(records), QList<unsigned>{1});
    EXPECT_TRUE(askNodeWarden(moStore.node(), QStringLiteral("NodeMgrRepositoryThawRequest"),
                              QStringLiteral("NodeMgrRepositoryThawReply")));
    ASSERT_TRUE(moStore.waitForEntry(QStringLiteral("Metadata store is thawed")));
    ASSERT_TRUE(waitForRecords(records, {1, 2, 3}));
    EXPECT_EQ(recorded(records), (QList<unsigned>{1, 2, 3}));
}

// The service commits in batches and keeps the events of a batch in its
// journal until the batch is committed: a kill in the middle of a batch
// loses what the servers had not committed (with the store, its servers end
// too), and the service's next start writes it again.
TEST_F(ServicesKilled, AServiceKilledInTheMiddleLosesNoVersion)
{
    int const COUNT = 400;
    QString const records = file(QStringLiteral("versions.records"));
    ASSERT_TRUE(start({{QStringLiteral("versions.cfg"), versionServiceFile(QStringLiteral("Versions"), records, 0)}}));
    ASSERT_TRUE(openChannel());
    QList<qint64> const running = helpers(moStore);
    ASSERT_EQ(running.size(), 1);
    QSet<unsigned> all;
    for (int sequence = 1; sequence <= COUNT; ++sequence) {
        ASSERT_TRUE(sendEvent(moSender, versionEvent(static_cast<unsigned>(sequence))));
        all.insert(static_cast<unsigned>(sequence));
    }
    // Killed while it writes; started again, it takes up where it was.
    QDeadlineTimer const deadline(WAIT_MS);
    while (recorded(records).size() < COUNT / 10 && !deadline.hasExpired())
        QThread::msleep(20);
    ASSERT_LT(recorded(records).size(), COUNT);
    ASSERT_EQ(::kill(static_cast<pid_t>(running.first()), SIGKILL), 0);
    ASSERT_TRUE(waitForRecords(records, all, 4 * WAIT_MS));
    EXPECT_TRUE(moStore.waitForEntry(QStringLiteral("Restarting service %1s")));
    QMap<unsigned, int> const versions = versionRecords(moStore);
    EXPECT_EQ(versions.size(), COUNT);
    for (auto it = versions.begin(); it != versions.end(); ++it)
        ASSERT_EQ(it.value(), 1) << it.key();
}

TEST_F(ServicesStoreKilled, AStoreKilledInTheMiddleLosesNoVersion)
{
    int const COUNT = 250;
    QString const records = file(QStringLiteral("versions.records"));
    ASSERT_TRUE(start({{QStringLiteral("versions.cfg"), versionServiceFile(QStringLiteral("Versions"), records, 0)}}));
    ASSERT_TRUE(openChannel());
    QSet<unsigned> all;
    for (int sequence = 1; sequence <= COUNT; ++sequence) {
        ASSERT_TRUE(sendEvent(moSender, versionEvent(static_cast<unsigned>(sequence))));
        all.insert(static_cast<unsigned>(sequence));
    }
    QDeadlineTimer const deadline(WAIT_MS);
    while (recorded(records).size() < COUNT / 10 && !deadline.hasExpired())
        QThread::msleep(20);
    ASSERT_LT(recorded(records).size(), COUNT);
    qint64 const pid = moStore.storePid();
    ASSERT_NE(pid, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);

    // Its service ends with it; the hub starts its killed service again, and
    // the new store takes the channel again, as the repository asks, and its
    // service reads on.
    QDeadlineTimer const ended(WAIT_MS);
    // Each look at the processes reads the status of every process of the
    // machine: a few a second are enough.
    while (!helpers(moStore).isEmpty() && !ended.hasExpired())
        QThread::msleep(200);
    ASSERT_TRUE(helpers(moStore).isEmpty()) << "the service outlived its store";
    QDeadlineTimer const restarted(WAIT_MS);
    qint64 again = moStore.storePid();
    while ((again == 0 || again == pid) && !restarted.hasExpired()) {
        QThread::msleep(200);
        again = moStore.storePid();
    }
    ASSERT_NE(again, 0) << "the hub did not start the store again";
    ASSERT_NE(again, pid);
    ASSERT_TRUE(moStore.waitForEntry(QStringLiteral("%1s has started"), 3));
    moSender.close();
    ASSERT_TRUE(openChannel());
    ASSERT_TRUE(waitForRecords(records, all, 4 * WAIT_MS));
    EXPECT_EQ(helpers(moStore).size(), 1);
    QMap<unsigned, int> const versions = versionRecords(moStore);
    EXPECT_EQ(versions.size(), COUNT);
    for (auto it = versions.begin(); it != versions.end(); ++it)
        ASSERT_EQ(it.value(), 1) << it.key();
    moStore.stop();
}

TEST_F(Services, TheDeletedStoreListOfAnEarlierRunHolds)
{
    QString const records = file(QStringLiteral("kept.records"));
    ASSERT_TRUE(start({{QStringLiteral("kept.cfg"), versionServiceFile(QStringLiteral("Kept"), records, 0, false)}}));
    // What an earlier run of the service saved: store 1 is being deleted.
    QString const list = Quarn::FixedPath::catalogStoreService() + QStringLiteral("/Kept_deleted_stores");
    ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::catalogStoreService()));
    {
        QFile saved(list);
        ASSERT_TRUE(saved.open(QIODevice::WriteOnly) && saved.write(QByteArray::fromHex("01000000")) == 4);
    }
    ASSERT_TRUE(openChannel());
    ASSERT_TRUE(sendEvent(moSender, versionEvent(1)));
    ASSERT_TRUE(sendEvent(moSender, versionEvent(2)));
    ASSERT_TRUE(sendEvent(moSender, deleteStoreEvent(3)));
    ASSERT_TRUE(sendEvent(moSender, versionEvent(4)));
    ASSERT_TRUE(waitForRecords(records, {4}));
    EXPECT_EQ(recorded(records), QList<unsigned>{4});
    // The store posts its own notice of the deletion as it hands the event
    // on, and the notice and the event each flip the store's place in the
    // list: what the list holds once both are taken depends on which came
    // first, so only its bounds are checked, after the notice.
    ASSERT_TRUE(moStore.waitForEntry(
        QStringLiteral("Service %1s received delete store message for replay id %2i, events will be discarded")));
    QFile left(list);
    QByteArray const kept = left.open(QIODevice::ReadOnly) ? left.readAll() : QByteArray();
    EXPECT_TRUE(kept.isEmpty() || kept == QByteArray::fromHex("01000000")) << kept.toHex().toStdString();
}
