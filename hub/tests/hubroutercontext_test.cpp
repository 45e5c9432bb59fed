/*
 * Drives a HubRouterContext directly on the test thread and checks which queue a packet lands on,
 * which packets are refused, how links are counted through a shutdown, and how the wake-up socket
 * pair opens and closes. Results are read from return values and by emptying the hub's queues,
 * where a single post to the manager stands for the router being done. Links are made without a
 * connected peer and go through add, enable and processAdd in that order.
 */
#include "hub/hubmain.h"
#include "hub/hubmanagerprocess.h"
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

// HERE is the hub's own machine name, set in SetUp; addresses on THERE belong to another machine.
MachineName const HERE(QStringLiteral("alpha@0001"));
MachineName const THERE(QStringLiteral("beta@0002"));

// The router context alone, with the hub's queues drained before and after
// each case; no hub thread runs.
class HubRouterContextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setHubMachineName(HERE);
        // The queues are reached through a global function and outlive the fixture, so packets
        // from an earlier case would spoil the counts.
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
        // A slot without a queue counts as 0. Taking is destructive: a second call for the same
        // slot sees only what was posted in between, and the shutdown cases build on that.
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
        // The content and body are empty, as these cases turn on the two addresses and, for the
        // undeliverable notice, on the name.
        return HubRouterContext::PacketPointer(
            new Quarn::MsgPacket(destination, source, QByteArray(), name, QString(), XmlList(), 10, false));
    }

    // An enabled link of an attached context: its connection id, its process
    // id and its attach flags.
    boost::shared_ptr<HubRouterConnection> enabledLink(unsigned connectionId, unsigned processId, unsigned flags)
    {
        boost::shared_ptr<HubRouterConnection> const link(new HubRouterConnection(
            boost::shared_ptr<Quarn::TCPSocketData>(new Quarn::TCPSocketData(QStringLiteral("Unknown"))),
            connectionId));
        // Process id 30, for example, gives the name "Context 30" and the number 5030, so links
        // with different ids stay distinct. The connection id must match that of the link.
        boost::shared_ptr<HubManagerProcess> const process(new HubManagerProcess(
            HubManagerProcess::eTypeAttached, flags, MsgAddress(HERE, QStringLiteral("Context %1").arg(processId), QString()),
            processId, 5000 + processId, 1, Quarn::SharedMemoryId(), connectionId));
        // add() registers the link by connection id, enable() gives it a process, and only then
        // can processAdd() take it: a link not yet enabled is refused there. EXPECT is used
        // because ASSERT cannot return from a function with a result.
        EXPECT_TRUE(moRouter.add(link));
        link->enable(process);
        EXPECT_TRUE(moRouter.processAdd(link));
        return link;
    }

    // Built anew for each case, so a shutdown or a closed wake-up pair in one does not reach the
    // next.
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
    // An empty destination is the router's own work, an address on another machine goes to the
    // multiplexer, and the services of this machine get their own queues. The attach request is
    // the one entry with an empty source, and it is accepted for the manager.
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
        // Looking at all eight slots proves that the packet was neither copied nor misplaced, and
        // leaves the queues empty for the next entry.
        for (unsigned slot = 1; slot <= 8; ++slot)
            EXPECT_EQ(take(slot), slot == c.slot ? 1u : 0u) << "slot " << slot;
    }
}

// A refusal has two sides: dispatch() returns false and no queue holds anything. The attach
// entries differ from the accepted one in the case above by a single part, the destination in one
// and the added source in the other.
TEST_F(HubRouterContextTest, WrongSourcesAndDestinationsAreRefused)
{
    Quarn::MsgRoute route(THERE);
    ASSERT_TRUE(route.append(HERE));
    MsgAddress const routed(route, 100u);
    // Makes sure the two-machine route really yields a routed address; otherwise the first entry
    // would be testing something else.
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
    // True here means that the packet was dealt with, not that it was delivered.
    EXPECT_TRUE(moRouter.dispatch(packet(MsgAddress(HERE, MsgAddress::RouterSelect), MsgAddress(HERE, 100u)), &wait));
    // The second packet is itself an undeliverable notice. It must not give rise to another
    // notice, or two unreachable addresses could keep the router busy with each other's returns.
    EXPECT_TRUE(moRouter.dispatch(
        packet(MsgAddress(HERE, 100u), MsgAddress(HERE, MsgAddress::Router), QStringLiteral("HubRtrUndeliverableMessagePost")),
        &wait));
    for (unsigned slot = 1; slot <= 8; ++slot)
        EXPECT_EQ(take(slot), 0u) << "slot " << slot;
}

// A link that was added but never enabled does not hold up the shutdown: the manager is told at
// once, although connection 10 is still in the table. Removing it afterwards must not tell the
// manager again.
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

// The end of day comes once every process left waits for it: at the
// shutdown itself when no other one is left then, and otherwise when the
// last other one goes.
TEST_F(HubRouterContextTest, AShutdownWithOnlyEndOfDayProcessesLeftStartsTheEndOfDay)
{
    unsigned const waits = HubManagerProcess::eFlagWaitForEndOfDay;
    boost::shared_ptr<HubRouterConnection> const first = enabledLink(20, 30, waits);
    boost::shared_ptr<HubRouterConnection> const second = enabledLink(21, 31, waits);
    moRouter.shutdown();
    // With no other process to wait for, both links lose their waiting state inside shutdown()
    // itself, yet the manager hears nothing while they are still there.
    EXPECT_FALSE(first->waitsForEndOfDay()) << "told to shut down at the shutdown";
    EXPECT_FALSE(second->waitsForEndOfDay());
    EXPECT_EQ(take(MsgAddress::Manager), 0u);
    moRouter.remove(20);
    moRouter.remove(21);
    // The count covers both removals, so it also shows that the first of them did not report a
    // second time.
    EXPECT_EQ(take(MsgAddress::Manager), 1u) << "done once the last has gone";
}

TEST_F(HubRouterContextTest, EndOfDayWaitsForTheOtherProcessesToGo)
{
    unsigned const waits = HubManagerProcess::eFlagWaitForEndOfDay;
    boost::shared_ptr<HubRouterConnection> const waiter = enabledLink(20, 30, waits);
    // Flags 0 make this an ordinary process, the one that holds back the end of day.
    boost::shared_ptr<HubRouterConnection> const other = enabledLink(21, 31, 0);
    moRouter.shutdown();
    EXPECT_TRUE(waiter->waitsForEndOfDay()) << "not told while another process runs";
    // Removing the last ordinary link moves the waiting one on, but the router is not done until
    // that link has gone as well.
    moRouter.remove(21);
    EXPECT_FALSE(waiter->waitsForEndOfDay()) << "told once the other has gone";
    EXPECT_EQ(take(MsgAddress::Manager), 0u);
    moRouter.remove(20);
    EXPECT_EQ(take(MsgAddress::Manager), 1u);
}

TEST_F(HubRouterContextTest, WakeupPairIsRefusedAfterClose)
{
    EXPECT_FALSE(moRouter.wakeup());
    // Closing before any pair exists is remembered: the later set-up gives no receiver and
    // initialize() returns -1. The listener is checked to be valid, so the refusal cannot be
    // blamed on it.
    moRouter.closeWakeup();
    Quarn::TCPSocketListen listener(QStringLiteral("RouterListen"), Quarn::NetAddress(QHostAddress::LocalHost, 0), 20);
    ASSERT_TRUE(listener.isValid());
    EXPECT_FALSE(moRouter.wakupSetup(listener));
    EXPECT_EQ(moRouter.initialize(), -1);
}

TEST_F(HubRouterContextTest, WakeupPairConnectsThroughTheListener)
{
    // Port 0 lets the system pick a free port, so parallel runs do not collide.
    Quarn::TCPSocketListen listener(QStringLiteral("RouterListen"), Quarn::NetAddress(QHostAddress::LocalHost, 0), 20);
    ASSERT_TRUE(listener.isValid());
    boost::shared_ptr<Quarn::TCPSocketData> const receiver = moRouter.wakupSetup(listener);
    ASSERT_TRUE(receiver);
    EXPECT_EQ(moRouter.initialize(), 0);
    EXPECT_TRUE(moRouter.wakeup());
    // Starts at 1 so that the 0 found later must have come from the wake-up and not from the
    // initial value.
    char byte = 1;
    Quarn::TCPSocketSelect select;
    select.set(receiver, Quarn::TCPSocketSelect::eSelectRead);
    // Waits for the byte to cross the socket pair; reading at once could find nothing yet.
    ASSERT_EQ(select.wait(10000), Quarn::eTCPErrorNone);
    EXPECT_EQ(receiver->recv(&byte, 1), 1u);
    EXPECT_EQ(byte, 0);
    moRouter.closeWakeup();
    ASSERT_EQ(select.wait(10000), Quarn::eTCPErrorNone);
    select.set(receiver, Quarn::TCPSocketSelect::eSelectRead);
    EXPECT_EQ(receiver->recv(&byte, 1), 0u);
    // A recv() result of 0 alone could also mean that no data is there yet; the error code is what
    // shows that the sending end was closed.
    EXPECT_EQ(receiver->lastError(), Quarn::eTCPErrorClosed);
}
