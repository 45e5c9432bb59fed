#include "ui/trackpage.h"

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
#include <QPixmap>

namespace {

// The canvas sizes the policy page gives a policy's graphs, so that a
// generated graph is the file the page saves for the same drawing.
int const CLASSIFICATION_CANVAS_WIDTH = 5000;
int const OPERATION_CANVAS_WIDTH = 168;

void setPolicyCanvasSize(WorkspaceGraph& graph, int width)
{
    graph.setCanvasHeight(2000);
    graph.setCanvasWidth(width);
}

} // namespace

QString const TrackPage::COOKIE = QStringLiteral("TrackWizardFilterNodesRequest");

TrackPage::TrackPage(QString currentSectionId, QList<QString> sectionIds, QWidget* parent)
    : QWizardPage(parent), msCurrentSection(std::move(currentSectionId)), mtSectionIds(std::move(sectionIds))
{
    auto* const sourceLabel = new QLabel(tr("Source Machine:"));
    mpoSourceList = new QComboBox;
    mpoSourceList->setIconSize(QSize(48, 48));
    auto* const pathLabel = new QLabel(tr("Track Path:"));
    mpoPathEdit = new QLineEdit;
    auto* const policyLabel = new QLabel(tr("Policy Name:"));
    mpoPolicyEdit = new QLineEdit(tr("Track Policy"));
    mpoPolicyMessage = new QLabel;
    mpoSectionMessage = new QLabel;
    mpoNewSectionBox = new QCheckBox(tr("Create new section:"));
    mpoNewSectionEdit = new QLineEdit;
    moHandlers.add(QStringLiteral("NodeInfoReply"),
                   Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                       [this](Quarn::Msg const& msg) { return handleDestinationNodes(msg); })));

    addGroupSources(mpoSourceList);
    requestCaptureNodes(COOKIE);

    setPixmap(QWizard::WatermarkPixmap, QPixmap(imagesPath() + QStringLiteral("/wizardleft.png"))
                                            .scaled(120, 120, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    setTitle(tr("Setup Block"));
    setSubTitle(tr("This wizard will help you setup a track operation on a source node or group."));

    makeAlertLabel(mpoPolicyMessage);
    makeAlertLabel(mpoSectionMessage);
    mpoNewSectionBox->setChecked(false);
    setSectionIdState();
    mpoNewSectionEdit->setText(firstFreeName(tr("Data Flow %1"), mtSectionIds));

    auto* const layout = new QGridLayout(this);
    layout->addWidget(sourceLabel, 0, 0);
    layout->addWidget(mpoSourceList, 0, 1);
    layout->addWidget(pathLabel, 1, 0);
    layout->addWidget(mpoPathEdit, 1, 1);
    layout->addWidget(policyLabel, 2, 0);
    layout->addWidget(mpoPolicyEdit, 2, 1);
    layout->addWidget(mpoPolicyMessage, 3, 0, 1, 2);
    layout->addWidget(mpoNewSectionBox, 4, 0);
    layout->addWidget(mpoNewSectionEdit, 4, 1);
    layout->addWidget(mpoSectionMessage, 5, 0, 1, 2);
    connect(mpoSourceList, &QComboBox::currentIndexChanged, this, &QWizardPage::completeChanged);
    for (QLineEdit* edit : {mpoPathEdit, mpoPolicyEdit, mpoNewSectionEdit})
        connect(edit, &QLineEdit::textChanged, this, &QWizardPage::completeChanged);
    connect(mpoNewSectionBox, &QCheckBox::stateChanged, this, &QWizardPage::completeChanged);
    connect(mpoNewSectionBox, &QAbstractButton::clicked, this, &TrackPage::setSectionIdState);

    mpoPolicyEdit->setText(freePolicyName(mpoPolicyEdit->text()));
}

TrackPage::~TrackPage() = default;

Quarn::MsgResult TrackPage::handleDestinationNodes(Quarn::Msg const& msg)
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "handleDestinationNodes cookie is" << msg.getCookie());
    if (msg.getCookie() != COOKIE)
        return Quarn::eMsgResultNotHandled;
    // The list becomes nodes of the data flow: only this machine's node
    // manager is believed.
    if (!fromLocalNodeManager(msg)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "TrackPage: node list refused from" << msg.source());
        return Quarn::eMsgResultNotHandled;
    }
    applyNodeReply(msg.getCookie(), msg.body());
    return Quarn::eMsgResultHandled;
}

bool TrackPage::applyNodeReply(QString const& cookie, Quarn::XmlList const& body)
{
    if (cookie != COOKIE)
        return false;
    addMachineSources(mpoSourceList, body);
    return true;
}

bool TrackPage::isComplete() const
{
    QString const section = mpoNewSectionBox->isChecked() ? mpoNewSectionEdit->text() : msCurrentSection;
    bool complete = !mpoSourceList->currentText().isEmpty() && !mpoPathEdit->text().isEmpty() &&
                    !mpoPolicyEdit->text().isEmpty() && !section.isEmpty();
    switch (policyNameState(mpoPolicyEdit->text().trimmed())) {
    case ePolicyNameIllegal:
        complete = false;
        mpoPolicyMessage->setText(tr("Legal characters: A-Z a-z 0-9 ( ) - _ + = ~ @ , and space"));
        break;
    case ePolicyNameTaken:
        complete = false;
        mpoPolicyMessage->setText(tr("Policy name already exists"));
        break;
    case ePolicyNameFree:
        mpoPolicyMessage->clear();
        break;
    }
    if (mpoNewSectionBox->isChecked() && mtSectionIds.contains(mpoNewSectionEdit->text())) {
        complete = false;
        mpoSectionMessage->setText(tr("Section name already exists"));
    } else {
        mpoSectionMessage->clear();
    }
    return complete;
}

void TrackPage::setSectionIdState()
{
    if (msCurrentSection.isEmpty() && mtSectionIds.isEmpty()) {
        mpoNewSectionBox->setChecked(true);
        mpoSectionMessage->setText(tr("No existing section. New section must be created"));
    }
    mpoNewSectionEdit->setEnabled(mpoNewSectionBox->isChecked());
}

ValueHash TrackPage::getValues()
{
    int const row = mpoSourceList->currentIndex();
    mpoPathEdit->setText(completedPath(mpoPathEdit->text()));
    bool const newSection = mpoNewSectionBox->isChecked();
    return ValueHash{
        {QStringLiteral("SourceMachine"), mpoSourceList->itemData(row, SOURCE_NAME_ROLE).toString()},
        {QStringLiteral("SourceFileName"), mpoSourceList->itemData(row, SOURCE_FILE_ROLE).toString()},
        {QStringLiteral("SourceTemplate"), mpoSourceList->itemData(row, SOURCE_TEMPLATE_ROLE).toString()},
        {QStringLiteral("SourcePath"), mpoPathEdit->text()},
        {QStringLiteral("PolicyName"), mpoPolicyEdit->text().trimmed()},
        {QStringLiteral("SectionId"), newSection ? mpoNewSectionEdit->text() : msCurrentSection},
        {QStringLiteral("NewSection"), newSection ? QStringLiteral("1") : QStringLiteral("0")}};
}

// -- the wizard -------------------------------------------------------------------------------

TrackWizard::TrackWizard(QWidget* parent) : Wizard(parent, tr("Track Wizard"))
{
    connect(button(QWizard::FinishButton), &QAbstractButton::clicked, this,
            qOverload<>(&TrackWizard::finishedWizard));
}

void TrackWizard::finishedWizard()
{
    auto* const page = qobject_cast<TrackPage*>(currentPage());
    if (page == nullptr)
        return;
    ValueHash const values = page->getValues();
    generatePolicy(values, values.value(QStringLiteral("SourceTemplate")), QString(), QString(),
                   QStringLiteral("path.xml"), QStringLiteral("z-log.xml"),
                   tr("Autogenerated tracking policy for path %1").arg(values.value(QStringLiteral("SourcePath"))),
                   tr("Autogenerated classification"), tr("Autogenerated operation"));
}

QString TrackWizard::makeClassification(QDomDocument oPathTemplate, ValueHash roValues, QString rsDescription)
{
    QString const file = uiSavesPath() + QLatin1Char('/') + roValues.value(QStringLiteral("PolicyName")) +
                         QStringLiteral(".cls");
    WorkspaceGraph graph;
    graph.clear();
    setPolicyCanvasSize(graph, CLASSIFICATION_CANVAS_WIDTH);
    QDomElement const uiValues = makeUiValues(oPathTemplate.documentElement(), oPathTemplate);
    if (uiValues.isNull())
        return QString();
    QDomElement include = uiValues.firstChildElement().firstChildElement(QStringLiteral("pathIncludeTextEdit"));
    if (!include.isNull())
        include.setAttribute(QStringLiteral("value"), roValues.value(QStringLiteral("SourcePath")));
    if (addTemplateNode(graph, oPathTemplate, file, rsDescription, uiValues, QPoint(20, 20), true, true, QString()) ==
        -1)
        return QString();
    return file;
}

QString TrackWizard::makeOperation(QDomDocument oTrackTemplate, ValueHash roValues, QString rsDescription)
{
    QString const file = uiSavesPath() + QLatin1Char('/') + roValues.value(QStringLiteral("PolicyName")) +
                         QStringLiteral(".opr");
    WorkspaceGraph graph;
    graph.clear();
    setPolicyCanvasSize(graph, OPERATION_CANVAS_WIDTH);
    QDomElement const uiValues = makeUiValues(oTrackTemplate.documentElement(), oTrackTemplate);
    if (uiValues.isNull())
        return QString();
    int const index =
        addTemplateNode(graph, oTrackTemplate, file, rsDescription, uiValues, QPoint(20, 20), true, true, QString());
    if (index == -1)
        return QString();
    mtOperationNodes.insert(graph.nodeName(index, QString()), QString::number(graph.nodeId(index, QString())));
    return file;
}
