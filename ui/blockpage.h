#ifndef QUARN_UI_BLOCKPAGE_H
#define QUARN_UI_BLOCKPAGE_H

#include "ui/wizard.h"

#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msg.h"

#include <QList>
#include <QString>
#include <QWizardPage>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

// The one page of the Block wizard: the source (a node group of the saves
// folder or a machine the local node manager names), the path to block,
// whether blocked operations are logged too, the policy's name and the
// section that receives the source, with a new section proposed when asked
// for or when the data flow has none. Finish is possible only while a source
// and a path are given and the policy and section names are free; the red
// messages under the fields say why not. The page answers only node-manager
// replies to its own cookie. GUI thread only.
class BlockPage : public QWizardPage {
    Q_OBJECT
public:
    BlockPage(QString currentSectionId, QList<QString> sectionIds, QWidget* parent);
    ~BlockPage() override;

    static QString const COOKIE;

    // The page's answers; the path edit shows the path as completed here.
    ValueHash getValues();
    bool isComplete() const override;
    Quarn::MsgResult handleDestinationNodes(Quarn::Msg const& msg);
    // Lists the machines of a node manager's reply to the page's request;
    // false for a reply to another request.
    bool applyNodeReply(QString const& cookie, Quarn::XmlList const& body);

    QComboBox* sourceList() const { return mpoSourceList; }
    QLineEdit* pathEdit() const { return mpoPathEdit; }
    QCheckBox* trackBox() const { return mpoTrackBox; }
    QLineEdit* policyEdit() const { return mpoPolicyEdit; }
    QLabel* policyMessage() const { return mpoPolicyMessage; }
    QLabel* sectionMessage() const { return mpoSectionMessage; }
    QCheckBox* newSectionBox() const { return mpoNewSectionBox; }
    QLineEdit* newSectionEdit() const { return mpoNewSectionEdit; }

public Q_SLOTS:
    void setSectionIdState();

private:
    QComboBox* mpoSourceList = nullptr;
    QLineEdit* mpoPathEdit = nullptr;
    QCheckBox* mpoTrackBox = nullptr;
    QLineEdit* mpoPolicyEdit = nullptr;
    QLabel* mpoPolicyMessage = nullptr;
    QLabel* mpoSectionMessage = nullptr;
    QCheckBox* mpoNewSectionBox = nullptr;
    QLineEdit* mpoNewSectionEdit = nullptr;
    QString msCurrentSection;
    QList<QString> mtSectionIds;
    Quarn::ManageMsgHandlers moHandlers;
};

// The Block wizard: on Finish it writes a classification of the page's path,
// a block operation (logging the blocked operations when asked), the policy
// joining them, and the source with the policy assigned into the chosen
// section of the working data flow. GUI thread only.
class BlockWizard : public Wizard {
    Q_OBJECT
public:
    explicit BlockWizard(QWidget* parent);

protected Q_SLOTS:
    void finishedWizard() override;
    QString makeClassification(QDomDocument oPathTemplate, ValueHash roValues, QString rsDescription) override;
    QString makeOperation(QDomDocument oBlockTemplate, ValueHash roValues, QString rsDescription) override;
};

#endif
