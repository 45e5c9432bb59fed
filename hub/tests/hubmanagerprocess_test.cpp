/*
 * Checks a single HubManagerProcess row: its addresses, title, states and the messages it
 * produces. Enabling a row's connection queues a post for the manager and, unless the row still
 * has to become ready, one for the router, while the reply to a create request is handed back to
 * the caller instead. The two queues outlive a test, so the fixture empties both first and the
 * counts below belong to that test's own row.
 */
#include "hub/hubmain.h"
#include "hub/hubmanagerprocess.h"

#include "baselibrary/msg.h"

#include <gtest/gtest.h>

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::SharedMemoryId;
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

// Takes every packet waiting in a queue.
QList<Msg> drain(PacketPointer (*dequeue)(HubMsgQueue::Clock::time_point const*))
{
    QList<Msg> messages;
    // One time point, taken before the loop, is the deadline of every call, so an empty queue ends
    // the loop at once and does not hold up the test.
    HubMsgQueue::Clock::time_point const now = HubMsgQueue::Clock::now();
    while (PacketPointer packet = dequeue(&now))
        messages.append(Msg(packet));
    return messages;
}

class HubManagerProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setHubMachineName(MACHINE);
        drain(dequeueForRouter);
        drain(dequeueForManager);
    }
};

TEST_F(HubManagerProcessTest, IdAddressIsTheAddressOrMachineAndProcessId)
{
    HubManagerProcess named(HubManagerProcess::eTypeAttached, 0, MsgAddress(MACHINE, "Worker", "Tools"), 150, 4321,
                            1, SharedMemoryId(), 7);
    // The id address is built from the machine and the id 150, although the row was given a name
    // address; address() keeps that name.
    EXPECT_EQ(named.idAddress(), MsgAddress(MACHINE, 150u));
    EXPECT_EQ(named.address(), MsgAddress(MACHINE, "Worker", "Tools"));
    HubManagerProcess numbered(HubManagerProcess::eTypeAttached, 0, MsgAddress(MACHINE, 151u), 151, 4321, 1,
                               SharedMemoryId(), 8);
    EXPECT_EQ(numbered.idAddress(), MsgAddress(MACHINE, 151u));
    EXPECT_EQ(numbered.state(), static_cast<unsigned>(HubManagerProcess::eStateNew));
    EXPECT_TRUE(numbered.title().isEmpty());
    EXPECT_EQ(numbered.startTimeText().size(), 12);
}

TEST_F(HubManagerProcessTest, HubThreadTitlesFollowTheSlot)
{
    for (unsigned slot = 1; slot <= 8; ++slot) {
        HubManagerProcess row(HubManagerProcess::eTypeHubThread, 1, MsgAddress(MACHINE, slot), slot, 1, slot,
                              SharedMemoryId(), slot);
        EXPECT_EQ(row.title(), hubThreadName(slot));
        EXPECT_FALSE(row.title().isEmpty());
    }
    // Slot 9 is one past the last titled slot and gives an empty title, not a failure.
    HubManagerProcess outside(HubManagerProcess::eTypeHubThread, 1, MsgAddress(MACHINE, 9u), 9, 1, 9,
                              SharedMemoryId(), 9);
    EXPECT_TRUE(outside.title().isEmpty());
}

TEST_F(HubManagerProcessTest, EnabledContextRunsAndTellsRouterAndManager)
{
    // The second argument is 0x01 here and 0x03 in the next test. The added bit 0x02 is what makes
    // connectionEnabled() stop at Starting and hold back the router's post.
    HubManagerProcess row(HubManagerProcess::eTypeAttached, 0x01, MsgAddress(MACHINE, 120u), 120, 4321, 1,
                          SharedMemoryId(), 33);
    row.connectionEnabled();
    EXPECT_EQ(row.state(), static_cast<unsigned>(HubManagerProcess::eStateRunning));
    QList<Msg> router = drain(dequeueForRouter);
    ASSERT_EQ(router.size(), 1);
    EXPECT_EQ(router[0].name(), "HubRtrProcessReadyPost");
    EXPECT_EQ(router[0].destination(), hubRouterAddress());
    EXPECT_EQ(MsgAddress(router[0].get(QStringLiteral("Address"), XmlList())), MsgAddress(MACHINE, 120u));
    EXPECT_TRUE(router[0].get(QStringLiteral("Success"), false));
    HubMsgQueue::Clock::time_point const now = HubMsgQueue::Clock::now();
    // Taken directly and not through drain(), which keeps just the Msg: the id checked next
    // belongs to the packet and equals the row's last constructor argument.
    PacketPointer manager = dequeueForManager(&now);
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->id(), 33u);
    EXPECT_EQ(Msg(manager).name(), "HubConnectionStateChangePost");
}

TEST_F(HubManagerProcessTest, NotifyReadyContextStartsAndStaysRunningOnceReady)
{
    HubManagerProcess row(HubManagerProcess::eTypeAttached, 0x03, MsgAddress(MACHINE, 121u), 121, 4321, 1,
                          SharedMemoryId(), 34);
    row.connectionEnabled();
    EXPECT_EQ(row.state(), static_cast<unsigned>(HubManagerProcess::eStateStarting));
    EXPECT_TRUE(drain(dequeueForRouter).isEmpty());
    EXPECT_EQ(drain(dequeueForManager).size(), 1);

    // The test sets Running itself. The two calls that follow must leave that state alone, yet
    // each queues one post for the router and one for the manager, hence 2 and 2.
    row.setState(HubManagerProcess::eStateRunning);
    row.connectionEnabled();
    row.connectionEnabled();
    EXPECT_EQ(row.state(), static_cast<unsigned>(HubManagerProcess::eStateRunning));
    EXPECT_EQ(drain(dequeueForRouter).size(), 2);
    EXPECT_EQ(drain(dequeueForManager).size(), 2);
}

TEST_F(HubManagerProcessTest, CreateReplyIsProducedOnce)
{
    HubManagerProcess row(HubManagerProcess::eTypeAttached, 0, MsgAddress(MACHINE, "Worker", "Tools"), 122, 4321, 1,
                          SharedMemoryId(), 35);
    EXPECT_FALSE(row.takeCreateReply());
    Msg request(Quarn::Authorization(), MsgAddress(MACHINE, 130u), hubManagerAddress(),
                QStringLiteral("HubMgrCreateProcessRequest"), emptyList());
    request.set(QStringLiteral("Instance"), 9u, XmlList::eSetModify);
    request.setCookie(QStringLiteral("cookie-1"));
    row.setCreateRequest(request);
    PacketPointer reply = row.takeCreateReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id(), 0u);
    Msg message(reply);
    EXPECT_EQ(message.name(), "HubMgrCreateProcessReply");
    EXPECT_EQ(message.destination(), MsgAddress(MACHINE, 130u));
    EXPECT_EQ(message.getCookie(), "cookie-1");
    EXPECT_EQ(message.get(QStringLiteral("Instance"), 0u), 9u);
    EXPECT_EQ(message.get(QStringLiteral("Status"), QString()), "Success");
    EXPECT_EQ(MsgAddress(message.get(QStringLiteral("Address"), XmlList())), MsgAddress(MACHINE, "Worker", "Tools"));
    // Taking the reply uses it up, so a second call gives null, just as before a request was set.
    EXPECT_FALSE(row.takeCreateReply());
}

TEST_F(HubManagerProcessTest, StateTexts)
{
    // Plain numbers pin the numbering as well as the texts; 1 and 7, on either side of the named
    // range, give an empty text.
    EXPECT_TRUE(HubManagerProcess::stateText(1).isEmpty());
    EXPECT_EQ(HubManagerProcess::stateText(2), "Connecting");
    EXPECT_EQ(HubManagerProcess::stateText(3), "Connected");
    EXPECT_EQ(HubManagerProcess::stateText(4), "Starting");
    EXPECT_EQ(HubManagerProcess::stateText(5), "Running");
    EXPECT_EQ(HubManagerProcess::stateText(6), "Zombie");
    EXPECT_TRUE(HubManagerProcess::stateText(7).isEmpty());
}

} // namespace
