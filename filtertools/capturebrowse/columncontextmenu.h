#ifndef FILTERTOOLS_CAPTUREBROWSE_COLUMNCONTEXTMENU_H
#define FILTERTOOLS_CAPTUREBROWSE_COLUMNCONTEXTMENU_H

#include <QMenu>
#include <QPointer>

class QHeaderView;

// The context menu of a header: one checkable entry per section, in the
// order the sections stand on screen, checked while the section is shown;
// choosing an entry shows or hides its section. The entries follow the
// header's sections as they are added, removed and moved.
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
