#ifndef QUARN_UI_COLUMNCONTEXTMENU_H
#define QUARN_UI_COLUMNCONTEXTMENU_H

#include <QMenu>
#include <QPointer>

class QHeaderView;

// A header menu that shows and hides the columns of a view: one checkable
// entry per section in on-screen order, checked while the section shows,
// carrying the section's logical index. It follows the header's moves and
// section count.
class ColumnContextMenu : public QMenu {
    Q_OBJECT
public:
    ColumnContextMenu();
    void setHeader(QHeaderView* header);

public Q_SLOTS:
    void refresh();
    void display(QPoint const& point);
    void showOrHideColumn(QAction* action);

private:
    QPointer<QHeaderView> mpoHeader;
};

#endif
