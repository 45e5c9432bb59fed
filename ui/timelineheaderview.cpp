/*
 * Switches a tree's header between its ordinary columns and a timeline layout, where the delegate
 * draws one chosen section; the delegate's axisUpdated signal has that section repainted.
 */
#include "ui/timelineheaderview.h"

#include "ui/timelinedelegate.h"

#include <QPainter>
#include <QStyleOptionHeader>

TimelineHeaderView::TimelineHeaderView(TimelineDelegate* delegate, Qt::Orientation orientation, QWidget* parent)
    : QHeaderView(orientation, parent), mpoDelegate(delegate)
{
    connect(mpoDelegate, &TimelineDelegate::axisUpdated, this, &TimelineHeaderView::updateAxis);
}

TimelineHeaderView::~TimelineHeaderView() = default;

void TimelineHeaderView::setTimelineMode(bool on)
{
    // Without this guard a second switch on would overwrite the saved layout with one whose
    // columns are hidden already.
    if (on == mbTimelineMode)
        return;
    if (on) {
        // Taken before the loop hides anything; section 0 stays visible because the loop starts at
        // 1.
        moSavedState = saveState();
        for (int i = 1; i < count(); ++i)
            hideSection(i);
    } else {
        restoreState(moSavedState);
        Q_EMIT geometriesChanged();
    }
    setSortIndicatorShown(!on);
    mbTimelineMode = on;
}

void TimelineHeaderView::updateAxis()
{
    // The header's own slot for changed header data repaints that section.
    if (miTimelineSection >= 0)
        headerDataChanged(orientation(), miTimelineSection, miTimelineSection);
}

void TimelineHeaderView::paintSection(QPainter* painter, QRect const& rect, int logicalIndex) const
{
    if (!mbTimelineMode || logicalIndex != miTimelineSection) {
        QHeaderView::paintSection(painter, rect, logicalIndex);
        return;
    }
    QStyleOptionHeader option;
    initStyleOption(&option);
    option.rect = rect;
    option.section = logicalIndex;
    // The option carries no text, so the style draws the bare section and the delegate's labels go
    // on top.
    style()->drawControl(QStyle::CE_HeaderSection, &option, painter, this);
    mpoDelegate->paintHeader(painter, rect);
}

QSize TimelineHeaderView::sizeHint() const
{
    QSize size = QHeaderView::sizeHint();
    if (mbTimelineMode)
        size.setHeight(size.height() * 2);
    return size;
}
