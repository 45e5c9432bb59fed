/*
 * Checks three layers that carry hub packets: a single HubMsgQueue, the table-driven
 * HubMsgHandler, and the free functions that reach the hub's shared queues. Test packets carry a
 * number under "Sequence", written by message() and read back by sequenceOf(), so order and
 * identity can be checked after a packet has passed through a queue. The first two groups work on
 * local objects, while the last uses process-wide queues and so takes out again what it puts in.
 */
#include "hub/hubmain.h"
#include "hub/hubmsghandler.h"
#include "hub/hubmsgqueue.h"

#include "baselibrary/ipcpacket.h"
#include "baselibrary/msg.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;
using PacketPointer = HubMsgQueue::PacketPointer;

namespace {

MachineName const MACHINE(QStringLiteral("alpha@0001"));

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

Msg message(QString const& name, unsigned sequence = 0)
{
    Msg msg(Quarn::Authorization(), MsgAddress(MACHINE, 200u), MsgAddress(MACHINE, MsgAddress::Router), name,
            emptyList());
    msg.set(QStringLiteral("Sequence"), sequence, XmlList::eSetModify);
    return msg;
}

PacketPointer packet(QString const& name, unsigned sequence, unsigned id)
{
    return PacketPointer(new Quarn::MsgPacket(message(name, sequence), id));
}

unsigned sequenceOf(PacketPointer const& packet)
{
    // A message without the field reads as 0, so the single-packet tests use non-zero numbers.
    return Msg(packet).get(QStringLiteral("Sequence"), 0u);
}

TEST(HubMsgQueueTest, PacketsOfTwoThreadsLeaveInTheOrderOfTheirAppends)
{
    HubMsgQueue queue(QStringLiteral("Test"));
    std::vector<unsigned> received;
    std::thread receiver([&] {
        // The count must equal what both senders append, 2 times 100: with a null deadline
        // receive() waits until a packet comes, and one more round would never end.
        for (int i = 0; i < 200; ++i)
            received.push_back(sequenceOf(queue.receive(nullptr)));
    });
    // Each sender appends its own increasing numbers; the receiver must see
    // each sender's numbers in order, one packet per receive.
    std::thread first([&] {
        for (unsigned i = 0; i < 100; ++i)
            queue.enqueue(message("A", i), 1);
    });
    // Starting at 1000 keeps the two ranges apart (0 to 99 and 1000 to 1099), so a number alone
    // tells its sender.
    std::thread second([&] {
        for (unsigned i = 0; i < 100; ++i)
            queue.enqueue(message("B", 1000 + i), 2);
    });
    first.join();
    second.join();
    // The vector has no lock; it may be read here because the receiver thread has ended.
    receiver.join();
    ASSERT_EQ(received.size(), 200u);
    // The interleaving of the senders is free: 0, 1000, 1, 1001 passes, while 1 before 0 does not.
    unsigned nextA = 0;
    unsigned nextB = 1000;
    for (unsigned sequence : received) {
        if (sequence < 1000)
            EXPECT_EQ(sequence, nextA++);
        else
            EXPECT_EQ(sequence, nextB++);
    }
    EXPECT_EQ(queue.size(), 0u);
}

TEST(HubMsgQueueTest, PastDeadlineOnAnEmptyQueueGivesNothingAtOnce)
{
    HubMsgQueue queue(QStringLiteral("Test"));
    // A deadline already passed turns receive() into a poll: null on an empty queue, but a waiting
    // packet is still handed out, oldest first.
    HubMsgQueue::Clock::time_point const past = HubMsgQueue::Clock::now() - std::chrono::seconds(1);
    EXPECT_FALSE(queue.receive(&past));
    queue.send(packet("A", 1, 5));
    queue.send(packet("A", 2, 6));
    PacketPointer first = queue.receive(&past);
    ASSERT_TRUE(first);
    EXPECT_EQ(sequenceOf(first), 1u);
    EXPECT_EQ(first->id(), 5u);
}

TEST(HubMsgQueueTest, WaitingReceiverIsWokenByAnAppend)
{
    HubMsgQueue queue(QStringLiteral("Test"));
    // The minute is only an upper bound. A missed wake-up ends in a null packet and a failed
    // assertion instead of a hang, and the test holds whether the send or the wait comes first.
    HubMsgQueue::Clock::time_point const later = HubMsgQueue::Clock::now() + std::chrono::seconds(60);
    PacketPointer got;
    std::thread receiver([&] { got = queue.receive(&later); });
    queue.send(packet("A", 7, 0));
    receiver.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(sequenceOf(got), 7u);
}

TEST(HubMsgHandlerTest, DataPacketIsNotHandledWhateverTheTableHolds)
{
    int calls = 0;
    HubHandlerTable table;
    // The entry under the empty name would catch a dispatcher that treats a packet without a
    // message as a message without a name.
    table.insert(QString(), [&](Msg const&, unsigned) { ++calls; return eHubResultOk; });
    table.insert(QStringLiteral("A"), [&](Msg const&, unsigned) { ++calls; return eHubResultOk; });
    PacketPointer data(new Quarn::DataPacket());
    EXPECT_EQ(HubMsgHandler(table, data), eHubResultNotHandled);
    EXPECT_EQ(HubMsgHandler(table, PacketPointer()), eHubResultNotHandled);
    EXPECT_EQ(calls, 0);
}

TEST(HubMsgHandlerTest, MessageReachesTheHandlerRegisteredLastWithItsConnection)
{
    QString seen;
    unsigned connection = 0;
    HubHandlerTable table;
    // The two handlers differ in text and result, so the checks below show which one ran: the
    // later insert must win.
    table.insert(QStringLiteral("A"), [&](Msg const&, unsigned) { seen = "first"; return eHubResultOk; });
    table.insert(QStringLiteral("A"), [&](Msg const& msg, unsigned id) {
        seen = msg.name();
        connection = id;
        return eHubResultExit;
    });
    EXPECT_EQ(HubMsgHandler(table, packet("A", 1, 42)), eHubResultExit);
    EXPECT_EQ(seen, "A");
    EXPECT_EQ(connection, 42u);
    // A name absent from the table gives the same result as a packet that is no message.
    EXPECT_EQ(HubMsgHandler(table, packet("B", 1, 42)), eHubResultNotHandled);
}

TEST(HubQueueFunctionsTest, QueuedMessageKeepsItsFieldsAndConnectionId)
{
    setHubMachineName(MACHINE);
    Msg msg(Quarn::Authorization(), hubManagerAddress(), hubRouterAddress(), QStringLiteral("HubTestPost"),
            emptyList());
    msg.set(QStringLiteral("Value"), QStringLiteral("seventeen"), XmlList::eSetModify);
    ASSERT_TRUE(queueToRouter(msg, 17));
    // The packet is already queued, so the call without a deadline has nothing to wait for.
    PacketPointer got = dequeueForRouter();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->type(), Quarn::IpcPacket::eIpcTypeMsg);
    EXPECT_EQ(got->id(), 17u);
    Msg back(got);
    ASSERT_TRUE(back.isValid());
    EXPECT_EQ(back.name(), "HubTestPost");
    EXPECT_EQ(back.source(), hubManagerAddress());
    EXPECT_EQ(back.destination(), hubRouterAddress());
    EXPECT_EQ(back.get(QStringLiteral("Value"), QString()), "seventeen");
}

TEST(HubQueueFunctionsTest, EachQueueHasItsOwnPackets)
{
    using Queue = bool (*)(HubMsgQueue::PacketPointer const&);
    using Dequeue = PacketPointer (*)(HubMsgQueue::Clock::time_point const*);
    struct Case {
        Queue queue;
        Dequeue dequeue;
        unsigned slot;
        char const* name;
    } const cases[] = {
        {queuePacketToManager, dequeueForManager, 1, "Manager"},
        {queuePacketToRouter, dequeueForRouter, 2, "Router"},
        {queuePacketToMultiplexer, dequeueForMultiplexer, 3, "Multiplexer"},
        {queuePacketToDatachannel, dequeueForDatachannel, 4, "Datachannel"},
        {queuePacketToLogger, dequeueForLogger, 8, "Logger"},
    };
    HubMsgQueue::Clock::time_point const past = HubMsgQueue::Clock::now();
    unsigned sequence = 0;
    // All queues are filled before one is read. If two slots shared a queue, a wrong number or a
    // leftover packet would show it; the Router queue, for example, must give exactly number 2.
    for (Case const& c : cases)
        ASSERT_TRUE(c.queue(packet("A", ++sequence, 0)));
    sequence = 0;
    for (Case const& c : cases) {
        ASSERT_NE(hubQueue(c.slot), nullptr);
        EXPECT_EQ(hubQueue(c.slot)->name(), c.name);
        PacketPointer got = c.dequeue(&past);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(sequenceOf(got), ++sequence);
        EXPECT_FALSE(c.dequeue(&past)) << c.name;
    }
    for (unsigned slot : {0u, 5u, 6u, 7u, 9u})
        EXPECT_EQ(hubQueue(slot), nullptr);
}

} // namespace
