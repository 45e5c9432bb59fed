#ifndef QUARN_UI_VERSIONPAGE_H
#define QUARN_UI_VERSIONPAGE_H

#include "ui/storewizardpages.h"
#include "ui/wizard.h"

#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msg.h"

#include <QStringList>
#include <QWizardPage>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSpinBox;

// The Version wizard's one page: the source (a machine able to capture or a
// node group), the repository node and its store (an existing one or a new
// one), the directory versioned, how long versions are kept, and the policy
// name and data-flow section of the result. The node lists grow as the node
// manager answers; stores, sections and proposed names are read once, when
// the page is built. Finish is enabled only while isComplete holds.
class VersionPage : public QWizardPage {
    Q_OBJECT
public:
    VersionPage(QString const& sectionId, QStringList sectionIds, QWidget* parent = nullptr);
    ~VersionPage() override;

    bool isComplete() const override;
    // The answers; the source directory edit gets its final backslash.
    ValueHash getValues();
    Quarn::MsgResult handleDestinationNodes(Quarn::Msg const& msg);
    // Adds the nodes of a reply to this page's request `cookie`; false for
    // another cookie.
    bool applyNodeReply(QString const& cookie, Quarn::XmlList const& body);

    QComboBox* sourceList() const { return mpoSourceList; }
    QComboBox* destinationMachineList() const { return mpoDestinationMachineList; }
    QComboBox* storeList() const { return mpoStoreList; }
    QLineEdit* newStoreEdit() const { return mpoNewStoreEdit; }
    QLineEdit* sourceDirEdit() const { return mpoSourceDirEdit; }
    QLineEdit* storeDirEdit() const { return mpoStoreDirEdit; }
    QSpinBox* retentionSpin() const { return mpoRetentionSpin; }
    QComboBox* retentionUnitCombo() const { return mpoRetentionUnitCombo; }
    QLineEdit* policyEdit() const { return mpoPolicyEdit; }
    QCheckBox* newSectionBox() const { return mpoNewSectionBox; }
    QLineEdit* newSectionEdit() const { return mpoNewSectionEdit; }
    QLabel* policyMessage() const { return mpoPolicyMessage; }
    QLabel* storeMessage() const { return mpoStoreMessage; }
    QLabel* sectionMessage() const { return mpoSectionMessage; }

    static QString const REPOSITORY_COOKIE;
    static QString const FILTER_COOKIE;

public Q_SLOTS:
    void setSectionIdState();
    void comboItemChanged();

private:
    void requestNodes();
    void loadGroups();
    QString sectionName() const;
    WizardTargetChoice storeChoice() const;

    QLabel* mpoNewStoreLabel = nullptr;
    QComboBox* mpoSourceList = nullptr;
    QComboBox* mpoDestinationMachineList = nullptr;
    QComboBox* mpoStoreList = nullptr;
    QLineEdit* mpoNewStoreEdit = nullptr;
    QLineEdit* mpoSourceDirEdit = nullptr;
    QLineEdit* mpoStoreDirEdit = nullptr;
    QSpinBox* mpoRetentionSpin = nullptr;
    QComboBox* mpoRetentionUnitCombo = nullptr;
    QLineEdit* mpoPolicyEdit = nullptr;
    QCheckBox* mpoNewSectionBox = nullptr;
    QLineEdit* mpoNewSectionEdit = nullptr;
    QLabel* mpoPolicyMessage = nullptr;
    QLabel* mpoStoreMessage = nullptr;
    QLabel* mpoSectionMessage = nullptr;
    QString msCurrentSection;
    QStringList mtSectionIds;
    WizardStoreEntries mtStoreFiles;
    Quarn::ManageMsgHandlers moHandlers;
};

// Generates a versioning policy from its page: a new store definition when
// one was asked for, the classification of the source directory, the
// version operation with its retention, the policy, and a source, a
// continuous mover and the repository in the working data flow.
class VersionWizard : public StorePolicyWizard {
    Q_OBJECT
public:
    explicit VersionWizard(QWidget* parent = nullptr);

    // The new store definition's file name, or empty.
    QString makeAttributeFile(ValueHash oValues, QString roDestTemplate) override;

protected Q_SLOTS:
    void finishedWizard() override;
    QString makeOperation(QDomDocument oTemplate, ValueHash roValues, QString rsDescription) override;
};

#endif
