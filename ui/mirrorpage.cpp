/*
 * Collects the settings of a replication between two machines and turns them into a policy when
 * the wizard finishes. The page registers its reply handler and then requests the nodes, so the
 * machine lists go on filling after the constructor has returned. Stored destinations are kept by
 * name, and the chosen one decides what the path and new-name fields show. Edits emit
 * completeChanged, upon which QWizard asks isComplete whether Finish may be used. On Finish the
 * wizard reads the page's values once and passes them to the attribute file and the policy
 * generation.
 */
#include "ui/mirrorpage.h"

#include "ui/definitionfiles.h"
#include "ui/storewizardpages.h"
#include "ui/uipaths.h"
#include "ui/uitrace.h"
#include "ui/wizardpages.h"
#include "ui/workspacegraph.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

// The cookies tell the two node replies apart, since both arrive as NodeInfoReply and go to the
// same handler. They must stay different from each other.
QString const MirrorPage::MIRROR_COOKIE = QStringLiteral("MirrorWizardMirrorNodesRequest");
QString const MirrorPage::FILTER_COOKIE = QStringLiteral("MirrorWizardFilterNodesRequest");

// The order of the steps matters: the widgets exist before the handler that fills them, the
// handler before the requests, and the lists are filled before their signals are connected.
MirrorPage::MirrorPage(QString currentSectionId, QList<QString> sectionIds, QWidget* parent)
    : QWizardPage(parent), msCurrentSection(std::move(currentSectionId)), mtSectionIds(std::move(sectionIds))
{
    // Labels that are not touched again stay local. The page is their parent and deletes them, as
    // it does the widgets kept in members.
    auto* const sourceLabel = new QLabel(tr("Source machine:"), this);
    auto* const destinationMachineLabel = new QLabel(tr("Destination machine:"), this);
    auto* const destinationListLabel = new QLabel(tr("Destination list:"), this);
    mpoNewDestinationLabel = new QLabel(tr("New destination name:"), this);
    auto* const sourceDirLabel = new QLabel(tr("Replication directory on source:"), this);
    auto* const destinationDirLabel = new QLabel(tr("Directory on destination"), this);
    auto* const policyLabel = new QLabel(tr("Policy name:"), this);
    mpoPolicyMessage = new QLabel(this);
    mpoDestinationMessage = new QLabel(this);
    mpoSourceList = new QComboBox(this);
    mpoDestinationMachineList = new QComboBox(this);
    mpoDestinationList = new QComboBox(this);
    mpoNewDestinationEdit = new QLineEdit(this);
    mpoSourceDirEdit = new QLineEdit(this);
    mpoDestinationDirEdit = new QLineEdit(this);
    // Only a starting point: the last line of the constructor replaces it with what freePolicyName
    // makes of it.
    mpoPolicyEdit = new QLineEdit(tr("Replication Policy"), this);
    mpoNewSectionEdit = new QLineEdit(this);
    mpoNewSectionBox = new QCheckBox(tr("Create new section: "), this);
    mpoSectionMessage = new QLabel(this);

    // Registered before the requests below, so that a reply cannot come in without a handler. The
    // lambda holds this page, which is why the destructor removes it.
    moHandlers.add(QStringLiteral("NodeInfoReply"),
                   Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                       [this](Quarn::Msg const& msg) { return handleDestinationNodes(msg); })));
    addGroupSources(mpoSourceList);
    requestDestinationNodes(MIRROR_COOKIE, QStringLiteral("Mirror"));
    requestCaptureNodes(FILTER_COOKIE);

    setPixmap(QWizard::WatermarkPixmap, wizardWatermark());
    setTitle(tr("Setup Replication"));
    setSubTitle(tr("This wizard will help you setup a replication operation between two nodes."));

    WizardStoreEntries const listed =
        listWizardDefinitions(QStringLiteral("*.des"), QStringLiteral("Destination"), mpoDestinationList);
    // The key must be the text shown in the list, because later lookups use the list's
    // currentText().
    for (auto it = listed.constBegin(); it != listed.constEnd(); ++it)
        mtDestinations.insert(it.key(), DestinationEntry{it->msName, it->moDefinition});
    // Not entered in mtDestinations, so a lookup of this item finds nothing. destinationChoice
    // repeats the same translated text, and the two must stay equal.
    mpoDestinationList->addItem(tr("Make new destination"));

    for (QLabel* label : {mpoPolicyMessage, mpoDestinationMessage, mpoSectionMessage})
        makeAlertLabel(label);
    mpoNewSectionBox->setChecked(false);
    setSectionIdState();
    mpoNewSectionEdit->setText(firstFreeName(tr("Data Flow %1"), mtSectionIds));

    auto* const layout = new QGridLayout(this);
    // The position in this list is the grid row. An entry without a second widget is a message
    // label, which spans both columns.
    QList<QPair<QWidget*, QWidget*>> const rows{{sourceLabel, mpoSourceList},
                                                {destinationMachineLabel, mpoDestinationMachineList},
                                                {destinationListLabel, mpoDestinationList},
                                                {sourceDirLabel, mpoSourceDirEdit},
                                                {destinationDirLabel, mpoDestinationDirEdit},
                                                {mpoNewDestinationLabel, mpoNewDestinationEdit},
                                                {mpoDestinationMessage, nullptr},
                                                {policyLabel, mpoPolicyEdit},
                                                {mpoPolicyMessage, nullptr},
                                                {mpoNewSectionBox, mpoNewSectionEdit},
                                                {mpoSectionMessage, nullptr}};
    for (int row = 0; row < rows.size(); ++row) {
        if (rows[row].second == nullptr) {
            layout->addWidget(rows[row].first, row, 0, 1, 2);
        } else {
            layout->addWidget(rows[row].first, row, 0);
            layout->addWidget(rows[row].second, row, 1);
        }
    }

    // completeChanged is what makes the wizard evaluate isComplete again. A new input that
    // isComplete depends on has to be connected here too, or the Finish button would keep its old
    // state.
    for (QComboBox* list : {mpoSourceList, mpoDestinationMachineList})
        connect(list, &QComboBox::currentIndexChanged, this, &QWizardPage::completeChanged);
    for (QLineEdit* edit :
         {mpoSourceDirEdit, mpoDestinationDirEdit, mpoPolicyEdit, mpoNewSectionEdit, mpoNewDestinationEdit})
        connect(edit, &QLineEdit::textChanged, this, &QWizardPage::completeChanged);
    connect(mpoNewSectionBox, &QCheckBox::stateChanged, this, &QWizardPage::completeChanged);
    // clicked comes only from the user, while stateChanged also follows changes made by code.
    // Setting the box from code therefore refreshes the button without calling setSectionIdState
    // again.
    connect(mpoNewSectionBox, &QCheckBox::clicked, this, &MirrorPage::setSectionIdState);
    connect(mpoDestinationList, &QComboBox::currentIndexChanged, this, &MirrorPage::comboItemChanged);

    // The list got its first item before its signal was connected, so the fields are brought into
    // line with it by hand.
    comboItemChanged();
    mpoPolicyEdit->setText(freePolicyName(mpoPolicyEdit->text()));
}

MirrorPage::~MirrorPage()
{
    // The handler's lambda uses this page, so it must be gone before the page's members are
    // destroyed.
    moHandlers.removeAll();
}

Quarn::MsgResult MirrorPage::handleDestinationNodes(Quarn::Msg const& msg)
{
    // Names the two cookies this page asks with and leaves the filling to applyNodeReply, whose
    // result is dropped. What goes back to the dispatcher is the result of takeNodeReply.
    return takeNodeReply(msg, {MIRROR_COOKIE, FILTER_COOKIE}, "MirrorPage",
                         [this](QString const& cookie, Quarn::XmlList const& body) { applyNodeReply(cookie, body); });
}

// Pairs each cookie with its list: the mirror request belongs to the destination machines and the
// filter request to the sources.
bool MirrorPage::applyNodeReply(QString const& cookie, Quarn::XmlList const& body)
{
    return addWizardNodes(cookie, body, MIRROR_COOKIE, mpoDestinationMachineList, QStringLiteral("MirrorDestination"),
                          true, FILTER_COOKIE, mpoSourceList);
}

// Gathers the widgets of the destination choice in one place, so that showing, checking and
// reading it all work on the same set. The texts and pointers are collected anew on each call.
WizardTargetChoice MirrorPage::destinationChoice() const
{
    return WizardTargetChoice{mpoDestinationList,    tr("Make new destination"), mpoSourceDirEdit,
                              mpoDestinationDirEdit, mpoNewDestinationLabel,     mpoNewDestinationEdit,
                              mpoDestinationMessage};
}

void MirrorPage::comboItemChanged()
{
    // constFind adds no entry when the name is missing. In that case, as for the item that makes a
    // new destination, a null pointer is passed; otherwise it points into mtDestinations and holds
    // only while that entry is unchanged.
    auto const found = mtDestinations.constFind(mpoDestinationList->currentText());
    showWizardTarget(destinationChoice(), found == mtDestinations.constEnd() ? nullptr : &found->moDestination,
                     tr("Selected destination does not define a path."));
}

// Runs once from the constructor and then on each click of the box.
void MirrorPage::setSectionIdState()
{
    applySectionState(msCurrentSection, mtSectionIds, mpoNewSectionBox, mpoNewSectionEdit, mpoSectionMessage,
                      tr("No existing section. New section must be created"));
}

QString MirrorPage::sectionName() const
{
    // Gives the text as typed, without trimming. With the box unchecked and no current section it
    // is empty, which isComplete rejects.
    return mpoNewSectionBox->isChecked() ? mpoNewSectionEdit->text() : msCurrentSection;
}

// Although const, it also updates the message labels through the checks it calls. Each check runs
// even after an earlier one has failed, because returning early would leave old messages standing.
bool MirrorPage::isComplete() const
{
    QString const section = sectionName();
    bool complete = !mpoSourceList->currentText().isEmpty() && !mpoDestinationMachineList->currentText().isEmpty() &&
                    !mpoSourceDirEdit->text().isEmpty() && !mpoDestinationDirEdit->text().isEmpty() &&
                    !mpoPolicyEdit->text().isEmpty() && !section.isEmpty();
    QString const legal = tr("Legal characters: A-Z a-z 0-9 ( ) - _ + = ~ @ , and space");
    // The name is checked trimmed, in the form getValues passes on. A name of spaces alone passes
    // the isEmpty test above and reaches this check as an empty string.
    if (!checkWizardPolicyName(mpoPolicyEdit->text().trimmed(), mpoPolicyMessage, legal,
                               tr("Policy name already exists")))
        complete = false;
    // The lambda looks the name up among the stored destinations, so a new one cannot take a name
    // that is already listed.
    if (!checkWizardNewTarget(
            destinationChoice(), legal, [this](QString const& name) { return mtDestinations.contains(name); },
            tr("Destination name already exists")))
        complete = false;
    if (!checkWizardSectionName(mpoNewSectionBox->isChecked(), section, mtSectionIds, mpoSectionMessage,
                                tr("Section name already exists")))
        complete = false;
    return complete;
}

// Reads the widgets at the moment of the call. It does not validate anything, so it relies on
// isComplete having held.
ValueHash MirrorPage::getValues()
{
    ValueHash values;
    bool const isNew = wantsNewTarget(destinationChoice());
    QString const newName = mpoNewDestinationEdit->text().trimmed();
    insertWizardNodeValues(values, mpoSourceList, mpoDestinationMachineList);
    values.insert(QStringLiteral("SourcePath"), withFinalSeparator(mpoSourceDirEdit));
    values.insert(QStringLiteral("DestPath"), withFinalSeparator(mpoDestinationDirEdit));
    values.insert(QStringLiteral("PolicyName"), mpoPolicyEdit->text().trimmed());
    values.insert(QStringLiteral("SectionId"), sectionName());
    values.insert(QStringLiteral("NewSection"),
                  mpoNewSectionBox->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
    // A new destination called "Backup" gets the file "Backup.des". An existing one keeps the file
    // it was listed with, which need not match its name.
    values.insert(QStringLiteral("DestFileName"),
                  isNew ? newName + QStringLiteral(".des")
                        : mtDestinations.value(mpoDestinationList->currentText()).msDestinationFile);
    values.insert(QStringLiteral("DestName"), isNew ? newName : mpoDestinationList->currentText());
    return values;
}

MirrorWizard::MirrorWizard(QWidget* parent) : StorePolicyWizard(parent, tr("Replication Wizard"))
{
    // finishedWizard is overloaded, and qOverload<>() picks the version without arguments.
    connect(button(QWizard::FinishButton), &QAbstractButton::clicked, this, qOverload<>(&MirrorWizard::finishedWizard));
}

void MirrorWizard::finishedWizard()
{
    // Does nothing when the current page is not a MirrorPage, because the cast then gives null and
    // there are no values to read.
    auto* const page = qobject_cast<MirrorPage*>(currentPage());
    if (page == nullptr)
        return;
    ValueHash const values = page->getValues();
    takeAttributeFile(values);
    // getValues does not insert SourceTemplate or DestTemplate itself; insertWizardNodeValues is
    // the one helper there that can add them.
    generatePolicy(values, values.value(QStringLiteral("SourceTemplate")), QStringLiteral("continuous.xml"),
                   values.value(QStringLiteral("DestTemplate")), QStringLiteral("path.xml"),
                   QStringLiteral("mirror.xml"),
                   tr("Autogenerated replicate policy for path %1").arg(values.value(QStringLiteral("SourcePath"))),
                   tr("Autognereated classification"), tr("Autogenerated operation"));
}

QString MirrorWizard::makeAttributeFile(ValueHash oValues, QString roDestTemplate)
{
    // Uses the same "Destination" kind as the constructor's listing of "*.des" files. The
    // placeholders in the message are left for the callee to fill in.
    return writeWizardDefinition(this, roDestTemplate, QStringLiteral("Destination"), oValues, true,
                                 tr("Cannot load template file for data destination: %1 online %2 and column %3"));
}

QString MirrorWizard::makeOperation(QDomDocument oMirrorTemplate, QHash<QString, QString> roValues,
                                    QString rsDescription)
{
    // The callback is where a wizard can add attributes to the operation. A mirror has none to
    // add, so it is empty.
    return writeOperation(oMirrorTemplate, roValues, rsDescription, [](QDomElement const& /*attributes*/) {});
}
