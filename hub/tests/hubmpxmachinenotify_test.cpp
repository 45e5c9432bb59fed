#include "hub/hubmain.h"
#include "hub/hubmpxmachinenotify.h"

#include <gtest/gtest.h>

#include <vector>

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgRoute;

namespace {

MachineName const HERE(QStringLiteral("alpha@0001"));
MachineName const BETA(QStringLiteral("beta@0002"));
MachineName const GAMMA(QStringLiteral("gamma@0003"));

MsgRoute route(std::initializer_list<MachineName> hops)
{
    MsgRoute result;
    bool first = true;
    for (MachineName const& hop : hops) {
        if (first)
            result = MsgRoute(hop);
        else
            result.append(hop);
        first = false;
    }
    return result;
}

// The registration records alone; the state posts they send are captured
// instead of being routed.
class HubMpxNoticesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setHubMachineName(HERE);
        setHubDelivery([this](Msg const& message) {
            mtSent.push_back(message);
            return true;
        });
    }

    void TearDown() override { setHubDelivery(HubDeliveryFunction()); }

    static QString stateOf(Msg const& post) { return post.get(QStringLiteral("State"), QString()); }
    static MsgRoute routeOf(Msg const& post) { return MsgRoute(post.get(QStringLiteral("Route"), Quarn::XmlList())); }

    std::vector<Msg> mtSent;
};

} // namespace

TEST_F(HubMpxNoticesTest, RouteTailDropsTheFirstHop)
{
    EXPECT_EQ(hubMpxRouteTail(route({BETA, GAMMA})), MsgRoute(GAMMA));
    EXPECT_EQ(hubMpxRouteTail(route({BETA, GAMMA, HERE})), route({GAMMA, HERE}));
    EXPECT_FALSE(hubMpxRouteTail(MsgRoute(BETA)).isValid());
}

TEST_F(HubMpxNoticesTest, NewRegistrationHearsTheStateAtOnceAndThenOnlyChanges)
{
    HubMpxNotices notices;
    HubMpxMachineNotify const local(MsgAddress(HERE, 17u), QStringLiteral("c1"));
    notices.addNotify(local, HubMpxStateText::UNAVAILABLE, BETA);
    ASSERT_EQ(mtSent.size(), 1u);
    Msg const& first = mtSent.front();
    EXPECT_EQ(first.name(), QStringLiteral("HubMpxMachineStatePost"));
    EXPECT_EQ(first.source(), hubMultiplexerAddress());
    EXPECT_EQ(first.destination(), MsgAddress(HERE, 17u));
    EXPECT_EQ(first.getCookie(), QStringLiteral("c1"));
    EXPECT_EQ(stateOf(first), HubMpxStateText::UNAVAILABLE);
    EXPECT_EQ(routeOf(first), MsgRoute(BETA));

    notices.sendState(HubMpxStateText::UNAVAILABLE, BETA);
    EXPECT_EQ(mtSent.size(), 1u);
    notices.sendState(HubMpxStateText::CONNECTED, BETA);
    ASSERT_EQ(mtSent.size(), 2u);
    EXPECT_EQ(stateOf(mtSent.back()), HubMpxStateText::CONNECTED);
}

TEST_F(HubMpxNoticesTest, AnotherHubsMultiplexerIsKeptOnceAndHearsEveryReport)
{
    HubMpxNotices notices;
    HubMpxMachineNotify const remote(MsgAddress(GAMMA, MsgAddress::Multiplexer), QString());
    notices.addNotify(remote, HubMpxStateText::CONNECTED, BETA);
    notices.addNotify(remote, HubMpxStateText::CONNECTED, BETA);
    EXPECT_EQ(notices.notices().size(), 1);
    notices.sendState(HubMpxStateText::CONNECTED, BETA);
    EXPECT_EQ(mtSent.size(), 3u);
}

TEST_F(HubMpxNoticesTest, SameSourceWithOtherCookiesMakesSeparateRecords)
{
    HubMpxNotices notices;
    MsgAddress const source(HERE, 17u);
    notices.addNotify(HubMpxMachineNotify(source, QStringLiteral("a")), HubMpxStateText::CONNECTED, BETA);
    notices.addNotify(HubMpxMachineNotify(source, QStringLiteral("b")), HubMpxStateText::CONNECTED, BETA);
    notices.addNotify(HubMpxMachineNotify(source, QStringLiteral("b")), HubMpxStateText::CONNECTED, BETA);
    EXPECT_EQ(notices.notices().size(), 3);
    ASSERT_EQ(mtSent.size(), 3u);
    EXPECT_EQ(mtSent[0].getCookie(), QStringLiteral("a"));
    EXPECT_EQ(mtSent[1].getCookie(), QStringLiteral("b"));

    EXPECT_TRUE(notices.removeNotify(HubMpxMachineNotify(source, QStringLiteral("b"))));
    EXPECT_EQ(notices.notices().size(), 2);
    EXPECT_FALSE(notices.removeNotify(HubMpxMachineNotify(source, QStringLiteral("z"))));
    EXPECT_EQ(notices.notices().size(), 2);
}

TEST_F(HubMpxNoticesTest, RouteNoticesKeepTheTailAndForwardReports)
{
    HubMpxNotices notices;
    MsgRoute const full = route({BETA, GAMMA});
    HubMpxMachineNotify const local(MsgAddress(HERE, 20u), QStringLiteral("r"));
    EXPECT_EQ(notices.addRouteNotify(local, full), MsgRoute(GAMMA));
    EXPECT_TRUE(mtSent.empty());
    ASSERT_EQ(notices.remoteRoutes().size(), 1);
    EXPECT_EQ(notices.remoteRoutes().front(), MsgRoute(GAMMA));

    EXPECT_TRUE(notices.forwardRouteState(full, HubMpxStateText::CONNECTED));
    ASSERT_EQ(mtSent.size(), 1u);
    EXPECT_EQ(routeOf(mtSent.back()), full);
    EXPECT_FALSE(notices.forwardRouteState(route({BETA, HERE}), HubMpxStateText::CONNECTED));

    notices.sendRoutesUnavailable();
    ASSERT_EQ(mtSent.size(), 2u);
    EXPECT_EQ(stateOf(mtSent.back()), HubMpxStateText::UNAVAILABLE);

    EXPECT_TRUE(notices.removeRouteNotify(local, full));
    EXPECT_TRUE(notices.isEmpty());
    EXPECT_FALSE(notices.removeRouteNotify(local, full));
}

TEST_F(HubMpxNoticesTest, DiscardDropsEveryRegistrationOfTheMachine)
{
    HubMpxNotices notices;
    notices.addNotify(HubMpxMachineNotify(MsgAddress(GAMMA, MsgAddress::Multiplexer), QString()),
                      HubMpxStateText::CONNECTED, BETA);
    notices.addNotify(HubMpxMachineNotify(MsgAddress(HERE, 5u), QString()), HubMpxStateText::CONNECTED, BETA);
    notices.addRouteNotify(HubMpxMachineNotify(MsgAddress(GAMMA, MsgAddress::Multiplexer), QString()),
                           route({BETA, HERE}));
    notices.discard(GAMMA);
    ASSERT_EQ(notices.notices().size(), 1);
    EXPECT_EQ(notices.notices().front().address(), MsgAddress(HERE, 5u));
    EXPECT_TRUE(notices.routeNotices().isEmpty());
}

TEST_F(HubMpxNoticesTest, ReturnedRegistrationsHearUnknownAndWaitInThePendingTables)
{
    HubMpxNotices notices;
    HubMpxMachineNotify const direct(MsgAddress(HERE, 5u), QStringLiteral("d"));
    HubMpxMachineNotify const routed(MsgAddress(HERE, 6u), QStringLiteral("r"));
    notices.addNotify(direct, HubMpxStateText::CONNECTED, BETA);
    notices.addRouteNotify(routed, route({BETA, GAMMA}));
    mtSent.clear();

    HubMpxMachineNotices pendingMachines;
    HubMpxRouteNotices pendingRoutes;
    notices.returnTo(pendingMachines, pendingRoutes, BETA);
    EXPECT_TRUE(notices.isEmpty());
    // The route registrant never heard a state, so "Unknown" is no news to it.
    ASSERT_EQ(mtSent.size(), 1u);
    EXPECT_EQ(stateOf(mtSent[0]), HubMpxStateText::UNKNOWN);
    EXPECT_EQ(routeOf(mtSent[0]), MsgRoute(BETA));
    ASSERT_EQ(pendingMachines.value(BETA).size(), 1);
    EXPECT_EQ(pendingMachines.value(BETA).front().state(), HubMpxStateText::UNKNOWN);
    ASSERT_TRUE(pendingRoutes.contains(route({BETA, GAMMA})));
    EXPECT_EQ(pendingRoutes.value(route({BETA, GAMMA})).moRoute, MsgRoute(GAMMA));

    // Taken over again, the direct registrant hears the state afresh.
    HubMpxNotices again;
    for (HubMpxMachineNotify const& registration : pendingMachines.take(BETA))
        again.addNotify(registration, HubMpxStateText::UNAVAILABLE, BETA);
    ASSERT_EQ(mtSent.size(), 2u);
    EXPECT_EQ(stateOf(mtSent.back()), HubMpxStateText::UNAVAILABLE);
}
