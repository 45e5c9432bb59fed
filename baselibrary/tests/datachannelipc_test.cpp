/*
 * Runs packet channels, channel groups and two waiting receivers inside contexts attached to a
 * test hub. A test passes its body to attached, and most bodies call pair, which builds the
 * receiver first and then the sender from its details. Both ends sit in one thread, so a test must
 * send no more than the window allows before it receives. The polled calls carry on through waits
 * that the plain calls report as eMessagePending. The last two tests watch the hub to see when a
 * message posted by a waiting thread really leaves.
 */
#include "baselibrary/context.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/datachannelgroup.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/tests/testhub.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>

using Quarn::Authorization;
using Quarn::Context;
using Quarn::Datachannel;
using Quarn::DatachannelGroup;
using Quarn::DatachannelRequest;
using Quarn::Extent;
using Quarn::MsgAddress;
using Quarn::XmlList;

// Channels of a context attached to a scripted hub. Packets to the
// context's own physical address never leave it, so both ends live in the
// one context. A file channel's receiver here shows what its wait does to the
// messages its thread sends.

namespace {

class DatachannelIpcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mEnvironment.isValid());
        ASSERT_TRUE(mHub.isValid());
        // The port is known once the hub runs, and it has to be set before attached starts a
        // context that looks for the hub.
        mEnvironment.usePort(mHub.port());
    }

    // Runs body in an attached context.
    template <typename Body>
    void attached(Body const& body)
    {
        // Tells a body that did not run from one that ran. A fatal assertion inside the body
        // leaves just the body, so run still returns and the checks below are still made.
        bool called = false;
        bool const ran = Context::run(
            [&] {
                called = true;
                body();
            },
            Context::eContextAttached, Context::eAttachOnce, QStringLiteral("Datachannel Packets"));
        EXPECT_TRUE(ran);
        EXPECT_TRUE(called);
    }

    static boost::shared_ptr<Quarn::MsgCondition> condition()
    {
        return boost::shared_ptr<Quarn::MsgCondition>(new Quarn::MsgCondition);
    }

    // A xorshift generator of which the low byte is kept, so the same size and seed give the same
    // bytes again. Its state must not be zero, as zero would repeat for ever; the large starting
    // value keeps the small seeds used here away from that.
    static QByteArray pattern(unsigned size, unsigned seed)
    {
        QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
        quint32 state = 2463534242u + seed;
        for (unsigned i = 0; i < size; ++i) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            bytes[i] = static_cast<char>(state);
        }
        return bytes;
    }

    // A receive channel from send details, and the send channel to it.
    static void pair(Datachannel::Synchronization synchronization, unsigned size, unsigned count,
                     Authorization const& sendAuthorization, Authorization const& receiveAuthorization,
                     Datachannel& sender, Datachannel& receiver)
    {
        // The default address makes the context its own peer, so the details can go to the
        // receiver unchanged. The results come back through references because googletest's fatal
        // assertions need a function that returns void.
        XmlList const details = Datachannel::sendDetails(Datachannel::eTransportIPC, MsgAddress(), synchronization,
                                                         size, count, Datachannel::eCompressionDefault);
        ASSERT_FALSE(details.isEmpty());
        receiver = Datachannel(condition(), details, receiveAuthorization);
        ASSERT_TRUE(static_cast<bool>(receiver));
        ASSERT_EQ(receiver.transport(), Datachannel::eTransportIPC);
        // Built from the receiver's details and therefore connected at once, without a separate
        // call to connect.
        sender = Datachannel(condition(), receiver.receiveDetails(), sendAuthorization);
        ASSERT_TRUE(static_cast<bool>(sender));
        ASSERT_TRUE(sender.connected());
    }

    void expectPostedBeforeTheWait(Datachannel& receiver);

    // Declared before the hub, so it is destroyed after it.
    QuarnTest::HubEnvironment mEnvironment;
    QuarnTest::TestHub mHub{QuarnTest::HubEnvironment::SECRET};
};

} // namespace

TEST_F(DatachannelIpcTest, PacketSendDetailsTakeTheDefaults)
{
    attached([] {
        // A size of 0 takes the packet default of 34816, which differs from the memory default,
        // while the requested count of 80 is kept. Default synchronization turns into Windowed,
        // and the details then carry a nonzero id for acknowledgements.
        XmlList const details =
            Datachannel::sendDetails(Datachannel::eTransportIPC, MsgAddress(), Datachannel::eSynchronizationDefault, 0,
                                     80, Datachannel::eCompressionDefault);
        unsigned size = 0;
        unsigned count = 0;
        unsigned ackId = 0;
        QString text;
        EXPECT_TRUE(details.get(size, QStringLiteral("IpcBufferSize")));
        EXPECT_TRUE(details.get(count, QStringLiteral("IpcBufferCount")));
        EXPECT_EQ(size, 34816u);
        EXPECT_EQ(count, 80u);
        EXPECT_TRUE(details.get(text, QStringLiteral("IpcSynchronization")));
        EXPECT_EQ(text, QStringLiteral("Windowed"));
        EXPECT_TRUE(details.get(ackId, QStringLiteral("IpcAckId")));
        EXPECT_NE(ackId, 0u);
        EXPECT_TRUE(details.get(text, QStringLiteral("IpcCompression")));
        EXPECT_EQ(text, QStringLiteral("None"));
        // A second packet channel in the thread is accepted; a memory one is not.
        Datachannel const first(condition(), details, Authorization());
        // Both receivers come from the same details but get different ids, which is what keeps
        // their packets apart.
        Datachannel const second(condition(), details, Authorization());
        EXPECT_TRUE(static_cast<bool>(first));
        EXPECT_TRUE(static_cast<bool>(second));
        EXPECT_NE(first.id(), second.id());
    });
}

TEST_F(DatachannelIpcTest, WindowedChannelToItselfMovesDataByteIdentical)
{
    attached([] {
        Datachannel sender;
        Datachannel receiver;
        unsigned const size = 17408;
        unsigned const window = 4;
        pair(Datachannel::eSynchronizationWindowed, size, window, Authorization(QStringLiteral("feed")),
             Authorization(QStringLiteral("feed")), sender, receiver);
        EXPECT_EQ(sender.bufferSize(), size);

        // The window is full after four packets until the receiver takes one.
        QByteArray const first = pattern(window * size, 1);
        ASSERT_EQ(sender.send(Extent(first), true), Datachannel::eOk);
        Extent extent;
        EXPECT_EQ(sender.getSendBuffer(extent), Datachannel::eMessagePending);
        QByteArray got(static_cast<qsizetype>(first.size()), 0);
        ASSERT_EQ(receiver.receivePolled(got.data(), static_cast<unsigned>(got.size())), Datachannel::eOk);
        EXPECT_EQ(got, first);

        // 50 MB in turns of one window.
        quint64 const total = 50ull * 1024 * 1024;
        // 1000 bytes short of a window: three full packets and one of 16408 bytes. The last one is
        // partly filled, so every turn also exercises the flush; without it the receiver would
        // wait for the tail. At 68632 bytes a turn, 764 turns pass the 50 MB.
        QByteArray const block = pattern(window * size - 1000, 2);
        QByteArray back(block.size(), 0);
        quint64 moved = 0;
        bool same = true;
        while (moved < total && same) {
            ASSERT_EQ(sender.sendPolled(block.constData(), static_cast<unsigned>(block.size())), Datachannel::eOk);
            ASSERT_EQ(sender.flushPolled(), Datachannel::eOk);
            ASSERT_EQ(receiver.receivePolled(back.data(), static_cast<unsigned>(back.size())), Datachannel::eOk);
            // The loop stops at the first difference, so a fault is reported once and not for
            // hundreds of turns.
            same = back == block;
            moved += static_cast<quint64>(block.size());
        }
        EXPECT_TRUE(same);
        EXPECT_GE(moved, total);
    });
}

TEST_F(DatachannelIpcTest, UnsynchronizedSenderNeverWaits)
{
    attached([] {
        Datachannel sender;
        Datachannel receiver;
        pair(Datachannel::eSynchronizationNone, 1000, 2, Authorization(), Authorization(), sender, receiver);
        // Ten packets against a count of 2. Without synchronization the count does not hold the
        // sender back, so everything is sent before the receiver takes its first byte.
        QByteArray const data = pattern(10000, 3);
        ASSERT_EQ(sender.send(Extent(data), true), Datachannel::eOk);
        EXPECT_EQ(sender.flush(), Datachannel::eOk);
        QByteArray got(data.size(), 0);
        ASSERT_EQ(receiver.receivePolled(got.data(), static_cast<unsigned>(got.size())), Datachannel::eOk);
        EXPECT_EQ(got, data);

        // Zero-copy buffers; only one lent at a time.
        Extent buffer;
        ASSERT_EQ(sender.getSendBuffer(buffer), Datachannel::eOk);
        EXPECT_EQ(buffer.size(), 1000u);
        // Fills 700 of the 1000 bytes lent. The size given to sendBuffer sets the length of the
        // packet, and the receiver sees 700.
        std::memcpy(buffer.data(), data.constData(), 700);
        ASSERT_EQ(sender.sendBuffer(700), Datachannel::eOk);
        void const* received = nullptr;
        unsigned length = 0;
        ASSERT_EQ(receiver.getReceiveBufferPolled(received, length), Datachannel::eOk);
        EXPECT_EQ(length, 700u);
        EXPECT_EQ(std::memcmp(received, data.constData(), 700), 0);
        EXPECT_EQ(receiver.getReceiveBuffer(received, length), Datachannel::eInvalidRequest);
        EXPECT_EQ(receiver.releaseBuffer(), Datachannel::eOk);
    });
}

TEST_F(DatachannelIpcTest, ThrottledSenderHoldsThePacketUntilTheNextTick)
{
    attached([] {
        Datachannel sender;
        Datachannel receiver;
        pair(Datachannel::eSynchronizationNone, 1000, 4, Authorization(), Authorization(), sender, receiver);
        // The receiving end ignores a throttle and still reads 0 afterwards.
        receiver.throttle(1000);
        EXPECT_EQ(receiver.throttle(), 0u);
        // One packet uses up the second's allowance; the next one waits for
        // the following tick and goes out then.
        sender.throttle(1000);
        EXPECT_EQ(sender.throttle(), 1000u);
        QByteArray const data = pattern(1000, 9);
        ASSERT_EQ(sender.send(Extent(data), true), Datachannel::eOk);
        // eMessagePending here does not mean that the data was refused: the channel has taken it
        // and holds the packet. The caller must flush and not send again, which would deliver the
        // block twice. The 2000 bytes received are the two blocks, once each.
        Datachannel::Result held = sender.send(Extent(data), true);
        EXPECT_EQ(held, Datachannel::eMessagePending);
        ASSERT_EQ(sender.flushPolled(), Datachannel::eOk);
        QByteArray got(2000, 0);
        ASSERT_EQ(receiver.receivePolled(got.data(), 2000), Datachannel::eOk);
        EXPECT_EQ(got, data + data);
    });
}

TEST_F(DatachannelIpcTest, WrongAuthorizationOrPeerTakesTheReceiverDown)
{
    attached([] {
        Datachannel sender;
        Datachannel receiver;
        pair(Datachannel::eSynchronizationNone, 1000, 2, Authorization(QStringLiteral("one")),
             Authorization(QStringLiteral("two")), sender, receiver);
        // The send succeeds although the authorizations differ. The mismatch is found when the
        // receiver takes the packet, and it ends the receiver for good, not just that one receive.
        ASSERT_EQ(sender.send(Extent(pattern(10, 4)), true), Datachannel::eOk);
        char buffer[10];
        EXPECT_EQ(receiver.receivePolled(buffer, sizeof(buffer)), Datachannel::eAuthorizationError);
        EXPECT_FALSE(static_cast<bool>(receiver));
    });
    attached([] {
        // A receiver without authorization still takes packets only from
        // the peer it was set up with.
        XmlList const own = Datachannel::sendDetails(Datachannel::eTransportIPC, MsgAddress(),
                                                     Datachannel::eSynchronizationNone, 1000, 2,
                                                     Datachannel::eCompressionDefault);
        Datachannel receiver(condition(), own, Authorization());
        ASSERT_TRUE(static_cast<bool>(receiver));
        XmlList peer;
        ASSERT_TRUE(own.get(peer, QStringLiteral("PeerAddress")));
        // The context's own address, read back from the details because sendDetails filled it in.
        MsgAddress const self(peer);
        XmlList back = receiver.receiveDetails().clone();
        Datachannel sender(condition(), back, Authorization());
        ASSERT_TRUE(static_cast<bool>(sender));
        XmlList stranger = own.clone();
        // An id the packets will not come from, so guarded expects a peer other than the one that
        // sends to it.
        stranger.set(QStringLiteral("PeerAddress"), MsgAddress(self.machine(), self.id() + 17).toXml(),
                     XmlList::eSetModify);
        Datachannel guarded(condition(), stranger, Authorization());
        ASSERT_TRUE(static_cast<bool>(guarded));
        XmlList toGuarded = guarded.receiveDetails().clone();
        // Sets the address to the context itself, where guarded lives, so that the intruder's
        // packets reach it. They then arrive with the context's own address as their source, which
        // is not the peer that guarded was set up with.
        toGuarded.set(QStringLiteral("PeerAddress"), self.toXml(), XmlList::eSetModify);
        Datachannel intruder(condition(), toGuarded, Authorization());
        ASSERT_TRUE(static_cast<bool>(intruder));
        ASSERT_EQ(intruder.send(Extent(pattern(10, 5)), true), Datachannel::eOk);
        char buffer[10];
        EXPECT_EQ(guarded.receivePolled(buffer, sizeof(buffer)), Datachannel::eAuthorizationError);
        // The channel between the proper ends still works after the other receiver has refused its
        // packet.
        EXPECT_EQ(sender.flush(), Datachannel::eOk);
    });
}

TEST_F(DatachannelIpcTest, GroupServesTwoChannelsAndAMessageInOneWait)
{
    attached([] {
        Datachannel senderA;
        Datachannel receiverA;
        Datachannel senderB;
        Datachannel receiverB;
        pair(Datachannel::eSynchronizationWindowed, 1000, 4, Authorization(), Authorization(), senderA, receiverA);
        pair(Datachannel::eSynchronizationWindowed, 1000, 4, Authorization(), Authorization(), senderB, receiverB);

        DatachannelRequest copy(receiverA);
        DatachannelRequest buffer(receiverB);
        // A request that was not started counts as complete, with eDown as its result. So complete
        // says something about data only after request or requestBuffer has succeeded.
        EXPECT_TRUE(copy.complete());
        EXPECT_EQ(copy.result(), Datachannel::eDown);
        char target[100];
        EXPECT_FALSE(copy.request(nullptr, 10));
        EXPECT_FALSE(copy.request(target, 0));
        // The two ways to receive: this one gathers 100 bytes into the caller's memory, the next
        // one borrows a packet buffer. The target must stay in place until the request is
        // complete.
        ASSERT_TRUE(copy.request(target, sizeof(target)));
        ASSERT_TRUE(buffer.requestBuffer());
        Extent got;
        EXPECT_FALSE(buffer.getBuffer(got));

        DatachannelGroup group;
        EXPECT_FALSE(static_cast<bool>(group));
        ASSERT_TRUE(group.add(copy));
        // A different request object for the same channel is refused too, so the group goes by the
        // channel and not by the request.
        EXPECT_FALSE(group.add(DatachannelRequest(receiverA)));
        ASSERT_TRUE(group.add(buffer));

        // A channel of another transport cannot join.
        DatachannelRequest other;
        EXPECT_FALSE(other.datachannel(Datachannel()));
        EXPECT_EQ(other.result(), Datachannel::eDown);

        int handled = 0;
        Quarn::MsgHandlerPointer const handler(new Quarn::MsgHandlerFunction([&handled](Quarn::Msg const&) {
            ++handled;
            return Quarn::eMsgResultHandled;
        }));
        Quarn::Msg::addHandler(QStringLiteral("DatachannelTestPing"), handler);

        QByteArray const first = pattern(60, 6);
        QByteArray const second = pattern(40, 7);
        QByteArray const other2 = pattern(300, 8);
        // 60 and 40 bytes in two packets together fill the 100 bytes of the copy request, which
        // must run on across the packet border.
        ASSERT_EQ(senderA.send(Extent(first), true), Datachannel::eOk);
        ASSERT_EQ(senderA.send(Extent(second), true), Datachannel::eOk);
        ASSERT_EQ(senderB.send(Extent(other2), true), Datachannel::eOk);
        // A message for the thread arrives with the data.
        ASSERT_TRUE(Quarn::Msg(Context::address(), QStringLiteral("DatachannelTestPing"), XmlList()).send(true));

        Quarn::MsgResult result = Quarn::eMsgResultOk;
        int waits = 0;
        // Limited to ten waits so that a request that is not served fails the test instead of
        // hanging it. One wait is expected to be enough, since both channels' data and the message
        // were sent beforehand.
        while ((!copy.complete() || !buffer.complete()) && waits < 10) {
            ASSERT_TRUE(group.wait(result));
            ++waits;
        }
        EXPECT_EQ(waits, 1);
        EXPECT_EQ(handled, 1);
        ASSERT_TRUE(copy.complete());
        EXPECT_EQ(copy.result(), Datachannel::eOk);
        EXPECT_EQ(QByteArray(target, 100), first + second);
        ASSERT_TRUE(buffer.complete());
        ASSERT_TRUE(buffer.getBuffer(got));
        EXPECT_EQ(got.toQByteArray(), other2);
        // The buffer belongs to the channel. Its bytes are compared first, because they are no
        // longer the caller's after the release.
        EXPECT_TRUE(buffer.releaseBuffer());

        EXPECT_TRUE(group.remove(copy));
        EXPECT_FALSE(group.remove(copy));
        // The handler refers to the local counter, so it has to be taken out before the body
        // returns.
        Quarn::Msg::removeHandler(QStringLiteral("DatachannelTestPing"), handler);
    });
}

TEST_F(DatachannelIpcTest, GroupWaitEndsWhenAHandlerEndsTheThread)
{
    attached([] {
        Quarn::MsgHandlerPointer const handler(new Quarn::MsgHandlerFunction(
            [](Quarn::Msg const&) { return Quarn::eMsgResultExit; }));
        Quarn::Msg::addHandler(QStringLiteral("DatachannelTestStop"), handler);
        ASSERT_TRUE(Quarn::Msg(Context::address(), QStringLiteral("DatachannelTestStop"), XmlList()).send(true));
        // The group has no requests, so the message is the one thing that can end this wait. The
        // group's wait therefore also runs the thread's message handlers.
        DatachannelGroup group;
        Quarn::MsgResult result = Quarn::eMsgResultOk;
        EXPECT_FALSE(group.wait(result));
        // A false return means the thread is to end, and result gives the reason. It was
        // eMsgResultOk before the call, so the wait must have set it.
        EXPECT_EQ(result, Quarn::eMsgResultExit);
        Quarn::Msg::removeHandler(QStringLiteral("DatachannelTestStop"), handler);
    });
}

// The receiver's thread posts to the hub without a flush and then waits for
// data that does not come: by the time the wait ends, the hub has the post.
void DatachannelIpcTest::expectPostedBeforeTheWait(Datachannel& receiver)
{
    // Sent without a flush, so the message may still lie in the link's buffer when the wait
    // starts. Nothing between here and the check may flush it, or the check would prove nothing
    // about the wait.
    ASSERT_TRUE(Quarn::Msg(mHub.peerAddress(), QStringLiteral("BeforeTheWait"), XmlList()).send(false));
    void const* data = nullptr;
    unsigned size = 0;
    EXPECT_EQ(receiver.getReceiveBuffer(data, size), Datachannel::eMessagePending);
    bool posted = false;
    QuarnTest::TestHub::Received received;
    // The hub may have recorded other messages first; these are read off until the name matches or
    // none is left.
    while (!posted && mHub.next(received, 0))
        posted = received.name == QStringLiteral("BeforeTheWait");
    EXPECT_TRUE(posted) << "the post went out only after the wait";
}

// A thread that waits for a file channel's data has sent what it posted
// before: the hub has a post from before the wait by the time the wait ends,
// though nothing flushed the link after it. And a shorter period counts from
// when it is set, so that a deadline of the thread's own is seen in time.
TEST_F(DatachannelIpcTest, AFileReceiverSendsWhatItsThreadPostedBeforeItWaits)
{
    // Created outside the body so that the files outlive the channel and the context that use
    // them.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    attached([&] {
        XmlList details = Datachannel::sendDetails(folder.filePath(QStringLiteral("feed")), 1000000, 4096);
        ASSERT_FALSE(details.isEmpty());
        // The peer is the hub's scripted one, and no sender is built for this channel, so the
        // waits below run out without data.
        details.set(QStringLiteral("PeerAddress"), mHub.peerAddress().toXml(), XmlList::eSetModify);
        Datachannel receiver(condition(), details, Authorization());
        ASSERT_TRUE(static_cast<bool>(receiver));
        ASSERT_EQ(receiver.transport(), Datachannel::eTransportFile);
        receiver.waitPeriod(3000);
        // A fatal failure in the helper returns from the helper alone; this wrapper makes it end
        // the body as well.
        ASSERT_NO_FATAL_FAILURE(expectPostedBeforeTheWait(receiver));

        // The long period is set and replaced at once. If the 50 ms did not take effect from that
        // moment, the wait would last about a minute. The limit of 30 seconds lies far from both,
        // so a slow machine does not upset the test.
        receiver.waitPeriod(60000);
        receiver.waitPeriod(50);
        void const* data = nullptr;
        unsigned size = 0;
        QElapsedTimer waited;
        waited.start();
        EXPECT_EQ(receiver.getReceiveBuffer(data, size), Datachannel::eMessagePending);
        EXPECT_LT(waited.elapsed(), 30000) << "the wait kept the longer period";
    });
}

// The same of a shared-memory channel, whose receiver waits on its
// semaphore for a full block.
TEST_F(DatachannelIpcTest, AMemoryReceiverSendsWhatItsThreadPostedBeforeItWaits)
{
    attached([&] {
        XmlList details = Datachannel::sendDetails(Datachannel::eTransportMemory, MsgAddress(),
                                                   Datachannel::eSynchronizationDefault, 0, 0,
                                                   Datachannel::eCompressionDefault);
        ASSERT_FALSE(details.isEmpty());
        // As with the file channel, no sender exists, so no block is ever filled. This test sets
        // no wait period and leaves the channel its default one.
        details.set(QStringLiteral("PeerAddress"), mHub.peerAddress().toXml(), XmlList::eSetModify);
        Datachannel receiver(condition(), details, Authorization());
        ASSERT_TRUE(static_cast<bool>(receiver));
        ASSERT_EQ(receiver.transport(), Datachannel::eTransportMemory);
        ASSERT_NO_FATAL_FAILURE(expectPostedBeforeTheWait(receiver));
    });
}
