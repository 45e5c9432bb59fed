/*
 * Holds the steps that store policy wizards share: listing nodes, checking entries and writing the
 * resulting files. requestDestinationNodes() sends a query, and the cookie on the reply tells
 * addWizardNodes() which list to fill. Each destination row keeps the full node name and template
 * file in item roles, which insertWizardNodeValues() copies into the value hash. The writers then
 * take their names and paths from that hash: definitions through writeWizardDefinition(),
 * classifications and operations through the StorePolicyWizard methods. Most helpers work on
 * widgets passed in by the caller and hold no state.
 */
#include "ui/storewizardpages.h"

#include "ui/attributearea.h"
#include "ui/definitionfiles.h"
#include "ui/guisettings.h"
#include "ui/uipaths.h"
#include "ui/uitrace.h"
#include "ui/wizardpages.h"
#include "ui/workspacegraph.h"

#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/xmllistnested.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>

#include <memory>

namespace {

// A file that cannot be opened and one that is not well-formed XML both give false, so callers
// need a single test.
bool readDocument(QString const& path, QDomDocument& document)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && document.setContent(&file);
}

// With a null templateFile the name alone decides. Otherwise both must match, so one node may be
// listed once for each template.
bool listedWith(QComboBox const* list, QString const& name, QString const* templateFile)
{
    for (int row = 0; row < list->count(); ++row) {
        if (list->itemData(row, eWizardNodeNameRole).toString() != name)
            continue;
        if (templateFile == nullptr || list->itemData(row, eWizardNodeTemplateRole).toString() == *templateFile)
            return true;
    }
    return false;
}

// The 48 by 48 icon of a data-destination palette entry; empty when the
// entry or its image is missing.
QIcon destinationIcon(QString const& templateFile)
{
    QString const folder = imagesPath() + QStringLiteral("/datadestination-palette/");
    QPixmap const icon(folder + readTemplateIcon(folder + templateFile));
    if (icon.isNull())
        return QIcon();
    return QIcon(icon.scaled(48, 48, Qt::IgnoreAspectRatio, Qt::FastTransformation));
}

} // namespace

QPixmap wizardWatermark()
{
    QPixmap const picture(imagesPath() + QStringLiteral("/wizardleft.png"));
    // Qt prints a warning when a null pixmap is scaled, so an absent picture returns early.
    if (picture.isNull())
        return QPixmap();
    return picture.scaled(120, 120, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// Appends to the list without clearing it, so several replies can add up. A node already listed
// keeps its row as it is, even if the new reply describes it differently.
void addDestinationMachines(QComboBox* list, Quarn::XmlList const& body, QString const& kind, bool perTemplate)
{
    for (Quarn::XmlListIterator it = body.first(); !it.isNull(); it.next()) {
        // Only nested lists describe nodes; plain values in the reply are passed over.
        if (it.type() != Quarn::XmlList::eTypeList)
            continue;
        Quarn::XmlList entry;
        body.get(entry, it);
        QString name;
        entry.get(name, QStringLiteral("Name"));
        if (name.isEmpty())
            continue;
        Quarn::XmlList os;
        entry.get(os, QStringLiteral("OsDetails"));
        QString level;
        QString chassis;
        os.get(level, QStringLiteral("OsLevel"));
        os.get(chassis, QStringLiteral("ChassisName"));
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Got machine" << name);
        // Agentless kinds cannot take a path operation, as on the data-flow page.
        Quarn::XmlList agentless;
        // An AgentlessDetails list that is present but empty does not exclude the node.
        if (entry.get(agentless, QStringLiteral("AgentlessDetails")) && !agentless.isEmpty())
            continue;
        QString const templateFile = nodeTemplateFile(kind, level, chassis);
        if (listedWith(list, name, perTemplate ? &templateFile : nullptr))
            continue;
        // A node "alpha@site" is shown as "alpha", while the role below keeps the full name, which
        // is what listedWith() compares.
        list->addItem(destinationIcon(templateFile), name.section(QLatin1Char('@'), 0, 0));
        int const row = list->count() - 1;
        list->setItemData(row, templateFile, eWizardNodeTemplateRole);
        list->setItemData(row, name, eWizardNodeNameRole);
    }
}

// Asks for nodes that are authorised and have the given capability. The function does not wait for
// an answer to return; the caller recognises the reply by the cookie.
void requestDestinationNodes(QString const& cookie, QString const& capability)
{
    Quarn::XmlList body = Quarn::emptyXmlList();
    Quarn::XmlList states = Quarn::emptyXmlList();
    states.set(QStringLiteral("Authorized"), true, Quarn::XmlList::eSetModify);
    Quarn::XmlList wanted = Quarn::emptyXmlList();
    wanted.set(capability, true, Quarn::XmlList::eSetModify);
    body.set(QStringLiteral("States"), states, Quarn::XmlList::eSetModify);
    body.set(QStringLiteral("Capabilities"), wanted, Quarn::XmlList::eSetModify);
    Quarn::Msg msg(Quarn::MsgAddress(QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")),
                   QStringLiteral("NodeInfoRequest"), body);
    msg.setCookie(cookie);
    msg.send(false);
}

// Returns true when the reply belonged to one of the two lists and false when the cookie is
// unknown, so the caller can try other handlers. The destination cookie is tested first and wins
// if both are equal.
bool addWizardNodes(QString const& cookie, Quarn::XmlList const& body, QString const& destinationCookie,
                    QComboBox* destinations, QString const& kind, bool perTemplate, QString const& filterCookie,
                    QComboBox* sources)
{
    if (cookie == destinationCookie)
        addDestinationMachines(destinations, body, kind, perTemplate);
    else if (cookie == filterCookie)
        addMachineSources(sources, body);
    else
        return false;
    return true;
}

bool wantsNewTarget(WizardTargetChoice const& choice)
{
    // The choice is recognised by its shown text, so msNewText must be exactly the string put in
    // the list, translation included.
    return choice.mpoList->currentText() == choice.msNewText;
}

// Switches the page between naming a new target and showing an existing one. The enabled states
// are updated in both cases, before the early returns.
void showWizardTarget(WizardTargetChoice const& choice, QDomElement const* definition, QString const& noPathText)
{
    bool const isNew = wantsNewTarget(choice);
    choice.mpoTargetDirEdit->setEnabled(isNew);
    choice.mpoNewLabel->setEnabled(isNew);
    choice.mpoNewEdit->setEnabled(isNew);
    if (isNew) {
        choice.mpoSourceDirEdit->clear();
        choice.mpoTargetDirEdit->clear();
        return;
    }
    // Without a definition the texts and the message stay as they were.
    if (definition == nullptr)
        return;
    // An absent element yields an empty attribute, so a definition without the path field and one
    // with an empty path both show noPathText.
    QString const path =
        definition->firstChildElement(QStringLiteral("destinationPathLineEdit")).attribute(QStringLiteral("value"));
    if (path.isEmpty())
        choice.mpoMessage->setText(noPathText);
    else
        choice.mpoMessage->clear();
    choice.mpoTargetDirEdit->setText(path);
    choice.mpoNewEdit->clear();
}

// An existing target passes at once. For a new one the trimmed name is checked, so " nas " is
// tested as "nas", and exists must hold a callable, since an empty std::function throws when
// called.
bool checkWizardNewTarget(WizardTargetChoice const& choice, QString const& legalText,
                          std::function<bool(QString const&)> const& exists, QString const& existsText)
{
    if (!wantsNewTarget(choice))
        return true;
    QString const name = choice.mpoNewEdit->text().trimmed();
    // An empty name fails without touching the message, so a page not yet filled in shows no error
    // for it.
    if (name.isEmpty())
        return false;
    if (containsSpecialCharacters(name)) {
        choice.mpoMessage->setText(legalText);
        return false;
    }
    if (exists(name)) {
        choice.mpoMessage->setText(existsText);
        return false;
    }
    choice.mpoMessage->clear();
    return true;
}

// All five keys are written on each call. A list with no current row gives empty strings, which
// replace values left from an earlier selection.
void insertWizardNodeValues(ValueHash& values, QComboBox const* sources, QComboBox const* destinations)
{
    auto const itemText = [](QComboBox const* list, int role) {
        return list->currentIndex() < 0 ? QString() : list->currentData(role).toString();
    };
    values.insert(QStringLiteral("SourceMachine"), itemText(sources, eWizardNodeNameRole));
    values.insert(QStringLiteral("SourceFileName"), itemText(sources, eWizardGroupFileRole));
    values.insert(QStringLiteral("SourceTemplate"), itemText(sources, eWizardNodeTemplateRole));
    values.insert(QStringLiteral("DestMachine"), itemText(destinations, eWizardNodeNameRole));
    values.insert(QStringLiteral("DestTemplate"), itemText(destinations, eWizardNodeTemplateRole));
}

void applySectionState(QString const& currentSection, QStringList const& sectionIds, QCheckBox* box, QLineEdit* edit,
                       QLabel* message, QString const& text)
{
    // With no current section and none to pick from, a new one is the only option, so the box is
    // ticked and the reason shown. In other cases the box keeps its state, and the edit follows
    // it.
    if (currentSection.isEmpty() && sectionIds.isEmpty()) {
        box->setChecked(true);
        message->setText(text);
    }
    edit->setEnabled(box->isChecked());
}

bool checkWizardPolicyName(QString const& name, QLabel* message, QString const& legalText, QString const& existsText)
{
    // Cleared first, so an earlier refusal does not stay on screen once the name is accepted.
    message->clear();
    switch (policyNameState(name)) {
    case ePolicyNameIllegal:
        message->setText(legalText);
        return false;
    case ePolicyNameTaken:
        message->setText(existsText);
        return false;
    case ePolicyNameFree:
        break;
    }
    return true;
}

// Only a new section can clash; picking an existing one is expected to match the list. The
// comparison is case-sensitive, so "Docs" and "docs" count as different.
bool checkWizardSectionName(bool newSection, QString const& section, QStringList const& sectionIds, QLabel* message,
                            QString const& existsText)
{
    if (newSection && sectionIds.contains(section)) {
        message->setText(existsText);
        return false;
    }
    message->clear();
    return true;
}

// The completed path is written back to the edit, so the user sees the same text the caller
// receives.
QString withFinalSeparator(QLineEdit* edit)
{
    edit->setText(completedPath(edit->text()));
    return edit->text();
}

WizardStoreEntries listWizardDefinitions(QString const& pattern, QString const& tag, QComboBox* list)
{
    WizardStoreEntries entries;
    QDir const saves(uiSavesPath());
    // Sorting by file name puts files from writeWizardDefinition() in the order of their
    // zero-padded number, not of the names shown in the list.
    for (QString const& name : saves.entryList({pattern}, QDir::Files, QDir::Name | QDir::IgnoreCase)) {
        QDomDocument document;
        if (!readDocument(saves.filePath(name), document))
            continue;
        QDomElement const definition = document.documentElement().firstChildElement(tag);
        QString const definitionName = definition.attribute(QStringLiteral("name"));
        list->addItem(definitionName);
        // The shown name leads back to the file and its element, which the list rows themselves do
        // not carry.
        entries.insert(definitionName, DataFlowAttributeArea::StoreEntry{name, definition});
    }
    return entries;
}

// Sets a field only if the template has it; an unknown name is ignored and no element is added.
// QDomElement is a shared handle, so changing the local copy changes the document.
void setWizardValue(QDomElement const& attributes, QString const& name, QString const& value)
{
    QDomElement element = attributes.firstChildElement(name);
    if (!element.isNull())
        element.setAttribute(QStringLiteral("value"), value);
}

void nameUntitledOperation(QDomElement const& attributes, QDomDocument const& operationTemplate)
{
    QDomElement title = attributes.firstChildElement(QStringLiteral("titleLineEdit"));
    // A title already filled in is kept; only an empty one takes the template's name.
    if (!title.isNull() && title.attribute(QStringLiteral("value")).isEmpty())
        title.setAttribute(QStringLiteral("value"),
                           operationTemplate.documentElement().attribute(QStringLiteral("name")));
}

// Clears all the radios before ticking, so an element listed under two units ends up checked if
// either matches. A unit that is not in the list leaves all of them unchecked.
void checkWizardRadio(QDomElement const& attributes, QList<QPair<QString, QString>> const& radios, QString const& unit)
{
    for (auto const& radio : radios)
        setWizardValue(attributes, radio.second, QStringLiteral("Unchecked"));
    for (auto const& radio : radios) {
        if (radio.first == unit)
            setWizardValue(attributes, radio.second, QStringLiteral("Checked"));
    }
}

// Builds a definition by filling in the template's own form off screen and collecting its values,
// so fields the wizard never asks about come from the form. Returns the file name inside the saves
// folder, not a full path, or an empty string when the template, name or form is refused.
QString writeWizardDefinition(QWidget* parent, QString const& destinationTemplate, QString const& tag,
                              QHash<QString, QString> const& values, bool withSourcePath, QString const& failureFormat)
{
    QDomDocument templateDocument;
    if (!destinationTemplate.isEmpty()) {
        QString name;
        QString icon;
        QString glowIcon;
        QString error;
        int line = 0;
        int column = 0;
        if (!loadPaletteTemplate(name, icon, glowIcon, templateDocument, error, line, column,
                                 imagesPath() + QStringLiteral("/datadestination-palette"), destinationTemplate)) {
            QMessageBox::critical(parent, QCoreApplication::translate("Wizard", "Error"),
                                  failureFormat.arg(error).arg(line).arg(column));
            return QString();
        }
    }
    // The definition is written beside the others: a name that names a
    // folder as well is refused.
    QString const fileName = values.value(QStringLiteral("DestFileName"));
    // The last four characters are later cut off as the extension, so a name needs at least five.
    // "a/b.xml" is refused because its file part is only "b.xml".
    if (fileName.size() <= 4 || QFileInfo(fileName).fileName() != fileName || fileName.startsWith(QLatin1Char('.'))) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Definition name refused" << fileName);
        return QString();
    }
    // With an empty destinationTemplate the document has no elements, so this is empty too and the
    // function ends just below.
    QString const formFile = templateDocument.documentElement()
                                 .firstChildElement(QStringLiteral("DetailsScreen"))
                                 .firstChildElement(QStringLiteral("ExtendedScreen"))
                                 .attribute(QStringLiteral("filename"));
    std::unique_ptr<QWidget> const form(formFile.isEmpty() ? nullptr : AttributeArea::loadConsoleForm(formFile));
    if (!form)
        return QString();
    if (withSourcePath) {
        if (auto* const edit = form->findChild<QLineEdit*>(QStringLiteral("SourcePathLineEdit")))
            edit->setText(values.value(QStringLiteral("SourcePath")));
    }
    // Both edits must be set before the values are collected further down, or the definition would
    // lack the paths.
    if (auto* const edit = form->findChild<QLineEdit*>(QStringLiteral("destinationPathLineEdit")))
        edit->setText(values.value(QStringLiteral("DestPath")));

    QDomDocument document;
    QDomElement root = document.createElement(QStringLiteral("root"));
    document.appendChild(root);
    QDomElement definition = document.createElement(tag);
    // "nas.xml" gives the definition name "nas".
    definition.setAttribute(QStringLiteral("name"), fileName.left(fileName.size() - 4));
    root.appendChild(definition);
    {
        AttributeArea panel;
        panel.collectUiValues(form.get(), definition);
    }
    // Count 12 and "nas.xml" give "000000012-nas.xml", so equal names get separate files. The
    // number is taken only here, after the checks, so a refused definition does not use one up.
    QString const name =
        QStringLiteral("%1-%2").arg(GuiSettings::nextDestinationCount(), 9, 10, QLatin1Char('0')).arg(fileName);
    if (!writeWorkFile(uiSavesPath() + QLatin1Char('/') + name, document.toByteArray(4)))
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to write the definition" << name);
    return name;
}

// -- the wizard -------------------------------------------------------------------------------

StorePolicyWizard::StorePolicyWizard(QWidget* parent, QString title) : Wizard(parent, std::move(title))
{
}

// Puts a single node, made from the path template, in a fresh graph and returns its .cls path, or
// an empty string if the values or the node cannot be made. The source path goes into the
// template's include field if it has one.
QString StorePolicyWizard::makeClassification(QDomDocument oPathTemplate, ValueHash roValues, QString rsDescription)
{
    QString const path =
        uiSavesPath() + QLatin1Char('/') + roValues.value(QStringLiteral("PolicyName")) + QStringLiteral(".cls");
    WorkspaceGraph graph;
    graph.clear();
    QDomElement const ui = makeUiValues(oPathTemplate.documentElement(), graph.document());
    if (ui.isNull())
        return QString();
    setWizardValue(ui.firstChildElement(), QStringLiteral("pathIncludeTextEdit"),
                   roValues.value(QStringLiteral("SourcePath")));
    if (addTemplateNode(graph, oPathTemplate, path, rsDescription, ui, QPoint(20, 20), true, 1, QString()) == -1)
        return QString();
    return path;
}

// Reuses the definition named by DestFileName when that file is already in the saves folder;
// otherwise a new one is made from the destination template.
void StorePolicyWizard::takeAttributeFile(ValueHash const& values)
{
    QString const destFile = values.value(QStringLiteral("DestFileName"));
    if (!destFile.isEmpty() && QFileInfo(uiSavesPath() + QLatin1Char('/') + destFile).isFile())
        msAttributeFile = destFile;
    else
        msAttributeFile = makeAttributeFile(values, values.value(QStringLiteral("DestTemplate")));
}

// Works like makeClassification(), but lets the caller set the attributes through fill, which must
// not be empty. For policy "Daily" the file is "Daily.opr", beside "Daily.cls".
QString StorePolicyWizard::writeOperation(QDomDocument const& oTemplate, ValueHash const& roValues,
                                          QString const& rsDescription,
                                          std::function<void(QDomElement const& attributes)> const& fill)
{
    QString const path =
        uiSavesPath() + QLatin1Char('/') + roValues.value(QStringLiteral("PolicyName")) + QStringLiteral(".opr");
    WorkspaceGraph graph;
    graph.clear();
    QDomElement const ui = makeUiValues(oTemplate.documentElement(), graph.document());
    if (ui.isNull())
        return QString();
    QDomElement const attributes = ui.firstChildElement();
    nameUntitledOperation(attributes, oTemplate);
    // Runs after the default title, so the caller can still replace it, and before the node is
    // added, so its values are in the element handed over.
    fill(attributes);
    int const index = addTemplateNode(graph, oTemplate, path, rsDescription, ui, QPoint(20, 20), true, 1, QString());
    if (index == -1)
        return QString();
    // Recorded only on success: maps the node's name to its id as text, both looked up by the
    // index just returned.
    mtOperationNodes.insert(graph.nodeName(index, QString()), QString::number(graph.nodeId(index, QString())));
    return path;
}
