// The wizard base on the installed palettes and forms, offscreen, through a
// wizard of the test's own: the policy file, the source node placed below a
// section's nodes with the policy assigned, a mover and a destination wired
// after it and compiled by the rules compiler, and the failures, each one
// box, that leave what was written before them.

#include "ui/definitionfiles.h"
#include "ui/uipaths.h"
#include "ui/wizard.h"
#include "ui/workspacegraph.h"
#include "ui/tests/wizardtest.h"

#include <QSignalSpy>

using namespace WizardTesting;

namespace {

// A wizard whose make-functions write one node each, as the one-path
// wizards do, and which runs the generation with the templates it is given.
class TestWizard : public Wizard {
public:
    TestWizard() : Wizard(nullptr, QStringLiteral("Test Wizard")) {}

    // The template files that run() passes to generatePolicy for the two halves of the policy.
    // They are read at the moment of the call, so a test that needs other templates sets them on
    // the wizard before run().
    QString msClassification = QStringLiteral("path.xml");
    QString msOperation = QStringLiteral("z-block.xml");
    // When set, makeOperation answers an empty name and writes nothing, which is how a node file
    // that could not be written reaches generatePolicy. By then the classification has been
    // written.
    bool mbFailOperation = false;

    // Takes the place of the pages: the values and template names that a user's choices would
    // supply come from the test. An empty mover or destination means that no such node is added,
    // so a run with a source alone leaves one new node in the section.
    void run(ValueHash const& values, QString const& source, QString const& mover = QString(),
             QString const& destination = QString(), QString const& store = QString())
    {
        // Assigned on each run, even when empty, so that a store named in an earlier run of the
        // same wizard does not carry over into the next one.
        msAttributeFile = store;
        generatePolicy(values, source, mover, destination, msClassification, msOperation,
                       QStringLiteral("Policy text"), QStringLiteral("Classification text"),
                       QStringLiteral("Operation text"));
    }
    // Opens makeUiValues to the tests without a whole generation. It takes the template's root
    // element, so the template must be a parsed document that has one.
    QDomElement valuesFor(QDomDocument const& nodeTemplate, QDomDocument const& doc)
    {
        return makeUiValues(nodeTemplate.documentElement(), doc);
    }

protected:
    // Shares its name with the signal that carries the data flow's path, which is why the tests
    // pick that signal with qOverload<QString>. Nothing has to happen here because the tests call
    // run() themselves.
    void finishedWizard() override {}
    // Passes false for the operation flag, so make() leaves any title alone and adds nothing to
    // mtOperationNodes. The name returned ends up as the Classification file in the policy.
    QString makeClassification(QDomDocument oPathTemplate, ValueHash roValues, QString rsDescription) override
    {
        return make(oPathTemplate, roValues, rsDescription, QStringLiteral(".cls"), false);
    }
    // Passes true for the operation flag, so make() also fills in the title where the form has one
    // and records the node's id, which a destination refers to later.
    QString makeOperation(QDomDocument oTemplate, ValueHash roValues, QString rsDescription) override
    {
        if (mbFailOperation)
            return QString();
        return make(oTemplate, roValues, rsDescription, QStringLiteral(".opr"), true);
    }

private:
    // Builds a graph of one node from the template, fills the fields it knows from the values and
    // gives back the full path of the file, or an empty string when the node could not be added.
    // The caller takes the empty string as the failure.
    QString make(QDomDocument nodeTemplate, ValueHash const& values, QString const& description,
                 QString const& extension, bool operation)
    {
        // The policy's name is the base of both files, told apart by the extension: "Lock" gives
        // Lock.cls and Lock.opr in the saves folder, beside the Lock.plc that joins them.
        QString const file = uiSavesPath() + QLatin1Char('/') + values.value(QStringLiteral("PolicyName")) + extension;
        WorkspaceGraph graph;
        graph.clear();
        // The template's own document is passed as the owner, so the values are made in the same
        // document as the node they belong to.
        QDomElement const uiValues = makeUiValues(nodeTemplate.documentElement(), nodeTemplate);
        // The fields lie two levels down, below the page element. A template without a form has no
        // page, and a null element answers null for its children, so the lookup then ends in a
        // null element instead of needing a check of its own.
        QDomElement include = uiValues.firstChildElement().firstChildElement(QStringLiteral("pathIncludeTextEdit"));
        if (!include.isNull())
            include.setAttribute(QStringLiteral("value"), values.value(QStringLiteral("SourcePath")));
        // A backup is known by its title.
        QDomElement title = uiValues.firstChildElement().firstChildElement(QStringLiteral("titleLineEdit"));
        // Restricted to operations: a classification form that happened to have a field of this
        // name would keep its initial value.
        if (operation && !title.isNull())
            title.setAttribute(QStringLiteral("value"), values.value(QStringLiteral("PolicyName")));
        // This is the one call that is given the file name and the description, so the values must
        // be complete before it. Changes made to uiValues afterwards could come too late for the
        // file.
        int const index = addTemplateNode(graph, nodeTemplate, file, description, uiValues, QPoint(20, 20), true, 1,
                                          QString());
        if (index == -1)
            return QString();
        // The index is the node's place in this graph, while the id is what the saved flow refers
        // to. For the block template the entry is "Block" with "1"; the destination test finds the
        // same "1" as the operationnodeid of its check box.
        if (operation)
            mtOperationNodes.insert(graph.nodeName(index, QString()), QString::number(graph.nodeId(index, QString())));
        return file;
    }
};

using WizardTest = WizardHome;

} // namespace

void prepareConsoleTests() {}

// Two runs, each with a wizard of its own, so that whatever the second knows of the first comes
// from the files. The first run is checked byte for byte where the format matters, the second for
// what it adds and what it leaves alone.
TEST_F(WizardTest, ASourceGoesOnAFreshCanvasWithTheNewPolicyAssignedAndTheNextOneBelowIt)
{
    // The section is there but empty and the flow has no CanvasSize, so this run has to supply
    // both the first position and the default canvas.
    ASSERT_TRUE(writeText(saves(QStringLiteral("dataflow.dfl")), "<root><Section id=\"Flow\"/></root>"));
    // A policy that exists before the run. It must turn up in the new node's list of policies,
    // unticked, to show that the wizard ticks the new policy and not the whole list.
    ASSERT_TRUE(writeDefinitionFile(QStringLiteral("Policy"), QStringLiteral("Older"), QString(),
                                    saves(QStringLiteral("Older.plc")), {}));
    // Collects the texts of message boxes for both runs. An empty list at the end means that no
    // box came up, and a failure prints the texts joined by bars.
    BoxRecorder boxes;
    {
        TestWizard wizard;
        EXPECT_EQ(wizard.windowTitle(), QStringLiteral("Test Wizard"));
        // Before a run there is no placed node, so the position is still the origin. The value
        // after the run is thus known to come from that run.
        EXPECT_EQ(wizard.nodePosition(), QPoint(0, 0));
        QSignalSpy finished(&wizard, qOverload<QString>(&Wizard::finishedWizard));
        wizard.run(blockValues(QStringLiteral("Lock"), QStringLiteral("fin@host-f")), QStringLiteral("server-node.xml"));
        EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
        ASSERT_EQ(finished.count(), 1);
        EXPECT_EQ(finished.at(0).at(0).toString(), saves(QStringLiteral("dataflow.dfl")));
        // The first node of an empty section is dropped at (52, 68).
        EXPECT_EQ(wizard.nodePosition(), QPoint(57, 73));
        // The entry was made by make() while the operation was written, under the node name in the
        // template and not under the policy's name "Lock".
        EXPECT_EQ(wizard.operationNodes().value(QStringLiteral("Block")), QStringLiteral("1"));
    }
    // The comparison depends on the order, in which capitals come before small letters. Besides
    // the three policy files the run has created policy-assignments.pla, which was not there at
    // the start.
    EXPECT_EQ(files(), (QStringList{QStringLiteral("Lock.cls"), QStringLiteral("Lock.opr"), QStringLiteral("Lock.plc"),
                                    QStringLiteral("Older.plc"), QStringLiteral("dataflow.dfl"),
                                    QStringLiteral("policy-assignments.pla")}));
    // The exact bytes of the policy file, with full paths in both Details. Operation stands before
    // Classification here, although the classification is the first of the two to be written, as
    // the case "operation not written" below shows.
    QByteArray const expected = "<root>\n"
                                "    <Description value=\"Policy text\"/>\n"
                                "    <Policy name=\"Lock\">\n"
                                "        <Operation>\n"
                                "            <Details filename=\"" +
                                saves(QStringLiteral("Lock.opr")).toUtf8() +
                                "\"/>\n"
                                "        </Operation>\n"
                                "        <Classification>\n"
                                "            <Details filename=\"" +
                                saves(QStringLiteral("Lock.cls")).toUtf8() +
                                "\"/>\n"
                                "        </Classification>\n"
                                "    </Policy>\n"
                                "</root>\n";
    EXPECT_EQ(fileBytes(saves(QStringLiteral("Lock.plc"))), expected);
    EXPECT_EQ(readDescription(saves(QStringLiteral("Lock.cls"))), QStringLiteral("Classification text"));
    EXPECT_EQ(readDescription(saves(QStringLiteral("Lock.opr"))), QStringLiteral("Operation text"));

    // Parsed from the file after the run has ended, so the checks see what was saved. The variable
    // is assigned again after the second run because this parse does not follow later writes.
    QDomDocument document = flow();
    // A flow without a canvas size gets the default one.
    QDomElement const canvas = document.documentElement().firstChildElement(QStringLiteral("CanvasSize"));
    EXPECT_EQ(canvas.attribute(QStringLiteral("x")), QStringLiteral("5000"));
    EXPECT_EQ(canvas.attribute(QStringLiteral("y")), QStringLiteral("2000"));
    EXPECT_EQ(readDescription(saves(QStringLiteral("dataflow.dfl"))), QStringLiteral("Dataflow"));
    QList<QDomElement> nodes = sectionNodes(document, QStringLiteral("Flow"));
    ASSERT_EQ(nodes.size(), 1);
    // The name keeps the whole machine name while the label takes the part before the '@':
    // "fin@host-f" is shown as "fin".
    EXPECT_EQ(nodes.at(0).attribute(QStringLiteral("name")), QStringLiteral("fin@host-f"));
    EXPECT_EQ(nodes.at(0).firstChildElement(QStringLiteral("Label")).attribute(QStringLiteral("value")),
              QStringLiteral("fin"));
    // Dropped at (52, 68), as a drop there puts the icon's centre.
    EXPECT_EQ(nodeCoords(nodes.at(0)), QPoint(36, 52));
    // Each string is the box's element name, its state and the policy's name. Both policies in the
    // saves folder get a box, and the one just made is the one ticked.
    EXPECT_EQ(policyBoxes(nodes.at(0), QStringLiteral("Policiestoassignlocally")),
              (QStringList{QStringLiteral("PolicyCheckBoxLock=Checked/Lock"),
                           QStringLiteral("PolicyCheckBoxOlder=Unchecked/Older")}));
    // The assignment is kept in a second file beside the flow. A tick in the flow without an entry
    // here would leave the two disagreeing, so both are checked.
    EXPECT_EQ(assignedPolicies(saves(QStringLiteral("policy-assignments.pla")), QStringLiteral("fin@host-f")),
              QStringList{QStringLiteral("Lock")});

    // The next run: a machine without '@' is its own label, its node goes
    // 128 below the lowest (snapped to the grid), the first node keeps its
    // policy and the new one is checked only on the new node.
    {
        TestWizard wizard;
        wizard.run(blockValues(QStringLiteral("Second"), QStringLiteral("plain")), QStringLiteral("server-node.xml"));
    }
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    document = flow();
    nodes = sectionNodes(document, QStringLiteral("Flow"));
    ASSERT_EQ(nodes.size(), 2);
    EXPECT_EQ(nodes.at(1).firstChildElement(QStringLiteral("Label")).attribute(QStringLiteral("value")),
              QStringLiteral("plain"));
    // The lowest node's saved y is 52, so the new one is dropped at y = 52 + 128 = 180 in the same
    // column x = 52. The grid may move that point, and the saved corner then lies 16 left of it
    // and 16 above.
    QPoint snapped(52, 52 + 128);
    // The height comes before the width in this call: 2000 and 5000 are the default canvas read
    // above as y and x. Swapping them would snap against the wrong bounds.
    snapToGrid(snapped, 2000, 5000);
    EXPECT_EQ(nodeCoords(nodes.at(1)), snapped - QPoint(16, 16));
    // Reads the first box alone. value(0) answers an empty string for an empty list, so a node
    // that lost its boxes fails the comparison instead of stopping the test.
    EXPECT_EQ(policyBoxes(nodes.at(0), QStringLiteral("Policiestoassignlocally")).value(0),
              QStringLiteral("PolicyCheckBoxLock=Checked/Lock"));
    EXPECT_EQ(policyBoxes(nodes.at(1), QStringLiteral("Policiestoassignlocally")),
              (QStringList{QStringLiteral("PolicyCheckBoxLock=Unchecked/Lock"),
                           QStringLiteral("PolicyCheckBoxOlder=Unchecked/Older"),
                           QStringLiteral("PolicyCheckBoxSecond=Checked/Second")}));
    EXPECT_EQ(assignedPolicies(saves(QStringLiteral("policy-assignments.pla")), QStringLiteral("plain")),
              QStringList{QStringLiteral("Second")});
    EXPECT_EQ(assignedPolicies(saves(QStringLiteral("policy-assignments.pla")), QStringLiteral("fin@host-f")),
              QStringList{QStringLiteral("Lock")});
}

// Two wizards write to the same flow one after the other. The first adds to the section that
// exists, below a node near the canvas's lower edge, and the second brings a section of its own.
TEST_F(WizardTest, ANewSectionIsMadeAndAFullCanvasGrows)
{
    // A node low on a short canvas: the new row does not fit and the
    // canvas grows by one row.
    ASSERT_TRUE(writeText(saves(QStringLiteral("dataflow.dfl")),
                          "<root><CanvasSize x=\"5000\" y=\"300\"/><Section id=\"Flow\"><Node type=\"ResourceNode\" "
                          "name=\"old\"><Id value=\"4\"/><Coords x=\"36\" y=\"200\"/></Node></Section></root>"));
    BoxRecorder boxes;
    {
        TestWizard wizard;
        wizard.run(blockValues(QStringLiteral("Low"), QStringLiteral("low@host-l")), QStringLiteral("server-node.xml"));
        TestWizard other;
        // "Data Flow 2" is not in the file, and the last argument, "1", goes with a section that
        // has still to be made. The new section is looked up under that name below.
        other.run(blockValues(QStringLiteral("Fresh"), QStringLiteral("new@host-n"), QStringLiteral("Data Flow 2"),
                              QStringLiteral("1")),
                  QStringLiteral("server-node.xml"));
    }
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    QDomDocument const document = flow();
    // The new node's y of 200 + 128 = 328 lies past the old height of 300, so the height grows by
    // 116 to 416. The second run puts its node near the top and leaves this value as it is.
    EXPECT_EQ(document.documentElement().firstChildElement(QStringLiteral("CanvasSize")).attribute(QStringLiteral("y")),
              QStringLiteral("416"));
    QList<QDomElement> const low = sectionNodes(document, QStringLiteral("Flow"));
    ASSERT_EQ(low.size(), 2);
    // 328 is the old node's y of 200 plus the row of 128. It is snapped against the grown height
    // of 416, since against 300 it would lie off the canvas.
    QPoint snapped(52, 328);
    snapToGrid(snapped, 416, 5000);
    EXPECT_EQ(nodeCoords(low.at(1)), snapped - QPoint(16, 16));
    // Ids go on from the largest in the file.
    EXPECT_EQ(nodeElementId(low.at(1)), 6);
    // Rows are counted within a section: though the other section reaches far down, the first node
    // here gets the same corner, (36, 52), as in an empty flow.
    QList<QDomElement> const fresh = sectionNodes(document, QStringLiteral("Data Flow 2"));
    ASSERT_EQ(fresh.size(), 1);
    EXPECT_EQ(nodeCoords(fresh.at(0)), QPoint(36, 52));
    EXPECT_EQ(fresh.at(0).attribute(QStringLiteral("name")), QStringLiteral("new@host-n"));
}

// The longest path through generatePolicy: three nodes instead of one, each wired to the one
// before it, and then the real rules compiler as the judge of whether the written files fit
// together.
TEST_F(WizardTest, AMoverAndADestinationFollowTheSourceRouteTheNewPolicyAndCompile)
{
    // The configuration and the profiles are for the compiler at the end, which runs on this home.
    // The earlier tests do without them because they compile nothing.
    copyFiles(FIXTURES + QStringLiteral("/home/config"), configOf(moHome.home()), saves());
    copyFiles(FIXTURES + QStringLiteral("/home/profiles"), profilesOf(moHome.home()), saves());
    // The store the destination will name must be a real definition in the saves folder, since the
    // flow holds just its file name and display name.
    ASSERT_TRUE(QFile::copy(FIXTURES + QStringLiteral("/daily.sto"), saves(QStringLiteral("daily.sto"))));
    // The root element is called DataFlow here and root in the other tests. The section is found
    // under both, so its lookup does not rest on the root's name.
    ASSERT_TRUE(writeText(saves(QStringLiteral("dataflow.dfl")), "<DataFlow><Section id=\"Finance\"/></DataFlow>"));
    BoxRecorder boxes;
    // The name has a space on purpose. XML element names cannot hold one, so the check boxes below
    // must carry an encoded form of it.
    ValueHash values = blockValues(QStringLiteral("Nightly copy"), QStringLiteral("fin@host-f"),
                                   QStringLiteral("Finance"));
    // Used by the destination: the machine gives its node the name and label, and DestName becomes
    // the store's display name.
    values.insert(QStringLiteral("DestMachine"), QStringLiteral("master@quarn-m"));
    values.insert(QStringLiteral("DestName"), QStringLiteral("Daily"));
    QPoint moverPosition;
    {
        TestWizard wizard;
        // The backup template has a title field, into which make() writes the policy's name. The
        // operation's box on the destination is therefore labelled "Nightly copy".
        wizard.msOperation = QStringLiteral("backup.xml");
        QSignalSpy finished(&wizard, qOverload<QString>(&Wizard::finishedWizard));
        wizard.run(values, QStringLiteral("server-node.xml"), QStringLiteral("batch.xml"),
                   QStringLiteral("repository.xml"), QStringLiteral("daily.sto"));
        EXPECT_EQ(finished.count(), 1);
        // Read before the wizard is gone. The destination was added last, yet the position
        // reported is the mover's, as the check against its coordinates shows.
        moverPosition = wizard.nodePosition();
    }
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    QDomDocument const document = flow();
    QList<QDomElement> const nodes = sectionNodes(document, QStringLiteral("Finance"));
    ASSERT_EQ(nodes.size(), 3) << document.toString(1).toStdString();
    // The order in the file is the order of placing, so the position in the list tells the three
    // apart before their types and names are checked.
    QDomElement const source = nodes.at(0);
    QDomElement const mover = nodes.at(1);
    QDomElement const destination = nodes.at(2);
    EXPECT_EQ(nodeType(mover), QStringLiteral("DataMover"));
    EXPECT_EQ(destination.attribute(QStringLiteral("name")), QStringLiteral("master@quarn-m"));
    EXPECT_EQ(destination.firstChildElement(QStringLiteral("Label")).attribute(QStringLiteral("value")),
              QStringLiteral("master"));
    // Each lands on the landing zone of the node before it.
    EXPECT_TRUE(hasConnectionTo(mover, source, QStringLiteral("to")));
    EXPECT_TRUE(hasConnectionTo(destination, mover, QStringLiteral("to")));
    // With a mover the position is its saved corner plus 5 each way. For a source alone it was the
    // drop point plus 5, where (52, 68) gave (57, 73) though the corner was (36, 52).
    EXPECT_EQ(moverPosition, nodeCoords(mover) + QPoint(5, 5));
    // A mover lists policies as ones to route, where a source lists them as ones to assign. The
    // space, character 32, is written as 032 in the box's name, while the text after the slash
    // keeps the name as typed.
    EXPECT_EQ(policyBoxes(mover, QStringLiteral("Policiestoroute")),
              QStringList{QStringLiteral("PolicyCheckBoxNightly032copy=Checked/Nightly copy")});
    // The filename is the bare name given to run(), without the folder, and the display name comes
    // from DestName.
    QDomElement const store = uiValuesOf(destination).firstChildElement(QStringLiteral("Store"));
    EXPECT_EQ(store.attribute(QStringLiteral("filename")), QStringLiteral("daily.sto"));
    EXPECT_EQ(store.attribute(QStringLiteral("name")), QStringLiteral("Daily"));
    // A store needs two ticks: one for the policy and one for the operation in it. The operation's
    // box has the policy's encoded name followed by the operation node's id, so "Nightly032copy"
    // and "1" give "Nightly032copy1".
    EXPECT_EQ(policyBoxes(destination, QStringLiteral("Store")),
              (QStringList{QStringLiteral("PolicyCheckBoxNightly032copy=Checked/Nightly copy"),
                           QStringLiteral("OperationCheckBoxNightly032copy1=Checked/Nightly copy")}));
    EXPECT_EQ(store.firstChildElement(QStringLiteral("OperationCheckBoxNightly032copy1"))
                  .attribute(QStringLiteral("operationnodeid")),
              QStringLiteral("1"));
    // The batch mover's bandwidth schedule is written in its initial form.
    QString const schedule = mover.firstChildElement(QStringLiteral("ScheduleFile"))
                                 .firstChildElement(QStringLiteral("Details"))
                                 .attribute(QStringLiteral("filename"));
    ASSERT_FALSE(schedule.isEmpty());
    EXPECT_FALSE(fileBytes(schedule).isEmpty()) << schedule.toStdString();

    // The pair holds the exit code and the standard error text. Both are checked, so an error that
    // is reported without changing the exit code also fails the test.
    QPair<int, QString> const result = compileSaves(moHome);
    EXPECT_EQ(result.first, 0) << result.second.toStdString();
    EXPECT_FALSE(result.second.contains(QStringLiteral("Error"))) << result.second.toStdString();
    // The compiler makes one folder per node it has rules for. Here both ends of the route need
    // one: the source that captures and the machine that receives.
    for (QString const& node : {QStringLiteral("fin@host-f"), QStringLiteral("master@quarn-m")})
        EXPECT_TRUE(QFileInfo(moHome.newRules() + QLatin1Char('/') + node).isDir()) << node.toStdString();
}

// Each row breaks one thing and states the exact box and the exact files left behind. Read in
// order, the rows show the sequence of a run: names and templates first, then the classification,
// the operation, the policy and last the data flow.
TEST_F(WizardTest, EachFailureIsOneBoxAndLeavesWhatWasWrittenBeforeIt)
{
    // mbFlow says whether a data flow exists before the run, msBox is the whole text of the one
    // box expected, and mtFiles is the saves folder afterwards, in the order files() gives.
    struct Case {
        char const* mpcName;
        QString msPolicy;
        QString msSource;
        QString msMover;
        QString msDestination;
        QString msClassification;
        QString msOperation;
        bool mbFailOperation;
        bool mbFlow;
        QString msSection;
        QString msBox;
        QStringList mtFiles;
    };
    QString const flowFile = QStringLiteral("dataflow.dfl");
    QString const server = QStringLiteral("server-node.xml");
    QString const path = QStringLiteral("path.xml");
    QString const block = QStringLiteral("z-block.xml");
    // The two spaces after the colon surround an empty parser message: a template that is not
    // there yields no text and leaves line and column at 0. The "parse error" row shows the same
    // sentence with all three filled in.
    QString const missing = QStringLiteral("Error: Cannot load template file for %1:  on line 0 and column 0");
    // The rows for a bad source, mover or destination template leave the data flow alone in the
    // folder, so all templates are loaded before the first file is written. From "operation not
    // written" on, the files of the finished steps remain.
    QList<Case> const cases{
        {"empty name", QString(), server, {}, {}, path, block, false, true, QStringLiteral("Flow"),
         QStringLiteral("Error: Unrecognised file name"), {flowFile}},
        {"name out of the folder", QStringLiteral("../out"), server, {}, {}, path, block, false, true,
         QStringLiteral("Flow"), QStringLiteral("Error: Unrecognised file name"), {flowFile}},
        {"classification", QStringLiteral("P"), server, {}, {}, QStringLiteral("nosuch.xml"), block, false, true,
         QStringLiteral("Flow"), missing.arg(QStringLiteral("classification")), {flowFile}},
        {"operation", QStringLiteral("P"), server, {}, {}, path, QStringLiteral("nosuch.xml"), false, true,
         QStringLiteral("Flow"), missing.arg(QStringLiteral("operation")), {flowFile}},
        {"source", QStringLiteral("P"), QStringLiteral("nosuch.xml"), {}, {}, path, block, false, true,
         QStringLiteral("Flow"), missing.arg(QStringLiteral("source node")), {flowFile}},
        {"mover", QStringLiteral("P"), server, QStringLiteral("nosuch.xml"), {}, path, block, false, true,
         QStringLiteral("Flow"),
         QStringLiteral("Error: Cannot load template file for data mover node:  onl ine 0 and column 0"), {flowFile}},
        {"destination", QStringLiteral("P"), server, {}, QStringLiteral("nosuch.xml"), path, block, false, true,
         QStringLiteral("Flow"), missing.arg(QStringLiteral("data destination")), {flowFile}},
        {"parse error", QStringLiteral("P"), server, {}, {}, path, QStringLiteral("broken.xml"), false, true,
         QStringLiteral("Flow"),
         QStringLiteral("Error: Cannot load template file for operation: Opening and ending tag mismatch. on line 3 and column 7"),
         {flowFile}},
        {"operation not written", QStringLiteral("P"), server, {}, {}, path, block, true, true, QStringLiteral("Flow"),
         QStringLiteral("Error: Failed to save policy"), {QStringLiteral("P.cls"), flowFile}},
        {"no data flow", QStringLiteral("P"), server, {}, {}, path, block, false, false, QStringLiteral("Flow"),
         QStringLiteral("Error: Failed to save data flow"),
         {QStringLiteral("P.cls"), QStringLiteral("P.opr"), QStringLiteral("P.plc")}},
        {"no such section", QStringLiteral("P"), server, {}, {}, path, block, false, true, QStringLiteral("Other"),
         QStringLiteral("Error: Failed to save data flow"),
         {QStringLiteral("P.cls"), QStringLiteral("P.opr"), QStringLiteral("P.plc"), flowFile}},
    };
    addBrokenEntry(QStringLiteral("operations-palette"));
    QByteArray const original = "<root><Section id=\"Flow\"/></root>";
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mpcName);
        // Clears what the row before left, including its policy files, so that mtFiles describes
        // this run alone.
        for (QString const& file : files())
            ASSERT_TRUE(QFile::remove(saves(file)));
        if (c.mbFlow)
            ASSERT_TRUE(writeText(saves(flowFile), original));
        BoxRecorder boxes;
        TestWizard wizard;
        wizard.msClassification = c.msClassification;
        wizard.msOperation = c.msOperation;
        wizard.mbFailOperation = c.mbFailOperation;
        QSignalSpy finished(&wizard, qOverload<QString>(&Wizard::finishedWizard));
        wizard.run(blockValues(c.msPolicy, QStringLiteral("fin@host-f"), c.msSection), c.msSource, c.msMover,
                   c.msDestination);
        // Compares the whole list, so a second box for the same failure would be caught as well as
        // a wrong text.
        EXPECT_EQ(boxes.mtTexts, QStringList{c.msBox});
        // The signal stands for a finished run. It must stay silent even where policy files have
        // been written, as in the last two rows.
        EXPECT_EQ(finished.count(), 0);
        EXPECT_EQ(files(), c.mtFiles);
        // Compares bytes and not just elements: a failed run must not even write the flow again in
        // another layout.
        if (c.mbFlow)
            EXPECT_EQ(fileBytes(saves(flowFile)), original);
    }
    // The name "../out" would have put the policy beside the saves folder, where files() does not
    // look, so that place is checked separately.
    EXPECT_FALSE(QFileInfo::exists(uiSavesPath() + QStringLiteral("/../out.plc")));
}

// Checks makeUiValues directly in three cases: with a form and a document, with a form and a null
// document, and with a form that cannot be found.
TEST_F(WizardTest, DefaultValuesComeFromTheDetailsFormAndAreMissingWithoutIt)
{
    TestWizard wizard;
    // A document apart from the template's, so that the owner of the result shows which of the two
    // was used.
    QDomDocument doc;
    doc.appendChild(doc.createElement(QStringLiteral("root")));
    QDomDocument const withForm = parse("<Node type=\"DataOperation\" name=\"Block\"><DetailsScreen "
                                        "filename=\"./images/operations-palette/block.ui\"/></Node>");
    QDomElement const values = wizard.valuesFor(withForm, doc);
    EXPECT_EQ(values.tagName(), QStringLiteral("UiValues"));
    // Comparing two QDomDocuments asks whether they are the same document, not whether their
    // contents match, so this does prove the owner.
    EXPECT_EQ(values.ownerDocument(), doc);
    QDomElement const page = values.firstChildElement();
    EXPECT_EQ(page.tagName(), QStringLiteral("Attributes"));
    // Each field is an element named after its widget, with the widget's class as its type.
    EXPECT_EQ(page.firstChildElement(QStringLiteral("logCheckBox")).attribute(QStringLiteral("type")),
              QStringLiteral("QCheckBox"));
    EXPECT_EQ(page.firstChildElement(QStringLiteral("titleLineEdit")).attribute(QStringLiteral("type")),
              QStringLiteral("QLineEdit"));

    // A null document: the values are made in the template's.
    QDomElement const fallback = wizard.valuesFor(withForm, QDomDocument());
    EXPECT_EQ(fallback.ownerDocument(), withForm);
    EXPECT_EQ(fallback.firstChildElement().tagName(), QStringLiteral("Attributes"));

    QDomDocument const withoutForm = parse("<Node type=\"DataOperation\" name=\"Block\"><DetailsScreen "
                                           "filename=\"./images/operations-palette/nosuch.ui\"/></Node>");
    // Without the form the result is an empty UiValues element and not a null one. That is why
    // make() above can look for its fields without checking for a page first.
    QDomElement const empty = wizard.valuesFor(withoutForm, doc);
    EXPECT_EQ(empty.tagName(), QStringLiteral("UiValues"));
    EXPECT_FALSE(empty.hasChildNodes());
}
