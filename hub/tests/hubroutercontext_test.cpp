#include "hub/hubmain.h"
#include "hub/hubrouterconnection.h"
#include "hub/hubroutercontext.h"

#include "baselibrary/ipcpacket.h"
#include "baselibrary/msgroute.h"
#include "baselibrary/netaddress.h"
#include "baselibrary/tcpsocketlisten.h"
#include "baselibrary/tcpsocketselect.h"

#include <gtest/gtest.h>

using Quarn::MachineName;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

MachineName const HERE(QStringLiteral("alpha@0001"));
MachineName const THERE(QStringLiteral("beta@0002"));

// The router context alone, with the hub's queues drained before and after
// each case; no hub thread runs.
class HubRouterContextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setHubMachineName(HERE);
        drain();
    }

    void TearDown() override { drain(); }

    static void drain()
    {
        for (unsigned slot = 1; slot <= 8; ++slot)
            take(slot);
    }

    // Packets waiting on a slot's queue, taken out.
    static unsigned take(unsigned slot)
    {
        HubMsgQueue* const queue = hubQueue(slot);
        unsigned count = 0;
        HubMsgQueue::Clock::time_point const now = HubMsgQueue::Clock::now();
        while (queue != nullptr && queue->receive(&now))
            ++count;
        return count;
    }

    static HubRouterContext::PacketPointer packet(MsgAddress const& destination, MsgAddress const& source,
                                                  QString const& name = QStringLiteral("HubTestPost"))
    {
        return HubRouterContext::PacketPointer(
            new Quarn::MsgPacket(destination, source, QByteArray(), name, QString(), XmlList(), 10, false));
    }

    HubRouterContext moRouter;
};

} // namespace

TEST_F(HubRouterContextTest, EachDestinationGoesToItsQueue)
{
    struct Case {
        MsgAddress destination;
        MsgAddress source;
        unsigned slot;
    };
    MsgAddress const context(HERE, 100u);
    Case const cases[] = {
        {MsgAddress(), context, MsgAddress::Router},
        {MsgAddress(HERE, MsgAddress::Manager), context, MsgAddress::Manager},
        {MsgAddress(HERE, MsgAddress::Router), context, MsgAddress::Router},
        {MsgAddress(HERE, MsgAddress::Multiplexer), context, MsgAddress::Multiplexer},
        {MsgAddress(HERE, MsgAddress::Datachannel), context, MsgAddress::Datachannel},
        {MsgAddress(HERE, MsgAddress::Logger), context, MsgAddress::Logger},
        {MsgAddress(THERE, 100u), context, MsgAddress::Multiplexer},
        // A local context, from a thread other than the router-select.
        {MsgAddress(HERE, 101u), context, MsgAddress::Router},
        // An attach in progress.
        {MsgAddress(Quarn::eAddressHubLink, MsgAddress::Manager), MsgAddress(), MsgAddress::Manager},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.slot);
        EXPECT_TRUE(moRouter.dispatch(packet(c.destination, c.source)));
        for (unsigned slot = 1; slot <= 8; ++slot)
            EXPECT_EQ(take(slot), slot == c.slot ? 1u : 0u) << "slot " << slot;
    }
}

TEST_F(HubRouterContextTest, WrongSourcesAndDestinationsAreRefused)
{
    Quarn::MsgRoute route(THERE);
    ASSERT_TRUE(route.append(HERE));
    MsgAddress const routed(route, 100u);
    ASSERT_EQ(routed.type(), Quarn::eAddressAttachedRouted);
    struct Case {
        char const* what;
        MsgAddress destination;
        MsgAddress source;
    };
    Case const cases[] = {
        {"routed source, local destination", MsgAddress(HERE, 101u), routed},
        {"attaching source, local destination", MsgAddress(HERE, 101u), MsgAddress()},
        {"attach request for the router", MsgAddress(Quarn::eAddressHubLink, MsgAddress::Router), MsgAddress()},
        {"attach request with a source", MsgAddress(Quarn::eAddressHubLink, MsgAddress::Manager),
         MsgAddress(HERE, 100u)},
        {"local-kind destination", MsgAddress(Quarn::eAddressLocal, 5u), MsgAddress(HERE, 100u)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(moRouter.dispatch(packet(c.destination, c.source)));
        for (unsigned slot = 1; slot <= 8; ++slot)
            EXPECT_EQ(take(slot), 0u) << "slot " << slot;
    }
}

TEST_F(HubRouterContextTest, UndeliverableNoticeThatCannotBeDeliveredIsDropped)
{
    // From the router-select thread (a wait pointer): the select thread's
    // own id has no queue and no process, so the packet comes back to its
    // sender, who is unknown too; the notice is then dropped.
    long long wait = -1;
    EXPECT_TRUE(moRouter.dispatch(packet(MsgAddress(HERE, MsgAddress::RouterSelect), MsgAddress(HERE, 100u)), &wait));
    EXPECT_TRUE(moRouter.dispatch(
        packet(MsgAddress(HERE, 100u), MsgAddress(HERE, MsgAddress::Router), QStringLiteral("HubRtrUndeliverableMessagePost")),
        &wait));
    for (unsigned slot = 1; slot <= 8; ++slot)
        EXPECT_EQ(take(slot), 0u) << "slot " << slot;
}

TEST_F(HubRouterContextTest, ShutdownRefusesNewLinksAndReportsDoneWithoutLinks)
{
    boost::shared_ptr<HubRouterConnection> const first(new HubRouterConnection(
        boost::shared_ptr<Quarn::TCPSocketData>(new Quarn::TCPSocketData(QStringLiteral("Unknown"))), 10));
    EXPECT_TRUE(moRouter.add(first));
    EXPECT_EQ(moRouter.connection(10), first);
    EXPECT_FALSE(moRouter.processAdd(first)) << "a link that is not enabled has no process id";
    moRouter.shutdown();
    EXPECT_TRUE(moRouter.isShuttingDown());
    EXPECT_EQ(take(MsgAddress::Manager), 1u);
    boost::shared_ptr<HubRouterConnection> const second(new HubRouterConnection(
        boost::shared_ptr<Quarn::TCPSocketData>(new Quarn::TCPSocketData(QStringLiteral("Unknown"))), 11));
    EXPECT_FALSE(moRouter.add(second));
    moRouter.remove(10);
    EXPECT_FALSE(moRouter.connection(10));
    EXPECT_EQ(take(MsgAddress::Manager), 0u) << "an unenabled link never reports done";
}

TEST_F(HubRouterContextTest, WakeupPairIsRefusedAfterClose)
{
    EXPECT_FALSE(moRouter.wakeup());
    moRouter.closeWakeup();
    Quarn::TCPSocketListen listener(QStringLiteral("RouterListen"), Quarn::NetAddress(QHostAddress::LocalHost, 0), 20);
    ASSERT_TRUE(listener.isValid());
    EXPECT_FALSE(moRouter.wakupSetup(listener));
    EXPECT_EQ(moRouter.initialize(), -1);
}

TEST_F(HubRouterContextTest, WakeupPairConnectsThroughTheListener)
{
    Quarn::TCPSocketListen listener(QStringLiteral("RouterListen"), Quarn::NetAddress(QHostAddress::LocalHost, 0), 20);
    ASSERT_TRUE(listener.isValid());
    boost::shared_ptr<Quarn::TCPSocketData> const receiver = moRouter.wakupSetup(listener);
    ASSERT_TRUE(receiver);
    EXPECT_EQ(moRouter.initialize(), 0);
    EXPECT_TRUE(moRouter.wakeup());
    char byte = 1;
    Quarn::TCPSocketSelect select;
    select.set(receiver, Quarn::TCPSocketSelect::eSelectRead);
    ASSERT_EQ(select.wait(10000), Quarn::eTCPErrorNone);
    EXPECT_EQ(receiver->recv(&byte, 1), 1u);
    EXPECT_EQ(byte, 0);
    moRouter.closeWakeup();
    ASSERT_EQ(select.wait(10000), Quarn::eTCPErrorNone);
    select.set(receiver, Quarn::TCPSocketSelect::eSelectRead);
    EXPECT_EQ(receiver->recv(&byte, 1), 0u);
    EXPECT_EQ(receiver->lastError(), Quarn::eTCPErrorClosed);
}
