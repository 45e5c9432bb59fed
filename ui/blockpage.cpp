#include "ui/blockpage.h"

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

QString const BlockPage::COOKIE = QStringLiteral("BlockWizardFilterNodesRequest");

BlockPage::BlockPage(QString currentSectionId, QList<QString> sectionIds, QWidget* parent)
    : QWizardPage(parent), msCurrentSection(std::move(currentSectionId)), mtSectionIds(std::move(sectionIds))
{
    auto* const sourceLabel = new QLabel(tr("Source Machine:"));
    mpoSourceList = new QComboBox;
    mpoSourceList->setIconSize(QSize(48, 48));
    auto* const pathLabel = new QLabel(tr("Block Path:"));
    mpoPathEdit = new QLineEdit;
    mpoTrackBox = new QCheckBox(tr("Track block operations"));
    auto* const policyLabel = new QLabel(tr("Policy name:"));
    mpoPolicyEdit = new QLineEdit(tr("Block Policy"));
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
    setSubTitle(tr("This wizard will help you setup a block operation on a source node or group."));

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
    layout->addWidget(mpoTrackBox, 2, 1);
    layout->addWidget(policyLabel, 3, 0);
    layout->addWidget(mpoPolicyEdit, 3, 1);
    layout->addWidget(mpoPolicyMessage, 4, 0, 1, 2);
    layout->addWidget(mpoNewSectionBox, 5, 0);
    layout->addWidget(mpoNewSectionEdit, 5, 1);
    layout->addWidget(mpoSectionMessage, 6, 0, 1, 2);
    connect(mpoSourceList, &QComboBox::currentIndexChanged, this, &QWizardPage::completeChanged);
    for (QLineEdit* edit : {mpoPathEdit, mpoPolicyEdit, mpoNewSectionEdit})
        connect(edit, &QLineEdit::textChanged, this, &QWizardPage::completeChanged);
    connect(mpoNewSectionBox, &QCheckBox::stateChanged, this, &QWizardPage::completeChanged);
    connect(mpoNewSectionBox, &QAbstractButton::clicked, this, &BlockPage::setSectionIdState);

    mpoPolicyEdit->setText(freePolicyName(mpoPolicyEdit->text()));
}

BlockPage::~BlockPage() = default;

Quarn::MsgResult BlockPage::handleDestinationNodes(Quarn::Msg const& msg)
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "handleDestinationNodes cookie is" << msg.getCookie());
    if (msg.getCookie() != COOKIE)
        return Quarn::eMsgResultNotHandled;
    // The list becomes nodes of the data flow: only this machine's node
    // manager is believed.
    if (!fromLocalNodeManager(msg)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "BlockPage: node list refused from" << msg.source());
        return Quarn::eMsgResultNotHandled;
    }
    applyNodeReply(msg.getCookie(), msg.body());
    return Quarn::eMsgResultHandled;
}

bool BlockPage::applyNodeReply(QString const& cookie, Quarn::XmlList const& body)
{
    if (cookie != COOKIE)
        return false;
    addMachineSources(mpoSourceList, body);
    return true;
}

bool BlockPage::isComplete() const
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

void BlockPage::setSectionIdState()
{
    if (msCurrentSection.isEmpty() && mtSectionIds.isEmpty()) {
        mpoNewSectionBox->setChecked(true);
        mpoSectionMessage->setText(tr("No existing section. New section must be created"));
    }
    mpoNewSectionEdit->setEnabled(mpoNewSectionBox->isChecked());
}

ValueHash BlockPage::getValues()
{
    int const row = mpoSourceList->currentIndex();
    mpoPathEdit->setText(completedPath(mpoPathEdit->text()));
    bool const newSection = mpoNewSectionBox->isChecked();
    return ValueHash{
        {QStringLiteral("SourceMachine"), mpoSourceList->itemData(row, SOURCE_NAME_ROLE).toString()},
        {QStringLiteral("SourceFileName"), mpoSourceList->itemData(row, SOURCE_FILE_ROLE).toString()},
        {QStringLiteral("SourceTemplate"), mpoSourceList->itemData(row, SOURCE_TEMPLATE_ROLE).toString()},
        {QStringLiteral("SourcePath"), mpoPathEdit->text()},
        {QStringLiteral("TrackBlock"), mpoTrackBox->isChecked() ? QStringLiteral("1") : QStringLiteral("0")},
        {QStringLiteral("PolicyName"), mpoPolicyEdit->text().trimmed()},
        {QStringLiteral("SectionId"), newSection ? mpoNewSectionEdit->text() : msCurrentSection},
        {QStringLiteral("NewSection"), newSection ? QStringLiteral("1") : QStringLiteral("0")}};
}

// -- the wizard -------------------------------------------------------------------------------

BlockWizard::BlockWizard(QWidget* parent) : Wizard(parent, tr("Block Wizard"))
{
    connect(button(QWizard::FinishButton), &QAbstractButton::clicked, this, qOverload<>(&BlockWizard::finishedWizard));
}

void BlockWizard::finishedWizard()
{
    auto* const page = qobject_cast<BlockPage*>(currentPage());
    if (page == nullptr)
        return;
    ValueHash const values = page->getValues();
    generatePolicy(values, values.value(QStringLiteral("SourceTemplate")), QString(), QString(),
                   QStringLiteral("path.xml"), QStringLiteral("z-block.xml"),
                   tr("Autogenerated blocking policy for path %1").arg(values.value(QStringLiteral("SourcePath"))),
                   tr("Autognereated classification"), tr("Autogenerated operation"));
}

QString BlockWizard::makeClassification(QDomDocument oPathTemplate, ValueHash roValues, QString rsDescription)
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

QString BlockWizard::makeOperation(QDomDocument oBlockTemplate, ValueHash roValues, QString rsDescription)
{
    QString const file = uiSavesPath() + QLatin1Char('/') + roValues.value(QStringLiteral("PolicyName")) +
                         QStringLiteral(".opr");
    WorkspaceGraph graph;
    graph.clear();
    setPolicyCanvasSize(graph, OPERATION_CANVAS_WIDTH);
    QDomElement const uiValues = makeUiValues(oBlockTemplate.documentElement(), oBlockTemplate);
    if (uiValues.isNull())
        return QString();
    if (roValues.value(QStringLiteral("TrackBlock")).toInt() != 0) {
        QDomElement log = uiValues.firstChildElement().firstChildElement(QStringLiteral("logCheckBox"));
        if (!log.isNull())
            log.setAttribute(QStringLiteral("value"), QStringLiteral("Checked"));
    }
    int const index =
        addTemplateNode(graph, oBlockTemplate, file, rsDescription, uiValues, QPoint(20, 20), true, true, QString());
    if (index == -1)
        return QString();
    mtOperationNodes.insert(graph.nodeName(index, QString()), QString::number(graph.nodeId(index, QString())));
    return file;
}
