// Editing the graph as the canvas does: landing-zone checks and drops,
// hand-drawn connections, paste, arrow-key and drag moves, select all,
// deletion by kind, connection removal, the move limit and group files.

#include "ui/workspacegraph.h"

#include "ui/tests/graphtesthelpers.h"

#include "rulesbuilder/tests/rulesbuildertest.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace GraphTest;
using RulesBuilderTest::HomeEnvironment;
using RulesBuilderTest::writeText;

namespace {

// The empty name means the drawing without sections, whose nodes hang directly from the root.
// Given to nodeCount() it also counts the nodes inside sections, as the paste test shows.
QString const FLAT = QString();
QString const S = QStringLiteral("s");

// The name, the type and the inner text go into the XML as they are, without escaping, so they
// must not hold characters that are special there.
QByteArray node(int id, char const* type, char const* name, int x, int y, QByteArray const& inner = {})
{
    return QByteArray("<Node type=\"") + type + "\" name=\"" + name + "\"><Id value=\"" + QByteArray::number(id) +
           "\"/><Coords x=\"" + QByteArray::number(x) + "\" y=\"" + QByteArray::number(y) + "\"/>" + inner + "</Node>";
}

// One end of a connection. The host holds the "from" end with the id of the attached node, and the
// attached node holds the "to" end with the id of its host. Host 1 with mover 2 therefore needs
// link("from", 2) in node 1 and link("to", 1) in node 2.
QByteArray link(char const* direction, int id, char const* type = "Flow")
{
    return QByteArray("<Connection type=\"") + type + "\" direction=\"" + direction + "\" id=\"" +
           QByteArray::number(id) + "\"><Connect from=\"east\" to=\"west\"/></Connection>";
}

// The defaults describe a free zone that takes one DataMover, 64 to the right of its node and at
// the same height: a node at (16, 16) offers the place (80, 16). Some tests fill the fields by
// position, so their order matters.
struct Zone {
    char const* mpcType = "Flow";
    char const* mpcAccepts = "DataMover";
    // The number of nodes the zone already holds. At 1 the zone is taken, unless mbMulti is set.
    int miCount = 0;
    bool mbMulti = false;
    bool mbFirstColumn = false;
    int miX = 64;
    int miY = 0;
};

// The accepted type is written twice, as the type of the rules and as their one entry, so a zone
// built here never accepts two kinds.
QByteArray zone(Zone const& z)
{
    return QByteArray("<LandingZone type=\"") + z.mpcType + "\" paintType=\"true\" count=\"" +
           QByteArray::number(z.miCount) + "\" multiconnect=\"" + (z.mbMulti ? "true" : "false") + "\"><Offset x=\"" +
           QByteArray::number(z.miX) + "\" y=\"" + QByteArray::number(z.miY) +
           "\"/><Connect from=\"east\" to=\"west\"/><Rules type=\"" + z.mpcAccepts + "\" firstColumnOnly=\"" +
           (z.mbFirstColumn ? "true" : "false") + "\"><Entry type=\"" + z.mpcAccepts + "\"/></Rules></LandingZone>";
}

// A template has neither an id nor coordinates, because the graph assigns both when the node is
// dropped. The default name M is the one that the checks for a duplicate in the row look for.
QDomDocument nodeTemplate(char const* type, char const* name = "M", QByteArray const& inner = {})
{
    return parse(QByteArray("<Node type=\"") + type + "\" name=\"" + name + "\">" + inner + "</Node>");
}

// Holds a graph loaded from XML text. The text goes through a file because load() takes a path. A
// constructor cannot use the ASSERT macros, so the outcome is kept and the tests ask for it
// through loaded() before they go on.
class Graph {
public:
    explicit Graph(QByteArray const& text)
    {
        QString const path = mDir.filePath(QStringLiteral("g.dfl"));
        mbLoaded = writeText(path, text) && moGraph.load(path);
    }
    WorkspaceGraph& operator*() { return moGraph; }
    WorkspaceGraph* operator->() { return &moGraph; }
    bool loaded() const { return mbLoaded; }
    // Gives a null element when no node has the id, which the deletion tests use as proof that a
    // node is gone. A QDomElement refers to the node in the document and is no copy: a change made
    // through it changes the graph.
    QDomElement at(int id)
    {
        QDomElement element;
        moGraph.findNodeById(id, element);
        return element;
    }
    void select(QList<int> const& ids, QString const& section)
    {
        // Starts from an empty selection, so the ids given are the whole selection afterwards, and
        // an empty list selects nothing.
        moGraph.clearSelection(section);
        for (int id : ids)
            ASSERT_TRUE(moGraph.selectNodeAt(nodeCoords(at(id)) + QPoint(1, 1), true, section)) << id;
    }

private:
    QTemporaryDir mDir;
    WorkspaceGraph moGraph;
    bool mbLoaded = false;
};

// Gives the connections in document order, for example "to:1,from:3", or an empty string when
// there are none. Only direct children count, so connections nested deeper are not listed.
QString links(QDomElement const& node)
{
    QStringList text;
    for (QDomElement c = node.firstChildElement(QStringLiteral("Connection")); !c.isNull();
         c = c.nextSiblingElement(QStringLiteral("Connection")))
        text.append(c.attribute(QStringLiteral("direction")) + QLatin1Char(':') + c.attribute(QStringLiteral("id")));
    return text.join(QLatin1Char(','));
}

// The policy becomes part of the element's name as well as its policyname: box("P") makes an
// element called PolicyCheckBoxP. The policy must therefore consist of characters that an element
// name allows.
QByteArray box(char const* policy, char const* value = "Checked")
{
    return QByteArray("<PolicyCheckBox") + policy + " type=\"QCheckBox\" value=\"" + value + "\" policyname=\"" +
           policy + "\"/>";
}

} // namespace

// -- landing zones and drops -------------------------------------------------------------------

TEST(GraphDrops, LandingZoneChecksTable)
{
    // The node src stands at (16, 16), and mtOthers holds the nodes placed beside it. miX is the
    // column to be checked, and miY is the height expected after the check.
    struct Case {
        char const* mpcName;
        Zone moZone;
        int miX;
        QByteArray mtOthers;
        bool mbAllowRowDuplicates;
        char const* mpcKind;
        bool mbAccepted;
        int miY;
    };
    Zone firstColumn;
    firstColumn.mbFirstColumn = true;
    Zone taken;
    taken.miCount = 1;
    Zone takenMulti = taken;
    takenMulti.mbMulti = true;
    // A node covering the place pushes the landing down by 48: one gives 16 + 48 = 64, two give
    // 112. In the first row it is src itself that covers column 16, so the height there is 64 as
    // well. A refused check leaves the height at 16.
    std::vector<Case> const cases = {
        {"first column only, in the first column", firstColumn, 16, {}, true, "DataMover", true, 64},
        {"first column only, second column", firstColumn, 48, {}, true, "DataMover", false, 16},
        {"wrong kind", Zone{}, 80, {}, true, "MirrorDestination", false, 16},
        {"taken", taken, 80, {}, true, "DataMover", false, 16},
        {"taken but multiconnect", takenMulti, 80, {}, true, "DataMover", true, 16},
        {"same name in the row", Zone{}, 80, node(7, "DataMover", "M", 300, 16), false, "DataMover", false, 16},
        {"same name in the row allowed", Zone{}, 80, node(7, "DataMover", "M", 300, 16), true, "DataMover", true, 16},
        {"covered once", Zone{}, 80, node(7, "DataMover", "X", 80, 16), true, "DataMover", true, 64},
        {"covered twice", Zone{}, 80, node(7, "DataMover", "X", 80, 16) + node(8, "DataMover", "X", 80, 64), true,
         "DataMover", true, 112},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mpcName);
        Graph graph("<root>" + node(1, "ResourceNode", "src", 16, 16, zone(c.moZone)) + c.mtOthers + "</root>");
        ASSERT_TRUE(graph.loaded());
        // A selected node covers a zone as well as any other.
        graph->selectAll(FLAT);
        // The height goes in by reference and comes back as the place where the node would land,
        // so it is set anew for every case.
        int y = 16;
        QDomElement const landing = graph.at(1).firstChildElement(QStringLiteral("LandingZone"));
        EXPECT_EQ(graph->checkLandingZone(landing, c.miX, y, FLAT, QLatin1String(c.mpcKind), QStringLiteral("M"),
                                          c.mbAllowRowDuplicates, false),
                  c.mbAccepted);
        EXPECT_EQ(y, c.miY);
    }
}

TEST(GraphDrops, DropsOnNodesAndZones)
{
    // In list mode an empty scope takes the first node wherever it lands.
    WorkspaceGraph empty;
    // The section has to exist first; a drop into an unknown one is refused, as a later test
    // shows.
    ASSERT_TRUE(empty.addSection(S));
    // addNode() returns the index of the new node within its section, so the first one gives 0.
    // The point (500, 500) is ignored and the node is put at (16, 16).
    EXPECT_EQ(empty.addNode(nodeTemplate("ResourceNode", "src", zone(Zone{})), QPoint(500, 500), true, true, false, S),
              0);
    EXPECT_EQ(empty.nodePosition(0, S), QPoint(16, 16));

    // Node b has a taken zone at its own height and a free one 48 below, so a drop on b succeeds
    // only if the second zone is considered.
    Zone second;
    second.miY = 48;
    Zone taken;
    taken.miCount = 1;
    Graph graph("<root>" + node(1, "ResourceNode", "a", 16, 16, zone(Zone{})) +
                node(2, "ResourceNode", "b", 16, 200, zone(taken) + zone(second)) + "</root>");
    ASSERT_TRUE(graph.loaded());
    int const last = graph->lastNodeId();
    // Outside list mode only the first zone counts: b's is taken.
    EXPECT_EQ(graph->addNode(nodeTemplate("DataMover"), QPoint(20, 210), false, true, false, FLAT), -1);
    // The refused drop has not used up an id, which the next check relies on when it expects last
    // + 1.
    EXPECT_EQ(graph->lastNodeId(), last);
    // A drop on a's icon lands on its zone.
    EXPECT_EQ(graph->addNode(nodeTemplate("DataMover"), QPoint(20, 20), false, true, false, FLAT), 2);
    int const id = last + 1;
    // The new node is the only one selected after the drop.
    EXPECT_EQ(graph->selectionIds(FLAT), QList<int>{id});
    EXPECT_EQ(nodeCoords(graph.at(id)), QPoint(80, 16));
    // Both ends are written: the mover names its host, and the host names the mover.
    EXPECT_EQ(links(graph.at(id)), QStringLiteral("to:1"));
    EXPECT_EQ(links(graph.at(1)), QStringLiteral("from:%1").arg(id));
    QDomElement const connection = graph.at(id).firstChildElement(QStringLiteral("Connection"));
    // The connection takes its type, its paintType and its Connect element from the landing zone
    // that accepted the node.
    EXPECT_EQ(connection.attribute(QStringLiteral("type")), QStringLiteral("Flow"));
    EXPECT_EQ(connection.attribute(QStringLiteral("paintType")), QStringLiteral("true"));
    EXPECT_EQ(tree(connection.firstChildElement()), tree(QByteArray("<Connect from=\"east\" to=\"west\"/>")));
    // The host counts the node it has taken, so this zone of one place is now full.
    EXPECT_EQ(graph.at(1).firstChildElement(QStringLiteral("LandingZone")).attribute(QStringLiteral("count")),
              QStringLiteral("1"));
    EXPECT_EQ(graph->nodeCount(FLAT), 3);

    // A second drop on a zone that takes many lands below the first, which
    // is still selected.
    Zone many;
    many.mbMulti = true;
    Graph multi("<root><Section id=\"s\">" + node(1, "ResourceNode", "a", 16, 16, zone(many)) + "</Section></root>");
    ASSERT_TRUE(multi.loaded());
    // The first mover lands at (80, 16) and covers the zone, so the place moves down by 48 to (80,
    // 64). The second point, (85, 68), lies on that new place.
    EXPECT_EQ(multi->addNode(nodeTemplate("DataMover"), QPoint(85, 20), true, true, false, S), 1);
    EXPECT_EQ(multi->addNode(nodeTemplate("DataMover"), QPoint(85, 68), true, true, false, S), 2);
    EXPECT_EQ(multi->nodePosition(1, S), QPoint(80, 16));
    EXPECT_EQ(multi->nodePosition(2, S), QPoint(80, 64));
}

TEST(GraphDrops, ListModeLinesAndGroupZones)
{
    // The group zone lies 64 below its node and not beside it: for g at (16, 300) that is (16,
    // 364). It takes any number of members.
    Zone group;
    group.mpcType = "Group";
    group.mbMulti = true;
    group.miX = 0;
    group.miY = 64;
    // The two sections differ in one respect that matters for the first line: in a, node X stands
    // on the zone at (80, 16), while in b the same place is free. If nodes of another section
    // counted, b would be pushed down as well.
    QByteArray const sectionA = "<Section id=\"a\">" + node(1, "ResourceNode", "src", 16, 16, zone(Zone{})) +
                                node(2, "DataMover", "X", 80, 16) + "</Section>";
    QByteArray const sectionB = "<Section id=\"b\">" + node(3, "ResourceNode", "src", 16, 16, zone(Zone{})) +
                                node(4, "ResourceGroup", "g", 16, 300, zone(group)) + "</Section>";
    Graph graph("<root>" + sectionA + sectionB + "</root>");
    ASSERT_TRUE(graph.loaded());
    // Each section's own nodes decide the pushing down.
    QList<ConnectionLine> const a =
        graph->allLandingZoneLines(QStringLiteral("DataMover"), QStringLiteral("M"), true, false, QStringLiteral("a"));
    ASSERT_EQ(a.size(), 1);
    EXPECT_EQ(a.first().moLandingPoint, QPoint(80, 64));
    // The line starts 35 to the right of and 16 below the coordinates of src, which are (16, 16).
    EXPECT_EQ(a.first().moFrom, QPoint(51, 32));
    EXPECT_TRUE(a.first().mbShowLogic);
    QList<ConnectionLine> const b =
        graph->allLandingZoneLines(QStringLiteral("DataMover"), QStringLiteral("M"), true, false, QStringLiteral("b"));
    // Both zones in b accept a DataMover, so the group zone offers a line too.
    ASSERT_EQ(b.size(), 2);
    EXPECT_EQ(b.at(0).moLandingPoint, QPoint(80, 16));
    EXPECT_EQ(b.at(1).moLandingPoint, QPoint(16, 364));
    EXPECT_TRUE(graph->allLandingZoneLines(QStringLiteral("DataMover"), QString(), true, false, QStringLiteral("none"))
                    .isEmpty());
    // The drop lands where the line was shown.
    EXPECT_EQ(graph->addNode(nodeTemplate("DataMover"), QPoint(85, 70), true, true, false, QStringLiteral("a")), 2);
    EXPECT_EQ(nodeCoords(graph->nodeAt(2, QStringLiteral("a"))), QPoint(80, 64));
    // A drop on a group zone makes a member: no index, no count.
    int const total = graph->nodeCount(FLAT);
    // Here -1 does not mean a refusal: a group member has no index in the section. The Group
    // element checked below is what tells the two outcomes apart.
    EXPECT_EQ(graph->addNode(nodeTemplate("DataMover"), QPoint(20, 370), true, true, false, QStringLiteral("b")), -1);
    EXPECT_EQ(graph->nodeCount(QStringLiteral("b")), 2);
    EXPECT_EQ(graph->nodeCount(FLAT), total);
    // The members are kept in a Group element directly under the root and not in section b. Its
    // ParentId is the id of the group's head.
    QDomElement const members = graph->document().documentElement().lastChildElement(QStringLiteral("Group"));
    ASSERT_FALSE(members.isNull());
    EXPECT_EQ(members.attribute(QStringLiteral("ParentId")), QStringLiteral("4"));
    EXPECT_EQ(members.elementsByTagName(QStringLiteral("Node")).count(), 1);
}

TEST(GraphDrops, ASectionThatIsNotThereChangesNothing)
{
    Graph graph("<root><Section id=\"a\">" + node(1, "ResourceNode", "src", 16, 16, zone(Zone{})) +
                "</Section></root>");
    ASSERT_TRUE(graph.loaded());
    // The tree and the last id are both kept, because a refused call could leave the document
    // alone and still use up an id, or create the section that it did not find.
    std::string const before = tree(graph->document());
    int const last = graph->lastNodeId();
    QString const none = QStringLiteral("none");
    EXPECT_EQ(graph->addNode(nodeTemplate("DataMover"), QPoint(20, 20), true, true, false, none), -1);
    EXPECT_EQ(graph->addNode(nodeTemplate("DataMover"), QPoint(20, 20), false, true, false, none), -1);
    EXPECT_EQ(graph->addNode(nodeTemplate("DataMover"), QPoint(400, 400), false, true, false, none), -1);
    EXPECT_EQ(graph->dropOnNode(nodeTemplate("DataMover"), QPoint(20, 20), none), -1);
    EXPECT_EQ(graph->dropOnLandingZone(nodeTemplate("DataMover"), QPoint(85, 20), true, false, none), -1);
    // A clone is pasted and not the node itself, since an element is only a reference into the
    // document that must stay unchanged.
    EXPECT_TRUE(graph->pasteNodes({graph.at(1).cloneNode(true).toElement()}, none).isEmpty());
    // The empty name is refused as well, because this drawing has sections and the pasted nodes
    // would belong to none of them.
    EXPECT_TRUE(graph->pasteNodes({graph.at(1).cloneNode(true).toElement()}, FLAT).isEmpty());
    EXPECT_EQ(tree(graph->document()), before);
    EXPECT_EQ(graph->lastNodeId(), last);
    EXPECT_EQ(graph->nodeCount(FLAT), 1);
}

// -- connecting by hand --------------------------------------------------------------------------

TEST(GraphConnect, HandDrawnConnections)
{
    // The nodes are chosen for one refusal or success each: src accepts movers, node 2 accepts a
    // MirrorDestination, node 3 stands too close to src, and node 4 has no zone at all. Node 5
    // serves for the checks in the reverse direction.
    Graph graph("<root>" + node(1, "ResourceNode", "src", 16, 16, zone(Zone{}) + zone(Zone{})) +
                node(2, "DataMover", "M", 200, 16, zone(Zone{"Back", "MirrorDestination"})) +
                node(3, "DataMover", "M", 32, 200, zone(Zone{})) + node(4, "DataMover", "bare", 300, 300) +
                node(5, "MirrorDestination", "m", 400, 16) + "</root>");
    ASSERT_TRUE(graph.loaded());
    // Nothing selected, two selected, nothing at the point.
    EXPECT_FALSE(graph->connectSelectedTo(QPoint(210, 20), FLAT));
    graph.select({1, 3}, FLAT);
    // Exactly one node must be selected, as the connection has a single starting point.
    EXPECT_FALSE(graph->connectSelectedTo(QPoint(210, 20), FLAT));
    graph.select({1}, FLAT);
    EXPECT_FALSE(graph->connectSelectedTo(QPoint(600, 600), FLAT));
    // A target without a landing zone, and one only 16 pixels to the right.
    EXPECT_FALSE(graph->connectSelectedTo(QPoint(310, 310), FLAT));
    // Node 3 stands at 32 and src at 16. The check and the connection itself have to agree, so
    // both are called.
    EXPECT_FALSE(graph->canConnectSelectedTo(QPoint(40, 210), FLAT));
    EXPECT_FALSE(graph->connectSelectedTo(QPoint(40, 210), FLAT));
    // The refused attempts have left no half of a connection on either side.
    EXPECT_EQ(links(graph.at(1)), QString());
    EXPECT_EQ(links(graph.at(3)), QString());

    EXPECT_TRUE(graph->canConnectSelectedTo(QPoint(210, 20), FLAT));
    // The direction counts: src has a zone for a DataMover, but the zone of node 2 takes only a
    // MirrorDestination, so src cannot hang from it.
    EXPECT_FALSE(graph->canConnectToSelected(QPoint(210, 20), FLAT));
    EXPECT_TRUE(graph->connectSelectedTo(QPoint(210, 20), FLAT));
    EXPECT_EQ(links(graph.at(1)), QStringLiteral("from:2"));
    EXPECT_EQ(links(graph.at(2)), QStringLiteral("to:1"));
    QDomElement const outgoing = graph.at(1).firstChildElement(QStringLiteral("Connection"));
    EXPECT_EQ(tree(outgoing), tree(QByteArray("<Connection type=\"Flow\" direction=\"from\" id=\"2\">"
                                              "<Connect from=\"east\" to=\"west\"/></Connection>")));
    // Each end takes its type from a zone of its own node, so the two ends differ here: Flow at
    // src and Back at the mover.
    EXPECT_EQ(graph.at(2).firstChildElement(QStringLiteral("Connection")).attribute(QStringLiteral("type")),
              QStringLiteral("Back"));
    // Of the two equal zones of src, the first is the one that is used and counted.
    EXPECT_EQ(graph.at(1).firstChildElement(QStringLiteral("LandingZone")).attribute(QStringLiteral("count")),
              QStringLiteral("1"));
    EXPECT_FALSE(graph->connectSelectedTo(QPoint(210, 20), FLAT)) << "already connected";
    EXPECT_FALSE(graph->canConnectSelectedTo(QPoint(210, 20), FLAT));
    // The reverse checks and the template checks.
    graph.select({5}, FLAT);
    // With node 5 selected the question is turned round: the node at the point is the host, and
    // its Back zone takes the MirrorDestination.
    EXPECT_TRUE(graph->canConnectToSelected(QPoint(210, 20), FLAT));
    EXPECT_TRUE(graph->nodeAtAcceptsTemplate(nodeTemplate("MirrorDestination"), QPoint(210, 20), FLAT));
    EXPECT_FALSE(graph->nodeAtAcceptsTemplate(nodeTemplate("DataMover"), QPoint(210, 20), FLAT));
    // Here the template is the host, so its own zones decide. Without a zone, or with no node at
    // the point, the answer is no.
    EXPECT_TRUE(graph->templateAcceptsNodeAt(nodeTemplate("ResourceNode", "x", zone(Zone{})), QPoint(210, 20), FLAT));
    EXPECT_FALSE(graph->templateAcceptsNodeAt(nodeTemplate("ResourceNode", "x"), QPoint(210, 20), FLAT));
    EXPECT_FALSE(graph->templateAcceptsNodeAt(nodeTemplate("ResourceNode", "x", zone(Zone{})), QPoint(700, 700), FLAT));
}

// -- pasting -------------------------------------------------------------------------------------------

TEST(GraphPaste, FreshIdsKeptConnectionsAndOneShift)
{
    // The copy of the schedule is written below the saves folder of this home, so the test needs
    // one of its own.
    HomeEnvironment home;
    QString const schedule = home.saves() + QStringLiteral("/own.sch");
    ASSERT_TRUE(QDir().mkpath(home.saves()));
    ASSERT_TRUE(writeText(schedule, "<schedule/>"));
    QByteArray const scheduled =
        "<HasSchedule value=\"True\"/><ScheduleFile><Details filename=\"" + schedule.toUtf8() + "\"/></ScheduleFile>";
    // A chain of A, B and C, of which only A and B are copied. The link from B to C thus leads out
    // of the copied set. C is the lowest node, at 140, which sets the height of the pasted ones.
    Graph graph("<root><CanvasSize x=\"800\" y=\"600\"/><Section id=\"s\">" +
                node(1, "ResourceNode", "A", 16, 100, link("from", 2)) +
                node(2, "DataMover", "B", 80, 100, link("to", 1) + link("from", 3) + scheduled) +
                node(3, "MirrorDestination", "C", 144, 140, link("to", 2)) + "</Section></root>");
    ASSERT_TRUE(graph.loaded());
    int const last = graph->lastNodeId();
    // Clones are needed because pasting gives its nodes new ids and places, and the elements
    // returned by at() are the graph's own.
    QList<QDomElement> const copies = {graph.at(1).cloneNode(true).toElement(),
                                       graph.at(2).cloneNode(true).toElement()};
    QList<QDomElement> const pasted = graph->pasteNodes(copies, S);
    ASSERT_EQ(pasted.size(), 2);
    int const a = nodeElementId(pasted.at(0));
    int const b = nodeElementId(pasted.at(1));
    EXPECT_EQ(a, last + 1);
    EXPECT_EQ(b, last + 2);
    // The link between the two copies now holds the new ids. The link of B to node 3 is gone, as
    // node 3 was not among the copies.
    EXPECT_EQ(links(pasted.at(0)), QStringLiteral("from:%1").arg(b));
    EXPECT_EQ(links(pasted.at(1)), QStringLiteral("to:%1").arg(a));
    // Both moved alike: the topmost lands 96 below the section's lowest node.
    EXPECT_EQ(nodeCoords(pasted.at(0)), QPoint(16, 140 + 96));
    // Both copies came from height 100 and moved down by 136 to 236. Their columns stay at 16 and
    // 80, so the layout of the pair is kept.
    EXPECT_EQ(nodeCoords(pasted.at(1)), QPoint(80, 140 + 96));
    EXPECT_EQ(graph->nodeCount(S), 5);
    EXPECT_EQ(graph->nodeCount(FLAT), 5);
    // The pasted mover has its own copy of the schedule.
    QString const own = graph->scheduleFileForNode(b);
    // The file is named after the id of the new node, so the original and its copy can be changed
    // apart from each other.
    EXPECT_EQ(own, home.saves() + QStringLiteral("/schedules/schedule%1.sch").arg(b));
    EXPECT_EQ(fileBytes(own), QByteArray("<schedule/>"));
    EXPECT_EQ(graph->scheduleFileForNode(2), schedule);

    // Nodes that overlap nothing keep their places.
    QDomElement far = graph.at(3).cloneNode(true).toElement();
    // The place lies inside the canvas of 800 by 600 and away from the other nodes, so the rule of
    // 96 below the lowest node does not come into play.
    setNodeCoords(far, 600, 500);
    QList<QDomElement> const alone = graph->pasteNodes({far}, S);
    ASSERT_EQ(alone.size(), 1);
    EXPECT_EQ(nodeCoords(alone.first()), QPoint(600, 500));
    // The link of this copy led to node 2, which was not pasted with it, so it is dropped.
    EXPECT_EQ(links(alone.first()), QString());
}

// -- moves and select all ------------------------------------------------------------------------------

TEST(GraphMoves, ArrowKeyLimitsTable)
{
    int const width = 400;
    int const height = 300;
    // One arrow-key move: the key picks the method, the step is in pixels, and mbAllowed is the
    // expected answer for the test move and the real one.
    struct Case {
        char const* mpcName;
        QByteArray mtNodes;
        QList<int> mtSelected;
        char mcKey;
        int miStep;
        bool mbAllowed;
    };
    // The mover must stay at least 64 to the right of its host, here at 164 or more: a step of 48
    // to the left gives 152 and is refused. The host must stay 32 left of its mover: 100 + 68 =
    // 168 still fits, 172 does not.
    QByteArray const chained =
        node(1, "ResourceNode", "a", 100, 100, link("from", 2)) + node(2, "DataMover", "b", 200, 300, link("to", 1));
    // The limits apply to the coordinates of a node, and the limit itself is allowed. At the
    // right, 348 + 32 = 380 is just 400 - 20, while 349 + 32 is one too many. At the bottom, 232 +
    // 48 = 280 fits and 281 does not. In the row of the pair, the second node lands where the
    // first one stood, which is no collision because both move.
    std::vector<Case> const cases = {
        {"up to 20", node(1, "DataMover", "a", 100, 40), {1}, 'u', 20, true},
        {"up past 20", node(1, "DataMover", "a", 100, 40), {1}, 'u', 48, false},
        {"right to width - 20", node(1, "DataMover", "a", width - 52, 100), {1}, 'r', 32, true},
        {"right past width - 20", node(1, "DataMover", "a", width - 51, 100), {1}, 'r', 32, false},
        {"down to height - 20", node(1, "DataMover", "a", 100, height - 68), {1}, 'd', 48, true},
        {"down past height - 20", node(1, "DataMover", "a", 100, height - 67), {1}, 'd', 48, false},
        {"left to 20", node(1, "DataMover", "a", 68, 100), {1}, 'l', 48, true},
        {"down onto a neighbour",
         node(1, "DataMover", "a", 100, 100) + node(2, "DataMover", "b", 100, 200),
         {1},
         'd',
         96,
         false},
        {"side by side to the left",
         node(1, "DataMover", "a", 100, 100) + node(2, "DataMover", "b", 132, 100),
         {1, 2},
         'l',
         32,
         true},
        {"closer than 64 to the host's right", chained, {2}, 'l', 48, false},
        {"the same step vertically", chained, {2}, 'u', 48, true},
        {"the host up to 32 left of its mover", chained, {1}, 'r', 68, true},
        {"the host past it", chained, {1}, 'r', 72, false},
        {"nothing selected", node(1, "DataMover", "a", 30, 30), {}, 'u', 48, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mpcName);
        Graph graph("<root>" + c.mtNodes + "</root>");
        ASSERT_TRUE(graph.loaded());
        graph.select(c.mtSelected, FLAT);
        // The test move and the real move go through the same call, so they cannot drift apart in
        // their arguments. Up and left need no canvas size, as their limit is counted from 0.
        auto const move = [&](bool testOnly) {
            switch (c.mcKey) {
            case 'u':
                return graph->moveSelectionUp(c.miStep, testOnly, FLAT);
            case 'd':
                return graph->moveSelectionDown(c.miStep, height, testOnly, FLAT);
            case 'l':
                return graph->moveSelectionLeft(c.miStep, testOnly, FLAT);
            default:
                return graph->moveSelectionRight(c.miStep, width, testOnly, FLAT);
            }
        };
        std::string const before = tree(graph->document());
        EXPECT_EQ(move(true), c.mbAllowed);
        EXPECT_EQ(tree(graph->document()), before) << "a test move moves nothing";
        EXPECT_EQ(move(false), c.mbAllowed);
        // With nothing selected the move is allowed but has nothing to do, so the document must be
        // unchanged there too.
        if (!c.mbAllowed || c.mtSelected.isEmpty()) {
            EXPECT_EQ(tree(graph->document()), before);
            continue;
        }
        QPoint const step = c.mcKey == 'u'   ? QPoint(0, -c.miStep)
                            : c.mcKey == 'd' ? QPoint(0, c.miStep)
                            : c.mcKey == 'l' ? QPoint(-c.miStep, 0)
                                             : QPoint(c.miStep, 0);
        // A second graph loaded from the same text supplies the starting places, since the first
        // one has already been moved.
        Graph original("<root>" + c.mtNodes + "</root>");
        for (int id : c.mtSelected)
            EXPECT_EQ(nodeCoords(graph.at(id)), nodeCoords(original.at(id)) + step) << id;
    }
}

TEST(GraphMoves, DragPreviewAndRelease)
{
    // Node b stands 200 to the right of a, so moving a by that distance puts it exactly on top of
    // b.
    Graph graph("<root><Section id=\"s\">" + node(1, "DataMover", "a", 100, 100) + node(2, "DataMover", "b", 300, 100) +
                "</Section></root>");
    ASSERT_TRUE(graph.loaded());
    graph.select({1}, S);
    // Over b: refused, but the preview still shows the copy where it would go.
    EXPECT_FALSE(graph->moveSelectedBy(216, 16, 600, 800, true, S));
    ASSERT_EQ(graph->previewCopyCount(S), 1);
    // Half an icon, 16, is taken off each distance: 100 + 216 - 16 = 300 across and 100 + 16 - 16
    // = 100 down, which is the place of b.
    EXPECT_EQ(graph->previewCopyPosition(0, S), QPoint(300, 100));
    EXPECT_FALSE(graph->moveSelectedBy(216, 16, 600, 800, false, S));
    // The release removes the preview copy even though the move is refused, so nothing is left
    // behind on the canvas.
    EXPECT_EQ(graph->previewCopyCount(S), 0);
    EXPECT_EQ(nodeCoords(graph.at(1)), QPoint(100, 100));
    // Beyond the margin.
    EXPECT_FALSE(graph->moveSelectedBy(16, 16 + 600 - 136, 600, 800, false, S));
    // A free place: the icon's centre follows the pointer.
    EXPECT_TRUE(graph->moveSelectedBy(66, 216, 600, 800, true, S));
    // The preview alone does not move the node; the release in the next call does, to 100 + 66 -
    // 16 = 150 and 100 + 216 - 16 = 300.
    EXPECT_EQ(nodeCoords(graph.at(1)), QPoint(100, 100));
    EXPECT_TRUE(graph->moveSelectedBy(66, 216, 600, 800, false, S));
    EXPECT_EQ(nodeCoords(graph.at(1)), QPoint(150, 300));
    graph->clearSelection(S);
    // With nothing selected the move counts as a success, as it does for the arrow keys.
    EXPECT_TRUE(graph->moveSelectedBy(66, 216, 600, 800, false, S));
}

TEST(GraphMoves, SelectAll)
{
    // The ids are out of order on purpose of the check: the selection follows the document, giving
    // 4 and 2, and not the numbers.
    Graph flat("<root>" + node(4, "DataMover", "a", 0, 0) + node(2, "DataMover", "b", 0, 50) + "</root>");
    ASSERT_TRUE(flat.loaded());
    flat->selectAll(FLAT);
    EXPECT_EQ(flat->selectionIds(FLAT), (QList<int>{4, 2}));
    Graph sectioned("<root><Section id=\"s\">" + node(7, "DataMover", "a", 0, 0) + node(3, "DataMover", "b", 0, 50) +
                    "</Section><Section id=\"t\">" + node(9, "DataMover", "c", 0, 0) + "</Section></root>");
    ASSERT_TRUE(sectioned.loaded());
    sectioned->selectAll(S);
    EXPECT_EQ(sectioned->selectionIds(S), (QList<int>{7, 3}));
    EXPECT_TRUE(sectioned->selectionIds(QStringLiteral("t")).isEmpty());
    // An unknown section has nothing to select; the call just has to return.
    sectioned->selectAll(QStringLiteral("none"));
}

// -- removing and deleting ------------------------------------------------------------------------------

TEST(GraphRemove, NodesConnectionsAndTheMoveLimit)
{
    // The zone of the host already holds the mover. The count of 1 is what lets the test see it go
    // back to 0 when the mover is removed.
    Zone z;
    z.miCount = 1;
    Graph graph("<root>" + node(1, "ResourceNode", "host", 100, 100, zone(z) + link("from", 2)) +
                node(2, "DataMover", "m", 164, 100, link("to", 1) + link("from", 3)) +
                node(3, "MirrorDestination", "d", 200, 100, link("to", 2)) + "</root>");
    ASSERT_TRUE(graph.loaded());
    // The move limit: right of the host by 64, left of the attached node by 32.
    EXPECT_TRUE(graph->canMoveNodeTo(graph.at(2), 164, FLAT));
    // The host at 100 gives the lower limit 100 + 64 = 164, and the node at 200 gives the upper
    // limit 200 - 32 = 168. Both limits are allowed places.
    EXPECT_FALSE(graph->canMoveNodeTo(graph.at(2), 163, FLAT));
    EXPECT_TRUE(graph->canMoveNodeTo(graph.at(2), 168, FLAT));
    EXPECT_FALSE(graph->canMoveNodeTo(graph.at(2), 169, FLAT));
    // Neighbours that are selected move along with the node, so they set no limit for it.
    graph.select({1, 3}, FLAT);
    EXPECT_TRUE(graph->canMoveNodeTo(graph.at(2), 900, FLAT));
    EXPECT_TRUE(graph->canMoveNodeTo(graph.at(2), 0, FLAT));

    // A picked line whose ends lie on no node removes nothing.
    ConnectionLine stray;
    // The removal finds the nodes through the end points of the line, so a line away from the
    // nodes has nothing to remove.
    stray.moFrom = QPoint(600, 600);
    stray.moTo = QPoint(700, 600);
    EXPECT_FALSE(graph->removeConnectionAt(stray, FLAT));
    // There is one line per connection, in document order: the first leads from node 1 to node 2,
    // the second from node 2 to node 3.
    QList<ConnectionLine> const lines = graph->connectionLines(QStringLiteral("from"), FLAT);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(graph->removeConnectionAt(lines.at(1), FLAT));
    // Both ends of the picked connection are gone, while the connection of node 2 to its host is
    // untouched.
    EXPECT_EQ(links(graph.at(2)), QStringLiteral("to:1"));
    EXPECT_EQ(links(graph.at(3)), QString());

    // Removing the node frees the host's zone and its back connection.
    EXPECT_TRUE(graph->removeNode(graph.at(2), FLAT));
    EXPECT_EQ(links(graph.at(1)), QString());
    EXPECT_EQ(graph.at(1).firstChildElement(QStringLiteral("LandingZone")).attribute(QStringLiteral("count")),
              QStringLiteral("0"));
    EXPECT_EQ(graph->nodeCount(FLAT), 2);
    // Nodes 1 and 3 were selected before the removal and still exist, so removing a node clears
    // the selection as a whole.
    EXPECT_TRUE(graph->selectionIds(FLAT).isEmpty());
    EXPECT_EQ(graph->firstRootNode(FLAT), graph.at(1));

    // Removing a host leaves the zones of what hung from it as they were:
    // the attached node still takes a node of its own.
    Graph hosted("<root>" + node(1, "ResourceNode", "host", 16, 16, zone(z) + link("from", 2)) +
                 node(2, "DataMover", "m", 80, 16, zone(Zone{"Flow", "MirrorDestination"}) + link("to", 1)) +
                 "</root>");
    ASSERT_TRUE(hosted.loaded());
    EXPECT_TRUE(hosted->removeNode(hosted.at(1), FLAT));
    // The count was 0 before and must not go lower or change when the host disappears.
    EXPECT_EQ(hosted.at(2).firstChildElement(QStringLiteral("LandingZone")).attribute(QStringLiteral("count")),
              QStringLiteral("0"));
    // With the host gone, node 2 has index 0, so the new node gets index 1.
    EXPECT_EQ(hosted->addNode(nodeTemplate("MirrorDestination"), QPoint(85, 20), false, true, false, FLAT), 1);
    EXPECT_EQ(links(hosted.at(2)), QStringLiteral("from:%1").arg(hosted->lastNodeId()));
}

TEST(GraphRemove, DeletionByKind)
{
    Zone group;
    group.mpcType = "Group";
    // The members live in a Group element of their own, tied to their head by ParentId 4. They are
    // also linked to it at both ends, so a deletion has to keep these two records in step.
    QByteArray const members = "<Group ParentId=\"4\">" +
                               node(5, "ResourceNode", "m1", 16, 80, link("to", 4, "Group")) +
                               node(6, "ResourceNode", "m2", 16, 128, link("to", 4, "Group")) +
                               node(7, "ResourceNode", "m3", 16, 176, link("to", 4, "Group")) + "</Group>";
    // Nodes 1, 2 and 3 form a chain, 4 is the head of a group of three, and 8 stands alone.
    // Together that makes the eight nodes counted below.
    QByteArray const text =
        "<root>" + node(1, "ResourceNode", "a", 16, 16, link("from", 2)) +
        node(2, "DataMover", "m", 80, 16, link("to", 1) + link("from", 3)) +
        node(3, "RepositoryDestination", "r", 144, 16, link("to", 2)) +
        node(4, "ResourceGroup", "g", 16, 300,
             zone(group) + link("from", 5, "Group") + link("from", 6, "Group") + link("from", 7, "Group")) +
        node(8, "DataMover", "alone", 400, 400) + members + "</root>";
    // miTotal is the number of nodes left. The two link texts belong to nodes 1 and 3, the
    // neighbours of the mover, and show whether a deletion touched the chain.
    struct Case {
        char const* mpcName;
        int miNode;
        bool mbNodeOnly;
        int miTotal;
        char const* mpcSourceLinks;
        char const* mpcRepositoryLinks;
    };
    // Deleting node 2 joins its neighbours, so 1 gets "from:3" and 3 gets "to:1"; with mbNodeOnly
    // both are left without links. Deleting the head takes its members along: 8 - 1 - 3 = 4.
    Case const cases[] = {
        {"connected: the neighbours are joined", 2, false, 7, "from:3", "to:1"},
        {"node only: the neighbours stay apart", 2, true, 7, "", ""},
        {"stand-alone", 8, false, 7, "from:2", "to:2"},
        {"group head with its three members", 4, false, 4, "from:2", "to:2"},
        {"group member", 6, false, 7, "from:2", "to:2"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mpcName);
        // Every case loads the drawing afresh, as the one before has deleted from it.
        Graph graph(text);
        ASSERT_TRUE(graph.loaded());
        ASSERT_EQ(graph->nodeCount(FLAT), 8);
        graph->clearSelection(FLAT);
        EXPECT_FALSE(graph->deleteSelectedNodes(false, FLAT)) << "nothing selected";
        graph.select({c.miNode}, FLAT);
        EXPECT_TRUE(graph->deleteSelectedNodes(c.mbNodeOnly, FLAT));
        EXPECT_TRUE(graph.at(c.miNode).isNull());
        EXPECT_EQ(graph->nodeCount(FLAT), c.miTotal);
        EXPECT_EQ(links(graph.at(1)), QLatin1String(c.mpcSourceLinks));
        EXPECT_EQ(links(graph.at(3)), QLatin1String(c.mpcRepositoryLinks));
        EXPECT_TRUE(graph->selectionIds(FLAT).isEmpty());
        // An empty Group element must not stay behind once its head is gone.
        if (c.miNode == 4) {
            EXPECT_TRUE(graph->document().documentElement().firstChildElement(QStringLiteral("Group")).isNull());
        }
        // The head drops its link to the deleted member and keeps the other two in their order.
        if (c.miNode == 6) {
            EXPECT_EQ(links(graph.at(4)), QStringLiteral("from:5,from:7"));
        }
    }
    // A member whose head is gone is not removed.
    Graph orphan("<root><Group ParentId=\"9\">" + node(5, "ResourceNode", "m1", 16, 80, link("to", 9, "Group")) +
                 "</Group></root>");
    // The group names 9 as its parent, but no node has that id.
    ASSERT_TRUE(orphan.loaded());
    EXPECT_FALSE(orphan->removeGroupMember(orphan.at(5), FLAT));
    EXPECT_FALSE(orphan.at(5).isNull());
}

// Each deleted node withdraws its own policies before it goes, one after
// the other, whatever else was selected with it.
TEST(GraphRemove, DeletingTwoSourcesWithdrawsBothPolicies)
{
    // The store of the repository carries the boxes of both policies, and for P also the box of an
    // operation tied to node 1. P and Q have one source each, so the store must lose both when the
    // sources go.
    QByteArray const store = "<Store name=\"Daily\" filename=\"daily.sto\">" + box("P") +
                             "<OperationCheckBoxP1 type=\"QCheckBox\" value=\"Checked\" policyname=\"P\" "
                             "operationnodeid=\"1\"/>" +
                             box("Q") + "</Store>";
    // Both sources feed one mover, which feeds the repository. The boxes of the sources start
    // unticked and the mover has none, so whatever the mover shows later came through
    // saveAttributeValues().
    Graph graph("<root>" +
                node(1, "ResourceNode", "a", 16, 16,
                     link("from", 3) + "<DetailsScreen><UiValues><Page>" + box("P", "Unchecked") +
                         "</Page></UiValues></DetailsScreen>") +
                node(2, "ResourceNode", "b", 16, 100,
                     link("from", 3) + "<DetailsScreen><UiValues><Page>" + box("Q", "Unchecked") +
                         "</Page></UiValues></DetailsScreen>") +
                node(3, "DataMover", "m", 80, 16,
                     link("to", 1) + link("to", 2) + link("from", 4) +
                         "<DetailsScreen><UiValues><Page/></UiValues></DetailsScreen>") +
                node(4, "RepositoryDestination", "r", 144, 16,
                     link("to", 3) + "<DetailsScreen><UiValues>" + store + "</UiValues></DetailsScreen>") +
                "</root>");
    ASSERT_TRUE(graph.loaded());
    // Each source ticks its own policy; the mover carries both.
    for (auto const& [id, policy] : {std::pair<int, char const*>{1, "P"}, {2, "Q"}}) {
        // saveAttributeValues() works on the selected node, so each source has to be selected
        // before its values are saved.
        graph.select({id}, FLAT);
        ASSERT_TRUE(graph->saveAttributeValues(
            parse("<UiValues><Page>" + box(policy) + "</Page></UiValues>").documentElement(), FLAT));
    }
    // Makes sure that the policies did reach the mover; otherwise their absence after the deletion
    // would prove nothing.
    EXPECT_TRUE(policyCheckBoxInState(graph.at(3), QStringLiteral("P"), true));
    EXPECT_TRUE(policyCheckBoxInState(graph.at(3), QStringLiteral("Q"), true));

    // The two sources go in one call. If the policies were withdrawn for only one of them, either
    // P or Q would remain and be named by the checks below.
    graph.select({1, 2}, FLAT);
    EXPECT_TRUE(graph->deleteSelectedNodes(false, FLAT));
    EXPECT_TRUE(graph.at(1).isNull());
    EXPECT_TRUE(graph.at(2).isNull());
    for (char const* policy : {"P", "Q"}) {
        EXPECT_FALSE(policyCheckBoxInState(graph.at(3), QLatin1String(policy), true)) << policy;
        // The repository is checked twice: the policy must not be ticked among its values, and its
        // box must be gone altogether and not merely unticked.
        EXPECT_FALSE(isPolicyChecked(QLatin1String(policy), uiValuesOf(graph.at(4)))) << policy;
        EXPECT_FALSE(hasPolicyCheckBox(graph.at(4), QLatin1String(policy))) << policy;
    }
    EXPECT_EQ(graph->nodeCount(FLAT), 2);
}

// -- group files ------------------------------------------------------------------------------------------

TEST(GraphGroups, GroupFilesLaterWinsAndBadFilesReport)
{
    // Two files define Sales, one file breaks off, and one names its member outside the group. The
    // file names fix which comes later.
    QTemporaryDir dir;
    ASSERT_TRUE(writeText(dir.filePath(QStringLiteral("a.res")),
                          "<root><Group name=\"Sales\"><Node name=\"s1@h\" type=\"Node\"/></Group>"
                          "<Description value=\"first\"/></root>"));
    ASSERT_TRUE(writeText(dir.filePath(QStringLiteral("b.res")),
                          "<root><Group name=\"Sales\"><Node name=\"s2@h\" type=\"Node\"/>"
                          "<Node name=\"s3@h\" type=\"Group\"/></Group><Description value=\"second\"/></root>"));
    // The elements are never closed, so this file does not parse.
    ASSERT_TRUE(writeText(dir.filePath(QStringLiteral("c.res")), "<root><Group name=\"Broken\">"));
    // The Node stands beside the Group and not inside it, yet it still counts as a member of
    // Managers.
    ASSERT_TRUE(writeText(dir.filePath(QStringLiteral("d.res")),
                          "<root><Group name=\"Managers\"/><Node name=\"m@h\" type=\"Node\"/></root>"));
    WorkspaceGraph graph;
    // One bad file makes the result false but does not stop the loading: Managers comes from
    // d.res, which follows the broken c.res by name.
    EXPECT_FALSE(graph.loadGroupFiles(dir.path()));
    EXPECT_EQ(graph.groupTable().size(), 2);
    QList<WorkspaceGraph::GroupMember> const sales = graph.groupMembers(QStringLiteral("Sales"));
    // The later file replaces the group as a whole: s1@h from a.res is gone, and the two members
    // are those of b.res. The description comes from b.res too.
    ASSERT_EQ(sales.size(), 2);
    EXPECT_EQ(sales.at(0).msName, QStringLiteral("s2@h"));
    EXPECT_EQ(sales.at(1).msType, QStringLiteral("Group"));
    EXPECT_EQ(graph.groupTable().value(QStringLiteral("Sales"))->msDescription, QStringLiteral("second"));
    EXPECT_EQ(graph.groupMembers(QStringLiteral("Managers")).size(), 1);
    // An unknown group gives an empty list and no error.
    EXPECT_TRUE(graph.groupMembers(QStringLiteral("Nobody")).isEmpty());
    ASSERT_TRUE(QFile::remove(dir.filePath(QStringLiteral("c.res"))));
    EXPECT_TRUE(graph.loadGroupFiles(dir.path()));
    // The fixture's group file of the compiler's home.
    EXPECT_TRUE(graph.loadGroupFiles(RulesBuilderTest::FIXTURES + QStringLiteral("/home/saves")));
    // The temporary folder gave Managers one member, so the 2 here shows that loading another
    // folder has renewed the group.
    EXPECT_EQ(graph.groupMembers(QStringLiteral("Managers")).size(), 2);
}
