// Policies on the graph: the attribute-value queries, the states carried
// along connections, the walks that tell which policy operations reach a
// node, and the work files a drawing uses.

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

// Passed as the section argument for the drawings here whose nodes sit directly under the root,
// with no Section element around them.
QString const FLAT = QString();
QString const P = QStringLiteral("P");
QString const Q = QStringLiteral("Q");

// Connections and the details screen go in through inner, after Id and Coords. Nodes land at 0,0
// unless x or y is given, so a test that picks nodes by position must space them out. The type and
// name are pasted in unescaped and must already be valid inside an XML attribute.
QByteArray node(int id, char const* type, char const* name, QByteArray const& inner = {}, int x = 0, int y = 0)
{
    return QByteArray("<Node type=\"") + type + "\" name=\"" + name + "\"><Id value=\"" + QByteArray::number(id) +
           "\"/><Coords x=\"" + QByteArray::number(x) + "\" y=\"" + QByteArray::number(y) + "\"/>" + inner + "</Node>";
}

// Writes one end of a connection only, so a drawing has to give both nodes their half. Data runs
// along "from": for source 1 feeding mover 2, node 1 carries link("from", 2) and node 2 carries
// link("to", 1).
QByteArray link(char const* direction, int id)
{
    return QByteArray("<Connection direction=\"") + direction + "\" id=\"" + QByteArray::number(id) + "\"/>";
}

// The policy name becomes part of the tag as well as the policyname attribute, so it must hold
// only characters that XML allows in a tag name. Policy P gives the tag PolicyCheckBoxP.
QByteArray box(char const* policy, char const* value = "Checked", char const* type = "QCheckBox")
{
    return QByteArray("<PolicyCheckBox") + policy + " type=\"" + type + "\" value=\"" + value + "\" policyname=\"" +
           policy + "\"/>";
}

// Tag and attributes both combine policy and operation id: P with id 1 gives OperationCheckBoxP1.
// The id has to equal the one given to operation() for a table entry to match the box.
QByteArray operationBox(char const* policy, char const* id, char const* value = "Checked")
{
    return QByteArray("<OperationCheckBox") + policy + id + " type=\"QCheckBox\" value=\"" + value +
           "\" policyname=\"" + policy + "\" operationnodeid=\"" + id + "\"/>";
}

// The extra elements become direct children of DetailsScreen, ahead of UiValues. That is where the
// tests put CompatibleOperation and ForwardableOperation, while check boxes belong inside a page.
QByteArray screen(QByteArray const& pages, QByteArray const& extra = {})
{
    return "<DetailsScreen>" + extra + "<UiValues>" + pages + "</UiValues></DetailsScreen>";
}

// Destinations use the tag "Store" for their pages, other nodes the default "Page".
QByteArray page(QByteArray const& values, char const* tag = "Page")
{
    return QByteArray("<") + tag + ">" + values + "</" + tag + ">";
}

// A graph loaded from text, as the console loads its work.
class Graph {
public:
    // A failed write or load does not stop construction, it only leaves loaded() false, so a test
    // has to assert loaded() before it looks at nodes. When the write fails, load is not tried.
    explicit Graph(QByteArray const& text)
    {
        QString const path = mDir.filePath(QStringLiteral("g.dfl"));
        mbLoaded = writeText(path, text) && moGraph.load(path);
    }
    WorkspaceGraph& operator*() { return moGraph; }
    WorkspaceGraph* operator->() { return &moGraph; }
    bool loaded() const { return mbLoaded; }
    // The returned element shares its node with the graph's document, as QDom handles do, so
    // setting an attribute through it edits the graph itself. Text taken with tree() is therefore
    // needed to compare before and after; a kept element would show the new state.
    QDomElement at(int id)
    {
        QDomElement element;
        moGraph.findNodeById(id, element);
        return element;
    }

private:
    // Declared before the graph, so the directory with g.dfl is removed only after the graph has
    // been destroyed.
    QTemporaryDir mDir;
    WorkspaceGraph moGraph;
    bool mbLoaded = false;
};

// With routable false the entry counts as a local operation, which is never carried along
// connections. The node id is text, not a number, because it is compared with the operationnodeid
// attribute of the boxes.
OperationDetailsPtr operation(char const* name, char const* id, bool routable = true)
{
    auto details = boost::shared_ptr<OperationDetails>(new OperationDetails);
    details->msName = QLatin1String(name);
    details->msLabel = QLatin1String(name) + QStringLiteral(" label");
    details->msOperationNodeId = QLatin1String(id);
    details->mbRoutable = routable;
    return details;
}

// Flattens a table to entries such as "P:Cdp/1", policy, operation name and node id. The order of
// the table is kept, so comparing the lists also pins the order of the policies and of the
// operations within them.
QStringList operationNames(PolicyOperationTable const& table)
{
    QStringList names;
    for (QString const& policy : table.policies()) {
        for (OperationDetailsPtr const& entry : table.values(policy))
            names.append(policy + QLatin1Char(':') + entry->msName + QLatin1Char('/') + entry->msOperationNodeId);
    }
    return names;
}

// Serialises only the first child of UiValues, so a change made to a later page goes unseen here
// and must be checked separately.
std::string firstPage(WorkspaceGraph& graph, int id)
{
    QDomElement element;
    graph.findNodeById(id, element);
    return tree(uiValuesOf(element).firstChildElement());
}

} // namespace

// -- attribute-value queries ---------------------------------------------------------------

TEST(GraphPolicyQueries, CheckBoxQueriesTable)
{
    // The boxes are chosen to separate three questions: is there a box, what is its value, and is
    // it a ticked QCheckBox. "Deep" sits one level below the page, inside Other, while "Second"
    // sits directly on a second page.
    Graph graph("<root>" +
                node(1, "ResourceNode", "s",
                     screen(page(box("Radio", "Checked", "QRadioButton") + box("Empty", "") + box("Off", "Unchecked") +
                                 box("On") + "<Other>" + box("Deep") + "</Other>") +
                            page(box("Second")))) +
                "</root>");
    ASSERT_TRUE(graph.loaded());
    QDomElement const source = graph.at(1);
    struct Case {
        char const* mpcPolicy;
        bool mbChecked;
        bool mbHasBox;
        bool mbInStateOn;
        bool mbInStateOff;
    };
    // Radio has the value Checked and so is in state on, yet does not count as checked because its
    // type is QRadioButton. Empty has a box that is in neither state, so "not on" must not be read
    // as "off". Deep is not found, since only direct children of a page are looked at, whereas
    // Second is found on the later page.
    Case const cases[] = {
        {"Radio", false, true, true, false},  {"Empty", false, true, false, false},
        {"Off", false, true, false, true},    {"On", true, true, true, false},
        {"Second", true, true, true, false},  {"Deep", false, false, false, false},
        {"None", false, false, false, false},
    };
    for (Case const& c : cases) {
        QString const policy = QLatin1String(c.mpcPolicy);
        // This query takes the UiValues element, while the three below take the node itself.
        EXPECT_EQ(isPolicyChecked(policy, uiValuesOf(source)), c.mbChecked) << c.mpcPolicy;
        EXPECT_EQ(hasPolicyCheckBox(source, policy), c.mbHasBox) << c.mpcPolicy;
        EXPECT_EQ(policyCheckBoxInState(source, policy, true), c.mbInStateOn) << c.mpcPolicy;
        EXPECT_EQ(policyCheckBoxInState(source, policy, false), c.mbInStateOff) << c.mpcPolicy;
    }
}

TEST(GraphPolicyQueries, OperationSelectedDownstream)
{
    // Source 1 feeds mover 2, which feeds repository 3. P is ticked on all three, and operation 1
    // of P only at the repository, so a positive answer needs the whole chain.
    QByteArray const chain =
        node(1, "ResourceNode", "s", link("from", 2) + screen(page(box("P")))) +
        node(2, "DataMover", "Continuous", link("to", 1) + link("from", 3) + screen(page(box("P")))) +
        node(3, "RepositoryDestination", "r", link("to", 2) + screen(page(box("P") + operationBox("P", "1"), "Store")));
    Graph graph("<root>" + chain + "</root>");
    ASSERT_TRUE(graph.loaded());
    EXPECT_TRUE(graph->operationSelectedDownstream(graph.at(1), P, QStringLiteral("1")));
    // Operation 2 has no box at the repository, and below, Q has no box on the chain at all;
    // either gap is enough for a no.
    EXPECT_FALSE(graph->operationSelectedDownstream(graph.at(1), P, QStringLiteral("2")));
    EXPECT_FALSE(graph->operationSelectedDownstream(graph.at(1), Q, QStringLiteral("1")));
    // With the mover's box unticked the operation no longer reaches.
    uiValuesOf(graph.at(2))
        .firstChildElement()
        .firstChildElement()
        .setAttribute(QStringLiteral("value"), QStringLiteral("Unchecked"));
    // The edit above reaches the first page and then its first box, which works because P is the
    // mover's only box. The repository still has both its boxes ticked, so the answer turns on the
    // mover alone.
    EXPECT_FALSE(graph->operationSelectedDownstream(graph.at(1), P, QStringLiteral("1")));

    // A mirror-to-mirror mover that applies the policy answers for its pair.
    Graph mirror("<root>" + node(1, "ResourceNode", "s", link("from", 2) + screen(page(box("P")))) +
                 node(2, "DataMover", "Mirror2Mirror", link("to", 1) + screen(page(box("P")))) + "</root>");
    ASSERT_TRUE(mirror.loaded());
    // No box carries the id 9 and the mover has no onward connection, so the yes can come only
    // from P being ticked on the Mirror2Mirror mover.
    EXPECT_TRUE(mirror->operationSelectedDownstream(mirror.at(1), P, QStringLiteral("9")));
}

TEST(GraphPolicyQueries, StoresSchedulesAndPolicyTables)
{
    // Three repositories name the same store file. The first two tick Q in it, while the third has
    // only an unticked P and so does not count as a user.
    QByteArray const store = "<Store filename=\"a.sto\">" + box("P", "Unchecked") + box("Q") + "</Store>";
    Graph graph(
        "<root>" + node(1, "RepositoryDestination", "first", screen(store)) +
        node(2, "RepositoryDestination", "second", screen(store)) +
        node(3, "RepositoryDestination", "third",
             screen("<Store filename=\"a.sto\">" + box("P", "Unchecked") + "</Store>")) +
        node(4, "DataOperation", "op", screen(page("") + page("<scheduleComboBox filename=\"/s/second.sch\"/>"))) +
        node(5, "DataOperation", "op2", screen(page("<scheduleComboBox filename=\"/s/first.sch\"/>"))) + "</root>");
    ASSERT_TRUE(graph.loaded());
    QString user = QStringLiteral("untouched");
    EXPECT_TRUE(graph->isStoreInUse(QStringLiteral("a.sto"), user));
    // Both "first" and "second" use the store, and the later one in the drawing is the name
    // reported.
    EXPECT_EQ(user, QStringLiteral("second"));
    user = QStringLiteral("untouched");
    EXPECT_FALSE(graph->isStoreInUse(QStringLiteral("b.sto"), user));
    // When the store is not in use the output argument keeps its old value, so a caller must go by
    // the return value and not by the name.
    EXPECT_EQ(user, QStringLiteral("untouched"));
    EXPECT_TRUE(graph->isScheduleInUse(QStringLiteral("/s/first.sch")));
    // second.sch is named on the second page of its operation node, behind an empty first page,
    // and only the first page is read for a schedule.
    EXPECT_FALSE(graph->isScheduleInUse(QStringLiteral("/s/second.sch")));

    // Before a table is set, a policy has no known operations and is treated as routable and not
    // local. The same defaults apply further down to "unknown", which the table lacks.
    EXPECT_TRUE(graph->policyHasRoutableOperation(P));
    EXPECT_FALSE(graph->policyHasLocalOperation(P));
    PolicyOperationTable table;
    // P gets a local operation alone, Q one of either kind. The two questions are independent, so
    // Q answers yes to both, and inserting a second entry for Q adds to the first instead of
    // replacing it.
    table.insert(P, operation("Block", "1", false));
    table.insert(Q, operation("Backup", "1"));
    table.insert(Q, operation("Block", "2", false));
    graph->setPolicyOperations(table);
    EXPECT_FALSE(graph->policyHasRoutableOperation(P));
    EXPECT_TRUE(graph->policyHasLocalOperation(P));
    EXPECT_TRUE(graph->policyHasRoutableOperation(Q));
    EXPECT_TRUE(graph->policyHasLocalOperation(Q));
    EXPECT_TRUE(graph->policyHasRoutableOperation(QStringLiteral("unknown")));
    EXPECT_FALSE(graph->policyHasLocalOperation(QStringLiteral("unknown")));
    EXPECT_EQ(graph->policyOperations(Q).size(), 2);
}

// -- states along connections ---------------------------------------------------------------

TEST(GraphPolicyStates, DestinationsLoseDeselectedEntries)
{
    // The first Store page holds a policy box, an operation box of the same policy and another
    // policy. The second holds P twice, ticked and unticked, to show that duplicates and boxes
    // already off are handled too.
    Graph graph("<root>" +
                node(1, "MirrorDestination", "m",
                     screen(page(box("P") + operationBox("P", "1") + box("Q"), "Store") +
                            page(box("P") + box("P", "Unchecked"), "Store"))) +
                "</root>");
    ASSERT_TRUE(graph.loaded());
    std::string const before = tree(uiValuesOf(graph.at(1)));
    // A state of true neither adds nor removes anything at a destination, even when the box is
    // already there.
    graph->removeDeselectedPolicyEntries(graph.at(1), PolicyStates{{Q, true}});
    EXPECT_EQ(tree(uiValuesOf(graph.at(1))), before);
    // A state of false takes out the policy boxes and the operation boxes of P on both pages. Q
    // remains, and the second page stays as an empty Store element instead of being dropped.
    graph->removeDeselectedPolicyEntries(graph.at(1), PolicyStates{{P, false}, {Q, true}});
    EXPECT_EQ(tree(uiValuesOf(graph.at(1))),
              tree(QByteArray("<UiValues><Store>" + box("Q") + "</Store><Store/></UiValues>")));
}

TEST(GraphPolicyStates, MoverChecksOnTheFirstPageOnly)
{
    Graph graph(
        "<root>" +
        node(1, "DataMover", "Batch",
             screen(page("<netCompressionCheckBox type=\"QCheckBox\" value=\"Unchecked\"/>" + box("Q", "Checked")) +
                    page(box("P", "Unchecked")))) +
        "</root>");
    ASSERT_TRUE(graph.loaded());
    // Covers four cases: P is missing from the first page and must be created, Q exists there and
    // must be changed in place, "my policy" is new with a space in its name, and Z is new but
    // false, so no box is made for it.
    graph->setMoverPolicyChecks(
        graph.at(1),
        PolicyStates{{QStringLiteral("my policy"), true}, {P, true}, {Q, false}, {QStringLiteral("Z"), false}});
    // New boxes follow the existing ones, P before "my policy" although the call names them the
    // other way round. In the tag the space is written as its decimal code, giving my032policy,
    // while policyname keeps the real name. The unrelated compression box is left alone.
    EXPECT_EQ(firstPage(*graph, 1),
              tree(QByteArray("<Page><netCompressionCheckBox type=\"QCheckBox\" value=\"Unchecked\"/>" +
                              box("Q", "Unchecked") +
                              "<PolicyCheckBoxP policyname=\"P\" value=\"Checked\" type=\"QCheckBox\"/>"
                              "<PolicyCheckBoxmy032policy policyname=\"my policy\" value=\"Checked\" "
                              "type=\"QCheckBox\"/></Page>")));
    EXPECT_TRUE(policyCheckBoxInState(graph.at(1), P, false)) << "the second page keeps its own box";
}

TEST(GraphPolicyStates, PropagationGoesPastDestinations)
{
    Graph graph("<root>" + node(1, "ResourceNode", "s", link("from", 2) + screen(page(box("P")))) +
                node(2, "DataMover", "Continuous", link("to", 1) + link("from", 3) + screen(page(box("P")))) +
                node(3, "MirrorDestination", "m",
                     link("to", 2) + link("from", 4) + screen(page(box("P") + operationBox("P", "1"), "Store"))) +
                node(4, "DataMover", "Batch", link("to", 3) + screen(page(box("P")))) + "</root>");
    ASSERT_TRUE(graph.loaded());
    // Following "from" leads from 1 to 2, 3 and 4. The movers keep a box and have it unticked,
    // whereas the destination between them loses its entries; the walk must still go on from there
    // to reach mover 4.
    graph->propagatePolicyStates(graph.at(1), PolicyStates{{P, false}}, QStringLiteral("from"));
    EXPECT_TRUE(policyCheckBoxInState(graph.at(2), P, false));
    EXPECT_FALSE(hasPolicyCheckBox(graph.at(3), P));
    EXPECT_TRUE(policyCheckBoxInState(graph.at(4), P, false));
    EXPECT_TRUE(policyCheckBoxInState(graph.at(1), P, true)) << "the source itself is not changed";
}

TEST(GraphPolicyStates, MirrorMoverKeepsWhatBothEndsApply)
{
    Graph graph("<root>" + node(1, "ResourceNode", "x", link("from", 2) + screen(page(box("P") + box("Q")))) +
                node(2, "DataMover", "Mirror2Mirror",
                     link("to", 1) + link("from", 3) + screen(page(box("P") + box("Q", "Unchecked")))) +
                node(3, "ResourceNode", "y", link("to", 2) + screen(page(box("P", "Unchecked") + box("Q")))) +
                "</root>");
    ASSERT_TRUE(graph.loaded());
    // The mover ends up with a policy only where the given state and the far end agree. P is given
    // as true but unticked at y, so the mover's tick goes. Q is given as true and ticked at y, so
    // the mover gains a tick it did not have.
    graph->applyPolicyStatesToMirrorMover(graph.at(1), PolicyStates{{P, true}, {Q, true}}, QStringLiteral("from"));
    EXPECT_TRUE(policyCheckBoxInState(graph.at(2), P, false));
    EXPECT_TRUE(policyCheckBoxInState(graph.at(2), Q, true));
    // A node joined to no mirror-to-mirror mover changes nothing.
    std::string const before = tree(graph->document());
    // Node 2 is the mirror mover itself, and its "from" connection leads to a plain source, so
    // there is no mirror mover on the other side to update.
    graph->applyPolicyStatesToMirrorMover(graph.at(2), PolicyStates{{P, true}}, QStringLiteral("from"));
    EXPECT_EQ(tree(graph->document()), before);
}

TEST(GraphPolicyStates, SourcesUpstreamWithTheirMovers)
{
    // Node 2 is reached through two movers, node 5 hangs directly on the source, and node 6 names
    // mover 3 twice. Mover 3 has no entry for node 6, so the walk upstream can rely only on the
    // "to" entries of node 6.
    Graph graph("<root>" + node(1, "ResourceNode", "s", link("from", 3) + link("from", 5)) +
                node(2, "RepositoryDestination", "d", link("to", 4)) +
                node(3, "DataMover", "Batch", link("to", 1) + link("from", 4)) +
                node(4, "DataMover", "Batch", link("to", 3) + link("from", 2)) +
                node(5, "MirrorDestination", "direct", link("to", 1)) +
                node(6, "RepositoryDestination", "twice", link("to", 3) + link("to", 3)) + "</root>");
    ASSERT_TRUE(graph.loaded());
    // Writes one source as "name type id [movers]" and joins several with a bar, so that one
    // string compares both the sources and the route taken to them.
    auto const describe = [&](int id) {
        QList<WorkspaceGraph::PolicySourcePtr> sources;
        graph->collectPolicySources(sources, graph.at(id), {});
        QStringList text;
        for (auto const& source : sources) {
            QStringList movers;
            for (int mover : source->mtMoverIds)
                movers.append(QString::number(mover));
            text.append(source->msName + QLatin1Char(' ') + source->msType + QLatin1Char(' ') +
                        QString::number(source->miNodeId) + QStringLiteral(" [") + movers.join(QLatin1Char(',')) +
                        QLatin1Char(']'));
        }
        return text.join(QLatin1Char('|')).toStdString();
    };
    // Movers are listed from the asked node towards the source: 4 comes first, then 3.
    EXPECT_EQ(describe(2), "s ResourceNode 1 [4,3]");
    EXPECT_EQ(describe(5), "s ResourceNode 1 []");
    // Two connections to one mover give the same source twice. The list is not reduced to distinct
    // sources, so a caller that counts entries counts routes.
    EXPECT_EQ(describe(6), "s ResourceNode 1 [3]|s ResourceNode 1 [3]");
}

TEST(GraphPolicyStates, OperationListsSameSourceAndSelectedScreens)
{
    // The group files decide membership: a@h is in Sales and in All, and no file describes the
    // group "Other" used in the drawing below.
    QTemporaryDir groups;
    ASSERT_TRUE(writeText(groups.filePath(QStringLiteral("Sales.res")),
                          "<root><Group name=\"Sales\"><Node name=\"a@h\" type=\"Node\"/></Group>"
                          "<Description value=\"sales\"/></root>"));
    ASSERT_TRUE(writeText(groups.filePath(QStringLiteral("All.res")),
                          "<root><Group name=\"All\"><Node name=\"b@h\" type=\"Node\"/><Node name=\"a@h\" "
                          "type=\"Node\"/></Group></root>"));
    // Node 1 is the one asked about. Node 2 has the same name, node 3 is a group containing it,
    // node 4 is a foreign source of that name in another section, and node 5 is a group not known
    // to contain it.
    Graph graph(
        "<root><Section id=\"one\">" +
        node(1, "ResourceNode", "a@h",
             "<HasSchedule value=\"True\"/>" +
                 screen(page(box("Own")), "<CompatibleOperation type=\"Backup\"/><ForwardableOperation type=\"Cdp\"/>"
                                          "<CompatibleOperation type=\"Backup\"/>")) +
        node(2, "ResourceNode", "a@h", screen(page(box("P") + box("Off", "Unchecked")) + page(box("Q"))), 50) +
        "</Section><Section id=\"two\">" + node(3, "ResourceGroup", "Sales", screen(page(box("R") + box("P")))) +
        node(4, "ForeignSource", "a@h", screen(page(box("F")))) +
        node(5, "ResourceGroup", "Other", screen(page(box("X")))) + "</Section></root>");
    ASSERT_TRUE(graph.loaded());
    ASSERT_TRUE(graph->loadGroupFiles(groups.path()));
    // Entries come back in document order with repeats kept, so Backup appears twice.
    EXPECT_EQ(graph->compatibleOperations(graph.at(1)), (QStringList{"Backup", "Backup"}));
    EXPECT_EQ(graph->forwardableOperations(graph.at(1)), QStringList{"Cdp"});
    EXPECT_TRUE(graph->compatibleOperations(graph.at(2)).isEmpty());
    EXPECT_EQ(graph->groupsContaining(QStringLiteral("a@h")), (QStringList{"All", "Sales"}));
    // Node 1's own policy is left out and so is the unticked Off. P and Q come from node 2, R from
    // the group Sales and F from node 4. P is ticked in the group as well but listed once, and X
    // is missing because nothing puts a@h in "Other".
    EXPECT_EQ(graph->policiesOnSameSource(graph.at(1)), (QStringList{"P", "Q", "R", "F"}));

    ASSERT_TRUE(graph->selectNodeAt(QPoint(2, 2), false, QStringLiteral("one")));
    // Node 2 was placed at x 50, so 52,2 hits it and not node 1 at 0,0. Passing true adds it to
    // the selection, where the first call started a new one.
    ASSERT_TRUE(graph->selectNodeAt(QPoint(52, 2), true, QStringLiteral("one")));
    auto const screens = graph->selectedNodeAttributes(QStringLiteral("one"));
    ASSERT_EQ(screens.keys(), (QList<int>{1, 2}));
    EXPECT_TRUE(screens.value(1)->mbScheduled);
    EXPECT_FALSE(screens.value(2)->mbScheduled);
    // QDom compares elements by the node they refer to, so this asks for the graph's own
    // DetailsScreen and not for a copy with equal content.
    EXPECT_EQ(screens.value(2)->moDetails, graph.at(2).firstChildElement(QStringLiteral("DetailsScreen")));
    EXPECT_TRUE(graph->selectedNodeAttributes(QStringLiteral("two")).isEmpty());
}

// -- walks and propagation of changes -----------------------------------------------------------------

TEST(GraphPolicyWalks, ChangesPropagateWhenRoutable)
{
    // P starts unticked at the source and the mover has no boxes yet, so a box that turns up on
    // node 2 must have been carried there.
    QByteArray const flow = node(1, "ResourceNode", "s", link("from", 2) + screen(page(box("P", "Unchecked")))) +
                            node(2, "DataMover", "Continuous", link("to", 1) + screen(page("")));
    Graph graph("<root>" + flow + "</root>");
    ASSERT_TRUE(graph.loaded());
    // P has only a local operation and Q a routable one, so of the two only Q may travel to the
    // mover.
    PolicyOperationTable table;
    table.insert(P, operation("Block", "1", false));
    table.insert(Q, operation("Backup", "1"));
    graph->setPolicyOperations(table);
    // Saving works on the selected node. Both nodes lie at 0,0, and the title check near the end
    // confirms that node 1 is the one picked.
    ASSERT_TRUE(graph->selectNodeAt(QPoint(2, 2), false, FLAT));
    // ASSERT_TRUE needs a function returning void, and on failure it leaves only this lambda; the
    // test itself runs on.
    auto const save = [&](QByteArray const& values) {
        ASSERT_TRUE(graph->saveAttributeValues(parse(values).documentElement(), FLAT));
    };
    // A policy with no routable operation is never carried.
    save("<UiValues><Page>" + box("P") + "</Page></UiValues>");
    // P did change, from Unchecked to Checked, so the missing box on the mover is due to its
    // operation being local and not to an unchanged state.
    EXPECT_FALSE(hasPolicyCheckBox(graph.at(2), P));
    // A policy missing from the old values counts as changed, ticked or not.
    save("<UiValues><Page>" + box("P") + box("Q") + "</Page></UiValues>");
    EXPECT_TRUE(policyCheckBoxInState(graph.at(2), Q, true));
    // The old values come first, the new ones second. Q is absent from the old page and unticked
    // in the new one, which is enough to untick it on the mover.
    graph->propagatePolicyChanges(
        graph.at(1), parse("<UiValues><Page/></UiValues>").documentElement(),
        parse("<UiValues><Page>" + box("Q", "Unchecked") + "</Page></UiValues>").documentElement(),
        QStringLiteral("from"));
    EXPECT_TRUE(policyCheckBoxInState(graph.at(2), Q, false));
    // Unchanged states and policies that disappear propagate nothing.
    std::string const before = tree(graph->document());
    // At this point the mover has Q unticked while both arguments have it ticked. Had the
    // unchanged state been carried, the mover's box would flip and the comparison below would
    // fail.
    graph->propagatePolicyChanges(
        graph.at(1), parse("<UiValues><Page>" + box("Q") + "</Page></UiValues>").documentElement(),
        parse("<UiValues><Page>" + box("Q") + "</Page></UiValues>").documentElement(), QStringLiteral("from"));
    graph->propagatePolicyChanges(graph.at(1),
                                  parse("<UiValues><Page>" + box("Q") + "</Page></UiValues>").documentElement(),
                                  parse("<UiValues><Page/></UiValues>").documentElement(), QStringLiteral("from"));
    EXPECT_EQ(tree(graph->document()), before);
    // The title names the node; nothing selected saves nothing.
    save("<UiValues><titleLineEdit value=\"Finance box\"/><Page>" + box("Q") + "</Page></UiValues>");
    // The title typed on the screen is stored in the value attribute of the node's Details
    // element.
    EXPECT_EQ(graph.at(1).firstChildElement(QStringLiteral("Details")).attribute(QStringLiteral("value")),
              QStringLiteral("Finance box"));
    graph->clearSelection(FLAT);
    EXPECT_FALSE(graph->saveAttributeValues(parse("<UiValues/>").documentElement(), FLAT));
}

TEST(GraphPolicyWalks, PoliciesFromOneSourceTable)
{
    // The cases vary only the mover's screen; source, repository, table and assignments stay the
    // same, so a difference in the result comes from the mover.
    struct Case {
        char const* mpcName;
        QByteArray mtMoverScreen;
        QStringList mtExpected;
    };
    QByteArray const forwards = "<ForwardableOperation type=\"Cdp\"/>";
    // Without a forwarding list the mover lets through whatever the repository accepts, Cdp and
    // Version. With one, only operations in both lists remain, here Cdp. An unticked policy yields
    // nothing, whatever the list says.
    std::vector<Case> const cases = {
        {"mover ticks it, no forwarding list", screen(page(box("P"))), {"P:Cdp/1", "P:Version/2"}},
        {"mover forwards only Cdp", screen(page(box("P")), forwards), {"P:Cdp/1"}},
        {"mover does not tick it", screen(page(box("P", "Unchecked")), forwards), {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mpcName);
        Graph graph("<root>" + node(1, "ResourceNode", "s", link("from", 2) + screen(page(box("P") + box("Q")))) +
                    node(2, "DataMover", "Batch", link("to", 1) + link("from", 3) + c.mtMoverScreen) +
                    node(3, "RepositoryDestination", "r",
                         link("to", 2) +
                             screen("", "<CompatibleOperation type=\"Cdp\"/><CompatibleOperation type=\"Version\"/>")) +
                    "</root>");
        ASSERT_TRUE(graph.loaded());
        PolicyOperationTable table;
        table.insert(P, operation("Cdp", "1"));
        table.insert(P, operation("Version", "2"));
        // The repository does not list Mirror as compatible, so this entry is missing from the
        // expected results even where the mover sets no limit.
        table.insert(P, operation("Mirror", "3"));
        table.insert(Q, operation("Cdp", "1"));
        graph->setPolicyOperations(table);
        // An assignment has to match by type as well as by name: the entry giving Q to "s" is for
        // a ResourceGroup, while the node is a ResourceNode. The policy "None" has no operations
        // in the table and adds nothing.
        QDomDocument const assignments =
            parse("<A><Source name=\"s\" type=\"ResourceGroup\"><Policy name=\"Q\"/></Source>"
                  "<Source name=\"s\" type=\"ResourceNode\"><Policy name=\"P\"/><Policy name=\"None\"/></Source></A>");
        EXPECT_EQ(operationNames(graph->findPolicies(graph.at(3), assignments)), c.mtExpected);
        // With an empty assignment document no source has a policy, so even the unrestricted mover
        // leads to an empty result.
        EXPECT_TRUE(graph->findPolicies(graph.at(3), QDomDocument()).isEmpty());
    }
}

TEST(GraphPolicyWalks, FindPoliciesByKind)
{
    // Sources a and b feed a mirror pair; c feeds a mover to a repository
    // from which a foreign destination hangs, beside a second repository.
    QByteArray const text =
        "<root><Section id=\"s\">" +
        node(1, "ResourceNode", "a", link("from", 3) + screen(page(box("P")), "<CompatibleOperation type=\"Cdp\"/>")) +
        node(2, "ResourceNode", "b", link("to", 3) + screen(page(box("P")))) +
        node(3, "DataMover", "Mirror2Mirror",
             link("to", 1) + link("from", 2) + screen(page(box("P")), "<CompatibleOperation type=\"Cdp\"/>")) +
        node(4, "RepositoryDestination", "r1",
             link("from", 6) + screen(page(box("P") + box("Q") + box("P"), "Store"))) +
        node(5, "RepositoryDestination", "r2", link("from", 6) + screen(page(box("Q"), "Store"))) +
        node(6, "DataMover", "Batch", link("to", 4) + link("to", 5) + link("from", 7)) +
        node(7, "ForeignDestination", "cloud", link("to", 6) + screen("", "<CompatibleOperation type=\"Backup\"/>")) +
        node(8, "DataMover", "Mirror2Mirror", link("to", 2) + screen("", "<CompatibleOperation type=\"Cdp\"/>")) +
        node(9, "ForeignSource", "c") + "</Section></root>";
    // Mover 3 joins sources 1 and 2 as a pair. Mover 6 has both repositories on its "to" side and
    // the foreign destination on its "from" side. Mover 8 knows only source 2, and node 9 has no
    // connections at all.
    Graph graph(text);
    ASSERT_TRUE(graph.loaded());
    PolicyOperationTable table;
    table.insert(P, operation("Cdp", "1"));
    table.insert(P, operation("Backup", "2"));
    table.insert(Q, operation("Backup", "2"));
    graph->setPolicyOperations(table);
    // Q is assigned to no source, so where it shows up for the foreign destination it comes from
    // the ticked boxes of the repositories. P is assigned to both a and b, which the mirror pair
    // needs.
    QDomDocument const assignments =
        parse("<A><Source name=\"a\" type=\"ResourceNode\"><Policy name=\"P\"/></Source>"
              "<Source name=\"b\" type=\"ResourceNode\"><Policy name=\"P\"/></Source></A>");
    // A plain source gets the whole table; one in a mirror pair what it can take.
    EXPECT_EQ(operationNames(graph->findPolicies(graph.at(9), assignments)),
              (QStringList{"P:Cdp/1", "P:Backup/2", "Q:Backup/2"}));
    // Node 1 lists only Cdp as compatible, which drops Backup from P and with it the whole of Q.
    // Node 2, asked next, lists no compatible operation and is offered nothing.
    EXPECT_EQ(operationNames(graph->findPolicies(graph.at(1), assignments)), QStringList{"P:Cdp/1"});
    EXPECT_TRUE(graph->findPolicies(graph.at(2), assignments).isEmpty());
    // The pair's mover: each operation comes from both sources, once.
    EXPECT_EQ(operationNames(graph->findPolicies(graph.at(3), assignments)), (QStringList{"P:Cdp/1"}));
    // Fed by one source it carries nothing.
    EXPECT_TRUE(graph->findPolicies(graph.at(8), assignments).isEmpty());
    // The foreign destination: the ticked policies of both repositories it
    // hangs behind, compatible operations only, no duplicates.
    EXPECT_EQ(operationNames(graph->findPolicies(graph.at(7), assignments)), (QStringList{"P:Backup/2", "Q:Backup/2"}));
}

TEST(GraphPolicyWalks, UnimplementedPolicies)
{
    // The source ticks P, which the mover carries and the repository implements as operation 1,
    // and L, which has only a local operation. The idle source has P unticked and must not count.
    QByteArray const text = node(1, "ResourceNode", "s", link("from", 2) + screen(page(box("P") + box("L")))) +
                            node(2, "DataMover", "Batch", link("to", 1) + link("from", 3) + screen(page(box("P")))) +
                            node(3, "RepositoryDestination", "r",
                                 link("to", 2) + screen(page(box("P") + operationBox("P", "1"), "Store"))) +
                            node(4, "ResourceNode", "idle", screen(page(box("P", "Unchecked"))));
    Graph graph("<root>" + text + "</root>");
    ASSERT_TRUE(graph.loaded());
    PolicyOperationTable table;
    table.insert(P, operation("Backup", "1"));
    table.insert(QStringLiteral("L"), operation("Block", "1", false));
    graph->setPolicyOperations(table);
    // No node has the id 0; it asks about the whole drawing. The answer is no because L has
    // nothing that must be routed and P's single operation is selected at the repository. The id
    // 9, also without a node, simply gives no.
    EXPECT_FALSE(graph->hasUnimplementedPolicies(0, FLAT));
    EXPECT_FALSE(graph->hasUnimplementedPolicies(1, FLAT));
    EXPECT_FALSE(graph->hasUnimplementedPolicies(3, FLAT));
    EXPECT_FALSE(graph->hasUnimplementedPolicies(9, FLAT));
    // P now has a second routable operation, id 2, that no node downstream selects. One missing
    // operation makes the policy unimplemented, although operation 1 is still in place.
    table.insert(P, operation("Mirror", "2"));
    graph->setPolicyOperations(table);
    EXPECT_TRUE(graph->hasUnimplementedPolicies(0, FLAT));
}

// Loops the drawing rules never make: plain movers pointing at each other
// both ways, and a mirror-to-mirror mover followed in both directions.
TEST(GraphPolicyWalks, EveryWalkEndsInALoopedDrawing)
{
    // Movers 2 and 3 name each other in both directions, and mirror mover 4 leads back to 2. A
    // walk that did not keep track of where it had been would never return, so reaching the end of
    // the test is itself part of the check.
    QByteArray const text =
        node(1, "ResourceNode", "s", link("from", 2) + screen(page(box("P") + box("Q")))) +
        node(2, "DataMover", "Batch",
             link("to", 1) + link("from", 3) + link("to", 3) + link("to", 4) + screen(page(box("P") + box("Q")))) +
        node(3, "DataMover", "Batch",
             link("to", 2) + link("from", 2) + link("from", 4) + screen(page(box("P") + box("Q")))) +
        node(4, "DataMover", "Mirror2Mirror", link("to", 3) + link("from", 2) + screen(page(box("P")))) +
        node(5, "ResourceNode", "t", link("from", 4) + link("to", 4) + screen(page(box("P"))));
    Graph graph("<root>" + text + "</root>");
    ASSERT_TRUE(graph.loaded());
    PolicyOperationTable table;
    table.insert(P, operation("Backup", "1"));
    table.insert(Q, operation("Backup", "1"));
    graph->setPolicyOperations(table);
    QDomDocument const assignments = parse("<A><Source name=\"s\" type=\"ResourceNode\"><Policy name=\"P\"/>"
                                           "<Policy name=\"Q\"/></Source></A>");
    // The mirror mover applies P; nothing downstream implements Q.
    EXPECT_TRUE(graph->operationSelectedDownstream(graph.at(1), P, QStringLiteral("1")));
    EXPECT_FALSE(graph->operationSelectedDownstream(graph.at(1), Q, QStringLiteral("1")));
    EXPECT_TRUE(graph->hasUnimplementedPolicies(0, FLAT));
    // Loops allow several routes to one source, so the exact count is left open; the bound of 8
    // only catches a walk that keeps going round. The result of findPolicies is dropped because
    // here it matters only that the call returns.
    for (int id : {2, 3, 4, 5}) {
        QList<WorkspaceGraph::PolicySourcePtr> sources;
        graph->collectPolicySources(sources, graph.at(id), {});
        EXPECT_FALSE(sources.isEmpty()) << id;
        EXPECT_LE(sources.size(), 8) << id;
        graph->findPolicies(graph.at(id), assignments);
    }
    // Three walks start from different places and directions. The last two must not tick P again
    // on the plain movers 2 and 3, which are checked afterwards.
    graph->propagatePolicyStates(graph.at(1), PolicyStates{{P, false}}, QStringLiteral("from"));
    graph->propagatePolicyStates(graph.at(5), PolicyStates{{Q, false}}, QStringLiteral("to"));
    graph->applyPolicyStatesToMirrorMover(graph.at(5), PolicyStates{{P, true}}, QStringLiteral("from"));
    EXPECT_TRUE(policyCheckBoxInState(graph.at(2), P, false));
    EXPECT_TRUE(policyCheckBoxInState(graph.at(3), P, false));
}

// -- work files in use ------------------------------------------------------------------------------------

TEST(GraphFilesInUse, PoliciesSchedulesGroupsAndStores)
{
    HomeEnvironment home;
    QString const saves = home.saves();
    ASSERT_TRUE(QDir().mkpath(saves));
    QByteArray const savesPath = saves.toUtf8();
    // A policy file points to an operation file, which in turn points to a schedule, so finding a
    // schedule in use means following two files from a ticked policy. As a lambda with ASSERT_TRUE
    // it must return void, and a failed write ends only the lambda.
    auto const policy = [&](char const* name, char const* graphFile) {
        ASSERT_TRUE(writeText(saves + QLatin1Char('/') + QLatin1String(name),
                              "<PolicyDocument><Policy><Operation><Details filename=\"" + savesPath + "/" + graphFile +
                                  "\"/></Operation></Policy></PolicyDocument>"));
    };
    auto const operations = [&](char const* name, char const* schedule) {
        ASSERT_TRUE(
            writeText(saves + QLatin1Char('/') + QLatin1String(name),
                      "<DataOperations>" +
                          node(1, "DataOperation", "Backup",
                               screen(page("<scheduleComboBox filename=\"" + savesPath + "/" + schedule + "\"/>"))) +
                          "</DataOperations>"));
    };
    policy("P.plc", "p.opr");
    policy("Q.plc", "q.opr");
    policy("Unused.plc", "p.opr");
    // A policy's name ends at the file name's first dot.
    policy("night.v2.plc", "p.opr");
    // Cut off on purpose, so it is not well-formed XML. The file must still be listed when its
    // policy is ticked, but it leads to no schedule.
    ASSERT_TRUE(writeText(saves + QStringLiteral("/Broken.plc"), "<PolicyDocument><Policy>"));
    // Both operation files name the same schedule, so Nightly.sch can be reached through P, Q and
    // night.
    operations("p.opr", "Nightly.sch");
    operations("q.opr", "Nightly.sch");
    // Some of these are there to be left out: nothing refers to Weekly.sch, and a.sto belongs to a
    // repository whose only box is unticked.
    for (char const* name : {"Nightly.sch", "Weekly.sch", "Sales.res", "a.sto", "b.sto", "c.des"})
        ASSERT_TRUE(writeText(saves + QLatin1Char('/') + QLatin1String(name), "<root/>"));

    QByteArray const text =
        node(1, "ResourceGroup", "Sales", screen(page(box("Q") + box("Broken")))) +
        node(2, "ResourceNode", "s", screen(page(box("P")))) +
        node(3, "ResourceNode", "t", screen(page(box("P") + box("night")))) + node(4, "ResourceGroup", "Sales") +
        node(5, "RepositoryDestination", "r", screen("<Store filename=\"b.sto\">" + box("P") + "</Store>")) +
        node(6, "RepositoryDestination", "u",
             screen("<Store filename=\"a.sto\">" + box("P", "Unchecked") + "</Store>"));
    Graph graph("<root>" + text + "</root>");
    ASSERT_TRUE(graph.loaded());
    // The list follows the drawing: a group's file, its policies, then their schedules. Broken
    // comes before Q although the boxes stand the other way round. P.plc and Nightly.sch are
    // listed once despite several uses, but Sales.res appears twice, as two nodes carry that
    // group. Unused.plc is absent because no source ticks it.
    EXPECT_EQ(graph->filesInUse(), (QStringList{"Sales.res", "Broken.plc", "Q.plc", "Nightly.sch", "P.plc",
                                                "night.v2.plc", "Sales.res", "b.sto"}));

    // A drawing without sources lists its groups and stores only.
    Graph plain("<root>" + node(4, "ResourceGroup", "Sales") +
                node(5, "MirrorDestination", "r", screen("<Store filename=\"c.des\">" + box("P") + "</Store>")) +
                "</root>");
    ASSERT_TRUE(plain.loaded());
    // P is ticked in the destination's store, yet P.plc is not listed: a tick at a destination
    // puts the store file in use, not the policy file.
    EXPECT_EQ(plain->filesInUse(), (QStringList{"Sales.res", "c.des"}));
}
