// The cloud copy end to end inside one process: the real cloud service
// object (its batches, timers, pool, writers, controllers and receivers)
// over a real hub with its node manager holding a cloud node, a real
// quarncloud, real search servers for the version and retention indexes,
// and the test on a context of its own as the catalogue restore program
// with the repository's restore agent behind it (it streams the records
// the repository's RestoreWriter writes). Three versions make a batch
// ("BatchSize" 3) whose folders land in the cloud with their metadata,
// streams and catalogue entries; a version the repository cannot give is
// tried three times and then given up, while the rest of its batch lands.

#include "replication/catalogstore/service/cloud/tests/cloudcopysuite.h"

#include <gtest/gtest.h>

using namespace cloudcopytest;

namespace {

// The scene is built by the first test of this suite, so that the
// program's other suites (one runs the service as a process of a store of
// its own) run without it, and ends with the program.
class Environment : public ::testing::Environment {
public:
    void TearDown() override { tearDownSuite(); }
};

::testing::Environment* const gEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

} // namespace

class CloudCopyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!gSuite)
            setUpSuite();
    }

    void SetUp() override
    {
        ASSERT_TRUE(gSuite);
        if (!gSuite->skip.isEmpty())
            GTEST_SKIP() << gSuite->skip.toStdString();
        ASSERT_TRUE(gSuite->ready);
    }
};

TEST_F(CloudCopyTest, ThreeVersionsMakeABatchThatLandsInTheCloudWithItsRecords)
{
    TestCloudService service;
    ASSERT_TRUE(service.start());
    std::map<std::uint64_t, QByteArray> contents;
    for (std::uint64_t object : {101u, 102u, 103u}) {
        contents[object] = QByteArray("content of version ") + QByteArray::number(static_cast<qulonglong>(object));
        gSuite->repository.put(objectText(object),
                               writeSource(QStringLiteral("v%1").arg(object), contents[object]));
    }
    std::uint64_t sequence = 500;
    for (auto const& entry : contents) {
        QByteArray const record = versionRecord(++sequence, entry.first, QStringLiteral("/data/file%1").arg(entry.first));
        MdEventPtr const event = makeEvent(record.constData(), static_cast<unsigned>(record.size()));
        ASSERT_TRUE(event && event->isValid());
        ASSERT_TRUE(service.file(*event, entry.first));
    }
    // The third event closed the batch; its copy ends with both files gone.
    sequence = 500;
    for (auto const& entry : contents) {
        QString const folder = versionFolder(service, ++sequence, entry.first);
        ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(folder + QStringLiteral("/db_entries")); }, 20))
            << folder.toStdString() << gSuite->dir.path().toStdString();
        for (char const* object : {"metadata", "Data_hdr", "Data_data"})
            EXPECT_TRUE(QFileInfo::exists(folder + QLatin1Char('/') + QLatin1String(object))) << object;
        EXPECT_EQ(readAll(folder + QStringLiteral("/Data_data")), entry.second);
        QByteArray const entries = readAll(folder + QStringLiteral("/db_entries"));
        EXPECT_TRUE(entries.contains("Object"));
        EXPECT_TRUE(entries.contains("Retention"));
    }
    EXPECT_TRUE(waitUntil([] { return batchFiles().isEmpty(); })) << batchFiles().join(QLatin1Char(' ')).toStdString();
    service.stop();
}

TEST_F(CloudCopyTest, AVersionTheRepositoryCannotGiveIsTriedThreeTimesThenGivenUp)
{
    TestCloudService service;
    ASSERT_TRUE(service.start());
    gSuite->repository.put(objectText(201), writeSource(QStringLiteral("v201"), "first"));
    gSuite->repository.put(objectText(203), writeSource(QStringLiteral("v203"), "third"));
    std::uint64_t sequence = 600;
    for (std::uint64_t object : {201u, 202u, 203u}) {
        QByteArray const record = versionRecord(++sequence, object, QStringLiteral("/data/gone%1").arg(object));
        MdEventPtr const event = makeEvent(record.constData(), static_cast<unsigned>(record.size()));
        ASSERT_TRUE(service.file(*event, object));
    }
    EXPECT_TRUE(waitUntil([&] {
        return QFileInfo::exists(versionFolder(service, 601, 201) + QStringLiteral("/db_entries")) &&
               QFileInfo::exists(versionFolder(service, 603, 203) + QStringLiteral("/db_entries"));
    }));
    // The missing one is asked for three times in all, then its batch is
    // done with.
    EXPECT_TRUE(waitUntil([&] { return gSuite->repository.asked(objectText(202)) >= 3 && batchFiles().isEmpty(); }))
        << gSuite->repository.asked(objectText(202));
    EXPECT_EQ(gSuite->repository.asked(objectText(202)), 3);
    EXPECT_EQ(gSuite->repository.asked(objectText(201)), 1);
    EXPECT_EQ(gSuite->repository.asked(objectText(203)), 1);
    EXPECT_FALSE(QFileInfo::exists(versionFolder(service, 602, 202)));
    EXPECT_TRUE(waitUntil([] {
        return logged(QStringLiteral("Cloud Storage"),
                      QStringLiteral("Version of store %1i, path %2s, object %3s was not copied to cloud %4s, "
                                     "application %5s after %6i attempts and has been given up"));
    }));
    service.stop();
}

TEST_F(CloudCopyTest, ABatchLeftBehindResumesAtItsLastCompletedVersion)
{
    // What a killed run leaves: a batch never queued (its name marked), its
    // position file at the second of three items, and that item's folder
    // half written.
    unsigned key = 0;
    {
        TestCloudService probe;
        key = probe.cloudIndex(CloudLocation(QStringLiteral("nirvanix"), cloudtest::APPLICATION));
    }
    ASSERT_NE(key, 0u);
    QString const name = QStringLiteral("cloudtmp_%1_0.01012026_000000").arg(key);
    QString const batch = Quarn::FixedPath::catalogStoreCloudEvents() + QLatin1Char('/') + name;
    std::uint64_t const objects[] = {301, 302, 303};
    {
        Quarn::PagedList list(&CloudRec::compare, &CloudRec::equal, 32768, 16777216, batch + QStringLiteral(".unqueued"),
                              false);
        std::uint64_t sequence = 700;
        for (std::uint64_t object : objects) {
            gSuite->repository.put(objectText(object),
                                   writeSource(QStringLiteral("v%1").arg(object), QByteArray::number(object)));
            QByteArray const record =
                versionRecord(++sequence, object, QStringLiteral("/data/resumed%1").arg(object));
            ASSERT_TRUE(list.write(CloudReceiver::eventRecord(record, MdEvent::eVersion, object, 0)));
        }
    }
    {
        PosFile position(batch + QStringLiteral(".pos"));
        ASSERT_TRUE(position.write(2));
    }
    TestCloudService service;
    bool fresh = false;
    ASSERT_TRUE(service.rules().loadRules(RULE_SET, fresh) && service.rules().loadMachine(STORE, true));
    QString const half = versionFolder(service, 702, 302);
    QDir().mkpath(half);
    writeSource(QStringLiteral("stale"), "stale");
    QFile::copy(gSuite->dir.path() + QStringLiteral("/source/stale"), half + QStringLiteral("/stale"));
    // The third was begun too when the run broke off.
    QString const begun = versionFolder(service, 703, 303);
    QDir().mkpath(begun);
    QFile::copy(gSuite->dir.path() + QStringLiteral("/source/stale"), begun + QStringLiteral("/metadata"));

    ASSERT_TRUE(service.start());
    EXPECT_TRUE(waitUntil([&] {
        return batchFiles().isEmpty() && QFileInfo::exists(versionFolder(service, 703, 303) + QStringLiteral("/db_entries"));
    })) << batchFiles().join(QLatin1Char(' ')).toStdString();
    // The first was done before the kill and is not asked for again; the
    // second is sent again into a clean folder, then the third.
    EXPECT_EQ(gSuite->repository.asked(objectText(301)), 0) << gSuite->dir.path().toStdString();
    EXPECT_EQ(gSuite->repository.asked(objectText(302)), 1);
    EXPECT_EQ(gSuite->repository.asked(objectText(303)), 1);
    EXPECT_FALSE(QFileInfo::exists(half + QStringLiteral("/stale")));
    EXPECT_EQ(readAll(half + QStringLiteral("/Data_data")), QByteArray("302"));
    EXPECT_EQ(readAll(begun + QStringLiteral("/Data_data")), QByteArray("303"));
    EXPECT_NE(readAll(begun + QStringLiteral("/metadata")), QByteArray("stale"));
    EXPECT_FALSE(QFileInfo::exists(batch + QStringLiteral(".pos")));
    service.stop();
}

TEST_F(CloudCopyTest, AWrongAccountSuspendsTheLocationAndKeepsTheBatchUntilItCanLogIn)
{
    QString const credentials = Quarn::FixedPath::config() + QStringLiteral("/credentials/cloud-copy.cfg");
    QByteArray const original = readAll(credentials);
    ASSERT_FALSE(original.isEmpty());
    XmlList secrets;
    ASSERT_TRUE(secrets.fromBinary(original));
    XmlList wrong = secrets;
    wrong.set(QStringLiteral("Password"), QStringLiteral("not-the-password"), XmlList::eSetModify);
    {
        QFile file(credentials);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(wrong.toBinary());
    }
    TestCloudService service;
    ASSERT_TRUE(service.start());
    std::uint64_t sequence = 800;
    for (std::uint64_t object : {401u, 402u, 403u}) {
        gSuite->repository.put(objectText(object), writeSource(QStringLiteral("v%1").arg(object), "kept"));
        QByteArray const record = versionRecord(++sequence, object, QStringLiteral("/data/kept%1").arg(object));
        MdEventPtr const event = makeEvent(record.constData(), static_cast<unsigned>(record.size()));
        ASSERT_TRUE(service.file(*event, object));
    }
    EXPECT_TRUE(waitUntil([] {
        return logged(QStringLiteral("Cloud Storage"),
                      QStringLiteral("Failed login to cloud: %1s, application: %2s, please check your cloud "
                                     "configuration")) &&
               logged(QStringLiteral("Cloud Storage"), QStringLiteral("Invalid settings received for cloud backup")) &&
               logged(QStringLiteral("Cloud Storage"),
                      QStringLiteral("Cloud connection failure, processing will be temporarily suspended for cloud "
                                     "%1s, application %2s, please review cloud configuration."));
    }));
    // Nothing was copied and the batch is kept; the failed batch's status
    // has both the connection and the broken-request bits.
    EXPECT_EQ(batchFiles().size(), 1);
    EXPECT_EQ(gSuite->repository.asked(objectText(401)), 0);
    boost::shared_ptr<CloudRec> const rec = service.locationRecord(false);
    ASSERT_TRUE(rec);
    EXPECT_TRUE(waitUntil([&] { return rec->lastFailure() != 0; }));
    unsigned const status = rec->lastFailure();
    EXPECT_EQ(status & 0x24u, 0x24u) << std::hex << status;
    EXPECT_EQ(status & 0x44u, 0x44u) << std::hex << status;
    EXPECT_GE(rec->suspensions(), 1u);
    {
        QFile file(credentials);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(original);
    }
    // Once the account is right again the suspended location gets its batch.
    EXPECT_TRUE(waitUntil([&] {
        return batchFiles().isEmpty() && QFileInfo::exists(versionFolder(service, 803, 403) + QStringLiteral("/db_entries"));
    })) << batchFiles().join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(gSuite->repository.asked(objectText(401)), 1);
    service.stop();
}

// quarncloud stopped under a full batch: the login cannot connect, the
// location is suspended with a warning and the batch kept; once the cloud
// runs again on its port (and the suspension, "SuspendMins" 0, is over) the
// batch goes through.
TEST_F(CloudCopyTest, AStoppedCloudSuspendsTheLocationAndTheBatchGoesThroughOnceItRunsAgain)
{
    TestCloudService service;
    ASSERT_TRUE(service.start());
    boost::shared_ptr<CloudRec> const rec = service.locationRecord();
    ASSERT_TRUE(rec);
    unsigned const suspensions = rec->suspensions();
    int const mark = logMark();
    CloudBack back;
    gSuite->cloud->stop();
    std::uint64_t sequence = 1100;
    for (std::uint64_t object : {1101u, 1102u, 1103u}) {
        gSuite->repository.put(objectText(object), writeSource(QStringLiteral("v%1").arg(object), "after the outage"));
        QByteArray const record = versionRecord(++sequence, object, QStringLiteral("/data/outage%1").arg(object));
        MdEventPtr const event = makeEvent(record.constData(), static_cast<unsigned>(record.size()));
        ASSERT_TRUE(service.file(*event, object));
    }
    EXPECT_TRUE(waitUntil([&] {
        return logged(QStringLiteral("Cloud Storage"),
                      QStringLiteral("Failed to connect to cloud: %1s, application: %2s, please check your cloud "
                                     "configuration"),
                      eLogLevelFailure, mark) &&
               logged(QStringLiteral("Cloud Storage"),
                      QStringLiteral("Cloud connection failure, processing will be temporarily suspended for cloud "
                                     "%1s, application %2s, please review cloud configuration."),
                      eLogLevelWarning, mark) &&
               rec->suspensions() > suspensions;
    }));
    EXPECT_EQ(rec->lastFailure() & 0x24u, 0x24u) << std::hex << rec->lastFailure();
    EXPECT_EQ(batchFiles().size(), 1);
    EXPECT_EQ(gSuite->repository.asked(objectText(1101)), 0);

    ASSERT_TRUE(gSuite->cloud->restart());
    EXPECT_TRUE(waitUntil([&] {
        return batchFiles().isEmpty() &&
               QFileInfo::exists(versionFolder(service, 1103, 1103) + QStringLiteral("/db_entries"));
    })) << batchFiles().join(QLatin1Char(' ')).toStdString();
    for (std::uint64_t object : {1101u, 1102u, 1103u}) {
        EXPECT_EQ(readAll(versionFolder(service, object, object) + QStringLiteral("/Data_data")),
                  QByteArray("after the outage"))
            << object;
        EXPECT_EQ(gSuite->repository.asked(objectText(object)), 1) << object;
    }
    service.stop();
}

TEST_F(CloudCopyTest, PartialBatchesOfTwoLocationsCloseByTheirOwnTimersAndBothGetTheVersion)
{
    {
        Quarn::ConfigLocal config(QStringLiteral("cloud.cfg"));
        config.set(QStringLiteral("BatchIntervalSecs"), 1u, XmlList::eSetModify);
        ASSERT_TRUE(config.save());
    }
    TestCloudService service;
    ASSERT_TRUE(service.start(TWO_LOCATIONS));
    gSuite->repository.put(objectText(501), writeSource(QStringLiteral("v501"), "on both"));
    QByteArray const record = versionRecord(901, 501, QStringLiteral("/data/both"), TWO_LOCATIONS);
    MdEventPtr const event = makeEvent(record.constData(), static_cast<unsigned>(record.size()));
    ASSERT_TRUE(service.file(*event, 501));
    // One event is no full batch: each location's own timer closes its part.
    QString const relative = CloudReceiver::cloudVersionPath(objectText(501), 901, service.rules().filterType(STORE), 1);
    QString const second = QFileInfo(cloudRoot()).path() + QLatin1String("/../") + SECOND_APPLICATION +
                           QLatin1Char('/') + cloudtest::USER + QLatin1Char('/') + relative;
    EXPECT_TRUE(waitUntil([&] {
        return QFileInfo::exists(cloudRoot() + QLatin1Char('/') + relative + QStringLiteral("/db_entries")) &&
               QFileInfo::exists(second + QStringLiteral("/db_entries")) && batchFiles().isEmpty();
    })) << second.toStdString() << " " << batchFiles().join(QLatin1Char(' ')).toStdString() << " "
        << QDir(Quarn::FixedPath::catalogStoreCloudEvents()).entryList(QDir::Files).join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(readAll(second + QStringLiteral("/Data_data")), QByteArray("on both"));
    EXPECT_EQ(gSuite->repository.asked(objectText(501)), 2);
    service.stop();
    Quarn::ConfigLocal config(QStringLiteral("cloud.cfg"));
    config.remove(QStringLiteral("BatchIntervalSecs"));
    config.save();
}

TEST_F(CloudCopyTest, TheStoreSendsTheFamilyIdOfACloudBoundVersionAsItsExtraData)
{
    MdRules rules;
    bool fresh = false;
    ASSERT_TRUE(rules.loadRules(RULE_SET, fresh));
    ASSERT_TRUE(rules.loadMachine(STORE, true));
    ASSERT_FALSE(rules.cloudLocations(STORE).isEmpty());
    ASSERT_TRUE(rules.cloudLocations(2).isEmpty());

    auto record = [](unsigned store, int type, std::uint64_t sequence, bool previous) {
        QByteArray const header = CatalogTest::eventHeader(type, store, sequence, handle(0x51),
                                                           previous ? handle(0x50) : QByteArray(32, '\0'), RULE_SET,
                                                           {5});
        AlignedPackBuffer buffer;
        buffer.append(header.constData(), static_cast<unsigned>(header.size()));
        buffer.append(QStringLiteral("/data/family"));
        buffer.append(QStringLiteral("alice"));
        buffer.append(QStringLiteral("editor"));
        RepMetadata metadata = CatalogTest::fileMetadata();
        metadata.setType(RepMetadata::eBackup);
        metadata.serialize(buffer);
        return CatalogTest::packed(buffer);
    };
    auto bytes = [](std::uint64_t family) {
        QByteArray out(8, '\0');
        qToLittleEndian<quint64>(family, out.data());
        return out;
    };
    struct Case {
        char const* what;
        unsigned store;
        int type;
        bool previous;
        int hitAt;  // the search attempt that finds the family (0: none)
        QByteArray extra;
        int searches;
        int commits;
    } const cases[] = {
        {"new object: its own sequence", STORE, MdEvent::eVersion, false, 0, bytes(70), 0, 0},
        {"previous found at once", STORE, MdEvent::eVersion, true, 1, bytes(4242), 1, 0},
        {"found after one commit", STORE, MdEvent::eVersionResync, true, 2, bytes(4242), 2, 1},
        {"never found: its own sequence", STORE, MdEvent::eVersionWeak, true, 0, bytes(70), 2, 1},
        {"store not sent to a cloud", 2, MdEvent::eVersion, true, 1, QByteArray(), 0, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray const data = record(c.store, c.type, 70, c.previous);
        MdEventPtr const event = makeEvent(data.constData(), static_cast<unsigned>(data.size()));
        ASSERT_TRUE(event && event->isValid());
        int searches = 0;
        int commits = 0;
        QByteArray const extra = EventManager::cloudExtraData(
            *event, rules,
            [&](std::uint64_t& family, VersionEvent const& version) {
                ++searches;
                EXPECT_EQ(version.prevObjId(), objectText(0x50));
                if (searches != c.hitAt)
                    return false;
                family = 4242;
                return true;
            },
            [&] { ++commits; });
        EXPECT_EQ(extra.toHex(), c.extra.toHex());
        EXPECT_EQ(searches, c.searches);
        EXPECT_EQ(commits, c.commits);
    }
    // A snapshot event carries none.
    QByteArray const snapshot = CatalogTest::snapshotRecord(STORE, 71, 1, 1, 1);
    MdEventPtr const event = makeEvent(snapshot.constData(), static_cast<unsigned>(snapshot.size()));
    ASSERT_TRUE(event);
    EXPECT_TRUE(EventManager::cloudExtraData(*event, rules, {}, {}).isEmpty());
}

TEST_F(CloudCopyTest, ABatchOfAnUnknownLocationKeepsItsEventsInTheEventFile)
{
    TestCloudService service;
    boost::shared_ptr<CloudRec> rec = service.serviceRecs()->record(99, true);
    ASSERT_TRUE(rec && rec->valid());
    QByteArray const record = versionRecord(950, 601, QStringLiteral("/data/unknown"));
    ASSERT_TRUE(rec->eventList()->write(CloudReceiver::eventRecord(record, MdEvent::eVersion, 601, 0)));
    ++rec->miEventCount;
    EXPECT_FALSE(service.queueVersionBatch(rec));
    EXPECT_EQ(rec->miEventCount, 1);
    EXPECT_TRUE(QDir(Quarn::FixedPath::catalogStoreCloudEvents())
                    .entryList({QStringLiteral("cloudtmp_99_*")}, QDir::Files)
                    .isEmpty());
    EXPECT_GT(QFileInfo(rec->eventPath()).size(), 0);
}

TEST_F(CloudCopyTest, ABatchWhoseFileIsGoneIsDroppedAndTheNextOneIsCopied)
{
    TestCloudService service;
    ASSERT_TRUE(service.start());
    unsigned const key = service.cloudIndex(CloudLocation(QStringLiteral("nirvanix"), cloudtest::APPLICATION));
    boost::shared_ptr<CloudRec> rec = service.serviceRecs()->record(key, true);
    AlignedPackBuffer pack;
    bool wasEmpty = false;
    ASSERT_TRUE(rec->addEvent(wasEmpty, CloudWriter::batchRecord(pack, QStringLiteral("cloudtmp_%1_0.gone").arg(key),
                                                                 QStringLiteral("nirvanix"), cloudtest::APPLICATION)));
    service.notifyPool();
    gSuite->repository.put(objectText(701), writeSource(QStringLiteral("v701"), "after the gone one"));
    std::uint64_t sequence = 960;
    for (std::uint64_t object : {701u, 702u, 703u}) {
        if (object != 701)
            gSuite->repository.put(objectText(object), writeSource(QStringLiteral("v%1").arg(object), "after"));
        QByteArray const record = versionRecord(++sequence, object, QStringLiteral("/data/after%1").arg(object));
        MdEventPtr const event = makeEvent(record.constData(), static_cast<unsigned>(record.size()));
        ASSERT_TRUE(service.file(*event, object));
    }
    EXPECT_TRUE(waitUntil([&] {
        return batchFiles().isEmpty() && QFileInfo::exists(versionFolder(service, 963, 703) + QStringLiteral("/db_entries"));
    }));
    EXPECT_TRUE(waitUntil([] {
        return logged(QStringLiteral("Cloud Storage"), QStringLiteral("Event file %1s does not exist, batch discarded."));
    }));
    // The copy releases the batch's event once it has copied it, after the
    // version's folder is written.
    EXPECT_TRUE(waitUntil([&] { return rec->availableCount() == 0; })) << rec->availableCount();
    service.stop();
}

TEST_F(CloudCopyTest, EveryVersionOfTwoBatchesLandsWhateverSlashesItsIdTextHolds)
{
    // Base64 id texts may begin with '/' or '+' or hold a '/' further on;
    // two batches of three hold one of each beside plain ones.
    std::uint64_t const objects[] = {252u, 1201u, 248u, 0xF003u, 255u, 1202u};
    ASSERT_TRUE(objectText(252).startsWith(QLatin1Char('/')));
    ASSERT_TRUE(objectText(248).startsWith(QLatin1Char('+')));
    ASSERT_GT(objectText(0xF003).indexOf(QLatin1Char('/')), 0);
    ASSERT_TRUE(objectText(255).startsWith(QLatin1Char('/')));
    TestCloudService service;
    ASSERT_TRUE(service.start());
    std::uint64_t sequence = 1200;
    for (std::uint64_t object : objects) {
        gSuite->repository.put(objectText(object),
                               writeSource(QStringLiteral("v%1").arg(object), QByteArray::number(object)));
        QByteArray const record = versionRecord(++sequence, object, QStringLiteral("/data/slash%1").arg(object));
        MdEventPtr const event = makeEvent(record.constData(), static_cast<unsigned>(record.size()));
        ASSERT_TRUE(service.file(*event, object));
    }
    // Both batches are done with only once every version is in the cloud.
    EXPECT_TRUE(waitUntil([] { return batchFiles().isEmpty(); })) << batchFiles().join(QLatin1Char(' ')).toStdString();
    sequence = 1200;
    int landed = 0;
    for (std::uint64_t object : objects) {
        QString const folder = versionFolder(service, ++sequence, object);
        EXPECT_FALSE(folder.contains(QStringLiteral("//"))) << folder.toStdString();
        if (QFileInfo::exists(folder + QStringLiteral("/db_entries")) &&
            readAll(folder + QStringLiteral("/Data_data")) == QByteArray::number(object))
            ++landed;
        else
            ADD_FAILURE() << "not in the cloud: " << objectText(object).toStdString();
        EXPECT_EQ(gSuite->repository.asked(objectText(object)), 1) << objectText(object).toStdString();
    }
    EXPECT_EQ(landed, 6);
    service.stop();
}

TEST_F(CloudCopyTest, AVersionTheCloudRefusedIsSentAgainAndItsWholeBatchLands)
{
    TestCloudService service;
    ASSERT_TRUE(service.start());
    // The first of three versions refused (no position noted yet), and the
    // middle one (the first one's position noted).
    struct Case {
        std::uint64_t first;
        std::uint64_t refused;
    } const cases[] = {{1311, 1311}, {1301, 1302}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.refused);
        std::uint64_t const objects[] = {c.first, c.first + 1, c.first + 2};
        // A file where the refused version's sequence folder belongs: the
        // cloud refuses that version while the others land.
        QString const blocker = QFileInfo(versionFolder(service, c.refused, c.refused)).path();
        QDir().mkpath(QFileInfo(blocker).path());
        {
            QFile file(blocker);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("in the way");
        }
        for (std::uint64_t object : objects) {
            gSuite->repository.put(objectText(object),
                                   writeSource(QStringLiteral("v%1").arg(object), QByteArray::number(object)));
            QByteArray const record = versionRecord(object, object, QStringLiteral("/data/refused%1").arg(object));
            MdEventPtr const event = makeEvent(record.constData(), static_cast<unsigned>(record.size()));
            ASSERT_TRUE(service.file(*event, object));
        }
        // The refusal comes as the cloud's answer, and the attempt runs on
        // past the refused version, or as a connection the cloud closed
        // before its answer was read, and the attempt ends there. Either
        // way the batch is tried again while the cloud still refuses.
        ASSERT_TRUE(waitUntil([&] { return gSuite->repository.asked(objectText(c.refused)) >= 2; }));
        ASSERT_TRUE(QFile::remove(blocker));
        EXPECT_TRUE(waitUntil([] { return batchFiles().isEmpty(); }))
            << batchFiles().join(QLatin1Char(' ')).toStdString();
        for (std::uint64_t object : objects) {
            QString const folder = versionFolder(service, object, object);
            EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/db_entries"))) << folder.toStdString();
            EXPECT_EQ(readAll(folder + QStringLiteral("/Data_data")), QByteArray::number(object))
                << folder.toStdString();
        }
        EXPECT_GE(gSuite->repository.asked(objectText(c.refused)), 2);
    }
    service.stop();
}

TEST_F(CloudCopyTest, ACloudLostInTheMiddleOfABatchEndsTheAttemptAndTheBatchResumesOnceItIsBack)
{
    TestCloudService service;
    ASSERT_TRUE(service.start());
    boost::shared_ptr<CloudRec> const rec = service.locationRecord();
    ASSERT_TRUE(rec);
    unsigned const suspensions = rec->suspensions();
    CloudBack back;
    std::uint64_t const objects[] = {1501, 1502, 1503};
    gSuite->repository.hold(objectText(1503));
    for (std::uint64_t object : objects) {
        gSuite->repository.put(objectText(object),
                               writeSource(QStringLiteral("v%1").arg(object), QByteArray::number(object)));
        QByteArray const record = versionRecord(object, object, QStringLiteral("/data/lost%1").arg(object));
        MdEventPtr const event = makeEvent(record.constData(), static_cast<unsigned>(record.size()));
        ASSERT_TRUE(service.file(*event, object));
    }
    // A file is finished when the next one begins: the first is whole
    // once the second is under way. The cloud goes then, and the rest of
    // the batch reaches a receiver whose cloud calls find no one there.
    ASSERT_TRUE(gSuite->repository.waitHeld(60));
    ASSERT_TRUE(waitUntil([&] {
        return QFileInfo::exists(versionFolder(service, 1501, 1501) + QStringLiteral("/db_entries"));
    }));
    gSuite->cloud->stop();
    gSuite->repository.release(false);
    EXPECT_TRUE(waitUntil([&] { return rec->suspensions() > suspensions; }));
    EXPECT_EQ(rec->lastFailure() & 0x24u, 0x24u) << std::hex << rec->lastFailure();
    // The batch is kept with its position at the first version.
    QStringList const kept = batchFiles();
    ASSERT_EQ(kept.size(), 2) << kept.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(kept.at(1), kept.at(0) + QStringLiteral(".pos"));

    ASSERT_TRUE(gSuite->cloud->restart());
    EXPECT_TRUE(waitUntil([] { return batchFiles().isEmpty(); })) << batchFiles().join(QLatin1Char(' ')).toStdString();
    for (std::uint64_t object : objects) {
        QString const folder = versionFolder(service, object, object);
        EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/db_entries"))) << folder.toStdString();
        EXPECT_EQ(readAll(folder + QStringLiteral("/Data_data")), QByteArray::number(object)) << folder.toStdString();
    }
    EXPECT_GE(gSuite->repository.asked(objectText(1502)), 2);
    service.stop();
}

TEST_F(CloudCopyTest, AVersionWhoseRulesCannotBeLoadedIsKeptThenGivenUpWhileTheRestLand)
{
    TestCloudService service;
    ASSERT_TRUE(service.start());
    int const mark = logMark();
    std::uint64_t sequence = 1400;
    for (std::uint64_t object : {1401u, 1402u, 1403u}) {
        gSuite->repository.put(objectText(object),
                               writeSource(QStringLiteral("v%1").arg(object), QByteArray::number(object)));
        // The middle one names a rule set nobody wrote.
        QByteArray const record = versionRecord(++sequence, object, QStringLiteral("/data/norules%1").arg(object),
                                                object == 1402 ? 4242u : RULE_SET);
        MdEventPtr const event = makeEvent(record.constData(), static_cast<unsigned>(record.size()));
        ASSERT_TRUE(service.file(*event, object));
    }
    // Kept twice, then given up with its entry; the others of its batch
    // land at the first attempt.
    EXPECT_TRUE(waitUntil([mark] {
        return logged(QStringLiteral("Cloud Storage"),
                      QStringLiteral("Version of store %1i, path %2s, object %3s was not copied to cloud %4s, "
                                     "application %5s after %6i attempts and has been given up"),
                      0, mark);
    }));
    EXPECT_TRUE(waitUntil([] { return batchFiles().isEmpty(); })) << batchFiles().join(QLatin1Char(' ')).toStdString();
    for (std::uint64_t object : {1401u, 1403u}) {
        EXPECT_EQ(readAll(versionFolder(service, object, object) + QStringLiteral("/Data_data")),
                  QByteArray::number(object));
        EXPECT_EQ(gSuite->repository.asked(objectText(object)), 1);
    }
    EXPECT_EQ(gSuite->repository.asked(objectText(1402)), 0);
    EXPECT_FALSE(QFileInfo::exists(versionFolder(service, 1402, 1402)));
    service.stop();
}
