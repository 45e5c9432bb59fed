// The version manager against real search servers: the fast version and
// retention servers and the multi-index server that answers the family
// searches, as the store runs them. The rules are the compiler's for the
// fixture network's master.
#include "replication/catalogstore/service/version/version.h"
#include "replication/catalogstore/versionmanager.h"

#include "catalogtest.h"

#include "baselibrary/lucenechildmanager.h"
#include "baselibrary/tests/fakeserver.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using Command = Quarn::LuceneComm::Command;
using Reply = Quarn::LuceneComm::Reply;
using QuarnTest::ServerProcess;

namespace {

class Owner : public Quarn::LuceneChildManager {
public:
    bool commitAll() override { return true; }
};

// Rule set 1 as the fixture has it (Linux stores), rule set 2 with every
// store's machine of operating-system type 1.
unsigned const LINUX_RULES = 1;
unsigned const CASELESS_RULES = 2;

struct SuiteS {
    CatalogTest::MasterContext master;
    ServerProcess multi;
    ServerProcess version;
    ServerProcess retention;
    bool ready = false;
};

std::unique_ptr<SuiteS> gSuite;

bool createIndex(unsigned kind, unsigned port, QString const& mode)
{
    MdDbIndexConfig const config;
    Quarn::LuceneComm opener;
    QuarnTest::TestWait wait;
    Command create;
    create.addIndexList(mode, {config.firstIndex(kind)});
    return opener.connect(wait, MdDbFields().fieldOptions(kind), port, false) && opener.indexSelect(wait, create, true) &&
           opener.lastStatus() == Quarn::LuceneComm::eStatusSuccess && opener.indexClose(wait, true);
}

void setUpSuite()
{
    gSuite = std::make_unique<SuiteS>();
    SuiteS& suite = *gSuite;
    if (!suite.master.isValid() || !ServerProcess::available() || !QDir().mkpath(Quarn::FixedPath::config()) ||
        !QDir().mkpath(Quarn::FixedPath::catalogStoreSaves()))
        return;
    for (ServerProcess* server : {&suite.multi, &suite.version, &suite.retention})
        server->roots({Quarn::FixedPath::catalogStoreSaves()});
    if (!suite.multi.start({}) || !suite.version.start({QStringLiteral("-m"), QStringLiteral("-c"), QStringLiteral("1")}) ||
        !suite.retention.start({QStringLiteral("-m"), QStringLiteral("-c"), QStringLiteral("1")}))
        return;
    QFile::remove(Quarn::FixedPath::config() + QStringLiteral("/catalogstore.cfg"));
    Quarn::ConfigLocal config(MdDbIndexConfig::CONFIG_FILE);
    config.set(QStringLiteral("MultiPort"), suite.multi.port(), Quarn::XmlList::eSetModify);
    config.set(QStringLiteral("SlowRetentionPort"), suite.multi.port(), Quarn::XmlList::eSetModify);
    config.set(QStringLiteral("VersionPort"), suite.version.port(), Quarn::XmlList::eSetModify);
    config.set(QStringLiteral("FastRetentionPort"), suite.retention.port(), Quarn::XmlList::eSetModify);
    // As the store starts: the indexes are made through the slow server,
    // then the fast servers keep their writers.
    suite.ready = config.save() && createIndex(eMultiVersionDb, suite.multi.port(), QStringLiteral("C")) &&
                  createIndex(eSlowRetentionDb, suite.multi.port(), QStringLiteral("C")) &&
                  createIndex(eVersionDb, suite.version.port(), QStringLiteral("WU")) &&
                  createIndex(eFastRetentionDb, suite.retention.port(), QStringLiteral("WU")) &&
                  CatalogTest::writeRuleSet(LINUX_RULES) &&
                  CatalogTest::writeRuleSet(CASELESS_RULES, [](Quarn::XmlList& replay) {
                      replay = CatalogTest::editStanzas(
                          replay, QStringLiteral("ReplayStream"), QStringLiteral("ReplayId"),
                          [](QString const&, Quarn::XmlList& stream) {
                              CatalogTest::editList(stream, QStringLiteral("SourceMachine"), [](Quarn::XmlList& machine) {
                                  machine.set(QStringLiteral("OsType"), 1u, Quarn::XmlList::eSetModify);
                              });
                          });
                  });
}

// A version event of store 1 under rule 5: object `object`, previous
// `previous` (0 for a new file).
QByteArray versionBytes(int type, std::uint64_t sequence, std::uint64_t object, std::uint64_t previous,
                        QString const& path)
{
    QByteArray const header =
        CatalogTest::eventHeader(type, 1, sequence, CatalogTest::handleBytes(object, 1),
                                 previous == 0 ? QByteArray(32, '\0') : CatalogTest::handleBytes(previous, 1), 7, {5});
    AlignedPackBuffer buffer;
    buffer.append(header.constData(), static_cast<unsigned>(header.size()));
    buffer.append(path);
    buffer.append(QStringLiteral("alice"));
    buffer.append(QStringLiteral("editor"));
    CatalogTest::fileMetadata().serialize(buffer);
    return CatalogTest::packed(buffer);
}

class VersionManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { setUpSuite(); }
    static void TearDownTestSuite() { gSuite.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(gSuite && gSuite->master.isValid());
        if (!gSuite->ready)
            GTEST_SKIP() << "No Java or no search server in this build";
        mpoManager = std::make_unique<VersionManager>(&moOwner);
        ASSERT_TRUE(mpoManager->connect());
        ASSERT_TRUE(moSlow.indexAndPort(boost::make_shared<Quarn::MsgCondition>(), MdDbIndexConfig(), eMultiVersionDb));
    }

    void useRules(unsigned ruleSet)
    {
        bool newRules = false;
        ASSERT_TRUE(moRules.loadRules(ruleSet, newRules));
        ASSERT_TRUE(moRules.loadMachine(1, false));
    }

    // Runs createVersion over an event; the family id and result.
    int create(unsigned long long& family, QByteArray const& bytes)
    {
        VersionEvent event(bytes.constData(), static_cast<unsigned>(bytes.size()));
        EXPECT_TRUE(event.isValid());
        bool byCount = false;
        int const result = mpoManager->createVersion(family, byCount, event, moRules);
        EXPECT_EQ(moOwner.processingLucene(), false);
        return result;
    }

    // The version records of an object id, read after a commit.
    QList<Reply> versions(std::uint64_t object)
    {
        EXPECT_TRUE(mpoManager->commitAll());
        Command query;
        query.addField(QStringLiteral("RecordType"), static_cast<unsigned>(MdDbFields::eVersion), QString());
        query.addField(QStringLiteral("ObjId"), MdEvent::handleText(CatalogTest::handleBytes(object, 1)), QString());
        query.resultsPerPage(100);
        query.addReturn();
        Reply reply;
        QList<Reply> results;
        if (moSlow.searchCommand(reply, query, true) && reply.matches() != 0)
            moSlow.searchResultList(results, reply, true);
        moSlow.closeIndex();
        return results;
    }

    static unsigned long long family(Reply const& record)
    {
        bool found = false;
        return record.field(&found, QStringLiteral("FamilyId")).toULongLong();
    }

    CatalogTest::TraceFile moTrace;
    Owner moOwner;
    MdRules moRules;
    MdDb moSlow;
    std::unique_ptr<VersionManager> mpoManager;
};

} // namespace

TEST_F(VersionManagerTest, NewObjectStartsItsOwnFamilyAndRetiresNothing)
{
    useRules(LINUX_RULES);
    unsigned long long familyId = 0;
    QByteArray const bytes = versionBytes(MdEvent::eVersion, 1001, 0x1001, 0, QStringLiteral("/data/new.txt"));
    EXPECT_EQ(create(familyId, bytes), VersionManager::eCreated);
    EXPECT_EQ(familyId, 1001u);
    QList<Reply> const written = versions(0x1001);
    ASSERT_EQ(written.size(), 1);
    EXPECT_EQ(family(written.first()), 1001u);
    VersionEvent event(bytes.constData(), static_cast<unsigned>(bytes.size()));
    EXPECT_TRUE(mpoManager->retireVersions(event));
    EXPECT_EQ(moTrace.count(QStringLiteral("Not looking for versions to retire for new object")), 1);
    EXPECT_EQ(moTrace.count(QStringLiteral("Error getting/creating unique metadata id")), 0);
}

TEST_F(VersionManagerTest, PreviousVersionFoundAfterTheCommitAndRetry)
{
    useRules(LINUX_RULES);
    unsigned long long first = 0;
    ASSERT_EQ(create(first, versionBytes(MdEvent::eVersion, 2001, 0x2001, 0, QStringLiteral("/data/a.txt"))),
              VersionManager::eCreated);
    // Not committed: the first search misses, the commit makes it findable.
    // A search server that has already made it visible by itself, as a slow
    // machine lets it, finds it at once.
    unsigned long long second = 0;
    EXPECT_EQ(create(second, versionBytes(MdEvent::eVersion, 2002, 0x2002, 0x2001, QStringLiteral("/data/a.txt"))),
              VersionManager::eCreated);
    EXPECT_EQ(second, 2001u);
    int const missed = moTrace.count(QStringLiteral("Error getting/creating unique metadata id"));
    EXPECT_LE(missed, 1);
    ASSERT_EQ(versions(0x2002).size(), 1);
    EXPECT_EQ(family(versions(0x2002).first()), 2001u);
    // A previous object never written: two misses, a family of its own.
    unsigned long long orphan = 0;
    EXPECT_EQ(create(orphan, versionBytes(MdEvent::eVersion, 2003, 0x2003, 0x2999, QStringLiteral("/data/b.txt"))),
              VersionManager::eCreated);
    EXPECT_EQ(orphan, 2003u);
    EXPECT_EQ(moTrace.count(QStringLiteral("Error getting/creating unique metadata id")), missed + 2);
}

TEST_F(VersionManagerTest, WeakVersionsKeepTheFamilyOnlyOnTheSamePath)
{
    struct CaseS {
        unsigned ruleSet;
        QString path;
        bool sameFamily;
    } const cases[] = {
        {LINUX_RULES, QStringLiteral("/data/Weak.txt"), true},
        {LINUX_RULES, QStringLiteral("/data/other.txt"), false},
        {LINUX_RULES, QStringLiteral("/data/weak.TXT"), false},
        {CASELESS_RULES, QStringLiteral("/data/weak.TXT"), true},
    };
    std::uint64_t next = 3000;
    for (CaseS const& item : cases) {
        SCOPED_TRACE((item.path + QStringLiteral(" rules ") + QString::number(item.ruleSet)).toStdString());
        useRules(item.ruleSet);
        std::uint64_t const base = next;
        next += 10;
        unsigned long long familyId = 0;
        ASSERT_EQ(create(familyId, versionBytes(MdEvent::eVersion, base, base, 0, QStringLiteral("/data/Weak.txt"))),
                  VersionManager::eCreated);
        ASSERT_TRUE(mpoManager->commitAll());
        QByteArray const bytes = versionBytes(MdEvent::eVersionWeak, base + 1, base + 1, base, item.path);
        VersionEvent event(bytes.constData(), static_cast<unsigned>(bytes.size()));
        bool byCount = false;
        EXPECT_EQ(mpoManager->createVersion(familyId, byCount, event, moRules), VersionManager::eCreated);
        EXPECT_EQ(familyId, item.sameFamily ? base : base + 1);
        EXPECT_EQ(event.treatAsNew(), !item.sameFamily);
        EXPECT_EQ(event.eventType(), item.sameFamily ? int(MdEvent::eVersionWeak) : int(MdEvent::eVersion));
        QList<Reply> const written = versions(base + 1);
        ASSERT_EQ(written.size(), 1);
        EXPECT_EQ(family(written.first()), familyId);
    }
}

TEST_F(VersionManagerTest, SetAttributesAndRepeatedResyncVersionsAreDiscarded)
{
    struct CaseS {
        unsigned ruleSet;
        int type;
        QString path;
        int result;
    } const cases[] = {
        // Only the attributes changed: same object, same path.
        {LINUX_RULES, MdEvent::eVersion, QStringLiteral("/data/Attr.txt"), VersionManager::eDiscarded},
        {CASELESS_RULES, MdEvent::eVersion, QStringLiteral("/data/attr.txt"), VersionManager::eDiscarded},
        // On a Linux store another case is another path: a new version.
        {LINUX_RULES, MdEvent::eVersion, QStringLiteral("/data/attr.txt"), VersionManager::eCreated},
        // A resync of an object already recorded, whatever its path.
        {LINUX_RULES, MdEvent::eVersionResync, QStringLiteral("/data/moved.txt"), VersionManager::eDiscarded},
    };
    std::uint64_t next = 4000;
    for (CaseS const& item : cases) {
        SCOPED_TRACE((item.path + QStringLiteral(" type ") + QString::number(item.type)).toStdString());
        useRules(item.ruleSet);
        std::uint64_t const base = next;
        next += 10;
        unsigned long long familyId = 0;
        ASSERT_EQ(create(familyId, versionBytes(MdEvent::eVersion, base, base, 0, QStringLiteral("/data/Attr.txt"))),
                  VersionManager::eCreated);
        ASSERT_TRUE(mpoManager->commitAll());
        EXPECT_EQ(create(familyId, versionBytes(item.type, base + 1, base, base, item.path)), item.result);
        EXPECT_EQ(familyId, base);
        EXPECT_EQ(versions(base).size(), item.result == VersionManager::eDiscarded ? 1 : 2);
    }
}

TEST_F(VersionManagerTest, UnreachableServerLeavesTheManagerUnconnected)
{
    QFile::copy(Quarn::FixedPath::config() + QStringLiteral("/catalogstore.cfg"),
                Quarn::FixedPath::config() + QStringLiteral("/catalogstore.cfg.saved"));
    {
        Quarn::ConfigLocal config(MdDbIndexConfig::CONFIG_FILE);
        config.set(QStringLiteral("SlowRetentionPort"), 1u, Quarn::XmlList::eSetModify);
        ASSERT_TRUE(config.save());
    }
    VersionManager manager(&moOwner);
    EXPECT_FALSE(manager.connect());
    EXPECT_FALSE(manager.isConnected());
    EXPECT_GE(moTrace.count(QStringLiteral("Version manager invalid retention database")), 1);
    QFile::remove(Quarn::FixedPath::config() + QStringLiteral("/catalogstore.cfg"));
    QFile::rename(Quarn::FixedPath::config() + QStringLiteral("/catalogstore.cfg.saved"),
                  Quarn::FixedPath::config() + QStringLiteral("/catalogstore.cfg"));
}

TEST_F(VersionManagerTest, TheServiceTakesOnlyVersionEvents)
{
    Version service;
    ASSERT_TRUE(service.setup());
    Quarn::Buffer extra;
    struct CaseS {
        int type;
        bool taken;
    } const cases[] = {
        {MdEvent::eVersionReleased, true},
        {MdEvent::eVersionDeduped, true},
    };
    for (CaseS const& item : cases) {
        QByteArray const bytes = CatalogTest::eventHeader(item.type, 1, 9001, CatalogTest::handleBytes(0x9001, 1),
                                                          QByteArray(32, '\0'), 7, {5});
        VersionEvent event(bytes.constData(), static_cast<unsigned>(bytes.size()));
        ASSERT_TRUE(event.isValid()) << item.type;
        EXPECT_EQ(service.processEvent(event, extra), item.taken) << item.type;
        EXPECT_FALSE(service.processing());
    }
    QByteArray const snapshot = CatalogTest::snapshotRecord(1, 9002, 1, 1, 3);
    SnapshotEvent taken(snapshot.constData(), static_cast<unsigned>(snapshot.size()));
    ASSERT_TRUE(taken.isValid());
    EXPECT_FALSE(service.processEvent(taken, extra));
    EXPECT_EQ(moTrace.count(QStringLiteral("Version service is not expecting file or snapshot events")), 1);
    EXPECT_TRUE(versions(0x9001).isEmpty());
    service.hook();
}

// A batch whose records a server refused to write, the records being sound
// (a server without the index open for writing), is not given up: its
// commit is not confirmed and the manager counts as lost, so that its owner
// connects again and writes the batch again, which then commits. Only the
// event of a record refused as malformed, which any server would refuse
// again, is given up.
TEST_F(VersionManagerTest, ABatchWhoseWritesAServerCouldNotCarryOutIsWrittenAgain)
{
    enum AnswerE { eRefuse, eMalformed, eTake };
    std::atomic<int> answer{eRefuse};
    QuarnTest::FakeServer fake([&answer](QByteArray const& command) -> QByteArray {
        QByteArray reply = QuarnTest::success(command);
        if (command.startsWith("IS("))
            reply.replace("St(\"T\")", "St(\"T0\")");
        if (command.startsWith("IA(") && answer == eRefuse)
            reply.replace("St(\"T\")", "St(\"FE\",\"no index of the selection is open for writing\")");
        if (command.startsWith("IA(") && answer == eMalformed)
            reply.replace("St(\"T\")", "St(\"FM\",\"value of field FileSize is too long\")");
        return reply;
    });
    ASSERT_TRUE(fake.tokenWritten());
    // The version server is the stand-in until the test ends.
    QString const configPath = Quarn::FixedPath::config() + QStringLiteral("/catalogstore.cfg");
    QFile::remove(configPath + QStringLiteral(".saved"));
    ASSERT_TRUE(QFile::copy(configPath, configPath + QStringLiteral(".saved")));
    std::unique_ptr<QString const, void (*)(QString const*)> const restore(&configPath, [](QString const* path) {
        QFile::remove(*path);
        QFile::rename(*path + QStringLiteral(".saved"), *path);
    });
    {
        Quarn::ConfigLocal config(MdDbIndexConfig::CONFIG_FILE);
        config.set(QStringLiteral("VersionPort"), fake.port(), Quarn::XmlList::eSetModify);
        ASSERT_TRUE(config.save());
    }
    useRules(LINUX_RULES);
    VersionManager manager(&moOwner);
    manager.queueWrites(true);
    ASSERT_TRUE(manager.connect());
    auto const write = [&](std::uint64_t object) {
        QByteArray const bytes = versionBytes(MdEvent::eVersion, object, object, 0, QStringLiteral("/data/held.txt"));
        VersionEvent event(bytes.constData(), static_cast<unsigned>(bytes.size()));
        unsigned long long familyId = 0;
        bool byCount = false;
        EXPECT_EQ(manager.createVersion(familyId, byCount, event, moRules), VersionManager::eCreated);
        return bytes;
    };

    write(0x5001);
    EXPECT_FALSE(manager.commitAll());
    EXPECT_TRUE(manager.takeRefusedEvents().isEmpty()) << "nothing is given up";
    EXPECT_FALSE(manager.connectionsValid()) << "the owner holds the batch and connects again";

    answer = eTake;
    manager.disconnect();
    ASSERT_TRUE(manager.connect());
    EXPECT_TRUE(manager.connectionsValid());
    manager.replaceWrites(true);
    write(0x5001);
    manager.replaceWrites(false);
    EXPECT_TRUE(manager.commitAll());
    EXPECT_TRUE(manager.takeRefusedEvents().isEmpty());

    answer = eMalformed;
    QByteArray const malformed = write(0x5002);
    EXPECT_TRUE(manager.commitAll());
    EXPECT_EQ(manager.takeRefusedEvents(), QList<QByteArray>{malformed});
    EXPECT_TRUE(manager.connectionsValid());
    manager.disconnect();
}
