#ifndef QUARN_UI_PATHPOLICYPAGE_H
#define QUARN_UI_PATHPOLICYPAGE_H

#include "ui/wizard.h"

#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msg.h"

#include <QDomDocument>
#include <QDomElement>
#include <QList>
#include <QString>
#include <QWizardPage>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

// The texts a path policy page shows, translated by the page that uses them
// in its own context.
struct PathPolicyTexts {
    QString msTitle;
    QString msSubTitle;
    QString msSourceLabel;
    QString msPathLabel;
    QString msPolicyLabel;
    QString msPolicyName;
    QString msNewSection;
    QString msSectionPattern;
    QString msNoSection;
    QString msLegalCharacters;
    QString msPolicyExists;
    QString msSectionExists;
};

// What the one pages of the Block and Track wizards share: the source (a
// node group of the saves folder or a machine the local node manager
// names), the path, an optional check box under it, the policy's name and
// the section that receives the source, with a new section proposed when
// asked for or when the data flow has none. Finish is possible only while a
// source and a path are given and the policy and section names are free;
// the red messages under the fields say why not. The page answers only
// node-manager replies to its own cookie. GUI thread only.
class PathPolicyPage : public QWizardPage {
    Q_OBJECT
public:
    ~PathPolicyPage() override;

    // The page's answers; the path edit shows the path as completed here.
    ValueHash getValues();
    bool isComplete() const override;
    Quarn::MsgResult handleDestinationNodes(Quarn::Msg const& msg);
    // Lists the machines of a node manager's reply to the page's request;
    // false for a reply to another request.
    bool applyNodeReply(QString const& cookie, Quarn::XmlList const& body);

    QComboBox* sourceList() const { return mpoSourceList; }
    QLineEdit* pathEdit() const { return mpoPathEdit; }
    QLineEdit* policyEdit() const { return mpoPolicyEdit; }
    QLabel* policyMessage() const { return mpoPolicyMessage; }
    QLabel* sectionMessage() const { return mpoSectionMessage; }
    QCheckBox* newSectionBox() const { return mpoNewSectionBox; }
    QLineEdit* newSectionEdit() const { return mpoNewSectionEdit; }

public Q_SLOTS:
    void setSectionIdState();

protected:
    QCheckBox* optionBox() const { return mpoOptionBox; }

    // `optionBox`, when there is one, stands under the path edit; the page
    // takes it over.
    PathPolicyPage(QString cookie, PathPolicyTexts texts, QCheckBox* optionBox, QString currentSectionId,
                   QList<QString> sectionIds, QWidget* parent);

private:
    QString msCookie;
    PathPolicyTexts moTexts;
    QCheckBox* mpoOptionBox = nullptr;
    QComboBox* mpoSourceList = nullptr;
    QLineEdit* mpoPathEdit = nullptr;
    QLineEdit* mpoPolicyEdit = nullptr;
    QLabel* mpoPolicyMessage = nullptr;
    QLabel* mpoSectionMessage = nullptr;
    QCheckBox* mpoNewSectionBox = nullptr;
    QLineEdit* mpoNewSectionEdit = nullptr;
    QString msCurrentSection;
    QList<QString> mtSectionIds;
    Quarn::ManageMsgHandlers moHandlers;
};

// What the Block and Track wizards share: the classification of the page's
// path and the operation made from the wizard's template, which the wizard
// may fill from the page's values first. GUI thread only.
class PathPolicyWizard : public Wizard {
    Q_OBJECT
protected:
    PathPolicyWizard(QWidget* parent, QString title);

    // Sets the operation form's values that come from the page; none here.
    virtual void fillOperation(QDomElement const& uiValues, ValueHash const& values);

protected Q_SLOTS:
    QString makeClassification(QDomDocument oPathTemplate, ValueHash roValues, QString rsDescription) override;
    QString makeOperation(QDomDocument oTemplate, ValueHash roValues, QString rsDescription) override;
};

#endif
