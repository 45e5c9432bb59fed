/*
 * Paints month cells itself from a list of dates; setDates stores the list, moves the page and
 * requests a repaint, and paintCell asks cellBrush for each fill.
 */
#include "ui/displaycalendar.h"

#include <QPainter>

DisplayCalendar::DisplayCalendar(QList<QDate> const& dates, QWidget* parent)
    : QCalendarWidget(parent), moNormalBrush(QColor(255, 255, 255)), moMarkedBrush(QColor(70, 135, 200)),
      moOtherMonthBrush(QColor(242, 242, 242))
{
    setDates(dates);
}

void DisplayCalendar::setDates(QList<QDate> const& dates)
{
    mtDates = dates;
    if (!mtDates.isEmpty()) {
        // The first date in list order picks the page, not the earliest. An empty list keeps the
        // current page.
        setCurrentPage(mtDates.first().year(), mtDates.first().month());
        setSelectedDate(mtDates.first());
    }
    updateCells();
}

QBrush DisplayCalendar::cellBrush(QDate date) const
{
    // Tested before the list, so with January shown a listed 1 February is still grey.
    if (date.month() != monthShown() || date.year() != yearShown())
        return moOtherMonthBrush;
    return mtDates.contains(date) ? moMarkedBrush : moNormalBrush;
}

void DisplayCalendar::paintCell(QPainter* painter, QRect const& rect, QDate date) const
{
    painter->save();
    painter->fillRect(rect, cellBrush(date));
    if (isGridVisible())
        painter->drawRect(rect);
    painter->drawText(rect, Qt::AlignHCenter | Qt::AlignVCenter, QString::number(date.day()));
    painter->restore();
}
