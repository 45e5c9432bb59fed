#include "filtertools/capturebrowse/columncontextmenu.h"

#include <QAbstractItemModel>
#include <QAction>
#include <QHeaderView>

ColumnContextMenu::ColumnContextMenu() : QMenu(nullptr) {}

void ColumnContextMenu::setHeader(QHeaderView* header)
{
    mpoHeader = header;
    connect(this, &QMenu::triggered, this, &ColumnContextMenu::showOrHideColumn);
    connect(header, &QWidget::customContextMenuRequested, this, &ColumnContextMenu::display);
    connect(header, &QHeaderView::sectionCountChanged, this, &ColumnContextMenu::refresh);
    connect(header, &QHeaderView::sectionMoved, this, &ColumnContextMenu::refresh);
    connect(header, &QHeaderView::geometriesChanged, this, &ColumnContextMenu::refresh);
    refresh();
    header->setContextMenuPolicy(Qt::CustomContextMenu);
}

void ColumnContextMenu::refresh()
{
    for (QAction* action : actions()) {
        // An entry may be the one being triggered: it goes once that is done.
        removeAction(action);
        action->deleteLater();
    }
    if (mpoHeader == nullptr || mpoHeader->model() == nullptr)
        return;
    for (int position = 0; position < mpoHeader->count(); ++position) {
        int const section = mpoHeader->logicalIndex(position);
        auto* action = new QAction(
            mpoHeader->model()->headerData(section, Qt::Horizontal, Qt::DisplayRole).toString(), this);
        action->setCheckable(true);
        action->setChecked(!mpoHeader->isSectionHidden(section));
        action->setData(section);
        addAction(action);
    }
}

void ColumnContextMenu::display(QPoint const& point)
{
    if (mpoHeader == nullptr)
        return;
    // Hiding a section changes none of the header signals the entries
    // follow: the checks are brought up to date before the menu shows.
    refresh();
    popup(mpoHeader->mapToGlobal(point));
}

void ColumnContextMenu::showOrHideColumn(QAction* action)
{
    if (mpoHeader == nullptr || action == nullptr)
        return;
    mpoHeader->setSectionHidden(action->data().toInt(), !action->isChecked());
}
