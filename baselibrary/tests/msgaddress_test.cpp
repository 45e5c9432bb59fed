// Message addresses: construction rules, equality, ordering, list form, return
// addresses.
#include "baselibrary/context.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/msgroute.h"
#include "baselibrary/xmllist.h"
#include "baselibrary/tests/testhub.h"

#include <gtest/gtest.h>

#include <QHash>
#include <QSet>

#include <initializer_list>
#include <map>

using Quarn::Context;
using Quarn::MachineName;
using Quarn::MsgAddress;
using Quarn::MsgRoute;
using Quarn::XmlList;

namespace {

MachineName machine(char const* name)
{
    return MachineName(QString::fromUtf8(name));
}

MsgRoute route(std::initializer_list<char const*> hops)
{
    MsgRoute result;
    for (char const* hop : hops)
        EXPECT_TRUE(result.append(machine(hop)));
    return result;
}

QStringList hopsOf(MsgRoute const& r)
{
    QStringList hops;
    for (unsigned int n = 1; n <= r.length(); ++n)
        hops << r.hopName(n).fullName();
    return hops;
}

XmlList addressForm(unsigned int type)
{
    XmlList list;
    list.setObjectName(QStringLiteral("MsgAddress"));
    list.set(QStringLiteral("Type"), type, XmlList::eSetModify);
    return list;
}

} // namespace

TEST(MsgAddress, RulesOfTheConstructors)
{
    QString const name = QStringLiteral("dist");
    QString const group = QStringLiteral("g");
    struct Case {
        char const* what;
        MsgAddress address;
        bool valid;
    } const cases[] = {
        {"id 0", MsgAddress(machine("alpha"), 0u), false},
        {"well-known 0", MsgAddress(machine("alpha"), static_cast<MsgAddress::WellKnownE>(0)), false},
        {"id", MsgAddress(machine("alpha"), 7u), true},
        {"well-known", MsgAddress(machine("alpha"), MsgAddress::Router), true},
        {"empty machine", MsgAddress(machine(""), 7u), false},
        {"machine with slash", MsgAddress(machine("a/b"), 7u), false},
        {"empty name", MsgAddress(machine("alpha"), QString(), group), false},
        {"name with slash", MsgAddress(machine("alpha"), QStringLiteral("a/b"), group), false},
        {"group with slash", MsgAddress(machine("alpha"), name, QStringLiteral("a/b")), false},
        {"name, no group", MsgAddress(machine("alpha"), name, QString()), true},
        {"invalid route", MsgAddress(MsgRoute(), 7u), false},
        {"route, id 0", MsgAddress(route({"alpha", "beta"}), 0u), false},
        {"route, name", MsgAddress(route({"alpha", "beta"}), name, group), true},
        {"attached type", MsgAddress(Quarn::eAddressAttached, 5), false},
        {"routed type", MsgAddress(Quarn::eAddressAttachedRouted, 5), false},
        {"local 0", MsgAddress(Quarn::eAddressLocal, 0), false},
        {"local", MsgAddress(Quarn::eAddressLocal, 5), true},
        {"hub link", MsgAddress(Quarn::eAddressHubLink, 5), true},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(static_cast<bool>(c.address), c.valid) << c.what;
        if (!c.valid) {
            EXPECT_EQ(c.address.type(), Quarn::eAddressInvalid) << c.what;
            EXPECT_EQ(c.address, MsgAddress()) << c.what;
            EXPECT_EQ(c.address.hash(), 0u) << c.what;
        }
    }
    EXPECT_NE(MsgAddress(Quarn::eAddressLocal, 5), MsgAddress(Quarn::eAddressHubLink, 5));
}

TEST(MsgAddress, FormsWithoutAMachineNeedTheContextsMachine)
{
    // Without a context there is no machine of its own to place them on.
    EXPECT_FALSE(MsgAddress(MsgAddress::Manager));
    EXPECT_FALSE(MsgAddress(7u));
    EXPECT_FALSE(MsgAddress(QStringLiteral("dist"), QStringLiteral("g")));
}

TEST(MsgAddress, FormsWithoutAMachineTakeTheContextsMachine)
{
    QuarnTest::HubEnvironment environment;
    ASSERT_TRUE(environment.isValid());

    // A standalone context has no hub to report a machine: the forms follow
    // its empty machine name and stay invalid.
    {
        Context context(Context::eContextStandalone, 0, QStringLiteral("Address Standalone"));
        ASSERT_TRUE(static_cast<bool>(context));
        EXPECT_TRUE(Context::machineName().fullName().isEmpty());
        EXPECT_EQ(MsgAddress(MsgAddress::Router), MsgAddress(Context::machineName(), MsgAddress::Router));
        EXPECT_FALSE(MsgAddress(MsgAddress::Router));
    }

    // An attached context has the machine its hub reported.
    QuarnTest::TestHub hub(QuarnTest::HubEnvironment::SECRET);
    ASSERT_TRUE(hub.isValid());
    environment.usePort(hub.port());
    bool const ran = Context::run(
        [&hub] {
            MachineName const expected(hub.options().machine);
            ASSERT_EQ(Context::machineName(), expected);

            MsgAddress const manager(MsgAddress::Manager);
            EXPECT_EQ(manager.type(), Quarn::eAddressAttached);
            EXPECT_EQ(manager.id(), 1u);
            EXPECT_EQ(manager.machine(), expected);
            EXPECT_EQ(manager, MsgAddress(expected, MsgAddress::Manager));

            MsgAddress const numbered(7u);
            EXPECT_EQ(numbered.machine(), expected);
            EXPECT_EQ(numbered.id(), 7u);

            MsgAddress const named(QStringLiteral("dist"), QStringLiteral("g"));
            EXPECT_EQ(named.machine(), expected);
            EXPECT_EQ(named, MsgAddress(expected, QStringLiteral("dist"), QStringLiteral("g")));
        },
        Context::eContextAttached, Context::eAttachOnce, QStringLiteral("Address Attached"));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(hub.waitForDetaches(1, 10000));
}

TEST(MsgAddress, FieldsAndTypeFollowTheRoute)
{
    MsgAddress const attached(machine("alpha"), MsgAddress::Logger);
    EXPECT_EQ(attached.type(), Quarn::eAddressAttached);
    EXPECT_EQ(attached.id(), 8u);
    EXPECT_EQ(attached.machine(), machine("alpha"));
    EXPECT_EQ(attached.route(), route({"alpha"}));
    EXPECT_TRUE(attached.name().isEmpty());

    MsgAddress const routed(route({"alpha", "beta"}), 7u);
    EXPECT_EQ(routed.type(), Quarn::eAddressAttachedRouted);
    EXPECT_EQ(routed.machine(), machine("beta"));
    EXPECT_EQ(MsgAddress(route({"alpha"}), 7u).type(), Quarn::eAddressAttached);

    MsgAddress const local(Quarn::eAddressLocal, 3);
    EXPECT_TRUE(local.machine().fullName().isEmpty());
    EXPECT_FALSE(local.route());

    MsgAddress const named(machine("alpha"), QStringLiteral("dist"), QStringLiteral("g"));
    EXPECT_EQ(named.id(), 0u);
    EXPECT_EQ(named.name(), QStringLiteral("dist"));
    EXPECT_EQ(named.group(), QStringLiteral("g"));

    MsgAddress cleared = named;
    cleared.clear();
    EXPECT_FALSE(cleared);
    EXPECT_TRUE(named);
}

TEST(MsgAddress, AttachedAndRoutedAddressesCompareByIdAndDestination)
{
    MsgAddress const a(machine("gamma"), 7u);
    EXPECT_EQ(a, MsgAddress(machine("gamma"), 7u));
    EXPECT_EQ(a, MsgAddress(route({"alpha", "beta", "gamma"}), 7u));
    EXPECT_EQ(a, MsgAddress(route({"delta", "gamma"}), 7u));
    EXPECT_NE(a, MsgAddress(machine("gamma"), 8u));
    EXPECT_NE(a, MsgAddress(machine("delta"), 7u));
    EXPECT_EQ(a.hash(), MsgAddress(route({"delta", "gamma"}), 7u).hash());
    EXPECT_EQ(qHash(a), a.hash());

    MsgAddress const named(machine("alpha"), QStringLiteral("dist"), QStringLiteral("g"));
    EXPECT_EQ(named, MsgAddress(machine("alpha"), QStringLiteral("dist"), QStringLiteral("g")));
    EXPECT_NE(named, MsgAddress(machine("alpha"), QStringLiteral("dist"), QStringLiteral("G")));
    EXPECT_NE(named, MsgAddress(machine("alpha"), QStringLiteral("Dist"), QStringLiteral("g")));
    EXPECT_NE(named, MsgAddress(machine("alpha"), QStringLiteral("dist"), QString()));
    EXPECT_NE(named, MsgAddress(machine("beta"), QStringLiteral("dist"), QStringLiteral("g")));

    EXPECT_EQ(MsgAddress(), MsgAddress());
    EXPECT_NE(MsgAddress(), a);
    EXPECT_NE(a, MsgAddress());
    EXPECT_NE(MsgAddress(Quarn::eAddressLocal, 7), a);
}

TEST(MsgAddress, OrderingSortsByTypeMachineIdGroupAndName)
{
    std::map<MsgAddress, int> sorted;
    MsgAddress const ordered[] = {
        MsgAddress(),
        MsgAddress(machine("alpha"), QStringLiteral("b"), QStringLiteral("a")),
        MsgAddress(machine("alpha"), QStringLiteral("a"), QStringLiteral("b")),
        MsgAddress(machine("alpha"), QStringLiteral("b"), QStringLiteral("b")),
        MsgAddress(machine("alpha"), 3u),
        MsgAddress(machine("beta"), 1u),
        MsgAddress(Quarn::eAddressLocal, 1),
        MsgAddress(Quarn::eAddressLocal, 2),
        MsgAddress(Quarn::eAddressHubLink, 1),
        MsgAddress(route({"x", "alpha"}), 1u),
    };
    int const count = static_cast<int>(sizeof ordered / sizeof ordered[0]);
    for (int i = 0; i < count; ++i) {
        EXPECT_FALSE(ordered[i] < ordered[i]) << i;
        for (int j = i + 1; j < count; ++j) {
            EXPECT_TRUE(ordered[i] < ordered[j]) << i << " " << j;
            EXPECT_FALSE(ordered[j] < ordered[i]) << i << " " << j;
        }
        sorted[ordered[i]] = i;
    }
    EXPECT_EQ(static_cast<int>(sorted.size()), count);
}

TEST(MsgAddress, ListFormRoundTrips)
{
    for (MsgAddress const& a :
         {MsgAddress(machine("alpha"), 7u), MsgAddress(machine("alpha"), QStringLiteral("dist"), QString()),
          MsgAddress(machine("alpha"), QStringLiteral("dist"), QStringLiteral("g")),
          MsgAddress(route({"alpha", "beta", "gamma"}), 5u),
          MsgAddress(route({"alpha", "beta"}), QStringLiteral("dist"), QStringLiteral("g")),
          MsgAddress(Quarn::eAddressLocal, 4), MsgAddress(Quarn::eAddressHubLink, 1)}) {
        MsgAddress const back(a.toXml());
        EXPECT_EQ(back, a);
        EXPECT_EQ(back.type(), a.type());
        EXPECT_EQ(back.route(), a.route());
        EXPECT_EQ(back.name(), a.name());
        EXPECT_EQ(back.group(), a.group());
    }

    XmlList const local = MsgAddress(Quarn::eAddressLocal, 4).toXml();
    EXPECT_EQ(local.size(), 3u);
    unsigned int value = 0;
    EXPECT_TRUE(local.get(value, QStringLiteral("Type")));
    EXPECT_EQ(value, 2u);
    EXPECT_TRUE(local.get(value, QStringLiteral("Id")));
    EXPECT_EQ(value, 4u);

    XmlList const invalid = MsgAddress().toXml();
    EXPECT_EQ(invalid.size(), 3u);
    EXPECT_FALSE(MsgAddress(invalid));
}

TEST(MsgAddress, BrokenListFormsGiveTheInvalidAddress)
{
    XmlList wrongName = MsgAddress(machine("alpha"), 7u).toXml();
    wrongName.setObjectName(QStringLiteral("MsgRoute"));
    EXPECT_FALSE(MsgAddress(wrongName));

    XmlList typeFive = MsgAddress(machine("alpha"), 7u).toXml();
    typeFive.set(QStringLiteral("Type"), 5u, XmlList::eSetModify);
    EXPECT_FALSE(MsgAddress(typeFive));

    XmlList noMachine = addressForm(1);
    noMachine.set(QStringLiteral("Id"), 7u, XmlList::eSetModify);
    EXPECT_FALSE(MsgAddress(noMachine));

    XmlList emptyName = MsgAddress(machine("alpha"), 7u).toXml();
    emptyName.set(QStringLiteral("Name"), QString(), XmlList::eSetModify);
    EXPECT_FALSE(MsgAddress(emptyName));

    XmlList noRoute = addressForm(4);
    noRoute.set(QStringLiteral("Id"), 7u, XmlList::eSetModify);
    EXPECT_FALSE(MsgAddress(noRoute));

    XmlList localZero = addressForm(2);
    EXPECT_FALSE(MsgAddress(localZero));

    // A routed form whose route has one hop reads as an attached address.
    XmlList shortRoute = addressForm(4);
    shortRoute.set(QStringLiteral("Id"), 7u, XmlList::eSetModify);
    shortRoute.set(QStringLiteral("Route"), route({"alpha"}).toXml(), XmlList::eSetModify);
    MsgAddress const attached(shortRoute);
    EXPECT_EQ(attached.type(), Quarn::eAddressAttached);
    EXPECT_EQ(attached, MsgAddress(machine("alpha"), 7u));
}

TEST(MsgAddress, ReturnAddressOfAnAttachedDestination)
{
    MsgAddress const destination(machine("alpha"), 3u);
    MsgAddress const source(machine("beta"), 7u);
    EXPECT_EQ(destination.returnAddress(source, 0), source);
    EXPECT_EQ(destination.returnAddress(source, 1), source);
    EXPECT_FALSE(destination.returnAddress(source, 2));
    EXPECT_FALSE(destination.returnAddress(MsgAddress(), 0));
}

TEST(MsgAddress, ReturnAddressOfARoutedDestinationReversesTheRoute)
{
    MsgAddress const destination(route({"X", "Y", "Z"}), 3u);
    MsgAddress const back = destination.returnAddress(MsgAddress(machine("S"), 7u), 0);
    EXPECT_EQ(back.type(), Quarn::eAddressAttachedRouted);
    EXPECT_EQ(back.id(), 7u);
    EXPECT_EQ(hopsOf(back.route()), QStringList({"Y", "X", "S"}));

    MsgAddress const byName =
        destination.returnAddress(MsgAddress(machine("S"), QStringLiteral("dist"), QStringLiteral("g")), 5);
    EXPECT_EQ(byName.name(), QStringLiteral("dist"));
    EXPECT_EQ(byName.group(), QStringLiteral("g"));
    EXPECT_EQ(hopsOf(byName.route()), QStringList({"Y", "X", "S"}));

    // The source's machine lies on the route: the route cannot be turned.
    MsgAddress const loop = destination.returnAddress(MsgAddress(machine("Y"), 7u), 0);
    EXPECT_EQ(loop.type(), Quarn::eAddressAttached);
    EXPECT_EQ(loop.id(), 7u);
    EXPECT_TRUE(loop.machine().fullName().isEmpty());
    EXPECT_FALSE(MsgAddress(loop.binary()));
}

TEST(MsgAddress, AddressesKeyHashTables)
{
    QSet<MsgAddress> set;
    set.insert(MsgAddress(machine("alpha"), 7u));
    set.insert(MsgAddress(route({"beta", "alpha"}), 7u));
    set.insert(MsgAddress(machine("alpha"), QStringLiteral("dist"), QStringLiteral("g")));
    EXPECT_EQ(set.size(), 2);
}
