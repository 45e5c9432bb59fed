#ifndef QUARN_UI_CONTEXTMENUTABLE_H
#define QUARN_UI_CONTEXTMENUTABLE_H

#include "ui/uipaths.h"

#include <QTableView>

class QMenu;

// A table view whose right click on a row selects that row and pops up the
// actions of the "table_item" menu; the actions' owners do the work. The
// menu is owned by the table (it has no Qt parent). Every press still
// reaches the plain table view.
class ContextMenuTable : public QTableView {
    Q_OBJECT
public:
    ContextMenuTable(MenuActionsList const& menus, QWidget* parent);
    ~ContextMenuTable() override;

    QMenu* contextMenu() const { return mpoMenu; }

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QMenu* mpoMenu;
};

#endif
