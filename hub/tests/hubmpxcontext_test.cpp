#include "hub/hubmain.h"
#include "hub/hubmpxconnection.h"
#include "hub/hubmpxcontext.h"
#include "hub/hubmpxmachine.h"

#include "hub/tests/hubtesthome.h"

#include "baselibrary/ipcpacket.h"
#include "baselibrary/msgroute.h"
#include "baselibrary/tcpsocketlisten.h"
#include "baselibrary/tcpsocketselect.h"

#include <gtest/gtest.h>

using Quarn::MachineName;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

MachineName const HERE(QStringLiteral("alpha@0001"));
MachineName const BETA(QStringLiteral("beta@0002"));
MachineName const GAMMA(QStringLiteral("gamma@0003"));

Utf8Key keyOf(MachineName const& name)
{
    return Utf8Key(name.fullName());
}

XmlList allowed(bool allow)
{
    XmlList details;
    details.clear();
    details.set(QStringLiteral("ConnectAllowed"), allow, XmlList::eSetModify);
    return details;
}

class HubMpxContextTest : public HubHomeTest {
protected:
    void writeProfile(XmlList const& machine, bool withMachine = true)
    {
        XmlList profile = emptyList();
        if (withMachine)
            profile.set(QStringLiteral("Machine"), machine, XmlList::eSetModify);
        writeConfig(QStringLiteral("profile.cfg"), profile);
    }

    HubMpxPendingMachineNotices mtMachineNotices;
    HubMpxPendingRouteNotices mtRouteNotices;
};

TEST_F(HubMpxContextTest, ProfileNamesTheHubOrTheSetupFails)
{
    XmlList named = emptyList();
    named.set(QStringLiteral("Name"), HERE.fullName(), XmlList::eSetModify);
    writeProfile(named);
    HubMpxContext good;
    EXPECT_EQ(0, good.initialize());
    EXPECT_EQ(HERE, hubMachineName());
    EXPECT_EQ(HERE, hubMultiplexerAddress().machine());

    XmlList nameless = emptyList();
    nameless.set(QStringLiteral("Other"), QStringLiteral("x"), XmlList::eSetModify);
    writeProfile(nameless);
    EXPECT_EQ(-1, HubMpxContext().initialize());

    writeProfile(nameless, false);
    EXPECT_EQ(-1, HubMpxContext().initialize());
}

class HubMpxTableTest : public HubMpxContextTest {
protected:
    void SetUp() override
    {
        HubMpxContextTest::SetUp();
        XmlList named = emptyList();
        named.set(QStringLiteral("Name"), HERE.fullName(), XmlList::eSetModify);
        writeProfile(named);
        mpoContext.reset(new HubMpxContext());
        ASSERT_EQ(0, mpoContext->initialize());
    }

    HubMpxContext::MachinePointer add(MachineName const& name)
    {
        return mpoContext->addMachine(keyOf(name), mtMachineNotices, mtRouteNotices);
    }

    boost::shared_ptr<HubMpxContext> mpoContext;
};

TEST_F(HubMpxTableTest, ConnectionIdsCountUpAndAreNeverReused)
{
    HubMpxContext::MachinePointer const self = add(HERE);
    HubMpxContext::MachinePointer const beta = add(BETA);
    ASSERT_TRUE(self);
    ASSERT_TRUE(beta);
    EXPECT_EQ(1u, self->connectionId());
    EXPECT_EQ(2u, beta->connectionId());
    EXPECT_FALSE(add(BETA));
    EXPECT_FALSE(mpoContext->addMachine(Utf8Key(), mtMachineNotices, mtRouteNotices));

    EXPECT_TRUE(mpoContext->removeMachine(keyOf(BETA), mtMachineNotices, mtRouteNotices));
    EXPECT_TRUE(beta->isZombie());
    EXPECT_FALSE(mpoContext->machine(keyOf(BETA)));
    EXPECT_FALSE(mpoContext->machine(2u));
    EXPECT_FALSE(mpoContext->removeMachine(keyOf(BETA), mtMachineNotices, mtRouteNotices));

    HubMpxContext::MachinePointer const again = add(BETA);
    ASSERT_TRUE(again);
    EXPECT_EQ(3u, again->connectionId());
    EXPECT_EQ(again, mpoContext->machine(3u));
    EXPECT_EQ(again, mpoContext->machine(keyOf(BETA)));
}

TEST_F(HubMpxTableTest, OwnMachineIsNeverRemoved)
{
    ASSERT_TRUE(add(HERE));
    EXPECT_FALSE(mpoContext->removeMachine(keyOf(HERE), mtMachineNotices, mtRouteNotices));
    EXPECT_TRUE(mpoContext->machine(keyOf(HERE)));
    EXPECT_EQ(1u, mpoContext->machineCount());
}

TEST_F(HubMpxTableTest, RoutedPacketLeavesWithItsHopAdvancedAndDirectOneUnchanged)
{
    HubMpxContext::MachinePointer const beta = add(BETA);
    ASSERT_TRUE(beta);
    beta->setDetails(allowed(true));

    Quarn::MsgRoute route(BETA);
    ASSERT_TRUE(route.append(GAMMA));
    MsgAddress const routed(route, 42u);
    MsgAddress const source(HERE, 77u);
    HubMpxContext::PacketPointer const far(
        new Quarn::MsgPacket(routed, source, QByteArray(), QStringLiteral("HubTestPost"), QString(), XmlList(), 10, false));
    ASSERT_EQ(1u, far->currentHop());
    EXPECT_TRUE(mpoContext->dispatch(far));
    EXPECT_EQ(2u, far->currentHop());

    HubMpxContext::PacketPointer const near(new Quarn::MsgPacket(MsgAddress(BETA, 42u), source, QByteArray(),
                                                                 QStringLiteral("HubTestPost"), QString(), XmlList(),
                                                                 10, false));
    QByteArray const before(near->destination().binary().data(), near->destination().binary().size());
    EXPECT_TRUE(mpoContext->dispatch(near));
    EXPECT_EQ(before, QByteArray(near->destination().binary().data(), near->destination().binary().size()));
    EXPECT_EQ(2u, beta->pendingSize());
}

TEST_F(HubMpxTableTest, PacketForUnknownOrBarredMachineIsNotQueued)
{
    HubMpxContext::MachinePointer const beta = add(BETA);
    ASSERT_TRUE(beta);
    Quarn::Msg const toBeta(Quarn::Authorization(), MsgAddress(HERE, 77u), MsgAddress(BETA, 42u),
                            QStringLiteral("HubTestPost"), XmlList());
    EXPECT_FALSE(mpoContext->dispatch(toBeta, 10));
    Quarn::Msg const toGamma(Quarn::Authorization(), MsgAddress(HERE, 77u), MsgAddress(GAMMA, 42u),
                             QStringLiteral("HubTestPost"), XmlList());
    EXPECT_FALSE(mpoContext->dispatch(toGamma, 10));
    EXPECT_EQ(0u, beta->pendingSize());
}

TEST_F(HubMpxTableTest, ConnectRequestsLeaveOldestFirstAndWakeTheSelectThread)
{
    Quarn::TCPSocketListen listener(QStringLiteral("MpxListen"), Quarn::NetAddress(QHostAddress::LocalHost, 0), 20);
    ASSERT_TRUE(listener.isValid());
    boost::shared_ptr<Quarn::TCPSocketData> const receiver = mpoContext->wakeupSetup(listener);
    ASSERT_TRUE(receiver);
    EXPECT_EQ(0, mpoContext->initialize());

    HubMpxContext::ConnectionPointer const first = add(BETA);
    HubMpxContext::ConnectionPointer const second = add(GAMMA);
    mpoContext->addRequest(first);
    mpoContext->addRequest(second);
    Quarn::TCPSocketSelect select;
    select.set(receiver, Quarn::TCPSocketSelect::eSelectRead);
    ASSERT_EQ(Quarn::eTCPErrorNone, select.wait(10000));
    EXPECT_EQ(first, mpoContext->takeConnectRequest());
    EXPECT_EQ(second, mpoContext->takeConnectRequest());
    EXPECT_FALSE(mpoContext->takeConnectRequest());

    mpoContext->closeWakeup();
    EXPECT_FALSE(mpoContext->wakeupSetup(listener));
    EXPECT_EQ(-1, mpoContext->initialize());
}

// A client that connects while the pair is made is neither taken for the
// sender nor dropped: the listener still hands it to the select thread.
TEST_F(HubMpxTableTest, ForeignLoopbackConnectionIsNotTakenForTheWakeupSender)
{
    Quarn::TCPSocketListen listener(QStringLiteral("MpxListen"), Quarn::NetAddress(QHostAddress::LocalHost, 0), 20);
    ASSERT_TRUE(listener.isValid());
    // Waiting in the backlog before the sender: same host, another port.
    Quarn::TCPSocketData foreign(QStringLiteral("Foreign"),
                                 Quarn::NetAddress(QHostAddress::LocalHost, listener.localAddress().getPort()));
    ASSERT_TRUE(foreign.complete(10000));
    boost::shared_ptr<Quarn::TCPSocketData> const receiver = mpoContext->wakeupSetup(listener);
    ASSERT_TRUE(receiver);
    EXPECT_NE(foreign.localAddress().getPort(), receiver->remoteAddress().getPort());
    EXPECT_TRUE(mpoContext->wakeup());
    Quarn::TCPSocketSelect select;
    select.set(receiver, Quarn::TCPSocketSelect::eSelectRead);
    ASSERT_EQ(Quarn::eTCPErrorNone, select.wait(10000));
    char byte = 1;
    EXPECT_EQ(1u, receiver->recv(&byte, 1));
    boost::shared_ptr<Quarn::TCPSocketData> const served = listener.accept(QStringLiteral("Served"), 10000);
    ASSERT_TRUE(served);
    EXPECT_EQ(foreign.localAddress().getPort(), served->remoteAddress().getPort());
    char const said = 7;
    ASSERT_EQ(1u, foreign.send(&said, 1));
    Quarn::TCPSocketSelect readable;
    readable.set(served, Quarn::TCPSocketSelect::eSelectRead);
    ASSERT_EQ(Quarn::eTCPErrorNone, readable.wait(10000));
    char heard = 0;
    EXPECT_EQ(1u, served->recv(&heard, 1));
    EXPECT_EQ(said, heard);
    mpoContext->closeWakeup();
}

TEST_F(HubMpxTableTest, ShutdownFlagIsSetOnce)
{
    EXPECT_FALSE(mpoContext->isShutdown());
    mpoContext->shutdown();
    EXPECT_TRUE(mpoContext->isShutdown());
}

} // namespace
