/*
 * Draws a one-row tab bar by hand and turns clicks on it into selection, scrolling, signals and
 * context menus. Painting also does the layout: it works out the last tab that fits and the
 * rectangles of the arrows and the plus button, and the mouse handlers test clicks against those
 * stored results. Hit tests therefore describe the last paint, and code that changes tabs or
 * scroll position must call update(). Selecting a tab only raises a scroll request, which the next
 * paint carries out.
 */
#include "ui/dataflowtab.h"

#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

DataFlowTab::DataFlowTab(QWidget* parent, MenuActionsList const& menus, bool readOnly)
    : QWidget(parent),
      moPen(QColor(Qt::darkGray), 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin),
      moCurrentBrush(Qt::white),
      moTabBrush(QColor(240, 240, 240)),
      moAddBrush(QColor(240, 240, 240)),
      mbReadOnly(readOnly)
{
    setFixedHeight(22);
    // Without tracking, Qt delivers move events only while a button is held, and mouseMoveEvent
    // would not repaint on a plain hover.
    setMouseTracking(true);
    if (QList<QAction*>* const actions = findMenuActions(QStringLiteral("tabbar_menu"), menus)) {
        // Created without a parent, so the destructor has to delete it.
        mpoTabMenu = new QMenu();
        addMenuActions(mpoTabMenu, actions);
    }
    if (QList<QAction*>* const actions = findMenuActions(QStringLiteral("tabbar_space_menu"), menus)) {
        mpoSpaceMenu = new QMenu();
        addMenuActions(mpoSpaceMenu, actions);
    }
}

DataFlowTab::~DataFlowTab()
{
    delete mpoTabMenu;
    delete mpoSpaceMenu;
}

int DataFlowTab::addTab(QString const& text)
{
    auto tab = boost::shared_ptr<TabStructure>(new TabStructure);
    tab->msText = text;
    mtTabs.append(tab);
    // Becomes current silently: currentChanged is not emitted here, so a caller that relies on the
    // signal must call setCurrentIndex itself.
    if (miCurrent == -1)
        miCurrent = 0;
    update();
    return int(mtTabs.size()) - 1;
}

void DataFlowTab::removeTab(int i)
{
    if (!validIndex(i))
        return;
    mtTabs.removeAt(i);
    // Removing any tab, not just the current one, leaves nothing selected and emits nothing; the
    // caller picks the next tab. Indexes above i drop by one.
    miCurrent = -1;
    // Keeps the scroll position on an existing tab: with three tabs scrolled to index 2, removing
    // one moves it to 1. An empty bar gives 0.
    if (miFirstVisible >= int(mtTabs.size()))
        miFirstVisible = qMax(0, int(mtTabs.size()) - 1);
    update();
}

QString DataFlowTab::tabText(int i) const
{
    return validIndex(i) ? mtTabs[i]->msText : QString();
}

QVariant DataFlowTab::tabData(int i) const
{
    return validIndex(i) ? mtTabs[i]->moData : QVariant();
}

void DataFlowTab::setTabText(int i, QString const& text)
{
    if (validIndex(i)) {
        mtTabs[i]->msText = text;
        update();
    }
}

void DataFlowTab::setTabData(int i, QVariant const& data)
{
    if (validIndex(i))
        mtTabs[i]->moData = data;
}

void DataFlowTab::setTabIcons(int i, QList<QPixmap> const& icons)
{
    if (validIndex(i)) {
        mtTabs[i]->mtIcons = icons;
        update();
    }
}

QList<QPixmap> DataFlowTab::tabIcons(int i) const
{
    return validIndex(i) ? mtTabs[i]->mtIcons : QList<QPixmap>();
}

void DataFlowTab::clear()
{
    mtTabs.clear();
    miCurrent = -1;
    miFirstVisible = 0;
    miLastVisible = -1;
    update();
}

// Neither checks the index nor skips an unchanged one, so each call emits. The index is stored
// before the signal, so slots already see the new selection.
void DataFlowTab::setCurrentIndex(int iIndex)
{
    miCurrent = iIndex;
    mbScrollToCurrent = true;
    update();
    Q_EMIT currentChanged(iIndex);
}

void DataFlowTab::updateDisplay()
{
    update();
}

int DataFlowTab::tabWidth(int i) const
{
    if (!validIndex(i))
        return 0;
    // Each icon takes 16 pixels; the other 35 are 15 before the text and 20 after it. A 60 pixel
    // text with two icons gives 60 + 32 + 35 = 127. The widget's own font is measured even for the
    // bold current tab, so selecting a tab does not shift its neighbours.
    return fontMetrics().boundingRect(mtTabs[i]->msText).width() + 16 * int(mtTabs[i]->mtIcons.size()) + 35;
}

int DataFlowTab::tabX(int i) const
{
    if (!validIndex(i))
        return -1;
    // Must start at the same 2 pixels and add the same widths as paintEvent, or clicks would land
    // on the wrong tab. Meaningful only from miFirstVisible onwards.
    int x = 2;
    for (int k = miFirstVisible; k < i; ++k)
        x += tabWidth(k);
    return x;
}

int DataFlowTab::tabAt(QPoint const& point) const
{
    // The size check matters because tabs may have been removed since the paint that set
    // miLastVisible.
    for (int i = miFirstVisible; i <= miLastVisible && i < int(mtTabs.size()); ++i) {
        if (QRect(tabX(i), 0, tabWidth(i), 20).contains(point))
            return i;
    }
    return -1;
}

void DataFlowTab::drawOpenTab(QPainter& painter, QRect const& area, QBrush const& brush)
{
    int const x = area.x();
    int const w = area.width();
    // One pixel taller than a closed tab, so it covers the base line drawn earlier and the tab
    // opens into the page below. The outline has no bottom edge for the same reason.
    painter.fillRect(QRect(x, 1, w, 21), brush);
    QPainterPath outline;
    outline.moveTo(x, 20);
    outline.lineTo(x, 1);
    outline.lineTo(x + w, 1);
    outline.lineTo(x + w, 20);
    painter.drawPath(outline);
}

void DataFlowTab::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(moPen);
    painter.drawLine(0, 21, width(), 21);
    painter.setRenderHint(QPainter::Antialiasing, true);

    QFont const normal = font();
    QFont bold = normal;
    bold.setBold(true);

    bool overflows = miFirstVisible > 0;
    int rightEnd = 0;
    int x = 2;
    for (int i = miFirstVisible; i < int(mtTabs.size()); ++i) {
        int const w = tabWidth(i);
        // The last 80 pixels stay free for the 20 pixel plus button after the tabs and the two 20
        // pixel arrows at the right edge.
        if (x + w >= width() - 80) {
            overflows = true;
            break;
        }
        TabStructure const& tab = *mtTabs[i];
        if (i == miCurrent) {
            drawOpenTab(painter, QRect(x, 1, w, 20), moCurrentBrush);
            painter.setFont(bold);
        } else {
            painter.setBrush(moTabBrush);
            painter.drawRect(QRect(x, 1, w, 20));
            // Without this reset, the outlines and arrow boxes drawn later would be filled with
            // the closed-tab colour.
            painter.setBrush(Qt::NoBrush);
            painter.setFont(normal);
        }
        painter.drawText(QPoint(x + 15 + 16 * int(tab.mtIcons.size()), 15), tab.msText);
        for (int k = 0; k < int(tab.mtIcons.size()); ++k)
            painter.drawPixmap(QPoint(x + 10 + 16 * k, 4), tab.mtIcons[k]);
        miLastVisible = i;
        rightEnd = x + w;
        x += w;
    }
    if (miFirstVisible >= int(mtTabs.size()))
        miLastVisible = miFirstVisible - 1;

    if (mbScrollToCurrent && miCurrent >= 0 && miCurrent < int(mtTabs.size())) {
        if (miCurrent < miFirstVisible) {
            miFirstVisible = 0;
        } else if (miCurrent > miLastVisible) {
            // A current tab wider than the room stops the scroll at itself.
            auto span = [this] {
                int total = 2;
                for (int k = miFirstVisible; k <= miCurrent; ++k)
                    total += tabWidth(k);
                return total;
            };
            // Drops tabs from the left until the current one fits. At width 400 the room is 320:
            // with 100 pixel tabs and tab 4 current, the span goes 502, 402, 302, so tab 2 becomes
            // the first visible.
            while (miFirstVisible < miCurrent && span() > width() - 80)
                ++miFirstVisible;
        }
        if (miCurrent < miFirstVisible || miCurrent > miLastVisible)
            update();
    }
    // The request is used up by one paint, so later arrow clicks can scroll the current tab out of
    // view.
    mbScrollToCurrent = false;

    painter.setFont(normal);
    if (overflows) {
        moLeftArrow = QRect(width() - 40, 0, 20, 20);
        moRightArrow = QRect(width() - 20, 0, 20, 20);
        painter.drawRect(moLeftArrow);
        painter.drawRect(moRightArrow);
        painter.setFont(miFirstVisible >= 1 ? bold : normal);
        painter.drawText(moLeftArrow, Qt::AlignCenter, QStringLiteral("<"));
        painter.setFont(miLastVisible < int(mtTabs.size()) - 1 ? bold : normal);
        painter.drawText(moRightArrow, Qt::AlignCenter, QStringLiteral(">"));
        painter.setFont(normal);
    } else {
        // An empty rectangle contains no point, so hidden arrows cannot catch clicks.
        moLeftArrow = QRect();
        moRightArrow = QRect();
    }

    if (!mbReadOnly) {
        moAddButton = QRect(rightEnd, 1, 20, 20);
        drawOpenTab(painter, moAddButton, moAddBrush);
        painter.drawText(moAddButton, Qt::AlignCenter, QStringLiteral("+"));
    } else {
        moAddButton = QRect();
    }
}

void DataFlowTab::mousePressEvent(QMouseEvent* event)
{
    QPoint const point = event->position().toPoint();
    if (event->button() == Qt::LeftButton) {
        if (moLeftArrow.contains(point)) {
            if (miFirstVisible > 0)
                --miFirstVisible;
        } else if (moRightArrow.contains(point)) {
            if (miLastVisible < int(mtTabs.size()) - 1)
                ++miFirstVisible;
        } else if (mbReadOnly || !moAddButton.contains(point)) {
            int const tab = tabAt(point);
            if (tab != -1 && tab != miCurrent)
                setCurrentIndex(tab);
        } else {
            Q_EMIT clickedAddTab();
        }
    } else if (event->button() == Qt::RightButton && !moLeftArrow.contains(point) && !moRightArrow.contains(point)
               && !moAddButton.contains(point)) {
        int const tab = tabAt(point);
        if (mpoTabMenu && tab != -1) {
            // Selects first, so that the menu's actions find the clicked tab as the current one.
            // This emits currentChanged even if it already was.
            setCurrentIndex(tab);
            runMenu(mpoTabMenu, event->globalPosition().toPoint());
        } else if (mpoSpaceMenu) {
            runMenu(mpoSpaceMenu, event->globalPosition().toPoint());
        }
    }
    update();
}

void DataFlowTab::mouseDoubleClickEvent(QMouseEvent* event)
{
    // The signal carries no index: the first press of the double click has already gone through
    // mousePressEvent, which selects the tab.
    if (event->button() == Qt::LeftButton && tabAt(event->position().toPoint()) != -1)
        Q_EMIT doubleClickedTab();
}

void DataFlowTab::mouseMoveEvent(QMouseEvent*)
{
    update();
}

void DataFlowTab::mouseReleaseEvent(QMouseEvent*)
{
    update();
}

void DataFlowTab::runMenu(QMenu* menu, QPoint const& globalPoint)
{
    // Blocks until the menu closes, so the chosen action has been triggered before mousePressEvent
    // goes on to its final repaint.
    menu->exec(globalPoint);
}
