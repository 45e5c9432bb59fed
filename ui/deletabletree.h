#ifndef QUARN_UI_DELETABLETREE_H
#define QUARN_UI_DELETABLETREE_H

#include "ui/uipaths.h"

#include <QTreeWidget>
#include <QVariant>

class QMenu;

// A tree with an optional context menu (the "group_list" entry of the menus
// it is given) and a delete key: Delete or Backspace emits
// deleteSelectedItems once per press. Removing items never deletes them;
// their owner decides.
class DeletableTree : public QTreeWidget {
    Q_OBJECT
public:
    explicit DeletableTree(MenuActionsList const& menus = MenuActionsList(), QWidget* parent = nullptr);

    bool isTopLevelItem(QTreeWidgetItem* item) const;
    bool removeItem(QTreeWidgetItem* item);
    void selectItem(QTreeWidgetItem* item);
    void removeMatchingChildren(QString const& text, QTreeWidgetItem* parent, QVariant const& value, int role, int column,
                                bool recursive);
    bool hasMatchingChild(QString const& text, QTreeWidgetItem* parent, QVariant const& value, int role, int column,
                          bool recursive) const;
    QMenu* contextMenu() const { return mpoMenu; }

Q_SIGNALS:
    void deleteSelectedItems();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QMenu* mpoMenu;
};

#endif
