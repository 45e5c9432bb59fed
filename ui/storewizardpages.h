#ifndef QUARN_UI_STOREWIZARDPAGES_H
#define QUARN_UI_STOREWIZARDPAGES_H

// What the pages of the replication, version and backup wizards share
// beyond the source list and names of every wizard page (ui/wizardpages.h):
// the destination machine list filled from the node manager's replies, the
// message lines' checks, the listing of the stores or destinations of the
// saves folder, the values they set in the generated operation, and the
// writing of a new store or destination definition from a destination
// template's form; and the base of those wizards. The helpers keep no
// state; GUI thread only.

#include "ui/dataflowattributearea.h"
#include "ui/wizard.h"

#include "baselibrary/xmllist.h"

#include <QDomDocument>
#include <QDomElement>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPair>
#include <QPixmap>
#include <QString>
#include <QStringList>

#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QWidget;

// Item data of the destination machine lists, the same roles as the source
// lists'.
enum WizardNodeRoleE : int {
    eWizardNodeNameRole = Qt::UserRole + 8,
    eWizardNodeTemplateRole = Qt::UserRole + 13,
    eWizardGroupFileRole = Qt::UserRole + 14
};

using WizardStoreEntries = QMap<QString, DataFlowAttributeArea::StoreEntry>;

// The wizards' picture, 120 by 120.
QPixmap wizardWatermark();

// Appends the machines of a node manager's reply, each made from the
// data-destination palette's template of `kind` and shown up to its first
// '@'. A machine already listed under the same name is skipped; with
// `perTemplate` only when it is listed with the same template as well.
// Agentless machines are left out.
void addDestinationMachines(QComboBox* list, Quarn::XmlList const& body, QString const& kind, bool perTemplate);
// Asks the local node manager, without waiting, for the authorised machines
// with the capability, under `cookie`.
void requestDestinationNodes(QString const& cookie, QString const& capability);

// Adds the machines of a node manager's reply to `destinationCookie` to
// `destinations` as addDestinationMachines does, or those of a reply to
// `filterCookie` to the sources as addMachineSources does; false for a reply
// to another request.
bool addWizardNodes(QString const& cookie, Quarn::XmlList const& body, QString const& destinationCookie,
                    QComboBox* destinations, QString const& kind, bool perTemplate, QString const& filterCookie,
                    QComboBox* sources);

// A page's choice of the store or destination that receives the data: the
// list of the existing ones with the entry `newText` that makes a new one,
// the source and target directory edits, the new one's label and name edit,
// and the message under them.
struct WizardTargetChoice {
    QComboBox* mpoList;
    QString msNewText;
    QLineEdit* mpoSourceDirEdit;
    QLineEdit* mpoTargetDirEdit;
    QLabel* mpoNewLabel;
    QLineEdit* mpoNewEdit;
    QLabel* mpoMessage;
};
// Whether the choice makes a new store or destination.
bool wantsNewTarget(WizardTargetChoice const& choice);
// While a new one is made the target directory and the new name are enabled
// and both directories emptied. Otherwise they are disabled, and when
// `definition` is there its target path is shown (`noPathText` when it has
// none) and the new name emptied.
void showWizardTarget(WizardTargetChoice const& choice, QDomElement const* definition, QString const& noPathText);
// While a new one is made, its trimmed name must be given, legal and not
// `exists`; false, with the message set unless the name is empty, or true
// with it cleared. True when an existing one is chosen.
bool checkWizardNewTarget(WizardTargetChoice const& choice, QString const& legalText,
                          std::function<bool(QString const&)> const& exists, QString const& existsText);

// Puts the name, group file and template of the chosen source and the name
// and template of the chosen destination machine into `values`, each empty
// while nothing is chosen.
void insertWizardNodeValues(ValueHash& values, QComboBox const* sources, QComboBox const* destinations);

// Checks the new-section box and shows `text` when there is no section at
// all; then enables the edit exactly while the box is checked.
void applySectionState(QString const& currentSection, QStringList const& sectionIds, QCheckBox* box, QLineEdit* edit,
                       QLabel* message, QString const& text);
// The policy name rules; false with a message, or true with it cleared.
bool checkWizardPolicyName(QString const& name, QLabel* message, QString const& legalText, QString const& existsText);
// The section name rule for a new section; the message is set or cleared.
bool checkWizardSectionName(bool newSection, QString const& section, QStringList const& sectionIds, QLabel* message,
                            QString const& existsText);
// The edit's directory with a final "/", which the edit then shows too.
QString withFinalSeparator(QLineEdit* edit);

// The definitions of the saves folder's files matching `pattern` whose
// first `tag` element names them, appended to `list` by that name in file
// order; the last file of a name wins in the map.
WizardStoreEntries listWizardDefinitions(QString const& pattern, QString const& tag, QComboBox* list);

// Sets the "value" of the child `name` of `attributes` when there is one.
void setWizardValue(QDomElement const& attributes, QString const& name, QString const& value);
// Gives an operation whose form leaves its title empty the name of its
// template's node, since the rules compiler refuses an unnamed operation.
void nameUntitledOperation(QDomElement const& attributes, QDomDocument const& operationTemplate);
// Unchecks every radio of `radios` (unit text, radio name), then checks the
// one whose unit is `unit`.
void checkWizardRadio(QDomElement const& attributes, QList<QPair<QString, QString>> const& radios, QString const& unit);

// Writes a new definition (`tag` "Store" or "Destination") named by
// values["DestFileName"] without its extension, made of the values of the
// form that the destination template's extended screen names, with its
// "destinationPathLineEdit" (and, with `withSourcePath`, its
// "SourcePathLineEdit") filled from the values. The file is numbered with
// the console's destination count. A template that does not load shows
// `failureFormat` (%1 text, %2 line, %3 column) over `parent`. Returns the
// file name, or empty when the template or form fails or the name would
// lead out of the saves folder.
QString writeWizardDefinition(QWidget* parent, QString const& destinationTemplate, QString const& tag,
                              QHash<QString, QString> const& values, bool withSourcePath, QString const& failureFormat);

// What the Mirror, Version and Backup wizards share: the store or
// destination definition the policy uses, the classification of the page's
// source directory, and the writing of the operation file from its
// template's form. GUI thread only.
class StorePolicyWizard : public Wizard {
    Q_OBJECT
public:
    // The new store or destination definition's file name, or empty.
    virtual QString makeAttributeFile(ValueHash oValues, QString roDestTemplate) = 0;

protected:
    StorePolicyWizard(QWidget* parent, QString title);

    // Uses the page's existing definition when its file is in the saves
    // folder, or else a new one made by makeAttributeFile.
    void takeAttributeFile(ValueHash const& values);
    // Writes the policy's operation file with the template's form, named
    // when its title is empty and then given the page's values by `fill`,
    // as the one node. Its path, empty on failure.
    QString writeOperation(QDomDocument const& oTemplate, ValueHash const& roValues, QString const& rsDescription,
                           std::function<void(QDomElement const& attributes)> const& fill);

protected Q_SLOTS:
    QString makeClassification(QDomDocument oPathTemplate, ValueHash roValues, QString rsDescription) override;
};

#endif
