// The cloud version manager against real version and retention servers: a
// version copied to a cloud gets a version record and retention records
// naming the cloud location by its id, found through the indexes; a location
// without an index writes nothing. The rules are the compiler's for the
// fixture network's master, whose store 1 copies to "Quarncloud"/"VaultApp".
#include "replication/catalogstore/cloudversionmanager/cloudversionmanager.h"

#include "replication/catalogstore/mddbfields.h"
#include "replication/catalogstore/mdevent.h"
#include "replication/catalogstore/mdrules.h"

#include "catalogtest.h"

#include "baselibrary/lucenechildmanager.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

using Command = Quarn::LuceneComm::Command;
using Reply = Quarn::LuceneComm::Reply;

namespace {

class Owner : public Quarn::LuceneChildManager {
public:
    bool commitAll() override { return true; }
};

// The version and fast retention servers with their indexes created.
class VersionServers {
public:
    VersionServers()
    {
        if (!QuarnTest::ServerProcess::available() || !QDir().mkpath(Quarn::FixedPath::config()) ||
            !QDir().mkpath(Quarn::FixedPath::catalogStoreSaves()))
            return;
        for (QuarnTest::ServerProcess* server : {&moVersion, &moRetention}) {
            server->roots({Quarn::FixedPath::catalogStoreSaves()});
            if (!server->start({QStringLiteral("-m")}))
                return;
        }
        QFile::remove(Quarn::FixedPath::config() + QStringLiteral("/catalogstore.cfg"));
        Quarn::ConfigLocal config(MdDbIndexConfig::CONFIG_FILE);
        config.set(QStringLiteral("VersionPort"), moVersion.port(), Quarn::XmlList::eSetModify);
        config.set(QStringLiteral("FastRetentionPort"), moRetention.port(), Quarn::XmlList::eSetModify);
        mbReady = config.save() && create(eVersionDb, moVersion.port()) && create(eFastRetentionDb, moRetention.port());
    }

    bool ready() const { return mbReady; }

private:
    static bool create(unsigned kind, unsigned port)
    {
        MdDbIndexConfig const config;
        Quarn::LuceneComm opener;
        QuarnTest::TestWait wait;
        Quarn::LuceneComm::Command create;
        create.addIndexList(QStringLiteral("C"), {config.firstIndex(kind)});
        return opener.connect(wait, MdDbFields().fieldOptions(kind), port, false) &&
               opener.indexSelect(wait, create, true) &&
               opener.lastStatus() == Quarn::LuceneComm::eStatusSuccess && opener.indexClose(wait, true);
    }

    QuarnTest::ServerProcess moVersion;
    QuarnTest::ServerProcess moRetention;
    bool mbReady = false;
};

struct SuiteS {
    CatalogTest::MasterContext master;
    VersionServers servers;
};

std::unique_ptr<SuiteS> gSuite;

class CloudVersionManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        gSuite = std::make_unique<SuiteS>();
        if (!gSuite->master.isValid())
            return;
        CatalogTest::writeRuleSet(suiRuleSet);
    }
    static void TearDownTestSuite() { gSuite.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(gSuite && gSuite->master.isValid());
        if (!gSuite->servers.ready())
            GTEST_SKIP() << "No Java or no search server in this build";
        bool newRules = false;
        ASSERT_TRUE(moRules.loadRules(suiRuleSet, newRules));
        ASSERT_TRUE(moRules.loadMachine(1, false));
        QFile::remove(Quarn::FixedPath::catalogStoreSaves() + QStringLiteral("/cloudlocationmap.cfg"));
    }

    // The records of the kind's index with that location id, object id and
    // event sequence number.
    static QList<Reply> find(unsigned kind, std::uint32_t locationId, QString const& objectId,
                             unsigned long long sequence)
    {
        MdDb db(boost::make_shared<Quarn::MsgCondition>(), MdDbIndexConfig(), kind);
        Command query(MdDbFields().fieldOptions(kind));
        query.addField(QStringLiteral("StoreLocationId"), static_cast<unsigned>(locationId), QString());
        query.addField(QStringLiteral("ObjId"), objectId, QString());
        query.addField(QStringLiteral("EventSeqNum"), sequence, QString());
        query.resultsPerPage(100);
        query.addReturn();
        QList<Reply> results;
        Reply reply;
        if (!db.searchCommand(reply, query, true))
            return results;
        while (db.searchResultsLeft(reply) > 0 && db.searchResultList(results, reply, true))
            continue;
        return results;
    }

    static QString text(Reply const& reply, char const* field)
    {
        bool found = true;
        QString const value = reply.field(&found, QLatin1String(field));
        return found ? value : QStringLiteral("<missing>");
    }

    // A number field, written zero-padded by the index.
    static unsigned long long number(Reply const& reply, char const* field)
    {
        return text(reply, field).toULongLong();
    }

    // An event over the test's record bytes, which it reads in place.
    MdEventPtr event(std::uint64_t sequence)
    {
        mqRecord = CatalogTest::versionRecord(MdEvent::eVersion, 1, sequence, {2}, QStringLiteral("data/report.txt"),
                                              QByteArray(32, '\0'), CatalogTest::fileMetadata());
        return makeEvent(mqRecord.constData(), static_cast<unsigned>(mqRecord.size()));
    }

    static inline unsigned suiRuleSet = 700;
    QByteArray mqRecord;
    MdRules moRules;
    Owner moOwner;
};

} // namespace

TEST_F(CloudVersionManagerTest, AVersionCopiedToACloudGetsItsVersionAndRetentionRecords)
{
    CloudLocationHash map(CLOUD_LOCATION_MAP);
    ASSERT_EQ(map.create(CloudLocation(QStringLiteral("Quarncloud"), QStringLiteral("VaultApp")), false), 1u);

    CloudVersionManager manager(&moOwner);
    ASSERT_TRUE(manager.connect());
    manager.setLocation(QStringLiteral("Quarncloud"), QStringLiteral("VaultApp"));
    MdEventPtr const version = event(9001);
    ASSERT_TRUE(version && version->isValid());
    auto* const versionEvent = dynamic_cast<VersionEvent*>(version.get());
    ASSERT_NE(versionEvent, nullptr);
    Quarn::XmlList records = CatalogTest::newList();
    bool retireByCount = false;
    ASSERT_TRUE(manager.writeCloudRecords(records, *versionEvent, 9001, moRules, retireByCount));
    EXPECT_FALSE(moOwner.processingLucene());
    ASSERT_TRUE(manager.commitAll());

    Quarn::XmlList object;
    Quarn::XmlList retention;
    EXPECT_TRUE(records.get(object, QStringLiteral("Object")));
    EXPECT_TRUE(records.get(retention, QStringLiteral("Retention")));
    EXPECT_FALSE(object.isEmpty());
    EXPECT_FALSE(retention.isEmpty());

    QString const objectId = versionEvent->objId();
    QList<Reply> const versions = find(eVersionDb, 0x01000001u, objectId, 9001);
    ASSERT_EQ(versions.size(), 1);
    EXPECT_EQ(text(versions.at(0), "StoreName"), QStringLiteral("VaultApp"));
    EXPECT_EQ(number(versions.at(0), "StoreLocationId"), 0x01000001u);
    EXPECT_EQ(number(versions.at(0), "FamilyId"), 9001u);
    QList<Reply> const kept = find(eFastRetentionDb, 0x01000001u, objectId, 9001);
    ASSERT_FALSE(kept.isEmpty());
    for (Reply const& reply : kept)
        EXPECT_EQ(number(reply, "StoreLocationId"), 0x01000001u);
}

TEST_F(CloudVersionManagerTest, ALocationWithoutAnIndexWritesNothing)
{
    // The map has entries, so a look-up never allocates.
    CloudLocationHash map(CLOUD_LOCATION_MAP);
    ASSERT_EQ(map.create(CloudLocation(QStringLiteral("S3"), QStringLiteral("NightlyApp")), false), 1u);

    CloudVersionManager manager(&moOwner);
    ASSERT_TRUE(manager.connect());
    manager.setLocation(QStringLiteral("Quarncloud"), QStringLiteral("VaultApp"));
    MdEventPtr const version = event(9002);
    auto* const versionEvent = dynamic_cast<VersionEvent*>(version.get());
    ASSERT_NE(versionEvent, nullptr);
    Quarn::XmlList records = CatalogTest::newList();
    bool retireByCount = false;
    EXPECT_FALSE(manager.writeCloudRecords(records, *versionEvent, 9002, moRules, retireByCount));
    EXPECT_TRUE(records.isEmpty());
    ASSERT_TRUE(manager.commitAll());
    for (std::uint32_t id : {0x01000001u, 0x01000002u, 0u}) {
        EXPECT_TRUE(find(eVersionDb, id, versionEvent->objId(), 9002).isEmpty());
        EXPECT_TRUE(find(eFastRetentionDb, id, versionEvent->objId(), 9002).isEmpty());
    }
}
