#ifndef QUARN_UI_BLOCKPAGE_H
#define QUARN_UI_BLOCKPAGE_H

#include "ui/pathpolicypage.h"
#include "ui/wizard.h"

#include <QList>
#include <QString>

class QCheckBox;

// The one page of the Block wizard: the path policy page with a box that
// has the blocked operations logged too. GUI thread only.
class BlockPage : public PathPolicyPage {
    Q_OBJECT
public:
    BlockPage(QString currentSectionId, QList<QString> sectionIds, QWidget* parent);
    ~BlockPage() override;

    static QString const COOKIE;

    // The path policy page's answers and whether blocked operations are
    // logged.
    ValueHash getValues();

    QCheckBox* trackBox() const { return optionBox(); }

private:
    static PathPolicyTexts texts();
};

// The Block wizard: on Finish it writes a classification of the page's path,
// a block operation (logging the blocked operations when asked), the policy
// joining them, and the source with the policy assigned into the chosen
// section of the working data flow. GUI thread only.
class BlockWizard : public PathPolicyWizard {
    Q_OBJECT
public:
    explicit BlockWizard(QWidget* parent);

protected Q_SLOTS:
    void finishedWizard() override;

protected:
    // Has the blocked operations logged when the page asks for it.
    void fillOperation(QDomElement const& uiValues, ValueHash const& values) override;
};

#endif
