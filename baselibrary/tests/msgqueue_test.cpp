/*
 * Checks the queues that pass messages and packets between threads, and the receive queue that
 * sorts them for their reader. MsgQueueAttached signals new items through a socket registered in
 * the owner's TCPSocketSelect, while MsgQueueStandalone blocks its owner in wait. Both hold
 * boost::any items that contain either a Msg or a shared IpcPacket, and both tie release to the
 * context that owns them. MsgReceiveQueue filters messages by authorization, keeps data packets by
 * registered channel and lets waiting messages go before data. Tests with several threads join
 * them before looking at the outcome, so the checks do not depend on timing.
 */
#include "baselibrary/ipcpacket.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgqueue.h"
#include "baselibrary/msgreceivequeue.h"
#include "baselibrary/tests/messagingtestpeer.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Quarn;
using QuarnTest::BoundThread;

namespace {

// Two sources that differ in nothing but their number let the tests show that enqueueOnce compares
// the source as well as the name.
MsgAddress const FROM_A(eAddressLocal, 11);
MsgAddress const FROM_B(eAddressLocal, 12);
MsgAddress const TO(eAddressLocal, 1);

Msg message(QString const& name, MsgAddress const& from = FROM_A, Authorization const& authorization = Authorization())
{
    return Msg(authorization, from, TO, name, XmlList());
}

// Just the channel varies, so two packets for one channel are built from equal arguments. The
// enqueueOnce test needs such twins.
boost::shared_ptr<IpcPacket> dataPacket(unsigned int channel)
{
    return boost::shared_ptr<IpcPacket>(new DataPacket(TO.binary(), FROM_A.binary(), QByteArray(), 16, channel, 0));
}

QString nameOf(boost::any const& item)
{
    // The pointer is null when the item holds something other than a message, and the fallback
    // text then stands in for the name.
    Msg const* msg = MsgQueue::message(item);
    return msg ? msg->name() : QStringLiteral("<packet>");
}

// The owner of the queues under test is context 1 on the test's thread.
class MsgQueueTest : public ::testing::Test {
protected:
    // Binds the test's thread to context 1 with an empty Messaging pointer. Queues created in a
    // test take this context as their owner.
    MsgQueueTest() : mBound(1, boost::shared_ptr<Messaging>()) {}
    BoundThread mBound;
};

} // namespace

TEST_F(MsgQueueTest, AttachedQueueRefusesItemsUntilInitialized)
{
    MsgQueueAttached queue;
    EXPECT_FALSE(queue.isValid());
    // The number in the name is that of the context bound by the fixture.
    EXPECT_EQ(queue.name(), QStringLiteral("MsgQueue 1"));
    EXPECT_FALSE(queue.enqueue(boost::any(message("A"))));
    EXPECT_EQ(queue.size(), 0u);
    // Connections are not counted before initialize, so the count stays at 0.
    queue.addConnection();
    EXPECT_EQ(queue.connections(), 0u);
}

TEST_F(MsgQueueTest, AttachedQueueWritesOneWakeupPerBatchAndKeepsOrder)
{
    TCPSocketSelect select;
    MsgQueueAttached queue;
    ASSERT_TRUE(queue.initialize(select));
    EXPECT_TRUE(select.isSet(queue.receiveSocket(), TCPSocketSelect::eSelectRead));

    // Items come from a thread without a bound context: sending needs no ownership, unlike
    // initialize and release.
    std::thread sender([&] {
        EXPECT_TRUE(queue.enqueue(boost::any(message("First"))));
        EXPECT_TRUE(queue.enqueue(boost::any(message("Second"))));
    });
    sender.join();

    TCPSocketSelect ready;
    // The wait runs on a copy, so select keeps the registered socket for later rounds.
    select.clone(ready);
    ASSERT_EQ(ready.wait(5000), eTCPErrorNone);
    char bytes[16];
    // Up to 16 bytes are asked for and one arrives: the second enqueue found the queue already
    // signalled and wrote nothing. A byte for each item would give 2 here.
    EXPECT_EQ(queue.receiveSocket()->recv(bytes, sizeof bytes), 1u);

    boost::any item;
    ASSERT_TRUE(queue.dequeue(item, &ready, select));
    EXPECT_EQ(nameOf(item), QStringLiteral("First"));
    ASSERT_TRUE(queue.dequeue(item, &ready, select));
    EXPECT_EQ(nameOf(item), QStringLiteral("Second"));
    EXPECT_FALSE(queue.dequeue(item, &ready, select));
}

TEST_F(MsgQueueTest, EnqueueOnceSkipsSameNameAndSourceOnly)
{
    TCPSocketSelect select;
    MsgQueueAttached attached;
    ASSERT_TRUE(attached.initialize(select));
    MsgQueueStandalone standalone;
    for (MsgQueue* queue : {static_cast<MsgQueue*>(&attached), static_cast<MsgQueue*>(&standalone)}) {
        EXPECT_TRUE(queue->enqueueOnce(boost::any(message("Post"))));
        // A skipped duplicate still returns true, because the message is in the queue either way.
        // The size is what shows that nothing was added.
        EXPECT_TRUE(queue->enqueueOnce(boost::any(message("Post"))));
        EXPECT_EQ(queue->size(), 1u);
        EXPECT_TRUE(queue->enqueueOnce(boost::any(message("Post", FROM_B))));
        EXPECT_TRUE(queue->enqueueOnce(boost::any(dataPacket(3))));
        EXPECT_TRUE(queue->enqueueOnce(boost::any(dataPacket(3))));
        // One message from each of the two sources and both data packets make 4. Packets are not
        // compared, so the second one for channel 3 stays.
        EXPECT_EQ(queue->size(), 4u);
    }
}

TEST_F(MsgQueueTest, InitializeFromAnotherThread)
{
    TCPSocketSelect select;
    MsgQueueAttached queue;
    std::thread other([&] {
        BoundThread bound(2, boost::shared_ptr<Messaging>());
        // Context 2 does not own the queue, so it cannot initialize it and the queue stays
        // invalid.
        EXPECT_FALSE(queue.initialize(select));
    });
    other.join();
    EXPECT_FALSE(queue.isValid());
    ASSERT_TRUE(queue.initialize(select));
    std::thread again([&] {
        BoundThread bound(2, boost::shared_ptr<Messaging>());
        // Once the owner has initialized the queue, the same call from context 2 reports success,
        // yet dequeue still fails there and release has no effect.
        EXPECT_TRUE(queue.initialize(select));
        boost::any item;
        EXPECT_FALSE(queue.dequeue(item, nullptr, select));
        queue.release(select);
    });
    again.join();
    EXPECT_TRUE(queue.isValid());
}

TEST_F(MsgQueueTest, ReleasedAttachedQueueRefusesThenInitializesAnew)
{
    TCPSocketSelect select;
    MsgQueueAttached queue;
    ASSERT_TRUE(queue.initialize(select));
    queue.addConnection();
    EXPECT_TRUE(queue.enqueue(boost::any(message("Lost"))));
    // Release drops the queued item and the counted connection, and it closes the queue to senders
    // until the next initialize.
    queue.release(select);
    EXPECT_FALSE(queue.isValid());
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.connections(), 0u);
    std::thread other([&] { EXPECT_FALSE(queue.enqueue(boost::any(message("Refused")))); });
    other.join();

    ASSERT_TRUE(queue.initialize(select));
    EXPECT_TRUE(queue.enqueue(boost::any(message("Again"))));
    boost::any item;
    ASSERT_TRUE(queue.dequeue(item, nullptr, select));
    // The first item after the new start is the new one, so the message dropped by release does
    // not come back.
    EXPECT_EQ(nameOf(item), QStringLiteral("Again"));
}

TEST_F(MsgQueueTest, StandaloneWaitWithZeroTimeout)
{
    MsgQueueStandalone queue;
    IpcResult result = eIpcResultOk;
    // The return value tells whether the queue is usable and result tells what happened. A timeout
    // therefore returns true, and just the released queue below returns false.
    EXPECT_TRUE(queue.wait(result, 0));
    EXPECT_EQ(result, eIpcResultTimeout);
    ASSERT_TRUE(queue.enqueue(boost::any(message("A"))));
    EXPECT_TRUE(queue.wait(result, 0));
    EXPECT_EQ(result, eIpcResultOk);
    queue.release();
    EXPECT_FALSE(queue.wait(result, 0));
    EXPECT_EQ(result, eIpcResultClosed);
    EXPECT_FALSE(queue.enqueue(boost::any(message("B"))));
}

TEST_F(MsgQueueTest, StandaloneWaitEndsWhenAnItemArrives)
{
    // A negative limit and a long one must both end when the item arrives. The sender may run
    // before or after wait begins, and either order has to give eIpcResultOk.
    for (long long limit : {-1LL, 60000LL}) {
        MsgQueueStandalone queue;
        std::thread sender([&] { EXPECT_TRUE(queue.enqueue(boost::any(message("Wake")))); });
        // Starts with a different value, so eIpcResultOk below must have been written by wait.
        IpcResult result = eIpcResultTimeout;
        EXPECT_TRUE(queue.wait(result, limit));
        EXPECT_EQ(result, eIpcResultOk);
        // The thread has to be joined before the end of this round, since destroying a joinable
        // std::thread ends the program and the sender uses the queue.
        sender.join();
        boost::any item;
        ASSERT_TRUE(queue.dequeue(item));
        EXPECT_EQ(nameOf(item), QStringLiteral("Wake"));
    }
}

TEST_F(MsgQueueTest, StandaloneWaitTimesOut)
{
    MsgQueueStandalone queue;
    IpcResult result = eIpcResultOk;
    long long const start = ThreadEndpoint::now();
    EXPECT_TRUE(queue.wait(result, 50));
    EXPECT_EQ(result, eIpcResultTimeout);
    // Just the lower bound is checked, so a slow machine cannot make the test fail.
    EXPECT_GE(ThreadEndpoint::now() - start, 50);
}

TEST_F(MsgQueueTest, StandaloneReleaseByAnotherThreadChangesNothing)
{
    MsgQueueStandalone queue;
    std::thread other([&] {
        BoundThread bound(2, boost::shared_ptr<Messaging>());
        queue.release();
    });
    other.join();
    EXPECT_TRUE(queue.isValid());
}

// ---- Receive queue ------------------------------------------------------

TEST(MsgReceiveQueueTest, AuthorizationTable)
{
    QByteArray const good = Authorization(QStringLiteral("good")).binary(QStringLiteral("m"));
    QByteArray const bad = Authorization(QStringLiteral("bad")).binary(QStringLiteral("m"));
    Msg const plain = message("Name");
    // Sent to machine "m", the name that good was made for, so the message carries the same bytes
    // as good.
    Msg signedMsg(Authorization(QStringLiteral("good")), FROM_A, MsgAddress(MachineName(QStringLiteral("m")), 5),
                  QStringLiteral("Name"), XmlList());
    ASSERT_EQ(signedMsg.authorization(), good);

    MsgReceiveQueue queue;
    EXPECT_TRUE(queue.authorized(plain));
    // An entry guards its own name and no other, so messages called "Name" still pass without a
    // key.
    queue.addAuthorization(QStringLiteral("Other"), bad);
    EXPECT_TRUE(queue.authorized(plain));
    queue.addAuthorization(QStringLiteral("Name"), good);
    EXPECT_FALSE(queue.authorized(plain));
    EXPECT_TRUE(queue.authorized(signedMsg));

    queue.addAuthorization(QStringLiteral("Name"), good);
    // The key was added twice, so one removal leaves it accepted and the second one withdraws it.
    // The name stays guarded without any key: from then on both the signed and the plain message
    // are refused.
    queue.removeAuthorization(QStringLiteral("Name"), good);
    EXPECT_TRUE(queue.authorized(signedMsg));
    queue.removeAuthorization(QStringLiteral("Name"), good);
    EXPECT_FALSE(queue.authorized(signedMsg));
    EXPECT_FALSE(queue.authorized(plain));

    // Enqueue reports nothing to its caller. Messages that are not authorized are dropped, and the
    // empty queue is the sign of it.
    queue.enqueue(signedMsg);
    queue.enqueue(plain);
    EXPECT_TRUE(queue.isEmpty());
}

TEST(MsgReceiveQueueTest, PrependAndEnqueueOnce)
{
    MsgReceiveQueue queue;
    queue.enqueue(message("Earlier"));
    queue.prepend(message("a"));
    queue.prepend(message("b"));
    // Skipped, because "Earlier" from the same source is waiting. Prepending a and then b gives b,
    // a, Earlier, and the message from the second source is added at the end.
    queue.enqueueOnce(message("Earlier"));
    queue.enqueueOnce(message("Earlier", FROM_B));
    QStringList names;
    Msg msg;
    while (queue.dequeue(msg))
        names << msg.name();
    EXPECT_EQ(names, (QStringList{"b", "a", "Earlier", "Earlier"}));
}

TEST(MsgReceiveQueueTest, DataPacketsByChannel)
{
    MsgReceiveQueue queue;
    // A packet for a channel that is not registered is dropped. Registering channel 7 afterwards
    // does not bring it back, so the answer below is still eIpcResultAgain.
    queue.enqueue(dataPacket(7));
    IpcResult result = eIpcResultOk;
    EXPECT_FALSE(queue.dequeueData(result, 7));
    EXPECT_EQ(result, eIpcResultClosed);
    EXPECT_EQ(queue.dataAvailable(7), eIpcResultAgain);

    queue.addDatachannel(7, eTransportIpc);
    EXPECT_EQ(queue.dataAvailable(7), eIpcResultAgain);
    EXPECT_FALSE(queue.dequeueData(result, 7));
    EXPECT_EQ(result, eIpcResultAgain);
    queue.enqueue(dataPacket(7));
    EXPECT_EQ(queue.dataAvailable(7), eIpcResultOk);
    EXPECT_EQ(queue.dataAvailable(QList<unsigned int>{3, 7}), eIpcResultOk);
    EXPECT_EQ(queue.dataAvailable(QList<unsigned int>{}), eIpcResultAgain);

    queue.enqueue(message("Pending"));
    // A waiting message hides the data although a packet is there. The reader has to take the
    // message first and can then fetch the packet.
    EXPECT_EQ(queue.dataAvailable(7), eIpcResultMessagePending);
    EXPECT_FALSE(queue.dequeueData(result, 7));
    EXPECT_EQ(result, eIpcResultMessagePending);
    Msg msg;
    ASSERT_TRUE(queue.dequeue(msg));
    boost::shared_ptr<IpcPacket> const packet = queue.dequeueData(result, 7);
    ASSERT_TRUE(packet);
    EXPECT_EQ(result, eIpcResultOk);

    for (int i = 0; i < 3; ++i)
        queue.enqueue(dataPacket(7));
    // The three packets just queued are reported once, and the next call starts again from 0. The
    // packet fetched before them is not counted.
    EXPECT_EQ(queue.availableAcks(7), 3u);
    EXPECT_EQ(queue.availableAcks(7), 0u);
    EXPECT_EQ(queue.availableAcks(8), 0u);
    queue.removeDatachannel(7);
    // Removing a channel that is already gone has no effect.
    queue.removeDatachannel(7);
    EXPECT_FALSE(queue.dequeueData(result, 7));
    EXPECT_EQ(result, eIpcResultClosed);
}

TEST(MsgReceiveQueueTest, MessagePacketsBecomeMessages)
{
    MsgReceiveQueue queue;
    boost::shared_ptr<IpcPacket> const packet(new MsgPacket(message("Packed"), 0));
    // A packet that carries a message is unpacked on the way in, so the reader gets a Msg with its
    // name and source and not a packet.
    queue.enqueue(packet);
    Msg msg;
    ASSERT_TRUE(queue.dequeue(msg));
    EXPECT_EQ(msg.name(), QStringLiteral("Packed"));
    EXPECT_EQ(msg.source(), FROM_A);
}

TEST(MsgReceiveQueueTest, DataTransportType)
{
    // The type asked for is passed by reference and replaced by the answer. A row gives the
    // channels already registered, the type asked for and the answer.
    struct Case {
        std::vector<DatachannelTransportE> registered;
        unsigned int asked;
        unsigned int expected;
    };
    // With no channel yet, best becomes memory. A registered memory channel refuses best and IPC
    // alike, while IPC channels let more of their kind join. A file channel is offered for best
    // but refuses a second explicit request for file. The value 9 comes back unchanged.
    Case const cases[] = {
        {{}, eTransportBest, eTransportMemory},
        {{eTransportMemory}, eTransportBest, eTransportNone},
        {{eTransportIpc, eTransportIpc}, eTransportIpc, eTransportIpc},
        {{eTransportIpc}, eTransportBest, eTransportIpc},
        {{eTransportFile}, eTransportBest, eTransportFile},
        {{eTransportMemory}, eTransportIpc, eTransportNone},
        {{}, eTransportFile, eTransportFile},
        {{eTransportFile}, eTransportFile, eTransportNone},
        {{}, eTransportNone, eTransportNone},
        {{eTransportIpc}, 9, 9},
    };
    for (Case const& c : cases) {
        MsgReceiveQueue queue;
        unsigned int channel = 1;
        for (DatachannelTransportE transport : c.registered)
            queue.addDatachannel(channel++, transport);
        unsigned int transport = c.asked;
        queue.dataTransportType(transport);
        EXPECT_EQ(transport, c.expected) << "asked " << c.asked << " with " << c.registered.size() << " channels";
    }
}
