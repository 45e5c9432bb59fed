/*
 * Writes rule sets to disk, loads them through Rules and checks the destinations, replay sources,
 * routes, node ids and filter rules that result. Small helpers nest lists into stream stanzas,
 * ruleSet() stores these under a new id, and that id is what a Rules object is made from. Tables
 * of FakeInfo take the place of running dispatchers when routes are created. One test hub serves
 * the whole suite and supplies the context, while each case opens its own trace file and reads it
 * back to check what was reported.
 */
#include "replication/distributor/rules.h"
#include "replication/distributor/tests/dispatchtesthub.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using Quarn::MachineName;
using Quarn::XmlList;

namespace {

QString const SELF = DispatchTestHub::MACHINE;
QString const HOSTA = QStringLiteral("hosta@0001");
QString const HOSTB = QStringLiteral("hostb@0002");
QString const HOSTD = QStringLiteral("hostd@0004");
QString const HOSTE = QStringLiteral("hoste@0005");
QString const HOSTF = QStringLiteral("hostf@0006");
// Policy ids of the fixture policies: Documents (journaled), Projects (sync).
int const DOCUMENTS = 1;
int const PROJECTS = 11;

XmlList list()
{
    XmlList made;
    made.clear();
    return made;
}

// Takes the list by value and returns it with the item added, so calls can be nested and chained
// in one expression.
template <typename T> XmlList with(XmlList made, QString const& name, T const& value)
{
    made.set(name, value, XmlList::eSetCreate);
    return made;
}

XmlList machines(QString const& name)
{
    XmlList const machine = with(with(list(), QStringLiteral("Name"), name), QStringLiteral("OsType"), 3u);
    return with(list(), QStringLiteral("Machine"), machine);
}

XmlList policyNames(QStringList const& names)
{
    XmlList made = list();
    // The items all have the same name; eSetCreate adds one more each time, so a stream can list
    // several policies.
    for (QString const& name : names)
        made = with(made, QStringLiteral("Policy"), name);
    return made;
}

XmlList replication(QString const& target, unsigned nodeId, QStringList const& policies, QString const& schedule,
                    bool compression = false)
{
    XmlList made = with(list(), QStringLiteral("TargetMachines"), machines(target));
    made = with(made, QStringLiteral("NodeId"), nodeId);
    made = with(made, QStringLiteral("NetworkCompression"), compression);
    made = with(made, QStringLiteral("Policies"), policyNames(policies));
    made = with(made, QStringLiteral("ScheduleFile"), schedule);
    // The replication streams are all made as continuous ones, which is why queries for the batch
    // mode find none of them.
    return with(made, QStringLiteral("BatchMode"), false);
}

// Unlike replication(), a forward names its source machine, has no node id and always asks for
// compression.
XmlList forward(QString const& source, QString const& target, QStringList const& policies, QString const& schedule)
{
    XmlList made = with(list(), QStringLiteral("SourceMachines"), machines(source));
    made = with(made, QStringLiteral("TargetMachines"), machines(target));
    made = with(made, QStringLiteral("NetworkCompression"), true);
    made = with(made, QStringLiteral("ScheduleFile"), schedule);
    return with(made, QStringLiteral("Policies"), policyNames(policies));
}

// A mirror (Documents) or repository (Projects) stream from `source`.
XmlList replay(unsigned replayId, QString const& source, bool mirror)
{
    XmlList made = with(list(), QStringLiteral("ReplayId"), replayId);
    made = with(made, QStringLiteral("NodeId"), 2u);
    made = with(made, QStringLiteral("SourceMachine"),
                with(with(list(), QStringLiteral("Name"), source), QStringLiteral("OsType"), 3u));
    made = with(made, QStringLiteral("Route"), with(list(), QStringLiteral("Name"), SELF));
    // FirstRule is 1 or 11, the same numbers as DOCUMENTS and PROJECTS, under which the tests look
    // the streams up.
    XmlList const policy = with(with(list(), QStringLiteral("FirstRule"), mirror ? 1u : 11u),
                                QStringLiteral("DataOp"), mirror ? 1u : 4u);
    made = with(made, QStringLiteral("Policies"),
                with(list(), mirror ? QStringLiteral("Documents") : QStringLiteral("Projects"), policy));
    XmlList store = with(list(), QStringLiteral("StoreName"), QStringLiteral("Store %1").arg(replayId));
    store = with(store, QStringLiteral("Target"), QStringLiteral("/store/%1").arg(replayId));
    // The item the store is filed under, Mirror or Repository, tells the two stream types apart.
    // The source path and the sync settings are given for a mirror only.
    if (mirror) {
        store = with(store, QStringLiteral("Source"), QStringLiteral("/data"));
        store = with(store, QStringLiteral("AppendSourceMachine"), false);
        store = with(store, QStringLiteral("SyncKeepDestFiles"), false);
        store = with(store, QStringLiteral("SyncToLatest"), false);
        return with(made, QStringLiteral("Mirror"), store);
    }
    return with(made, QStringLiteral("Repository"), store);
}

// A dispatcher as the controller's table holds it.
struct FakeInfo {
    int miId;
    // 1 is a remote dispatcher, 3 a mirror and 4 a repository, as the cases of
    // FindDispatcherMatchesByKind show.
    int miKind;
    int miFilterType;
    MachineName moNode;
    MachineName moSource;
    QString msSchedule;
    // Rules reads a dispatcher through these accessors, so the tests need no real one.
    int id() const { return miId; }
    int streamType() const { return miKind; }
    int filterType() const { return miFilterType; }
    MachineName const& node() const { return moNode; }
    MachineName const& source() const { return moSource; }
    QString const& schedule() const { return msSchedule; }
};
using FakeTable = QHash<int, std::shared_ptr<FakeInfo>>;

// The id is the key: of two infos with the same id only the later one would stay in the table.
FakeTable table(QList<FakeInfo> const& infos)
{
    FakeTable made;
    for (FakeInfo const& info : infos)
        made.insert(info.miId, std::make_shared<FakeInfo>(info));
    return made;
}

// A remote dispatcher is found by destination and schedule, so its source stays empty.
FakeInfo remote(int id, QString const& node, QString const& schedule, int filterType = eFilterFilesystem)
{
    return FakeInfo{id, 1, filterType, MachineName(node), MachineName(), schedule};
}

// A local dispatcher, mirror or repository, is found by the source it replays; its node is this
// machine and its schedule is empty.
FakeInfo local(int id, int kind, QString const& source, int filterType = eFilterFilesystem)
{
    return FakeInfo{id, kind, filterType, MachineName(SELF), MachineName(source), QString()};
}

// A QSet has no fixed order, so the ids are sorted before they are compared with a list.
QList<int> sortedIds(QSet<int> const& ids)
{
    QList<int> out = ids.values();
    std::sort(out.begin(), out.end());
    return out;
}

class RulesTest : public ::testing::Test {
protected:
    // The hub is started once for the suite and not per case; SetUp checks it again, so no case
    // goes on without a valid context.
    static void SetUpTestSuite()
    {
        sHub = new DispatchTestHub();
        ASSERT_TRUE(sHub->start());
    }

    static void TearDownTestSuite()
    {
        delete sHub;
        sHub = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(sHub != nullptr && sHub->contextValid());
        // The expectations rely on SELF being this machine: streams that end at it must not become
        // destinations.
        ASSERT_EQ(Quarn::Context::address().machine().fullName(), SELF);
        ASSERT_TRUE(mDir.isValid());
        // The path has no extension; traceText() adds ".tra" to find the file.
        mBase = mDir.filePath(QStringLiteral("trace"));
        mTrace.reset(new Quarn::Trace());
        ASSERT_TRUE(mTrace->file(mBase, 0, 0, Quarn::Trace::eTraceFileText));
        Quarn::Trace::setLevel(TraceDebug, 0u);
    }

    // Lets go of the trace while its directory still exists; mDir removes that directory when the
    // fixture is destroyed.
    void TearDown() override { mTrace.reset(); }

    // Returns all that the case has traced so far, so a text from an earlier step still matches. A
    // file that cannot be opened gives an empty string, which makes a check for a text fail.
    QString traceText() const
    {
        QFile file(mBase + QStringLiteral(".tra"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    static bool write(QString const& path, QByteArray const& bytes)
    {
        QFile file(path);
        // A short write counts as a failure too, since the number of bytes written must equal the
        // size.
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    }

    // A rule set of the fixture policies and the given streams; `filterRules`
    // is written as its filter-rules file unless null.
    static int ruleSet(QList<XmlList> const& replications, QList<XmlList> const& forwards,
                       QList<XmlList> const& replays, QByteArray const& filterRules = QByteArray())
    {
        // Each call takes the next number, the first being 301, so sets made in one run do not
        // share a directory.
        int const id = ++sNextId;
        QString const directory = Quarn::FixedPath::rules(static_cast<unsigned>(id));
        EXPECT_TRUE(QDir().mkpath(directory));
        // QFile::copy does not overwrite, so this also fails if the directory already holds a
        // policy file.
        EXPECT_TRUE(QFile::copy(QStringLiteral(QUARN_SOURCE_DIR "/replication/common/tests/fixtures/ruleset/") +
                                    DisRules::POLICY_RULES,
                                directory + QLatin1Char('/') + DisRules::POLICY_RULES));
        auto file = [&directory](QString const& name, QString const& item, QList<XmlList> const& stanzas) {
            // A kind without streams still gets its file, holding an empty list, so that the rule
            // set is complete. This one is written as text while a list with streams is written in
            // binary form.
            if (stanzas.isEmpty()) {
                EXPECT_TRUE(write(directory + QLatin1Char('/') + name, "<quarnxmllist>\n</quarnxmllist>\n"));
                return;
            }
            XmlList content = list();
            for (XmlList const& stanza : stanzas)
                content.set(item, stanza, XmlList::eSetCreate);
            EXPECT_TRUE(write(directory + QLatin1Char('/') + name, content.toBinary()));
        };
        file(DisRules::DISPATCHER_RULES, QStringLiteral("ReplicationStream"), replications);
        file(DisRules::FORWARD_RULES, QStringLiteral("ForwardStream"), forwards);
        file(DisRules::REPLAY_RULES, QStringLiteral("ReplayStream"), replays);
        // Null and empty differ here: the default argument is null and writes no file, while an
        // empty literal would write an empty one.
        if (!filterRules.isNull())
            EXPECT_TRUE(write(directory + QStringLiteral("/filterrules.cfg"), filterRules));
        return id;
    }

    // The fixture rule set most cases share.
    static int mainRuleSet()
    {
        // Two streams to hostd share night.sch and are to be joined, a third has its own schedule,
        // and the last one ends here. Of the forwards, one goes on to hoste and one ends here.
        // Replay 7 and 8 are the mirror and the repository of hosta; hostb has a repository only.
        // Several tests depend on these counts, so a stream added here changes their expected
        // values.
        return ruleSet({replication(HOSTD, 5, {QStringLiteral("Documents")}, QStringLiteral("night.sch"), true),
                        replication(HOSTD, 5, {QStringLiteral("Projects"), QStringLiteral("Documents")},
                                    QStringLiteral("night.sch")),
                        replication(HOSTD, 5, {QStringLiteral("Projects")}, QStringLiteral("day.sch")),
                        replication(SELF, 8, {QStringLiteral("Documents")}, QStringLiteral("night.sch"))},
                       {forward(HOSTA, HOSTE, {QStringLiteral("Documents")}, QStringLiteral("fwd.sch")),
                        forward(HOSTB, SELF, {QStringLiteral("Projects")}, QString())},
                       {replay(7, HOSTA, true), replay(8, HOSTA, false), replay(9, HOSTB, false)});
    }

    static DispatchTestHub* sHub;
    static int sNextId;

    QTemporaryDir mDir;
    QString mBase;
    std::unique_ptr<Quarn::Trace> mTrace;
};

DispatchTestHub* RulesTest::sHub = nullptr;
int RulesTest::sNextId = 300;

} // namespace

TEST_F(RulesTest, DestinationsJoinEqualStreamsAndSkipThisMachine)
{
    Rules rules(mainRuleSet());
    ASSERT_TRUE(rules.isValid()) << traceText().toStdString();

    struct Expected {
        QString node;
        QString schedule;
        bool compression;
        QList<int> policies;
    };
    // Six streams lead to three destinations: two end at this machine and are skipped, and the two
    // for night.sch become one. That one is compressed because one of its two streams asks for it,
    // and its policies are 1 and 11, with Documents listed once although both streams name it.
    QList<Expected> const expected{
        {HOSTD, QStringLiteral("night.sch"), true, {DOCUMENTS, PROJECTS}},
        {HOSTD, QStringLiteral("day.sch"), false, {PROJECTS}},
        {HOSTE, QStringLiteral("fwd.sch"), true, {DOCUMENTS}},
    };
    QList<Rules::Destination> const& destinations = rules.destinations();
    ASSERT_EQ(destinations.size(), expected.size());
    for (Expected const& want : expected) {
        // Looked up by node and schedule, so the order of the destinations does not matter.
        auto const found = std::find_if(destinations.cbegin(), destinations.cend(), [&](Rules::Destination const& d) {
            return d.moNode.fullName() == want.node && d.msSchedule == want.schedule;
        });
        ASSERT_NE(found, destinations.cend()) << want.node.toStdString() << " " << want.schedule.toStdString();
        EXPECT_EQ(found->mbCompression, want.compression) << want.schedule.toStdString();
        EXPECT_EQ(found->mtPolicies, want.policies) << want.schedule.toStdString();
        EXPECT_EQ(found->miFilterType, static_cast<int>(eFilterFilesystem));
    }
    EXPECT_TRUE(traceText().contains(QStringLiteral("to destination list")));
}

TEST_F(RulesTest, MirrorAndRepositoryOfOneSourceShareAReplaySource)
{
    Rules rules(mainRuleSet());
    ASSERT_TRUE(rules.isValid()) << traceText().toStdString();
    QList<Rules::ReplaySource> const& sources = rules.replaySources();
    // Three replay streams but two sources, since 7 and 8 both come from hosta.
    ASSERT_EQ(sources.size(), 2);
    for (Rules::ReplaySource const& source : sources) {
        if (source.moSource.fullName() == HOSTA) {
            EXPECT_EQ(source.mtMirrorPolicies, QList<int>{DOCUMENTS});
            EXPECT_EQ(source.mtRepositoryPolicies, QList<int>{PROJECTS});
        } else {
            // The name is checked here as well, so a source other than the two expected ones
            // fails.
            EXPECT_EQ(source.moSource.fullName(), HOSTB);
            EXPECT_TRUE(source.mtMirrorPolicies.isEmpty());
            EXPECT_EQ(source.mtRepositoryPolicies, QList<int>{PROJECTS});
        }
    }
    EXPECT_TRUE(traceText().contains(QStringLiteral("Add repository policy")));
}

TEST_F(RulesTest, RoutesNameTheDispatchersOfEachSourceAndPolicy)
{
    Rules rules(mainRuleSet());
    ASSERT_TRUE(rules.isValid()) << traceText().toStdString();
    // No repository dispatcher for hostb: its stream gets no route.
    FakeTable const dispatchers = table({remote(1, HOSTD, QStringLiteral("night.sch")),
                                         remote(2, HOSTD, QStringLiteral("day.sch")),
                                         remote(3, HOSTE, QStringLiteral("fwd.sch")), local(4, 3, HOSTA),
                                         local(5, 4, HOSTA), local(6, 3, HOSTB)});
    // Hostb replays into a repository, kind 4, but its dispatcher 6 is a mirror, kind 3. The
    // missing route is traced, and the call still succeeds for the others.
    EXPECT_TRUE(rules.createRoutes(dispatchers));

    struct Case {
        QString source;
        int policy;
        QList<int> ids;
    };
    // Projects of this machine go to 1 and 2, because both the night and the day stream carry
    // them. Documents from hosta go to 3, the forward to hoste, and to 4, the local mirror. Hostd
    // is only a destination, so as a source it has no routes, just like a name that no rule
    // mentions.
    QList<Case> const cases{
        {SELF, DOCUMENTS, {1}},     {SELF, PROJECTS, {1, 2}}, {HOSTA, DOCUMENTS, {3, 4}},
        {HOSTA, PROJECTS, {5}},     {HOSTB, PROJECTS, {}},    {HOSTD, DOCUMENTS, {}},
        {QStringLiteral("nowhere@9"), DOCUMENTS, {}},
    };
    for (Case const& c : cases) {
        // value() gives an empty set for a policy that is not in the hash, so an unknown source
        // and an unrouted policy look the same here.
        Rules::PolicyHash const hash = rules.dispatcherHash(MachineName(c.source));
        EXPECT_EQ(sortedIds(hash.value(c.policy)), c.ids) << c.source.toStdString() << " " << c.policy;
    }
    // Stricter than the case above: hostb has no entry for any policy at all.
    EXPECT_TRUE(rules.dispatcherHash(MachineName(HOSTB)).isEmpty());
    QString const trace = traceText();
    EXPECT_TRUE(trace.contains(QStringLiteral("Error, failed to find a dispatcher for route")));
    EXPECT_TRUE(trace.contains(QStringLiteral("+++ Trace Routing Table Start +++")));
    EXPECT_TRUE(trace.contains(QStringLiteral("    Local repository, source node")));
    EXPECT_TRUE(trace.contains(QStringLiteral("Found Dispatcher hash")));
}

TEST_F(RulesTest, FindDispatcherMatchesByKind)
{
    // No rule set is loaded, as the search depends only on its arguments and the table.
    Rules const rules;
    // The first two entries have both a source and a destination, so a match on the wrong one of
    // them would show.
    FakeTable const dispatchers = table({FakeInfo{1, 1, 1, MachineName(HOSTD), MachineName(HOSTA), QStringLiteral("n")},
                                         FakeInfo{2, 3, 1, MachineName(HOSTD), MachineName(HOSTA), QStringLiteral("n")},
                                         FakeInfo{3, 4, 2, MachineName(SELF), MachineName(HOSTB), QString()}});
    struct Case {
        char const* what;
        int kind;
        int filterType;
        QString node;
        QString schedule;
        int id;
    };
    // An id of 0 means that none was found. The name is compared with the destination for kind 1
    // and with the source for kinds 3 and 4: asking for kind 3 with hosta gives 2, with hostd it
    // gives 0, although hostd is the node of that entry.
    QList<Case> const cases{
        {"remote by destination and schedule", 1, 1, HOSTD, QStringLiteral("n"), 1},
        {"remote ignores the source", 1, 1, HOSTA, QStringLiteral("n"), 0},
        {"remote needs the schedule", 1, 1, HOSTD, QStringLiteral("m"), 0},
        {"remote needs the filter type", 1, 2, HOSTD, QStringLiteral("n"), 0},
        {"mirror by source, destination and schedule ignored", 3, 1, HOSTA, QStringLiteral("x"), 2},
        {"mirror not by destination", 3, 1, HOSTD, QString(), 0},
        {"repository by source and filter type", 4, 2, HOSTB, QString(), 3},
        {"repository of another filter type", 4, 1, HOSTB, QString(), 0},
        {"no such kind", 2, 1, HOSTD, QStringLiteral("n"), 0},
    };
    for (Case const& c : cases)
        EXPECT_EQ(rules.findDispatcher(c.kind, c.filterType, MachineName(c.node), c.schedule, dispatchers), c.id)
            << c.what;
}

TEST_F(RulesTest, NodeIdsPreferTheAskedNodesOwnStream)
{
    Rules rules(ruleSet({replication(HOSTD, 5, {QStringLiteral("Documents")}, QString()),
                         replication(HOSTF, 7, {QStringLiteral("Documents"), QStringLiteral("Projects")}, QString())},
                        {}, {}));
    ASSERT_TRUE(rules.isValid()) << traceText().toStdString();
    // Both streams carry Documents, but a node that has a stream of its own gets only that
    // stream's id.
    EXPECT_EQ(rules.getNodeIds(DOCUMENTS, MachineName(HOSTF)), QList<int>{7});
    EXPECT_EQ(rules.getNodeIds(DOCUMENTS, MachineName(HOSTD)), QList<int>{5});
    // Hosta has no stream, so the ids of all streams with the policy come back. Their order is not
    // part of the check, hence the sort.
    QList<int> all = rules.getNodeIds(DOCUMENTS, MachineName(HOSTA));
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (QList<int>{5, 7}));
    EXPECT_EQ(rules.getNodeIds(PROJECTS, MachineName(HOSTA)), QList<int>{7});
    // A policy that no stream carries gives nothing, even for a node that has a stream.
    EXPECT_TRUE(rules.getNodeIds(30, MachineName(HOSTD)).isEmpty());
}

TEST_F(RulesTest, StreamQueriesFollowModeSourceAndPolicy)
{
    Rules rules(mainRuleSet());
    ASSERT_TRUE(rules.isValid()) << traceText().toStdString();
    int const continuous = eDispatchContinuous;
    int const batch = eDispatchBatch;
    EXPECT_TRUE(rules.hasReplicationPolicy(continuous, DOCUMENTS));
    EXPECT_FALSE(rules.hasReplicationPolicy(batch, DOCUMENTS));
    EXPECT_FALSE(rules.hasReplicationPolicy(continuous, 30));
    // The night and the day stream to hostd. Streams are counted as they were written, before any
    // joining into destinations.
    EXPECT_EQ(rules.replicationStreams(continuous, PROJECTS).size(), 2);
    // Three streams list Documents: two to hostd and the one to this machine.
    EXPECT_EQ(rules.replicationStreams(continuous, DOCUMENTS).size(), 3);

    EXPECT_TRUE(rules.hasReplayPolicy(continuous, MachineName(HOSTA), DOCUMENTS));
    EXPECT_TRUE(rules.hasReplayPolicy(continuous, MachineName(HOSTA), PROJECTS));
    // Hostb has a stream, but only for Projects: source and policy must match in the same stream.
    EXPECT_FALSE(rules.hasReplayPolicy(continuous, MachineName(HOSTB), DOCUMENTS));
    EXPECT_FALSE(rules.hasReplayPolicy(batch, MachineName(HOSTA), DOCUMENTS));
    QList<DisStreamPtr> const streams = rules.replayStreams(continuous, MachineName(HOSTA), PROJECTS);
    // Only replay 8 matches; replay 7 has the same source but carries Documents.
    ASSERT_EQ(streams.size(), 1);
    EXPECT_EQ(streams[0]->type(), DisStream::eRepository);
}

TEST_F(RulesTest, NoRoutesIsReportedAndStillSucceeds)
{
    // The only stream ends at this machine, so there is no destination and nothing to route.
    Rules rules(ruleSet({replication(SELF, 5, {QStringLiteral("Documents")}, QString())}, {}, {}));
    ASSERT_TRUE(rules.isValid()) << traceText().toStdString();
    EXPECT_TRUE(rules.destinations().isEmpty());
    // Having no routes is a valid state: it is traced, but the result stays true.
    EXPECT_TRUE(rules.createRoutes(FakeTable()));
    EXPECT_TRUE(rules.routes().isEmpty());
    EXPECT_TRUE(traceText().contains(QStringLiteral("Failed to create any routes")));

    // Rules made without an id behave the same way and can still be asked for a hash.
    Rules empty;
    EXPECT_TRUE(empty.createRoutes(FakeTable()));
    EXPECT_TRUE(empty.dispatcherHash(MachineName(SELF)).isEmpty());
}

TEST_F(RulesTest, FilterRulesKeepOnlyTheDataLoggingRules)
{
    // Rules 1 and 2 log data and are kept, whether they are for writing or reading; rule 3 logs
    // the access only and is dropped. Section 0 holds just a path, and its fate is not checked.
    QByteArray const filter = "[0]\n-path=/tmp/\n[1]\noperation=write\naction=log_changed_and_data\n"
                              "[2]\noperation=read\naction=log_changed_and_data\n"
                              "[3]\noperation=write\naction=log_access\n";
    Rules rules(ruleSet({replication(HOSTD, 5, {QStringLiteral("Documents")}, QString())}, {}, {}, filter));
    ASSERT_TRUE(rules.filterRules().loaded()) << traceText().toStdString();
    EXPECT_FALSE(rules.filterRulesMissing());
    QList<int> const kept = rules.filterRules().rules().keys();
    EXPECT_TRUE(kept.contains(1) && kept.contains(2) && !kept.contains(3));
    EXPECT_TRUE(traceText().contains(QStringLiteral("Read filter rules from")));

    // A missing file is reported; the rule set stays in use.
    Rules missing(ruleSet({replication(HOSTD, 5, {QStringLiteral("Documents")}, QString())}, {}, {}));
    // The validity of the rule set and the state of its filter rules are separate: here the first
    // is true while loaded() is false.
    EXPECT_TRUE(missing.isValid());
    EXPECT_FALSE(missing.filterRules().loaded());
    EXPECT_TRUE(traceText().contains(QStringLiteral("Failed to load filter rules")));
    // A set that captures here cannot be put in force without its file; one
    // whose file does not parse still can (the driver judges the file).
    EXPECT_TRUE(missing.filterRulesMissing());
    Rules broken(ruleSet({replication(HOSTD, 5, {QStringLiteral("Documents")}, QString())}, {}, {}, "[1]\nbogus\n"));
    // The file is there but cannot be parsed, so loaded() is false without the file counting as
    // missing. Code that tests only loaded() cannot tell the two apart.
    EXPECT_FALSE(broken.filterRules().loaded());
    EXPECT_FALSE(broken.filterRulesMissing());

    // Without a file-system stream nothing is read, and nothing is missing.
    Rules none(ruleSet({}, {}, {replay(7, HOSTA, true)}, filter));
    // The filter file was written and would parse, yet it stays unread because the set has only a
    // replay stream.
    EXPECT_FALSE(none.filterRules().loaded());
    EXPECT_FALSE(none.filterRulesMissing());
    Rules nothing(ruleSet({}, {}, {replay(7, HOSTA, true)}));
    EXPECT_FALSE(nothing.filterRulesMissing());
}
