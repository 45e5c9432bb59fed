#include "baselibrary/msgcondition.h"
#include "baselibrary/tests/messagingtestpeer.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Quarn;
using QuarnTest::StandaloneThread;
using Peer = Quarn::MessagingTestPeer;

namespace {

MsgHandlerPointer handlerOf(std::function<MsgResult(Msg const&)> function)
{
    return MsgHandlerPointer(new MsgHandlerFunction(function));
}

// A condition its test meets by hand.
class Flag : public MsgCondition {
public:
    void meet(MsgResult result)
    {
        mbDone = true;
        meResult = result;
    }
};

// Dispatch on a standalone context of the test's thread, fed by loopback.
class DispatchTest : public ::testing::Test {
protected:
    DispatchTest() : mContext(1), mSelf(Peer::address(mContext.endpoint())) {}

    void post(QString const& name, MsgAddress const& from)
    {
        ASSERT_TRUE(Peer::send(mContext.endpoint(), Msg(Authorization(), from, mSelf, name, XmlList())));
    }
    void post(QString const& name) { post(name, mSelf); }

    unsigned int queued()
    {
        unsigned int count = 0;
        QList<Msg> taken;
        for (Msg msg = Msg::receive(0); msg.isValid(); msg = Msg::receive(0))
            taken.prepend(msg);
        count = taken.size();
        Msg::requeue(taken);
        return count;
    }

    StandaloneThread mContext;
    MsgAddress const mSelf;
};

} // namespace

TEST_F(DispatchTest, MetConditionEndsTheWaitBeforeAnyMessage)
{
    post(QStringLiteral("Untouched"));
    Flag flag;
    flag.meet(eMsgResultFailed);
    EXPECT_EQ(Msg::wait(flag, 5), eMsgResultFailed);
    EXPECT_EQ(queued(), 1u);
    flag.reset();
    EXPECT_FALSE(flag.done());
    EXPECT_EQ(flag.result(), eMsgResultOk);
}

TEST_F(DispatchTest, ZeroSecondWaits)
{
    Flag flag;
    EXPECT_EQ(Msg::wait(flag, 0), eMsgResultTimeout);
    EXPECT_EQ(Msg::wait(0), eMsgResultOk);
}

TEST_F(DispatchTest, PlainWaitHandlesEverythingQueued)
{
    QStringList seen;
    MsgHandlerPointer const handler = handlerOf([&](Msg const& msg) {
        seen << msg.name();
        return eMsgResultHandled;
    });
    Msg::addHandler(QStringLiteral("A"), handler);
    Msg::addHandler(QStringLiteral("B"), handler);
    post(QStringLiteral("A"));
    post(QStringLiteral("Nobody"));
    post(QStringLiteral("B"));
    EXPECT_EQ(Msg::wait(0), eMsgResultOk);
    EXPECT_EQ(seen, (QStringList{"A", "B"}));
    EXPECT_EQ(queued(), 0u);
    Msg::removeHandler(QStringLiteral("A"), handler);
    Msg::removeHandler(QStringLiteral("B"), handler);
}

TEST_F(DispatchTest, PositiveWaitRunsForItsTime)
{
    long long const start = ThreadEndpoint::now();
    EXPECT_EQ(Msg::wait(1), eMsgResultOk);
    EXPECT_GE(ThreadEndpoint::now() - start, 1000);
}

TEST_F(DispatchTest, HandlerEndsAnUnlimitedWait)
{
    MsgHandlerPointer const stop = handlerOf([](Msg const&) { return eMsgResultExit; });
    Msg::addHandler(QStringLiteral("Stop"), stop);
    post(QStringLiteral("Stop"));
    post(QStringLiteral("After"));
    EXPECT_EQ(Msg::wait(-1), eMsgResultExit);
    EXPECT_EQ(queued(), 1u);
    Msg::removeHandler(QStringLiteral("Stop"), stop);
}

TEST_F(DispatchTest, HandlersAreOfferedNewestFirst)
{
    QStringList order;
    MsgHandlerPointer const older = handlerOf([&](Msg const&) {
        order << "older";
        return eMsgResultHandled;
    });
    MsgHandlerPointer const newer = handlerOf([&](Msg const&) {
        order << "newer";
        return eMsgResultNotHandled;
    });
    Msg::addHandler(QStringLiteral("N"), older);
    Msg::addHandler(QStringLiteral("N"), newer);
    post(QStringLiteral("N"));
    EXPECT_EQ(Msg::wait(0), eMsgResultOk);
    EXPECT_EQ(order, (QStringList{"newer", "older"}));
    EXPECT_EQ(Peer::waitHandlers(mContext.endpoint(), Msg(mSelf, QStringLiteral("N"), XmlList())).first().mpoHandler,
              newer);
    Msg::removeHandler(QStringLiteral("N"), newer);
    Msg::removeHandler(QStringLiteral("N"), older);
    // A handler never registered changes nothing.
    Msg::removeHandler(QStringLiteral("N"), older);
    EXPECT_TRUE(Peer::waitHandlers(mContext.endpoint(), Msg(mSelf, QStringLiteral("N"), XmlList())).isEmpty());
}

TEST_F(DispatchTest, NamedWaitTakesOnlyTheWantedSender)
{
    MsgAddress const other(eAddressLocal, 77);
    QList<MsgAddress> passedOn;
    MsgHandlerPointer const fallback = handlerOf([&](Msg const& msg) {
        passedOn << msg.source();
        return eMsgResultHandled;
    });
    Msg::addHandler(QStringLiteral("Reply"), fallback);
    post(QStringLiteral("Reply"), other);
    post(QStringLiteral("Reply"), mSelf);
    Msg const got = Msg::wait(QStringLiteral("Reply"), mSelf, 5);
    ASSERT_TRUE(got.isValid());
    EXPECT_EQ(got.lastError(), eMsgResultOk);
    EXPECT_EQ(got.source(), mSelf);
    ASSERT_EQ(passedOn.size(), 1);
    EXPECT_EQ(passedOn.first(), other);
    // The wait's handler is gone; the older one remains.
    QList<MsgHandlerListEntry> const left = Peer::waitHandlers(mContext.endpoint(), got);
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(left.first().mpoHandler, fallback);
    Msg::removeHandler(QStringLiteral("Reply"), fallback);
}

TEST_F(DispatchTest, NamedWaitForAnyOfSeveralNames)
{
    post(QStringLiteral("Other"));
    post(QStringLiteral("Second"));
    Msg const got = Msg::wait(QStringList{"First", "Second"}, 5);
    EXPECT_EQ(got.name(), QStringLiteral("Second"));
}

TEST_F(DispatchTest, NamedWaitTimingOutLeavesNoHandler)
{
    Msg const none = Msg::wait(QStringLiteral("Never"), 0);
    EXPECT_FALSE(none.isValid());
    EXPECT_EQ(none.lastError(), eMsgResultTimeout);
    EXPECT_TRUE(Peer::waitHandlers(mContext.endpoint(), Msg(mSelf, QStringLiteral("Never"), XmlList())).isEmpty());
}

TEST_F(DispatchTest, NamedWaitWokenByALinkedThread)
{
    std::thread sender;
    {
        StandaloneThread* waiter = &mContext;
        boost::shared_ptr<Messaging> const target = waiter->pointer();
        sender = std::thread([target] {
            StandaloneThread context(2);
            MsgAddress const address = Peer::connect(context.endpoint(), target, QStringLiteral("link"), 0);
            EXPECT_TRUE(Msg(address, QStringLiteral("Late"), XmlList()).send());
        });
    }
    Msg const got = Msg::wait(QStringLiteral("Late"), -1);
    EXPECT_EQ(got.name(), QStringLiteral("Late"));
    EXPECT_EQ(got.source(), MsgAddress(eAddressLocal, 2));
    sender.join();
}

TEST_F(DispatchTest, HandlerWithAnotherAuthorizationNeverSeesTheMessage)
{
    QByteArray const key = Authorization(QStringLiteral("key")).binary(QStringLiteral("m"));
    bool called = false;
    MsgHandlerPointer const guarded = handlerOf([&](Msg const&) {
        called = true;
        return eMsgResultHandled;
    });
    Msg::addHandler(QStringLiteral("Guarded"), key, guarded);
    post(QStringLiteral("Guarded"));
    EXPECT_EQ(Msg::wait(0), eMsgResultOk);
    EXPECT_FALSE(called);
    EXPECT_EQ(queued(), 0u);
    Msg::removeHandler(QStringLiteral("Guarded"), guarded);
}

TEST_F(DispatchTest, HubDisconnectedOnAnEndpointWithoutHubLink)
{
    Msg::HubDisconnected condition;
    EXPECT_EQ(Msg::wait(condition, -1), eMsgResultExit);
    Msg::HubDisconnected copy(condition);
    EXPECT_TRUE(copy.done());
    copy.reset();
    EXPECT_TRUE(copy.done());
}

TEST_F(DispatchTest, LinkFailureEndsTheWait)
{
    Peer::release(mContext.endpoint());
    Flag flag;
    EXPECT_EQ(Msg::wait(flag, -1), eMsgResultIpcError);
    EXPECT_EQ(Msg::wait(QStringLiteral("Any"), -1).lastError(), eMsgResultIpcError);
}
