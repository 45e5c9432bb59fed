// The policy-assignment document: each source's entry is the union of the
// policies checked on its nodes, rebuilt in place, removed with the last
// node, written byte for byte in the form the rules compiler reads, and
// kept as it was when a file to load is broken.

#include "ui/policyassignment.h"
#include "ui/tests/consoletest.h"
#include "ui/tests/graphtesthelpers.h"

#include "rulesbuilder/tests/rulesbuildertest.h"

#include "baselibrary/fixedpath.h"

#include <gtest/gtest.h>

#include <QFile>

using namespace GraphTest;
using namespace RulesBuilderTest;

namespace {

// A data-flow node of `type` and `name` with a tab per entry of `tabs`,
// each holding the listed policies' check boxes ("!" in front: unchecked).
QString node(QString const& type, QString const& name, QList<QStringList> const& tabs)
{
    // Type and name go in unescaped, so they must be free of quotes, ampersands and angle
    // brackets.
    QString text = QStringLiteral("<Node type=\"%1\" name=\"%2\"><DetailsScreen><UiValues>").arg(type, name);
    int t = 0;
    for (QStringList const& tab : tabs) {
        text += QStringLiteral("<Tab%1>").arg(t);
        // Taken by value because the leading "!" is cut off the copy below.
        for (QString policy : tab) {
            bool const checked = !policy.startsWith(QLatin1Char('!'));
            if (!checked)
                policy.remove(0, 1);
            // The policy name is also part of the element name, so it must be valid there. "!P1"
            // becomes PolicyCheckBoxP1 with value "Unchecked" and policyname "P1".
            text += QStringLiteral("<PolicyCheckBox%1 value=\"%2\" type=\"QCheckBox\" policyname=\"%1\"/>")
                        .arg(policy, checked ? QStringLiteral("Checked") : QStringLiteral("Unchecked"));
        }
        // The number moves on only here, after the closing tag has used it, so that both tags of a
        // tab agree.
        text += QStringLiteral("</Tab%1>").arg(t++);
    }
    return text + QStringLiteral("</UiValues></DetailsScreen></Node>");
}

// The occurrences element of a flow made of `nodes`.
struct Flow {
    // Owns the tree that occurrences() and at() hand out elements of, so a Flow should outlive
    // their use.
    QDomDocument moDocument;
    explicit Flow(QStringList const& nodes)
    {
        // XML allows a single root, hence the wrapping element. An empty list still gives a valid
        // element, one with no children.
        moDocument = parse(QStringLiteral("<tmp>%1</tmp>").arg(nodes.join(QString())).toUtf8());
    }
    QDomElement occurrences() const { return moDocument.documentElement(); }
    // Counts child elements from 0. Past the end the result is a null element, since the sibling
    // of a null element is null too.
    QDomElement at(int i) const
    {
        QDomElement e = occurrences().firstChildElement();
        while (i-- > 0)
            e = e.nextSiblingElement();
        return e;
    }
};

// Entries as "type name: policy policy" lines.
QString entries(PolicyAssignment const& assignment)
{
    // Entries and policies are taken in document order and never sorted, so a comparison catches a
    // wrong order as well as wrong content.
    QStringList lines;
    QDomElement const root = assignment.document().documentElement();
    for (QDomElement n = root.firstChildElement(); !n.isNull(); n = n.nextSiblingElement()) {
        QStringList policies;
        for (QDomElement p = n.firstChildElement(); !p.isNull(); p = p.nextSiblingElement())
            policies << p.attribute(QStringLiteral("name"));
        lines << n.attribute(QStringLiteral("type")) + QLatin1Char(' ') + n.attribute(QStringLiteral("name")) +
                     QStringLiteral(": ") + policies.join(QLatin1Char(' '));
    }
    // An entry without policies still shows as "ResourceNode n1: ", while a document without
    // entries gives an empty string. The tests rely on telling these two apart.
    return lines.join(QLatin1Char('|'));
}

// GoogleTest builds a new fixture for each test, so each gets its own HomeEnvironment, in place
// before the test body runs.
class PolicyAssignmentTest : public ::testing::Test {
protected:
    HomeEnvironment moHome;
};

} // namespace


TEST_F(PolicyAssignmentTest, EntriesAreTheUnionOverOccurrencesInTheirOrder)
{
    struct Case {
        char const* mpName;
        QStringList mtNodes;
        // Index into mtNodes of the node handed to assignNode; the whole list is still passed as
        // the occurrences.
        int miAssigned;
        QString msExpected;
    };
    QString const rn = QStringLiteral("ResourceNode");
    // In the first case the first node gives P2 and P1, then the second adds P3 and its P1 is
    // dropped as a repeat, hence "P2 P1 P3". Unchecked boxes still leave an entry, but a node
    // without tabs leaves none. In the last case n2 stands first, yet its P9 must not reach n1.
    QList<Case> const cases{
        {"two sections, union in document order",
         {node(rn, QStringLiteral("n1"), {{QStringLiteral("P2"), QStringLiteral("P1")}}),
          node(rn, QStringLiteral("n1"), {{QStringLiteral("P3"), QStringLiteral("P1")}})},
         0,
         QStringLiteral("ResourceNode n1: P2 P1 P3")},
        {"all unchecked gives an entry without policies",
         {node(rn, QStringLiteral("n1"), {{QStringLiteral("!P1")}})},
         0,
         QStringLiteral("ResourceNode n1: ")},
        {"the same policy on several tabs is listed once",
         {node(rn, QStringLiteral("n1"), {{QStringLiteral("P1")}, {QStringLiteral("P1"), QStringLiteral("P2")}})},
         0,
         QStringLiteral("ResourceNode n1: P1 P2")},
        {"a mover gets no entry", {node(QStringLiteral("DataMover"), QStringLiteral("Batch"), {{QStringLiteral("P1")}})},
         0, QString()},
        {"a destination gets no entry",
         {node(QStringLiteral("MirrorDestination"), QStringLiteral("m1"), {{QStringLiteral("P1")}})}, 0, QString()},
        {"a node without tabs writes nothing", {node(rn, QStringLiteral("n1"), {})}, 0, QString()},
        {"other names are not counted",
         {node(rn, QStringLiteral("n2"), {{QStringLiteral("P9")}}), node(rn, QStringLiteral("n1"), {{QStringLiteral("P1")}})},
         1,
         QStringLiteral("ResourceNode n1: P1")},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mpName);
        Flow const flow(c.mtNodes);
        // A new document per case, so no entry carries over from the case before.
        PolicyAssignment assignment;
        assignment.assignNode(flow.at(c.miAssigned), flow.occurrences());
        EXPECT_EQ(entries(assignment), c.msExpected);
    }
}

TEST_F(PolicyAssignmentTest, AGroupAndAMachineOfOneNameAreTwoEntriesAndARebuildKeepsItsPlace)
{
    Flow const group({node(QStringLiteral("ResourceGroup"), QStringLiteral("g"), {{QStringLiteral("P1")}})});
    Flow const machine({node(QStringLiteral("ResourceNode"), QStringLiteral("g"), {{QStringLiteral("P2")}})});
    Flow const other({node(QStringLiteral("ForeignSource"), QStringLiteral("f"), {{QStringLiteral("P3")}})});
    PolicyAssignment assignment;
    // Each source comes with its own flow, so an entry must also survive calls whose occurrences
    // do not mention it.
    assignment.assignNode(group.at(0), group.occurrences());
    assignment.assignNode(machine.at(0), machine.occurrences());
    assignment.assignNode(other.at(0), other.occurrences());
    EXPECT_EQ(entries(assignment), QStringLiteral("ResourceGroup g: P1|ResourceNode g: P2|ForeignSource f: P3"));

    // Only the machine changes. P4 replaces P2 instead of joining it, because the union covers the
    // occurrences passed in and not the earlier entry, and the entry stays second of three. The
    // group also named "g" must keep P1, so type and name together identify an entry.
    Flow const changed({node(QStringLiteral("ResourceNode"), QStringLiteral("g"), {{QStringLiteral("P4")}})});
    assignment.assignNode(changed.at(0), changed.occurrences());
    EXPECT_EQ(entries(assignment), QStringLiteral("ResourceGroup g: P1|ResourceNode g: P4|ForeignSource f: P3"));
}

TEST_F(PolicyAssignmentTest, DeletingOneOfTwoNodesRebuildsAndTheLastRemoves)
{
    QString const rn = QStringLiteral("ResourceNode");
    Flow const both({node(rn, QStringLiteral("n1"), {{QStringLiteral("P1")}}),
                     node(rn, QStringLiteral("n1"), {{QStringLiteral("P2")}})});
    PolicyAssignment assignment;
    assignment.assignNode(both.at(0), both.occurrences());
    EXPECT_EQ(entries(assignment), QStringLiteral("ResourceNode n1: P1 P2"));

    // The flow as it stands after the deletion: P1 was checked only on the deleted node, so it has
    // to go, while P2 stays.
    Flow const remaining({node(rn, QStringLiteral("n1"), {{QStringLiteral("P2")}})});
    // The flag is false while another node of the source remains and true when the last one goes.
    // The removal comes first, then the assignment against the nodes that are left.
    assignment.removeNode(both.at(0), false);
    assignment.assignNode(both.at(0), remaining.occurrences());
    EXPECT_EQ(entries(assignment), QStringLiteral("ResourceNode n1: P2"));

    Flow const none(QStringList{});
    assignment.removeNode(remaining.at(0), true);
    // The node passed in still has P2 checked, but it no longer occurs in the flow, so this call
    // must not bring the entry back.
    assignment.assignNode(remaining.at(0), none.occurrences());
    EXPECT_EQ(entries(assignment), QString());
}

TEST_F(PolicyAssignmentTest, TheFileHasTheFormTheCompilerReads)
{
    Flow const flow({node(QStringLiteral("ResourceNode"), QStringLiteral("n1@host-x"), {{QStringLiteral("Backup1")}})});
    PolicyAssignment assignment;
    assignment.assignNode(flow.at(0), flow.occurrences());
    QString const file = moHome.saves() + QStringLiteral("/policy-assignments.pla");
    // save() does not create the folder; the test with the missing folder below relies on that.
    ASSERT_TRUE(QDir().mkpath(moHome.saves()));
    ASSERT_TRUE(assignment.save(file));
    // The Details path starts with the saves folder in use, which is why the expected text is put
    // together at run time.
    QByteArray const expected = "<root>\n"
                                "    <Node type=\"ResourceNode\" name=\"n1@host-x\">\n"
                                "        <Policy name=\"Backup1\">\n"
                                "            <Details filename=\"" +
                                Quarn::FixedPath::uiSaves().toUtf8() +
                                "/Backup1.plc\"/>\n"
                                "        </Policy>\n"
                                "    </Node>\n"
                                "</root>\n";
    EXPECT_EQ(tree(fileBytes(file)), tree(expected));
    // Pins the layout in the raw text as well: four spaces per level, so Details, three levels
    // below the root, stands behind twelve.
    EXPECT_TRUE(fileBytes(file).contains("\n            <Details ")) << fileBytes(file).toStdString();

    PolicyAssignment empty;
    // Saves over the file written above, so this also shows that nothing of the longer content is
    // left behind.
    ASSERT_TRUE(empty.save(file));
    EXPECT_EQ(fileBytes(file), QByteArray("<root/>\n"));
}

TEST_F(PolicyAssignmentTest, ALoadThatFailsKeepsThePreviousContent)
{
    ASSERT_TRUE(QDir().mkpath(moHome.saves()));
    QString const good = moHome.saves() + QStringLiteral("/good.pla");
    QString const broken = moHome.saves() + QStringLiteral("/broken.pla");
    ASSERT_TRUE(writeText(good, "<root><Node type=\"ResourceNode\" name=\"n1\"><Policy name=\"P1\"/></Node></root>"));
    // Ends inside a start tag, so it cannot be parsed as XML.
    ASSERT_TRUE(writeText(broken, "<root><Node type=\"ResourceNode\""));

    // With no earlier content to keep, a failed load in the constructor leaves an empty root that
    // can still be written out.
    PolicyAssignment fresh(broken);
    EXPECT_EQ(fresh.toBytes(), QByteArray("<root/>\n"));

    PolicyAssignment assignment(good);
    EXPECT_EQ(entries(assignment), QStringLiteral("ResourceNode n1: P1"));
    // A file that does not parse and a file that does not exist both give false, and neither may
    // touch the entry read from the good file.
    EXPECT_FALSE(assignment.load(broken));
    EXPECT_FALSE(assignment.load(moHome.saves() + QStringLiteral("/missing.pla")));
    EXPECT_EQ(entries(assignment), QStringLiteral("ResourceNode n1: P1"));
}

TEST_F(PolicyAssignmentTest, AnUnwritableFileIsReportedAndNotClaimedWritten)
{
    // Has to exist before save() is called, to record the message that the failure brings up.
    BoxRecorder boxes;
    PolicyAssignment assignment;
    EXPECT_FALSE(assignment.save(moHome.saves() + QStringLiteral("/no-such-folder/policy-assignments.pla")));
    // Comparing the whole list also demands that the message appears exactly once.
    EXPECT_EQ(boxes.mtTexts, QStringList{QStringLiteral("Error saving: Failed to write to file")});
}
