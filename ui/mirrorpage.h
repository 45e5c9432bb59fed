#ifndef QUARN_UI_MIRRORPAGE_H
#define QUARN_UI_MIRRORPAGE_H

#include "ui/storewizardpages.h"
#include "ui/wizard.h"

#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msg.h"

#include <QDomElement>
#include <QList>
#include <QMap>
#include <QString>
#include <QWizardPage>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

// What the Replication wizard's page keeps of an existing destination: its
// definition file in the saves folder and that file's Destination element.
struct DestinationEntry {
    QString msDestinationFile;
    QDomElement moDestination;
};

// The Replication wizard's one page: the source (a machine able to capture
// or a node group), the mirror machine, an existing destination or a new
// one by name, the directory replicated and the directory on the mirror,
// and the policy name and data-flow section of the result. The node lists
// grow as the node manager answers; destinations, sections and proposed
// names are read once, when the page is built. Finish is enabled only while
// isComplete holds.
class MirrorPage : public QWizardPage {
    Q_OBJECT
public:
    MirrorPage(QString currentSectionId, QList<QString> sectionIds, QWidget* parent = nullptr);
    ~MirrorPage() override;

    bool isComplete() const override;
    // The answers; both directory edits get their final backslash.
    ValueHash getValues();
    Quarn::MsgResult handleDestinationNodes(Quarn::Msg const& msg);
    // Adds the nodes of a reply to this page's request `cookie`; false for
    // another cookie.
    bool applyNodeReply(QString const& cookie, Quarn::XmlList const& body);

    QComboBox* sourceList() const { return mpoSourceList; }
    QComboBox* destinationMachineList() const { return mpoDestinationMachineList; }
    QComboBox* destinationList() const { return mpoDestinationList; }
    QLineEdit* newDestinationEdit() const { return mpoNewDestinationEdit; }
    QLineEdit* sourceDirEdit() const { return mpoSourceDirEdit; }
    QLineEdit* destinationDirEdit() const { return mpoDestinationDirEdit; }
    QLineEdit* policyEdit() const { return mpoPolicyEdit; }
    QCheckBox* newSectionBox() const { return mpoNewSectionBox; }
    QLineEdit* newSectionEdit() const { return mpoNewSectionEdit; }
    QLabel* policyMessage() const { return mpoPolicyMessage; }
    QLabel* destinationMessage() const { return mpoDestinationMessage; }
    QLabel* sectionMessage() const { return mpoSectionMessage; }

    static QString const MIRROR_COOKIE;
    static QString const FILTER_COOKIE;

public Q_SLOTS:
    void setSectionIdState();
    void comboItemChanged();

private:
    QString sectionName() const;
    WizardTargetChoice destinationChoice() const;

    QLabel* mpoNewDestinationLabel = nullptr;
    QLabel* mpoPolicyMessage = nullptr;
    QLabel* mpoDestinationMessage = nullptr;
    QComboBox* mpoSourceList = nullptr;
    QComboBox* mpoDestinationMachineList = nullptr;
    QComboBox* mpoDestinationList = nullptr;
    QLineEdit* mpoNewDestinationEdit = nullptr;
    QLineEdit* mpoSourceDirEdit = nullptr;
    QLineEdit* mpoDestinationDirEdit = nullptr;
    QLineEdit* mpoPolicyEdit = nullptr;
    QLineEdit* mpoNewSectionEdit = nullptr;
    QCheckBox* mpoNewSectionBox = nullptr;
    QLabel* mpoSectionMessage = nullptr;
    QString msCurrentSection;
    QList<QString> mtSectionIds;
    QMap<QString, DestinationEntry> mtDestinations;
    Quarn::ManageMsgHandlers moHandlers;
};

// Generates a replication policy from its page: a new destination
// definition when one was asked for, the classification of the source
// directory, the mirror operation, the policy, and a source, a continuous
// mover and the mirror machine in the working data flow.
class MirrorWizard : public StorePolicyWizard {
    Q_OBJECT
public:
    explicit MirrorWizard(QWidget* parent = nullptr);

protected Q_SLOTS:
    void finishedWizard() override;
    QString makeOperation(QDomDocument oMirrorTemplate, QHash<QString, QString> roValues,
                          QString rsDescription) override;

public Q_SLOTS:
    // The new destination definition's file name, or empty.
    QString makeAttributeFile(ValueHash oValues, QString roDestTemplate) override;
};

#endif
