/*
 * Checks how a ManageMsgHandlers registers message handlers with the endpoint of its thread and
 * takes them back, and how MsgPending runs the messages queued there. The fixture opens a
 * messaging context on the test's thread and posts messages to its own address, so sender and
 * receiver are one thread. The registration tests ask the endpoint which handlers it holds for a
 * name, so they check the receiving side as well as the manager's count. The MsgPending tests read
 * the return value of handle together with lastError, because the two together tell why a run
 * ended.
 */
#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/msgpending.h"
#include "baselibrary/tests/messagingtestpeer.h"

#include <gtest/gtest.h>

#include <type_traits>

using namespace Quarn;
using QuarnTest::StandaloneThread;
using Peer = Quarn::MessagingTestPeer;

namespace {

MsgHandlerPointer handlerOf(std::function<MsgResult(Msg const&)> function)
{
    return MsgHandlerPointer(new MsgHandlerFunction(function));
}

// Each call allocates a new handler object, so two results differ as pointers although they act
// alike. The removal tests depend on that identity.
MsgHandlerPointer handled()
{
    return handlerOf([](Msg const&) { return eMsgResultHandled; });
}

class MsgHandlersTest : public ::testing::Test {
protected:
    MsgHandlersTest() : mContext(1), mSelf(Peer::address(mContext.endpoint())) {}

    QList<MsgHandlerListEntry> registered(QString const& name)
    {
        return Peer::waitHandlers(mContext.endpoint(), Msg(mSelf, name, XmlList()));
    }

    // A failed ASSERT_TRUE leaves this helper and not the calling test, which then runs on without
    // the message.
    void post(QString const& name) { ASSERT_TRUE(Msg(mSelf, name, XmlList()).send()); }

    // Must stay declared before mSelf: members are initialized in declaration order, and mSelf
    // takes its address from this context's endpoint.
    StandaloneThread mContext;
    MsgAddress const mSelf;
};

} // namespace

// A copy would take back handlers that its source registered.
static_assert(!std::is_copy_constructible_v<ManageMsgHandlers>);
static_assert(!std::is_copy_assignable_v<ManageMsgHandlers>);

TEST_F(MsgHandlersTest, SameHandlerTwiceIsTakenBackOnceAtATime)
{
    ManageMsgHandlers handlers;
    MsgHandlerPointer const handler = handled();
    handlers.add(QStringLiteral("A"), handler);
    handlers.add(QStringLiteral("A"), handler);
    EXPECT_EQ(registered(QStringLiteral("A")).size(), 2);
    // Two registrations of one pointer count as two, so a single remove lowers the endpoint's list
    // and the manager's count from 2 to 1.
    handlers.remove(QStringLiteral("A"), handler);
    EXPECT_EQ(registered(QStringLiteral("A")).size(), 1);
    EXPECT_EQ(handlers.size(), 1u);
}

TEST_F(MsgHandlersTest, RemovePassesOverOtherHandlersOfTheName)
{
    ManageMsgHandlers handlers;
    MsgHandlerPointer const first = handled();
    MsgHandlerPointer const newer = handled();
    handlers.add(QStringLiteral("A"), first);
    handlers.add(QStringLiteral("A"), newer);
    // Takes back the older of two handlers, which shows that remove searches by pointer instead of
    // dropping the latest one.
    handlers.remove(QStringLiteral("A"), first);
    QList<MsgHandlerListEntry> const left = registered(QStringLiteral("A"));
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(left.first().mpoHandler, newer);
    // This handler is already gone, so the call must change nothing. In particular it must not
    // fall back to the newer handler of the same name.
    handlers.remove(QStringLiteral("A"), first);
    EXPECT_EQ(registered(QStringLiteral("A")).size(), 1);
    handlers.remove(QStringLiteral("A"));
    EXPECT_TRUE(registered(QStringLiteral("A")).isEmpty());
}

TEST_F(MsgHandlersTest, RemoveAllExceptKeepsTheListedNames)
{
    ManageMsgHandlers handlers;
    for (char const* name : {"A", "B", "C"})
        handlers.add(QString::fromLatin1(name), handled());
    handlers.removeAllExcept(QStringList{QStringLiteral("B"), QStringLiteral("b")});
    EXPECT_TRUE(registered(QStringLiteral("A")).isEmpty());
    EXPECT_EQ(registered(QStringLiteral("B")).size(), 1);
    EXPECT_TRUE(registered(QStringLiteral("C")).isEmpty());
}

TEST_F(MsgHandlersTest, DestructionTakesBackEverything)
{
    QByteArray const key = Authorization(QStringLiteral("key")).binary(QStringLiteral("m"));
    {
        // The inner scope ends the manager while the endpoint lives on, so the last two checks see
        // what the destructor left registered.
        ManageMsgHandlers handlers;
        handlers.add(QStringLiteral("A"), handled());
        handlers.add(QStringLiteral("B"), key, handled());
        EXPECT_EQ(registered(QStringLiteral("B")).first().mqAuthorization, key);
        // The authorization now guards the name.
        post(QStringLiteral("B"));
        // The posted message carries no authorization, so it is not delivered and receive reports
        // a timeout as if nothing had been sent.
        EXPECT_EQ(Msg::receive(0).lastError(), eMsgResultTimeout);
    }
    EXPECT_TRUE(registered(QStringLiteral("A")).isEmpty());
    EXPECT_TRUE(registered(QStringLiteral("B")).isEmpty());
}

TEST_F(MsgHandlersTest, PendingHandlesEveryQueuedMessage)
{
    ManageMsgHandlers handlers;
    int calls = 0;
    handlers.add(QStringLiteral("Work"), handlerOf([&](Msg const&) {
                     ++calls;
                     return eMsgResultHandled;
                 }));
    MsgPending pending;
    EXPECT_FALSE(static_cast<bool>(pending));
    for (int i = 0; i < 3; ++i)
        post(QStringLiteral("Work"));
    EXPECT_TRUE(static_cast<bool>(pending));
    EXPECT_TRUE(pending.handle());
    // Running out of messages is the normal end: handle returns true and lastError is the timeout
    // of the last attempt to receive.
    EXPECT_EQ(pending.lastError(), eMsgResultTimeout);
    EXPECT_EQ(calls, 3);
}

TEST_F(MsgHandlersTest, PendingStopsWhereAHandlerEndsTheRun)
{
    ManageMsgHandlers handlers;
    int calls = 0;
    handlers.add(QStringLiteral("Work"), handlerOf([&](Msg const&) {
                     // The first message gives eMsgResultHandled and the second eMsgResultExit, so
                     // the run stops at two calls and the third message stays in the queue for the
                     // receive below.
                     return ++calls == 2 ? eMsgResultExit : eMsgResultHandled;
                 }));
    for (int i = 0; i < 3; ++i)
        post(QStringLiteral("Work"));
    MsgPending pending;
    EXPECT_FALSE(pending.handle());
    EXPECT_EQ(pending.lastError(), eMsgResultExit);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(Msg::receive(0).name(), QStringLiteral("Work"));
}

TEST_F(MsgHandlersTest, PendingWithAMetCondition)
{
    post(QStringLiteral("Work"));
    Msg::HubDisconnected met;
    MsgPending pending;
    // The condition is already met when the run starts, so handle returns false without taking the
    // waiting message.
    EXPECT_FALSE(pending.handle(met));
    EXPECT_EQ(pending.lastError(), eMsgResultExit);
    EXPECT_EQ(Msg::receive(0).name(), QStringLiteral("Work"));
}

TEST_F(MsgHandlersTest, PendingCopyStartsUnbound)
{
    MsgPending pending;
    EXPECT_TRUE(pending.handle());
    MsgPending copy(pending);
    // The source has finished a run by now, but its result is not copied: copies and assigned
    // objects start with eMsgResultOk.
    EXPECT_EQ(copy.lastError(), eMsgResultOk);
    MsgPending assigned;
    assigned = pending;
    EXPECT_EQ(assigned.lastError(), eMsgResultOk);
    TCPSocketSelect set;
    EXPECT_TRUE(pending.select(set));
}

TEST(MsgPendingTest, WithoutAnEndpointTheRunFails)
{
    // Without the fixture this thread has no endpoint. The result is eMsgResultFailed, which keeps
    // it apart from the timeout of an empty queue.
    MsgPending pending;
    EXPECT_FALSE(pending.handle());
    EXPECT_EQ(pending.lastError(), eMsgResultFailed);
    EXPECT_FALSE(static_cast<bool>(pending));
}
