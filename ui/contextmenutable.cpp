/*
 * Fills the row menu once at construction and runs it modally on a right click, before the base
 * class handles that press.
 */
#include "ui/contextmenutable.h"

#include <QMenu>
#include <QMouseEvent>

ContextMenuTable::ContextMenuTable(MenuActionsList const& menus, QWidget* parent)
    : QTableView(parent), mpoMenu(new QMenu())
{
    addMenuActions(mpoMenu, findMenuActions(QStringLiteral("table_item"), menus));
}

ContextMenuTable::~ContextMenuTable()
{
    delete mpoMenu;
}

void ContextMenuTable::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::RightButton) {
        // The event's position is relative to the viewport, which is what indexAt expects.
        QModelIndex const index = indexAt(event->position().toPoint());
        if (index.isValid()) {
            selectRow(index.row());
            mpoMenu->exec(event->globalPosition().toPoint());
        }
    }
    QTableView::mousePressEvent(event);
}
