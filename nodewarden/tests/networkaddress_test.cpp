/*
 * Checks how NetworkAddress reads IPv4 addresses and networks from text, compares them and writes
 * them back. A value is an address with a mask and, where given, a port kept as a text suffix. The
 * mask comes from the text itself or from the number of octets written, and the overlap and
 * containment checks then rest on it. Entries that cannot be read become invalid values, which the
 * list reader leaves out.
 */
#include "cli/configset/networkaddress.h"

#include <gtest/gtest.h>

namespace {

// The address, mask and suffix are compared only when valid is true, so the rows for bad input
// leave them empty.
struct ParseCase {
    char const* text;
    bool valid;
    char const* address;
    char const* mask;
    char const* suffix;
};

class NetworkAddressParseTest : public ::testing::TestWithParam<ParseCase> {};

} // namespace

TEST_P(NetworkAddressParseTest, ParsesAsAdministratorsWriteIt)
{
    ParseCase const& c = GetParam();
    NetworkAddress const value{QString::fromUtf8(c.text)};
    EXPECT_EQ(value.isValid(), c.valid) << c.text;
    if (c.valid) {
        EXPECT_EQ(value.toString(), QString::fromLatin1(c.address)) << c.text;
        EXPECT_EQ(NetworkAddress::dotted(value.mask()), QString::fromLatin1(c.mask)) << c.text;
        EXPECT_EQ(value.suffix(), QString::fromLatin1(c.suffix)) << c.text;
    } else {
        EXPECT_EQ(value.address(), 0u) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, NetworkAddressParseTest,
    ::testing::Values(ParseCase{"  10.1.2.3  ", true, "10.1.2.3", "255.255.255.255", ""},
                      ParseCase{"10.1", true, "10.1.0.0", "255.255.0.0", ""},
                      ParseCase{"10", true, "10.0.0.0", "255.0.0.0", ""},
                      ParseCase{"192.168", true, "192.168.0.0", "255.255.0.0", ""},
                      ParseCase{"10..", true, "10.0.0.0", "255.255.255.0", ""},
                      ParseCase{"10.1.2.3.4", false, "", "", ""},
                      ParseCase{"10.0.0.0:255.0.0.0", true, "10.0.0.0", "255.0.0.0", ""},
                      ParseCase{"10.0.0.0:", false, "", "", ""},
                      ParseCase{"host.example", false, "", "", ""},
                      ParseCase{"", false, "", "", ""},
                      ParseCase{"10.1.2.300", false, "", "", ""},
                      ParseCase{"10.300", false, "", "", ""},
                      // Several hubs on one machine: the port is kept apart.
                      ParseCase{"127.0.0.1 40001", true, "127.0.0.1", "255.255.255.255", " 40001"},
                      ParseCase{"127.0.0.1  40001 ", true, "127.0.0.1", "255.255.255.255", " 40001"},
                      ParseCase{"127.0.0.1 port", false, "", "", ""},
                      ParseCase{"127.0.0.1 70000", false, "", "", ""},
                      ParseCase{"127.0.0.1 1 2", false, "", "", ""}));

TEST(NetworkAddressTest, MatchingOctetsCountsEqualLeadingOctets)
{
    NetworkAddress const base(QStringLiteral("10.1.2.3"));
    EXPECT_EQ(base.matchingOctets(QStringLiteral("10.1.2.200")), 3);
    EXPECT_EQ(base.matchingOctets(QStringLiteral("10.1.2.3")), 3);
    EXPECT_EQ(base.matchingOctets(QStringLiteral("10.1.9.3")), 2);
    EXPECT_EQ(base.matchingOctets(QStringLiteral("10.7.2.3")), 1);
    EXPECT_EQ(base.matchingOctets(QStringLiteral("11.1.2.3")), 0);
    EXPECT_EQ(base.matchingOctets(QStringLiteral("10.1.2.9 40001")), 3);
}

TEST(NetworkAddressTest, NetworksOverlapBothWaysAndContainHosts)
{
    NetworkAddress const network(QStringLiteral("10.0.0.0:255.0.0.0"));
    NetworkAddress const host(QStringLiteral("10.2.3.4"));
    EXPECT_TRUE(network.overlaps(host));
    EXPECT_TRUE(host.overlaps(network));
    EXPECT_FALSE(NetworkAddress(QStringLiteral("11.0.0.1")).overlaps(network));
    EXPECT_TRUE(network.contains(QHostAddress(QStringLiteral("10.9.9.9"))));
    EXPECT_FALSE(network.contains(QStringLiteral("192.168.1.1")));
    EXPECT_TRUE(NetworkAddress(QStringLiteral("192.168")).contains(QStringLiteral("192.168.1.5")));
}

TEST(NetworkAddressTest, TextFormsAndLists)
{
    NetworkAddress const value(QStringLiteral("192.168.1.0:255.255.255.0"));
    EXPECT_EQ(value.toNetString(), QStringLiteral("192.168.1.0:255.255.255.0"));
    EXPECT_EQ(NetworkAddress(QStringLiteral("10.1.2.3 40001")).toAddressText(), QStringLiteral("10.1.2.3 40001"));
    EXPECT_EQ(NetworkAddress(0x0A000001u, 0).isValid(), false);
    EXPECT_EQ(NetworkAddress(QHostAddress(QStringLiteral("10.0.0.1")), QHostAddress(QStringLiteral("255.0.0.0"))),
              NetworkAddress(QStringLiteral("10.0.0.1:255.0.0.0")));

    Quarn::XmlList list;
    // With eSetCreate, a repeated name adds a further entry, so the list ends up with three
    // Address entries. Preferred is skipped for its name and nonsense because it does not parse,
    // which leaves two.
    list.set(QStringLiteral("Address"), QStringLiteral("10.1"), Quarn::XmlList::eSetCreate);
    list.set(QStringLiteral("Preferred"), QStringLiteral("10.2"), Quarn::XmlList::eSetCreate);
    list.set(QStringLiteral("Address"), QStringLiteral("nonsense"), Quarn::XmlList::eSetCreate);
    list.set(QStringLiteral("Address"), QStringLiteral("172.16.0.1"), Quarn::XmlList::eSetCreate);
    QList<NetworkAddress> const parsed = NetworkAddress::addressListFromXml(list);
    ASSERT_EQ(parsed.size(), 2);
    EXPECT_EQ(NetworkAddress::addressListText(parsed),
              QStringLiteral("10.1.0.0:255.255.0.0172.16.0.1:255.255.255.255"));
}
