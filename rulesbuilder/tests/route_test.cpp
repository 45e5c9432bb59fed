/*
 * Builds routes from parsed mover hops and pins down how a route counts, compares and empties
 * itself. The fixture's helper makes one hop from a fixed mover element, and the tests vary just
 * its identifier and destination. The first hop supplies the route's mover identifier, and the
 * last test follows one hop's schedule into the route.
 */
#include "rulesbuilder/networkparams.h"
#include "rulesbuilder/route.h"

#include "rulesbuilder/compiler.h"

#include <QDomDocument>

#include <gtest/gtest.h>

namespace {

// Routes made of hops read from a mover element without a schedule.
class RouteTest : public ::testing::Test {
protected:
    // Each call parses the element afresh, so a test can hold hops that differ in nothing but
    // identifier and destination.
    NetworkParams hop(int id, QString const& destination)
    {
        QDomDocument document;
        document.setContent(QStringLiteral("<Node type=\"DataMover\" name=\"Continuous\">"
                                           "<HasSchedule value=\"False\"/>"
                                           "<ScheduleFile><Details filename=\"/saves/night.sch\"/></ScheduleFile>"
                                           "</Node>"));
        return NetworkParams(document.documentElement(), 1, QDomElement(), id, Quarn::MachineName("A@a"),
                             Quarn::MachineName(destination), mtPolicies, &mCompiler);
    }

    QList<Policy*> mtPolicies;
    Compiler mCompiler{1};
};

} // namespace

TEST_F(RouteTest, DefaultRoutesAndCopies)
{
    Route const first;
    Route const second;
    EXPECT_FALSE(first.isValid());
    EXPECT_EQ(first.moverId(), 0);
    EXPECT_EQ(first.size(), 0);
    EXPECT_TRUE(first == second);
    // Copying sets the valid flag even when the source lacks it, so copy differs from first
    // although neither has a hop.
    Route const copy(first);
    EXPECT_TRUE(copy.isValid());
    EXPECT_TRUE(first != copy);
    EXPECT_EQ(copy.size(), 0);
}

TEST_F(RouteTest, HopsNodesAndMoverIds)
{
    Route route;
    route.addHop(hop(7, QStringLiteral("M@m")));
    route.addHop(hop(9, QStringLiteral("R@r")));
    EXPECT_TRUE(route.isValid());
    EXPECT_EQ(route.moverId(), 7);
    EXPECT_EQ(route.size(), 2);
    EXPECT_EQ(route.node(0).fullName(), QStringLiteral("M@m"));
    EXPECT_EQ(route.node(1).fullName(), QStringLiteral("R@r"));
    // An index past the end, a negative one and an empty route all give a node with an empty name,
    // so callers need no range check first.
    EXPECT_EQ(route.node(2).fullName(), QString());
    EXPECT_EQ(route.node(-1).fullName(), QString());
    EXPECT_EQ(route.lastNode().fullName(), QStringLiteral("R@r"));
    EXPECT_EQ(Route().node(0).fullName(), QString());
    EXPECT_EQ(Route().lastNode().fullName(), QString());

    Route const fromHop(hop(7, QStringLiteral("M@m")));
    EXPECT_TRUE(fromHop.isValid());
    EXPECT_EQ(fromHop.moverId(), 7);
    EXPECT_EQ(fromHop.size(), 1);

    // Removing the last hop keeps the first identifier and the flag.
    route.removeLastHop();
    // The third removal finds the route already empty and changes nothing.
    route.removeLastHop();
    route.removeLastHop();
    EXPECT_EQ(route.size(), 0);
    EXPECT_EQ(route.moverId(), 7);
    EXPECT_TRUE(route.isValid());
    EXPECT_EQ(route.lastNode().fullName(), QString());
}

TEST_F(RouteTest, EqualityComparesHopsAndOptionallyTheFirstMover)
{
    Route a(hop(2, QStringLiteral("M@m")));
    a.addHop(hop(4, QStringLiteral("R@r")));
    Route b(hop(5, QStringLiteral("M@m")));
    b.addHop(hop(4, QStringLiteral("R@r")));
    // The routes differ in their first mover alone, 2 against 5. Plain equality counts that
    // difference, while equals with true skips it.
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(a.equals(b, true));

    Route c(hop(2, QStringLiteral("M@m")));
    c.addHop(hop(4, QStringLiteral("S@s")));
    EXPECT_FALSE(a.equals(c, true));
    // A shorter route with the same beginning is still unequal, so the number of hops counts too.
    Route d(hop(2, QStringLiteral("M@m")));
    EXPECT_FALSE(a.equals(d, true));
    // Here the source is valid already, so the copy matches it.
    EXPECT_TRUE(Route(a) == a);
}

// A schedule file kept while the hop has no schedule does not enter the route.
TEST_F(RouteTest, HopWithoutScheduleHasAnEmptySchedule)
{
    NetworkParams const params = hop(2, QStringLiteral("M@m"));
    EXPECT_FALSE(params.hasSchedule());
    EXPECT_EQ(params.scheduleFile(), QStringLiteral("/saves/night.sch"));
    Route const route(params);
    ASSERT_EQ(route.hops().size(), 1);
    EXPECT_EQ(route.hops().first().msSchedule, QString());
}
