/*
 * Searches and detaches tree items by text and data value, and turns mouse and key presses into a
 * menu or a delete request. A delete key only emits a signal, so a listener has to do the
 * removing, for instance through removeItem. The two searches share one test and walk the children
 * below a given parent, never the parent itself.
 */
#include "ui/deletabletree.h"

#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>

namespace {

bool matches(QTreeWidgetItem const* child, QString const& text, QVariant const& value, int role, int column)
{
    return child->text(column) == text && child->data(column, role) == value;
}

} // namespace

DeletableTree::DeletableTree(MenuActionsList const& menus, QWidget* parent) : QTreeWidget(parent), mpoMenu(nullptr)
{
    // Without a "group_list" entry mpoMenu stays null, which the mouse handler checks before it
    // opens anything.
    QList<QAction*> const* const actions = findMenuActions(QStringLiteral("group_list"), menus);
    if (actions) {
        mpoMenu = new QMenu(this);
        addMenuActions(mpoMenu, actions);
    }
}

void DeletableTree::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::RightButton && mpoMenu && itemAt(event->position().toPoint()))
        mpoMenu->exec(event->globalPosition().toPoint());
    QTreeWidget::mousePressEvent(event);
}

void DeletableTree::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Delete)
        Q_EMIT deleteSelectedItems();
    QTreeWidget::keyPressEvent(event);
}

bool DeletableTree::isTopLevelItem(QTreeWidgetItem* item) const
{
    return item && indexOfTopLevelItem(item) >= 0;
}

bool DeletableTree::removeItem(QTreeWidgetItem* item)
{
    if (!item)
        return false;
    // A top-level item has no parent item, so it must be taken out by index. An item that is
    // neither top-level nor a child is left alone, and the result is still true.
    int const top = indexOfTopLevelItem(item);
    if (top >= 0)
        takeTopLevelItem(top);
    else if (item->parent())
        item->parent()->removeChild(item);
    return true;
}

void DeletableTree::selectItem(QTreeWidgetItem* item)
{
    if (!item) {
        clearSelection();
        return;
    }
    setSelection(visualItemRect(item), QItemSelectionModel::ClearAndSelect);
}

void DeletableTree::removeMatchingChildren(QString const& text, QTreeWidgetItem* parent, QVariant const& value, int role,
                                           int column, bool recursive)
{
    if (!parent)
        return;
    int i = 0;
    while (i < parent->childCount()) {
        QTreeWidgetItem* const child = parent->child(i);
        if (matches(child, text, value, role, column)) {
            // The next sibling moves into index i, so i must not advance. With A, B, C where A and
            // B match, both go at index 0 and C is tested there. The removed child keeps its own
            // subtree, which is not searched.
            parent->removeChild(child);
            continue;
        }
        if (recursive)
            removeMatchingChildren(text, child, value, role, column, true);
        ++i;
    }
}

bool DeletableTree::hasMatchingChild(QString const& text, QTreeWidgetItem* parent, QVariant const& value, int role,
                                     int column, bool recursive) const
{
    if (!parent)
        return false;
    for (int i = 0; i < parent->childCount(); ++i) {
        QTreeWidgetItem* const child = parent->child(i);
        if (matches(child, text, value, role, column))
            return true;
        if (recursive && hasMatchingChild(text, child, value, role, column, true))
            return true;
    }
    return false;
}
