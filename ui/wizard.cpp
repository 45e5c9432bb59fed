#include "ui/wizard.h"

#include "ui/attributearea.h"
#include "ui/dataflowattributearea.h"
#include "ui/definitionfiles.h"
#include "ui/horizontalscheduler.h"
#include "ui/policyassignment.h"
#include "ui/policycheckbox.h"
#include "ui/uipaths.h"
#include "ui/workspacegraph.h"

#include "baselibrary/trace.h"

#include <QBoxLayout>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace {

QString const DATAFLOW_FILE = QStringLiteral("dataflow.dfl");
QString const ASSIGNMENT_FILE = QStringLiteral("policy-assignments.pla");
QString const POLICIES_GROUP_BOX = QStringLiteral("PoliciesGroupBox");
QString const UI_VALUES = QStringLiteral("UiValues");
QString const NODE = QStringLiteral("Node");
QString const NAME = QStringLiteral("name");
QString const VALUE = QStringLiteral("value");
QString const FILENAME = QStringLiteral("filename");

QString savesFile(QString const& name)
{
    return uiSavesPath() + QLatin1Char('/') + name;
}

QString encoded(QString text)
{
    encodeSpecialCharacters(text);
    return text;
}

QString withoutSpacesDotsColons(QString text)
{
    removeSpacesDotsColons(text);
    return text;
}

// The text a machine is shown by: its name up to the first '@'.
QString labelOf(QString const& machine)
{
    return machine.section(QLatin1Char('@'), 0, 0);
}

QString detailsFormOf(QDomElement const& node)
{
    return node.firstChildElement(QStringLiteral("DetailsScreen")).attribute(FILENAME);
}

// The vertical layout the policy boxes go into: the group box's own when
// its form gave it one, a new one otherwise.
QBoxLayout* boxLayoutOf(QWidget* container)
{
    if (auto* const own = qobject_cast<QBoxLayout*>(container->layout()))
        return own;
    delete container->layout();
    return new QVBoxLayout(container);
}

// Sets the node's name and the value of its label from a machine name.
void nameNode(QDomElement node, QString const& machine)
{
    node.setAttribute(NAME, machine);
    QDomElement label = node.firstChildElement(QStringLiteral("Label"));
    if (!label.isNull())
        label.setAttribute(VALUE, labelOf(machine));
}

// The attribute panel the values of a form are read through: its value
// hook adds the policy of each registered box. Its elements are made in its
// own document; they are imported into the caller's.
class ValueReader : public DataFlowAttributeArea {
public:
    // Reads the widgets of form into a new element `tag` of doc.
    QDomElement read(QWidget* form, QString const& tag, QDomDocument& doc)
    {
        moDocument = QDomDocument();
        QDomElement page = moDocument.createElement(tag);
        moDocument.appendChild(page);
        collectUiValues(form, page);
        return doc.importNode(page, true).toElement();
    }
};

// The operations and routable flags of every policy of the saves folder, as
// the data-flow page reads them, so that the policy walks of a graph know
// which policies reach a node.
PolicyOperationTable savedPolicyOperations()
{
    PolicyOperationTable table;
    auto const parsed = [](QString const& path, QDomDocument& document) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) && document.setContent(file.readAll());
    };
    for (QString const& name : policyFiles(uiSavesPath())) {
        QDomDocument policy;
        if (!parsed(savesFile(name), policy))
            continue;
        QDomElement const element = policy.documentElement().firstChildElement(QStringLiteral("Policy"));
        QString policyName = element.attribute(NAME);
        if (policyName.isEmpty())
            policyName = name.section(QLatin1Char('.'), 0, 0);
        for (QDomElement operation = element.firstChildElement(QStringLiteral("Operation")); !operation.isNull();
             operation = operation.nextSiblingElement(QStringLiteral("Operation"))) {
            QString const file = operation.firstChildElement(QStringLiteral("Details")).attribute(FILENAME);
            QDomDocument operations;
            if (file.isEmpty() || !parsed(file, operations))
                continue;
            for (QDomElement node = operations.documentElement().firstChildElement(NODE); !node.isNull();
                 node = node.nextSiblingElement(NODE)) {
                auto details = OperationDetailsPtr(new OperationDetails);
                details->msName = node.attribute(QStringLiteral("defaultname"), node.attribute(NAME));
                details->msLabel = node.firstChildElement(QStringLiteral("Label")).attribute(VALUE);
                if (details->msLabel.isEmpty())
                    details->msLabel = node.attribute(NAME);
                details->msOperationNodeId = node.firstChildElement(QStringLiteral("Id")).attribute(VALUE);
                details->mbRoutable = node.firstChildElement(QStringLiteral("Routable"))
                                          .attribute(VALUE)
                                          .compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
                table.insert(policyName, details);
            }
        }
    }
    return table;
}

} // namespace

Wizard::Wizard(QWidget* parent, QString title) : QWizard(parent), mtNodePosition(0, 0)
{
    setWindowTitle(title);
}

Wizard::~Wizard() = default;

void Wizard::reportError(QString const& text)
{
    QTRACE(Quarn::eTraceApplication, TraceAlways, << "Wizard:" << text);
    QMessageBox::critical(this, tr("Error"), text);
}

void Wizard::generatePolicy(ValueHash values, QString sourceTemplate, QString moverTemplate,
                            QString destinationTemplate, QString classificationTemplate, QString operationTemplate,
                            QString policyDescription, QString classificationDescription,
                            QString operationDescription)
{
    struct Template {
        QString msFolder;
        QString msEntry;
        QString msError;
        QDomDocument moDocument;
    };
    Template classification{QStringLiteral("/classification-palette"), classificationTemplate,
                            tr("Cannot load template file for classification: %1 on line %2 and column %3"), {}};
    Template operation{QStringLiteral("/operations-palette"), operationTemplate,
                       tr("Cannot load template file for operation: %1 on line %2 and column %3"), {}};
    Template source{QStringLiteral("/datasource-palette"), sourceTemplate,
                    tr("Cannot load template file for source node: %1 on line %2 and column %3"), {}};
    Template mover{QStringLiteral("/datamover-palette"), moverTemplate,
                   tr("Cannot load template file for data mover node: %1 onl ine %2 and column %3"), {}};
    Template destination{QStringLiteral("/datadestination-palette"), destinationTemplate,
                         tr("Cannot load template file for data destination: %1 on line %2 and column %3"), {}};
    for (Template* entry : {&classification, &operation, &source, &mover, &destination}) {
        if ((entry == &mover || entry == &destination) && entry->msEntry.isEmpty())
            continue;
        QString name;
        QString icon;
        QString glowIcon;
        QString message;
        int line = 0;
        int column = 0;
        if (!loadPaletteTemplate(name, icon, glowIcon, entry->moDocument, message, line, column,
                                 imagesPath() + entry->msFolder, entry->msEntry)) {
            reportError(entry->msError.arg(message).arg(line).arg(column));
            return;
        }
    }

    // The name becomes file names in the saves folder: one that could lead
    // out of it, or name no file, is refused before anything is written.
    QString const policyName = values.value(QStringLiteral("PolicyName"));
    if (policyName.isEmpty() || containsSpecialCharacters(policyName)) {
        reportError(tr("Unrecognised file name"));
        return;
    }

    QString const classificationFile = makeClassification(classification.moDocument, values, classificationDescription);
    QString const operationFile =
        classificationFile.isEmpty() ? QString() : makeOperation(operation.moDocument, values, operationDescription);
    if (classificationFile.isEmpty() || operationFile.isEmpty()) {
        reportError(tr("Failed to save policy"));
        return;
    }
    QList<QPair<QString, QString>> const items{{QStringLiteral("Operation"), operationFile},
                                               {QStringLiteral("Classification"), classificationFile}};
    if (!writeDefinitionFile(QStringLiteral("Policy"), policyName, policyDescription,
                             savesFile(policyName + QStringLiteral(".plc")), items)) {
        reportError(tr("Failed to save policy"));
        return;
    }

    if (!addDataFlowNodes(values, source.moDocument, mover.moDocument, destination.moDocument)) {
        reportError(tr("Failed to save data flow"));
        return;
    }
    Q_EMIT finishedWizard(savesFile(DATAFLOW_FILE));
}

QDomElement Wizard::makeUiValues(QDomElement nodeTemplate, QDomDocument doc)
{
    // A document that is still null would make its elements in a copy of
    // its own, gone when this returns: they go into the template's then.
    if (doc.isNull())
        doc = nodeTemplate.ownerDocument();
    if (doc.isNull())
        return QDomElement();
    QDomElement uiValues = doc.createElement(UI_VALUES);
    QString const formFile = detailsFormOf(nodeTemplate);
    std::unique_ptr<QWidget> const form(formFile.isEmpty() ? nullptr : AttributeArea::loadConsoleForm(formFile));
    if (!form) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Wizard: cannot load the details form" << formFile);
        return uiValues;
    }
    ValueReader reader;
    uiValues.appendChild(reader.read(form.get(), QStringLiteral("Attributes"), doc));
    return uiValues;
}

int Wizard::addTemplateNode(WorkspaceGraph& graph, QDomDocument nodeTemplate, QString file, QString description,
                            QDomElement uiValues, QPoint position, bool placementFlag, int placementOption,
                            QString sectionId)
{
    int const index = graph.addNode(nodeTemplate, position, placementFlag, placementOption != 0, false, sectionId);
    if (index == -1) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Wizard: the node could not be added to" << file);
        return -1;
    }
    graph.saveAttributeValues(uiValues, sectionId);
    if (!graph.save(file, description)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Wizard: cannot write" << file);
        return -1;
    }
    return index;
}

bool Wizard::addDataFlowNodes(ValueHash const& values, QDomDocument sourceTemplate, QDomDocument moverTemplate,
                              QDomDocument destinationTemplate)
{
    WorkspaceGraph graph;
    if (!graph.load(savesFile(DATAFLOW_FILE)))
        return false;
    graph.setPolicyOperations(savedPolicyOperations());
    PolicyAssignment assignments(savesFile(ASSIGNMENT_FILE));
    if (values.value(QStringLiteral("NewSection")) == QLatin1String("1"))
        graph.addSection(values.value(QStringLiteral("SectionId")));
    if (!addSourceNode(graph, assignments, values, sourceTemplate))
        return false;
    if (!moverTemplate.isNull())
        addFollowingNode(graph, assignments, values, moverTemplate, false);
    if (!destinationTemplate.isNull())
        addFollowingNode(graph, assignments, values, destinationTemplate, true);
    return true;
}

bool Wizard::addSourceNode(WorkspaceGraph& graph, PolicyAssignment& assignments, ValueHash const& values,
                           QDomDocument nodeTemplate)
{
    QString const section = values.value(QStringLiteral("SectionId"));
    QString const policyName = values.value(QStringLiteral("PolicyName"));
    QDomElement node = nodeTemplate.documentElement();
    nameNode(node, values.value(QStringLiteral("SourceMachine")));
    QDomElement details = node.firstChildElement(QStringLiteral("Details"));
    if (!details.isNull())
        details.setAttribute(FILENAME, values.value(QStringLiteral("SourceFileName")));

    // One box per saved policy, the new one checked.
    QDomDocument valuesDocument;
    QDomElement uiValues = valuesDocument.createElement(UI_VALUES);
    QString const pageName = withoutSpacesDotsColons(QStringLiteral("Policies to assign locally"));
    std::unique_ptr<QWidget> const form(AttributeArea::loadConsoleForm(detailsFormOf(node)));
    QWidget* const frame = form ? form->findChild<QWidget*>(POLICIES_GROUP_BOX) : nullptr;
    if (frame != nullptr) {
        ValueReader reader;
        QBoxLayout* const layout = boxLayoutOf(frame);
        for (QString file : policyFiles(uiSavesPath())) {
            removeExtension(file);
            auto* const box = new PolicyCheckBox(file, file, QString());
            reader.addPolicyOpDetails(box, file, QString(), QString(), QString());
            box->setObjectName(QStringLiteral("PolicyCheckBox") + encoded(file));
            box->setChecked(file == policyName);
            layout->addWidget(box);
        }
        uiValues.appendChild(reader.read(form.get(), pageName, valuesDocument));
    } else {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Wizard: the source form has no policy frame");
    }

    // Below the section's lowest node, on a canvas of at least the default
    // size.
    int const lowest = graph.maxNodeY(section);
    if (graph.canvasWidth() < 0 || graph.canvasHeight() < 0) {
        graph.setCanvasHeight(2000);
        graph.setCanvasWidth(5000);
    }
    int const y = lowest == 0 ? 68 : lowest + 128;
    if (graph.canvasHeight() - 68 < y)
        graph.setCanvasHeight(graph.canvasHeight() + 116);
    QPoint point(52, y);
    snapToGrid(point, graph.canvasHeight(), graph.canvasWidth());

    if (addTemplateNode(graph, nodeTemplate, savesFile(DATAFLOW_FILE), tr("Dataflow"), uiValues, point, false, 1,
                        section) == -1)
        return false;

    QDomElement const added = graph.selectedNodes(section).value(0);
    QDomElement occurrences = graph.createElement(QStringLiteral("tmp"));
    graph.copyNodesOfType(nodeType(added), occurrences, QString());
    assignments.assignNode(added, occurrences);
    if (!assignments.save(savesFile(ASSIGNMENT_FILE))) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Wizard: cannot write the policy assignments");
        return false;
    }
    mtNodePosition = point + QPoint(5, 5);
    return true;
}

void Wizard::addFollowingNode(WorkspaceGraph& graph, PolicyAssignment const& assignments, ValueHash const& values,
                              QDomDocument nodeTemplate, bool destination)
{
    QString const section = values.value(QStringLiteral("SectionId"));
    QString const policyName = values.value(QStringLiteral("PolicyName"));
    if (destination)
        nameNode(nodeTemplate.documentElement(), values.value(QStringLiteral("DestMachine")));
    QString const formFile = detailsFormOf(nodeTemplate.documentElement());

    graph.clearSelection(section);
    int const index = graph.addNode(nodeTemplate, mtNodePosition, false, true, false, section);
    if (index == -1) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Wizard: the node could not be added at" << mtNodePosition.x() << mtNodePosition.y());
        return;
    }
    QDomElement const node = graph.nodeAt(index, section);
    QDomDocument const assignmentCopy = assignments.document().cloneNode(true).toDocument();
    PolicyOperationTable const policies = graph.findPolicies(node, assignmentCopy);

    QDomDocument valuesDocument;
    QDomElement uiValues = valuesDocument.createElement(UI_VALUES);
    std::unique_ptr<QWidget> const form(AttributeArea::loadConsoleForm(formFile));
    QWidget* const group = form ? form->findChild<QWidget*>(POLICIES_GROUP_BOX) : nullptr;
    if (group != nullptr) {
        ValueReader reader;
        QBoxLayout* const layout = boxLayoutOf(group);
        for (QString const& policy : policies.policies()) {
            bool const isNew = policy == policyName;
            auto* const policyBox = new PolicyCheckBox(policy, policy, QString());
            policyBox->setObjectName(QStringLiteral("PolicyCheckBox") + encoded(policy));
            policyBox->setChecked(isNew);
            reader.addPolicyOpDetails(policyBox, policy, QString(), QString(), QString());
            layout->addWidget(policyBox);
            if (!destination)
                continue;
            // The new policy's boxes are its operation nodes; another
            // policy's are the operations of its own that reach the node.
            QList<QPair<QString, QString>> operations;
            if (isNew) {
                for (auto it = mtOperationNodes.constBegin(); it != mtOperationNodes.constEnd(); ++it)
                    operations.append({it.key(), it.value()});
                std::sort(operations.begin(), operations.end(),
                          [](auto const& a, auto const& b) { return a.second.toInt() < b.second.toInt(); });
            } else {
                for (OperationDetailsPtr const& operation : policies.values(policy))
                    operations.append({operation->msLabel, operation->msOperationNodeId});
            }
            for (auto const& [operation, id] : operations) {
                auto* const row = new QHBoxLayout;
                row->addSpacing(20);
                auto* const operationBox = new PolicyCheckBox(operation, policy, policy + id, policyBox);
                policyBox->addLinkedButton(operationBox);
                operationBox->setChecked(isNew);
                operationBox->setObjectName(QStringLiteral("OperationCheckBox") + encoded(policy) + id);
                reader.addPolicyOpDetails(operationBox, policy, operation, id, policy + id);
                row->addWidget(operationBox);
                layout->addLayout(row);
            }
        }
        QString const pageName =
            destination ? QStringLiteral("Store") : withoutSpacesDotsColons(QStringLiteral("Policies to route"));
        QDomElement page = reader.read(form.get(), pageName, valuesDocument);
        if (destination) {
            page.setAttribute(FILENAME, msAttributeFile);
            page.setAttribute(NAME, values.value(QStringLiteral("DestName")));
        }
        uiValues.appendChild(page);
    } else {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Wizard: the form has no policy group box" << formFile);
    }
    graph.saveAttributeValues(uiValues, section);
    if (!graph.save(savesFile(DATAFLOW_FILE), QString()))
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Wizard: cannot write the data flow");

    if (!destination) {
        QString const scheduleFile = graph.scheduleFileForNode(nodeElementId(node));
        if (!scheduleFile.isEmpty()) {
            QDir().mkpath(QFileInfo(scheduleFile).absolutePath());
            HorizontalScheduler scheduler(QString(), nullptr);
            scheduler.setInitialLayout();
            if (!scheduler.saveSchedule(scheduleFile))
                QTRACE(Quarn::eTraceApplication, TraceAlways, << "Wizard: cannot write the schedule" << scheduleFile);
        }
        mtNodePosition = nodeCoords(node) + QPoint(5, 5);
    }
}
