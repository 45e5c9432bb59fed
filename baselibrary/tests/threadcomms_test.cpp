/*
 * Checks how a named ThreadComms handle, copied into a worker thread, ties that worker to the
 * context that created it. The worker's connect, its messages and its end arrive as posts in the
 * creator's queue, with the handle's name as cookie. Most of the tests run the worker to its end
 * first and read the queue afterwards, so the posts are already waiting and their order does not
 * depend on timing. A final Msg::receive(0) shows, where it is used, that nothing beyond the
 * expected posts was sent.
 */
#include "baselibrary/threadcomms.h"

#include "baselibrary/context.h"
#include "baselibrary/msg.h"
#include "baselibrary/tests/testhub.h"
#include "baselibrary/xmllist.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

using namespace Quarn;

namespace {

// An upper bound for waits that should succeed at once; a missing post then fails the test instead
// of hanging it.
int const LIMIT_SECONDS = 10;

// A standalone context on the test's thread, the creator of the workers.
class ThreadCommsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mEnvironment.isValid());
        mContext.reset(new Context(Context::eContextStandalone, 0, QStringLiteral("Creator")));
        ASSERT_TRUE(*mContext);
    }
    // Ends the context while the temporary home and its variables are still in place.
    void TearDown() override { mContext.reset(); }

    // Runs `body` on a worker thread inside a standalone context of its own.
    static void onWorker(std::function<void()> const& body)
    {
        // Capturing the body by reference works because the join below keeps it alive for as long
        // as the thread runs. By the time onWorker() returns, the worker's context has ended too.
        std::thread worker([&body] {
            Context context(Context::eContextStandalone, 0, QStringLiteral("Worker"));
            body();
        });
        worker.join();
    }

    QuarnTest::HubEnvironment mEnvironment;
    std::unique_ptr<Context> mContext;
};

} // namespace

TEST_F(ThreadCommsTest, WorkerConnectsSendsAndDisconnects)
{
    ThreadComms comms(QStringLiteral("Worker 1"));
    MsgAddress workerAddress;
    MsgAddress const creator = Context::address();
    // The handle is captured by value, so the worker connects a copy of its own; mutable is needed
    // because connecting changes that copy. The address is written by reference and read after the
    // join, so the threads do not race for it.
    onWorker([comms, creator, &workerAddress]() mutable {
        EXPECT_TRUE(comms.connect(Log::eProxyThroughParent));
        EXPECT_EQ(comms.address(), creator);
        workerAddress = Context::address();
        // A second connect leaves the link as it is.
        EXPECT_FALSE(comms.connect(Log::eProxyThroughParent));
        XmlList body;
        body.set(QStringLiteral("Value"), 7, XmlList::eSetModify);
        comms.send(QStringLiteral("WorkerReport"), body);
        // Succeeds once and clears the peer address, which the next line checks.
        EXPECT_TRUE(comms.disconnect());
        EXPECT_FALSE(comms.address().isValid());
        // Gone with the link: the creator hears nothing more.
        comms.failed();
    });

    Msg const connected = Msg::wait(QStringLiteral("MsgConnectedPost"), LIMIT_SECONDS);
    EXPECT_EQ(connected.getCookie(), QStringLiteral("Worker 1"));
    EXPECT_EQ(connected.source(), workerAddress);
    Msg const report = Msg::wait(QStringLiteral("WorkerReport"), LIMIT_SECONDS);
    EXPECT_EQ(report.getCookie(), QStringLiteral("Worker 1"));
    EXPECT_EQ(report.get(QStringLiteral("Value"), 0), 7);
    Msg const disconnected = Msg::wait(QStringLiteral("MsgDisconnectedPost"), LIMIT_SECONDS);
    EXPECT_EQ(disconnected.getCookie(), QStringLiteral("Worker 1"));
    // Shows that failed(), called after the disconnect, added no second disconnected post.
    EXPECT_FALSE(Msg::receive(0).isValid());
    // The creator no longer holds the worker's queue.
    EXPECT_FALSE(Msg(workerAddress, QStringLiteral("Late"), XmlList()).send());
}

// On the creating thread there is no second queue to link. connect() succeeds without sending a
// post, and disconnect() returns false both before and after it.
TEST_F(ThreadCommsTest, CreatingThreadConnectsToItself)
{
    ThreadComms comms(QStringLiteral("Self"));
    EXPECT_FALSE(comms.disconnect());
    EXPECT_TRUE(comms.connect(Log::eProxyThroughParent));
    EXPECT_EQ(comms.address(), Context::address());
    EXPECT_FALSE(comms.disconnect());
    EXPECT_FALSE(Msg::receive(0).isValid());

    ThreadComms other(QStringLiteral("Other"));
    // Holds without any connect: the handle already knows the context it was made in.
    EXPECT_TRUE(other.sameThread());
    EXPECT_EQ(other.address(), Context::address());
}

// The worker fails before it has connected, so the creator gets a disconnected post with no
// connected post ahead of it.
TEST_F(ThreadCommsTest, FailedWorkerIsReportedThroughTheCreatorsQueue)
{
    ThreadComms comms(QStringLiteral("Doomed"));
    onWorker([comms]() mutable {
        EXPECT_FALSE(comms.sameThread());
        comms.failed();
        // The creator pointer is gone: nothing more is sent.
        comms.failed();
        // failed() is final for this handle: it cannot be connected afterwards.
        EXPECT_FALSE(comms.connect(Log::eProxyThroughParent));
    });
    Msg const disconnected = Msg::wait(QStringLiteral("MsgDisconnectedPost"), LIMIT_SECONDS);
    EXPECT_EQ(disconnected.getCookie(), QStringLiteral("Doomed"));
    // The post carries the creator's own address as source, unlike the connected post of a linked
    // worker, which carries the worker's.
    EXPECT_EQ(disconnected.source(), Context::address());
    EXPECT_FALSE(Msg::receive(0).isValid());
}

TEST_F(ThreadCommsTest, AWorkerWhoseHubLinkClosedIsStillSeenToEnd)
{
    // Must use the secret the environment wrote to its file, or the hub would refuse the attach.
    QuarnTest::TestHub hub(QuarnTest::HubEnvironment::SECRET);
    ASSERT_TRUE(hub.isValid());
    // Set before the worker starts, since its context attaches as soon as it is constructed.
    mEnvironment.usePort(hub.port());
    ThreadComms comms(QStringLiteral("Cut off"));
    // Starts the thread by hand because onWorker() would give it a standalone context, which has
    // no hub link to lose.
    std::thread worker([comms, &hub]() mutable {
        Context context(Context::eContextAttached, Context::eAttachOnce, QStringLiteral("Cut off worker"));
        ASSERT_TRUE(static_cast<bool>(context));
        EXPECT_TRUE(comms.connect(Log::eProxyThroughParent));
        hub.closeLink();
        // The hub drops the link on its own thread a moment later, so this waits without a limit
        // until the loss shows up as an error.
        EXPECT_EQ(Msg::wait(-1), eMsgResultIpcError);
        // Its messaging is gone; its end still reaches the creator.
        comms.disconnect();
    });
    // The worker uses the hub by reference and must be done before the hub goes out of scope.
    worker.join();
    EXPECT_EQ(Msg::wait(QStringLiteral("MsgConnectedPost"), LIMIT_SECONDS).getCookie(), QStringLiteral("Cut off"));
    Msg const disconnected = Msg::wait(QStringLiteral("MsgDisconnectedPost"), LIMIT_SECONDS);
    EXPECT_EQ(disconnected.getCookie(), QStringLiteral("Cut off"));
}

TEST_F(ThreadCommsTest, CopiesAreUnconnectedAndAssignmentKeepsTheName)
{
    ThreadComms comms(QStringLiteral("Original"));
    ASSERT_TRUE(comms.sameThread());
    // A copy takes the name but no connection: the original is on its creating thread, yet the
    // copy has no address.
    ThreadComms const copy(comms);
    EXPECT_EQ(copy.name(), QStringLiteral("Original"));
    EXPECT_FALSE(copy.address().isValid());

    ThreadComms target(QStringLiteral("Target"));
    // Assigns from a handle whose context ends with the worker, to show that even then the target
    // keeps its name.
    onWorker([&target] {
        // A thread without a creator endpoint: the worker's own handle.
        ThreadComms mine(QStringLiteral("Mine"));
        target = mine;
    });
    EXPECT_EQ(target.name(), QStringLiteral("Target"));
    // Replaces what came from the ended worker with the creator's handle. The connect in the next
    // worker would not reach this queue otherwise.
    target = comms;
    EXPECT_EQ(target.name(), QStringLiteral("Target"));
    EXPECT_FALSE(target.address().isValid());

    // The assigned object's posts carry its own name.
    onWorker([target]() mutable {
        EXPECT_TRUE(target.connect(Log::eProxyThroughParent));
        EXPECT_TRUE(target.disconnect());
    });
    // The cookie would be "Original" if the assignment had taken over the name as well.
    EXPECT_EQ(Msg::wait(QStringLiteral("MsgConnectedPost"), LIMIT_SECONDS).getCookie(), QStringLiteral("Target"));
    EXPECT_EQ(Msg::wait(QStringLiteral("MsgDisconnectedPost"), LIMIT_SECONDS).getCookie(), QStringLiteral("Target"));
}

// Uses no fixture, so the thread has no context when the handle is made. Each call must then
// report failure, and failed() must return with nobody to notify.
TEST(ThreadCommsNoContextTest, WithoutAnEndpointNothingConnects)
{
    ThreadComms comms(QStringLiteral("Nobody"));
    EXPECT_FALSE(comms.connect(Log::eProxyThroughParent));
    EXPECT_FALSE(comms.sameThread());
    EXPECT_FALSE(comms.disconnect());
    comms.failed();
}
