// The catalogue's view of the rules, over the rules compiler's output for the
// master of its fixture network (see catalogtest.h for the changes).
#include "replication/catalogstore/mdrules.h"

#include "catalogtest.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

// Built once for the suite, since every test reads the same network. SetUp checks both that it
// exists and that it is valid, so a context that could not be built stops a test before its body
// runs.
std::unique_ptr<CatalogTest::MasterContext> gMaster;

class MdRulesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gMaster = std::make_unique<CatalogTest::MasterContext>(); }
    static void TearDownTestSuite() { gMaster.reset(); }

    // Gives each test a rule set number and files of its own. The caching test deletes its files
    // and writes them again, which must not touch what another test loads.
    void SetUp() override
    {
        ASSERT_TRUE(gMaster && gMaster->isValid());
        muiRuleSet = ++suiNext;
        ASSERT_TRUE(CatalogTest::writeRuleSet(muiRuleSet));
    }

    // Reduces the operations to their types, so that one list comparison checks number, order and
    // kind together.
    static QList<int> kinds(DisDataOpList const& operations)
    {
        QList<int> made;
        for (DisDataOpPtr const& operation : operations)
            made.append(operation->type());
        return made;
    }

    // Raised before use, so the first rule set is 201. The caching test draws its second number
    // from here too.
    static inline unsigned suiNext = 200;
    unsigned muiRuleSet = 0;
    CatalogTest::TraceFile moTrace;
};

} // namespace

TEST(CloudLocation, KeyEqualityAndList)
{
    CloudLocation const location(QStringLiteral("Quarncloud"), QStringLiteral("VaultApp"));
    EXPECT_EQ(location.key(), QStringLiteral("Quarncloud,VaultApp"));
    CloudLocation const other(QStringLiteral("QUARNCLOUD"), QStringLiteral("vaultapp"));
    // Equality ignores case, so the hash must ignore it as well, or a hashed container would miss
    // an equal location. key() keeps the spelling, so two equal locations can have different keys.
    EXPECT_EQ(location, other);
    EXPECT_EQ(qHash(location), qHash(other));
    EXPECT_NE(location.key(), other.key());
    EXPECT_NE(location, CloudLocation(QStringLiteral("Quarncloud"), QStringLiteral("Other")));
    EXPECT_EQ(CloudLocation().key(), QStringLiteral(","));

    Quarn::XmlList list = CatalogTest::newList();
    ASSERT_TRUE(location.toXml(list));
    QString text;
    EXPECT_TRUE(list.get(text, QStringLiteral("cloud")));
    EXPECT_EQ(text, QStringLiteral("Quarncloud"));
    EXPECT_TRUE(list.get(text, QStringLiteral("cloudApp")));
    EXPECT_EQ(text, QStringLiteral("VaultApp"));
    CloudLocation back;
    ASSERT_TRUE(back.fromXml(list));
    EXPECT_EQ(back.cloud(), QStringLiteral("Quarncloud"));
    EXPECT_EQ(back.application(), QStringLiteral("VaultApp"));

    // Without "cloud" nothing changes.
    Quarn::XmlList half = CatalogTest::newList();
    half.set(QStringLiteral("cloudApp"), QStringLiteral("x"), Quarn::XmlList::eSetCreate);
    CloudLocation kept(QStringLiteral("a"), QStringLiteral("b"));
    // The list does hold an application, "x". The key staying "a,b" shows that nothing is assigned
    // before "cloud" is known to be there.
    EXPECT_FALSE(kept.fromXml(half));
    EXPECT_EQ(kept.key(), QStringLiteral("a,b"));
}

TEST_F(MdRulesTest, LoadsTheCompilersRulesAndAnswersLookups)
{
    MdRules rules;
    bool newRules = false;
    // A machine's rules come out of a loaded rule set, so loadMachine fails until loadRules has
    // succeeded. Rule set 0 is refused and leaves newRules alone.
    EXPECT_FALSE(rules.loadMachine(1, false));
    EXPECT_FALSE(rules.loadRules(0, newRules));
    EXPECT_FALSE(newRules);
    ASSERT_TRUE(rules.loadRules(muiRuleSet, newRules)) << moTrace.text().toStdString();
    EXPECT_TRUE(newRules);
    ASSERT_TRUE(rules.loadMachine(1, false));

    EXPECT_EQ(rules.sourceMachine(1), QStringLiteral("fin@host-f"));
    EXPECT_EQ(rules.storeName(1), QStringLiteral("Daily"));
    EXPECT_EQ(rules.osType(1), 3u);
    EXPECT_EQ(rules.filterType(1), static_cast<unsigned>(eFilterFilesystem));
    QList<unsigned> policies;
    rules.replayToPolicies(policies, 1);
    // The comparison includes the order: policy 136 comes before policy 1.
    EXPECT_EQ(policies, (QList<unsigned>{136, 1}));

    // "recent" rules map to its three version operations in list order.
    DisDataOpList operations;
    ASSERT_TRUE(rules.ruleToDataOps(operations, 5));
    EXPECT_EQ(kinds(operations), (QList<int>{DisDataOp::eVersion, DisDataOp::eVersion, DisDataOp::eVersion}));
    EXPECT_EQ(operations.at(1)->operationId(), 3u);
    // Rule 100 is refused without marking the object for a reset, unlike the unknown rule that
    // policyNameForRule gets in the next test.
    EXPECT_FALSE(rules.ruleToDataOps(operations, 100));
    EXPECT_FALSE(rules.resetNeeded());
    QString name;
    ASSERT_TRUE(rules.policyNameForRule(name, 27));
    EXPECT_EQ(name, QStringLiteral("recent"));
    ASSERT_TRUE(rules.policyName(name, 136));
    EXPECT_EQ(name, QStringLiteral("nightly"));
    // An operation number means something only within its policy: number 1 is a backup in policy
    // 136 and continuous protection in policy 1.
    EXPECT_EQ(rules.snapshotDataOpType(136, 1), static_cast<int>(DisDataOp::eBackup));
    EXPECT_EQ(rules.snapshotDataOpType(1, 1), static_cast<int>(DisDataOp::eCdp));
    EXPECT_FALSE(rules.resetNeeded());

    // Both cloud targets, each with its own rules.
    QList<CloudLocation> const locations = rules.cloudLocations(1);
    ASSERT_EQ(locations.size(), 2);
    // cloudLocations() and clouds() list the targets in the same order, so index 0 is "Offsite" on
    // S3 and index 1 is "Vault" in both.
    EXPECT_EQ(locations.at(0).key(), QStringLiteral("S3,NightlyApp"));
    EXPECT_EQ(locations.at(1).key(), QStringLiteral("Quarncloud,VaultApp"));
    QList<MdRules::CloudInfo> const clouds = rules.clouds(1);
    ASSERT_EQ(clouds.size(), 2);
    EXPECT_EQ(clouds.at(0).storeName(), QStringLiteral("Offsite"));
    EXPECT_EQ(clouds.at(1).storeName(), QStringLiteral("Vault"));
    // The location is spelled in another case than the rules have it, so the target has to be
    // found by CloudLocation's equality and not by its key text.
    ASSERT_TRUE(rules.cloudRuleToDataOps(operations, 2, 1,
                                         CloudLocation(QStringLiteral("quarncloud"), QStringLiteral("VAULTAPP"))));
    EXPECT_EQ(kinds(operations), (QList<int>{DisDataOp::eVersion, DisDataOp::eVersion}));
    // A rule the target does not carry: true and nothing.
    ASSERT_TRUE(rules.cloudRuleToDataOps(operations, 140, 1, locations.at(1)));
    // The list still held the two versions of the call before, so this also shows that the call
    // empties it.
    EXPECT_TRUE(operations.isEmpty());
    EXPECT_FALSE(rules.resetNeeded());
    // S3 without its application is no target of this replay. This comes last among the lookups
    // because the mark it sets would spoil the earlier checks that no reset is needed.
    EXPECT_FALSE(rules.cloudRuleToDataOps(operations, 2, 1, CloudLocation(QStringLiteral("S3"), QString())));
    EXPECT_TRUE(rules.resetNeeded());

    // The cloud item's settings are traced as lengths only.
    QString const trace = moTrace.text();
    // Shows first that the item was traced at all; on an empty trace the two checks for absent
    // text would pass without proving anything.
    EXPECT_TRUE(trace.contains(QStringLiteral("CloudStorage:"))) << trace.toStdString();
    EXPECT_FALSE(trace.contains(QStringLiteral("0ffsite-Pa55")));
    EXPECT_FALSE(trace.contains(QStringLiteral("quarn-nightly")));
}

TEST_F(MdRulesTest, CachesRuleSetsAndReplaysAndResetsAfterAnUnknownRule)
{
    MdRules rules;
    bool newRules = false;
    ASSERT_TRUE(rules.loadRules(muiRuleSet, newRules));
    ASSERT_TRUE(rules.loadMachine(2, false));
    unsigned const second = ++suiNext;
    ASSERT_TRUE(CatalogTest::writeRuleSet(second));
    // Cleared by hand before the load, so that a true afterwards can only come from this call.
    newRules = false;
    ASSERT_TRUE(rules.loadRules(second, newRules));
    EXPECT_TRUE(newRules);
    ASSERT_TRUE(rules.loadMachine(2, false));

    // Both rule sets are cached: their files may go.
    ASSERT_TRUE(QDir(Quarn::FixedPath::rules(muiRuleSet)).removeRecursively());
    ASSERT_TRUE(QDir(Quarn::FixedPath::rules(second)).removeRecursively());
    // The message may already be in the trace, so the test looks for a rise of exactly one.
    int const already = moTrace.count(QStringLiteral("machine rules already loaded"));
    newRules = false;
    ASSERT_TRUE(rules.loadRules(muiRuleSet, newRules));
    EXPECT_FALSE(newRules);
    EXPECT_TRUE(moTrace.text().contains(QStringLiteral("Already have ruleset ")));
    ASSERT_TRUE(rules.loadMachine(2, false));
    EXPECT_EQ(moTrace.count(QStringLiteral("machine rules already loaded")), already + 1);
    // Asking for the rule set already in use takes another path than going back to a cached one,
    // and the two are told apart by their trace messages.
    ASSERT_TRUE(rules.loadRules(muiRuleSet, newRules));
    EXPECT_TRUE(moTrace.text().contains(QStringLiteral("Current ruleset matches")));
    EXPECT_FALSE(newRules);

    // An unknown rule marks the object; the next load re-reads the files.
    QString name;
    EXPECT_FALSE(rules.policyNameForRule(name, 500));
    EXPECT_TRUE(rules.resetNeeded());
    EXPECT_FALSE(rules.loadRules(muiRuleSet, newRules)) << "the files are gone";
    // The attempt clears the mark even though it failed. The old rules no longer count as held
    // either: once the files are back, the same number loads as new.
    EXPECT_FALSE(rules.resetNeeded());
    ASSERT_TRUE(CatalogTest::writeRuleSet(muiRuleSet));
    ASSERT_TRUE(rules.loadRules(muiRuleSet, newRules));
    EXPECT_TRUE(newRules);
    ASSERT_TRUE(rules.loadMachine(2, newRules));
    EXPECT_EQ(rules.sourceMachine(2), QStringLiteral("sales1@host-s1"));
    // A replay without cloud targets gives an empty list and still loads successfully.
    EXPECT_TRUE(rules.cloudLocations(2).isEmpty());

    // A snapshot operation the table lacks marks it too.
    EXPECT_EQ(rules.snapshotDataOpType(136, 1), 0) << "replay 2 does not carry nightly";
    EXPECT_TRUE(rules.resetNeeded());
}

TEST_F(MdRulesTest, RefusesMirrorsAndSkipsCloudsWithoutAddress)
{
    // The constructor loads the rule set itself, so loadMachine can follow directly.
    MdRules rules(muiRuleSet);
    EXPECT_TRUE(rules.isLoaded());
    EXPECT_FALSE(rules.loadMachine(9, false));
    // Checked before replay 77 is tried, so the message must come from replay 9.
    EXPECT_TRUE(moTrace.text().contains(QStringLiteral("Expected a repository replay stream, replay id ")));
    EXPECT_FALSE(rules.loadMachine(77, false));

    // Replay 5's only cloud entry has no address: skipped in both passes.
    EXPECT_FALSE(rules.loadMachine(5, false));
    // Both counts are taken after a single load, before the second one below could add to them.
    EXPECT_EQ(moTrace.count(QStringLiteral("Failed to get cloud address information")), 2);
    EXPECT_EQ(moTrace.count(QStringLiteral("Faled to create cloud information for")), 2);
    // The skipped entry makes the first load report failure, yet the rest of the replay's rules
    // are kept: the same call now succeeds and the source machine can be read.
    EXPECT_TRUE(rules.loadMachine(5, false));
    EXPECT_TRUE(rules.cloudLocations(5).isEmpty());
    EXPECT_EQ(rules.sourceMachine(5), QStringLiteral("nas"));

    // A rule set that cannot be read.
    MdRules empty;
    bool newRules = false;
    EXPECT_FALSE(empty.loadRules(999, newRules));
    EXPECT_FALSE(newRules);
}
