// Message routes: hop rules, equality, list form, return routes.
#include "baselibrary/machinename.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/msgroute.h"
#include "baselibrary/xmllist.h"

#include <gtest/gtest.h>

#include <initializer_list>

using Quarn::MachineName;
using Quarn::MsgRoute;
using Quarn::XmlList;

namespace {

// Takes any text, also names that a route must refuse, because the refusal itself is under test.
MachineName machine(char const* name)
{
    return MachineName(QString::fromUtf8(name));
}

MsgRoute route(std::initializer_list<char const*> hops)
{
    // Every hop goes through append, so the helper obeys the same hop rules as other callers. A
    // refused hop is reported with its name and the rest is still added.
    MsgRoute result;
    for (char const* hop : hops)
        EXPECT_TRUE(result.append(machine(hop))) << hop;
    return result;
}

QStringList hopsOf(MsgRoute const& r)
{
    QStringList hops;
    // Runs from 1 up to and including length, because hopName(0) stands for the destination and
    // would list the last hop twice.
    for (unsigned int n = 1; n <= r.length(); ++n)
        hops << r.hopName(n).fullName();
    return hops;
}

MsgRoute routeOfLength(unsigned int length)
{
    MsgRoute result;
    // The names m0, m1 and so on are all different, since a route refuses a machine that it
    // already contains.
    for (unsigned int i = 0; i < length; ++i)
        EXPECT_TRUE(result.append(MachineName(QStringLiteral("m%1").arg(i))));
    return result;
}

} // namespace

TEST(MsgRoute, InvalidRouteHoldsOneEmptyHop)
{
    MsgRoute invalid;
    // An invalid route has length 1 and not 0, so the length cannot tell whether a route is valid.
    // Test the route itself.
    EXPECT_EQ(invalid.length(), 1u);
    EXPECT_TRUE(invalid.destination().fullName().isEmpty());
    EXPECT_EQ(invalid.hash(), 0u);
    EXPECT_FALSE(invalid);

    ASSERT_TRUE(invalid.append(machine("alpha")));
    EXPECT_TRUE(invalid);
    // The first append replaces the placeholder hop instead of following it, so the length stays
    // 1.
    EXPECT_EQ(invalid.length(), 1u);
    EXPECT_EQ(invalid.hash(), machine("alpha").hash());
    EXPECT_EQ(invalid.destination(), machine("alpha"));

    EXPECT_FALSE(MsgRoute(machine("")));
    EXPECT_FALSE(MsgRoute(machine("a/b")));
    EXPECT_TRUE(MsgRoute(machine("alpha")));
}

TEST(MsgRoute, AtMostTwentySixHopsAreBuilt)
{
    MsgRoute r = routeOfLength(25);
    // 25 hops and one in front make 26, the most that append and prepend build. After that both
    // refuse and leave the route as it is.
    EXPECT_TRUE(r.prepend(machine("front")));
    EXPECT_EQ(r.length(), 26u);
    EXPECT_FALSE(r.append(machine("late")));
    EXPECT_FALSE(r.prepend(machine("early")));
    EXPECT_EQ(r.length(), 26u);
    EXPECT_EQ(r.hopName(1), machine("front"));
}

TEST(MsgRoute, RefusedHopsLeaveTheRouteUnchanged)
{
    MsgRoute r = route({"alpha", "beta"});
    MsgRoute const before = r;
    // The first two names are already on the route and the last one contains a slash. Both ends
    // must refuse them, so that a route can neither loop nor hold a malformed name.
    for (char const* bad : {"alpha", "beta", "", "x/y"}) {
        EXPECT_FALSE(r.append(machine(bad))) << bad;
        EXPECT_FALSE(r.prepend(machine(bad))) << bad;
    }
    EXPECT_EQ(r, before);
    EXPECT_EQ(r.hash(), before.hash());
    EXPECT_EQ(hopsOf(r), QStringList({"alpha", "beta"}));
}

TEST(MsgRoute, OrderMattersForEqualityButNotForTheHash)
{
    MsgRoute const xy = route({"X", "Y"});
    MsgRoute const yx = route({"Y", "X"});
    EXPECT_EQ(xy.length(), yx.length());
    // X, Y and Y, X share a hash, so equal hashes do not prove equal routes. Equality has to
    // compare the hops in order.
    EXPECT_EQ(xy.hash(), yx.hash());
    EXPECT_NE(xy, yx);
    EXPECT_EQ(xy, route({"X", "Y"}));
    EXPECT_EQ(qHash(xy), xy.hash());
}

TEST(MsgRoute, HopNamesCountFromOneAndZeroIsTheDestination)
{
    MsgRoute const r = route({"X", "Y", "Z"});
    EXPECT_EQ(r.hopName(0), machine("Z"));
    EXPECT_EQ(r.hopName(r.length()), machine("Z"));
    EXPECT_EQ(r.hopName(1), machine("X"));
    EXPECT_EQ(r.hopName(2), machine("Y"));
}

TEST(MsgRoute, ListFormRoundTripsAndRefusesBrokenForms)
{
    // Covers a single hop, a few hops and 26 hops, the longest route that append builds.
    for (MsgRoute const& r : {route({"alpha"}), route({"alpha", "beta", "gamma"}), routeOfLength(26)}) {
        XmlList const form = r.toXml();
        QString name;
        ASSERT_TRUE(form.get(name, XmlList::KEYWORD_OBJECT_NAME));
        EXPECT_EQ(name, QStringLiteral("MsgRoute"));
        EXPECT_EQ(MsgRoute(form), r);
    }

    // The invalid route writes its empty hop and reads back invalid.
    XmlList const invalidForm = MsgRoute().toXml();
    // The object name counts as an item too, so one hop gives a size of 2.
    EXPECT_EQ(invalidForm.size(), 2u);
    EXPECT_FALSE(MsgRoute(invalidForm));

    // eSetCreate adds a further item under a name that is already in use. The repeated machine
    // makes the whole route invalid; it is not just left out.
    XmlList twice;
    twice.setObjectName(QStringLiteral("MsgRoute"));
    twice.set(QStringLiteral("Machine"), QStringLiteral("alpha"), XmlList::eSetCreate);
    twice.set(QStringLiteral("Machine"), QStringLiteral("beta"), XmlList::eSetCreate);
    twice.set(QStringLiteral("Machine"), QStringLiteral("alpha"), XmlList::eSetCreate);
    EXPECT_FALSE(MsgRoute(twice));

    XmlList other;
    // The hop is fine here, but the object name belongs to another type and that alone makes the
    // form invalid.
    other.setObjectName(QStringLiteral("MsgAddress"));
    other.set(QStringLiteral("Machine"), QStringLiteral("alpha"), XmlList::eSetCreate);
    EXPECT_FALSE(MsgRoute(other));

    // Items of other names or types are skipped.
    XmlList mixed;
    mixed.setObjectName(QStringLiteral("MsgRoute"));
    mixed.set(QStringLiteral("Machine"), 7, XmlList::eSetCreate);
    mixed.set(QStringLiteral("Note"), QStringLiteral("x"), XmlList::eSetCreate);
    mixed.set(QStringLiteral("Machine"), QStringLiteral("alpha"), XmlList::eSetCreate);
    EXPECT_EQ(MsgRoute(mixed), route({"alpha"}));
}

TEST(MsgRoute, ReturnRouteReversesTheHopsBeforeTheCurrentOne)
{
    // With hops 2 the current machine is Y. The hop before it is X, and the sender S is added at
    // the end, which gives X, S. Hops 0 and 3 both mean the destination Z and give Y, X, S.
    MsgRoute const r = route({"X", "Y", "Z"});
    MachineName const s = machine("S");
    struct Case {
        unsigned int hops;
        QStringList expected;
    } const cases[] = {
        {0, {"Y", "X", "S"}},
        {3, {"Y", "X", "S"}},
        {2, {"X", "S"}},
        {1, {"S"}},
    };
    for (Case const& c : cases) {
        MsgRoute const back = r.returnRoute(s, c.hops);
        EXPECT_TRUE(back) << c.hops;
        EXPECT_EQ(hopsOf(back), c.expected) << c.hops;
    }
    // The result must carry the hash of its own hops, equal to that of a route built by append.
    EXPECT_EQ(r.returnRoute(s, 0).hash(), route({"Y", "X", "S"}).hash());

    // The route has three hops, so position 4 does not exist.
    EXPECT_FALSE(r.returnRoute(s, 4));
    // Y already lies on the way back, so adding it as the sender would close a loop. The result is
    // an invalid route with hash 0 and not a shortened one.
    MsgRoute const loop = r.returnRoute(machine("Y"), 0);
    EXPECT_FALSE(loop);
    EXPECT_EQ(loop.hash(), 0u);
    EXPECT_FALSE(r.returnRoute(machine(""), 0));
    EXPECT_FALSE(r.returnRoute(machine("a/b"), 0));
    EXPECT_FALSE(MsgRoute().returnRoute(s, 0));
}

TEST(MsgRoute, ListFormAppliesNoHopLimitButAppendDoes)
{
    XmlList form;
    form.setObjectName(QStringLiteral("MsgRoute"));
    // Reading a list does not apply the limit of 26, so m0 to m26 make a valid route of 27 hops.
    // Append and prepend still refuse to lengthen it.
    for (int i = 0; i < 27; ++i)
        form.set(QStringLiteral("Machine"), QStringLiteral("m%1").arg(i), XmlList::eSetCreate);
    MsgRoute r(form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.length(), 27u);
    EXPECT_FALSE(r.append(machine("more")));
    EXPECT_FALSE(r.prepend(machine("more")));

    // An address on it has a hop letter past "z", which does not decode.
    Quarn::MsgAddress const address(r, 7u);
    ASSERT_TRUE(address);
    EXPECT_EQ(address.type(), Quarn::eAddressAttachedRouted);
    // The address is valid as an object, but its binary form cannot be read back. Validity in
    // memory is no proof that an address can be sent.
    EXPECT_FALSE(Quarn::MsgAddress(address.binary()));
}
