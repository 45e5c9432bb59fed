// The version service as the store runs it: a real catalogue store starts
// catversionsvc from "mdservices.cfg" with the shipped service file, and its
// event manager feeds it the version events that the test, standing in for
// the repository, sends on the event channel.
#include "replication/catalogstore/store/servicemanager.h"
#include "replication/catalogstore/store/tests/catalogstoretest.h"
#include "replication/catalogstore/tests/catalogtest.h"

#include "replication/catalogstore/mddb.h"
#include "replication/catalogstore/mddbfields.h"

#include "baselibrary/authorization.h"
#include "baselibrary/datachannel.h"

#include <QFile>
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

    // commitSeconds: the fast servers' own commit period, when not 0.
    bool start(unsigned commitSeconds = 0)
    {
        Quarn::XmlList config = moStore.storeConfig();
        if (commitSeconds != 0)
            config.set(QStringLiteral("IndexCommitTime"), commitSeconds, Quarn::XmlList::eSetModify);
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
    QList<unsigned long long> sequences;
    for (VersionS const& version : found)
        sequences.append(version.sequence);
    std::sort(sequences.begin(), sequences.end());
    EXPECT_EQ(sequences, (QList<unsigned long long>{1, 2, 3, 6}));
    for (VersionS const& version : found) {
        EXPECT_EQ(version.family, version.sequence == 6 ? 6u : 1u) << version.sequence;
        if (version.sequence == 3)
            EXPECT_EQ(version.path, QStringLiteral("/data/b.txt"));
    }
    for (EntryS const& entry : moStore.entries())
        EXPECT_FALSE(entry.msText.contains(QStringLiteral("failed to process event"))) << qPrintable(entry.msText);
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
    QList<VersionS> found = waitForVersion(ALL);
    QDeadlineTimer const deadline(WAIT_MS);
    while (found.size() < ALL && !deadline.hasExpired()) {
        QThread::msleep(200);
        found = versionRecords();
    }
    QList<unsigned long long> sequences;
    for (VersionS const& version : found)
        sequences.append(version.sequence);
    std::sort(sequences.begin(), sequences.end());
    QList<unsigned long long> expected;
    for (int i = 1; i <= ALL; ++i)
        expected.append(static_cast<unsigned long long>(i));
    EXPECT_EQ(sequences, expected);
}
