#ifndef QUARN_UI_TABBEDFRAME_H
#define QUARN_UI_TABBEDFRAME_H

#include "ui/uipaths.h"

#include <QFrame>
#include <QIcon>
#include <QVariant>

class QMenu;
class QStackedWidget;
class QTabBar;
class TitledFrame;

// A tab bar over a stack of titled pages. Tab index i and stack index i
// always name the same page: a page goes into the stack at the index the
// tab bar gave its tab. Accessors on an index without a page answer null,
// empty or false and change nothing.
class TabbedFrame : public QFrame {
    Q_OBJECT
public:
    explicit TabbedFrame(MenuActionsList const& menus = MenuActionsList(), QWidget* parent = nullptr);

    int addTab(QString const& tabText, QString const& title, QString const& iconPath, bool keepWidget, bool noValues,
               bool valuesRequired, QString const& pageName, bool titleRow = true);
    void removeAllTabs();
    // Takes tab and page `index` out (the page is not deleted); nothing for
    // an index outside the tabs.
    void removeTab(int index);
    void setCurrentTab(int index);
    void setTabTitle(int index, QString const& text);
    QString tabTitle(int index) const;
    void setTabIcon(int index, QIcon const& icon);
    void setTabBarIcon(int index, QIcon const& icon);
    QFrame* tabWorkingArea(int index) const;
    bool tabKeepsWidget(int index) const;
    bool tabHasNoValues(int index) const;
    bool tabValuesRequired(int index) const;
    QVariant tabData(int index, int role) const;
    void setTabData(int index, QVariant const& value, int role);
    bool setTabsEnabled(QString const& pageName, bool enabled);
    QString tabText(int index) const;
    int currentIndex() const;
    int tabAt(QPoint const& point) const;
    int count() const;
    QTabBar* tabBar() const { return mpoTabBar; }

Q_SIGNALS:
    void currentChanged(int index);

private:
    TitledFrame* page(int index) const;

    QMenu* mpoMenu;
    QTabBar* mpoTabBar;
    QStackedWidget* mpoStack;
};

#endif
