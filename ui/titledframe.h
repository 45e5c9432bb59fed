#ifndef QUARN_UI_TITLEDFRAME_H
#define QUARN_UI_TITLEDFRAME_H

#include "ui/uipaths.h"

#include <QFrame>
#include <QHash>
#include <QVariant>

class QLabel;
class QMenu;
class QPushButton;

// The console's panel: a title row (title text, an optional 16 by 16 icon at
// the top left and an "Actions" button that opens the panel's menu) above a
// working area the owner fills. It also carries the page flags, page name
// and role-keyed values that a tabbed frame reads back. The icon label
// exists only once an icon was given; the menu only when the frame's menu
// entry holds two or more actions. The title row shows only while it holds
// something: a caption, an icon or the actions button.
class TitledFrame : public QFrame {
    Q_OBJECT
public:
    TitledFrame(QString const& title, QString const& iconPath, QWidget* parent = nullptr, int workingAreaFrameShape = 0,
                bool keepWidget = false, bool noValues = false, bool valuesRequired = false,
                QString const& pageName = QString(), bool actionsButtonVisible = false,
                MenuActionsList const& menus = MenuActionsList(), bool titleRow = true);

    void setCaption(QString const& caption);
    QString caption() const;
    void setIcon(QIcon const& icon);
    QLabel* iconLabel() const { return mpoIconLabel; }
    QFrame* workingArea() const { return mpoWorkingArea; }
    QPushButton* actionsButton() const { return mpoActionsButton; }
    QMenu* actionsMenu() const { return mpoActionsMenu; }
    bool keepWidget() const { return mbKeepWidget; }
    bool noValues() const { return mbNoValues; }
    bool valuesRequired() const { return mbValuesRequired; }
    QString const& pageName() const { return msPageName; }
    // The keywords the frame was made with (its page name); they never change.
    QString keywords() const { return msPageName; }
    QVariant data(int role) const { return moData.value(role); }
    void setData(int role, QVariant const& value) { moData.insert(role, value); }

public Q_SLOTS:
    void changeCaption(QString sNewCaption);

private:
    void makeIconLabel();
    void showTitleStrip();

    QLabel* mpoTitleLabel;
    QLabel* mpoIconLabel;
    QFrame* mpoWorkingArea;
    bool mbKeepWidget;
    bool mbNoValues;
    bool mbValuesRequired;
    QString msPageName;
    QMenu* mpoActionsMenu;
    QPushButton* mpoActionsButton;
    bool mbActionsButtonVisible;
    bool mbTitleRowHidden = false;
    QHash<int, QVariant> moData;
};

#endif
