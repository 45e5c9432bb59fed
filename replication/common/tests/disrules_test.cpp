/*
 * Loads whole rule sets from disk and checks what they answer, which stanzas make a set invalid
 * and which oddities only leave a message. ruleSet() copies the four fixture files into a new
 * numbered directory, altering one file's list on the way if asked, and a DisRules is then built
 * from that number. Messages go to a trace file in the test's own temporary directory, and
 * traceText() reads them back for the checks. The hub and the attached context are shared by the
 * suite and must be up before a rule set is loaded.
 */
#include "replication/common/disrules.h"
#include "replication/common/tests/reptesthub.h"

#include "baselibrary/context.h"
#include "baselibrary/trace.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

using Quarn::MachineName;
using Quarn::XmlList;

namespace {

// The hub is started with this name and SetUp() compares the context's machine with it. The
// fixture depends on it too, because the first test finds the logging stream under this name.
QString const THIS_MACHINE = QStringLiteral("hostc@0003");
QString const FIXTURES = QStringLiteral(QUARN_REPCOMMON_FIXTURES) + QStringLiteral("/ruleset/");

// Builders of stanzas (lists share their document when copied: a builder
// changes the list it is given).
XmlList list()
{
    XmlList made;
    made.clear();
    return made;
}

XmlList with(XmlList made, QString const& name, QString const& value)
{
    made.set(name, value, XmlList::eSetCreate);
    return made;
}

XmlList with(XmlList made, QString const& name, unsigned value)
{
    made.set(name, value, XmlList::eSetCreate);
    return made;
}

// Numbers need a u suffix and text needs QStringLiteral with these overloads. A plain int fits
// unsigned and bool equally well and does not compile, while a bare "text" would choose this bool
// overload over the QString one and store true.
XmlList with(XmlList made, QString const& name, bool value)
{
    made.set(name, value, XmlList::eSetCreate);
    return made;
}

XmlList with(XmlList made, QString const& name, XmlList const& value)
{
    made.set(name, value, XmlList::eSetCreate);
    return made;
}

XmlList machine(QString const& name, unsigned osType)
{
    return with(with(list(), QStringLiteral("Name"), name), QStringLiteral("OsType"), osType);
}

// Each entry is set under the same item name. eSetCreate adds a further item instead of replacing
// the earlier one, so two entries give a list with two Machine items.
XmlList machines(QList<XmlList> const& entries)
{
    XmlList made = list();
    for (XmlList const& entry : entries)
        made = with(made, QStringLiteral("Machine"), entry);
    return made;
}

XmlList policyNames(QStringList const& names)
{
    XmlList made = list();
    for (QString const& name : names)
        made = with(made, QStringLiteral("Policy"), name);
    return made;
}

// The policy owns `count` rules starting at `first`, so 10 with a count of 11 covers rules 10 to
// 20. The mode is passed as text so that a test can also give one that is refused, such as Sync
// with a capital.
XmlList policy(QString const& name, unsigned first, unsigned count, QString const& mode)
{
    XmlList made = with(list(), QStringLiteral("Policy"), name);
    made = with(made, QStringLiteral("FirstRule"), first);
    made = with(made, QStringLiteral("RuleCount"), count);
    return with(made, QStringLiteral("Mode"), mode);
}

XmlList route(QStringList const& hops)
{
    XmlList made = list();
    for (QString const& hop : hops)
        made = with(made, QStringLiteral("Name"), hop);
    return made;
}

// A mirror stanza from `source` with the given route and replay id.
XmlList mirrorStanza(unsigned replayId, QString const& source, XmlList const& hops, QString const& target)
{
    XmlList made = with(list(), QStringLiteral("ReplayId"), replayId);
    made = with(made, QStringLiteral("NodeId"), 4u);
    made = with(made, QStringLiteral("SourceMachine"), machine(source, 3));
    made = with(made, QStringLiteral("Route"), hops);
    // The policy's name is an item name here, with its operation ids beneath it: Policies, then
    // Documents, then DataOp 1. In policyNames() the name is the item's value instead.
    XmlList documents = with(list(), QStringLiteral("DataOp"), 1u);
    made = with(made, QStringLiteral("Policies"), with(list(), QStringLiteral("Documents"), documents));
    XmlList mirror = with(list(), QStringLiteral("StoreName"), QStringLiteral("Store %1").arg(replayId));
    mirror = with(mirror, QStringLiteral("Source"), QStringLiteral("/src"));
    mirror = with(mirror, QStringLiteral("Target"), target);
    mirror = with(mirror, QStringLiteral("AppendSourceMachine"), false);
    mirror = with(mirror, QStringLiteral("SyncKeepDestFiles"), false);
    mirror = with(mirror, QStringLiteral("SyncToLatest"), false);
    return with(made, QStringLiteral("Mirror"), mirror);
}

// The DisRules tests run in a context attached to a hub program whose
// machine is THIS_MACHINE, which replay routes must end at.
class DisRulesTest : public ::testing::Test {
protected:
    // An ASSERT here only leaves this function. If the hub does not start, sContext stays null,
    // which is why SetUp() looks at the pointer before using it.
    static void SetUpTestSuite()
    {
        sHub = new RepTestHub();
        ASSERT_TRUE(sHub->start(THIS_MACHINE));
        sContext = new Quarn::Context(Quarn::Context::eContextAttached, 0, QStringLiteral("Rules Test"),
                                      QStringLiteral("RulesTest"), QStringLiteral("RepTest"));
        ASSERT_TRUE(static_cast<bool>(*sContext));
    }

    static void TearDownTestSuite()
    {
        delete sContext;
        sContext = nullptr;
        delete sHub;
        sHub = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(sContext != nullptr && static_cast<bool>(*sContext));
        ASSERT_EQ(Quarn::Context::address().machine().fullName(), THIS_MACHINE);
        ASSERT_TRUE(mDir.isValid());
        mBase = mDir.filePath(QStringLiteral("trace"));
        mTrace.reset(new Quarn::Trace());
        ASSERT_TRUE(mTrace->file(mBase, 0, 0, Quarn::Trace::eTraceFileText));
        Quarn::Trace::setLevel(TraceDebug, 0u);
    }

    void TearDown() override { mTrace.reset(); }

    // Reads the whole file again on each call, so the text grows as a test goes on. The trace is
    // opened as mBase and its text is found under that name with .tra added. A file that cannot be
    // opened gives an empty string, so a check for a message then fails.
    QString traceText() const
    {
        QFile file(mBase + QStringLiteral(".tra"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // A new rule set: the fixture's four files, then `change` applied to the
    // named file's list (the file is removed when `change` empties the name).
    unsigned ruleSet(QString const& fileName = QString(), std::function<void(XmlList&)> const& change = {})
    {
        // The first id handed out is 101. Ids are not reused within a run, so a file left out
        // below cannot turn up from an earlier set's directory.
        unsigned const id = ++sNextId;
        QString const directory = Quarn::FixedPath::rules(id);
        EXPECT_TRUE(QDir().mkpath(directory));
        for (QString const& name : {DisRules::POLICY_RULES, DisRules::DISPATCHER_RULES, DisRules::FORWARD_RULES,
                                    DisRules::REPLAY_RULES}) {
            QFile source(FIXTURES + name);
            EXPECT_TRUE(source.open(QIODevice::ReadOnly)) << name.toStdString();
            XmlList content;
            EXPECT_TRUE(content.fromBinary(source.readAll()));
            // Without a file name no list is changed. The test of `change` is needed because
            // calling an empty std::function throws.
            if (name == fileName && change)
                change(content);
            // A change that leaves the list invalid keeps the file from being written, so the rule
            // set lacks it. The "missing forward rules" case works this way.
            if (!content.isValid())
                continue;
            QFile target(directory + QLatin1Char('/') + name);
            EXPECT_TRUE(target.open(QIODevice::WriteOnly));
            target.write(content.toBinary());
        }
        return id;
    }

    static RepTestHub* sHub;
    static Quarn::Context* sContext;
    // Static because gtest makes a new fixture object for each test, while the id alone picks the
    // rule directory. A counter per object would hand the same ids out again in the next test.
    static unsigned sNextId;

    // New for each test, so no test sees another's trace text. It is declared before mTrace and
    // therefore destroyed after it.
    QTemporaryDir mDir;
    QString mBase;
    std::unique_ptr<Quarn::Trace> mTrace;
};

RepTestHub* DisRulesTest::sHub = nullptr;
Quarn::Context* DisRulesTest::sContext = nullptr;
unsigned DisRulesTest::sNextId = 100;

template <typename T> QList<T> sorted(QList<T> values)
{
    std::sort(values.begin(), values.end());
    return values;
}

} // namespace

TEST_F(DisRulesTest, TheFixtureRuleSetAnswersItsLookups)
{
    unsigned const id = ruleSet();
    DisRules const rules(id);
    ASSERT_TRUE(rules.isValid()) << traceText().toStdString();
    EXPECT_EQ(rules.ruleSetId(), id);

    // A policy is known by its first rule, and a rule anywhere in its range leads to it: 15 lies
    // in 11 to 20 and gives 11, while 1 and 10 are the two ends of policy 1. Rule 25 lies between
    // the ranges and gives 0.
    EXPECT_EQ(rules.lookupPolicy(15), 11u);
    EXPECT_EQ(rules.lookupPolicy(1), 1u);
    EXPECT_EQ(rules.lookupPolicy(10), 1u);
    EXPECT_EQ(rules.lookupPolicy(32), 30u);
    EXPECT_EQ(rules.lookupPolicy(25), 0u);
    EXPECT_EQ(rules.policyCommsMode(11), eCommsSync);
    EXPECT_EQ(rules.policyCommsMode(1), eCommsJournaled);
    // An id that no policy has is answered with journaled, so the answer alone does not show that
    // the lookup failed; the trace does.
    EXPECT_EQ(rules.policyCommsMode(999), eCommsJournaled);
    EXPECT_TRUE(traceText().contains(QStringLiteral("Failed to find policy")));

    // eCommsAny and eFilterInvalid leave their criterion open, so journaled policy 1 and
    // synchronous policy 11 both come back. Policy 30 is not in the local list, though
    // policyList() below reports it.
    EXPECT_EQ(sorted(rules.localPolicyList(eCommsAny, eFilterInvalid)), (QList<unsigned>{1, 11}));
    EXPECT_EQ(sorted(rules.localPolicyList(eCommsSync, eFilterFilesystem)), (QList<unsigned>{11}));
    EXPECT_EQ(sorted(rules.localPolicyList(eCommsAny, eFilterExchange)), QList<unsigned>());
    EXPECT_EQ(sorted(rules.policyList(eCommsJournaled)), (QList<unsigned>{1, 30}));
    EXPECT_EQ(sorted(rules.policyList(eCommsAny)), (QList<unsigned>{1, 11, 30}));

    EXPECT_TRUE(rules.hasFilesystemStreams());
    EXPECT_FALSE(rules.hasExchangeStreams());
    EXPECT_TRUE(rules.hasLoggingStreams());
    EXPECT_EQ(rules.osType(MachineName(QStringLiteral("hosta@0001"))), 3u);
    EXPECT_EQ(rules.osType(MachineName(QStringLiteral("nowhere@9"))), 0u);
    EXPECT_EQ(rules.machineList().size(), 4);

    // Streams by machine, in the order the files give them.
    QList<DisStreamPtr> const fromA = rules.streamList(MachineName(QStringLiteral("hosta@0001")));
    ASSERT_EQ(fromA.size(), 2);
    EXPECT_EQ(fromA[0]->type(), DisStream::eForward);
    EXPECT_EQ(fromA[1]->type(), DisStream::eMirror);
    EXPECT_TRUE(rules.streamList(MachineName(QStringLiteral("nowhere@9"))).isEmpty());

    // The forward stream from hosta also targets hostd, yet only the replication stream is found
    // here. A forward stream is listed under its source machine, a replication stream under its
    // target.
    QList<DisStreamPtr> const toD = rules.streamList(MachineName(QStringLiteral("hostd@0004")));
    ASSERT_EQ(toD.size(), 1);
    auto const replication = boost::dynamic_pointer_cast<ReplicationStream>(toD[0]);
    ASSERT_TRUE(replication);
    // The stream carries journaled policy 1 and synchronous policy 11, and such a mix is reported
    // as eCommsAny. A forward stream with mixed modes is refused, as the broken cases show.
    EXPECT_EQ(replication->commsMode(), eCommsAny);
    EXPECT_EQ(replication->dispatchKind(), eDispatchContinuous);
    EXPECT_EQ(replication->nodeId(), 5u);
    EXPECT_TRUE(replication->networkCompression());
    EXPECT_EQ(replication->scheduleFile(), QStringLiteral("schedule.cfg"));
    EXPECT_EQ(replication->policyIds(), (QList<unsigned>{1, 11}));
    // A range holds its first and last rule, not a count: {11, 20} means rules 11 to 20, which
    // agrees with rule 25 having no policy.
    EXPECT_EQ(replication->ruleRanges(), (QList<DisStream::RuleRange>{{1, 10}, {11, 20}}));
    EXPECT_EQ(replication->name(), QString());
    EXPECT_TRUE(traceText().contains(QStringLiteral("Stream has no name")));

    auto const forward = boost::dynamic_pointer_cast<ForwardStream>(fromA[0]);
    ASSERT_TRUE(forward);
    EXPECT_EQ(forward->targetNode(), MachineName(QStringLiteral("hostd@0004")));
    EXPECT_EQ(forward->commsMode(), eCommsJournaled);
    EXPECT_FALSE(forward->networkCompression());

    QList<DisStreamPtr> const toC = rules.streamList(MachineName(THIS_MACHINE));
    ASSERT_EQ(toC.size(), 1);
    auto const logging = boost::dynamic_pointer_cast<LoggingStream>(toC[0]);
    ASSERT_TRUE(logging);
    EXPECT_EQ(sorted(logging->loggedOperations().values()), (QList<unsigned>{102, 214, 317, 999}));
    EXPECT_EQ(sorted(logging->loggedRules().values()), (QList<unsigned>{30, 31, 32}));
    EXPECT_EQ(logging->dispatchKind(), eDispatchNone);

    // Replay streams by replay id and their names.
    ReplayStreamPtr const mirror = rules.replayStream(7);
    ASSERT_TRUE(mirror);
    EXPECT_EQ(mirror->type(), DisStream::eMirror);
    // The name joins the kind, the source machine without its @ part and the replay id padded with
    // zeros to ten digits, so id 7 from hosta@0001 gives mirror-hosta-0000000007.
    EXPECT_EQ(mirror->name(), QStringLiteral("mirror-hosta-0000000007"));
    // The key is the source path in lower case, while source() keeps the capitals.
    EXPECT_EQ(mirror->sourceKey(), QStringLiteral("/data/docs"));
    EXPECT_EQ(mirror->source(), QStringLiteral("/Data/Docs"));
    EXPECT_EQ(mirror->storeName(), QStringLiteral("Documents mirror"));
    EXPECT_TRUE(mirror->resyncRequired());
    EXPECT_TRUE(mirror->fastResync());
    EXPECT_FALSE(mirror->optimizeNetXfer());
    EXPECT_EQ(mirror->sourceDistributor().machine(), MachineName(QStringLiteral("hosta@0001")));
    EXPECT_EQ(mirror->sourceDistributor().name(), QStringLiteral("Distributor"));
    ASSERT_EQ(mirror->policies().size(), 1);
    EXPECT_EQ(mirror->policies()[0].mtDataOps, (QList<unsigned>{1, 2}));
    EXPECT_EQ(mirror->mdsPolicies().size(), 1);
    auto const mirrorStream = boost::dynamic_pointer_cast<MirrorStream>(mirror);
    ASSERT_TRUE(mirrorStream);
    EXPECT_TRUE(mirrorStream->syncKeepDestFiles());
    EXPECT_EQ(mirrorStream->securityUMask(), 027u);
    EXPECT_EQ(mirrorStream->securityUser(), QStringLiteral("backup"));

    ReplayStreamPtr const repository = rules.replayStream(9);
    ASSERT_TRUE(repository);
    EXPECT_EQ(repository->name(), QStringLiteral("repository-hostb-0000000009"));
    EXPECT_EQ(repository->sourceKey(), QString());
    EXPECT_EQ(repository->commsMode(), eCommsSync);
    ASSERT_EQ(repository->policies().size(), 1);
    EXPECT_EQ(repository->policies()[0].mtDataOps, (QList<unsigned>{4, 5}));
    // policies() lists operations 4 and 5 for this stream but mdsPolicies() only 4, so one list
    // cannot stand in for the other.
    ASSERT_EQ(repository->mdsPolicies().size(), 1);
    EXPECT_EQ(repository->mdsPolicies()[0].mtDataOps, (QList<unsigned>{4}));
    ASSERT_EQ(repository->clouds().size(), 1);
    EXPECT_EQ(repository->clouds()[0].msProvider, QStringLiteral("local"));
    QString bucket;
    EXPECT_TRUE(repository->clouds()[0].moDetails.get(bucket, QStringLiteral("Bucket")));
    auto const repositoryStream = boost::dynamic_pointer_cast<RepositoryStream>(repository);
    ASSERT_TRUE(repositoryStream);
    EXPECT_TRUE(repositoryStream->indexSnapshots());
    EXPECT_FALSE(repositoryStream->dedupVersions());
    EXPECT_EQ(repositoryStream->dedupExcludeFiles(), QStringList{QStringLiteral("*.iso")});
    EXPECT_FALSE(rules.replayStream(8));
    EXPECT_EQ(rules.findReplayStream(*mirror), mirror);

    // Policies and their data operations.
    DisPolicyInfoPtr const documents = rules.policy(QStringLiteral("Documents"));
    ASSERT_TRUE(documents);
    EXPECT_TRUE(documents->replicated());
    EXPECT_TRUE(documents->mirrored());
    EXPECT_TRUE(documents->replayed());
    EXPECT_FALSE(documents->forwarded());
    EXPECT_EQ(documents->streams().size(), 2);
    EXPECT_EQ(rules.policyById(11), rules.policy(QStringLiteral("Projects")));
    DisPolicyInfoPtr const projects = rules.policyById(11);
    QList<DisDataOp::TypeE> types;
    for (DisDataOpPtr const& operation : projects->operations())
        types.append(operation->type());
    // Only the collected types are sorted, so the expected list must itself follow the numeric
    // order of the enumerators. An operation type added to the fixture's Projects policy has to be
    // inserted at its place.
    EXPECT_EQ(sorted(types), (QList<DisDataOp::TypeE>{DisDataOp::eCdp, DisDataOp::eBackup, DisDataOp::eBlock,
                                                       DisDataOp::eTrack, DisDataOp::eShred,
                                                       DisDataOp::eClassificationTag}));
    auto const block = boost::dynamic_pointer_cast<BlockDataOp>(projects->dataOp(6));
    ASSERT_TRUE(block);
    EXPECT_FALSE(block->blockMove());
    EXPECT_TRUE(block->logBlocked());
    EXPECT_TRUE(block->blockDelete());
    auto const tag = boost::dynamic_pointer_cast<ClassificationTagDataOp>(projects->dataOp(9));
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->customValue(), QStringLiteral("Apollo"));
    auto const cdp = boost::dynamic_pointer_cast<RetentionDataOp>(projects->dataOp(4));
    ASSERT_TRUE(cdp);
    EXPECT_EQ(cdp->recoveryTimeObjective(), QStringLiteral("4 hours"));
    EXPECT_FALSE(projects->dataOp(1));
}

TEST_F(DisRulesTest, BrokenStanzasMakeTheRuleSetInvalid)
{
    // Adds a stanza beside those of the fixture. The returned function runs after append() has
    // ended, so it holds item and stanza by value. A copied list still shares its document, so a
    // stanza must be finished before it is passed in; later changes would show up in the case.
    auto append = [](QString const& item, XmlList const& stanza) {
        return [item, stanza](XmlList& content) { content.set(item, stanza, XmlList::eSetCreate); };
    };
    // Gives an id, a retention and a recovery point objective, but no recovery time objective,
    // which is the one the case expects to be missed.
    XmlList versionWithoutObjective = with(with(list(), QStringLiteral("OperationId"), 12u),
                                           QStringLiteral("Retention"), QStringLiteral("1 day"));
    versionWithoutObjective = with(versionWithoutObjective, QStringLiteral("RecoveryPointObjective"), QStringLiteral("1h"));
    XmlList blockWithoutId = with(list(), QStringLiteral("BlockMove"), true);
    XmlList noFirstRule = with(with(with(list(), QStringLiteral("Policy"), QStringLiteral("Loose")),
                                    QStringLiteral("RuleCount"), 5u),
                               QStringLiteral("Mode"), QStringLiteral("async"));
    XmlList forwardMixed = with(list(), QStringLiteral("SourceMachines"), machines({machine(QStringLiteral("hosta@0001"), 3)}));
    forwardMixed = with(forwardMixed, QStringLiteral("TargetMachines"), machines({machine(QStringLiteral("hostd@0004"), 3)}));
    forwardMixed = with(forwardMixed, QStringLiteral("NetworkCompression"), true);
    // clone() gives the second stanza a document of its own. With a plain copy, the two Policies
    // lists set below would both land in one shared stanza, and neither case would test what it
    // names.
    XmlList forwardFilters = forwardMixed.clone();
    // Projects is synchronous and Documents is not, so the two modes clash.
    forwardMixed = with(forwardMixed, QStringLiteral("Policies"),
                        policyNames({QStringLiteral("Documents"), QStringLiteral("Projects")}));
    forwardFilters = with(forwardFilters, QStringLiteral("Policies"),
                          policyNames({QStringLiteral("Documents"), QStringLiteral("Mail")}));
    // Apart from its filter type this policy fits in: it is journaled, so no clash of comms modes
    // gets in the way, and its rules 40 and 41 are free in the fixture.
    XmlList mail = with(policy(QStringLiteral("Mail"), 40, 2, QStringLiteral("journaled")), QStringLiteral("FilterType"),
                        QStringLiteral("Exchange"));
    XmlList replicationNoNode = with(list(), QStringLiteral("TargetMachines"), machines({machine(QStringLiteral("hostd@0004"), 3)}));
    replicationNoNode = with(replicationNoNode, QStringLiteral("NetworkCompression"), true);
    replicationNoNode = with(replicationNoNode, QStringLiteral("Policies"), policyNames({QStringLiteral("Documents")}));
    XmlList conflictingOs = with(list(), QStringLiteral("TargetMachines"), machines({machine(QStringLiteral("hostd@0004"), 1)}));
    conflictingOs = with(conflictingOs, QStringLiteral("NodeId"), 9u);
    conflictingOs = with(conflictingOs, QStringLiteral("NetworkCompression"), true);
    conflictingOs = with(conflictingOs, QStringLiteral("Policies"), policyNames({QStringLiteral("Documents")}));
    XmlList neither = with(with(list(), QStringLiteral("ReplayId"), 20u), QStringLiteral("Other"), list());
    XmlList twiceDataOp = mirrorStanza(21, QStringLiteral("hosta@0001"), route({THIS_MACHINE}), QStringLiteral("/t21"));
    {
        XmlList documents = with(with(list(), QStringLiteral("DataOp"), 1u), QStringLiteral("DataOp"), 1u);
        // mirrorStanza() has already put a Policies item in. Setting another with eSetCreate would
        // add to it, so the first is removed to leave just the list that names operation 1 twice.
        twiceDataOp.remove(QStringLiteral("Policies"));
        twiceDataOp.set(QStringLiteral("Policies"), with(list(), QStringLiteral("Documents"), documents),
                        XmlList::eSetCreate);
    }

    // One broken rule set: `file` and `change` go to ruleSet(), `what` labels a failure, and all
    // of `traces` must appear in the messages of that load.
    struct Case {
        char const* what;
        QString file;
        std::function<void(XmlList&)> change;
        QStringList traces;
    };
    // Each change brings in one fault, so that the expected messages point to it. Added policies
    // use rules from 40 up, clear of the fixture's last rule 32, except where the range itself is
    // the fault. Overlap covers 10 to 20 and so meets policies 1 and 11. Wrap would end at
    // 0xFFFFFFF0 + 0x20 - 1 = 0x10000000F, which cut to 32 bits would be rule 15.
    QList<Case> const cases = {
        {"missing forward rules", DisRules::FORWARD_RULES, [](XmlList& content) { content.fromBinary(QByteArrayLiteral("<")); },
         {QStringLiteral("is not valid. RuleSetId")}},
        {"policy added twice", DisRules::POLICY_RULES,
         append(QStringLiteral("Policy"), policy(QStringLiteral("Logs"), 50, 1, QStringLiteral("journaled"))),
         {QStringLiteral("has already been added")}},
        {"overlapping rules", DisRules::POLICY_RULES,
         append(QStringLiteral("Policy"), policy(QStringLiteral("Overlap"), 10, 11, QStringLiteral("journaled"))),
         {QStringLiteral("conflict with Rules")}},
        {"comms mode with a capital", DisRules::POLICY_RULES,
         append(QStringLiteral("Policy"), policy(QStringLiteral("Capital"), 50, 1, QStringLiteral("Sync"))),
         {QStringLiteral("invalid comms mode value"), QStringLiteral("No or invalid comms mode supplied"),
          QStringLiteral("Invalid Policy stream data")}},
        {"version without recovery time", DisRules::POLICY_RULES,
         append(QStringLiteral("Policy"),
                with(policy(QStringLiteral("Versions"), 50, 1, QStringLiteral("sync")), QStringLiteral("Version"),
                     versionWithoutObjective)),
         {QStringLiteral("No recovery time objective"), QStringLiteral("Invalid Policy stream data")}},
        {"block without id", DisRules::POLICY_RULES,
         append(QStringLiteral("Policy"),
                with(policy(QStringLiteral("Blocks"), 50, 1, QStringLiteral("sync")), QStringLiteral("Block"),
                     blockWithoutId)),
         {QStringLiteral("No or invalid dataop id"), QStringLiteral("Invalid Policy stream data")}},
        {"policy without a first rule", DisRules::POLICY_RULES, append(QStringLiteral("Policy"), noFirstRule),
         {QStringLiteral("No or invalid first rule supplied")}},
        {"rule range past 32 bits", DisRules::POLICY_RULES,
         append(QStringLiteral("Policy"), policy(QStringLiteral("Wrap"), 0xFFFFFFF0u, 0x20u, QStringLiteral("sync"))),
         {QStringLiteral("leave the range of rule ids")}},
        {"top-level item not a list", DisRules::POLICY_RULES,
         [](XmlList& content) { content.set(QStringLiteral("Policy"), QStringLiteral("text"), XmlList::eSetCreate); },
         {QStringLiteral("Unexpected/invalid config item type")}},
        {"replication stream without node id", DisRules::DISPATCHER_RULES,
         append(QStringLiteral("ReplicationStream"), replicationNoNode),
         {QStringLiteral("No or invalid interface node id supplied"), QStringLiteral("Invalid replication stream data")}},
        {"machine with two OS types", DisRules::DISPATCHER_RULES,
         append(QStringLiteral("ReplicationStream"), conflictingOs), {QStringLiteral("Conflicting OS types for")}},
        {"forward stream of two comms modes", DisRules::FORWARD_RULES,
         append(QStringLiteral("ForwardStream"), forwardMixed),
         {QStringLiteral("mismatching comms modes in the same stream"), QStringLiteral("Invalid forward stream data")}},
        {"forward stream of two filter types", DisRules::POLICY_RULES,
         [mail, forwardFilters](XmlList& content) { content.set(QStringLiteral("Policy"), mail, XmlList::eSetCreate);
             // A case can change just one file, so the forward stanza goes into the policy file
             // next to the Mail policy it names.
             content.set(QStringLiteral("ForwardStream"), forwardFilters, XmlList::eSetCreate); },
         {QStringLiteral("Stream must only contain one filter type")}},
        {"replay stream of neither kind", DisRules::REPLAY_RULES, append(QStringLiteral("ReplayStream"), neither),
         {QStringLiteral("No Mirror or Repository stream supplied")}},
        {"route ending elsewhere", DisRules::REPLAY_RULES,
         append(QStringLiteral("ReplayStream"),
                mirrorStanza(22, QStringLiteral("hosta@0001"), route({QStringLiteral("hoste@0005")}), QStringLiteral("/t22"))),
         {QStringLiteral("does not match"), QStringLiteral("Invalid route supplied"),
          QStringLiteral("Invalid mirror stream data")}},
        {"empty route", DisRules::REPLAY_RULES,
         append(QStringLiteral("ReplayStream"), mirrorStanza(23, QStringLiteral("hosta@0001"), route({}), QStringLiteral("/t23"))),
         {QStringLiteral("Invalid route supplied"), QStringLiteral("Invalid mirror stream data")}},
        {"data operation twice", DisRules::REPLAY_RULES, append(QStringLiteral("ReplayStream"), twiceDataOp),
         {QStringLiteral("include more than once"), QStringLiteral("Invalid policies supplied")}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // The trace file grows through all the cases. Only text after this mark counts, or a
        // message of an earlier case, such as "Invalid Policy stream data", could satisfy a later
        // one.
        qsizetype const before = traceText().size();
        unsigned const id = ruleSet(c.file, c.change);
        DisRules const rules(id);
        EXPECT_FALSE(rules.isValid());
        // A set that fails to load answers like an empty one, even if most of its stanzas were
        // good: rule 15 has a policy in the fixture but gives 0 here.
        EXPECT_EQ(rules.lookupPolicy(15), 0u);
        EXPECT_TRUE(rules.machineList().isEmpty());
        QString const text = traceText().mid(before);
        for (QString const& expected : c.traces)
            EXPECT_TRUE(text.contains(expected)) << expected.toStdString();
    }
}

TEST_F(DisRulesTest, ToleratedOddities)
{
    // A forward stanza with two targets is dropped; a "RepositoryStream" at
    // the top level is ignored; two mirrors of one source with one target
    // are both kept with a warning; a zero data-operation id is skipped.
    XmlList twoTargets = with(list(), QStringLiteral("SourceMachines"), machines({machine(QStringLiteral("hosta@0001"), 3)}));
    twoTargets = with(twoTargets, QStringLiteral("TargetMachines"),
                      machines({machine(QStringLiteral("hostd@0004"), 3), machine(QStringLiteral("hoste@0005"), 3)}));
    twoTargets = with(twoTargets, QStringLiteral("NetworkCompression"), true);
    twoTargets = with(twoTargets, QStringLiteral("Policies"), policyNames({QStringLiteral("Documents")}));
    // The change runs before ruleSet() returns, so the local lists can be captured by reference.
    // The forward stanza goes into the replay file as well: its item name, not the file that holds
    // it, decides how it is read.
    unsigned const id = ruleSet(DisRules::REPLAY_RULES, [&](XmlList& content) {
        content.set(QStringLiteral("ForwardStream"), twoTargets, XmlList::eSetCreate);
        content.set(QStringLiteral("RepositoryStream"), list(), XmlList::eSetCreate);
        content.set(QStringLiteral("ReplayStream"),
                    mirrorStanza(30, QStringLiteral("hosta@0001"), route({THIS_MACHINE}), QStringLiteral("/mirror/docs")),
                    XmlList::eSetCreate);
    });
    DisRules const rules(id);
    ASSERT_TRUE(rules.isValid()) << traceText().toStdString();
    QString const text = traceText();
    EXPECT_TRUE(text.contains(QStringLiteral("Must have single target node")));
    EXPECT_TRUE(text.contains(QStringLiteral("Ignore unexpected config item")));
    EXPECT_TRUE(text.contains(QStringLiteral("Warning: Store")));
    EXPECT_TRUE(text.contains(QStringLiteral("Ignore zero ids")));
    // The fixture's forward and mirror streams and the added mirror make 3. The forward stanza
    // with two targets would have been the fourth.
    EXPECT_EQ(rules.streamList(MachineName(QStringLiteral("hosta@0001"))).size(), 3);
    EXPECT_TRUE(rules.replayStream(30));
    // A replication stanza that names only unknown policies is valid and
    // carries none.
    XmlList unknownOnly = with(list(), QStringLiteral("TargetMachines"), machines({machine(QStringLiteral("hostf@0006"), 3)}));
    unknownOnly = with(unknownOnly, QStringLiteral("NodeId"), 8u);
    unknownOnly = with(unknownOnly, QStringLiteral("NetworkCompression"), false);
    unknownOnly = with(unknownOnly, QStringLiteral("Policies"), policyNames({QStringLiteral("Nobody")}));
    DisRules const other(ruleSet(DisRules::DISPATCHER_RULES, [&](XmlList& content) {
        content.set(QStringLiteral("ReplicationStream"), unknownOnly, XmlList::eSetCreate);
    }));
    ASSERT_TRUE(other.isValid());
    QList<DisStreamPtr> const streams = other.streamList(MachineName(QStringLiteral("hostf@0006")));
    ASSERT_EQ(streams.size(), 1);
    // The unknown name is dropped but the stream stays, so code that walks the streams must cope
    // with one that has no policies.
    EXPECT_TRUE(streams[0]->policyIds().isEmpty());
}

TEST_F(DisRulesTest, AnEmptyRuleSetHoldsNothing)
{
    DisRules const rules;
    EXPECT_FALSE(rules.isValid());
    EXPECT_EQ(rules.ruleSetId(), 0u);
    EXPECT_EQ(rules.lookupPolicy(1), 0u);
    EXPECT_TRUE(rules.machineList().isEmpty());
    // An id without a directory is not a rule set.
    DisRules const missing(9999);
    // ruleSet() counts up by one from 101, so the tests do not reach 9999 or create its directory.
    EXPECT_FALSE(missing.isValid());
    EXPECT_TRUE(traceText().contains(QStringLiteral("Rules file")));
}
