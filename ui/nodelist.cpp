/*
 * Finds entries by full name and opens a context menu chosen by the data stored on the clicked
 * entry.
 */
#include "ui/nodelist.h"

#include <QMenu>
#include <QMouseEvent>

NodeList::NodeList(MenuActionsList const& menus, QString const& defaultMenu, QWidget* parent)
    : QListWidget(parent), msDefaultMenu(defaultMenu), mtMenus(menus)
{
}

int NodeList::findRow(QString const& fullName) const
{
    for (int row = 0; row < count(); ++row) {
        if (item(row)->data(FULL_NAME_ROLE).toString() == fullName)
            return row;
    }
    return -1;
}

// An entry without a menu name of its own falls back to msDefaultMenu; null means that no menu is
// to be shown.
QList<QAction*> const* NodeList::menuActionsFor(QListWidgetItem const* entry) const
{
    if (!entry)
        return nullptr;
    QString menuName = entry->data(MENU_ROLE).toString();
    if (menuName.isEmpty())
        menuName = msDefaultMenu;
    if (menuName.isEmpty() || mtMenus.isEmpty())
        return nullptr;
    return findMenuActions(menuName, mtMenus);
}

void NodeList::mousePressEvent(QMouseEvent* event)
{
    // The base class goes first, so selection and current entry are updated before exec() blocks
    // until the menu closes.
    QListWidget::mousePressEvent(event);
    if (event->button() != Qt::RightButton)
        return;
    QList<QAction*> const* const actions = menuActionsFor(itemAt(event->position().toPoint()));
    if (!actions)
        return;
    QMenu menu;
    addMenuActions(&menu, actions);
    menu.exec(event->globalPosition().toPoint());
}
