#ifndef QUARN_UI_NODELIST_H
#define QUARN_UI_NODELIST_H

#include "ui/uipaths.h"

#include <QListWidget>

class QAction;

// The list of the node authorization page's unauthorized machines: a plain
// list whose right-button menu depends on the entry under the mouse (the
// menu named by the entry's menu role, else the default menu), and a lookup
// of an entry by the node's full name. The menus and their actions stay
// owned by the page; the list keeps its own copy of the menu list.
class NodeList : public QListWidget {
    Q_OBJECT
public:
    // Item data roles the page sets on entries.
    static constexpr int FULL_NAME_ROLE = Qt::UserRole + 8;
    static constexpr int MENU_ROLE = Qt::UserRole + 15;

    NodeList(MenuActionsList const& menus, QString const& defaultMenu, QWidget* parent = nullptr);

    // The row of the first entry whose full name is exactly `fullName`, else -1.
    int findRow(QString const& fullName) const;
    // The actions the right-button menu of `item` shows, or nothing.
    QList<QAction*> const* menuActionsFor(QListWidgetItem const* item) const;

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QString msDefaultMenu;
    MenuActionsList mtMenus;
};

#endif
