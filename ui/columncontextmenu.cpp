/*
 * Builds a menu from a header's sections and applies the user's choice back to it. The menu is
 * rebuilt whenever the header reports a change, so its entries are short-lived.
 */
#include "ui/columncontextmenu.h"

#include <QAbstractItemModel>
#include <QHeaderView>

ColumnContextMenu::ColumnContextMenu() : QMenu(nullptr) {}

void ColumnContextMenu::setHeader(QHeaderView* header)
{
    mpoHeader = header;
    if (!header)
        return;
    // The menu's own signal needs connecting just once, however often a header is set.
    connect(this, &QMenu::triggered, this, &ColumnContextMenu::showOrHideColumn, Qt::UniqueConnection);
    connect(header, &QWidget::customContextMenuRequested, this, &ColumnContextMenu::display);
    connect(header, &QHeaderView::sectionCountChanged, this, &ColumnContextMenu::refresh);
    connect(header, &QHeaderView::sectionMoved, this, &ColumnContextMenu::refresh);
    connect(header, &QHeaderView::geometriesChanged, this, &ColumnContextMenu::refresh);
    refresh();
    header->setContextMenuPolicy(Qt::CustomContextMenu);
}

void ColumnContextMenu::refresh()
{
    // actions() returns a copy, so entries can be removed inside the loop.
    for (QAction* action : actions()) {
        removeAction(action);
        delete action;
    }
    if (!mpoHeader || !mpoHeader->model())
        return;
    for (int visual = 0; visual < mpoHeader->count(); ++visual) {
        // The logical index stays with a column when it is dragged elsewhere; the visual one does
        // not.
        int const logical = mpoHeader->logicalIndex(visual);
        auto* const action =
            new QAction(mpoHeader->model()->headerData(logical, Qt::Horizontal, Qt::DisplayRole).toString(), this);
        action->setCheckable(true);
        action->setChecked(!mpoHeader->isSectionHidden(logical));
        action->setData(logical);
        addAction(action);
    }
}

void ColumnContextMenu::display(QPoint const& point)
{
    if (mpoHeader)
        popup(mpoHeader->mapToGlobal(point));
}

void ColumnContextMenu::showOrHideColumn(QAction* action)
{
    if (!mpoHeader || !action)
        return;
    // The click has already toggled the entry, so unchecked now means hide.
    mpoHeader->setSectionHidden(action->data().toInt(), !action->isChecked());
}
