// Node entries, their sends and receives, their validation and their
// description, on entries made by hand.

#include "rulesbuilder/compiler.h"

#include "rulesbuilder/foreignnode.h"
#include "rulesbuilder/networkparams.h"
#include "rulesbuilder/nodeentry.h"
#include "rulesbuilder/policy.h"
#include "rulesbuilder/processingparams.h"

#include "rulesbuildertest.h"

#include <QDomDocument>

#include <memory>

using namespace RulesBuilderTest;

namespace {

// Fills the compiler's tables by hand instead of reading a data flow. policy() and store() return
// the index of what they append, while node() returns the entry itself. Sends, receives and
// targets refer to sources, policies and stores by these indices, so the order of calls in a test
// decides the numbers it must pass on.
class NodesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        copyFixtures(mHome.saves());
        ASSERT_TRUE(QDir().mkpath(profilesOf(mHome.home())));
        // A policy of Windows paths that mirrors, and a mirror store with a
        // Windows target.
        ASSERT_TRUE(writeText(saved("winshare.cls"), R"(<DataClassification>
  <Node type="DataElement" name="Shares"><Id value="1"/>
    <DetailsScreen><UiValues><Attributes>
      <pathIncludeTextEdit type="QTextEdit" value="C:\Shares"/>
    </Attributes></UiValues></DetailsScreen>
    <CompilerInfo><UiTranslation>
      <pathIncludeTextEdit value="Process Widgets Value" param="path" exclude="False"/>
    </UiTranslation></CompilerInfo>
  </Node>
</DataClassification>)"));
        // The winshare files are made from the finance ones, so the fixtures have to be in place
        // first. The operations are copied unchanged, which is why messages about policy
        // 'winshare' still speak of operation 'Finance mirror'. QFile::copy does not overwrite and
        // returns false when the target exists.
        ASSERT_TRUE(QFile::copy(saved("finance.opr"), saved("winshare.opr")));
        // The replaced text includes the dot, so references to files such as finance.cls move to
        // winshare.cls, while other uses of the word stay.
        ASSERT_TRUE(writeText(saved("winshare.plc"), readText(saved("finance.plc"))
                                                         .replace(QStringLiteral("finance."), QStringLiteral("winshare."))
                                                         .toUtf8()));
        // A mirror destination with a drive letter, for the tests that need a target directory no
        // Linux node can use.
        ASSERT_TRUE(writeText(saved("windows.des"),
                              "<root><Destination name=\"Windows copy\">"
                              "<destinationPathLineEdit type=\"QLineEdit\" value=\"D:\\Mirror\"/>"
                              "</Destination></root>"));
        mCompiler.setUiSavesDir(mHome.saves());
    }

    QString saved(QString const& name) const { return mHome.saves() + QLatin1Char('/') + name; }

    int policy(QString const& name)
    {
        // Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a
        // value. After a failed read the policy is still appended, so the returned index stays
        // usable and the failure is reported with the policy's name.
        auto* read = new Policy(saved(name + QStringLiteral(".plc")), mCompiler.classifications(),
                                mCompiler.operations(), &mCompiler);
        EXPECT_GT(read->read(), 0) << qPrintable(name);
        mCompiler.policies().append(read);
        return static_cast<int>(mCompiler.policies().size()) - 1;
    }

    // Appends the entry directly, without addNode(), so no duplicate check is made and no proxy
    // entry is added. The reference stays good while further nodes are appended, because the list
    // holds pointers to the entries.
    NodeEntry& node(QString const& name)
    {
        mCompiler.nodes().append(new NodeEntry(Quarn::MachineName(name)));
        return *mCompiler.nodes().last();
    }

    // The profile is written as authorized in every case; tests vary the system type, the roles
    // and the version. A node for which this is not called has no profile, which validation
    // reports as warning 10122.
    void profile(QString const& name, unsigned type, QStringList const& roles, unsigned version = 0) const
    {
        ASSERT_TRUE(writeText(profilesOf(mHome.home()) + QLatin1Char('/') + name + QStringLiteral(".cfg"),
                              nodeProfile(name, type, true, roles, version).toBinary()));
    }

    // A mover hop to a node, with or without the schedule of the fixtures.
    std::shared_ptr<NetworkParams> hop(QString const& destination, int kind, bool scheduled = false, int id = 1)
    {
        // The document lives only for this call, so the parameters are built from it before it
        // goes. With scheduled set, the file is the bandwidth schedule in the saves folder, and
        // the resulting hop differs from a plain one of the same kind.
        QDomDocument document;
        QString const text = scheduled ? QStringLiteral("<Node><HasSchedule value=\"True\"/><ScheduleFile><Details "
                                                        "filename=\"%1\"/></ScheduleFile></Node>")
                                             .arg(saved("bandwidth.sch"))
                                       : QStringLiteral("<Node/>");
        EXPECT_TRUE(document.setContent(text));
        // The null element in place of the form values means no policies to forward and no
        // compression. The source name is the same for every hop; the tests give the real source
        // as an index when they add a send or a receive.
        return std::make_shared<NetworkParams>(document.documentElement(), kind, QDomElement(), id,
                                               Quarn::MachineName(QStringLiteral("source@s")),
                                               Quarn::MachineName(destination), mCompiler.policies(), &mCompiler);
    }

    DataFlowGraph::Target target(int policyIndex, QList<int> const& operations, QString const& store, int type,
                                 int mover, int dataStore)
    {
        // The policy index must already exist, since the name is looked up with it. The store
        // label stays unset, so the store name is what gets recorded unless a test fills the label
        // in. The node id is fixed at 9 and shows up again in the recorded processing.
        DataFlowGraph::Target made;
        made.msStoreName = store;
        made.miProcessingType = type;
        made.miMoverKind = mover;
        made.msPolicyName = mCompiler.policies().at(policyIndex)->name();
        made.miPolicyIndex = policyIndex;
        made.mtOperations = operations;
        made.miNodeId = 9;
        made.miDataStore = dataStore;
        return made;
    }

    // The returned index is what a target carries as its data store; tests pass -1 there when no
    // store is known.
    int store(QString const& file, QString const& name, int type)
    {
        mCompiler.dataStores().append(
            new ProcessingParams(name, saved(file), type, Quarn::MachineName(QStringLiteral("m@h")), &mCompiler));
        return static_cast<int>(mCompiler.dataStores().size()) - 1;
    }

    QStringList validate()
    {
        return reported([&] { mCompiler.validate(); });
    }

    // Declared before the compiler, so the home folder exists when the compiler is made and is
    // still there when it is destroyed.
    HomeEnvironment mHome;
    Compiler mCompiler{1};
};

} // namespace

TEST_F(NodesTest, SendsShareAnEntryPerSourceDestinationAndMover)
{
    int const finance = policy("finance");
    int const recent = policy("recent");
    int const dated = policy("dated");
    NodeEntry& a = node("a@host-a");
    // The second entry, so index 1, which is the destination the first send must show.
    node("d@host-d");
    // "plain" and "again" differ in their id alone and count as the same mover. "scheduled" is a
    // different one because of its schedule. "elsewhere" leads to a node without an entry.
    auto const plain = hop("d@host-d", 1);
    auto const again = hop("d@host-d", 1, false, 7);
    auto const scheduled = hop("d@host-d", 1, true);
    auto const elsewhere = hop("e@host-e", 1);
    // The first two calls share one entry, and the third finds its policy there already and
    // changes nothing. The fourth opens a second entry for the other mover. The fifth is refused,
    // because finance already goes from the same source to d by another mover. The sixth has
    // source 1 and so gets an entry of its own without a complaint, and the seventh opens the
    // fourth entry.
    QStringList const messages = reported([&] {
        mCompiler.addSendInfo(a, finance, 0, plain);
        mCompiler.addSendInfo(a, recent, 0, again);
        mCompiler.addSendInfo(a, finance, 0, again);
        mCompiler.addSendInfo(a, dated, 0, scheduled);
        mCompiler.addSendInfo(a, finance, 0, scheduled);
        mCompiler.addSendInfo(a, finance, 1, scheduled);
        mCompiler.addSendInfo(a, finance, 0, elsewhere);
    });
    EXPECT_EQ(messages,
              QStringList({"Error 10132: Node a cannot send policy 'finance' to node d via more than one mover"}));
    ASSERT_EQ(a.mtSends.size(), 4u);
    EXPECT_EQ(a.mtSends[0]->mtPolicies, QList<int>({finance, recent}));
    EXPECT_EQ(a.mtSends[0]->miDestination, 1);
    // The entry keeps the hop it was opened with; the equal one that came later is not stored in
    // its place.
    EXPECT_EQ(a.mtSends[0]->mpoSend, plain);
    EXPECT_EQ(a.mtSends[1]->mtPolicies, QList<int>({dated}));
    EXPECT_EQ(a.mtSends[1]->mpoSend, scheduled);
    EXPECT_EQ(a.mtSends[2]->miSource, 1);
    // The destination has no node entry, so its index is -1. The send is kept all the same, and
    // code using the index has to check it.
    EXPECT_EQ(a.mtSends[3]->miDestination, -1);
}

TEST_F(NodesTest, ReceivesAreCheckedForMoverRouteAndStore)
{
    int const finance = policy("finance");
    int const recent = policy("recent");
    node("a@host-a");
    NodeEntry& m = node("m@host-m");
    // Two routes to the same node that differ by the schedule of their hop, enough for them to
    // count as different routes.
    Route const route(*hop("m@host-m", 1));
    Route const other(*hop("m@host-m", 1, true));
    DataFlowGraph::Target labelled = target(finance, {1}, QStringLiteral("m (9) Projects"), 4, 3, 0);
    // The store name carries the node and an id in front, and the label holds the short form. The
    // last check of this test expects the label to be recorded.
    labelled.msStoreLabel = QStringLiteral("Projects");
    // The second call repeats the first and gives a warning without a second processing. The third
    // uses another mover type and the fourth another route, and both are refused. The fifth names
    // an unknown store and is reported once for each of its two operations. The last two come from
    // source 1, so the mover and route recorded for source 0 do not count against them.
    QStringList const messages = reported([&] {
        mCompiler.addTargetInfo(m, 0, target(finance, {1}, QStringLiteral("Copy"), 1, 1, 0), route);
        mCompiler.addTargetInfo(m, 0, target(finance, {1}, QStringLiteral("Copy"), 1, 1, 0), route);
        mCompiler.addTargetInfo(m, 0, target(finance, {1}, QStringLiteral("Copy"), 1, 2, 0), route);
        mCompiler.addTargetInfo(m, 0, target(finance, {1}, QStringLiteral("Copy"), 1, 1, 0), other);
        mCompiler.addTargetInfo(m, 0, target(recent, {1, 2}, QStringLiteral("Vault"), 2, 1, -1), route);
        mCompiler.addTargetInfo(m, 1, target(recent, {2}, QStringLiteral("Cloud"), 3, 2, -1), route);
        mCompiler.addTargetInfo(m, 1, labelled, route);
    });
    EXPECT_EQ(messages,
              QStringList({"Warning 10120: Multiple occurances of node m assign policy 'finance' operation 'Finance "
                           "mirror' to store 'Copy'",
                           "Error 10118: Node m receives policy 'finance' from a via different 'Mover' types",
                           "Error 10119: Node m receives policy 'finance' from a via more than one route",
                           "Error 10121: Node m assigns policy 'recent' operation 'Every change' to unknown data store "
                           "'Vault'",
                           "Error 10121: Node m assigns policy 'recent' operation 'Five versions' to unknown data store "
                           "'Vault'"}));
    // A receive is identified by its source and policy: source 0 with finance, source 0 with
    // recent, source 1 with recent, source 1 with finance.
    ASSERT_EQ(m.mtTargets.size(), 4u);
    EXPECT_EQ(m.mtTargets[0]->mtProcessing.size(), 1u);
    EXPECT_EQ(m.mtTargets[0]->moRoute, route);
    // The receive itself is recorded although both of its operations were refused, so a target
    // with no processing is a state that later code has to handle.
    EXPECT_TRUE(m.mtTargets[1]->mtProcessing.empty());
    ASSERT_EQ(m.mtTargets[2]->mtProcessing.size(), 1u);
    // A store index of -1 is an error for type 2 above but accepted for type 3, which keeps the
    // store by name. The operation is recorded both as its id, 2, and as the name found for it in
    // the policy.
    TargetProcessing const& storage = *m.mtTargets[2]->mtProcessing[0];
    EXPECT_EQ(storage.msOperation, QStringLiteral("Five versions"));
    EXPECT_EQ(storage.miOperationId, 2);
    EXPECT_EQ(storage.miNodeId, 9);
    EXPECT_EQ(storage.miDataStore, -1);
    EXPECT_EQ(storage.msStore, QStringLiteral("Cloud"));
    EXPECT_EQ(storage.miType, 3);
    ASSERT_EQ(m.mtTargets[3]->mtProcessing.size(), 1u);
    EXPECT_EQ(m.mtTargets[3]->mtProcessing[0]->msStore, QStringLiteral("Projects"));
}

// A foreign node gets its entry; its proxy gets one after it when it has
// none, and names it once.
TEST_F(NodesTest, AForeignNodeAndItsProxy)
{
    ASSERT_TRUE(writeText(saved("share.for"), "<root><NasShare name=\"share\">"
                                              "<proxyNameLineEdit type=\"QLineEdit\" value=\"px@host-p\"/>"
                                              "</NasShare></root>"));
    // Needed before the node is added: a proxy has to be an authorized node, and this profile
    // makes it one.
    profile(QStringLiteral("px@host-p"), 3, {});
    mCompiler.foreignNodes().append(new ForeignNode(saved("share.for"), &mCompiler));
    // The first call creates two entries, the share at 0 and its proxy at 1. Asking again returns
    // 0 and adds nothing, asking for the proxy finds the entry made for it, and an empty name
    // gives -1 with no entry.
    EXPECT_EQ(mCompiler.addNode(Quarn::MachineName(QStringLiteral("share"))), 0);
    EXPECT_EQ(mCompiler.addNode(Quarn::MachineName(QStringLiteral("share"))), 0);
    EXPECT_EQ(mCompiler.addNode(Quarn::MachineName(QStringLiteral("px@host-p"))), 1);
    EXPECT_EQ(mCompiler.addNode(Quarn::MachineName(QString())), -1);
    ASSERT_EQ(mCompiler.nodes().size(), 2);
    NodeEntry const& share = *mCompiler.nodes().at(0);
    EXPECT_EQ(share.miForeign, 1);
    EXPECT_EQ(share.msType, QStringLiteral("NasShare"));
    EXPECT_EQ(share.moProxy.fullName(), QStringLiteral("px@host-p"));
    NodeEntry const& proxy = *mCompiler.nodes().at(1);
    EXPECT_EQ(proxy.miForeign, 0);
    EXPECT_EQ(proxy.msType, QStringLiteral("KeldramNode"));
    // Holds the share a single time although addNode() was called twice for it.
    EXPECT_EQ(proxy.mtProxiedNodes, QList<Quarn::MachineName>({Quarn::MachineName(QStringLiteral("share"))}));
}

// ------------------------------------------------------------- validation

TEST_F(NodesTest, SameShortNamesAreWarnedOfOnceTheFirstHasAProfile)
{
    // Both x nodes have a profile, so the shared short name gives one warning for the pair. The
    // first y node has none, which is reported instead, and the second y node does not bring up
    // the shared name again.
    profile(QStringLiteral("x@host-1"), 3, {});
    profile(QStringLiteral("x@host-2"), 3, {});
    node("x@host-1");
    node("x@host-2");
    node("y@host-1");
    node("y@host-2");
    profile(QStringLiteral("y@host-2"), 3, {});
    EXPECT_EQ(validate(), QStringList({"Warning 10013: There is more than one node with the name 'x' in use in the data "
                                       "flow definition",
                                       "Warning 10122: No valid profile found for node 'y'"}));
}

TEST_F(NodesTest, SourcesMustSuitTheirSystemAndMayCaptureOnlyWhenAllowed)
{
    int const oslimited = policy("oslimited");
    int const lockdown = policy("lockdown");
    int const winshare = policy("winshare");
    int const finance = policy("finance");
    // The roles are chosen so that one fault shows per node: the first two may capture and are
    // judged by their system, the third has a role that does not permit capture, and the fourth
    // node gets no profile at all.
    profile(QStringLiteral("xp@host-1"), 1, {"Filter"}, 0x30);
    profile(QStringLiteral("tux@host-2"), 3, {"Filter"});
    profile(QStringLiteral("barred@host-3"), 3, {"Mirror"});
    // Policies set here are those the node implements as a source. No target is recorded for them,
    // which is what leads to warning 10134 for winshare.
    node("xp@host-1").mtPolicies = {oslimited};
    node("tux@host-2").mtPolicies = {oslimited, lockdown, winshare};
    node("barred@host-3").mtPolicies = {finance, lockdown};
    node("none@host-4").mtPolicies = {lockdown};
    // Messages follow the order of the nodes. A node that may not capture is reported once, not
    // once per policy, and its policies are not examined further: 'barred' gets no warning about a
    // missing target for finance. The indented advice is a message of its own, so it takes a
    // separate item in the list. Without a profile no role is granted, so 'none' gets both the
    // warning and the error.
    EXPECT_EQ(validate(),
              QStringList({"Error 10155: Node 'xp' implements policy 'oslimited' which contains a local snapshot "
                           "operation not supported by Windows XP",
                           "Error 10114: Policy 'winshare' cannot be implemented on 'tux'. It contains data "
                           "classification paths incompatible with the source OS",
                           "Warning 10134: No target defined for policy 'winshare' operation 'Finance mirror' "
                           "implemented on node tux",
                           "Error 10135: Node barred is not permitted to be a source node",
                            "  Let the node capture: on that node, with its suite stopped, configset -a T, then start it again.",
                           "Warning 10122: No valid profile found for node 'none'",
                           "Error 10135: Node none is not permitted to be a source node",
                            "  Let the node capture: on that node, with its suite stopped, configset -a T, then start it again."}));
}

// A mirror on the wrong system: both faults of the entry, and nothing of
// the entries after it in the same receive.
TEST_F(NodesTest, AMirrorOfTheWrongSystemStopsItsReceive)
{
    int const winshare = policy("winshare");
    int const finance = policy("finance");
    profile(QStringLiteral("a@host-a"), 3, {});
    // Has the mirror role but not the repository one. The repository entries below would therefore
    // be reported if validation reached them, so the absence of error 10138 shows that it stopped.
    profile(QStringLiteral("m@host-m"), 3, {"Mirror"});
    node("a@host-a");
    NodeEntry& m = node("m@host-m");
    int const windows = store(QStringLiteral("windows.des"), QStringLiteral("Windows copy"), 1);
    int const linux = store(QStringLiteral("finance-copy.des"), QStringLiteral("Finance copy"), 1);
    Route const route(*hop("m@host-m", 1));
    // Adding must be silent here, so that the list compared afterwards holds nothing but what
    // validation finds. The four calls form two receives, one per policy, each with a mirror
    // followed by a repository.
    ASSERT_EQ(reported([&] {
                  DataFlowGraph::Target first = target(winshare, {1}, QStringLiteral("Windows copy"), 1, 1, windows);
                  mCompiler.addTargetInfo(m, 0, first, route);
                  mCompiler.addTargetInfo(m, 0, target(winshare, {1}, QStringLiteral("Vault"), 2, 1, linux), route);
                  mCompiler.addTargetInfo(m, 0, target(finance, {1}, QStringLiteral("Windows copy"), 1, 1, windows),
                                          route);
                  mCompiler.addTargetInfo(m, 0, target(finance, {1}, QStringLiteral("Vault"), 2, 1, linux), route);
              }),
              QStringList());
    // The winshare mirror has two faults, its source paths and its target directory. The finance
    // paths suit the node, so its mirror is reported for the directory alone. A fault in the first
    // receive does not keep the second from being checked.
    EXPECT_EQ(validate(),
              QStringList({"Error 10115: Policy 'winshare' cannot be replicated on 'm'. It contains source data "
                           "classification paths incompatible with the destination OS",
                           "Error 10110: Node 'm' cannot use replication destination 'Windows copy' for policy "
                           "'winshare' because the target directory is incompatible with the destination OS",
                           "Error 10110: Node 'm' cannot use replication destination 'Windows copy' for policy "
                           "'finance' because the target directory is incompatible with the destination OS"}));
}

TEST_F(NodesTest, RolesOfReceiversNeedTheirPermissions)
{
    int const finance = policy("finance");
    int const winshare = policy("winshare");
    profile(QStringLiteral("a@host-a"), 3, {});
    // A profile without roles, so what this node receives depends purely on which kinds of
    // processing need a permission. The twin has the mirror role and gets past that check to the
    // comparison of the systems.
    profile(QStringLiteral("store@host-s"), 3, {});
    profile(QStringLiteral("twin@host-t"), 3, {"Mirror"});
    node("a@host-a");
    NodeEntry& none = node("store@host-s");
    NodeEntry& twin = node("twin@host-t");
    int const linux = store(QStringLiteral("finance-copy.des"), QStringLiteral("Finance copy"), 1);
    // One route serves all the calls, since neither adding nor validating complains that its
    // destination is none of the receivers.
    Route const route(*hop("x@h", 1));
    // Types 1, 2 and 4 lead to errors 10136, 10138 and 10137 on the node without roles. Type 3
    // needs no role there and passes in silence, even with no store index.
    ASSERT_EQ(reported([&] {
                  mCompiler.addTargetInfo(none, 0, target(finance, {1}, QStringLiteral("Copy"), 1, 1, linux), route);
                  mCompiler.addTargetInfo(none, 0, target(winshare, {1}, QStringLiteral("Vault"), 2, 1, linux), route);
                  mCompiler.addTargetInfo(none, 0, target(winshare, {1}, QStringLiteral("Cloud"), 3, 1, -1), route);
                  mCompiler.addTargetInfo(none, 2, target(winshare, {1}, QStringLiteral("Twin"), 4, 3, linux), route);
                  mCompiler.addTargetInfo(twin, 0, target(winshare, {1}, QStringLiteral("Twin"), 4, 3, linux), route);
              }),
              QStringList());
    // Each error is followed by its advice as a separate message, and the advice for a mirror and
    // for a symmetric mirror is the same. The missing permission hides the system check: the first
    // node is not also told that winshare does not suit it, while the twin, which has the role,
    // is.
    EXPECT_EQ(validate(), QStringList({"Error 10136: Node store is not permitted to be a mirror store",
     "  Let the node keep mirrors: on that node, with its suite stopped, configset -a M, then start it "
     "again.",
                                       "Error 10138: Node store is not permitted to be a repository",
                                        "  Let the node keep a repository: on that node, with its suite stopped, configset -a R, then start "
                                        "it again.",
                                       "Error 10137: Node store is not permitted to be a symetric mirror",
                                        "  Let the node keep mirrors: on that node, with its suite stopped, configset -a M, then start it "
                                        "again.",
                                       "Error 10116: Policy 'winshare' cannot be replicated on 'twin'. The source "
                                       "and destination systems are incompatible"}));
}

// A foreign node needs an authorized proxy; its policies must suit the
// proxy's system, and each must reach a target. Batch sends of a node of
// the system are checked for what a batch flow can carry.
TEST_F(NodesTest, ForeignNodesAndBatchSends)
{
    int const nightlyLike = policy("finance");
    int const recent = policy("recent");
    int const winshare = policy("winshare");
    // The role lets the proxy capture its own policy, so no permission error joins the expected
    // list.
    profile(QStringLiteral("px@host-p"), 3, {"Filter"});
    ASSERT_TRUE(writeText(saved("share.for"), "<root><NasShare name=\"share\"><proxyNameLineEdit type=\"QLineEdit\" "
                                              "value=\"px\"/></NasShare></root>"));
    ASSERT_TRUE(writeText(saved("lost.for"), "<root><NasShare name=\"lost\"><proxyNameLineEdit type=\"QLineEdit\" "
                                             "value=\"gone\"/></NasShare></root>"));
    mCompiler.foreignNodes().append(new ForeignNode(saved("share.for"), &mCompiler));
    mCompiler.foreignNodes().append(new ForeignNode(saved("lost.for"), &mCompiler));
    // Adding the share also adds its proxy, so the entries are share at 0, px at 1 and lost at 2.
    // The proxy "gone" matches no profile and gets no entry. The indices used below depend on this
    // order.
    mCompiler.addNode(Quarn::MachineName(QStringLiteral("share")));
    mCompiler.addNode(Quarn::MachineName(QStringLiteral("lost")));
    mCompiler.nodes().at(0)->mtPolicies = {nightlyLike, winshare};
    mCompiler.nodes().at(2)->mtPolicies = {recent};
    NodeEntry& proxy = *mCompiler.nodes().at(1);
    proxy.mtPolicies = {recent};
    // Source 1 is the proxy itself, and kind 2 makes this a batch send. The messages of this call
    // are dropped, because the test is about what validation says afterwards.
    reported([&] { mCompiler.addSendInfo(proxy, recent, 1, hop("r@host-r", 2)); });
    // The share is judged by the system of px, so finance passes and winshare is refused, yet both
    // are still checked for targets. For px, the missing targets come first and then the two batch
    // errors about recent. The node "lost" is reported for its proxy and not examined further, so
    // its own policy brings no warning.
    EXPECT_EQ(validate(),
              QStringList({"Warning 10134: No target defined for policy 'finance' operation 'Finance mirror' "
                           "implemented on node share",
                           "Error 10174: Node share implements policy 'winshare' but it contains a data "
                           "classification incompatible with the source node",
                           "Warning 10134: No target defined for policy 'winshare' operation 'Finance mirror' "
                           "implemented on node share",
                           "Warning 10134: No target defined for policy 'recent' operation 'Every change' implemented "
                           "on node px",
                           "Warning 10134: No target defined for policy 'recent' operation 'Five versions' "
                           "implemented on node px",
                           "Error 10173: Node px implements policy 'recent' but it contains a data classification "
                           "that cannot be used in a batch flow",
                           "Error 10175: Node px implements policy 'recent' but policies that contain a version "
                           "operation must also contain a backup operation when being used in a batch flow",
                           "Error 10169: Node lost has unknown/undefined proxy defined"}));
}

// -------------------------------------------------------- route description

TEST_F(NodesTest, TheRouteDescriptionCountsWhatEachReceiveIsFor)
{
    int const finance = policy("finance");
    int const recent = policy("recent");
    NodeEntry& a = node("a@host-a");
    NodeEntry& relay = node("relay@host-r");
    NodeEntry& m = node("m@host-m");
    a.mtPolicies = {finance};
    // Source 0 is node a in all three sends. For a itself that reads as the local filesystem, and
    // for the relay it reads as 'a'.
    reported([&] {
        mCompiler.addSendInfo(a, finance, 0, hop("relay@host-r", 1));
        mCompiler.addSendInfo(relay, finance, 0, hop("m@host-m", 1));
        mCompiler.addSendInfo(relay, recent, 0, hop("m@host-m", 1));
    });
    Route const route(*hop("m@host-m", 1));
    // The type is the one field filled in, as the description sorts and counts processing by type.
    auto processing = [](int type) {
        auto made = std::make_unique<TargetProcessing>();
        made->miType = type;
        return made;
    };
    // Puts the receive into the node directly. addTargetInfo() would combine receives of the same
    // source and policy, while this test needs several of them side by side.
    auto receive = [&](int policyIndex, std::initializer_list<int> types) {
        auto made = std::make_unique<TargetInfo>();
        made->miSource = 0;
        made->miPolicy = policyIndex;
        for (int type : types)
            made->mtProcessing.push_back(processing(type));
        m.mtTargets.push_back(std::move(made));
    };
    // Types 1 and 4 both count as mirrors, so the first receive has two mirrors and one
    // repository, hence "mirror destinations" and "a repository store". Type 3 reads as "storage"
    // without a number. Type 5 belongs to none of these, and its receive gets no line.
    receive(finance, {1, 4, 2});
    receive(recent, {3});
    receive(recent, {5});
    receive(finance, {2, 2, 3});
    receive(finance, {1});
    // Started right before the description so that nothing else gets into the compared text.
    // Capturing has to be ended by GetCapturedStdout() before it can be started again.
    testing::internal::CaptureStdout();
    mCompiler.describeRoutes();
    // A heading appears only when a node has something to list under it: the relay and m implement
    // nothing, so they have no such section. Receives keep the order in which they were added and
    // are not merged, so finance from 'a' is listed three times.
    EXPECT_EQ(QString::fromStdString(testing::internal::GetCapturedStdout()),
              QStringLiteral("'a' implements:\n"
                             "    'finance'\n"
                             "'a' sends:\n"
                             "    'finance' from the local filesystem to 'relay'\n"
                             "'relay' sends:\n"
                             "    'finance' from 'a' to 'm'\n"
                             "    'recent' from 'a' to 'm'\n"
                             "'m' receives:\n"
                             "    'finance' from 'a' for mirror destinations and for a repository store\n"
                             "    'recent' from 'a' for storage\n"
                             "    'finance' from 'a' for repository stores and for storage\n"
                             "    'finance' from 'a' for a mirror destination\n"));
}
