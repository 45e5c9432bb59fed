// The recovery-point check over policy snapshot records in a real snapshot
// index, read through the multi-index server as the snapshot service reads
// it; the rules are the compiler's for the fixture network's master, with
// objectives the cases need.
#include "replication/catalogstore/rpoCheck.h"

#include "catalogtest.h"

#include "baselibrary/lucenechildmanager.h"

#include <QDateTime>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

using Command = Quarn::LuceneComm::Command;

namespace {

unsigned const RULE_SET = 31;
// The same, with a continuous-protection retention that cannot be read.
unsigned const UNREADABLE_RULE_SET = 32;
// The same, "nightly" renamed to a name of 65 characters.
unsigned const LONG_NAME_RULE_SET = 33;
// The compiler's rules as they stand: "recent" has the realtime objective of
// continuous protection.
unsigned const REALTIME_RULE_SET = 34;
QString const LONG_NAME = QStringLiteral("n").repeated(60) + QStringLiteral("ightl");

class Owner : public Quarn::LuceneChildManager {
public:
    bool commitAll() override { return true; }
};

// A check at a fixed time.
class FixedCheck : public RpoCheck {
public:
    unsigned muiNow = 0;

protected:
    unsigned currentTime() const override { return muiNow; }
};

struct SuiteS {
    CatalogTest::MasterContext master;
    CatalogTest::FastServers servers;
    QuarnTest::ServerProcess multi;
    bool ready = false;
};

std::unique_ptr<SuiteS> gSuite;

// "recent" (continuous, keeps the latest version) gets a point objective of
// 30 minutes; "nightly" (backup, 7 versions) keeps its day.
bool writeRules(unsigned ruleSet, QString const& retention)
{
    if (!CatalogTest::writeRuleSet(ruleSet))
        return false;
    QString const path = Quarn::FixedPath::rules(ruleSet) + QStringLiteral("/policyrules.cfg");
    Quarn::XmlList const policies = CatalogTest::editStanzas(
        CatalogTest::readList(path), QStringLiteral("Policy"), QStringLiteral("Policy"),
        [&retention](QString const& name, Quarn::XmlList& stanza) {
            if (name == QLatin1String("recent"))
                CatalogTest::editList(stanza, QStringLiteral("Cdp"), [&retention](Quarn::XmlList& cdp) {
                    cdp.set(QStringLiteral("RecoveryPointObjective"), QStringLiteral("30 Minutes"),
                            Quarn::XmlList::eSetModify);
                    if (!retention.isEmpty())
                        cdp.set(QStringLiteral("Retention"), retention, Quarn::XmlList::eSetModify);
                });
        });
    return CatalogTest::writeList(path, policies);
}

bool renameNightly(unsigned ruleSet)
{
    // The replay streams name their policies too.
    QFile replay(Quarn::FixedPath::rules(ruleSet) + QStringLiteral("/replayrules.cfg"));
    if (!replay.open(QIODevice::ReadOnly))
        return false;
    QByteArray text = replay.readAll();
    replay.close();
    text.replace("<item name=\"nightly\"", "<item name=\"" + LONG_NAME.toUtf8() + "\"");
    if (!CatalogTest::writeText(replay.fileName(), text))
        return false;
    QString const path = Quarn::FixedPath::rules(ruleSet) + QStringLiteral("/policyrules.cfg");
    return CatalogTest::writeList(
        path, CatalogTest::editStanzas(CatalogTest::readList(path), QStringLiteral("Policy"), QStringLiteral("Policy"),
                                       [](QString const& name, Quarn::XmlList& stanza) {
                                           if (name == QLatin1String("nightly"))
                                               stanza.set(QStringLiteral("Policy"), LONG_NAME,
                                                          Quarn::XmlList::eSetModify);
                                       }));
}

class RpoCheckTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        gSuite = std::make_unique<SuiteS>();
        SuiteS& suite = *gSuite;
        if (!suite.master.isValid() || !suite.servers.ready())
            return;
        suite.multi.roots({Quarn::FixedPath::catalogStoreSaves()});
        if (!suite.multi.start({}))
            return;
        Quarn::ConfigLocal config(MdDbIndexConfig::CONFIG_FILE);
        config.set(QStringLiteral("MultiPort"), suite.multi.port(), Quarn::XmlList::eSetModify);
        suite.ready = config.save() && writeRules(RULE_SET, QString()) &&
                      writeRules(UNREADABLE_RULE_SET, QStringLiteral("forever")) &&
                      writeRules(LONG_NAME_RULE_SET, QString()) && renameNightly(LONG_NAME_RULE_SET) &&
                      CatalogTest::writeRuleSet(REALTIME_RULE_SET);
    }
    static void TearDownTestSuite() { gSuite.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(gSuite && gSuite->master.isValid());
        if (!gSuite->servers.ready() || !QuarnTest::ServerProcess::available())
            GTEST_SKIP() << "No Java or no search server in this build";
        ASSERT_TRUE(gSuite->ready);
        bool newRules = false;
        ASSERT_TRUE(moRules.loadRules(RULE_SET, newRules));
        ASSERT_TRUE(moRules.loadMachine(1, false));
        ASSERT_TRUE(moIndex.indexAndPort(boost::make_shared<Quarn::MsgCondition>(), MdDbIndexConfig(), eSnapshotDb));
        Command all(MdDbFields().fieldOptions(eSnapshotDb));
        all.addField(QStringLiteral("RecordType"), 3u, QString());
        ASSERT_TRUE(moIndex.deleteCommand(all));
        moIndex.commit();
    }

    void snapshot(QString const& policy, bool backup, unsigned clientTime, bool resync)
    {
        Command record(MdDbFields().fieldOptions(eSnapshotDb));
        record.addField(QStringLiteral("RecordType"), 3u, QString());
        record.addField(QStringLiteral("StoreId"), 1u, QString());
        record.addField(QStringLiteral("StoreName"), moRules.storeName(1), QString());
        record.addField(QStringLiteral("PolicyName"), policy, QString());
        record.addField(QStringLiteral("Machine"), moRules.sourceMachine(1), QString());
        record.addField(QStringLiteral("DateTime"), QString::number(clientTime + 5), QString());
        record.addField(QStringLiteral("ClientTime"), QString::number(clientTime), QString());
        record.addField(QStringLiteral("ResyncReqd"), resync, QString());
        record.addField(QStringLiteral("IsBackup"), backup, QString());
        ASSERT_TRUE(moIndex.addCommand(record));
        moIndex.commit();
    }

    CatalogTest::TraceFile moTrace;
    Owner moOwner;
    MdRules moRules;
    MdDb moIndex;
};

} // namespace

TEST_F(RpoCheckTest, PoliciesMeetTheirObjectiveUntilTheDeadlineAndTheLongestRetentionIsKept)
{
    unsigned const DAY = 86400;
    struct CaseS {
        char const* name;
        unsigned now;
        bool recentResync;
        bool met;
        QString selected;
    } const cases[] = {
        {"met at the deadline", 2800, false, true, QString()},
        {"missed a second after it", 2801, false, false, QStringLiteral("recent")},
        {"a record needing a resync never meets it", 2000, true, false, QStringLiteral("recent")},
        {"both missed: the larger retention", 1000 + DAY + 1, false, false, QStringLiteral("nightly")},
    };
    for (CaseS const& item : cases) {
        SCOPED_TRACE(item.name);
        Command all(MdDbFields().fieldOptions(eSnapshotDb));
        all.addField(QStringLiteral("RecordType"), 3u, QString());
        ASSERT_TRUE(moIndex.deleteCommand(all));
        snapshot(QStringLiteral("recent"), false, 900, false);
        snapshot(QStringLiteral("recent"), false, 1000, item.recentResync);
        snapshot(QStringLiteral("nightly"), true, 1000, false);
        FixedCheck check;
        check.muiNow = item.now;
        ASSERT_TRUE(check.reset(1, RULE_SET));
        EXPECT_FALSE(check.noSnapshotOperations());
        EXPECT_EQ(check.check(moOwner), item.met);
        EXPECT_FALSE(check.walkFailed());
        unsigned policyId = 0;
        unsigned opId = 0;
        QString name;
        check.policyInfo(policyId, name, opId);
        EXPECT_EQ(name, item.selected);
        EXPECT_EQ(opId, item.selected.isEmpty() ? 0u : 1u);
    }
}

TEST_F(RpoCheckTest, ACheckThatCannotStartDoesNotCountAsMet)
{
    FixedCheck check;
    // No rules of that set: reset fails, and the caller keeps the snapshot.
    EXPECT_FALSE(check.reset(1, 999));
    EXPECT_FALSE(check.noSnapshotOperations());
    EXPECT_FALSE(check.reset(0, RULE_SET));
    // A policy without any snapshot record misses its objective.
    snapshot(QStringLiteral("nightly"), true, 1000, false);
    check.muiNow = 1000;
    ASSERT_TRUE(check.reset(1, RULE_SET));
    EXPECT_FALSE(check.check(moOwner));
    EXPECT_EQ(check.selected().msPolicyName, QStringLiteral("recent"));
    EXPECT_TRUE(check.selected().mbNoSnapshots);
}

TEST_F(RpoCheckTest, AnOperationWhoseRetentionCannotBeReadLeavesTheObjectiveNotMet)
{
    // Every policy has a recent snapshot; the walk still cannot decide.
    snapshot(QStringLiteral("recent"), false, 1000, false);
    snapshot(QStringLiteral("nightly"), true, 1000, false);
    FixedCheck check;
    check.muiNow = 1000;
    ASSERT_TRUE(check.reset(1, UNREADABLE_RULE_SET));
    EXPECT_FALSE(check.check(moOwner));
    EXPECT_TRUE(check.walkFailed());
    // With readable rules the same records meet it.
    ASSERT_TRUE(check.reset(1, RULE_SET));
    EXPECT_TRUE(check.check(moOwner));
    EXPECT_FALSE(check.walkFailed());
}

TEST_F(RpoCheckTest, APolicyNameOfSixtyFiveCharactersIsKeptAsItsFirstSixtyFour)
{
    ASSERT_EQ(LONG_NAME.size(), 65);
    // Neither policy has a snapshot: both miss, and the larger retention,
    // the renamed one's, is chosen.
    FixedCheck check;
    check.muiNow = 100000;
    ASSERT_TRUE(check.reset(1, LONG_NAME_RULE_SET));
    EXPECT_FALSE(check.check(moOwner));
    unsigned policyId = 0;
    unsigned opId = 0;
    QString name;
    check.policyInfo(policyId, name, opId);
    EXPECT_EQ(policyId, 136u);
    EXPECT_EQ(name, LONG_NAME.left(64));
}

// A realtime objective (the continuous protection's default) asks for every
// change as a recovery point, which no earlier snapshot is, however recent:
// the check keeps the snapshot it is made for, with no failure traced. The
// retention named for it reads as the policy has it ("Latest", counted in
// versions), not as a date of 1970; a time-based one as its date.
TEST_F(RpoCheckTest, ARealtimeObjectiveKeepsTheSnapshotUnderTheRetentionThePolicyNames)
{
    snapshot(QStringLiteral("recent"), false, 1000, false);
    snapshot(QStringLiteral("nightly"), true, 1000, false);
    FixedCheck check;
    check.muiNow = 1000;
    ASSERT_TRUE(check.reset(1, REALTIME_RULE_SET));
    EXPECT_FALSE(check.check(moOwner));
    EXPECT_FALSE(check.walkFailed());
    EXPECT_EQ(check.selected().msPolicyName, QStringLiteral("recent"));
    EXPECT_FALSE(check.selected().mbNoSnapshots);
    EXPECT_EQ(check.selected().muiRetentionType, unsigned(Retention::eCountBased));
    EXPECT_EQ(RpoCheck::retentionText(check.selected()), QStringLiteral("Latest"));
    EXPECT_EQ(moTrace.count(QStringLiteral("Failed to calculate Rpo time")), 0);
    EXPECT_FALSE(moTrace.text().contains(QStringLiteral("1970")));

    RpoCheck::PolicyDetails timed = check.selected();
    timed.muiRetention = 1700000000;
    timed.muiRetentionType = Retention::eTimeBased;
    EXPECT_EQ(RpoCheck::retentionText(timed), QDateTime::fromSecsSinceEpoch(1700000000).toString());
}
