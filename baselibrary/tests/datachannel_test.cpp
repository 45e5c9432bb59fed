/*
 * Drives channels over shared memory and over files from one process, together with the semaphore,
 * the condition and the layout arithmetic the memory transport uses. The fixture gives a test a
 * temporary home, a registry path and a standalone context, which is enough for these two
 * transports but not for packets. A channel test makes send details, rewrites their peer address
 * through fromPeer, builds the receiver, and builds or connects the sender from what
 * receiveDetails returns. That order matters, because the sender needs what the receiver adds.
 * File tests also read the state and data files straight from disk and compare them byte by byte.
 */
#include "baselibrary/config.h"
#include "baselibrary/context.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/datachannelcondition.h"
#include "baselibrary/datachanneldetails.h"
#include "baselibrary/datachannelfile.h"
#include "baselibrary/datachannelsemaphore.h"
#include "baselibrary/datachannelshm.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msgcondition.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

using Quarn::Authorization;
using Quarn::Context;
using Quarn::Datachannel;
using Quarn::DatachannelCondition;
using Quarn::DatachannelSemaphore;
using Quarn::DatachannelSetup;
using Quarn::Extent;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

// A standalone context with a home directory of its own.
class DatachannelTest : public ::testing::Test {
protected:
    // The order counts: the old environment is saved first, then the new paths are set, then
    // FixedPath is reset and initialized from them, and the context comes last. A failed assertion
    // here skips the test body, but googletest still calls TearDown, so the saved values are put
    // back in that case too.
    void SetUp() override
    {
        mSavedHome = qgetenv("QUARN_HOME");
        mSavedRegistry = qgetenv("QUARN_REGISTRY");
        qputenv("QUARN_REGISTRY", QFile::encodeName(mDir.filePath(QStringLiteral("registry.cfg"))));
        QString const home = mDir.filePath(QStringLiteral("home"));
        ASSERT_TRUE(QDir().mkpath(home));
        qputenv("QUARN_HOME", QFile::encodeName(home));
        Quarn::FixedPath::reset();
        ASSERT_TRUE(Quarn::FixedPath::initialize());
        mContext.reset(new Context(Context::eContextStandalone, 0, QStringLiteral("Datachannel Test")));
        ASSERT_TRUE(static_cast<bool>(*mContext));
    }

    // The context goes first, while the paths it was started with still hold. The final reset
    // drops the paths that point into the temporary directory, so the next test has to initialize
    // them again.
    void TearDown() override
    {
        mContext.reset();
        restore("QUARN_HOME", mSavedHome);
        restore("QUARN_REGISTRY", mSavedRegistry);
        Quarn::FixedPath::reset();
    }

    // A null array means the variable was not set at all, so it is removed again. An empty but
    // non-null value is written back as empty, which keeps the two cases apart.
    static void restore(char const* name, QByteArray const& value)
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }

    // Send details as another context would write them.
    static XmlList fromPeer(XmlList const& sendDetails)
    {
        // Works on a clone because callers go on using the list they passed: the file tests build
        // the sender from it and later hand it to discard.
        XmlList details = sendDetails.clone();
        details.set(QStringLiteral("PeerAddress"), MsgAddress(Quarn::eAddressLocal, 4242).toXml(),
                    XmlList::eSetModify);
        return details;
    }

    static boost::shared_ptr<Quarn::MsgCondition> condition()
    {
        return boost::shared_ptr<Quarn::MsgCondition>(new Quarn::MsgCondition);
    }

    // The bytes depend on size and seed alone, so a test can rebuild them for comparison. With
    // seed 1 the first values are 7 >> 3 = 0, 138 >> 3 = 17 and 269 >> 3 = 33.
    static QByteArray pattern(unsigned size, unsigned seed)
    {
        QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
        for (unsigned i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 131u + seed * 7u) >> 3);
        return bytes;
    }

    // A file that cannot be opened reads as empty, so a missing file shows up as a failed size or
    // content comparison.
    static QByteArray fileBytes(QString const& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Decodes a state file as little-endian 64-bit numbers; 48 bytes give six values. A tail
    // shorter than eight bytes is left out.
    static QList<quint64> states(QString const& path)
    {
        QByteArray const bytes = fileBytes(path);
        QList<quint64> values;
        for (int i = 0; i + 8 <= bytes.size(); i += 8) {
            quint64 value = 0;
            // Goes from the highest byte down, so the byte at offset i ends up lowest, whatever
            // the byte order of the machine.
            for (int b = 7; b >= 0; --b)
                value = (value << 8) | static_cast<unsigned char>(bytes[i + b]);
            values.append(value);
        }
        return values;
    }

    // Members are destroyed in reverse order, so the directory outlives the context declared below
    // it.
    QTemporaryDir mDir;
    QByteArray mSavedHome;
    QByteArray mSavedRegistry;
    std::unique_ptr<Context> mContext;
};

} // namespace

// A channel without a transport answers with eDown, an empty list or zero instead of failing on
// its missing implementation. The result code is what callers can rely on here.
TEST_F(DatachannelTest, DefaultChannelIsDownAndRefusesEverything)
{
    Datachannel channel;
    EXPECT_FALSE(static_cast<bool>(channel));
    char byte = 0;
    unsigned sent = 0;
    EXPECT_EQ(channel.send(sent, &byte, 1, true), Datachannel::eDown);
    EXPECT_EQ(channel.send(Extent(&byte, 1), true), Datachannel::eDown);
    EXPECT_TRUE(channel.receiveDetails().isEmpty());
    EXPECT_EQ(channel.throttle(), 0u);
    EXPECT_EQ(channel.transport(), Datachannel::eTransportNone);
    quint64 count = 0;
    EXPECT_EQ(channel.availableBufferCount(count), Datachannel::eDown);
    EXPECT_EQ(channel.connect(XmlList()), Datachannel::eDown);
    Extent extent;
    EXPECT_EQ(channel.availablePolled(extent), Datachannel::eDown);
}

TEST_F(DatachannelTest, MemorySendDetailsTakeTheDefaults)
{
    // Zero for size and count asks for the defaults, 66560 bytes times 10 blocks, a total of
    // 665600. The sizing test below divides that same total.
    XmlList const details =
        Datachannel::sendDetails(Datachannel::eTransportMemory, MsgAddress(), Datachannel::eSynchronizationDefault, 0,
                                 0, Datachannel::eCompressionDefault);
    unsigned size = 0;
    unsigned count = 0;
    QString text;
    EXPECT_TRUE(details.get(size, QStringLiteral("ShmBufferSize")));
    EXPECT_TRUE(details.get(count, QStringLiteral("ShmBufferCount")));
    EXPECT_EQ(size, 66560u);
    EXPECT_EQ(count, 10u);
    EXPECT_TRUE(details.get(text, QStringLiteral("Type")));
    EXPECT_EQ(text, QStringLiteral("Send"));
    XmlList peer;
    ASSERT_TRUE(details.get(peer, QStringLiteral("PeerAddress")));
    // The address passed in was a default one, yet the details carry a valid peer: sendDetails
    // fills it in.
    EXPECT_TRUE(MsgAddress(peer).isValid());
    // The packet keys are left out for a memory channel, so their presence depends on the
    // transport.
    EXPECT_FALSE(details.get(text, QStringLiteral("IpcBufferSize")));
}

TEST_F(DatachannelTest, SizingFollowsRequestsAndConfiguration)
{
    struct Case {
        unsigned requestSize;
        unsigned requestCount;
        unsigned size;
        unsigned count;
    };
    // A missing value is derived from the total of 665600 bytes. A count of 5 gives 665600 / 5 =
    // 133120 bytes a block; a size of 1000 gives 665 blocks, with the remaining 600 bytes dropped.
    // When both are given, as in 4096 and 3, both are taken as they are.
    Case const cases[] = {{0, 0, 66560, 10}, {0, 5, 133120, 5}, {1000, 0, 1000, 665}, {4096, 3, 4096, 3}};
    for (Case const& c : cases) {
        XmlList const details =
            Datachannel::sendDetails(Datachannel::eTransportMemory, MsgAddress(), Datachannel::eSynchronizationDefault,
                                     c.requestSize, c.requestCount, Datachannel::eCompressionDefault);
        unsigned size = 0;
        unsigned count = 0;
        details.get(size, QStringLiteral("ShmBufferSize"));
        details.get(count, QStringLiteral("ShmBufferCount"));
        EXPECT_EQ(size, c.size) << c.requestSize << " " << c.requestCount;
        EXPECT_EQ(count, c.count) << c.requestSize << " " << c.requestCount;
    }

    // A configured size with no count keeps the default total, which can
    // leave no whole block; the receiver then refuses the details.
    {
        // The configuration has to be saved before sendDetails is called, since the details below
        // are expected to follow it. Here 665600 / 1000000 rounds down to a count of 0.
        Quarn::ConfigLocal config(QStringLiteral("datachannel.cfg"));
        XmlList defaults;
        defaults.set(QStringLiteral("ShmBufferSize"), 1000000u, XmlList::eSetCreate);
        config.set(QStringLiteral("Default"), defaults, XmlList::eSetModify);
        ASSERT_TRUE(config.save());
    }
    XmlList const details = Datachannel::sendDetails(Datachannel::eTransportMemory, MsgAddress(),
                                                     Datachannel::eSynchronizationDefault, 0, 0,
                                                     Datachannel::eCompressionDefault);
    unsigned size = 0;
    // Starts at 99 so that the 0 expected below must have been read from the details and is not
    // just the initial value.
    unsigned count = 99;
    details.get(size, QStringLiteral("ShmBufferSize"));
    details.get(count, QStringLiteral("ShmBufferCount"));
    EXPECT_EQ(size, 1000000u);
    EXPECT_EQ(count, 0u);
    Datachannel const receiver(condition(), fromPeer(details), Authorization());
    EXPECT_FALSE(static_cast<bool>(receiver));
}

TEST_F(DatachannelTest, DetailsThatCannotBeMadeAreEmpty)
{
    // Packet channels need a hub.
    EXPECT_TRUE(Datachannel::sendDetails(Datachannel::eTransportIPC, MsgAddress(), Datachannel::eSynchronizationDefault,
                                         0, 80, Datachannel::eCompressionDefault)
                    .isEmpty());
    // This overload takes no path, and a file channel cannot be described without one. The
    // overload with a path refuses an empty one in the same way.
    EXPECT_TRUE(Datachannel::sendDetails(Datachannel::eTransportFile, MsgAddress(),
                                         Datachannel::eSynchronizationDefault, 0, 0, Datachannel::eCompressionDefault)
                    .isEmpty());
    EXPECT_TRUE(Datachannel::sendDetails(QString(), 1000, 100).isEmpty());
    Datachannel const channel(condition(), XmlList(), Authorization());
    EXPECT_FALSE(static_cast<bool>(channel));
}

// Whether a receive id is needed depends on the type and transport together. Receive details for
// Memory need one, those for File do not. Best is accepted in send details, where the choice is
// still open, but refused in receive details even with an id.
TEST_F(DatachannelTest, StandardDataChecksTypeTransportAndReceiveId)
{
    XmlList const peer = MsgAddress(Quarn::eAddressLocal, 7).toXml();
    auto const details = [&peer](char const* type, char const* transport, unsigned receiveId) {
        XmlList list;
        list.set(QStringLiteral("Type"), type, XmlList::eSetCreate);
        list.set(QStringLiteral("Transport"), transport, XmlList::eSetCreate);
        list.set(QStringLiteral("PeerAddress"), peer, XmlList::eSetCreate);
        // Zero stands for a missing id: the key is left out instead of being written as 0.
        if (receiveId != 0)
            list.set(QStringLiteral("ReceiveId"), receiveId, XmlList::eSetCreate);
        return list;
    };
    struct Case {
        char const* type;
        char const* transport;
        unsigned receiveId;
        bool accepted;
    };
    Case const cases[] = {
        {"Receive", "Memory", 0, false}, {"Receive", "File", 0, true}, {"Receive", "Memory", 5, true},
        {"Send", "Best", 0, true},       {"Receive", "Best", 5, false}, {"Other", "File", 0, false},
        {"Send", "Carrier", 0, false},
    };
    for (Case const& c : cases) {
        // A fresh setup for each case keeps values parsed from one list out of the next.
        DatachannelSetup setup;
        EXPECT_EQ(Quarn::DatachannelGetStandardData(details(c.type, c.transport, c.receiveId), setup), c.accepted)
            << c.type << " " << c.transport;
    }
    DatachannelSetup setup;
    // Type and transport are acceptable here, so the missing peer address alone causes the
    // refusal.
    XmlList noPeer;
    noPeer.set(QStringLiteral("Type"), "Send", XmlList::eSetCreate);
    noPeer.set(QStringLiteral("Transport"), "File", XmlList::eSetCreate);
    EXPECT_FALSE(Quarn::DatachannelGetStandardData(noPeer, setup));
}

TEST_F(DatachannelTest, SemaphoreWaitsAgainstItsDeadline)
{
    // The second argument is the highest count; the ten posts further down reach it and the
    // eleventh fails.
    DatachannelSemaphore semaphore(0, 10);
    ASSERT_TRUE(semaphore.isValid());
    ASSERT_TRUE(semaphore.post());
    // No deadline yet: the period is over although there is a count.
    EXPECT_EQ(semaphore.wait(), Datachannel::eMessagePending);
    semaphore.setHeartbeat(1000);
    EXPECT_EQ(semaphore.wait(), Datachannel::eOk);

    // A clock set back by two minutes ends the period at once; by thirty
    // seconds it does not.
    ASSERT_TRUE(semaphore.post());
    semaphore.setHeartbeat(1000);
    // Moving the start into the future looks to the semaphore like a clock that was set back. The
    // refused wait leaves the count in place, which is why the wait after the next setStart can
    // still take it.
    semaphore.setStart(Context::systemTime() + 120000);
    EXPECT_EQ(semaphore.wait(), Datachannel::eMessagePending);
    semaphore.setStart(Context::systemTime() + 30000);
    EXPECT_EQ(semaphore.wait(), Datachannel::eOk);

    // The waits above have taken both earlier posts, so the count is 0 here and exactly ten posts
    // fit.
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(semaphore.post()) << i;
    EXPECT_FALSE(semaphore.post());

    // The peer opens the same semaphore by process and key.
    DatachannelSemaphore peer(DatachannelSemaphore::eOpen, Context::OSPid(), semaphore.handle(), 10);
    ASSERT_TRUE(peer.isValid());
    peer.setHeartbeat(1000);
    EXPECT_EQ(peer.wait(), Datachannel::eOk);
}

// A wake from another thread ends a wait whose deadline is far off, and
// takes back its own count: the data counts beside it stay whole, and a
// second wake while one is outstanding adds nothing.
TEST_F(DatachannelTest, AWakeEndsTheReceiversWaitAndLeavesTheDataCounts)
{
    DatachannelSemaphore semaphore(0, 3);
    ASSERT_TRUE(semaphore.isValid());
    // Ten minutes, so a return within normal test time comes from the wake and not from the
    // deadline. It makes no difference whether the wake arrives before or after the wait has
    // begun.
    semaphore.setHeartbeat(600000);
    std::thread waker([&semaphore] { EXPECT_TRUE(semaphore.wake()); });
    EXPECT_EQ(semaphore.wait(), Datachannel::eMessagePending);
    waker.join();

    // Two data counts, then a wake: one wait reports the wake, two the data.
    ASSERT_TRUE(semaphore.post());
    ASSERT_TRUE(semaphore.post());
    ASSERT_TRUE(semaphore.wake());
    semaphore.setHeartbeat(600000);
    // The results are counted and not compared in order, because this step does not fix which of
    // the three waits reports the wake.
    QList<Datachannel::Result> results;
    for (int i = 0; i < 3; ++i)
        results.append(semaphore.wait());
    EXPECT_EQ(results.count(Datachannel::eMessagePending), 1);
    EXPECT_EQ(results.count(Datachannel::eOk), 2);

    ASSERT_TRUE(semaphore.wake());
    ASSERT_TRUE(semaphore.wake());
    ASSERT_TRUE(semaphore.post());
    // One wake and one data count are outstanding although wake was called twice. The wake is
    // reported first, as eMessagePending, and the data count is still there for the next wait.
    EXPECT_EQ(semaphore.wait(), Datachannel::eMessagePending);
    EXPECT_EQ(semaphore.wait(), Datachannel::eOk);
    // Nothing is left: the wait runs to its deadline.
    semaphore.setHeartbeat(20);
    EXPECT_EQ(semaphore.wait(), Datachannel::eMessagePending);
}

TEST_F(DatachannelTest, ConditionSignalWithoutWaiterChangesNothing)
{
    // Starts from nonzero counters to show that the constructor without handles clears them. The
    // creator sets up the shared counters.
    Quarn::ConditionCounters counters{9, 9, 9};
    DatachannelCondition condition(&counters);
    ASSERT_TRUE(condition.isValid());
    EXPECT_EQ(counters.muiGone, 0u);
    EXPECT_EQ(counters.muiBlocked, 0u);
    EXPECT_EQ(counters.muiWaiting, 0u);
    ASSERT_TRUE(condition.lock());
    // With nobody waiting, the signal must not be stored. A count left behind here would let a
    // later wait return although nothing had happened since.
    condition.signal();
    EXPECT_EQ(counters.muiBlocked, 0u);
    EXPECT_EQ(counters.muiWaiting, 0u);
    // A timed-out wait leaves the counters fit for the next one.
    condition.setHeartbeat(20);
    // The wait is entered with the lock held and returns with it held, also after a time-out, as
    // the successful unlock below shows. The waiter has taken itself out of muiWaiting by then.
    EXPECT_EQ(condition.wait(), Datachannel::eMessagePending);
    EXPECT_EQ(counters.muiWaiting, 0u);
    EXPECT_TRUE(condition.unlock());
}

TEST_F(DatachannelTest, ConditionWakesAWaiterOfAnotherThread)
{
    Quarn::ConditionCounters counters{};
    DatachannelCondition condition(&counters);
    ASSERT_TRUE(condition.isValid());
    // Built as another process would do it, from the process id and the three handles, over the
    // same counters. Both objects therefore work on one mutex and one set of waiters.
    DatachannelCondition peer(&counters, Context::OSPid(), condition.mutexHandle(), condition.gateHandle(),
                              condition.queueHandle());
    ASSERT_TRUE(peer.isValid());
    std::atomic<bool> flag{false};
    Datachannel::Result waited = Datachannel::eInternalError;
    // Taken before the thread starts, so the signaller cannot set the flag or signal until wait
    // gives up the lock. That closes the gap in which a signal could pass before anyone waits.
    ASSERT_TRUE(condition.lock());
    std::thread signaller([&peer, &flag] {
        ASSERT_TRUE(peer.lock());
        flag = true;
        peer.signal();
        peer.unlock();
    });
    condition.setHeartbeat(10000);
    // The flag decides, not the result of wait: a wait may return without the flag being set, so
    // the loop tests it again. Any result other than eOk or eMessagePending ends the loop so that
    // the test cannot hang.
    while (!flag) {
        waited = condition.wait();
        if (waited != Datachannel::eOk && waited != Datachannel::eMessagePending)
            break;
    }
    EXPECT_TRUE(flag.load());
    // Must come before the join. If the loop ended early, the signaller may still be blocked in
    // lock, and joining with the lock held would wait for ever.
    condition.unlock();
    signaller.join();
    // The same pair serves the next round after a time-out.
    ASSERT_TRUE(condition.lock());
    condition.setHeartbeat(10);
    EXPECT_EQ(condition.wait(), Datachannel::eMessagePending);
    condition.unlock();
    EXPECT_EQ(counters.muiWaiting, 0u);
}

// Slots are rounded up to a multiple of 8: 1000 stays, 1001 becomes 1008. The total is the header
// plus count times the rounded slot, so 40 + 3 * 1000 = 3040 and 24 + 2 * 1008 = 2040.
TEST_F(DatachannelTest, MemoryLayoutPadsTheHeaderAndRoundsSlots)
{
    EXPECT_EQ(Quarn::DatachannelImplShm::headerSize(3), 40u);
    EXPECT_EQ(Quarn::DatachannelImplShm::slotSize(1000), 1000u);
    EXPECT_EQ(Quarn::DatachannelImplShm::totalSize(3, 1000), 3040u);
    EXPECT_EQ(Quarn::DatachannelImplShm::headerSize(2), 24u);
    EXPECT_EQ(Quarn::DatachannelImplShm::slotSize(1001), 1008u);
    EXPECT_EQ(Quarn::DatachannelImplShm::totalSize(2, 1001), 24u + 2 * 1008u);
}

TEST_F(DatachannelTest, MemoryChannelMovesBlocksThroughTheRing)
{
    XmlList const details = Datachannel::sendDetails(Datachannel::eTransportMemory, MsgAddress(),
                                                     Datachannel::eSynchronizationDefault, 1000, 3,
                                                     Datachannel::eCompressionDefault);
    // The receiver comes first, because the sender is built from its receive details. A memory
    // pair is connected as soon as both exist, so a later connect is refused.
    Datachannel receiver(condition(), fromPeer(details), Authorization());
    ASSERT_TRUE(static_cast<bool>(receiver));
    EXPECT_EQ(receiver.transport(), Datachannel::eTransportMemory);
    EXPECT_TRUE(receiver.connected());
    EXPECT_NE(receiver.id(), 0u);
    XmlList const back = receiver.receiveDetails();
    Datachannel sender(condition(), back, Authorization());
    ASSERT_TRUE(static_cast<bool>(sender));
    EXPECT_TRUE(sender.connected());
    EXPECT_EQ(sender.bufferSize(), 1000u);
    EXPECT_EQ(sender.connect(back), Datachannel::eInvalidRequest);

    char byte = 0;
    unsigned moved = 0;
    // The direction is fixed by the kind of details a channel was built from; calls for the other
    // direction are refused and leave the channel up.
    EXPECT_EQ(sender.receive(moved, &byte, 1), Datachannel::eInvalidRequest);
    EXPECT_EQ(receiver.send(moved, &byte, 1, true), Datachannel::eInvalidRequest);
    // A block carries 1 to 1000 bytes here. Sizes outside that range are refused with
    // eInvalidArgument even though no buffer has been lent yet.
    EXPECT_EQ(sender.sendBuffer(0), Datachannel::eInvalidArgument);
    EXPECT_EQ(sender.sendBuffer(1001), Datachannel::eInvalidArgument);

    // 2.5 blocks with flush: three blocks of S, S and S/2.
    QByteArray const data = pattern(2500, 1);
    // The flush pushes out the last, partly filled block of 500 bytes. The three blocks just fit
    // the ring of three, so the send finishes although nothing has been received yet.
    ASSERT_EQ(sender.send(Extent(data), true), Datachannel::eOk);
    void const* block = nullptr;
    unsigned size = 0;
    QList<unsigned> sizes;
    QByteArray received;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(receiver.getReceiveBuffer(block, size), Datachannel::eOk);
        // A lent block has to be released before the next is asked for. The refused call must
        // leave block and size as they were, since the lines below still use them.
        EXPECT_EQ(receiver.getReceiveBuffer(block, size), Datachannel::eInvalidRequest);
        sizes.append(size);
        received.append(static_cast<char const*>(block), static_cast<qsizetype>(size));
        ASSERT_EQ(receiver.releaseBuffer(), Datachannel::eOk);
    }
    EXPECT_EQ(sizes, (QList<unsigned>{1000, 1000, 500}));
    EXPECT_EQ(received, data);

    // Three full blocks fill the ring; the fourth waits for a release.
    for (int i = 0; i < 3; ++i) {
        Extent extent;
        ASSERT_EQ(sender.getSendBuffer(extent), Datachannel::eOk);
        EXPECT_EQ(extent.size(), 1000u);
        Extent second;
        EXPECT_EQ(sender.getSendBuffer(second), Datachannel::eInvalidRequest);
        // Fills the blocks with a, b and c in turn, so the check further down can tell that the
        // oldest block is received first.
        std::memset(extent.data(), 'a' + i, 1000);
        ASSERT_EQ(sender.sendBuffer(1000), Datachannel::eOk);
    }
    Extent extent;
    EXPECT_EQ(sender.getSendBuffer(extent), Datachannel::eMessagePending);
    // A receive into a smaller extent takes the rest of the block next time.
    // The wait above outlasted the receiver's period: it reports once first.
    char small[600];
    // Takes 600 of the 1000 bytes, so the block stays in use with 400 left.
    ASSERT_EQ(receiver.receivePolled(small, sizeof(small)), Datachannel::eOk);
    unsigned left = 0;
    EXPECT_EQ(receiver.available(left), Datachannel::eOk);
    EXPECT_EQ(left, 400u);
    // Reading the last 400 bytes finishes the block and frees its slot, without a call to
    // releaseBuffer. That is what lets the sender get a buffer in the next step.
    ASSERT_EQ(receiver.receive(moved, small, 400), Datachannel::eOk);
    EXPECT_EQ(small[399], 'a');
    ASSERT_EQ(sender.getSendBuffer(extent), Datachannel::eOk);

    // A flush of an untouched buffer sends nothing; the receiver stays up.
    EXPECT_EQ(sender.flush(), Datachannel::eOk);
    // Just the b and c blocks are left, both full. An empty block from the flush would turn up
    // after them, ahead of the 10 bytes sent next.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(receiver.getReceiveBuffer(block, size), Datachannel::eOk);
        EXPECT_EQ(size, 1000u);
        ASSERT_EQ(receiver.releaseBuffer(), Datachannel::eOk);
    }
    EXPECT_TRUE(static_cast<bool>(receiver));
    ASSERT_EQ(sender.send(Extent(data.constData(), 10), true), Datachannel::eOk);
    ASSERT_EQ(receiver.getReceiveBuffer(block, size), Datachannel::eOk);
    EXPECT_EQ(size, 10u);
}

TEST_F(DatachannelTest, SecondMemoryReceiverInOneThreadIsRefused)
{
    XmlList const details = fromPeer(Datachannel::sendDetails(Datachannel::eTransportMemory, MsgAddress(),
                                                              Datachannel::eSynchronizationDefault, 1000, 2,
                                                              Datachannel::eCompressionDefault));
    // Stays alive to the end of the test; the refusal below depends on a memory receiver already
    // existing in this thread.
    Datachannel const first(condition(), details, Authorization());
    ASSERT_TRUE(static_cast<bool>(first));
    Datachannel const second(condition(), details, Authorization());
    EXPECT_FALSE(static_cast<bool>(second));
}

TEST_F(DatachannelTest, CloseLeavesOtherSharersWorking)
{
    XmlList const details = fromPeer(Datachannel::sendDetails(Datachannel::eTransportMemory, MsgAddress(),
                                                              Datachannel::eSynchronizationDefault, 100, 2,
                                                              Datachannel::eCompressionDefault));
    Datachannel receiver(condition(), details, Authorization());
    ASSERT_TRUE(static_cast<bool>(receiver));
    Datachannel sender(condition(), receiver.receiveDetails(), Authorization());
    // Copies share one channel. Closing a handle detaches that handle, and the channel goes on
    // working for the copy.
    Datachannel copy = sender;
    sender.close();
    EXPECT_FALSE(static_cast<bool>(sender));
    unsigned sent = 0;
    EXPECT_EQ(copy.send(sent, "abc", 3, true), Datachannel::eOk);
    EXPECT_EQ(sent, 3u);
    // Settings that only a valid send channel takes.
    receiver.throttle(1000);
    EXPECT_EQ(receiver.throttle(), 0u);
}

TEST_F(DatachannelTest, PolledReceiveEndsWhenTheConditionIsDone)
{
    // A condition that is met at once ends the wait.
    struct Done : Quarn::MsgCondition {
        Done()
        {
            // Done from the start, so receivePolled finds its condition met before any data has
            // come. Without this it would go on waiting, as nothing is ever sent on this channel.
            mbDone = true;
            meResult = Quarn::eMsgResultExit;
        }
    };
    XmlList const details = fromPeer(Datachannel::sendDetails(Datachannel::eTransportMemory, MsgAddress(),
                                                              Datachannel::eSynchronizationDefault, 100, 2,
                                                              Datachannel::eCompressionDefault));
    Datachannel receiver(boost::shared_ptr<Quarn::MsgCondition>(new Done), details, Authorization());
    ASSERT_TRUE(static_cast<bool>(receiver));
    char buffer[10];
    EXPECT_EQ(receiver.receivePolled(buffer, sizeof(buffer)), Datachannel::eMessagePending);
    // eMessagePending alone does not say why the polling stopped; lastPollResult tells an ended
    // condition from a time-out.
    EXPECT_NE(receiver.lastPollResult(), Quarn::eMsgResultTimeout);
}

TEST_F(DatachannelTest, FreshFileSenderWritesRecordsAndStates)
{
    QString const base = mDir.filePath(QStringLiteral("feed"));
    XmlList const details = Datachannel::sendDetails(base, 1000000, 4096);
    ASSERT_FALSE(details.isEmpty());
    Datachannel sender(condition(), details, Authorization());
    ASSERT_TRUE(static_cast<bool>(sender));
    // A file sender can send before any receiver exists, because the records go to disk. Being
    // valid and being connected are therefore separate states here.
    EXPECT_FALSE(sender.connected());
    EXPECT_EQ(fileBytes(base + QStringLiteral(".state")).size(), 48);
    // Three numbers for the writer, then three for the reader: file number, offset in that file
    // and records so far. Both sides start in file 1 at offset 0 with no records.
    EXPECT_EQ(states(base + QStringLiteral(".state")), (QList<quint64>{1, 0, 0, 1, 0, 0}));
    QString const first = base + QStringLiteral(".0000000000000001");
    EXPECT_TRUE(QFileInfo::exists(first));

    QByteArray const data = pattern(100, 2);
    ASSERT_EQ(sender.send(Extent(data), true), Datachannel::eOk);
    QByteArray const bytes = fileBytes(first);
    // A record is a 12-byte header followed by the data, so 100 bytes take 112. The last four
    // header bytes hold the length, low byte first: 0x64 is 100. Data and state are read here with
    // the sender still open, so both reach the files before send returns.
    ASSERT_EQ(bytes.size(), 112);
    EXPECT_EQ(bytes.left(12), QByteArray::fromHex("080000000100000064000000"));
    EXPECT_EQ(bytes.mid(12), data);
    EXPECT_EQ(states(base + QStringLiteral(".state")).mid(0, 3), (QList<quint64>{1, 112, 1}));

    ASSERT_EQ(sender.send(Extent(data), true), Datachannel::eOk);
    ASSERT_EQ(sender.send(Extent(data), true), Datachannel::eOk);
    quint64 count = 0;
    ASSERT_EQ(sender.availableBufferCount(count), Datachannel::eOk);
    EXPECT_EQ(count, 3u);
    // An untouched buffer flushed writes no record.
    Extent extent;
    ASSERT_EQ(sender.getSendBuffer(extent), Datachannel::eOk);
    EXPECT_EQ(sender.flush(), Datachannel::eOk);
    // Still three records, 3 * 112 = 336 bytes.
    EXPECT_EQ(fileBytes(first).size(), 336);
}

TEST_F(DatachannelTest, FileChannelCrossesPagesAndResumes)
{
    QString const base = mDir.filePath(QStringLiteral("paged"));
    XmlList const details = Datachannel::sendDetails(base, 100, 100);
    Datachannel sender(condition(), details, Authorization());
    ASSERT_TRUE(static_cast<bool>(sender));
    QByteArray const data = pattern(100, 3);
    ASSERT_EQ(sender.send(Extent(data), true), Datachannel::eOk);
    // The record reaches the page size: a next-file record and file 2.
    EXPECT_EQ(fileBytes(base + QStringLiteral(".0000000000000001")).size(), 128);
    EXPECT_EQ(states(base + QStringLiteral(".state")).mid(0, 3), (QList<quint64>{2, 0, 2}));
    QString const second = base + QStringLiteral(".0000000000000002");
    EXPECT_TRUE(QFileInfo::exists(second));

    // A receiver started now gets what was written once the sender connects.
    Datachannel receiver(condition(), fromPeer(details), Authorization());
    ASSERT_TRUE(static_cast<bool>(receiver));
    EXPECT_EQ(receiver.transport(), Datachannel::eTransportFile);
    char buffer[100];
    unsigned received = 0;
    EXPECT_EQ(receiver.receive(received, buffer, sizeof(buffer)), Datachannel::eMessagePending);
    XmlList const back = receiver.receiveDetails();
    // Changed on a clone so that the correct details stay usable. The refused connect must leave
    // the sender ready for the right one that follows.
    XmlList wrong = back.clone();
    wrong.set(QStringLiteral("Transport"), "Memory", XmlList::eSetModify);
    EXPECT_EQ(sender.connect(wrong), Datachannel::eInvalidArgument);
    ASSERT_EQ(sender.connect(back), Datachannel::eOk);
    EXPECT_TRUE(sender.connected());

    void const* block = nullptr;
    unsigned size = 0;
    ASSERT_EQ(receiver.getReceiveBuffer(block, size), Datachannel::eOk);
    EXPECT_EQ(QByteArray(static_cast<char const*>(block), static_cast<qsizetype>(size)), data);
    ASSERT_EQ(receiver.releaseBuffer(), Datachannel::eOk);
    EXPECT_EQ(states(base + QStringLiteral(".state")).mid(3, 3), (QList<quint64>{1, 112, 1}));
    // Reads the next-file record, which is not handed out as data. The reader moves to file 2 at
    // offset 0, catches up with the writer's count of 2 and deletes file 1. It then finds nothing
    // more and reports eMessagePending.
    EXPECT_EQ(receiver.getReceiveBuffer(block, size), Datachannel::eMessagePending);
    EXPECT_EQ(states(base + QStringLiteral(".state")).mid(3, 3), (QList<quint64>{2, 0, 2}));
    EXPECT_FALSE(QFileInfo::exists(base + QStringLiteral(".0000000000000001")));

    QByteArray const more = pattern(60, 4);
    // 60 bytes and the header make 72, below the page size, so file 2 stays the current file and
    // is still there for discard to remove.
    ASSERT_EQ(sender.send(Extent(more), true), Datachannel::eOk);
    ASSERT_EQ(receiver.receive(received, buffer, 60), Datachannel::eOk);
    EXPECT_EQ(QByteArray(buffer, 60), more);
    receiver.close();

    // Discarding removes the state file and what is left unread.
    sender.close();
    // Called after both ends are closed, with the same details the channel was made from; they
    // carry the base path that the file names are built on.
    Datachannel::discard(details);
    EXPECT_FALSE(QFileInfo::exists(base + QStringLiteral(".state")));
    EXPECT_FALSE(QFileInfo::exists(second));
}

TEST_F(DatachannelTest, FileReaderGoesDownOnATruncatedFile)
{
    QString const base = mDir.filePath(QStringLiteral("cut"));
    XmlList const details = Datachannel::sendDetails(base, 100000, 100);
    Datachannel sender(condition(), details, Authorization());
    ASSERT_TRUE(static_cast<bool>(sender));
    Datachannel receiver(condition(), fromPeer(details), Authorization());
    ASSERT_TRUE(static_cast<bool>(receiver));
    ASSERT_EQ(sender.connect(receiver.receiveDetails()), Datachannel::eOk);
    ASSERT_EQ(sender.send(Extent(pattern(50, 5)), true), Datachannel::eOk);
    // The record took 62 bytes and the state file still says so, but 2 are left, less than a
    // header. The reader must report this as an error that takes it down, not as data still to
    // come.
    ASSERT_TRUE(QFile::resize(base + QStringLiteral(".0000000000000001"), 2));
    char buffer[50];
    unsigned received = 0;
    EXPECT_EQ(receiver.receive(received, buffer, sizeof(buffer)), Datachannel::eReceiveError);
    EXPECT_FALSE(static_cast<bool>(receiver));

    XmlList small = details.clone();
    small.set(QStringLiteral("FilePageSize"), 10ull, XmlList::eSetModify);
    // The first receiver is closed before the next is built, so that the page size of 10 is what
    // the refusal turns on.
    receiver.close();
    Datachannel refused(condition(), fromPeer(small), Authorization());
    EXPECT_FALSE(static_cast<bool>(refused));
}

// Discard finds the data files through the state file. Without one it leaves even a file with a
// matching name alone.
TEST_F(DatachannelTest, DiscardOfMissingStateDoesNothing)
{
    QString const base = mDir.filePath(QStringLiteral("none"));
    QFile data(base + QStringLiteral(".0000000000000001"));
    ASSERT_TRUE(data.open(QIODevice::WriteOnly));
    data.close();
    Datachannel::discard(Datachannel::sendDetails(base, 100, 10));
    EXPECT_TRUE(QFileInfo::exists(data.fileName()));
}
