// The palette entries, node templates and forms installed with the console:
// every entry loads, every template parses and names a form that loads and
// holds the widgets its kind needs, and the templates draw a flow through
// the graph operations.

#include "ui/attributearea.h"
#include "ui/createnodedialog.h"
#include "ui/dynamicpalette.h"
#include "ui/uipaths.h"
#include "ui/workspacegraph.h"

#include "ui/definitionfiles.h"
#include "ui/tests/graphtesthelpers.h"

#include "rulesbuilder/foreignnode.h"
#include "rulesbuilder/tests/rulesbuildertest.h"

#include "baselibrary/fixedpath.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QAbstractSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSet>
#include <QStringList>
#include <QTextEdit>
#include <QWidget>
#include <QtGlobal>

#include <functional>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

using namespace GraphTest;
using namespace RulesBuilderTest;

namespace {

// The folder comes from a build macro, so the tests read the palettes of the build folder whatever
// home is set. The order of PALETTES below is a rule: the tests pick at(0) for the sources, at(1)
// for the movers and at(2) for the destinations.
QString const IMAGES = QStringLiteral(QUARN_GUI_BUILD_DIR "/images");
// imagesPath () of the tests' home leads to the same folder.
QStringList const PALETTES = {QStringLiteral("datasource-palette"), QStringLiteral("datamover-palette"),
                              QStringLiteral("datadestination-palette")};

// The names come back sorted, without their folder, so the result can be indexed by position and
// searched with contains(). A folder that is missing or has no .xml file gives an empty list, not
// an error, which is why callers check the size or look for given names.
QStringList entries(QString const& palette)
{
    return QDir(IMAGES + QLatin1Char('/') + palette).entryList({QStringLiteral("*.xml")}, QDir::Files, QDir::Name);
}

// The program's own home again, for tests that run after one that set a
// home of its own.
void programHome()
{
    Quarn::FixedPath::reset();
    // An ASSERT inside a helper leaves only the helper. The calling test goes on after a failure
    // here, and the failure is still reported.
    ASSERT_TRUE(Quarn::FixedPath::initialize());
}

// The palette item carries its node template as XML bytes under uiTemplateRole, and each call
// parses them afresh. A change to the returned document therefore never reaches the item or a
// later caller.
QDomDocument templateOf(QListWidgetItem const* item)
{
    return parse(item->data(DynamicPalette::uiTemplateRole).toByteArray());
}

// The installed template of an entry, as the palette hands it to a drag.
QDomDocument installed(QString const& palette, QString const& entry, QString const& name)
{
    // Reads one entry by hand instead of the whole folder, so the test chooses the node's name:
    // server-node.xml can be read as fin@host-f. Anything but exactly one item after the read
    // gives an empty document, whose document element is null.
    DynamicPalette list(IMAGES + QLatin1Char('/') + palette, entry, nullptr, false);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a document.
    EXPECT_TRUE(list.readPaletteEntry(name, name, entry, QString(), QString(), 0)) << qPrintable(entry);
    return list.count() == 1 ? templateOf(list.item(0)) : QDomDocument();
}

} // namespace

// Each entry is loaded twice, by the constructor that fills the list from the folder and by a
// single readPaletteEntry call on a second list. Comparing the count with the files on disk is
// what shows that the folder load left something out, as an item that isn't in the list can't fail
// in the loop.
TEST(InstalledPalettes, EveryEntryLoadsWithItsIcons)
{
    programHome();
    for (QString const& palette : PALETTES) {
        SCOPED_TRACE(qPrintable(palette));
        QStringList const files = entries(palette);
        // Without this floor an empty folder would pass: zero items equal zero files, and the loop
        // below would check nothing.
        ASSERT_GE(files.size(), 3);
        DynamicPalette list(IMAGES + QLatin1Char('/') + palette, nullptr, false);
        EXPECT_EQ(list.count(), files.size()) << "an entry was skipped";
        DynamicPalette empty(IMAGES + QLatin1Char('/') + palette, QString(), nullptr, false);
        for (int row = 0; row < list.count(); ++row) {
            QListWidgetItem const* const item = list.item(row);
            SCOPED_TRACE(qPrintable(item->text()));
            EXPECT_FALSE(item->data(Qt::UserRole).value<QIcon>().isNull());
            EXPECT_FALSE(item->data(Qt::UserRole + 1).value<QIcon>().isNull());
            EXPECT_FALSE(item->data(DynamicPalette::uiInfoScreenRole).toString().isEmpty());
            // QDom elements are handles to shared, counted data, so the element stays readable
            // although the document templateOf returned is gone by the next line.
            QDomElement const node = templateOf(item).documentElement();
            EXPECT_EQ(node.tagName(), QStringLiteral("Node"));
            // Comparing the two truths checks both directions. An entry of the data source palette
            // must be a source type, and a mover or destination must not be: for continuous.xml
            // both sides are false, which passes.
            EXPECT_TRUE(isSourceNodeType(nodeType(node)) == (palette == PALETTES.at(0)));
            EXPECT_TRUE(QFile::exists(item->data(DynamicPalette::uiDetailsScreenRole).toString()));
            EXPECT_TRUE(empty.readPaletteEntry(item->text(), item->text(), files.at(row), QString(), QString(), row));
        }
    }
    // Every entry the console names by file is there.
    QStringList named;
    // Two roles by three chassis by two node types give twelve names, and the repository and the
    // four group kinds below bring the list to seventeen. Several combinations may give the same
    // file, which does no harm as each name is only looked up.
    for (char const* role : {"Server", "Workstation"}) {
        for (char const* chassis : {"Physical", "Virtual", "Laptop"}) {
            named << nodeTemplateFile(QStringLiteral("ResourceNode"), QLatin1String(role), QLatin1String(chassis))
                  << nodeTemplateFile(QStringLiteral("MirrorDestination"), QLatin1String(role), QLatin1String(chassis));
        }
    }
    named << nodeTemplateFile(QStringLiteral("RepositoryDestination"), QString(), QString());
    for (char const* kind : {"Laptop", "Workstation", "Server", "Mixed"})
        named << groupTemplateFile(QLatin1String(kind));
    for (QString const& file : named) {
        // The list mixes names of source and destination entries, so a name counts as found in
        // either folder. Movers have fixed names and are looked up separately below.
        bool const found = entries(PALETTES.at(0)).contains(file) || entries(PALETTES.at(2)).contains(file);
        EXPECT_TRUE(found) << qPrintable(file);
    }
    for (char const* mover : {"continuous.xml", "batch.xml", "mirror2mirror.xml"})
        EXPECT_TRUE(entries(PALETTES.at(1)).contains(QLatin1String(mover))) << mover;
}

TEST(InstalledPalettes, EveryFormLoadsWithTheWidgetsOfItsKind)
{
    programHome();
    for (QString const& palette : PALETTES) {
        DynamicPalette list(IMAGES + QLatin1Char('/') + palette, nullptr, false);
        for (int row = 0; row < list.count(); ++row) {
            QListWidgetItem const* const item = list.item(row);
            SCOPED_TRACE(qPrintable(palette + QLatin1Char('/') + item->text()));
            // The panel loads a form from a DetailsScreen element. This one is made by hand around
            // the path the palette item holds, so the test does not depend on the path written in
            // the template or on the current folder, as the compile test further down does.
            QDomDocument details;
            details.appendChild(details.createElement(QStringLiteral("DetailsScreen")));
            details.documentElement().setAttribute(QStringLiteral("filename"),
                                                   item->data(DynamicPalette::uiDetailsScreenRole).toString());
            AttributeArea panel;
            panel.load(details.documentElement(), QStringLiteral("Policies to route"));
            // One page in the panel is the sign that the form was loaded. The searches below need
            // it, so the test stops here otherwise.
            ASSERT_EQ(panel.count(), 1);
            QWidget const* const form = panel.findChild<QWidget*>(QStringLiteral("DynamicWidget"));
            ASSERT_NE(form, nullptr);
            EXPECT_NE(form->findChild<QLineEdit*>(QStringLiteral("titleLineEdit")), nullptr);
            EXPECT_NE(form->findChild<QGroupBox*>(QStringLiteral("PoliciesGroupBox")), nullptr);
            EXPECT_NE(form->findChild<QGroupBox*>(QStringLiteral("previewGroupBox")), nullptr);
            QDomElement const node = templateOf(item).documentElement();
            if (nodeType(node) == QStringLiteral("DataMover")) {
                EXPECT_NE(form->findChild<QCheckBox*>(QStringLiteral("netCompressionCheckBox")), nullptr);
                // Checked both ways: a mover with a schedule must have the combo box, and one
                // without must not have it.
                EXPECT_EQ(form->findChild<QComboBox*>(QStringLiteral("scheduleComboBox")) != nullptr,
                          hasSchedule(node));
            }
        }
    }
}

// A source machine, a continuous mover, a mirror and a repository, dropped
// from the installed templates on their landing zones.
TEST(InstalledPalettes, TheTemplatesDrawAFlow)
{
    // Positions and ids differ by one. addNode returns the position, counted from 0, or -1 when it
    // refuses, while findNodeById takes ids that start at 1. So the source is returned as 0 and
    // found as 1, the mover as 1 and 2, the mirror as 2 and 3, the repository as 3 and 4.
    WorkspaceGraph graph;
    ASSERT_TRUE(graph.addSection(QStringLiteral("s")));
    QString const section = QStringLiteral("s");
    // Does what a drag does: asks the graph for the landing zones the host offers to this node
    // type, then adds the node at the first of them. Host id 0 stands for no host and puts the
    // first node at a fixed point.
    auto const drop = [&](QDomDocument const& nodeTemplate, int hostId) {
        QDomElement host;
        if (hostId == 0)
            return graph.addNode(nodeTemplate, QPoint(300, 300), true, true, false, section);
        EXPECT_TRUE(graph.findNodeById(hostId, host));
        QDomElement const node = nodeTemplate.documentElement();
        // addNode is not told which host is meant. Only the point ties the new node to it, so the
        // point has to come from the lines the graph worked out for that host, and the offset of
        // two pixels moves it off the exact landing point.
        QList<ConnectionLine> const lines =
            graph.landingZoneLines(host, nodeType(node), node.attribute(QStringLiteral("name")), true, false, section);
        EXPECT_FALSE(lines.isEmpty());
        // EXPECT above does not stop the lambda, and first() must not be called on an empty list.
        // The -1 makes the comparison in the caller fail as well.
        return lines.isEmpty() ? -1
                               : graph.addNode(nodeTemplate, lines.first().moLandingPoint + QPoint(2, 2), true, true,
                                               false, section);
    };
    // The second argument of each drop is the host's id, so both destinations name 2, the mover.
    // The expected values are positions: 0, 1, 2 and 3 in the order of the drops.
    EXPECT_EQ(drop(installed(PALETTES.at(0), QStringLiteral("server-node.xml"), QStringLiteral("fin@host-f")), 0), 0);
    EXPECT_EQ(drop(installed(PALETTES.at(1), QStringLiteral("continuous.xml"), QStringLiteral("Continuous")), 1), 1);
    EXPECT_EQ(drop(installed(PALETTES.at(2), QStringLiteral("mirror-server.xml"), QStringLiteral("mirror@host-m")), 2),
              2);
    EXPECT_EQ(drop(installed(PALETTES.at(2), QStringLiteral("repository.xml"), QStringLiteral("master@quarn-m")), 2),
              3);
    // A repository is not a first node, nor does a mover take a mover.
    WorkspaceGraph other;
    EXPECT_EQ(other.addNode(installed(PALETTES.at(2), QStringLiteral("repository.xml"), QStringLiteral("r")),
                            QPoint(20, 20), true, true, false, QString()),
              -1);
    QDomElement mover;
    ASSERT_TRUE(graph.findNodeById(2, mover));
    // No landing line is how the graph refuses a pairing, so the second mover is turned down
    // before addNode is ever asked.
    EXPECT_TRUE(
        graph.landingZoneLines(mover, QStringLiteral("DataMover"), QStringLiteral("Batch"), true, false, section)
            .isEmpty());
    QDomElement source;
    ASSERT_TRUE(graph.findNodeById(1, source));
    QDomElement mirror;
    ASSERT_TRUE(graph.findNodeById(3, mirror));
    QDomElement repository;
    ASSERT_TRUE(graph.findNodeById(4, repository));
    // The ids fetched above give the shape of the flow: 1 leads to 2, and 2 leads to both 3 and 4.
    // The last two checks would fail if the second destination had been hung on the source or on
    // the mirror.
    EXPECT_TRUE(hasConnectionTo(source, mover, QStringLiteral("from")));
    EXPECT_TRUE(hasConnectionTo(mover, mirror, QStringLiteral("from")));
    EXPECT_TRUE(hasConnectionTo(mover, repository, QStringLiteral("from")));
    EXPECT_EQ(source.attribute(QStringLiteral("name")), QStringLiteral("fin@host-f"));
    // The mirror must accept Mirror and nothing else, so the whole list is compared. For the
    // repository only the presence of Version is required, which leaves room for other operations.
    EXPECT_EQ(graph.compatibleOperations(mirror), QStringList{QStringLiteral("Mirror")});
    EXPECT_TRUE(graph.compatibleOperations(repository).contains(QStringLiteral("Version")));
}

// -- the installed templates fit the rules compiler ---------------------------------------------

namespace {

// The template of a palette folder's entry of that name.
QDomDocument paletteTemplate(QString const& palette, QString const& name)
{
    // Finds the entry by its uiNameRole and not by its file, so callers need the exact palette
    // name, such as "Local Snapshot". A name that isn't there is recorded as a failure and gives
    // an empty document, and the caller goes on with that.
    DynamicPalette list(IMAGES + QLatin1Char('/') + palette, nullptr, false);
    for (int row = 0; row < list.count(); ++row) {
        if (list.item(row)->data(DynamicPalette::uiNameRole).toString() == name)
            return templateOf(list.item(row));
    }
    ADD_FAILURE() << qPrintable(name);
    return QDomDocument();
}

// The values the attribute panel collects from a node's form as it comes,
// after edit has changed what the administrator changes.
QDomDocument panelValues(QDomElement const& node, QString const& title, std::function<void(QWidget&)> const& edit)
{
    // The panel hands its values out through a signal, not a return value. The handler is
    // connected first, then the form is loaded, edited and asked for its attributes. All of this
    // runs in one thread, so the handler has filled the document by the time the request returns.
    AttributeArea panel;
    QDomDocument values;
    // The collected element belongs to another document, so it is imported, with its children,
    // before it is appended. That also leaves a copy which does not depend on the panel.
    QObject::connect(&panel, &AttributeArea::attributes,
                     [&](QDomElement collected, QString) { values.appendChild(values.importNode(collected, true)); });
    panel.load(node.firstChildElement(QStringLiteral("DetailsScreen")), title);
    EXPECT_EQ(panel.count(), 1) << qPrintable(title);
    // An empty function, passed as {}, tests false here and leaves the form with the values it was
    // loaded with.
    if (edit)
        edit(panel);
    // The method is looked up by its name and argument types at run time. A changed name or
    // signature still compiles, but then nothing is collected and the returned document stays
    // empty.
    QMetaObject::invokeMethod(&panel, "getAttributes", Q_ARG(QString, QStringLiteral("test")), Q_ARG(bool, false));
    return values;
}

// saveAttributeValues takes no node id: it is given only the values and the section, so the node
// has to be selected first. The order is to clear what an earlier call left selected, select at a
// point just inside the node's corner, then save.
void saveValues(WorkspaceGraph& graph, int id, QString const& section, QDomDocument const& values)
{
    QDomElement node;
    ASSERT_TRUE(graph.findNodeById(id, node));
    graph.clearSelection(section);
    ASSERT_TRUE(graph.selectNodeAt(nodeCoords(node) + QPoint(2, 2), false, section));
    ASSERT_TRUE(graph.saveAttributeValues(values.documentElement(), section));
}

} // namespace

TEST(InstalledPalettes, PoliciesAndAFlowDrawnFromTheTemplatesCompile)
{
    // This test has a home folder of its own, and the saved files, the fixtures and the new rules
    // all go below it. Compiler is later given no paths, so whatever it has to read must be in
    // place in this home before it is made.
    HomeEnvironment home;
    ASSERT_TRUE(QDir().mkpath(home.home() + QStringLiteral("/resources")));
    // The link makes the built gui folder appear inside the temporary home, so guiHome() leads to
    // the same forms and templates. The parent folder is made first because QFile::link does not
    // create it.
    ASSERT_TRUE(QFile::link(QStringLiteral(QUARN_GUI_BUILD_DIR), home.home() + QStringLiteral("/resources/gui")));
    // The console runs in its gui folder: templates name their forms from there.
    QString const previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(Quarn::FixedPath::guiHome()));
    QString const saves = home.saves();
    ASSERT_TRUE(QDir().mkpath(saves));
    copyFiles(FIXTURES + QStringLiteral("/home/config"), configOf(home.home()), saves);
    copyFiles(FIXTURES + QStringLiteral("/home/profiles"), profilesOf(home.home()), saves);

    // One policy per operation kind, each drawn on its own canvases with the
    // forms' defaults and a folder set on the classification.
    struct Kind {
        // mpcPolicy names the policy, its files and its folder, and mpcOperation has to match the
        // name in the operations palette. For {"lockdown", "Block"} the loop writes lockdown.opr,
        // lockdown.cls and lockdown.plc, and the classification covers /data/lockdown.
        char const* mpcPolicy;
        char const* mpcOperation;
    };
    Kind const kinds[] = {{"lockdown", "Block"},      {"watch", "Log"},      {"versions", "Version"},
                          {"replica", "Mirror"},      {"nightly", "Backup"}, {"journal", "Cdp"},
                          {"catalogue", "Index"},     {"wipe", "Shred"},     {"labels", "Classification Tag"},
                          {"snaps", "Local Snapshot"}};
    // Gathers, per policy, what the flow must know about its operation. It is filled along with
    // the policy files and given to the flow graph afterwards, so the two describe the same
    // operations.
    PolicyOperationTable table;
    for (Kind const& kind : kinds) {
        QString const policy = QLatin1String(kind.mpcPolicy);
        WorkspaceGraph operations;
        ASSERT_EQ(
            operations.addNode(paletteTemplate(QStringLiteral("operations-palette"), QLatin1String(kind.mpcOperation)),
                               QPoint(20, 20), true, true, false, QString()),
            0);
        // The canvas holds one node, at position 0 with id 1, in the unnamed section. The element
        // is kept because the name and the routable flag are read from it further down, while the
        // form's values are saved on the node by id.
        QDomElement const operation = operations.nodeAt(0, QString());
        saveValues(
            operations, 1, QString(), panelValues(operation, QStringLiteral("Attributes"), [&](QWidget& panel) {
                panel.findChild<QLineEdit*>(QStringLiteral("titleLineEdit"))->setText(policy + QStringLiteral(" copy"));
            }));
        QString const operationFile = saves + QLatin1Char('/') + policy + QStringLiteral(".opr");
        ASSERT_TRUE(operations.save(operationFile, QString()));
        auto details = boost::shared_ptr<OperationDetails>(new OperationDetails);
        details->msName = operation.attribute(QStringLiteral("defaultname"));
        // The id of the only node on this policy's operation canvas. The destinations' check boxes
        // refer to the operation by this id later on.
        details->msOperationNodeId = QStringLiteral("1");
        // Only the exact text "true" makes an operation routable. If the template has no Routable
        // element, the attribute of the null element is empty and the operation counts as local.
        details->mbRoutable =
            operation.firstChildElement(QStringLiteral("Routable")).attribute(QStringLiteral("value")) ==
            QStringLiteral("true");
        table.insert(policy, details);

        WorkspaceGraph classification;
        ASSERT_EQ(classification.addNode(
                      paletteTemplate(QStringLiteral("classification-palette"), QStringLiteral("Folders and files")),
                      QPoint(20, 20), true, true, false, QString()),
                  0);
        saveValues(classification, 1, QString(),
                   panelValues(classification.nodeAt(0, QString()), QStringLiteral("Attributes"), [&](QWidget& panel) {
                       // The one value the forms cannot supply by default. Each policy gets its
                       // own folder, /data/versions for "versions" and so on.
                       panel.findChild<QTextEdit*>(QStringLiteral("pathIncludeTextEdit"))
                           ->setPlainText(QStringLiteral("/data/") + policy);
                   }));
        QString const classificationFile = saves + QLatin1Char('/') + policy + QStringLiteral(".cls");
        ASSERT_TRUE(classification.save(classificationFile, QString()));
        // The policy definition ties the two files together by their full paths and holds the
        // drawing of neither, so both are saved before it is written.
        ASSERT_TRUE(writeDefinitionFile(
            QStringLiteral("Policy"), policy, QStringLiteral("drawn"),
            saves + QLatin1Char('/') + policy + QStringLiteral(".plc"),
            {{QStringLiteral("Operation"), operationFile}, {QStringLiteral("Classification"), classificationFile}}));
    }

    // The flow: a source machine, a continuous mover, a mirror and a repository.
    QString const section = QStringLiteral("Flow");
    WorkspaceGraph flow;
    // The table goes in before a node is drawn, so the graph can tell routable policies from local
    // ones when the ticked policies are saved on the source.
    flow.setPolicyOperations(table);
    ASSERT_TRUE(flow.addSection(section));
    // Drops a node on a host as in the flow test above. A host without a landing zone gives -1,
    // which the ASSERT around each call turns into the end of the test.
    auto const dropOn = [&](int hostId, QDomDocument const& nodeTemplate) {
        QDomElement host;
        EXPECT_TRUE(flow.findNodeById(hostId, host));
        QDomElement const node = nodeTemplate.documentElement();
        QList<ConnectionLine> const lines =
            flow.landingZoneLines(host, nodeType(node), node.attribute(QStringLiteral("name")), true, false, section);
        return lines.isEmpty() ? -1
                               : flow.addNode(nodeTemplate, lines.first().moLandingPoint + QPoint(2, 2), true, true,
                                              false, section);
    };
    ASSERT_EQ(flow.addNode(installed(PALETTES.at(0), QStringLiteral("server-node.xml"), QStringLiteral("fin@host-f")),
                           QPoint(20, 20), true, true, false, section),
              0);
    ASSERT_EQ(dropOn(1, installed(PALETTES.at(1), QStringLiteral("continuous.xml"), QStringLiteral("Continuous"))), 1);
    ASSERT_EQ(
        dropOn(2, installed(PALETTES.at(2), QStringLiteral("mirror-server.xml"), QStringLiteral("mirror@host-m"))), 2);
    ASSERT_EQ(dropOn(2, installed(PALETTES.at(2), QStringLiteral("repository.xml"), QStringLiteral("master@quarn-m"))),
              3);
    // The mover's form as it comes; the source's with the three policies
    // the data-flow panel offers, ticked.
    QDomElement node;
    ASSERT_TRUE(flow.findNodeById(2, node));
    // The mover's own values are saved before the source's. None of the policies is ticked in its
    // form, so the policy boxes found on the mover afterwards come from saving the source.
    saveValues(flow, 2, section, panelValues(node, QStringLiteral("Policies to route"), {}));
    ASSERT_TRUE(flow.findNodeById(1, node));
    QDomDocument source = panelValues(node, QStringLiteral("Policies to assign locally"), {});
    QDomElement page = source.documentElement().firstChildElement();
    // The page's tag is the panel title without its blanks: "Policies to assign locally" becomes
    // Policiestoassignlocally. A changed title changes the tag, and the boxes below must go into
    // this page.
    ASSERT_EQ(page.tagName(), QStringLiteral("Policiestoassignlocally"));
    int index = 0;
    for (char const* policy : {"lockdown", "versions", "replica"}) {
        // The boxes are written by hand in the shape the panel collects, since the plain form
        // holds no policies. Their numbers start at 1, giving PolicyCheckBox1 to PolicyCheckBox3,
        // and policyname says which policy each one ticks. The page is a handle into the source
        // document, so appending to it changes what is saved next.
        QDomElement box = source.createElement(QStringLiteral("PolicyCheckBox") + QString::number(++index));
        box.setAttribute(QStringLiteral("type"), QStringLiteral("QCheckBox"));
        box.setAttribute(QStringLiteral("value"), QStringLiteral("Checked"));
        box.setAttribute(QStringLiteral("policyname"), QLatin1String(policy));
        page.appendChild(box);
    }
    saveValues(flow, 1, section, source);
    ASSERT_TRUE(flow.findNodeById(2, node));
    // Saving the source carried the routable policies on to the mover, already ticked. "lockdown"
    // has a Block operation, which is not routable, and so must not show up there.
    EXPECT_TRUE(policyCheckBoxInState(node, QStringLiteral("versions"), true));
    EXPECT_TRUE(policyCheckBoxInState(node, QStringLiteral("replica"), true));
    EXPECT_FALSE(hasPolicyCheckBox(node, QStringLiteral("lockdown"))) << "a local policy is not routed";

    // Each destination's store takes what the walks say reaches it.
    QDomDocument const assignments =
        parse("<A><Source type=\"ResourceNode\" name=\"fin@host-f\"><Policy name=\"lockdown\"/>"
              "<Policy name=\"versions\"/><Policy name=\"replica\"/></Source></A>");
    // The default store files the data-flow editor makes from the installed
    // store templates.
    auto const defaultStore = [&](char const* templateName, QString const& file) {
        // QFile::copy does not overwrite, so the target name must still be free in the saves
        // folder. The same name is used again as the filename attribute when the store is ticked
        // below.
        ASSERT_TRUE(QFile::copy(IMAGES + QStringLiteral("/datadestination-palette/") + QLatin1String(templateName),
                                saves + QLatin1Char('/') + file));
    };
    defaultStore("mirror-config-win", QStringLiteral("000000000-Default Mirror Destination.des"));
    defaultStore("repository-config", QStringLiteral("000000000-Default Repository Store.sto"));
    // Ticks on a destination what reaches it, building the same kind of XML the panel would
    // collect. The policy is not written down here but taken from the walk, so a wrong route shows
    // up in this step or in the compiler's output.
    auto const store = [&](int id, char const* name, char const* file) {
        QDomElement destination;
        ASSERT_TRUE(flow.findNodeById(id, destination));
        PolicyOperationTable const found = flow.findPolicies(destination, assignments);
        // All three policies start at the source, but one must be left at each destination:
        // "replica" with its Mirror operation at the mirror, and "versions" with its Version
        // operation at the repository.
        ASSERT_EQ(found.policies().size(), 1) << name;
        QByteArray page = QByteArray("<UiValues><Store name=\"") + name + "\" filename=\"" + file + "\">";
        QString const policy = found.policies().first();
        page += "<PolicyCheckBox1 type=\"QCheckBox\" value=\"Checked\" policyname=\"" + policy.toUtf8() + "\"/>";
        // The tag ends in the number of the policy box followed by the operation's node id, so
        // policy box 1 with node id 1 gives OperationCheckBox11. The policyname and
        // operationnodeid attributes carry the same link in readable form.
        for (OperationDetailsPtr const& operation : found.values(policy))
            page += "<OperationCheckBox1" + operation->msOperationNodeId.toUtf8() +
                    " type=\"QCheckBox\" value=\"Checked\" policyname=\"" + policy.toUtf8() + "\" operationnodeid=\"" +
                    operation->msOperationNodeId.toUtf8() + "\"/>";
        saveValues(flow, id, section, parse(page + "</Store></UiValues>"));
    };
    store(3, "Default Mirror Destination", "000000000-Default Mirror Destination.des");
    store(4, "Default Repository Store", "000000000-Default Repository Store.sto");
    ASSERT_TRUE(flow.save(saves + QStringLiteral("/dataflow.dfl"), QStringLiteral("drawn")));
    // The assignments name the policy files by full path. A single arg() call fills in the saves
    // folder at all three places, because it replaces each occurrence of %1. The node's name and
    // type are those of the flow's source, fin@host-f.
    ASSERT_TRUE(writeText(saves + QStringLiteral("/policy-assignments.pla"),
                          QStringLiteral("<PolicyAssignments><Node type=\"ResourceNode\" name=\"fin@host-f\">"
                                         "<Id value=\"1\"/>"
                                         "<Policy><Details filename=\"%1/lockdown.plc\"/></Policy>"
                                         "<Policy><Details filename=\"%1/versions.plc\"/></Policy>"
                                         "<Policy><Details filename=\"%1/replica.plc\"/></Policy>"
                                         "</Node></PolicyAssignments>")
                              .arg(saves)
                              .toUtf8()));

    Compiler compiler(1);
    bool ok = false;
    // The compiler speaks in two ways: messages gathered by reported(), and information printed to
    // standard output. The capture must be running before compile() is called, and reading the
    // text ends it.
    testing::internal::CaptureStdout();
    QStringList const messages = reported([&] { ok = compiler.compile(); });
    QString const information = QString::fromStdString(testing::internal::GetCapturedStdout());
    EXPECT_TRUE(ok) << qPrintable(lines(messages));
    for (QString const& line : messages)
        EXPECT_FALSE(line.startsWith(QStringLiteral("Error"))) << qPrintable(line);
    // The output names the destination by the part before the @: mirror@host-m appears as 'mirror'
    // and master@quarn-m as 'master'. The two lines show that each policy went to the destination
    // that fits its operation.
    EXPECT_TRUE(information.contains(QStringLiteral("'replica' from the local filesystem to 'mirror'")))
        << qPrintable(information);
    EXPECT_TRUE(information.contains(QStringLiteral("'versions' from the local filesystem to 'master'")))
        << qPrintable(information);
    // The default stores went into the rules.
    QString written;
    // The files under the new rules are joined into one text, so the checks below do not depend on
    // which file or subfolder holds the store.
    QDirIterator it(home.newRules(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        written += readText(it.next());
    EXPECT_TRUE(written.contains(QStringLiteral("defaultstore")));
    EXPECT_TRUE(written.contains(QStringLiteral("/srv/quarn/mirror")));
    // The current folder belongs to the whole process, so it is put back for the tests that run
    // after this one.
    QDir::setCurrent(previous);
}

// The widgets the compiler reads, per kind, are on the installed forms; and
// every installed form gives back, filled from its own values, the same
// values again.
TEST(InstalledPalettes, OperationAndClassificationFormsTable)
{
    // Needed here because imagesPath() is used to find the forms, and an earlier test may have
    // left another home set.
    programHome();
    // Shared by the five kinds that make copies: Mirror, Version, Backup, Cdp and Local Snapshot.
    // A name added here is required on the forms of all five.
    QStringList const copies = {"syncRadio",      "journaledRadio",   "snapshotCheckBox", "scheduleComboBox",
                                "retSpinBox",     "retVersionsRadio", "retLatestRadio",   "retMinsRadio",
                                "retHoursRadio",  "retDaysRadio",     "retWeeksRadio",    "retMonthsRadio",
                                "retYearsRadio",  "RPOSpinBox",       "RPOVersionRadio",  "RPORealTimeRadio",
                                "RPOSecsRadio",   "RPOMinsRadio",     "RPOHoursRadio",    "RPODaysRadio",
                                "RPOWeeksRadio",  "RPOMonthsRadio",   "RTOFailoverRadio", "RTODiskRadio",
                                "RTOOnTapeRadio", "RTOOffTapeRadio"};
    QStringList const fileOperations = {"createCheckBox", "readCheckBox", "writeCheckBox", "deleteCheckBox",
                                        "moveCheckBox"};
    // mpcName serves twice: it finds the entry in the palette, and it must equal the template's
    // defaultname. mtWidgets lists what the form needs besides the title field, which is checked
    // for each case.
    struct Case {
        char const* mpcPalette;
        char const* mpcName;
        QStringList mtWidgets;
    };
    // findChild compares object names exactly, so the names are spelled here as they stand on the
    // forms, down to the blank at the end of "groupExecButton ". An empty list, as for Shred, asks
    // only for the title field.
    std::vector<Case> const cases = {
        {"operations-palette", "Block", fileOperations + QStringList{"logCheckBox"}},
        {"operations-palette", "Log", fileOperations},
        {"operations-palette", "Mirror", copies},
        {"operations-palette", "Version", copies},
        {"operations-palette", "Backup", copies},
        {"operations-palette", "Cdp", copies},
        {"operations-palette", "Local Snapshot", copies},
        {"operations-palette", "Index", {"FileNamCheckBox", "metaDataCheckBox", "fullContentCheckBox"}},
        {"operations-palette", "Shred", {}},
        {"operations-palette",
         "Classification Tag",
         {"confidentialityNoneButton", "confidentialitySensitiveButton", "confidentialityConfidentialButton",
          "confidentialityHightlyConfidentialButton", "confidentialityOtherButton", "confidentialityOtherValueLineEdit",
          "groupNoneButton", "groupAccountButton", "groupExecButton ", "groupMarkettingButton", "groupSalesButton",
          "groupEngineerButton", "groupItButton", "groupOtherButton", "groupOtherValueLineEdit", "customTypeLineEdit",
          "customValueLineEdit"}},
        {"classification-palette",
         "Folders and files",
         {"pathIncludeTextEdit", "pathExcludeTextEdit", "filesIncludeTextEdit", "filesExcludeTextEdit",
          "includeRadioButton", "excludeRadioButton", "lessThanRadioButton", "moreThanRadioButton", "timeSpinBox",
          "unitsComboBox", "sinceRadioButton", "beforeRadioButton", "dateTimeEdit", "linuxCheckBox", "win2003CheckBox",
          "winXpCheckBox", "winVistaCheckBox", "win2008CheckBox", "win7CheckBox"}},
    };
    for (QString const& palette : {QStringLiteral("operations-palette"), QStringLiteral("classification-palette")}) {
        DynamicPalette list(IMAGES + QLatin1Char('/') + palette, nullptr, false);
        EXPECT_EQ(list.count(), entries(palette).size()) << qPrintable(palette);
    }
    // An exact number, unlike the lower limits elsewhere. An operation added to the palette makes
    // this fail, a reminder to give it a row in the table above and in the kinds of the compile
    // test.
    EXPECT_EQ(entries(QStringLiteral("operations-palette")).size(), 10);
    for (char const* file : {"z-block.xml", "z-log.xml", "mirror.xml", "version.xml", "backup.xml"})
        EXPECT_TRUE(entries(QStringLiteral("operations-palette")).contains(QLatin1String(file))) << file;
    EXPECT_TRUE(entries(QStringLiteral("classification-palette")).contains(QStringLiteral("path.xml")));
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mpcName);
        QDomDocument const nodeTemplate = paletteTemplate(QLatin1String(c.mpcPalette), QLatin1String(c.mpcName));
        QDomElement const node = nodeTemplate.documentElement();
        EXPECT_EQ(node.attribute(QStringLiteral("defaultname")), QLatin1String(c.mpcName));
        QDomDocument details;
        details.appendChild(details.createElement(QStringLiteral("DetailsScreen")));
        // The first eight characters of the template's path are cut off and imagesPath() is put in
        // front, so the form is found without changing the current folder.
        details.documentElement().setAttribute(
            QStringLiteral("filename"),
            imagesPath() +
                node.firstChildElement(QStringLiteral("DetailsScreen")).attribute(QStringLiteral("filename")).mid(8));
        AttributeArea panel;
        panel.load(details.documentElement(), QStringLiteral("Attributes"));
        ASSERT_EQ(panel.count(), 1);
        QWidget const* const form = panel.findChild<QWidget*>(QStringLiteral("DynamicWidget"));
        ASSERT_NE(form, nullptr);
        EXPECT_NE(form->findChild<QLineEdit*>(QStringLiteral("titleLineEdit")), nullptr);
        // Searched as plain QWidget because the names in one list belong to different classes,
        // such as radio buttons, spin boxes and text fields.
        for (QString const& name : c.mtWidgets)
            EXPECT_NE(form->findChild<QWidget*>(name), nullptr) << qPrintable(name);
    }
}

// A round trip per form: change the fields, collect the values, load them into a fresh panel and
// collect again. The two trees must be equal, so a value that is written but not read back, or the
// reverse, shows up as a difference.
TEST(InstalledPalettes, EveryFormGivesBackItsValues)
{
    QStringList forms;
    for (QString const& palette : PALETTES + QStringList{"operations-palette", "classification-palette"}) {
        for (QString const& form :
             QDir(IMAGES + QLatin1Char('/') + palette).entryList({QStringLiteral("*.ui")}, QDir::Files))
            forms.append(IMAGES + QLatin1Char('/') + palette + QLatin1Char('/') + form);
    }
    // Keeps the loop from passing on an empty or half-filled build folder.
    ASSERT_GE(forms.size(), 15);
    for (QString const& form : forms) {
        SCOPED_TRACE(qPrintable(form));
        // The values collected from the form, as the node stores them.
        auto const collect = [&](QByteArray const& stored, bool change) {
            // Stored values are nested inside the DetailsScreen element, where the panel looks for
            // them when it loads the form. The collected document holds one element and no XML
            // declaration, so its text can be placed there as it is.
            QDomDocument details =
                parse("<DetailsScreen filename=\"" + form.toUtf8() + "\">" + stored + "</DetailsScreen>");
            AttributeArea panel;
            QDomDocument values;
            QObject::connect(&panel, &AttributeArea::attributes, [&](QDomElement collected, QString) {
                values.appendChild(values.importNode(collected, true));
            });
            panel.load(details.documentElement(), QStringLiteral("Attributes"));
            if (change) {
                // Each field gets a text of its own, "set titleLineEdit" for titleLineEdit, so two
                // fields that were swapped would be noticed. The line edit Qt places inside a spin
                // box is left alone, as it shows the box's number and takes no free text.
                for (QLineEdit* edit : panel.findChildren<QLineEdit*>()) {
                    if (edit->objectName() != QStringLiteral("qt_spinbox_lineedit"))
                        edit->setText(QStringLiteral("set ") + edit->objectName().trimmed());
                }
                // Flipped and not simply ticked, so that a box differs from its default whichever
                // way that is.
                for (QCheckBox* box : panel.findChildren<QCheckBox*>())
                    box->setChecked(!box->isChecked());
                // Two lines, to show that a line break survives being written to XML and read
                // back.
                for (QTextEdit* edit : panel.findChildren<QTextEdit*>())
                    edit->setPlainText(QStringLiteral("/data/one\n/data/two"));
            }
            QMetaObject::invokeMethod(&panel, "getAttributes", Q_ARG(QString, QString()), Q_ARG(bool, false));
            return values;
        };
        QDomDocument const edited = collect(QByteArray(), true);
        // Two empty documents would also be equal, so there must be at least one collected page
        // before the comparison means anything.
        ASSERT_FALSE(edited.documentElement().firstChildElement().isNull());
        QDomDocument const again = collect(edited.toByteArray(), false);
        EXPECT_EQ(tree(again), tree(edited));
    }
}

TEST(InstalledPalettes, TheRulesCompilerReadsAnAgentlessDefinitionMadeFromTheInstalledForm)
{
    HomeEnvironment home;
    ASSERT_TRUE(QDir().mkpath(home.home() + QStringLiteral("/resources")));
    ASSERT_TRUE(QFile::link(QStringLiteral(QUARN_GUI_BUILD_DIR), home.home() + QStringLiteral("/resources/gui")));
    ASSERT_TRUE(QDir().mkpath(home.saves()));
    // The dialog gets the addresses of these two strings and fills them in. They are declared
    // outside the block because the file name is needed after the dialog is gone.
    QString name;
    QString fileName;
    {
        CreateNodeDialog dialog(nullptr, IMAGES + QStringLiteral("/foreignnodes-palette/remote-file-system.ui"),
                                QStringLiteral(".for"), QStringLiteral("RemoteFileSystem"), &name, &fileName,
                                QStringLiteral("Create Node"), QString());
        // The name entered here is the one ForeignNode must report after reading the saved file
        // back.
        dialog.nameEdit()->setText(QStringLiteral("share"));
        for (auto const& [field, value] :
             {std::pair{"serverLineEdit", "files.example"}, std::pair{"addressDomainLineEdit", "CORP"},
              std::pair{"authUsernameLineEdit", "backup"}, std::pair{"authPasswordLineEdit", "pw"},
              std::pair{"authConfirmPasswordLineEdit", "pw"}})
            dialog.findChild<QLineEdit*>(QLatin1String(field))->setText(QLatin1String(value));
        // Called directly instead of running the dialog, so no event loop or click is needed. The
        // password and its confirmation were given the same text, and Accepted shows that the
        // dialog took the input.
        dialog.okClicked();
        ASSERT_EQ(dialog.result(), QDialog::Accepted);
    }
    ForeignNode const node(home.saves() + QLatin1Char('/') + fileName, nullptr);
    ASSERT_TRUE(node.valid());
    EXPECT_EQ(node.name(), QStringLiteral("share"));
    EXPECT_EQ(node.type(), QStringLiteral("RemoteFileSystem"));
    // Flattens a settings list to name=value texts, in list order, so that names, values, order
    // and number are compared at once.
    auto const items = [](Quarn::XmlList const& list) {
        QStringList texts;
        for (Quarn::XmlListIterator it = list.first(); !it.isNull(); it.next())
            texts << it.name() + QLatin1Char('=') + it.getString();
        return texts;
    };
    // The start of a field's name decides its list, and the rest becomes the setting:
    // addressDomainLineEdit arrives as Domain in the address settings, authUsernameLineEdit as
    // Username in the authentication settings. The confirmation field must not appear among them.
    EXPECT_EQ(items(node.addressSettings()), QStringList{QStringLiteral("Domain=CORP")});
    EXPECT_EQ(items(node.authSettings()), (QStringList{QStringLiteral("Username=backup"), QStringLiteral("Password=pw")}));
    // The compiler keeps the settings left empty too.
    EXPECT_EQ(items(node.settings()), (QStringList{QStringLiteral("server=files.example"), QStringLiteral("proxyName=")}));
}

// Every field of every installed form is labelled, and the folder fields of
// the path and mirror forms choose a folder through their Browse button.
TEST(InstalledForms, EveryFieldIsLabelledAndFolderFieldsBrowse)
{
    // Walks the whole images folder with its subfolders, so forms outside the palettes named in
    // this file are checked too.
    QDirIterator it(IMAGES, {QStringLiteral("*.ui")}, QDir::Files, QDirIterator::Subdirectories);
    int forms = 0;
    while (it.hasNext()) {
        QString const file = it.next();
        // The progress screens show values, they take none.
        if (file.contains(QLatin1String("/statscreens/")))
            continue;
        // A form the loader must mend (an item placed where its layout has
        // no cell) warns, and the item it could not place is lost.
        static QStringList warnings;
        // The list is static because a Qt message handler is a plain function pointer, and a
        // lambda that captures cannot become one. Being static, it keeps its content from form to
        // form and has to be emptied each time.
        warnings.clear();
        QtMessageHandler const previous = qInstallMessageHandler([](QtMsgType type, QMessageLogContext const&, QString const& text) {
            if (type != QtDebugMsg && type != QtInfoMsg)
                warnings << text;
        });
        std::unique_ptr<QWidget> const form(AttributeArea::loadConsoleForm(file));
        // Put back straight after loading, before the checks, so only what the loader says about
        // this form is collected.
        qInstallMessageHandler(previous);
        ASSERT_TRUE(form) << file.toStdString();
        EXPECT_EQ(warnings, QStringList()) << file.toStdString();
        ++forms;
        // A field counts as labelled when a label with a text names it as its buddy. A label that
        // merely stands beside the field does not count.
        QSet<QWidget const*> labelled;
        for (QLabel const* label : form->findChildren<QLabel*>()) {
            if (label->buddy() != nullptr && !label->text().isEmpty())
                labelled.insert(label->buddy());
        }
        for (QWidget const* field : form->findChildren<QWidget*>()) {
            // Only fields whose value needs a caption are looked at. Check boxes and buttons are
            // left out, while date and time fields are included because Qt derives them from
            // QAbstractSpinBox.
            bool const input = qobject_cast<QLineEdit const*>(field) || qobject_cast<QTextEdit const*>(field) ||
                               qobject_cast<QAbstractSpinBox const*>(field) || qobject_cast<QComboBox const*>(field);
            // The line edits inside spin boxes and combo boxes are theirs.
            if (!input || field->objectName().isEmpty() || qobject_cast<QAbstractSpinBox const*>(field->parentWidget()) ||
                qobject_cast<QComboBox const*>(field->parentWidget()))
                continue;
            EXPECT_TRUE(labelled.contains(field)) << file.toStdString() << ": " << field->objectName().toStdString();
        }
    }
    EXPECT_GE(forms, 20);

    // The chooser below captures this string by reference, so assigning to it later changes what
    // the next Browse click returns.
    QString chosen = QStringLiteral("/srv/data");
    // folderChooser() gives access to one shared function object. auto takes a copy of it, which
    // is what allows the last line to put it back after the test's own chooser has replaced it.
    auto const saved = AttributeArea::folderChooser();
    AttributeArea::folderChooser() = [&chosen](QWidget*) { return chosen; };
    std::unique_ptr<QWidget> const path(
        AttributeArea::loadConsoleForm(IMAGES + QStringLiteral("/classification-palette/path.ui")));
    ASSERT_TRUE(path);
    for (char const* field : {"pathIncludeTextEdit", "pathExcludeTextEdit"}) {
        auto* const edit = path->findChild<QTextEdit*>(QLatin1String(field));
        // A Browse button is tied to its field by name: pathIncludeTextEdit goes with
        // pathIncludeTextEditBrowseButton.
        auto* const browse = path->findChild<QPushButton*>(QLatin1String(field) + QStringLiteral("BrowseButton"));
        ASSERT_NE(edit, nullptr) << field;
        ASSERT_NE(browse, nullptr) << field;
        edit->setPlainText(QStringLiteral("/home"));
        browse->click();
        // A text field holds a list of folders, one per line, so the chosen folder is added after
        // /home and does not replace it. The line edit of the mirror form below ends up with the
        // chosen folder alone.
        EXPECT_EQ(edit->toPlainText(), QStringLiteral("/home\n/srv/data")) << field;
    }
    std::unique_ptr<QWidget> const mirror(
        AttributeArea::loadConsoleForm(IMAGES + QStringLiteral("/datadestination-palette/mirror-destination.ui")));
    ASSERT_TRUE(mirror);
    auto* const target = mirror->findChild<QLineEdit*>(QStringLiteral("destinationPathLineEdit"));
    auto* const browse = mirror->findChild<QPushButton*>(QStringLiteral("destinationPathLineEditBrowseButton"));
    ASSERT_NE(target, nullptr);
    ASSERT_NE(browse, nullptr);
    chosen = QStringLiteral("/srv/mirror");
    browse->click();
    EXPECT_EQ(target->text(), QStringLiteral("/srv/mirror"));
    // Nothing chosen leaves the field as it was.
    chosen.clear();
    browse->click();
    EXPECT_EQ(target->text(), QStringLiteral("/srv/mirror"));
    // The chooser installed above refers to a local string of this test, so it must not stay in
    // place once the test has ended.
    AttributeArea::folderChooser() = saved;
}
