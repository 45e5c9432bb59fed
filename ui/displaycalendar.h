#ifndef QUARN_UI_DISPLAYCALENDAR_H
#define QUARN_UI_DISPLAYCALENDAR_H

#include <QBrush>
#include <QCalendarWidget>
#include <QDate>
#include <QList>

// The preview of a calendar: a month view whose days that the calendar holds
// are filled blue, other days of the month white and neighbouring months'
// days grey. It keeps only the dates it was last given.
class DisplayCalendar : public QCalendarWidget {
    Q_OBJECT
public:
    DisplayCalendar(QList<QDate> const& dates, QWidget* parent);

    void setDates(QList<QDate> const& dates);
    QList<QDate> const& dates() const { return mtDates; }
    // The brush a cell of that date is filled with in the month shown.
    QBrush cellBrush(QDate date) const;

protected:
    void paintCell(QPainter* painter, QRect const& rect, QDate date) const override;

private:
    QList<QDate> mtDates;
    QBrush moNormalBrush;
    QBrush moMarkedBrush;
    QBrush moOtherMonthBrush;
};

#endif
