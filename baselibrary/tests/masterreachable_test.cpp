/*
 * Drives a MasterReachable with state posts put into the test's own context queue, while a
 * scripted hub records what the object sends out. Each post carries a source address of the test's
 * choosing, so it can play the node manager or somebody else. fromNodeManager() or post() queues
 * one message, dispatch() or the object's wait() handles it, and the test then compares the flag,
 * state, master name and number of callback calls. nextPost() covers the other direction, the
 * registrations that reach the hub.
 */
#include "baselibrary/masterreachable.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/msg.h"
#include "baselibrary/tests/testhub.h"
#include "baselibrary/xmllist.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Quarn;

namespace {

// An attached context; its own queue plays the node manager's posts, and the
// hub sees the registrations.
class MasterReachableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mEnvironment.isValid());
        ASSERT_TRUE(mHub.isValid());
        // The port has to be set before the Context is constructed, because the constructor
        // already attaches to the hub.
        mEnvironment.usePort(mHub.port());
        mContext.reset(new Context(Context::eContextAttached, Context::eAttachOnce, QStringLiteral("Master watcher")));
        ASSERT_TRUE(*mContext);
        // The callback captures the fixture. That holds because the MasterReachable objects are
        // locals of the test bodies and end before the fixture does.
        mCallback.reset(new boost::function<void()>([this] { ++mCalls; }));
    }
    void TearDown() override { mContext.reset(); }

    // Requeueing puts the message straight into this context's queue without a trip over the hub,
    // which is why the source can be any address. The function returns void because ASSERT_TRUE
    // needs that.
    static void post(MsgAddress const& from, QString const& state, QString const& master, bool authorized)
    {
        XmlList body;
        body.set(QStringLiteral("State"), state, XmlList::eSetModify);
        body.set(QStringLiteral("Master"), master, XmlList::eSetModify);
        body.set(QStringLiteral("Authorized"), authorized, XmlList::eSetModify);
        ASSERT_TRUE(Msg::requeue(QList<Msg>{Msg(Authorization(), from, Context::address(),
                                                 QStringLiteral("NodeMgrMasterStatePost"), body)}));
    }
    // The sender the object accepts: this machine, with the same text as name and group. Tests for
    // other senders change one part of it.
    static MsgAddress nodeManager()
    {
        return MsgAddress(Context::machineName(), QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden"));
    }
    static void fromNodeManager(QString const& state, QString const& master, bool authorized)
    {
        post(nodeManager(), state, master, authorized);
    }
    // The name of the next registration post that reached the hub.
    QString nextPost()
    {
        // Flushes first so that a registration still on its way out can arrive. An empty result
        // means that nothing came within 10 seconds, so a comparison with a post name fails
        // instead of hanging.
        Msg::flush();
        QuarnTest::TestHub::Received received;
        if (!mHub.next(received, 10000))
            return QString();
        return received.name;
    }
    // Requeued posts go to the front of the queue: one at a time keeps order.
    static void dispatch() { Msg::wait(0); }

    QuarnTest::HubEnvironment mEnvironment;
    QuarnTest::TestHub mHub{QuarnTest::HubEnvironment::SECRET};
    std::unique_ptr<Context> mContext;
    int mCalls = 0;
    MasterReachable::Callback mCallback;
};

} // namespace

TEST_F(MasterReachableTest, FreshObjectIsNotReachable)
{

    {
        MasterReachable reachable;
    }
    // Never registered: nothing went to the node manager.
    MasterReachable reachable(mCallback);
    // Passing a callback to the constructor is enough to send the registration. Until the first
    // state post the object reports "Unknown" and an empty master name.
    EXPECT_EQ(nextPost(), QStringLiteral("NodeMgrRegisterNotifyMasterStatePost"));
    EXPECT_FALSE(reachable);
    EXPECT_EQ(reachable.state(), QStringLiteral("Unknown"));
    EXPECT_TRUE(reachable.master().fullName().isEmpty());
}

TEST_F(MasterReachableTest, StatePostsChangeTheFlagAndCallTheCallbackOnChange)
{
    MasterReachable reachable(mCallback);
    fromNodeManager(QStringLiteral("Connected"), QStringLiteral("master@42"), true);
    dispatch();
    EXPECT_TRUE(reachable);
    EXPECT_EQ(reachable.master(), MachineName(QStringLiteral("master@42")));
    EXPECT_EQ(mCalls, 1);

    // Three posts that leave the flag true: a repeat, one with Authorized false and one with
    // another state. state() follows to "Connecting", but the count stays at 1 because the
    // callback depends on the flag, not on the text.
    fromNodeManager(QStringLiteral("Connected"), QStringLiteral("master@42"), true);
    dispatch();
    fromNodeManager(QStringLiteral("Connected"), QStringLiteral("master@42"), false);
    dispatch();
    fromNodeManager(QStringLiteral("Connecting"), QStringLiteral("master@42"), true);
    dispatch();
    EXPECT_TRUE(reachable);
    EXPECT_EQ(reachable.state(), QStringLiteral("Connecting"));
    EXPECT_EQ(mCalls, 1);

    // Unavailable clears the flag even with an empty Master. The empty name does not replace the
    // known one: master() is still master@42 further down.
    fromNodeManager(QStringLiteral("Unavailable"), QString(), false);
    dispatch();
    EXPECT_FALSE(reachable);
    EXPECT_EQ(mCalls, 2);

    // No master name yet: nothing changes.
    fromNodeManager(QStringLiteral("Authorized"), QString(), true);
    dispatch();
    EXPECT_FALSE(reachable);
    EXPECT_EQ(reachable.master(), MachineName(QStringLiteral("master@42")));
    EXPECT_EQ(mCalls, 2);
}

TEST_F(MasterReachableTest, PostsFromAnyOtherSenderAreIgnored)
{
    MasterReachable reachable(mCallback);
    // The first sender differs from the node manager only in its name, the second only in its
    // machine, so a check of one part alone would let one of them through.
    post(MsgAddress(Context::machineName(), QStringLiteral("Imposter"), QStringLiteral("NodeWarden")),
         QStringLiteral("Connected"), QStringLiteral("fake@1"), true);
    dispatch();
    post(MsgAddress(MachineName(QStringLiteral("elsewhere@7")), QStringLiteral("NodeWarden"),
                    QStringLiteral("NodeWarden")),
         QStringLiteral("Connected"), QStringLiteral("fake@1"), true);
    dispatch();
    EXPECT_FALSE(reachable);
    EXPECT_EQ(reachable.state(), QStringLiteral("Unknown"));
    EXPECT_EQ(mCalls, 0);

    fromNodeManager(QStringLiteral("Authorized"), QStringLiteral("master@42"), true);
    dispatch();
    EXPECT_TRUE(reachable);
    EXPECT_EQ(mCalls, 1);
}

TEST_F(MasterReachableTest, WaitWithoutTimeFailsAtOnceAndNegativeWaitsWithoutLimit)
{
    MasterReachable reachable(mCallback);
    fromNodeManager(QStringLiteral("Connected"), QStringLiteral("master@42"), true);
    // Zero: the queue is not looked at.
    EXPECT_FALSE(reachable.wait(0));
    EXPECT_FALSE(reachable);

    // Goes to the front of the queue, ahead of the Connected post from above, so the wait has to
    // get past it first.
    post(MsgAddress(Context::machineName(), QStringLiteral("Imposter"), QStringLiteral("NodeWarden")),
         QStringLiteral("Unknown"), QString(), false);
    // Negative: no limit; the imposter's post is passed over, the node
    // manager's makes the master reachable. The callback is not called.
    EXPECT_TRUE(reachable.wait(-1));
    EXPECT_TRUE(reachable);
    EXPECT_EQ(mCalls, 0);
    // No new post is queued here, so the wait without limit can only return because the flag is
    // already set.
    EXPECT_TRUE(reachable.wait(0));
    EXPECT_TRUE(reachable.wait(-1));

    // The handler is back after the wait.
    fromNodeManager(QStringLiteral("Unauthorized"), QString(), false);
    dispatch();
    EXPECT_FALSE(reachable);
    // One call, not two: the change to reachable happened inside wait(), and only this change back
    // came through the handler.
    EXPECT_EQ(mCalls, 1);
}

TEST_F(MasterReachableTest, NullCallbackOnlyUnregisters)
{
    MasterReachable reachable(mCallback);
    EXPECT_EQ(nextPost(), QStringLiteral("NodeMgrRegisterNotifyMasterStatePost"));
    // An empty callback takes the old one out without a new registration. The Connected post that
    // follows finds no handler, so flag and count stay as they were.
    reachable.callback(MasterReachable::Callback());
    EXPECT_EQ(nextPost(), QStringLiteral("NodeMgrUnregisterNotifyMasterStatePost"));
    fromNodeManager(QStringLiteral("Connected"), QStringLiteral("master@42"), true);
    dispatch();
    EXPECT_FALSE(reachable);
    EXPECT_EQ(mCalls, 0);
}
