#ifndef QUARN_UI_TRACKPAGE_H
#define QUARN_UI_TRACKPAGE_H

#include "ui/pathpolicypage.h"
#include "ui/wizard.h"

#include <QList>
#include <QString>

class QCheckBox;

// The one page of the Track wizard: the path policy page as it is. GUI
// thread only.
class TrackPage : public PathPolicyPage {
    Q_OBJECT
public:
    TrackPage(QString currentSectionId, QList<QString> sectionIds, QWidget* parent);
    ~TrackPage() override;

    static QString const COOKIE;

private:
    static PathPolicyTexts texts();
};

// The Track wizard: on Finish it writes a classification of the page's path,
// a track operation, the policy joining them, and the source with the policy assigned into the chosen
// section of the working data flow. GUI thread only.
class TrackWizard : public PathPolicyWizard {
    Q_OBJECT
public:
    explicit TrackWizard(QWidget* parent);

protected Q_SLOTS:
    void finishedWizard() override;
};

#endif
