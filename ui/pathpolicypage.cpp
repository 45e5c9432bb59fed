/*
 * Takes a wizard page from construction to its answers and makes the two graphs that follow from
 * them. The constructor lists the node groups and requests the machines under the page's cookie;
 * the matching reply adds them to the same list. Edits make the wizard ask isComplete again, which
 * also runs the name checks behind the messages. getValues returns a hash whose keys
 * makeClassification and makeOperation look up by name, so both sides must spell them alike. These
 * two return the graph's file path, or a null string when no graph could be made.
 */
#include "ui/pathpolicypage.h"

#include "ui/storewizardpages.h"
#include "ui/uipaths.h"
#include "ui/wizardpages.h"
#include "ui/workspacegraph.h"

#include "baselibrary/trace.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

namespace {

// The canvas sizes the policy page gives a policy's graphs, so that a
// generated graph is the file the page saves for the same drawing.
int const CLASSIFICATION_CANVAS_WIDTH = 5000;
int const OPERATION_CANVAS_WIDTH = 168;

// The height and the two widths equal the fallback sizes in PolicyDef::loadSize (5000 x 2000 and
// 168 x 2000), so a change on one side needs the same change on the other.
void setPolicyCanvasSize(WorkspaceGraph& graph, int width)
{
    graph.setCanvasHeight(2000);
    graph.setCanvasWidth(width);
}

} // namespace

PathPolicyPage::PathPolicyPage(QString cookie, PathPolicyTexts texts, QCheckBox* optionBox, QString currentSectionId,
                               QList<QString> sectionIds, QWidget* parent)
    : QWizardPage(parent),
      msCookie(std::move(cookie)),
      moTexts(std::move(texts)),
      mpoOptionBox(optionBox),
      msCurrentSection(std::move(currentSectionId)),
      mtSectionIds(std::move(sectionIds))
{
    auto* const sourceLabel = new QLabel(moTexts.msSourceLabel);
    mpoSourceList = new QComboBox;
    mpoSourceList->setIconSize(QSize(48, 48));
    auto* const pathLabel = new QLabel(moTexts.msPathLabel);
    mpoPathEdit = new QLineEdit;
    auto* const policyLabel = new QLabel(moTexts.msPolicyLabel);
    mpoPolicyEdit = new QLineEdit(moTexts.msPolicyName);
    mpoPolicyMessage = new QLabel;
    mpoSectionMessage = new QLabel;
    mpoNewSectionBox = new QCheckBox(moTexts.msNewSection);
    mpoNewSectionEdit = new QLineEdit;
    // The handler is registered before requestCaptureNodes is called, so a reply finds it in
    // place. It captures the bare page pointer; moHandlers is the last member declared and is
    // therefore destroyed before the fields the handler works on.
    moHandlers.add(QStringLiteral("NodeInfoReply"),
                   Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                       [this](Quarn::Msg const& msg) { return handleDestinationNodes(msg); })));

    addGroupSources(mpoSourceList);
    requestCaptureNodes(msCookie);

    setPixmap(QWizard::WatermarkPixmap, wizardWatermark());
    setTitle(moTexts.msTitle);
    setSubTitle(moTexts.msSubTitle);

    makeAlertLabel(mpoPolicyMessage);
    makeAlertLabel(mpoSectionMessage);
    mpoNewSectionBox->setChecked(false);
    setSectionIdState();
    mpoNewSectionEdit->setText(firstFreeName(moTexts.msSectionPattern, mtSectionIds));

    auto* const layout = new QGridLayout(this);
    // The label of a pair uses row and its field uses row++, so the numbering closes up without an
    // option box: the policy name stands in row 3 with one and in row 2 without.
    int row = 0;
    layout->addWidget(sourceLabel, row, 0);
    layout->addWidget(mpoSourceList, row++, 1);
    layout->addWidget(pathLabel, row, 0);
    layout->addWidget(mpoPathEdit, row++, 1);
    if (optionBox != nullptr)
        layout->addWidget(optionBox, row++, 1);
    layout->addWidget(policyLabel, row, 0);
    layout->addWidget(mpoPolicyEdit, row++, 1);
    layout->addWidget(mpoPolicyMessage, row++, 0, 1, 2);
    layout->addWidget(mpoNewSectionBox, row, 0);
    layout->addWidget(mpoNewSectionEdit, row++, 1);
    layout->addWidget(mpoSectionMessage, row, 0, 1, 2);
    // Connected after the groups are listed, so filling the list above reports nothing here.
    // Machines that arrive later in an empty list move its index from -1 to 0, and that makes the
    // wizard ask isComplete again.
    connect(mpoSourceList, &QComboBox::currentIndexChanged, this, &QWizardPage::completeChanged);
    for (QLineEdit* edit : {mpoPathEdit, mpoPolicyEdit, mpoNewSectionEdit})
        connect(edit, &QLineEdit::textChanged, this, &QWizardPage::completeChanged);
    connect(mpoNewSectionBox, &QCheckBox::stateChanged, this, &QWizardPage::completeChanged);
    // clicked follows a user's click but not setChecked, so code that ticks the box has to call
    // setSectionIdState itself.
    connect(mpoNewSectionBox, &QAbstractButton::clicked, this, &PathPolicyPage::setSectionIdState);

    mpoPolicyEdit->setText(freePolicyName(mpoPolicyEdit->text()));
}

PathPolicyPage::~PathPolicyPage() = default;

Quarn::MsgResult PathPolicyPage::handleDestinationNodes(Quarn::Msg const& msg)
{
    return takeNodeReply(msg, {msCookie}, metaObject()->className(),
                         [this](QString const& cookie, Quarn::XmlList const& body) { applyNodeReply(cookie, body); });
}

bool PathPolicyPage::applyNodeReply(QString const& cookie, Quarn::XmlList const& body)
{
    if (cookie != msCookie)
        return false;
    addMachineSources(mpoSourceList, body);
    return true;
}

bool PathPolicyPage::isComplete() const
{
    // With the box unticked the section is the data flow's own. If that is empty, the page stays
    // incomplete until a new section is ticked and named.
    bool const newSection = mpoNewSectionBox->isChecked();
    QString const section = newSection ? mpoNewSectionEdit->text() : msCurrentSection;
    bool complete = !mpoSourceList->currentText().isEmpty() && !mpoPathEdit->text().isEmpty() &&
                    !mpoPolicyEdit->text().isEmpty() && !section.isEmpty();
    // Both name checks run even when a field is already known to be empty, because each is also
    // given the label for its message; joining them to the test above with && would skip them. The
    // name is trimmed as in getValues, so the checked name is the one handed out.
    if (!checkWizardPolicyName(mpoPolicyEdit->text().trimmed(), mpoPolicyMessage, moTexts.msLegalCharacters,
                               moTexts.msPolicyExists))
        complete = false;
    if (!checkWizardSectionName(newSection, section, mtSectionIds, mpoSectionMessage, moTexts.msSectionExists))
        complete = false;
    return complete;
}

void PathPolicyPage::setSectionIdState()
{
    applySectionState(msCurrentSection, mtSectionIds, mpoNewSectionBox, mpoNewSectionEdit, mpoSectionMessage,
                      moTexts.msNoSection);
}

ValueHash PathPolicyPage::getValues()
{
    // The index is -1 when nothing is selected; itemData then gives an invalid QVariant and the
    // three source values become empty strings.
    int const row = mpoSourceList->currentIndex();
    // Written back to the edit first, since SourcePath is read from it below: the user sees the
    // same path that is returned.
    mpoPathEdit->setText(completedPath(mpoPathEdit->text()));
    bool const newSection = mpoNewSectionBox->isChecked();
    return ValueHash{{QStringLiteral("SourceMachine"), mpoSourceList->itemData(row, SOURCE_NAME_ROLE).toString()},
                     {QStringLiteral("SourceFileName"), mpoSourceList->itemData(row, SOURCE_FILE_ROLE).toString()},
                     {QStringLiteral("SourceTemplate"), mpoSourceList->itemData(row, SOURCE_TEMPLATE_ROLE).toString()},
                     {QStringLiteral("SourcePath"), mpoPathEdit->text()},
                     {QStringLiteral("PolicyName"), mpoPolicyEdit->text().trimmed()},
                     {QStringLiteral("SectionId"), newSection ? mpoNewSectionEdit->text() : msCurrentSection},
                     {QStringLiteral("NewSection"), newSection ? QStringLiteral("1") : QStringLiteral("0")}};
}

// -- the wizard -------------------------------------------------------------------------------

PathPolicyWizard::PathPolicyWizard(QWidget* parent, QString title) : Wizard(parent, std::move(title))
{
}

// Called before the node is added to the graph. A QDomElement is a handle to a shared node, so an
// override can change the form through its child elements although the parameter is const.
void PathPolicyWizard::fillOperation(QDomElement const& /*uiValues*/, ValueHash const& /*values*/)
{
}

QString PathPolicyWizard::makeClassification(QDomDocument oPathTemplate, ValueHash roValues, QString rsDescription)
{
    // A policy named Web gives Web.cls here and Web.opr in makeOperation, so the two graphs of a
    // policy share a base name.
    QString const file =
        uiSavesPath() + QLatin1Char('/') + roValues.value(QStringLiteral("PolicyName")) + QStringLiteral(".cls");
    WorkspaceGraph graph;
    graph.clear();
    setPolicyCanvasSize(graph, CLASSIFICATION_CANVAS_WIDTH);
    QDomElement const uiValues = makeUiValues(oPathTemplate.documentElement(), oPathTemplate);
    if (uiValues.isNull())
        return QString();
    // Looks only among the direct children of the first form element. The handle points into
    // uiValues, so the attribute set here is part of what addTemplateNode receives below; a
    // template without this field goes on unchanged.
    QDomElement include = uiValues.firstChildElement().firstChildElement(QStringLiteral("pathIncludeTextEdit"));
    if (!include.isNull())
        include.setAttribute(QStringLiteral("value"), roValues.value(QStringLiteral("SourcePath")));
    if (addTemplateNode(graph, oPathTemplate, file, rsDescription, uiValues, QPoint(20, 20), true, true, QString()) ==
        -1)
        return QString();
    return file;
}

QString PathPolicyWizard::makeOperation(QDomDocument oTemplate, ValueHash roValues, QString rsDescription)
{
    QString const file =
        uiSavesPath() + QLatin1Char('/') + roValues.value(QStringLiteral("PolicyName")) + QStringLiteral(".opr");
    WorkspaceGraph graph;
    graph.clear();
    setPolicyCanvasSize(graph, OPERATION_CANVAS_WIDTH);
    QDomElement const uiValues = makeUiValues(oTemplate.documentElement(), oTemplate);
    if (uiValues.isNull())
        return QString();
    fillOperation(uiValues, roValues);
    int const index =
        addTemplateNode(graph, oTemplate, file, rsDescription, uiValues, QPoint(20, 20), true, true, QString());
    if (index == -1)
        return QString();
    // The index serves only to look the node up in the graph; its id is fetched separately and
    // stored as text under the node's name. A failed call has returned by now and leaves no entry.
    mtOperationNodes.insert(graph.nodeName(index, QString()), QString::number(graph.nodeId(index, QString())));
    return file;
}
