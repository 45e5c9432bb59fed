// Temporary connections, driven in-process over the scripted hub: the
// master's refusals, the two-step exchange with the nodes, expiry, and a
// node's handling of the master's contact requests.

#include "nodewarden/nodewarden.h"

#include "wardentest.h"

#include "baselibrary/msgroute.h"

#include <QDateTime>
#include <QHostAddress>

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;
using QuarnTest::TestHub;

namespace {

QString const ALPHA = QStringLiteral("alpha@0002");  // authorized, connected
QString const BETA = QStringLiteral("beta@0003");    // authorized, connected
QString const GAMMA = QStringLiteral("gamma@0004");  // authorized, not visible
QString const DELTA = QStringLiteral("delta@0005");  // unauthorized, not visible
QString const ENABLE = QStringLiteral("NodeMgrEnableTempConnectionRequest");
QString const DISABLE = QStringLiteral("NodeMgrDisableTempConnectionRequest");
QString const CONTACT = QStringLiteral("NodeMgrTempContactRequest");

XmlList nodeEntry(QString const& name, bool authorized, QString const& address)
{
    XmlList entry = emptyList();
    entry.set(QStringLiteral("Name"), name, XmlList::eSetModify);
    entry.set(QStringLiteral("NetDetails"), addressList({address}), XmlList::eSetModify);
    entry.set(QStringLiteral("Authorized"), authorized, XmlList::eSetModify);
    return entry;
}

XmlList statePost(QString const& machine, QString const& state)
{
    XmlList body = emptyList();
    body.set(QStringLiteral("Route"), Quarn::MsgRoute(MachineName(machine)).toXml(), XmlList::eSetModify);
    body.set(QStringLiteral("State"), state, XmlList::eSetModify);
    return body;
}

MsgAddress wardenOf(QString const& machine)
{
    return MsgAddress(MachineName(machine), QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden"));
}

unsigned secondsNow()
{
    return static_cast<unsigned>(QDateTime::currentSecsSinceEpoch());
}

struct Reply {
    bool mbFound = false;
    bool mbResult = false;
    QString msA;
    QString msB;
    unsigned muiCookie = 0;
};

class TempConnectionTest : public WardenHubTest {
protected:
    void SetUp() override
    {
        WardenHubTest::SetUp();
        if (msMaster == LOCAL)
            writeProfile(LOCAL, true);
        else
            writeProfile(msMaster, true, {QStringLiteral("10.0.0.1")});
        XmlList list = emptyList();
        XmlList local = emptyList();
        local.set(QStringLiteral("Name"), LOCAL, XmlList::eSetModify);
        local.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
        list.set(QStringLiteral("Machine"), local, XmlList::eSetCreate);
        list.set(QStringLiteral("Machine"), nodeEntry(ALPHA, true, QStringLiteral("10.0.0.2")), XmlList::eSetCreate);
        list.set(QStringLiteral("Machine"), nodeEntry(BETA, true, QStringLiteral("10.0.0.3")), XmlList::eSetCreate);
        list.set(QStringLiteral("Machine"), nodeEntry(GAMMA, true, QStringLiteral("10.0.0.4")), XmlList::eSetCreate);
        list.set(QStringLiteral("Machine"), nodeEntry(DELTA, false, QStringLiteral("10.0.0.5")), XmlList::eSetCreate);
        writeConfig(QStringLiteral("nodewarden.cfg"), list);
        attach();
        mWarden.reset(new NodeWarden());
        mWarden->setInterfaceSource([] { return QList<QHostAddress>{QHostAddress(QStringLiteral("10.1.2.1"))}; });
        mWarden->nodeList().start();
        play(multiplexer(), QStringLiteral("HubMpxMachineStatePost"), statePost(ALPHA, QStringLiteral("Connected")));
        play(multiplexer(), QStringLiteral("HubMpxMachineStatePost"), statePost(BETA, QStringLiteral("Connected")));
        atHub();
        mtSeen.clear();
    }

    void TearDown() override
    {
        mWarden.reset();
        WardenHubTest::TearDown();
    }

    void request(QString const& name, QString const& a, QString const& b, unsigned cookie, unsigned timeout,
                 MsgAddress const& from = localContext())
    {
        XmlList body = emptyList();
        body.set(QStringLiteral("TempNodeA"), a, XmlList::eSetModify);
        body.set(QStringLiteral("TempNodeB"), b, XmlList::eSetModify);
        body.set(QStringLiteral("TempCookie"), cookie, XmlList::eSetModify);
        body.set(QStringLiteral("Timeout"), timeout, XmlList::eSetModify);
        mWarden->handleEnableTempConnection(Msg(Quarn::Authorization(), from, Quarn::Context::address(), name, body));
    }

    Reply reply(QString const& name, long long timeoutMs = 2000)
    {
        Reply got;
        TestHub::Received received;
        got.mbFound = nextAtHub(name, received, timeoutMs);
        received.body.get(got.mbResult, QStringLiteral("Result"));
        received.body.get(got.msA, QStringLiteral("TempNodeA"));
        received.body.get(got.msB, QStringLiteral("TempNodeB"));
        received.body.get(got.muiCookie, QStringLiteral("TempCookie"));
        return got;
    }

    // The next contact request: where it went and what it carries.
    bool contactRequest(QString& to, QString& name, bool& withDetails, unsigned& cookie)
    {
        TestHub::Received received;
        if (!nextAtHub(CONTACT, received, 2000))
            return false;
        to = received.destination.machine().fullName();
        received.body.get(name, QStringLiteral("Name"));
        withDetails = !received.body.first(QStringLiteral("NetDetails")).isNull();
        received.body.get(cookie, QStringLiteral("Cookie"));
        return true;
    }

    void contactReply(MsgAddress const& from, QString const& name, unsigned cookie, bool result)
    {
        XmlList body = emptyList();
        body.set(QStringLiteral("Name"), name, XmlList::eSetModify);
        body.set(QStringLiteral("Cookie"), cookie, XmlList::eSetModify);
        body.set(QStringLiteral("Result"), result, XmlList::eSetModify);
        mWarden->handleTempContactReply(Msg(Quarn::Authorization(), from, Quarn::Context::address(),
                                            QStringLiteral("NodeMgrTempContactReply"), body));
    }

    void contact(MsgAddress const& from, QString const& name, bool add, QString const& address = QString())
    {
        XmlList body = emptyList();
        body.set(QStringLiteral("Name"), name, XmlList::eSetModify);
        if (add)
            body.set(QStringLiteral("NetDetails"), addressList({address}), XmlList::eSetModify);
        body.set(QStringLiteral("Cookie"), 5u, XmlList::eSetModify);
        mWarden->handleTempContactRequest(Msg(Quarn::Authorization(), from, Quarn::Context::address(), CONTACT, body));
    }

    bool contactAnswer(long long timeoutMs = 2000)
    {
        TestHub::Received received;
        bool result = false;
        EXPECT_TRUE(nextAtHub(QStringLiteral("NodeMgrTempContactReply"), received, timeoutMs));
        received.body.get(result, QStringLiteral("Result"));
        return result;
    }

    QString msMaster = LOCAL;
    std::unique_ptr<NodeWarden> mWarden;
};

// A regular node, whose master is another machine.
class TempContactTest : public TempConnectionTest {
protected:
    static inline QString const BOSS = QStringLiteral("boss@0001");

    TempContactTest() { msMaster = BOSS; }
};

} // namespace

TEST_F(TempConnectionTest, RefusedRequestsAreAnsweredFalseAtOnce)
{
    struct Case {
        char const* what;
        QString name;
        QString a;
        QString b;
        bool remote;
    } const cases[] = {
        {"from another machine", ENABLE, ALPHA, BETA, true},
        {"no second node", ENABLE, ALPHA, QString(), false},
        {"unknown node", ENABLE, ALPHA, QStringLiteral("nobody@0009"), false},
        {"enable with a node not visible", ENABLE, ALPHA, GAMMA, false},
        {"enable with an unauthorized node", ENABLE, DELTA, BETA, false},
        {"disable with both unavailable", DISABLE, GAMMA, DELTA, false},
    };
    unsigned cookie = 100;
    for (Case const& c : cases) {
        request(c.name, c.a, c.b, ++cookie, 5, c.remote ? remoteContext() : localContext());
        QString const replyName = c.name == ENABLE ? QStringLiteral("NodeMgrEnableTempConnectionReply")
                                                   : QStringLiteral("NodeMgrDisableTempConnectionReply");
        Reply const got = reply(replyName);
        EXPECT_TRUE(got.mbFound) << c.what;
        EXPECT_FALSE(got.mbResult) << c.what;
        EXPECT_EQ(got.msA, c.a) << c.what;
        EXPECT_EQ(got.msB, c.b) << c.what;
        EXPECT_EQ(got.muiCookie, cookie) << c.what;
        EXPECT_TRUE(mWarden->pendingTempConnections().isEmpty()) << c.what;
    }
    EXPECT_FALSE(atHub().contains(CONTACT));
}

TEST_F(TempConnectionTest, EnableAsksEachNodeInTurnAndAnswersOnceBothHave)
{
    request(ENABLE, ALPHA, BETA, 11, 5);
    QString to;
    QString name;
    bool details = false;
    unsigned cookie = 0;
    ASSERT_TRUE(contactRequest(to, name, details, cookie));
    EXPECT_EQ(to, ALPHA);
    EXPECT_EQ(name, BETA);
    EXPECT_TRUE(details);
    EXPECT_EQ(cookie, 11u);

    // Answers with another cookie, naming neither node, or from the wrong
    // machine, are ignored.
    contactReply(wardenOf(ALPHA), BETA, 12, true);
    contactReply(wardenOf(ALPHA), QStringLiteral("nobody@0009"), 11, true);
    contactReply(wardenOf(GAMMA), BETA, 11, true);
    contactReply(remoteContext(ALPHA), BETA, 11, true);
    EXPECT_FALSE(atHub().contains(CONTACT));
    ASSERT_EQ(mWarden->pendingTempConnections().size(), 1);

    contactReply(wardenOf(ALPHA), BETA, 11, true);
    ASSERT_TRUE(contactRequest(to, name, details, cookie));
    EXPECT_EQ(to, BETA);
    EXPECT_EQ(name, ALPHA);
    EXPECT_TRUE(details);
    contactReply(wardenOf(BETA), ALPHA, 11, true);
    Reply const got = reply(QStringLiteral("NodeMgrEnableTempConnectionReply"));
    EXPECT_TRUE(got.mbFound);
    EXPECT_TRUE(got.mbResult);
    EXPECT_EQ(got.muiCookie, 11u);
    EXPECT_TRUE(mWarden->pendingTempConnections().isEmpty());

    // A node that fails ends the connection at once.
    request(ENABLE, ALPHA, BETA, 13, 5);
    ASSERT_TRUE(contactRequest(to, name, details, cookie));
    contactReply(wardenOf(ALPHA), BETA, 13, false);
    Reply const failed = reply(QStringLiteral("NodeMgrEnableTempConnectionReply"));
    EXPECT_TRUE(failed.mbFound);
    EXPECT_FALSE(failed.mbResult);
    EXPECT_TRUE(mWarden->pendingTempConnections().isEmpty());
}

TEST_F(TempConnectionTest, DisableWithTheFirstNodeUnavailableAsksOnlyTheSecond)
{
    request(DISABLE, GAMMA, BETA, 21, 5);
    QString to;
    QString name;
    bool details = true;
    unsigned cookie = 0;
    ASSERT_TRUE(contactRequest(to, name, details, cookie));
    EXPECT_EQ(to, BETA);
    EXPECT_EQ(name, GAMMA);
    EXPECT_FALSE(details);
    contactReply(wardenOf(BETA), GAMMA, 21, true);
    Reply const got = reply(QStringLiteral("NodeMgrDisableTempConnectionReply"));
    EXPECT_TRUE(got.mbFound);
    EXPECT_TRUE(got.mbResult);
}

TEST_F(TempConnectionTest, RequestWithoutItsSecondAnswerFailsAtTheFirstBeatAfterItsTimeout)
{
    unsigned const before = secondsNow();
    request(ENABLE, ALPHA, BETA, 31, 5);
    request(ENABLE, ALPHA, BETA, 32, 0);
    unsigned const after = secondsNow();
    contactReply(wardenOf(ALPHA), BETA, 31, true);
    atHub();
    mtSeen.clear();
    mWarden->expireTempConnections(before + 5);
    EXPECT_FALSE(atHub().contains(QStringLiteral("NodeMgrEnableTempConnectionReply")));
    mWarden->expireTempConnections(after + 6);
    Reply const got = reply(QStringLiteral("NodeMgrEnableTempConnectionReply"));
    EXPECT_TRUE(got.mbFound);
    EXPECT_FALSE(got.mbResult);
    EXPECT_EQ(got.muiCookie, 31u);
    // A timeout of 0 waits 30 seconds.
    ASSERT_EQ(mWarden->pendingTempConnections().size(), 1);
    mWarden->expireTempConnections(before + 30);
    EXPECT_EQ(mWarden->pendingTempConnections().size(), 1);
    mWarden->expireTempConnections(after + 31);
    EXPECT_TRUE(mWarden->pendingTempConnections().isEmpty());
    EXPECT_EQ(reply(QStringLiteral("NodeMgrEnableTempConnectionReply")).muiCookie, 32u);
}

TEST_F(TempContactTest, NodeAddsAndRemovesOnlyTemporaryContactsForItsMaster)
{
    ASSERT_FALSE(mWarden->isMaster());
    MsgAddress const master = wardenOf(BOSS);
    QString const fresh = QStringLiteral("fresh@0010");

    // Refused: another machine, another process, no name.
    contact(wardenOf(ALPHA), fresh, true, QStringLiteral("10.0.0.10"));
    EXPECT_FALSE(contactAnswer());
    contact(localContext(), fresh, true, QStringLiteral("10.0.0.10"));
    EXPECT_FALSE(contactAnswer());
    contact(master, QString(), true, QStringLiteral("10.0.0.10"));
    EXPECT_FALSE(contactAnswer());
    EXPECT_FALSE(mWarden->nodeList().contains(MachineName(fresh)));

    // A new contact is answered once the hub has taken it.
    contact(master, fresh, true, QStringLiteral("10.0.0.10"));
    ASSERT_TRUE(nextAtHub(QStringLiteral("HubMpxAddNodeRequest")));
    EXPECT_FALSE(atHub().contains(QStringLiteral("NodeMgrTempContactReply")));
    XmlList hubReply = emptyList();
    hubReply.set(QStringLiteral("Name"), fresh, XmlList::eSetModify);
    hubReply.set(QStringLiteral("Success"), true, XmlList::eSetModify);
    play(multiplexer(), QStringLiteral("HubMpxAddNodeReply"), hubReply);
    EXPECT_TRUE(contactAnswer());
    EXPECT_TRUE(mWarden->nodeList().isTemporary(MachineName(fresh)));

    // Known nodes are left as they are.
    contact(master, fresh, true, QStringLiteral("10.0.0.99"));
    EXPECT_TRUE(contactAnswer());
    EXPECT_EQ(stringsOf(mWarden->nodeList().netDetails(MachineName(fresh)), QStringLiteral("Address")),
              QStringList{QStringLiteral("10.0.0.10")});

    // Removal takes temporary contacts only.
    contact(master, ALPHA, false);
    EXPECT_TRUE(contactAnswer());
    EXPECT_TRUE(mWarden->nodeList().contains(MachineName(ALPHA)));
    contact(master, fresh, false);
    EXPECT_TRUE(contactAnswer());
    EXPECT_FALSE(mWarden->nodeList().contains(MachineName(fresh)));
    contact(master, fresh, false);
    EXPECT_TRUE(contactAnswer());
}
