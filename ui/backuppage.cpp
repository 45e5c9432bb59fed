/*
 * Collects the settings of a backup between two nodes on a wizard page and turns them into a
 * policy. The page fills its lists from stored definitions and from node replies that arrive
 * through moHandlers; changes to the connected fields make QWizard ask isComplete again. On Finish
 * the wizard calls getValues once and hands the hash to takeAttributeFile and generatePolicy,
 * while makeAttributeFile and makeOperation work from a hash of the same kind. Units travel
 * through it as translated text, so page and wizard share the unit tables.
 */
#include "ui/backuppage.h"

#include "ui/definitionfiles.h"
#include "ui/uipaths.h"
#include "ui/uitrace.h"
#include "ui/wizardpages.h"
#include "ui/workspacegraph.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>

#include <iterator>

namespace {

// The units of the retention and of the recovery point objective with the
// operation form's radio of each; the page and the wizard translate them in
// the page's context so that the chosen text always finds its radio. The
// page offers every retention unit and the recovery units after minutes.
struct Unit {
    char const* mpText;
    char const* mpRadio;
};
// QT_TRANSLATE_NOOP merely marks the text for extraction. The tables are set up before a
// translator can be installed, so unitText looks the translation up at each use.
Unit const RETENTION_UNITS[] = {{QT_TRANSLATE_NOOP("BackupPage", "Hours"), "retHoursRadio"},
                                {QT_TRANSLATE_NOOP("BackupPage", "Days"), "retDaysRadio"},
                                {QT_TRANSLATE_NOOP("BackupPage", "Weeks"), "retWeeksRadio"},
                                {QT_TRANSLATE_NOOP("BackupPage", "Months"), "retMonthsRadio"},
                                {QT_TRANSLATE_NOOP("BackupPage", "Years"), "retYearsRadio"}};
Unit const RECOVERY_UNITS[] = {{QT_TRANSLATE_NOOP("BackupPage", "Minutes"), "RPOMinsRadio"},
                               {QT_TRANSLATE_NOOP("BackupPage", "Hours"), "RPOHoursRadio"},
                               {QT_TRANSLATE_NOOP("BackupPage", "Days"), "RPODaysRadio"},
                               {QT_TRANSLATE_NOOP("BackupPage", "Weeks"), "RPOWeeksRadio"},
                               {QT_TRANSLATE_NOOP("BackupPage", "Months"), "RPOMonthsRadio"}};

// Uses the same context as tr() inside BackupPage, so the constructor's tr("Months") and the list
// entry made from the table are the same string in every language.
QString unitText(Unit const& unit)
{
    return QCoreApplication::translate("BackupPage", unit.mpText);
}

// Pairs each translated unit with its radio, for example Months with retMonthsRadio. N is deduced
// from the array, so a table can grow without a count to maintain.
template <std::size_t N> QList<QPair<QString, QString>> radiosOf(Unit const (&units)[N])
{
    QList<QPair<QString, QString>> radios;
    for (Unit const& unit : units)
        radios.append({unitText(unit), QLatin1String(unit.mpRadio)});
    return radios;
}

} // namespace

// Both requests share the NodeInfoReply handler; the cookie tells which list a reply is meant for.
QString const BackupPage::REPOSITORY_COOKIE = QStringLiteral("BackupWizardRepositoryNodesRequest");
QString const BackupPage::FILTER_COOKIE = QStringLiteral("BackupWizardFilterNodesRequest");

// sectionIds is moved from here, so the body must use mtSectionIds.
BackupPage::BackupPage(QString const& sectionId, QStringList sectionIds, QWidget* parent)
    : QWizardPage(parent), msCurrentSection(sectionId), mtSectionIds(std::move(sectionIds))
{
    auto* const sourceLabel = new QLabel(tr("Source machine"), this);
    auto* const destinationLabel = new QLabel(tr("Destination machine"), this);
    auto* const storeListLabel = new QLabel(tr("Store list"), this);
    auto* const sourceDirLabel = new QLabel(tr("Source path"), this);
    auto* const storeDirLabel = new QLabel(tr("Store"), this);
    mpoNewStoreLabel = new QLabel(tr("New store name"), this);
    auto* const retentionLabel = new QLabel(tr("Retention"), this);
    auto* const recoveryLabel = new QLabel(tr("Recovery point objective"), this);
    auto* const scheduleLabel = new QLabel(tr("Schedule:"), this);
    auto* const policyLabel = new QLabel(tr("Policy name"), this);
    mpoSourceList = new QComboBox(this);
    mpoDestinationMachineList = new QComboBox(this);
    mpoStoreList = new QComboBox(this);
    mpoNewStoreEdit = new QLineEdit(this);
    mpoSourceDirEdit = new QLineEdit(this);
    mpoStoreDirEdit = new QLineEdit(this);
    mpoRetentionSpin = new QSpinBox(this);
    mpoRetentionUnitCombo = new QComboBox(this);
    mpoRecoverySpin = new QSpinBox(this);
    mpoRecoveryUnitCombo = new QComboBox(this);
    mpoScheduleCombo = new QComboBox(this);
    mpoPolicyEdit = new QLineEdit(tr("Backup Policy"), this);
    mpoNewSectionBox = new QCheckBox(tr("Create new section"), this);
    mpoNewSectionEdit = new QLineEdit(this);
    mpoPolicyMessage = new QLabel(this);
    mpoStoreMessage = new QLabel(this);
    mpoSectionMessage = new QLabel(this);

    setTitle(tr("Setup Version"));
    setSubTitle(tr("This wizard will help you setup a backup operation between two nodes."));
    setPixmap(QWizard::WatermarkPixmap, wizardWatermark());

    // Registered ahead of requestNodes so that no reply finds the handler missing. The combo boxes
    // must exist by now, because loadGroups works on the source list at once.
    moHandlers.add(QStringLiteral("NodeInfoReply"),
                   Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                       [this](Quarn::Msg const& msg) { return handleDestinationNodes(msg); })));
    requestNodes();

    // mtStoreFiles is looked up by the text shown in the list. The extra entry below has no
    // definition behind it and must carry the same text as in storeChoice.
    mtStoreFiles = listWizardDefinitions(QStringLiteral("*.sto"), QStringLiteral("Store"), mpoStoreList);
    mpoStoreList->addItem(tr("Make new store"));

    for (QLabel* label : {mpoPolicyMessage, mpoStoreMessage, mpoSectionMessage})
        makeAlertLabel(label);
    mpoNewSectionBox->setChecked(false);
    setSectionIdState();
    // Set even while the box is unchecked, so a name is ready when the user ticks it.
    mpoNewSectionEdit->setText(firstFreeName(tr("Data Flow Section %1"), mtSectionIds));

    mpoRetentionSpin->setMinimum(1);
    mpoRetentionSpin->setValue(6);
    for (Unit const& unit : RETENTION_UNITS)
        mpoRetentionUnitCombo->addItem(unitText(unit));
    // findText gives -1 when nothing matches, which would leave no unit selected. The default
    // comes to 6 Months.
    mpoRetentionUnitCombo->setCurrentIndex(
        mpoRetentionUnitCombo->findText(tr("Months"), Qt::MatchExactly | Qt::MatchCaseSensitive));
    // Starting at 1 leaves out Minutes, so Hours is the first entry; makeOperation still passes
    // the Minutes radio along with the others.
    for (std::size_t i = 1; i < std::size(RECOVERY_UNITS); ++i)
        mpoRecoveryUnitCombo->addItem(unitText(RECOVERY_UNITS[i]));
    mpoRecoveryUnitCombo->setCurrentIndex(
        mpoRecoveryUnitCombo->findText(tr("Hours"), Qt::MatchExactly | Qt::MatchCaseSensitive));
    // The objective starts at its minimum; the spin box's own maximum stays.
    mpoRecoverySpin->setMinimum(8);
    mpoScheduleCombo->setMaximumWidth(220);
    loadScheduleList();

    // Connected after the stores are listed, so that filling them sends no signal from here. A
    // later reply that puts the first entry into an empty list moves its index from -1 to 0 and so
    // re-evaluates Finish.
    for (QComboBox* list : {mpoSourceList, mpoDestinationMachineList, mpoStoreList})
        connect(list, &QComboBox::currentIndexChanged, this, &QWizardPage::completeChanged);
    for (QLineEdit* edit : {mpoNewStoreEdit, mpoSourceDirEdit, mpoStoreDirEdit, mpoPolicyEdit, mpoNewSectionEdit})
        connect(edit, &QLineEdit::textChanged, this, &QWizardPage::completeChanged);
    // The box changes which section is checked, so it re-evaluates Finish
    // as well.
    connect(mpoNewSectionBox, &QCheckBox::stateChanged, this, &QWizardPage::completeChanged);
    connect(mpoNewSectionBox, &QCheckBox::clicked, this, &BackupPage::setSectionIdState);
    connect(mpoStoreList, &QComboBox::currentIndexChanged, this, &BackupPage::comboItemChanged);

    auto* const layout = new QGridLayout(this);
    int row = 0;
    // row is captured by reference, so each call moves the shared counter on and can be mixed with
    // direct addWidget lines. The control spans columns 1 and 2.
    auto const addRow = [layout, &row](QWidget* label, QWidget* control) {
        layout->addWidget(label, row, 0);
        layout->addWidget(control, row++, 1, 1, 2);
    };
    addRow(sourceLabel, mpoSourceList);
    addRow(destinationLabel, mpoDestinationMachineList);
    addRow(storeListLabel, mpoStoreList);
    addRow(sourceDirLabel, mpoSourceDirEdit);
    addRow(storeDirLabel, mpoStoreDirEdit);
    addRow(mpoNewStoreLabel, mpoNewStoreEdit);
    layout->addWidget(mpoStoreMessage, row++, 0, 1, 3);
    layout->addWidget(retentionLabel, row, 0);
    layout->addWidget(mpoRetentionSpin, row, 1);
    layout->addWidget(mpoRetentionUnitCombo, row++, 2);
    layout->addWidget(recoveryLabel, row, 0);
    layout->addWidget(mpoRecoverySpin, row, 1);
    layout->addWidget(mpoRecoveryUnitCombo, row++, 2);
    addRow(scheduleLabel, mpoScheduleCombo);
    layout->addWidget(policyLabel, row, 0);
    layout->addWidget(mpoPolicyEdit, row++, 1);
    layout->addWidget(mpoPolicyMessage, row++, 0, 1, 2);
    layout->addWidget(mpoNewSectionBox, row, 0);
    layout->addWidget(mpoNewSectionEdit, row++, 1);
    layout->addWidget(mpoSectionMessage, row++, 0, 1, 2);

    // The first store was selected before the signal was connected, so its fields are brought up
    // to date by hand.
    comboItemChanged();
    mpoPolicyEdit->setText(freePolicyName(mpoPolicyEdit->text()));
}

BackupPage::~BackupPage()
{
    // The registered lambda holds a pointer to this page; a reply after destruction would
    // otherwise call into a dead object.
    moHandlers.removeAll();
}

void BackupPage::requestNodes()
{
    loadGroups();
    requestDestinationNodes(REPOSITORY_COOKIE, QStringLiteral("Repository"));
    requestCaptureNodes(FILTER_COOKIE);
}

void BackupPage::loadGroups()
{
    addGroupSources(mpoSourceList);
}

// Names the two cookies this page waits for and the function that applies a reply's body. Source
// nodes come through here as well as destination nodes.
Quarn::MsgResult BackupPage::handleDestinationNodes(Quarn::Msg const& msg)
{
    return takeNodeReply(msg, {REPOSITORY_COOKIE, FILTER_COOKIE}, "BackupPage",
                         [this](QString const& cookie, Quarn::XmlList const& body) { applyNodeReply(cookie, body); });
}

bool BackupPage::applyNodeReply(QString const& cookie, Quarn::XmlList const& body)
{
    // The repository cookie is paired with the destination list, the filter cookie with the source
    // list.
    return addWizardNodes(cookie, body, REPOSITORY_COOKIE, mpoDestinationMachineList,
                          QStringLiteral("RepositoryDestination"), false, FILTER_COOKIE, mpoSourceList);
}

// Gathers the widgets that comboItemChanged, isComplete and getValues must treat alike, so that
// all three judge a new store by the same entry.
WizardTargetChoice BackupPage::storeChoice() const
{
    return WizardTargetChoice{mpoStoreList,     tr("Make new store"), mpoSourceDirEdit, mpoStoreDirEdit,
                              mpoNewStoreLabel, mpoNewStoreEdit,      mpoStoreMessage};
}

void BackupPage::comboItemChanged()
{
    // constFind reaches the stored entry, so the pointer passed below refers to the hash itself
    // and not to a temporary copy. The entry for a new store has no definition in the hash and
    // yields a null pointer.
    auto const found = mtStoreFiles.constFind(mpoStoreList->currentText());
    showWizardTarget(storeChoice(), found == mtStoreFiles.constEnd() ? nullptr : &found->moDefinition,
                     tr("This store does not have a name"));
}

void BackupPage::loadScheduleList()
{
    mpoScheduleCombo->clear();
    // Carries no user data, so getValues reports an empty ScheduleName for it.
    mpoScheduleCombo->addItem(tr("Anytime"));
    // Shows the part before the first dot and keeps the full file name as data: Night.1.x appears
    // as Night.
    for (QString const& name : scheduleFiles(uiSavesPath()))
        mpoScheduleCombo->addItem(name.section(QLatin1Char('.'), 0, 0), name);
}

void BackupPage::setSectionIdState()
{
    applySectionState(msCurrentSection, mtSectionIds, mpoNewSectionBox, mpoNewSectionEdit, mpoSectionMessage,
                      tr("No existing section. New section must be created"));
}

// Shared by isComplete and getValues so that the section checked is the one stored. The text is
// not trimmed, in contrast to the policy name.
QString BackupPage::sectionName() const
{
    return mpoNewSectionBox->isChecked() ? mpoNewSectionEdit->text() : msCurrentSection;
}

// The checks below run even after one has failed, since each is handed its own message label; an
// early return would leave later labels out of date.
bool BackupPage::isComplete() const
{
    QString const section = sectionName();
    bool complete = !mpoSourceList->currentText().isEmpty() && !mpoDestinationMachineList->currentText().isEmpty() &&
                    !mpoSourceDirEdit->text().isEmpty() && !mpoStoreDirEdit->text().isEmpty() &&
                    !mpoPolicyEdit->text().isEmpty() && !section.isEmpty();
    QString const legal = tr("Legal characters: A-Z a-z 0-9 ( ) - _ + = ~ @ , and space");
    if (!checkWizardPolicyName(mpoPolicyEdit->text().trimmed(), mpoPolicyMessage, legal,
                               tr("Policy name already exists")))
        complete = false;
    // A name counts as taken if the list has it or its file is there: Main is looked up as Main
    // and as Main.sto.
    if (!checkWizardNewTarget(
            storeChoice(), legal,
            [this](QString const& store) {
                return mtStoreFiles.contains(store) ||
                       fileExistsInDirectory(store + QStringLiteral(".sto"), uiSavesPath());
            },
            tr("Store name already exists")))
        complete = false;
    if (!checkWizardSectionName(mpoNewSectionBox->isChecked(), section, mtSectionIds, mpoSectionMessage,
                                tr("Section name already exists")))
        complete = false;
    return complete;
}

ValueHash BackupPage::getValues()
{
    ValueHash values;
    QString const sourcePath = withFinalSeparator(mpoSourceDirEdit);
    // Decided once so that DestFileName and DestName below agree.
    bool const isNew = wantsNewTarget(storeChoice());
    QString const newStore = mpoNewStoreEdit->text().trimmed();
    // finishedWizard reads SourceTemplate and DestTemplate from this hash; no line below sets
    // them, so they depend on this call.
    insertWizardNodeValues(values, mpoSourceList, mpoDestinationMachineList);
    values.insert(QStringLiteral("SourcePath"), sourcePath);
    values.insert(QStringLiteral("DestPath"), mpoStoreDirEdit->text());
    values.insert(QStringLiteral("Retention"), mpoRetentionSpin->text());
    // Translated text, not a code: the defaults give Retention 6 and RetentionUnit Months, which
    // makeOperation pairs with retMonthsRadio.
    values.insert(QStringLiteral("RetentionUnit"), mpoRetentionUnitCombo->currentText());
    values.insert(QStringLiteral("RecoveryObjective"), mpoRecoverySpin->text());
    values.insert(QStringLiteral("RecoveryUnit"), mpoRecoveryUnitCombo->currentText());
    values.insert(QStringLiteral("ScheduleName"), mpoScheduleCombo->currentData(Qt::UserRole).toString());
    values.insert(QStringLiteral("PolicyName"), mpoPolicyEdit->text().trimmed());
    values.insert(QStringLiteral("SectionId"), sectionName());
    values.insert(QStringLiteral("NewSection"),
                  mpoNewSectionBox->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
    // A listed store keeps its own file name; a new one called Main gets Main.sto.
    values.insert(QStringLiteral("DestFileName"),
                  isNew ? newStore + QStringLiteral(".sto") : mtStoreFiles.value(mpoStoreList->currentText()).msName);
    values.insert(QStringLiteral("DestName"), isNew ? newStore : mpoStoreList->currentText());
    return values;
}

BackupWizard::BackupWizard(QWidget* parent) : StorePolicyWizard(parent, tr("Backup Wizard"))
{
    connect(button(QWizard::FinishButton), &QAbstractButton::clicked, this, qOverload<>(&BackupWizard::finishedWizard));
}

void BackupWizard::finishedWizard()
{
    // The cast is null when another kind of page is showing, and then nothing is generated.
    auto* const page = qobject_cast<BackupPage*>(currentPage());
    if (page == nullptr)
        return;
    ValueHash const values = page->getValues();
    takeAttributeFile(values);
    generatePolicy(values, values.value(QStringLiteral("SourceTemplate")), QStringLiteral("continuous.xml"),
                   values.value(QStringLiteral("DestTemplate")), QStringLiteral("path.xml"),
                   QStringLiteral("backup.xml"),
                   tr("Autogenerated backup policy for path %1").arg(values.value(QStringLiteral("SourcePath"))),
                   tr("Autognereated classification"), tr("Autogenerated operation"));
}

QString BackupWizard::makeAttributeFile(ValueHash oValues, QString roDestTemplate)
{
    // The element name Store is also the one the page gives to listWizardDefinitions, so both must
    // change together. Translations of the message must keep its three placeholders.
    return writeWizardDefinition(this, roDestTemplate, QStringLiteral("Store"), oValues, false,
                                 tr("Cannot load template file for data destination: %1 on line %2 and column %3"));
}

QString BackupWizard::makeOperation(QDomDocument oTemplate, ValueHash roValues, QString rsDescription)
{
    // roValues is local to this call and captured by reference, so the lambda must not be kept
    // beyond it.
    return writeOperation(oTemplate, roValues, rsDescription, [&roValues](QDomElement const& attributes) {
        setWizardValue(attributes, QStringLiteral("retSpinBox"), roValues.value(QStringLiteral("Retention")));
        checkWizardRadio(attributes, radiosOf(RETENTION_UNITS), roValues.value(QStringLiteral("RetentionUnit")));
        setWizardValue(attributes, QStringLiteral("RPOSpinBox"), roValues.value(QStringLiteral("RecoveryObjective")));
        checkWizardRadio(attributes, radiosOf(RECOVERY_UNITS), roValues.value(QStringLiteral("RecoveryUnit")));
        QString const schedule = roValues.value(QStringLiteral("ScheduleName"));
        // QDomElement is a handle, so attributes set on it land in the tree that was passed in. If
        // the element is absent, the schedule is left out.
        QDomElement scheduleValue = attributes.firstChildElement(QStringLiteral("scheduleComboBox"));
        if (!scheduleValue.isNull()) {
            // filename takes the full name and value the part before the first dot; with Anytime
            // chosen both are empty.
            scheduleValue.setAttribute(QStringLiteral("filename"), schedule);
            scheduleValue.setAttribute(QStringLiteral("value"), schedule.section(QLatin1Char('.'), 0, 0));
        }
    });
}
