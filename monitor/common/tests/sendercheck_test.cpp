/*
 * Checks the sender rules with messages that differ only in their source address. A table runs one
 * source after another through three of the checks, and single calls then cover the comparison
 * with an expected context.
 */
#include "monitor/common/sendercheck.h"

#include "baselibrary/authorization.h"
#include "baselibrary/msgroute.h"

#include <gtest/gtest.h>

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;

namespace {

MachineName const HERE(QStringLiteral("here"));

// Destination, name and body are fixed, since the checks decide by the source alone.
Msg from(MsgAddress const& source)
{
    return Msg(Quarn::Authorization(), source, MsgAddress(HERE, 9u), QStringLiteral("Any"), Quarn::XmlList());
}

}

TEST(SenderCheckTest, SendersAreTakenOnlyFromWhereTheyBelong)
{
    // A route through "relay" that ends at HERE shows that the right id and destination do not
    // make a context directly attached.
    Quarn::MsgRoute route(MachineName(QStringLiteral("relay")));
    route.append(HERE);
    struct Case {
        MsgAddress source;
        bool thisMachine;
        bool ownProcess;
        bool router;
    } const cases[] = {
        {MsgAddress(HERE, 7u), true, false, false},
        {MsgAddress(MachineName(QStringLiteral("other")), 7u), false, false, false},
        {MsgAddress(route, 7u), false, false, false},  // over a link, whatever it claims
        {MsgAddress(Quarn::eAddressLocal, 3u), false, true, false},
        {MsgAddress(Quarn::eAddressHubLink, MsgAddress::Router), false, false, true},
        {MsgAddress(Quarn::eAddressHubLink, MsgAddress::Multiplexer), false, false, false},
        {MsgAddress(), false, false, false},
    };
    for (Case const& c : cases) {
        Msg const message = from(c.source);
        EXPECT_EQ(SenderCheck::fromThisMachine(message, HERE.fullName()), c.thisMachine) << c.source.type();
        EXPECT_EQ(SenderCheck::fromOwnProcess(message), c.ownProcess) << c.source.type();
        EXPECT_EQ(SenderCheck::fromHub(message, MsgAddress::Router), c.router) << c.source.type();
    }
    // An empty machine name matches nobody, though the same source passed above with the real
    // name.
    EXPECT_FALSE(SenderCheck::fromThisMachine(from(MsgAddress(HERE, 7u)), QString()));

    MsgAddress const expected(HERE, 12u);
    EXPECT_TRUE(SenderCheck::fromContext(from(MsgAddress(HERE, 12u)), expected));
    EXPECT_FALSE(SenderCheck::fromContext(from(MsgAddress(HERE, 13u)), expected));
    EXPECT_FALSE(SenderCheck::fromContext(from(MsgAddress(MachineName(QStringLiteral("other")), 12u)), expected));
    // An unset expected address accepts no one.
    EXPECT_FALSE(SenderCheck::fromContext(from(MsgAddress(HERE, 12u)), MsgAddress()));
    // A local source passes although its id 4 is not the expected 12; an attached source still
    // needs the match, so id 30 fails below.
    EXPECT_TRUE(SenderCheck::fromThread(from(MsgAddress(Quarn::eAddressLocal, 4u)), expected));
    EXPECT_TRUE(SenderCheck::fromThread(from(MsgAddress(HERE, 12u)), expected));
    EXPECT_FALSE(SenderCheck::fromThread(from(MsgAddress(HERE, 30u)), expected));
}
