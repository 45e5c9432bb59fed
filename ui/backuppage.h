#ifndef QUARN_UI_BACKUPPAGE_H
#define QUARN_UI_BACKUPPAGE_H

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

// The Backup wizard's one page: the choices of the Version wizard's page
// (source, repository node, store, directory, retention, policy name and
// section) and a recovery point objective and a schedule. The node lists
// grow as the node manager answers; stores, schedules, sections and proposed
// names are read once, when the page is built. Finish is enabled only while
// isComplete holds; the recovery point objective and the schedule are never
// refused.
class BackupPage : public QWizardPage {
    Q_OBJECT
public:
    BackupPage(QString const& sectionId, QStringList sectionIds, QWidget* parent = nullptr);
    ~BackupPage() override;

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
    QSpinBox* recoverySpin() const { return mpoRecoverySpin; }
    QComboBox* recoveryUnitCombo() const { return mpoRecoveryUnitCombo; }
    QComboBox* scheduleCombo() const { return mpoScheduleCombo; }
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
    void loadScheduleList();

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
    QSpinBox* mpoRecoverySpin = nullptr;
    QComboBox* mpoRecoveryUnitCombo = nullptr;
    QComboBox* mpoScheduleCombo = nullptr;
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

// Generates a backup policy from its page as the Version wizard does, with
// the backup operation carrying the retention, the recovery point objective
// and the schedule.
class BackupWizard : public StorePolicyWizard {
    Q_OBJECT
public:
    explicit BackupWizard(QWidget* parent = nullptr);

    // The new store definition's file name, or empty.
    QString makeAttributeFile(ValueHash oValues, QString roDestTemplate) override;

protected Q_SLOTS:
    void finishedWizard() override;
    QString makeOperation(QDomDocument oTemplate, ValueHash roValues, QString rsDescription) override;
};

#endif
