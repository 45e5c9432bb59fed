#include "hub/hubmpxconnection.h"

#include "baselibrary/tcpsocketlisten.h"
#include "baselibrary/tcpsocketselect.h"

#include <gtest/gtest.h>

using Quarn::NetAddress;
using Quarn::TCPSocketSelect;

namespace {

// The connection base with a check that does nothing.
class Link : public HubMpxConnection {
public:
    long long check(quint64, TCPSocketSelect&, TCPSocketSelect*) override { return -1; }
};

// An IPv6 address has no IPv4 socket form, so a connect to it fails at once.
NetAddress refusing(unsigned n)
{
    return NetAddress(QStringLiteral("::%1 30304").arg(n));
}

TEST(HubMpxConnectionTest, EmptyListStartsNothing)
{
    Link link;
    TCPSocketSelect master;
    EXPECT_FALSE(link.addressAvailable());
    EXPECT_FALSE(link.firstAddress(1000, master));
    EXPECT_FALSE(link.nextAddress(1000, master));
    EXPECT_FALSE(link.socket()->isValid());
}

TEST(HubMpxConnectionTest, AddressesRefusingAtOnceAreSkippedInOrder)
{
    Quarn::TCPSocketListen listener(QStringLiteral("MpxListen"), NetAddress(QHostAddress::LocalHost, 0), 20);
    ASSERT_TRUE(listener.isValid());
    Link link;
    link.setConnectList({refusing(1), refusing(2), NetAddress(QHostAddress::LocalHost, listener.localAddress().getPort())});
    TCPSocketSelect master;
    quint64 const now = 1000000;
    ASSERT_TRUE(link.firstAddress(now, master));
    EXPECT_EQ(2, link.position());
    EXPECT_TRUE(link.addressAvailable());
    EXPECT_TRUE(link.socket()->isValid());
    EXPECT_EQ(QStringLiteral("MpxConnect"), link.socket()->name());
    EXPECT_TRUE(link.deadline() == now + 10000 || link.deadline() == now + 60000);

    bool failed = false;
    while (!link.socket()->connected() && !failed)
        link.checkConnect(failed, now + 1, master);
    EXPECT_FALSE(failed);
    EXPECT_EQ(now + 1 + 10000, link.deadline());

    EXPECT_FALSE(link.nextAddress(now, master));
    EXPECT_FALSE(link.addressAvailable());
    EXPECT_EQ(3, link.position());
}

TEST(HubMpxConnectionTest, TimeLeftEndsHalfASecondEarly)
{
    Link link;
    link.setDeadline(10000);
    EXPECT_EQ(10000u - 9000u, link.timeLeft(9000));
    EXPECT_EQ(501u, link.timeLeft(9499));
    EXPECT_EQ(0u, link.timeLeft(9500));
    EXPECT_EQ(0u, link.timeLeft(20000));
    link.setDeadline(HubMpxConnection::NEVER);
    EXPECT_EQ(-1, link.waitLeft(1000));
}

TEST(HubMpxConnectionTest, PromotedAddressGoesFirst)
{
    Quarn::TCPSocketListen listener(QStringLiteral("MpxListen"), NetAddress(QHostAddress::LocalHost, 0), 20);
    ASSERT_TRUE(listener.isValid());
    NetAddress const third(QHostAddress::LocalHost, listener.localAddress().getPort());
    Link link;
    link.setConnectList({refusing(1), refusing(2), third});
    TCPSocketSelect master;
    ASSERT_TRUE(link.firstAddress(1000, master));
    link.promoteAddress();
    ASSERT_EQ(3, link.connectList().size());
    EXPECT_EQ(third.getAddressString(), link.connectList().at(0).getAddressString());
    EXPECT_EQ(refusing(1).getAddressString(), link.connectList().at(1).getAddressString());
    EXPECT_EQ(refusing(2).getAddressString(), link.connectList().at(2).getAddressString());
    EXPECT_EQ(0, link.position());
}

TEST(HubMpxConnectionTest, AddressTextWithoutPortGetsTheHubPort)
{
    EXPECT_EQ(QStringLiteral("10.0.0.5 30304"), HubMpxConnection::addressOf(QStringLiteral(" 10.0.0.5 ")).getAddressString());
    EXPECT_EQ(QStringLiteral("10.0.0.5 4000"), HubMpxConnection::addressOf(QStringLiteral("10.0.0.5 4000")).getAddressString());
    EXPECT_FALSE(HubMpxConnection::addressOf(QStringLiteral("not an address")).isValid());
}

} // namespace
