// What a packet arriving over the link to another machine may be, and how
// often records about one peer reach the system log.

#include "hub/hublinkguard.h"
#include "hub/hubloglimiter.h"
#include "hub/hubmain.h"

#include "baselibrary/authorization.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgroute.h"

#include <gtest/gtest.h>

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgRoute;
using Quarn::XmlList;

namespace {

MachineName const HERE(QStringLiteral("alpha@0001"));
MachineName const PEER(QStringLiteral("beta@0002"));
MachineName const FAR(QStringLiteral("gamma@0003"));
MachineName const ASIDE(QStringLiteral("delta@0004"));

MsgAddress routed(std::initializer_list<MachineName> hops, unsigned id)
{
    MsgRoute route;
    for (MachineName const& hop : hops)
        route.append(hop);
    return MsgAddress(route, id);
}

boost::shared_ptr<Quarn::IpcPacket> packet(MsgAddress const& source, MsgAddress const& destination,
                                           QString const& name)
{
    return boost::shared_ptr<Quarn::IpcPacket>(
        new Quarn::MsgPacket(Msg(Quarn::Authorization(), source, destination, name, XmlList()), 1));
}

} // namespace

TEST(HubLinkGuardTest, PacketsAreBelievedOnlyFromThePeerOrThroughIt)
{
    setHubMachineName(HERE);
    MsgAddress const warden(HERE, QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden"));
    MsgAddress const context(HERE, 150u);
    struct Case {
        char const* what;
        MsgAddress source;
        MsgAddress destination;
        QString name;
        HubLinkGuard::VerdictE verdict;
    };
    std::vector<Case> const cases = {
        {"a context of the peer", MsgAddress(PEER, 100u), context, "HubTestEcho", HubLinkGuard::eAdmit},
        {"the peer's multiplexer", MsgAddress(PEER, MsgAddress::Multiplexer), hubMultiplexerAddress(),
         "HubMpxKeepAlivePost", HubLinkGuard::eAdmit},
        {"the peer's router", MsgAddress(PEER, MsgAddress::Router), hubRouterAddress(),
         "HubRtrRegisterNotifyOnExitPost", HubLinkGuard::eAdmit},
        {"a machine behind the peer", routed({PEER, FAR}, 100u), routed({PEER, HERE}, 150u), "HubTestEcho",
         HubLinkGuard::eAdmit},
        {"this machine on the way back through the peer", routed({ASIDE, HERE, PEER, FAR}, 100u), context,
         "HubTestEcho", HubLinkGuard::eAdmit},
        {"a machine behind another neighbour", routed({ASIDE, FAR}, 100u), context, "HubTestEcho",
         HubLinkGuard::eNotFromPeer},
        {"this machine on the way back through another", routed({PEER, HERE, ASIDE, FAR}, 100u), context,
         "HubTestEcho", HubLinkGuard::eNotFromPeer},
        {"a third machine", MsgAddress(FAR, 100u), context, "HubTestEcho", HubLinkGuard::eNotFromPeer},
        {"no source", MsgAddress(), MsgAddress(Quarn::eAddressHubLink, MsgAddress::Manager), "HubMgrAttachRequest",
         HubLinkGuard::eNotFromPeer},
        {"an id-only source", MsgAddress(Quarn::eAddressLocal, 5u), context, "HubTestEcho",
         HubLinkGuard::eNotFromPeer},
        {"a context of this machine", MsgAddress(HERE, 100u), context, "HubTestEcho",
         HubLinkGuard::eFromThisMachine},
        {"this hub's router", hubRouterAddress(), hubManagerAddress(), "HubRouterDonePost",
         HubLinkGuard::eFromThisMachine},
        {"this machine's node manager", warden, hubMultiplexerAddress(), "HubMpxAddNodeRequest",
         HubLinkGuard::eFromThisMachine},
        {"a route back to this machine", routed({PEER, HERE}, 100u), context, "HubTestEcho",
         HubLinkGuard::eFromThisMachine},
        {"router done from the peer's router", MsgAddress(PEER, MsgAddress::Router), hubManagerAddress(),
         "HubRouterDonePost", HubLinkGuard::eLocalOnly},
        {"shut-down from the peer", MsgAddress(PEER, MsgAddress::OS), hubManagerAddress(), "HubMgrShutdownPost",
         HubLinkGuard::eLocalOnly},
        {"attach over the link", MsgAddress(PEER, 100u), hubManagerAddress(), "HubMgrAttachRequest",
         HubLinkGuard::eLocalOnly},
        {"a create request from the peer", MsgAddress(PEER, 100u), hubManagerAddress(), "HubMgrCreateProcessRequest",
         HubLinkGuard::eAdmit},
        {"a routed create request", routed({PEER, FAR}, 100u), routed({PEER, HERE}, MsgAddress::Manager),
         "HubMgrCreateProcessRequest", HubLinkGuard::eAdmit},
        {"a routed shut-down", routed({PEER, FAR}, 100u), routed({PEER, HERE}, MsgAddress::Manager),
         "HubMgrShutdownPost", HubLinkGuard::eLocalOnly},
        {"an undeliverable notice for the manager", MsgAddress(PEER, MsgAddress::Router), hubManagerAddress(),
         "HubRtrUndeliverableMessagePost", HubLinkGuard::eAdmit},
        {"an install post for the node manager", MsgAddress(PEER, 100u), warden, "HubMpxInstallPost",
         HubLinkGuard::eLocalOnly},
        {"a repository freeze for the node manager", MsgAddress(PEER, MsgAddress::Manager), warden,
         "NodeMgrRepositoryFreezeRequest", HubLinkGuard::eLocalOnly},
        {"a master-state registration", MsgAddress(PEER, 100u), warden, "NodeMgrRegisterNotifyMasterStatePost",
         HubLinkGuard::eLocalOnly},
        {"another node manager's request", MsgAddress(PEER, QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")),
         warden, "NodeAuthorizeRequest", HubLinkGuard::eAdmit},
        {"an install post for another machine", MsgAddress(PEER, 100u),
         MsgAddress(FAR, QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")), "HubMpxInstallPost",
         HubLinkGuard::eAdmit},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(HubLinkGuard::check(*packet(c.source, c.destination, c.name), PEER), c.verdict);
    }
    // A data packet is judged by its source alone.
    Quarn::DataPacket const fromPeer(context.binary(), MsgAddress(PEER, 100u).binary(), QByteArray(), 16, 1, 0);
    EXPECT_EQ(HubLinkGuard::check(fromPeer, PEER), HubLinkGuard::eAdmit);
    Quarn::DataPacket const fromHere(MsgAddress(PEER, 100u).binary(), context.binary(), QByteArray(), 16, 1, 0);
    EXPECT_EQ(HubLinkGuard::check(fromHere, PEER), HubLinkGuard::eFromThisMachine);
    // A link whose peer has no name believes nothing.
    EXPECT_EQ(HubLinkGuard::check(*packet(MsgAddress(PEER, 100u), context, "HubTestEcho"), MachineName()),
              HubLinkGuard::eNotFromPeer);
}

TEST(HubLogLimiterTest, EachKeyGetsItsBurstPerWindowAndLearnsWhatWasHeldBack)
{
    HubLogLimiter limiter(3, 1000);
    unsigned held = 99;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(limiter.admit(QStringLiteral("10.0.0.1"), 100, held));
        EXPECT_EQ(held, 0u);
    }
    EXPECT_FALSE(limiter.admit(QStringLiteral("10.0.0.1"), 200, held));
    EXPECT_FALSE(limiter.admit(QStringLiteral("10.0.0.1"), 1099, held));
    // Another address has a budget of its own.
    EXPECT_TRUE(limiter.admit(QStringLiteral("10.0.0.2"), 200, held));
    // A new window: the first record through carries the count held back.
    EXPECT_TRUE(limiter.admit(QStringLiteral("10.0.0.1"), 1100, held));
    EXPECT_EQ(held, 2u);
    EXPECT_TRUE(limiter.admit(QStringLiteral("10.0.0.1"), 1101, held));
    EXPECT_EQ(held, 0u);
    // Cleared, every address starts afresh.
    EXPECT_TRUE(limiter.admit(QStringLiteral("10.0.0.1"), 1102, held));
    EXPECT_FALSE(limiter.admit(QStringLiteral("10.0.0.1"), 1103, held));
    limiter.clear();
    EXPECT_EQ(limiter.keyCount(), 0);
    EXPECT_TRUE(limiter.admit(QStringLiteral("10.0.0.1"), 1104, held));
    EXPECT_EQ(held, 0u);
}

TEST(HubLogLimiterTest, CountsHeldBackAreTakenOnceTheirWindowHasPassed)
{
    HubLogLimiter limiter(1, 1000);
    unsigned held = 0;
    EXPECT_TRUE(limiter.admit(QStringLiteral("a"), 0, held));
    EXPECT_FALSE(limiter.admit(QStringLiteral("a"), 10, held));
    EXPECT_FALSE(limiter.admit(QStringLiteral("a"), 20, held));
    EXPECT_TRUE(limiter.admit(QStringLiteral("b"), 30, held));
    // Not before the window has passed; keys with nothing held back never.
    EXPECT_TRUE(limiter.holdsBack());
    EXPECT_TRUE(limiter.takeHeldBack(999).isEmpty());
    QList<QPair<QString, unsigned>> const taken = limiter.takeHeldBack(1000);
    ASSERT_EQ(taken.size(), 1);
    EXPECT_EQ(taken.first(), qMakePair(QStringLiteral("a"), 2u));
    EXPECT_FALSE(limiter.holdsBack());
    EXPECT_TRUE(limiter.takeHeldBack(2000).isEmpty());
    // What was taken is not handed out again with the next record.
    EXPECT_TRUE(limiter.admit(QStringLiteral("a"), 2001, held));
    EXPECT_EQ(held, 0u);
}

TEST(HubLogLimiterTest, TableStaysBoundedByManyAddresses)
{
    HubLogLimiter limiter(1, 1000);
    unsigned held = 0;
    // One address keeps records held back; a flood of others passes by it.
    EXPECT_TRUE(limiter.admit(QStringLiteral("kept"), 0, held));
    EXPECT_FALSE(limiter.admit(QStringLiteral("kept"), 1, held));
    for (int i = 0; i < 3 * HubLogLimiter::MAXIMUM_KEYS; ++i)
        EXPECT_TRUE(limiter.admit(QStringLiteral("flood %1").arg(i), 2000 + static_cast<unsigned long long>(i), held));
    EXPECT_LE(limiter.keyCount(), HubLogLimiter::MAXIMUM_KEYS);
}
