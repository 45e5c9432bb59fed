#ifndef QUARN_UI_DATAFLOWTAB_H
#define QUARN_UI_DATAFLOWTAB_H

#include "ui/uipaths.h"

#include <QBrush>
#include <QList>
#include <QPen>
#include <QPixmap>
#include <QRect>
#include <QVariant>
#include <QWidget>

#include <boost/shared_ptr.hpp>

class QMenu;

// The strip of section tabs above a data-flow canvas: one tab per section,
// each with badge icons and a caller's value, arrow buttons that scroll the
// strip when the tabs do not fit and, unless read-only, a "+" button. The
// button rectangles are those of the latest paint (empty while not shown);
// miLastVisible is the last tab that paint drew. miCurrent is -1 or whatever
// the owner last set; it is not checked against the count.
class DataFlowTab : public QWidget {
    Q_OBJECT
public:
    struct TabStructure {
        QString msText;
        QList<QPixmap> mtIcons;
        QVariant moData;
    };

    DataFlowTab(QWidget* parent, MenuActionsList const& menus, bool readOnly);
    ~DataFlowTab() override;

    int addTab(QString const& text);
    void removeTab(int i);
    QString tabText(int i) const;
    QVariant tabData(int i) const;
    void setTabText(int i, QString const& text);
    void setTabData(int i, QVariant const& data);
    void setTabIcons(int i, QList<QPixmap> const& icons);
    QList<QPixmap> tabIcons(int i) const;
    void clear();
    QString defaultName() const { return msDefaultName; }
    void setDefaultName(QString const& name) { msDefaultName = name; }
    int currentIndex() const { return miCurrent; }
    int count() const { return int(mtTabs.size()); }

    // Geometry of the latest paint, for the owner and for tests.
    int firstVisible() const { return miFirstVisible; }
    int lastVisible() const { return miLastVisible; }
    QRect leftArrow() const { return moLeftArrow; }
    QRect rightArrow() const { return moRightArrow; }
    QRect addButton() const { return moAddButton; }
    int tabWidth(int i) const;
    int tabX(int i) const;
    int tabAt(QPoint const& point) const;
    QMenu* tabMenu() const { return mpoTabMenu; }
    QMenu* spaceMenu() const { return mpoSpaceMenu; }

Q_SIGNALS:
    void currentChanged(int iIndex);
    void doubleClickedTab();
    void clickedAddTab();

public Q_SLOTS:
    void setCurrentIndex(int iIndex);
    void updateDisplay();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    // Runs a menu at a global point; tests answer it without a modal loop.
    virtual void runMenu(QMenu* menu, QPoint const& globalPoint);

private:
    bool validIndex(int i) const { return i >= 0 && i < int(mtTabs.size()); }
    void drawOpenTab(QPainter& painter, QRect const& area, QBrush const& brush);

    QList<boost::shared_ptr<TabStructure>> mtTabs;
    int miCurrent = -1;
    int miFirstVisible = 0;
    int miLastVisible = -1;
    QPen moPen;
    QBrush moCurrentBrush;
    QBrush moTabBrush;
    QBrush moAddBrush;
    QRect moLeftArrow;
    QRect moRightArrow;
    QRect moAddButton;
    QMenu* mpoTabMenu = nullptr;
    QMenu* mpoSpaceMenu = nullptr;
    QString msDefaultName;
    bool mbScrollToCurrent = false;
    bool mbReadOnly = false;
};

#endif
