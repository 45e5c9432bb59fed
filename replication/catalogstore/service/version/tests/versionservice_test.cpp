// The version service as the store runs it: a real catalogue store starts
// catversionsvc from "mdservices.cfg" with the shipped service file, and its
// event manager feeds it the version events that the test, standing in for
// the repository, sends on the event channel.
#include "replication/catalogstore/store/servicemanager.h"
#include "replication/catalogstore/store/tests/catalogstoretest.h"
#include "replication/catalogstore/tests/catalogtest.h"

#include "replication/catalogstore/mddb.h"
#include "replication/catalogstore/mddbfields.h"
#include "replication/catalogstore/service/service.h"

#include "baselibrary/authorization.h"
#include "baselibrary/datachannel.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QtEndian>

#include <boost/make_shared.hpp>

#include <algorithm>

#include <signal.h>

#include <gtest/gtest.h>

using namespace CatalogStoreTest;

namespace {

unsigned const RULE_SET = 7;

// A version of object `object` of store 1 under rule 5; `previous` 0 for a
// new file.
QByteArray versionEvent(int type, std::uint64_t sequence, std::uint64_t object, std::uint64_t previous,
                        QString const& path)
{
    QByteArray record = CatalogTest::versionRecord(
        type, 1, sequence, {5}, path, previous == 0 ? QByteArray(32, '\0') : CatalogTest::handleBytes(previous, 1),
        CatalogTest::fileMetadata());
    record.replace(16, 32, CatalogTest::handleBytes(object, 1));
    return record;
}

bool sendEvent(Quarn::Datachannel& channel, QByteArray const& record)
{
    unsigned sent = 0;
    return channel.send(sent, record.constData(), static_cast<unsigned>(record.size()), true) ==
               Quarn::Datachannel::eOk &&
           sent == static_cast<unsigned>(record.size());
}

struct VersionS {
    unsigned long long sequence;
    unsigned long long family;
    QString path;
};

// The version records of store 1, by sequence number.
QList<VersionS> versionRecords()
{
    QList<VersionS> found;
    MdDb index;
    if (!index.indexAndPort(boost::make_shared<Quarn::MsgCondition>(), MdDbIndexConfig(), eMultiVersionDb))
        return found;
    Quarn::LuceneComm::Command query(MdDbFields().fieldOptions(eMultiVersionDb));
    query.addField(QStringLiteral("RecordType"), 1u, QString());
    query.addField(QStringLiteral("StoreId"), 1u, QString());
    query.addSort(QStringLiteral("EventSeqNum"), 0);
    query.resultsPerPage(500);
    query.maximumResults(1000);
    query.addReturn();
    Quarn::LuceneComm::Reply reply;
    QList<Quarn::LuceneComm::Reply> results;
    if (index.searchCommand(reply, query, true) && reply.matches() != 0)
        while (index.searchResultsLeft(reply) > 0 && index.searchResultList(results, reply, true))
            continue;
    index.closeIndex();
    for (auto const& result : results) {
        bool ok = true;
        found.append({result.field(&ok, QStringLiteral("EventSeqNum")).toULongLong(),
                      result.field(&ok, QStringLiteral("FamilyId")).toULongLong(),
                      result.field(&ok, QStringLiteral("FileLocation")) + QLatin1Char('/') +
                          result.field(&ok, QStringLiteral("FileName"))});
    }
    index.disconnect();
    return found;
}

// The sequence numbers of the versions, in order.
QList<unsigned long long> sequencesOf(QList<VersionS> const& versions)
{
    QList<unsigned long long> sequences;
    for (VersionS const& version : versions)
        sequences.append(version.sequence);
    std::sort(sequences.begin(), sequences.end());
    return sequences;
}

// The sequence numbers 1 to last.
QList<unsigned long long> sequencesTo(int last)
{
    QList<unsigned long long> sequences;
    for (int i = 1; i <= last; ++i)
        sequences.append(static_cast<unsigned long long>(i));
    return sequences;
}

class VersionService : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!javaAvailable())
            GTEST_SKIP() << "No Java or no search server in this build";
    }

    void TearDown() override
    {
        moSender.close();
        mpoContext.reset();
        moStore.stop();
    }

    // commitSeconds: the fast servers' own commit period, when not 0;
    // restartSeconds: the least time between two starts of the service, when
    // not 0.
    bool start(unsigned commitSeconds = 0, unsigned restartSeconds = 0)
    {
        Quarn::XmlList config = moStore.storeConfig();
        if (commitSeconds != 0)
            config.set(QStringLiteral("IndexCommitTime"), commitSeconds, Quarn::XmlList::eSetModify);
        if (restartSeconds != 0)
            config.set(QStringLiteral("ServiceRestartSeconds"), restartSeconds, Quarn::XmlList::eSetModify);
        Quarn::XmlList const shipped =
            CatalogTest::readList(QStringLiteral(QUARN_SOURCE_DIR) + QStringLiteral("/config/versionservice.cfg"));
        Quarn::XmlList list = HubNode::emptyList();
        list.set(QStringLiteral("service"), QStringLiteral("versionservice.cfg"), Quarn::XmlList::eSetCreate);
        moStore.node().addConfig(QStringLiteral("versionservice.cfg"), shipped);
        moStore.node().addConfig(ServiceManager::LIST_FILE, list);
        moStore.node().addService(QStringLiteral("catversionsvc"), QStringLiteral(QUARN_CATVERSIONSVC_PROGRAM), 0);
        if (!shipped.isValid() || !moStore.start(config, true, false) ||
            !moStore.waitForEntry(QStringLiteral("%1s has started")) || !attachRepository(moStore, moRepository))
            return false;
        mpoContext = std::make_unique<NodeContext>(moStore.node());
        if (!mpoContext->isValid() || !CatalogTest::writeRuleSet(RULE_SET))
            return false;
        // The fixture's repository streams end on its master: here.
        return CatalogTest::moveMasterTo(RULE_SET, moStore.node().machine()) &&
               openEventChannel(moStore, moRepository, moSender);
    }

    // Waits until the version of `sequence` is searchable.
    QList<VersionS> waitForVersion(unsigned long long sequence)
    {
        QDeadlineTimer const deadline(WAIT_MS);
        for (;;) {
            QList<VersionS> const found = versionRecords();
            for (VersionS const& version : found)
                if (version.sequence == sequence)
                    return found;
            if (deadline.hasExpired())
                return found;
            QThread::msleep(100);
        }
    }

    // Waits until the service has taken every event of its channel: its read
    // count has come up to the store's write count (the channel's state
    // file), which is at least `count`.
    bool waitForChannelTaken(quint64 count)
    {
        QString const path = Quarn::FixedPath::catalogStoreService() + QStringLiteral("/Version.state");
        QDeadlineTimer const deadline(WAIT_MS);
        while (!deadline.hasExpired()) {
            QFile file(path);
            QByteArray const state = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
            if (state.size() >= 48) {
                quint64 const written = qFromLittleEndian<quint64>(state.constData() + 16);
                quint64 const read = qFromLittleEndian<quint64>(state.constData() + 40);
                if (written >= count && read == written)
                    return true;
            }
            QThread::msleep(20);
        }
        return false;
    }

    // The version service's process, 0 when none runs.
    qint64 servicePid()
    {
        QList<qint64> const found = moStore.hubChildren("catversionsvc)");
        return found.isEmpty() ? 0 : found.first();
    }

    // The store's system log names no event as given up.
    void expectNothingDiscarded()
    {
        for (EntryS const& entry : moStore.entries())
            EXPECT_FALSE(entry.msText.contains(QStringLiteral("failed to process event"))) << qPrintable(entry.msText);
    }

    // Waits until `count` version records are searchable; what is found.
    QList<VersionS> waitForVersions(qsizetype count)
    {
        QDeadlineTimer const deadline(WAIT_MS);
        for (;;) {
            QList<VersionS> const found = versionRecords();
            if (found.size() >= count || deadline.hasExpired())
                return found;
            QThread::msleep(200);
        }
    }

    StoreNode moStore;
    HubLineProgram moRepository;
    std::unique_ptr<NodeContext> mpoContext;
    Quarn::Datachannel moSender;
};

} // namespace

TEST_F(VersionService, VersionsOfOneFileShareAFamilyAndRepeatsAreNotWritten)
{
    ASSERT_TRUE(start());
    // A new file, two rewrites (the second renamed), a resync of the last
    // version already recorded, an attribute change, and another new file.
    ASSERT_TRUE(sendEvent(moSender, versionEvent(MdEvent::eVersion, 1, 0x101, 0, QStringLiteral("data/a.txt"))));
    ASSERT_TRUE(sendEvent(moSender, versionEvent(MdEvent::eVersion, 2, 0x102, 0x101, QStringLiteral("data/a.txt"))));
    ASSERT_TRUE(sendEvent(moSender, versionEvent(MdEvent::eVersion, 3, 0x103, 0x102, QStringLiteral("data/b.txt"))));
    ASSERT_TRUE(
        sendEvent(moSender, versionEvent(MdEvent::eVersionResync, 4, 0x103, 0x103, QStringLiteral("data/b.txt"))));
    ASSERT_TRUE(sendEvent(moSender, versionEvent(MdEvent::eVersion, 5, 0x103, 0x103, QStringLiteral("data/b.txt"))));
    ASSERT_TRUE(sendEvent(moSender, versionEvent(MdEvent::eVersion, 6, 0x201, 0, QStringLiteral("data/c.txt"))));
    QList<VersionS> const found = waitForVersion(6);
    ASSERT_EQ(found.size(), 4);
    EXPECT_EQ(sequencesOf(found), (QList<unsigned long long>{1, 2, 3, 6}));
    for (VersionS const& version : found) {
        EXPECT_EQ(version.family, version.sequence == 6 ? 6u : 1u) << version.sequence;
        if (version.sequence == 3)
            EXPECT_EQ(version.path, QStringLiteral("/data/b.txt"));
    }
    expectNothingDiscarded();
}

// The version server killed once the service has taken events off its
// channel, and events sent while it is down: every version the service took
// is found once the store has started the server again, each once. The fast
// servers never commit by themselves here, so what the service took and
// left to them uncommitted would have gone with the server.
TEST_F(VersionService, AKilledVersionServerLosesNoVersionTheServiceTook)
{
    ASSERT_TRUE(start(3600));
    int const BEFORE = 150;
    int const ALL = 300;
    auto const send = [&](int from, int to) {
        for (int i = from; i <= to; ++i)
            ASSERT_TRUE(sendEvent(moSender, versionEvent(MdEvent::eVersion, static_cast<std::uint64_t>(i),
                                                         0x1000u + static_cast<std::uint64_t>(i), 0,
                                                         QStringLiteral("data/k%1.txt").arg(i))));
    };
    ASSERT_NO_FATAL_FAILURE(send(1, BEFORE));
    ASSERT_TRUE(waitForChannelTaken(BEFORE));
    qint64 victim = 0;
    for (ServerS const& server : serverProcessesOn({moStore.ports()[2]}))
        victim = server.pid;
    ASSERT_NE(victim, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(victim), SIGKILL), 0);
    ASSERT_NO_FATAL_FAILURE(send(BEFORE + 1, ALL));
    ASSERT_TRUE(moStore.waitForEntry(QStringLiteral("The database server on port %1i runs again"), 1, WAIT_MS));
    EXPECT_EQ(sequencesOf(waitForVersions(ALL)), sequencesTo(ALL));
}

// The service killed once the servers had committed a batch but before it
// emptied its journal, with later events in the journal that no server
// holds: its next start writes the journal again, each version that was
// committed once more in place of itself, and the others added, so that
// every version is found once, in its family.
TEST_F(VersionService, AJournalWrittenAgainNeitherRepeatsNorLosesAVersion)
{
    ASSERT_TRUE(start(0, 2));
    int const FILES = 10;
    int const COMMITTED = 2 * FILES;
    int const ALL = 3 * FILES;
    // Each file new, then rewritten twice.
    auto const event = [](int sequence) {
        std::uint64_t const object = 0x3000u + static_cast<std::uint64_t>(sequence);
        std::uint64_t const previous = sequence > FILES ? object - FILES : 0;
        return versionEvent(MdEvent::eVersion, static_cast<std::uint64_t>(sequence), object, previous,
                            QStringLiteral("data/j%1.txt").arg((sequence - 1) % FILES + 1));
    };
    for (int i = 1; i <= COMMITTED; ++i)
        ASSERT_TRUE(sendEvent(moSender, event(i)));
    ASSERT_EQ(waitForVersions(COMMITTED).size(), COMMITTED);
    QString const journal = Service::journalPath(QStringLiteral("Version"));
    QDeadlineTimer const emptied(WAIT_MS);
    while (QFileInfo(journal).size() != 0 && !emptied.hasExpired())
        QThread::msleep(20);
    ASSERT_EQ(QFileInfo(journal).size(), 0);

    // The journal as a kill between the commit and its emptying leaves it,
    // and the events taken after, whose batch no server committed.
    QByteArray bytes;
    for (int i = 1; i <= ALL; ++i) {
        QByteArray const record = event(i);
        QByteArray header(8, '\0');
        qToLittleEndian<quint32>(static_cast<quint32>(record.size()), header.data());
        bytes += header + record;
    }
    qint64 const pid = servicePid();
    ASSERT_NE(pid, 0);
    {
        QFile file(journal);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(moStore.waitForEntry(QStringLiteral("Restarting service %1s"), 1, WAIT_MS));

    QList<VersionS> const found = waitForVersions(ALL);
    for (VersionS const& version : found)
        EXPECT_EQ(version.family, (version.sequence - 1) % FILES + 1) << version.sequence;
    EXPECT_EQ(sequencesOf(found), sequencesTo(ALL));
    EXPECT_NE(servicePid(), pid);
    expectNothingDiscarded();
}

// A client of the version server that selects the version index read-only
// and keeps it (a diagnostic, a probe) turns none of the service's writes
// away: every version sent after it is found, none discarded.
TEST_F(VersionService, AReadOnlySelectionOfTheVersionIndexLosesNoVersion)
{
    ASSERT_TRUE(start());
    ASSERT_TRUE(sendEvent(moSender, versionEvent(MdEvent::eVersion, 1, 0x4001, 0, QStringLiteral("data/p1.txt"))));
    ASSERT_EQ(waitForVersions(1).size(), 1);
    MdDbIndexConfig const config;
    QuarnTest::TestWait wait;
    Quarn::LuceneComm probe;
    ASSERT_TRUE(probe.connect(wait, MdDbFields().fieldOptions(eVersionDb), moStore.ports()[2], false));
    Quarn::LuceneComm::Command readOnly;
    readOnly.addIndexList(QStringLiteral("S"), {config.firstIndex(eVersionDb)});
    ASSERT_TRUE(probe.indexSelect(wait, readOnly, true));
    ASSERT_EQ(probe.lastStatus(), Quarn::LuceneComm::eStatusSuccess);

    int const ALL = 101;
    for (int i = 2; i <= ALL; ++i)
        ASSERT_TRUE(sendEvent(moSender, versionEvent(MdEvent::eVersion, static_cast<std::uint64_t>(i),
                                                     0x4000u + static_cast<std::uint64_t>(i), 0,
                                                     QStringLiteral("data/p%1.txt").arg(i))));
    EXPECT_EQ(sequencesOf(waitForVersions(ALL)), sequencesTo(ALL));
    expectNothingDiscarded();
    probe.disconnect(false);
}
