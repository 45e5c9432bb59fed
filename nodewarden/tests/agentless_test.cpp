// Agentless nodes in-process: the master's add request with its refusals, a
// proxy's acceptance of verification requests, and the verifier's checks.

#include "nodewarden/credentials.h"
#include "nodewarden/nodeverifier.h"
#include "nodewarden/nodewarden.h"

#include "wardentest.h"

#include <QHostAddress>

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;
using QuarnTest::TestHub;

namespace {

QString const ALPHA = QStringLiteral("alpha@0002");
QString const SHARE = QStringLiteral("share");
QString const PASSWORD = QStringLiteral("Lynx-Pa55-909");

// Builds the details of a file share the way an add or verification request carries them. The
// arguments leave out or vary one part at a time: a null server drops the key, withAccount false
// drops the Authorization block, and an empty domain selects the server logon rather than the
// domain logon in the verifier's cases.
XmlList shareDetails(QString const& server, QStringList const& paths, bool withAccount, QString const& domain = QString())
{
    XmlList pathList = emptyList();
    // With no paths the loop adds nothing, but pathList is still set below. The verifier then
    // meets a list that is present and empty, which is the "Empty path list" case.
    for (QString const& path : paths)
        pathList.set(QStringLiteral("path"), path, XmlList::eSetCreate);
    XmlList address = emptyList();
    address.set(QStringLiteral("Domain"), domain, XmlList::eSetModify);
    XmlList configuration = emptyList();
    configuration.set(QStringLiteral("proxyName"), QStringLiteral("testmachine"), XmlList::eSetModify);
    // isNull() and not isEmpty(): QString() leaves the key out, while QStringLiteral("") is empty
    // but not null and is stored. The verifier test needs both forms, a missing server and an
    // empty one.
    if (!server.isNull())
        configuration.set(QStringLiteral("server"), server, XmlList::eSetModify);
    configuration.set(QStringLiteral("pathList"), pathList, XmlList::eSetModify);
    configuration.set(QStringLiteral("Address"), address, XmlList::eSetModify);
    if (withAccount) {
        XmlList account = emptyList();
        account.set(QStringLiteral("Username"), QStringLiteral("backup"), XmlList::eSetModify);
        account.set(QStringLiteral("Password"), PASSWORD, XmlList::eSetModify);
        configuration.set(QStringLiteral("Authorization"), account, XmlList::eSetModify);
    }
    XmlList details = emptyList();
    details.set(QStringLiteral("Name"), SHARE, XmlList::eSetModify);
    details.set(QStringLiteral("Type"), QStringLiteral("RemoteFileSystem"), XmlList::eSetModify);
    details.set(QStringLiteral("Configuration"), configuration, XmlList::eSetModify);
    return details;
}

class AgentlessTest : public WardenHubTest {
protected:
    // Writes the profile and nodewarden.cfg before the node manager is built and its list started,
    // so that alpha@0002 already counts as a node of the suite when a test begins. The name
    // clashes in the add test depend on that entry.
    void SetUp() override
    {
        WardenHubTest::SetUp();
        writeProfile(LOCAL, true);
        XmlList list = emptyList();
        XmlList entry = emptyList();
        entry.set(QStringLiteral("Name"), ALPHA, XmlList::eSetModify);
        entry.set(QStringLiteral("NetDetails"), addressList({QStringLiteral("10.0.0.2")}), XmlList::eSetModify);
        entry.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
        list.set(QStringLiteral("Machine"), entry, XmlList::eSetCreate);
        writeConfig(QStringLiteral("nodewarden.cfg"), list);
        attach();
        mWarden.reset(new NodeWarden());
        // One fixed address stands in for the interfaces of the machine that runs the test, so the
        // outcome does not depend on its network.
        mWarden->setInterfaceSource([] { return QList<QHostAddress>{QHostAddress(QStringLiteral("10.1.2.1"))}; });
        mWarden->nodeList().start();
        // Drains what starting the list sent to the hub and drops it, so that a test's first look
        // at the hub finds its own messages.
        atHub();
        mtSeen.clear();
    }

    // The node manager goes first, since it was built on top of what the base fixture set up and
    // must not outlive it.
    void TearDown() override
    {
        mWarden.reset();
        WardenHubTest::TearDown();
    }

    // Asks to add a node; the reply's result, text and body.
    bool add(QString const& name, XmlList const& details, QString& text, XmlList& reply,
             MsgAddress const& from = localContext())
    {
        // Calls the handler directly and then waits up to two seconds for the reply at the hub.
        // The name is put in even when it is null, but empty details are left out altogether,
        // which makes the "no node details" case. If no reply comes, the expectation fails and the
        // caller goes on with an empty body.
        XmlList body = emptyList();
        body.set(QStringLiteral("Name"), name, XmlList::eSetModify);
        if (!details.isEmpty())
            body.set(QStringLiteral("NodeDetails"), details, XmlList::eSetModify);
        mWarden->handleAddAgentlessNodeRequest(Msg(Quarn::Authorization(), from, Quarn::Context::address(),
                                                   QStringLiteral("NodeMgrAddAgentlessNodeRequest"), body));
        TestHub::Received received;
        EXPECT_TRUE(nextAtHub(QStringLiteral("NodeMgrAddAgentlessNodeReply"), received, 2000));
        reply = received.body;
        // Starts as false, so a reply without a Result reads as a refusal. The text is cleared for
        // the same reason: nothing left from an earlier call can pass for an answer.
        bool result = false;
        text.clear();
        reply.get(result, QStringLiteral("Result"));
        reply.get(text, QStringLiteral("String"));
        return result;
    }

    std::unique_ptr<NodeWarden> mWarden;
};

} // namespace

// Runs the requests one after another against the same node manager, so the order of the table
// matters: "the same node again" is a repeat only because the case before it added the share. A
// repeat is answered with success, not as a name clash.
TEST_F(AgentlessTest, AddRequestsAreAnsweredAndTheAccountIsKeptApart)
{
    // The details are complete and carry the account, so a refusal of a case that uses them comes
    // from the sender or the name.
    XmlList const details = shareDetails(QStringLiteral("fileserver"), {QStringLiteral("//fileserver/data")}, true);
    struct Case {
        char const* what;
        QString name;
        XmlList details;
        bool remote;
        bool result;
        QString text;
    } const cases[] = {
        {"from another machine", SHARE, details, true, false, QStringLiteral("Illegal request to add node")},
        {"no name", QString(), details, false, false,
         QStringLiteral("Request to add agentless node contained no node name")},
        {"no details", SHARE, emptyList(), false, false,
         QStringLiteral("Request to add agentless node contained no node details")},
        {"the name of a node of the suite, in short", QStringLiteral("alpha"), details, false, false,
         QStringLiteral("Attempt to add agentless node with same name as an existing node")},
        {"the name of a node of the suite", ALPHA, details, false, false,
         QStringLiteral("Attempt to add agentless node with same name as an existing node")},
        {"a name that is no plain file name", QStringLiteral("../etc"), details, false, false,
         QStringLiteral("Failed to add agentless node")},
        {"a new node", SHARE, details, false, true, QString()},
        {"the same node again", SHARE, details, false, true, QString()},
    };
    for (Case const& c : cases) {
        QString text;
        XmlList reply;
        bool const result = add(c.name, c.details, text, reply, c.remote ? remoteContext() : localContext());
        EXPECT_EQ(result, c.result) << c.what;
        // Compared as std::string so that a failure prints readable text. A null QString becomes
        // an empty string here, so successful cases expect a reply without an error text.
        EXPECT_EQ(text.toStdString(), c.text.toStdString()) << c.what;
        QString name;
        // The reply repeats the name it was asked about, in refusals too, which lets the asker
        // match the two.
        reply.get(name, QStringLiteral("Name"));
        EXPECT_EQ(name, c.name) << c.what;
        // Checked on the whole serialized reply, so the password would be found under whatever key
        // it was stored.
        EXPECT_FALSE(reply.toBinary().contains(PASSWORD.toUtf8())) << c.what;
    }
    // Adding only lists the node: the share is known as agentless but stays unauthorized until a
    // separate step. The password must be missing from both places that outlive the request, the
    // details held in memory and nodewarden.cfg. The refused name must have left no entry behind.
    EXPECT_TRUE(mWarden->nodeList().isAgentless(MachineName(SHARE)));
    EXPECT_FALSE(mWarden->nodeList().isAuthorized(MachineName(SHARE)));
    EXPECT_FALSE(AgentlessCredentials::holdsSecrets(mWarden->nodeList().agentlessDetails(MachineName(SHARE))));
    EXPECT_FALSE(readFile(configPath(QStringLiteral("nodewarden.cfg"))).contains(PASSWORD.toUtf8()));
    EXPECT_FALSE(mWarden->nodeList().contains(MachineName(QStringLiteral("../etc"))));
}

// The body is one that a verifier could work with, so an empty child list can only come from the
// sender being turned down. A verifier that had started would be among the node manager's
// children.
TEST_F(AgentlessTest, VerificationIsTakenOnlyFromTheMastersNodeManager)
{
    XmlList body = emptyList();
    body.set(QStringLiteral("AgentlessDetails"),
             shareDetails(QStringLiteral("fileserver"), {QStringLiteral("//fileserver/data")}, true),
             XmlList::eSetModify);
    // From another machine's node manager, or a process of this machine
    // that is not a node manager: no verifier starts.
    for (MsgAddress const& from :
         {MsgAddress(MachineName(ALPHA), QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")), localContext()}) {
        mWarden->handleVerifyNodeRequest(Msg(Quarn::Authorization(), from, Quarn::Context::address(),
                                             QStringLiteral("NodeMgrVerifyNodeRequest"), body));
        EXPECT_TRUE(mWarden->childList().isEmpty());
    }
}

// Needs neither hub nor node manager, as NodeVerifier is built and called directly. The first six
// cases each spoil one part of otherwise usable details; the last two pass those checks and fail
// at the logon, so verify() is false throughout. The Domain value alone decides which of the two
// logon texts comes back.
TEST(NodeVerifierTest, ChecksTheDetailsAndAnswersWithoutTheAccount)
{
    struct Case {
        char const* what;
        XmlList details;
        QString result;
    } const cases[] = {
        {"no details", emptyList(), QStringLiteral("Invalid system verification attempt")},
        {"no server", shareDetails(QString(), {QStringLiteral("//s/d")}, true),
         QStringLiteral("Invalid/undefined server name")},
        {"empty server", shareDetails(QStringLiteral(""), {QStringLiteral("//s/d")}, true),
         QStringLiteral("Invalid/undefined server name")},
        {"no account", shareDetails(QStringLiteral("fileserver"), {QStringLiteral("//s/d")}, false),
         QStringLiteral("Invalid system authorization details")},
        {"bad server name", shareDetails(QStringLiteral("file server!"), {QStringLiteral("//s/d")}, true),
         QStringLiteral("Unknown/invalid server name")},
        {"empty path list", shareDetails(QStringLiteral("fileserver"), {}, true), QStringLiteral("Empty path list")},
        {"server logon", shareDetails(QStringLiteral("fileserver"), {QStringLiteral("//s/d")}, true),
         QStringLiteral("Server logon failed. not supported on this platform")},
        {"domain logon", shareDetails(QStringLiteral("fileserver"), {QStringLiteral("//s/d")}, true,
                                      QStringLiteral("corp.example")),
         QStringLiteral("Domain logon failed. not supported on this platform")},
    };
    for (Case const& c : cases) {
        // A new verifier for each case, so no result text carries over from the one before.
        NodeVerifier verifier(QStringLiteral("Node Verifier") + SHARE, MsgAddress(), c.details);
        EXPECT_FALSE(verifier.verify()) << c.what;
        EXPECT_EQ(verifier.result().toStdString(), c.result.toStdString()) << c.what;
        // The answer is built after verify() and has to carry the same text that result() reports.
        XmlList const answer = verifier.answer(false);
        QString result;
        // Starts as true, the opposite of what is expected, so an answer that left out Verified
        // would fail the test instead of passing unnoticed.
        bool verified = true;
        answer.get(result, QStringLiteral("Result"));
        answer.get(verified, QStringLiteral("Verified"));
        EXPECT_FALSE(verified) << c.what;
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_FALSE(answer.toBinary().contains(PASSWORD.toUtf8())) << c.what;
        // Looks for the key as well as the password: the whole account block has to be gone, not
        // just the password blanked within it.
        EXPECT_FALSE(answer.toBinary().contains("Authorization")) << c.what;
    }
    // The echo keeps everything but the account.
    XmlList const details = shareDetails(QStringLiteral("fileserver"), {QStringLiteral("//s/d")}, true);
    // verify() is not called here, because the logon would fail. answer(true) alone shows what a
    // positive answer holds: the details with their configuration, and no Result entry at all.
    NodeVerifier verifier(QStringLiteral("Node Verifier") + SHARE, MsgAddress(), details);
    XmlList echoed;
    verifier.answer(true).get(echoed, QStringLiteral("AgentlessDetails"));
    XmlList configuration;
    echoed.get(configuration, QStringLiteral("Configuration"));
    QString server;
    configuration.get(server, QStringLiteral("server"));
    EXPECT_EQ(server, QStringLiteral("fileserver"));
    EXPECT_TRUE(verifier.answer(true).first(QStringLiteral("Result")).isNull());
}

// checkPaths() looks at the share part of paths of the form //server/share. For
// //srv/HOME/alice/docs it cuts the path to //srv/HOME and finds HOME in the list as "home",
// ignoring case. Paths of other forms are let through unchecked, so \\srv\x passes although x is
// no listed share.
TEST(NodeVerifierTest, PathListItemsMustNameListedShares)
{
    QStringList const shares{QStringLiteral("Data"), QStringLiteral("home")};
    struct Case {
        char const* what;
        QStringList paths;
        bool ok;
        QString result;
    } const cases[] = {
        {"a listed share", {QStringLiteral("//srv/Data")}, true, QString()},
        {"letter case differs", {QStringLiteral("//srv/data")}, true, QString()},
        {"further components are cut off", {QStringLiteral("//srv/HOME/alice/docs")}, true, QString()},
        {"other forms pass", {QStringLiteral("\\\\srv\\x"), QStringLiteral("C:/x"), QStringLiteral("//srv")}, true,
         QString()},
        {"the server part is not compared", {QStringLiteral("//elsewhere/data")}, true, QString()},
        {"the first unknown share ends the check",
         {QStringLiteral("//srv/data"), QStringLiteral("//srv/music/x"), QStringLiteral("//srv/video")}, false,
         QStringLiteral("Path list specified unknown share: //srv/music")},
    };
    for (Case const& c : cases) {
        // Filled beforehand to show that checkPaths() writes the result on success too: the
        // passing cases expect it to be emptied, not left alone.
        QString result = QStringLiteral("unset");
        EXPECT_EQ(NodeVerifier::checkPaths(c.paths, shares, result), c.ok) << c.what;
        EXPECT_EQ(result.toStdString(), c.result.toStdString()) << c.what;
    }
}
