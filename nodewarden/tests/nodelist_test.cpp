#include "nodewarden/nodelist.h"
#include "nodewarden/postproof.h"
#include "nodewarden/profile.h"

#include "wardentest.h"

#include "baselibrary/msgroute.h"
#include "platform/atomicfile.h"

#include <memory>

using Quarn::MachineName;
using Quarn::MsgAddress;
using Quarn::MsgRoute;
using Quarn::XmlList;
using QuarnTest::TestHub;

namespace {

QString const MASTER = QStringLiteral("master@0001");
QString const ALPHA = QStringLiteral("alpha@0002");
QString const BETA = QStringLiteral("beta@0003");

XmlList machineEntry(QString const& name, QStringList const& addresses, bool withAuthorized = false,
                     bool authorized = false)
{
    XmlList entry = emptyList();
    if (!name.isEmpty())
        entry.set(QStringLiteral("Name"), name, XmlList::eSetModify);
    if (!addresses.isEmpty())
        entry.set(QStringLiteral("NetDetails"), addressList(addresses), XmlList::eSetModify);
    if (withAuthorized)
        entry.set(QStringLiteral("Authorized"), authorized, XmlList::eSetModify);
    return entry;
}

XmlList nodeListFile(QList<XmlList> const& entries)
{
    XmlList file = emptyList();
    for (XmlList const& entry : entries)
        file.set(QStringLiteral("Machine"), entry, XmlList::eSetCreate);
    return file;
}

XmlList statePost(QString const& machine, QString const& state)
{
    XmlList body = emptyList();
    body.set(QStringLiteral("Route"), MsgRoute(MachineName(machine)).toXml(), XmlList::eSetModify);
    body.set(QStringLiteral("State"), state, XmlList::eSetModify);
    return body;
}

XmlList hubReply(QString const& machine, bool success)
{
    XmlList body = emptyList();
    body.set(QStringLiteral("Name"), machine, XmlList::eSetModify);
    body.set(QStringLiteral("Success"), success, XmlList::eSetModify);
    return body;
}

bool refuseRename(QString const&)
{
    return false;
}

class NodeListTest : public WardenHubTest {
protected:
    // A regular node with its master known and the list file given.
    void startNode(QList<XmlList> const& entries, bool authorized = true)
    {
        writeProfile(MASTER, authorized, {QStringLiteral("10.0.0.1")}, {QStringLiteral("10.1.2.3")});
        if (!entries.isEmpty())
            writeConfig(NodeList::FILE_NAME, nodeListFile(entries));
        attach();
        mProfile.reset(new Profile());
        mList.reset(new NodeList(*mProfile));
    }

    void TearDown() override
    {
        mList.reset();
        mProfile.reset();
        WardenHubTest::TearDown();
    }

    std::unique_ptr<Profile> mProfile;
    std::unique_ptr<NodeList> mList;
};

} // namespace

TEST_F(NodeListTest, FileWithDamagedEntriesKeepsTheGoodOnesAndLogsTheRest)
{
    startNode({machineEntry(QString(), {QStringLiteral("10.0.0.9")}), machineEntry(BETA, {}),
               machineEntry(ALPHA, {QStringLiteral("10.0.0.2")}), machineEntry(LOCAL, {})});
    EXPECT_TRUE(mList->contains(MachineName(ALPHA)));
    EXPECT_FALSE(mList->contains(MachineName(BETA)));
    // This machine needs no addresses, and takes its admission from the profile.
    EXPECT_TRUE(mList->contains(MachineName(LOCAL)));
    EXPECT_TRUE(mList->isAuthorized(MachineName(LOCAL)));
    EXPECT_TRUE(mList->localAuthorized());
    EXPECT_EQ(mList->hubState(MachineName(LOCAL)), QStringLiteral("Connected"));

    QStringList texts;
    TestHub::Received log;
    while (nextAtHub(QStringLiteral("LogKeeperLocalWriteLog"), log, 1000)) {
        unsigned level = 0;
        log.body.get(level, QStringLiteral("Level"));
        EXPECT_EQ(level, 3u);
        QString text;
        log.body.get(text, QStringLiteral("Arg"));
        texts.append(text);
    }
    EXPECT_EQ(texts, (QStringList{QStringLiteral("Machines list contains entry with no node name"),
                                  QStringLiteral("Machines list contains entry for %1m with no node address")}));
}

TEST_F(NodeListTest, RegularNodeWritesItsListInItsOwnForm)
{
    startNode({});
    XmlList pending = emptyList();
    ASSERT_TRUE(mList->addMachine(MachineName(MASTER), addressList({QStringLiteral("10.0.0.1")}), 0, false, {}));
    ASSERT_TRUE(mList->addMachine(MachineName(LOCAL), emptyList(), 0, false, {}));
    // A temporary contact is never written.
    EXPECT_TRUE(mList->addMachine(MachineName(BETA), addressList({QStringLiteral("10.0.0.3")}), 0, true, {}));
    EXPECT_TRUE(mList->isTemporary(MachineName(BETA)));
    EXPECT_EQ(contentOf(configPath(NodeList::FILE_NAME)).toStdString(),
              "<quarnxmllist>\n"
              " <item name=\"Machine\" argtype=\"list\">\n"
              "  <item name=\"Name\" argtype=\"single\">\n"
              "   <value type=\"string\">master@0001</value>\n"
              "  </item>\n"
              "  <item name=\"NetDetails\" argtype=\"list\">\n"
              "   <item name=\"Address\" argtype=\"single\">\n"
              "    <value type=\"string\">10.0.0.1</value>\n"
              "   </item>\n"
              "  </item>\n"
              "  <item name=\"ReqdByRules\" argtype=\"single\">\n"
              "   <value type=\"uint32\">0</value>\n"
              "  </item>\n"
              " </item>\n"
              " <item name=\"Machine\" argtype=\"list\">\n"
              "  <item name=\"Name\" argtype=\"single\">\n"
              "   <value type=\"string\">testmachine</value>\n"
              "  </item>\n"
              "  <item name=\"ActiveRules\" argtype=\"single\">\n"
              "   <value type=\"uint32\">0</value>\n"
              "  </item>\n"
              "  <item name=\"LatestRules\" argtype=\"single\">\n"
              "   <value type=\"uint32\">0</value>\n"
              "  </item>\n"
              " </item>\n"
              "</quarnxmllist>\n");

    // Adding a known name updates its details instead.
    ASSERT_TRUE(mList->addMachine(MachineName(MASTER), addressList({QStringLiteral("10.0.0.7")}), 0, false, {}));
    EXPECT_EQ(stringsOf(mList->netDetails(MachineName(MASTER)), QStringLiteral("Address")),
              QStringList{QStringLiteral("10.0.0.7")});
    // This machine's details are the profile's.
    EXPECT_EQ(stringsOf(mList->netDetails(MachineName(LOCAL)), QStringLiteral("Address")),
              QStringList{QStringLiteral("10.1.2.3")});
    EXPECT_TRUE(mList->netDetails(MachineName(QStringLiteral("nobody@1"))).isEmpty());
}

TEST_F(NodeListTest, SaveStoppedBeforeItsRenameLeavesTheOldFileWhole)
{
    startNode({machineEntry(ALPHA, {QStringLiteral("10.0.0.2")})});
    QByteArray const before = readFile(configPath(NodeList::FILE_NAME));
    Quarn::Platform::setBeforeRenameHook(&refuseRename);
    bool const added = mList->addMachine(MachineName(BETA), addressList({QStringLiteral("10.0.0.3")}), 0, false, {});
    Quarn::Platform::setBeforeRenameHook(nullptr);
    EXPECT_FALSE(added);
    EXPECT_EQ(readFile(configPath(NodeList::FILE_NAME)), before);
    // The failure is logged; the list in memory keeps the machine.
    TestHub::Received log;
    ASSERT_TRUE(nextAtHub(QStringLiteral("LogKeeperLocalWriteLog"), log));
    QString text;
    log.body.get(text, QStringLiteral("Arg"));
    EXPECT_EQ(text, QStringLiteral("Failed to save updated node list"));
    EXPECT_TRUE(mList->contains(MachineName(BETA)));
    // The next save writes everything.
    EXPECT_TRUE(mList->setAuthorized(MachineName(BETA), true));
    EXPECT_TRUE(contentOf(configPath(NodeList::FILE_NAME)).contains("beta@0003"));
}

TEST_F(NodeListTest, StartAdvertisesRemoteMachinesAndFollowsTheHubsAnswers)
{
    startNode({machineEntry(MASTER, {QStringLiteral("10.0.0.1 40001")}), machineEntry(LOCAL, {})});
    EXPECT_FALSE(mList->hubAdvertised());
    mList->start();
    EXPECT_TRUE(mList->hubAdvertised());
    TestHub::Received add;
    ASSERT_TRUE(nextAtHub(QStringLiteral("HubMpxAddNodeRequest"), add));
    QString name;
    add.body.get(name, QStringLiteral("Name"));
    EXPECT_EQ(name, MASTER);
    XmlList data;
    add.body.get(data, QStringLiteral("Data"));
    EXPECT_EQ(stringsOf(data, QStringLiteral("Address")), QStringList{QStringLiteral("10.0.0.1 40001")});
    bool allowed = false;
    EXPECT_TRUE(data.get(allowed, QStringLiteral("ConnectAllowed")));
    EXPECT_TRUE(allowed);

    // A successful add registers for the machine's link states.
    play(multiplexer(), QStringLiteral("HubMpxAddNodeReply"), hubReply(MASTER, true));
    TestHub::Received registration;
    ASSERT_TRUE(nextAtHub(QStringLiteral("HubMpxRegisterNotifyMachineStatePost"), registration));
    XmlList route;
    registration.body.get(route, QStringLiteral("Route"));
    EXPECT_EQ(MsgRoute(route).hopName(1), MachineName(MASTER));

    // A reply from another machine is not the hub's.
    play(remoteContext(), QStringLiteral("HubMpxAddNodeReply"), hubReply(MASTER, true));
    EXPECT_FALSE(atHub().contains(QStringLiteral("HubMpxRegisterNotifyMachineStatePost")));
}

TEST_F(NodeListTest, MasterStateFollowsTheLinkAndMessagesWaitForIt)
{
    startNode({machineEntry(MASTER, {QStringLiteral("10.0.0.1")}), machineEntry(LOCAL, {})});
    mList->start();
    atHub();
    // A message for the master waits until its link is up.
    Quarn::Msg held(MsgAddress(MachineName(MASTER), QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")),
                    QStringLiteral("NodeWardenTestHeld"), emptyList());
    EXPECT_TRUE(mList->sendMsgWhenNodeConnected(MachineName(MASTER), held));
    EXPECT_TRUE(atHub().isEmpty());

    // A process registers for the master's state: answered at once.
    play(localContext(), QStringLiteral("NodeMgrRegisterNotifyMasterStatePost"), emptyList(), QStringLiteral("c1"));
    TestHub::Received answer;
    ASSERT_TRUE(nextAtHub(QStringLiteral("NodeMgrMasterStatePost"), answer));
    EXPECT_EQ(answer.cookie, QStringLiteral("c1"));
    QString state;
    answer.body.get(state, QStringLiteral("State"));
    EXPECT_EQ(state, QStringLiteral("Unknown"));

    // Connecting changes nothing; a post from another machine is ignored.
    play(multiplexer(), QStringLiteral("HubMpxMachineStatePost"), statePost(MASTER, QStringLiteral("Connecting")));
    play(remoteContext(), QStringLiteral("HubMpxMachineStatePost"), statePost(MASTER, QStringLiteral("Authorized")));
    EXPECT_EQ(mList->hubState(MachineName(MASTER)), QStringLiteral("Unknown"));
    EXPECT_FALSE(atHub().contains(QStringLiteral("NodeMgrMasterStatePost")));

    // The master answers: this node asks it for its admission, the watcher
    // hears, the held message goes.
    play(multiplexer(), QStringLiteral("HubMpxMachineStatePost"), statePost(MASTER, QStringLiteral("Authorized")));
    QStringList const sent = atHub();
    EXPECT_TRUE(sent.contains(QStringLiteral("HubMpxInstallPost")));
    EXPECT_TRUE(sent.contains(QStringLiteral("NodeMgrMasterStatePost")));
    EXPECT_TRUE(sent.contains(QStringLiteral("NodeWardenTestHeld")));
    EXPECT_EQ(mList->masterState(), QStringLiteral("Authorized"));
    TestHub::Received install;
    for (TestHub::Received const& received : mtSeen) {
        if (received.name == QStringLiteral("HubMpxInstallPost"))
            install = received;
    }
    QString destination;
    install.body.get(destination, QStringLiteral("Destination"));
    EXPECT_EQ(destination, MASTER);
    bool authorized = false;
    EXPECT_TRUE(install.body.get(authorized, QStringLiteral("InstallSenderAuthorized")));
    // Signed by this node for its master.
    PostProof checker;
    EXPECT_EQ(checker.check(QStringLiteral("HubMpxInstallPost"), install.body, LOCAL, QStringList{MASTER}),
              PostProof::eProofValid);

    // The link goes: a message queued now is dropped at the next state.
    play(multiplexer(), QStringLiteral("HubMpxMachineStatePost"), statePost(MASTER, QStringLiteral("Unavailable")));
    EXPECT_EQ(mList->masterState(), QStringLiteral("Unavailable"));
    atHub();
    Quarn::Msg dropped(MsgAddress(MachineName(MASTER), QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")),
                       QStringLiteral("NodeWardenTestDropped"), emptyList());
    mList->sendMsgWhenNodeConnected(MachineName(MASTER), dropped);
    play(multiplexer(), QStringLiteral("HubMpxMachineStatePost"), statePost(MASTER, QStringLiteral("Unauthorized")));
    EXPECT_FALSE(atHub().contains(QStringLiteral("NodeWardenTestDropped")));
}

// An admitted node tells its master its capabilities as its profile holds
// them now, with its other details, whenever the master comes into view.
TEST_F(NodeListTest, TheInstallToTheMasterCarriesTheNodesCapabilities)
{
    startNode({machineEntry(MASTER, {QStringLiteral("10.0.0.1")}), machineEntry(LOCAL, {})});
    XmlList profile = mProfile->content();
    XmlList stanza = emptyList();
    profile.get(stanza, QStringLiteral("Quarn"));
    XmlList allowed = emptyList();
    allowed.set(QStringLiteral("Allowed"), true, XmlList::eSetModify);
    stanza.set(QStringLiteral("Mirror"), allowed, XmlList::eSetModify);
    profile.set(QStringLiteral("Quarn"), stanza, XmlList::eSetModify);
    writeConfig(QStringLiteral("profile.cfg"), profile);
    mList.reset();
    mProfile.reset(new Profile());
    mList.reset(new NodeList(*mProfile));
    mList->start();
    atHub();
    play(multiplexer(), QStringLiteral("HubMpxMachineStatePost"), statePost(MASTER, QStringLiteral("Authorized")));
    atHub();
    TestHub::Received install;
    for (TestHub::Received const& received : mtSeen) {
        if (received.name == QStringLiteral("HubMpxInstallPost"))
            install = received;
    }
    XmlList capabilities = emptyList();
    ASSERT_TRUE(install.body.get(capabilities, QStringLiteral("InstallSenderCapabilities")));
    XmlList mirror = emptyList();
    ASSERT_TRUE(capabilities.get(mirror, QStringLiteral("Mirror")));
    bool value = false;
    EXPECT_TRUE(mirror.get(value, QStringLiteral("Allowed")));
    EXPECT_TRUE(value);
}

// A node given only its master's address (configset -m, the first step of a
// join) cannot name that master in an install's proof: it sends it none when
// the link comes up, and answers the master's discovery probe instead.
TEST_F(NodeListTest, AMasterKnownByItsAddressAloneIsSentNoInstall)
{
    writeProfile(QString(), false, {QStringLiteral("10.0.0.1")}, {QStringLiteral("10.1.2.3")});
    QString const unnamed = Profile::unnamedMaster();
    writeConfig(NodeList::FILE_NAME, nodeListFile({machineEntry(LOCAL, {})}));
    attach();
    mProfile.reset(new Profile());
    mList.reset(new NodeList(*mProfile));
    mList->start();
    // As the node manager puts it there, from the profile's addresses.
    ASSERT_TRUE(mList->addMachine(MachineName(unnamed), addressList({QStringLiteral("10.0.0.1")}), 0, false,
                                  Quarn::Msg()));
    atHub();
    play(multiplexer(), QStringLiteral("HubMpxMachineStatePost"), statePost(unnamed, QStringLiteral("Unauthorized")));
    QStringList const sent = atHub();
    EXPECT_FALSE(sent.contains(QStringLiteral("HubMpxInstallPost"))) << sent.join(u',').toStdString();
    EXPECT_EQ(mList->hubState(MachineName(unnamed)), QStringLiteral("Unauthorized"));
}

TEST_F(NodeListTest, ProcessRegisteringTwiceHoldsOneRegistrationAndOneExitWatch)
{
    startNode({machineEntry(LOCAL, {})});
    mList->start();
    atHub();
    play(localContext(), QStringLiteral("NodeMgrRegisterNotifyMasterStatePost"), emptyList());
    play(localContext(), QStringLiteral("NodeMgrRegisterNotifyMasterStatePost"), emptyList());
    play(localContext(), QStringLiteral("NodeMgrRegisterNotifyRulesIdPost"), emptyList());
    QStringList const sent = atHub();
    EXPECT_EQ(sent.count(QStringLiteral("HubRtrRegisterNotifyOnExitPost")), 2) << sent.join(u',').toStdString();
    EXPECT_EQ(sent.count(QStringLiteral("NodeMgrMasterStatePost")), 2);
    EXPECT_EQ(sent.count(QStringLiteral("NodeMgrNotifyRulesIdPost")), 1);
    EXPECT_EQ(mList->watcherCounts(), (QList<int>{1, 0, 1, 0}));
    for (TestHub::Received const& received : mtSeen) {
        if (received.name != QStringLiteral("HubRtrRegisterNotifyOnExitPost"))
            continue;
        XmlList address;
        received.body.get(address, QStringLiteral("Address"));
        EXPECT_EQ(MsgAddress(address), localContext());
    }

    // Registrations from another machine are refused; node information is
    // the master's.
    play(remoteContext(), QStringLiteral("NodeMgrRegisterNotifyMasterStatePost"), emptyList());
    play(localContext(556), QStringLiteral("NodeMgrRegisterNotifyNodeInfoPost"), emptyList());
    EXPECT_TRUE(atHub().isEmpty());
    EXPECT_EQ(mList->watcherCounts(), (QList<int>{1, 0, 1, 0}));

    // An exit notice from elsewhere is ignored; the router's removes the
    // process from every list.
    XmlList exited = emptyList();
    exited.set(QStringLiteral("Address"), localContext().toXml(), XmlList::eSetModify);
    play(remoteContext(), QStringLiteral("HubRtrProcessExitedPost"), exited);
    EXPECT_EQ(mList->watcherCounts(), (QList<int>{1, 0, 1, 0}));
    play(router(), QStringLiteral("HubRtrProcessExitedPost"), exited);
    EXPECT_EQ(mList->watcherCounts(), (QList<int>{0, 0, 0, 0}));

    // Unregistering cancels the exit watch made for the registration.
    play(localContext(557), QStringLiteral("NodeMgrRegisterNotifyMasterStatePost"), emptyList());
    play(localContext(557), QStringLiteral("NodeMgrUnregisterNotifyMasterStatePost"), emptyList());
    QStringList const after = atHub();
    EXPECT_TRUE(after.contains(QStringLiteral("HubRtrUnregisterNotifyOnExitPost")));
    EXPECT_EQ(mList->watcherCounts(), (QList<int>{0, 0, 0, 0}));
}

TEST_F(NodeListTest, DeauthorizingThisNodeKeepsOnlyItselfAndItsMaster)
{
    startNode({machineEntry(MASTER, {QStringLiteral("10.0.0.1")}), machineEntry(ALPHA, {QStringLiteral("10.0.0.2")}),
               machineEntry(LOCAL, {})});
    ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::rules(7)));
    ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::rulesBase() + QStringLiteral("/keep")));
    mList->start();
    atHub();
    EXPECT_TRUE(mList->setAuthorized(MachineName(LOCAL), false));
    EXPECT_FALSE(mList->localAuthorized());
    EXPECT_TRUE(mList->contains(MachineName(MASTER)));
    EXPECT_FALSE(mList->contains(MachineName(ALPHA)));
    EXPECT_FALSE(QFileInfo::exists(Quarn::FixedPath::rules(7)));
    EXPECT_TRUE(QFileInfo::exists(Quarn::FixedPath::rulesBase() + QStringLiteral("/keep")));
    EXPECT_TRUE(atHub().contains(QStringLiteral("HubMpxRemoveNodeRequest")));
    EXPECT_EQ(mList->masterState(), QStringLiteral("Unknown"));
    // A regular node never makes itself master.
    EXPECT_FALSE(mList->setMaster(MachineName(LOCAL)));
    EXPECT_TRUE(mList->setMaster(MachineName(MASTER)));
}

namespace {

struct SortCase {
    char const* title;
    QStringList own;
    QStringList ownPreferred;
    QList<std::pair<QString, QString>> remote;
    QStringList expected;
};

class SortRemoteTest : public NodeListTest, public ::testing::WithParamInterface<SortCase> {};

} // namespace

TEST_P(SortRemoteTest, OrdersByBestMatchWithOwnAddresses)
{
    SortCase const& c = GetParam();
    XmlList machine = emptyList();
    machine.set(QStringLiteral("Name"), LOCAL, XmlList::eSetModify);
    XmlList own = emptyList();
    for (QString const& address : c.own)
        own.set(QStringLiteral("Address"), address, XmlList::eSetCreate);
    for (QString const& address : c.ownPreferred)
        own.set(QStringLiteral("Preferred"), address, XmlList::eSetCreate);
    machine.set(QStringLiteral("NetDetails"), own, XmlList::eSetModify);
    XmlList stanza = emptyList();
    stanza.set(QStringLiteral("Master"), MASTER, XmlList::eSetModify);
    stanza.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
    XmlList profile = emptyList();
    profile.set(QStringLiteral("Machine"), machine, XmlList::eSetModify);
    profile.set(QStringLiteral("Quarn"), stanza, XmlList::eSetModify);
    writeConfig(QStringLiteral("profile.cfg"), profile);
    attach();
    mProfile.reset(new Profile());
    mList.reset(new NodeList(*mProfile));

    XmlList remote = emptyList();
    for (auto const& item : c.remote)
        remote.set(item.first, item.second, XmlList::eSetCreate);
    XmlList const sorted = mList->sortRemoteAddresses(remote);
    EXPECT_EQ(stringsOf(sorted, QStringLiteral("Address")), c.expected) << c.title;
    EXPECT_TRUE(stringsOf(sorted, QStringLiteral("Preferred")).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Examples, SortRemoteTest,
    ::testing::Values(
        SortCase{"weights 6, 11 and 0",
                 {QStringLiteral("10.1.2.3")},
                 {QStringLiteral("192.168.5.7")},
                 {{QStringLiteral("Address"), QStringLiteral("192.168.9.1")},
                  {QStringLiteral("Preferred"), QStringLiteral("10.1.2.9")},
                  {QStringLiteral("Address"), QStringLiteral("172.16.0.1")}},
                 {QStringLiteral("10.1.2.9"), QStringLiteral("192.168.9.1"), QStringLiteral("172.16.0.1")}},
        SortCase{"equal weights keep their order",
                 {QStringLiteral("10.1.2.3")},
                 {},
                 {{QStringLiteral("Address"), QStringLiteral("10.9.0.1")},
                  {QStringLiteral("Address"), QStringLiteral("10.8.0.1")}},
                 {QStringLiteral("10.9.0.1"), QStringLiteral("10.8.0.1")}},
        SortCase{"a preferred address that matches nothing goes before a plain one",
                 {QStringLiteral("10.1.2.3")},
                 {},
                 {{QStringLiteral("Address"), QStringLiteral("172.16.0.1")},
                  {QStringLiteral("Preferred"), QStringLiteral("192.168.0.1")}},
                 {QStringLiteral("192.168.0.1"), QStringLiteral("172.16.0.1")}},
        SortCase{"other items take no place; text that is no address is 0.0.0.0",
                 {QStringLiteral("10.1.2.3")},
                 {},
                 {{QStringLiteral("ConnectAllowed"), QStringLiteral("x")},
                  {QStringLiteral("Address"), QStringLiteral("bad name")},
                  {QStringLiteral("Address"), QStringLiteral("10.1.2.4")}},
                 {QStringLiteral("10.1.2.4"), QStringLiteral("0.0.0.0")}},
        SortCase{"ports stay with their addresses and do not weigh",
                 {QStringLiteral("10.1.2.3 40000")},
                 {},
                 {{QStringLiteral("Address"), QStringLiteral("172.16.0.1 40002")},
                  {QStringLiteral("Address"), QStringLiteral("10.1.2.9 40001")}},
                 {QStringLiteral("10.1.2.9 40001"), QStringLiteral("172.16.0.1 40002")}},
        SortCase{"no own addresses: the remote order",
                 {},
                 {},
                 {{QStringLiteral("Preferred"), QStringLiteral("10.0.0.2")},
                  {QStringLiteral("Address"), QStringLiteral("10.0.0.1")}},
                 {QStringLiteral("10.0.0.2"), QStringLiteral("10.0.0.1")}}));

TEST_F(NodeListTest, ConnectAllowedComesFromTheDetailsOrThisNodesAdmission)
{
    startNode({}, false);
    XmlList flagged = addressList({QStringLiteral("10.0.0.1")});
    flagged.set(QStringLiteral("ConnectAllowed"), true, XmlList::eSetModify);
    bool allowed = false;
    ASSERT_TRUE(mList->sortRemoteAddresses(flagged).get(allowed, QStringLiteral("ConnectAllowed")));
    EXPECT_TRUE(allowed);
    ASSERT_TRUE(mList->sortRemoteAddresses(addressList({QStringLiteral("10.0.0.1")}))
                    .get(allowed, QStringLiteral("ConnectAllowed")));
    EXPECT_FALSE(allowed);
}

TEST_F(NodeListTest, SameNetDetailsComparesAddressesInOrder)
{
    XmlList a = addressList({QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2")});
    XmlList b = addressList({QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2")});
    b.set(QStringLiteral("ConnectAllowed"), true, XmlList::eSetModify);
    EXPECT_TRUE(NodeList::sameNetDetails(a, b));
    EXPECT_FALSE(NodeList::sameNetDetails(a, addressList({QStringLiteral("10.0.0.2"), QStringLiteral("10.0.0.1")})));
    EXPECT_FALSE(NodeList::sameNetDetails(a, addressList({QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2")},
                                                         QStringLiteral("Preferred"))));
}
