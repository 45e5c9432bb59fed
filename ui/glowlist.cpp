/*
 * Swaps item icons as the mouse moves over the list. fillItem stores both icons in the item,
 * listItemEntered shows the glow icon, and restoreIcons puts the normal ones back.
 */
#include "ui/glowlist.h"

#include "baselibrary/trace.h"

GlowList::GlowList(QWidget* parent, int textAlignment) : QListWidget(parent), miTextAlignment(textAlignment)
{
    // Flow and movement are set explicitly because icon mode by itself runs left to right with
    // freely movable items.
    setMovement(QListView::Static);
    setFlow(QListView::TopToBottom);
    setViewMode(QListView::IconMode);
    setDragEnabled(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(this, &QListWidget::itemEntered, this, &GlowList::listItemEntered);
}

void GlowList::fillItem(QListWidgetItem* item, QIcon const& icon, QIcon const& glowIcon,
                        QString const& statusTip) const
{
    item->setTextAlignment(Qt::Alignment(miTextAlignment));
    item->setData(Qt::UserRole, icon);
    item->setData(Qt::UserRole + 1, glowIcon);
    if (!statusTip.isEmpty())
        item->setStatusTip(statusTip);
}

QListWidgetItem* GlowList::addGlowItem(QString const& text, QIcon const& icon, QIcon const& glowIcon,
                                       QString const& statusTip)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Adding glow item" << text);
    auto* const item = new QListWidgetItem(icon, text, this);
    fillItem(item, icon, glowIcon, statusTip);
    return item;
}

// Unlike addGlowItem, this leaves the item outside any list, so the caller owns it until it is
// inserted.
QListWidgetItem* GlowList::createGlowItem(QString const& text, QIcon const& icon, QIcon const& glowIcon,
                                          QString const& statusTip)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Adding glow item" << text);
    auto* const item = new QListWidgetItem(icon, text);
    fillItem(item, icon, glowIcon, statusTip);
    return item;
}

QSize GlowList::minimumSizeHint() const
{
    return QSize(45, 150);
}

// Relies on the data from fillItem: an item added without it has no stored icon and would lose the
// one it shows.
void GlowList::restoreIcons()
{
    for (int i = 0; i < count(); ++i)
        item(i)->setIcon(item(i)->data(Qt::UserRole).value<QIcon>());
}

void GlowList::listItemEntered(QListWidgetItem* pItem)
{
    // Resetting first keeps the glow to one item; a null item just clears it.
    restoreIcons();
    if (pItem)
        pItem->setIcon(pItem->data(Qt::UserRole + 1).value<QIcon>());
}

void GlowList::leaveEvent(QEvent* event)
{
    restoreIcons();
    QListWidget::leaveEvent(event);
    // Emitted last, so receivers find the normal icons already restored.
    Q_EMIT mouseLeaveGlowList();
}
