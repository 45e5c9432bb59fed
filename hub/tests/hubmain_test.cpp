#include "hub/hubmain.h"

#include "baselibrary/msgaddress.h"

#include <gtest/gtest.h>

using Quarn::MachineName;
using Quarn::MsgAddress;

namespace {

TEST(HubMainTest, ThreadAddressesAreRecognisedOnlyOnThisMachine)
{
    MachineName const machine(QStringLiteral("alpha@0001"));
    MachineName const other(QStringLiteral("beta@0002"));
    setHubMachineName(machine);
    EXPECT_EQ(hubMachineName(), machine);
    for (unsigned id = 1; id <= 8; ++id)
        EXPECT_TRUE(isHubThreadAddress(MsgAddress(machine, id).binary())) << id;
    EXPECT_FALSE(isHubThreadAddress(MsgAddress(machine, 9u).binary()));
    EXPECT_FALSE(isHubThreadAddress(MsgAddress(machine, 100u).binary()));
    EXPECT_FALSE(isHubThreadAddress(Quarn::BinaryAddress()));
    for (unsigned id = 1; id <= 8; ++id)
        EXPECT_FALSE(isHubThreadAddress(MsgAddress(other, id).binary())) << id;
    EXPECT_FALSE(isHubThreadAddress(MsgAddress(machine, "hubrouter", "hub").binary()));
}

TEST(HubMainTest, AddressesFollowTheSlots)
{
    MachineName const machine(QStringLiteral("alpha@0001"));
    setHubMachineName(machine);
    struct Case {
        MsgAddress const& (*address)();
        MsgAddress::WellKnownE slot;
        char const* name;
    } const cases[] = {
        {hubManagerAddress, MsgAddress::Manager, "hubmanager"},
        {hubRouterAddress, MsgAddress::Router, "hubrouter"},
        {hubMultiplexerAddress, MsgAddress::Multiplexer, "hubmultiplexer"},
        {hubDatachannelAddress, MsgAddress::Datachannel, "hubdatachannel"},
        {hubRouterSelectAddress, MsgAddress::RouterSelect, "hubrouterselect"},
        {hubMpxSelectAddress, MsgAddress::MultiplexerSelect, "hubmpxselect"},
        {hubOSAddress, MsgAddress::OS, "hubos"},
        {hubLoggerAddress, MsgAddress::Logger, "hublogger"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(c.address(), MsgAddress(machine, c.slot)) << c.name;
        EXPECT_EQ(c.address().id(), static_cast<unsigned>(c.slot));
        EXPECT_EQ(hubThreadName(c.slot), c.name);
    }
    EXPECT_EQ(nodeWardenAddress(), MsgAddress(machine, "NodeWarden", "NodeWarden"));
    EXPECT_TRUE(hubThreadName(0).isEmpty());
    EXPECT_TRUE(hubThreadName(9).isEmpty());
}

TEST(HubMainTest, EmptyMachineNameMatchesNoAddress)
{
    setHubMachineName(MachineName());
    EXPECT_FALSE(isHubThreadAddress(MsgAddress(MachineName(QStringLiteral("alpha@0001")), 1u).binary()));
    setHubMachineName(MachineName(QStringLiteral("alpha@0001")));
}

} // namespace
