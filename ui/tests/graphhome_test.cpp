// The compiler's fixture home drawn the way an administrator draws it: small
// templates dropped node by node on landing zones, policies ticked on the
// sources only and carried along the flow to the movers, store pages filled
// from what the movers carry; the saved drawing must compile into the golden
// node folders.

#include "ui/workspacegraph.h"

#include "ui/tests/graphtesthelpers.h"

#include "rulesbuilder/tests/rulesbuildertest.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace GraphTest;
using namespace RulesBuilderTest;

namespace {

QByteArray policyBoxes(QStringList const& policies)
{
    QByteArray boxes;
    for (int i = 0; i < policies.size(); ++i)
        boxes += "<PolicyCheckBox" + QByteArray::number(i + 1) +
                 " type=\"QCheckBox\" value=\"Unchecked\" policyname=\"" + policies.at(i).toUtf8() + "\"/>";
    return boxes;
}

QByteArray zone(char const* type, char const* multiconnect, QByteArray const& entries)
{
    return QByteArray("<LandingZone type=\"") + type + "\" paintType=\"false\" count=\"0\" multiconnect=\"" +
           multiconnect + "\"><Offset x=\"64\" y=\"0\"/><Connect from=\"east\" to=\"west\"/><Rules type=\"" + type +
           "\">" + entries + "</Rules></LandingZone>";
}

QDomDocument sourceTemplate(char const* type, char const* name, QStringList const& policies)
{
    return parse(QByteArray("<Node type=\"") + type + "\" name=\"" + name + "\"><CanBeFirstNode value=\"true\"/>" +
                 zone("DataMover", "true", "<Entry type=\"DataMover\"/>") +
                 "<DetailsScreen><UiValues><Policiestoassignlocally>" + policyBoxes(policies) +
                 "</Policiestoassignlocally></UiValues></DetailsScreen></Node>");
}

QDomDocument moverTemplate(char const* name, bool scheduled)
{
    return parse(QByteArray("<Node type=\"DataMover\" name=\"") + name +
                 "\"><CanBeFirstNode value=\"false\"/><HasSchedule value=\"" + (scheduled ? "True" : "False") + "\"/>" +
                 zone("Destination", "false",
                      "<Entry type=\"MirrorDestination\"/><Entry type=\"RepositoryDestination\"/>"
                      "<Entry type=\"ForeignDestination\"/>") +
                 "<DetailsScreen><UiValues><Policiestoroute>"
                 "<netCompressionCheckBox type=\"QCheckBox\" value=\"Unchecked\"/>"
                 "</Policiestoroute></UiValues></DetailsScreen></Node>");
}

QDomDocument destinationTemplate(char const* type, char const* name, QStringList const& compatible)
{
    QByteArray operations;
    for (QString const& operation : compatible)
        operations += "<CompatibleOperation type=\"" + operation.toUtf8() + "\"/>";
    bool const onward = QByteArray(type) != "ForeignDestination";
    return parse(QByteArray("<Node type=\"") + type + "\" name=\"" + name + "\"><CanBeFirstNode value=\"false\"/>" +
                 (onward ? zone("DataMover", "false", "<Entry type=\"DataMover\"/>") : QByteArray()) +
                 "<DetailsScreen>" + operations + "<UiValues/></DetailsScreen></Node>");
}

QDomDocument throwawayTemplate()
{
    return parse("<Node type=\"DataMover\" name=\"Scratch\"><DetailsScreen><UiValues/></DetailsScreen></Node>");
}

OperationDetailsPtr operation(char const* name, char const* label, char const* id, bool routable)
{
    auto details = boost::shared_ptr<OperationDetails>(new OperationDetails);
    details->msName = QLatin1String(name);
    details->msLabel = QLatin1String(label);
    details->msOperationNodeId = QLatin1String(id);
    details->mbRoutable = routable;
    return details;
}

// The operations of the fixture's policies, as the data-flow document
// hands them to the canvas.
PolicyOperationTable homeOperations()
{
    PolicyOperationTable table;
    table.insert(QStringLiteral("finance"), operation("Mirror", "Finance mirror", "1", true));
    table.insert(QStringLiteral("nightly"), operation("Backup", "Night copy", "1", true));
    table.insert(QStringLiteral("recent"), operation("Cdp", "Every change", "1", true));
    table.insert(QStringLiteral("recent"), operation("Version", "Five versions", "2", true));
    table.insert(QStringLiteral("lockdown"), operation("Block", "Lock down", "1", false));
    table.insert(QStringLiteral("oslimited"), operation("Block", "Limited", "1", false));
    return table;
}

QDomDocument homeAssignments()
{
    return parse(
        "<PolicyAssignments>"
        "<Source type=\"ResourceGroup\" name=\"Sales\"><Policy name=\"recent\"/><Policy name=\"oslimited\"/></Source>"
        "<Source type=\"ResourceNode\" name=\"fin@host-f\"><Policy name=\"finance\"/><Policy "
        "name=\"nightly\"/></Source>"
        "<Source type=\"ForeignSource\" name=\"nas\"><Policy name=\"nightly\"/></Source>"
        "</PolicyAssignments>");
}

// Draws on one graph the way the canvas does.
class Drawing {
public:
    explicit Drawing(PolicyOperationTable const& operations = homeOperations()) : moOperations(operations)
    {
        moGraph.setPolicyOperations(operations);
    }

    WorkspaceGraph& graph() { return moGraph; }

    QDomElement node(int id)
    {
        QDomElement element;
        moGraph.findNodeById(id, element);
        return element;
    }

    // The first node of a section, dropped anywhere.
    int first(QDomDocument const& nodeTemplate, QString const& section)
    {
        return moGraph.addNode(nodeTemplate, QPoint(300, 300), true, true, false, section);
    }

    // Dropped on the first landing zone of host that the painter offers.
    int dropOn(int hostId, QDomDocument const& nodeTemplate, QString const& section)
    {
        QDomElement const templateNode = nodeTemplate.documentElement();
        QList<ConnectionLine> const lines = moGraph.landingZoneLines(
            node(hostId), nodeType(templateNode), templateNode.attribute(QStringLiteral("name")), true, false, section);
        EXPECT_FALSE(lines.isEmpty()) << hostId;
        if (lines.isEmpty())
            return -1;
        return moGraph.addNode(nodeTemplate, lines.first().moLandingPoint + QPoint(3, 3), true, true, false, section);
    }

    // Takes node ids the fixture leaves unused: stand-alone nodes dropped
    // and deleted again.
    void skipIds(int count, QString const& section)
    {
        for (int i = 0; i < count; ++i) {
            EXPECT_GE(moGraph.addNode(throwawayTemplate(), QPoint(600, 600), false, true, false, section), 0);
            EXPECT_TRUE(moGraph.deleteSelectedNodes(false, section));
        }
    }

    void select(int id, QString const& section)
    {
        moGraph.clearSelection(section);
        ASSERT_TRUE(moGraph.selectNodeAt(nodeCoords(node(id)) + QPoint(2, 2), false, section));
        ASSERT_EQ(moGraph.selectionIds(section), QList<int>{id});
    }

    // The attribute panel's save of one node with some first-page boxes set.
    void setBoxes(int id, QString const& section, QHash<QString, bool> const& boxes)
    {
        select(id, section);
        QDomElement values = uiValuesOf(node(id)).cloneNode(true).toElement();
        for (QDomElement box = values.firstChildElement().firstChildElement(); !box.isNull();
             box = box.nextSiblingElement()) {
            QString const key = box.hasAttribute(QStringLiteral("policyname"))
                                    ? box.attribute(QStringLiteral("policyname"))
                                    : box.tagName();
            if (boxes.contains(key))
                box.setAttribute(QStringLiteral("value"), boxes.value(key) ? "Checked" : "Unchecked");
        }
        ASSERT_TRUE(moGraph.saveAttributeValues(values, section));
    }

    void tick(int sourceId, QString const& section, QStringList const& policies)
    {
        QHash<QString, bool> boxes;
        for (QString const& policy : policies)
            boxes.insert(policy, true);
        setBoxes(sourceId, section, boxes);
    }

    // The store page of a destination as the store screen fills it: every
    // policy a mover in front of it carries, with the operations of that
    // policy the destination is compatible with.
    void store(int id, QString const& section, char const* name, char const* file)
    {
        QDomElement const destination = node(id);
        QStringList const compatible = moGraph.compatibleOperations(destination);
        QStringList carried;
        for (QDomElement link = destination.firstChildElement(QStringLiteral("Connection")); !link.isNull();
             link = link.nextSiblingElement(QStringLiteral("Connection"))) {
            if (link.attribute(QStringLiteral("direction")) != QStringLiteral("to"))
                continue;
            QDomElement const mover = node(link.attribute(QStringLiteral("id")).toInt());
            for (QString const& policy : moOperations.policies()) {
                if (isPolicyChecked(policy, uiValuesOf(mover)) && !carried.contains(policy))
                    carried.append(policy);
            }
        }
        QByteArray page = QByteArray("<Store name=\"") + name + "\" filename=\"" + file + "\">";
        int index = 0;
        for (QString const& policy : carried) {
            QByteArray operations;
            for (OperationDetailsPtr const& operation : moGraph.policyOperations(policy)) {
                if (compatible.contains(operation->msName))
                    operations += "<OperationCheckBox" + QByteArray::number(index + 1) +
                                  operation->msOperationNodeId.toUtf8() +
                                  " type=\"QCheckBox\" value=\"Checked\" policyname=\"" + policy.toUtf8() +
                                  "\" operationnodeid=\"" + operation->msOperationNodeId.toUtf8() + "\"/>";
            }
            if (operations.isEmpty())
                continue;
            ++index;
            page += "<PolicyCheckBox" + QByteArray::number(index) +
                    " type=\"QCheckBox\" value=\"Checked\" policyname=\"" + policy.toUtf8() + "\"/>" + operations;
        }
        page += "</Store>";
        select(id, section);
        QDomDocument const values = parse("<UiValues>" + page + "</UiValues>");
        ASSERT_TRUE(moGraph.saveAttributeValues(values.documentElement(), section));
    }

private:
    PolicyOperationTable moOperations;
    WorkspaceGraph moGraph;
};

QString const FINANCE = QStringLiteral("Finance");
QString const OFFICE = QStringLiteral("Office");
QString const SHARES = QStringLiteral("Shares");

void drawHome(Drawing& drawing)
{
    WorkspaceGraph& graph = drawing.graph();
    QStringList const mirrorOps = {QStringLiteral("Mirror")};
    QStringList const repositoryOps = {QStringLiteral("Backup"), QStringLiteral("Cdp"), QStringLiteral("Version")};
    QStringList const foreignOps = {QStringLiteral("Backup")};

    ASSERT_TRUE(graph.addSection(FINANCE));
    EXPECT_EQ(drawing.first(sourceTemplate("ResourceNode", "fin@host-f", {"finance", "nightly"}), FINANCE), 0);
    EXPECT_EQ(drawing.dropOn(1, moverTemplate("Continuous", false), FINANCE), 1);
    EXPECT_EQ(drawing.dropOn(2, destinationTemplate("MirrorDestination", "mirror@host-m", mirrorOps), FINANCE), 2);
    // The finance policy goes as far as the mirror: ticked before the relay
    // behind the mirror is drawn.
    drawing.tick(1, FINANCE, {QStringLiteral("finance")});
    drawing.store(3, FINANCE, "Finance copy", "finance-copy.des");
    drawing.setBoxes(2, FINANCE, {{QStringLiteral("netCompressionCheckBox"), true}});
    EXPECT_EQ(drawing.dropOn(3, moverTemplate("Batch", true), FINANCE), 3);
    EXPECT_EQ(drawing.dropOn(4, destinationTemplate("RepositoryDestination", "master@quarn-m", repositoryOps), FINANCE),
              4);
    EXPECT_EQ(drawing.dropOn(5, moverTemplate("Batch", false), FINANCE), 5);
    EXPECT_EQ(drawing.dropOn(6, destinationTemplate("ForeignDestination", "cloud", foreignOps), FINANCE), 6);
    drawing.tick(1, FINANCE, {QStringLiteral("finance"), QStringLiteral("nightly")});
    drawing.store(5, FINANCE, "Daily", "daily.sto");
    drawing.store(7, FINANCE, "Offsite", "offsite.des");

    ASSERT_TRUE(graph.addSection(OFFICE));
    drawing.skipIds(3, OFFICE);
    EXPECT_EQ(drawing.first(sourceTemplate("ResourceGroup", "Sales", {"recent"}), OFFICE), 0);
    EXPECT_EQ(drawing.dropOn(11, moverTemplate("Continuous", false), OFFICE), 1);
    EXPECT_EQ(drawing.dropOn(12, destinationTemplate("RepositoryDestination", "master@quarn-m", repositoryOps), OFFICE),
              2);
    EXPECT_EQ(drawing.dropOn(11, moverTemplate("Continuous", false), OFFICE), 3);
    EXPECT_EQ(drawing.dropOn(14, destinationTemplate("MirrorDestination", "archive@host-x", mirrorOps), OFFICE), 4);
    drawing.tick(11, OFFICE, {QStringLiteral("recent")});
    drawing.store(13, OFFICE, "History", "history.sto");
    drawing.store(15, OFFICE, "Archive", "archive.des");

    ASSERT_TRUE(graph.addSection(SHARES));
    drawing.skipIds(5, SHARES);
    EXPECT_EQ(drawing.first(sourceTemplate("ForeignSource", "nas", {"nightly"}), SHARES), 0);
    EXPECT_EQ(drawing.dropOn(21, moverTemplate("Batch", false), SHARES), 1);
    EXPECT_EQ(drawing.dropOn(22, destinationTemplate("RepositoryDestination", "master@quarn-m", repositoryOps), SHARES),
              2);
    EXPECT_EQ(drawing.dropOn(23, moverTemplate("Batch", false), SHARES), 3);
    EXPECT_EQ(drawing.dropOn(24, destinationTemplate("ForeignDestination", "cloud", foreignOps), SHARES), 4);
    drawing.tick(21, SHARES, {QStringLiteral("nightly")});
    drawing.store(23, SHARES, "Daily", "daily.sto");
    drawing.store(25, SHARES, "Offsite", "offsite.des");
}

// The node folders of a compile of the home, compile times and the home's
// folders masked as the golden files mark them; messages in messages.
QMap<QString, QString> compile(HomeEnvironment const& home, QStringList& messages)
{
    Compiler compiler(1);
    bool ok = false;
    testing::internal::CaptureStdout();
    messages = reported([&] { ok = compiler.compile(); });
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    QMap<QString, QString> files;
    static QRegularExpression const TIME(QStringLiteral("\\d{6}-\\d\\d:\\d\\d:\\d\\d"));
    QString const rules = home.newRules();
    QDirIterator it(rules, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QString const path = it.next();
        QString const name = QDir(rules).relativeFilePath(path);
        if (name.contains(QLatin1Char('/')))
            files.insert(name,
                         readText(path).replace(TIME, QStringLiteral("@TIME@")).replace(home.saves(), SAVES_MARK));
    }
    return files;
}

} // namespace

TEST(GraphHome, TheDrawnHomeCompilesIntoTheGoldenFolders)
{
    HomeEnvironment home;
    copyHome(home.home());
    Drawing drawing;
    drawHome(drawing);
    WorkspaceGraph& graph = drawing.graph();
    EXPECT_EQ(graph.nodeCount(QString()), 17);
    EXPECT_EQ(graph.lastNodeId(), 25);

    // Only the sources were ticked; the movers carry what reached them.
    EXPECT_TRUE(policyCheckBoxInState(drawing.node(2), QStringLiteral("finance"), true));
    EXPECT_TRUE(policyCheckBoxInState(drawing.node(2), QStringLiteral("nightly"), true));
    EXPECT_FALSE(hasPolicyCheckBox(drawing.node(4), QStringLiteral("finance")));
    EXPECT_TRUE(policyCheckBoxInState(drawing.node(4), QStringLiteral("nightly"), true));
    EXPECT_TRUE(policyCheckBoxInState(drawing.node(14), QStringLiteral("recent"), true));
    // The walks agree with the store pages.
    PolicyOperationTable const history = graph.findPolicies(drawing.node(13), homeAssignments());
    EXPECT_EQ(history.policies(), QStringList{QStringLiteral("recent")});
    EXPECT_EQ(history.size(), 2);
    PolicyOperationTable const offsite = graph.findPolicies(drawing.node(25), homeAssignments());
    EXPECT_EQ(offsite.policies(), QStringList{QStringLiteral("nightly")});
    EXPECT_FALSE(graph.hasUnimplementedPolicies(0, SHARES));

    // The scheduled relay got a schedule file of its own when it was dropped;
    // the schedule screen saves the bandwidth schedule into it.
    QString const schedule = graph.scheduleFileForNode(4);
    EXPECT_EQ(schedule, home.saves() + QStringLiteral("/schedules/schedule4.sch"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(schedule).path()));
    ASSERT_TRUE(QFile::copy(home.saves() + QStringLiteral("/bandwidth.sch"), schedule));

    ASSERT_TRUE(graph.save(home.saves() + QStringLiteral("/dataflow.dfl"), QStringLiteral("drawn on the canvas")));

    QStringList messages;
    QMap<QString, QString> const files = compile(home, messages);
    EXPECT_EQ(lines(messages).toStdString(), "Warning 10122: No valid profile found for node 'archive'\n"
                                             "Warning 10001: Compilation completed with 1 warnings");
    QMap<QString, QString> golden;
    QString const goldenHome = GOLDEN + QStringLiteral("/home");
    QDirIterator it(goldenHome, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QString const path = it.next();
        golden.insert(QDir(goldenHome).relativeFilePath(path), readText(path));
    }
    ASSERT_GE(golden.size(), 10);
    EXPECT_EQ(files.keys(), golden.keys());
    for (QString const& name : golden.keys())
        EXPECT_EQ(files.value(name).toStdString(), golden.value(name).toStdString()) << qPrintable(name);
}

// One source, one mover, one repository: what a tick, an untick and the
// deletion of the mover do, and the files the drawing uses.
TEST(GraphHome, TickUntickDeleteAndFilesInUse)
{
    HomeEnvironment home;
    QString const saves = home.saves();
    ASSERT_TRUE(QDir().mkpath(saves));
    QString const policy = QStringLiteral("Night copy");
    ASSERT_TRUE(writeText(saves + QStringLiteral("/Night copy.plc"),
                          "<PolicyDocument><Policy><Operation><Details filename=\"" + saves.toUtf8() +
                              "/night.opr\"/></Operation></Policy></PolicyDocument>"));
    ASSERT_TRUE(writeText(saves + QStringLiteral("/night.opr"),
                          "<DataOperations><Node type=\"DataOperation\" name=\"Backup\"><Id value=\"1\"/>"
                          "<DetailsScreen><UiValues><Attributes><scheduleComboBox type=\"QComboBox\" filename=\"" +
                              saves.toUtf8() +
                              "/Nightly.sch\"/></Attributes></UiValues></DetailsScreen></Node></DataOperations>"));
    for (char const* name : {"Nightly.sch", "Weekly.sch", "Team.res", "Other.plc"})
        ASSERT_TRUE(writeText(saves + QLatin1Char('/') + QLatin1String(name), "<root/>"));
    PolicyOperationTable operations;
    operations.insert(policy, operation("Backup", "Night copy", "1", true));
    Drawing drawing(operations);
    WorkspaceGraph& graph = drawing.graph();
    EXPECT_EQ(drawing.first(sourceTemplate("ResourceGroup", "Team", {"Night copy"}), QString()), 0);
    EXPECT_EQ(drawing.dropOn(1, moverTemplate("Continuous", false), QString()), 1);
    EXPECT_EQ(drawing.dropOn(2, destinationTemplate("RepositoryDestination", "master@quarn-m", {"Backup"}), QString()),
              2);

    drawing.tick(1, QString(), {policy});
    EXPECT_EQ(tree(uiValuesOf(drawing.node(2)).firstChildElement()),
              tree(QByteArray("<Policiestoroute><netCompressionCheckBox type=\"QCheckBox\" value=\"Unchecked\"/>"
                              "<PolicyCheckBoxNight032copy policyname=\"Night copy\" type=\"QCheckBox\" "
                              "value=\"Checked\"/></Policiestoroute>")));
    drawing.store(3, QString(), "Daily", "daily.sto");
    EXPECT_TRUE(hasPolicyCheckBox(drawing.node(3), policy));
    QDomDocument const assignments =
        parse("<A><Source type=\"ResourceGroup\" name=\"Team\"><Policy name=\"Night copy\"/></Source></A>");
    PolicyOperationTable const found = graph.findPolicies(drawing.node(3), assignments);
    ASSERT_EQ(found.policies(), QStringList{policy});
    ASSERT_EQ(found.values(policy).size(), 1);
    EXPECT_EQ(found.values(policy).first()->msName, QStringLiteral("Backup"));
    EXPECT_EQ(graph.filesInUse(), (QStringList{"Team.res", "Night copy.plc", "Nightly.sch"}));

    // Unticked on the source: gone from the store, unticked on the mover.
    drawing.setBoxes(1, QString(), {{policy, false}});
    EXPECT_FALSE(hasPolicyCheckBox(drawing.node(3), policy));
    EXPECT_TRUE(policyCheckBoxInState(drawing.node(2), policy, false));
    EXPECT_TRUE(graph.findPolicies(drawing.node(3), assignments).isEmpty());
    EXPECT_EQ(graph.filesInUse(), QStringList{"Team.res"});

    // Deleting the mover joins the source to the repository.
    drawing.select(2, QString());
    EXPECT_TRUE(graph.deleteSelectedNodes(false, QString()));
    QDomElement const toRepository = drawing.node(1).firstChildElement(QStringLiteral("Connection"));
    EXPECT_EQ(toRepository.attribute(QStringLiteral("direction")), QStringLiteral("from"));
    EXPECT_EQ(toRepository.attribute(QStringLiteral("id")), QStringLiteral("3"));
    QDomElement const toSource = drawing.node(3).firstChildElement(QStringLiteral("Connection"));
    EXPECT_EQ(toSource.attribute(QStringLiteral("direction")), QStringLiteral("to"));
    EXPECT_EQ(toSource.attribute(QStringLiteral("id")), QStringLiteral("1"));
    EXPECT_EQ(graph.nodeCount(QString()), 2);
}
