/*
 * Builds small data flow documents as XML text, loads them into a WorkspaceGraph and checks
 * counts, coordinates, selections, flow lines and the resulting document. The text helpers write
 * nodes, connections and landing zones, and the Loaded class carries the text through a temporary
 * file into the graph, so load and its id counter take part in those tests. Elements fetched from
 * the graph are live handles, and several tests edit or re-read the document through them.
 * Structural results are compared as trees, raw bytes only where the saved form itself matters.
 * Tests that load must check loaded() before they use the graph.
 */
#include "ui/workspacegraph.h"

#include "ui/tests/graphtesthelpers.h"

#include "rulesbuilder/tests/rulesbuildertest.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace GraphTest;
using RulesBuilderTest::HomeEnvironment;
using RulesBuilderTest::readText;
using RulesBuilderTest::writeText;

namespace {

// The section argument for calls that address no section. It does not act the same in every query:
// nodeCount(FLAT) also counts nodes inside sections, whereas selectionIds(FLAT) is a selection
// apart from those of the sections.
QString const FLAT = QString();

// A graph loaded from text through a file, as the console loads its work.
class Loaded {
public:
    // A constructor cannot use the ASSERT macros, so a failed write or load is kept in mbLoaded
    // for the test to assert on. The && skips the load when the text could not be written.
    explicit Loaded(QByteArray const& text)
    {
        mbLoaded = writeText(mDir.filePath(QStringLiteral("g.dfl")), text) &&
                   moGraph.load(mDir.filePath(QStringLiteral("g.dfl")));
    }
    // The reference is valid as long as the Loaded object lives, so a test keeps that object in
    // scope beside it.
    WorkspaceGraph& graph() { return moGraph; }
    // Names a file next to g.dfl, so further documents a test writes go away with the temporary
    // directory.
    QString path(char const* name) const { return mDir.filePath(QLatin1String(name)); }
    bool loaded() const { return mbLoaded; }

private:
    // Declared before the graph, so the directory is destroyed after it.
    QTemporaryDir mDir;
    WorkspaceGraph moGraph;
    bool mbLoaded = false;
};

// The result of the lookup is dropped: an unknown id gives a null element. A found element shares
// its data with the graph's document, so setting attributes on it changes the graph.
QDomElement node(WorkspaceGraph& graph, int id)
{
    QDomElement element;
    graph.findNodeById(id, element);
    return element;
}

// The name follows from the id: nodeText(2, 80, 40) is a DataMover called "n2" at (80, 40), and
// the name queries below rely on that. The inner text goes in unescaped after Coords, so it must
// be well-formed XML.
QByteArray nodeText(int id, int x, int y, QByteArray const& type = "DataMover", QByteArray const& inner = {})
{
    return "<Node type=\"" + type + "\" name=\"n" + QByteArray::number(id) + "\"><Id value=\"" + QByteArray::number(id) +
           "\"/><Coords x=\"" + QByteArray::number(x) + "\" y=\"" + QByteArray::number(y) + "\"/>" + inner + "</Node>";
}

// Writes one end of a connection. The host carries "from" with the child's id and the child
// carries "to" with the host's id, so a full link between 1 and 2 takes link("from", 2) in node 1
// and link("to", 1) in node 2. The default Connect runs east to west, which puts the line's ends
// at the icons' sides.
QByteArray link(char const* direction, int id, char const* type = "DataMover")
{
    return QByteArray("<Connection direction=\"") + direction + "\" id=\"" + QByteArray::number(id) + "\" type=\"" +
           type + "\" paintType=\"true\"><Connect from=\"east\" to=\"west\"/></Connection>";
}

// The count is the number of nodes the zone already hosts, so 0 is a free zone. The offset is
// where the next node lands relative to the host: with the default (64, 0), a host at (16, 16)
// places its child at (80, 16).
QByteArray zone(char const* type, int count, int x = 64, int y = 0, QByteArray const& rules = {})
{
    return QByteArray("<LandingZone type=\"") + type + "\" count=\"" + QByteArray::number(count) +
           "\" paintType=\"true\"><Offset x=\"" + QByteArray::number(x) + "\" y=\"" + QByteArray::number(y) +
           "\"/><Connect from=\"south\" to=\"north\"/><Rules>" + rules + "</Rules></LandingZone>";
}

// The add calls take a whole document and move its root element into the graph, which leaves the
// passed document without a root.
QDomDocument templateOf(QByteArray const& text)
{
    return parse(text);
}

} // namespace

// -- the document -----------------------------------------------------------------

TEST(WorkspaceGraphDocument, NewGraphSavesItsDescriptionLiterally)
{
    // Saving twice shows that the second save replaces the Description instead of adding another
    // one.
    QTemporaryDir dir;
    QString const path = dir.filePath(QStringLiteral("dataflow.dfl"));
    WorkspaceGraph graph;
    ASSERT_TRUE(graph.save(path, QStringLiteral("Ünïcode & <work")));
    ASSERT_TRUE(graph.save(path, QStringLiteral("Ünïcode & <work")));
    // The literal is split after \xaf because the "c" of "code" is a hexadecimal digit and would
    // be read as part of the escape. The umlauts are expected as UTF-8 bytes, the ampersand and
    // the angle bracket as entities.
    EXPECT_EQ(fileBytes(path).toStdString(),
              "<root>\n    <Description value=\"\xc3\x9c" "n\xc3\xaf" "code &amp; &lt;work\"/>\n</root>\n");
    // Neither a temporary file nor a revert copy may be left listed beside the saved file.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("dataflow.dfl")});
}

// Without a CanvasSize element both sizes read -1. Once the height has created the element, the
// missing x reads 0 instead, and setting the width later must keep the y of 600.
TEST(WorkspaceGraphDocument, CanvasSize)
{
    WorkspaceGraph graph;
    EXPECT_EQ(graph.canvasWidth(), -1);
    EXPECT_EQ(graph.canvasHeight(), -1);
    graph.setCanvasHeight(600);
    EXPECT_EQ(tree(graph.document()), tree(QByteArrayLiteral("<root><CanvasSize y=\"600\"/></root>")));
    EXPECT_EQ(graph.canvasWidth(), 0);
    graph.setCanvasWidth(800);
    EXPECT_EQ(graph.canvasWidth(), 800);
    EXPECT_EQ(graph.canvasHeight(), 600);
}

// The highest loaded id is 7, the load leaves the counter at 8, and the next add raises it before
// use, so the new node gets 9 and 8 stays unused.
TEST(WorkspaceGraphDocument, IdsAfterLoadSkipOne)
{
    Loaded loaded("<root>" + nodeText(3, 0, 0) + nodeText(7, 0, 0) + nodeText(5, 0, 0) + "</root>");
    ASSERT_TRUE(loaded.loaded());
    EXPECT_EQ(loaded.graph().lastNodeId(), 8);
    // The return value is the node's zero-based index, 3 after the three loaded ones, not its id.
    // The id shows in the selection, as the added node becomes the selected one.
    EXPECT_EQ(loaded.graph().addNodeUnconnected(templateOf("<Node type=\"DataMover\"/>"), QPoint(100, 100), FLAT), 3);
    EXPECT_EQ(loaded.graph().selectionIds(FLAT), QList<int>{9});
    // Clearing keeps the counter; a load of smaller ids does not lower it.
    loaded.graph().clear();
    ASSERT_TRUE(writeText(loaded.path("small.dfl"), "<root>" + nodeText(2, 0, 0) + "</root>"));
    ASSERT_TRUE(loaded.graph().load(loaded.path("small.dfl")));
    // The add left the counter at 9, and the load moves it on by one although the highest id in
    // the file is 2.
    EXPECT_EQ(loaded.graph().lastNodeId(), 10);
}

TEST(WorkspaceGraphDocument, FlatAndSectionedCounts)
{
    QByteArray nodes;
    for (int id = 1; id <= 5; ++id)
        nodes += nodeText(id, 0, 0);
    // The same five nodes come once directly under the root and once split three and two over
    // sections; the flat count must be 5 in both forms.
    Loaded flat("<root>" + nodes + "</root>");
    ASSERT_TRUE(flat.loaded());
    EXPECT_EQ(flat.graph().nodeCount(FLAT), 5);
    EXPECT_TRUE(flat.graph().sectionIds().isEmpty());

    Loaded sectioned("<root><Section id=\"a\">" + nodeText(1, 0, 0) + nodeText(2, 0, 0) + nodeText(3, 0, 0) +
                     "</Section><Section id=\"b\">" + nodeText(4, 0, 0) + nodeText(5, 0, 0) + "</Section></root>");
    ASSERT_TRUE(sectioned.loaded());
    WorkspaceGraph& graph = sectioned.graph();
    // With no section named, the nodes of the sections are added up: 3 + 2.
    EXPECT_EQ(graph.nodeCount(FLAT), 5);
    EXPECT_EQ(graph.sectionIds(), (QStringList{"a", "b"}));
    ASSERT_TRUE(graph.section(QStringLiteral("a")));
    EXPECT_EQ(graph.nodeCount(QStringLiteral("a")), 3);
    EXPECT_EQ(graph.nodeCount(QStringLiteral("b")), 2);
    EXPECT_TRUE(graph.selectionIds(QStringLiteral("a")).isEmpty());
    // An unknown section counts as empty rather than failing.
    EXPECT_EQ(graph.nodeCount(QStringLiteral("nosuch")), 0);

    // A flat document loaded next leaves no section of the old one behind.
    ASSERT_TRUE(writeText(sectioned.path("flat.dfl"), "<root>" + nodes + "</root>"));
    ASSERT_TRUE(graph.load(sectioned.path("flat.dfl")));
    // Sections are looked up by id apart from the count of the whole document, so the load has to
    // drop the old entries as well as replace the document.
    EXPECT_FALSE(graph.section(QStringLiteral("a")));
    EXPECT_EQ(graph.nodeCount(QStringLiteral("a")), 0);
    EXPECT_EQ(graph.nodeCount(FLAT), 5);
}

// Two nodes share id 4 here, so lookups by id must settle on one: the first in document order, at
// (10, 20). The second is reached by index.
TEST(WorkspaceGraphDocument, NodeLookups)
{
    Loaded loaded("<root><Label value=\"x\"/>" + nodeText(4, 10, 20, "ResourceNode") +
                  nodeText(4, 30, 40, "DataMover", "<DetailsScreen><UiValues><P/></UiValues></DetailsScreen>") +
                  "</root>");
    ASSERT_TRUE(loaded.loaded());
    WorkspaceGraph& graph = loaded.graph();
    QDomElement found;
    ASSERT_TRUE(graph.findNodeById(4, found));
    EXPECT_EQ(nodeCoords(found), QPoint(10, 20));
    EXPECT_EQ(graph.nodeTypeById(4), QStringLiteral("ResourceNode"));
    EXPECT_EQ(graph.nodeTypeById(99), QString());
    // Filled beforehand so that a failed lookup can be seen to leave the caller's element as it
    // was.
    QDomElement untouched = graph.document().documentElement();
    EXPECT_FALSE(graph.findNodeById(99, untouched));
    EXPECT_EQ(untouched.tagName(), QStringLiteral("root"));
    EXPECT_TRUE(enclosingNode(graph.document().documentElement().firstChildElement(QStringLiteral("Label"))).isNull());
    // The index counts Node elements only: the Label ahead of them is skipped, and index 1 is the
    // second node.
    QDomElement const second = graph.nodeAt(1, FLAT);
    // The climb from P passes UiValues and DetailsScreen before it meets the Node. The Label above
    // has no Node around it and gives a null element.
    EXPECT_EQ(enclosingNode(uiValuesOf(second).firstChildElement()), second);
    // The element helpers accept a null element and answer with a null element, the point (0, 0)
    // and id 0, so callers can chain lookups without testing each step.
    EXPECT_TRUE(uiValuesOf(QDomElement()).isNull());
    EXPECT_EQ(nodeCoords(QDomElement()), QPoint());
    EXPECT_EQ(nodeElementId(QDomElement()), 0);
}

TEST(WorkspaceGraphDocument, ScheduleFiles)
{
    HomeEnvironment home;
    QString const schedules = Quarn::FixedPath::uiSaves() + QStringLiteral("/schedules");
    ASSERT_TRUE(QDir().mkpath(schedules));
    QString const source = home.home() + QStringLiteral("/source.sch");
    ASSERT_TRUE(writeText(source, "new"));
    // An older file already stands under the target name. QFile::copy does not overwrite, so the
    // attach has to replace it for "new" to be read back.
    ASSERT_TRUE(writeText(schedules + QStringLiteral("/schedule6.sch"), "old"));
    // The three nodes differ in what they lack: node 6 is complete, node 7 spells its flag "true"
    // and not "True", and the last has the right flag but no Id from which a file name could be
    // made.
    Loaded loaded("<root>" + nodeText(6, 0, 0, "DataMover", "<HasSchedule value=\"True\"/>") +
                  nodeText(7, 0, 0, "DataMover", "<HasSchedule value=\"true\"/>") +
                  "<Node type=\"DataMover\"><HasSchedule value=\"True\"/></Node></root>");
    ASSERT_TRUE(loaded.loaded());
    WorkspaceGraph& graph = loaded.graph();
    EXPECT_FALSE(graph.attachScheduleFile(node(graph, 7), source));
    // A refused attach must not leave a ScheduleFile element behind.
    EXPECT_TRUE(node(graph, 7).firstChildElement(QStringLiteral("ScheduleFile")).isNull());
    EXPECT_FALSE(graph.attachScheduleFile(graph.nodeAt(2, FLAT), QString()));

    // The target name is made from the node id, so node 6 gives schedule6.sch.
    QString const target = schedules + QStringLiteral("/schedule6.sch");
    ASSERT_TRUE(graph.attachScheduleFile(node(graph, 6), source));
    EXPECT_EQ(readText(target), QStringLiteral("new"));
    EXPECT_EQ(graph.scheduleFileForNode(6), target);
    // An empty source only writes the element, once.
    ASSERT_TRUE(writeText(target, "kept"));
    ASSERT_TRUE(graph.attachScheduleFile(node(graph, 6), QString()));
    EXPECT_EQ(readText(target), QStringLiteral("kept"));
    EXPECT_EQ(node(graph, 6).elementsByTagName(QStringLiteral("ScheduleFile")).count(), 1);
    EXPECT_EQ(graph.scheduleFileForNode(7), QString());
    EXPECT_EQ(graph.scheduleFileForNode(99), QString());
}

// A load either succeeds whole or changes nothing: the document, the id counter, the sections and
// the selection are checked after an unparsable file and after an absent one.
TEST(WorkspaceGraphDocument, FailedLoadLeavesTheGraph)
{
    Loaded loaded("<root><Section id=\"a\">" + nodeText(1, 0, 0) + nodeText(2, 0, 0) + "</Section></root>");
    ASSERT_TRUE(loaded.loaded());
    WorkspaceGraph& graph = loaded.graph();
    // Both nodes lie at (0, 0), so the click meets them both and takes the first, id 1.
    graph.selectNodeAt(QPoint(5, 5), false, QStringLiteral("a"));
    std::string const before = tree(graph.document());
    // The broken file names a section "b", so a load that kept what it had parsed so far would
    // show up in sectionIds().
    ASSERT_TRUE(writeText(loaded.path("bad.dfl"), "<root><Section id=\"b\"></root>"));
    for (char const* name : {"bad.dfl", "nosuch.dfl"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(graph.load(loaded.path(name)));
        EXPECT_EQ(tree(graph.document()), before);
        EXPECT_EQ(graph.nodeCount(FLAT), 2);
        // The highest loaded id is 2 and the first load left the counter at 3; a failed load must
        // not move it on again.
        EXPECT_EQ(graph.lastNodeId(), 3);
        EXPECT_EQ(graph.sectionIds(), QStringList{QStringLiteral("a")});
        EXPECT_EQ(graph.selectionIds(QStringLiteral("a")), QList<int>{1});
    }
    // The next save writes the graph, not an emptied one.
    ASSERT_TRUE(graph.save(loaded.path("g.dfl"), QStringLiteral("d")));
    WorkspaceGraph again;
    ASSERT_TRUE(again.load(loaded.path("g.dfl")));
    EXPECT_EQ(again.nodeCount(QStringLiteral("a")), 2);
}

TEST(WorkspaceGraphDocument, FailedSaveKeepsTheFileAndTheRevertCopy)
{
    QTemporaryDir dir;
    QString const path = dir.filePath(QStringLiteral("dataflow.dfl"));
    WorkspaceGraph graph;
    ASSERT_TRUE(graph.save(path, QStringLiteral("first")));
    QByteArray const saved = fileBytes(path);
    // Puts the graph ahead of its file, so that the later revert has something to undo.
    graph.addSection(QStringLiteral("tab"));
    {
        // The description of 200 characters cannot fit within the 64 given here, so the save
        // fails. The block ends the FullDisk before the file is read back.
        FullDisk const full(64);
        EXPECT_FALSE(graph.save(path, QString(200, QLatin1Char('x'))));
    }
    EXPECT_EQ(fileBytes(path), saved);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("dataflow.dfl")});
    // The revert must return to the first save. Had the failed save renewed the revert copy, the
    // section "tab" would still be there.
    ASSERT_TRUE(graph.revert());
    EXPECT_EQ(tree(graph.document()), tree(saved));
    EXPECT_TRUE(graph.sectionIds().isEmpty());
}

TEST(WorkspaceGraphDocument, RevertAndLoadKeepingCurrent)
{
    Loaded loaded("<root><Section id=\"a\">" + nodeText(1, 0, 0) + "</Section></root>");
    ASSERT_TRUE(loaded.loaded());
    WorkspaceGraph& graph = loaded.graph();
    std::string const first = tree(graph.document());
    ASSERT_TRUE(writeText(loaded.path("other.dfl"), "<root>" + nodeText(1, 0, 0) + nodeText(2, 0, 0) + "</root>"));
    // The graph held before this load becomes what revert returns to, even though it comes from a
    // different file.
    ASSERT_TRUE(graph.loadKeepingCurrent(loaded.path("other.dfl")));
    EXPECT_EQ(graph.nodeCount(FLAT), 2);
    ASSERT_TRUE(graph.revert());
    EXPECT_EQ(tree(graph.document()), first);
    // The section lookup and the counts have to come back along with the document, so both are
    // asked after the revert.
    EXPECT_EQ(graph.nodeCount(FLAT), 1);
    EXPECT_EQ(graph.nodeCount(QStringLiteral("a")), 1);
}

// -- groups ---------------------------------------------------------------------------

TEST(WorkspaceGraphGroups, MembersLayOutAlongTheAxis)
{
    // Each case gives the head's zone offset, the expected member places relative to the head, and
    // the offset left for the next member. Members stand 48 apart: 64, 112, 160, then 208. In the
    // last case the x of 30 gives way to 64, while the y of 20 is kept for the whole row.
    struct Case {
        int miX, miY;
        std::vector<QPoint> mtMembers;
        QPoint moOffset;
    } const cases[] = {
        {64, 0, {{64, 0}, {112, 0}, {160, 0}}, {208, 0}},
        {0, 64, {{0, 64}, {0, 112}, {0, 160}}, {0, 208}},
        {30, 20, {{64, 20}, {112, 20}, {160, 20}}, {208, 20}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.miX);
        // The members all start at (0, 0), so their final places can come only from the layout.
        Loaded loaded("<root>" + nodeText(1, 100, 200, "ResourceGroup", zone("Group", 0, c.miX, c.miY)) +
                      "<Group ParentId=\"1\">" + nodeText(2, 0, 0) + nodeText(3, 0, 0) + nodeText(4, 0, 0) +
                      "</Group></root>");
        ASSERT_TRUE(loaded.loaded());
        WorkspaceGraph& graph = loaded.graph();
        QDomElement const head = node(graph, 1);
        EXPECT_TRUE(isGroupHead(head));
        EXPECT_TRUE(isGroupItem(node(graph, 2)));
        // The head stands outside the Group element that names it in ParentId, so it does not
        // count as one of the group's items.
        EXPECT_FALSE(isGroupItem(head));
        graph.repositionGroupMembers(head);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(nodeCoords(node(graph, i + 2)), QPoint(100, 200) + c.mtMembers.at(std::size_t(i))) << i;
        // The zone's offset is moved past the last member, which is where the next one would be
        // added. The head handle taken before the layout sees the change.
        QDomElement const offset = head.firstChildElement(QStringLiteral("LandingZone")).firstChildElement(QStringLiteral("Offset"));
        EXPECT_EQ(QPoint(offset.attribute("x").toInt(), offset.attribute("y").toInt()), c.moOffset);
    }
}

TEST(WorkspaceGraphGroups, AddingMembers)
{
    Loaded loaded("<root>" + nodeText(1, 16, 16, "ResourceGroup", zone("Group", 0, 64, 0)) + "</root>");
    ASSERT_TRUE(loaded.loaded());
    WorkspaceGraph& graph = loaded.graph();
    QDomElement landing = node(graph, 1).firstChildElement(QStringLiteral("LandingZone"));
    // Set to 1 so that the 0 expected in the zone afterwards has to be written by addToGroup.
    landing.setAttribute(QStringLiteral("count"), 1);
    QDomElement const offset = landing.firstChildElement(QStringLiteral("Offset"));
    QDomDocument member = templateOf(nodeText(5, 80, 16, "ResourceNode"));
    // The first call has to create the Group element with ParentId 1, and the second must reuse
    // it. The last offset passed is 112, and one step of 48 beyond it gives the 160 expected in
    // the zone.
    graph.addToGroup(landing, offset, member, 1, 64, 0);
    graph.addToGroup(landing, offset, templateOf(nodeText(6, 128, 16, "ResourceNode")), 1, 112, 0);
    // The node was moved out of its template document, not copied.
    EXPECT_TRUE(member.documentElement().isNull());
    EXPECT_EQ(tree(graph.document()),
              tree("<root>" +
                   nodeText(1, 16, 16, "ResourceGroup",
                            "<LandingZone type=\"Group\" count=\"0\" paintType=\"true\"><Offset x=\"160\" y=\"0\"/>"
                            "<Connect from=\"south\" to=\"north\"/><Rules/></LandingZone>") +
                   "<Group ParentId=\"1\">" + nodeText(5, 80, 16, "ResourceNode") + nodeText(6, 128, 16, "ResourceNode") +
                   "</Group></root>"));
}

TEST(WorkspaceGraphGroups, FramesAroundGroups)
{
    // Three groups: one with its head, one with neither head nor members, and one with a member
    // but no head. The empty one gets no frame, hence two rectangles.
    Loaded loaded("<root>" + nodeText(1, 52, 100, "ResourceGroup", zone("Group", 0)) + "<Group ParentId=\"1\">" +
                  nodeText(2, 100, 100) + "</Group><Group ParentId=\"9\"/><Group ParentId=\"8\">" +
                  nodeText(3, 300, 300) + "</Group></root>");
    ASSERT_TRUE(loaded.loaded());
    QList<QRect> const groups = loaded.graph().groupRects();
    ASSERT_EQ(groups.size(), 2);
    // The frame reaches 7 beyond the icons. The head at x 52 gives the left edge 45, and the
    // member at x 100 with its 32 wide icon gives the right edge 139.
    EXPECT_EQ(groups.at(0), QRect(QPoint(45, 93), QPoint(139, 139)));
    // A group whose head is gone frames its members alone.
    EXPECT_EQ(groups.at(1), QRect(QPoint(293, 293), QPoint(339, 339)));
    QList<QRect> const members = loaded.graph().subgroupRects();
    ASSERT_EQ(members.size(), 2);
    // These frames leave the head out and lie closer: the member at (100, 100) gives edges at 96
    // and 135.
    EXPECT_EQ(members.at(0), QRect(QPoint(96, 96), QPoint(135, 135)));
}

TEST(WorkspaceGraphGroups, RelayoutFromTheFirstRoot)
{
    // 1 heads a group (member 3) and hosts 2 on its DataMover zone; 2 hosts 4.
    Loaded loaded("<root>" +
                  nodeText(1, 500, 500, "ResourceGroup",
                           zone("Group", 0, 0, 64) + zone("DataMover", 1, 64, 0) + link("from", 2) +
                               link("from", 3, "Group")) +
                  nodeText(2, 0, 0, "DataMover", zone("MirrorDestination", 1, 96, 0) + link("to", 1) + link("from", 4, "MirrorDestination")) +
                  nodeText(4, 0, 0, "MirrorDestination", link("to", 2, "MirrorDestination")) +
                  "<Group ParentId=\"1\">" + nodeText(3, 0, 0, "ResourceNode", link("to", 1, "Group")) +
                  "</Group></root>");
    ASSERT_TRUE(loaded.loaded());
    WorkspaceGraph& graph = loaded.graph();
    // The root goes to (16, 16) and the rest follows by zone offsets: node 2 at 16 + 64 = 80, node
    // 4 at 80 + 96 = 176, and group member 3 below the root at y 16 + 64 = 80.
    graph.relayoutFromRoot();
    EXPECT_EQ(nodeCoords(node(graph, 1)), QPoint(16, 16));
    EXPECT_EQ(nodeCoords(node(graph, 2)), QPoint(80, 16));
    EXPECT_EQ(nodeCoords(node(graph, 4)), QPoint(176, 16));
    EXPECT_EQ(nodeCoords(node(graph, 3)), QPoint(16, 80));
    // Node 1 has two "from" connections, but the one of type Group to its member is not counted.
    EXPECT_EQ(connectionCount(node(graph, 1)), 1);
}

// The layout must place node 3 from node 2 and then not follow the link back. Node 2 stays at 80
// and node 3 lands at 80 + 64 = 144.
TEST(WorkspaceGraphGroups, CyclesLayOutAndReturn)
{
    // 1 is the root; 2 and 3 hang from each other as well.
    Loaded loaded("<root>" + nodeText(1, 0, 0, "ResourceNode", zone("DataMover", 1) + link("from", 2)) +
                  nodeText(2, 0, 0, "DataMover", zone("DataMover", 1) + link("to", 1) + link("from", 3) + link("to", 3)) +
                  nodeText(3, 0, 0, "DataMover", zone("DataMover", 1) + link("to", 2) + link("from", 2)) + "</root>");
    ASSERT_TRUE(loaded.loaded());
    WorkspaceGraph& graph = loaded.graph();
    graph.relayoutFromRoot();
    EXPECT_EQ(nodeCoords(node(graph, 1)), QPoint(16, 16));
    EXPECT_EQ(nodeCoords(node(graph, 2)), QPoint(80, 16));
    EXPECT_EQ(nodeCoords(node(graph, 3)), QPoint(144, 16));
    // Starts inside the cycle with no parent and no section. There is nothing to compare: that the
    // call returns is the check.
    graph.repositionNode(QDomElement(), node(graph, 2), QString());
}

// -- connections ----------------------------------------------------------------------

TEST(WorkspaceGraphConnections, ReconnectionTable)
{
    // The before and after texts are the content of the root element. The removed node stays in
    // the after text, since reconnectAround rewires its neighbours and leaves taking the node out
    // to its caller.
    struct Case {
        char const* mpcName;
        QByteArray moBefore;
        int miRemoved;
        QByteArray moAfter;
    };
    QByteArray const rootZone = zone("DataMover", 1);
    // A removed leaf frees its host's zone, count 1 to 0. In a chain 1-2-3 the ends are joined, so
    // 1 names 3 and 3 names 1. With an OR and an AND child the AND child takes the removed node's
    // place and hosts the OR child: its OR zone goes from 0 to 1, and the new connection copies
    // that zone's south to north sides. Two children without such types, or a chain whose far end
    // is missing, leave the document as it was.
    std::vector<Case> const cases = {
        {"leaf under a root", nodeText(1, 0, 0, "ResourceNode", rootZone + link("from", 2)) + nodeText(2, 0, 0, "DataMover", link("to", 1)), 2,
         nodeText(1, 0, 0, "ResourceNode", zone("DataMover", 0)) + nodeText(2, 0, 0, "DataMover", link("to", 1))},
        {"root with one child", nodeText(1, 0, 0, "ResourceNode", rootZone + link("from", 2)) + nodeText(2, 0, 0, "DataMover", zone("X", 1) + link("to", 1)), 1,
         nodeText(1, 0, 0, "ResourceNode", rootZone + link("from", 2)) + nodeText(2, 0, 0, "DataMover", zone("X", 1))},
        {"chain", nodeText(1, 0, 0, "A", link("from", 2)) + nodeText(2, 0, 0, "X", link("to", 1) + link("from", 3)) + nodeText(3, 0, 0, "B", link("to", 2)), 2,
         nodeText(1, 0, 0, "A", link("from", 3)) + nodeText(2, 0, 0, "X", link("to", 1) + link("from", 3)) + nodeText(3, 0, 0, "B", link("to", 1))},
        {"two froms of no logic", nodeText(1, 0, 0, "A", link("from", 2, "NoConnect") + link("from", 3)) + nodeText(2, 0, 0, "B", link("to", 1, "NoConnect")) + nodeText(3, 0, 0, "C", link("to", 1)), 1,
         nodeText(1, 0, 0, "A", link("from", 2, "NoConnect") + link("from", 3)) + nodeText(2, 0, 0, "B", link("to", 1, "NoConnect")) + nodeText(3, 0, 0, "C", link("to", 1))},
        {"root of an OR and an AND child",
         nodeText(1, 0, 0, "R", link("from", 2, "OR") + link("from", 3, "AND")) + nodeText(2, 0, 0, "O", link("to", 1, "OR")) +
             nodeText(3, 0, 0, "N", zone("OR", 0) + link("to", 1, "AND")), 1,
         nodeText(1, 0, 0, "R", link("from", 2, "OR") + link("from", 3, "AND")) + nodeText(2, 0, 0, "O", link("to", 3, "OR")) +
             nodeText(3, 0, 0, "N", zone("OR", 1) +
                                        "<Connection direction=\"from\" id=\"2\" type=\"OR\" paintType=\"true\"><Connect from=\"south\" to=\"north\"/></Connection>")},
        {"parent, OR and AND child",
         nodeText(1, 0, 0, "P", link("from", 4)) + nodeText(4, 0, 0, "X", link("to", 1) + link("from", 2, "OR") + link("from", 3, "AND")) +
             nodeText(2, 0, 0, "O", link("to", 4, "OR")) + nodeText(3, 0, 0, "N", zone("OR", 0) + link("to", 4, "AND")), 4,
         nodeText(1, 0, 0, "P", link("from", 3)) + nodeText(4, 0, 0, "X", link("to", 1) + link("from", 2, "OR") + link("from", 3, "AND")) +
             nodeText(2, 0, 0, "O", link("to", 3, "OR")) +
             nodeText(3, 0, 0, "N", zone("OR", 1) + link("to", 1, "OR") +
                                        "<Connection direction=\"from\" id=\"2\" type=\"OR\"><Connect from=\"south\" to=\"north\"/></Connection>")},
        {"chain with a missing end", nodeText(2, 0, 0, "X", link("to", 1) + link("from", 3)) + nodeText(3, 0, 0, "B", link("to", 2)), 2,
         nodeText(2, 0, 0, "X", link("to", 1) + link("from", 3)) + nodeText(3, 0, 0, "B", link("to", 2))},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mpcName);
        Loaded loaded("<root>" + c.moBefore + "</root>");
        ASSERT_TRUE(loaded.loaded());
        // The node is looked up in the freshly loaded graph of the case, so cases cannot affect
        // one another.
        loaded.graph().reconnectAround(node(loaded.graph(), c.miRemoved));
        EXPECT_EQ(tree(loaded.graph().document()), tree("<root>" + c.moAfter + "</root>"));
    }
}

TEST(WorkspaceGraphConnections, AttachmentRules)
{
    // An entry with an empty name accepts any name of its type, and one with a name accepts that
    // name. A filled leftconnectable also asks that the host itself hangs from a node of that
    // type.
    QByteArray const rules = "<Entry type=\"DataMover\" name=\"\" leftconnectable=\"DataSource\"/>"
                             "<Entry type=\"MirrorDestination\" name=\"Mirror\" leftconnectable=\"\"/>";
    // Nodes 2 and 3 have equal rules, but only node 3 carries a "to" connection to the DataSource.
    // The "from" in node 1 that names node 2 does not help node 2, because the host's own
    // connections decide.
    Loaded loaded("<root>" + nodeText(1, 0, 0, "DataSource", link("from", 2)) +
                  nodeText(2, 0, 0, "Hub", zone("DataMover", 0, 64, 0, rules)) +
                  nodeText(3, 0, 0, "Hub", zone("DataMover", 0, 64, 0, rules) + link("to", 1)) + "</root>");
    ASSERT_TRUE(loaded.loaded());
    WorkspaceGraph& graph = loaded.graph();
    // The two results differ in two rows. Node 2 refuses a DataMover for want of a DataSource on
    // its left although the rules alone accept it. With an empty name canAttach takes the
    // MirrorDestination entry whatever its name, whereas rulesAccept compares the name with
    // "Mirror".
    struct Case {
        int miNode;
        char const* mpcKind;
        char const* mpcName;
        bool mbAttach;
        bool mbRules;
    } const cases[] = {
        {2, "DataMover", "Continuous", false, true},  {3, "DataMover", "Continuous", true, true},
        {2, "MirrorDestination", "Mirror", true, true}, {2, "MirrorDestination", "Other", false, false},
        {2, "MirrorDestination", "", true, false},      {2, "RepositoryDestination", "", false, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.miNode) + c.mpcKind + c.mpcName);
        QDomElement const host = node(graph, c.miNode);
        EXPECT_EQ(graph.canAttach(host, QLatin1String(c.mpcKind), QLatin1String(c.mpcName)), c.mbAttach);
        EXPECT_EQ(rulesAccept(host.firstChildElement(QStringLiteral("LandingZone")).firstChildElement(QStringLiteral("Rules")),
                              QLatin1String(c.mpcKind), QLatin1String(c.mpcName)),
                  c.mbRules);
    }
}

TEST(WorkspaceGraphConnections, FlowLinesAndQueries)
{
    Loaded loaded("<root>" +
                  nodeText(1, 16, 16, "ResourceNode",
                           zone("DataMover", 1) +
                               "<Connection direction=\"from\" id=\"2\" type=\"DataMover\" paintType=\"true\"><Connect from=\"south\" to=\"north\"/></Connection>") +
                  nodeText(2, 16, 80, "DataMover",
                           "<Connection direction=\"to\" id=\"1\" type=\"DataMover\"><Connect from=\"south\" to=\"north\"/></Connection>" + link("from", 3)) +
                  "<Node type=\"DataMover\" name=\"Mirror2Mirror\"><Id value=\"3\"/><Coords x=\"90\" y=\"80\"/>" + link("to", 2) + "</Node></root>");
    ASSERT_TRUE(loaded.loaded());
    WorkspaceGraph& graph = loaded.graph();
    ConnectionLine const line = graph.flowLineBetween(node(graph, 1), node(graph, 2));
    // The line leaves the south side of node 1 in its middle, x 16 + 16 = 32, and 3 below the
    // icon, y 16 + 32 + 3 = 51. It ends 3 above node 2, at 80 - 3 = 77.
    EXPECT_EQ(line.moFrom, QPoint(32, 51));
    EXPECT_EQ(line.moTo, QPoint(32, 77));
    // msType holds the connection's direction, not its type attribute, which is DataMover here.
    EXPECT_EQ(line.msType, QStringLiteral("from"));
    EXPECT_TRUE(line.mbShowLogic);
    // The line is found from the "from" end. Node 2 holds just a "to" for node 1, so the reversed
    // question gives an empty line.
    ConnectionLine const none = graph.flowLineBetween(node(graph, 2), node(graph, 1));
    EXPECT_TRUE(none.msType.isEmpty());
    EXPECT_EQ(none.moFrom, QPoint());
    EXPECT_TRUE(hasConnectionTo(node(graph, 1), node(graph, 2), QStringLiteral("from")));
    EXPECT_FALSE(hasConnectionTo(node(graph, 1), node(graph, 2), QStringLiteral("to")));
    // An empty direction matches a connection of either direction.
    EXPECT_TRUE(hasConnectionTo(node(graph, 1), node(graph, 2), QString()));
    EXPECT_EQ(connectionWithId(node(graph, 2), 3).attribute("direction"), QStringLiteral("from"));
    EXPECT_TRUE(connectionWithId(node(graph, 2), 9).isNull());
    EXPECT_TRUE(isRootNode(node(graph, 1)));
    // A node with a "to" connection hangs from another and is no root.
    EXPECT_FALSE(isRootNode(node(graph, 2)));
    EXPECT_EQ(graph.connectedNodePositions(node(graph, 2), QStringLiteral("to")), QList<QPoint>{QPoint(16, 16)});
    EXPECT_TRUE(graph.isLinkedToMirror2Mirror(node(graph, 2)));
    // Node 1 reaches node 3 by way of node 2, but the search covers direct connections and does
    // not walk on.
    EXPECT_FALSE(graph.isLinkedToMirror2Mirror(node(graph, 1)));
    EXPECT_EQ(nodeElementId(graph.linkedMirror2Mirror(node(graph, 2))), 3);
}

// -- landing zones and unconnected adds ------------------------------------------------------

TEST(WorkspaceGraphLandingZones, FirstAndUnconnectedNodes)
{
    WorkspaceGraph graph;
    ASSERT_TRUE(graph.addSection(QStringLiteral("tab")));
    // A template that says it cannot come first is refused before an id is taken: the two nodes
    // added after it get the ids 1 and 2.
    EXPECT_EQ(graph.addFirstNode(templateOf("<Node type=\"DataMover\"><CanBeFirstNode value=\"false\"/></Node>"),
                                 QStringLiteral("tab")),
              -1);
    EXPECT_EQ(graph.nodeCount(QStringLiteral("tab")), 0);
    QDomDocument first = templateOf("<Node type=\"ResourceNode\"><CanBeFirstNode value=\"true\"/></Node>");
    EXPECT_EQ(graph.addFirstNode(first, QStringLiteral("tab")), 0);
    EXPECT_TRUE(first.documentElement().isNull());
    EXPECT_EQ(graph.addNodeUnconnected(templateOf("<Node type=\"DataMover\"/>"), QPoint(200, 100), QStringLiteral("tab")), 1);
    EXPECT_EQ(graph.nodePosition(0, QStringLiteral("tab")), QPoint(16, 16));
    // The point given is the icon's centre, so the node's corner lies 16 up and to the left of it:
    // (200, 100) becomes (184, 84). The first node ignores any such point and goes to (16, 16).
    EXPECT_EQ(graph.nodePosition(1, QStringLiteral("tab")), QPoint(184, 84));
    EXPECT_EQ(graph.selectionIds(QStringLiteral("tab")), QList<int>{2});
    EXPECT_EQ(graph.nodeCount(QStringLiteral("tab")), 2);
    EXPECT_EQ(graph.nodeCount(FLAT), 2);
    // A missing section takes an id and adds nothing.
    EXPECT_EQ(graph.addNodeUnconnected(templateOf("<Node type=\"DataMover\"/>"), QPoint(0, 0), QStringLiteral("nosuch")), -1);
    EXPECT_EQ(graph.lastNodeId(), 3);
    // The template's root must be a Node; other elements are turned down with -1.
    EXPECT_EQ(graph.addFirstNode(templateOf("<Other/>"), FLAT), -1);
    // The row is compared exactly with the node's y, so 84 matches node 2 and 85 does not.
    EXPECT_TRUE(graph.hasNamedNodeInRow(QString(), 84, QStringLiteral("tab")));
    EXPECT_FALSE(graph.hasNamedNodeInRow(QString(), 85, QStringLiteral("tab")));
}

TEST(WorkspaceGraphLandingZones, DropAndConnectTargets)
{
    // The empty name lets the zones accept a DataMover of any name, such as "Batch" below.
    QByteArray const movers = "<Entry type=\"DataMover\" name=\"\" leftconnectable=\"\"/>";
    Loaded loaded("<root>" + nodeText(1, 16, 16, "ResourceNode", zone("DataMover", 0, 64, 0, movers)) +
                  nodeText(2, 16, 64, "ResourceNode", zone("DataMover", 1, 64, 0, movers) + zone("DataMover", 0, 64, 0, movers)) +
                  "<Node type=\"ResourceNode\" name=\"n3\"><Id value=\"3\"/><Coords x=\"16\" y=\"112\"/>"
                  "<LandingZone type=\"DataMover\" count=\"1\" multiconnect=\"true\"><Rules>" + movers + "</Rules></LandingZone></Node>" +
                  nodeText(4, 80, 16, "DataMover", link("to", 1)) + nodeText(5, 16, 200, "DataMover") +
                  nodeText(6, 144, 16, "DataMover") + "</root>");
    ASSERT_TRUE(loaded.loaded());
    WorkspaceGraph& graph = loaded.graph();
    // Node 1 has a free zone, and node 3 is full but marked multiconnect, so both are offered.
    // Node 2 is not: its first DataMover zone is taken, and the free second one does not make up
    // for that.
    EXPECT_EQ(graph.dropTargetPositions(QStringLiteral("DataMover"), QStringLiteral("Batch"), FLAT),
              (QList<QPoint>{QPoint(16, 16), QPoint(16, 112)}));
    EXPECT_TRUE(graph.dropTargetPositions(QStringLiteral("DataMover"), QString(), QStringLiteral("nosuch")).isEmpty());
    // Adds the missing "from" end in the live document, so that node 1 now counts as connected to
    // node 4.
    QDomElement source = node(graph, 1);
    QDomElement connected = source.appendChild(graph.createElement(QStringLiteral("Connection"))).toElement();
    connected.setAttribute(QStringLiteral("direction"), QStringLiteral("from"));
    connected.setAttribute(QStringLiteral("id"), 4);
    // Node 4 is connected already and node 5 stands in the source's own column further down, which
    // leaves node 6 in the source's row.
    EXPECT_EQ(graph.connectTargetPositions(source, FLAT), QList<QPoint>{QPoint(144, 16)});
    EXPECT_TRUE(graph.connectTargetPositions(node(graph, 2), FLAT).isEmpty());
}

// -- selection and hit-testing ---------------------------------------------------------------

TEST(WorkspaceGraphSelection, HitTestsOnTheIconBoundary)
{
    // The icons overlap between 120 and 132. A point in both, such as (125, 125), belongs to the
    // node that comes first in the document.
    Loaded loaded("<root>" + nodeText(1, 100, 100) + nodeText(2, 120, 120) + "</root>");
    ASSERT_TRUE(loaded.loaded());
    WorkspaceGraph& graph = loaded.graph();
    // An icon covers 32 in each direction with both edges included: 132 still hits the node at 100
    // and 133 does not. A miss is written as 0, the id read from a null element.
    struct Case {
        QPoint moPoint;
        int miHit;
    } const cases[] = {{{100, 100}, 1}, {{132, 132}, 1}, {{132, 100}, 1}, {{133, 100}, 0}, {{100, 133}, 0},
                       {{99, 110}, 0},  {{125, 125}, 1}, {{152, 152}, 2}, {{153, 152}, 0}};
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.moPoint.x()) + "," + std::to_string(c.moPoint.y()));
        EXPECT_EQ(nodeElementId(graph.nodeElementAt(c.moPoint, FLAT)), c.miHit);
        EXPECT_EQ(graph.hasNodeAt(c.moPoint, FLAT), c.miHit != 0);
    }
}

TEST(WorkspaceGraphSelection, OverlayAreas)
{
    Loaded loaded("<root>" + nodeText(1, 200, 200) + "</root>");
    ASSERT_TRUE(loaded.loaded());
    WorkspaceGraph& graph = loaded.graph();
    // The distance is taken between the given point and the node's position, alike to both sides.
    // A narrow place overlays below 35 and a wide one below 64, with the limits themselves free.
    struct Case {
        int miDx;
        bool mbWide;
        bool mbOverlay;
    } const cases[] = {{34, false, true},  {35, false, false}, {-34, false, true}, {-35, false, false},
                       {63, true, true},   {64, true, false},  {-63, true, true},  {-64, true, false}};
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.miDx) + (c.mbWide ? " wide" : ""));
        EXPECT_EQ(graph.willOverlayNode(QPoint(200 + c.miDx, 200), false, c.mbWide, FLAT), c.mbOverlay);
    }
    graph.selectNodeAt(QPoint(210, 210), false, FLAT);
    // With the first flag false, selected nodes are left out of the test, so the selected node's
    // own place counts as free; with true it is taken again.
    EXPECT_FALSE(graph.willOverlayNode(QPoint(200, 200), false, false, FLAT));
    EXPECT_TRUE(graph.willOverlayNode(QPoint(200, 200), true, false, FLAT));
}

TEST(WorkspaceGraphSelection, ClickRubberBandAndStepping)
{
    Loaded loaded("<root>" + nodeText(1, 0, 0) + nodeText(2, 100, 0) + nodeText(3, 200, 0) +
                  "<Group ParentId=\"1\">" + nodeText(4, 40, 0) + "</Group></root>");
    ASSERT_TRUE(loaded.loaded());
    WorkspaceGraph& graph = loaded.graph();
    EXPECT_TRUE(graph.selectNodeAt(QPoint(5, 5), false, FLAT));
    EXPECT_TRUE(graph.selectNodeAt(QPoint(105, 5), true, FLAT));
    // A repeated click that extends the selection neither drops the node nor lists it twice.
    EXPECT_TRUE(graph.selectNodeAt(QPoint(105, 5), true, FLAT));
    EXPECT_EQ(graph.selectionIds(FLAT), (QList<int>{1, 2}));
    // A click on empty ground clears the selection unless it extends it.
    EXPECT_FALSE(graph.selectNodeAt(QPoint(500, 500), false, FLAT));
    EXPECT_TRUE(graph.selectionIds(FLAT).isEmpty());

    // The band encloses centres (16, 16) and (116, 16), edges included; group
    // members are not taken.
    EXPECT_TRUE(graph.selectNodesInRect(QRect(QPoint(16, 16), QPoint(116, 16)), false, FLAT));
    EXPECT_EQ(graph.selectionIds(FLAT), (QList<int>{1, 2}));
    // The centre of node 3 is (216, 16), so it is inside. The true flag adds it to the two already
    // taken.
    EXPECT_TRUE(graph.selectNodesInRect(QRect(QPoint(200, 0), QPoint(250, 50)), true, FLAT));
    EXPECT_EQ(graph.selectionIds(FLAT), (QList<int>{1, 2, 3}));
    // An empty band that extends keeps the selection, though it reports false; the same band
    // without extending clears it.
    EXPECT_FALSE(graph.selectNodesInRect(QRect(QPoint(600, 0), QPoint(650, 50)), true, FLAT));
    EXPECT_EQ(graph.selectionIds(FLAT), (QList<int>{1, 2, 3}));
    EXPECT_FALSE(graph.selectNodesInRect(QRect(QPoint(600, 0), QPoint(650, 50)), false, FLAT));
    EXPECT_TRUE(graph.selectionIds(FLAT).isEmpty());

    // With nothing selected, stepping forward starts at the first node.
    EXPECT_TRUE(graph.selectNext(false, FLAT));
    EXPECT_EQ(graph.selectionIds(FLAT), QList<int>{1});
    EXPECT_TRUE(graph.selectNext(true, FLAT));
    EXPECT_EQ(graph.selectionIds(FLAT), (QList<int>{1, 2}));
    // The step goes on from the node selected last, 2, and without extending it replaces the
    // selection.
    EXPECT_TRUE(graph.selectNext(false, FLAT));
    EXPECT_EQ(graph.selectionIds(FLAT), QList<int>{3});
    // Stepping forward ends at node 3 and does not enter the group. At the end the selection stays
    // as it is.
    EXPECT_FALSE(graph.selectNext(false, FLAT));
    EXPECT_EQ(graph.selectionIds(FLAT), QList<int>{3});
    EXPECT_TRUE(graph.selectPrevious(true, FLAT));
    // The list keeps the order of selection, not that of the document.
    EXPECT_EQ(graph.selectionIds(FLAT), (QList<int>{3, 2}));
    EXPECT_TRUE(graph.isSelected(2, FLAT));
    EXPECT_TRUE(graph.deselectNode(2, FLAT));
    EXPECT_FALSE(graph.deselectNode(2, FLAT));
    graph.clearSelection(FLAT);
    // With nothing selected, stepping back starts at the document's last node, here group member
    // 4.
    EXPECT_TRUE(graph.selectPrevious(false, FLAT));
    EXPECT_EQ(graph.selectionIds(FLAT), QList<int>{4});

    WorkspaceGraph empty;
    EXPECT_FALSE(empty.selectPrevious(false, FLAT));
    EXPECT_FALSE(empty.selectNext(false, QStringLiteral("nosuch")));
}

// Every step in section "a" must leave the flat selection and that of section "b" empty.
TEST(WorkspaceGraphSelection, SectionsStepTheirOwnSelection)
{
    Loaded loaded("<root><Section id=\"a\">" + nodeText(1, 0, 0) + nodeText(2, 100, 0) + "</Section><Section id=\"b\">" +
                  nodeText(3, 0, 0) + "</Section></root>");
    ASSERT_TRUE(loaded.loaded());
    WorkspaceGraph& graph = loaded.graph();
    QString const a = QStringLiteral("a");
    EXPECT_TRUE(graph.selectNext(false, a));
    EXPECT_TRUE(graph.selectNext(false, a));
    EXPECT_EQ(graph.selectionIds(a), QList<int>{2});
    EXPECT_FALSE(graph.selectNext(false, a));
    EXPECT_TRUE(graph.selectionIds(FLAT).isEmpty());
    EXPECT_TRUE(graph.selectionIds(QStringLiteral("b")).isEmpty());
    EXPECT_EQ(nodeElementId(graph.selectedNodes(a).value(0)), 2);
    // A node of another section is not hit, selected or drawn to.
    EXPECT_FALSE(graph.selectNodeAt(QPoint(5, 5), true, QStringLiteral("nosuch")));
    // Nodes 1 and 3 both lie under (5, 5); the section named decides that 3 is hit.
    EXPECT_TRUE(graph.selectNodeAt(QPoint(5, 5), false, QStringLiteral("b")));
    EXPECT_EQ(graph.selectionIds(QStringLiteral("b")), QList<int>{3});
}

TEST(WorkspaceGraphSelection, ScopeQueries)
{
    // Node 1 is linked to node 2 in its own section and to node 3 in the other, which tests what
    // happens to links that leave a section.
    Loaded loaded("<root><Section id=\"a\">" +
                  nodeText(1, 16, 16, "ResourceNode", link("from", 2) + link("from", 3) + "<Icon name=\"machine\"/><ShowName at=\"below\"/>") +
                  nodeText(2, 80, 40, "DataMover", link("to", 1) + "<ScheduleFile><Details filename=\"/s/x.sch\"/></ScheduleFile>") +
                  "</Section><Section id=\"b\">" + nodeText(3, 16, 300, "DataMover", link("to", 1)) + "</Section></root>");
    ASSERT_TRUE(loaded.loaded());
    WorkspaceGraph& graph = loaded.graph();
    QString const a = QStringLiteral("a");
    // The link to node 3 gives no line here, as its other end is outside the section.
    QList<ConnectionLine> const from = graph.connectionLines(QStringLiteral("from"), a);
    ASSERT_EQ(from.size(), 1);
    // East to west: the line starts 3 beyond the right side, 16 + 32 + 3 = 51, at half height 32.
    // It ends 3 before node 2, at 80 - 3 = 77 and 40 + 16 = 56.
    EXPECT_EQ(from.at(0).moFrom, QPoint(51, 32));
    EXPECT_EQ(from.at(0).moTo, QPoint(77, 56));
    EXPECT_TRUE(from.at(0).mbShowLogic);
    QList<ConnectionLine> const to = graph.connectionLines(QStringLiteral("to"), a);
    ASSERT_EQ(to.size(), 1);
    // A line found from the "to" end still starts at the host, so both directions draw the same
    // way.
    EXPECT_EQ(to.at(0).moFrom, QPoint(51, 32));
    EXPECT_TRUE(graph.connectionLines(QStringLiteral("to"), QStringLiteral("b")).isEmpty());
    EXPECT_EQ(graph.maxNodeY(a), 40);
    // Unlike nodeCount, this query does not look into sections when none is named, and it gives 0
    // for want of nodes.
    EXPECT_EQ(graph.maxNodeY(FLAT), 0);
    WorkspaceGraph empty;
    EXPECT_EQ(empty.maxNodeY(FLAT), 0);
    EXPECT_TRUE(graph.hasNodeOfTypeAndName(QStringLiteral("DataMover"), QStringLiteral("n2"), a));
    EXPECT_FALSE(graph.hasNodeOfTypeAndName(QStringLiteral("DataMover"), QStringLiteral("n3"), a));
    EXPECT_EQ(graph.nodeIconName(0, a), QStringLiteral("machine"));
    // Preset to show that the out parameter is written only when the node has a ShowName element.
    QString at = QStringLiteral("unchanged");
    EXPECT_FALSE(graph.nodeShowName(1, at, a));
    EXPECT_EQ(at, QStringLiteral("unchanged"));
    EXPECT_TRUE(graph.nodeShowName(0, at, a));
    EXPECT_EQ(at, QStringLiteral("below"));
    EXPECT_TRUE(graph.nodeAt(5, a).isNull());
    EXPECT_EQ(graph.nodeId(1, a), 2);

    // The target belongs to a document of its own, so the nodes must be copied across. With no
    // section named, the DataMovers of both sections are taken.
    QDomDocument copies;
    QDomElement target = copies.appendChild(copies.createElement(QStringLiteral("copies"))).toElement();
    graph.copyNodesOfType(QStringLiteral("DataMover"), target, FLAT);
    EXPECT_EQ(target.childNodes().count(), 2);

    // Labels go to selected nodes only; with nothing selected the call changes nothing and says
    // so.
    EXPECT_FALSE(graph.setSelectedNodeLabels({{1, QStringLiteral("x")}}, a));
    graph.selectNodesInRect(QRect(0, 0, 200, 200), false, a);
    // Every selected node has an entry, with an empty path where it has no schedule file.
    EXPECT_EQ(graph.selectedScheduleFiles(a), (QHash<int, QString>{{1, QString()}, {2, QStringLiteral("/s/x.sch")}}));
    EXPECT_TRUE(graph.setSelectedNodeLabels({{1, QStringLiteral("Finance")}}, a));
    EXPECT_TRUE(graph.setSelectedNodeNames({{2, QStringLiteral("Batch")}}, a));
    EXPECT_EQ(graph.nodeLabel(0, a), QStringLiteral("Finance"));
    EXPECT_EQ(graph.nodeLabel(1, a), QString());
    EXPECT_EQ(graph.nodeName(1, a), QStringLiteral("Batch"));
    EXPECT_EQ(graph.previewCopyCount(a), 0);
    EXPECT_EQ(graph.previewCopyCount(QStringLiteral("nosuch")), 0);
}

// -- sections --------------------------------------------------------------------------------

TEST(WorkspaceGraphSections, AddDeleteRename)
{
    Loaded loaded("<root><Section id=\"a\">" + nodeText(1, 0, 0) + nodeText(2, 0, 0) + nodeText(3, 0, 0) +
                  "</Section><Group ParentId=\"1\">" + nodeText(4, 0, 0) + "</Group></root>");
    ASSERT_TRUE(loaded.loaded());
    WorkspaceGraph& graph = loaded.graph();
    EXPECT_FALSE(graph.addSection(QString()));
    EXPECT_TRUE(graph.addSection(QStringLiteral("b")));
    EXPECT_FALSE(graph.addSection(QStringLiteral("b")));
    EXPECT_EQ(graph.sectionIds(), (QStringList{"a", "b"}));
    EXPECT_EQ(graph.document().elementsByTagName(QStringLiteral("Section")).count(), 2);

    // Selected before the renaming, to see that the selection moves to the new id.
    graph.selectNodeAt(QPoint(1, 1), false, QStringLiteral("a"));
    // Refused are a new id already in use, an unknown old id and an empty new id; none of them may
    // disturb the list.
    EXPECT_FALSE(graph.renameSection(QStringLiteral("a"), QStringLiteral("b")));
    EXPECT_FALSE(graph.renameSection(QStringLiteral("x"), QStringLiteral("y")));
    EXPECT_FALSE(graph.renameSection(QStringLiteral("a"), QString()));
    EXPECT_EQ(graph.sectionIds(), (QStringList{"a", "b"}));
    // Ids are case-sensitive, so "A" is a new id and "a" is gone afterwards. The section keeps its
    // place in the list.
    EXPECT_TRUE(graph.renameSection(QStringLiteral("a"), QStringLiteral("A")));
    EXPECT_EQ(graph.sectionIds(), (QStringList{"A", "b"}));
    EXPECT_EQ(graph.selectionIds(QStringLiteral("A")), QList<int>{1});
    EXPECT_EQ(graph.nodeCount(QStringLiteral("A")), 3);
    EXPECT_FALSE(graph.section(QStringLiteral("a")));

    // The three nodes of the section are counted, the group member is not.
    EXPECT_EQ(graph.nodeCount(FLAT), 3);
    EXPECT_TRUE(graph.deleteSection(QStringLiteral("A")));
    EXPECT_FALSE(graph.deleteSection(QStringLiteral("A")));
    EXPECT_EQ(graph.nodeCount(FLAT), 0);
    // The group stands under the root and not in the section, so it outlives the deletion. The
    // section "b" follows it because new sections are appended at the end.
    EXPECT_EQ(tree(graph.document()),
              tree("<root><Group ParentId=\"1\">" + nodeText(4, 0, 0) + "</Group><Section id=\"b\"/></root>"));
}
