// Admission on the master, driven in-process over the scripted hub: the
// refusals as a table, authorizations that wait for the node, its verifier or
// the catalogue store, their time-out, and the removal of nodes.

#include "nodewarden/credentials.h"
#include "nodewarden/nodewarden.h"
#include "nodewarden/postproof.h"

#include "wardentest.h"

#include "baselibrary/msgroute.h"
#include "baselibrary/suitekey.h"
#include "platform/atomicfile.h"

#include <QDateTime>
#include <QHostAddress>

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;
using QuarnTest::TestHub;

namespace {

QString const ALPHA = QStringLiteral("alpha@0002");   // visible, unauthorized, with a profile copy
QString const BETA = QStringLiteral("beta@0003");     // authorized, invisible, runs the network's rules
QString const GAMMA = QStringLiteral("gamma@0004");   // unauthorized, no profile copy
QString const DELTA = QStringLiteral("delta@0005");   // authorized, visible, rules waiting to go
QString const EPSILON = QStringLiteral("eps@0006");   // authorized, invisible, no rules
QString const CLOUD = QStringLiteral("cloudstore");   // agentless cloud store
QString const SHARE = QStringLiteral("share");        // agentless share without a proxy
QString const FARSHARE = QStringLiteral("farshare");  // agentless share behind an unknown proxy
QString const TAPE = QStringLiteral("tape");          // agentless node of another kind
QString const PASSWORD = QStringLiteral("s3cr3t-Pa55");

bool refuseCopySave(QString const& temporaryPath)
{
    return !temporaryPath.contains(QStringLiteral("/profiles/"));
}

XmlList statePost(QString const& machine, QString const& state)
{
    XmlList body = emptyList();
    body.set(QStringLiteral("Route"), Quarn::MsgRoute(MachineName(machine)).toXml(), XmlList::eSetModify);
    body.set(QStringLiteral("State"), state, XmlList::eSetModify);
    return body;
}

XmlList nodeEntry(QString const& name, bool authorized, QString const& address)
{
    XmlList entry = emptyList();
    entry.set(QStringLiteral("Name"), name, XmlList::eSetModify);
    entry.set(QStringLiteral("NetDetails"), addressList({address}), XmlList::eSetModify);
    entry.set(QStringLiteral("Authorized"), authorized, XmlList::eSetModify);
    return entry;
}

XmlList agentlessEntry(QString const& name, QString const& type, QString const& proxy, bool withAccount)
{
    XmlList configuration = emptyList();
    if (!proxy.isEmpty())
        configuration.set(QStringLiteral("proxyName"), proxy, XmlList::eSetModify);
    if (withAccount) {
        XmlList account = emptyList();
        account.set(QStringLiteral("Username"), QStringLiteral("backup"), XmlList::eSetModify);
        account.set(QStringLiteral("Password"), PASSWORD, XmlList::eSetModify);
        account.set(QStringLiteral("AppKey"), QStringLiteral("app-key-1"), XmlList::eSetModify);
        configuration.set(QStringLiteral("Authorization"), account, XmlList::eSetModify);
    }
    XmlList details = emptyList();
    details.set(QStringLiteral("Name"), name, XmlList::eSetModify);
    details.set(QStringLiteral("Type"), type, XmlList::eSetModify);
    details.set(QStringLiteral("Configuration"), configuration, XmlList::eSetModify);
    XmlList entry = emptyList();
    entry.set(QStringLiteral("Name"), name, XmlList::eSetModify);
    entry.set(QStringLiteral("AgentlessDetails"), details, XmlList::eSetModify);
    entry.set(QStringLiteral("Authorized"), false, XmlList::eSetModify);
    return entry;
}

// A node's profile: its name and address, its master and admission.
XmlList nodeProfile(QString const& name, QString const& master, bool authorized)
{
    XmlList machine = emptyList();
    machine.set(QStringLiteral("Name"), name, XmlList::eSetModify);
    machine.set(QStringLiteral("NetDetails"), addressList({QStringLiteral("10.0.0.2")}), XmlList::eSetModify);
    XmlList stanza = emptyList();
    if (!master.isEmpty())
        stanza.set(QStringLiteral("Master"), master, XmlList::eSetModify);
    stanza.set(QStringLiteral("Authorized"), authorized, XmlList::eSetModify);
    XmlList profile = emptyList();
    profile.set(QStringLiteral("Machine"), machine, XmlList::eSetModify);
    profile.set(QStringLiteral("Quarn"), stanza, XmlList::eSetModify);
    return profile;
}

void writeFile(QString const& path, QByteArray const& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

struct Answer {
    bool mbFound = false;
    bool mbResult = false;
    QString msText;
    QString msCookie;
};

class AdmissionTest : public WardenHubTest {
protected:
    void SetUp() override
    {
        WardenHubTest::SetUp();
        writeProfile(LOCAL, true);
        XmlList list = emptyList();
        XmlList local = emptyList();
        local.set(QStringLiteral("Name"), LOCAL, XmlList::eSetModify);
        local.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
        list.set(QStringLiteral("Machine"), local, XmlList::eSetCreate);
        list.set(QStringLiteral("Machine"), nodeEntry(ALPHA, false, QStringLiteral("10.0.0.2")), XmlList::eSetCreate);
        list.set(QStringLiteral("Machine"), nodeEntry(BETA, true, QStringLiteral("10.0.0.3")), XmlList::eSetCreate);
        list.set(QStringLiteral("Machine"), nodeEntry(GAMMA, false, QStringLiteral("10.0.0.4")), XmlList::eSetCreate);
        list.set(QStringLiteral("Machine"), nodeEntry(DELTA, true, QStringLiteral("10.0.0.5")), XmlList::eSetCreate);
        list.set(QStringLiteral("Machine"), nodeEntry(EPSILON, true, QStringLiteral("10.0.0.6")), XmlList::eSetCreate);
        list.set(QStringLiteral("Machine"), agentlessEntry(CLOUD, QStringLiteral("AmazonS3"), QString(), true),
                 XmlList::eSetCreate);
        list.set(QStringLiteral("Machine"), agentlessEntry(SHARE, QStringLiteral("RemoteFileSystem"), QString(), true),
                 XmlList::eSetCreate);
        list.set(QStringLiteral("Machine"),
                 agentlessEntry(FARSHARE, QStringLiteral("RemoteFileSystem"), QStringLiteral("nowhere"), true),
                 XmlList::eSetCreate);
        list.set(QStringLiteral("Machine"), agentlessEntry(TAPE, QStringLiteral("Tape"), QString(), false),
                 XmlList::eSetCreate);
        writeConfig(QStringLiteral("nodewarden.cfg"), list);
        writeFile(Quarn::FixedPath::masterProfile(ALPHA), nodeProfile(ALPHA, QString(), false).toBinary());
        writeFile(Quarn::FixedPath::masterProfile(BETA), nodeProfile(BETA, LOCAL, true).toBinary());
        writeFile(Quarn::FixedPath::masterProfile(DELTA), nodeProfile(DELTA, LOCAL, true).toBinary());
        writeFile(Quarn::FixedPath::masterProfile(EPSILON), nodeProfile(EPSILON, LOCAL, true).toBinary());
        // BETA runs rules, the network's (0); DELTA has rules waiting.
        writeFile(Quarn::FixedPath::masterRulesActive(BETA) + QStringLiteral("/filterrules.cfg"),
                  "operation=include\n");
        writeFile(Quarn::FixedPath::masterRulesLatest(DELTA) + QStringLiteral("/filterrules.cfg"),
                  "operation=include\n");
        attach();
        mWarden.reset(new NodeWarden());
        mWarden->setInterfaceSource([] { return QList<QHostAddress>{QHostAddress(QStringLiteral("10.1.2.1"))}; });
        mWarden->nodeList().start();
        play(multiplexer(), QStringLiteral("HubMpxMachineStatePost"), statePost(ALPHA, QStringLiteral("Unauthorized")));
        play(multiplexer(), QStringLiteral("HubMpxMachineStatePost"), statePost(DELTA, QStringLiteral("Connected")));
        atHub();
        mtSeen.clear();
    }

    void TearDown() override
    {
        Quarn::Platform::setBeforeRenameHook(nullptr);
        mWarden.reset();
        WardenHubTest::TearDown();
    }

    void authorize(QString const& name, bool state, bool await, MsgAddress const& from = localContext(),
                   QString const& cookie = QString())
    {
        XmlList body = emptyList();
        body.set(QStringLiteral("Name"), name, XmlList::eSetModify);
        body.set(QStringLiteral("State"), state, XmlList::eSetModify);
        body.set(QStringLiteral("AwaitValidation"), await, XmlList::eSetModify);
        Msg request(Quarn::Authorization(), from, Quarn::Context::address(), QStringLiteral("NodeAuthorizeRequest"),
                    body);
        request.setCookie(cookie);
        mWarden->handleAuthorizeRequest(request);
    }

    Answer answer(long long timeoutMs = 2000)
    {
        Answer answer;
        TestHub::Received reply;
        answer.mbFound = nextAtHub(QStringLiteral("NodeAuthorizeReply"), reply, timeoutMs);
        reply.body.get(answer.mbResult, QStringLiteral("Result"));
        reply.body.get(answer.msText, QStringLiteral("String"));
        answer.msCookie = reply.cookie;
        return answer;
    }

    // The install post a node sends in answer to an admission probe.
    Msg installFrom(QString const& name, QString const& master, bool authorized, bool authReply = true)
    {
        XmlList body = emptyList();
        body.set(QStringLiteral("Destination"), LOCAL, XmlList::eSetModify);
        body.set(QStringLiteral("InstallSenderProfile"), nodeProfile(name, master, authorized), XmlList::eSetModify);
        if (authReply)
            body.set(QStringLiteral("InstallAuthReply"), true, XmlList::eSetModify);
        EXPECT_TRUE(PostProof::sign(body, QStringLiteral("HubMpxInstallPost"), name, LOCAL, SUITE_KEY,
                                    QDateTime::currentSecsSinceEpoch(), Quarn::SuiteKey::randomHex(16)));
        return Msg(Quarn::Authorization(), multiplexer(), Quarn::Context::address(), QStringLiteral("HubMpxInstallPost"),
                   body);
    }

    Profile copyOf(QString const& name) { return Profile(Quarn::FixedPath::masterProfile(name)); }

    std::unique_ptr<NodeWarden> mWarden;
};

} // namespace

TEST_F(AdmissionTest, RefusalsAreAnsweredAtOnceAndChangeNothing)
{

    struct Case {
        char const* what;
        QString name;
        bool state;
        bool await;
        bool remote;
        QString text;
    } const cases[] = {
        {"from another machine", ALPHA, true, true, true, QStringLiteral("Illegal request to authorize node")},
        {"unknown node", QStringLiteral("nobody@0009"), true, true, false,
         QStringLiteral("Attempt to authorize unknown node")},
        {"authorized node", BETA, true, true, false, QStringLiteral("Attempt to authorize authorized node")},
        {"invisible node, waiting", GAMMA, true, true, false, QStringLiteral("Attempt to authorize unavailable node")},
        {"no profile copy", GAMMA, true, false, false, QStringLiteral("No profile exists for given node")},
        {"the master itself", LOCAL, false, true, false, QStringLiteral("Attempt to deauthorize master node")},
        {"unknown node out", QStringLiteral("nobody@0009"), false, true, false,
         QStringLiteral("Attempt to deauthorize unknown node")},
        {"unauthorized node out", ALPHA, false, true, false, QStringLiteral("Attempt to deauthorize unauthorized node")},
        {"node running the network's rules", BETA, false, true, false,
         QStringLiteral("Attempt to deauthorize node with latest active rules")},
        {"node with rules waiting", DELTA, false, true, false,
         QStringLiteral("Attempt to deauthorize node with rules in latest distribution")},
        {"share without proxy", SHARE, true, true, false, QStringLiteral("A proxy must be defined for the node")},
        {"share behind an unknown proxy", FARSHARE, true, true, false,
         QStringLiteral("Proxy node is unknown or unauthorized")},
    };
    for (Case const& c : cases) {
        bool const before = mWarden->nodeList().isAuthorized(MachineName(c.name));
        authorize(c.name, c.state, c.await, c.remote ? remoteContext() : localContext());
        Answer const got = answer();
        EXPECT_TRUE(got.mbFound) << c.what;
        EXPECT_FALSE(got.mbResult) << c.what;
        EXPECT_EQ(got.msText.toStdString(), c.text.toStdString()) << c.what;
        EXPECT_EQ(mWarden->nodeList().isAuthorized(MachineName(c.name)), before) << c.what;
        EXPECT_FALSE(mWarden->isAuthorizationPending(c.name)) << c.what;
    }
    EXPECT_FALSE(atHub().contains(QStringLiteral("HubMpxProbePost")));
}

TEST_F(AdmissionTest, WaitingAuthorizationCompletesWithTheNodesAnswer)
{
    authorize(ALPHA, true, true, localContext(), QStringLiteral("cookie-7"));
    TestHub::Received probe;
    ASSERT_TRUE(nextAtHub(QStringLiteral("HubMpxProbePost"), probe));
    EXPECT_EQ(probe.destination.id(), static_cast<unsigned>(MsgAddress::Multiplexer));
    // Signed for the node, carrying its new profile.
    PostProof checker;
    EXPECT_EQ(checker.check(QStringLiteral("HubMpxProbePost"), probe.body, LOCAL, {ALPHA}), PostProof::eProofValid);
    XmlList newProfile = emptyList();
    ASSERT_TRUE(probe.body.get(newProfile, QStringLiteral("ProbeNewProfile")));
    XmlList stanza = emptyList();
    newProfile.get(stanza, QStringLiteral("Quarn"));
    QString master;
    stanza.get(master, QStringLiteral("Master"));
    EXPECT_EQ(master, LOCAL);
    bool flag = false;
    EXPECT_TRUE(probe.body.get(flag, QStringLiteral("ProbeAuthRequest")));
    EXPECT_TRUE(flag);
    // Nothing answered yet; the node list waits for the node.
    EXPECT_FALSE(answer(300).mbFound);
    EXPECT_TRUE(mWarden->isAuthorizationPending(ALPHA));
    EXPECT_FALSE(mWarden->nodeList().isAuthorized(MachineName(ALPHA)));
    EXPECT_TRUE(copyOf(ALPHA).authorized());

    // An install post that is no answer is ignored meanwhile.
    mWarden->handleInstallPost(installFrom(ALPHA, QString(), false, false));
    EXPECT_FALSE(answer(300).mbFound);

    mWarden->handleInstallPost(installFrom(ALPHA, LOCAL, true));
    Answer const got = answer();
    ASSERT_TRUE(got.mbFound);
    EXPECT_TRUE(got.mbResult);
    EXPECT_EQ(got.msText.toStdString(), QString(QStringLiteral("Node authorized")).toStdString());
    EXPECT_EQ(got.msCookie, QStringLiteral("cookie-7"));
    EXPECT_TRUE(mWarden->nodeList().isAuthorized(MachineName(ALPHA)));
    EXPECT_TRUE(copyOf(ALPHA).authorized());
    EXPECT_FALSE(mWarden->isAuthorizationPending(ALPHA));
}

TEST_F(AdmissionTest, NodeWithAnotherMasterIsNotAdmitted)
{
    authorize(ALPHA, true, true);
    ASSERT_TRUE(nextAtHub(QStringLiteral("HubMpxProbePost")));
    mWarden->handleInstallPost(installFrom(ALPHA, QStringLiteral("rival@0008"), false));
    Answer const got = answer();
    EXPECT_FALSE(got.mbResult);
    EXPECT_EQ(got.msText.toStdString(), QString(QStringLiteral("Node has a different master. State cannot be altered")).toStdString());
    EXPECT_FALSE(mWarden->nodeList().isAuthorized(MachineName(ALPHA)));
}

TEST_F(AdmissionTest, UnansweredAuthorizationTimesOutAndTheCopyAgreesAgain)
{
    authorize(ALPHA, true, true);
    ASSERT_TRUE(copyOf(ALPHA).authorized());
    unsigned const now = static_cast<unsigned>(QDateTime::currentSecsSinceEpoch());
    mWarden->expireAuthorizations(now + 100);
    EXPECT_FALSE(answer(300).mbFound);
    mWarden->expireAuthorizations(now + 301);
    Answer const got = answer();
    ASSERT_TRUE(got.mbFound);
    EXPECT_FALSE(got.mbResult);
    EXPECT_EQ(got.msText.toStdString(), QString(QStringLiteral("Timed out waiting for authorization response")).toStdString());
    EXPECT_FALSE(mWarden->isAuthorizationPending(ALPHA));
    EXPECT_FALSE(mWarden->nodeList().isAuthorized(MachineName(ALPHA)));
    EXPECT_FALSE(copyOf(ALPHA).authorized());
}

TEST_F(AdmissionTest, AuthorizationWithoutWaitingTakesEffectAtOnce)
{
    // An invisible node may be admitted without waiting: the probe still goes.
    authorize(GAMMA, true, false);
    EXPECT_EQ(answer().msText, QStringLiteral("No profile exists for given node"));
    writeFile(Quarn::FixedPath::masterProfile(GAMMA), nodeProfile(GAMMA, QString(), false).toBinary());
    authorize(GAMMA, true, false);
    Answer const got = answer();
    EXPECT_TRUE(got.mbResult);
    EXPECT_TRUE(mWarden->nodeList().isAuthorized(MachineName(GAMMA)));
    EXPECT_TRUE(copyOf(GAMMA).authorized());
    bool probed = false;
    for (TestHub::Received const& received : mtSeen)
        probed = probed || received.name == QLatin1String("HubMpxProbePost");
    EXPECT_TRUE(probed);
}

TEST_F(AdmissionTest, DeauthorizingAnInvisibleNodeSendsNoProbe)
{
    authorize(EPSILON, false, true);
    Answer const got = answer();
    EXPECT_TRUE(got.mbResult);
    EXPECT_FALSE(mWarden->nodeList().isAuthorized(MachineName(EPSILON)));
    EXPECT_FALSE(copyOf(EPSILON).authorized());
    for (TestHub::Received const& received : mtSeen)
        EXPECT_NE(received.name, QStringLiteral("HubMpxProbePost"));
}

TEST_F(AdmissionTest, CopyThatCannotBeSavedStopsTheAdmission)
{
    Quarn::Platform::setBeforeRenameHook(&refuseCopySave);
    authorize(ALPHA, true, false);
    Quarn::Platform::setBeforeRenameHook(nullptr);
    Answer const got = answer();
    EXPECT_FALSE(got.mbResult);
    EXPECT_EQ(got.msText.toStdString(), QString(QStringLiteral("Unable to update the node's profile")).toStdString());
    EXPECT_FALSE(mWarden->nodeList().isAuthorized(MachineName(ALPHA)));
    EXPECT_FALSE(copyOf(ALPHA).authorized());
}

TEST_F(AdmissionTest, CloudNodeIsCheckedByTheCatalogueStore)
{
    // The node list keeps the account out of its file.
    QByteArray const list = readFile(configPath(QStringLiteral("nodewarden.cfg")));
    EXPECT_FALSE(list.contains(PASSWORD.toUtf8()));
    EXPECT_FALSE(list.contains("app-key-1"));
    QFileInfo const file(AgentlessCredentials::pathFor(CLOUD));
    ASSERT_TRUE(file.isFile());
    EXPECT_EQ(file.permissions(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                                               QFileDevice::WriteUser);

    authorize(CLOUD, true, true);
    TestHub::Received request;
    ASSERT_TRUE(nextAtHub(QStringLiteral("MdsCloudAuthMsg"), request));
    EXPECT_EQ(request.destination.name(), QStringLiteral("CatalogStore"));
    EXPECT_EQ(request.destination.group(), QStringLiteral("CatalogStore"));
    // The local store gets the account to log in with.
    XmlList details = emptyList();
    request.body.get(details, QStringLiteral("AgentlessDetails"));
    XmlList configuration = emptyList();
    details.get(configuration, QStringLiteral("Configuration"));
    XmlList account = emptyList();
    configuration.get(account, QStringLiteral("Authorization"));
    QString password;
    EXPECT_TRUE(account.get(password, QStringLiteral("Password")));
    EXPECT_EQ(password, PASSWORD);

    XmlList reply = emptyList();
    reply.set(QStringLiteral("AgentlessDetails"), details, XmlList::eSetModify);
    reply.set(QStringLiteral("success"), true, XmlList::eSetModify);
    // Only this machine's catalogue store answers for it.
    mWarden->handleCloudAuthReply(Msg(Quarn::Authorization(), remoteContext(), Quarn::Context::address(),
                                      QStringLiteral("MdsCloudAuthReply"), reply));
    EXPECT_FALSE(answer(300).mbFound);
    MsgAddress const store(MachineName(LOCAL), QStringLiteral("CatalogStore"), QStringLiteral("CatalogStore"));
    mWarden->handleCloudAuthReply(
        Msg(Quarn::Authorization(), store, Quarn::Context::address(), QStringLiteral("MdsCloudAuthReply"), reply));
    Answer const got = answer();
    EXPECT_TRUE(got.mbResult);
    EXPECT_EQ(got.msText.toStdString(), QString(QStringLiteral("Node authorized")).toStdString());
    EXPECT_TRUE(mWarden->nodeList().isAuthorized(MachineName(CLOUD)));

    // Node information shows the account's user, never its secrets.
    XmlList const info = mWarden->nodeList().getNodeInfo(emptyList(), CLOUD);
    EXPECT_FALSE(info.toBinary().contains(PASSWORD.toUtf8()));
    EXPECT_FALSE(info.toBinary().contains("app-key-1"));
    EXPECT_TRUE(info.toBinary().contains("backup"));
}

TEST_F(AdmissionTest, FailedCloudCheckLeavesTheNodeOut)
{
    authorize(CLOUD, true, true);
    TestHub::Received request;
    ASSERT_TRUE(nextAtHub(QStringLiteral("MdsCloudAuthMsg"), request));
    XmlList details = emptyList();
    request.body.get(details, QStringLiteral("AgentlessDetails"));
    XmlList reply = emptyList();
    reply.set(QStringLiteral("AgentlessDetails"), details, XmlList::eSetModify);
    reply.set(QStringLiteral("success"), false, XmlList::eSetModify);
    MsgAddress const store(MachineName(LOCAL), QStringLiteral("CatalogStore"), QStringLiteral("CatalogStore"));
    mWarden->handleCloudAuthReply(
        Msg(Quarn::Authorization(), store, Quarn::Context::address(), QStringLiteral("MdsCloudAuthReply"), reply));
    Answer const got = answer();
    EXPECT_FALSE(got.mbResult);
    EXPECT_EQ(got.msText.toStdString(), QString(QStringLiteral("Authentication failure")).toStdString());
    EXPECT_FALSE(mWarden->nodeList().isAuthorized(MachineName(CLOUD)));
}

// A cloud node added with details that do not repeat its name is checked
// under its name: the store's answer completes the waiting request.
TEST_F(AdmissionTest, CloudNodeWhoseDetailsLackItsNameIsCheckedUnderItsName)
{
    QString const nameless = QStringLiteral("namelesscloud");
    XmlList details = emptyList();
    agentlessEntry(nameless, QStringLiteral("Nirvanix"), QString(), true)
        .get(details, QStringLiteral("AgentlessDetails"));
    details.remove(QStringLiteral("Name"));
    ASSERT_TRUE(mWarden->nodeList().addAgentlessNode(MachineName(nameless), details));
    authorize(nameless, true, true);
    TestHub::Received request;
    ASSERT_TRUE(nextAtHub(QStringLiteral("MdsCloudAuthMsg"), request));
    XmlList sent = emptyList();
    request.body.get(sent, QStringLiteral("AgentlessDetails"));
    QString name;
    EXPECT_TRUE(sent.get(name, QStringLiteral("Name")));
    EXPECT_EQ(name, nameless);

    XmlList reply = emptyList();
    reply.set(QStringLiteral("AgentlessDetails"), sent, XmlList::eSetModify);
    reply.set(QStringLiteral("success"), true, XmlList::eSetModify);
    MsgAddress const store(MachineName(LOCAL), QStringLiteral("CatalogStore"), QStringLiteral("CatalogStore"));
    mWarden->handleCloudAuthReply(
        Msg(Quarn::Authorization(), store, Quarn::Context::address(), QStringLiteral("MdsCloudAuthReply"), reply));
    Answer const got = answer();
    EXPECT_TRUE(got.mbFound);
    EXPECT_TRUE(got.mbResult);
    EXPECT_TRUE(mWarden->nodeList().isAuthorized(MachineName(nameless)));
}

TEST_F(AdmissionTest, AgentlessNodeOfAnotherKindIsAuthorizedWithoutACheck)
{
    authorize(TAPE, true, true);
    EXPECT_TRUE(answer().mbResult);
    EXPECT_TRUE(mWarden->nodeList().isAuthorized(MachineName(TAPE)));
}

TEST_F(AdmissionTest, OnlyUnauthorizedNodesAreRemoved)
{
    struct Case {
        char const* what;
        QString name;
        bool remote;
        bool result;
        QString text;
    } const cases[] = {
        {"from another machine", ALPHA, true, false, QStringLiteral("Illegal request to remove node")},
        {"unknown", QStringLiteral("nobody@0009"), false, false, QStringLiteral("Attempt to remove unknown node")},
        {"authorized", BETA, false, false, QStringLiteral("Attempt to remove authorized node")},
        {"unauthorized", ALPHA, false, true, QString()},
        {"agentless", CLOUD, false, true, QString()},
    };
    for (Case const& c : cases) {
        XmlList body = emptyList();
        body.set(QStringLiteral("Name"), c.name, XmlList::eSetModify);
        mWarden->handleNodeRemoveRequest(Msg(Quarn::Authorization(), c.remote ? remoteContext() : localContext(),
                                             Quarn::Context::address(), QStringLiteral("NodeMgrNodeRemoveRequest"),
                                             body));
        TestHub::Received reply;
        ASSERT_TRUE(nextAtHub(QStringLiteral("NodeMgrNodeRemoveReply"), reply)) << c.what;
        bool result = !c.result;
        reply.body.get(result, QStringLiteral("Result"));
        QString text;
        reply.body.get(text, QStringLiteral("String"));
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(text, c.text) << c.what;
    }
    EXPECT_FALSE(mWarden->nodeList().contains(MachineName(ALPHA)));
    EXPECT_FALSE(QFileInfo::exists(Quarn::FixedPath::masterProfile(ALPHA)));
    EXPECT_FALSE(QFileInfo::exists(AgentlessCredentials::pathFor(CLOUD)));
    EXPECT_TRUE(mWarden->nodeList().contains(MachineName(BETA)));
}
