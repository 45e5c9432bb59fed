/*
 * Tests how a hub takes incoming connections, over real loopback sockets. The fixture writes the
 * configuration and the suite key, runs HubMpxSelect on its own thread and records what the hub
 * delivers, while Opener plays the far hub from the test thread. A test sends requests through an
 * Opener and judges the outcome by the reply, the close, the recorded deliveries and the records
 * in the logger queue. The context, the delivery hook and the queues are process-wide, so SetUp()
 * and TearDown() must put them in place and take them away around the thread's life. The last
 * tests drive single links without that thread.
 */
#include "hub/hubloglimiter.h"
#include "hub/hubmain.h"
#include "hub/hubmanagercontext.h"
#include "hub/hubmpxaccept.h"
#include "hub/hubmpxauth.h"
#include "hub/hubmpxcontext.h"
#include "hub/hubmpxinstall.h"
#include "hub/hubmpxmachine.h"
#include "hub/hubmpxselect.h"

#include "hub/tests/hubtesthome.h"

#include "baselibrary/authorization.h"
#include "baselibrary/ipcpacketreceive.h"
#include "baselibrary/ipcpacketsend.h"
#include "baselibrary/tcpsocketlisten.h"
#include "baselibrary/tcpsocketselect.h"
#include "baselibrary/tlssocketdata.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::NetAddress;
using Quarn::TCPSocketSelect;
using Quarn::XmlList;

namespace {

MachineName const HERE(QStringLiteral("alpha@0001"));
MachineName const BETA(QStringLiteral("beta@0002"));
MachineName const UNNAMED(QStringLiteral("NodeMgrUnnamedMaster"));
// SetUp() writes this key to the suite key file and Opener uses it by default, so both ends agree
// unless a test passes another. It has 32 bytes; the tests that need a wrong key change the last
// one, index 31.
QByteArray const KEY = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
// Upper bound in milliseconds for one wait, not a delay: a wait ends as soon as its event comes,
// so the full time passes only when something expected does not happen.
long long const WAIT_MS = 10000;

XmlList emptyBody()
{
    XmlList list;
    list.clear();
    return list;
}

Msg message(MsgAddress const& source, MsgAddress const& destination, QString const& name, XmlList const& body = emptyBody())
{
    return Msg(Quarn::Authorization(), source, destination, name, body);
}

// The opening hub, scripted: one connection to the listener under test,
// driven packet by packet from the test thread. It is encrypted under the link
// key of the given suite key, as a hub's link or ping is, or plain, as an
// install or probe post is.
class Opener {
public:
    enum ModeE { eEncrypted, ePlain };

    // A failed connect or handshake is not reported here but kept for connected(). The sender and
    // receiver get the socket in either case, so a test can go on and check how later calls fail
    // on it.
    explicit Opener(unsigned port, ModeE mode = eEncrypted, QByteArray const& suiteKey = KEY)
    {
        NetAddress const address(QHostAddress::LocalHost, port);
        if (mode == ePlain) {
            mpoSocket.reset(new Quarn::TCPSocketData(QStringLiteral("Opener"), address));
            mbConnected = mpoSocket->complete(WAIT_MS);
        } else {
            // Held in a pointer of its own type first, because handshake() needs the TLS class
            // while the member holds the base class that both modes share.
            boost::shared_ptr<Quarn::TLSSocketData> const secure(new Quarn::TLSSocketData(
                QStringLiteral("Opener"), address, HubMpxAuth::linkIdentity(), HubMpxAuth::linkKey(suiteKey)));
            mpoSocket = secure;
            // The handshake can start once the TCP connect is complete; when the connect fails,
            // the && skips it.
            mbConnected = mpoSocket->complete(WAIT_MS) && handshake(*secure);
        }
        moSender.setSocket(mpoSocket);
        moReceiver.setSocket(mpoSocket);
    }

    static bool handshake(Quarn::TLSSocketData& secure)
    {
        // One deadline covers the whole handshake. Each further wait gets just the time that is
        // left, so many small steps cannot add up to more than about WAIT_MS.
        QDeadlineTimer const deadline(WAIT_MS);
        for (;;) {
            Quarn::TLSSocketData::HandshakeE const step = secure.handshake();
            if (step == Quarn::TLSSocketData::eHandshakeDone)
                return true;
            if (step == Quarn::TLSSocketData::eHandshakeFailed || deadline.hasExpired())
                return false;
            TCPSocketSelect select;
            // Waits for the direction the last step asked for, as a handshake alternates between
            // sending and reading. The result of the wait is not looked at: after a timeout the
            // loop tries one more step and then sees that the deadline has expired.
            select.set(secure, step == Quarn::TLSSocketData::eHandshakeWantWrite ? TCPSocketSelect::eSelectWrite
                                                                                 : TCPSocketSelect::eSelectRead);
            select.wait(static_cast<long long>(deadline.remainingTime()));
        }
    }

    boost::shared_ptr<Quarn::TCPSocketData> const& socket() const { return mpoSocket; }

    bool connected() const { return mbConnected; }

    bool send(Msg const& sent)
    {
        // The sender keeps the packet from here on, so after eIpcResultAgain the loop calls send()
        // again without setting it a second time.
        if (!moSender.set(boost::shared_ptr<Quarn::IpcPacket>(new Quarn::MsgPacket(sent, 0))))
            return false;
        for (;;) {
            Quarn::IpcResult const result = moSender.send();
            if (result == Quarn::eIpcResultOk)
                return true;
            if (result != Quarn::eIpcResultAgain)
                return false;
            TCPSocketSelect select;
            select.set(mpoSocket, TCPSocketSelect::eSelectWrite);
            if (select.wait(WAIT_MS) != Quarn::eTCPErrorNone)
                return false;
        }
    }

    // The next message; invalid once the acceptor has closed (mbClosed) or
    // after the wait ran out.
    Msg receive()
    {
        // Cleared on each call so that it describes the latest receive() alone. It separates the
        // two ways to get an invalid message: true after the connection ended, false after the
        // wait ran out.
        mbClosed = false;
        for (;;) {
            Quarn::IpcResult const result = moReceiver.receive();
            if (result == Quarn::eIpcResultOk)
                return Msg(moReceiver.get(0));
            // Again and Pending both mean that no whole message is there yet, so the loop waits
            // for more data. Any other result but Ok counts as the end of the connection.
            if (result != Quarn::eIpcResultAgain && result != Quarn::eIpcResultPending) {
                mbClosed = true;
                return Msg();
            }
            TCPSocketSelect select;
            select.set(mpoSocket, TCPSocketSelect::eSelectRead);
            if (select.wait(WAIT_MS) != Quarn::eTCPErrorNone)
                return Msg();
        }
    }

    bool closedWithoutReply()
    {
        Msg const got = receive();
        // Both halves are needed. A reply makes the message valid, and a timeout leaves mbClosed
        // false, so an acceptor that merely stays silent does not pass for one that closed.
        return !got.isValid() && mbClosed;
    }

    // The authentication as the opener does it; the reply, or an invalid
    // message when the acceptor closed.
    Msg authenticate(MachineName const& opener, MachineName const& acceptor, QByteArray const& key = KEY)
    {
        // A new challenge for each run. The reply brings the acceptor's own challenge, and both go
        // into both proofs, so a proof fits just this one exchange.
        msOpenerChallenge = HubMpxAuth::newChallenge();
        XmlList body = emptyBody();
        body.set(QStringLiteral("Challenge"), msOpenerChallenge, XmlList::eSetModify);
        if (!send(message(MsgAddress(opener, MsgAddress::MultiplexerSelect),
                          MsgAddress(acceptor, MsgAddress::Multiplexer), QStringLiteral("HubMpxAuthRequest"), body)))
            return Msg();
        Msg const reply = receive();
        if (!reply.isValid())
            return reply;
        msAcceptorChallenge = reply.get(QStringLiteral("Challenge"), QString());
        // The acceptor's name is taken from the reply and not from the argument. For a request to
        // UNNAMED the reply comes from alpha@0001, and the proof has to be made over that name to
        // match.
        msProof = HubMpxAuth::openerProof(key, msOpenerChallenge, msAcceptorChallenge, opener.fullName(),
                                          reply.source().machine().fullName());
        // The outcome is stored and not acted on, so a test with a wrong key can still send its
        // request and see what the acceptor does with it.
        mbAcceptorProved = HubMpxAuth::matches(
            HubMpxAuth::acceptorProof(key, msOpenerChallenge, msAcceptorChallenge, opener.fullName(),
                                      reply.source().machine().fullName()),
            reply.get(QStringLiteral("Response"), QString()));
        return reply;
    }

    // A request that carries the opener's proof.
    Msg request(MachineName const& opener, MsgAddress const& destination, QString const& name)
    {
        // Uses the proof of the last authenticate(); before that it is empty. The opener name
        // given here is just the claimed source and may differ from the authenticated one, which
        // ClaimedNameIsBelievedOnlyAfterTheProof makes use of.
        XmlList body = emptyBody();
        body.set(QStringLiteral("Response"), msProof, XmlList::eSetModify);
        return message(MsgAddress(opener, MsgAddress::MultiplexerSelect), destination, name, body);
    }

    bool acceptorProved() const { return mbAcceptorProved; }

private:
    boost::shared_ptr<Quarn::TCPSocketData> mpoSocket;
    Quarn::IpcPacketSend moSender;
    Quarn::IpcPacketReceive moReceiver;
    bool mbConnected = false;
    bool mbClosed = false;
    bool mbAcceptorProved = false;
    QString msOpenerChallenge;
    QString msAcceptorChallenge;
    QString msProof;
};

// A hub's multiplexer-select thread running in-process on a free port, with
// the suite key written, the machine table in a fresh multiplexer context and
// every message the hub hands on captured.
class HubMpxAcceptTest : public HubHomeTest {
protected:
    void SetUp() override
    {
        HubHomeTest::SetUp();
        XmlList machine = emptyList();
        machine.set(QStringLiteral("Name"), HERE.fullName(), XmlList::eSetModify);
        XmlList profile = emptyList();
        profile.set(QStringLiteral("Machine"), machine, XmlList::eSetModify);
        writeConfig(QStringLiteral("profile.cfg"), profile);
        XmlList hub = emptyList();
        // Port 0 lets the system pick a free port, so test runs do not collide. The real number is
        // read from listeningPort() once the thread has reported ready.
        hub.set(QStringLiteral("Port Id"), 0u, XmlList::eSetModify);
        writeConfig(QStringLiteral("hub.cfg"), hub);
        QFile key(HubMpxAuth::suiteKeyPath());
        ASSERT_TRUE(key.open(QIODevice::WriteOnly));
        // The key file holds the key as hex digits, not as raw bytes.
        key.write(KEY.toHex());
        key.close();
        // The first packet in the manager queue is taken for the ready post further down, so a
        // packet left by an earlier test would be mistaken for it.
        drain();
        // Every test counts the records about its own peers.
        HubLogLimiter::peers().clear();

        mpoContext.reset(new HubMpxContext());
        ASSERT_EQ(0, mpoContext->initialize());
        setHubMpxContext(mpoContext);
        // The hook runs on the thread that delivers, not on the test thread, so the list is
        // changed under the lock and delivered() is woken. It captures the fixture, so it must be
        // replaced before the fixture is destroyed.
        setHubDelivery([this](Msg const& delivered) {
            std::lock_guard<std::mutex> lock(moLock);
            mtDelivered.append(delivered);
            moDelivered.notify_all();
            return true;
        });
        mpoManager.reset(new HubManagerContext());
        // The select thread needs a row of its own in the manager's table. Slots 1 to 8 are
        // created, and the row is then looked up by the number of the select address.
        for (unsigned slot = 1; slot <= 8; ++slot)
            mpoManager->createHubProcess(slot, 4000, slot);
        mpoSelect.reset(new HubMpxSelect(mpoManager->process(hubMpxSelectAddress().binary()),
                                         QStringLiteral("hubmpxselect")));
        // Must be set before the thread starts. The virtual call is made in SetUp(), when the
        // object is complete, so a derived fixture's limit takes effect.
        mpoSelect->setAcceptLimit(acceptLimit());
        moThread = std::thread([this] { mpoSelect->run(); });
        HubMsgQueue::Clock::time_point const deadline = HubMsgQueue::Clock::now() + std::chrono::seconds(10);
        // Waits up to ten seconds for the thread to report that it listens. Until then the port
        // cannot be relied on, which is why it is read afterwards.
        HubMsgQueue::PacketPointer const ready = dequeueForManager(&deadline);
        ASSERT_TRUE(ready);
        ASSERT_EQ(QStringLiteral("HubMpxReadyPost"), Msg(ready).name());
        muiPort = HubMpxSelect::listeningPort();
        ASSERT_NE(0u, muiPort);
    }

    void TearDown() override
    {
        // The context is missing when SetUp() stopped early, and for the same reason the thread
        // may not be joinable. Closing the wakeup is what makes run() return; without it the join
        // would wait forever.
        if (mpoContext)
            mpoContext->closeWakeup();
        if (moThread.joinable())
            moThread.join();
        // The hook and the context are taken away after the join, since the thread may use both
        // until it ends.
        setHubDelivery(HubDeliveryFunction());
        setHubMpxContext(boost::shared_ptr<HubMpxContext>());
        drain();
        HubHomeTest::TearDown();
    }

    virtual quint64 acceptLimit() const { return HubMpxAccept::ACCEPT_MS; }

    static void drain()
    {
        // With the current time as the deadline neither loop waits on an empty queue.
        HubMsgQueue::Clock::time_point const now = HubMsgQueue::Clock::now();
        while (dequeueForManager(&now)) {
        }
        while (dequeueForLogger(&now)) {
        }
    }

    void addMachine(MachineName const& name, bool allowed)
    {
        // The call fills these with notices for others to be told; the test needs the table entry
        // alone and lets them go at the end of the function.
        HubMpxPendingMachineNotices machines;
        HubMpxPendingRouteNotices routes;
        HubMpxContext::MachinePointer const added =
            mpoContext->addMachine(Utf8Key(name.fullName()), machines, routes);
        // A failed ASSERT leaves this helper but not the test that called it.
        ASSERT_TRUE(added);
        XmlList details = emptyList();
        details.set(QStringLiteral("ConnectAllowed"), allowed, XmlList::eSetModify);
        added->setDetails(details);
    }

    QList<Msg> delivered(int count)
    {
        std::unique_lock<std::mutex> lock(moLock);
        // Returns when at least count messages are there or the wait has run out, and then gives
        // the whole list. Callers therefore check the size too, which catches both a missing
        // message and an extra one that has already come.
        moDelivered.wait_for(lock, std::chrono::milliseconds(WAIT_MS), [&] { return mtDelivered.size() >= count; });
        return mtDelivered;
    }

    // Does not wait, so an empty list proves something only after another sign that the hub has
    // dealt with the connection, such as its close or its log record.
    QList<Msg> deliveredNow()
    {
        std::lock_guard<std::mutex> lock(moLock);
        return mtDelivered;
    }

    // The failure log entries the hub has queued for its logger.
    static unsigned loggedFailures()
    {
        // Counting takes the records out of the queue, so a second call starts again from zero.
        // Packets with other names are dropped without being counted.
        unsigned count = 0;
        HubMsgQueue::Clock::time_point const now = HubMsgQueue::Clock::now();
        while (HubMsgQueue::PacketPointer const packet = dequeueForLogger(&now)) {
            if (Msg(packet).name() == QLatin1String("LogKeeperLocalWriteLog"))
                ++count;
        }
        return count;
    }

    boost::shared_ptr<HubMpxContext> mpoContext;
    boost::shared_ptr<HubManagerContext> mpoManager;
    boost::shared_ptr<HubMpxSelect> mpoSelect;
    // Joined in TearDown(); a std::thread that is destroyed while still joinable ends the whole
    // process.
    std::thread moThread;
    unsigned muiPort = 0;
    // Guards mtDelivered, which the hub's thread fills and the test thread reads.
    std::mutex moLock;
    std::condition_variable moDelivered;
    QList<Msg> mtDelivered;
};

TEST_F(HubMpxAcceptTest, UnknownMachineIsToldItIsNotAuthorizedNeverToDefer)
{
    Opener opener(muiPort);
    ASSERT_TRUE(opener.connected());
    Msg const auth = opener.authenticate(BETA, HERE);
    ASSERT_TRUE(auth.isValid());
    EXPECT_EQ(QStringLiteral("HubMpxAuthReply"), auth.name());
    EXPECT_EQ(hubMultiplexerAddress(), auth.source());
    // Authentication succeeds although BETA is not in the machine table: it shows knowledge of the
    // key. Whether the machine may link is answered by the connect request that follows.
    EXPECT_TRUE(opener.acceptorProved());

    ASSERT_TRUE(opener.send(opener.request(BETA, MsgAddress(HERE, MsgAddress::Multiplexer),
                                           QStringLiteral("HubMpxConnectRequest"))));
    Msg const reply = opener.receive();
    ASSERT_TRUE(reply.isValid());
    EXPECT_EQ(QStringLiteral("HubMpxConnectReply"), reply.name());
    EXPECT_EQ(MsgAddress(BETA, MsgAddress::MultiplexerSelect), reply.destination());
    bool found = true;
    EXPECT_FALSE(reply.getBool(&found, QStringLiteral("Authorized")));
    EXPECT_TRUE(found);
    // Set to true beforehand so that getBool() itself has to make it false. This tells a missing
    // Defer entry from one that is present with the value false, which the returned bool alone
    // cannot do.
    found = true;
    reply.getBool(&found, QStringLiteral("Defer"));
    EXPECT_FALSE(found);
    // The acceptor has said its last word.
    EXPECT_TRUE(opener.closedWithoutReply());
    EXPECT_TRUE(deliveredNow().isEmpty());
}

TEST_F(HubMpxAcceptTest, BarredMachineIsNotAuthorized)
{
    // In the table but with ConnectAllowed false: the machine gets the same refusal as one the hub
    // does not know.
    addMachine(BETA, false);
    Opener opener(muiPort);
    ASSERT_TRUE(opener.authenticate(BETA, HERE).isValid());
    ASSERT_TRUE(opener.send(opener.request(BETA, MsgAddress(HERE, MsgAddress::Multiplexer),
                                           QStringLiteral("HubMpxConnectRequest"))));
    Msg const reply = opener.receive();
    ASSERT_TRUE(reply.isValid());
    // The default is true, so a reply without the entry fails the test and cannot pass for a
    // refusal.
    EXPECT_FALSE(reply.get(QStringLiteral("Authorized"), true));
}

TEST_F(HubMpxAcceptTest, RequestForAnotherMachineNameIsClosedWithoutReply)
{
    {
        // Named wrongly from the start.
        Opener opener(muiPort);
        ASSERT_TRUE(opener.connected());
        EXPECT_FALSE(opener.authenticate(BETA, MachineName(QStringLiteral("gamma@0003"))).isValid());
    }
    {
        // Proved, then asking for another machine's multiplexer.
        Opener opener(muiPort);
        ASSERT_TRUE(opener.authenticate(BETA, HERE).isValid());
        // The destination is checked again on the second message: authenticating with the right
        // name does not cover a later request that names another machine.
        ASSERT_TRUE(opener.send(opener.request(BETA, MsgAddress(MachineName(QStringLiteral("gamma@0003")),
                                                                MsgAddress::Multiplexer),
                                               QStringLiteral("HubMpxConnectRequest"))));
        EXPECT_TRUE(opener.closedWithoutReply());
    }
    {
        // The multiplexer-select thread of this machine is not the multiplexer.
        Opener opener(muiPort);
        ASSERT_TRUE(opener.authenticate(BETA, HERE).isValid());
        ASSERT_TRUE(opener.send(opener.request(BETA, MsgAddress(HERE, MsgAddress::Router),
                                               QStringLiteral("HubMpxConnectRequest"))));
        EXPECT_TRUE(opener.closedWithoutReply());
    }
}

TEST_F(HubMpxAcceptTest, PeerWithAnotherSuiteKeyFailsTheHandshakeAndIsLoggedOnce)
{
    addMachine(BETA, true);
    QByteArray wrong = KEY;
    // One differing byte of the suite key gives another link key, which is enough to make the
    // handshake fail.
    wrong[31] = '\x7f';
    Opener opener(muiPort, Opener::eEncrypted, wrong);
    EXPECT_FALSE(opener.connected());
    // Tells a failed handshake from a failed TCP connect, as connected() is false for both.
    EXPECT_EQ(Quarn::eTCPErrorSecure, opener.socket()->lastError());
    EXPECT_FALSE(opener.authenticate(BETA, HERE, wrong).isValid());
    // The acceptor has dropped the connection by the time the next one is taken.
    Opener next(muiPort);
    ASSERT_TRUE(next.connected());
    EXPECT_TRUE(next.authenticate(BETA, HERE).isValid());
    EXPECT_TRUE(deliveredNow().isEmpty());
    // The failed handshake leaves one record; neither the attempt to authenticate over the dead
    // connection nor the second, good opener adds another.
    EXPECT_EQ(1u, loggedFailures());
}

TEST_F(HubMpxAcceptTest, HubWithoutASuiteKeyTakesNoLink)
{
    addMachine(BETA, true);
    // The thread is already listening when the file goes, so the test relies on the acceptor
    // looking for the key when a connection comes and not just at its start.
    ASSERT_TRUE(QFile::remove(HubMpxAuth::suiteKeyPath()));
    Opener opener(muiPort);
    EXPECT_FALSE(opener.connected());
    // The record may follow the opener's failure by a moment.
    HubMsgQueue::Clock::time_point const deadline = HubMsgQueue::Clock::now() + std::chrono::milliseconds(WAIT_MS);
    HubMsgQueue::PacketPointer const record = dequeueForLogger(&deadline);
    ASSERT_TRUE(record);
    EXPECT_EQ(QStringLiteral("LogKeeperLocalWriteLog"), Msg(record).name());
    // The record awaited above has already left the queue, so zero here means that there was
    // exactly one.
    EXPECT_EQ(0u, loggedFailures());
    EXPECT_TRUE(deliveredNow().isEmpty());
}

TEST_F(HubMpxAcceptTest, ProofWithAnotherKeyInsideTheTunnelIsDroppedAndLogged)
{
    addMachine(BETA, true);
    QByteArray wrong = KEY;
    wrong[31] = '\x7f';
    Opener opener(muiPort);
    ASSERT_TRUE(opener.connected());
    // The tunnel was set up with the right key; the wrong one is used for the proofs alone. That
    // gets past the handshake and tests the second check by itself.
    Msg const auth = opener.authenticate(BETA, HERE, wrong);
    ASSERT_TRUE(auth.isValid());
    // The opener sees that the acceptor's proof is not of its key...
    EXPECT_FALSE(opener.acceptorProved());
    // ...and the acceptor refuses the opener's proof without a word.
    ASSERT_TRUE(opener.send(opener.request(BETA, MsgAddress(HERE, MsgAddress::Multiplexer),
                                           QStringLiteral("HubMpxConnectRequest"))));
    EXPECT_TRUE(opener.closedWithoutReply());
    EXPECT_TRUE(deliveredNow().isEmpty());
    EXPECT_EQ(1u, loggedFailures());
}

TEST_F(HubMpxAcceptTest, LinkAskedForInTheClearIsRefusedAndLogged)
{
    addMachine(BETA, true);
    // Each name goes over a connection of its own, since the acceptor closes after the first
    // message. Each of the three refusals leaves a record, hence the count of 3.
    char const* const names[] = {"HubMpxAuthRequest", "HubMpxConnectRequest", "HubMpxPingRequest"};
    for (char const* name : names) {
        Opener opener(muiPort, Opener::ePlain);
        ASSERT_TRUE(opener.connected());
        XmlList body = emptyBody();
        body.set(QStringLiteral("Challenge"), HubMpxAuth::newChallenge(), XmlList::eSetModify);
        ASSERT_TRUE(opener.send(message(MsgAddress(BETA, MsgAddress::MultiplexerSelect),
                                        MsgAddress(HERE, MsgAddress::Multiplexer), QString::fromLatin1(name), body)));
        EXPECT_TRUE(opener.closedWithoutReply()) << name;
    }
    EXPECT_TRUE(deliveredNow().isEmpty());
    EXPECT_EQ(3u, loggedFailures());
}

TEST_F(HubMpxAcceptTest, EncryptedConnectionCarriesNoPost)
{
    XmlList body = emptyBody();
    body.set(QStringLiteral("Destination"), HERE.fullName(), XmlList::eSetModify);
    Opener opener(muiPort);
    ASSERT_TRUE(opener.connected());
    // The same kind of post is accepted over a plain connection in
    // InstallPostGoesToTheNodeManagerAndTheConnectionCloses, so here it is the encryption that
    // rules it out.
    ASSERT_TRUE(opener.send(message(MsgAddress(BETA, QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")),
                                    MsgAddress(HERE, QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")),
                                    QStringLiteral("HubMpxInstallPost"), body)));
    EXPECT_TRUE(opener.closedWithoutReply());
    EXPECT_TRUE(deliveredNow().isEmpty());
}

// The benchmark's hubs link in the clear to measure what encryption costs;
// such a hub takes a link request without a handshake.
TEST_F(HubMpxAcceptTest, WithEncryptionOffALinkIsAskedForInTheClear)
{
    addMachine(BETA, true);
    // A static switch that affects every connection in the process. Until it is restored the test
    // just gathers results in local variables, because a failing ASSERT would return and leave
    // encryption off for the tests that follow.
    HubMpxConnection::setEncrypted(false);
    Opener opener(muiPort, Opener::ePlain);
    Msg const auth = opener.authenticate(BETA, HERE);
    bool const proved = opener.acceptorProved();
    bool sent = false;
    Msg reply;
    if (auth.isValid()) {
        sent = opener.send(opener.request(BETA, MsgAddress(HERE, MsgAddress::Multiplexer),
                                          QStringLiteral("HubMpxPingRequest")));
        reply = opener.receive();
    }
    HubMpxConnection::setEncrypted(true);
    ASSERT_TRUE(auth.isValid());
    EXPECT_TRUE(proved);
    EXPECT_TRUE(sent);
    EXPECT_EQ(QStringLiteral("HubMpxPingReply"), reply.name());
    EXPECT_TRUE(reply.get(QStringLiteral("Authorized"), false));
}

TEST_F(HubMpxAcceptTest, ClaimedNameIsBelievedOnlyAfterTheProof)
{
    // BETA is known and allowed, so the refusals below come from the missing or unfitting proof
    // and not from the machine table.
    addMachine(BETA, true);
    {
        // A link request without the authentication first.
        Opener opener(muiPort);
        ASSERT_TRUE(opener.send(message(MsgAddress(BETA, MsgAddress::MultiplexerSelect),
                                        MsgAddress(HERE, MsgAddress::Multiplexer),
                                        QStringLiteral("HubMpxConnectRequest"))));
        EXPECT_TRUE(opener.closedWithoutReply());
    }
    {
        // Proved as one machine, asking as another.
        Opener opener(muiPort);
        // The proof is valid, but it was made over the name gamma@0003. The request then claims
        // BETA, and the acceptor has to compare that name with the authenticated one.
        ASSERT_TRUE(opener.authenticate(MachineName(QStringLiteral("gamma@0003")), HERE).isValid());
        ASSERT_TRUE(opener.send(opener.request(BETA, MsgAddress(HERE, MsgAddress::Multiplexer),
                                               QStringLiteral("HubMpxConnectRequest"))));
        EXPECT_TRUE(opener.closedWithoutReply());
    }
    {
        // A request without any proof.
        Opener opener(muiPort);
        ASSERT_TRUE(opener.authenticate(BETA, HERE).isValid());
        ASSERT_TRUE(opener.send(message(MsgAddress(BETA, MsgAddress::MultiplexerSelect),
                                        MsgAddress(HERE, MsgAddress::Multiplexer), QStringLiteral("HubMpxPingRequest"))));
        EXPECT_TRUE(opener.closedWithoutReply());
    }
    // Three connections are refused but two records are expected; they are counted together, after
    // the last close.
    EXPECT_EQ(2u, loggedFailures());
}

TEST_F(HubMpxAcceptTest, PingToTheUnnamedMasterIsAnsweredButALinkRequestIsNot)
{
    addMachine(BETA, true);
    {
        Opener opener(muiPort);
        Msg const auth = opener.authenticate(BETA, UNNAMED);
        ASSERT_TRUE(auth.isValid());
        // The acceptor answers under its own name.
        EXPECT_EQ(HERE, auth.source().machine());
        // Holds because authenticate() computes the expected proof over the name in the reply;
        // with the unnamed name in its place the two proofs would differ.
        EXPECT_TRUE(opener.acceptorProved());
        ASSERT_TRUE(opener.send(opener.request(BETA, MsgAddress(UNNAMED, MsgAddress::Multiplexer),
                                               QStringLiteral("HubMpxPingRequest"))));
        Msg const reply = opener.receive();
        ASSERT_TRUE(reply.isValid());
        EXPECT_EQ(QStringLiteral("HubMpxPingReply"), reply.name());
        // The ping is answered from the multiplexer-select address, whereas the authentication
        // reply comes from the multiplexer address.
        EXPECT_EQ(hubMpxSelectAddress(), reply.source());
        EXPECT_TRUE(reply.get(QStringLiteral("Authorized"), false));
        EXPECT_TRUE(opener.closedWithoutReply());
    }
    {
        Opener opener(muiPort);
        // Authentication under the unnamed name passes for a link request too, since the acceptor
        // cannot yet know what will be asked. The connect request itself is what gets turned away.
        ASSERT_TRUE(opener.authenticate(BETA, UNNAMED).isValid());
        ASSERT_TRUE(opener.send(opener.request(BETA, MsgAddress(UNNAMED, MsgAddress::Multiplexer),
                                               QStringLiteral("HubMpxConnectRequest"))));
        EXPECT_TRUE(opener.closedWithoutReply());
    }
    {
        // The unnamed master is reached only from a multiplexer-select thread.
        Opener opener(muiPort);
        XmlList body = emptyBody();
        body.set(QStringLiteral("Challenge"), HubMpxAuth::newChallenge(), XmlList::eSetModify);
        // Differs from what authenticate() sends just in its source, Multiplexer in place of
        // MultiplexerSelect, so the close can be put down to that.
        ASSERT_TRUE(opener.send(message(MsgAddress(BETA, MsgAddress::Multiplexer),
                                        MsgAddress(UNNAMED, MsgAddress::Multiplexer),
                                        QStringLiteral("HubMpxAuthRequest"), body)));
        EXPECT_TRUE(opener.closedWithoutReply());
    }
}

TEST_F(HubMpxAcceptTest, InstallPostGoesToTheNodeManagerAndTheConnectionCloses)
{
    XmlList body = emptyBody();
    body.set(QStringLiteral("Destination"), HERE.fullName(), XmlList::eSetModify);
    body.set(QStringLiteral("Package"), QStringLiteral("core"), XmlList::eSetModify);
    Opener opener(muiPort, Opener::ePlain);
    ASSERT_TRUE(opener.send(message(MsgAddress(BETA, QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")),
                                    MsgAddress(HERE, QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")),
                                    QStringLiteral("HubMpxInstallPost"), body)));
    // Nothing more than the post: whatever follows is never read.
    opener.send(message(MsgAddress(BETA, QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")),
                        MsgAddress(HERE, 42u), QStringLiteral("HubTestPost")));
    EXPECT_TRUE(opener.closedWithoutReply());
    QList<Msg> const got = delivered(1);
    // Exactly one delivery: the second message, sent right behind the post, must not show up here.
    ASSERT_EQ(1, got.size());
    EXPECT_EQ(QStringLiteral("HubMpxInstallPost"), got[0].name());
    // The post does not arrive as it was sent. Its source was BETA's NodeWarden and is now this
    // hub's multiplexer, while the body entries are unchanged.
    EXPECT_EQ(hubMultiplexerAddress(), got[0].source());
    EXPECT_EQ(nodeWardenAddress(), got[0].destination());
    EXPECT_EQ(QStringLiteral("core"), got[0].get(QStringLiteral("Package"), QString()));
    EXPECT_EQ(HERE.fullName(), got[0].get(QStringLiteral("Destination"), QString()));
}

TEST_F(HubMpxAcceptTest, InstallLinkFailsOverToTheNextAddress)
{
    unsigned refusingPort = 0;
    {
        // Listens just long enough to be given a port number. The listener is gone at the end of
        // the block, so a connection to that port is refused.
        Quarn::TCPSocketListen gone(QStringLiteral("Gone"), NetAddress(QHostAddress::LocalHost, 0), 1);
        refusingPort = gone.localAddress().getPort();
    }
    XmlList body = emptyBody();
    body.set(QStringLiteral("Destination"), HERE.fullName(), XmlList::eSetModify);
    Msg const post = message(MsgAddress(BETA, QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")),
                             MsgAddress(HERE, QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")),
                             QStringLiteral("HubMpxInstallPost"), body);
    // The link tries the addresses in order. The first two are meant to fail, the IPv6 loopback
    // one and the port just given up, so a delivery shows that it got to the third.
    QList<NetAddress> const addresses = {NetAddress(QStringLiteral("::1 30304")),
                                         NetAddress(QHostAddress::LocalHost, refusingPort),
                                         NetAddress(QHostAddress::LocalHost, muiPort)};
    // The link runs on the same select thread that also accepts it: the hub under test is both
    // ends of this connection.
    mpoContext->addRequest(boost::shared_ptr<HubMpxConnection>(new HubMpxInstall(addresses, post)));
    QList<Msg> const got = delivered(1);
    ASSERT_EQ(1, got.size());
    EXPECT_EQ(QStringLiteral("HubMpxInstallPost"), got[0].name());
    EXPECT_EQ(nodeWardenAddress(), got[0].destination());
}

TEST_F(HubMpxAcceptTest, InstallLinkMovesOnWhenTheFarSideAnswers)
{
    // Accepts the link and then answers it, which a receiver of such a post is not expected to do.
    // The link must take the answer as a sign of the wrong place and go on to the next address.
    Quarn::TCPSocketListen chatty(QStringLiteral("Chatty"), NetAddress(QHostAddress::LocalHost, 0), 1);
    ASSERT_TRUE(chatty.isValid());
    XmlList body = emptyBody();
    body.set(QStringLiteral("Destination"), HERE.fullName(), XmlList::eSetModify);
    Msg const post = message(MsgAddress(BETA, QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")),
                             MsgAddress(HERE, QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")),
                             QStringLiteral("HubMpxProbePost"), body);
    QList<NetAddress> const addresses = {NetAddress(QHostAddress::LocalHost, chatty.localAddress().getPort()),
                                         NetAddress(QHostAddress::LocalHost, muiPort)};
    mpoContext->addRequest(boost::shared_ptr<HubMpxConnection>(new HubMpxProbe(addresses, post)));

    boost::shared_ptr<Quarn::TCPSocketData> const far = chatty.accept(QStringLiteral("Far"), WAIT_MS);
    ASSERT_TRUE(far);
    Quarn::IpcPacketReceive receiver(far);
    Quarn::IpcResult received = receiver.receive();
    // The same waiting as in Opener::receive(), written out because this side accepted its
    // connection and is no Opener.
    while (received == Quarn::eIpcResultAgain || received == Quarn::eIpcResultPending) {
        TCPSocketSelect select;
        select.set(far, TCPSocketSelect::eSelectRead);
        ASSERT_EQ(Quarn::eTCPErrorNone, select.wait(WAIT_MS));
        received = receiver.receive();
    }
    ASSERT_EQ(Quarn::eIpcResultOk, received);
    EXPECT_EQ(QStringLiteral("HubMpxProbePost"), Msg(receiver.get(0)).name());
    Quarn::IpcPacketSend sender(far);
    sender.set(boost::shared_ptr<Quarn::IpcPacket>(new Quarn::MsgPacket(
        message(MsgAddress(HERE, MsgAddress::Multiplexer), MsgAddress(BETA, MsgAddress::MultiplexerSelect),
                QStringLiteral("HubTestPost")),
        0)));
    // One small message on a fresh connection is expected to go out in a single call, so there is
    // no retry loop as in Opener::send().
    ASSERT_EQ(Quarn::eIpcResultOk, sender.send());

    QList<Msg> const got = delivered(1);
    ASSERT_EQ(1, got.size());
    // The post was already read in full by the first address; it is sent again, whole, to the
    // second, where the hub takes it.
    EXPECT_EQ(QStringLiteral("HubMpxProbePost"), got[0].name());
}

TEST_F(HubMpxAcceptTest, ConnectionDuringShutdownIsClosedAtOnce)
{
    // The select thread is still running and its port still accepts; what changes is that a new
    // connection is closed without its message being taken.
    mpoContext->shutdown();
    // The reset may come before the opener sees its connect complete.
    Opener opener(muiPort, Opener::ePlain);
    XmlList body = emptyBody();
    body.set(QStringLiteral("Destination"), HERE.fullName(), XmlList::eSetModify);
    // Neither the connect nor this send is checked, as both may fail when the close comes early.
    // What counts is that no reply comes and nothing is delivered.
    opener.send(message(MsgAddress(BETA, QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")),
                        MsgAddress(HERE, QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")),
                        QStringLiteral("HubMpxInstallPost"), body));
    EXPECT_TRUE(opener.closedWithoutReply());
    EXPECT_TRUE(deliveredNow().isEmpty());
}

// A link that counts its checks and reports closed after the first.
class CountingLink : public HubMpxConnection {
public:
    long long check(quint64, TCPSocketSelect&, TCPSocketSelect*) override
    {
        std::lock_guard<std::mutex> lock(moLock);
        ++miChecks;
        moChecked.notify_all();
        // The value that the real links, too, return from check() once they are closed.
        return -1;
    }
    bool closed() const override { return true; }

    int waitForChecks(int count)
    {
        std::unique_lock<std::mutex> lock(moLock);
        moChecked.wait_for(lock, std::chrono::milliseconds(WAIT_MS), [&] { return miChecks >= count; });
        // Gives the real count and not the one asked for, so comparing it with 1 also catches a
        // link that was checked too often.
        return miChecks;
    }

private:
    std::mutex moLock;
    std::condition_variable moChecked;
    int miChecks = 0;
};

TEST_F(HubMpxAcceptTest, LinkReportingClosedIsDroppedInTheSamePass)
{
    boost::shared_ptr<CountingLink> const first(new CountingLink());
    mpoContext->addRequest(first);
    EXPECT_EQ(1, first->waitForChecks(1));
    // Another request wakes the thread for another pass, without the first.
    boost::shared_ptr<CountingLink> const second(new CountingLink());
    mpoContext->addRequest(second);
    EXPECT_EQ(1, second->waitForChecks(1));
    // The count is already 1, so this returns at once. A value of 2 would mean that the closed
    // link was still in the list when the second one was checked.
    EXPECT_EQ(1, first->waitForChecks(1));
}

TEST(HubMpxInstallAlone, EmptyAddressListClosesOnTheFirstPass)
{
    // The braces matter: with round brackets this line would declare a function and not create a
    // link.
    HubMpxInstall link{QList<NetAddress>(), Msg()};
    TCPSocketSelect master;
    EXPECT_EQ(-1, link.check(1000, master, nullptr));
    EXPECT_TRUE(link.closed());
    // Even without an address to try, socket() gives an object that can be asked for its name.
    EXPECT_EQ(QStringLiteral("Unknown"), link.socket()->name());
}

class HubMpxSelectTest : public HubHomeTest {};

TEST_F(HubMpxSelectTest, EndsTheHubWhenItsPortIsTaken)
{
    // Stays open until the end of the test, on all interfaces, so the hub cannot listen on the
    // same port.
    Quarn::TCPSocketListen taken(QStringLiteral("Taken"), NetAddress(QHostAddress::Any, 0), 1);
    ASSERT_TRUE(taken.isValid());
    XmlList machine = emptyList();
    machine.set(QStringLiteral("Name"), HERE.fullName(), XmlList::eSetModify);
    XmlList profile = emptyList();
    profile.set(QStringLiteral("Machine"), machine, XmlList::eSetModify);
    writeConfig(QStringLiteral("profile.cfg"), profile);
    XmlList hub = emptyList();
    hub.set(QStringLiteral("Port Id"), taken.localAddress().getPort(), XmlList::eSetModify);
    writeConfig(QStringLiteral("hub.cfg"), hub);
    HubMsgQueue::Clock::time_point const now = HubMsgQueue::Clock::now();
    // Empties the queue so that the first packet read after the run is the one this run has
    // posted.
    while (dequeueForManager(&now)) {
    }
    boost::shared_ptr<HubMpxContext> const context(new HubMpxContext());
    setHubMpxContext(context);
    HubManagerContext manager;
    for (unsigned slot = 1; slot <= 8; ++slot)
        manager.createHubProcess(slot, 4000, slot);
    HubMpxSelect select(manager.process(hubMpxSelectAddress().binary()), QStringLiteral("hubmpxselect"));
    std::thread runner([&] { select.run(); });
    // No wakeup is closed here: run() has to return by itself when it cannot listen, or this join
    // would not end.
    runner.join();
    setHubMpxContext(boost::shared_ptr<HubMpxContext>());
    // The current time is enough as a deadline, because whatever run() posted was queued before
    // the join returned.
    HubMsgQueue::Clock::time_point const later = HubMsgQueue::Clock::now();
    HubMsgQueue::PacketPointer const exit = dequeueForManager(&later);
    ASSERT_TRUE(exit);
    EXPECT_EQ(QStringLiteral("HubExitPost"), Msg(exit).name());
    // The failed run leaves the context unusable: initialize() gives -1, where a new context gives
    // 0 in the fixture above.
    EXPECT_EQ(-1, context->initialize());
    // The port is read through a static call, so zero here also shows that no number from an
    // earlier test's listener remains.
    EXPECT_EQ(0u, HubMpxSelect::listeningPort());
}

class HubMpxAcceptLimitTest : public HubMpxAcceptTest {
protected:
    // In milliseconds and far below WAIT_MS, so the acceptor's close comes well before the
    // opener's own wait runs out.
    quint64 acceptLimit() const override { return 600; }
};

TEST_F(HubMpxAcceptLimitTest, SilentConnectionIsClosedAfterTheLimit)
{
    // A plain opener completes its connect without sending a byte, so the acceptor has nothing to
    // judge the connection by but time.
    Opener opener(muiPort, Opener::ePlain);
    ASSERT_TRUE(opener.connected());
    EXPECT_TRUE(opener.closedWithoutReply());
}

TEST_F(HubMpxAcceptLimitTest, HandshakeThatStallsIsClosedAfterTheLimit)
{
    Opener opener(muiPort, Opener::ePlain);
    ASSERT_TRUE(opener.connected());
    QElapsedTimer timer;
    timer.start();
    // The start of a TLS record, and nothing more.
    ASSERT_EQ(3u, opener.socket()->send("\x16\x03\x01", 3));
    EXPECT_TRUE(opener.closedWithoutReply());
    // Well under the ten seconds of WAIT_MS, which shows that the short limit also covers a
    // handshake under way.
    EXPECT_LT(timer.elapsed(), 5000);
    // Running out of time is not recorded as a failure, unlike a handshake with the wrong key.
    EXPECT_EQ(0u, loggedFailures());
}

// The accepting link alone, driven with chosen times.
TEST(HubMpxAcceptAlone, SilentConnectionTimesOutHalfASecondBeforeTheLimit)
{
    Quarn::TCPSocketListen listener(QStringLiteral("MpxListen"), NetAddress(QHostAddress::LocalHost, 0), 20);
    ASSERT_TRUE(listener.isValid());
    Opener opener(listener.localAddress().getPort(), Opener::ePlain);
    boost::shared_ptr<Quarn::TCPSocketData> const accepted = listener.accept(QStringLiteral("MpxAccept"), WAIT_MS);
    ASSERT_TRUE(accepted);
    TCPSocketSelect master;
    master.set(*accepted, TCPSocketSelect::eSelectRead);
    // The first argument is the start time. This one and the times passed to check() are made up,
    // so the test covers almost ten seconds without sleeping.
    HubMpxAccept link(100000, accepted);
    // With a start of 100000 the limit falls at 110000. At 109400 there are 600 ms left and the
    // link stays open; at 109500 just 500 are left, and it closes.
    EXPECT_EQ(600, link.check(109400, master, nullptr));
    EXPECT_FALSE(link.closed());
    EXPECT_EQ(-1, link.check(109500, master, nullptr));
    EXPECT_TRUE(link.closed());
    // The test still holds the accepted socket, so the opener can see the close only if the link
    // closes the socket itself and does not merely let go of its pointer.
    EXPECT_TRUE(opener.closedWithoutReply());
}

} // namespace
