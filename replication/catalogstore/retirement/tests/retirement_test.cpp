// Retirement in the real catalogue store: the store program with a short
// retirement interval on a one-node suite, the test standing in for the
// repository (it holds the receiving end of the repository message channel
// and reads the requests the store hands on), writing catalogue records
// straight into the store's indexes, and posting delete and retain requests
// from a context of the node.
#include "replication/catalogstore/retirement/retirement.h"
#include "replication/catalogstore/retirement/tests/retirementtest.h"
#include "replication/catalogstore/store/servicemanager.h"
#include "replication/catalogstore/store/terminator.h"
#include "replication/catalogstore/store/tests/catalogstoretest.h"
#include "replication/catalogstore/tests/catalogtest.h"

#include "replication/catalogstore/mddb.h"
#include "replication/catalogstore/mddbfields.h"
#include "replication/catalogstore/retention.h"

#include "baselibrary/authorization.h"
#include "baselibrary/config.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/msg.h"
#include "baselibrary/pagedqueue.h"
#include "test/support/msgwait.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QtEndian>

#include <boost/make_shared.hpp>
#include <boost/thread.hpp>

#include <csignal>

#include <gtest/gtest.h>

using namespace CatalogStoreTest;
using namespace RetirementTest;

namespace {

// The operation and handle of a repository request.
struct RequestS {
    quint32 muiOperation;
    QByteArray mHandle;
    bool operator==(RequestS const& other) const
    {
        return muiOperation == other.muiOperation && mHandle == other.mHandle;
    }
};

class RetirementStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!javaAvailable())
            GTEST_SKIP() << "No Java or no search server in this build";
    }

    void TearDown() override
    {
        moIndexes.reset();
        moChannel.close();
        mpoContext.reset();
        moStore.stop();
    }

    // With `repository` the repository stand-in takes the repository's
    // part (the node manager then freezes it and the store), and no request
    // channel can be set up.
    bool start(unsigned interval, QList<QPair<QString, unsigned>> const& extra = {}, bool repository = false)
    {
        Quarn::XmlList config = moStore.storeConfig();
        config.set(QStringLiteral("RetirementInterval"), interval, Quarn::XmlList::eSetModify);
        for (auto const& key : extra)
            config.set(key.first, key.second, Quarn::XmlList::eSetModify);
        // The event manager of a repository's channel starts one metadata
        // service, which only records the events.
        Quarn::XmlList service = HubNode::emptyList();
        service.set(QStringLiteral("Version"), 1u, Quarn::XmlList::eSetModify);
        service.set(QStringLiteral("ServiceType"), 2u, Quarn::XmlList::eSetModify);
        service.set(QStringLiteral("ServiceName"), QStringLiteral("Recorder"), Quarn::XmlList::eSetModify);
        service.set(QStringLiteral("ServiceExe"), QStringLiteral("VersionServiceHelper"), Quarn::XmlList::eSetModify);
        service.set(QStringLiteral("ReposConnection"), false, Quarn::XmlList::eSetModify);
        service.set(QStringLiteral("RawData"), false, Quarn::XmlList::eSetModify);
        Quarn::XmlList types = HubNode::emptyList();
        types.set(QStringLiteral("type"), QStringLiteral("DataOpVersion"), Quarn::XmlList::eSetCreate);
        service.set(QStringLiteral("EventTypes"), types, Quarn::XmlList::eSetModify);
        service.set(QStringLiteral("RecordFile"), moStore.catalog() + QStringLiteral("/recorder.records"),
                    Quarn::XmlList::eSetModify);
        service.set(QStringLiteral("WriteIndex"), false, Quarn::XmlList::eSetModify);
        Quarn::XmlList services = HubNode::emptyList();
        services.set(QStringLiteral("service"), QStringLiteral("recorder.cfg"), Quarn::XmlList::eSetCreate);
        moStore.node().addConfig(QStringLiteral("recorder.cfg"), service);
        moStore.node().addConfig(ServiceManager::LIST_FILE, services);
        moStore.node().addService(QStringLiteral("VersionServiceHelper"), QStringLiteral(QUARN_VERSIONSERVICE_HELPER), 0);
        if (!moStore.start(config, true, repository) || !moStore.waitForEntry(QStringLiteral("%1s has started")))
            return false;
        if (!repository && !attachRepository(moStore, moRepository))
            return false;
        mpoContext = std::make_unique<NodeContext>(moStore.node());
        if (!mpoContext->isValid())
            return false;
        moIndexes = std::make_unique<Indexes>();
        return moIndexes->ready();
    }

    // Takes the repository's part in setting up the request channel.
    bool connectChannel(int connected = 1)
    {
        Quarn::XmlList const offered = ask(moRepository, QStringLiteral("CatalogStoreRequestChannelReq"),
                                           HubNode::emptyList(), QStringLiteral("CatalogStoreRequestChannelReply"));
        Quarn::XmlList details = HubNode::emptyList();
        if (!offered.isValid() || !offered.get(details, QStringLiteral("Details")))
            return false;
        moChannel = Quarn::Datachannel(boost::make_shared<Quarn::MsgCondition>(), details, Quarn::Authorization());
        if (!moChannel.isValid())
            return false;
        Quarn::XmlList complete = HubNode::emptyList();
        complete.set(QStringLiteral("Details"), moChannel.receiveDetails(), Quarn::XmlList::eSetModify);
        send(moRepository, QStringLiteral("CatalogStoreRequestChannelComplete"), complete, QStringLiteral("rc"));
        return waitForTrace(moStore, QStringLiteral("Repository message channel connected"), connected);
    }

    // Every request that reached the channel so far, in order.
    QList<RequestS> const& requests()
    {
        for (;;) {
            quint64 waiting = 0;
            if (!moChannel.isValid() || moChannel.availableBufferCount(waiting) != Quarn::Datachannel::eOk ||
                waiting == 0)
                break;
            void const* data = nullptr;
            unsigned size = 0;
            if (moChannel.getReceiveBuffer(data, size) != Quarn::Datachannel::eOk)
                break;
            QByteArray const bytes(static_cast<char const*>(data), static_cast<qsizetype>(size));
            moChannel.releaseBuffer();
            mtRequests.append({qFromLittleEndian<quint32>(bytes.constData()), bytes.mid(4)});
            EXPECT_EQ(bytes.size(), 36);
        }
        return mtRequests;
    }

    bool waitForRequest(RequestS const& wanted)
    {
        QDeadlineTimer const deadline(WAIT_MS);
        while (!requests().contains(wanted)) {
            if (deadline.hasExpired())
                return false;
            QThread::msleep(50);
        }
        return true;
    }

    int passes() { return static_cast<int>(moStore.storeTrace(PASS).size()); }
    // Waits for the end of `count` more passes.
    bool waitForPasses(int count) { return waitForTrace(moStore, PASS, passes() + count); }

    bool post(QString const& message, Quarn::XmlList const& body)
    {
        return Quarn::Msg(Quarn::MsgAddress(Quarn::Context::machineName(), RETIREMENT, GROUP), message, body).send(true);
    }

    bool deleteSnapshot(unsigned store, QByteArray const& id)
    {
        Quarn::XmlList body = HubNode::emptyList();
        body.set(QStringLiteral("replay"), store, Quarn::XmlList::eSetModify);
        body.set(QStringLiteral("handle"), idText(id), Quarn::XmlList::eSetModify);
        return post(QStringLiteral("MdsDeleteSnapshotPost"), body);
    }

    StoreNode moStore;
    HubLineProgram moRepository;
    std::unique_ptr<NodeContext> mpoContext;
    std::unique_ptr<Indexes> moIndexes;
    Quarn::Datachannel moChannel;
    QList<RequestS> mtRequests;
};

// The store and snapshot deletes, a suite of their own so that a share of the
// test program runs them beside the retirement passes.
class RetirementDeletes : public RetirementStore {
};

} // namespace

TEST(RetirementFormats, RepositoryRequestAndDeleteQueueRecord)
{
    QByteArray const handle = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    EXPECT_EQ(Retirement::repositoryRequest(Retirement::eReleaseObject,
                                            reinterpret_cast<unsigned char const*>(handle.constData()))
                  .toHex(),
              QByteArray("01000000") + handle.toHex());
    EXPECT_EQ(Retirement::repositoryRequest(Retirement::eDeleteStore,
                                            reinterpret_cast<unsigned char const*>(handle.constData()))
                  .left(4)
                  .toHex(),
              QByteArray("03000000"));

    // Type, replay id, handle length in bytes, UTF-16LE handle.
    QByteArray const record = Terminator::packDelete(Terminator::eDeleteSnapshot, 0x01020304u, QStringLiteral("Ab="));
    EXPECT_EQ(record.toHex(), QByteArray("02000000") + "04030201" + "06000000" + "410062003d00");
    int type = 0;
    unsigned replay = 0;
    QString text;
    ASSERT_TRUE(Terminator::unpackDelete(record, type, replay, text));
    EXPECT_EQ(type, 2);
    EXPECT_EQ(replay, 0x01020304u);
    EXPECT_EQ(text, QStringLiteral("Ab="));
    EXPECT_TRUE(Retirement::isHandle(QString::fromLatin1(handle.toBase64())));
    EXPECT_FALSE(Retirement::isHandle(QString::fromLatin1(QByteArray(32, '\0').toBase64())));
    EXPECT_FALSE(Retirement::isHandle(QString::fromLatin1(handle.left(31).toBase64())));
    EXPECT_FALSE(Retirement::isHandle(QString()));
    // A record cut short is malformed.
    EXPECT_FALSE(Terminator::unpackDelete(record.left(14), type, replay, text));
    EXPECT_FALSE(Terminator::unpackDelete(record.left(6), type, replay, text));
}

TEST_F(RetirementStore, ExpiredVersionsAreReleasedAndLeaveTheCatalogue)
{
    ASSERT_TRUE(start(2));
    QByteArray const single = objectId(1);
    QByteArray const twice = objectId(2);
    QByteArray const kept = objectId(3);
    QByteArray const zero(32, '\0');
    unsigned const past = now() - 10;
    Indexes& indexes = *moIndexes;
    ASSERT_TRUE(indexes.version(1, single, 11));
    ASSERT_TRUE(indexes.retention(MdDbFields::eVersionRetention, 1, single, 11, 0, past));
    ASSERT_TRUE(indexes.version(1, twice, 12));
    ASSERT_TRUE(indexes.retention(MdDbFields::eVersionRetention, 1, twice, 12, 0, past));
    ASSERT_TRUE(indexes.retention(MdDbFields::eVersionRetention, 1, twice, 12, 1, now() + 3600));
    ASSERT_TRUE(indexes.version(1, kept, 13));
    ASSERT_TRUE(indexes.retention(MdDbFields::eVersionRetention, 1, kept, 13, 0, now() + 3600));
    ASSERT_TRUE(indexes.version(1, zero, 14));
    ASSERT_TRUE(indexes.retention(MdDbFields::eVersionRetention, 1, zero, 14, 0, past));
    // A snapshot delete whose release cannot be handed on either.
    QByteArray const snapshot = objectId(4);
    ASSERT_TRUE(indexes.snapshot(7, snapshot, 1, false));
    ASSERT_TRUE(indexes.snapshot(7, objectId(5), 2, false));
    ASSERT_TRUE(indexes.retention(MdDbFields::eSnapshotRetention, 7, snapshot, 4, 0, now() + 3600, 1, false));
    ASSERT_TRUE(deleteSnapshot(7, snapshot));

    // No repository channel yet: the release cannot be handed on, so the
    // version and its retention record stay for the next pass.
    QString const failed = QStringLiteral("Failed to retire repository object object id %1sin store id %2i");
    ASSERT_TRUE(moStore.waitForEntry(failed));
    EXPECT_EQ(moStore.entry(failed).msString, idText(single));
    ASSERT_TRUE(waitForPasses(1));
    EXPECT_EQ(indexes.versions(single), 1u);
    EXPECT_EQ(indexes.retentions(MdDbFields::eVersionRetention, single), 1u);
    // An all-zero id is never asked for; its records go.
    EXPECT_TRUE(moStore.waitForEntry(QStringLiteral("Metadata Store attempting to retire bad object handle")));
    EXPECT_EQ(indexes.versions(zero), 0u);
    EXPECT_EQ(indexes.retentions(MdDbFields::eVersionRetention, zero), 0u);

    QString const deleted = QStringLiteral("Snapshot deleted, replay id %1i, snapshot handle %2s");
    EXPECT_TRUE(waitForTrace(moStore, QStringLiteral("delete queued again")));
    EXPECT_EQ(indexes.snapshots(snapshot), 1u);
    EXPECT_TRUE(moStore.positions(deleted).empty());

    ASSERT_TRUE(connectChannel());
    ASSERT_TRUE(waitForRequest({1, single}));
    ASSERT_TRUE(waitForRequest({1, snapshot}));
    ASSERT_TRUE(moStore.waitForEntry(deleted));
    ASSERT_TRUE(waitForPasses(1));
    EXPECT_EQ(indexes.versions(single), 0u);
    EXPECT_EQ(indexes.retentions(MdDbFields::eVersionRetention, single), 0u);
    EXPECT_EQ(indexes.snapshots(snapshot), 0u);
    EXPECT_EQ(indexes.snapshots(objectId(5)), 1u);
    // Kept by a second retention record: only the first went.
    EXPECT_FALSE(requests().contains(RequestS{1, twice}));
    EXPECT_EQ(indexes.versions(twice), 1u);
    EXPECT_EQ(indexes.retentions(MdDbFields::eVersionRetention, twice), 1u);

    // Released with the second, once its time has come too.
    {
        RetentionRec second;
        second.eRecordType = MdDbFields::eVersionRetention;
        second.uiStoreId = 1;
        second.ulEventSeqNum = 12;
        second.uiEventSeqNumIndex = 1;
        second.ulFamilyId = 77;
        ASSERT_TRUE(Retention::deleteRecord(nullptr, second, indexes.moRetention));
    }
    ASSERT_TRUE(indexes.retention(MdDbFields::eVersionRetention, 1, twice, 12, 1, past));
    ASSERT_TRUE(waitForRequest({1, twice}));
    ASSERT_TRUE(waitForPasses(1));
    EXPECT_EQ(indexes.versions(twice), 0u);
    EXPECT_EQ(indexes.retentions(MdDbFields::eVersionRetention, twice), 0u);
    EXPECT_EQ(indexes.versions(kept), 1u);
    EXPECT_EQ(indexes.retentions(MdDbFields::eVersionRetention, kept), 1u);
    for (RequestS const& request : requests()) {
        EXPECT_NE(request.mHandle, zero);
        EXPECT_NE(request.mHandle, kept);
    }
    EXPECT_EQ(requests().count(RequestS{1, single}), 1);
    EXPECT_EQ(requests().count(RequestS{1, twice}), 1);
}

TEST_F(RetirementDeletes, SnapshotsKeepTheLastOfAStoreAndTheLifeRecordsOfOtherBackups)
{
    ASSERT_TRUE(start(2));
    ASSERT_TRUE(connectChannel());
    Indexes& indexes = *moIndexes;
    unsigned const past = now() - 10;
    QByteArray const first = objectId(10);
    QByteArray const middle = objectId(20);
    QByteArray const last = objectId(30);
    QByteArray const only = objectId(40);
    ASSERT_TRUE(indexes.snapshot(1, first, 10, true));
    ASSERT_TRUE(indexes.snapshot(1, middle, 20, true));
    ASSERT_TRUE(indexes.snapshot(1, last, 30, true));
    ASSERT_TRUE(indexes.retention(MdDbFields::eSnapshotRetention, 1, last, 30, 0, now() + 3600, 30, true));
    ASSERT_TRUE(indexes.snapshot(2, only, 5, true));
    ASSERT_TRUE(indexes.retention(MdDbFields::eSnapshotRetention, 2, only, 5, 0, past, 5, true));
    // Born and ended: before, across, inside and after the middle one's
    // range (11 to 30).
    struct {
        unsigned file;
        unsigned born;
        unsigned end;
        unsigned left;
    } const lives[] = {{1, 5, 15, 1}, {2, 12, 25, 0}, {3, 25, 35, 1}, {4, 21, 30, 0}, {5, 31, 40, 1}};
    for (auto const& life : lives)
        ASSERT_TRUE(indexes.life(1, life.file, life.born, life.end));
    ASSERT_TRUE(indexes.retention(MdDbFields::eSnapshotRetention, 1, middle, 20, 0, past, 20, true));

    ASSERT_TRUE(waitForRequest({1, middle}));
    ASSERT_TRUE(waitForPasses(1));
    EXPECT_EQ(indexes.snapshots(middle), 0u);
    EXPECT_EQ(indexes.retentions(MdDbFields::eSnapshotRetention, middle), 0u);
    EXPECT_EQ(indexes.snapshots(first), 1u);
    EXPECT_EQ(indexes.snapshots(last), 1u);
    for (auto const& life : lives)
        EXPECT_EQ(indexes.lives(1, life.file), life.left) << life.file;

    // The only snapshot of store 2 stays, however old.
    QString const lastOne = QStringLiteral("Last snapshot for store id %1i will not be deleted");
    ASSERT_TRUE(moStore.waitForEntry(lastOne));
    EXPECT_EQ(moStore.entry(lastOne).muiNumber, 2u);
    EXPECT_EQ(moStore.entry(lastOne).muiLevel, 1u);
    EXPECT_EQ(indexes.snapshots(only), 1u);
    EXPECT_EQ(indexes.retentions(MdDbFields::eSnapshotRetention, only), 1u);
    EXPECT_FALSE(requests().contains(RequestS{1, only}));

    // A delete of it, or of the newest backup of store 1, waits in the queue,
    // tried at every pass.
    ASSERT_TRUE(deleteSnapshot(2, only));
    ASSERT_TRUE(deleteSnapshot(1, last));
    QString const queued = QStringLiteral("Deletion of last snapshot for store id %1i will be queued");
    QString const latest = QStringLiteral("Deletion of latest snapshot for store id %1i will be queued");
    ASSERT_TRUE(moStore.waitForEntry(queued, 2));
    ASSERT_TRUE(moStore.waitForEntry(latest, 2));
    EXPECT_EQ(moStore.entry(queued).muiNumber, 2u);
    EXPECT_EQ(moStore.entry(latest).muiNumber, 1u);
    EXPECT_EQ(indexes.snapshots(only), 1u);
    EXPECT_EQ(indexes.snapshots(last), 1u);

    // A store delete is heard only from the store's event managers.
    Quarn::XmlList body = HubNode::emptyList();
    body.set(QStringLiteral("replay"), 1u, Quarn::XmlList::eSetModify);
    body.set(QStringLiteral("handle"), idText(objectId(99)), Quarn::XmlList::eSetModify);
    ASSERT_TRUE(post(QStringLiteral("MdsDeleteStorePost"), body));
    ASSERT_TRUE(waitForTrace(moStore, QStringLiteral("Refused 'MdsDeleteStorePost'")));
    ASSERT_TRUE(waitForPasses(1));
    EXPECT_EQ(indexes.snapshots(first), 1u);
    for (RequestS const& request : requests())
        EXPECT_NE(request.muiOperation, 3u);
}

TEST_F(RetirementStore, RetainedObjectsWaitForTheirReceiverAlsoAcrossARestart)
{
    ASSERT_TRUE(start(2));
    ASSERT_TRUE(connectChannel());
    unsigned const past = now() - 10;
    QByteArray const version = objectId(50);
    QByteArray const snapshot = objectId(51);
    QByteArray const other = objectId(52);
    auto const write = [&](Indexes& indexes) {
        return indexes.version(3, version, 50) &&
               indexes.retention(MdDbFields::eVersionRetention, 3, version, 50, 0, past) &&
               indexes.snapshot(3, snapshot, 1, false) && indexes.snapshot(3, other, 2, false) &&
               indexes.retention(MdDbFields::eSnapshotRetention, 3, snapshot, 51, 0, now() + 3600, 1, false);
    };
    // Retained before their expired records are written: a pass between
    // the two would otherwise retire them first.
    HubLineProgram receiver;
    ASSERT_TRUE(attachReceiver(moStore, receiver));
    ASSERT_TRUE(post(QStringLiteral("MdsRetainFilesPost"), retainBody({{1, version}, {2, snapshot}})));
    ASSERT_TRUE(waitForTrace(moStore, QStringLiteral("Retained objects:")));
    ASSERT_TRUE(write(*moIndexes));
    ASSERT_TRUE(deleteSnapshot(3, snapshot));
    QString const refused = QStringLiteral("Snapshot delete put back");
    ASSERT_TRUE(waitForTrace(moStore, refused, 2));
    EXPECT_EQ(moIndexes->versions(version), 1u);
    EXPECT_EQ(moIndexes->snapshots(snapshot), 1u);
    EXPECT_TRUE(requests().isEmpty());

    // A restart of the store keeps them retained: the new one reads the
    // table and watches the receiver again.
    qint64 const pid = moStore.storePid();
    ASSERT_NE(pid, 0);
    int const started = static_cast<int>(moStore.positions(QStringLiteral("%1s has started")).size());
    moIndexes.reset();
    moChannel.close();
    mtRequests.clear();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(moStore.waitForEntry(QStringLiteral("%1s has started"), started + 1));
    ASSERT_NE(moStore.storePid(), pid);
    moIndexes = std::make_unique<Indexes>();
    ASSERT_TRUE(moIndexes->ready());
    ASSERT_TRUE(connectChannel(2));
    int const before = static_cast<int>(moStore.storeTrace(refused).size());
    ASSERT_TRUE(waitForTrace(moStore, refused, before + 2));
    EXPECT_EQ(moIndexes->versions(version), 1u);
    EXPECT_EQ(moIndexes->snapshots(snapshot), 1u);
    EXPECT_TRUE(requests().isEmpty());

    // Once the receiver is gone, both go at the next pass.
    ASSERT_EQ(::kill(static_cast<pid_t>(receiver.pid()), SIGKILL), 0);
    ASSERT_TRUE(waitForRequest({1, version}));
    ASSERT_TRUE(waitForRequest({1, snapshot}));
    ASSERT_TRUE(moStore.waitForEntry(QStringLiteral("Snapshot deleted, replay id %1i, snapshot handle %2s")));
    ASSERT_TRUE(waitForPasses(1));
    EXPECT_EQ(moIndexes->versions(version), 0u);
    EXPECT_EQ(moIndexes->snapshots(snapshot), 0u);
    EXPECT_EQ(moIndexes->retentions(MdDbFields::eSnapshotRetention, snapshot), 0u);
    EXPECT_EQ(moIndexes->snapshots(other), 1u);
}

TEST_F(RetirementStore, RoundsRetireEveryExpiredRecordAndARoundOfRetainedOnesEndsThePass)
{
    ASSERT_TRUE(start(2, {{QStringLiteral("RetirementRoundSize"), 2u}}));
    ASSERT_TRUE(connectChannel());
    HubLineProgram receiver;
    ASSERT_TRUE(attachReceiver(moStore, receiver));
    // A receiver address that names no context, or none at all, protects
    // nothing.
    QString const unprotected = QStringLiteral(
        "Unable to lock files for restore. Restore will continue but files are not protected from retirement");
    Quarn::XmlList body = retainBody({{1, objectId(60)}});
    body.set(QStringLiteral("rec_address"), Quarn::MsgAddress(Quarn::Context::machineName(), Quarn::MsgAddress::Router).toXml(),
             Quarn::XmlList::eSetModify);
    ASSERT_TRUE(post(QStringLiteral("MdsRetainFilesPost"), body));
    body.remove(QStringLiteral("rec_address"));
    ASSERT_TRUE(post(QStringLiteral("MdsRetainFilesPost"), body));
    ASSERT_TRUE(moStore.waitForEntry(unprotected, 2));
    EXPECT_EQ(moStore.entry(unprotected).muiLevel, 4u);
    QList<QPair<unsigned, QByteArray>> retained;
    for (unsigned i = 0; i < 3; ++i)
        retained.append({1, objectId(70 + i)});
    ASSERT_TRUE(post(QStringLiteral("MdsRetainFilesPost"), retainBody(retained)));
    ASSERT_TRUE(waitForTrace(moStore, QStringLiteral("Retained objects:")));
    unsigned const past = now() - 10;
    for (unsigned i = 0; i < 8; ++i) {
        ASSERT_TRUE(moIndexes->version(5, objectId(60 + i), 60 + i));
        ASSERT_TRUE(moIndexes->retention(MdDbFields::eVersionRetention, 5, objectId(60 + i), 60 + i, 0, past));
    }
    for (unsigned i = 0; i < 3; ++i) {
        ASSERT_TRUE(moIndexes->version(5, objectId(70 + i), 70 + i));
        ASSERT_TRUE(moIndexes->retention(MdDbFields::eVersionRetention, 5, objectId(70 + i), 70 + i, 0, past));
    }
    // One pass that started after the records were written takes all eight,
    // two at a time, and ends with the retained ones. The pass running while
    // they were written may have begun before the first of them, so it is
    // the one after it that counts.
    int const passed = passes();
    ASSERT_TRUE(waitForTrace(moStore, PASS, passed + 2));
    for (unsigned i = 0; i < 8; ++i) {
        EXPECT_TRUE(requests().contains(RequestS{1, objectId(60 + i)})) << i;
        EXPECT_EQ(moIndexes->versions(objectId(60 + i)), 0u) << i;
    }
    for (unsigned i = 0; i < 3; ++i)
        EXPECT_EQ(moIndexes->versions(objectId(70 + i)), 1u) << i;
    EXPECT_FALSE(moStore.storeTrace(QStringLiteral("retired nothing, ending this pass")).isEmpty());
}

namespace {

QByteArray deleteStoreEvent(unsigned store, std::uint64_t sequence, QByteArray const& handle)
{
    return CatalogTest::eventHeader(MdEvent::eDeleteStore, store, sequence, handle, QByteArray(32, '\0'), 0, {});
}

} // namespace

TEST_F(RetirementDeletes, AStoreDeleteSurvivesAKillOfTheStore)
{
    ASSERT_TRUE(start(3600));
    QByteArray const handle = CatalogTest::handleBytes(0, 1);
    auto const write = [&](unsigned store, unsigned base) {
        Indexes& indexes = *moIndexes;
        return indexes.version(store, objectId(base), base) &&
               indexes.retention(MdDbFields::eVersionRetention, store, objectId(base), base, 0, now() + 3600) &&
               indexes.snapshot(store, objectId(base + 1), 1, true) &&
               indexes.retention(MdDbFields::eSnapshotRetention, store, objectId(base + 1), base + 1, 0, now() + 3600,
                                 1, true) &&
               indexes.life(store, base, 1, 1);
    };
    ASSERT_TRUE(write(1, 80));
    ASSERT_TRUE(write(4, 90));

    // The repository's event channel: its delete-store event reaches the
    // retirement thread through the event manager.
    QString const path = moStore.repository() + QStringLiteral("/repository-events");
    Quarn::XmlList const details = Quarn::Datachannel::sendDetails(path, 4 * 1024 * 1024, 32768);
    Quarn::Datachannel sender(boost::make_shared<Quarn::MsgCondition>(), details, Quarn::Authorization());
    ASSERT_TRUE(sender.isValid());
    Quarn::XmlList body = HubNode::emptyList();
    body.set(QStringLiteral("Details"), details, Quarn::XmlList::eSetModify);
    Quarn::XmlList const reply =
        ask(moRepository, QStringLiteral("CatalogStoreChannelReq"), body, QStringLiteral("CatalogStoreChannelReply"));
    Quarn::XmlList receive = HubNode::emptyList();
    ASSERT_TRUE(reply.isValid() && reply.get(receive, QStringLiteral("Details")));
    ASSERT_EQ(sender.connect(receive), Quarn::Datachannel::eOk);
    QByteArray const event = deleteStoreEvent(1, 1, handle);
    unsigned sent = 0;
    ASSERT_EQ(sender.send(sent, event.constData(), static_cast<unsigned>(event.size()), true), Quarn::Datachannel::eOk);
    // Queued: the queue's file holds the record.
    QString const queue = moStore.catalog() + QLatin1Char('/') + Terminator::QUEUE_FILE;
    QDeadlineTimer const deadline(WAIT_MS);
    auto const queued = [&] {
        QDir const directory(moStore.catalog());
        for (QString const& name : directory.entryList({Terminator::QUEUE_FILE + QLatin1Char('*')}, QDir::Files)) {
            QFile file(directory.filePath(name));
            if (file.open(QIODevice::ReadOnly) &&
                file.readAll().contains(Terminator::packDelete(Terminator::eDeleteStore, 1, idText(handle))))
                return true;
        }
        return false;
    };
    while (!queued() && !deadline.hasExpired())
        QThread::msleep(50);
    ASSERT_TRUE(queued()) << qPrintable(queue);
    sender.close();

    // Killed before any pass; the store that the hub starts again passes
    // soon and carries the delete out.
    {
        Quarn::ConfigLocal config(MdDbIndexConfig::CONFIG_FILE);
        config.set(QStringLiteral("RetirementInterval"), 2u, Quarn::XmlList::eSetModify);
        ASSERT_TRUE(config.save());
    }
    qint64 const pid = moStore.storePid();
    ASSERT_NE(pid, 0);
    int const started = static_cast<int>(moStore.positions(QStringLiteral("%1s has started")).size());
    moIndexes.reset();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(moStore.waitForEntry(QStringLiteral("%1s has started"), started + 1));
    moIndexes = std::make_unique<Indexes>();
    ASSERT_TRUE(moIndexes->ready());
    // Until the repository has its channel again the store's records go but
    // the request cannot be handed on: the delete stays queued.
    ASSERT_TRUE(moStore.waitForEntry(QStringLiteral("Metadata Store store delete failed, replay id %1i")));
    ASSERT_TRUE(connectChannel(1));
    ASSERT_TRUE(waitForRequest({3, handle}));
    ASSERT_TRUE(moStore.waitForEntry(QStringLiteral("Store deleted, replay id %1i")));
    EXPECT_EQ(moStore.entry(QStringLiteral("Store deleted, replay id %1i")).muiNumber, 1u);
    for (MdDb* index : {&moIndexes->moVersion, &moIndexes->moSnapshot, &moIndexes->moRetention}) {
        EXPECT_EQ(moIndexes->storeRecords(*index, 1), 0u);
        EXPECT_GT(moIndexes->storeRecords(*index, 4), 0u);
    }
    EXPECT_EQ(requests().count(RequestS{3, handle}), 1);
}

namespace {

// The test thread as the worker that count retirement runs on, as the
// version service's is.
class TestWorker : public Quarn::LuceneChildManager {
public:
    TestWorker() { initialize(CMRunning, eDoNotHonorHubShutdown); }
    ~TestWorker() override { release(); }
    bool commitAll() override { return true; }
};

} // namespace

TEST_F(RetirementStore, CountRetirementKeepsTheNewestVersionsOfAFamily)
{
    // No timed pass gets in the way.
    ASSERT_TRUE(start(3600));
    ASSERT_TRUE(connectChannel());
    // Family 77 of store 8 keeps 3 versions; family 77 of store 9 keeps 0,
    // which still keeps the newest.
    struct {
        unsigned store;
        unsigned keep;
        unsigned first;
        unsigned released;
    } const families[] = {{8, 3, 110, 2}, {9, 0, 120, 4}};
    for (auto const& family : families) {
        for (unsigned i = 0; i < 5; ++i) {
            QByteArray const id = objectId(family.first + i);
            ASSERT_TRUE(moIndexes->version(family.store, id, family.first + i));
            RetentionRec record;
            record.eRecordType = MdDbFields::eVersionRetention;
            std::memcpy(record.aucObjId, id.constData(), 32);
            record.uiStoreId = family.store;
            record.ulEventSeqNum = family.first + i;
            record.ulFamilyId = 77;
            record.uiRetention = family.keep;
            record.uiRetentionType = Retention::eCountBased;
            Retention writer(nullptr, nullptr, nullptr, &moIndexes->moRetention, std::uint64_t(77));
            ASSERT_TRUE(writer.writeRecord(record));
        }
        moIndexes->moRetention.commit();
    }
    MdDbIndexConfig const config;
    TestWorker worker;
    auto const condition = boost::make_shared<Quarn::ChildManager::ConditionDone>(worker);
    MdDb version;
    MdDb search;
    MdDb remove;
    ASSERT_TRUE(version.indexAndPort(condition, config, eVersionDb));
    ASSERT_TRUE(search.indexAndPort(condition, config, eSlowRetentionDb));
    ASSERT_TRUE(remove.indexAndPort(condition, config, eFastRetentionDb));
    Retirement retirement;
    for (auto const& family : families) {
        EXPECT_TRUE(retirement.retireVersions(worker, family.store, 77, 1000, version, search, remove));
        version.commit();
        remove.commit();
        EXPECT_FALSE(worker.processingLucene());
        for (unsigned i = 0; i < 5; ++i) {
            QByteArray const id = objectId(family.first + i);
            bool const gone = i < family.released;
            // Each release was answered before the next: all are in the
            // channel by now.
            EXPECT_EQ(requests().contains(RequestS{1, id}), gone) << family.store << " " << i;
            EXPECT_EQ(moIndexes->versions(id), gone ? 0u : 1u) << family.store << " " << i;
            EXPECT_EQ(moIndexes->retentions(MdDbFields::eVersionRetention, id), gone ? 0u : 1u);
        }
    }
    for (MdDb* index : {&version, &search, &remove})
        index->disconnect();
}

TEST_F(RetirementDeletes, ASnapshotDeletePostedWhileFrozenIsCarriedOutAfterTheThaw)
{
    ASSERT_TRUE(start(2, {}, true));
    QDeadlineTimer const deadline(WAIT_MS);
    // The node manager takes its children up a little after they are ready:
    // the freeze is asked until it is taken.
    ASSERT_TRUE(freezeStore(moStore));
    int const passed = passes();
    // A snapshot without retention records: its delete has nothing to wait
    // for but the thaw.
    QByteArray const snapshot = objectId(100);
    ASSERT_TRUE(deleteSnapshot(6, snapshot));
    QByteArray const record = Terminator::packDelete(Terminator::eDeleteSnapshot, 6, idText(snapshot));
    auto const queued = [&] {
        QDir const directory(moStore.catalog());
        for (QString const& name : directory.entryList({Terminator::QUEUE_FILE + QLatin1Char('*')}, QDir::Files)) {
            QFile file(directory.filePath(name));
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(record))
                return true;
        }
        return false;
    };
    while (!queued() && !deadline.hasExpired())
        QThread::msleep(50);
    ASSERT_TRUE(queued());
    // Frozen for two intervals and more: no pass runs.
    QThread::msleep(4500);
    QString const deleted = QStringLiteral("Snapshot deleted, replay id %1i, snapshot handle %2s");
    EXPECT_EQ(passes(), passed);
    EXPECT_TRUE(moStore.positions(deleted).empty());
    EXPECT_TRUE(askNodeWarden(moStore.node(), QStringLiteral("NodeMgrRepositoryThawRequest"),
                              QStringLiteral("NodeMgrRepositoryThawReply")));
    ASSERT_TRUE(moStore.waitForEntry(QStringLiteral("Metadata store is thawed")));
    ASSERT_TRUE(moStore.waitForEntry(deleted));
    EXPECT_EQ(moStore.entry(deleted).muiNumber, 6u);
    // A pass logs its deletes before its end is traced: the entry may come
    // before the pass that carried the delete out has ended.
    EXPECT_TRUE(waitForTrace(moStore, PASS, passed + 1));
}

namespace {

// A freeze in the middle of a timed pass, a suite of its own.
class RetirementFreeze : public RetirementStore {
};

// Keeps a process stopped until resume() or the end of the object, so that
// a server stopped by a test that fails goes on.
class StoppedProcess {
public:
    explicit StoppedProcess(qint64 pid) : miPid(static_cast<pid_t>(pid)) { mbStopped = ::kill(miPid, SIGSTOP) == 0; }
    ~StoppedProcess() { resume(); }
    bool stopped() const { return mbStopped; }
    bool resume()
    {
        if (!mbStopped)
            return true;
        mbStopped = false;
        return ::kill(miPid, SIGCONT) == 0;
    }

private:
    pid_t miPid;
    bool mbStopped = false;
};

} // namespace

TEST_F(RetirementFreeze, AFreezeDuringAPassCompletesAfterThePassWithItsIndexesCommitted)
{
    ASSERT_TRUE(start(2, {}, true));
    QString const frozen = QStringLiteral("Metadata store is frozen");
    QString const thawed = QStringLiteral("Metadata store is thawed");
    // Once through freeze and thaw while nothing is under way: the node
    // manager takes its children up a little after they are ready, and the
    // freeze below must be taken at once.
    {
        ASSERT_TRUE(freezeStore(moStore));
        ASSERT_TRUE(askNodeWarden(moStore.node(), QStringLiteral("NodeMgrRepositoryThawRequest"),
                                  QStringLiteral("NodeMgrRepositoryThawReply")));
        ASSERT_TRUE(moStore.waitForEntry(thawed));
    }

    // A pass searches the expired records on the slow retention server;
    // while that server is stopped the pass waits there, in its middle,
    // handling messages. Records with an all-zero id leave the catalogue
    // without a request to the repository, whose stand-in here takes none.
    QList<ServerS> const slow = serverProcessesOn({moStore.ports()[4]});
    ASSERT_EQ(slow.size(), 1);
    QByteArray const zero(32, '\0');
    QRegularExpression const versionSearch(QStringLiteral("RecordType\\W+0*2\\W"));
    auto const versionSearches = [&] {
        int found = 0;
        for (QString const& line : moStore.storeTrace(QStringLiteral("Retirement::getAllRecords")))
            found += line.contains(versionSearch) ? 1 : 0;
        return found;
    };
    // What the indexes have committed of one of the records below.
    auto const visible = [&](unsigned sequence, bool retention) {
        FieldS const at = number(QStringLiteral("EventSeqNum"), sequence);
        if (retention)
            return moIndexes->count(moIndexes->moRetention,
                                    {number(QStringLiteral("RecordType"), MdDbFields::eVersionRetention), at}, false);
        return moIndexes->count(moIndexes->moVersion,
                                {number(QStringLiteral("RecordType"), 1), text(QStringLiteral("ObjId"), idText(zero)), at},
                                false);
    };
    // The server is stopped just after a pass, so that the next one waits
    // at its first search. A version search sent after the stop is answered
    // only after the records below were committed, and finds them. Should
    // the stop still fall in a pass, that pass waits at another step: the
    // server goes on until the pass has ended, and the next attempt comes
    // with records of its own.
    std::unique_ptr<StoppedProcess> stopped;
    QList<unsigned> sequences;
    for (unsigned attempt = 0; attempt < 3 && !stopped; ++attempt) {
        ASSERT_TRUE(waitForPasses(1));
        auto candidate = std::make_unique<StoppedProcess>(slow.first().pid);
        ASSERT_TRUE(candidate->stopped());
        int const searches = versionSearches();
        sequences.clear();
        unsigned const past = now() - 10;
        for (unsigned i = 0; i < 3; ++i) {
            unsigned const sequence = 300 + 10 * attempt + i;
            ASSERT_TRUE(moIndexes->version(5, zero, sequence));
            ASSERT_TRUE(moIndexes->retention(MdDbFields::eVersionRetention, 5, zero, sequence, 0, past));
            sequences.append(sequence);
        }
        QDeadlineTimer const deadline(20000);
        while (versionSearches() <= searches && !deadline.hasExpired())
            QThread::msleep(50);
        if (versionSearches() > searches)
            stopped = std::move(candidate);
    }
    ASSERT_TRUE(stopped) << "no pass reached its version search while the server was stopped";

    // The freeze reaches the worker in the middle of the pass: it does not
    // freeze there.
    HubLineProgram freezer;
    ASSERT_TRUE(attachHelper(moStore, freezer));
    QString const workerFreeze = QStringLiteral("IN:Child freeze '") + Terminator::WORKER + QLatin1Char('\'');
    int const asked = static_cast<int>(moStore.storeTrace(workerFreeze).size());
    int const passed = passes();
    freezer.command(QStringLiteral("send - NodeWarden NodeWarden NodeMgrRepositoryFreezeRequest f1 -"));
    ASSERT_TRUE(waitForTrace(moStore, workerFreeze, asked + 1));
    EXPECT_FALSE(moStore.waitForEntry(frozen, 2, 3000));
    for (unsigned sequence : sequences)
        EXPECT_EQ(visible(sequence, false), 1u) << sequence;

    // The pass ends, and the worker freezes before it works on the delete
    // queue: its records are gone, and committed, by the time the store
    // reports frozen.
    ASSERT_TRUE(stopped->resume());
    ASSERT_TRUE(moStore.waitForEntry(frozen, 2));
    int const replied = freezer.waitFor(
        [](QString const& line) { return line.startsWith(QStringLiteral("got NodeMgrRepositoryFreezeReply ")); },
        WAIT_MS);
    ASSERT_GE(replied, 0);
    {
        Quarn::XmlList body;
        body.fromBinary(QByteArray::fromHex(freezer.lines()[replied].split(QLatin1Char(' ')).value(4).toLatin1()));
        bool success = false;
        body.get(success, QStringLiteral("Success"));
        EXPECT_TRUE(success);
    }
    for (unsigned sequence : sequences) {
        EXPECT_EQ(visible(sequence, false), 0u) << sequence;
        EXPECT_EQ(visible(sequence, true), 0u) << sequence;
    }
    EXPECT_EQ(passes(), passed);

    // After the thaw the pass completes.
    EXPECT_TRUE(askNodeWarden(moStore.node(), QStringLiteral("NodeMgrRepositoryThawRequest"),
                              QStringLiteral("NodeMgrRepositoryThawReply")));
    ASSERT_TRUE(moStore.waitForEntry(thawed, 2));
    EXPECT_TRUE(waitForTrace(moStore, PASS, passed + 1));
}

namespace {

// Established loopback connections to `port`, as the kernel lists them: a
// server stopped with SIGSTOP still has its connections accepted.
int connectionsTo(unsigned port)
{
    QFile file(QStringLiteral("/proc/net/tcp"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    int found = 0;
    for (QByteArray const& line : file.readAll().split('\n')) {
        QList<QByteArray> const fields = line.simplified().split(' ');
        if (fields.size() < 4 || fields[3] != "01")
            continue;
        bool ok = false;
        if (fields[2].split(':').value(1).toUInt(&ok, 16) == port && ok)
            ++found;
    }
    return found;
}

// The parent of a retirement worker run in the test's own context, as the
// store's retirement thread is of its worker.
class WorkerParent : public Quarn::ChildManager {
public:
    WorkerParent() { initialize(CMRunning, eDoNotHonorHubShutdown); }
    ~WorkerParent() override { release(); }
};

} // namespace

// A freeze that reaches a worker while it is still making its connections
// (here held at the fast retention server's token) is taken once they are
// made; the worker then runs its passes after the thaw. Committing in the
// middle of that exchange took its reply, and the worker waited for it for
// ever without a pass.
TEST_F(RetirementFreeze, AFreezeWhileTheWorkerConnectsIsTakenOnceItsConnectionsAreMade)
{
    // The store's own worker passes no more; the worker of the test, which
    // reads the configuration afresh, every second.
    ASSERT_TRUE(start(3600));
    {
        Quarn::ConfigLocal config(MdDbIndexConfig::CONFIG_FILE);
        config.set(QStringLiteral("RetirementInterval"), 1u, Quarn::XmlList::eSetModify);
        ASSERT_TRUE(config.save());
    }
    QByteArray const zero(32, '\0');
    unsigned const sequence = 400;
    ASSERT_TRUE(moIndexes->version(5, zero, sequence));
    ASSERT_TRUE(moIndexes->retention(MdDbFields::eVersionRetention, 5, zero, sequence, 0, now() - 10));
    auto const versions = [&] {
        return moIndexes->count(moIndexes->moVersion,
                                {number(QStringLiteral("RecordType"), 1), text(QStringLiteral("ObjId"), idText(zero)),
                                 number(QStringLiteral("EventSeqNum"), sequence)},
                                false);
    };
    ASSERT_EQ(versions(), 1u);

    unsigned const fastPort = moStore.ports()[3];
    QList<ServerS> const fast = serverProcessesOn({fastPort});
    ASSERT_EQ(fast.size(), 1);
    int const before = connectionsTo(fastPort);
    ASSERT_GE(before, 0);
    StoppedProcess stopped(fast.first().pid);
    ASSERT_TRUE(stopped.stopped());

    QTemporaryDir queueHome;
    auto queue = boost::make_shared<Quarn::PagedQueue>(queueHome.filePath(QStringLiteral("queue")), 5242880u, 1000u);
    auto lock = boost::make_shared<boost::mutex>();
    auto const worker = boost::make_shared<Terminator::TerminatorThread>(Terminator::WORKER, queue, lock);
    auto const body = boost::make_shared<boost::thread>([worker] { worker->thread(); });
    WorkerParent parent;
    auto const child = boost::make_shared<Quarn::ChildManager::Child>(body, Terminator::WORKER,
                                                                      Quarn::ChildManager::Child::eFreeze,
                                                                      Quarn::ChildManager::Child::eDoNotShutdownOnExit);
    ASSERT_TRUE(parent.addChild(child));
    ASSERT_TRUE(serveUntil([&] { return child->state() == Quarn::ChildManager::CMRunning; }, 60));
    // The worker waits at the stopped server's token: the freeze comes in
    // the middle of that exchange.
    ASSERT_TRUE(serveUntil([&] { return connectionsTo(fastPort) > before; }, 60));
    ASSERT_TRUE(parent.state(Quarn::ChildManager::CMFreezing));
    // The worker takes the freeze from its queue at once; nothing outside it
    // shows that it has, so it is given two seconds. The server is still
    // stopped: the freeze cannot have been granted.
    serveUntil([] { return false; }, 2);
    EXPECT_EQ(child->state(), Quarn::ChildManager::CMFreezing);
    ASSERT_TRUE(stopped.resume());
    ASSERT_TRUE(serveUntil([&] { return child->state() == Quarn::ChildManager::CMFrozen; }, 60));
    EXPECT_EQ(versions(), 1u);

    ASSERT_TRUE(parent.state(Quarn::ChildManager::CMThawing));
    ASSERT_TRUE(serveUntil([&] { return child->state() == Quarn::ChildManager::CMRunning; }, 60));
    EXPECT_TRUE(serveUntil([&] { return versions() == 0u; }, 60));
    parent.state(Quarn::ChildManager::CMStopping);
    EXPECT_TRUE(serveUntil([&] { return parent.childCount() == 0; }, 60));
    body->join();
}
