/*
 * Checks how NetAddress turns a host and a port from text, Qt addresses and socket structures into
 * one value and back. The text form is a host, one space and a port, and the host decides whether
 * an address is valid. Host and port are stored apart, so a failed or partial assignment may
 * change one and keep the other. The socket tests compare raw bytes, because the structure goes to
 * system calls in exactly that layout.
 */
#include "baselibrary/netaddress.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

using Quarn::NetAddress;

TEST(NetAddress, TextWithHostAndPort)
{
    NetAddress address(QStringLiteral("10.0.0.5 30304"));
    EXPECT_TRUE(address);
    EXPECT_EQ(address.protocol(), QAbstractSocket::IPv4Protocol);
    EXPECT_EQ(address.getPort(), 30304u);
    EXPECT_EQ(address.getHostString(), QStringLiteral("10.0.0.5"));
    EXPECT_EQ(address.getAddressString(), QStringLiteral("10.0.0.5 30304"));
}

TEST(NetAddress, HostAloneKeepsThePort)
{
    NetAddress address(QStringLiteral("10.0.0.5"));
    EXPECT_TRUE(address);
    EXPECT_EQ(address.getPort(), 0u);
    address.setPort(80);
    // The text names no port, so the 80 set before stays while the host changes from IPv4 to IPv6.
    EXPECT_TRUE(address.setAddress(QStringLiteral("::1")));
    EXPECT_EQ(address.protocol(), QAbstractSocket::IPv6Protocol);
    EXPECT_EQ(address.getPort(), 80u);
}

TEST(NetAddress, MalformedTextsAreInvalid)
{
    // The port is the one expected after the failed assignment. Each round starts from port 7, so
    // 7 means kept and any other number means taken from the text.
    struct Case {
        char const* text;
        unsigned int port;
    };
    // The port is kept when the port part does not parse.
    Case const cases[] = {
        {"10.0.0.5 http", 7},      {"10.0.0.5  80", 7},  {"localhost 80", 80}, {"example.com", 7},
        {"10.0.0.5 65536", 7},     {"", 7},              {"10.0.0.5 -1", 7},   {"10.0.0.256 80", 80},
        {"10.0.0.5 80 extra", 7},
    };
    for (Case const& c : cases) {
        NetAddress address(QStringLiteral("10.0.0.1 7"));
        ASSERT_TRUE(address);
        // The port is taken even when the host fails: "localhost 80" leaves an invalid address
        // with port 80. 65536 is one more than 16 bits can hold and counts as no port.
        EXPECT_FALSE(address.setAddress(QString::fromLatin1(c.text))) << c.text;
        EXPECT_FALSE(address) << c.text;
        EXPECT_EQ(address.protocol(), QAbstractSocket::UnknownNetworkLayerProtocol) << c.text;
        EXPECT_EQ(address.getPort(), c.port) << c.text;
    }
}

TEST(NetAddress, EqualityComparesHostsOnly)
{
    NetAddress a(QStringLiteral("10.0.0.5 1"));
    NetAddress b(QStringLiteral("10.0.0.5 2"));
    NetAddress c(QStringLiteral("10.0.0.6 1"));
    // The ports 1 and 2 differ and the addresses are still equal. Code that needs the port to
    // match has to compare it separately.
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_TRUE(a != c);
    EXPECT_TRUE(NetAddress(QHostAddress::LocalHost, 5) == QHostAddress::LocalHost);
    EXPECT_TRUE(a != QHostAddress::LocalHost);
}

TEST(NetAddress, AnyAddressIsTheIpv4One)
{
    // Qt's Any covers both protocols. It is stored as the IPv4 address and still compares equal to
    // Any and AnyIPv4.
    NetAddress any(QHostAddress::Any, 0);
    EXPECT_TRUE(any);
    EXPECT_EQ(any.protocol(), QAbstractSocket::IPv4Protocol);
    EXPECT_TRUE(any == QHostAddress::Any);
    EXPECT_TRUE(any == QHostAddress::AnyIPv4);

    sockaddr form;
    // The filler shows up in the comparison below if getAddress leaves any byte of the structure
    // unwritten, padding included.
    std::memset(&form, 0xAA, sizeof form);
    ASSERT_TRUE(any.getAddress(form));
    sockaddr expected;
    std::memset(&expected, 0, sizeof expected);
    expected.sa_family = AF_INET;
    EXPECT_EQ(std::memcmp(&form, &expected, sizeof form), 0);
}

TEST(NetAddress, SocketAddressFormIsNetworkOrder)
{
    NetAddress address(QStringLiteral("10.1.2.3 258"));
    sockaddr form;
    ASSERT_TRUE(address.getAddress(form));
    unsigned char const* bytes = reinterpret_cast<unsigned char const*>(&form);
    EXPECT_EQ(form.sa_family, AF_INET);
    // Port 258 is 1 * 256 + 2, so its bytes are 1 and 2 with the high one first. The four bytes of
    // the host follow.
    unsigned char const portAndHost[] = {1, 2, 10, 1, 2, 3};
    EXPECT_EQ(std::memcmp(bytes + 2, portAndHost, sizeof portAndHost), 0);
    for (unsigned i = 8; i < 16; ++i)
        EXPECT_EQ(bytes[i], 0) << i;

    NetAddress back(form);
    EXPECT_EQ(back.getAddressString(), QStringLiteral("10.1.2.3 258"));
}

TEST(NetAddress, OnlyIpv4WithA16BitPortHasASocketAddress)
{
    sockaddr form;
    // A second filler pattern, kept as a copy, shows that a refused call leaves the caller's
    // structure untouched.
    std::memset(&form, 0x55, sizeof form);
    sockaddr const untouched = form;
    EXPECT_FALSE(NetAddress(QStringLiteral("::1 80")).getAddress(form));
    EXPECT_FALSE(NetAddress().getAddress(form));
    NetAddress wide(QStringLiteral("10.0.0.1"));
    // setPort takes a number above 65535 without complaint. It is getAddress that refuses it, as
    // the port field of the structure has 16 bits.
    wide.setPort(70000);
    EXPECT_FALSE(wide.getAddress(form));
    EXPECT_EQ(std::memcmp(&form, &untouched, sizeof form), 0);
}

TEST(NetAddress, FromSocketAddresses)
{
    sockaddr_in6 inet6{};
    inet6.sin6_family = AF_INET6;
    inet6.sin6_port = htons(4242);
    inet6.sin6_addr = in6addr_loopback;
    // sockaddr_in6 is larger than the sockaddr it is passed as, so the family has to be read first
    // to know the real layout.
    NetAddress six(*reinterpret_cast<sockaddr const*>(&inet6));
    EXPECT_TRUE(six);
    EXPECT_EQ(six.protocol(), QAbstractSocket::IPv6Protocol);
    EXPECT_EQ(six.getPort(), 4242u);

    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    NetAddress other(QStringLiteral("10.0.0.1 99"));
    other.setAddress(*reinterpret_cast<sockaddr const*>(&local));
    // An unsupported family also resets the port, here from 99 to 0, unlike a malformed text.
    EXPECT_EQ(other.getPort(), 0u);
    EXPECT_FALSE(other);
}

TEST(NetAddress, DefaultIsInvalidAndCopiesCarryBoth)
{
    NetAddress none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.getPort(), 0u);

    NetAddress a(QHostAddress::LocalHost, 30303);
    NetAddress b;
    b = a;
    EXPECT_EQ(b.getAddressString(), QStringLiteral("127.0.0.1 30303"));
    b = QStringLiteral("10.0.0.9 1");
    EXPECT_EQ(b.getAddressString(), QStringLiteral("10.0.0.9 1"));
    EXPECT_EQ(NetAddress(a).getAddressString(), a.getAddressString());
}

TEST(NetAddress, ScopeIdBelongsToTheHost)
{
    NetAddress address(QStringLiteral("fe80::1 80"));
    address.setScopeId(QStringLiteral("eth0"));
    EXPECT_EQ(address.getScopeId(), QStringLiteral("eth0"));
}
