#include "hub/hubmain.h"
#include "hub/hubmpxauth.h"
#include "hub/hubmpxcontext.h"
#include "hub/hubmpxmachine.h"

#include "hubtesthome.h"

#include "baselibrary/context.h"
#include "baselibrary/ipcpacketreceive.h"
#include "baselibrary/ipcpacketsend.h"
#include "baselibrary/tcpsocketlisten.h"
#include "baselibrary/tcpsocketselect.h"
#include "baselibrary/tlssocketdata.h"

#include <QDeadlineTimer>

#include <functional>
#include <vector>

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::TCPSocketSelect;
using Quarn::XmlList;

namespace {

MachineName const HERE(QStringLiteral("alpha@0001"));
MachineName const BETA(QStringLiteral("beta@0002"));
QByteArray const KEY_HEX = QByteArray(64, '7');
int const WAIT_MS = 10000;

// The other machine's hub, played by the test over a real socket: it accepts
// the machine link's connection, takes its encrypted handshake under the given
// link key and reads and writes whole packets.
class FakePeer {
public:
    FakePeer() : moListener(QStringLiteral("FakePeer"), Quarn::NetAddress(QHostAddress::LocalHost, 0), 4) {}

    unsigned port() const { return moListener.localAddress().getPort(); }

    bool accept(QByteArray const& linkKey)
    {
        QDeadlineTimer const deadline(WAIT_MS);
        boost::shared_ptr<Quarn::TCPSocketData> plain;
        while (!deadline.hasExpired() && !(plain = moListener.accept(QStringLiteral("FakePeerIn"), 10)))
            moStep();
        if (!plain || !plain->isValid())
            return false;
        Quarn::SocketHandle handle = plain->release();
        boost::shared_ptr<Quarn::TLSSocketData> const secure(new Quarn::TLSSocketData(
            QStringLiteral("FakePeerIn"), handle, Quarn::TLSSocketData::eRoleServer, HubMpxAuth::linkIdentity(),
            linkKey));
        mpoSocket = secure;
        for (;;) {
            // The machine link is serviced meanwhile, so that it answers.
            Quarn::TLSSocketData::HandshakeE const step = secure->handshake();
            if (step == Quarn::TLSSocketData::eHandshakeDone)
                break;
            if (step == Quarn::TLSSocketData::eHandshakeFailed || deadline.hasExpired())
                return false;
            moStep();
        }
        moReceiver.setSocket(mpoSocket);
        moReceiver.setMaximumSize(1 << 20);
        moSender.setSocket(mpoSocket);
        return true;
    }

    Msg receive()
    {
        QDeadlineTimer const deadline(WAIT_MS);
        while (!deadline.hasExpired()) {
            Quarn::IpcResult const result = moReceiver.receive();
            if (result == Quarn::eIpcResultOk)
                return Msg(moReceiver.get(0));
            if (result != Quarn::eIpcResultAgain && result != Quarn::eIpcResultPending)
                return Msg();
            // The machine link is serviced meanwhile, so that it sends.
            moStep();
        }
        return Msg();
    }

    bool send(Msg const& message)
    {
        moSender.set(boost::shared_ptr<Quarn::IpcPacket>(new Quarn::MsgPacket(message, 0)));
        QDeadlineTimer const deadline(WAIT_MS);
        while (!deadline.hasExpired()) {
            Quarn::IpcResult const result = moSender.send();
            if (result == Quarn::eIpcResultOk)
                return true;
            if (result != Quarn::eIpcResultAgain)
                return false;
        }
        return false;
    }

    // The answer to an auth request, proving the key (or a wrong one).
    Msg authReply(Msg const& request, QByteArray const& key)
    {
        msChallenge = HubMpxAuth::newChallenge();
        msOpenerChallenge = request.get(QStringLiteral("Challenge"), QString());
        Msg reply(Quarn::Authorization(), MsgAddress(BETA, MsgAddress::Multiplexer), request.source(),
                  QStringLiteral("HubMpxAuthReply"), XmlList());
        reply.set(QStringLiteral("Challenge"), msChallenge, XmlList::eSetModify);
        reply.set(QStringLiteral("Response"),
                  HubMpxAuth::acceptorProof(key, msOpenerChallenge, msChallenge, HERE.fullName(), BETA.fullName()),
                  XmlList::eSetModify);
        return reply;
    }

    bool proofHolds(Msg const& request, QByteArray const& key) const
    {
        return HubMpxAuth::matches(
            HubMpxAuth::openerProof(key, msOpenerChallenge, msChallenge, HERE.fullName(), BETA.fullName()),
            request.get(QStringLiteral("Response"), QString()));
    }

    // Whether the link's end has closed its socket.
    bool closedByOther()
    {
        TCPSocketSelect select;
        select.set(mpoSocket, TCPSocketSelect::eSelectRead);
        if (select.wait(WAIT_MS) != Quarn::eTCPErrorNone)
            return false;
        char byte = 0;
        return mpoSocket->recv(&byte, 1) == 0 && mpoSocket->lastError() == Quarn::eTCPErrorClosed;
    }

    std::function<void()> moStep;
    Quarn::TCPSocketListen moListener;
    boost::shared_ptr<Quarn::TCPSocketData> mpoSocket;
    Quarn::IpcPacketReceive moReceiver;
    Quarn::IpcPacketSend moSender;
    QString msChallenge;
    QString msOpenerChallenge;
};

// One machine link of a multiplexer context, serviced by the test in place
// of the select thread; the multiplexer thread's posts are read off its queue.
class HubMpxMachineTest : public HubHomeTest {
protected:
    void SetUp() override
    {
        HubHomeTest::SetUp();
        XmlList machine = emptyList();
        machine.set(QStringLiteral("Name"), HERE.fullName(), XmlList::eSetModify);
        XmlList profile = emptyList();
        profile.set(QStringLiteral("Machine"), machine, XmlList::eSetModify);
        writeConfig(QStringLiteral("profile.cfg"), profile);
        QFile key(configPath(QStringLiteral("suitekey")));
        ASSERT_TRUE(key.open(QIODevice::WriteOnly));
        key.write(KEY_HEX);
        key.close();
        mqKey = HubMpxAuth::suiteKey();
        ASSERT_EQ(mqKey.size(), 32);
        mpoContext.reset(new HubMpxContext());
        ASSERT_EQ(0, mpoContext->initialize());
        setHubMpxContext(mpoContext);
        setHubDelivery([this](Msg const& message) {
            mtDelivered.push_back(message);
            return true;
        });
        drainMultiplexer();
        moPeer.moStep = [this] { step(); };
        mpoMachine = mpoContext->addMachine(Utf8Key(BETA.fullName()), mtPendingMachines, mtPendingRoutes);
        ASSERT_TRUE(mpoMachine);
        XmlList details = emptyList();
        details.set(QStringLiteral("Address"), QStringLiteral("127.0.0.1 %1").arg(moPeer.port()), XmlList::eSetCreate);
        details.set(QStringLiteral("ConnectAllowed"), true, XmlList::eSetModify);
        mpoMachine->setDetails(details);
    }

    void TearDown() override
    {
        mpoMachine.reset();
        setHubDelivery(HubDeliveryFunction());
        setHubMpxContext(boost::shared_ptr<HubMpxContext>());
        drainMultiplexer();
        HubHomeTest::TearDown();
    }

    // The names of the posts on the multiplexer queue, taken off it.
    static QStringList drainMultiplexer()
    {
        QStringList names;
        HubMsgQueue::Clock::time_point const now = HubMsgQueue::Clock::now();
        while (HubMsgQueue::PacketPointer const packet = dequeueForMultiplexer(&now))
            names.append(Msg(packet).name());
        return names;
    }

    // One pass of the select thread over the machine.
    void step()
    {
        TCPSocketSelect result;
        moMaster.clone(result);
        Quarn::TCPError const waited = result.wait(10);
        mpoMachine->check(Quarn::Context::systemTime(), moMaster, waited == Quarn::eTCPErrorNone ? &result : nullptr);
    }

    // Services the machine as the select thread would until the condition holds.
    bool service(std::function<bool()> const& done)
    {
        QDeadlineTimer const deadline(WAIT_MS);
        while (!deadline.hasExpired()) {
            step();
            if (done())
                return true;
        }
        return false;
    }

    void queueMessage()
    {
        Msg const message(Quarn::Authorization(), MsgAddress(HERE, 77u), MsgAddress(BETA, 42u),
                          QStringLiteral("HubTestPost"), XmlList());
        mpoMachine->addMessage(HubConnection::PacketPointer(new Quarn::MsgPacket(message, 0)));
    }

    // Runs the opening until the peer holds the connect request; the peer
    // proves `peerKey` inside the connection it takes under the link key.
    Msg openUntilConnectRequest(QByteArray const& peerKey)
    {
        queueMessage();
        if (!service([this] { return mpoMachine->state() == HubMpxMachine::eStateConnecting; }) ||
            !moPeer.accept(HubMpxAuth::linkKey(mqKey)))
            return Msg();
        Msg const auth = moPeer.receive();
        if (auth.name() != QStringLiteral("HubMpxAuthRequest"))
            return Msg();
        moPeer.send(moPeer.authReply(auth, peerKey));
        service([this] { return peerReadable() || mpoMachine->phase() == HubMpxMachine::ePhaseIdle; });
        if (mpoMachine->phase() == HubMpxMachine::ePhaseIdle)
            return Msg();
        return moPeer.receive();
    }

    bool peerReadable()
    {
        TCPSocketSelect select;
        select.set(moPeer.mpoSocket, TCPSocketSelect::eSelectRead);
        return select.wait(0) == Quarn::eTCPErrorNone;
    }

    Msg connectReply(Msg const& request, bool authorized, bool defer) const
    {
        Msg reply(Quarn::Authorization(), request.destination(), request.source(), QStringLiteral("HubMpxConnectReply"),
                  XmlList());
        reply.set(QStringLiteral("Authorized"), authorized, XmlList::eSetModify);
        if (defer)
            reply.set(QStringLiteral("Defer"), true, XmlList::eSetModify);
        return reply;
    }

    QByteArray mqKey;
    boost::shared_ptr<HubMpxContext> mpoContext;
    HubMpxContext::MachinePointer mpoMachine;
    HubMpxPendingMachineNotices mtPendingMachines;
    HubMpxPendingRouteNotices mtPendingRoutes;
    std::vector<Msg> mtDelivered;
    FakePeer moPeer;
    TCPSocketSelect moMaster;
};

} // namespace

TEST(HubMpxMachineRules, PingIntervalSpreadsOverNinetyToNinetyNineSeconds)
{
    EXPECT_EQ(HubMpxMachine::nextPingTime(1000007) - 1000007, 97000u);
    EXPECT_EQ(HubMpxMachine::nextPingTime(1000000) - 1000000, 90000u);
    EXPECT_EQ(HubMpxMachine::nextPingTime(1000009) - 1000009, 99000u);
}

TEST(HubMpxMachineRules, DetailsGiveEachAddressOnceWithTheDefaultPort)
{
    XmlList details;
    details.clear();
    details.set(QStringLiteral("Address"), QStringLiteral("  10.0.0.5   "), XmlList::eSetCreate);
    details.set(QStringLiteral("Address"), QStringLiteral("10.0.0.5"), XmlList::eSetCreate);
    details.set(QStringLiteral("Address"), QStringLiteral("not an address"), XmlList::eSetCreate);
    details.set(QStringLiteral("Address"), 7u, XmlList::eSetCreate);
    details.set(QStringLiteral("Address"), QStringLiteral("10.0.0.6 4000"), XmlList::eSetCreate);
    QList<Quarn::NetAddress> const addresses = HubMpxMachine::detailsAddresses(details, QStringLiteral("Address"));
    ASSERT_EQ(addresses.size(), 2);
    EXPECT_EQ(addresses[0].getHostString(), QStringLiteral("10.0.0.5"));
    EXPECT_EQ(addresses[0].getPort(), 30304u);
    EXPECT_EQ(addresses[1].getPort(), 4000u);
}

TEST_F(HubMpxMachineTest, UnwatchedIdleMachineNeverOpensASocket)
{
    EXPECT_EQ(mpoMachine->state(), HubMpxMachine::eStateUnavailable);
    TCPSocketSelect master;
    EXPECT_EQ(mpoMachine->check(Quarn::Context::systemTime(), master, nullptr), -1);
    EXPECT_FALSE(mpoMachine->socket()->isValid());
    EXPECT_EQ(mpoMachine->deadline(), quint64{HubMpxConnection::NEVER});

    HubMpxContext::MachinePointer const self =
        mpoContext->addMachine(Utf8Key(HERE.fullName()), mtPendingMachines, mtPendingRoutes);
    ASSERT_TRUE(self);
    EXPECT_EQ(self->state(), HubMpxMachine::eStateConnected);
    EXPECT_EQ(self->check(Quarn::Context::systemTime(), master, nullptr), -1);
}

TEST_F(HubMpxMachineTest, RegistrantHearsTheStateAndForcesAPing)
{
    mpoMachine->check(Quarn::Context::systemTime(), moMaster, nullptr);
    mtDelivered.clear();
    mpoMachine->addNotify(HubMpxMachineNotify(MsgAddress(HERE, 9u), QStringLiteral("w")));
    ASSERT_EQ(mtDelivered.size(), 1u);
    EXPECT_EQ(mtDelivered[0].get(QStringLiteral("State"), QString()), HubMpxStateText::UNAVAILABLE);
    EXPECT_EQ(mpoMachine->deadline(), 0u);

    // The ping opens with the auth request.
    ASSERT_TRUE(service([this] { return mpoMachine->socket()->isValid(); }));
    ASSERT_TRUE(moPeer.accept(HubMpxAuth::linkKey(mqKey)));
    Msg const auth = moPeer.receive();
    EXPECT_EQ(auth.name(), QStringLiteral("HubMpxAuthRequest"));
    EXPECT_EQ(auth.source(), hubMpxSelectAddress());
    EXPECT_EQ(auth.destination(), MsgAddress(BETA, MsgAddress::Multiplexer));
    ASSERT_TRUE(moPeer.send(moPeer.authReply(auth, mqKey)));
    ASSERT_TRUE(service([this] { return peerReadable(); }));
    Msg const ping = moPeer.receive();
    EXPECT_EQ(ping.name(), QStringLiteral("HubMpxPingRequest"));
    EXPECT_TRUE(moPeer.proofHolds(ping, mqKey));
    Msg reply(Quarn::Authorization(), MsgAddress(BETA, MsgAddress::MultiplexerSelect), ping.source(),
              QStringLiteral("HubMpxPingReply"), XmlList());
    reply.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
    ASSERT_TRUE(moPeer.send(reply));
    ASSERT_TRUE(service([this] { return mpoMachine->peerAuthorized(); }));
    EXPECT_EQ(mpoMachine->phase(), HubMpxMachine::ePhaseIdle);
    EXPECT_FALSE(mpoMachine->socket()->isValid());
    EXPECT_TRUE(drainMultiplexer().contains(QStringLiteral("HubNotifyUpPost")));
    mpoMachine->notifyUp();
    EXPECT_EQ(mtDelivered.back().get(QStringLiteral("State"), QString()), HubMpxStateText::AUTHORIZED);
}

TEST_F(HubMpxMachineTest, LinkComesUpOnceBothEndsProveTheKey)
{
    Msg const request = openUntilConnectRequest(mqKey);
    ASSERT_EQ(request.name(), QStringLiteral("HubMpxConnectRequest"));
    EXPECT_TRUE(moPeer.proofHolds(request, mqKey));
    EXPECT_EQ(request.source(), hubMpxSelectAddress());
    EXPECT_EQ(request.destination(), MsgAddress(BETA, MsgAddress::Multiplexer));
    ASSERT_TRUE(moPeer.send(connectReply(request, true, false)));
    ASSERT_TRUE(service([this] { return mpoMachine->state() == HubMpxMachine::eStateConnected; }));
    Msg const carried = moPeer.receive();
    EXPECT_EQ(carried.name(), QStringLiteral("HubTestPost"));
    EXPECT_EQ(carried.destination(), MsgAddress(BETA, 42u));

    // A connected machine tells a caller to use its link.
    EXPECT_TRUE(mpoMachine->shouldDefer(MachineName(QStringLiteral("aaa@0000"))));

    // Taken down with notice, it says so to the other hub and closes.
    mpoMachine->machineDown(true);
    EXPECT_EQ(mpoMachine->state(), HubMpxMachine::eStateDisconnecting);
    ASSERT_TRUE(service([this] { return peerReadable(); }));
    Msg const goodbye = moPeer.receive();
    EXPECT_EQ(goodbye.name(), QStringLiteral("HubMpxDisconnectingPost"));
    moPeer.mpoSocket->close();
    ASSERT_TRUE(service([this] { return mpoMachine->phase() == HubMpxMachine::ePhaseIdle; }));
    EXPECT_TRUE(drainMultiplexer().contains(QStringLiteral("HubMachineDownPost")));
}

TEST_F(HubMpxMachineTest, PeerWithoutTheKeyNeverSeesTheConnectRequest)
{
    Msg const request = openUntilConnectRequest(QByteArray(32, 'x'));
    EXPECT_FALSE(request.isValid());
    EXPECT_TRUE(moPeer.closedByOther());
    ASSERT_TRUE(service([this] { return mpoMachine->state() == HubMpxMachine::eStateDisconnecting; }));
    QStringList const posts = drainMultiplexer();
    EXPECT_TRUE(posts.contains(QStringLiteral("HubConnectFailedPost")));

    // The multiplexer then returns the waiting message to its sender.
    mpoMachine->connectFailed();
    EXPECT_EQ(mpoMachine->state(), HubMpxMachine::eStateUnavailable);
    EXPECT_EQ(mpoMachine->pendingSize(), 0u);
}

TEST_F(HubMpxMachineTest, PeerWithAnotherLinkKeyFailsTheHandshakeAndSeesNothing)
{
    queueMessage();
    ASSERT_TRUE(service([this] { return mpoMachine->state() == HubMpxMachine::eStateConnecting; }));
    EXPECT_FALSE(moPeer.accept(HubMpxAuth::linkKey(QByteArray(32, 'x'))));
    EXPECT_EQ(moPeer.mpoSocket->lastError(), Quarn::eTCPErrorSecure);
    ASSERT_TRUE(service([this] { return mpoMachine->state() == HubMpxMachine::eStateDisconnecting; }));
    EXPECT_TRUE(drainMultiplexer().contains(QStringLiteral("HubConnectFailedPost")));
    EXPECT_EQ(mpoMachine->pendingSize(), 1u);
}

TEST_F(HubMpxMachineTest, DeferredOpenerWaitsAndTheLowerNameAdoptsTheIncomingLink)
{
    Msg const request = openUntilConnectRequest(mqKey);
    ASSERT_EQ(request.name(), QStringLiteral("HubMpxConnectRequest"));
    // alpha sorts before beta: this hub does not defer to beta's request.
    EXPECT_FALSE(mpoMachine->shouldDefer(BETA));
    EXPECT_TRUE(mpoMachine->shouldDefer(MachineName(QStringLiteral("aaa@0000"))));
    ASSERT_TRUE(moPeer.send(connectReply(request, true, true)));
    ASSERT_TRUE(service([this] { return mpoMachine->phase() == HubMpxMachine::ePhaseDeferred; }));
    EXPECT_EQ(mpoMachine->state(), HubMpxMachine::eStateConnecting);

    // The other machine's own connection arrives and is adopted.
    Quarn::TCPSocketListen listener(QStringLiteral("Incoming"), Quarn::NetAddress(QHostAddress::LocalHost, 0), 2);
    Quarn::TCPSocketData incoming(QStringLiteral("PeerOut"), Quarn::NetAddress(QHostAddress::LocalHost, listener.localAddress().getPort()));
    boost::shared_ptr<Quarn::TCPSocketData> const accepted = listener.accept(QStringLiteral("In"), WAIT_MS);
    ASSERT_TRUE(accepted && incoming.complete(WAIT_MS));
    Msg const theirs(Quarn::Authorization(), MsgAddress(BETA, MsgAddress::MultiplexerSelect),
                     MsgAddress(HERE, MsgAddress::Multiplexer), QStringLiteral("HubMpxConnectRequest"), XmlList());
    ASSERT_TRUE(mpoMachine->completeAccept(moMaster, theirs, accepted));
    EXPECT_EQ(mpoMachine->state(), HubMpxMachine::eStateConnected);
    EXPECT_TRUE(moPeer.closedByOther());
    // A second one is refused while linked.
    EXPECT_FALSE(mpoMachine->completeAccept(moMaster, theirs, accepted));
}

TEST_F(HubMpxMachineTest, RefusalSendsTheWaitingMessagesBack)
{
    Msg const request = openUntilConnectRequest(mqKey);
    ASSERT_EQ(request.name(), QStringLiteral("HubMpxConnectRequest"));
    ASSERT_TRUE(moPeer.send(connectReply(request, false, false)));
    ASSERT_TRUE(service([this] { return mpoMachine->state() == HubMpxMachine::eStateDisconnecting; }));
    EXPECT_FALSE(mpoMachine->peerAuthorized());
    EXPECT_EQ(mpoMachine->pendingSize(), 1u);
    mpoMachine->connectFailed();
    EXPECT_EQ(mpoMachine->pendingSize(), 0u);
    EXPECT_EQ(mpoMachine->state(), HubMpxMachine::eStateUnavailable);
    bool downToRouter = false;
    for (Msg const& message : mtDelivered)
        downToRouter = downToRouter || (message.name() == QStringLiteral("HubMachineDownPost") &&
                                        message.destination() == hubRouterAddress());
    EXPECT_TRUE(downToRouter);
}

TEST_F(HubMpxMachineTest, IdleLinkSendsKeepAlivesAndAClosingLinkEndsInTime)
{
    Msg const request = openUntilConnectRequest(mqKey);
    ASSERT_EQ(request.name(), QStringLiteral("HubMpxConnectRequest"));
    ASSERT_TRUE(moPeer.send(connectReply(request, true, false)));
    ASSERT_TRUE(service([this] { return mpoMachine->state() == HubMpxMachine::eStateConnected; }));
    EXPECT_EQ(moPeer.receive().name(), QStringLiteral("HubTestPost"));

    // Nothing sent for 120 seconds: one keep-alive.
    quint64 const later = Quarn::Context::systemTime() + HubMpxMachine::KEEP_ALIVE_MS + 1000;
    mpoMachine->check(later, moMaster, nullptr);
    Msg const alive = moPeer.receive();
    EXPECT_EQ(alive.name(), QStringLiteral("HubMpxKeepAlivePost"));
    EXPECT_EQ(alive.source(), hubMpxSelectAddress());
    mpoMachine->check(later + 1000, moMaster, nullptr);
    EXPECT_GT(mpoMachine->deadline(), later + 100000);

    // A peer that never closes does not hold the closing link longer than 10 seconds.
    mpoMachine->machineDown(true);
    ASSERT_EQ(moPeer.receive().name(), QStringLiteral("HubMpxDisconnectingPost"));
    EXPECT_EQ(mpoMachine->phase(), HubMpxMachine::ePhaseClosing);
    drainMultiplexer();
    mpoMachine->check(Quarn::Context::systemTime() + HubMpxMachine::CLOSE_MS, moMaster, nullptr);
    EXPECT_EQ(mpoMachine->phase(), HubMpxMachine::ePhaseIdle);
    EXPECT_FALSE(mpoMachine->socket()->isValid());
    EXPECT_TRUE(drainMultiplexer().contains(QStringLiteral("HubMachineDownPost")));
    mpoMachine->machineDown(false);
    EXPECT_EQ(mpoMachine->state(), HubMpxMachine::eStateUnavailable);
}
